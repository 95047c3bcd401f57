// The database file: schema, migrations, connection settings and the command frame.
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "main/setup_app.h"
#include "main/utf8_path.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "test_support.h"

using namespace zelvo;
using zelvo::testing::StateFixture;
using zelvo::testing::TempDir;
using zelvo::testing::clear_data_home;
using zelvo::testing::use_data_home;

namespace {

using Raw = zelvo::testing::RawDb;

// Returns column names in declared order. The table name is spliced into the SQL, so only literal
// names from these tests go here.
std::vector<std::string> columns(Raw& raw, const std::string& table) {
  return raw.column("SELECT name FROM pragma_table_info('" + table + "')");
}

// A fresh file gets exactly five user tables; SQLite's internal tables are filtered out. Columns
// absent from the early layout in a later test are name_prefix_enabled, agent_id and the media
// fields. These come after the created_at/updated_at columns, which is where ALTER TABLE ADD
// COLUMN puts them.
TEST(Schema, NewFileHasFiveTablesWithTheFinalColumnOrder) {
  TempDir dir;
  auto file = dir / "morlane_ai.db";
  ASSERT_TRUE(db::init_database(file.string()));
  Raw raw(file);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"agent_profiles", "chat_messages", "contacts", "settings",
                                      "whatsapp_connections"}));
  EXPECT_EQ(columns(raw, "agent_profiles"),
            (std::vector<std::string>{"id", "name", "role", "context", "ai_engine", "ai_model", "ai_api_key",
                                      "greeting_message", "erp_connected", "response_delay",
                                      "context_window_minutes", "media_recognition", "created_at", "updated_at",
                                      "name_prefix_enabled"}));
  EXPECT_EQ(columns(raw, "whatsapp_connections"),
            (std::vector<std::string>{"id", "instance_name", "status", "phone_number", "qr_code", "ai_active",
                                      "test_mode", "test_number", "created_at", "agent_id"}));
  EXPECT_EQ(columns(raw, "contacts"),
            (std::vector<std::string>{"id", "connection_id", "remote_jid", "name", "phone", "profile_pic",
                                      "ai_enabled", "is_chatting", "waiting_human", "last_message",
                                      "last_message_at", "created_at"}));
  EXPECT_EQ(columns(raw, "chat_messages"),
            (std::vector<std::string>{"id", "contact_id", "connection_id", "direction", "content", "message_type",
                                      "from_ai", "timestamp", "media_base64", "media_mime", "media_filename",
                                      "media_url"}));
  EXPECT_EQ(columns(raw, "settings"), (std::vector<std::string>{"key", "value"}));
  // The default role and greeting as the schema gives them.
  raw.exec("INSERT INTO agent_profiles DEFAULT VALUES");
  EXPECT_EQ(raw.column("SELECT role || '|' || greeting_message || '|' || ai_model FROM agent_profiles"),
            (std::vector<std::string>{"Atendente de vendas|Olá! Como posso ajudá-lo hoje?|gpt-4o"}));
}

