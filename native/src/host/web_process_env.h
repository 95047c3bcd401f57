#pragma once
// The allocator settings the window's web process starts with (Linux, glibc).
#include <string>

namespace zelvo::host {

// GLIBC_TUNABLES for the processes WebKit starts: the given value (null or empty:
// none) with fixed malloc mmap and trim thresholds added, unless it sets them itself.
// Fixed, they stay at glibc's first values: once a large block is freed, glibc
// otherwise raises both, and the web process's paint threads then keep every
// megabyte their frames ever freed (hundreds of MB over a long bulk-run log).
std::string web_process_malloc_tunables(const char* current);

}  // namespace zelvo::host
