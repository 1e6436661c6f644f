/*
 * Tests that loading the configuration record through conf::Load yields the declared defaults,
 * reads each setting from a YAML file, an environment variable or a flag under names derived from
 * Describe, and rejects values that do not parse. The ConfigTest fixture gives each test a fresh
 * temporary directory, writes the YAML there, and routes environment lookups and help output
 * through its own members, so the host's environment is never read. The getters and the
 * process-wide page limit are checked on a hand-built Config.
 */
#include "config/portix/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pkg/conf/loader.h"

namespace portix::config {
namespace {

using namespace std::chrono_literals;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX part of tmpl in place, so tmpl then holds the created path; the
    // ASSERT stops the test if creation failed.
    char tmpl[] = "/tmp/portix-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory and the YAML file in it after every test.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result<Config> Load(std::vector<std::string> args, std::string_view yaml = {},
                      std::map<std::string, std::string> env = {}) {
    // The path is always passed with -f, whether or not a file was written; the caller's args are
    // appended after it.
    const std::string path = (dir_ / "portix.yaml").string();
    // Only a non-empty yaml writes the file; the Defaults test loads with nothing written at the
    // path and still expects success.
    if (!yaml.empty()) std::ofstream(path) << yaml;
    env_ = std::move(env);
    conf::LoadOptions o;
    o.args = {"-f", path};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // Lookups see only the env map: a name that is not in it gets nullptr, as getenv gives for an
    // unset variable.
    o.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    // Help and other text from every load in one test accumulate here; HelpListsTheSettings
    // searches it.
    o.output = [this](std::string_view text) { output_ += text; };
    return conf::Load<Config>(o);
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::string output_;
};

TEST_F(ConfigTest, Defaults) {
  Result<Config> c = Load({});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->listen_on, "127.0.0.1:8710");
  EXPECT_EQ(c->max_body_limit, "1G");
  EXPECT_EQ(c->timeout, 5min);
  EXPECT_EQ(c->max_connections, 262144);
  EXPECT_EQ(c->url_prefix, "");
  EXPECT_FALSE(c->sso_enable);
  EXPECT_EQ(c->lorwen_conf.per_page_count, 500);
  EXPECT_TRUE(c->lorwen_conf.enable_add_user_from_xrt);
  EXPECT_FALSE(c->kerberos_client.secret);
  EXPECT_EQ(c->kerberos_client.target, "");
  EXPECT_EQ(c->app_conf.page_limit, 1000);
  EXPECT_EQ(c->app_conf.crontab_config.onfail_retry_count, 3);
  EXPECT_EQ(c->app_conf.crontab_config.keep_days, 14);
  EXPECT_EQ(c->app_conf.marvo_config.ds_name, "dravo");
  EXPECT_TRUE(c->app_conf.cascading_sdk_conf.check_conn.Enable);
  EXPECT_EQ(c->app_conf.cascading_sdk_conf.check_conn.Time, 1min);
  EXPECT_EQ(c->app_conf.cascading_sdk_conf.check_conn.Timeout, 10s);
  EXPECT_EQ(c->app_conf.cascading_api_config.cache_validity, 600s);
  EXPECT_EQ(c->app_conf.cascading_api_config.portix_listen_port, "8710");
  EXPECT_EQ(c->app_conf.cascading_config.page_size, 500);
}