// The reads of a conversation and of a connection's contact list, on a file of an
// older build (the tables without the indexes): neither scans every row nor sorts.
TEST(Schema, ConversationsAndContactListsAreReadThroughTheirIndexes) {
  TempDir dir;
  auto file = dir / "morlane_ai.db";
  {
    Raw raw(file);
    // The first five schema statements create only the tables. This gives an older file with no
    // indexes, which init_database must then add.
    raw.exec(std::string(db::kSchema[0]) + std::string(db::kSchema[1]) + std::string(db::kSchema[2]) +
             std::string(db::kSchema[3]) + std::string(db::kSchema[4]));
  }
  ASSERT_TRUE(db::init_database(file.string()));
  Raw raw(file);
  // The index SQL is compared exactly. The contact-list index lists its DESC columns in the same
  // order as the list's ORDER BY.
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'idx_chat_messages_contact_time'"),
            "CREATE INDEX idx_chat_messages_contact_time ON chat_messages(contact_id, timestamp)");
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'idx_contacts_list_order'"),
            "CREATE INDEX idx_contacts_list_order ON contacts(connection_id, waiting_human DESC, is_chatting DESC, "
            "last_message_at DESC)");
  struct Read {
    const char* sql;
    const char* index;
  };
  // The conversation read orders by timestamp and then id, both DESC. id is the INTEGER PRIMARY
  // KEY, so it is the rowid that every index entry ends with. Scanning (contact_id, timestamp)
  // backwards therefore yields the full order.
  const Read reads[] = {
      {"SELECT id, contact_id, connection_id, direction, content, message_type, from_ai, timestamp, media_base64, "
       "media_mime, media_filename, media_url FROM chat_messages WHERE contact_id = ?1 ORDER BY timestamp DESC, id "
       "DESC LIMIT ?2",
       "USING INDEX idx_chat_messages_contact_time (contact_id=?)"},
      {"SELECT contacts.id, connection_id, remote_jid, name, phone, profile_pic, ai_enabled, is_chatting, "
       "waiting_human, last_message, last_message_at, created_at\nFROM contacts WHERE connection_id = ?1\n"
       "ORDER BY waiting_human DESC, is_chatting DESC, last_message_at DESC",
       "USING INDEX idx_contacts_list_order (connection_id=?)"},
  };
  sqlite3* db = nullptr;
  // The path goes through utf8_path, since sqlite3_open expects a UTF-8 file name.
  ASSERT_EQ(sqlite3_open(utf8_path(file).c_str(), &db), SQLITE_OK);
  for (const Read& read : reads) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + std::string(read.sql)).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    std::string text;
    while (sqlite3_step(st) == SQLITE_ROW) text += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    EXPECT_NE(text.find(read.index), std::string::npos) << read.sql << "\n" << text;
    // A "USE TEMP B-TREE" step would mean SQLite sorts the result itself, which this check rules
    // out.
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << read.sql << "\n" << text;
  }
  sqlite3_close(db);
}

