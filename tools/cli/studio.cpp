// SPDX-License-Identifier: MIT
#include "studio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>
#include <vector>

namespace vornel::cli {
namespace fs = std::filesystem;
using vornel::host::Error;
using vornel::host::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Serves a folder of files over HTTP from memory, with one thread looping around poll. cmd_studio
// checks the options, loads the folder with read_page, opens the loopback listener and hands both
// to serve, which runs until waiting or accepting fails. Each client is a Connection that
// read_some fills, answer turns into a reply and write_some sends; it is then closed, so one
// connection carries one request. The file map does not change once serving starts, so answering
// reads no disk.
constexpr size_t kRequestLimit = 16 * 1024;  // request line and headers
constexpr size_t kConnectionLimit = 512;     // open at once; a new one closes the longest-open one
constexpr long kDefaultDeadlineSeconds = 10;

// The match is case-sensitive, so ".HTML" falls through to plain text, as does an unknown or
// missing extension. The type matters because response() sends nosniff, which stops the browser
// from guessing a better one: a module script sent as plain text would be refused.
std::string content_type(const fs::path& p) {
  const std::string e = p.extension().string();
  if (e == ".html") return "text/html; charset=utf-8";
  if (e == ".js") return "text/javascript; charset=utf-8";
  if (e == ".css") return "text/css; charset=utf-8";
  if (e == ".png") return "image/png";
  if (e == ".svg") return "image/svg+xml";
  if (e == ".json") return "application/json";
  if (e == ".wasm") return "application/wasm";
  return "text/plain; charset=utf-8";
}

// Every answer makes the page cross-origin isolated (it loads nothing from elsewhere), which
// the filter core's build with threads needs for its shared memory.
std::string response(int status, const char* reason, const std::string& type, const std::string& body, bool head,
                     const char* extra = "") {
  // Content-Length is the body's size even for HEAD, which reports what GET would send while
  // leaving the body out. An extra header must bring its own line end, since the blank line that
  // closes the headers follows it directly.
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n" +
                  "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n" + extra +
                  "\r\n";
  if (!head) r += body;
  return r;
}

// One client: its request as far as it has come, then the answer as far as it has gone. The
// whole exchange has one deadline from the connection's start; every socket is non-blocking,
// so a slow or idle client holds nothing but its own entry.
struct Connection {
  // Owned by the entry, but with no destructor to close it: entries have to leave the list through
  // close_one in serve, or the descriptor leaks.
  int fd;
  Clock::time_point deadline;
  std::string request;
  std::string reply;
  size_t sent = 0;
  bool answering = false;
};

// Reads what the client has sent; false when the connection is over (closed by the peer or
// failed). A complete request, or one past the limit, gets its answer.
bool read_some(Connection& c, const PageFiles& page) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more to read for now is not a failure: true keeps the entry, and the next poll
    // reports when more has come.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    c.request.append(buffer, static_cast<size_t>(n));
    // The search covers all the text so far, so a blank line split between two reads is still
    // found. The limit is tested after appending, so the text can pass it by a part of one buffer:
    // 16383 bytes held plus a read of 4096 gives 20479.
    if (c.request.find("\r\n\r\n") != std::string::npos || c.request.size() >= kRequestLimit) {
      c.reply = answer(page, c.request);
      c.answering = true;
      return true;
    }
  }
}

// Sends what the socket takes; false when the answer is all sent or the connection failed.
bool write_some(Connection& c) {
  while (c.sent < c.reply.size()) {
    // MSG_NOSIGNAL turns a send to a client that has gone into an EPIPE error; without it SIGPIPE
    // would by default end the whole server. A partial send is normal, and c.sent keeps the place
    // for the next round.
    const ssize_t n = ::send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    c.sent += static_cast<size_t>(n);
  }
  return false;
}

