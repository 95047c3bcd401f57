#pragma once
// The command dispatch: the one native entry point for page command calls.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command.h"

namespace zelvo {

// What a page's promise settles with: resolved with a JSON value, or rejected with
// a plain error text.
struct Answer {
  bool ok;
  nlohmann::ordered_json value;  // the result, or the error text as a JSON string
  // When not empty (resolved only): the result as JSON text, and `value` is null.
  std::string text = {};

  static Answer resolve(nlohmann::ordered_json v) { return {true, std::move(v)}; }
  static Answer resolve_text(std::string json) { return {true, nullptr, std::move(json)}; }
  static Answer reject(std::string text) { return {false, nlohmann::ordered_json(std::move(text))}; }
};

// Used exactly once per invocation, from any thread.
using Responder = std::function<void(Answer)>;

// An argument the host could not read at all (nested too deep): the call is
// rejected with the argument error for it once the name has matched.
struct UnreadableArg {
  std::string key;
  std::string detail;
};

struct Invocation {
  std::string name;
  nlohmann::json args;
  Responder respond;
  std::optional<UnreadableArg> unreadable = std::nullopt;
};

// The registered rows (command_table.cpp).
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name, std::span<const CommandRow> table);

// Where commands run; tests may replace either (nullptr restores the default).
using TaskSpawner = std::function<void(std::function<void()>)>;
// Async commands: by default each task gets a thread of its own, so calls to a slow
// ERP overlap instead of queueing, and nothing joins them when the process ends.
void set_task_spawner(TaskSpawner spawner);
// Sync commands: by default one command worker that runs them one at a time in the
// order they arrive, so a long database read never holds the window's thread. The
// host's responder carries each answer back to the window's thread, delivering the
// answers in the order they were given. A light row (CommandRow::light) with no sync
// call pending is answered on the calling thread at once.
void set_command_queue(TaskSpawner queue);

// Answers every invocation exactly once, through its responder.
void invoke_handler(Invocation invocation);
void invoke_handler(Invocation invocation, std::span<const CommandRow> table);

// Runs one row's body for a call, turning a thrown exception into a rejection so that
// no invocation is ever left unanswered.
Answer run_command(const CommandRow& row, std::string_view name, const Args& args);

}  // namespace zelvo
