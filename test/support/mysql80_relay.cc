#include "test/support/mysql80_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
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
  uint16_t low =
      static_cast<uint8_t>(packet[flags]) | (static_cast<uint8_t>(packet[flags + 1]) << 8);
  low &= static_cast<uint16_t>(~kClientSsl);
  packet[flags] = static_cast<char>(low & 0xFF);
  packet[flags + 1] = static_cast<char>(low >> 8);
}

// True when `statement` holds `text`, in any case.
bool HoldsText(std::string_view statement, std::string_view text) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  return lower(statement).find(lower(text)) != std::string::npos;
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
  for (const std::string& text : also_) {
    if (HoldsText(statement, text)) {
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

std::chrono::milliseconds Mysql80Relay::HoldBefore(const std::string& statement) {
  if (hold_once_.text.empty() || !HoldsText(statement, hold_once_.text)) {
    return std::chrono::milliseconds(0);
  }
  return ++hold_once_seen_ == hold_once_.nth ? hold_once_.hold : std::chrono::milliseconds(0);
}

std::chrono::milliseconds Mysql80Relay::AnswerHold(const std::string& text, bool ping) const {
  std::lock_guard lock(mu_);
  if (ping) return pings_hold_;
  if (!answers_text_.empty() && HoldsText(text, answers_text_)) return answers_hold_;
  return std::chrono::milliseconds(0);
}

void Mysql80Relay::Relay(int client) {
  using Clock = std::chrono::steady_clock;
  const int server = ConnectLoopback(server_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  std::string from_client;
  std::string from_server;  // the server's bytes until they form a whole packet
  bool greeted = false;
  // The texts of this link's prepared statements by their ids, learnt from the server's answers
  // to the preparations, so that an execution is known by its text.
  std::map<uint32_t, std::string> prepared;
  std::optional<std::string> preparing;  // the text of a preparation whose answer is awaited
  std::string held_back;                 // answers kept from the client until release_at
  bool holding = false;
  Clock::time_point release_at;
  char buf[16384];
  for (bool open = true; open;) {
    int wait_ms = -1;
    if (holding) {
      wait_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(release_at - Clock::now()).count()));
    }
    pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    if (::poll(p, 3, wait_ms) < 0) continue;
    if (p[2].revents != 0) break;
    if (holding && Clock::now() >= release_at) {
      holding = false;
      open = WriteAll(client, held_back);
      held_back.clear();
    }
    if (open && p[1].revents != 0) {
      const ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0) break;
      from_server.append(buf, static_cast<size_t>(n));
      // Whole packets go on: the greeting without its offer of TLS, the answer to a preparation
      // once its statement id is known, the rest as they are (or held back).
      while (open) {
        const size_t whole = WholePacket(from_server);
        if (whole == 0) break;
        std::string packet = from_server.substr(0, whole);
        from_server.erase(0, whole);
        if (!greeted) {
          DropTlsOffer(packet);
          greeted = true;
        } else if (preparing) {
          // COM_STMT_PREPARE_OK: status 0, then the statement id (4 bytes, little-endian).
          if (packet.size() >= 9 && static_cast<uint8_t>(packet[4]) == 0) {
            uint32_t id = 0;
            for (int b = 3; b >= 0; --b) id = (id << 8) | static_cast<uint8_t>(packet[5 + b]);
            prepared[id] = *preparing;
          }
          preparing.reset();
        }
        if (holding) {
          held_back += packet;
        } else {
          open = WriteAll(client, packet);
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
        // The statement's text: a query's or a preparation's own, an execution's prepared one.
        std::string text;
        if (kind == kComQuery || kind == kComStmtPrepare) {
          text = std::string(packet.substr(5));
          refusal = Refusal(text);
        } else if (kind == kComStmtExecute && whole >= 9) {
          uint32_t id = 0;
          for (int b = 3; b >= 0; --b) id = (id << 8) | static_cast<uint8_t>(packet[5 + b]);
          if (auto it = prepared.find(id); it != prepared.end()) text = it->second;
        }
        if (kind == kComQuery && refusal.empty()) rewritten = Rewritten(packet);
        if (hold_.count() > 0 && (kind == kComQuery || kind == kComStmtPrepare ||
                                  kind == kComStmtExecute || kind == kComPing)) {
          std::this_thread::sleep_for(hold_);
        }
        const bool runs = kind == kComQuery || kind == kComStmtExecute;
        if (runs && refusal.empty()) {
          if (const auto hold = HoldBefore(text); hold.count() > 0)
            std::this_thread::sleep_for(hold);
        }
        if ((runs && refusal.empty()) || kind == kComPing) {
          if (const auto hold = AnswerHold(text, kind == kComPing); hold.count() > 0) {
            ++held_;
            holding = true;
            release_at = Clock::now() + hold;
          }
        }
        if (kind == kComStmtPrepare && refusal.empty()) preparing = text;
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
