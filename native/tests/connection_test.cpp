// The connection commands: records as written, strict and lenient column reads, the
// five updates, and the delete that removes a connection's messages and contacts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zelvo;
using nlohmann::json;
using nlohmann::ordered_json;
using zelvo::testing::call;
using zelvo::testing::rejection;
using zelvo::testing::StateFixture;

namespace {

// Raw access with foreign keys enforced, as the app's own connections have them.
struct Raw : zelvo::testing::RawDb {
  explicit Raw(const std::filesystem::path& p) : RawDb(p, true) {}
};

// Records a non-fatal failure carrying the rejection text when the answer is not ok, yet still
// hands back the value, so the test keeps running and the later comparison shows what came
// instead.
ordered_json resolved(const Answer& a) {
  EXPECT_TRUE(a.ok) << rejection(a);
  return a.value;
}

// Sends agentId even when it is null, and answers -1 when the record has no id, so a failed create
// shows up in the checks that use the id rather than as a thrown exception.
std::int64_t create(const std::string& name, const json& agent = nullptr) {
  auto r = resolved(call("create_connection", {{"instanceName", name}, {"agentId", agent}}));
  return r.value("id", std::int64_t{-1});
}

TEST(Connections, CreatedRecordAndListedRecord) {
  StateFixture fx;
  // No agentId key at all here; the answer still carries agent_id as null, and created_at as null
  // because the create answer does not report the time the database stored.
  auto created = resolved(call("create_connection", {{"instanceName", "Loja"}}));
  // The dump comparison checks key order as well as values, since ordered_json keeps members in
  // insertion order.
  EXPECT_EQ(created.dump(),
            R"({"id":1,"instance_name":"Loja","agent_id":null,"status":"disconnected","phone_number":null,)"
            R"("qr_code":null,"ai_active":true,"test_mode":false,"test_number":null,"created_at":null})");

  auto list = resolved(call("get_connections"));
  ASSERT_EQ(list.size(), 1u);
  auto listed = list[0];
  // The listed record does carry the stored time, as text in the form YYYY-MM-DD HH:MM:SS.
  ASSERT_TRUE(listed["created_at"].is_string());
  EXPECT_TRUE(std::regex_match(listed["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // With the time nulled, the listed record must equal the created one field for field, so apart
  // from created_at the list and the create answer agree.
  listed["created_at"] = nullptr;
  EXPECT_EQ(listed, created);

  // The agent id is written as given; nothing in this test makes an agent 7 exist.
  auto with_agent = resolved(call("create_connection", {{"instanceName", "Vendas"}, {"agentId", 7}}));
  EXPECT_EQ(with_agent["agent_id"], 7);
}

TEST(Connections, NamesAreUniqueAsReceived) {
  StateFixture fx;
  create("Loja");
  // Uniqueness errors come back as the database message behind a "DB Error: " prefix.
  const std::string unique = "DB Error: UNIQUE constraint failed: whatsapp_connections.instance_name";
  EXPECT_EQ(rejection(call("create_connection", {{"instanceName", "Loja"}, {"agentId", nullptr}})), unique);
  // A trailing space makes a different name: names are neither trimmed nor folded before the
  // UNIQUE check, so "Loja " is accepted.
  auto spaced = create("Loja ");
  EXPECT_GT(spaced, 0);
  // Renaming into a taken name meets the same constraint as creating it.
  EXPECT_EQ(rejection(call("rename_connection", {{"id", spaced}, {"newName", "Loja"}})), unique);
  Raw raw(fx.db_file());
  // Both names are stored byte for byte, the space included, and the refused rename left "Loja "
  // as it was.
  EXPECT_EQ(raw.column("SELECT instance_name FROM whatsapp_connections ORDER BY id"),
            (std::vector<std::string>{"Loja", "Loja "}));
}

TEST(Connections, ListedNewestFirstByCreationTime) {
  StateFixture fx;
  auto a = create("A");
  auto b = create("B");
  auto c = create("C");
  Raw raw(fx.db_file());
  // Creation times that disagree with the ids, so the order can only come from them.
  raw.exec("UPDATE whatsapp_connections SET created_at = '2024-05-01 10:01:00' WHERE id = " + std::to_string(a));
  raw.exec("UPDATE whatsapp_connections SET created_at = '2024-05-01 10:00:00' WHERE id = " + std::to_string(b));
  raw.exec("UPDATE whatsapp_connections SET created_at = '2024-05-01 10:02:00' WHERE id = " + std::to_string(c));
  // The list sorts by created_at, newest first: C at 10:02, then A at 10:01, then B at 10:00,
  // against the id order.
  auto list = resolved(call("get_connections"));
  std::vector<std::string> names;
  for (const auto& w : list) names.push_back(w["instance_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "A", "B"}));
}

TEST(Connections, ColumnReadsStrictAndLenient) {
  // Each case updates the one row, then either reads a field back or expects the whole list to be
  // refused.
  struct Case {
    const char* set;       // SQL assignment applied to the one row
    const char* field;     // field to look at when the list is answered
    json expected;         // its value, or the rejection prefix when `fails`
    bool fails;
  };
  // agent_id reads text or a real as null, and test_mode reads text or an integer beyond 32 bits
  // as false, so 5000000000 gives false while 2 gives true; ai_active instead refuses text, and
  // phone_number refuses a blob.
  const Case cases[] = {
      {"agent_id = 'abc'", "agent_id", nullptr, false},
      {"agent_id = 2.5", "agent_id", nullptr, false},
      {"agent_id = 9", "agent_id", 9, false},
      {"test_mode = 'yes'", "test_mode", false, false},
      {"test_mode = 5000000000", "test_mode", false, false},
      {"test_mode = 2", "test_mode", true, false},
      {"ai_active = 2", "ai_active", true, false},
      {"ai_active = 0", "ai_active", false, false},
      {"ai_active = 'on'", "", "DB Error: Invalid column type Text", true},
      {"phone_number = x'3535'", "", "DB Error: Invalid column type Blob", true},
  };
  // Each case builds a fresh fixture and connection, so no earlier update carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    StateFixture fx;
    create("Loja");
    Raw raw(fx.db_file());
    // No WHERE clause: the table holds only the one connection.
    raw.exec(std::string("UPDATE whatsapp_connections SET ") + c.set);
    auto a = call("get_connections");
    if (c.fails) {
      // rfind at position 0 tests that the rejection starts with the expected prefix; the details
      // after it are not pinned.
      EXPECT_EQ(rejection(a).rfind(c.expected.get<std::string>(), 0), 0u) << rejection(a);
    } else {
      auto list = resolved(a);
      ASSERT_EQ(list.size(), 1u);
      // The dump and parse turn the ordered_json field into a plain json value so it compares with
      // the case's expected json.
      EXPECT_EQ(json::parse(list[0][c.field].dump()), c.expected);
    }
  }
}

TEST(Connections, UpdatesWriteTheirColumns) {
  struct Case {
    const char* command;
    json args;  // without id
    const char* columns;  // SQL expression over the row after the update
    const char* expected;
  };
  // update_connection_status writes phone_number from phoneNumber even when it is null or absent,
  // clearing the stored number; update_connection_test_mode clears test_number the same way;
  // rename keeps the surrounding spaces.
  const Case cases[] = {
      {"update_connection_status", {{"status", "connected"}, {"phoneNumber", nullptr}},
       "status || '|' || ifnull(phone_number, 'NULL')", "connected|NULL"},
      {"update_connection_status", {{"status", "connecting"}},
       "status || '|' || ifnull(phone_number, 'NULL')", "connecting|NULL"},
      {"update_connection_status", {{"status", "connected"}, {"phoneNumber", "5511999990000"}},
       "status || '|' || ifnull(phone_number, 'NULL')", "connected|5511999990000"},
      {"toggle_connection_ai", {{"active", false}}, "ai_active", "0"},
      {"update_connection_test_mode", {{"testMode", true}, {"testNumber", "5511,5521"}},
       "test_mode || '|' || ifnull(test_number, 'NULL')", "1|5511,5521"},
      {"update_connection_test_mode", {{"testMode", false}},
       "test_mode || '|' || ifnull(test_number, 'NULL')", "0|NULL"},
      {"rename_connection", {{"newName", " Loja 2 "}}, "instance_name", " Loja 2 "},
      {"update_connection_agent", {{"agentId", 4}}, "ifnull(agent_id, 'NULL')", "4"},
      {"update_connection_agent", {{"agentId", nullptr}}, "ifnull(agent_id, 'NULL')", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    StateFixture fx;
    // Created with agent 3, then given non-default phone, test mode, test number and AI switch, so
    // each case shows which of them its command overwrites or clears.
    auto id = create("Loja", 3);
    Raw raw(fx.db_file());
    raw.exec("UPDATE whatsapp_connections SET phone_number = '5511000000000', test_mode = 1, "
             "test_number = '5599', ai_active = 1");
    json args = c.args;
    // The id is added per case because it is only known after the create.
    args["id"] = id;
    // Each update answers plain true.
    EXPECT_EQ(resolved(call(c.command, args)), true);
    // raw.one returns the single value as text, so booleans come back as "0" or "1".
    EXPECT_EQ(raw.one(std::string("SELECT ") + c.columns + " FROM whatsapp_connections"), c.expected);
  }
}

TEST(Connections, UnknownIdsAnswerTrueAndChangeNothing) {
  StateFixture fx;
  create("Loja", 3);
  Raw raw(fx.db_file());
  // quote() renders each value with its type, so a NULL turned into text, or 1 into '1', would
  // change the string.
  const std::string before = raw.one("SELECT quote(id) || quote(instance_name) || quote(status) || "
                                     "quote(phone_number) || quote(ai_active) || quote(test_mode) || "
                                     "quote(test_number) || quote(agent_id) FROM whatsapp_connections");
  // delete_connection with the unknown id is among them: it too answers true and removes nothing.
  const std::pair<const char*, json> calls[] = {
      {"update_connection_status", {{"id", 99}, {"status", "connected"}, {"phoneNumber", "1"}}},
      {"toggle_connection_ai", {{"id", 99}, {"active", false}}},
      {"update_connection_test_mode", {{"id", 99}, {"testMode", true}, {"testNumber", "1"}}},
      {"rename_connection", {{"id", 99}, {"newName", "X"}}},
      {"update_connection_agent", {{"id", 99}, {"agentId", 1}}},
      {"delete_connection", {{"id", 99}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(resolved(call(name, args)), true) << name;
  EXPECT_EQ(raw.one("SELECT quote(id) || quote(instance_name) || quote(status) || quote(phone_number) || "
                    "quote(ai_active) || quote(test_mode) || quote(test_number) || quote(agent_id) "
                    "FROM whatsapp_connections"),
            before);
}

// A connection with `contacts` contacts and `messages` messages spread over them.
void fill(Raw& raw, std::int64_t conn, int contacts, int messages) {
  // Contact ids are kept as text, as raw.one returns them, and spliced into the message inserts.
  std::vector<std::string> ids;
  for (int i = 0; i < contacts; ++i) {
    // The jid joins the connection and the index, so contacts of two connections filled into one
    // database never collide.
    raw.exec("INSERT INTO contacts (connection_id, remote_jid, phone) VALUES (" + std::to_string(conn) + ", '" +
             std::to_string(conn) + "-" + std::to_string(i) + "@s.whatsapp.net', '55')");
    ids.push_back(raw.one("SELECT last_insert_rowid()"));
  }
  for (int i = 0; i < messages; ++i) {
    // Messages go round-robin over the contacts, so messages need at least one contact; 40
    // messages over 3 contacts give 14, 13 and 13.
    raw.exec("INSERT INTO chat_messages (contact_id, connection_id, content) VALUES (" + ids[i % ids.size()] +
             ", " + std::to_string(conn) + ", 'm" + std::to_string(i) + "')");
  }
}

TEST(Connections, DeleteRemovesMessagesThenContactsThenTheConnection) {
  StateFixture fx;
  auto gone = create("Loja");
  auto kept = create("Outra");
  Raw raw(fx.db_file());
  fill(raw, gone, 3, 40);
  fill(raw, kept, 2, 5);
  // The delete answers true once messages, contacts and the row are gone.
  EXPECT_EQ(resolved(call("delete_connection", {{"id", gone}})), true);
  const std::string g = std::to_string(gone);
  EXPECT_EQ(raw.one("SELECT count(*) FROM chat_messages WHERE connection_id = " + g), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM contacts WHERE connection_id = " + g), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM whatsapp_connections WHERE id = " + g), "0");
  // Only the other connection's 5 messages and 2 contacts remain.
  EXPECT_EQ(raw.one("SELECT count(*) FROM chat_messages"), "5");
  EXPECT_EQ(raw.one("SELECT count(*) FROM contacts"), "2");
  // Deleting an id that is already gone answers true again.
  EXPECT_EQ(resolved(call("delete_connection", {{"id", gone}})), true);
}

TEST(Connections, DeleteStoppedByAForeignKeyKeepsWhatWentBefore) {
  StateFixture fx;
  auto id = create("Loja");
  Raw raw(fx.db_file());
  fill(raw, id, 1, 4);
  // Something outside the commands still refers to the contact: the second step fails.
  raw.exec("CREATE TABLE notes (contact_id INTEGER REFERENCES contacts(id))");
  raw.exec("INSERT INTO notes SELECT id FROM contacts");
  // The contacts step meets the notes reference, and the command answers with the database error.
  EXPECT_EQ(rejection(call("delete_connection", {{"id", id}})), "DB Error: FOREIGN KEY constraint failed");
  // The messages deleted in the first step stay deleted, while the contact and the connection
  // remain: the steps are not undone together.
  EXPECT_EQ(raw.one("SELECT count(*) FROM chat_messages"), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM contacts"), "1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM whatsapp_connections"), "1");
}

TEST(Connections, ArgumentsAreReadBeforeTheDatabase) {
  // false gives a fixture with no database opened.
  StateFixture fx(false);
  const std::pair<json, std::string> cases[] = {
      {{{"instanceName", "A"}, {"agentId", "5"}},
       "invalid args `agentId` for command `create_connection`: invalid type: string \"5\", expected i64"},
      {{{"agentId", 5}},
       "invalid args `instanceName` for command `create_connection`: command create_connection missing required "
       "key instanceName"},
      {{{"instanceName", "A"}}, "Database not initialized"},
  };
  // Argument errors win over the missing database: a string agentId and a missing instanceName are
  // reported as such, and only well-formed arguments get as far as "Database not initialized".
  for (const auto& [args, text] : cases) EXPECT_EQ(rejection(call("create_connection", args)), text);
  for (const char* name : {"get_connections", "delete_connection", "toggle_connection_ai"}) {
    // One argument set serves all three commands: each finds the keys it needs, and the extra ones
    // do not cause a refusal.
    json args = {{"id", 1}, {"active", true}};
    EXPECT_EQ(rejection(call(name, args)), "Database not initialized") << name;
  }
}

}  // namespace
