// SPDX-License-Identifier: MIT
#include "run/scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace vornel::cli::sched {

namespace {

// The write end of the pipe the stop signals are written to, -1 while no run catches them.
std::atomic<int> g_signal_fd{-1};
// The run's fate as far as the signals go: 0 while it runs, the first stop signal that came, or
// kSealed once the output is being put in place (a later signal changes nothing). Set in the
// handler itself, so that a call the signal interrupted sees it at once.
constexpr int kSealed = -1;
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The signal that wakes a stage blocked in a system call (its handler does nothing; without
// SA_RESTART the call returns EINTR, and FFmpeg's I/O then asks the interrupt callback).
int wake_signal() { return SIGRTMIN + 1; }

extern "C" void on_wake_signal(int) {}

extern "C" void on_stop_signal(int sig) {
  const int fd = g_signal_fd.load();
  if (fd < 0) return;
  int none = 0;
  g_stop.compare_exchange_strong(none, sig);
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t w = ::write(fd, &byte, 1);
  errno = saved;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The stop signals hold_stop_signals blocked (those the caller had not blocked itself), and
// whether it holds them; touched on the main thread only.
sigset_t g_held;
bool g_holding = false;

// Lets the held stop signals through on the calling thread: one that came meanwhile is handled
// before this returns.
void release_held_signals() {
  if (!g_holding) return;
  g_holding = false;
  pthread_sigmask(SIG_UNBLOCK, &g_held, nullptr);
}

// A pipe whose ends are closed on exec and whose write end never blocks.
bool make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  return true;
}

// Waits until fd is ready for `events` or the run aborts; false on the abort.
Result<bool> wait_ready(int fd, short events, const Scheduler& s) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {s.abort_fd(), POLLIN, 0}};
    const int ready = ::poll(p, s.abort_fd() >= 0 ? 2 : 1, -1);
    if (s.aborted()) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("cannot wait for data: ") + std::strerror(errno)};
    }
    if (p[0].revents != 0) return true;
  }
}

}  // namespace

void name_thread(const char* name) {
  char shown[16] = {};
  std::strncpy(shown, name, sizeof shown - 1);
  pthread_setname_np(pthread_self(), shown);
}

Scheduler::Scheduler() {
  if (!make_pipe(abort_pipe_)) abort_pipe_[0] = abort_pipe_[1] = -1;
}

Scheduler::~Scheduler() {
  abort();
  join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_waking_ = true;
    woken_.notify_all();
  }
  if (waker_.joinable()) waker_.join();
  if (catching_) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // A sealed run's output is in place and its status decided: a stop signal until the
    // process exits changes neither.
    sa.sa_handler = g_stop.load() == kSealed ? SIG_IGN : SIG_DFL;
    for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
    sa.sa_handler = SIG_IGN;  // a wake that comes late is not the realtime signal's end of the process
    sigaction(wake_signal(), &sa, nullptr);
    g_stop = 0;
    const int fd = g_signal_fd.exchange(-1);
    const unsigned char quit = 0;  // not a signal: the watcher's end
    [[maybe_unused]] const ssize_t w = ::write(fd, &quit, 1);
    if (signal_watcher_.joinable()) signal_watcher_.join();
    ::close(fd);
    // A stop signal's abort on the watcher may have started the waker after the join above (the
    // stages ended on the abort pipe before it took the lock); it finds stop_waking_ set.
    if (waker_.joinable()) waker_.join();
  }
  for (int fd : abort_pipe_)
    if (fd >= 0) ::close(fd);
}

void hold_stop_signals() {
  sigset_t stop, before;
  sigemptyset(&stop);
  for (int sig : kStopSignals) sigaddset(&stop, sig);
  if (pthread_sigmask(SIG_BLOCK, &stop, &before) != 0) return;
  sigemptyset(&g_held);
  for (int sig : kStopSignals)
    if (sigismember(&before, sig) != 1) sigaddset(&g_held, sig);
  g_holding = true;
}

