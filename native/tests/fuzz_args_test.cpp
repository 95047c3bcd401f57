// Random arguments of every JSON shape sent to every registered command, read as the
// page API reads a message's arguments (deep values included): nothing may crash,
// every call is answered exactly once with a result or one of the known error texts,
// and no database connection is left open. (tests/e2e/page-api-hardening.test.js
// runs the same kind of values through the real window's channel.)
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>

#include "host/page_api.h"
#include "main/dispatch.h"
#include "main/json_text.h"
#include "main/utf8_path.h"
#include "store/schema.h"
#include "test_support.h"

using namespace zelvo;
using zelvo::testing::clear_data_home;
using zelvo::testing::use_data_home;

namespace {

const char* const kKeys[] = {
    "id", "key", "value", "email", "password", "profile", "instanceName", "agentId", "status", "phoneNumber",
    "active", "testMode", "testNumber", "newName", "contact", "contactId", "connectionId", "enabled", "waiting",
    "message", "limit", "name", "role", "context", "ai_engine", "ai_model", "ai_api_key", "greeting_message",
    "erp_connected", "response_delay", "context_window_minutes", "media_recognition", "name_prefix_enabled",
    "connection_id", "remote_jid", "phone", "profile_pic", "ai_enabled", "is_chatting", "waiting_human",
    "last_message", "last_message_at", "created_at", "updated_at", "contact_id", "direction", "content",
    "message_type", "from_ai", "timestamp", "media_base64", "media_mime", "media_filename", "media_url", "cmd", ""};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string value(int depth) {
    switch (pick(depth > 4 ? 8 : 11)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return integer();
      case 3: return number();
      case 4: case 5: return string();
      case 6: return huge_number();
      case 7: return pick(3) == 0 ? deep(pick(4) == 0 ? 20000 : pick(2) ? 300 : 126 + pick(4)) : integer();
      case 8: return array(depth);
      default: return object(depth);
    }
  }

  // Arguments are objects most of the time, with the keys commands read.
  std::string arguments() {
    int r = pick(10);
    if (r == 0) return value(2);
    return object(0);
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string integer() {
    static const char* const edges[] = {"0", "-0", "1", "-1", "5", "7", "2147483647", "2147483648", "-2147483649",
                                        "3000000000", "9223372036854775807", "-9223372036854775808",
                                        "9223372036854775808", "18446744073709551615", "18446744073709551616"};
    if (pick(2)) return edges[pick(std::size(edges))];
    return std::to_string(std::uniform_int_distribution<long long>(-1000, 1000)(rng_));
  }

  std::string number() {
    static const char* const f[] = {"2.5", "7.5", "1e3", "3e9", "-0.0", "1E-7", "5.0", "1e308", "-1e308"};
    return f[pick(std::size(f))];
  }

  std::string huge_number() {
    std::string s = pick(2) ? "-" : "";
    s += "9";
    int n = 20 + pick(400);
    for (int i = 0; i < n; ++i) s += char('0' + pick(10));
    if (pick(3) == 0) s += "e" + std::to_string(pick(700));
    return s;
  }

  std::string string() {
    static const char* const pieces[] = {
        "a", "Olá", "ação", "😀", "\\ud800", "\\udfff", "\\ud83d\\ude00", "\\ud83d", "\\u0000", "\\n", "\\\"",
        "\\\\", "'; DROP TABLE settings; --", "%s%n", "connected", "text", "incoming", "openai", "gemini",
        "2024-01-01 10:00:00", "12345", " ", "\\t", "<b>&</b>", "\\u00e9"};
    std::string s = "\"";
    int n = pick(6);
    for (int i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    if (pick(50) == 0) s += std::string(200000, 'x');
    return s + "\"";
  }

  std::string deep(int levels) {
    bool arrays = pick(2);
    std::string s;
    for (int i = 0; i < levels; ++i) s += arrays ? "[" : "{\"k\":";
    s += "1";
    for (int i = 0; i < levels; ++i) s += arrays ? "]" : "}";
    return s;
  }

  std::string array(int depth) {
    int n = pick(pick(4) == 0 ? 14 : 4);
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
    return s + "]";
  }

  std::string object(int depth) {
    int n = pick(depth == 0 ? 8 : 4);
    std::string s = "{";
    for (int i = 0; i < n; ++i) {
      s += (i ? ",\"" : "\"") + std::string(kKeys[pick(std::size(kKeys))]) + "\":" + value(depth + 1);
    }
    return s + "}";
  }

  std::mt19937 rng_;
};

bool known_error(const std::string& text) {
  static const char* const prefixes[] = {"invalid args `", "Database not initialized", "DB Error: ",
                                         "Erro de conexão: ", "Erro ao ler resposta: ",
                                         "Erro ao processar resposta (status ", "Data protection failed: "};
  for (const char* p : prefixes)
    if (text.rfind(p, 0) == 0) return true;
  return false;
}

TEST(FuzzArgs, EveryCommandAnswersEveryShapeOnceWithAKnownText) {
  zelvo::testing::TempDir dir;
  // The app-data folder (key files of the data protection) stays inside the test's folder.
  use_data_home(dir.path());
  auto file = dir / "morlane_ai.db";
  ASSERT_TRUE(db::init_database(file.string()));
  // A closed port: commands that go to the network fail fast.
  AppState state("http://127.0.0.1:9/api");
  state.db_path.set(file.string());
  register_app_state(&state);

  const char* env = std::getenv("ZELVO_FUZZ_ROUNDS");
  const int rounds = env ? std::atoi(env) : 1500;
  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator gen(seed);

  int parsed = 0;
  for (const CommandRow& row : command_table()) {
    for (int i = 0; i < rounds; ++i) {
      std::string text = gen.arguments();
      Invocation inv;
      inv.name = std::string(row.name);
      if (!host::read_invocation_args(text, inv)) continue;
      ++parsed;
      // The responder owns the promise: the worker may still be inside set_value when
      // this round has read the answer and moved on.
      auto done = std::make_shared<std::promise<Answer>>();
      auto fut = done->get_future();
      auto count = std::make_shared<std::atomic<int>>(0);
      inv.respond = [done, count](Answer a) {
        if (count->fetch_add(1) == 0) done->set_value(std::move(a));
      };
      invoke_handler(std::move(inv));
      ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << row.name << " " << text.substr(0, 300);
      Answer a = fut.get();
      if (!a.ok) {
        ASSERT_TRUE(a.value.is_string()) << row.name;
        ASSERT_TRUE(known_error(a.value.get<std::string>()))
            << row.name << " answered \"" << a.value.get<std::string>() << "\" for " << text.substr(0, 300);
      } else {
        (void)to_json_text(a.value);  // every result can be written
      }
      ASSERT_EQ(count->load(), 1) << row.name;
    }
  }
  EXPECT_GT(parsed, 0);

  // No connection stayed open: another connection can take the write lock at once.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(utf8_path(file).c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 0);
  EXPECT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  register_app_state(nullptr);
  clear_data_home();
}

}  // namespace
