// Connection handling of the service binary as clients on the wire see it: requests that cannot
// be parsed or framed are answered before the connection closes, and an answer that ends its
// connection arrives whole.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "test/e2e/api_suite.h"
#include "test/support/loopback_client.h"
#include "test/support/peak_memory.h"
#include "test/support/threads.h"

namespace portix::e2e::api {
namespace {

constexpr std::string_view kPrefix = "/api/v1";

class ConnectionHandlingTest : public ServiceSuite {
 protected:
  // The hash uid strategy: a uid-number request with many keys gets a large answer and stores
  // nothing.
  static void SetUpTestSuite() {
    StartService("portix_e2e_http_conn", kPrefix,
                 [](YAML::Node& cfg) { cfg["application"]["user"]["uidnumber_calcute_type"] = 2; });
  }
  static int Port() {
    const std::string url = service_->Url("");
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
};

TEST_F(ConnectionHandlingTest, UnparsableRequestsGetAnAnswerBeforeTheClose) {
  ASSERT_TRUE(service_->Running());
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header byte", "GET /api/v1/version HTTP/1.1\r\nHost: x\x01\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = test::SendRaw(Port(), c.bytes, 10s);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(test::HttpGet(service_->Url("/version")).status, 200) << "the service goes on";
}

// Waits until the service's access log has a line for `uri`.
bool Logged(Service& service, const std::string& uri) {
  return service.process()->WaitForStdout("\"uri\":\"" + uri + "\"", 10s);
}

// The service's access-log lines for `uri`.
std::vector<nlohmann::json> AccessLinesFor(Service& service, const std::string& uri) {
  std::vector<nlohmann::json> out;
  std::istringstream in(service.process()->Stdout());
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("latency_human") && j.value("uri", "") == uri) {
      out.push_back(std::move(j));
    }
  }
  return out;
}

TEST_F(ConnectionHandlingTest, OnlyTheHeaderSectionFramesAndDescribesARequest) {
  // A length given as a list of one repeated value frames the body, and the fields of a chunked
  // body's trailer are not header fields: the body binds as the header's Content-Type says (with
  // none there, it is refused as of no known type), the trailer's Connection does not end the
  // connection, its X-Request-Id and X-Real-IP are not the access log's.
  const std::string body = R"({"keys":["a"]})";
  const std::string post =
      "POST /api/v1/calculate/uidnumber HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string request;
    int code;  // of the answer
  };
  const std::string length = std::to_string(body.size());
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}", body.size()) + "\r\n" + body + "\r\n0\r\n";
  const std::string trailer =
      "Connection: close\r\nX-Request-Id: from-the-trailer\r\nX-Real-IP: 10.9.8.7\r\n\r\n";
  const Case cases[] = {
      {"a repeated length", post + "Content-Length: " + length + ", " + length + "\r\n\r\n" + body,
       0},
      {"fields in the trailer", post + chunked + "Content-Type: application/xml\r\n" + trailer, 0},
      {"a Content-Type only in the trailer",
       "POST /api/v1/calculate/uidnumber HTTP/1.1\r\nHost: x\r\n" + chunked +
           "Content-Type: application/json\r\n" + trailer,
       415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(c.request));
    const std::optional<std::string> answer = client.ReadAnswer(10s);
    ASSERT_TRUE(answer) << client.got();
    nlohmann::json got = nlohmann::json::parse(*answer);
    EXPECT_EQ(got["code"], c.code) << *answer;
    if (c.code == 0) {
      EXPECT_TRUE(got["data"]["results"].contains("a")) << *answer;
    }
    EXPECT_TRUE(client.Send("GET /api/v1/version?after=" + std::to_string(&c - cases) +
                            " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.ReadUntil("}")) << "the connection did not go on: " << client.got();
  }
  ASSERT_TRUE(Logged(*service_, "/api/v1/version?after=2"));
  const std::string log = service_->process()->Stdout();
  EXPECT_EQ(log.find("from-the-trailer"), std::string::npos);
  EXPECT_EQ(log.find("10.9.8.7"), std::string::npos);
}

