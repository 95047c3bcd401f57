// The agent-profile record reader and the four agent-profile commands.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host/data_protection.h"
#include "test_support.h"

using namespace zelvo;
using nlohmann::json;
using zelvo::testing::call;
using zelvo::testing::rejection;
using zelvo::testing::StateFixture;
using zelvo::testing::TempDir;
using zelvo::testing::clear_data_home;
using zelvo::testing::use_data_home;

namespace {

// Every test keeps its per-user key in its own temporary folder.
class AgentProfiles : public ::testing::Test {
 protected:
  // Each test points the per-user data home at its own temporary folder, and clears it afterwards.
  void SetUp() override { use_data_home(data_.path()); }
  void TearDown() override { clear_data_home(); }
  TempDir data_;
};

using Raw = zelvo::testing::RawDb;

// The stored form's scheme marker of this system's data protection.
#ifdef _WIN32
constexpr const char* kMarker = "dpapi:v1:";
#else
// The prefix that a protected key carries in the column; the tests count rows that start with it.
constexpr const char* kMarker = "sodium:v1:";
#endif

// What the setup wizard sends.
json wizard_profile() {
  return {{"name", "Ana"},
          {"role", "Atendente de vendas"},
          {"context", "## Sobre o Negócio\nSomos *rápidos*."},
          {"ai_engine", "openai"},
          {"ai_model", "gpt-4o"},
          {"ai_api_key", "sk-proj-Wizard0123456789"},
          {"greeting_message", ""},
          {"erp_connected", false},
          {"context_window_minutes", 60},
          {"media_recognition", false}};
}

// Re-parses the answer through dump() into plain json; on failure it yields null, so later lookups
// read nulls instead of throwing.
json save(const json& profile) {
  auto a = call("save_agent_profile", {{"profile", profile}});
  EXPECT_TRUE(a.ok) << rejection(a);
  return a.ok ? json::parse(a.value.dump()) : json();
}

json all_profiles() {
  auto a = call("get_all_agent_profiles");
  EXPECT_TRUE(a.ok) << rejection(a);
  return json::parse(a.value.dump());
}

// A profile as a page gets it back: what was sent, null in every key left out.
json echo_of(json sent) {
  // Adds null for each optional key the sender left out; for example, the wizard profile has no
  // id, so its echo gets id null.
  for (const char* k : {"id", "response_delay", "context_window_minutes", "media_recognition", "name_prefix_enabled",
                        "created_at", "updated_at"})
    if (!sent.contains(k)) sent[k] = nullptr;
  return sent;
}

// Reads the whole database file as raw bytes, so a test can search it for a key stored in clear.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every argument refusal in these tests starts with this text, followed by the reader's own
// detail.
const std::string kPrefix = "invalid args `profile` for command `save_agent_profile`: ";

// --- the record reader -------------------------------------------------------------

struct ReaderCase {
  const char* what;
  json profile;  // a change to the wizard's profile; null members are erased
  std::string detail;
};

// Sets each change and then erases the listed keys; for example, with({}, {"name"}) is the wizard
// profile without a name.
json with(std::initializer_list<std::pair<const char*, json>> changes, std::initializer_list<const char*> erase = {}) {
  json p = wizard_profile();
  for (auto& [k, v] : changes) p[k] = v;
  for (const char* k : erase) p.erase(k);
  return p;
}

TEST_F(AgentProfiles, ReaderRefusesWithTheDispatchTexts) {
  StateFixture f;
  std::vector<ReaderCase> cases;
  // Eight required keys, each removed in turn, give eight missing-field refusals.
  for (const char* key :
       {"name", "role", "context", "ai_engine", "ai_model", "ai_api_key", "greeting_message", "erp_connected"})
    cases.push_back({key, with({}, {key}), std::string("missing field `") + key + "`"});
  // A float such as 3e9 is reported as a floating point, while an integer beyond i32 is reported
  // as an invalid value rather than a wrong type.
  cases.insert(cases.end(), {
      {"fractional delay", with({{"response_delay", 7.5}}), "invalid type: floating point `7.5`, expected i32"},
      {"boolean as 1", with({{"erp_connected", 1}}), "invalid type: integer `1`, expected a boolean"},
      {"3e9 minutes", with({{"context_window_minutes", json::parse("3e9")}}),
       "invalid type: floating point `3000000000.0`, expected i32"},
      {"minutes beyond i32", with({{"context_window_minutes", 3000000000LL}}),
       "invalid value: integer `3000000000`, expected i32"},
      {"negative beyond i32", with({{"response_delay", -2147483649LL}}),
       "invalid value: integer `-2147483649`, expected i32"},
      {"id as text", with({{"id", "5"}}), "invalid type: string \"5\", expected i64"},
      {"id fractional", with({{"id", 5.0}}), "invalid type: floating point `5.0`, expected i64"},
      {"name null", with({{"name", nullptr}}), "invalid type: null, expected a string"},
      {"key as number", with({{"ai_api_key", 12345}}), "invalid type: integer `12345`, expected a string"},
      {"media as 0", with({{"media_recognition", 0}}), "invalid type: integer `0`, expected a boolean"},
      {"prefix as text", with({{"name_prefix_enabled", "true"}}), "invalid type: string \"true\", expected a boolean"},
      {"created_at as number", with({{"created_at", 20240101}}), "invalid type: integer `20240101`, expected a string"},
      {"a type error is told before a missing field", with({{"erp_connected", "no"}}, {"name"}),
       "invalid type: string \"no\", expected a boolean"},
      {"array", json::array({1, 2}), "invalid type: sequence, expected struct AgentProfile"},
      {"null", nullptr, "invalid type: null, expected struct AgentProfile"},
      {"string", "Ana", "invalid type: string \"Ana\", expected struct AgentProfile"},
  });
  // Each case must be refused with exactly the prefix followed by its detail.
  for (const auto& c : cases) {
    auto a = call("save_agent_profile", {{"profile", c.profile}});
    EXPECT_EQ(rejection(a), kPrefix + c.detail) << c.what;
  }
  // Leaving out the profile argument entirely gives a different text from a profile that fails to
  // read.
  EXPECT_EQ(rejection(call("save_agent_profile", json::object())),
            kPrefix + "command save_agent_profile missing required key profile");
  EXPECT_EQ(all_profiles(), json::array()) << "a refused profile stores nothing";
}

TEST_F(AgentProfiles, ReaderAcceptsNullOptionalsEdgeNumbersAndExtraKeys) {
  StateFixture f;
  // Explicit nulls for the optional keys are accepted, 2147483647 is the largest i32, and the
  // unknown keys are dropped.
  json p = with({{"id", nullptr},
                 {"response_delay", nullptr},
                 {"context_window_minutes", 2147483647},
                 {"media_recognition", nullptr},
                 {"name_prefix_enabled", true},
                 {"created_at", nullptr},
                 {"updated_at", "2024-01-01 00:00:00"},
                 {"instanceName", "extra"},
                 {"erp", true}});
  json saved = save(p);
  // The answer carries the new id even though null was sent.
  EXPECT_EQ(saved["id"], 1);
  EXPECT_EQ(saved["response_delay"], nullptr);
  EXPECT_EQ(saved["context_window_minutes"], 2147483647);
  EXPECT_EQ(saved["name_prefix_enabled"], true);
  EXPECT_EQ(saved["updated_at"], "2024-01-01 00:00:00");
  EXPECT_FALSE(saved.contains("instanceName"));
  json row = all_profiles().at(0);
  // The row reads 5 for the delay that was sent as null.
  EXPECT_EQ(row["response_delay"], 5);
  EXPECT_EQ(row["context_window_minutes"], 2147483647);
  EXPECT_EQ(row["media_recognition"], false);
  EXPECT_EQ(row["name_prefix_enabled"], true);
  // The stored row does not take the updated_at value sent by the client.
  EXPECT_NE(row["updated_at"], "2024-01-01 00:00:00") << "the record's times are never written";
}

// --- save, get, list ---------------------------------------------------------------

TEST_F(AgentProfiles, SaveEchoesWhatWasSentWhileTheRowReadsTheDefaults) {
  StateFixture f;
  // Before any save, get answers null and the list is empty.
  auto empty = call("get_agent_profile");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, nullptr);
  EXPECT_EQ(all_profiles(), json::array());