// Each case names one setting three ways. The YAML path follows Describe's .key values, while the
// environment and flag names follow the field names: lw in YAML becomes LORWEN_CONF_..., and
// access_sync_crontab_config becomes SYNC_TERMINAL_ACCESS_CRONTAB_CONFIG. The environment name
// upper-cases the path and joins it with underscores. The flag joins it with hyphens and takes a
// .flag override as its last part (per-page-count).
TEST_F(ConfigTest, NamesOfSettingsInEverySource) {
  struct Case {
    std::string file;  // a YAML document setting the value
    std::string env;
    std::string flag;
    std::string value;
    std::function<std::string(const Config&)> get;
  };
  const Case cases[] = {
      {"url_prefix: /v1", "URL_PREFIX", "-url_prefix", "/v1",
       [](const Config& c) { return c.url_prefix; }},
      {"application:\n  page_limit: 20", "APP_CONF_PAGE_LIMIT", "-app_conf-page_limit", "20",
       [](const Config& c) { return std::to_string(c.app_conf.page_limit); }},
      {"application:\n  portix_sdk:\n    address: http://u", "APP_CONF_PORTIX_SDK_CONF_ADDRESS",
       "-app_conf-portix_sdk_conf-address", "http://u",
       [](const Config& c) { return c.app_conf.portix_sdk_conf.address; }},
      {"application:\n  lwwebapi:\n    api_path: /p", "APP_CONF_LW_WEB_API_CONF_API_PATH",
       "-app_conf-lw_web_api_conf-api_path", "/p",
       [](const Config& c) { return c.app_conf.lw_web_api_conf.api_path; }},
      {"lw:\n  per_page_count: 9", "LORWEN_CONF_PER_PAGE_COUNT", "-lorwen_conf-per-page-count", "9",
       [](const Config& c) { return std::to_string(c.lorwen_conf.per_page_count); }},
      {"kerberos_client:\n  target: k:1", "KERBEROS_CLIENT_TARGET", "-kerberos_client-target",
       "k:1", [](const Config& c) { return c.kerberos_client.target; }},
      {"application.cascading_sdk.checkConn.time: 2m0s",
       "APP_CONF_CASCADING_SDK_CONF_CHECK_CONN_TIME",
       "-app_conf-cascading_sdk_conf-check_conn-time", "2m0s",
       [](const Config& c) {
         // The file case writes the dotted key application.cascading_sdk.checkConn.time on one
         // line. The value is compared as FormatDuration text, so two minutes must read back as
         // 2m0s.
         return FormatDuration(c.app_conf.cascading_sdk_conf.check_conn.Time);
       }},
      {"application:\n  access_sync_crontab_config:\n    keep_days: 3",
       "APP_CONF_SYNC_TERMINAL_ACCESS_CRONTAB_CONFIG_KEEP_DAYS",
       "-app_conf-sync_terminal_access_crontab_config-keep_days", "3",
       [](const Config& c) {
         return std::to_string(c.app_conf.sync_terminal_access_crontab_config.keep_days);
       }},
      {"log:\n  level: debug", "LOG_CONF_LEVEL", "-log_conf-level", "debug",
       [](const Config& c) { return logger::ToText(c.log_conf.level); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Result<Config> from_file = Load({}, c.file + "\n");
    ASSERT_TRUE(from_file) << from_file.error().message();
    EXPECT_EQ(c.get(*from_file), c.value);
    Result<Config> from_env = Load({}, {}, {{c.env, c.value}});
    ASSERT_TRUE(from_env) << from_env.error().message();
    EXPECT_EQ(c.get(*from_env), c.value);
    Result<Config> from_flag = Load({c.flag, c.value});
    ASSERT_TRUE(from_flag) << from_flag.error().message();
    EXPECT_EQ(c.get(*from_flag), c.value);
  }
}

// Precedence runs flag over environment over file: the file says warn, the environment's debug
// wins over it, and the flag's error wins over both. The output key takes a comma-separated list,
// spaces allowed, kept in order.
TEST_F(ConfigTest, LogLevelPrecedenceAndOutputList) {
  const std::string yaml = "log:\n  level: warn\n  output: stdout, file\n  filename: x.log\n";
  Result<Config> c = Load({}, yaml);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->log_conf.level, logger::Level::kWarn);
  EXPECT_EQ(c->log_conf.output,
            (std::vector<logger::Output>{logger::Output::kStdout, logger::Output::kFile}));
  c = Load({}, yaml, {{"LOG_CONF_LEVEL", "debug"}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->log_conf.level, logger::Level::kDebug);
  c = Load({"-log_conf-level", "error"}, yaml, {{"LOG_CONF_LEVEL", "debug"}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->log_conf.level, logger::Level::kError);
}

// Sections that no component reads must still hold well-typed values, while keys the record does
// not describe are ignored, both at the top level and inside application.
TEST_F(ConfigTest, UnreadSectionsMustStillParse) {
  Result<Config> ok = Load({}, R"(
ov: {secret: s}
lw: {per_page_count: 10, enableAddUserFromXrt: false}
xrt_server_client: {target: "x:1", secret: true}
application:
  user_mgr: {address: a, captcha_method: GET}
  websdk: {push_message_method: POST}
  crontab_config: {first_interval: 1s, timeout: 1m, interval: 1h, onfail_retry_interval: 5s}
  marvo_sdk: {timeout: 30}
  cascading_api_config: {enable_cache: true, invoke_timeout: 5s}
  unknown_key: ignored
unknown_top: ignored
)");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->lorwen_conf.enable_add_user_from_xrt);
  EXPECT_TRUE(ok->xrt_server_client.secret);
  EXPECT_EQ(ok->app_conf.crontab_config.interval, 1h);
  EXPECT_EQ(ok->app_conf.marvo_sdk_conf.timeout, 30);

  // Each document fails on its type: a bare 60 where a duration is wanted, 30s in an integer
  // field, maybe for a bool, and 300 for the top-level timeout duration.
  for (const std::string_view bad : {
           "application:\n  crontab_config:\n    interval: 60\n",
           "application:\n  marvo_sdk:\n    timeout: 30s\n",
           "lw:\n  enableAddUserFromXrt: maybe\n",
           "timeout: 300\n",
       }) {
    SCOPED_TRACE(bad);
    Result<Config> r = Load({}, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("load config failed: ")) << r.error().message();
  }
}

TEST_F(ConfigTest, EmptyFileValuesKeepDefaults) {
  Result<Config> c = Load({}, "listen_on: \"\"\nurl_prefix: \"\"\nmax_body_limit: 5M\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->listen_on, "127.0.0.1:8710");
  EXPECT_EQ(c->url_prefix, "");
  EXPECT_EQ(c->max_body_limit, "1G") << "the YAML key is max_body_size";
  c = Load({}, "max_body_size: 5M\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->max_body_limit, "5M");
}

TEST_F(ConfigTest, Getters) {
  Config c;
  c.max_body_limit = "2M";
  c.timeout = 3s;
  c.max_connections = 10;
  c.url_prefix = "/api";
  // GetHttpConfig copies the four top-level fields into HttpHandlerConfig and leaves ErrHandler
  // empty.
  const constants::HttpHandlerConfig h = GetHttpConfig(c);
  EXPECT_EQ(h.MaxBodyLimit, "2M");
  EXPECT_EQ(h.Timeout, 3s);
  EXPECT_EQ(h.MaxConnections, 10);
  EXPECT_EQ(h.Prefix, "/api");
  EXPECT_FALSE(h.ErrHandler);

  c.app_conf.portix_sdk_conf.address = " http://peer ";
  EXPECT_EQ(GetPortixConf(c).address, " http://peer ") << "taken as written";

  // The page limit only ever takes a positive value.
  EXPECT_EQ(PageLimit(), 1000);
  // PageLimit is process-wide state, so these steps depend on their order and on nothing earlier
  // in the process having set a positive limit. A limit of 0 or -5 leaves 1000 in place, while 50
  // replaces it and stays for later readers.
  c.app_conf.page_limit = 0;
  (void)GetAppConfig(c);
  EXPECT_EQ(PageLimit(), 1000);
  c.app_conf.page_limit = -5;
  (void)GetAppConfig(c);
  EXPECT_EQ(PageLimit(), 1000);
  c.app_conf.page_limit = 50;
  EXPECT_EQ(GetAppConfig(c).page_limit, 50);
  EXPECT_EQ(PageLimit(), 50);
}

// -h ends the load with an error matching conf::kErrHelp and writes usage to the output callback.
// Each line gives the flag name and type, then a tab-indented usage with its default. A bool flag
// shows no type, and the log level shows value. Flag names come from field names, so
// -max_body_limit appears even though its YAML key is max_body_size.
TEST_F(ConfigTest, HelpListsTheSettings) {
  Result<Config> c = Load({"-h"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), conf::kErrHelp));
  for (const std::string_view want : {
           "  -listen_on string\n    \tHttp监听端口 (default \"127.0.0.1:8710\")\n",
           "  -max_body_limit string\n    \t最大body限制 (default \"1G\")\n",
           "  -timeout duration\n    \t请求超时时间 (default 5m)\n",
           "  -max_connections int\n    \t最大连接数 (default 262144)\n",
           "  -app_conf-page_limit int\n    \t分页限制 (default 1000)\n",
           "  -sso_enable\n",
           "  -log_conf-level value\n",
       }) {
    EXPECT_NE(output_.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace portix::config
