// SPDX-License-Identifier: MIT
// A fixed set of worker threads that run batches of numbered tasks: vornel run's filter bands
// and its conversions share one, so that together they take no more threads than the run's
// budget gives them. Several threads may hand it batches at once; each caller runs tasks of
// its own batch too while it waits, so a batch always progresses, even with no worker free.
#ifndef VORNEL_CLI_WORK_POOL_H
#define VORNEL_CLI_WORK_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornel::cli {

class WorkPool {
 public:
  // `workers` threads (0: every batch runs on its caller), named `name`-1, `name`-2, ...
  WorkPool(int workers, const std::string& name);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs task(0) .. task(count - 1), on the workers and the calling thread, and returns when
  // every one has finished.
  void run(int count, const std::function<void(int)>& task);
  int workers() const { return static_cast<int>(threads_.size()); }

 private:
  struct Batch {
    const std::function<void(int)>* task;
    int count, next, finished;
    std::condition_variable done;
  };
  // Claims the next task of the first batch that has one; null when none has. Under the lock.
  Batch* claim(int& index);
  void worker(const std::string& name);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch*> open_;  // the batches with tasks not yet claimed, oldest first
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vornel::cli

#endif
