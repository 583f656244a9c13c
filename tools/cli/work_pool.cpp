// SPDX-License-Identifier: MIT
#include "work_pool.h"

#include <algorithm>

#include "run/scheduler.h"

namespace vornel::cli {

// Shares numbered tasks between worker threads and the threads that call run(). run() queues a
// batch living on its own stack; workers claim from the front batch while the caller claims from
// its own. One mutex guards the queue and all batch counters, and is released while a task runs.
WorkPool::WorkPool(int workers, const std::string& name) {
  for (int i = 1; i <= workers; ++i) threads_.emplace_back(&WorkPool::worker, this, name + "-" + std::to_string(i));
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkPool::Batch* WorkPool::claim(int& index) {
  if (open_.empty()) return nullptr;
  Batch* b = open_.front();
  index = b->next++;
  // A batch leaves the queue with its last claim, not its last finish, so queued batches always
  // have a task to give.
  if (b->next == b->count) open_.pop_front();
  return b;
}

void WorkPool::worker(const std::string& name) {
  sched::name_thread(name.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || !open_.empty(); });
    if (quit_) return;
    int index = 0;
    Batch* b = claim(index);
    lock.unlock();
    (*b->task)(index);
    lock.lock();
    // Notified under the lock: once it is released, run() may return and destroy the batch.
    if (++b->finished == b->count) b->done.notify_all();
  }
}

void WorkPool::run(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  Batch batch{&task, count, 0, 0, {}};
  std::unique_lock<std::mutex> lock(mutex_);
  if (count > 1 && !threads_.empty()) {
    open_.push_back(&batch);
    // The caller takes a share itself, so 4 tasks need at most 3 of 8 workers woken.
    if (count - 1 >= workers())
      wake_.notify_all();
    else
      for (int i = 1; i < count; ++i) wake_.notify_one();
  } else {
    batch.next = count;  // all the caller's
    for (int i = 0; i < count; ++i) {
      lock.unlock();
      task(i);
      lock.lock();
    }
    return;
  }
  // The caller takes its own batch's tasks while any is unclaimed, then waits for the rest.
  while (batch.next < batch.count) {
    const int index = batch.next++;
    // Older batches may stand before this one, hence the search.
    if (batch.next == batch.count) open_.erase(std::find(open_.begin(), open_.end(), &batch));
    lock.unlock();
    task(index);
    lock.lock();
    ++batch.finished;
  }
  batch.done.wait(lock, [&] { return batch.finished == batch.count; });
}

}  // namespace vornel::cli