// A client that has not finished its request by the deadline is told so, as far as its
// socket takes it at once.
void time_out(const Connection& c) {
  // Once an answer has begun, a second status line would land inside its body, and a client that
  // sent nothing has no request to answer. Both are closed without a word.
  if (c.answering || c.request.empty()) return;
  const std::string r = response(408, "Request Timeout", "text/plain; charset=utf-8", "request timeout\n", false);
  (void)!::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Serves the listener's clients until accepting fails for good; the error's text.
std::string serve(int listener, const PageFiles& page, std::chrono::seconds deadline) {
  // All get the same time allowance, so the front entry is the longest open and also the first to
  // expire. A list keeps the iterators in order valid when other entries are erased.
  std::list<Connection> open;  // in the order they came
  std::vector<pollfd> polled;
  std::vector<std::list<Connection>::iterator> order;
  const auto close_one = [&](std::list<Connection>::iterator it) {
    ::close(it->fd);
    return open.erase(it);
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (auto it = open.begin(); it != open.end();) {
      if (it->deadline <= now) {
        time_out(*it);
        it = close_one(it);
      } else {
        ++it;
      }
    }
    // Rebuilt from the list each round: slot 0 is the listener, and slot i belongs to order[i -
    // 1].
    polled.assign(1, pollfd{listener, POLLIN, 0});
    order.clear();
    int wait_ms = 1000;
    for (auto it = open.begin(); it != open.end(); ++it) {
      // Asks for one direction at a time. An idle socket is nearly always writable, so asking for
      // POLLOUT while still reading would make poll return at once, over and over.
      polled.push_back(pollfd{it->fd, static_cast<short>(it->answering ? POLLOUT : POLLIN), 0});
      order.push_back(it);
      // The cast drops the part of a millisecond, so 0.4 ms left becomes 0; the added 1 makes poll
      // sleep past the deadline instead of spinning up to it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->deadline - now).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    if (::poll(polled.data(), polled.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return std::string("cannot wait for clients: ") + std::strerror(errno);
    }
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Connection& c = *order[i - 1];
      // When read_some completes a request, the answer is tried at once without another poll, and
      // a short one often finishes here. False covers both done and failed, as either way the
      // entry is closed. A hang-up alone is left for recv or send to discover.
      const bool go_on = (polled[i].revents & (POLLERR | POLLNVAL)) == 0 &&
                         (c.answering ? write_some(c) : read_some(c, page) && (!c.answering || write_some(c)));
      if (!go_on) close_one(order[i - 1]);
    }
    if ((polled[0].revents & POLLIN) == 0) continue;
    // Takes all waiting clients until accept4 would block, which relies on the listener being
    // non-blocking. It runs after the client loop, so closing the front entry here cannot leave a
    // stale iterator in order that is still to be used.
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (open.size() >= kConnectionLimit) close_one(open.begin());
        open.push_back(Connection{fd, Clock::now() + deadline, {}, {}});
        continue;
      }
      // An aborted connection is one client leaving before it was accepted; the listener itself
      // still works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the longest-open client makes room, or, with none,
        // the next round tries again.
        if (!open.empty()) {
          close_one(open.begin());
        } else {
          // The client not accepted keeps the listener readable, so without this pause poll would
          // return at once and the loop would spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
      }
      return std::string("cannot accept: ") + std::strerror(errno);
    }
  }
}

}  // namespace

Result<PageFiles> read_page(const std::string& dir) {
  PageFiles page;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(dir, ec);
  if (ec || !fs::is_regular_file(root / "index.html", ec))
    return Error{"no designer page in " + dir + " (index.html is missing); build it with make studio"};
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The link test is needed because is_regular_file follows links and would accept one that
    // points to a file. Linked folders are not entered either, which is the iterator's behaviour
    // without the follow option.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in.good() && !in.eof()) return Error{"cannot read " + it->path().string()};
    // Makes the key that answer looks up: js/app.js under the root becomes "/js/app.js", with
    // forward slashes from generic_string.
    std::string path(1, '/');
    path.append(fs::relative(it->path(), root, ec).generic_string());
    page.files[path] = PageFiles::File{content_type(it->path()), body.str()};
  }
  if (ec) return Error{"cannot list " + root.string() + ": " + ec.message()};
  return page;
}