TEST_F(ConnectionHandlingTest, ABodyOfUncertainFramingIsNeverServedAsARequest) {
  // A transfer coding that does not end in chunked, Transfer-Encoding fields that are no valid
  // list or are valid alone but not together, a chunk extension holding a lone LF: a front end
  // may frame such a body otherwise, and take the request hidden behind it for the body (or the
  // body itself for a request). One 400 and the close; neither the request nor the hidden one is
  // served.
  const std::string hidden =
      "POST /api/v1/SMUGGLED HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string name;
    std::string fields;
    std::string body;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const Case cases[] = {
      {"identity", "Transfer-Encoding: identity\r\n", ""},
      {"a coding that only looks like chunked", "Transfer-Encoding: xchunked\r\n", ""},
      {"chunked, then another coding", "Transfer-Encoding: chunked, gzip\r\n", ""},
      {"line feed in a chunk extension", chunked, "2;a=\"\nx\"\r\n{}\r\n0\r\n\r\n"},
      {"two codings without a comma", "Transfer-Encoding: chunked gzip\r\n",
       "2\r\n{}\r\n0\r\n\r\n"},
      {"chunked after a field that ends in another coding",
       "Transfer-Encoding: chunked, gzip\r\n" + chunked, "2\r\n{}\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "framing=" + std::to_string(&c - cases);
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send("POST /api/v1/calculate/uidnumber?" + marker +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                            c.fields + "\r\n" + c.body + hidden));
    EXPECT_EQ(client.ReadToEnd(10s), test::LoopbackClient::End::kEof);
    const std::string& got = client.got();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 400 Bad Request") << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
  }
  // Once a later request stands in the access log, the refused and hidden ones would have too:
  // each refused one has its line with the refusal's status, the hidden one none.
  ASSERT_EQ(test::HttpGet(service_->Url("/version?after=framing")).status, 200);
  ASSERT_TRUE(Logged(*service_, "/api/v1/version?after=framing"));
  const std::string log = service_->process()->Stdout();
  EXPECT_EQ(log.find("SMUGGLED"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<nlohmann::json> lines = AccessLinesFor(
        *service_, "/api/v1/calculate/uidnumber?framing=" + std::to_string(&c - cases));
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0]["status"], 400);
    EXPECT_EQ(lines[0]["method"], "POST");
  }
}

TEST_F(ConnectionHandlingTest, HostFieldsAndTargetsAreCheckedAndRefusalsLogged) {
  // RFC 9112 3.2: an HTTP/1.1 request needs exactly one Host field of valid form; a target in
  // absolute form names its host without userinfo, and no target has a fragment; each
  // Transfer-Encoding field line is a valid list by itself. Otherwise 400 and the close, and the
  // access log has the request's line with that status; a credential sent in the target is in
  // no line. A plain request is still served.
  struct Case {
    std::string name;
    std::string request;  // "{uri}" stands for the request's own target
    int status;
    std::string host;  // the access line's
  };
  const std::string te = "Content-Type: application/json\r\nTransfer-Encoding: ";
  const Case cases[] = {
      {"a plain request", "GET {uri} HTTP/1.1\r\nHost: x\r\n\r\n", 200, "x"},
      {"no Host", "GET {uri} HTTP/1.1\r\n\r\n", 400, ""},
      {"two Host fields", "GET {uri} HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, "x"},
      {"an invalid Host", "GET {uri} HTTP/1.1\r\nHost: x y\r\n\r\n", 400, "x y"},
      {"a port without a host", "GET {uri} HTTP/1.1\r\nHost: :80\r\n\r\n", 400, ":80"},
      {"userinfo in an absolute target",
       "GET http://good.example:secret@evil.example{uri} HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "evil.example"},
      {"a fragment in an absolute target", "GET http://evil#frag{uri} HTTP/1.1\r\nHost: x\r\n\r\n",
       400, "evil"},
      {"a quoted string across two Transfer-Encoding fields",
       "POST {uri} HTTP/1.1\r\nHost: x\r\n" + te +
           "gzip;a=\"x\r\nTransfer-Encoding: y\", "
           "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uri = "/api/v1/version?host=" + std::to_string(&c - cases);
    std::string request = c.request;
    request.replace(request.find("{uri}"), 5, uri);
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(request));
    if (c.status == 200) {
      ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 10s)) << client.got();
      EXPECT_EQ(client.got().substr(0, client.got().find("\r\n")), "HTTP/1.1 200 OK");
    } else {
      EXPECT_EQ(client.ReadToEnd(10s), test::LoopbackClient::End::kEof);
      const std::string& got = client.got();
      EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 400 Bad Request") << got;
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    }
    const std::string logged =
        request.substr(request.find(' ') + 1, request.find(" HTTP/1.1") - request.find(' ') - 1);
    const std::string shown = c.name.starts_with("userinfo")
                                  ? "http://evil.example" + uri  // the credential left out
                                  : logged;
    ASSERT_TRUE(Logged(*service_, shown)) << service_->process()->Stdout();
    const std::vector<nlohmann::json> lines = AccessLinesFor(*service_, shown);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["method"], request.substr(0, request.find(' ')));
    EXPECT_EQ(lines[0]["host"], c.host);
  }
  EXPECT_EQ(service_->process()->Stdout().find("secret"), std::string::npos);
}

