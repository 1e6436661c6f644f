/*
 * Checks Load against Root, a small record that uses every field kind the loader handles: nested
 * sections, an embedded record, an enum with its own text form, scalar lists, a string map and a
 * list of records. LoaderTest gives each test a fresh temporary directory for config files. Its
 * LoadWith passes Load the arguments, a map-backed environment and an output sink, so the
 * process's real environment, standard error and default config path never play a part. The tests
 * cover defaults, the order in which sources override each other, derived names, YAML and JSON
 * forms, file kinds and failures, flag syntax and the help listing.
 */
#include "pkg/conf/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace portix::conf::testing {

using namespace std::chrono_literals;

// A small record shaped like the service's: nested sections, an embedded record, an enum type,
// lists, maps and a list of records.
enum class Color { kRed, kBlue };
// Text form of Color: only "red" and "blue" are accepted, and any other word is an error whose
// text the failure tests match as "unrecognized color".
Error ParseText(std::string_view text, Color& out) {
  if (text == "red") {
    out = Color::kRed;
  } else if (text == "blue") {
    out = Color::kBlue;
  } else {
    return Errorf("unrecognized color: {:?}", text);
  }
  return {};
}
// Any value other than kRed prints as "blue".
std::string ToText(Color c) { return c == Color::kRed ? "red" : "blue"; }

// Embedded in Section through Embed, so its fields sit at Section's level: file key log.host,
// environment LOG_CONF_HOST, flag log_conf-host.
struct Conn {
  std::string host;
  int32_t port = 0;
};
template <class V>
void Describe(V& v, Conn& c) {
  v(FieldInfo{.field = "Host", .key = "host", .def = "localhost", .usage = "host name"}, c.host);
  v(FieldInfo{.field = "Port", .key = "port", .def = "3306", .usage = "port"}, c.port);
}

// Its explicit flag "maxsize" sets only the flag name; the environment name still comes from the
// field words, giving LOG_CONF_ROTATE_MAX_SIZE.
struct Rotate {
  int64_t max_size = 0;
};
template <class V>
void Describe(V& v, Rotate& r) {
  v(FieldInfo{.field = "MaxSize",
              .key = "maxsize",
              .flag = "maxsize",
              .def = "100",
              .usage = "max size in MiB"},
    r.max_size);
}

// Element of a record list. Each item gets its default weight "1" before the file's values, so an
// item giving only a name ends with weight 1.
struct Item {
  std::string name;
  int weight = 0;
};
template <class V>
void Describe(V& v, Item& i) {
  v(FieldInfo{.field = "Name", .key = "name"}, i.name);
  v(FieldInfo{.field = "Weight", .key = "weight", .def = "1"}, i.weight);
}

// One member of each kind the loader dispatches on: enum, string list, nested record, embedded
// record, map, record list and enum list.
struct Section {
  Color level = Color::kRed;
  std::vector<std::string> output;
  Rotate rotate;
  Conn conn;
  std::map<std::string, std::string> tags;
  std::vector<Item> items;
  std::vector<Color> colors;
};
template <class V>
void Describe(V& v, Section& s) {
  // The explicit flag "level" is joined under the parent's flag word, and the result is
  // -log_conf-level.
  v(FieldInfo{.field = "Level", .key = "level", .flag = "level", .def = "red", .usage = "level"},
    s.level);
  // The default text becomes a one-item list {"stdout"}. A comma-separated text such as "stdout,
  // file" gives one item per part.
  v(FieldInfo{.field = "Output", .key = "output", .def = "stdout", .usage = "outputs"}, s.output);
  v(FieldInfo{.field = "Rotate", .key = "rotate"}, s.rotate);
  v.Embed(s.conn);
  v(FieldInfo{.field = "Tags", .key = "tags", .usage = "tags"}, s.tags);
  v(FieldInfo{.field = "Items", .key = "items", .usage = "items"}, s.items);
  v(FieldInfo{.field = "Colors", .key = "colors", .def = "red", .usage = "colors"}, s.colors);
}

// uint16_t holds at most 65535, so the text 70000 fails as out of range.
struct IdSection {
  uint16_t machine_id = 0;
};
template <class V>
void Describe(V& v, IdSection& s) {
  v(FieldInfo{.field = "MachineID", .key = "machine_id", .usage = "machine id"}, s.machine_id);
}

