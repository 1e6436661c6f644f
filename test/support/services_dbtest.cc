// The servers that scripts/services starts answer at the addresses of the env file.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <mysql.h>

#include <memory>
#include <string>

#include "test/support/services.h"

namespace portix::test {
namespace {

TEST(TestServices, MariaDBAnswersOverTcpAndSocket) {
  const std::string host = RequireEnv("PORTIX_TEST_MYSQL_HOST");
  const std::string port = RequireEnv("PORTIX_TEST_MYSQL_PORT");
  const std::string socket = RequireEnv("PORTIX_TEST_MYSQL_SOCKET");
  const std::string user = RequireEnv("PORTIX_TEST_MYSQL_USER");
  const std::string password = RequireEnv("PORTIX_TEST_MYSQL_PASSWORD");
  const std::string database = RequireEnv("PORTIX_TEST_MYSQL_DATABASE");
  // Each pass connects once: over TCP to host and port, or over the Unix socket, where the host is
  // null and the port 0.
  for (bool over_socket : {false, true}) {
    SCOPED_TRACE(over_socket ? "socket" : "tcp");
    // The deleter closes the handle even when an ASSERT below returns from the test early.
    std::unique_ptr<MYSQL, decltype(&mysql_close)> conn(mysql_init(nullptr), &mysql_close);
    ASSERT_NE(conn, nullptr);
    MYSQL* ok = mysql_real_connect(conn.get(), over_socket ? nullptr : host.c_str(), user.c_str(),
                                   password.c_str(), database.c_str(),
                                   over_socket ? 0 : static_cast<unsigned>(std::stoul(port)),
                                   over_socket ? socket.c_str() : nullptr, 0);
    // A failed TCP pass returns from the test, so the socket pass is then not tried.
    ASSERT_NE(ok, nullptr) << mysql_error(conn.get());
    ASSERT_EQ(mysql_query(conn.get(), "SELECT DATABASE(), @@character_set_server"), 0)
        << mysql_error(conn.get());
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(conn.get()),
                                                                 &mysql_free_result);
    ASSERT_NE(res, nullptr);
    MYSQL_ROW row = mysql_fetch_row(res.get());
    ASSERT_NE(row, nullptr);
    // Checks that the connection landed in the exported database and that the server's default
    // character set is utf8mb4.
    EXPECT_EQ(std::string(row[0]), database);
    EXPECT_EQ(std::string(row[1]), "utf8mb4");
  }
}

TEST(TestServices, RedisAnswersPing) {
  const std::string host = RequireEnv("PORTIX_TEST_REDIS_HOST");
  const std::string port = RequireEnv("PORTIX_TEST_REDIS_PORT");
  std::unique_ptr<redisContext, decltype(&redisFree)> ctx(
      redisConnect(host.c_str(), std::stoi(port)), &redisFree);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->err, 0) << ctx->errstr;
  auto* reply = static_cast<redisReply*>(redisCommand(ctx.get(), "PING"));
  ASSERT_NE(reply, nullptr);
  // The server answers PING with a status reply whose text is PONG, and len bounds that text.
  EXPECT_EQ(std::string(reply->str, reply->len), "PONG");
  freeReplyObject(reply);
}

}  // namespace
}  // namespace portix::test
