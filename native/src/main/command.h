#pragma once
// What a command body sees: its name, its arguments and the managed AppState.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "args.h"
#include "result.h"

namespace zelvo {

// A command body after its arguments are read. `state` looks AppState up (after the
// arguments, as the dispatch promises) and stops the process if none is registered.
class CommandCall {
 public:
  CommandCall(std::string_view name, const Args& args) : name_(name), args_(args) {}
  std::string_view name() const { return name_; }
  const Args& args() const { return args_; }
  AppState& state() const;

 private:
  std::string_view name_;
  const Args& args_;
};

using CommandResult = Result<nlohmann::ordered_json>;
using CommandFn = CommandResult (*)(const CommandCall& call);

// A result already written as JSON text: the large list answers, which would cost
// several times their size again as a JSON value.
struct JsonText {
  std::string text;
};
using TextCommandResult = Result<JsonText>;
using TextCommandFn = TextCommandResult (*)(const CommandCall& call);

enum class Runs { Sync, Async };

struct CommandRow {
  std::string_view name;
  Runs runs;
  CommandFn fn;
  TextCommandFn text_fn = nullptr;  // instead of fn
  // A sync body that only copies a value of AppState held briefly (never the database
  // path, never across a network call): it may answer on the calling thread when no
  // sync call is still on its way, which spares it the two thread hops.
  bool light = false;
};

}  // namespace zelvo
