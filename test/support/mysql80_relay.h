#pragma once

// A relay on a loopback port of its own in front of a MariaDB server that answers as MySQL 8.0
// does for what MySQL 8.0 no longer has: a statement (a query or a preparation) that reads one of
// the information_schema tables MySQL 8.0 removed (GLOBAL_STATUS, SESSION_STATUS,
// GLOBAL_VARIABLES, SESSION_VARIABLES) gets MySQL 8.0's error packet, "Unknown table" (1109,
// SQLSTATE 42S02), and never reaches the server; everything else is relayed as it is. The server's
// greeting is relayed without its offer of TLS, so that the relay can read the client's commands.
// It can also stand for a slow link (every statement held a while before it goes on, or one
// statement of a kind), for a link that loses time on the way back (the server's answers to some
// statements held past the client's read time-out, the work done on the server meanwhile) and for
// a server that answers the uptime read with no row.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace portix::test {

class Mysql80Relay {
 public:
  // Starts relaying to the server on 127.0.0.1:`server_port`; port() is 0 when no socket could
  // be opened.
  explicit Mysql80Relay(int server_port);
  ~Mysql80Relay();
  Mysql80Relay(const Mysql80Relay&) = delete;
  Mysql80Relay& operator=(const Mysql80Relay&) = delete;

  int port() const { return port_; }
  // Statements refused so far.
  int refused() const { return refused_.load(); }
  // Also refuses statements whose text holds `text` (any case), with the error a server gives an
  // account that lacks a privilege (1227, SQLSTATE 42000): a server that answers them to nobody.
  // Only before the first link.
  void AlsoRefuse(std::string text) { also_.push_back(std::move(text)); }
  // Holds every statement (a query, a preparation, an execution, a ping) for `hold` before it
  // goes on to the server: a slow link. Only before the first link.
  void HoldStatements(std::chrono::milliseconds hold) { hold_ = hold; }
  // Answers "SHOW GLOBAL STATUS LIKE 'Uptime'" (any case) with a result of no row, as a server
  // that shows no such status does. Only before the first link.
  void AnswerUptimeWithNoRow() { uptime_no_row_ = true; }
  // Statements answered with no row so far.
  int emptied() const { return emptied_.load(); }
  // Holds the `nth` statement (counted from 1 over every link) whose text holds `text` (any case)
  // for `hold` before it goes on to the server; the others go on at once. Only before the first
  // link.
  void HoldOnce(std::string text, int nth, std::chrono::milliseconds hold) {
    hold_once_ = HoldOnceRule{std::move(text), nth, hold};
  }
  // Passes every statement on to the server at once, but holds the server's answer to a statement
  // whose text holds `text` (any case) for `hold` before it goes on to the client: the server has
  // done the work, and its answer comes late or, once the client gave up and closed, never. An
  // execution of a prepared statement is matched by the text it was prepared from. At any time:
  // statements sent from then on are held (those of links open before as well), in place of the
  // ones named before.
  void HoldAnswersTo(std::string text, std::chrono::milliseconds hold) {
    std::lock_guard lock(mu_);
    answers_text_ = std::move(text);
    answers_hold_ = hold;
  }
  // Holds the server's answer to every ping sent from now on for `hold`, as HoldAnswersTo does.
  void HoldAnswersToPings(std::chrono::milliseconds hold) {
    std::lock_guard lock(mu_);
    pings_hold_ = hold;
  }
  // Statements (and pings) whose answers were held so far.
  int held() const { return held_.load(); }

 private:
  struct HoldOnceRule {
    std::string text;
    int nth = 0;
    std::chrono::milliseconds hold{0};
  };

  void Accept();
  void Relay(int client);
  // How long to hold `statement` before it goes on to the server (HoldOnce).
  std::chrono::milliseconds HoldBefore(const std::string& statement);
  // The error packet of MySQL 8.0 for `statement` (sequence number 1), or "" to relay it.
  std::string Refusal(const std::string& statement) const;
  // The command packet to send in place of `packet` (a query), or "" to send it as it is.
  std::string Rewritten(std::string_view packet);
  // How long to hold the server's answer to a statement with `text` (a ping: `ping`); zero: not
  // held.
  std::chrono::milliseconds AnswerHold(const std::string& text, bool ping) const;

  const int server_port_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  int port_ = 0;
  std::vector<std::string> also_;
  std::atomic<int> refused_{0};
  std::chrono::milliseconds hold_{0};
  bool uptime_no_row_ = false;
  std::atomic<int> emptied_{0};
  HoldOnceRule hold_once_;
  std::atomic<int> hold_once_seen_{0};
  // How long the answers to which statements, and to pings, are held; guarded by mu_.
  std::string answers_text_;
  std::chrono::milliseconds answers_hold_{0};
  std::chrono::milliseconds pings_hold_{0};
  std::atomic<int> held_{0};
  mutable std::mutex mu_;
  std::vector<std::thread> links_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace portix::test