TEST(Schema, OlderFileGainsEveryMissingColumnWithDefaults) {
  TempDir dir;
  auto file = dir / "morlane_ai.db";
  {
    Raw raw(file);
    // A file from an early version: none of the columns that the migrations add.
    raw.exec(
        "CREATE TABLE agent_profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT "
        "'Assistente', role TEXT NOT NULL DEFAULT 'Atendente de vendas', context TEXT NOT NULL DEFAULT '', "
        "ai_engine TEXT NOT NULL DEFAULT 'openai', ai_model TEXT NOT NULL DEFAULT 'gpt-4o', ai_api_key TEXT NOT "
        "NULL DEFAULT '', greeting_message TEXT NOT NULL DEFAULT 'Olá! Como posso ajudá-lo hoje?', erp_connected "
        "INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT "
        "CURRENT_TIMESTAMP);"
        "CREATE TABLE whatsapp_connections (id INTEGER PRIMARY KEY AUTOINCREMENT, instance_name TEXT NOT NULL "
        "UNIQUE, status TEXT NOT NULL DEFAULT 'disconnected', phone_number TEXT, qr_code TEXT, ai_active INTEGER "
        "NOT NULL DEFAULT 1, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "CREATE TABLE contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, connection_id INTEGER NOT NULL, remote_jid "
        "TEXT NOT NULL, name TEXT, phone TEXT NOT NULL, profile_pic TEXT, ai_enabled INTEGER NOT NULL DEFAULT 1, "
        "is_chatting INTEGER NOT NULL DEFAULT 0, last_message TEXT, last_message_at DATETIME, created_at DATETIME "
        "DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (connection_id) REFERENCES whatsapp_connections(id), "
        "UNIQUE(connection_id, remote_jid));"
        "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, contact_id INTEGER NOT NULL, "
        "connection_id INTEGER NOT NULL, direction TEXT NOT NULL DEFAULT 'incoming', content TEXT NOT NULL, "
        "message_type TEXT NOT NULL DEFAULT 'text', from_ai INTEGER NOT NULL DEFAULT 0, timestamp DATETIME "
        "DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (contact_id) REFERENCES contacts(id), FOREIGN KEY (connection_id) "
        "REFERENCES whatsapp_connections(id));"
        "INSERT INTO agent_profiles (name) VALUES ('Old');"
        "INSERT INTO whatsapp_connections (instance_name) VALUES ('old');"
        "INSERT INTO contacts (connection_id, remote_jid, phone) VALUES (1, '5511@s.whatsapp.net', '5511');"
        "INSERT INTO chat_messages (contact_id, connection_id, content) VALUES (1, 1, 'oi');");
  }
  ASSERT_TRUE(db::init_database(file.string()));
  Raw raw(file);
  // Every row that existed before the migration receives the column defaults: response_delay 5,
  // context_window_minutes 60, and 0 for both flags.
  EXPECT_EQ(raw.column("SELECT response_delay || ',' || context_window_minutes || ',' || media_recognition || ',' || "
                       "name_prefix_enabled FROM agent_profiles"),
            (std::vector<std::string>{"5,60,0,0"}));
  // test_mode defaults to 0, while test_number and agent_id are left NULL.
  EXPECT_EQ(raw.column("SELECT test_mode || ',' || ifnull(test_number,'NULL') || ',' || ifnull(agent_id,'NULL') "
                       "FROM whatsapp_connections"),
            (std::vector<std::string>{"0,NULL,NULL"}));
  EXPECT_EQ(raw.column("SELECT waiting_human FROM contacts"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(raw.column("SELECT ifnull(media_base64,'N') || ifnull(media_mime,'N') || ifnull(media_filename,'N') || "
                       "ifnull(media_url,'N') FROM chat_messages"),
            (std::vector<std::string>{"NNNN"}));
  // The settings table, missing from the early layout, is created as well.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE name = 'settings'"), (std::vector<std::string>{"settings"}));
}

// A second init must leave every schema entry (type, name and SQL) unchanged and keep the stored
// settings row.
TEST(Schema, ASecondStartChangesNothing) {
  TempDir dir;
  auto file = dir / "morlane_ai.db";
  ASSERT_TRUE(db::init_database(file.string()));
  {
    Raw raw(file);
    raw.exec("INSERT INTO settings VALUES ('k', 'v')");
  }
  auto snapshot = [&] {
    Raw raw(file);
    auto s = raw.column("SELECT type || name || ifnull(sql,'') FROM sqlite_master ORDER BY name");
    auto d = raw.column("SELECT key || '=' || value FROM settings");
    s.insert(s.end(), d.begin(), d.end());
    return s;
  };
  auto before = snapshot();
  ASSERT_TRUE(db::init_database(file.string()));
  EXPECT_EQ(snapshot(), before);
}

TEST(Schema, InitErrorsNameTheirStage) {
  TempDir dir;
  // A directory at the file's path fails at open, with the "DB Error" prefix.
  std::filesystem::create_directories(dir / "morlane_ai.db");
  auto st = db::init_database((dir / "morlane_ai.db").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "DB Error: unable to open database file");

  auto junk = dir / "junk.db";
  // A text file opens but fails once the schema is applied, so its error carries the "DB Init
  // Error" prefix.
  std::ofstream(junk) << "this is not a database file, just some text that is long enough to matter........";
  auto st2 = db::init_database(junk.string());
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error(), "DB Init Error: file is not a database");
}

// Each with_database call gets a connection that enforces foreign keys. This covers both an orphan
// insert and deleting a parent that still has a child.
TEST(Frame, EveryConnectionEnforcesForeignKeys) {
  StateFixture f;
  auto insert_orphan = db::with_database(f.state(), [](db::Connection& c) {
    return c.exec("INSERT INTO contacts (connection_id, remote_jid, phone) VALUES (99, 'x', '1')");
  });
  ASSERT_FALSE(insert_orphan);
  EXPECT_EQ(insert_orphan.error(), "DB Error: FOREIGN KEY constraint failed");

  auto parent_with_child = db::with_database(f.state(), [](db::Connection& c) -> Status {
    if (auto s = c.exec("INSERT INTO whatsapp_connections (instance_name) VALUES ('a')"); !s) return s;
    if (auto s = c.exec("INSERT INTO contacts (connection_id, remote_jid, phone) VALUES (1, 'x', '1')"); !s)
      return s;
    return c.exec("DELETE FROM whatsapp_connections WHERE id = 1");
  });
  ASSERT_FALSE(parent_with_child);
  EXPECT_EQ(parent_with_child.error(), "DB Error: FOREIGN KEY constraint failed");

  // The 'a' row from the previous closure is still stored. The statements before the failing
  // DELETE were not undone, so inserting 'a' again breaks the UNIQUE column.
  auto dup = db::with_database(f.state(), [](db::Connection& c) {
    return c.exec("INSERT INTO whatsapp_connections (instance_name) VALUES ('a')");
  });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "DB Error: UNIQUE constraint failed: whatsapp_connections.instance_name");
}