// Top-level record. Its section fields take their env and flag words from the field names
// (LogConf, UUIDConf) but their file keys from key ("log", "uuid").
struct Root {
  std::string listen_on;
  std::string max_body_limit;
  Duration timeout{};
  int64_t max_connections = 0;
  std::string url_prefix;
  bool sso_enable = false;
  double ratio = 0;
  Section log;
  IdSection uuid;
};
template <class V>
void Describe(V& v, Root& r) {
  v(FieldInfo{.field = "ListenOn",
              .key = "listen_on",
              .def = "127.0.0.1:8710",
              .usage = "listen address"},
    r.listen_on);
  // The YAML file matches the key max_body_size, and JSON matches only json_key max_body_limit. A
  // JSON name falls back to key when json_key is unset, as "log" shows in JSON.
  v(FieldInfo{.field = "MaxBodyLimit",
              .key = "max_body_size",
              .def = "1G",
              .usage = "body limit",
              .json_key = "max_body_limit"},
    r.max_body_limit);
  // A Duration text needs a unit: "5m" loads as 5min, while "300" is rejected.
  v(FieldInfo{.field = "Timeout", .key = "timeout", .def = "5m", .usage = "request time-out"},
    r.timeout);
  v(FieldInfo{.field = "MaxConnections",
              .key = "max_connections",
              .def = "262144",
              .usage = "connections"},
    r.max_connections);
  v(FieldInfo{.field = "UrlPrefix", .key = "url_prefix", .usage = "prefix"}, r.url_prefix);
  v(FieldInfo{.field = "SsoEnable", .key = "sso_enable", .def = "false", .usage = "sso"},
    r.sso_enable);
  v(FieldInfo{.field = "Ratio", .key = "ratio", .def = "0.5", .usage = "ratio"}, r.ratio);
  v(FieldInfo{.field = "LogConf", .key = "log"}, r.log);
  v(FieldInfo{.field = "UUIDConf", .key = "uuid"}, r.uuid);
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. An ASSERT
    // failure here skips the test body.
    char tmpl[] = "/tmp/portix-conf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the path returns. Parent directories must already exist.
  std::string Write(const std::string& name, std::string_view content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }

  // Loads with the given flags and environment; never reads the process's own.
  Result<Root> LoadWith(std::vector<std::string> args,
                        std::map<std::string, std::string> env = {}) {
    // env_ and output_ are members, so the lambdas below can capture this. The pointers getenv
    // returns into env_ stay valid for the whole Load call.
    env_ = std::move(env);
    output_.clear();
    LoadOptions options;
    options.args = std::move(args);
    // Keep the default path out of reach: without -f, point at a file that does not exist.
    bool has_file = false;
    // Any of the four spellings of the file flag counts. Otherwise a missing none.yaml is put in
    // front, so the default relative path is never read.
    for (const std::string& a : options.args) {
      if (a == "-f" || a.starts_with("-f=") || a == "--f" || a.starts_with("--f=")) {
        has_file = true;
      }
    }
    // It goes at the front because flag parsing stops at the first non-flag argument; appended
    // after such an argument, -f would be ignored.
    if (!has_file) options.args.insert(options.args.begin(), {"-f", (dir_ / "none.yaml").string()});
    // Unset names return nullptr, which the loader treats as absent. A name set to "" returns an
    // empty text, which leaves the field as it was.
    options.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    // Gathers the usage listing and flag error messages that Load would otherwise write to
    // standard error.
    options.output = [this](std::string_view text) { output_ += text; };
    return Load<Root>(options);
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::string output_;
};

// none.yaml does not exist, and that is not an error, so every field holds its default text.
// Fields without a default (url_prefix, items) stay value-initialized.
TEST_F(LoaderTest, DefaultsWhenNoFileExists) {
  Result<Root> r = LoadWith({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->listen_on, "127.0.0.1:8710");
  EXPECT_EQ(r->max_body_limit, "1G");
  EXPECT_EQ(r->timeout, 5min);
  EXPECT_EQ(r->max_connections, 262144);
  EXPECT_EQ(r->url_prefix, "");
  EXPECT_FALSE(r->sso_enable);
  EXPECT_DOUBLE_EQ(r->ratio, 0.5);
  EXPECT_EQ(r->log.level, Color::kRed);
  EXPECT_EQ(r->log.output, (std::vector<std::string>{"stdout"}));
  EXPECT_EQ(r->log.colors, (std::vector<Color>{Color::kRed}));
  EXPECT_EQ(r->log.rotate.max_size, 100);
  EXPECT_EQ(r->log.conn.host, "localhost");
  EXPECT_EQ(r->log.conn.port, 3306);
  EXPECT_TRUE(r->log.items.empty());
}

// With no arguments Load uses kDefaultConfigFile. From dir_/a/b, the path ../../build/etc resolves
// to the file written below.
TEST_F(LoaderTest, DefaultPathIsUsedWithoutFileFlag) {
  // The default path is relative to the working directory: run from a directory two levels
  // below one that holds build/etc/portix.local.yaml.
  std::filesystem::create_directories(dir_ / "build/etc");
  std::filesystem::create_directories(dir_ / "a/b");
  Write("build/etc/portix.local.yaml", "listen_on: 10.0.0.1:1\n");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "a/b");
  LoadOptions options;
  // The real environment is kept out, while output stays empty and so goes to standard error.
  options.getenv = [](const char*) -> const char* { return nullptr; };
  Result<Root> r = Load<Root>(options);
  // The working directory is restored before the ASSERT, because a failed ASSERT returns at once
  // and would leave the process in a/b.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->listen_on, "10.0.0.1:1");
}

// Sources apply in the order defaults, file, environment, flags, each overriding the ones before
// it. In "flag over environment", the file sets blue, the environment sets red, and the flag,
// applied last, sets blue again.
TEST_F(LoaderTest, PrecedenceIsDefaultsFileEnvironmentFlags) {
  const std::string with_level = Write("level.yaml", "log:\n  level: blue\n");
  const std::string without_level = Write("other.yaml", "listen_on: x\n");
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> env;
    std::optional<std::string> flag;
    Color want;
  };
  const Case cases[] = {
      {"default only", without_level, std::nullopt, std::nullopt, Color::kRed},
      {"file over default", with_level, std::nullopt, std::nullopt, Color::kBlue},
      {"environment over file", with_level, "red", std::nullopt, Color::kRed},
      {"flag over environment", with_level, "red", "blue", Color::kBlue},
      {"flag over file", with_level, std::nullopt, "red", Color::kRed},
      {"empty environment keeps file", with_level, "", std::nullopt, Color::kBlue},
      {"empty flag keeps environment", without_level, "blue", "", Color::kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-f", c.file};
    if (c.flag) args.push_back("-log_conf-level=" + *c.flag);
    std::map<std::string, std::string> env;
    // LOG_CONF_LEVEL is built from the field words LogConf and Level, not from the file keys log
    // and level.
    if (c.env) env["LOG_CONF_LEVEL"] = *c.env;
    Result<Root> r = LoadWith(args, env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->log.level, c.want);
  }
}

// Words are runs of lower case, upper case or digits; an upper-case letter right before a
// lower-case run starts that run. So "Http2Server" splits into Http, 2, Server and "UUIDConf" into
// UUID, Conf.
TEST(NamesTest, WordsOfFieldNames) {
  struct Case {
    std::string_view field;
    std::string env;
    std::string flag;
  };
  const Case cases[] = {
      {"ListenOn", "LISTEN_ON", "listen_on"},
      {"UUIDConf", "UUID_CONF", "uuid_conf"},
      {"MaxBodyLimit", "MAX_BODY_LIMIT", "max_body_limit"},
      {"LwWebApiConf", "LW_WEB_API_CONF", "lw_web_api_conf"},
      {"WebSDKConf", "WEB_SDK_CONF", "web_sdk_conf"},
      {"MachineID", "MACHINE_ID", "machine_id"},
      {"Http2Server", "HTTP_2_SERVER", "http_2_server"},
      {"level", "LEVEL", "level"},
      {"enableAddUserFromXrt", "ENABLE_ADD_USER_FROM_XRT", "enable_add_user_from_xrt"},
      {"A", "A", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(detail::EnvWord(c.field), c.env);
    EXPECT_EQ(detail::FlagWord(FieldInfo{.field = c.field, .key = ""}), c.flag);
  }
  // An explicit flag is used as written, keeping its hyphen and its case.
  EXPECT_EQ(detail::FlagWord(FieldInfo{.field = "PoolSize", .key = "", .flag = "pool-size"}),
            "pool-size");
}

// Each case reaches the same field three ways. The file case writes the whole dotted path as one
// top-level key and expects it to resolve like nested mappings.
TEST_F(LoaderTest, EveryFieldIsReachedByItsDerivedNames) {
  // key in the file, environment name, flag name, value, and a check of the loaded record.
  struct Case {
    std::string file_key;
    std::string env;
    std::string flag;
    std::string value;
    std::function<bool(const Root&)> check;
  };
  const Case cases[] = {
      {"listen_on", "LISTEN_ON", "listen_on", "1.2.3.4:5",
       [](const Root& r) { return r.listen_on == "1.2.3.4:5"; }},
      {"log.rotate.maxsize", "LOG_CONF_ROTATE_MAX_SIZE", "log_conf-rotate-maxsize", "7",
       [](const Root& r) { return r.log.rotate.max_size == 7; }},
      {"log.host", "LOG_CONF_HOST", "log_conf-host", "db.local",
       [](const Root& r) { return r.log.conn.host == "db.local"; }},
      {"uuid.machine_id", "UUID_CONF_MACHINE_ID", "uuid_conf-machine_id", "513",
       [](const Root& r) { return r.uuid.machine_id == 513; }},
      {"sso_enable", "SSO_ENABLE", "sso_enable", "true",
       [](const Root& r) { return r.sso_enable; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_key);
    {
      SCOPED_TRACE("file (dotted key at the top)");
      // Every case overwrites the same dotted.yaml, so no earlier case's key is left behind.
      const std::string file = Write("dotted.yaml", c.file_key + ": " + c.value + "\n");
      Result<Root> r = LoadWith({"-f", file});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(c.check(*r));
    }
    {
      SCOPED_TRACE("environment");
      Result<Root> r = LoadWith({}, {{c.env, c.value}});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(c.check(*r));
    }
    {
      SCOPED_TRACE("flag");
      Result<Root> r = LoadWith({"-" + c.flag, c.value});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(c.check(*r));
    }
  }
}

// Checks the YAML value forms. 0x10 and 0o20 both load as 16 (2 times 8 for the octal). Inline
// comma lists are trimmed around each item. A top-level "log.level" key merges with the "log"
// mapping.
TEST_F(LoaderTest, YamlForms) {
  const std::string file = Write("forms.yaml", R"(
listen_on: ""
url_prefix: ""
max_body_limit: 5M
timeout: 90s
max_connections: 0x10
ratio: 0.25
log:
  output: stdout, file
  rotate.maxsize: 0o20
  tags: {a: "1", b: two}
  colors: blue , red
  items:
    - name: first
    - {name: second, weight: 3}
log.level: blue
)");
  Result<Root> r = LoadWith({"-f", file});
  ASSERT_TRUE(r) << r.error().message();
  // An empty quoted value is an empty text, which keeps the default; url_prefix has no default and
  // stays "".
  EXPECT_EQ(r->listen_on, "127.0.0.1:8710") << "an empty value keeps the default";
  EXPECT_EQ(r->url_prefix, "");
  EXPECT_EQ(r->max_body_limit, "1G") << "max_body_limit is the JSON name only";
  EXPECT_EQ(r->timeout, 90s);
  EXPECT_EQ(r->max_connections, 16);
  EXPECT_DOUBLE_EQ(r->ratio, 0.25);
  EXPECT_EQ(r->log.output, (std::vector<std::string>{"stdout", "file"}));
  EXPECT_EQ(r->log.rotate.max_size, 16);
  EXPECT_EQ(r->log.level, Color::kBlue);
  EXPECT_EQ(r->log.tags, (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}}));
  EXPECT_EQ(r->log.colors, (std::vector<Color>{Color::kBlue, Color::kRed}));
  ASSERT_EQ(r->log.items.size(), 2u);
  EXPECT_EQ(r->log.items[0].name, "first");
  EXPECT_EQ(r->log.items[0].weight, 1) << "list items get their defaults";
  EXPECT_EQ(r->log.items[1].name, "second");
  EXPECT_EQ(r->log.items[1].weight, 3);
}

// A block or flow sequence fills a scalar list item by item. One bad item ("green") fails the
// whole load. The environment's "blue,blue" keeps the duplicate.
TEST_F(LoaderTest, YamlSequenceForAList) {
  const std::string file =
      Write("seq.yaml", "log:\n  output:\n    - file\n    - stdout\n  colors: [blue]\n");
  Result<Root> r = LoadWith({"-f", file});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->log.output, (std::vector<std::string>{"file", "stdout"}));
  EXPECT_EQ(r->log.colors, (std::vector<Color>{Color::kBlue}));
  EXPECT_FALSE(LoadWith({"-f", Write("bad.yaml", "log:\n  colors: [blue, green]\n")}));
  Result<Root> from_env = LoadWith({}, {{"LOG_CONF_COLORS", "blue,blue"}});
  ASSERT_TRUE(from_env) << from_env.error().message();
  EXPECT_EQ(from_env->log.colors, (std::vector<Color>{Color::kBlue, Color::kBlue}));
}

