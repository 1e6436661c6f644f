#include "pkg/serverutil/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/stack.h"
#include "pkg/logger/output.h"
#include "pkg/serverutil/cpus.h"
#include "test/support/captured_stdout.h"
#include "test/support/http_client.h"
#include "test/support/http_server_fixture.h"
#include "test/support/loopback_client.h"
#include "test/support/peak_memory.h"
#include "test/support/threads.h"

namespace portix::serverutil {
namespace {

using namespace std::chrono_literals;
using constants::HttpContext;
using constants::HttpHandlerConfig;
using constants::HttpServer;
using test::HttpDo;
using test::HttpGet;
using test::HttpRequest;
using test::RecordingLifecycle;
using ServerFixture = test::HttpServerFixture;
using test::CapturedStdout;
using RawConn = test::LoopbackClient;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Request {
  std::string name;
  std::vector<std::string> tags;
  int64_t level = 0;
};
template <class V>
void JsonFields(V& v, Request& r) {
  v({"name", "Name"}, r.name);
  v({"tags", "Tags"}, r.tags);
  v({"level", "Level"}, r.level);
}

constants::RouteRegistrar PingRoutes(std::atomic<int>* calls = nullptr) {
  return [calls](HttpServer& s, const HttpHandlerConfig& cfg) {
    auto g = s.Group(cfg.Prefix);
    g.GET("/ping", [calls](HttpContext& c) -> Error {
      if (calls) ++*calls;
      return c.JSON(200, nlohmann::ordered_json{{"pong", true}, {"nested", {{"a", {1, 2}}}}});
    });
    g.POST("/bind", [calls](HttpContext& c) -> Error {
      if (calls) ++*calls;
      Request r;
      Error err = c.Bind(r);
      return c.JSON(200,
                    nlohmann::ordered_json{
                        {"name", r.name}, {"tags", r.tags}, {"error", err ? err.message() : ""}});
    });
  };
}

TEST(HttpServerTest, RoutingUnderTrimmedPrefix) {
  ServerFixture f(HttpHandlerConfig{.Prefix = "/api/"}, {PingRoutes()});
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/ping", 200, "{\"pong\":true,\"nested\":{\"a\":[1,2]}}\n"},
      {"GET", "/ping", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/api//ping", 404, "{\"message\":\"Not Found\"}\n"},
      {"DELETE", "/api/ping", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"HEAD", "/api/nothing", 404, ""},
      {"HEAD", "/api/ping", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = HttpDo(HttpRequest{.method = c.method, .url = f.Url(c.path)});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
    }
  }
}

TEST(HttpServerTest, PrefixSlashForms) {
  struct Case {
    std::string prefix;
    std::string path;
  };
  for (const Case& c : {Case{"", "/ping"}, Case{"/", "/ping"}, Case{"/v1", "/v1/ping"},
                        Case{"/v1/", "/v1/ping"}, Case{"/v1//", "/v1//ping"}}) {
    SCOPED_TRACE(c.prefix);
    ServerFixture f(HttpHandlerConfig{.Prefix = c.prefix}, {PingRoutes()});
    EXPECT_EQ(HttpGet(f.Url(c.path)).status, 200);
  }
}

TEST(HttpServerTest, PrettyQueryIndentsByTwoSpaces) {
  ServerFixture f(HttpHandlerConfig{}, {PingRoutes()});
  const std::string pretty =
      "{\n  \"pong\": true,\n  \"nested\": {\n    \"a\": [\n      1,\n      2\n    ]\n  }\n}\n";
  for (std::string q : {"?pretty", "?pretty=0", "?x=1&pretty", "?x=%3C&pretty=yes"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(HttpGet(f.Url("/ping" + q)).body, pretty);
  }
  for (std::string q : {"", "?prettyx", "?x=pretty"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(HttpGet(f.Url("/ping" + q)).body, "{\"pong\":true,\"nested\":{\"a\":[1,2]}}\n");
  }
  auto err = HttpGet(f.Url("/none?pretty"));
  EXPECT_EQ(err.body, "{\n  \"message\": \"Not Found\"\n}\n");
}

TEST(HttpServerTest, QueryParametersAreUnescaped) {
  ServerFixture f(HttpHandlerConfig{}, {[](HttpServer& s, const HttpHandlerConfig&) {
                    s.GET("/query", [](HttpContext& c) -> Error {
                      return c.JSON(200, nlohmann::ordered_json{{"has", c.HasQueryParam("v")},
                                                                {"v", c.QueryParam("v")}});
                    });
                  }});
  struct Case {
    std::string query;
    bool has;
    std::string value;
  };
  // A name or value with a malformed escape is passed over: a later field may still match.
  const Case cases[] = {
      {"v=a+b", true, "a b"},   {"v=%41%62%2b", true, "Ab+"},
      {"%76=x", true, "x"},     {"v", true, ""},
      {"v=", true, ""},         {"x=1", false, ""},
      {"v=%4", false, ""},      {"v=%zz&v=ok", true, "ok"},
      {"%zz=1&v=2", true, "2"}, {"v=%e4%b8%ad", true, "\u4e2d"},
      {"&&v=1&", true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = HttpGet(f.Url("/query?" + c.query));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"has", c.has}, {"v", c.value}}));
  }
}

TEST(HttpServerTest, BindingErrors) {
  ServerFixture f(HttpHandlerConfig{}, {PingRoutes()});
  struct Case {
    std::string content_type;
    std::optional<std::string> body;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"application/json", R"({"NAME":"n","tags":["a"],"x":1})", "n", ""},
      {"application/json; charset=utf-8", R"({"name":"first"} {"name":"second"})", "first", ""},
      {"application/json", std::nullopt, "", ""},
      {"application/json", "", "", ""},
      {"text/plain", std::nullopt, "", ""},
      {"application/json", "{\"name\":", "",
       "code=400, message=unexpected EOF, internal=unexpected EOF"},
      {"application/json", "  ", "", "code=400, message=EOF, internal=EOF"},
      {"application/json", "{\"name\" 1}", "",
       "code=400, message=Syntax error: offset=9, error=invalid character '1' after object key, "
       "internal=invalid character '1' after object key"},
      {"application/json", "{x", "",
       "code=400, message=Syntax error: offset=2, error=invalid character 'x' looking for "
       "beginning of object key string, internal=invalid character 'x' looking for beginning of "
       "object key string"},
      {"application/json", R"({"tags":{"a":1}})", "",
       "code=400, message=Unmarshal type error: expected=[]string, got=object, field=tags, "
       "offset=9, internal=a JSON object cannot be stored in field tags of type []string"},
      {"application/json", R"({"name":"n","level":"high"})", "n",
       "code=400, message=Unmarshal type error: expected=int64, got=string, field=level, "
       "offset=26, internal=a JSON string cannot be stored in field level of type "
       "int64"},
      {"application/json", R"({"tags":"a"})", "",
       "code=400, message=Unmarshal type error: expected=[]string, got=string, field=tags, "
       "offset=11, internal=a JSON string cannot be stored in field tags of type "
       "[]string"},
      {"text/plain", R"({"name":"n"})", "", "code=415, message=Unsupported Media Type"},
      {"", R"({"name":"n"})", "", "code=415, message=Unsupported Media Type"},
      {"application/x-www-form-urlencoded", "NAME=n&tags=a&Tags=b", "n", ""},
      {"application/x-www-form-urlencoded", "name=%zz", "",
       "code=400, message=invalid URL escape \"%zz\", internal=invalid URL escape \"%zz\""},
      {"application/x-www-form-urlencoded", "level=high", "",
       "code=400, message=cannot bind \"high\" to field Level of type int64: not an integer, "
       "internal=cannot bind \"high\" to field Level of type int64: not an integer"},
      {"multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nm\r\n--B--\r\n", "m", ""},
      {"multipart/form-data", "--B\r\n", "",
       "code=400, message=no multipart boundary param in Content-Type, internal=no multipart "
       "boundary param in Content-Type"},
      {"application/xml", "<r><Name>x</Name><Tags>a</Tags><Tags>b</Tags></r>", "x", ""},
      {"text/xml; charset=utf-8", "<r><Name>y</Name></r>", "y", ""},
      {"application/xml", "<r><Name>x</r>", "",
       "code=400, message=Syntax error: line=1, error=mismatched tag, internal=mismatched tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body.value_or("<none>"));
    HttpRequest req{.method = "POST", .url = f.Url("/bind"), .body = c.body};
    req.headers.emplace_back("Content-Type", c.content_type);
    auto r = HttpDo(req);
    ASSERT_EQ(r.status, 200) << r.error;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["name"], c.name);
    EXPECT_EQ(j["error"], c.error);
  }
}

