#pragma once
// The asynchronous runtime of the host: work on worker threads, answers handed back
// to the main (window) thread.
#include <functional>

namespace zelvo::host {

// Runs fn on the main thread: at once when called there, else soon from its event loop.
void post_to_main(std::function<void()> fn);

// Runs fn on a worker thread (blocking work such as page-side HTTP requests).
void run_on_worker(std::function<void()> fn);

}  // namespace zelvo::host
