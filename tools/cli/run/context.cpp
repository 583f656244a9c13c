// SPDX-License-Identifier: MIT
// What the stages share: the report, the progress, and the trimming window.
#include <algorithm>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/stages.h"

namespace vornel::cli::stage {

// The CPUs this process may run on: its affinity mask (taskset, a batch scheduler's
// allocation), not every CPU of the machine.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The bands a frame of this size is filtered in: past a point more bands only stall on memory
// together. Measured here (15 cores, raw output, the low-pass): 1080p took 1.96, 1.40, 1.34,
// 1.26 and 1.39 s with 1, 2, 4, 8 and 15 threads, 2160p 3.52, 2.39, 1.82, 1.78 and 1.89 s. So
// about 4 bands at 1080p and 8 at 2160p, growing with the square root of the pixel count,
// and never more than the CPUs this process may use.
int default_bands(int width, int height) {
  const double megapixels = static_cast<double>(width) * height / 1e6;
  const int knee = static_cast<int>(std::lround(4 * std::sqrt(megapixels / 2.0736)));
  return std::max(1, std::min(knee, usable_cpus()));
}

// The decoder's threads unless --codec-threads says. libavcodec's own choice takes a frame
// thread a CPU (16 here), which made whole runs slower. Measured here (15 cores, 10 s of 1080p and 5 s of 2160p H.264, trails,
// raw output, medians of 3): 1080p took 0.92, 0.76, 0.74, 0.74 s with 3, 4, 5 and 6 threads
// and 1.41 s with libavcodec's choice; 2160p 1.64, 1.50, 1.36, 1.44, 1.45 s with 4 to 8 and
// 1.80 s with libavcodec's. More than that competes with the bands and the conversions for the
// CPUs, and an encoder takes its own threads beside them, so the decoder gets what the pool and
// the encoder leave, but two where it can: on two CPUs (taskset -c 0,1, raw output, trails,
// medians of 3 on a shared machine) one decoder thread took 1.40 s and two 1.32 s; with libx264
// both took 8.8 s.
ThreadBudget thread_budget(int width, int height, int threads_given, bool encoded) {
  ThreadBudget b;
  b.cpus = usable_cpus();
  b.pool = threads_given > 0 ? threads_given : default_bands(width, height);
  const int encoder = encoded ? b.cpus / 2 : 0;
  b.decoder = std::clamp(b.cpus - b.pool - encoder, std::min(2, b.cpus), kDecoderThreads);
  return b;
}

void Report::note(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    summary_.last_message = text;
  }
  std::fprintf(stderr, "vornel: %s\n", text.c_str());
}

void Report::notice(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    summary_.notices.push_back(text);
  }
  if (!quiet_) note(text);
}

void Report::fate(int index, const AVCodecParameters* par, const std::string& fate) {
  const char* type = av_get_media_type_string(par->codec_type);
  std::lock_guard<std::mutex> lock(mutex_);
  summary_.streams.push_back({index, type ? type : "data", avcodec_get_name(par->codec_id), fate});
}

Report& report() {
  static Report r;
  return r;
}

void Progress::send(const std::string& text) {
  if (fd < 0) return;
  // A reader that went away: the write fails with EPIPE, and the SIGPIPE it raises (for this
  // thread) is taken here rather than stopping the run.
  sigset_t pipe_signal, saved;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  size_t done = 0;
  std::string failed;
  while (done < text.size() && failed.empty()) {
    if (sched != nullptr) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {sched->abort_fd(), POLLIN, 0}};
      const int ready = ::poll(p, sched->abort_fd() >= 0 ? 2 : 1, -1);
      if (sched->aborted()) break;
      if (ready < 0) {
        if (errno != EINTR) failed = std::strerror(errno);
        continue;
      }
    }
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = errno == EPIPE ? std::string("its reader went away") : std::strerror(errno);
      if (errno == EPIPE && !was_pending) {
        const timespec now{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &now);
      }
      break;
    }
    done += static_cast<size_t>(w);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (failed.empty()) return;
  if (owned) ::close(fd);
  fd = -1;
  report().note("--progress: " + failed + "; the run goes on without progress");
}

