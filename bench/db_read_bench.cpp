// The big reads of the dashboard: get_contacts with 10,000 contacts (the whole list,
// one contact, and the refresh's changes when nothing changed) and get_messages (limit
// 200) with 100,000 messages, each through the dispatch against raw sqlite3 on the same
// file doing the same work: on a connection kept open (what the command must do) and
// opening and closing the file each time (what each command did before). A stand-in
// for the window's thread calls the dispatch and hands each answer's JSON text on, as
// the host does; the longest piece of work it does in one go is the host's share of
// the window's stall only: the page's parse, sort and draw of the answer are measured
// in the real window by bench/contacts_refresh.js. Printed twice: commands on the
// command worker (the program) and on the calling thread (for comparison).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/dispatch.h"
#include "main/json_text.h"
#include "store/schema.h"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, msg);
    std::exit(1);
  }
}

void fill(const std::string& file, int contacts, int messages, int message_contacts) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  exec(db, "BEGIN");
  exec(db, "INSERT INTO whatsapp_connections (instance_name) VALUES ('loja')");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO contacts (connection_id, remote_jid, name, phone, profile_pic, is_chatting, "
                     "waiting_human, last_message, last_message_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &st, nullptr);
  for (int i = 0; i < contacts; ++i) {
    std::string phone = "5511" + std::to_string(900000000 + i);
    std::string jid = phone + "@s.whatsapp.net", name = "Cliente " + std::to_string(i);
    std::string pic = "https://pps.whatsapp.net/v/t61.24694-24/" + std::to_string(i) + "_n.jpg?ccb=11-4&oh=01_Q5AaIB";
    std::string last = "Olá, gostaria de saber o preço do produto número " + std::to_string(i);
    char at[32];
    std::snprintf(at, sizeof at, "2026-12-%02dT%02d:%02d:00.000Z", 1 + i % 28, i % 24, i % 60);
    sqlite3_bind_text(st, 1, jid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, phone.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, pic.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 5, i % 3 == 0);
    sqlite3_bind_int(st, 6, i % 50 == 0);
    sqlite3_bind_text(st, 7, last.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, at, -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db,
                     "INSERT INTO chat_messages (contact_id, connection_id, direction, content, from_ai, timestamp) "
                     "VALUES (?1, 1, ?2, ?3, ?4, ?5)",
                     -1, &st, nullptr);
  for (int i = 0; i < messages; ++i) {
    std::string content = "Mensagem " + std::to_string(i) + ": o pedido foi confirmado e sai para entrega amanhã.";
    char at[32];
    std::snprintf(at, sizeof at, "2026-12-%02d %02d:%02d:%02d", 1 + (i / 86400) % 28, (i / 3600) % 24, (i / 60) % 60,
                  i % 60);
    sqlite3_bind_int(st, 1, 1 + i % message_contacts);
    sqlite3_bind_text(st, 2, i % 2 ? "outgoing" : "incoming", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 4, i % 4 == 1);
    sqlite3_bind_text(st, 5, at, -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Raw sqlite3 with the command's SQL: prepare, bind, read every column, on `kept`, or
// on a connection opened and closed around it.
size_t raw_read(const std::string& file, const char* sql, std::int64_t a, std::int64_t b, sqlite3* kept = nullptr) {
  sqlite3* db = kept;
  if (!db) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_busy_timeout(db, 5000);
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, a);
  if (b >= 0) sqlite3_bind_int64(st, 2, b);
  size_t rows = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
      else bytes += static_cast<size_t>(sqlite3_column_int64(st, c) & 1);
    }
  }
  sqlite3_finalize(st);
  if (!kept) sqlite3_close(db);
  return rows + (bytes == 0);
}

// The window's thread: answers posted to it run there, one at a time.
class WindowThread {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
  }
  // Runs `work` here, then the answers posted back until `done` holds; notes the
  // longest single piece of work.
  void run(const std::function<void()>& work, const std::function<bool()>& done) {
    timed(work);
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return !tasks_.empty(); });
        if (tasks_.empty()) continue;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      timed(task);
    }
  }
  double longest_ms = 0;      // wall clock
  double longest_cpu_ms = 0;  // this thread's own CPU time: without time the system gave to others

 private:
  static double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  }
  void timed(const std::function<void()>& fn) {
    auto t = Clock::now();
    double c = cpu_ms();
    fn();
    longest_ms = std::max(longest_ms, ms_since(t));
    longest_cpu_ms = std::max(longest_cpu_ms, cpu_ms() - c);
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

struct Figures {
  double dispatch_ms, raw_kept_ms, raw_ms, stall_ms, stall_cpu_ms;
  size_t answer_bytes;
};

sqlite3* g_kept = nullptr;

Figures measure(WindowThread& window, const std::string& file, const char* cmd, const nlohmann::json& args,
                const char* sql, std::int64_t a, std::int64_t b, int rounds) {
  std::vector<double> dispatch, raw, kept;
  size_t bytes = 0;
  window.longest_ms = window.longest_cpu_ms = 0;
  for (int i = -1; i < rounds; ++i) {  // round -1 warms up and is not counted
    if (i == 0) window.longest_ms = window.longest_cpu_ms = 0;
    bool answered = false;
    auto t = Clock::now();
    window.run(
        [&] {
          zelvo::invoke_handler({cmd, args, [&](zelvo::Answer ans) {
                                   if (!ans.ok) {
                                     std::fprintf(stderr, "%s failed: %s\n", cmd, ans.value.dump().c_str());
                                     std::exit(1);
                                   }
                                   // The host's responder writes the answer as JSON text where it
                                   // was made; the window's thread hands the text to the web view.
                                   window.post([&, text = zelvo::to_json_text(ans.value)] {
                                     std::string handed_on = text;
                                     bytes = handed_on.size();
                                     answered = true;
                                   });
                                 }});
        },
        [&] { return answered; });
    double d = ms_since(t);
    t = Clock::now();
    raw_read(file, sql, a, b, g_kept);
    double k = ms_since(t);
    t = Clock::now();
    raw_read(file, sql, a, b);
    if (i < 0) continue;
    dispatch.push_back(d);
    kept.push_back(k);
    raw.push_back(ms_since(t));
  }
  return {median(dispatch), median(kept), median(raw), window.longest_ms, window.longest_cpu_ms, bytes};
}

const char* kContactsSql =
    "SELECT id, connection_id, remote_jid, name, phone, profile_pic, ai_enabled, is_chatting, waiting_human, "
    "last_message, last_message_at, created_at FROM contacts WHERE connection_id = ?1 "
    "ORDER BY waiting_human DESC, is_chatting DESC, last_message_at DESC";
const char* kOneContactSql =
    "SELECT id, connection_id, remote_jid, name, phone, profile_pic, ai_enabled, is_chatting, waiting_human, "
    "last_message, last_message_at, created_at FROM contacts WHERE connection_id = ?1 AND id = ?2";
// The refresh when nothing changed reads no row; the raw side asks the data version
// as the command does, then the same empty read.
const char* kNoChangeSql = "SELECT id FROM contacts WHERE id IN (SELECT value FROM json_each('[]'))";
const char* kMessagesSql =
    "SELECT id, contact_id, connection_id, direction, content, message_type, from_ai, timestamp, media_base64, "
    "media_mime, media_filename, media_url FROM chat_messages WHERE contact_id = ?1 "
    "ORDER BY timestamp DESC, id DESC LIMIT ?2";

void print(const char* what, const Figures& f) {
  std::printf(
      "%-46s dispatch %8.3f ms  raw kept open %8.3f ms (ratio %5.2fx)  raw open+close %8.3f ms (ratio %5.2fx)  "
      "answer %7.1f KB  host's stall %6.2f ms (CPU %6.2f ms)\n",
      what, f.dispatch_ms, f.raw_kept_ms, f.dispatch_ms / f.raw_kept_ms, f.raw_ms, f.dispatch_ms / f.raw_ms,
      f.answer_bytes / 1024.0, f.stall_ms, f.stall_cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  auto dir = std::filesystem::temp_directory_path() / ("zelvo-db-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "morlane_ai.db").string();
  if (!zelvo::db::init_database(file)) return 1;
  constexpr int kContacts = 10000, kMessages = 100000, kMessageContacts = 100;
  fill(file, kContacts, kMessages, kMessageContacts);

  static zelvo::AppState state("http://127.0.0.1:8000/api");
  state.db_path.set(file);
  zelvo::register_app_state(&state);
  WindowThread window;
  sqlite3_open_v2(file.c_str(), &g_kept, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // The version the refresh holds after its first load.
  std::int64_t version = 0;
  {
    bool done = false;
    zelvo::invoke_handler({"get_contacts", {{"connectionId", 1}, {"changedSince", 0}}, [&](zelvo::Answer a) {
                             version = a.value["version"];
                             done = true;
                           }});
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("%d contacts; %d messages over %d contacts; medians of %d rounds after one warm-up round\n", kContacts, kMessages,
              kMessageContacts, rounds);

  for (bool on_worker : {true, false}) {
    if (on_worker) zelvo::set_command_queue(nullptr);
    else zelvo::set_command_queue([](std::function<void()> task) { task(); });
    std::printf("%s:\n", on_worker ? "commands on the command worker (the program)"
                                   : "commands on the calling thread (for comparison)");
    print("  get_contacts (10,000 contacts)",
          measure(window, file, "get_contacts", {{"connectionId", 1}}, kContactsSql, 1, -1, rounds));
    print("  get_contacts, one contact",
          measure(window, file, "get_contacts", {{"connectionId", 1}, {"contactId", 4321}}, kOneContactSql, 1, 4321,
                  rounds));
    print("  get_contacts, changes since (none)",
          measure(window, file, "get_contacts", {{"connectionId", 1}, {"changedSince", version}}, kNoChangeSql, 1, -1,
                  rounds));
    print("  get_messages limit 200 (100,000 messages)",
          measure(window, file, "get_messages", {{"contactId", 7}, {"limit", 200}}, kMessagesSql, 7, 200, rounds));
  }

  // The same read without the conversation index, raw, to show what the index saves.
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    exec(db, "DROP INDEX idx_chat_messages_contact_time");
    sqlite3_close(db);
    std::vector<double> raw;
    for (int i = 0; i < rounds; ++i) {
      auto t = Clock::now();
      raw_read(file, kMessagesSql, 7, 200);
      raw.push_back(ms_since(t));
    }
    std::printf("get_messages raw sqlite3 without the conversation index: %.2f ms\n", median(raw));
  }
  sqlite3_close(g_kept);
  std::filesystem::remove_all(dir);
  return 0;
}