// The service's access-log lines whose target ends in `marker`.
std::vector<nlohmann::json> AccessLinesEndingIn(Service& service, const std::string& marker) {
  std::vector<nlohmann::json> out;
  std::istringstream in(service.process()->Stdout());
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("latency_human") && j["uri"].is_string() &&
        j["uri"].get<std::string>().ends_with(marker)) {
      out.push_back(std::move(j));
    }
  }
  return out;
}

TEST_F(ConnectionHandlingTest, CredentialsReachNoLineAndNoAnswer) {
  // A credential in a target's authority or in the Host field, whether or not the rest of it
  // parses, whatever the target's scheme: the request is refused (a 4xx, not taken for a path
  // without a route) and has its access line, and neither that line, nor any other, nor the
  // answer holds the credential (every one holds "s3cr").
  struct Case {
    std::string name;
    std::string target;  // the marker follows
    std::string host = "x";
    std::string method = "GET";
  };
  const Case cases[] = {
      {"userinfo before an invalid host", "http://user:s3cret@exa^mple.com/api/v1/version"},
      {"userinfo before an invalid port", "http://user:s3cret@example.com:8x/api/v1/version"},
      {"userinfo before a broken escape", "http://user:s3cret@exa%2mple.com/api/v1/version"},
      {"a credential that holds a slash and at signs",
       "http://us@er:s3cr/et@x@example.com/api/v1/version"},
      {"a credential of many bytes", "https://user:" + std::string(300, 'q') + "s3cret" +
                                         std::string(300, 'q') + "@example.com/api/v1/version"},
      {"userinfo in an ftp target", "ftp://user:s3cret@evil/api/v1/version"},
      {"userinfo in a ws target", "ws://user:s3cret@evil/api/v1/version"},
      {"a ws target", "ws://evil/api/v1/version"},
      {"userinfo in the Host field", "/api/v1/version", "user:s3cret@example.com"},
      {"userinfo before an invalid Host", "/api/v1/version", "user:s3cret@exa^mple.com"},
      // Targets in neither origin nor absolute form.
      {"userinfo in an authority-form target", "u:s3cret@example.com:443", "x", "CONNECT"},
      {"userinfo before a host and a path", "u:s3cret@example.com/api/v1/version"},
      {"a credential before a host and port", "s3cret@example.com:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "?credential=" + std::to_string(&c - cases);
    const std::string answer = test::SendRaw(
        Port(), c.method + " " + c.target + marker + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n",
        10s);
    const int status = std::atoi(answer.substr(9, 3).c_str());
    EXPECT_GE(status, 400) << answer;
    EXPECT_LT(status, 500) << answer;
    EXPECT_NE(status, 404) << answer;
    EXPECT_EQ(answer.find("s3cr"), std::string::npos) << answer;
    ASSERT_TRUE(service_->process()->WaitForStdout(marker + "\"", 10s))
        << service_->process()->Stdout();
    const std::vector<nlohmann::json> lines = AccessLinesEndingIn(*service_, marker);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], status);
    const std::string out = service_->process()->Stdout() + service_->process()->Stderr();
    EXPECT_EQ(out.find("s3cr"), std::string::npos) << lines[0].dump();
  }
}

