#pragma once
// The allocator settings the window's web process starts with (Linux, glibc).
#include <string>

namespace zelvo::host {

// GLIBC_TUNABLES for the processes WebKit starts: the given value (null or empty:
// none) with fixed malloc mmap and trim thresholds (64 KB, 256 KB) added, unless it
// sets them itself. Left to glibc, both rise once a large block is freed, and the web
// process's paint threads then keep in their arenas every megabyte their frames ever
// freed: a bulk run's scrolling log made hundreds of MB of it.
std::string web_process_malloc_tunables(const char* current);

}  // namespace zelvo::host
