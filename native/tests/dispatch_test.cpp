// The dispatch: name matching, argument readers and their texts, sync and async rows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "main/dispatch.h"
#include "main/json_text.h"
#include "main/worker_pool.h"
#include "test_support.h"

using nlohmann::json;
using nlohmann::ordered_json;
using namespace zelvo;

namespace {

// Rows shaped like real commands, answering what their readers produced.
CommandResult echo_delete_connection(const CommandCall& c) {
  // Each reader returns a result that tests false when the argument is missing or of the wrong
  // kind; the row then moves the error out as its own CommandResult, so the rejection text a
  // caller sees is the reader's text, unchanged.
  auto id = extract_integer_arg(c.args(), c.name(), "id");
  if (!id) return std::move(id).take_error();
  return ordered_json{{"id", *id}};
}

CommandResult echo_get_messages(const CommandCall& c) {
  auto contact = extract_integer_arg(c.args(), c.name(), "contactId");
  if (!contact) return std::move(contact).take_error();
  // The optional reader can still fail (for example, a fraction), so its outer result is checked
  // first; only then is the inner optional looked at.
  auto limit = extract_optional_integer_arg(c.args(), c.name(), "limit");
  if (!limit) return std::move(limit).take_error();
  // An empty inner value, whether the key was absent or null, is written as JSON null, so a case
  // can tell "none" apart from a number.
  return ordered_json{{"contactId", *contact}, {"limit", *limit ? ordered_json(**limit) : ordered_json()}};
}

// Arguments are read in order and the row returns at the first failure, so a bad `agentId` is
// never seen while `instanceName` is missing.
CommandResult echo_create_connection(const CommandCall& c) {
  auto name = extract_string_arg(c.args(), c.name(), "instanceName");
  if (!name) return std::move(name).take_error();
  auto agent = extract_optional_integer_arg(c.args(), c.name(), "agentId");
  if (!agent) return std::move(agent).take_error();
  return ordered_json{{"instanceName", *name}, {"agentId", *agent ? ordered_json(**agent) : ordered_json()}};
}

CommandResult echo_update_status(const CommandCall& c) {
  auto id = extract_integer_arg(c.args(), c.name(), "id");
  if (!id) return std::move(id).take_error();
  auto status = extract_string_arg(c.args(), c.name(), "status");
  if (!status) return std::move(status).take_error();
  // The optional text reader, like the optional integer one, fails only on a present non-null
  // value of the wrong type; absent or null gives an empty inner value.
  auto phone = extract_optional_string_arg(c.args(), c.name(), "phoneNumber");
  if (!phone) return std::move(phone).take_error();
  return ordered_json{{"id", *id}, {"status", *status}, {"phoneNumber", *phone ? ordered_json(**phone) : ordered_json()}};
}

CommandResult echo_toggle(const CommandCall& c) {
  auto id = extract_integer_arg(c.args(), c.name(), "id");
  if (!id) return std::move(id).take_error();
  // The boolean reader accepts only JSON true or false; the case table shows that the integer 1 is
  // rejected.
  auto active = extract_bool_arg(c.args(), c.name(), "active");
  if (!active) return std::move(active).take_error();
  return ordered_json{{"id", *id}, {"active", *active}};
}

// Counts the calls that reached the state. It is global, so the test that checks it resets it
// first.
std::atomic<int> state_lookups{0};
CommandResult counts_state_lookup(const CommandCall& c) {
  auto key = extract_string_arg(c.args(), c.name(), "key");
  if (!key) return std::move(key).take_error();
  // State is touched only after `key` has been read, so a call rejected for its arguments never
  // reaches it; StateIsLookedUpOnlyAfterTheArguments relies on this order.
  c.state();
  ++state_lookups;
  return ordered_json(true);
}

// The body only checks its two arguments. The `thread_differs` value is a constant true and
// measures nothing; the thread is checked by the spawner test.
CommandResult async_login(const CommandCall& c) {
  auto email = extract_string_arg(c.args(), c.name(), "email");
  if (!email) return std::move(email).take_error();
  auto password = extract_string_arg(c.args(), c.name(), "password");
  if (!password) return std::move(password).take_error();
  return ordered_json{{"thread_differs", true}};
}

// A small table passed to invoke_handler in place of the real command_table, so any name not
// listed here is answered "not found".
const CommandRow kTestRows[] = {
    {"delete_connection", Runs::Sync, echo_delete_connection},
    {"get_messages", Runs::Sync, echo_get_messages},
    {"create_connection", Runs::Sync, echo_create_connection},
    {"update_connection_status", Runs::Sync, echo_update_status},
    {"toggle_connection_ai", Runs::Sync, echo_toggle},
    {"save_setting", Runs::Sync, counts_state_lookup},
    {"login", Runs::Async, async_login},
};

// Runs one call against kTestRows and blocks until its responder fires, whichever thread it fires
// on.
Answer run(const std::string& name, const std::string& args_text) {
  auto args = parse_json_text(args_text);
  // EXPECT rather than ASSERT: an unparsable text still dispatches, with null arguments, which
  // every reader treats as a missing key.
  EXPECT_TRUE(args) << args_text;
  // The responder owns the promise: the worker may still be inside set_value after get returned.
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  // The answer may be given on another thread, or before invoke_handler returns; f.get waits for
  // either. A row that never answers would block here forever.
  invoke_handler(Invocation{name, args ? *args : json(), [p](Answer a) { p->set_value(std::move(a)); }}, kTestRows);
  return f.get();
}

// One row of the table test. `ok` chooses what `expected` is compared with: the compact dump of
// the value on success, or the rejection text on failure.
struct Case {
  const char* name;
  const char* args;
  bool ok;
  const char* expected;  // the resolved JSON text, or the rejection text
};

class DispatchCases : public ::testing::TestWithParam<Case> {};

// ordered_json keeps keys in the order the echo row inserted them, which is why the expected texts
// can be compared byte for byte with dump().
TEST_P(DispatchCases, AnswersExactly) {
  zelvo::testing::StateFixture fixture(false);
  const Case& c = GetParam();
  Answer a = run(c.name, c.args);
  // The rejection text is streamed on a mismatch so a failing case shows why it was refused.
  EXPECT_EQ(a.ok, c.ok) << zelvo::testing::rejection(a);
  if (c.ok)
    EXPECT_EQ(a.value.dump(), c.expected);
  else
    EXPECT_EQ(zelvo::testing::rejection(a), c.expected);
}

// 5.0 and 1e3 are rejected even though their values are whole: the reader goes by the JSON number
// being floating point (1e3 is shown as 1000.0). One past the signed 64-bit maximum is reported as
// an invalid value rather than an invalid type.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchCases,
    ::testing::Values(
        // Names match byte for byte.
        Case{"Login", "{}", false, "command Login not found"},
        Case{"delete_connection ", "{\"id\":5}", false, "command delete_connection  not found"},
        Case{"", "{}", false, "command  not found"},
        Case{"delete_connection", "{\"id\":5}", true, "{\"id\":5}"},
        // Integers: only JSON integers in the signed 64-bit range.
        Case{"delete_connection", "{}", false,
             "invalid args `id` for command `delete_connection`: command delete_connection missing required key id"},
        Case{"delete_connection", "{\"id\":\"5\"}", false,
             "invalid args `id` for command `delete_connection`: invalid type: string \"5\", expected i64"},
        Case{"delete_connection", "{\"id\":2.5}", false,
             "invalid args `id` for command `delete_connection`: invalid type: floating point `2.5`, expected i64"},
        Case{"delete_connection", "{\"id\":5.0}", false,
             "invalid args `id` for command `delete_connection`: invalid type: floating point `5.0`, expected i64"},
        Case{"delete_connection", "{\"id\":1e3}", false,
             "invalid args `id` for command `delete_connection`: invalid type: floating point `1000.0`, expected i64"},
        Case{"delete_connection", "{\"id\":true}", false,
             "invalid args `id` for command `delete_connection`: invalid type: boolean `true`, expected i64"},
        Case{"delete_connection", "{\"id\":null}", false,
             "invalid args `id` for command `delete_connection`: invalid type: null, expected i64"},
        Case{"delete_connection", "{\"id\":{}}", false,
             "invalid args `id` for command `delete_connection`: invalid type: map, expected i64"},
        Case{"delete_connection", "{\"id\":[5]}", false,
             "invalid args `id` for command `delete_connection`: invalid type: sequence, expected i64"},
        Case{"delete_connection", "{\"id\":9223372036854775807}", true, "{\"id\":9223372036854775807}"},
        Case{"delete_connection", "{\"id\":-9223372036854775808}", true, "{\"id\":-9223372036854775808}"},
        Case{"delete_connection", "{\"id\":9223372036854775808}", false,
             "invalid args `id` for command `delete_connection`: invalid value: integer `9223372036854775808`, "
             "expected i64"},
        // A non-object arguments value counts every key as missing.
        Case{"delete_connection", "[5]", false,
             "invalid args `id` for command `delete_connection`: command delete_connection missing required key id"},
        Case{"delete_connection", "\"id\"", false,
             "invalid args `id` for command `delete_connection`: command delete_connection missing required key id"},
        Case{"delete_connection", "null", false,
             "invalid args `id` for command `delete_connection`: command delete_connection missing required key id"},
        // Optional integers: absent or null give none; fractions are mismatches.
        Case{"get_messages", "{\"contactId\":7}", true, "{\"contactId\":7,\"limit\":null}"},
        Case{"get_messages", "{\"contactId\":7,\"limit\":null}", true, "{\"contactId\":7,\"limit\":null}"},
        Case{"get_messages", "{\"contactId\":7,\"limit\":2.5}", false,
             "invalid args `limit` for command `get_messages`: invalid type: floating point `2.5`, expected i64"},
        Case{"create_connection", "{\"instanceName\":\"loja\",\"agentId\":null}", true,
             "{\"instanceName\":\"loja\",\"agentId\":null}"},
        Case{"create_connection", "{\"instanceName\":\"loja\",\"agentId\":\"12\"}", false,
             "invalid args `agentId` for command `create_connection`: invalid type: string \"12\", expected i64"},
        // The first failing argument decides; later ones are not read.
        Case{"create_connection", "{\"agentId\":\"x\"}", false,
             "invalid args `instanceName` for command `create_connection`: command create_connection missing "
             "required key instanceName"},
        // Optional text.
        Case{"update_connection_status", "{\"id\":1,\"status\":\"connected\"}", true,
             "{\"id\":1,\"status\":\"connected\",\"phoneNumber\":null}"},
        Case{"update_connection_status", "{\"id\":1,\"status\":\"connected\",\"phoneNumber\":5511}", false,
             "invalid args `phoneNumber` for command `update_connection_status`: invalid type: integer `5511`, "
             "expected a string"},
        // Booleans: only the literals.
        Case{"toggle_connection_ai", "{\"id\":1,\"active\":1}", false,
             "invalid args `active` for command `toggle_connection_ai`: invalid type: integer `1`, expected a "
             "boolean"},
        Case{"toggle_connection_ai", "{\"id\":1,\"active\":false,\"extra\":[1,2]}", true,
             "{\"id\":1,\"active\":false}"},
        // Required text: null is a mismatch, not a missing key.
        Case{"save_setting", "{\"key\":null}", false,
             "invalid args `key` for command `save_setting`: invalid type: null, expected a string"},
        // Async rows read their arguments in the task.
        Case{"login", "{\"email\":\"a@b.c\"}", false,
             "invalid args `password` for command `login`: command login missing required key password"},
        Case{"login", "{\"email\":\"a@b.c\",\"password\":\"x\"}", true, "{\"thread_differs\":true}"}));

