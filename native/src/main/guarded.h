#pragma once
// A value behind its own mutex. A holder that throws while holding it poisons the
// lock; every later taker stops the process, since the value may be half-written.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "fatal.h"

namespace zelvo {

template <class T>
class Guarded {
 public:
  explicit Guarded(std::string name, T initial = T{})
      : name_(std::move(name)), value_(std::move(initial)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(T&) with the lock held and returns what it returns.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) fatal("lock `" + name_ + "` is poisoned: a previous holder failed while holding it");
    struct Poisoner {
      std::atomic<bool>& flag;
      int uncaught = std::uncaught_exceptions();
      ~Poisoner() {
        if (std::uncaught_exceptions() > uncaught) flag.store(true);
      }
    } poisoner{poisoned_};
    return std::forward<F>(fn)(value_);
  }

  T get() {
    return with([](T& v) { return v; });
  }

  void set(T value) {
    with([&](T& v) { v = std::move(value); });
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace zelvo