// Values are read strictly by stored type. boolean treats 2 as true and 0 as false. text refuses
// an integer, i32 refuses 3000000000 (above 2147483647) and i64 refuses text. Each error names the
// index and the value.
TEST(Frame, StoredFormsAreReadStrictly) {
  StateFixture f;
  auto r = db::with_database(f.state(), [](db::Connection& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto st = c.prepare("SELECT 2, 0, 'text', NULL, 3000000000, 5");
    if (!st) return st.take_error();
    // step yields a Result<bool>, where false means no row was produced.
    if (auto s = st->step(); !s || !*s) return err("no row");
    out.push_back(*st->boolean(0) ? "true" : "false");
    out.push_back(*st->boolean(1) ? "true" : "false");
    out.push_back(st->text(1).ok() ? "read" : st->text(1).error());
    out.push_back(st->optional_text(3)->has_value() ? "value" : "absent");
    out.push_back(st->i32(4).ok() ? "read" : st->i32(4).error());
    out.push_back(st->i64(2).ok() ? "read" : st->i64(2).error());
    return out;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"true", "false", "DB Error: Invalid column type Integer at index: 1, name: 0",
                                          "absent", "DB Error: Integer 3000000000 out of range at index 4",
                                          "DB Error: Invalid column type Text at index: 2, name: 'text'"}));
}

// The fixture is built with false, so setup has not run. Both commands reject with the same
// message before touching any file.
TEST(Frame, NotInitializedBeforeSetup) {
  StateFixture f(false);
  for (const char* name : {"get_setting", "save_setting"}) {
    auto a = zelvo::testing::call(name, {{"key", "k"}, {"value", "v"}});
    EXPECT_EQ(zelvo::testing::rejection(a), "Database not initialized") << name;
  }
}

// After the file is removed, the next command opens a new empty file at the path. The schema is
// not applied again, so the settings table is missing.
TEST(Frame, ADeletedFileIsCreatedAgainEmpty) {
  StateFixture f;
  std::filesystem::remove(f.db_file());
  auto a = zelvo::testing::call("get_setting", {{"key", "k"}});
  EXPECT_EQ(zelvo::testing::rejection(a), "DB Error: no such table: settings");
  EXPECT_TRUE(std::filesystem::exists(f.db_file()));
}