  json saved = save(wizard_profile());
  json echoed = echo_of(wizard_profile());
  echoed["id"] = 1;
  EXPECT_EQ(saved, echoed);
  EXPECT_EQ(saved["response_delay"], nullptr) << "the stored defaults are not filled in";
  EXPECT_EQ(saved["name_prefix_enabled"], nullptr);
  // All fifteen keys, in declaration order.
  auto a = call("save_agent_profile", {{"profile", wizard_profile()}});
  std::vector<std::string> keys;
  for (auto& [k, v] : a.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "role", "context", "ai_engine", "ai_model", "ai_api_key",
                                            "greeting_message", "erp_connected", "response_delay",
                                            "context_window_minutes", "media_recognition", "name_prefix_enabled",
                                            "created_at", "updated_at"}));

  auto first = call("get_agent_profile");
  ASSERT_TRUE(first.ok) << rejection(first);
  json row = json::parse(first.value.dump());
  EXPECT_EQ(row["id"], 1);
  EXPECT_EQ(row["ai_api_key"], "sk-proj-Wizard0123456789");
  EXPECT_EQ(row["greeting_message"], "");
  EXPECT_EQ(row["response_delay"], 5);
  EXPECT_EQ(row["context_window_minutes"], 60);
  EXPECT_EQ(row["media_recognition"], false);
  EXPECT_EQ(row["name_prefix_enabled"], false);
  ASSERT_TRUE(row["created_at"].is_string());
  // The stored time has the 19-character form given here.
  EXPECT_EQ(row["created_at"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_TRUE(row["updated_at"].is_string());
  EXPECT_EQ(all_profiles().size(), 2u);
}

TEST_F(AgentProfiles, UpdateRewritesTheRowAndAnUnknownIdChangesNothing) {
  StateFixture f;
  save(wizard_profile());
  // A profile carrying id 1 updates that row instead of inserting a new one.
  json changed = with({{"id", 1},
                       {"name", "Carlos"},
                       {"ai_engine", "gemini"},
                       {"ai_model", "gemini-2.0-flash"},
                       {"ai_api_key", "AIza-updated"},
                       {"erp_connected", true},
                       {"response_delay", 12},
                       {"media_recognition", true}});
  EXPECT_EQ(save(changed), echo_of(changed)) << "an update answers the profile exactly as received";
  json row = all_profiles().at(0);
  EXPECT_EQ(row["name"], "Carlos");
  EXPECT_EQ(row["ai_model"], "gemini-2.0-flash");
  EXPECT_EQ(row["ai_api_key"], "AIza-updated");
  EXPECT_EQ(row["erp_connected"], true);
  EXPECT_EQ(row["response_delay"], 12);
  EXPECT_EQ(row["media_recognition"], true);
  // name_prefix_enabled was not sent, so the row keeps reading false.
  EXPECT_EQ(row["name_prefix_enabled"], false);

  // An unknown id still echoes the profile back, but inserts and changes nothing.
  json gone = with({{"id", 99}, {"name", "Fantasma"}});
  EXPECT_EQ(save(gone), echo_of(gone));
  json list = all_profiles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 1);
}