// Every access-log line of the service so far.
std::vector<nlohmann::json> AccessLines(Service& service) {
  std::vector<nlohmann::json> out;
  std::istringstream in(service.process()->Stdout());
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("latency_human")) out.push_back(std::move(j));
  }
  return out;
}

// Sends `bytes` on a connection of its own and reads until the service closes it (the line of
// an answer that ends its connection is out before the close), then sends a request of its own
// that `marker` names and waits for that one's line. Returns the answer, and in `lines` the access
// lines written meanwhile with `method` and `uri`.
std::string SendAndLog(Service& service, int port, const std::string& bytes,
                       const std::string& marker, const std::string& method, const std::string& uri,
                       std::vector<nlohmann::json>& lines) {
  const size_t before = AccessLines(service).size();
  std::string answer = test::SendRaw(port, bytes, 10s);
  const std::string after = "/api/v1/version?after=" + marker;
  EXPECT_EQ(test::HttpGet(service.Url("/version?after=" + marker)).status, 200);
  EXPECT_TRUE(Logged(service, after)) << service.process()->Stdout();
  const std::vector<nlohmann::json> all = AccessLines(service);
  lines.clear();
  for (size_t i = before; i < all.size(); ++i) {
    if (all[i]["method"] == method && all[i]["uri"] == uri) lines.push_back(all[i]);
  }
  return answer;
}

TEST_F(ConnectionHandlingTest, OnlyTargetsOfTheFormsServedAreServed) {
  // RFC 9112 3.2: a target is in origin form, in absolute form, or "*" for OPTIONS; the
  // authority form is CONNECT's, which this service does not serve, and any other target is in no
  // form at all. Those get 400 with their access line, which shows no userinfo. A target that
  // cannot be read from the request line (an empty one) gets 400 and no line.
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> uri;  // of the line; none when no line is written
  };
  const Case cases[] = {
      {"origin form", "GET", "/api/v1/version", 200, "/api/v1/version"},
      {"absolute form", "GET", "http://example.com/api/v1/version", 200,
       "http://example.com/api/v1/version"},
      {"origin form with OPTIONS", "OPTIONS", "/api/v1/version", 405, "/api/v1/version"},
      {"origin form with CONNECT", "CONNECT", "/api/v1/version", 405, "/api/v1/version"},
      {"asterisk form with OPTIONS", "OPTIONS", "*", 404, "*"},
      {"asterisk form with GET", "GET", "*", 400, "*"},
      {"asterisk form with DELETE", "DELETE", "*", 400, "*"},
      {"an asterisk before a path", "OPTIONS", "*/api/v1/version", 400, "*/api/v1/version"},
      {"authority form", "CONNECT", "example.com:443", 400, "example.com:443"},
      {"authority form with userinfo", "CONNECT", "u:s3cret@example.com:443", 400,
       "example.com:443"},
      {"authority form with GET", "GET", "example.com:80", 400, "example.com:80"},
      {"a credential before a host and port", "GET", "s3cret@example.com:80", 400,
       "example.com:80"},
      {"a host and a path", "GET", "example.com/api/v1/version", 400, "example.com/api/v1/version"},
      {"userinfo before a host and a path", "GET", "u:s3cret@example.com/api/v1/version", 400,
       "example.com/api/v1/version"},
      {"a path without its slash", "GET", "api/v1/version", 400, "api/v1/version"},
      {"a query alone", "GET", "?x=1", 400, "?x=1"},
      {"a dot segment alone", "GET", "./api/v1/version", 400, "./api/v1/version"},
      {"an empty target", "GET", "", 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<nlohmann::json> lines;
    const std::string answer =
        SendAndLog(*service_, Port(),
                   c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                   "form-" + std::to_string(&c - cases), c.method, c.uri.value_or(c.target), lines);
    EXPECT_EQ(std::atoi(answer.substr(9, 3).c_str()), c.status) << answer;
    EXPECT_EQ(answer.find("s3cr"), std::string::npos) << answer;
    ASSERT_EQ(lines.size(), c.uri ? 1u : 0u) << service_->process()->Stdout();
    if (c.uri) {
      EXPECT_EQ(lines[0]["status"], c.status);
    }
  }
  const std::string out = service_->process()->Stdout() + service_->process()->Stderr();
  EXPECT_EQ(out.find("s3cr"), std::string::npos);
}

