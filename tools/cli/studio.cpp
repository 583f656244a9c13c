#include "studio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vornel::cli {
namespace fs = std::filesystem;
using vornel::host::Error;
using vornel::host::Result;

namespace {

constexpr size_t kRequestLimit = 16 * 1024;  // request line and headers
constexpr int kConnectionLimit = 32;         // at once; more wait in the listen queue
constexpr int kReadSeconds = 10;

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

std::string response(int status, const char* reason, const std::string& type, const std::string& body, bool head,
                     const char* extra = "") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n" + extra +
                  "\r\n";
  if (!head) r += body;
  return r;
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void serve_connection(int fd, const PageFiles& page) {
  timeval timeout{kReadSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kRequestLimit) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  if (!request.empty()) send_all(fd, answer(page, request));
  ::close(fd);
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
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in.good() && !in.eof()) return Error{"cannot read " + it->path().string()};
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
  if (method.empty() || target.empty() || version.rfind("HTTP/", 0) != 0)
    return response(400, "Bad Request", text, "bad request\n", false);
  const bool head = method == "HEAD";
  if (method != "GET" && !head)
    return response(405, "Method Not Allowed", text, "only GET and HEAD\n", false, "Allow: GET, HEAD\r\n");
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path == "/") path = "/index.html";
  const auto it = page.files.find(path);
  if (it == page.files.end()) return response(404, "Not Found", text, "not found\n", head);
  return response(200, "OK", it->second.type, it->second.body, head);
}

std::string default_page_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path dir = self.parent_path();
    for (const fs::path& candidate : {dir / "web-page", dir.parent_path() / "share/vornel/web"})
      if (fs::exists(candidate / "index.html", ec)) return candidate.string();
  }
  return "web-page";
}

int cmd_studio(const Args& args) {
  const Result<Options> parsed = parse_options(args, {{"port", "page"}, {}, {}});
  if (!parsed) {
    std::fprintf(stderr, "vornel studio: %s\n", parsed.error().c_str());
    return 2;
  }
  const Options& o = *parsed;
  if (o.flag("help")) {
    std::printf(
        "vornel studio [--port N] [--page DIR]\n"
        "Serves the designer page on 127.0.0.1 (only there) and prints its address; the port is picked\n"
        "when --port is not given (or is 0). It serves the page's own files, read once at the start,\n"
        "and nothing else. Ctrl-C stops it.\n");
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
  const std::string dir = o.last("page") ? *o.last("page") : default_page_dir();
  Result<PageFiles> read = read_page(dir);
  if (!read) {
    std::fprintf(stderr, "vornel studio: %s\n", read.error().c_str());
    return 1;
  }
  // Shared with the connections' threads, which may outlive this function's return.
  const auto page = std::make_shared<const PageFiles>(std::move(*read));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "vornel studio: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
    ::close(listener);
    return 1;
  }
  std::printf("vornel studio: http://127.0.0.1:%d/ (the page from %s; Ctrl-C stops)\n", ntohs(address.sin_port),
              dir.c_str());
  std::fflush(stdout);

  static std::atomic<int> open_connections{0};
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::fprintf(stderr, "vornel studio: cannot accept: %s\n", std::strerror(errno));
      ::close(listener);
      return 1;
    }
    if (open_connections.load() >= kConnectionLimit) {
      serve_connection(fd, *page);  // served here; the next accept waits for it
      continue;
    }
    ++open_connections;
    std::thread([fd, page] {
      serve_connection(fd, *page);
      --open_connections;
    }).detach();
  }
}

}  // namespace vornel::cli
