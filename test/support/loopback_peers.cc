#include "test/support/loopback_peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "test/support/free_port.h"

namespace portix::test {
namespace {

// Waits up to 20 ms for `events` on `fd`.
bool Ready(int fd, short events) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  return poll(&p, 1, 20) > 0;
}

}  // namespace

SilentListener::SilentListener() { fd_ = ListenOnLoopback(&port_); }

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

EndlessAnswerPeer::EndlessAnswerPeer(int status) : status_(status) {
  fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] {
    std::vector<std::thread> connections;
    while (!stop_) {
      if (fd_ < 0 || !Ready(fd_, POLLIN)) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) connections.emplace_back([this, c] { Serve(c); });
    }
    for (std::thread& t : connections) t.join();
  });
}

EndlessAnswerPeer::~EndlessAnswerPeer() {
  stop_ = true;
  thread_.join();
  if (fd_ >= 0) close(fd_);
}

void EndlessAnswerPeer::Serve(int c) {
  // The request's head (a body, if any, is left unread: the answer does not depend on it).
  std::string request;
  char buf[4096];
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
    if (!Ready(c, POLLIN)) continue;
    const ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) {
      close(c);
      return;
    }
    request.append(buf, static_cast<size_t>(n));
  }
  ++answered_;
  const std::string head = "HTTP/1.1 " + std::to_string(status_) +
                           " Failed\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  const std::string filler(64 << 10, ' ');
  std::string_view pending = head;
  while (!stop_) {
    if (!Ready(c, POLLOUT)) continue;
    if (pending.empty()) pending = filler;
    const ssize_t n = send(c, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the client went away
    pending.remove_prefix(static_cast<size_t>(n));
  }
  close(c);
}

}  // namespace portix::test
