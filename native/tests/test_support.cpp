#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>

#include "store/schema.h"

namespace zelvo::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("zelvo-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

StateFixture::StateFixture(bool with_database) : state_("http://127.0.0.1:8000/api") {
  register_app_state(&state_);
  if (with_database) {
    db_file_ = dir_ / "morlane_ai.db";
    auto st = db::init_database(db_file_.string());
    if (!st) ADD_FAILURE() << st.error();
    state_.db_path.set(db_file_.string());
  }
}

StateFixture::~StateFixture() { register_app_state(nullptr); }

RawDb::RawDb(const std::filesystem::path& path, bool foreign_keys) {
  sqlite3_open(path.c_str(), &db_);
  if (foreign_keys) sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql;
  sqlite3_free(msg);
}

std::vector<std::string> RawDb::column(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(st);
  return out;
}

std::string RawDb::one(const std::string& sql) {
  auto rows = column(sql);
  return rows.empty() ? "<no row>" : rows.front();
}

Answer call(const std::string& name, const nlohmann::json& args) {
  std::promise<Answer> done;
  auto fut = done.get_future();
  auto answered = std::make_shared<std::atomic<int>>(0);
  invoke_handler(Invocation{name, args, [&done, answered](Answer a) {
                              if (answered->fetch_add(1) == 0) done.set_value(std::move(a));
                              else ADD_FAILURE() << "responder used twice";
                            }});
  if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "command " << name << " was never answered";
    return Answer::reject("<never answered>");
  }
  Answer a = fut.get();
  // The page reads a text answer as JSON: so do the tests.
  if (a.ok && !a.text.empty()) a.value = nlohmann::ordered_json::parse(std::exchange(a.text, {}));
  return a;
}

std::string rejection(const Answer& a) {
  if (a.ok) return "<resolved: " + a.value.dump() + ">";
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

}  // namespace zelvo::testing
