#pragma once
#include <string_view>

namespace zelvo {

// Stops the process with a message and status 1: for states that must never occur at
// run time (a poisoned lock, an app-data folder that cannot be named, a database that
// cannot be set up at start). Never reported to a page. Safe on any thread. The
// message goes to standard error and, once a notice is set, to the user.
[[noreturn]] void fatal(std::string_view message);

// Where fatal shows its message besides standard error (the host's notice; a test
// program has none). Returns once the user has seen it.
using FatalNotice = void (*)(std::string_view message);
void set_fatal_notice(FatalNotice notice);

// Ends the process now with `status`, after flushing the standard streams. Threads
// still waiting on the network (an account call to a silent ERP) are not joined, and
// no static destructor runs under them.
[[noreturn]] void end_process(int status);

}  // namespace zelvo