TEST_F(ConnectionHandlingTest, ARequestLineRefusedForItsVersionOrItsEndIsLogged) {
  // A request line of a well-formed version the service does not speak, or one that a bare LF
  // ends, gets 400 and its access line, which shows the id, host and agent its header fields
  // name; a line whose version is malformed, or followed by a bare CR, is no request line, and
  // gets 400 without one.
  struct Case {
    std::string version;
    std::string end;  // of the request line
    bool line;
  };
  const Case cases[] = {
      {"HTTP/1.7", "\r\n", true},  {"HTTP/9.9", "\r\n", true},   {"HTTP/2.0", "\r\n", true},
      {"HTTP/0.9", "\r\n", true},  {"HTTP/1.1x", "\r\n", false}, {"HTTP/11.1", "\r\n", false},
      {"http/1.1", "\r\n", false}, {"HTTP/1", "\r\n", false},    {"HTTP/1.1", "\n", true},
      {"HTTP/1.0", "\n", true},    {"HTTP/1.7", "\n", true},     {"HTTP/1.1", "\r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + (c.end == "\n"   ? " ended by a bare LF"
                              : c.end == "\r" ? " ended by a bare CR"
                                              : ""));
    const std::string uri = "/api/v1/version?version=" + std::to_string(&c - cases);
    std::vector<nlohmann::json> lines;
    const std::string answer =
        SendAndLog(*service_, Port(),
                   "GET " + uri + " " + c.version + c.end +
                       "Host: versions.test:81\r\nX-Request-Id: version-probe\r\n"
                       "User-Agent:  probe/1.0\t\r\n\r\n",
                   "version-" + std::to_string(&c - cases), "GET", uri, lines);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request") << answer;
    ASSERT_EQ(lines.size(), c.line ? 1u : 0u) << service_->process()->Stdout();
    if (c.line) {
      EXPECT_EQ(lines[0]["status"], 400);
      EXPECT_EQ(lines[0]["id"], "version-probe");
      EXPECT_EQ(lines[0]["host"], "versions.test:81");
      EXPECT_EQ(lines[0]["user_agent"], "probe/1.0");
    }
  }
}

// Chunked bodies refused as they are read, each with the status line of its answer.
struct RefusedBody {
  std::string name;
  std::string body;
  std::string status_line;
};
std::vector<RefusedBody> RefusedChunkedBodies() {
  return {
      {"a control byte in a chunk extension", "2;a=\"\x01\"\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a chunk line over the 1 MiB bound",
       "2;a=" + std::string(2 << 20, 'e') + "\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
}

TEST_F(ConnectionHandlingTest, ARefusalIsLoggedWithTheTimeItsRequestTook) {
  // A chunked body refused for a chunk that comes long after the header: the refusal's line
  // counts the request's time from its first bytes, as every other line does. The header has
  // been read (the interim answer says so) before the client pauses, so the line's latency is
  // at least that pause, however long it is.
  const std::vector<RefusedBody> cases = RefusedChunkedBodies();
  for (const RefusedBody& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uri =
        "/api/v1/calculate/uidnumber?slow-refusal=" + std::to_string(&c - cases.data());
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send("POST " + uri +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 10s)) << client.got();
    EXPECT_EQ(client.Take(), "HTTP/1.1 100 Continue\r\n\r\n");
    const auto read = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);  // time the request takes, not a wait for anything
    const auto paused = std::chrono::steady_clock::now() - read;
    EXPECT_TRUE(client.Send(c.body));
    EXPECT_EQ(client.ReadToEnd(10s), test::LoopbackClient::End::kEof);
    EXPECT_EQ(client.got().substr(0, client.got().find("\r\n")), c.status_line) << client.got();
    ASSERT_TRUE(Logged(*service_, uri)) << service_->process()->Stdout();
    const std::vector<nlohmann::json> lines = AccessLinesFor(*service_, uri);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], std::stoi(c.status_line.substr(9, 3)));
    EXPECT_GE(lines[0]["latency"].get<int64_t>(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(paused).count())
        << lines[0].dump();
  }
}

