/*
 * Unit test for loading the database section, with no database involved. LoadWith writes the given
 * YAML to a directory named after the process id and points the loader at it with "-f", followed
 * by the extra flags. It answers environment lookups from a map instead of the process
 * environment, discards the loader's output and deletes the directory afterwards. The test first
 * checks every default with empty input, then that file values arrive, that the environment
 * overrides the file and that a flag overrides both.
 */
#include "pkg/databaseutil/databaseutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/conf/loader.h"

namespace portix::databaseutil {
namespace {

using namespace std::chrono_literals;

// The section as the whole configuration record holds it.
struct Root {
  // The file reaches this field under the key "database", while the environment prefix
  // DATABASE_CONF_ and the flag prefix -database_conf- follow the field name, as the second load
  // shows.
  Config database_conf;
};
template <class V>
void Describe(V& v, Root& r) {
  v(conf::FieldInfo{.field = "DatabaseConf", .key = "database"}, r.database_conf);
}

Result<Root> LoadWith(const std::string& yaml, std::map<std::string, std::string> env,
                      std::vector<std::string> flags) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("databaseutil_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "portix.yaml";
  std::ofstream(file) << yaml;
  conf::LoadOptions options;
  options.args = {"-f", file.string()};
  options.args.insert(options.args.end(), flags.begin(), flags.end());
  // The returned pointer refers into the map the lambda owns, so it stays valid as long as the
  // loader keeps the callback.
  options.getenv = [env = std::move(env)](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  options.output = [](std::string_view) {};
  Result<Root> r = conf::Load<Root>(options);
  // Removal comes after Load returns, so the loader must have read the file by then.
  std::filesystem::remove_all(dir);
  return r;
}

TEST(DatabaseSectionTest, DefaultsFileEnvironmentAndFlags) {
  // An empty file, no environment and no flags leave only the defaults.
  Result<Root> d = LoadWith("", {}, {});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const Config& c = d->database_conf;
  EXPECT_TRUE(c.LocalTime);
  EXPECT_EQ(c.MaxIdle, 20u);
  EXPECT_EQ(c.MaxConn, 30u);
  EXPECT_EQ(c.MaxLifeTime, 120s);
  EXPECT_EQ(c.MaxIdleTime, 90s);
  EXPECT_EQ(c.Database.Port, 3306);
  EXPECT_EQ(c.Database.Timeout, 10s);
  EXPECT_EQ(c.Database.Driver, "mysql");
  EXPECT_EQ(c.Database.Host, "127.0.0.1");
  EXPECT_EQ(c.Database.Charset, "utf8");
  EXPECT_EQ(c.Database.Database, "");
  EXPECT_EQ(c.Database.OdbcDriver, "DM8 ODBC DRIVER");
  EXPECT_EQ(c.Database.Conn.Idle, 10u);
  EXPECT_EQ(c.Database.Conn.Maximum, 50u);
  EXPECT_EQ(c.Database.Conn.Life, 3h);
  EXPECT_EQ(c.Database.Conn.IdleLife, 30min);

  // The file sets host db.example and port 5236, but the environment's db.env and the flag's 6000
  // are expected to win.
  Result<Root> r = LoadWith(
      "database:\n"
      "  driver: dm\n"
      "  host: db.example\n"
      "  port: 5236\n"
      "  database: directory\n"
      "  username: SYSDBA\n"
      "  password: secret\n"
      "  compatibleMode: true\n"
      "  odbc_driver: DM8 ODBC DRIVER 2\n"
      "  max_conn: 7\n"
      "  max_life_time: 1m\n"
      "  conn:\n"
      "    idle: 3\n",
      {{"DATABASE_CONF_HOST", "db.env"}}, {"-database_conf-port=6000"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Config& f = r->database_conf;
  EXPECT_EQ(f.Database.Driver, "dm");
  EXPECT_EQ(f.Database.Host, "db.env");
  EXPECT_EQ(f.Database.Port, 6000);
  EXPECT_EQ(f.Database.Database, "directory");
  EXPECT_EQ(f.Database.Username, "SYSDBA");
  EXPECT_EQ(f.Database.Password, "secret");
  EXPECT_TRUE(f.Database.CompatibleMode);
  EXPECT_EQ(f.Database.OdbcDriver, "DM8 ODBC DRIVER 2");
  EXPECT_EQ(f.MaxConn, 7u);
  EXPECT_EQ(f.MaxLifeTime, 1min);
  EXPECT_EQ(f.Database.Conn.Idle, 3u);  // accepted, replaced by max_idle when opening
}

}  // namespace
}  // namespace portix::databaseutil
