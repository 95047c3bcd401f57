#pragma once
// A pool of worker threads taking posted tasks first in, first out. A fixed pool
// keeps its number of threads (with one thread, tasks run strictly in order); a
// growing pool starts a thread whenever a task would otherwise wait for a busy one,
// and keeps it for later tasks. Threads are joined by the destructor (which waits
// for the tasks in progress), never detached.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo {

class WorkerPool {
 public:
  enum class Size { Fixed, GrowsWhenBusy };

  explicit WorkerPool(unsigned threads, Size size = Size::Fixed);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Throws std::system_error, with the task not taken, when a growing pool needs a
  // thread and none can be started.
  void post(std::function<void()> task);

  unsigned threads();
  unsigned idle_threads();

 private:
  void run();
  const Size size_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs `task` at once on a thread of the process's growing pool, for work that may
// block for long (a network call, a pipe read). Instead of a thread started and
// detached per task: with MinGW's threads, one that ends before it is detached hands
// its record to the next new thread, which may then never run its task.
void run_on_own_thread(std::function<void()> task);

}  // namespace zelvo
