/*
 * Runs posted tasks on threads that loop in run(), taking them from one shared deque under one
 * mutex and waking on one condition variable. The idle_ count, raised while a thread waits and
 * lowered once it wakes, lets post() in a growing pool choose between starting a thread and a
 * notify. The destructor sets stopping_ and joins every thread; a thread leaves run() only when
 * stopping and the queue is empty, so queued tasks still run first.
 */
#include "worker_pool.h"

namespace zelvo {

WorkerPool::WorkerPool(unsigned threads, Size size) : size_(size) {
  // A fixed pool of zero threads would never run a task, so it gets one; a growing pool may start
  // empty.
  if (threads == 0 && size == Size::Fixed) threads = 1;
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every idle thread takes one waiting task; one more task needs one more thread.
    if (size_ == Size::GrowsWhenBusy && tasks_.size() > idle_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (...) {
        // The task is withdrawn so the throw leaves the queue as it was before the call.
        tasks_.pop_back();
        throw;
      }
      // No notify: the new thread checks the queue before its first wait and takes the task
      // itself.
      return;
    }
  }
  cv_.notify_one();
}

unsigned WorkerPool::threads() {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(threads_.size());
}

unsigned WorkerPool::idle_threads() {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(idle_);
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      // Reached only with stopping_ set and nothing queued.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run outside the lock so other threads can take tasks and post() is not blocked meanwhile.
    task();
  }
}

void run_on_own_thread(std::function<void()> task) {
  // Never destroyed: the process ends without waiting for a task in progress.
  static WorkerPool* threads = new WorkerPool(0, WorkerPool::Size::GrowsWhenBusy);
  threads->post(std::move(task));
}

}  // namespace zelvo
