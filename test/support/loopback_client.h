#pragma once

// A raw client connection for tests that speak HTTP/1.1 (or anything else) byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace portix::test {

// The body of the first HTTP message in `bytes`, framed by the Content-Length of its header, once
// all of it has arrived; nullopt before that, and for a message without a Content-Length.
inline std::optional<std::string_view> WholeBody(std::string_view bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kField = "\r\nContent-Length: ";
  const size_t at = bytes.substr(0, end + 2).find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  size_t length = 0;
  const char* digits = bytes.data() + at + kField.size();
  if (std::from_chars(digits, bytes.data() + end, length).ec != std::errc()) return std::nullopt;
  if (bytes.size() - end - 4 < length) return std::nullopt;
  return bytes.substr(end + 4, length);
}

// One client connection to a port on loopback: blocking sends, reads bounded in time.
class LoopbackClient {
 public:
  enum class End { kOpen, kEof, kReset };

  // `receive_buffer`, when not 0, bounds the socket's receive buffer (and so the window the
  // server may fill) from the start of the connection.
  explicit LoopbackClient(int port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  bool ok() const { return ok_; }
  // The client's own port.
  int LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  // Makes every later Send leave at once, whatever the server has not acknowledged yet (no
  // Nagle delay), so that bytes sent apart arrive apart.
  bool SendEachAtOnce() {
    const int on = 1;
    return ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  }
  // Ends the client's sending side (a half-close); it can still read.
  bool EndSending() { return ::shutdown(fd_, SHUT_WR) == 0; }
  // Sends `bytes` and the end of the client's input together: held back (corked) until the
  // half-close, they leave in one segment (when they fit in one), so the server finds the end
  // with the bytes, whenever it reads them.
  bool SendAndEnd(std::string_view bytes) {
    const int on = 1;
    return ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0 && Send(bytes) &&
           EndSending();
  }
  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(std::exchange(fd_, -1));
  }

  // Sends every byte; false when the server refused some (a reset or a closed socket).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends `bytes` one piece every `pause` until all are sent (true), the server ends the
  // connection or 3 s have passed (false).
  bool Trickle(std::string_view bytes, size_t piece, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!bytes.empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      const std::string_view now = bytes.substr(0, piece);
      if (!Send(now)) return false;
      bytes.remove_prefix(now.size());
      std::this_thread::sleep_for(pause);
      if (PeerEnded()) return false;
    }
    return true;
  }
  // Reads until `needle` has arrived (true), the peer ended the connection or `wait` passed.
  bool ReadUntil(std::string_view needle,
                 std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got_.find(needle) == std::string::npos) {
      if (end_ != End::kOpen || !ReadSome(until)) return false;
    }
    return true;
  }
  // Reads until `size` bytes in all have arrived (true), the peer ended the connection or `wait`
  // passed.
  bool ReadAtLeast(size_t size, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got_.size() < size) {
      if (end_ != End::kOpen || !ReadSome(until)) return false;
    }
    return true;
  }
  // Reads until the peer ends the connection or `wait` passes, pausing `pause` after each
  // read; how it ended.
  End ReadToEnd(std::chrono::milliseconds wait = std::chrono::seconds(5),
                std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (end_ == End::kOpen && ReadSome(until)) std::this_thread::sleep_for(pause);
    return end_;
  }
  // Reads until the first answer has arrived whole (see WholeBody) and takes it from what was
  // read: its body, or nullopt when it did not arrive whole within `wait`.
  std::optional<std::string> ReadAnswer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::optional<std::string_view> body;
    while (!(body = WholeBody(got_))) {
      if (end_ != End::kOpen || !ReadSome(until)) return std::nullopt;
    }
    std::string taken(*body);
    got_.erase(0, static_cast<size_t>(body->data() - got_.data()) + body->size());
    return taken;
  }
  const std::string& got() const { return got_; }
  std::string Take() { return std::exchange(got_, std::string()); }
  // The peer ended the connection (seen by a read).
  bool closed() const { return end_ != End::kOpen; }

 private:
  // One read; false when `until` passed first.
  bool ReadSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      got_.append(buf, static_cast<size_t>(n));
    } else {
      end_ = n == 0 ? End::kEof : End::kReset;
    }
    return true;
  }
  // The server closed or reset the connection (without reading what it sent).
  bool PeerEnded() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  int fd_;
  bool ok_ = false;
  End end_ = End::kOpen;
  std::string got_;
};

}  // namespace portix::test
