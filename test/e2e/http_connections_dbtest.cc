// Connection handling of the service binary as clients on the wire see it: requests that cannot
// be parsed or framed are answered before the connection closes, and an answer that ends its
// connection arrives whole.

#include <gtest/gtest.h>

#include <optional>

#include "test/e2e/api_suite.h"
#include "test/support/loopback_client.h"

namespace portix::e2e::api {
namespace {

constexpr std::string_view kPrefix = "/api/v1";

class ConnectionHandlingTest : public ServiceSuite {
 protected:
  // The hash uid strategy: a uid-number request with many keys gets a large answer and stores
  // nothing.
  static void SetUpTestSuite() {
    StartService("portix_e2e_http_conn", kPrefix, [](YAML::Node& cfg) {
      cfg["application"]["user"]["uidnumber_calcute_type"] = 2;
    });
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

// Reads one answer with a Content-Length from `client`: its body, taken from what the client has
// read, or nullopt when it does not arrive whole.
std::optional<std::string> ReadAnswer(test::LoopbackClient& client) {
  if (!client.ReadUntil("\r\n\r\n", 10s)) return std::nullopt;
  const size_t head = client.got().find("\r\n\r\n") + 4;
  const size_t at = client.got().find("\r\nContent-Length: ");
  if (at == std::string::npos || at > head) return std::nullopt;
  const size_t length = std::stoul(client.got().substr(at + 18));
  if (!client.ReadAtLeast(head + length, 10s)) return std::nullopt;
  std::string all = client.Take();
  return all.substr(head, length);
}

// Waits until the service's access log has a line for `uri`.
bool Logged(Service& service, const std::string& uri) {
  return service.process()->WaitForStdout("\"uri\":\"" + uri + "\"", 10s);
}

TEST_F(ConnectionHandlingTest, ABodyOfUncertainLengthIsNeverServedAsARequest) {
  // The body of a request whose transfer coding does not end in chunked holds a request of its
  // own: one 400 and the close, and the hidden request is never served.
  const std::string hidden = "GET /api/v1/SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string coding : {"identity", "xchunked", "chunked, gzip"}) {
    SCOPED_TRACE(coding);
    test::LoopbackClient client(Port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(
        "POST /api/v1/calculate/uidnumber HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: " +
        coding + "\r\n\r\n" + hidden));
    EXPECT_EQ(client.ReadToEnd(10s), test::LoopbackClient::End::kEof);
    const std::string& got = client.got();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 400 Bad Request") << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
  }
  // Once a later request stands in the access log, the hidden ones would have too.
  ASSERT_EQ(test::HttpGet(service_->Url("/version?after=smuggling")).status, 200);
  ASSERT_TRUE(Logged(*service_, "/api/v1/version?after=smuggling"));
  EXPECT_EQ(service_->process()->Stdout().find("SMUGGLED"), std::string::npos);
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
    const std::optional<std::string> answer = ReadAnswer(client);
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

TEST_F(ConnectionHandlingTest, AClientThatEndsItsInputWithItsRequestIsLetGoAfterTheAnswer) {
  // The client half-closes as it sends its request: it gets the answer and then the end, at
  // once, not at the idle limit five minutes later.
  test::LoopbackClient client(Port());
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client.Send("GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.EndSending());
  EXPECT_EQ(client.ReadToEnd(30s), test::LoopbackClient::End::kEof)
      << "the server kept the connection: " << client.got();
  EXPECT_EQ(client.got().substr(0, client.got().find("\r\n")), "HTTP/1.1 200 OK");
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
                            "\r\nHost: x\r\nContent-Type: application/json\r\n" +
                            c.connection + "Content-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 30s)) << "no answer";
    EXPECT_TRUE(client.Send(c.more));
    EXPECT_EQ(client.ReadToEnd(30s), test::LoopbackClient::End::kEof);
    const std::string& got = client.got();
    const size_t head = got.find("\r\n\r\n");
    const size_t length_at = got.find("\r\nContent-Length: ");
    ASSERT_LT(length_at, head) << got.substr(0, head);
    const size_t length = std::stoul(got.substr(length_at + 18));
    EXPECT_GT(length, size_t{450000});
    ASSERT_EQ(got.size(), head + 4 + length) << "got " << got.size() << " bytes";
    const nlohmann::json answer = nlohmann::json::parse(got.substr(head + 4));
    EXPECT_EQ(answer["code"], 0);
    EXPECT_EQ(answer["data"]["results"].size(), keys.size());
  }
}

}  // namespace
}  // namespace portix::e2e::api
