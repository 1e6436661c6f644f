/*
 * Tests the url driver end to end, with a real HttpClient talking to Peer, a loopback HTTP/1.1
 * server. The tests cover the outcome for each target status and decider, the request body sent,
 * topics without targets, Close aborting a request in flight, the Listen and NotifyError queues,
 * driver construction with its stderr listing, config rewriting for a mock address, and the
 * Payload JSON round trip. NotifyTest builds a fresh Peer, client and test logger for each test,
 * and Make wires them into newUrlDriver. Peer records each request as "METHOD /path body", so
 * tests can check what was sent.
 */
#include "pkg/notify/notify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/signal.h"
#include "pkg/logger/logger.h"

namespace portix::notify {
namespace {

using namespace std::chrono_literals;

// A minimal HTTP/1.1 peer on a loopback port: answers each path with a fixed status and body, or
// holds the request open until the peer stops.
class Peer {
 public:
  // The default Answer (200 OK, empty body) is given to paths with no route. hang makes Serve hold
  // the connection until the peer stops before answering.
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    bool hang = false;
  };

  // The zeroed address has port 0, so the kernel picks a free port, which getsockname reads back.
  // The acceptor starts only after listen succeeds.
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(fd_, 64), 0);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // Firing stop_ ends the accept loop and releases any hanging Serve. The acceptor is joined
  // before conns_ because only it appends to conns_.
  ~Peer() {
    stop_.Fire();
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  void Route(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // "METHOD /path body" per request received, in arrival order.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // The 10 ms poll timeout bounds how long a stop goes unnoticed. Each accepted connection is
  // served on its own thread.
  void AcceptLoop() {
    while (!stop_.Fired()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t header_end;
    // Reads until the blank line that ends the headers. A peer that closes early ends the
    // connection with no record.
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf, n);
    }
    size_t length = 0;
    // Only the exact spelling "Content-Length: " inside the header block counts; 16 is that
    // prefix's length. Without the header the body is taken as empty.
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < header_end) {
      length = std::stoul(in.substr(at + 16));
    }
    // Reads until the header block, the 4-byte "\r\n\r\n", and the body are all in; headers ending
    // at 100 with length 20 need 124 bytes.
    while (in.size() < header_end + 4 + length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, n);
    }
    // The method and path are the first two space-separated tokens: "POST /hook HTTP/1.1" gives
    // "POST" and "/hook".
    const std::string method = in.substr(0, in.find(' '));
    const size_t path_at = method.size() + 1;
    const std::string path = in.substr(path_at, in.find(' ', path_at) - path_at);
    Answer a;
    {
      std::lock_guard lock(mu_);
      // The request is recorded before any hang, so a test can see it arrived while its answer is
      // still held.
      requests_.push_back(method + " " + path + " " + in.substr(header_end + 4));
      if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
    }
    // Only the destructor fires stop_, so the client must give up first, for example through
    // cancellation.
    if (a.hang) stop_.Wait();
    // Content-Length plus Connection: close lets the client read exactly the body and not reuse
    // the connection.
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                      "\r\nContent-Length: " + std::to_string(a.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + a.body;
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  Signal stop_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
  mutable std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::vector<std::string> requests_;
};

// POSTs the payload's JSON to a fixed URL that is copied into the closure.
RequestBuilder Post(std::string url) {
  return [url](const Payload& p) -> Result<Request> {
    return Request{.method = "POST",
                   .url = url,
                   .headers = {{"Content-Type", "application/json"}},
                   .body = nlohmann::json(p).dump()};
  };
}

class NotifyTest : public ::testing::Test {
 protected:
  // On a construction failure, the expectation records it and nullptr is returned.
  std::shared_ptr<Notifier> Make(RequestBuilders builders) {
    auto n = newUrlDriver({{std::string(kOptionHttpClient), client_},
                           {std::string(kOptionTimeout), Duration(10s)},
                           {std::string(kOptionRequestBuilder), std::move(builders)},
                           {std::string(kOptionLogger), log_.logger}});
    EXPECT_TRUE(n.has_value());
    return n ? *n : nullptr;
  }
  bool Logged(std::string_view text) const {
    for (const std::string& line : log_.sink->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Peer peer_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  logger::TestLogger log_ = logger::NewTestLogger(logger::Level::kDebug);
};

TEST_F(NotifyTest, OutcomesOfOneNotification) {
  peer_.Route("/ok", {.status = 200, .reason = "OK", .body = R"({"code":0})"});
  peer_.Route("/empty", {.status = 204, .reason = "No Content", .body = ""});
  peer_.Route("/fail", {.status = 500, .reason = "Internal Server Error", .body = "oops"});
  peer_.Route("/fail-empty", {.status = 500, .reason = "Internal Server Error", .body = ""});
  peer_.Route("/missing", {.status = 404, .reason = "Not Found", .body = ""});
  // Port 1 on loopback is expected to refuse connections, which gives a transport error with no
  // status.
  const std::string refused = "http://127.0.0.1:1/closed";
  auto accept = [](std::string_view) { return Error(); };
  auto reject = [](std::string_view body) { return Error::New("rejected " + std::string(body)); };

  struct Case {
    const char* name;
    std::vector<RequestBuilder> builders;
    ResponseDeciders deciders;
    std::vector<std::string> want_failures;  // any order
  };
  const std::string fail = peer_.Url("/fail");
  const Case cases[] = {
      {"all succeed", {Post(peer_.Url("/ok")), Post(peer_.Url("/empty"))}, {}, {}},
      {"one target answers 500",
       {Post(peer_.Url("/ok")), Post(fail)},
       {},
       {"notify remote [POST] " + fail + " with code 500 fail: 500 Internal Server Error"}},
      {"both fail",
       {Post(fail), Post(peer_.Url("/missing"))},
       {},
       {"notify remote [POST] " + fail + " with code 500 fail: 500 Internal Server Error",
        "notify remote [POST] " + peer_.Url("/missing") + " with code 404 fail: 404 Not Found"}},
      {"a decider accepts a 500 with a body", {Post(fail)}, {{fail, accept}}, {}},
      {"a decider is not asked about an empty body",
       {Post(peer_.Url("/fail-empty"))},
       {{peer_.Url("/fail-empty"), accept}},
       {"notify remote [POST] " + peer_.Url("/fail-empty") +
        " with code 500 fail: 500 Internal Server Error"}},
      {"a decider rejects a 200",
       {Post(peer_.Url("/ok"))},
       {{peer_.Url("/ok"), reject}},
       {"notify remote [POST] " + peer_.Url("/ok") + R"( with decider fail: rejected {"code":0})"}},
      {"builder fails",
       {[](const Payload&) -> Result<Request> { return Fail(Error::New("no url")); }},
       {},
       {"build notify request fail: no url"}},
      {"only http and https are sent",
       {Post("file:///etc/hostname")},
       {},
       {"notify remote [POST] file:///etc/hostname fail: "}},
      {"unreachable target", {Post(refused)}, {}, {"notify remote [POST] " + refused + " fail: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All of a case's builders sit under one topic, so its targets are sent to concurrently.
    auto n = Make({{"user.created", c.builders}});
    std::vector<NotifyOption> opts;
    // Deciders go in per Notify call through WithOption, keyed by the exact URL each builder uses.
    if (!c.deciders.empty()) opts.push_back(WithOption(kOptionResponseDecider, c.deciders));
    Payload p{.topic = "user.created", .mill_timestamp = 1700000000000};
    p.Set("id", "u1");
    Error err = n->Notify(p, opts);
    if (c.want_failures.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    std::string text = err.message();
    for (const std::string& want : c.want_failures) {
      EXPECT_NE(text.find(want), std::string::npos) << text;
    }
    // n failures give n-1 commas, assuming no message has its own comma. Order is not checked
    // because threads finish in any order.
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), std::ptrdiff_t(c.want_failures.size() - 1))
        << text;
  }
  // A body is logged even when its status fails, and both decider use and rejection are logged.
  EXPECT_TRUE(Logged(R"(notify remote [POST] )" + peer_.Url("/fail") + " response : oops"));
  EXPECT_TRUE(Logged("notify to " + fail + " has decider, use decider"));
  EXPECT_TRUE(Logged("decider return err: rejected"));
}

TEST_F(NotifyTest, RequestsCarryThePayload) {
  peer_.Route("/hook", {});
  auto n = Make({{"t", {Post(peer_.Url("/hook"))}}});
  Payload p{.topic = "t", .mill_timestamp = 42};
  // Set returns the payload, so it can be passed straight on. The recorded body shows keys in the
  // sorted order nlohmann::json dumps them.
  ASSERT_TRUE(n->Notify(p.Set("name", "ops")).ok());
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(peer_.Requests()[0],
            R"(POST /hook {"body":{"name":"ops"},"millisecond_timestamp":42,"topic":"t"})");
}

TEST_F(NotifyTest, TopicsWithoutTargets) {
  // "known" maps to an empty list. Both topics succeed, only the unknown one is logged, and
  // nothing reaches the peer.
  auto n = Make({{"known", {}}});
  EXPECT_TRUE(n->Notify(Payload{.topic = "unknown"}).ok());
  EXPECT_TRUE(Logged(R"("level":"info")"));
  EXPECT_TRUE(Logged("topic unknown didn't has subscribers"));
  EXPECT_TRUE(n->Notify(Payload{.topic = "known"}).ok());
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(NotifyTest, CloseAbortsARequestInFlight) {
  peer_.Route("/slow", {.status = 200, .reason = "OK", .body = "", .hang = true});
  auto n = Make({{"t", {Post(peer_.Url("/slow"))}}});
  Error err;
  // Notify runs on its own thread because it blocks until the hanging request ends.
  std::thread sender([&] { err = n->Notify(Payload{.topic = "t"}); });
  // Waits up to about 5 s for the request to reach the peer, so Close is sure to hit a request in
  // flight.
  for (int i = 0; i < 5000 && peer_.Requests().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_TRUE(n->Close().ok());
  sender.join();
  // The client's cancellation error comes back wrapped in the notifier's failure text.
  EXPECT_EQ(err.message(), "notify remote [POST] " + peer_.Url("/slow") + " fail: POST " +
                               peer_.Url("/slow") + ": context canceled");
  // A second Close also succeeds. After it, Notify and Listen both report kErrNotifierClosed.
  EXPECT_TRUE(n->Close().ok());
  EXPECT_TRUE(Is(n->Notify(Payload{.topic = "t"}), kErrNotifierClosed));
  EXPECT_TRUE(Is(n->Listen("t").err, kErrNotifierClosed));
}

TEST_F(NotifyTest, ListenAndErrorQueues) {
  auto n = Make({{"t", {Post(peer_.Url("/x"))}}});
  auto given = Channel<Payload>::Make(1);
  ListenResult mine = n->Listen("t", given);
  EXPECT_TRUE(Is(mine.err, kErrUnsupportedListen));
  EXPECT_EQ(mine.err.message(), "url driver notify unsupported listen");
  EXPECT_TRUE(mine.queue == given);
  EXPECT_FALSE(given.IsClosed());
  // Listen returns a given queue as is, unclosed, but a new closed queue when none is given.
  // NotifyError below behaves the same way.
  EXPECT_TRUE(n->Listen("t").queue.IsClosed());
  auto errs = Channel<Error>::Make(1);
  EXPECT_TRUE(n->NotifyError(errs) == errs);
  EXPECT_TRUE(n->NotifyError().IsClosed());
}

TEST(NotifyDriverTest, ConstructionAndListing) {
  auto none = newUrlDriver({});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), kErrDriverInitializeFail));
  EXPECT_EQ(none.error().message(), "driver initialize fail: at least one topic request builder");
  // A value of another kind counts as absent.
  auto wrong = newUrlDriver({{std::string(kOptionRequestBuilder), std::string("x")}});
  EXPECT_FALSE(wrong.has_value());

  RequestBuilder broken = [](const Payload&) -> Result<Request> { return Fail(Error::New("x")); };
  ::testing::internal::CaptureStderr();
  auto n =
      newUrlDriver({{std::string(kOptionHttpClient), std::make_shared<HttpClient>()},
                    {std::string(kOptionRequestBuilder),
                     RequestBuilders{{"a", {Post("http://h/1"), broken, Post("http://h/2")}}}}});
  std::string listing = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n.has_value());
  // The broken builder is skipped in the listing, which keeps the order of the two working
  // builders.
  EXPECT_EQ(listing,
            "all topic subscribes:\ntopic a : POST - http://h/1\ntopic a : POST - http://h/2\n");
  ASSERT_EQ(Drivers().count("url"), 1u);
  EXPECT_EQ(DriverDescriptions().at("url"), "url方式驱动");
}

TEST(NotifyConfigTest, ModifyConfigPointsEveryEntryAtTheMock) {
  NotifyConfig cfg;
  cfg.entries = {
      NotifyEntry{.topic = "a",
                  .targets = {NotifyUrlEntry{.targets = {"http://x"}, .method = "put"},
                              NotifyUrlEntry{.targets = {}}}},
      NotifyEntry{.topic = "b", .targets = {}},
  };
  // Even with mock set to false, the test expects the mock address appended to each URL entry with
  // its method kept. A topic with no targets gains one POST target that carries the payload.
  cfg.ModifyConfig(NotifyMockConfig{.mock = false, .address = "127.0.0.1:9000"});
  EXPECT_EQ(cfg.entries[0].targets[0].targets,
            (std::vector<std::string>{"http://x", "http://127.0.0.1:9000"}));
  EXPECT_EQ(cfg.entries[0].targets[0].method, "put");
  EXPECT_EQ(cfg.entries[0].targets[1].targets, (std::vector<std::string>{"http://127.0.0.1:9000"}));
  ASSERT_EQ(cfg.entries[1].targets.size(), 1u);
  EXPECT_EQ(cfg.entries[1].targets[0].targets, (std::vector<std::string>{"http://127.0.0.1:9000"}));
  EXPECT_EQ(cfg.entries[1].targets[0].method, "post");
  EXPECT_TRUE(cfg.entries[1].targets[0].with_payload);
}

TEST(NotifyConfigTest, PayloadJson) {
  Payload p{.topic = "t", .mill_timestamp = 7};
  p.Set("n", 1).Set("s", "x");
  // The dump orders keys alphabetically, and from_json restores the topic, timestamp and body.
  nlohmann::json j = p;
  EXPECT_EQ(j.dump(), R"({"body":{"n":1,"s":"x"},"millisecond_timestamp":7,"topic":"t"})");
  Payload back = j.get<Payload>();
  EXPECT_EQ(back.topic, "t");
  EXPECT_EQ(back.mill_timestamp, 7);
  EXPECT_EQ(back.body, p.body);
}

}  // namespace
}  // namespace portix::notify