TEST_F(ConnectionHandlingTest, ARouteThatRunsOutOfMemoryAnswers500AndIsLogged) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer maps more address space than any limit can leave";
  }
  // One uid key of 200 MB: the body is held, but the route's copy of the key does not fit in
  // what is left of the address space (the address space the service has mapped now, the body,
  // and 96 MiB). The allocation fails in the route, which is answered 500 with the
  // "[PANIC RECOVER]" text and exactly one access line. The limit goes back to what it was when
  // the test ends.
  constexpr size_t kKey = size_t{200} << 20;
  const std::string body = R"({"keys":[")" + std::string(kKey, 'k') + R"("]})";
  ASSERT_EQ(test::HttpGet(service_->Url("/version?before=oom")).status, 200);
  const test::MemoryBound bound(service_->process()->pid(), test::MemoryKind::kAddressSpace,
                                body.size() + (96 << 20));
  ASSERT_TRUE(bound.ok());

  const std::string uri = "/api/v1/calculate/uidnumber?oom";
  test::LoopbackClient client(Port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(
      client.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n"
                              "Content-Type: application/json\r\n"
                              "Content-Length: {}\r\n\r\n",
                              uri, body.size())));
  ASSERT_TRUE(client.Send(body));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 60s)) << client.got().substr(0, 300);
  EXPECT_EQ(client.got().substr(0, client.got().find("\r\n")),
            "HTTP/1.1 500 Internal Server Error");
  const std::optional<std::string> answer = client.ReadAnswer(10s);
  ASSERT_TRUE(answer) << client.got().substr(0, 300);
  EXPECT_EQ(*answer, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_TRUE(service_->process()->WaitForStdout("[PANIC RECOVER] std::bad_alloc", 10s))
      << service_->process()->Stdout().substr(0, 2000);
  ASSERT_TRUE(Logged(*service_, uri));
  // Once a later request stands in the access log, a second line of the first would too.
  ASSERT_EQ(test::HttpGet(service_->Url("/version?after=oom")).status, 200);
  ASSERT_TRUE(Logged(*service_, "/api/v1/version?after=oom"));
  const std::vector<nlohmann::json> lines = AccessLinesFor(*service_, uri);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], 500);
  EXPECT_EQ(lines[0]["bytes_in"], body.size());
  EXPECT_TRUE(service_->Running());
}

