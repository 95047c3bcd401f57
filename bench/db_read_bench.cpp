// The big reads of the dashboard through the dispatch, as the page calls them (the hop
// to the command worker and back to a stand-in for the window's thread, which hands the
// answer's JSON text on as the host does), against raw sqlite3 doing the same work: a
// connection kept open, the statement kept prepared, every column read and the same
// JSON answer text written by hand. get_contacts, the whole list at 1,000, 10,000 and
// 100,000 contacts, one contact and the refresh's changes when nothing changed;
// get_messages limit 200 over 100,000 messages. The two sides alternate call by call,
// the one going first alternating too; median and p95 of each, and the ratios. The
// longest piece of work on the window's thread is the host's share of its stall only:
// the page's parse, sort and draw are measured in the real window.
// BENCH_NO_LIST_INDEX=1 drops the contact list's index, to compare.
//   build/db_read_bench [rounds] [contact counts, e.g. 1000,10000,100000]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
  for (int row = 0; row < contacts; ++row) {
    // Contacts come in the order they first wrote, unrelated to their numbers and times
    // (7919 is prime, so this visits every number once).
    const int i = static_cast<int>((static_cast<long long>(row) * 7919) % contacts);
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

// A bare JSON string writer for the baseline (valid UTF-8 assumed: the fill is).
void raw_string(std::string& out, const unsigned char* p, int n) {
  out.push_back('"');
  for (int i = 0; i < n; ++i) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out.append(esc);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

enum class Kind { integer, text, boolean };
struct Column {
  const char* name;
  Kind kind;
};
const Column kContactColumns[] = {{"id", Kind::integer},           {"connection_id", Kind::integer},
                                  {"remote_jid", Kind::text},      {"name", Kind::text},
                                  {"phone", Kind::text},           {"profile_pic", Kind::text},
                                  {"ai_enabled", Kind::boolean},   {"is_chatting", Kind::boolean},
                                  {"waiting_human", Kind::boolean}, {"last_message", Kind::text},
                                  {"last_message_at", Kind::text}, {"created_at", Kind::text}};
const Column kMessageColumns[] = {{"id", Kind::integer},         {"contact_id", Kind::integer},
                                  {"connection_id", Kind::integer}, {"direction", Kind::text},
                                  {"content", Kind::text},        {"message_type", Kind::text},
                                  {"from_ai", Kind::boolean},     {"timestamp", Kind::text},
                                  {"media_base64", Kind::text},   {"media_mime", Kind::text},
                                  {"media_filename", Kind::text}, {"media_url", Kind::text}};

// Raw sqlite3 with the command's SQL on the kept statement: bind, read every column,
// write the same JSON answer text.
std::string raw_read(sqlite3_stmt* st, const Column* cols, std::int64_t a, std::int64_t b, bool oldest_first) {
  sqlite3_bind_int64(st, 1, a);
  if (b >= 0) sqlite3_bind_int64(st, 2, b);
  std::vector<std::string> rows;
  std::string out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row = "{";
    for (int c = 0; c < 12; ++c) {
      if (c) row.push_back(',');
      row.push_back('"');
      row.append(cols[c].name);
      row.append("\":");
      if (sqlite3_column_type(st, c) == SQLITE_NULL) row.append("null");
      else if (cols[c].kind == Kind::text) raw_string(row, sqlite3_column_text(st, c), sqlite3_column_bytes(st, c));
      else if (cols[c].kind == Kind::boolean) row.append(sqlite3_column_int64(st, c) ? "true" : "false");
      else row.append(std::to_string(sqlite3_column_int64(st, c)));
    }
    row.push_back('}');
    if (oldest_first) {
      rows.push_back(std::move(row));
    } else {
      out.push_back(out.empty() ? '[' : ',');
      out.append(row);
    }
  }
  sqlite3_reset(st);
  if (oldest_first) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      out.push_back(out.empty() ? '[' : ',');
      out.append(*it);
    }
  }
  if (out.empty()) out.push_back('[');
  out.push_back(']');
  return out;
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

struct Stats {
  double median, p95;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100]};
}

struct Figures {
  Stats dispatch, raw;
  double stall_ms, stall_cpu_ms;
  size_t answer_bytes;
};

sqlite3* g_kept = nullptr;

