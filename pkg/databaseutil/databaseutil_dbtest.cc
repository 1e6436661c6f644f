/*
 * Integration test against a real test database: NewDatabase must let the section's pool settings
 * replace the connection record's own pool values. It must also report a failed connection with an
 * error that starts with a fixed prefix, and log a line whose caller attribute names this test
 * file.
 */
#include <gtest/gtest.h>

#include "pkg/databaseutil/databaseutil.h"
#include "test/support/test_database.h"

namespace portix::databaseutil {
namespace {

using namespace std::chrono_literals;

TEST(NewDatabaseTest, SectionPoolSettingsReplaceConnRecord) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_dbtest_databaseutil");
  ASSERT_NE(tdb, nullptr);
  Config cfg;
  cfg.Database = tdb->Config();
  cfg.Database.Conn.Maximum = 1;  // a `conn` key: replaced by max_conn
  cfg.MaxConn = 7;
  cfg.MaxIdle = 3;
  Result<std::shared_ptr<framework::database::DB>> db = NewDatabase(nullptr, cfg);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ((*db)->Stats().max_open, 7);
  const framework::database::Config used = (*db)->Config();
  EXPECT_EQ(used.Conn.Maximum, 7u);
  EXPECT_EQ(used.Conn.Idle, 3u);
  // Life and IdleLife take the section's MaxLifeTime and MaxIdleTime, which keep their 120s and
  // 90s defaults here because cfg never sets them.
  EXPECT_EQ(used.Conn.Life, 120s);
  EXPECT_EQ(used.Conn.IdleLife, 90s);

  // Port 1 on the same host is expected to refuse connections, so opening must fail.
  cfg.Database.Port = 1;
  ::testing::internal::CaptureStderr();
  db = NewDatabase(nullptr, cfg);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db.has_value());
  // rfind with position 0 returning 0 means the message starts with the prefix.
  EXPECT_EQ(db.error().message().rfind("connect to mysql database 127.0.0.1:1 failed: ", 0), 0u)
      << db.error().message();
  // The caller attribute names the code that called this provider.
  EXPECT_NE(logged.find("caller=databaseutil/databaseutil_dbtest.cc:"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace portix::databaseutil
