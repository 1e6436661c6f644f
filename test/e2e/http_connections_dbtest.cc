// Connection handling of the service binary as clients on the wire see it: requests that cannot
// be parsed are answered before the connection closes.

#include <gtest/gtest.h>

#include "test/e2e/api_suite.h"

namespace portix::e2e::api {
namespace {

constexpr std::string_view kPrefix = "/api/v1";

class ConnectionHandlingTest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() { StartService("portix_e2e_http_conn", kPrefix); }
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

}  // namespace
}  // namespace portix::e2e::api