Figures measure(WindowThread& window, const char* cmd, const nlohmann::json& args, const char* sql,
                const Column* cols, std::int64_t a, std::int64_t b, bool oldest_first, int rounds) {
  std::vector<double> dispatch, raw;
  size_t bytes = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(g_kept, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(g_kept));
    std::exit(1);
  }
  std::string answer, expected;
  auto side_dispatch = [&] {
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
                                   std::string text = ans.text.empty() ? zelvo::to_json_text(ans.value) : std::move(ans.text);
                                   window.post([&, text = std::move(text)]() mutable {
                                     answer = std::move(text);
                                     answered = true;
                                   });
                                 }});
        },
        [&] { return answered; });
    return ms_since(t);
  };
  auto side_raw = [&] {
    auto t = Clock::now();
    expected = raw_read(st, cols, a, b, oldest_first);
    return ms_since(t);
  };
  window.longest_ms = window.longest_cpu_ms = 0;
  for (int i = -1; i < rounds; ++i) {  // round -1 warms up and is not counted
    if (i == 0) window.longest_ms = window.longest_cpu_ms = 0;
    double d, r;
    if (i % 2) {
      r = side_raw();
      d = side_dispatch();
    } else {
      d = side_dispatch();
      r = side_raw();
    }
    if (i < 0) {
      if (std::string(cmd) != "get_contacts" || !args.contains("changedSince")) {
        if (answer != expected) {
          std::fprintf(stderr, "%s: the baseline's answer differs (%zu vs %zu bytes)\n", cmd, answer.size(), expected.size());
          std::exit(1);
        }
      }
      continue;
    }
    bytes = answer.size();
    dispatch.push_back(d);
    raw.push_back(r);
  }
  sqlite3_finalize(st);
  return {stats(dispatch), stats(raw), window.longest_ms, window.longest_cpu_ms, bytes};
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
  std::printf("%-42s dispatch %8.3f / %8.3f ms  raw %8.3f / %8.3f ms  ratio %5.2fx / %5.2fx  answer %8.1f KB  "
              "host's stall %6.2f ms (CPU %6.2f ms)\n",
              what, f.dispatch.median, f.dispatch.p95, f.raw.median, f.raw.p95, f.dispatch.median / f.raw.median,
              f.dispatch.p95 / f.raw.p95, f.answer_bytes / 1024.0, f.stall_ms, f.stall_cpu_ms);
}

long rss_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  static zelvo::AppState state("http://127.0.0.1:8000/api");
  zelvo::register_app_state(&state);
  WindowThread window;
  std::printf("median / p95 of %d rounds after one warm-up round; commands on the command worker\n", rounds);
  std::vector<int> sizes;
  for (const char* p = argc > 2 ? argv[2] : "1000,10000,100000"; *p;) {
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    if (end == p) break;
    if (n > 0) sizes.push_back(static_cast<int>(n));
    p = *end ? end + 1 : end;
  }
  for (int contacts : sizes) {
    auto dir = std::filesystem::temp_directory_path() / ("zelvo-db-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto file = (dir / "morlane_ai.db").string();
    if (!zelvo::db::init_database(file)) return 1;
    // For comparison: the list read as it was before its index, with a sort.
    if (std::getenv("BENCH_NO_LIST_INDEX")) {
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      exec(db, "DROP INDEX idx_contacts_list_order");
      sqlite3_close(db);
    }
    constexpr int kMessages = 100000, kMessageContacts = 100;
    fill(file, contacts, contacts == 10000 ? kMessages : 0, kMessageContacts);
    state.db_path.set(file);
    sqlite3_open_v2(file.c_str(), &g_kept, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // The version the refresh holds after its first load.
    std::int64_t version = 0;
    {
      bool done = false;
      zelvo::invoke_handler({"get_contacts", {{"connectionId", 1}, {"changedSince", 0}}, [&](zelvo::Answer a) {
                               version = nlohmann::json::parse(a.text)["version"];
                               done = true;
                             }});
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string label = "  get_contacts, whole list (" + std::to_string(contacts) + ")";
    int n = contacts == 100000 ? std::max(2, rounds / 3) : rounds;
    print(label.c_str(), measure(window, "get_contacts", {{"connectionId", 1}}, kContactsSql, kContactColumns, 1, -1, false, n));
    if (contacts == 100000) std::printf("  process RSS after the 100,000-contact lists: %ld MB\n", rss_kb() / 1024);
    if (contacts == 10000) {
      print("  get_contacts, one contact",
            measure(window, "get_contacts", {{"connectionId", 1}, {"contactId", 4321}}, kOneContactSql, kContactColumns, 1,
                    4321, false, rounds * 10));
      print("  get_contacts, changes since (none)",
            measure(window, "get_contacts", {{"connectionId", 1}, {"changedSince", version}}, kNoChangeSql,
                    kContactColumns, 1, -1, false, rounds * 10));
      print("  get_messages limit 200 (100,000 messages)",
            measure(window, "get_messages", {{"contactId", 7}, {"limit", 200}}, kMessagesSql, kMessageColumns, 7, 200, true,
                    rounds * 3));
    }
    sqlite3_close(g_kept);
    std::filesystem::remove_all(dir);
  }
  return 0;
}
