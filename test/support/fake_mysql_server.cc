/*
 * A background thread accepts loopback connections one at a time. For each one it sends a
 * greeting, reads the client's first packet, stores that packet's capability flags under mu_ and
 * replies with an error packet before closing. The destructor wakes the thread by writing to a
 * pipe, whose read end Serve polls next to the listening socket, and then joins it. Answers lets a
 * test wait on cv_ until the first flags arrive.
 */
#include "test/support/fake_mysql_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "test/support/free_port.h"
#include "test/support/wire.h"

namespace portix::test {

namespace {

using namespace std::chrono_literals;

// Every capability of the 4.1 protocol but TLS (which would make the client switch to TLS
// before it answers): the client then asks for whatever it wants, and the answer shows it.
constexpr uint32_t kOfferedCapabilities = 0x003FF7FF;

// Appends the low `bytes` bytes of v, least significant first; for example v=0x0102, bytes=2
// appends 0x02 then 0x01.
void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The protocol-10 greeting of a server that authenticates with mysql_native_password.
std::string Greeting() {
  std::string g;
  g.push_back(10);
  g += "5.7.99-fake";
  g.push_back('\0');
  PutLe(g, 42, 4);  // connection id
  g += "abcdefgh";  // first 8 bytes of the scramble
  g.push_back('\0');
  // The capabilities are split: the low 16 bits go here and the high 16 bits after the status.
  PutLe(g, kOfferedCapabilities & 0xFFFF, 2);
  g.push_back(45);  // utf8mb4_general_ci
  PutLe(g, 2, 2);   // status: autocommit
  PutLe(g, kOfferedCapabilities >> 16, 2);
  g.push_back(21);  // scramble length
  g.append(10, '\0');
  g += "ijklmnopqrst";  // last 12 bytes of the scramble
  g.push_back('\0');
  g += "mysql_native_password";
  g.push_back('\0');
  return MysqlPacket(0, g);
}

// Reads exactly size bytes or fails; the deadline covers all reads together, so each poll waits
// only for the time still left.
bool ReadAll(int fd, char* buf, size_t size, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeMysqlServer::FakeMysqlServer() {
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) return;
  listen_fd_ = ListenOnLoopback(&port_);
  if (listen_fd_ < 0) return;
  thread_ = std::thread([this] { Serve(); });
}

FakeMysqlServer::~FakeMysqlServer() {
  if (stop_fds_[1] >= 0) (void)!::write(stop_fds_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, stop_fds_[0], stop_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<uint32_t> FakeMysqlServer::Answers(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
  return answers_;
}

void FakeMysqlServer::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried.
    if (::poll(p, 2, -1) < 0) continue;
    // Any event on the pipe ends the loop, whether a byte arrived or the write end closed.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

void FakeMysqlServer::Answer(int fd) {
  if (!WriteAll(fd, Greeting())) return;
  char header[4];
  if (!ReadAll(fd, header, sizeof header, 5s)) return;
  // The header holds a 3-byte little-endian payload length followed by a sequence byte.
  const size_t size = static_cast<uint8_t>(header[0]) | (static_cast<uint8_t>(header[1]) << 8) |
                      (static_cast<uint8_t>(header[2]) << 16);
  std::string payload(size, '\0');
  // A payload under 4 bytes cannot hold the flags; the loop below reads its first 4 bytes
  // little-endian.
  if (size < 4 || !ReadAll(fd, payload.data(), size, 5s)) return;
  uint32_t flags = 0;
  for (int i = 3; i >= 0; --i) flags = (flags << 8) | static_cast<uint8_t>(payload[i]);
  {
    std::lock_guard lock(mu_);
    answers_.push_back(flags);
  }
  cv_.notify_all();
  // An error packet (first byte 0xFF) refuses the login; it is sent with the sequence number after
  // the client's.
  std::string refusal;
  refusal.push_back(static_cast<char>(0xFF));
  PutLe(refusal, 1045, 2);
  refusal += "#28000Access denied (fake server)";
  (void)WriteAll(fd, MysqlPacket(static_cast<uint8_t>(header[3] + 1), refusal));
}

}  // namespace portix::test
