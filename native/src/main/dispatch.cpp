#include "dispatch.h"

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

std::mutex g_spawner_mutex;
TaskSpawner g_spawner;

TaskSpawner current_spawner() {
  std::lock_guard lock(g_spawner_mutex);
  if (!g_spawner) {
    static WorkerPool pool(4);
    g_spawner = [](std::function<void()> task) { pool.post(std::move(task)); };
  }
  return g_spawner;
}

}  // namespace

void set_task_spawner(TaskSpawner spawner) {
  std::lock_guard lock(g_spawner_mutex);
  g_spawner = std::move(spawner);
}

Answer run_command(const CommandRow& row, std::string_view name, const Args& args) {
  try {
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
  if (row->runs == Runs::Sync) {
    inv.respond(run_command(*row, inv.name, inv.args));
    return;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  current_spawner()([shared, row] { shared->respond(run_command(*row, shared->name, shared->args)); });
}


}  // namespace zelvo
