#include "internal/dependent_service/portix_sdk/portix_sdk.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test/support/free_port.h"

namespace portix::portix_sdk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A loopback HTTP peer that answers every request with one canned status and body (or never
// answers when `hang` is set) and records what it received.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hang() { hang_ = true; }
  // Answers `status` with a body that never ends (announced as 200 MB), written as fast as the
  // client reads it, until the client goes away.
  // With `slow`, 64 KiB every 10 ms (200 MB would take half a minute).
  void Endless(int status, bool slow = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    endless_ = true;
    slow_ = slow;
  }
  // The answer bytes written so far (endless answers).
  size_t Written() const { return written_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string LastRequest() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  bool Readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 20) > 0;
  }
  void Loop() {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      size_t want = std::string::npos;
      while (!stop_ && (want == std::string::npos || req.size() < want)) {
        if (!Readable(c)) continue;
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        const size_t head_end = req.find("\r\n\r\n");
        if (head_end != std::string::npos && want == std::string::npos) {
          size_t length = 0;
          const size_t at = req.find("Content-Length: ");
          if (at != std::string::npos && at < head_end) length = std::stoul(req.substr(at + 16));
          want = head_end + 4 + length;
        }
      }
      {
        std::lock_guard lock(mu_);
        last_ = req;
      }
      while (hang_ && !stop_) std::this_thread::sleep_for(5ms);
      std::string out;
      bool endless = false;
      {
        std::lock_guard lock(mu_);
        endless = endless_;
        out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\n" +
              "Connection: close\r\nContent-Length: " +
              std::to_string(endless ? size_t{200} << 20 : body_.size()) + "\r\n\r\n" + body_;
      }
      if (endless) {
        WriteEndless(c, out);
        close(c);
        continue;
      }
      for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = write(c, out.data() + sent, out.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  // Writes `head`, then filler until the client closes or the peer stops.
  void WriteEndless(int c, const std::string& head) {
    const std::string filler(64 << 10, ' ');
    std::string_view pending = head;
    while (!stop_) {
      pollfd p{.fd = c, .events = POLLOUT, .revents = 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if ((p.revents & (POLLERR | POLLHUP)) != 0) return;
      if (pending.empty()) {
        if (slow_) std::this_thread::sleep_for(10ms);
        pending = filler;
      }
      const ssize_t n = send(c, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      pending.remove_prefix(static_cast<size_t>(n));
      written_ += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> written_{0};
  bool endless_ = false;  // guarded by mu_
  std::atomic<bool> slow_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_{false};
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string last_;
  std::thread thread_;
};

TEST(PortixSDKTest, AnswersAreReadByTheEnvelopeRules) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::map<std::string, std::string> want;  // when `error` is empty
    std::string error;                        // expected error text (substring)
  };
  const std::vector<Case> cases = {
      {"success",
       200,
       R"({"code":0,"message":"Success","data":{"results":{"a":"200001"}}})",
       {{"a", "200001"}},
       ""},
      {"no code counts as success", 200, R"({"data":{"results":{"b":"7"}}})", {{"b", "7"}}, ""},
      {"member names in any case",
       200,
       R"({"CODE":0,"Data":{"Results":{"c":"8"}}})",
       {{"c", "8"}},
       ""},
      {"null body", 200, "null", {}, ""},
      {"null number", 200, R"({"data":{"results":{"a":null}}})", {{"a", ""}}, ""},
      {"null data", 200, R"({"code":0,"data":null})", {}, ""},
      {"key left out is no error", 200, R"({"code":0,"data":{"results":{}}})", {}, ""},
      {"empty body", 200, "", {}, "unexpected end"},
      {"peer failure",
       200,
       R"({"code":300001,"message":"server internal error","data":null})",
       {},
       "server internal error"},
      {"message kept verbatim", 200, R"({"code":1,"message":"bad %d value"})", {}, "bad %d value"},
      {"half code is a failure", 200, R"({"code":0.5,"message":"half"})", {}, "half"},
      {"code too close to zero is zero",
       200,
       R"({"code":1e-400,"message":"tiny","data":{"results":{"a":"9"}}})",
       {{"a", "9"}},
       ""},
      {"code too large to hold", 200, R"({"code":1e400,"message":"huge"})", {}, "float64"},
      {"status 500", 500, R"({"code":0})", {}, "http response statusCode err:500"},
      {"number instead of text", 200, R"({"code":0,"data":{"results":{"a":5}}})", {}, "string"},
      {"code as text", 200, R"({"code":"0"})", {}, "float64"},
  };
  Peer peer;
  std::shared_ptr<PortixSDK> sdk = NewPortixSDK({peer.Address()}, logger::Logger());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Answer(c.status, c.body);
    Result<std::unordered_map<std::string, std::string>> got =
        sdk->BatchGetUidnumber(Context::Background(), {"a"});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      const std::map<std::string, std::string> have(got->begin(), got->end());
      EXPECT_EQ(have, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      if (c.name == "peer failure") {
        EXPECT_EQ(got.error().message(), "server internal error");
      }
    }
  }
}

TEST(PortixSDKTest, SendsOnePostWithTheKeysAsJson) {
  Peer peer;
  peer.Answer(200, R"({"code":0,"data":{"results":{}}})");
  for (const std::string& base : {peer.Address(), peer.Address() + "/", peer.Address() + "/api"}) {
    SCOPED_TRACE(base);
    ASSERT_TRUE(NewPortixSDK({base}, logger::Logger())
                    ->BatchGetUidnumber(Context::Background(), {"k1", "a<b&c"}));
    const std::string req = peer.LastRequest();
    const std::string want_path =
        base.ends_with("/api") ? "/api/calculate/uidnumber" : "/calculate/uidnumber";
    EXPECT_TRUE(req.starts_with("POST " + want_path + " HTTP/1.1\r\n")) << req;
    EXPECT_THAT(req, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_TRUE(req.ends_with(R"({"keys":["k1","a\u003cb\u0026c"]})")) << req;
  }
}

TEST(PortixSDKTest, JoinsBaseAndPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1", "http://h:1/calculate/uidnumber"},
      {"http://h:1/", "http://h:1/calculate/uidnumber"},
      {"http://h:1/api", "http://h:1/api/calculate/uidnumber"},
      {"http://h:1/api/", "http://h:1/api/calculate/uidnumber"},
      {"http://h:1//a/./b/../c", "http://h:1/a/c/calculate/uidnumber"},
      {"https://h:1/p?x=1", "https://h:1/p/calculate/uidnumber?x=1"},
  };
  for (const auto& [base, want] : cases) {
    SCOPED_TRACE(base);
    Result<std::string> got = JoinURL(base, "/calculate/uidnumber");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST(PortixSDKTest, BadAddressesFailEachCallNotTheConstruction) {
  for (const std::string& base :
       std::vector<std::string>{"", "ftp://127.0.0.1:21", "file:///etc/passwd", "::nonsense"}) {
    SCOPED_TRACE(base);
    std::shared_ptr<PortixSDK> sdk = NewPortixSDK({base}, logger::Logger());
    ASSERT_NE(sdk, nullptr);
    EXPECT_EQ(sdk->baseurl(), base);
    EXPECT_FALSE(sdk->BatchGetUidnumber(Context::Background(), {"a"}));
  }
}

TEST(PortixSDKTest, CallerDeadlineAndCancellationEndTheCall) {
  Peer peer;
  peer.Hang();
  std::shared_ptr<PortixSDK> sdk = NewPortixSDK({peer.Address()}, logger::Logger());
  struct Case {
    std::string name;
    bool cancel;  // else a deadline
    Error want;
  };
  for (const Case& c : {Case{"deadline", false, kContextDeadlineExceeded},
                        Case{"cancellation", true, kContextCanceled}}) {
    SCOPED_TRACE(c.name);
    // A cancellable context has no deadline of its own.
    auto [ctx, cancel] = c.cancel ? Context::Background().WithCancel()
                                  : Context::Background().WithTimeoutCancel(200ms);
    // The cancellation comes once the transfer has waited a while for an answer that never comes.
    const auto ends = std::chrono::steady_clock::now() + (c.cancel ? 1500ms : 200ms);
    std::thread canceller([&, cancel = cancel] {
      if (!c.cancel) return;
      std::this_thread::sleep_until(ends);
      cancel();
    });
    Result<std::unordered_map<std::string, std::string>> got = sdk->BatchGetUidnumber(ctx, {"a"});
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().message();
    // Noticed at once, not at the transfer's next periodic look (a generous bound).
    EXPECT_LT(returned - ends, 250ms) << "the call ended late";
  }
  // An already ended context sends nothing.
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(sdk->BatchGetUidnumber(ended, {"a"}));
}

TEST(PortixSDKTest, FailedStatusEndsTheCallWithoutReadingTheBody) {
  struct Case {
    std::string name;
    int status;
    bool slow;
    Duration deadline;  // 0: none
  };
  const Case cases[] = {
      {"500 with 200 MB of body, no deadline", 500, false, Duration(0)},
      {"503 streaming slowly, under a deadline", 503, true, Duration(3s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.Endless(c.status, c.slow);
    std::shared_ptr<PortixSDK> sdk = NewPortixSDK({peer.Address()}, logger::Logger());
    const Context ctx = c.deadline.count() > 0 ? Context::Background().WithTimeout(c.deadline)
                                               : Context::Background();
    const auto start = std::chrono::steady_clock::now();
    Result<std::unordered_map<std::string, std::string>> got = sdk->BatchGetUidnumber(ctx, {"a"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "http response statusCode err:" + std::to_string(c.status));
    EXPECT_LT(took, 2s);
    // What the socket buffers took, at most: the body was not read.
    EXPECT_LT(peer.Written(), size_t{32} << 20);
  }
}

// Every error-level line of a test logger, parsed.
std::vector<nlohmann::json> ErrorLines(const logger::TestLogger& log) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : log.sink->Lines()) {
    nlohmann::json j = nlohmann::json::parse(line);
    if (j["level"] == "error") out.push_back(std::move(j));
  }
  return out;
}

TEST(PortixSDKTest, FailuresAreLoggedWithTheirFields) {
  Peer peer;
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  struct Case {
    std::string name;
    std::string base;
    int status;
    std::string body;
    std::string error;     // expected error text (substring)
    bool transport_fails;  // both lines, else only "response failed:"
  };
  const std::vector<Case> cases = {
      {"unparseable address", "http://[::1", 0, "", "parse", true},
      {"unsupported scheme", "ftp://127.0.0.1:21", 0, "", "unsupported protocol scheme", true},
      {"empty address", "", 0, "", "", true},
      {"refused connection", refused, 0, "", refused + "/calculate/uidnumber", true},
      {"failed status", peer.Address(), 500, "{}", "http response statusCode err:500", true},
      {"not JSON", peer.Address(), 200, "nope", "", true},
      {"peer failure", peer.Address(), 200, R"({"code":300001,"message":"server internal error"})",
       "server internal error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status != 0) peer.Answer(c.status, c.body);
    logger::TestLogger log = logger::NewTestLogger(logger::Level::kDebug);
    Result<std::unordered_map<std::string, std::string>> got =
        NewPortixSDK({c.base}, log.logger)->BatchGetUidnumber(Context::Background(), {"a"});
    ASSERT_FALSE(got);
    const std::string err = got.error().message();
    EXPECT_THAT(err, HasSubstr(c.error));
    const std::vector<nlohmann::json> lines = ErrorLines(log);
    if (c.transport_fails) {
      ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(log.sink->Lines());
      EXPECT_EQ(lines[0]["msg"], "sending portix http request failed:");
      EXPECT_EQ(lines[0]["api"], "PortixSDK");
      EXPECT_EQ(lines[0]["method"], "POST");
      EXPECT_EQ(lines[0]["addr+path"], c.base + "/calculate/uidnumber");
      EXPECT_EQ(lines[0]["error"], err);
      EXPECT_EQ(lines[1]["msg"], "call portix failed:");
    } else {
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.sink->Lines());
      EXPECT_EQ(lines[0]["msg"], "response failed:");
    }
    EXPECT_EQ(lines.back()["api"], "PortixSDK");
    EXPECT_EQ(lines.back()["method"], "BatchGetUidnumber");
    EXPECT_EQ(lines.back()["error"], err);
  }
}

TEST(PortixSDKTest, PasswordInTheAddressIsNeverShown) {
  Peer peer;
  const std::string port = std::to_string(test::FreeLoopbackPort());
  struct Case {
    std::string base;
    std::string shown;  // the address as errors and log fields write it
  };
  const Case cases[] = {
      {"http://alice:s3cret@127.0.0.1:" + port, "http://alice:xxxxx@127.0.0.1:" + port},
      {"http://alice:s3cret@[::1", "http://alice:xxxxx@[::1"},
      {"ftp://alice:s3cret@127.0.0.1:21/x", "ftp://alice:xxxxx@127.0.0.1:21/x"},
      {"https://alice:s3c@ret@127.0.0.1:" + port, "https://alice:xxxxx@127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    logger::TestLogger log = logger::NewTestLogger(logger::Level::kDebug);
    Result<std::unordered_map<std::string, std::string>> got =
        NewPortixSDK({c.base}, log.logger)->BatchGetUidnumber(Context::Background(), {"a"});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("s3c")));
    const std::vector<std::string> lines = log.sink->Lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("s3c")));
    const std::vector<nlohmann::json> errors = ErrorLines(log);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0]["addr+path"], c.shown + "/calculate/uidnumber");
  }
}

TEST(PortixSDKTest, AnswerBodyIsCapped) {
  Peer peer;
  std::string huge = R"({"code":0,"message":")" + std::string(kMaxAnswerBytes, 'x') + R"("})";
  peer.Answer(200, huge);
  Result<std::unordered_map<std::string, std::string>> got =
      NewPortixSDK({peer.Address()}, logger::Logger())
          ->BatchGetUidnumber(Context::Background(), {"a"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("exceeds"));
}

}  // namespace
}  // namespace portix::portix_sdk