TEST_F(AgentProfiles, FirstIsTheSmallestIdAndTheListAscends) {
  StateFixture f;
  // Five saves create ids 1 to 5; deleting 1, 2 and 4 leaves 3 and 5.
  for (int i = 1; i <= 5; ++i) save(with({{"name", "Agente " + std::to_string(i)}}));
  for (int id : {1, 2, 4}) ASSERT_TRUE(call("delete_agent_profile", {{"id", id}}).ok);
  auto first = call("get_agent_profile");
  EXPECT_EQ(first.value["id"], 3);
  EXPECT_EQ(first.value["name"], "Agente 3");
  json list = all_profiles();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 3);
  EXPECT_EQ(list[1]["id"], 5);
  // Ids are never reused.
  EXPECT_EQ(save(wizard_profile())["id"], 6);
}

TEST_F(AgentProfiles, StoredValuesOfOtherKindsReadWithTheirFallbacks) {
  StateFixture f;
  Raw raw(f.db_file());
  // Rows written straight to the table, with values the commands would never store, check how each
  // column falls back.
  raw.exec(
      "INSERT INTO agent_profiles (response_delay, context_window_minutes, media_recognition, name_prefix_enabled, "
      "erp_connected) VALUES ('abc', 7.5, 7, 'yes', 2),"
      " (3000000000, '15', -1, 0, 0),"
      " (-3, -2147483649, 4294967296, 1, 4294967296)");
  json list = all_profiles();
  ASSERT_EQ(list.size(), 3u);
  // Row one: text in the delay column reads 5, 7.5 minutes reads 60, media 7 reads true, and the
  // text in the prefix column reads false.
  EXPECT_EQ(list[0]["response_delay"], 5);
  EXPECT_EQ(list[0]["context_window_minutes"], 60);
  EXPECT_EQ(list[0]["media_recognition"], true);
  EXPECT_EQ(list[0]["name_prefix_enabled"], false);
  EXPECT_EQ(list[0]["erp_connected"], true);
  // The insert gave no role, so this is the value the table supplies for it.
  EXPECT_EQ(list[0]["role"], "Atendente de vendas");
  // Row two: 3000000000 is beyond i32, so the delay falls back to 5.
  EXPECT_EQ(list[1]["response_delay"], 5);
  EXPECT_EQ(list[1]["context_window_minutes"], 15) << "numeric text is stored as a number by the column";
  EXPECT_EQ(list[1]["media_recognition"], true);
  // Row three: -3 is kept as it is, while -2147483649 minutes is beyond i32 and falls back to 60.
  EXPECT_EQ(list[2]["response_delay"], -3);
  EXPECT_EQ(list[2]["context_window_minutes"], 60);
  EXPECT_EQ(list[2]["media_recognition"], false) << "beyond 32 bits is unreadable, so false";
  EXPECT_EQ(list[2]["erp_connected"], true) << "any non-zero integer";
}