void Scheduler::catch_signals() {
  int fds[2];
  if (catching_) return;
  if (!make_pipe(fds)) {
    release_held_signals();  // not caught: a signal that came meanwhile has its default action
    return;
  }
  catching_ = true;
  main_ = pthread_self();
  g_stop = 0;
  g_signal_fd = fds[1];
  signal_watcher_ = std::thread([this, in = fds[0]] {
    name_thread("vornel-signal");
    for (;;) {
      unsigned char sig = 0;
      const ssize_t r = ::read(in, &sig, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || sig == 0) break;
      abort();
    }
    ::close(in);
  });
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns, and the run stops
  // Ctrl-C, kill, a closed terminal, Ctrl-\ and a reader of the output that went away all end
  // the run the same way: it stops, cleans up and exits 128 + the signal.
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_wake_signal;
  sigaction(wake_signal(), &sa, nullptr);
  // A stop signal held since the command started is handled here, and aborts the run at once.
  // The watcher above keeps it blocked; the stages, started later, do not.
  release_held_signals();
}

void Scheduler::start(const char* name, std::function<Status()> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stage& stage = stages_.emplace_back();
  stage.thread = std::thread([this, &stage, name = std::string(name), body = std::move(body)] {
    name_thread(name.c_str());
    Status done = body();
    if (!done) fail(name, kFailed, done.error());
    std::lock_guard<std::mutex> ended(mutex_);
    stage.done = true;  // from here on no wake signal is sent to it
  });
}

void Scheduler::join() {
  for (;;) {
    std::thread* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stages_.empty()) return;
      next = &stages_.front().thread;
    }
    next->join();
    std::lock_guard<std::mutex> lock(mutex_);
    stages_.pop_front();
  }
}

Scheduler::Blocking::Blocking(Scheduler& s) : s_(s) { s_.main_blocking_.fetch_add(1); }
Scheduler::Blocking::~Blocking() { s_.main_blocking_.fetch_sub(1); }

void Scheduler::wake_blocked() {
  name_thread("vornel-wake");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_waking_) {
    for (Stage& stage : stages_)
      if (!stage.done) pthread_kill(stage.thread.native_handle(), wake_signal());
    if (main_blocking_.load() > 0) pthread_kill(main_, wake_signal());
    woken_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool Scheduler::seal() {
  if (!catching_) return !aborted();
  int none = 0;
  return g_stop.compare_exchange_strong(none, kSealed) && !aborted();
}

int Scheduler::signal() const {
  if (!catching_) return 0;
  const int v = g_stop.load();
  return v > 0 ? v : 0;
}

void Scheduler::fail(const std::string& stage, int status, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_ && signal() == 0) failure_ = Failure{stage, status, message};
  }
  abort();
}

void Scheduler::abort() {
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  if (abort_pipe_[1] >= 0) {
    const unsigned char byte = 1;
    [[maybe_unused]] const ssize_t w = ::write(abort_pipe_[1], &byte, 1);
  }
  // Woken under the lock, so that a queue cannot be unwatched and destroyed while it is being
  // woken (a stop signal's abort runs on its own thread). Nothing takes this lock while it holds
  // a queue's.
  std::lock_guard<std::mutex> lock(mutex_);
  for (Waitable* w : waitables_) w->wake();
  // A stage (or the opening on the main thread) blocked in a read or a write of a FIFO, a
  // stalled pipe or a device is woken by a signal, again and again until it has ended.
  if (catching_ && !waker_.joinable()) waker_ = std::thread([this] { wake_blocked(); });
}

void Scheduler::watch(Waitable* w) {
  std::lock_guard<std::mutex> lock(mutex_);
  waitables_.push_back(w);
}

void Scheduler::unwatch(Waitable* w) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(waitables_, w);
}

std::optional<Failure> Scheduler::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

int Scheduler::exit_status() const {
  if (const int sig = signal(); sig != 0) return 128 + sig;
  if (std::optional<Failure> f = failure()) return f->status;
  return 0;
}

int interrupt_check(void* scheduler) { return static_cast<const Scheduler*>(scheduler)->aborted() ? 1 : 0; }

Result<size_t> read_full(int fd, void* buf, size_t n, const Scheduler& s) {
  size_t got = 0;
  while (got < n) {
    Result<bool> ready = wait_ready(fd, POLLIN, s);
    if (!ready) return Error{ready.error()};
    if (!*ready) return got;
    const ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{std::string("cannot read standard input: ") + std::strerror(errno)};
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

Status write_full(int fd, const void* buf, size_t n, const Scheduler& s) {
  size_t done = 0;
  while (done < n) {
    Result<bool> ready = wait_ready(fd, POLLOUT, s);
    if (!ready) return Error{ready.error()};
    if (!*ready) return Error{"stopped"};
    const ssize_t w = ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{std::string("cannot write standard output: ") + std::strerror(errno)};
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

}  // namespace vornel::cli::sched