TEST(HttpServerTest, DeclaredBodyOverLimitIsRefusedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  ServerFixture f(HttpHandlerConfig{.MaxBodyLimit = "16B"}, {PingRoutes(&calls)});
  struct Case {
    std::string name;
    std::string raw;
    std::string status_line;
  };
  const Case cases[] = {
      {"declared",
       "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 17\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked",
       "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n20\r\n{\"name\":\"0123456789012345678\"}\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"unknown route", "POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"at limit",
       "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Connection: close\r\nContent-Length: 16\r\n\r\n{\"name\":\"12345\"}",
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = test::SendRaw(f.Port(), c.raw);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), c.status_line);
    if (c.status_line.find("413") != std::string::npos) {
      EXPECT_NE(out.find("{\"message\":\"Request Entity Too Large\"}\n"), std::string::npos);
    }
  }
  EXPECT_EQ(calls.load(), 1) << "only the request within the limit reaches a handler";
}

TEST(HttpServerTest, ARequestsBodyIsReleasedWhenItsHandlerReturns) {
  // The answer is larger than the sockets hold and the client never reads it, so it stays
  // unsettled; the body must not wait for it.
  constexpr size_t kMiB = size_t{1} << 20;
  // The handler may still run when a case's server has gone and when the test ends (it returns
  // only after it has told its memory), so it holds what it reads itself and shares nothing
  // with the test but the promise, which it co-owns.
  const auto answer = std::make_shared<const std::string>(8 * kMiB, 'a');
  const std::string body(64 * kMiB, 'b');
  struct Case {
    std::string name;
    Duration timeout;
  };
  const Case cases[] = {{"under the request time-out", std::chrono::minutes(5)},
                        {"without a request time-out", Duration::zero()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resident memory while the handler holds the body.
    auto held = std::make_shared<std::promise<int64_t>>();
    auto routes = [&](HttpServer& s, const HttpHandlerConfig&) {
      s.POST("/large", [held, answer, size = body.size()](HttpContext& ctx) -> Error {
        const bool whole = ctx.Body().size() == size;
        held->set_value(whole ? test::Resident(::getpid()) : -1);
        return ctx.Blob(200, "text/plain", *answer);
      });
    };
    ServerFixture f(HttpHandlerConfig{.Timeout = c.timeout}, {routes});
    RawConn client(f.Port(), 4096);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(
        fmt::format("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size())));
    ASSERT_TRUE(client.Send(body));
    std::future<int64_t> held_future = held->get_future();
    ASSERT_EQ(held_future.wait_for(30s), std::future_status::ready) << "the handler never ran";
    const int64_t with_body = held_future.get();
    ASSERT_GT(with_body, 0);
    int64_t now = 0;
    EXPECT_TRUE(Eventually([&] {
      now = test::Resident(::getpid());
      return now < with_body - static_cast<int64_t>(body.size() / 2);
    })) << "resident memory "
        << now << " bytes, " << with_body << " while the handler held the body";
  }
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  ServerFixture f(HttpHandlerConfig{}, {PingRoutes()});
  std::string two =
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n";
  std::string out = test::SendRaw(f.Port(), two);
  size_t first = out.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << out;
}

TEST(HttpServerTest, ConnectionServesFollowUpRequestsHoweverTheyArrive) {
  // After an answer the next request of the connection may arrive at once, in pieces, with
  // "Expect: 100-continue", or over the body limit; each is served like a first request.
  std::atomic<int> calls{0};
  ServerFixture f(HttpHandlerConfig{.MaxBodyLimit = "64B"}, {PingRoutes(&calls)});
  const std::string body = R"({"name":"n1"})";
  const std::string head = "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> parts;  // sent with a pause between them
    std::string wait_before_last;    // text to await before sending the last part
    std::string status_line;
  };
  const Case cases[] = {
      {"whole", {head + "Content-Length: 13\r\n\r\n" + body}, "", "HTTP/1.1 200 OK"},
      {"split header",
       {"POST /bi",
        "nd HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 13\r\n\r\n" +
            body},
       "",
       "HTTP/1.1 200 OK"},
      {"split body",
       {head + "Content-Length: 13\r\n\r\n{\"na", "me\":\"n1\"}"},
       "",
       "HTTP/1.1 200 OK"},
      {"expect continue",
       {head + "Content-Length: 13\r\nExpect: 100-continue\r\n\r\n", body},
       "HTTP/1.1 100 Continue",
       "HTTP/1.1 200 OK"},
      {"chunked",
       {head + "Transfer-Encoding: chunked\r\n\r\nd\r\n" + body + "\r\n", "0\r\n\r\n"},
       "",
       "HTTP/1.1 200 OK"},
      {"declared over limit",
       {head + "Content-Length: 65\r\n\r\n"},
       "",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked over limit",
       {head + "Transfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n"},
       "",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(f.Port());
    ASSERT_TRUE(conn.ok());
    conn.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(conn.ReadUntil("}}\n"));
    EXPECT_EQ(conn.Take().substr(0, 15), "HTTP/1.1 200 OK");
    for (size_t i = 0; i < c.parts.size(); ++i) {
      if (i + 1 == c.parts.size() && !c.wait_before_last.empty()) {
        ASSERT_TRUE(conn.ReadUntil(c.wait_before_last));
        conn.Take();
      } else if (i > 0) {
        std::this_thread::sleep_for(20ms);
      }
      conn.Send(c.parts[i]);
    }
    ASSERT_TRUE(conn.ReadUntil("}\n"));
    const std::string answer = conn.Take();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
    if (c.status_line.find("200") != std::string::npos) {
      EXPECT_NE(answer.find(R"("name":"n1")"), std::string::npos) << answer;
      EXPECT_NE(answer.find(R"("error":"")"), std::string::npos) << answer;
    }
  }
}

TEST(HttpServerTest, ThrowingHandlerAnswers500AndServerKeepsServing) {
  // Under the request time-out the answer is held until the handler ends normally, so a handler
  // that throws after writing still answers 500; without it the written answer stays.
  struct Case {
    Duration timeout;
    long late_status;
  };
  for (const Case& c : {Case{5min, 500}, Case{0s, 200}}) {
    SCOPED_TRACE(FormatDuration(c.timeout));
    ServerFixture f(HttpHandlerConfig{.Timeout = c.timeout},
                    {[](HttpServer& s, const HttpHandlerConfig&) {
                       s.GET("/throw",
                             [](HttpContext&) -> Error { throw std::runtime_error("x"); });
                       s.GET("/throw-late", [](HttpContext& c) -> Error {
                         (void)c.JSON(200, std::map<std::string, int>{{"written", 1}});
                         throw std::runtime_error("after the answer");
                       });
                     },
                     PingRoutes()});
    auto r = HttpGet(f.Url("/throw"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"message\":\"Internal Server Error\"}\n");
    EXPECT_EQ(HttpGet(f.Url("/throw-late")).status, c.late_status);
    EXPECT_EQ(HttpGet(f.Url("/ping")).status, 200);
  }
}

TEST(HttpServerTest, EveryPanicTextNamesItsRequest) {
  // A burst of handlers that throw, over many connections at once: every "[PANIC RECOVER]" text
  // names its request, after the exception's text and before the stack, by the id the request
  // came with, which ties it to the request's access line, or else by the one the service gave
  // it. The texts come after the lines and in any order, some named on the naming thread, those
  // beyond what it keeps up with written unnamed at once: each still names its own request.
  constexpr int kConnections = 64;
  constexpr int kPanics = 200;
  const std::regex named(
      R"re(^\[PANIC RECOVER\] burst handler failed request=("(?:[^"\\]|\\.)*") )re");
  for (const Duration timeout : {Duration(0s), Duration(5min)}) {
    SCOPED_TRACE(FormatDuration(timeout));
    for (const bool given : {true, false}) {
      SCOPED_TRACE(given ? "ids given" : "no ids given");
      CapturedStdout out;
      std::vector<nlohmann::json> lines;
      std::string text;
      std::atomic<int> answered{0};
      bool flushed = false;
      {
        ServerFixture f(HttpHandlerConfig{.Timeout = timeout},
                        {[](HttpServer& s, const HttpHandlerConfig&) {
                          s.GET("/throw", [](HttpContext&) -> Error {
                            throw std::runtime_error("burst handler failed");
                          });
                        }});
        const int port = f.Port();
        std::vector<std::thread> clients;
        for (int conn = 0; conn < kConnections; ++conn) {
          clients.emplace_back([&, conn] {
            RawConn client(port);
            for (int n = conn; n < kPanics && client.ok(); n += kConnections) {
              const std::string id = given ? fmt::format("X-Request-Id: panic-{}\r\n", n) : "";
              if (!client.Send("GET /throw HTTP/1.1\r\nHost: x\r\n" + id + "\r\n")) return;
              if (!client.ReadAnswer(60s)) return;
              ++answered;
            }
          });
        }
        for (std::thread& t : clients) t.join();
        flushed = FlushNamedStacksUntil(std::chrono::steady_clock::now() + 60s);
        text = out.Text();
        lines = out.Release();  // failures are printed from here on
      }
      ASSERT_EQ(answered.load(), kPanics);
      ASSERT_TRUE(flushed);
      std::set<std::string> logged;
      for (const nlohmann::json& l : lines) {
        if (l["uri"] == "/throw" && l["status"] == 500) logged.insert(l["id"].get<std::string>());
      }
      std::set<std::string> ids;
      int texts = 0;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        // Texts of other tests' handlers may come meanwhile.
        if (!line.starts_with("[PANIC RECOVER] burst ")) continue;
        ++texts;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, named)) << line;
        const std::string id = nlohmann::json::parse(m[1].str()).get<std::string>();
        EXPECT_TRUE(ids.insert(id).second) << "named twice: " << id;
        if (given) {
          EXPECT_TRUE(logged.contains(id)) << id << " has no access line";
        } else {
          EXPECT_TRUE(id.starts_with("portix-")) << id;
        }
      }
      EXPECT_EQ(texts, kPanics);
      EXPECT_EQ(ids.size(), size_t{kPanics});
      if (given) {
        EXPECT_EQ(logged.size(), size_t{kPanics});
      }
    }
  }
}

TEST(HttpServerTest, AnErrorAnswerThatKeepsFailingIsABare500WithItsLine) {
  // The error handler throws whenever it is called, so recovering from its throw fails too (as
  // when no memory is left): the answer is a bare 500 and the request still has its one line.
  for (Duration timeout : {Duration(0s), Duration(5min)}) {
    SCOPED_TRACE(FormatDuration(timeout));
    test::HttpResponse failed;
    test::HttpResponse after;
    CapturedStdout out;
    {
      ServerFixture f(HttpHandlerConfig{.Timeout = timeout,
                                        .ErrHandler =
                                            [](const Error&, HttpContext&) {
                                              throw std::runtime_error("error answer failed");
                                            }},
                      {PingRoutes()});
      failed = HttpGet(f.Url("/none"));
      after = HttpGet(f.Url("/ping"));
      // Both lines out (a second line of the first would be out by then too).
      (void)Eventually([&] {
        const std::vector<nlohmann::json> lines = out.AccessLines();
        auto has = [&lines](const char* uri) {
          return std::any_of(lines.begin(), lines.end(),
                             [uri](const nlohmann::json& l) { return l["uri"] == uri; });
        };
        return has("/none") && has("/ping");
      });
    }
    const std::vector<nlohmann::json> lines = out.Release();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(after.status, 200) << "the server goes on";
    std::vector<nlohmann::json> mine;
    for (const nlohmann::json& line : lines) {
      if (line["uri"] == "/none") mine.push_back(line);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["status"], 500);
    EXPECT_EQ(mine[0]["error"], "error answer failed");
  }
}

TEST(HttpServerTest, RequestTimeoutAnswers503AndLogsTheLateFailure) {
  // The handler holds its request past the time-out: 503 with the fixed body, the handler's
  // context ended, its late write refused and logged. A request whose time runs out before a
  // serving thread reaches it (a busy machine) is rightly answered 503 without its handler: then
  // it is sent again, a few times at most.
  struct Attempt {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<bool> ctx_done_seen;
    std::promise<Error> late_write;
  };
  constexpr int kAttempts = 3;
  std::array<Attempt, kAttempts> attempts;
  ServerFixture f(HttpHandlerConfig{.Timeout = 200ms},
                  {[&](HttpServer& s, const HttpHandlerConfig&) {
                     s.GET("/slow/:id", [](HttpContext&) -> Error { return {}; });
                     s.GET("/slow", [&](HttpContext& c) -> Error {
                       Attempt& a = attempts.at(std::stoul(c.QueryParam("attempt")));
                       a.started.set_value();
                       (void)a.released.wait_for(30s);
                       a.ctx_done_seen.set_value(c.RequestContext().Done());
                       Error err = c.JSON(200, std::map<std::string, int>{{"late", 1}});
                       a.late_write.set_value(err);
                       return err;
                     });
                   },
                   PingRoutes()});
  // Every handler that runs is let go, whatever becomes of the test.
  struct ReleaseAll {
    std::array<Attempt, kAttempts>& attempts;
    int made = 0;
    ~ReleaseAll() {
      for (int i = 0; i < made; ++i) attempts[i].release.set_value();
    }
  } release_all{attempts};
  std::string uri;
  Attempt* ran = nullptr;
  for (int i = 0; i < kAttempts && ran == nullptr; ++i) {
    SCOPED_TRACE(i);
    uri = "/slow?x=%22&attempt=" + std::to_string(i);
    release_all.made = i + 1;
    auto r = HttpGet(f.Url(uri));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, std::string(kTimeoutBody));
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    // A handler that runs has been called before its deadline, long before this is over.
    if (attempts[i].started.get_future().wait_for(10s) == std::future_status::ready) {
      ran = &attempts[i];
    }
  }
  ASSERT_NE(ran, nullptr) << "no handler ran in " << kAttempts << " attempts";
  ran->release.set_value();
  --release_all.made;  // this one is let go already; later ones were never made
  std::future<bool> seen = ran->ctx_done_seen.get_future();
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(seen.get()) << "the handler's context ends at the time-out";
  std::future<Error> late = ran->late_write.get_future();
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(Is(late.get(), kHandlerTimeout));
  nlohmann::json line;
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& l : f.Lines()) {
      line = nlohmann::json::parse(l);
      if (line["msg"] == "handling request timeout") return true;
    }
    return false;
  }));
  EXPECT_EQ(line["msg"], "handling request timeout");
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["path"], "/slow");
  EXPECT_EQ(line["uri"], uri);
  EXPECT_EQ(line["error"], "http: Handler timeout");
  // Fast handlers are unaffected (one whose time runs out before a serving thread reaches it,
  // on a busy machine, is rightly answered 503 unrun: it is sent again, a few times at most).
  long ping = 0;
  for (int i = 0; i < 3 && ping != 200; ++i) ping = HttpGet(f.Url("/ping")).status;
  EXPECT_EQ(ping, 200);
}

