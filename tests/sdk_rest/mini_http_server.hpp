#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for wire tests of the REST client:
// it answers each request with the next scripted response (then the last
// one again), closes the connection after every answer, and records the
// request line and headers it received. A response may be held back: the
// server then waits that long first (or until answer_held_in() says), and
// answers nothing to a client that hangs up meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nolu::test {

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::chrono::milliseconds hold{0};  // how long the answer is held back
};

struct ReceivedRequest {
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-cased names
};

class MiniHttpServer {
 public:
  explicit MiniHttpServer(std::vector<ScriptedResponse> script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~MiniHttpServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }

  MiniHttpServer(const MiniHttpServer&) = delete;
  MiniHttpServer& operator=(const MiniHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  [[nodiscard]] std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The answer held back now goes `from_now` from now, unless its hold ends
  // sooner.
  void answer_held_in(std::chrono::milliseconds from_now) {
    answer_at_.store((std::chrono::steady_clock::now() + from_now).time_since_epoch().count());
  }
  // Clients that hung up while their answer was held back.
  [[nodiscard]] int hung_up_while_held() const {
    std::lock_guard lock(mu_);
    return hung_up_while_held_;
  }
  // Requests the server is done with: answered, or hung up on while held.
  [[nodiscard]] int settled() const {
    std::lock_guard lock(mu_);
    return settled_;
  }

 private:
  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  void serve() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;  // closed by the destructor
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      ReceivedRequest request = parse(data);
      ScriptedResponse response;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        std::size_t k = std::min(requests_.size() - 1, script_.size() - 1);
        response = script_[k];
      }
      if (response.hold.count() > 0 && hangs_up_within(fd, response.hold)) {
        std::lock_guard lock(mu_);
        ++hung_up_while_held_;
        ++settled_;
        ::close(fd);
        continue;
      }
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(response.body.size()) + "\r\n\r\n" + response.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      ++settled_;
    }
  }

  // Whether the peer closes its end of `fd` within `hold` (or before the
  // time answer_held_in() set), looking at that time every few milliseconds.
  bool hangs_up_within(int fd, std::chrono::milliseconds hold) {
    using Clock = std::chrono::steady_clock;
    const auto held_until = Clock::now() + hold;
    for (;;) {
      const auto until = std::min(held_until, Clock::time_point(Clock::duration(answer_at_.load())));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 5))) <= 0) continue;
      char byte = 0;
      if (::recv(fd, &byte, 1, 0) <= 0) return true;
    }
  }

  static ReceivedRequest parse(const std::string& data) {
    ReceivedRequest r;
    std::size_t line_end = data.find("\r\n");
    std::string line = data.substr(0, line_end);
    std::size_t a = line.find(' ');
    std::size_t b = line.rfind(' ');
    if (a != std::string::npos && b > a) r.target = line.substr(a + 1, b - a - 1);
    std::size_t pos = line_end == std::string::npos ? data.size() : line_end + 2;
    while (pos < data.size()) {
      std::size_t end = data.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      std::string header = data.substr(pos, end - pos);
      std::size_t colon = header.find(':');
      if (colon != std::string::npos) {
        std::string name = header.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
      }
      pos = end + 2;
    }
    return r;
  }

  std::vector<ScriptedResponse> script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  int hung_up_while_held_ = 0;
  int settled_ = 0;
  std::atomic<std::chrono::steady_clock::rep> answer_at_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

}  // namespace nolu::test