std::string answer(const PageFiles& page, const std::string& request) {
  const size_t line_end = request.find("\r\n");
  std::istringstream line(request.substr(0, line_end));
  std::string method, target, version;
  line >> method >> target >> version;
  const char* text = "text/plain; charset=utf-8";
  // Also catches an empty request line and one cut off before its version. The rfind from position
  // 0 is a prefix test, so any HTTP version passes.
  if (method.empty() || target.empty() || version.rfind("HTTP/", 0) != 0)
    return response(400, "Bad Request", text, "bad request\n", false);
  const bool head = method == "HEAD";
  if (method != "GET" && !head)
    return response(405, "Method Not Allowed", text, "only GET and HEAD\n", false, "Allow: GET, HEAD\r\n");
  // "/app.js?v=2" looks up "/app.js". The rest is compared as sent, with no percent-decoding, so a
  // name with a space sent as %20 is not found.
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path == "/") path = "/index.html";
  // The target is just a key into the map and never becomes a file system path, so "/../x" is
  // simply a name the page does not have.
  const auto it = page.files.find(path);
  if (it == page.files.end()) return response(404, "Not Found", text, "not found\n", head);
  return response(200, "OK", it->second.type, it->second.body, head);
}

std::string default_page_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path dir = self.parent_path();
    // For a command at /opt/bin/vornel this tries /opt/bin/web-page, then /opt/share/vornel/web.
    // If neither has an index.html, the result is a path relative to the current folder.
    for (const fs::path& candidate : {dir / "web-page", dir.parent_path() / "share/vornel/web"})
      if (fs::exists(candidate / "index.html", ec)) return candidate.string();
  }
  return "web-page";
}

// Returns 2 for a bad command line, 1 when the page, the socket or serving fails, and 0 just for
// the help text.
int cmd_studio(const Args& args) {
  const Result<Options> parsed = parse_options(args, {{"port", "page", "deadline"}, {}, {}});
  if (!parsed) {
    std::fprintf(stderr, "vornel studio: %s\n", parsed.error().c_str());
    return 2;
  }
  const Options& o = *parsed;
  if (o.flag("help")) {
    std::printf(
        "vornel studio [--port N] [--page DIR] [--deadline SECONDS]\n"
        "Serves the designer page on 127.0.0.1 (only there) and prints its address; the port is picked\n"
        "when --port is not given (or is 0). It serves the page's own files, read once at the start,\n"
        "and nothing else. Each connection has SECONDS (1 to 600, default 10) for its request and the\n"
        "answer; up to 512 are open at once, and a new one past that closes the longest-open one.\n"
        "Ctrl-C stops it.\n");
    return 0;
  }
  if (!o.positional.empty()) {
    std::fprintf(stderr, "vornel studio: unexpected argument \"%s\"\n", o.positional.front().c_str());
    return 2;
  }
  long port = 0;
  if (const std::string* p = o.last("port")) {
    const Result<long> n = parse_whole(*p, 0, 65535, "--port");
    if (!n) {
      std::fprintf(stderr, "vornel studio: %s\n", n.error().c_str());
      return 2;
    }
    port = *n;
  }
  long deadline = kDefaultDeadlineSeconds;
  if (const std::string* d = o.last("deadline")) {
    const Result<long> n = parse_whole(*d, 1, 600, "--deadline");
    if (!n) {
      std::fprintf(stderr, "vornel studio: %s\n", n.error().c_str());
      return 2;
    }
    deadline = *n;
  }
  const std::string dir = o.last("page") ? *o.last("page") : default_page_dir();
  Result<PageFiles> read = read_page(dir);
  if (!read) {
    std::fprintf(stderr, "vornel studio: %s\n", read.error().c_str());
    return 1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    std::fprintf(stderr, "vornel studio: cannot make a socket: %s\n", std::strerror(errno));
    return 1;
  }
  const int reuse = 1;  // a port the last run left in TIME_WAIT can be taken again
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // With port 0 the system picks a free port at bind, and getsockname writes it back into address
  // for the line printed below. The chain stops at the first call that fails, so errno belongs to
  // that call.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "vornel studio: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
    ::close(listener);
    return 1;
  }
  std::printf("vornel studio: http://127.0.0.1:%d/ (the page from %s; Ctrl-C stops)\n", ntohs(address.sin_port),
              dir.c_str());
  // Output to a pipe or file is buffered, and serve does not return in normal use, so without the
  // flush a program waiting for the address might not see it.
  std::fflush(stdout);

  const std::string failure = serve(listener, *read, std::chrono::seconds(deadline));
  std::fprintf(stderr, "vornel studio: %s\n", failure.c_str());
  ::close(listener);
  return 1;
}

}  // namespace vornel::cli