void Progress::block(long frames, double seconds_done, bool end) {
  if (fd < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!end && now - last_block_ < std::chrono::milliseconds(500)) return;
  last_block_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double done = std::max(0.0, seconds_done - start_time);
  const int64_t us = static_cast<int64_t>(std::llround(done * 1e6));
  char text[512];
  const int n = std::snprintf(
      text, sizeof text,
      "frame=%ld\nfps=%.2f\nout_time_us=%lld\nout_time_ms=%lld\nout_time=%02lld:%02lld:%02lld.%06lld\n"
      "dup_frames=0\ndrop_frames=0\nspeed=%.3gx\nprogress=%s\n",
      frames, frames / std::max(elapsed, 1e-9), static_cast<long long>(us), static_cast<long long>(us),
      static_cast<long long>(us / 3600000000), static_cast<long long>(us / 60000000 % 60),
      static_cast<long long>(us / 1000000 % 60), static_cast<long long>(us % 1000000), done / std::max(elapsed, 1e-9),
      end ? "end" : "continue");
  if (n > 0) send(std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1)));
}

void Progress::update(long frames, double seconds_done) {
  block(frames, seconds_done, false);
  if (!shown) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double fps = frames / std::max(elapsed, 1e-9);
  if (duration > 0 && seconds_done > 0) {
    const double fraction = std::clamp((seconds_done - start_time) / duration, 0.0, 1.0);
    const double eta = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
    std::fprintf(stderr, "\rframe %ld  %.1f fps  %3.0f%%  ETA %.0fs   ", frames, fps, 100 * fraction, eta);
  } else {
    std::fprintf(stderr, "\rframe %ld  %.1f fps   ", frames, fps);
  }
}

void Progress::finish(long frames, double seconds_done) {
  block(frames, seconds_done, true);
  if (shown) std::fprintf(stderr, "\n");
}

Progress::~Progress() {
  if (fd >= 0 && owned) ::close(fd);
}

Result<int> open_progress(const std::string& path, const Scheduler& sched) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    // A FIFO without a reader yet: wait for one, or for the abort.
    if (errno != ENXIO && errno != EINTR)
      return Error{"--progress: cannot write " + path + ": " + std::strerror(errno)};
    pollfd p = {sched.abort_fd(), POLLIN, 0};
    ::poll(&p, sched.abort_fd() >= 0 ? 1 : 0, 50);
    if (sched.aborted()) return Error{"--progress: stopped while " + path + " waited for its reader"};
  }
}

bool Context::trimmed() const { return s.start > 0 || std::isfinite(s.duration); }

int Context::window(int64_t ts, AVRational tb) const {
  if (!trimmed() || ts == AV_NOPTS_VALUE) return 0;
  const int64_t us = av_rescale_q(ts, tb, AVRational{1, AV_TIME_BASE});
  if (us < from_us) return -1;
  return us >= to_us ? 1 : 0;
}

Status Context::damaged(const std::string& what) {
  if (s.strict) return Error{what + " in " + s.in + " (--strict)"};
  if (damaged_packets++ == 0) report().notice(what + "; it is skipped, and so is any other damaged packet");
  return {};
}

Status open_recoder(Recoded& r, AVStream* ist, AVCodecID to) {
  r.in = ist;
  const AVCodec* dec = avcodec_find_decoder(ist->codecpar->codec_id);
  r.encoder_codec = avcodec_find_encoder(to);
  if (dec == nullptr || r.encoder_codec == nullptr) return Error{"no decoder or encoder"};
  r.decoder.reset(avcodec_alloc_context3(dec));
  r.encoder.reset(avcodec_alloc_context3(r.encoder_codec));
  if (!r.decoder || !r.encoder) return Error{"out of memory"};
  int ret = avcodec_parameters_to_context(r.decoder.get(), ist->codecpar);
  if (ret < 0) return Error{"cannot decode it: " + error_text(ret)};
  r.decoder->pkt_timebase = ist->time_base;
  if ((ret = avcodec_open2(r.decoder.get(), dec, nullptr)) < 0) return Error{"cannot decode it: " + error_text(ret)};
  return {};
}

Result<AVStream*> add_encoded_stream(AVFormatContext* octx, const AVCodecContext* e, AVRational time_base) {
  AVStream* st = avformat_new_stream(octx, nullptr);
  if (st == nullptr) return Error{"out of memory"};
  if (const int ret = avcodec_parameters_from_context(st->codecpar, e); ret < 0)
    return Error{"cannot encode it: " + error_text(ret)};
  st->time_base = time_base;
  return st;
}

}  // namespace vornel::cli::stage
