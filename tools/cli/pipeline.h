// SPDX-License-Identifier: MIT
// What the stages of a run share: a bounded queue of frames between two threads, and the
// first failure of any stage, which stops the others.
#ifndef VORNEL_CLI_PIPELINE_H
#define VORNEL_CLI_PIPELINE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vornel::cli {

// The signal that asked the run to stop (SIGINT, SIGTERM), 0 while none has.
extern std::atomic<int> g_stop_signal;

// The first failure of a run: its message and exit status. Later failures are consequences
// and are not kept.
class Failure {
 public:
  void set(int status, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    status_ = status;
    message_ = message;
    failed_ = true;
  }
  bool failed() const { return failed_; }
  // Whether the run must stop: a failure, or a signal.
  bool stopping() const { return failed_ || g_stop_signal != 0; }
  int status() const { return status_; }
  std::string message() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> failed_{false};
  int status_ = 0;
  std::string message_;
};

// A bounded queue between one producer and one consumer. push waits while the queue is full,
// pop while it is empty; both give up when the run is stopping. After close, pop drains what is
// left and then reports the end.
template <class T>
class Queue {
 public:
  Queue(size_t capacity, const Failure& failure) : capacity_(capacity), failure_(failure) {}

  bool push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.size() >= capacity_) {
      if (failure_.stopping()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  // The next item, or nothing at the end or when the run is stopping.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) {
      if (closed_ || failure_.stopping()) return std::nullopt;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (failure_.stopping()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
  const Failure& failure_;
};

}  // namespace vornel::cli

#endif