// The server of one row of the arrival test: /hold runs until released, /big answers kBig bytes
// at once, /mark records the start of its request's time by the request's number `i`.
struct ArrivalServer {
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTimeout = 10s;
  // Far more than the sockets of the server and of a client hold.
  static constexpr size_t kBig = 8 << 20;

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  std::mutex mu;
  std::map<int, Clock::time_point> arrivals;  // GUARDED_BY(mu)

  ~ArrivalServer() {
    if (!let_go) release.set_value();  // a handler still held is let go, whatever became of it
  }
  void Release() {
    let_go = true;
    release.set_value();
  }
  // A server whose every lane has a serving thread: one request on a connection of each (the
  // transport gives each new connection the next lane), so a thread that appears later has been
  // added.
  std::unique_ptr<ServerFixture> Serve() {
    auto f = Start();
    for (int lane = 0; lane < std::clamp(UsableCpus(), 1, 64); ++lane) {
      RawConn conn(f->Port());
      EXPECT_TRUE(conn.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(conn.ReadAnswer(), "{\"quick\":1}\n") << conn.got();
    }
    return f;
  }

 private:
  std::unique_ptr<ServerFixture> Start() {
    return std::make_unique<ServerFixture>(
        HttpHandlerConfig{.Timeout = kTimeout},
        std::vector<constants::RouteRegistrar>{[this](HttpServer& s, const HttpHandlerConfig&) {
          s.GET("/hold", [this, released = released](HttpContext& c) -> Error {
            ++holding;
            released.wait_for(kTimeout);  // bounded, should the test give up first
            return c.JSON(200, std::map<std::string, int>{{"held", 1}});
          });
          s.GET("/big", [this](HttpContext& c) -> Error {
            ++holding;
            return c.Blob(200, "text/plain", std::string(kBig, 'b'));
          });
          const auto mark = [this](HttpContext& c) -> Error {
            const int i = std::stoi(c.QueryParam("i"));
            if (const auto deadline = c.RequestContext().Deadline()) {
              std::lock_guard lock(mu);
              arrivals[i] = *deadline - kTimeout;
            }
            return c.JSON(200, std::map<std::string, int>{{"marked", i}});
          };
          s.GET("/mark", mark);
          s.POST("/mark", mark);
          s.POST("/body", [](HttpContext& c) -> Error {
            return c.JSON(200, std::map<std::string, int>{{"body", 1}});
          });
          s.GET("/quick", [](HttpContext& c) -> Error {
            return c.JSON(200, std::map<std::string, int>{{"quick", 1}});
          });
        }});
  }

  bool let_go = false;
};

TEST(HttpServerTest, EachRequestIsTimedFromTheArrivalOfItsOwnFirstBytes) {
  // Its handler sees a deadline one time-out after the arrival of the request's own first bytes:
  // never earlier, and not when a serving thread got round to reading them, nor when later bytes
  // that waited unread with them came. First by where its bytes come; then every request of
  // several that wait on a connection, each sent in a packet of its own, by what the connection
  // does while they come and by how many come.
  using Clock = std::chrono::steady_clock;
  using Row = ArrivalServer;
  // How long a request before them holds the connection once the last one is sent.
  constexpr auto kHeld = 300ms;
  // How late a request's time may start: far below kHeld and kApart, far above its own few ms.
  constexpr auto kLateAtMost = 50ms;
  // How long after one waiting request the next is sent.
  constexpr auto kApart = 100ms;
  // The client's receive buffer when the answer before waits for room: far smaller than it.
  constexpr int kClientBuffer = 16384;
  // A waiting request's body: longer than a fifth of a read, so that among requests that waited
  // together some body is read in parts, straight into the body; short enough that 16 of them
  // fit in what the sockets take while nothing reads them.
  constexpr size_t kBody = 3000;

  // When a request's bytes were handed to the socket: from the start of the send to its end.
  struct Sent {
    Clock::time_point from;
    Clock::time_point by;
  };
  const auto expect_timed_from = [&](Row& row, int i, const Sent& sent) {
    SCOPED_TRACE("request " + std::to_string(i));
    std::lock_guard lock(row.mu);
    const auto it = row.arrivals.find(i);
    ASSERT_NE(it, row.arrivals.end()) << "its handler saw no deadline";
    const Clock::time_point arrival = it->second;
    EXPECT_TRUE(arrival >= sent.from)
        << "timed from " << (sent.from - arrival) / 1us << " us before its first byte was sent";
    EXPECT_TRUE(arrival <= sent.by + kLateAtMost)
        << "timed from " << (arrival - sent.by) / 1us << " us after it was sent";
  };
  const auto get_mark = [](int i) {
    return "GET /mark?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  const auto post_mark = [](int i) {
    return "POST /mark?i=" + std::to_string(i) +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
           std::string(kBody, 'm');
  };
  const auto marked = [](int i) { return "{\"marked\":" + std::to_string(i) + "}\n"; };
  const auto send = [](RawConn& conn, const std::string& bytes, Sent& sent) {
    sent.from = Clock::now();
    const bool ok = conn.Send(bytes);
    sent.by = Clock::now();
    return ok;
  };
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  // The server has looked at all it was sent: every serving thread waits for work, one of them
  // having taken events since `before` (serving_threads() read before the sending) when given: a
  // free one, or one added since (none was free to look). Waiting for this, rather than for a
  // time, before more is sent keeps what came apart apart however busy the machine is.
  const auto serving_threads_wait = [](const std::map<pid_t, long>& before = {}) {
    return test::WaitUntilNamedThreadsBlock(::getpid(), "http-serve", before);
  };
  const auto serving_threads = [] { return test::NamedThreadSleeps(::getpid(), "http-serve"); };

  enum class Comes {
    kAlone,
    kInOnePacketWithTheOneBefore,
    kWithTheEndOfABody,
    kFirstOnASlotALeftConnectionHadNotesOn,
  };
  for (const auto& [name, comes] : std::initializer_list<std::pair<std::string, Comes>>{
           {"alone on its connection", Comes::kAlone},
           {"in one packet with the one before", Comes::kInOnePacketWithTheOneBefore},
           {"with the end of a body", Comes::kWithTheEndOfABody},
           {"first on a connection slot whose last connection left bytes noted",
            Comes::kFirstOnASlotALeftConnectionHadNotesOn}}) {
    SCOPED_TRACE(name);
    Row row;
    const auto f = row.Serve();
    auto conn = std::make_unique<RawConn>(f->Port());
    ASSERT_TRUE(conn->ok());
    ASSERT_TRUE(conn->SendEachAtOnce());
    Sent sent;
    switch (comes) {
      case Comes::kAlone:
        ASSERT_TRUE(send(*conn, get_mark(1), sent));
        break;
      case Comes::kInOnePacketWithTheOneBefore:
        ASSERT_TRUE(send(*conn, hold + get_mark(1), sent));
        ASSERT_TRUE(Eventually([&] { return row.holding.load() == 1; }));
        std::this_thread::sleep_until(sent.by + kHeld);
        row.Release();
        ASSERT_EQ(conn->ReadAnswer(), "{\"held\":1}\n") << conn->got();
        break;
      case Comes::kWithTheEndOfABody: {
        // The interim answer shows the header read: the body and the request after it follow
        // in one packet, which the server reads with the body's last read.
        const std::string body = "{\"name\":\"n\"}";
        ASSERT_TRUE(conn->Send(
            "POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n"));
        ASSERT_TRUE(conn->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n")) << conn->got();
        conn->Take();
        ASSERT_TRUE(send(*conn, body + get_mark(1), sent));
        ASSERT_EQ(conn->ReadAnswer(), "{\"body\":1}\n") << conn->got();
        break;
      }
      case Comes::kFirstOnASlotALeftConnectionHadNotesOn: {
        // A connection leaves bytes that were noted as they came behind its running request and
        // never read as a request: the start of one that its client gave up on. Once the server
        // has closed it, the next connection takes its slot; its first request is timed from its
        // own bytes, not from what was noted of the connection before.
        ASSERT_TRUE(conn->Send(hold));
        ASSERT_TRUE(Eventually([&] { return row.holding.load() == 1; }));
        const std::map<pid_t, long> before = serving_threads();
        ASSERT_TRUE(conn->Send("GET /mark?i=2 HTTP/1.1\r\n"));
        ASSERT_TRUE(serving_threads_wait(before)) << "nothing looked at the bytes";
        ASSERT_TRUE(conn->EndSending());
        row.Release();
        EXPECT_NE(conn->ReadToEnd(), RawConn::End::kOpen) << "the server keeps the connection";
        ASSERT_TRUE(serving_threads_wait()) << "the closed connection's slot is not given back";
        conn = std::make_unique<RawConn>(f->Port());
        ASSERT_TRUE(conn->ok());
        ASSERT_TRUE(conn->SendEachAtOnce());
        ASSERT_TRUE(send(*conn, get_mark(1), sent));
        break;
      }
    }
    ASSERT_EQ(conn->ReadAnswer(), marked(1)) << conn->got();
    expect_timed_from(row, 1, sent);
  }

  // What the connection does while the requests after a first one come.
  enum class Doing {
    // The first one's handler runs; a serving thread of the connection's lane is free to look.
    kHandlerRuns,
    // The first one's answer waits for room in the socket: the client takes it only once every
    // request after it has been sent.
    kAnswerWaitsForRoom,
    // The first one's handler runs; the requests after it have bodies, read once it is done.
    kBodiesAreRead,
    // The first one's handler runs and has just started: no serving thread of the lane is free,
    // so the first request after it comes while one is being added.
    kThreadIsAdded,
  };
  for (const auto& [name, doing] : std::initializer_list<std::pair<std::string, Doing>>{
           {"a handler running", Doing::kHandlerRuns},
           {"an answer waiting for room in the socket", Doing::kAnswerWaitsForRoom},
           {"a body being read", Doing::kBodiesAreRead},
           {"a thread being added", Doing::kThreadIsAdded}}) {
    for (const int waiting : {1, 4, 5, 16}) {
      SCOPED_TRACE(name + ", " + std::to_string(waiting) + " waiting");
      Row row;
      const auto f = row.Serve();
      RawConn conn(f->Port(), doing == Doing::kAnswerWaitsForRoom ? kClientBuffer : 0);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.SendEachAtOnce());
      ASSERT_TRUE(conn.Send(
          doing == Doing::kAnswerWaitsForRoom ? "GET /big HTTP/1.1\r\nHost: x\r\n\r\n" : hold));
      ASSERT_TRUE(Eventually([&] { return row.holding.load() == 1; }));
      if (doing == Doing::kAnswerWaitsForRoom) {
        // The socket has taken what it can: the serving thread has let the connection go.
        ASSERT_TRUE(serving_threads_wait()) << "the answer does not wait for room";
      }
      if (doing == Doing::kHandlerRuns) {
        // An empty line (which starts no request) makes the lane add a serving thread, which
        // then waits for the lane's connections.
        const std::map<pid_t, long> before = serving_threads();
        ASSERT_TRUE(conn.Send("\r\n"));
        ASSERT_TRUE(serving_threads_wait(before)) << "no serving thread took the empty line";
      }
      std::vector<Sent> sent(static_cast<size_t>(waiting) + 1);
      for (int i = 1; i <= waiting; ++i) {
        if (i > 1) std::this_thread::sleep_until(sent[i - 1].by + kApart);
        // A free serving thread takes it, or (none being free) one is added for it.
        const std::map<pid_t, long> before = serving_threads();
        ASSERT_TRUE(
            send(conn, doing == Doing::kBodiesAreRead ? post_mark(i) : get_mark(i), sent[i]));
        ASSERT_TRUE(serving_threads_wait(before)) << "nothing looked at request " << i;
      }
      if (doing == Doing::kAnswerWaitsForRoom) {
        std::optional<std::string> big = conn.ReadAnswer(30s);
        ASSERT_TRUE(big.has_value()) << conn.got().size() << " bytes of the answer came";
        EXPECT_EQ(big->size(), Row::kBig);
      } else {
        std::this_thread::sleep_until(sent[waiting].by + kHeld);
        row.Release();
        ASSERT_EQ(conn.ReadAnswer(), "{\"held\":1}\n") << conn.got();
      }
      for (int i = 1; i <= waiting; ++i) {
        ASSERT_EQ(conn.ReadAnswer(), marked(i)) << conn.got();
      }
      for (int i = 1; i <= waiting; ++i) expect_timed_from(row, i, sent[i]);
    }
  }
}

TEST(HttpServerTest, ATimeOutNeverAnswersBeforeItsTime) {
  // Handlers that wait for their context to end, one request after another on a connection:
  // each 503 comes no sooner than the time-out after the request's first byte was sent, and the
  // deadline of each handler that ran lies no sooner either. A request whose time ran out before
  // a serving thread reached it (a busy machine) is rightly answered 503 without its handler.
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = 100ms;
  constexpr int kRequests = 20;
  std::mutex mu;
  std::map<int, Clock::time_point> deadlines;  // GUARDED_BY(mu); by request
  ServerFixture f(HttpHandlerConfig{.Timeout = kTimeout},
                  {[&](HttpServer& s, const HttpHandlerConfig&) {
                    s.GET("/wait", [&](HttpContext& c) -> Error {
                      if (const auto deadline = c.RequestContext().Deadline()) {
                        std::lock_guard lock(mu);
                        deadlines[std::stoi(c.QueryParam("i"))] = *deadline;
                      }
                      c.RequestContext().WaitFor(10s);
                      return c.JSON(200, std::map<std::string, int>{{"waited", 1}});
                    });
                  }});
  RawConn conn(f.Port());
  ASSERT_TRUE(conn.ok());
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    sent.push_back(Clock::now());
    ASSERT_TRUE(conn.Send("GET /wait?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil(std::string(kTimeoutBody), 10s)) << conn.got();
    const Clock::duration took = Clock::now() - sent.back();
    EXPECT_TRUE(conn.Take().starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(took >= kTimeout) << "answered " << (kTimeout - took) / 1us << " us early";
  }
  std::lock_guard lock(mu);
  for (const auto& [i, deadline] : deadlines) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(deadline >= sent.at(i) + kTimeout)
        << "the deadline lies " << (sent.at(i) + kTimeout - deadline) / 1us << " us early";
  }
}

TEST(HttpServerTest, ServedRequestNumbersAreDistinctAcrossThreadsAndTheirBlocks) {
  // Threads take numbers at once, each many more than one thread takes from the counter at a time.
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&start, &mine = taken[t]] {
        mine.reserve(kEach);
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) mine.push_back(NextServedRequestNo());
      });
    }
  }
  std::vector<uint64_t> all;
  for (const auto& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  if (const auto twice = std::adjacent_find(all.begin(), all.end()); twice != all.end()) {
    ADD_FAILURE() << "number " << *twice << " was given more than once";
  }
}

