#pragma once
// Windows: the main thread's hand-off window. post_to_main queues the work and posts
// a message to a message-only window owned by the main thread, so any ordinary
// GetMessageW/DispatchMessageW loop on that thread runs it; nothing else is needed
// from the window's event loop.
#include <chrono>
#include <functional>

namespace zelvo::host {

// Makes the calling thread the main thread and creates its hand-off window. Call
// once at start, before the event loop runs (later calls do nothing). Work posted
// before it is run by the first loop after it.
void init_main_thread();

// Tests and other loop-less callers: pumps the calling (main) thread's messages until
// done() holds or the time-out passes; returns done().
bool pump_main_thread_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace zelvo::host