// JSON reads json_key names, so "max_body_size" is ignored. Numbers and booleans are accepted
// where the fields expect them.
TEST_F(LoaderTest, JsonUsesJsonNames) {
  const std::string file = Write("c.json", R"({
  "max_body_limit": "2M",
  "max_body_size": "3M",
  "timeout": "1s",
  "max_connections": 12,
  "sso_enable": true,
  "log": {"level": "blue", "output": ["file"], "rotate": {"maxsize": 9},
          "items": [{"name": "x"}]}
})");
  Result<Root> r = LoadWith({"-f", file});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->max_body_limit, "2M");
  EXPECT_EQ(r->timeout, 1s);
  EXPECT_EQ(r->max_connections, 12);
  EXPECT_TRUE(r->sso_enable);
  EXPECT_EQ(r->log.level, Color::kBlue);
  EXPECT_EQ(r->log.output, (std::vector<std::string>{"file"}));
  EXPECT_EQ(r->log.rotate.max_size, 9);
  ASSERT_EQ(r->log.items.size(), 1u);
  EXPECT_EQ(r->log.items[0].weight, 1);
}

// The extension of the last path component picks the format, in any letter case. So "dir.d/inner"
// has none, "tar.yaml.bak" is ".bak", and ".yml" is refused.
TEST_F(LoaderTest, FileExtensions) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"a.yaml", "listen_on: y\n", ""},
      {"b.YAML", "listen_on: y\n", ""},
      {"c.json", R"({"listen_on": "y"})", ""},
      {"d.JSON", R"({"listen_on": "y"})", ""},
      {"x.yml", "listen_on: y\n", "file format \".yml\" is not supported"},
      {"x.toml", "listen_on = 'y'\n", "file format \".toml\" is not supported"},
      {"noext", "listen_on: y\n", "file format \"\" is not supported"},
      {"dir.d/inner", "listen_on: y\n", "file format \"\" is not supported"},
      {"tar.yaml.bak", "listen_on: y\n", "file format \".bak\" is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Write does not create directories, and "dir.d/inner" needs its parent.
    std::filesystem::create_directories((dir_ / c.name).parent_path());
    const std::string file = Write(c.name, c.content);
    Result<Root> r = LoadWith({"-f", file});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->listen_on, "y");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "load config failed: " + c.error);
    }
  }
}

