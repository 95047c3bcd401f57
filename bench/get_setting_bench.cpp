// One get_setting through the dispatch against a bare sqlite3 open + select + close
// on the same file, interleaved in one run. Prints medians and their ratio.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "main/dispatch.h"
#include "store/schema.h"

using Clock = std::chrono::steady_clock;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  auto dir = std::filesystem::temp_directory_path() / "zelvo-bench";
  std::filesystem::create_directories(dir);
  auto file = (dir / "morlane_ai.db").string();
  std::filesystem::remove(file);
  if (!zelvo::db::init_database(file)) return 1;

  zelvo::AppState state("http://127.0.0.1:8000/api");
  state.db_path.set(file);
  zelvo::register_app_state(&state);
  // Commands run on the command worker: each call waits for its answer.
  auto call = [](const char* cmd, nlohmann::json args) {
    std::promise<zelvo::Answer> answer;
    zelvo::invoke_handler({cmd, std::move(args), [&](zelvo::Answer a) { answer.set_value(std::move(a)); }});
    return answer.get_future().get();
  };
  call("save_setting", {{"key", "intents_agent_1"}, {"value", "[]"}});

  std::vector<double> dispatch_us, bare_us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    bool ok = call("get_setting", {{"key", "intents_agent_1"}}).ok;
    auto t1 = Clock::now();

    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "intents_agent_1", -1, SQLITE_STATIC);
    std::string value;
    if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    auto t2 = Clock::now();
    if (!ok || value != "[]") {
      std::fprintf(stderr, "unexpected answer\n");
      return 1;
    }
    dispatch_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double d = median(dispatch_us), b = median(bare_us);
  std::printf("get_setting through the dispatch: median %.1f us over %d calls\n", d, rounds);
  std::printf("bare sqlite3 open+select+close:   median %.1f us\n", b);
  std::printf("ratio dispatch/bare: %.2fx (target within 1.5x)\n", d / b);
  std::filesystem::remove_all(dir);
  return 0;
}