TEST_F(ConnectionHandlingTest, RefusalsWhileTheHeaderIsReadHaveTheirAccessLine) {
  // Once its request line is known, every request refused has exactly one access line, with the
  // refusal's status, also when it is refused before its header section has been read whole.
  struct Case {
    std::string name;
    std::string fields;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const Case cases[] = {
      {"a coding beside a length", chunked + "Content-Length: 4\r\n"},
      {"a length beside a coding", "Content-Length: 4\r\n" + chunked},
      {"two lengths that differ", "Content-Length: 4\r\nContent-Length: 5\r\n"},
      {"a length that is no number", "Content-Length: abc\r\n"},
      {"chunked, then another coding in a field of its own",
       chunked + "Transfer-Encoding: gzip\r\n"},
      {"chunked, then another coding", "Transfer-Encoding: chunked, gzip\r\n"},
      {"a NUL in a field value", std::string("X-A: a\0b\r\n", 11)},
      {"a blank before a field's colon", "X-A : b\r\n"},
      {"a field without a colon", "X-A\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uri = "/api/v1/calculate/uidnumber?header=" + std::to_string(&c - cases);
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send("POST " + uri +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                            c.fields + "\r\n2\r\n{}\r\n0\r\n\r\n"));
    EXPECT_EQ(client.ReadToEnd(10s), test::LoopbackClient::End::kEof);
    const std::string& got = client.got();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 400 Bad Request") << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
  }
  // Once a later request stands in the access log, the refused ones' lines would have too.
  ASSERT_EQ(test::HttpGet(service_->Url("/version?after=header")).status, 200);
  ASSERT_TRUE(Logged(*service_, "/api/v1/version?after=header"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uri = "/api/v1/calculate/uidnumber?header=" + std::to_string(&c - cases);
    const std::vector<nlohmann::json> lines = AccessLinesFor(*service_, uri);
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) continue;
    EXPECT_EQ(lines[0]["status"], 400);
    EXPECT_EQ(lines[0]["method"], "POST");
    EXPECT_EQ(lines[0]["host"], "x");
  }
}

TEST_F(ConnectionHandlingTest, ListsSplitOverFieldLinesAreReadAsOne) {
  // Transfer-Encoding: chunked followed by an empty Transfer-Encoding field is one valid list
  // ending in chunked: served. Expect is a list: a client that asks for 100-continue among other
  // expectations gets an answer before it sends its body.
  const std::string post =
      "POST /api/v1/calculate/uidnumber HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string body = R"({"keys":["a"]})";
  {
    SCOPED_TRACE("chunked, then an empty Transfer-Encoding field");
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(post + "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n\r\n" +
                            fmt::format("{:x}", body.size()) + "\r\n" + body + "\r\n0\r\n\r\n"));
    const std::optional<std::string> answer = client.ReadAnswer(10s);
    ASSERT_TRUE(answer) << client.got();
    const nlohmann::json got = nlohmann::json::parse(*answer, nullptr, false);
    EXPECT_TRUE(got.is_object() && got.value("code", -1) == 0) << *answer;
  }
  {
    SCOPED_TRACE("Expect: 100-continue, foo");
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(post + "Expect: 100-continue, foo\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 10s)) << "no answer before the body";
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    std::printf("answered before the body after %lld ms\n", static_cast<long long>(waited.count()));
    EXPECT_EQ(client.Take(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(client.Send(body));
    const std::optional<std::string> answer = client.ReadAnswer(10s);
    ASSERT_TRUE(answer) << client.got();
    const nlohmann::json got = nlohmann::json::parse(*answer, nullptr, false);
    EXPECT_TRUE(got.is_object() && got.value("code", -1) == 0) << *answer;
  }
}

TEST_F(ConnectionHandlingTest, AChunkedRequestRefusedForItsBodyIsLogged) {
  // A chunked body refused as it is read (a control byte in a chunk extension: 400; a chunk line
  // over the 1 MiB bound: 431) still leaves the request's access line with that status.
  const std::vector<RefusedBody> cases = RefusedChunkedBodies();
  for (const RefusedBody& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uri =
        "/api/v1/calculate/uidnumber?chunk=" + std::to_string(&c - cases.data());
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send("POST " + uri +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n" +
                            c.body));
    EXPECT_EQ(client.ReadToEnd(10s), test::LoopbackClient::End::kEof);
    const std::string& got = client.got();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line) << got;
    ASSERT_TRUE(Logged(*service_, uri)) << service_->process()->Stdout();
    const std::vector<nlohmann::json> lines = AccessLinesFor(*service_, uri);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], std::stoi(c.status_line.substr(9, 3)));
    EXPECT_EQ(lines[0]["method"], "POST");
    EXPECT_EQ(lines[0]["uri"], uri);
  }
}

