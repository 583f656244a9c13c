// SPDX-License-Identifier: MIT
// The scheduler of a run: the stages (demux, decode, filter, convert, encode, audio, mux) each
// run on a named thread of their own and talk only through its bounded queues. A queue carries
// the end of the stream downstream (close: the consumer drains it, then sees the end) and
// "stop, nobody reads" upstream (finish: the producer's next push says so); an abort wakes
// every waiter of every queue at once. The first failure is kept with the stage that raised
// it, and a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) becomes an abort here: its
// handler only writes the signal's number to a pipe the scheduler watches.
#ifndef VORNEL_CLI_RUN_SCHEDULER_H
#define VORNEL_CLI_RUN_SCHEDULER_H

#include <atomic>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vornel_host/result.h"

namespace vornel::cli::sched {

using vornel::host::Error;
using vornel::host::Result;
using vornel::host::Status;

// Exit statuses: a choice of the user's the run cannot carry out, and a failure of the run.
constexpr int kUsage = 2, kFailed = 1;

// The first failure of a run and the stage that raised it.
struct Failure {
  std::string stage;
  int status = kFailed;
  std::string message;
};

// Names the calling thread (at most 15 characters show).
void name_thread(const char* name);

class Scheduler;

// What an abort must wake.
class Waitable {
 public:
  virtual void wake() = 0;

 protected:
  ~Waitable() = default;
};

// A bounded queue from `producers` producers to one consumer.
template <class T>
class Queue final : public Waitable {
 public:
  Queue(Scheduler& s, size_t capacity, int producers = 1);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full; false when the run aborts or the consumer has finished
  // (nobody reads): the item is then not taken.
  bool push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopped() || finished_ || items_.size() < capacity_; });
    if (stopped() || finished_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  // The next item; nothing at the end (every producer closed and the queue drained) or when the
  // run aborts.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopped() || !items_.empty() || open_producers_ == 0; });
    if (stopped() || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }
  // A producer's end of stream.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_producers_ > 0) --open_producers_;
    changed_.notify_all();
  }
  // The consumer's "stop, nobody reads": what waits is dropped, and every push fails.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    items_.clear();
    changed_.notify_all();
  }
  // Whether the consumer has finished.
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  void wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

 private:
  bool stopped() const;
  Scheduler& scheduler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  size_t capacity_;
  int open_producers_;
  bool finished_ = false;
};

// Closes the queues a producer feeds when the producer ends, however it ends (a null one is
// left alone).
template <class T>
struct ClosesOnExit {
  std::vector<Queue<T>*> queues;
  ~ClosesOnExit() {
    for (Queue<T>* q : queues)
      if (q != nullptr) q->close();
  }
};

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();  // joins what still runs
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts a stage on a thread of that name; a failure it returns is the run's (kept when it is
  // the first) and aborts the run.
  void start(const char* name, std::function<Status()> body);
  // Waits for every stage.
  void join();

  // The run's failure, raised by `stage`: kept when it is the first; aborts the run.
  void fail(const std::string& stage, int status, const std::string& message);
  // Stops every stage: every queue's waiters wake, and what they wait for will not come.
  void abort();
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  std::optional<Failure> failure() const;
  // The stop signal that aborted the run, 0 when none did.
  int signal() const;
  // Decides the run's fate before its output is put in place: true when no stop signal came
  // and nothing aborted; from then on a stop signal no longer changes the exit status (the
  // output is replaced, and the status says so).
  bool seal();

  // While one lives, the main thread is blocked in an opening (a FIFO that waits for its other
  // end, a stalled input) that an abort must wake as it wakes the stages.
  class Blocking {
   public:
    explicit Blocking(Scheduler& s);
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    Scheduler& s_;
  };

  // A file descriptor that becomes readable when the run aborts (for a poll beside a blocking
  // read or write).
  int abort_fd() const { return abort_pipe_[0]; }

  // The exit status of the run: 128 + the signal that stopped it, the first failure's, or 0.
  int exit_status() const;

  void watch(Waitable* w);
  void unwatch(Waitable* w);

  // Routes the stop signals to this scheduler while it lives.
  void catch_signals();

 private:
  struct Stage {
    std::thread thread;
    bool done = false;  // its body has returned (under mutex_)
  };
  void wake_blocked();
  std::atomic<bool> aborted_{false};
  mutable std::mutex mutex_;
  std::optional<Failure> failure_;
  std::vector<Waitable*> waitables_;
  std::list<Stage> stages_;
  int abort_pipe_[2] = {-1, -1};
  std::thread signal_watcher_, waker_;
  std::condition_variable woken_;
  bool stop_waking_ = false;
  pthread_t main_{};
  std::atomic<int> main_blocking_{0};
  bool catching_ = false;
};

template <class T>
Queue<T>::Queue(Scheduler& s, size_t capacity, int producers)
    : scheduler_(s), capacity_(capacity), open_producers_(producers) {
  s.watch(this);
}

template <class T>
Queue<T>::~Queue() {
  scheduler_.unwatch(this);
}

template <class T>
bool Queue<T>::stopped() const {
  return scheduler_.aborted();
}

// Holds the stop signals from here until a scheduler catches them: one that comes meanwhile
// waits (blocked, so it is kept even while its action is to be ignored, as SIGPIPE's is for the
// whole command) and stops the run as soon as it catches them, rather than being lost or ending
// the process by its default action. Called on the main thread before any other thread
// starts; a thread started before the catch keeps them blocked.
void hold_stop_signals();

// The FFmpeg interrupt callback of a run: 1 once it aborts.
int interrupt_check(void* scheduler);

// Reads exactly n bytes from fd unless it ends first or the run aborts; the count read, or an
// error.
Result<size_t> read_full(int fd, void* buf, size_t n, const Scheduler& s);
// Writes n bytes to fd unless the run aborts.
Status write_full(int fd, const void* buf, size_t n, const Scheduler& s);

}  // namespace vornel::cli::sched

#endif