TEST(HttpServerTest, AWriteOnceTheTimeOutHasPassedIsRefusedAndItsFailureLogged) {
  // The handler's context ends at the time-out and the handler writes at once (it watches its
  // context without a pause, so it is nearly always the first to notice): the time-out answers,
  // and the handler's write is refused whichever thread notices the deadline first (the handler's
  // own, or the one that answers 503), so every such request whose handler ran has its error
  // line. A request whose time ran out before a serving thread reached it (a busy machine) is
  // rightly answered 503 without its handler, and has no such line: requests are sent until a
  // handler has run, a few dozen at most.
  constexpr int kRequests = 10;
  constexpr int kMostRequests = 40;
  std::mutex mu;
  std::atomic<int> started{0};
  std::vector<Error> writes;  // GUARDED_BY(mu)
  ServerFixture f(HttpHandlerConfig{.Timeout = 50ms},
                  {[&](HttpServer& s, const HttpHandlerConfig&) {
                    s.GET("/write-when-done", [&](HttpContext& c) -> Error {
                      ++started;
                      while (!c.RequestContext().Done()) {
                      }
                      Error err = c.JSON(200, std::map<std::string, bool>{{"done", true}});
                      std::lock_guard lock(mu);
                      writes.push_back(err);
                      return err;
                    });
                  }});
  int sent = 0;
  for (; sent < kRequests || (started.load() == 0 && sent < kMostRequests); ++sent) {
    SCOPED_TRACE(sent);
    auto r = HttpGet(f.Url("/write-when-done?i=" + std::to_string(sent)));
    EXPECT_EQ(r.status, 503) << r.body;
  }
  // A handler that runs was called before its deadline, and counts itself soon after.
  ASSERT_TRUE(Eventually([&] { return started.load() > 0; }))
      << "no handler ran in " << sent << " requests";
  // Each handler's error line comes once it has returned, after its 503.
  const auto logged = [&] {
    int n = 0;
    for (const std::string& l : f.Lines()) {
      n += nlohmann::json::parse(l)["msg"] == "handling request timeout" ? 1 : 0;
    }
    return n;
  };
  const auto written = [&] {
    std::lock_guard lock(mu);
    return writes.size();
  };
  const bool all_logged = Eventually([&] {
    const int ran = started.load();
    return written() == static_cast<size_t>(ran) && logged() == ran;
  });
  EXPECT_TRUE(all_logged) << logged() << " late failures logged, " << written() << " writes made, "
                          << started.load() << " handlers run";
  std::lock_guard lock(mu);
  EXPECT_LE(writes.size(), static_cast<size_t>(sent));
  EXPECT_FALSE(writes.empty());
  for (const Error& err : writes) EXPECT_TRUE(Is(err, kHandlerTimeout)) << err.message();
}