TEST_F(ConnectionHandlingTest, AClientThatEndsItsInputIsLetGoAtOnce) {
  // The client half-closes as it sends: a whole request gets its answer and then the end; a
  // request still incomplete gets the end without an answer; of pipelined requests only the
  // first is answered. Always at once, not at a limit a minute or five away.
  struct Case {
    std::string name;
    std::string bytes;
    bool answered;
  };
  const std::string version = "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post =
      "POST /api/v1/calculate/uidnumber HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {"a request", version, true},
      {"two requests", version + version, true},
      {"half a header", "GET /api/v1/version HTTP/1.1\r\nHost", false},
      {"half a body", post + "Content-Length: 40\r\n\r\n{\"keys\":", false},
      {"half a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"keys\":", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.SendAndEnd(c.bytes));
    EXPECT_EQ(client.ReadToEnd(30s), test::LoopbackClient::End::kEof)
        << "the server kept the connection: " << client.got();
    const std::string& got = client.got();
    if (c.answered) {
      EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

TEST_F(ConnectionHandlingTest, HalfRequestsOfClientsThatLeaveHoldNoDescriptors) {
  // Two hundred clients each send half a request body and close at once: the service lets go of
  // every one of their connections at once, not at the one-minute limit for a body.
  const pid_t pid = service_->process()->pid();
  ASSERT_EQ(test::HttpGet(service_->Url("/version")).status, 200);
  const int before = test::OpenDescriptors(pid);
  ASSERT_GT(before, 0);
  const std::string half =
      "POST /api/v1/calculate/uidnumber HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 40\r\n\r\n{\"keys\":";
  for (int i = 0; i < 200; ++i) {
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(half));
  }
  const auto start = std::chrono::steady_clock::now();
  int now = test::OpenDescriptors(pid);
  while (now > before && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(10ms);
    now = test::OpenDescriptors(pid);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LE(now, before) << "descriptors: " << before << " before, " << now << " after "
                         << took.count() << " ms";
  EXPECT_LT(took, 10s);
  std::printf("descriptors back to %d (from %d) after %lld ms\n", now, before,
              static_cast<long long>(took.count()));
}

TEST_F(ConnectionHandlingTest, ALargeAnswerThatEndsItsConnectionArrivesWhole) {
  // About 450 KB of uid numbers to a client that asked for the close, or spoke HTTP/1.0, and
  // sent a stray CRLF (or its next request) after its request's body, while the answer was on
  // its way: the server never reads those bytes, and the answer still arrives whole, then an
  // orderly end.
  nlohmann::json keys = nlohmann::json::array();
  for (int i = 0; i < 17000; ++i) keys.push_back(fmt::format("user-{:06}", i));
  const std::string body = nlohmann::json{{"keys", keys}}.dump();
  struct Case {
    std::string name;
    std::string version;
    std::string connection;
    std::string more;
  };
  const Case cases[] = {
      {"Connection: close, then a stray CRLF", "HTTP/1.1", "Connection: close\r\n", "\r\n"},
      {"HTTP/1.0, then a stray CRLF", "HTTP/1.0", "", "\r\n"},
      {"Connection: close, then another request", "HTTP/1.1", "Connection: close\r\n",
       "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A small window keeps the server writing until the client has read most of the answer.
    test::LoopbackClient client(Port(), 64 << 10);
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send("POST /api/v1/calculate/uidnumber " + c.version +
                            "\r\nHost: x\r\nContent-Type: application/json\r\n" + c.connection +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 30s)) << "no answer";
    EXPECT_TRUE(client.Send(c.more));
    EXPECT_EQ(client.ReadToEnd(30s), test::LoopbackClient::End::kEof);
    const std::string& got = client.got();
    const std::optional<std::string_view> body = test::WholeBody(got);
    ASSERT_TRUE(body) << "got " << got.size() << " bytes: " << got.substr(0, 200);
    EXPECT_GT(body->size(), size_t{450000});
    EXPECT_EQ(got.size(), static_cast<size_t>(body->data() - got.data()) + body->size())
        << "more than the answer";
    const nlohmann::json answer = nlohmann::json::parse(*body);
    EXPECT_EQ(answer["code"], 0);
    EXPECT_EQ(answer["data"]["results"].size(), keys.size());
  }
}

}  // namespace
}  // namespace portix::e2e::api