// A call rejected for its arguments must leave the counter at 0; a valid one must raise it to
// exactly 1.
TEST(Dispatch, StateIsLookedUpOnlyAfterTheArguments) {
  zelvo::testing::StateFixture fixture(false);
  // The counter is global and test order is not fixed, so it is reset here.
  state_lookups = 0;
  EXPECT_FALSE(run("save_setting", "{}").ok);
  EXPECT_EQ(state_lookups.load(), 0);
  EXPECT_TRUE(run("save_setting", "{\"key\":\"k\"}").ok);
  EXPECT_EQ(state_lookups.load(), 1);
}

// The spawner is replaced so each async task runs on its own detached thread, which reports its id
// before running the task.
TEST(Dispatch, AsyncRowsRunOffTheCallingThreadAndAnswerOnce) {
  zelvo::testing::StateFixture fixture(false);
  std::promise<std::thread::id> where;
  // Held by shared_ptr and copied into the responder, so the count stays alive for any answer that
  // arrives late.
  auto answered = std::make_shared<std::atomic<int>>(0);
  set_task_spawner([&](std::function<void()> task) {
    std::thread([task = std::move(task), &where] {
      where.set_value(std::this_thread::get_id());
      task();
    }).detach();
  });
  std::promise<void> done;
  invoke_handler(Invocation{"login", json{{"email", "a"}, {"password", "b"}},
                            [&, answered](Answer) {
                              // Only the first answer releases `done`; any later answer still
                              // raises the count, and the check after the sleep catches it.
                              if (answered->fetch_add(1) == 0) done.set_value();
                            }},
                 kTestRows);
  auto task_thread = where.get_future().get();
  done.get_future().wait();
  EXPECT_NE(task_thread, std::this_thread::get_id());
  // Gives a duplicate answer time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answered->load(), 1);
  // Restores the default spawner. The replacement captures `where` by reference, and `where` goes
  // out of scope when this test ends.
  set_task_spawner(nullptr);
}

