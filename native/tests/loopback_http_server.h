#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the native HTTP tests: one thread per
// connection, every request recorded, answers from a handler. A handler answers
// with a structured response (Connection: close, optional delay), with raw bytes
// sent exactly as given (malformed or cut-off answers), or with kHang to keep the
// connection open and silent until the server stops.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::testing {

// The few socket calls that differ between the systems.
namespace loopback_net {
#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNone = INVALID_SOCKET;
constexpr int kNoSignal = 0;
inline void close_socket(Socket s) { ::closesocket(s); }
inline int poll_sockets(pollfd* p, unsigned n, int timeout_ms) { return ::WSAPoll(p, n, timeout_ms); }
inline void start() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
// A loopback datagram socket that becomes readable, for good, once fired.
class StopSignal {
 public:
  StopSignal() {
    start();  // a member: made before the server's own constructor runs
    s_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s_ == kNone || ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("loopback server: no stop signal");
  }
  ~StopSignal() { close_socket(s_); }
  Socket watch() const { return s_; }
  void fire() {
    sockaddr_in addr{};
    int len = sizeof addr;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::sendto(s_, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), len);
  }

 private:
  Socket s_;
};
#else
using Socket = int;
constexpr Socket kNone = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
inline void close_socket(Socket s) { ::close(s); }
inline int poll_sockets(pollfd* p, unsigned n, int timeout_ms) { return ::poll(p, n, timeout_ms); }
inline void start() {}
// A pipe that is never drained: readable, for good, once fired.
class StopSignal {
 public:
  StopSignal() {
    if (::pipe(p_) != 0) throw std::runtime_error("loopback server: no pipe");
  }
  ~StopSignal() {
    ::close(p_[0]);
    ::close(p_[1]);
  }
  Socket watch() const { return p_[0]; }
  void fire() {
    char c = 0;
    (void)!::write(p_[1], &c, 1);
  }

 private:
  int p_[2] = {-1, -1};
};
#endif
}  // namespace loopback_net

struct LoopbackRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names lower-cased
  std::string body;

  bool has_header(const std::string& name) const { return find(name) != nullptr; }
  // The first value of `name`, empty when absent.
  std::string header(const std::string& name) const {
    const std::string* v = find(name);
    return v ? *v : std::string();
  }

 private:
  const std::string* find(const std::string& name) const {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& h : headers)
      if (h.first == n) return &h.second;
    return nullptr;
  }
};

struct LoopbackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delay_ms = 0;  // before anything is answered
};

// What a handler answers: a structured response, raw bytes, or a hang.
class LoopbackAnswer {
 public:
  LoopbackAnswer(LoopbackResponse response) : what_(std::move(response)) {}
  LoopbackAnswer(std::string raw_bytes) : what_(std::move(raw_bytes)) {}
  static LoopbackAnswer hang() { return LoopbackAnswer(Hang{}); }

  const LoopbackResponse* response() const { return std::get_if<LoopbackResponse>(&what_); }
  const std::string* raw() const { return std::get_if<std::string>(&what_); }
  bool hangs() const { return std::holds_alternative<Hang>(what_); }

 private:
  struct Hang {};
  explicit LoopbackAnswer(Hang h) : what_(h) {}
  std::variant<LoopbackResponse, std::string, Hang> what_;
};

// Holds the connection open, silent, until the server stops.
inline const LoopbackAnswer kHang = LoopbackAnswer::hang();

// A whole raw response with Content-Length and Connection: close, for answers whose
// reason phrase or header lines matter.
inline std::string http_response(int status, const std::string& reason, const std::string& body,
                                 const std::vector<std::string>& headers = {"Content-Type: application/json"}) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

class LoopbackHttpServer {
 public:
  using Handler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    loopback_net::start();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("loopback server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The stop signal stays up, so every waiting thread wakes on it.
  ~LoopbackHttpServer() {
    stop_.fire();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    loopback_net::close_socket(fd_);
  }

  int port() const { return port_; }
  std::string origin(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

  std::vector<LoopbackRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits up to `timeout_ms` (-1: forever) for `fd` to be readable (-1: for nothing);
  // false once the server is stopping.
  bool wait(loopback_net::Socket fd, int timeout_ms = -1) {
    pollfd p[2] = {{stop_.watch(), POLLIN, 0}, {fd, POLLIN, 0}};
    while (loopback_net::poll_sockets(p, fd == loopback_net::kNone ? 1 : 2, timeout_ms) < 0) {
    }
    return p[0].revents == 0;
  }

  void accept_loop() {
    for (;;) {
      if (!wait(fd_)) return;
      loopback_net::Socket client = ::accept(fd_, nullptr, nullptr);
      if (client == loopback_net::kNone) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] {
        serve(client);
        loopback_net::close_socket(client);
      });
    }
  }

  // Reads one request, records it, answers it. Reads are large: under wine every
  // socket call is slow, and a 16 MB upload read 4 KB at a time outlasts its time-out.
  void serve(loopback_net::Socket client) {
    std::string data;
    std::vector<char> buffer(256u << 10);
    char* buf = buffer.data();
    const int buf_size = static_cast<int>(buffer.size());
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait(client)) return;
      auto n = ::recv(client, buf, buf_size, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    LoopbackRequest req;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      pos = end + 2;
    }
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      if (!wait(client)) return;
      auto n = ::recv(client, buf, buf_size, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    LoopbackAnswer answer = handler_(req);
    if (answer.hangs()) {
      wait(loopback_net::kNone);
      return;
    }
    std::string out;
    if (const std::string* raw = answer.raw()) {
      out = *raw;
    } else {
      const LoopbackResponse& res = *answer.response();
      if (res.delay_ms > 0) wait(loopback_net::kNone, res.delay_ms);  // cut short when the server stops
      out = "HTTP/1.1 " + std::to_string(res.status) + " Status\r\n";
      for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
      if (req.method != "HEAD") out += res.body;
    }
    size_t sent = 0;
    while (sent < out.size()) {
      auto n = ::send(client, out.data() + sent, static_cast<int>(out.size() - sent), loopback_net::kNoSignal);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  loopback_net::Socket fd_ = loopback_net::kNone;
  int port_ = 0;
  loopback_net::StopSignal stop_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<LoopbackRequest> requests_;
};

}  // namespace zelvo::testing