TEST(HttpServerTest, HandlersNeverRunOnTheSharedPool) {
  // Capacity 2: the accept loop holds one worker. A handler that waits for a pool task can only
  // finish when it does not occupy the other worker itself.
  auto shared = std::make_shared<pool::WorkerPool>(2, pool::Options{});
  for (Duration timeout : {Duration(0s), Duration(5min)}) {
    SCOPED_TRACE(FormatDuration(timeout));
    ServerFixture f(HttpHandlerConfig{.Timeout = timeout},
                    {[shared](HttpServer& s, const HttpHandlerConfig&) {
                      s.GET("/wait-for-pool", [shared](HttpContext& c) -> Error {
                        auto done = std::make_shared<std::promise<void>>();
                        auto ran = done->get_future();
                        PORTIX_RETURN_IF_ERROR(shared->Submit([done] { done->set_value(); }));
                        if (ran.wait_for(5s) != std::future_status::ready) {
                          return Error::New("pool task never ran");
                        }
                        return c.JSON(200, std::map<std::string, bool>{{"ok", true}});
                      });
                    }},
                    shared);
    auto r = HttpDo(HttpRequest{.url = f.Url("/wait-for-pool"), .timeout = 10s});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  shared->Release();
}

TEST(HttpServerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
  // More blocked handlers than processors: every serving thread that was there at the start is
  // stuck, yet fresh connections (spread over every group of connections) are still served.
  const int blocked = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 1;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  ServerFixture f(HttpHandlerConfig{},
                  {[&](HttpServer& s, const HttpHandlerConfig&) {
                     s.GET("/block", [&](HttpContext& c) -> Error {
                       ++waiting;
                       (void)released.wait_for(30s);
                       return c.JSON(200, std::map<std::string, bool>{{"released", true}});
                     });
                   },
                   PingRoutes()});
  std::vector<std::unique_ptr<RawConn>> stuck;
  for (int i = 0; i < blocked; ++i) {
    stuck.push_back(std::make_unique<RawConn>(f.Port()));
    ASSERT_TRUE(stuck.back()->ok());
    stuck.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return waiting.load() == blocked; }))
      << waiting.load() << " of " << blocked << " handlers started";
  for (int i = 0; i < blocked; ++i) {
    SCOPED_TRACE(i);
    auto r = HttpDo(HttpRequest{.url = f.Url("/ping"), .timeout = 5s});
    EXPECT_EQ(r.status, 200) << r.error;
  }
  release.set_value();
  for (auto& conn : stuck) EXPECT_TRUE(conn->ReadUntil("{\"released\":true}"));
}