// Pins the real table: its size, the name in each position, whether each row is async, and that
// each row has some body.
TEST(CommandTable, TwentySixCommandsInBridgeOrderWithTheirRunKinds) {
  const std::pair<std::string_view, Runs> expected[] = {
      {"login", Runs::Async},
      {"logout", Runs::Async},
      {"get_user_data", Runs::Sync},
      {"get_token", Runs::Sync},
      {"get_api_url", Runs::Sync},
      {"verify_token", Runs::Async},
      {"save_agent_profile", Runs::Sync},
      {"get_agent_profile", Runs::Sync},
      {"get_all_agent_profiles", Runs::Sync},
      {"delete_agent_profile", Runs::Sync},
      {"create_connection", Runs::Sync},
      {"get_connections", Runs::Sync},
      {"update_connection_status", Runs::Sync},
      {"toggle_connection_ai", Runs::Sync},
      {"update_connection_test_mode", Runs::Sync},
      {"rename_connection", Runs::Sync},
      {"update_connection_agent", Runs::Sync},
      {"delete_connection", Runs::Sync},
      {"upsert_contact", Runs::Sync},
      {"get_contacts", Runs::Sync},
      {"toggle_contact_ai", Runs::Sync},
      {"set_contact_waiting_human", Runs::Sync},
      {"save_message", Runs::Sync},
      {"get_messages", Runs::Sync},
      {"save_setting", Runs::Sync},
      {"get_setting", Runs::Sync},
  };
  auto table = command_table();
  ASSERT_EQ(table.size(), std::size(expected));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first) << "row " << i + 1;
    EXPECT_EQ(table[i].runs == Runs::Async, expected[i].second == Runs::Async) << expected[i].first;
    // A row counts as having a body if either of its two function fields is set.
    EXPECT_TRUE(table[i].fn || table[i].text_fn) << expected[i].first;
  }
}

