#include "dispatch.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "args.h"
#include "fatal.h"
#include "worker_pool.h"

namespace zelvo {

const CommandRow* find_command(std::string_view name, std::span<const CommandRow> table) {
  for (const auto& row : table)
    if (row.name.size() == name.size() && row.name == name) return &row;
  return nullptr;
}

namespace {

std::mutex g_runners_mutex;
TaskSpawner g_spawner;
TaskSpawner g_queue;
// Sync calls handed to the command queue and not yet answered.
std::atomic<int> g_sync_pending{0};

void post_to_command_worker(std::function<void()> task) {
  // Never destroyed: the process ends without waiting for a command in progress.
  static WorkerPool* worker = new WorkerPool(1);
  worker->post(std::move(task));
}

TaskSpawner current(TaskSpawner& slot, void (*fallback)(std::function<void()>)) {
  std::lock_guard lock(g_runners_mutex);
  return slot ? slot : TaskSpawner(fallback);
}

// Hands the call to `runner`; should the runner fail to take it (no thread could be
// started), the call is still answered. `pending`, when given, counts the call until
// its answer has been handed to the responder.
void run_elsewhere(const TaskSpawner& runner, const CommandRow& row, Invocation inv,
                   std::atomic<int>* pending = nullptr) {
  auto shared = std::make_shared<Invocation>(std::move(inv));
  if (pending) pending->fetch_add(1);
  try {
    runner([shared, &row, pending] {
      // A failure past the body (the responder itself) stops the process with its
      // message instead of an abort.
      try {
        shared->respond(run_command(row, shared->name, shared->args));
      } catch (const std::exception& e) {
        fatal("command " + shared->name + " could not be answered: " + e.what());
      }
      if (pending) pending->fetch_sub(1);
    });
  } catch (const std::exception& e) {
    shared->respond(Answer::reject("command " + shared->name + " failed: " + e.what()));
    if (pending) pending->fetch_sub(1);
  }
}

}  // namespace

void set_task_spawner(TaskSpawner spawner) {
  std::lock_guard lock(g_runners_mutex);
  g_spawner = std::move(spawner);
}

void set_command_queue(TaskSpawner queue) {
  std::lock_guard lock(g_runners_mutex);
  g_queue = std::move(queue);
}

Answer run_command(const CommandRow& row, std::string_view name, const Args& args) {
  try {
    if (row.text_fn) {
      TextCommandResult r = row.text_fn(CommandCall(name, args));
      if (r) return Answer::resolve_text(std::move(r->text));
      return Answer::reject(r.error());
    }
    CommandResult r = row.fn(CommandCall(name, args));
    if (r) return Answer::resolve(std::move(r).value());
    return Answer::reject(r.error());
  } catch (const std::exception& e) {
    return Answer::reject(std::string("command ") + std::string(name) + " failed: " + e.what());
  }
}

void invoke_handler(Invocation inv, std::span<const CommandRow> table) {
  const CommandRow* row = find_command(inv.name, table);
  if (!row) {
    inv.respond(Answer::reject("command " + inv.name + " not found"));
    return;
  }
  if (inv.unreadable) {
    inv.respond(Answer::reject(invalid_args_text(inv.unreadable->key, inv.name, inv.unreadable->detail)));
    return;
  }
  // Async calls run at once, each on a thread of its own (a slow ERP holds none of the
  // others up); the threads are kept for later calls.
  if (row->runs == Runs::Async) return run_elsewhere(current(g_spawner, run_on_own_thread), *row, std::move(inv));
  // Calls arrive on one thread, so with nothing pending every earlier call has been
  // answered (the host delivers answers in the order they were given) and this one
  // keeps its place in the order.
  if (row->light && g_sync_pending.load() == 0) return inv.respond(run_command(*row, inv.name, inv.args));
  run_elsewhere(current(g_queue, post_to_command_worker), *row, std::move(inv), &g_sync_pending);
}

}  // namespace zelvo
