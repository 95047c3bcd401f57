// One get_setting as the page calls it, interleaved call by call in one run:
//   - through the dispatch: the hop to the command worker, the body (lock, check of the
//     file, the kept statement, bind, step, read, the JSON answer) and the hop back;
//   - baseline, the same work done bare: raw sqlite3 on a connection kept open, the
//     same statement kept prepared, run on a worker thread of its own that the caller
//     hands the call to and waits on, as the dispatch does;
//   - for reference, the command's body alone and raw sqlite3 on the calling thread.
// Prints median and p95 of each and the ratios.
//   build/get_setting_bench [calls]
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "main/dispatch.h"
#include "store/schema.h"

using Clock = std::chrono::steady_clock;

struct Figures {
  double median, p95;
};

static Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100]};
}

static double us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// The statement kept prepared, as the command keeps it.
static bool raw_select(sqlite3* db, sqlite3_stmt* st, std::string& value) {
  sqlite3_bind_text(st, 1, "intents_agent_1", -1, SQLITE_STATIC);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  if (found) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_reset(st);
  (void)db;
  return found;
}

static sqlite3* raw_open(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// A bare worker thread: one task at a time, handed over under a mutex.
class BareWorker {
 public:
  BareWorker() : thread_([this] { loop(); }) {}
  ~BareWorker() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(m_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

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
  sqlite3_stmt* kept_st = nullptr;
  sqlite3_prepare_v2(kept, "SELECT value FROM settings WHERE key = ?1", -1, &kept_st, nullptr);
  BareWorker worker;
  // The bare side's call: stat (the command checks the file is still the one it has
  // open), the select, the value as the JSON text the page reads.
  auto bare_work = [&] {
    std::string a;
    struct stat st {};
    ::stat(file.c_str(), &st);
    bool found = raw_select(kept, kept_st, a);
    return found ? nlohmann::json(a).dump() : std::string("null");
  };
  std::vector<double> dispatch_us, bare_hop_us, body_us, bare_us;
  for (int i = -200; i < rounds; ++i) {  // the first 200 warm both sides
    bool ok = true;
    std::string a, b;
    auto side_dispatch = [&] {
      auto t0 = Clock::now();
      ok = ok && call("get_setting", args).ok;
      return us(t0, Clock::now());
    };
    auto side_bare_hop = [&] {
      auto t0 = Clock::now();
      std::promise<std::string> done;
      worker.post([&] { done.set_value(bare_work()); });
      a = done.get_future().get();
      return us(t0, Clock::now());
    };
    // Which side goes first alternates, so neither always meets a warmer cache.
    double d, h;
    if (i % 2) {
      h = side_bare_hop();
      d = side_dispatch();
    } else {
      d = side_dispatch();
      h = side_bare_hop();
    }
    auto t0 = Clock::now();
    ok = ok && zelvo::run_command(*row, "get_setting", args).ok;
    auto t1 = Clock::now();
    b = bare_work();
    auto t2 = Clock::now();
    if (!ok || a != "\"[]\"" || b != a) {
      std::fprintf(stderr, "unexpected answer\n");
      return 1;
    }
    if (i < 0) continue;
    dispatch_us.push_back(d);
    bare_hop_us.push_back(h);
    body_us.push_back(us(t0, t1));
    bare_us.push_back(us(t1, t2));
  }
  sqlite3_finalize(kept_st);
  sqlite3_close(kept);
  auto d = figures(dispatch_us), h = figures(bare_hop_us), body = figures(body_us), k = figures(bare_us);
  std::printf("get_setting, %d calls each, interleaved (median / p95):\n", rounds);
  std::printf("  through the dispatch (worker hop there and back): %7.1f / %7.1f us\n", d.median, d.p95);
  std::printf("  baseline: raw sqlite3 kept open, on a bare worker: %7.1f / %7.1f us\n", h.median, h.p95);
  std::printf("  the command's body alone, calling thread:          %7.1f / %7.1f us\n", body.median, body.p95);
  std::printf("  raw sqlite3 kept open, calling thread:             %7.1f / %7.1f us\n", k.median, k.p95);
  std::printf("ratio dispatch/baseline: median %.2fx, p95 %.2fx (goal within 1.5x); body/raw: median %.2fx, p95 %.2fx\n",
              d.median / h.median, d.p95 / h.p95, body.median / k.median, body.p95 / k.p95);
  std::filesystem::remove_all(dir);
  return 0;
}