// An empty YAML file, a comment-only one and JSON null all decode to nothing and set no field. A
// JSON array is refused as not a mapping, and cut-off JSON gives a "json:" parse error.
TEST_F(LoaderTest, EmptyFilesSetNothing) {
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"empty.yaml", ""}, {"comments.yaml", "# nothing\n"}, {"null.json", "null"}}) {
    SCOPED_TRACE(name);
    Result<Root> r = LoadWith({"-f", Write(name, content)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->listen_on, "127.0.0.1:8710");
  }
  Result<Root> r = LoadWith({"-f", Write("array.json", "[1]")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("not a mapping"));
  r = LoadWith({"-f", Write("broken.json", "{\"listen_on\": ")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("json:"));
}

// A missing file is skipped even when its extension would be refused, so existence is checked
// before the format. The environment still applies.
TEST_F(LoaderTest, MissingFileIsNotAnError) {
  for (const std::string name : {"missing.yaml", "missing.yml", "missing"}) {
    SCOPED_TRACE(name);
    Result<Root> r = LoadWith({"-f", (dir_ / name).string()}, {{"URL_PREFIX", "/api"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->url_prefix, "/api");
    EXPECT_EQ(r->listen_on, "127.0.0.1:8710");
  }
}

// Each path exists but cannot be read. The expected text holds one {} that stands for the path,
// and after the common prefix it must match exactly.
TEST_F(LoaderTest, FileThatExistsButCannotBeReadFailsTheLoad) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // makes the file, returns its path
    std::string error;                  // the whole error text, with {} for the path
    bool needs_permissions = false;     // root reads files whatever their mode
  };
  const Case cases[] = {
      {"directory with a YAML name",
       [&] {
         // A directory is reported as such even when its name ends in .yaml.
         std::filesystem::create_directories(dir_ / "conf.yaml");
         return (dir_ / "conf.yaml").string();
       },
       "config file \"{}\" is a directory, not a regular file"},
      {"directory without extension",
       [&] {
         std::filesystem::create_directories(dir_ / "confdir");
         return (dir_ / "confdir").string();
       },
       "config file \"{}\" is a directory, not a regular file"},
      {"named pipe",
       [&] {
         const std::string path = (dir_ / "pipe.yaml").string();
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       "config file \"{}\" is not a regular file"},
      {"a file whose reading fails",
       [&] {
         // /proc/self/mem opens like a regular file, but on Linux reading it from offset 0 fails
         // with EIO.
         const std::filesystem::path link = dir_ / "mem.yaml";
         std::filesystem::create_symlink("/proc/self/mem", link);
         return link.string();
       },
       "read config file \"{}\" failed: Input/output error"},
      {"no permission to read",
       [&] {
         const std::string path = Write("secret.yaml", "listen_on: y\n");
         std::filesystem::permissions(path, std::filesystem::perms::none);
         return path;
       },
       "open config file \"{}\" failed: Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root can read a file whatever its mode, so the permission case would load instead of
    // failing.
    if (c.needs_permissions && geteuid() == 0) continue;
    const std::string path = c.make();
    Result<Root> r = LoadWith({"-f", path});
    // A successful load is reported and skipped, because r.error() below needs a failed result.
    if (r) {
      ADD_FAILURE() << "loaded, listen_on " << r->listen_on;
      continue;
    }
    std::string want = c.error;
    want.replace(want.find("{}"), 2, path);
    EXPECT_EQ(r.error().message(), "load config failed: " + want);
  }
}

// Every failure carries the "load config failed: " prefix. contains checks that the cause names
// its source: a file key, an environment name or a -flag.
TEST_F(LoaderTest, LoadFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file_content;  // written to bad.yaml and passed with -f when not empty
    std::string contains;
  };
  const Case cases[] = {
      {"duration without unit in file",
       {},
       {},
       "timeout: 300\n",
       "invalid value \"300\" for timeout: duration \"300\" has no unit"},
      {"broken yaml", {}, {}, "log: [unclosed\n", "yaml:"},
      {"yaml document that is not a mapping", {}, {}, "- a\n- b\n", "not a mapping"},
      {"yaml document that is a plain value", {}, {}, "hello\n", "not a mapping"},
      {"bad enum in file", {}, {}, "log:\n  level: green\n", "unrecognized color"},
      {"mapping where a value belongs", {}, {}, "listen_on: {a: 1}\n", "listen_on"},
      {"integer out of range", {}, {{"UUID_CONF_MACHINE_ID", "70000"}}, "", "out of range"},
      {"bad boolean in environment", {}, {{"SSO_ENABLE", "yes"}}, "", "SSO_ENABLE"},
      {"bad duration flag", {"-timeout", "10"}, {}, "", "-timeout"},
      {"bad boolean flag", {"-sso_enable=maybe"}, {}, "", "invalid boolean value"},
      {"flag without its argument", {"-listen_on"}, {}, "", "flag needs an argument: -listen_on"},
      {"unknown flag", {"-no_such_flag"}, {}, "", "flag provided but not defined: -no_such_flag"},
      {"bad record list text", {}, {{"LOG_CONF_ITEMS", "name: x"}}, "", "LOG_CONF_ITEMS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (!c.file_content.empty()) {
      args.insert(args.begin(), {"-f", Write("bad.yaml", c.file_content)});
    }
    Result<Root> r = LoadWith(args, c.env);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("load config failed: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
  }
}

// The file flag is checked by its own name "f" and may not be empty.
TEST_F(LoaderTest, EmptyFileFlagFails) {
  Result<Root> r = LoadWith({"-f", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load config failed: f should not be empty");
}

// The flag error line comes first, then the usage header with the program name from LoadOptions.
TEST_F(LoaderTest, UnknownFlagPrintsErrorAndUsage) {
  Result<Root> r = LoadWith({"-no_such_flag", "1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(output_.starts_with("flag provided but not defined: -no_such_flag\nUsage of portix:"))
      << output_;
}

// Help wins even when an unknown flag follows it. Each entry shows the flag's type word: none for
// booleans, and "list" for both the record list and the enum list. String defaults are quoted.
TEST_F(LoaderTest, HelpListsEveryFlagWithUsageAndDefault) {
  for (const std::string flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    Result<Root> r = LoadWith({flag, "-no_such_flag"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrHelp));
    for (const std::string_view want : {
             "  -listen_on string\n    \tlisten address (default \"127.0.0.1:8710\")\n",
             "  -timeout duration\n    \trequest time-out (default 5m)\n",
             "  -sso_enable\n    \tsso (default false)\n",
             "  -log_conf-level value\n    \tlevel (default red)\n",
             "  -log_conf-rotate-maxsize int\n    \tmax size in MiB (default 100)\n",
             "  -log_conf-host string\n    \thost name (default \"localhost\")\n",
             "  -log_conf-items list\n    \titems\n",
             "  -log_conf-tags map\n    \ttags\n",
             "  -log_conf-colors list\n    \tcolors (default red)\n",
             "  -log_conf-output strings\n    \toutputs (default stdout)\n",
             "  -ratio float\n    \tratio (default 0.5)\n",
             "  -uuid_conf-machine_id uint\n    \tmachine id\n",
             "  -f string\n    \tconfig file param (default "
             "\"../../build/etc/portix.local.yaml\")\n",
         }) {
      EXPECT_NE(output_.find(want), std::string::npos) << want << "\nin:\n" << output_;
    }
  }
}

// A flag takes its value after "=" or as the next argument, with one or two dashes, and the last
// repeat wins. A boolean given alone is true and takes no next argument, so "-sso_enable
// -url_prefix=/d" sets both.
TEST_F(LoaderTest, FlagSyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want_prefix;
    bool want_sso;
  };
  const Case cases[] = {
      {{"-url_prefix", "/a"}, "/a", false},
      {{"-url_prefix=/b"}, "/b", false},
      {{"--url_prefix", "/c", "-sso_enable"}, "/c", true},
      {{"-sso_enable", "-url_prefix=/d"}, "/d", true},
      {{"-sso_enable=false", "--url_prefix=/e"}, "/e", false},
      {{"-url_prefix=/1", "-url_prefix=/2"}, "/2", false},
      // Flag parsing stops at the first argument that is not a flag, and after "--".
      {{"-url_prefix=/f", "rest", "-sso_enable"}, "/f", false},
      {{"-url_prefix=/g", "--", "-no_such_flag"}, "/g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<Root> r = LoadWith(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->url_prefix, c.want_prefix);
    EXPECT_EQ(r->sso_enable, c.want_sso);
  }
}

// The environment text is a YAML flow sequence. Each item gets its defaults before its own values,
// so "a" keeps weight 1 and "b" gets 5.
TEST_F(LoaderTest, RecordListFromEnvironmentText) {
  Result<Root> r = LoadWith({}, {{"LOG_CONF_ITEMS", "[{name: a}, {name: b, weight: 5}]"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->log.items.size(), 2u);
  EXPECT_EQ(r->log.items[0].weight, 1);
  EXPECT_EQ(r->log.items[1].name, "b");
  EXPECT_EQ(r->log.items[1].weight, 5);
}

}  // namespace portix::conf::testing
