#include "test/support/mysql80_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string_view>

#include "test/support/free_port.h"
#include "test/support/wire.h"

namespace portix::test {
namespace {

// Packet flags of the MySQL protocol.
constexpr uint32_t kClientSsl = 0x800;
constexpr uint8_t kComQuery = 0x03;
constexpr uint8_t kComPing = 0x0e;
constexpr uint8_t kComStmtPrepare = 0x16;
constexpr uint8_t kComStmtExecute = 0x17;

std::string ErrorPacket(uint16_t code, std::string_view sqlstate, std::string_view message) {
  std::string e;
  e.push_back(static_cast<char>(0xFF));
  e.push_back(static_cast<char>(code & 0xFF));
  e.push_back(static_cast<char>(code >> 8));
  e.push_back('#');
  e.append(sqlstate);
  e.append(message);
  return MysqlPacket(1, e);
}

// Size of the packet at the start of `buf` (header included), or 0 while it is incomplete.
size_t WholePacket(std::string_view buf) {
  if (buf.size() < 4) return 0;
  const size_t size = static_cast<uint8_t>(buf[0]) | (static_cast<uint8_t>(buf[1]) << 8) |
                      (static_cast<uint8_t>(buf[2]) << 16);
  return buf.size() >= 4 + size ? 4 + size : 0;
}

// Clears the offer of TLS in the server's greeting (a protocol-10 handshake packet), in place.
void DropTlsOffer(std::string& packet) {
  // Payload: protocol version, server version (NUL-terminated), connection id (4), the first
  // part of the scramble (8), a filler, then the low two bytes of the capability flags.
  const size_t version_end = packet.find('\0', 5);
  if (packet.size() < 5 || static_cast<uint8_t>(packet[4]) != 10 ||
      version_end == std::string::npos) {
    return;
  }
  const size_t flags = version_end + 1 + 4 + 8 + 1;
  if (flags + 2 > packet.size()) return;
  uint16_t low = static_cast<uint8_t>(packet[flags]) | (static_cast<uint8_t>(packet[flags + 1]) << 8);
  low &= static_cast<uint16_t>(~kClientSsl);
  packet[flags] = static_cast<char>(low & 0xFF);
  packet[flags + 1] = static_cast<char>(low >> 8);
}

}  // namespace

Mysql80Relay::Mysql80Relay(int server_port) : server_port_(server_port) {
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) return;
  listen_fd_ = ListenOnLoopback(&port_);
  if (listen_fd_ < 0) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { Accept(); });
}

Mysql80Relay::~Mysql80Relay() {
  if (stop_fds_[1] >= 0) (void)!::write(stop_fds_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  for (std::thread& t : links) t.join();
  for (int fd : {listen_fd_, stop_fds_[0], stop_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Mysql80Relay::Refusal(const std::string& statement) const {
  static const std::regex removed(
      R"(`?information_schema`?\s*\.\s*`?(global_status|session_status|global_variables|session_variables)\b)",
      std::regex::icase);
  std::smatch m;
  if (std::regex_search(statement, m, removed)) {
    std::string table = m[1].str();
    std::transform(table.begin(), table.end(), table.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return ErrorPacket(1109, "42S02", "Unknown table '" + table + "' in information_schema");
  }
  std::string lower = statement;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string text : also_) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find(text) != std::string::npos) {
      return ErrorPacket(1227, "42000",
                         "Access denied; you need (at least one of) the PROCESS privilege(s) for "
                         "this operation");
    }
  }
  return {};
}

std::string Mysql80Relay::Rewritten(std::string_view packet) {
  if (!uptime_no_row_) return {};
  static const std::regex uptime(R"(^\s*show\s+global\s+status\s+like\s+'uptime'\s*$)",
                                 std::regex::icase);
  if (!std::regex_match(std::string(packet.substr(5)), uptime)) return {};
  ++emptied_;
  // The same statement for a status no server has: the server answers it with no row.
  std::string query(1, static_cast<char>(kComQuery));
  query += "SHOW GLOBAL STATUS LIKE 'portix_relay_no_such_status'";
  return MysqlPacket(0, query);
}

void Mysql80Relay::Accept() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    links_.emplace_back([this, client] { Relay(client); });
  }
}

void Mysql80Relay::Relay(int client) {
  const int server = ConnectLoopback(server_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  std::string from_client;
  std::string greeting;  // the server's first packet, until it is whole
  bool greeted = false;
  char buf[16384];
  for (bool open = true; open;) {
    pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;
    if (p[2].revents != 0) break;
    if (p[1].revents != 0) {
      const ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0) break;
      if (greeted) {
        open = WriteAll(client, std::string_view(buf, static_cast<size_t>(n)));
      } else {
        greeting.append(buf, static_cast<size_t>(n));
        if (const size_t whole = WholePacket(greeting)) {
          std::string first = greeting.substr(0, whole);
          DropTlsOffer(first);
          greeted = true;
          open = WriteAll(client, first) && WriteAll(client, std::string_view(greeting).substr(whole));
        }
      }
    }
    if (open && p[0].revents != 0) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      from_client.append(buf, static_cast<size_t>(n));
      // Every command starts a new exchange with sequence number 0; the login's packets and the
      // parts of a long packet have others.
      while (open) {
        const size_t whole = WholePacket(from_client);
        if (whole == 0) break;
        std::string_view packet = std::string_view(from_client).substr(0, whole);
        std::string refusal;
        std::string rewritten;
        const bool command = whole > 4 && packet[3] == 0;
        const uint8_t kind = command ? static_cast<uint8_t>(packet[4]) : 0;
        if (kind == kComQuery || kind == kComStmtPrepare) {
          refusal = Refusal(std::string(packet.substr(5)));
        }
        if (kind == kComQuery && refusal.empty()) rewritten = Rewritten(packet);
        if (hold_.count() > 0 && (kind == kComQuery || kind == kComStmtPrepare ||
                                  kind == kComStmtExecute || kind == kComPing)) {
          std::this_thread::sleep_for(hold_);
        }
        if (!rewritten.empty()) {
          open = WriteAll(server, rewritten);
        } else if (refusal.empty()) {
          open = WriteAll(server, packet);
        } else {
          ++refused_;
          open = WriteAll(client, refusal);
        }
        from_client.erase(0, whole);
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace portix::test
