/*
 * Provides three loopback peers for tests: a listener that never accepts, an HTTP server whose
 * answer never ends, and a relay whose target can move. EndlessAnswerPeer runs one accept thread
 * that starts a thread per connection and joins them all once stop_ is set. LoopbackProxy runs a
 * single relay thread. MoveTo and the destructor reach that thread through mu_, the wake pipe and
 * moved_, and it answers each move by silencing older links before it relays again.
 */
#include "test/support/loopback_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "test/support/free_port.h"
#include "test/support/wire.h"

namespace portix::test {
namespace {

// Waits up to 20 ms for `events` on `fd`.
bool Ready(int fd, short events) {
  // The 20 ms bound lets callers loop back to look at stop_. An error or hang-up on fd also counts
  // as ready, so the read or send that follows sees it.
  pollfd p{.fd = fd, .events = events, .revents = 0};
  return poll(&p, 1, 20) > 0;
}

// Relays what `from` has to read to `to`; false when `from` ended or either side failed.
bool Relay(int from, int to) {
  char buf[16384];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    const ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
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
  // stop_ is set first, so the accept loop and every Serve notice it within one 20 ms poll. The
  // listener is closed only after the join, when no thread can still accept on it.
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
    // After the head, the same 64 KiB of spaces is sent again each time the previous piece has
    // gone, so the body has no end. Only a failed send or stop_ ends it.
    if (pending.empty()) pending = filler;
    const ssize_t n = send(c, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the client went away
    pending.remove_prefix(static_cast<size_t>(n));
  }
  close(c);
}

LoopbackProxy::LoopbackProxy(int target_port) : target_port_(target_port) {
  fd_ = ListenOnLoopback(&port_);
  // Without a listener or a wake pipe, no thread starts and port() reads 0. The destructor then
  // skips the join and the wake.
  if (fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

LoopbackProxy::~LoopbackProxy() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }
  for (int fd : silent_) close(fd);
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void LoopbackProxy::Wake() { (void)!write(wake_[1], "w", 1); }

void LoopbackProxy::MoveTo(int target_port) {
  std::unique_lock lock(mu_);
  target_port_ = target_port;
  const int generation = ++generation_;
  Wake();
  // For example, generation_ goes from 0 to 1. Run, once woken, reads 1, moves every link of
  // generation 0 into silent_, sets silenced_ to 1 and notifies, and only then does MoveTo return.
  // stop_ also releases the wait.
  moved_.wait(lock, [&] { return silenced_ >= generation || stop_; });
}

void LoopbackProxy::Run() {
  std::vector<Link> live;
  auto close_link = [](const Link& l) {
    close(l.client);
    close(l.server);
  };
  for (;;) {
    int generation = 0;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      generation = generation_;
    }
    // Links made under an earlier target go silent.
    std::erase_if(live, [&](const Link& l) {
      if (l.generation == generation) return false;
      silent_.push_back(l.client);
      silent_.push_back(l.server);
      return true;
    });
    {
      std::lock_guard lock(mu_);
      silenced_ = generation;
    }
    moved_.notify_all();

    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    for (const Link& l : live) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // Nothing is relayed in a pass that woke on the pipe, so a link outdated by a move is silenced
    // at the top of the loop before any more of its bytes pass.
    if (fds[0].revents != 0) {
      char buf[64];
      (void)!read(wake_[0], buf, sizeof buf);
      continue;  // a move or the stop: looked at first
    }
    std::vector<Link> kept;
    for (size_t i = 0; i < live.size(); ++i) {
      const Link& l = live[i];
      // fds[2 + 2i] and fds[3 + 2i] hold the client and server ends of live[i], in the order they
      // were pushed. A hang-up also sets revents, so Relay's read then fails and the link closes.
      const bool ok = (fds[2 + 2 * i].revents == 0 || Relay(l.client, l.server)) &&
                      (fds[3 + 2 * i].revents == 0 || Relay(l.server, l.client));
      if (ok) {
        kept.push_back(l);
      } else {
        close_link(l);  // one side ended: so does the other
      }
    }
    live = std::move(kept);
    if ((fds[1].revents & POLLIN) != 0) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int target = 0;
      {
        std::lock_guard lock(mu_);
        target = target_port_;
        // The target and generation are read together at accept time. If a move came since the top
        // of the loop, this link is silenced on the next pass.
        generation = generation_;
      }
      const int server = ConnectLoopback(target);
      if (server < 0) {
        close(client);
        continue;
      }
      live.push_back({client, server, generation});
    }
  }
  for (const Link& l : live) close_link(l);
}

}  // namespace portix::test
