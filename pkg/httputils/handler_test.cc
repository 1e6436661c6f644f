/*
 * Tests WrapHandlerWithRequestAndResponse behind a real HTTP server. The fixture registers the
 * wrapper on POST /count and starts the server by running the hook it appended to a local
 * Lifecycle. It sends requests through the test client and reads the wrapper's log lines from a
 * test sink. The writer always answers 200 with an error text and an optional count, so the result
 * of binding, validation and the handler shows up in the body.
 */
#include "pkg/httputils/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/serverutil/server.h"
#include "test/support/http_client.h"

namespace portix::httputils {
namespace {

using namespace std::chrono_literals;
using constants::HttpContext;

struct NamesRequest {
  std::vector<std::string> names;
  // A record with no body stays default-constructed, so an empty names list fails here, as in
  // "empty body reaches validation".
  Error Validate() const {
    if (names.empty()) return Error::New("names empty");
    return {};
  }
};
template <class V>
void JsonFields(V& v, NamesRequest& r) {
  // The "ok" case sends the key "Names" and still binds two names.
  v("names", r.names);
}

struct CountAnswer {
  size_t count = 0;
};
template <class V>
void JsonFields(V& v, CountAnswer& a) {
  v("count", a.count);
}

// Collects hooks, so the fixture can run the server's start and stop operations directly.
class Lifecycle : public di::Lifecycle {
 public:
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  std::vector<di::Hook> hooks;
};

// The wrapper behind one route of a real server; the test logger collects its lines.
class WrapperFixture {
 public:
  explicit WrapperFixture(HaveRequestAndResponseHandler<NamesRequest, CountAnswer> handler,
                          Duration timeout = 5min) {
    auto tl = logger::NewTestLogger(logger::Level::kDebug);
    sink_ = tl.sink;
    logger::Logger log = tl.logger.With(logger::String("method", "countNames"));
    // Writes "" when there is no error and a null data field when there is no answer; the status
    // is 200 in every case.
    WriterWithResponse<CountAnswer> writer =
        [](HttpContext& c, const std::shared_ptr<CountAnswer>& answer, const Error& err) -> Error {
      nlohmann::ordered_json out{{"error", err ? err.message() : ""}, {"data", nullptr}};
      if (answer) out["data"] = {{"count", answer->count}};
      return c.JSON(200, out);
    };
    auto server = serverutil::NewHttpServer(serverutil::HttpParam{
        {},
        {[handler, writer, log](constants::HttpServer& s, const constants::HttpHandlerConfig&) {
          s.POST("/count", [handler, writer, log](HttpContext& c) {
            return WrapHandlerWithRequestAndResponse(c, handler, writer, log);
          });
        }},
        {},
        constants::HttpHandlerConfig{.Timeout = timeout}});
    server_ = *server;
    // Port 0 lets the system choose a free port, and Post reads the actual address back from the
    // server. An empty error means success.
    EXPECT_FALSE(serverutil::StartHttpServer("127.0.0.1:0", {}, pool_, server_, lc_));
    EXPECT_FALSE(lc_.hooks[0].on_start(Context()));
  }
  ~WrapperFixture() {
    (void)lc_.hooks[0].on_stop(Context());
    pool_->Release();
  }

  test::HttpResponse Post(std::optional<std::string> body,
                          std::string content_type = "application/json") {
    test::HttpRequest req{.method = "POST",
                          .url = "http://" + server_->Address() + "/count",
                          .body = std::move(body)};
    req.headers.emplace_back("Content-Type", content_type);
    return test::HttpDo(req);
  }
  // Checks that every line carries the "method" field added by With, and formats each one as "msg
  // | error" for comparison.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      auto j = nlohmann::json::parse(l);
      EXPECT_EQ(j["method"], "countNames") << "the caller's logger is used";
      out.push_back(j["msg"].get<std::string>() + " | " + j.value("error", ""));
    }
    return out;
  }

 private:
  std::shared_ptr<pool::WorkerPool> pool_ = std::make_shared<pool::WorkerPool>(2, pool::Options{});
  std::shared_ptr<serverutil::Server> server_;
  Lifecycle lc_;
  std::shared_ptr<logger::TestSink> sink_;
};

TEST(WrapHandlerTest, BindValidateCallWrite) {
  std::atomic<int> calls{0};
  WrapperFixture f([&](const Context&, NamesRequest& r) -> HandlerResult<CountAnswer> {
    ++calls;
    auto a = std::make_shared<CountAnswer>(CountAnswer{r.names.size()});
    // An answer is passed on even with an error.
    if (r.names.size() > 2) return {a, Error::New("too many")};
    return {a, {}};
  });
  struct Case {
    std::string name;
    std::optional<std::string> body;
    std::string content_type;
    std::string answer;
    int calls;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ok",
       R"({"Names":["a","b"]})",
       "application/json",
       R"({"error":"","data":{"count":2}})",
       1,
       {}},
      {"handler error with answer",
       R"({"names":["a","b","c"]})",
       "application/json",
       R"({"error":"too many","data":{"count":3}})",
       1,
       {}},
      {"not json",
       "{",
       "application/json",
       R"({"error":"code=400, message=unexpected EOF, internal=unexpected EOF","data":null})",
       0,
       {"do ctx.Bind(&request) failed | code=400, message=unexpected EOF, internal=unexpected "
        "EOF"}},
      {"wrong type",
       "text",
       "text/plain",
       R"({"error":"code=415, message=Unsupported Media Type","data":null})",
       0,
       {"do ctx.Bind(&request) failed | code=415, message=Unsupported Media Type"}},
      {"empty body reaches validation",
       std::nullopt,
       "application/json",
       R"({"error":"names empty","data":null})",
       0,
       {"do request.Validate() failed | names empty"}},
      {"invalid record",
       R"({"names":[]})",
       "application/json",
       R"({"error":"names empty","data":null})",
       0,
       {"do request.Validate() failed | names empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    // Only the log lines added by this request are compared.
    const size_t before = f.Messages().size();
    auto r = f.Post(c.body, c.content_type);
    ASSERT_EQ(r.status, 200) << r.error;
    // The server appends a newline after the JSON body.
    EXPECT_EQ(r.body, c.answer + "\n");
    EXPECT_EQ(calls.load(), c.calls);
    auto lines = f.Messages();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.lines);
  }
}

// The route timeout is 100 ms and the handler waits up to 5 s. The server answers 503, and the
// handler's context has a deadline and is done once it expires.
TEST(WrapHandlerTest, HandlerGetsTheRequestContext) {
  std::promise<bool> done_after_timeout;
  WrapperFixture f(
      [&](const Context& ctx, NamesRequest&) -> HandlerResult<CountAnswer> {
        const bool had_deadline = ctx.Deadline().has_value();
        ctx.WaitFor(5s);
        done_after_timeout.set_value(had_deadline && ctx.Done());
        return {nullptr, {}};
      },
      100ms);
  EXPECT_EQ(f.Post(R"({"names":["a"]})").status, 503);
  EXPECT_TRUE(done_after_timeout.get_future().get());
}

}  // namespace
}  // namespace portix::httputils