// The connection stays open between commands, with the settings every connection has.
TEST(Frame, OneKeptConnectionWithTheFixedSettings) {
  StateFixture f;
  // The raw sqlite3 handle is read through with_database. An equal pointer across commands means
  // the same connection object is reused.
  auto handle = [&] { return *db::with_database(f.state(), [](db::Connection& c) -> Result<sqlite3*> { return c.raw(); }); };
  sqlite3* first = handle();
  ASSERT_TRUE(zelvo::testing::call("save_setting", {{"key", "k"}, {"value", "v"}}).ok);
  ASSERT_TRUE(zelvo::testing::call("get_setting", {{"key", "k"}}).ok);
  EXPECT_EQ(handle(), first);

  auto settings = db::with_database(f.state(), [](db::Connection& c) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    for (const char* sql : {"PRAGMA busy_timeout", "PRAGMA foreign_keys"}) {
      auto st = c.prepare(sql);
      if (!st) return st.take_error();
      if (auto r = st->step(); !r || !*r) return err(sql);
      out.push_back(*st->i64(0));
    }
    // Extended result codes: the failure names the kind of constraint.
    (void)c.exec("INSERT INTO contacts (connection_id, remote_jid, phone) VALUES (99, 'x', '1')");
    // sqlite3_errcode returns the extended code SQLITE_CONSTRAINT_FOREIGNKEY here, not plain
    // SQLITE_CONSTRAINT, because extended result codes are on for this connection.
    out.push_back(sqlite3_errcode(c.raw()));
    return out;
  });
  ASSERT_TRUE(settings) << settings.error();
  // busy_timeout is 5000 ms and foreign_keys is 1 on the kept connection.
  EXPECT_EQ(*settings, (std::vector<std::int64_t>{5000, 1, SQLITE_CONSTRAINT_FOREIGNKEY}));
  EXPECT_EQ(handle(), first);  // a failed statement keeps the connection
}

// Another file at the path (replaced, or the path changed) is opened anew; writes of
// other connections are seen at once.
#ifndef _WIN32  // Windows cannot rename over an open file
TEST(Frame, TheKeptConnectionFollowsTheFileAtThePath) {
  StateFixture f;
  ASSERT_TRUE(zelvo::testing::call("save_setting", {{"key", "k"}, {"value", "old"}}).ok);
  {
    Raw raw(f.db_file());
    // A write from a separate connection is visible to the next command with no reopen.
    raw.exec("UPDATE settings SET value = 'other' WHERE key = 'k'");
  }
  EXPECT_EQ(zelvo::testing::call("get_setting", {{"key", "k"}}).value, "other");

  TempDir other;
  auto replacement = other / "copy.db";
  ASSERT_TRUE(db::init_database(replacement.string()));
  {
    Raw raw(replacement);
    raw.exec("INSERT INTO settings (key, value) VALUES ('k', 'replaced')");
  }
  // A different initialized file renamed over the path is picked up, and its value is returned.
  std::filesystem::rename(replacement, f.db_file());
  EXPECT_EQ(zelvo::testing::call("get_setting", {{"key", "k"}}).value, "replaced");

  auto moved = other / "moved.db";
  ASSERT_TRUE(db::init_database(moved.string()));
  // Pointing db_path at a fresh file switches connections; that file has no "k" row, so the read
  // is null.
  f.state().db_path.set(moved.string());
  EXPECT_EQ(zelvo::testing::call("get_setting", {{"key", "k"}}).value, nullptr);
}
#endif

#ifndef _WIN32  // a second process through fork
TEST(Frame, AWriteLockHeldByAnotherProcessTimesOut) {
  StateFixture f;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  // The child takes an exclusive lock and only then writes to the pipe. It sleeps 8 s, longer than
  // the busy timeout, so the lock holds for the parent's whole wait.
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(f.db_file().c_str(), &db);
    sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    (void)!write(ready[1], "x", 1);
    sleep(8);
    _exit(0);
  }
  char c;
  // Blocking on the pipe guarantees the lock is held before the timed save starts.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  auto a = zelvo::testing::call("save_setting", {{"key", "k"}, {"value", "v"}});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(zelvo::testing::rejection(a), "DB Error: database is locked");
  // The save waits out the 5000 ms busy timeout before failing; 4900 ms allows for clock slack.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // Killing and reaping the child releases its lock, after which a save succeeds again.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Once the other process is gone the store works again.
  EXPECT_TRUE(zelvo::testing::call("save_setting", {{"key", "k"}, {"value", "v"}}).ok);
}
#endif