// Async bodies that each wait until `kOverlap` of them run at the same moment.
constexpr int kOverlap = 12;
// Shared by every waits_for_company call and guarded by overlap_mutex; overlap_running counts the
// bodies that have entered.
std::mutex overlap_mutex;
std::condition_variable overlap_cv;
int overlap_running = 0;

// Each body enters, wakes the others, and waits up to 10 s for kOverlap bodies to be inside at
// once. If async calls queued behind a fixed number of threads, some would time out and return
// false.
CommandResult waits_for_company(const CommandCall&) {
  std::unique_lock lock(overlap_mutex);
  ++overlap_running;
  overlap_cv.notify_all();
  bool all = overlap_cv.wait_for(lock, std::chrono::seconds(10), [] { return overlap_running >= kOverlap; });
  return ordered_json(all);
}

TEST(Dispatch, AsyncCallsAllRunAtOnceNoneWaitsForAFreeThread) {
  zelvo::testing::StateFixture fixture(false);
  const CommandRow rows[] = {{"verify_token", Runs::Async, waits_for_company}};
  std::vector<std::future<Answer>> answers;
  std::vector<std::shared_ptr<std::promise<Answer>>> promises;
  for (int i = 0; i < kOverlap; ++i) {
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    invoke_handler(Invocation{"verify_token", json::object(), [p](Answer a) { p->set_value(std::move(a)); }}, rows);
  }
  for (auto& f : answers) {
    // The 15 s limit is longer than the bodies' 10 s wait, so a body that ran short of company
    // shows up as a false value, not as a timeout here.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(f.get().value, true);
  }
}

