/*
 * Holds the SQL that init_database runs in three passes on a fresh connection: the table and index
 * creation, guarded by IF NOT EXISTS so a file made earlier keeps its rows; the column additions,
 * whose failures are dropped; and indexes over columns the additions may supply. A failure in the
 * first or third pass stops the init with the error prefix rewritten.
 */
#include "schema.h"

#include "db.h"

namespace zelvo::db {

// Tables come before the ones whose foreign keys name them. Columns already here make the matching
// migration fail as a duplicate on a new file; name_prefix_enabled, agent_id and the media columns
// arrive only through the migrations.
const std::array<std::string_view, 6> kSchema = {
    "CREATE TABLE IF NOT EXISTS agent_profiles ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL DEFAULT 'Assistente', "
    "role TEXT NOT NULL DEFAULT 'Atendente de vendas', "
    "context TEXT NOT NULL DEFAULT '', "
    "ai_engine TEXT NOT NULL DEFAULT 'openai', "
    "ai_model TEXT NOT NULL DEFAULT 'gpt-4o', "
    "ai_api_key TEXT NOT NULL DEFAULT '', "
    "greeting_message TEXT NOT NULL DEFAULT 'Olá! Como posso ajudá-lo hoje?', "
    "erp_connected INTEGER NOT NULL DEFAULT 0, "
    "response_delay INTEGER NOT NULL DEFAULT 5, "
    "context_window_minutes INTEGER NOT NULL DEFAULT 60, "
    "media_recognition INTEGER NOT NULL DEFAULT 0, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);",

    "CREATE TABLE IF NOT EXISTS whatsapp_connections ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "instance_name TEXT NOT NULL UNIQUE, "
    "status TEXT NOT NULL DEFAULT 'disconnected', "
    "phone_number TEXT, "
    "qr_code TEXT, "
    "ai_active INTEGER NOT NULL DEFAULT 1, "
    "test_mode INTEGER NOT NULL DEFAULT 0, "
    "test_number TEXT, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP);",

    "CREATE TABLE IF NOT EXISTS contacts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "connection_id INTEGER NOT NULL, "
    "remote_jid TEXT NOT NULL, "
    "name TEXT, "
    "phone TEXT NOT NULL, "
    "profile_pic TEXT, "
    "ai_enabled INTEGER NOT NULL DEFAULT 1, "
    "is_chatting INTEGER NOT NULL DEFAULT 0, "
    "waiting_human INTEGER NOT NULL DEFAULT 0, "
    "last_message TEXT, "
    "last_message_at DATETIME, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (connection_id) REFERENCES whatsapp_connections(id), "
    "UNIQUE(connection_id, remote_jid));",

    "CREATE TABLE IF NOT EXISTS chat_messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "contact_id INTEGER NOT NULL, "
    "connection_id INTEGER NOT NULL, "
    "direction TEXT NOT NULL DEFAULT 'incoming', "
    "content TEXT NOT NULL, "
    "message_type TEXT NOT NULL DEFAULT 'text', "
    "from_ai INTEGER NOT NULL DEFAULT 0, "
    "timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (contact_id) REFERENCES contacts(id), "
    "FOREIGN KEY (connection_id) REFERENCES whatsapp_connections(id));",

    "CREATE TABLE IF NOT EXISTS settings ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL);",

    // A conversation is read newest first by contact; without this every read scans
    // all messages. An index changes nothing for builds that do not know it.
    "CREATE INDEX IF NOT EXISTS idx_chat_messages_contact_time ON chat_messages(contact_id, timestamp);",
};

// SQLite's ADD COLUMN has no IF NOT EXISTS, so every statement runs at each init; a NOT NULL
// addition needs its default, as SQLite refuses one without.
const std::array<std::string_view, 12> kMigrations = {
    "ALTER TABLE agent_profiles ADD COLUMN response_delay INTEGER NOT NULL DEFAULT 5",
    "ALTER TABLE agent_profiles ADD COLUMN context_window_minutes INTEGER NOT NULL DEFAULT 60",
    "ALTER TABLE agent_profiles ADD COLUMN media_recognition INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE agent_profiles ADD COLUMN name_prefix_enabled INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE whatsapp_connections ADD COLUMN test_mode INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE whatsapp_connections ADD COLUMN test_number TEXT",
    "ALTER TABLE whatsapp_connections ADD COLUMN agent_id INTEGER",
    "ALTER TABLE contacts ADD COLUMN waiting_human INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE chat_messages ADD COLUMN media_base64 TEXT",
    "ALTER TABLE chat_messages ADD COLUMN media_mime TEXT",
    "ALTER TABLE chat_messages ADD COLUMN media_filename TEXT",
    "ALTER TABLE chat_messages ADD COLUMN media_url TEXT",
};

// waiting_human exists on older files only after its migration, so this index cannot sit in
// kSchema.
const std::array<std::string_view, 1> kLateIndexes = {
    // The contact list is read in this order, a connection at a time; without it each
    // read sorts every contact of the connection (about 150 ms of a 100,000-contact
    // list). Ties come in row order.
    "CREATE INDEX IF NOT EXISTS idx_contacts_list_order ON contacts(connection_id, waiting_human DESC, "
    "is_chatting DESC, last_message_at DESC);",
};

Status init_database(const std::string& path) {
  // A connection of its own, closed on return, not the kept one of the command frame.
  auto conn = Connection::open(path);
  if (!conn) return std::move(conn).take_error();
  for (auto sql : kSchema) {
    auto st = conn->exec(sql);
    // Strips the "DB Error: " prefix library_error adds. Example: "DB Error: near x: syntax error"
    // becomes "DB Init Error: near x: syntax error".
    if (!st) return err("DB Init Error: " + st.error().substr(std::string_view("DB Error: ").size()));
  }
  for (auto sql : kMigrations) {
    (void)conn->exec(sql);  // a column that already exists fails as a duplicate: expected
  }
  for (auto sql : kLateIndexes) {
    auto st = conn->exec(sql);
    if (!st) return err("DB Init Error: " + st.error().substr(std::string_view("DB Error: ").size()));
  }
  return ok_status();
}

}  // namespace zelvo::db