TEST_F(AgentProfiles, AnUnreadableRowFailsTheWholeCommand) {
  StateFixture f;
  save(wizard_profile());
  Raw raw(f.db_file());
  // A blob in the name column makes this row unreadable, and the listing fails as a whole instead
  // of skipping the row.
  raw.exec("INSERT INTO agent_profiles (name) VALUES (X'41')");
  for (const char* cmd : {"get_all_agent_profiles"}) {
    auto a = call(cmd);
    ASSERT_FALSE(a.ok);
    EXPECT_TRUE(rejection(a).starts_with("DB Error: ")) << rejection(a);
  }
  raw.exec("DELETE FROM agent_profiles WHERE id = 1");
  // Text in erp_connected fails the read, unlike the prefix column, where text fell back to false.
  raw.exec("UPDATE agent_profiles SET name = 'ok', erp_connected = 'sim'");
  EXPECT_TRUE(rejection(call("get_agent_profile")).starts_with("DB Error: "));
}

TEST_F(AgentProfiles, WithoutADatabaseEveryCommandSaysSo) {
  // The fixture without a database, so each command stops at its first check.
  StateFixture f(false);
  EXPECT_EQ(rejection(call("save_agent_profile", {{"profile", wizard_profile()}})), "Database not initialized");
  EXPECT_EQ(rejection(call("get_agent_profile")), "Database not initialized");
  EXPECT_EQ(rejection(call("get_all_agent_profiles")), "Database not initialized");
  EXPECT_EQ(rejection(call("delete_agent_profile", {{"id", 1}})), "Database not initialized");
}

// --- delete ------------------------------------------------------------------------

TEST_F(AgentProfiles, DeleteFreesItsConnectionsAndKeepsItsIntents) {
  StateFixture f;
  save(wizard_profile());
  save(with({{"name", "Outro"}}));
  Raw raw(f.db_file());
  // Agent 1 has two connections, agent 2 has one, and the fourth connection has no agent.
  raw.exec(
      "INSERT INTO whatsapp_connections (instance_name, agent_id) VALUES ('loja-1', 1), ('loja-2', 1), "
      "('loja-3', 2), ('loja-4', NULL)");
  ASSERT_TRUE(call("save_setting", {{"key", "intents_agent_1"}, {"value", "[{\"name\":\"preco\"}]"}}).ok);

  auto a = call("delete_agent_profile", {{"id", 1}});
  ASSERT_TRUE(a.ok) << rejection(a);
  EXPECT_EQ(a.value, true);
  // Only agent 1's connections lose their agent; the intents setting for agent 1 is kept.
  EXPECT_EQ(raw.one("SELECT group_concat(instance_name || '=' || ifnull(agent_id, 'NULL'), ',') FROM "
                    "(SELECT * FROM whatsapp_connections ORDER BY id)"),
            "loja-1=NULL,loja-2=NULL,loja-3=2,loja-4=NULL");
  EXPECT_EQ(call("get_setting", {{"key", "intents_agent_1"}}).value, "[{\"name\":\"preco\"}]");
  json list = all_profiles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 2);

  // Deleting an id that no longer exists still answers true.
  EXPECT_EQ(call("delete_agent_profile", {{"id", 1}}).value, true) << "deleting again is no error";
  // An id sent as text is refused by the argument reader, and no row is touched.
  EXPECT_EQ(rejection(call("delete_agent_profile", {{"id", "2"}})),
            "invalid args `id` for command `delete_agent_profile`: invalid type: string \"2\", expected i64");
  EXPECT_EQ(all_profiles().size(), 1u);
}

// --- the API key at rest -----------------------------------------------------------