// A growing pool runs tasks that wait for each other all at once, and later tasks on
// the threads it already has: calls one after another (as a page signs in, checks its
// token, signs out) never start a thread each.
bool all_idle(WorkerPool& pool) {
  // Spins with yield until every thread is idle or 10 s pass; the final comparison makes a timeout
  // return false.
  auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.idle_threads() < pool.threads() && std::chrono::steady_clock::now() < by) std::this_thread::yield();
  return pool.idle_threads() == pool.threads();
}

TEST(WorkerPoolGrowing, BusyThreadsGetCompanyIdleOnesAreReused) {
  // Two rounds of kOverlap tasks that each need all the others running: the first round must grow
  // the pool, and the second must run on the threads it already has. The thread-count check after
  // the loop proves no further growth.
  WorkerPool pool(0, WorkerPool::Size::GrowsWhenBusy);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(all_idle(pool));
    std::mutex m;
    std::condition_variable cv;
    // All three counters are guarded by m. `together` counts tasks that saw every task arrive
    // before their timeout.
    int arrived = 0, together = 0, left = 0;
    for (int i = 0; i < kOverlap; ++i)
      pool.post([&] {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= kOverlap; })) ++together;
        // Raised even after a timeout, so the waiting thread below always learns that every task
        // has finished.
        ++left;
        cv.notify_all();
      });
    std::unique_lock lock(m);
    // Waits on the same mutex and condition variable as the tasks, with a longer limit than their
    // 10 s.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return left == kOverlap; }));
    ASSERT_EQ(together, kOverlap)
        << "round " << round << ": only " << together << " of " << kOverlap << " ran together";
  }
  EXPECT_EQ(pool.threads(), static_cast<unsigned>(kOverlap));
  ASSERT_TRUE(all_idle(pool));

  // Short tasks, each posted once the one before is done and its thread back in the
  // pool: every one runs, once, on a kept thread. (Posted the moment the answer is
  // set, a task may find every thread still on its way back, on a loaded machine,
  // and rightly get a new one.)
  for (int i = 0; i < 2000; ++i) {
    // Each of the 2000 tasks is posted only after the pool is fully idle again, so a kept thread
    // is always free and the thread count must stay at kOverlap.
    auto done = std::make_shared<std::promise<std::thread::id>>();
    auto f = done->get_future();
    pool.post([done] { done->set_value(std::this_thread::get_id()); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "task " << i;
    ASSERT_TRUE(all_idle(pool)) << "task " << i;
  }
  EXPECT_EQ(pool.threads(), static_cast<unsigned>(kOverlap));
}

// Sync bodies that note their order and check that no two of them overlap.
std::atomic<int> sync_in_flight{0};
// Set when a body finds another body already running; sync_order and sync_threads are guarded by
// sync_mutex.
std::atomic<bool> sync_overlapped{false};
std::mutex sync_mutex;
std::vector<std::int64_t> sync_order;
std::set<std::thread::id> sync_threads;

CommandResult notes_its_turn(const CommandCall& c) {
  // fetch_add returns the previous count, so any value other than 0 means two bodies ran at once.
  if (sync_in_flight.fetch_add(1) != 0) sync_overlapped = true;
  // The result is dereferenced without a check; every call in this test passes an integer id.
  auto n = extract_integer_arg(c.args(), c.name(), "id");
  if (*n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the later calls queue up
  {
    std::lock_guard lock(sync_mutex);
    sync_order.push_back(*n);
    sync_threads.insert(std::this_thread::get_id());
  }
  sync_in_flight.fetch_sub(1);
  return ordered_json(*n);
}

// 200 calls, the first of them slow. All of them must run in arrival order, one at a time, on a
// single thread that is not the caller's, and be answered in that same order.
TEST(Dispatch, SyncCallsRunOneAtATimeInArrivalOrderOffTheCallingThread) {
  zelvo::testing::StateFixture fixture(false);
  const CommandRow rows[] = {{"get_setting", Runs::Sync, notes_its_turn}};
  constexpr int kCalls = 200;
  std::mutex answered_mutex;
  std::vector<std::int64_t> answered;
  std::promise<void> all;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i)
    invoke_handler(Invocation{"get_setting", json{{"id", i}},
                              [&](Answer a) {
                                std::lock_guard lock(answered_mutex);
                                answered.push_back(a.value.get<std::int64_t>());
                                // The size reaches kCalls only once, so `all` is set exactly once.
                                if (answered.size() == kCalls) all.set_value();
                              }},
                   rows);
  // The caller (the window's thread) never waited for the slow first call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<std::int64_t> in_order(kCalls);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(sync_order, in_order);
  EXPECT_EQ(answered, in_order);
  EXPECT_FALSE(sync_overlapped.load());
  EXPECT_EQ(sync_threads.size(), 1u);
  // No body may have run on the test's own thread.
  EXPECT_EQ(sync_threads.count(std::this_thread::get_id()), 0u);
}

// Sleeps first so that a light call issued right after it finds a sync call still pending.
CommandResult slow_setting(const CommandCall&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(sync_mutex);
  sync_threads.insert(std::this_thread::get_id());
  return ordered_json("setting");
}
CommandResult quick_url(const CommandCall&) { return ordered_json("url"); }

// A light row is answered on the calling thread when no sync call is on its way, and
// waits its turn on the command worker behind one that is.
TEST(Dispatch, ALightRowAnswersAtOnceOnlyWhenNoSyncCallIsPending) {
  zelvo::testing::StateFixture fixture(false);
  // The get_api_url row is built with five values, the last one true; the test expects it to
  // behave as a light row.
  const CommandRow rows[] = {{"get_setting", Runs::Sync, slow_setting}, {"get_api_url", Runs::Sync, quick_url, nullptr, true}};
  std::mutex m;
  std::vector<std::pair<std::string, std::thread::id>> answered;
  auto note = [&](Answer a) {
    std::lock_guard lock(m);
    answered.emplace_back(a.value.get<std::string>(), std::this_thread::get_id());
  };
  invoke_handler(Invocation{"get_api_url", json::object(), note}, rows);
  {
    std::lock_guard lock(m);
    // Checked without waiting: with no sync call pending, the light row must already have
    // answered, on this thread.
    ASSERT_EQ(answered.size(), 1u);  // before invoke_handler returned
    EXPECT_EQ(answered[0].second, std::this_thread::get_id());
  }
  std::promise<void> both;
  int left = 2;
  // Wraps `note` and releases `both` after the second answer. `note` takes m in its own scope, so
  // taking m again afterwards does not deadlock.
  auto counted = [&](Answer a) {
    note(std::move(a));
    std::lock_guard lock(m);
    if (--left == 0) both.set_value();
  };
  invoke_handler(Invocation{"get_setting", json::object(), counted}, rows);
  // Issued while the slow get_setting is pending, so the light row must queue behind it: it must
  // be answered after "setting" and off this thread.
  invoke_handler(Invocation{"get_api_url", json::object(), counted}, rows);
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(m);
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[1].first, "setting");
  EXPECT_EQ(answered[2].first, "url");
  EXPECT_NE(answered[2].second, std::this_thread::get_id());
}

