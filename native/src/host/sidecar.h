#pragma once
// Child programs started for the pages (the WhatsApp gateway): output lines, error
// and exit events, kill, and the end of every child when the application exits.
// All functions and callbacks run on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "../main/result.h"

namespace zelvo::host {

struct ChildEvents {
  std::function<void(const std::string& line)> on_stdout;
  std::function<void(const std::string& line)> on_stderr;
  std::function<void(const std::string& text)> on_error;
  // Once, after both output streams ended and the process was reaped:
  // the exit code, or the signal that ended it.
  std::function<void(std::optional<int> code, std::optional<int> signal)> on_close;
};

struct SpawnedChild {
  std::uint64_t id;  // the host's handle for kill_child
  int pid;
};

// The allowed program's path beside the executable; an error text for any other
// program name.
Result<std::filesystem::path> sidecar_program_path(std::string_view program);

// Starts the program with no arguments, inheriting the working folder and environment.
Result<SpawnedChild> spawn_child(const std::filesystem::path& program, ChildEvents events);

// Kills the child (SIGKILL); a child that already ended is not an error.
Status kill_child(std::uint64_t id);

// Ends every child still running. Called when the application exits and by the
// updater before it restarts the program.
void end_all_children();

}  // namespace zelvo::host