TEST_F(AgentProfiles, KeysAreStoredProtectedAndReadBackPlain) {
  StateFixture f;
  // Includes a key with non-ASCII characters; the empty key is saved fourth, as id 4.
  const std::string keys[] = {"sk-proj-Rt7Q2mZ8LwP4nK1vX9cY3bH6", "AIzaSyA-Gemini-Key_0987654321", "chave-ção-✓"};
  for (const auto& k : keys) save(with({{"ai_api_key", k}}));
  save(with({{"ai_api_key", ""}}));
  // An update protects the new key as well.
  const std::string updated = "sk-updated-Mh3Jk8Pq2Ws5";
  // Rewrites the key of id 1, so its stored form must be protected again.
  save(with({{"id", 1}, {"ai_api_key", updated}}));

  json list = all_profiles();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["ai_api_key"], updated);
  EXPECT_EQ(list[1]["ai_api_key"], keys[1]);
  EXPECT_EQ(list[2]["ai_api_key"], keys[2]);
  EXPECT_EQ(list[3]["ai_api_key"], "");
  EXPECT_EQ(call("get_agent_profile").value["ai_api_key"], updated);

  Raw raw(f.db_file());
  // Ids 1 to 3 carry the marker; id 4 is the empty key, stored empty.
  EXPECT_EQ(raw.one("SELECT count(*) FROM agent_profiles WHERE ai_api_key LIKE '" + std::string(kMarker) + "%'"), "3");
  EXPECT_EQ(raw.one("SELECT ai_api_key FROM agent_profiles WHERE id = 4"), "") << "an empty key is stored empty";

  // Scans the raw bytes, so no key may appear in clear anywhere in the file.
  std::string bytes = file_bytes(f.db_file());
  ASSERT_FALSE(bytes.empty());
  for (const std::string& k : {keys[0], keys[1], keys[2], updated})
    EXPECT_EQ(bytes.find(k), std::string::npos) << "the database file holds " << k << " in clear";
}

TEST_F(AgentProfiles, OlderPlainKeysAndUnreadableOnesDoNotFailTheListing) {
  StateFixture f;
  save(with({{"ai_api_key", "sk-readable"}}));
  Raw raw(f.db_file());
  // An older plain key, a damaged value, and one protected under another user's key.
  std::string foreign;
#ifdef _WIN32
  // DPAPI's key is the user's, whatever the folder: a blob of another key is made up.
  foreign = std::string(kMarker) + "AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA";
#else
  {
    // Protecting under another data home gives a value that this home's key cannot open; the
    // test's own home is restored before listing.
    TempDir other;
    use_data_home(other.path());
    foreign = *host::protect_secret("sk-other-user");
    use_data_home(data_.path());
  }
#endif
  // These rows get ids 2, 3 and 4: the old plain key, the damaged value and the foreign one.
  raw.exec("INSERT INTO agent_profiles (ai_api_key) VALUES ('sk-old-plain-key'), ('" + std::string(kMarker) +
           "broken'), ('" + foreign + "')");
  json list = all_profiles();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["ai_api_key"], "sk-readable");
  EXPECT_EQ(list[1]["ai_api_key"], "sk-old-plain-key");
  // The damaged value and the foreign one both read as empty instead of failing the listing.
  EXPECT_EQ(list[2]["ai_api_key"], "");
  EXPECT_EQ(list[3]["ai_api_key"], "");

  // An old plain key that is saved again leaves the clear form.
  save(with({{"id", 2}, {"ai_api_key", "sk-old-plain-key"}}));
  EXPECT_TRUE(raw.one("SELECT ai_api_key FROM agent_profiles WHERE id = 2").starts_with(kMarker));
}

#ifndef _WIN32  // DPAPI needs no folder: nothing here makes it fail
TEST_F(AgentProfiles, AKeyThatCannotBeProtectedStoresNothing) {
  StateFixture f;
  {
    // A file in place of the data folder makes protecting the key fail.
    std::ofstream(data_ / "com.erpbrenvikplus.zelvo-vove") << "a file where the folder belongs";
  }
  auto a = call("save_agent_profile", {{"profile", wizard_profile()}});
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(rejection(a).starts_with("Data protection failed: ")) << rejection(a);
  // The refusal text must not reveal the key.
  EXPECT_EQ(rejection(a).find("sk-proj"), std::string::npos);
  // The failed save leaves nothing stored.
  EXPECT_EQ(all_profiles(), json::array());
  // An empty key needs no protection.
  EXPECT_TRUE(call("save_agent_profile", {{"profile", with({{"ai_api_key", ""}})}}).ok);
}
#endif

}  // namespace