TEST(CommandTable, OnlyCommandsThatCopyAStateValueAreLight) {
  std::set<std::string_view> light;
  for (const auto& row : command_table())
    if (row.light) light.insert(row.name);
  // Exactly these three rows may be light.
  EXPECT_EQ(light, (std::set<std::string_view>{"get_user_data", "get_token", "get_api_url"}));
}

// Reads the token through its lock; an empty value is answered as an empty string.
CommandResult reads_the_token(const CommandCall& c) { return ordered_json(c.state().token.get().value_or("")); }

// Poisons the token lock, then reads it from a command of the given kind.
void read_a_poisoned_token(Runs runs) {
  zelvo::testing::StateFixture fixture(false);
  try {
    // The holder throws while inside the lock, which is what leaves it poisoned. The exception is
    // swallowed so the child process goes on to dispatch.
    fixture.state().token.with([](auto&) -> int { throw std::runtime_error("holder failed"); });
  } catch (...) {
  }
  const CommandRow rows[] = {{"get_token", runs, reads_the_token}};
  // The answer is discarded. Only the way the process ends matters.
  invoke_handler(Invocation{"get_token", json::object(), [](Answer) {}}, rows);
  // If reading the poisoned lock has not ended the process within 10 s, _Exit(7) ends it with a
  // status other than 1, so the death test fails instead of hanging.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::_Exit(7);
}

