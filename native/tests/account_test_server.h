/*
 * Runs a blocking HTTP/1.1 server on a kernel-chosen loopback port, serving one connection at a
 * time on a thread started by the constructor. Each request head is parsed into a ReceivedRequest
 * and appended under the mutex to the list that requests() copies out. The request is then passed
 * to the handler, whose returned bytes are sent unchanged before the connection is closed. A byte
 * the destructor writes to the stop pipe wakes every poll, so the serve loop returns and the
 * thread can be joined.
 */
#pragma once
// A tiny blocking HTTP/1.1 server on 127.0.0.1 for the account-call tests: one
// connection at a time, every request recorded, every answer scripted as raw bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelvo::testing {

// Lookups below compare names exactly, and handle() stores them lower-cased, so callers must ask
// in lower case.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names lower-cased
  std::string body;

  bool has_header(const std::string& name) const {
    for (const auto& h : headers)
      if (h.first == name) return true;
    return false;
  }
  // Returns the first match, or an empty string when absent, which looks the same as a header sent
  // empty; has_header tells the two apart.
  std::string header(const std::string& name) const {
    for (const auto& h : headers)
      if (h.first == name) return h.second;
    return {};
  }
};

// A whole response with Content-Length and Connection: close.
inline std::string http_response(int status, const std::string& reason, const std::string& body,
                                 const std::vector<std::string>& headers = {"Content-Type: application/json"}) {
  // For status 200, reason OK and body {} this gives a status line of HTTP/1.1 200 OK, then the
  // headers, then Content-Length: 2.
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

// What a handler answers to make the server hold the connection open, silent, until it stops.
inline const std::string kHang = "\x01hang";

class LoopbackServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port; getsockname below reads back the one it chose, for
    // port() and origin().
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("loopback server: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The pipe must exist before the thread starts, because serve() polls its read end from the
    // first wait.
    if (::pipe(stop_) != 0) throw std::runtime_error("loopback server: no pipe");
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    // Joined before the descriptors are closed, so the thread never polls a closed or reused
    // descriptor.
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }
  std::string origin(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

  // Returns a copy taken under the lock, so a test can read it while the server thread keeps
  // appending.
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false once the server is stopping.
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (n < 0) continue;
      // The stop pipe is checked first, so stopping wins even when the socket is readable too.
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  void serve() {
    for (;;) {
      if (!wait_readable(fd_)) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      bool go_on = handle(c);
      ::close(c);
      // handle() answers false only when the server is stopping.
      if (!go_on) return;
    }
  }

  bool handle(int c) {
    std::string in;
    char buf[4096];
    size_t head_end;
    // Reads until the blank line that ends the head; a peer that closes earlier leaves nothing
    // recorded.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(c)) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return true;
      in.append(buf, n);
    }
    ReceivedRequest req;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and last space, so GET /a b HTTP/1.1 gives the target /a
    // b.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t content_length = 0;
    // A head made only of the request line has no header lines to walk.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
    req.body = in.substr(head_end + 4);
    // Reads until Content-Length bytes have arrived; if the peer closes first, the short body is
    // still recorded.
    while (req.body.size() < content_length) {
      if (!wait_readable(c)) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, n);
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so requests() shows the request even when the handler
      // makes the connection hang.
      requests_.push_back(req);
    }
    std::string out = handler_(req);
    if (out == kHang) {
      pollfd p{stop_[0], POLLIN, 0};
      ::poll(&p, 1, -1);
      // False ends serve(), since by now the stop pipe has fired.
      return false;
    }
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test
      // process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  // Read end and write end of the stop pipe.
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace zelvo::testing
