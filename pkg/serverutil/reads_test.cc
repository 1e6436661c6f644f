// How often the server reads its sockets: a read that finds nothing costs a system call for no
// byte. This binary counts such reads (test/support/counted_reads.h).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/serverutil/server.h"
#include "test/support/counted_reads.h"
#include "test/support/http_server_fixture.h"
#include "test/support/loopback_client.h"
#include "test/support/threads.h"

namespace portix::serverutil {
namespace {

using namespace std::chrono_literals;
using constants::HttpContext;
using constants::HttpHandlerConfig;
using constants::HttpServer;

TEST(ReadsTest, ARequestThatArrivedWholeIsServedWithoutAReadThatFindsNothing) {
  // Requests sent whole, one at a time on one connection, the next only once the server waits
  // again: the read that took a request's last bytes showed the socket emptied, so the server
  // waits for the next request without another read. Bodies on both sides of the input
  // buffer's size (16 KiB), past which the rest of a body is received straight into it.
  test::HttpServerFixture f(HttpHandlerConfig{}, {[](HttpServer& s, const HttpHandlerConfig&) {
                              s.POST("/size", [](HttpContext& c) -> Error {
                                return c.JSON(200, std::map<std::string, size_t>{
                                                       {"size", c.Body().size()}});
                              });
                            }});
  test::LoopbackClient client(f.Port());
  ASSERT_TRUE(client.ok());
  constexpr int kRequests = 20;
  for (size_t size : {size_t{100}, size_t{16} << 10, size_t{32} << 10, size_t{48} << 10}) {
    SCOPED_TRACE(fmt::format("bodies of {} bytes", size));
    const std::string request = fmt::format(
        "POST /size HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: {}\r\n\r\n{}",
        size, std::string(size, 'b'));
    const uint64_t before = test::EmptyReads();
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(client.Send(request));
      const std::optional<std::string> answer = client.ReadAnswer(10s);
      ASSERT_TRUE(answer) << client.got();
      ASSERT_EQ(*answer, fmt::format("{{\"size\":{}}}\n", size));
      // Whatever the server reads after the answer, it has read once its threads all wait.
      const std::set<pid_t> serving = test::ThreadIdsNamed(::getpid(), "http-serve");
      ASSERT_TRUE(test::WaitUntilAllBlocked({serving.begin(), serving.end()}));
    }
    // A request whose bytes came in more than one piece may be read before its last piece came,
    // and a read then may find nothing: a few such reads are no fault.
    EXPECT_LT(test::EmptyReads() - before, uint64_t{kRequests / 4})
        << "reads that found the socket empty while " << kRequests << " requests were served";
  }
}

}  // namespace
}  // namespace portix::serverutil