// A poisoned lock found on any thread ends the process with its message and status 1,
// not with an abort.
TEST(DispatchDeath, APoisonedLockOnACommandThreadExitsWithStatusOne) {
  // The threadsafe style runs the child as a fresh run of the test binary, which matters here
  // because command threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both run kinds are checked, so the exit holds on the async task thread and on the sync command
  // worker alike.
  EXPECT_EXIT(read_a_poisoned_token(Runs::Async), ::testing::ExitedWithCode(1), "lock `token` is poisoned");
  EXPECT_EXIT(read_a_poisoned_token(Runs::Sync), ::testing::ExitedWithCode(1), "lock `token` is poisoned");
}

TEST(Dispatch, GetApiUrlAnswersTheFixedBase) {
  zelvo::testing::StateFixture fixture(false);
  // Goes through zelvo::testing::call rather than `run`, so the row is looked up in the real
  // command table.
  Answer a = zelvo::testing::call("get_api_url");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, "http://127.0.0.1:8000/api");
}

TEST(ApiBase, DevFlagMustMatchExactly) {
  struct Row {
    std::vector<std::string> args;
    bool dev;
  };
  const Row rows[] = {
      {{"zelvo-plus"}, false},
      {{"zelvo-plus", "--dev"}, true},
      {{"--dev"}, true},  // the program's own path counts too
      {{"zelvo-plus", "--automation", "--dev"}, true},
      {{"zelvo-plus", "--DEV"}, false},
      {{"zelvo-plus", "--dev=1"}, false},
      {{"zelvo-plus", " --dev"}, false},
      {{"zelvo-plus", "--dev "}, false},
      {{"zelvo-plus", "-dev"}, false},
  };
  for (const auto& r : rows) {
    // The dev base is chosen only by an argument equal to "--dev" exactly, in any position,
    // including the first. Case changes, suffixes, padding and a single dash do not count.
    std::string url = choose_api_url(r.args);
    if (r.dev) {
      EXPECT_EQ(url, "http://127.0.0.1:8000/api");
      // The length check pins the whole dev text, with nothing before or after it.
      EXPECT_EQ(url.size(), 25u);
    } else {
      EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
      EXPECT_EQ(url.substr(url.size() - 4), "/api");
    }
  }
}

TEST(JsonText, LoneSurrogateEscapesAreRepaired) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {R"({"k":"\ud800"})", "\xEF\xBF\xBD"},
      {R"({"k":"a\udc00b"})", "a\xEF\xBF\xBD" "b"},
      {R"({"k":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"k":"\ud83d\u0041"})", "\xEF\xBF\xBD" "A"},
      {R"({"k":"\\ud800"})", "\\ud800"},
      {R"({"k":"\"\ud800"})", "\"\xEF\xBF\xBD"},
  };
  // Lone high or low surrogate escapes, or a high one followed by a non-surrogate, come out as the
  // same repair bytes. A valid pair stays one character, and an escaped backslash keeps the escape
  // as literal text.
  for (const auto& r : rows) {
    auto v = parse_json_text(r.in);
    ASSERT_TRUE(v) << r.in;
    EXPECT_EQ((*v)["k"].get<std::string>(), r.out) << r.in;
  }
  // Truncated text gives a result that tests false, not an exception.
  EXPECT_FALSE(parse_json_text("{\"k\":"));
}

TEST(JsonText, WritingInvalidUtf8NeverThrows) {
  ordered_json v = std::string("ok \xff\xfe end");
  // Each of the two invalid bytes becomes one copy of the same three-byte sequence used for lone
  // surrogates, and the text is written without throwing.
  EXPECT_EQ(to_json_text(v), "\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"");
}

// The name given to Guarded appears in the exit message. The get after the throwing holder must
// end the process with status 1.
TEST(GuardedDeath, APoisonedLockStopsTheProcess) {
  EXPECT_EXIT(
      {
        Guarded<int> g("token");
        try {
          g.with([](int&) -> int { throw std::runtime_error("holder failed"); });
        } catch (...) {
        }
        g.get();
      },
      ::testing::ExitedWithCode(1), "lock `token` is poisoned");
}

}  // namespace