TEST(HttpServerTest, ConnectionGoesOnAfterATimeoutWhileItsHandlerStillRuns) {
  // The 503 is written while the handler is blocked, and the same connection serves its next
  // request at once; the handler's late end touches nothing. A request whose time ran out before
  // a serving thread reached it (a busy machine) is rightly answered 503 without its handler:
  // then it is sent again on the connection, a few times at most.
  struct Attempt {
    std::promise<void> started;
    std::promise<void> ended;
  };
  constexpr int kAttempts = 3;
  std::array<Attempt, kAttempts> attempts;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerFixture f(HttpHandlerConfig{.Timeout = 100ms},
                  {[&](HttpServer& s, const HttpHandlerConfig&) {
                     s.GET("/slow", [&](HttpContext& c) -> Error {
                       Attempt& a = attempts.at(std::stoul(c.QueryParam("attempt")));
                       a.started.set_value();
                       (void)released.wait_for(30s);
                       Error err = c.JSON(200, std::map<std::string, int>{{"late", 1}});
                       a.ended.set_value();
                       return err;
                     });
                   },
                   PingRoutes()});
  // Every handler that runs is let go, whatever becomes of the test.
  struct ReleaseAll {
    std::promise<void>& release;
    ~ReleaseAll() {
      try {
        release.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_all{release};
  RawConn conn(f.Port());
  ASSERT_TRUE(conn.ok());
  Attempt* ran = nullptr;
  for (int i = 0; i < kAttempts && ran == nullptr; ++i) {
    SCOPED_TRACE(i);
    conn.Send("GET /slow?attempt=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(conn.ReadUntil(std::string(kTimeoutBody)));
    EXPECT_EQ(conn.Take().substr(0, 32), "HTTP/1.1 503 Service Unavailable");
    // A handler that runs has been called before its deadline, long before this is over.
    if (attempts[i].started.get_future().wait_for(10s) == std::future_status::ready) {
      ran = &attempts[i];
    }
  }
  ASSERT_NE(ran, nullptr) << "no handler ran in " << kAttempts << " attempts";
  // The handler is still held: the connection goes on without it.
  for (int i = 0; i < 3; ++i) {
    conn.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(conn.ReadUntil("}}\n"));
    EXPECT_EQ(conn.Take().substr(0, 15), "HTTP/1.1 200 OK");
  }
  release.set_value();
  EXPECT_EQ(ran->ended.get_future().wait_for(30s), std::future_status::ready);
  conn.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(conn.ReadUntil("}}\n"));
  const std::string last = conn.Take();
  EXPECT_EQ(last.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(last.find("late"), std::string::npos) << "the late answer is never written";
}

TEST(HttpServerTest, CustomErrorHandlerReplacesTheDefault) {
  ServerFixture f(HttpHandlerConfig{.ErrHandler =
                                        [](const Error& err, HttpContext& c) {
                                          (void)c.Blob(418, "text/plain", err.message());
                                        }},
                  {PingRoutes()});
  auto r = HttpGet(f.Url("/none"));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "code=404, message=Not Found");
}

TEST(HttpServerTest, StartAndStop) {
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  auto pool = std::make_shared<pool::WorkerPool>(4, pool::Options{});
  auto first = NewHttpServer(HttpParam{{}, {PingRoutes()}, log, HttpHandlerConfig{}});
  ASSERT_TRUE(first.has_value());
  RecordingLifecycle lc;
  ASSERT_FALSE(StartHttpServer("127.0.0.1:0", log, pool, *first, lc));
  const std::string addr = (*first)->Address();
  EXPECT_EQ(nlohmann::json::parse(sink->Lines().at(0))["msg"],
            "start HTTP server listen on " + addr + " ...");
  ASSERT_FALSE(lc.Start());
  EXPECT_EQ(HttpGet("http://" + addr + "/ping").status, 200);

  // The same address again fails at once.
  auto second = NewHttpServer(HttpParam{{}, {}, log, HttpHandlerConfig{}});
  RecordingLifecycle lc2;
  sink->Clear();
  Error err = StartHttpServer(addr, log, pool, *second, lc2);
  EXPECT_TRUE(err.message().starts_with("listen address " + addr + " failed: ")) << err.message();
  EXPECT_TRUE(lc2.hooks.empty());
  auto line = nlohmann::json::parse(sink->Lines().at(0));
  EXPECT_EQ(line["msg"], "listen http address failed");
  EXPECT_EQ(line["address"], addr);

  // An idle kept-alive connection is cut by the stop.
  RawConn idle(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_TRUE(idle.ok());
  idle.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil("}}\n"));
  idle.Take();

  sink->Clear();
  ASSERT_FALSE(lc.Stop());
  EXPECT_FALSE(idle.ReadUntil("HTTP/1.1")) << "no further answer";
  EXPECT_TRUE(idle.closed()) << "the server closed the connection";
  EXPECT_EQ(nlohmann::json::parse(sink->Lines().at(0))["msg"], "HTTP server is stopped");
  EXPECT_NE(HttpGet("http://" + addr + "/ping").error, "") << "the listener is closed";
  pool->Release();
}

TEST(HttpServerTest, StopWhileHandlersRunDropsTheirAnswers) {
  // Stopping cuts the connections of running handlers at once; their answers, given later from
  // the handler's thread or from the time-out, are dropped and nothing is written or crashes.
  // Under a time-out, a request whose time ran out before a serving thread reached it (a busy
  // machine) is rightly answered 503 without its handler: more connections send it, a few at
  // most, until a handler runs when the server stops.
  constexpr size_t kMostConnections = 12;
  for (Duration timeout : {Duration(0s), Duration(100ms)}) {
    SCOPED_TRACE(FormatDuration(timeout));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    auto f = std::make_unique<ServerFixture>(
        HttpHandlerConfig{.Timeout = timeout},
        std::vector<constants::RouteRegistrar>{[&](HttpServer& s, const HttpHandlerConfig&) {
          s.GET("/block", [&](HttpContext& c) -> Error {
            ++started;
            (void)released.wait_for(30s);
            Error err = c.JSON(200, std::map<std::string, int>{{"late", 1}});
            ++finished;
            return err;
          });
        }});
    std::vector<std::unique_ptr<RawConn>> conns;
    const auto connect_and_send = [&] {
      conns.push_back(std::make_unique<RawConn>(f->Port()));
      return conns.back()->ok() && conns.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(connect_and_send());
    if (timeout.count() != 0) {
      for (auto& c : conns) ASSERT_TRUE(c->ReadUntil(std::string(kTimeoutBody), 10s));
      // A handler that runs was called before its deadline, and counts itself soon after.
      while (!Eventually([&] { return started.load() > 0; }) && conns.size() < kMostConnections) {
        ASSERT_TRUE(connect_and_send());
        ASSERT_TRUE(conns.back()->ReadUntil(std::string(kTimeoutBody), 10s));
      }
      ASSERT_GT(started.load(), 0) << "no handler ran in " << conns.size() << " requests";
    } else {
      ASSERT_TRUE(Eventually([&] { return started.load() == 4; }));
    }
    f.reset();  // stops the server
    for (auto& c : conns) {
      c->Take();
      EXPECT_FALSE(c->ReadUntil("late"));
      EXPECT_TRUE(c->closed());
    }
    release.set_value();
    ASSERT_TRUE(Eventually([&] { return finished.load() == started.load(); }));
    EXPECT_GT(finished.load(), 0);
    std::this_thread::sleep_for(20ms);  // the handlers' threads settle their dropped answers
  }
}

TEST(HttpServerTest, BadBodyLimitFailsConstruction) {
  for (std::string limit : {"1X", "", "-1K"}) {
    SCOPED_TRACE(limit);
    auto s = NewHttpServer(HttpParam{{}, {}, {}, HttpHandlerConfig{.MaxBodyLimit = limit}});
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("\"" + limit + "\""), std::string::npos)
        << s.error().message();
  }
}

}  // namespace
}  // namespace portix::serverutil
