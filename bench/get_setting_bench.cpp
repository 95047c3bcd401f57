// One get_setting, interleaved in one run against raw sqlite3 on the same file:
//   - the command's body on the calling thread (the database work the command does:
//     lock, check of the file, prepare, bind, step, read, finalize, the JSON answer);
//   - the same through the dispatch, which adds the hop to the command worker;
//   - baseline A, the raw work on a connection kept open (what the command must do);
//   - baseline B, raw open + select + close per call (what each command did when it
//     opened its own connection).
// Prints medians and the ratios.
//   build/get_setting_bench [calls]
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

static double us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

static bool raw_select(sqlite3* db, std::string& value) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, "intents_agent_1", -1, SQLITE_STATIC);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  if (found) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return found;
}

static sqlite3* raw_open(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  auto file = (dir / "morlane_ai.db").string();
  if (!zelvo::db::init_database(file)) return 1;

  zelvo::AppState state("http://127.0.0.1:8000/api");
  state.db_path.set(file);
  zelvo::register_app_state(&state);
  auto call = [](const char* cmd, nlohmann::json args) {
    std::promise<zelvo::Answer> answer;
    zelvo::invoke_handler({cmd, std::move(args), [&](zelvo::Answer a) { answer.set_value(std::move(a)); }});
    return answer.get_future().get();
  };
  call("save_setting", {{"key", "intents_agent_1"}, {"value", "[]"}});
  const auto* row = zelvo::find_command("get_setting", zelvo::command_table());
  const nlohmann::json args = {{"key", "intents_agent_1"}};

  sqlite3* kept = raw_open(file);
  std::vector<double> body_us, dispatch_us, kept_us, open_us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    bool ok = zelvo::run_command(*row, "get_setting", args).ok;
    auto t1 = Clock::now();
    ok = ok && call("get_setting", args).ok;
    auto t2 = Clock::now();
    std::string a, b;
    struct stat st {};
    ::stat(file.c_str(), &st);  // the command checks the file is still the one it has open
    bool found = raw_select(kept, a);
    auto t3 = Clock::now();
    sqlite3* db = raw_open(file);
    found = found && raw_select(db, b);
    sqlite3_close(db);
    auto t4 = Clock::now();
    if (!ok || !found || a != "[]" || b != "[]") {
      std::fprintf(stderr, "unexpected answer\n");
      return 1;
    }
    body_us.push_back(us(t0, t1));
    dispatch_us.push_back(us(t1, t2));
    kept_us.push_back(us(t2, t3));
    open_us.push_back(us(t3, t4));
  }
  sqlite3_close(kept);
  double body = median(body_us), dispatch = median(dispatch_us), k = median(kept_us), o = median(open_us);
  std::printf("get_setting, %d calls, medians:\n", rounds);
  std::printf("  the command's body (kept connection):     %7.1f us\n", body);
  std::printf("  through the dispatch (+ worker hop):      %7.1f us\n", dispatch);
  std::printf("  baseline A, raw sqlite3, kept open:       %7.1f us\n", k);
  std::printf("  baseline B, raw sqlite3, open+close each: %7.1f us\n", o);
  std::printf("ratio body/A: %.2fx (target within 1.5x); body/B: %.2fx; dispatch/B: %.2fx\n", body / k, body / o,
              dispatch / o);
  std::filesystem::remove_all(dir);
  return 0;
}