TEST(Settings, RoundTrips) {
  StateFixture f;
  using zelvo::testing::call;
  // A key never saved reads as null, and a save answers true.
  EXPECT_EQ(call("get_setting", {{"key", "never"}}).value, nullptr);
  EXPECT_EQ(call("save_setting", {{"key", "k"}, {"value", "one"}}).value, true);
  EXPECT_EQ(call("save_setting", {{"key", "k"}, {"value", "two"}}).value, true);
  EXPECT_EQ(call("get_setting", {{"key", "k"}}).value, "two");
  // Keys are case-sensitive. An empty key with an empty value is stored and reads back as "", not
  // null.
  EXPECT_EQ(call("get_setting", {{"key", "K"}}).value, nullptr);
  EXPECT_EQ(call("save_setting", {{"key", ""}, {"value", ""}}).value, true);
  EXPECT_EQ(call("get_setting", {{"key", ""}}).value, "");
  Raw raw(f.db_file());
  // Saving "k" twice leaves a single row holding the latest value.
  EXPECT_EQ(raw.column("SELECT count(*) FROM settings WHERE key = 'k'"), (std::vector<std::string>{"1"}));
}

TEST(Settings, SeveralMegabytesRoundTripUnchanged) {
  StateFixture f;
  std::string big;
  big.reserve(6 * 1024 * 1024);
  // The value is built past 6 MiB from quotes, a data URL fragment, digits and non-ASCII UTF-8,
  // and must come back byte for byte.
  for (int i = 0; big.size() < 6 * 1024 * 1024; ++i) big += "[{\"base64\":\"data:image/png;base64,QUJD\"}," + std::to_string(i) + "] ação ✓ ";
  ASSERT_TRUE(zelvo::testing::call("save_setting", {{"key", "intents_agent_1"}, {"value", big}}).ok);
  auto a = zelvo::testing::call("get_setting", {{"key", "intents_agent_1"}});
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.get<std::string>() == big);
}

TEST(SetupDeath, AFolderAtTheFilesPlaceStopsStartUp) {
  TempDir dir;
  std::filesystem::create_directories(dir / "com.erpbrenvikplus.zelvo-vove" / "morlane_ai.db");
  // EXPECT_EXIT runs the block in a child process. A directory where the database file belongs
  // must end start-up with exit code 1 and a message naming the open failure.
  EXPECT_EXIT(
      {
        use_data_home(dir.path());
        AppState state("http://127.0.0.1:8000/api");
        setup_app(state);
      },
      ::testing::ExitedWithCode(1), "Failed to initialize database: DB Error: unable to open database file");
}

TEST(Setup, FirstStartCreatesTheFolderAndTheFile) {
  TempDir dir;
  // Neither directory exists yet; setup_app must create the whole nested path below the data home.
  use_data_home(dir / "nested" / "data");
  AppState state("http://127.0.0.1:8000/api");
  setup_app(state);
  auto expected = dir / "nested" / "data" / "com.erpbrenvikplus.zelvo-vove" / "morlane_ai.db";
  // The resolved file path is stored in state.db_path; it is the app's folder under the data home,
  // plus the file name.
  EXPECT_EQ(state.db_path.get(), expected.string());
  Raw raw(expected);
  EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"),
            (std::vector<std::string>{"5"}));
  // The data home is cleared so later tests do not run against this temporary location.
  clear_data_home();
}

}  // namespace
