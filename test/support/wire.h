#pragma once

// Byte-level helpers for the test peers that speak on loopback sockets: a connection, a whole
// write, and the framing of a MySQL protocol packet.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace portix::test {

// A connection to `port` of 127.0.0.1 (close-on-exec), or -1.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `data` on the blocking socket `fd`; false when the peer went away.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A MySQL protocol packet: a 3-byte little-endian length, the sequence number, the payload.
inline std::string MysqlPacket(uint8_t sequence, std::string_view payload) {
  std::string p;
  p.push_back(static_cast<char>(payload.size() & 0xFF));
  p.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  p.push_back(static_cast<char>((payload.size() >> 16) & 0xFF));
  p.push_back(static_cast<char>(sequence));
  p.append(payload);
  return p;
}

}  // namespace portix::test
