#pragma once
#include <string_view>

namespace zelvo {

// Stops the process with a message: for states that must never occur at run time
// (a poisoned lock, an app-data folder that cannot be named, a database that cannot
// be set up at start). Never reported to a page.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zelvo
