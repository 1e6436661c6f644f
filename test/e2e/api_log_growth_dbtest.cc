// The service binary's output when requests carry huge values, against the test MariaDB and
// Redis: every route with a 1 MB value in each text member, also on the paths that log more (a
// parent that does not exist, a value too long for its column, the tree or the uid counter row
// locked by another client, a hash range that holds no number, a request that outlives its
// time-out). Each request grows the output (standard output, standard error and files) by less
// than 64 KiB, and every line is one JSON object that names no member twice.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test/e2e/api2_support.h"
#include "test/support/mysql80_relay.h"

namespace portix::e2e::api2 {
namespace {

constexpr size_t kMaxGrowth = 64 * 1024;

// A value of `bytes` bytes that starts with `tag`, so that lines quoting it can be told apart.
std::string Huge(std::string_view tag, size_t bytes = size_t{1} << 20) {
  std::string v(tag);
  v.resize(bytes, 'v');
  return v;
}

// Why `line` is not one JSON object naming each member once: "" when it is.
std::string LineFault(const std::string& line) {
  std::vector<std::set<std::string>> open;  // the member names of each object being read
  std::string twice;
  const auto cb = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            twice.empty()) {
          twice = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  const nlohmann::json parsed = nlohmann::json::parse(line, cb, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return "not one JSON object";
  if (!twice.empty()) return fmt::format("member \"{}\" named twice", twice);
  return "";
}

constexpr std::string_view kLogFile = "portix.log";

// Every fault of the lines of `text`, each with the line's first 300 bytes. With `text_lines`,
// a line that is not a JSON object is one of the text form ("time<TAB>level<TAB>message", then
// <TAB> and the fields as a JSON object when there are any), whose fields are checked.
std::vector<std::string> LineFaults(std::string_view text, bool text_lines) {
  std::vector<std::string> faults;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    std::string json = line;
    if (text_lines && !line.starts_with('{')) {
      // JSON escapes every tab inside its strings: the fields follow the last tab.
      const size_t tab = line.rfind('\t');
      if (tab == std::string::npos || line.compare(tab + 1, 1, "{") != 0) continue;
      json = line.substr(tab + 1);
    }
    if (std::string fault = LineFault(json); !fault.empty()) {
      faults.push_back(fmt::format("{} ({} bytes): {}", fault, line.size(), line.substr(0, 300)));
    }
  }
  return faults;
}

// Where the JSON lines of `text` hold a member name or a text longer than 1 KiB, as
// "<message>: <member path>", each once: what to mend when the output grew.
std::set<std::string> LongMembers(std::string_view text) {
  std::set<std::string> found;
  const std::function<void(const std::string&, const std::string&, const nlohmann::json&)> walk =
      [&](const std::string& msg, const std::string& at, const nlohmann::json& v) {
        if (v.is_string() && v.get_ref<const std::string&>().size() > 1024) {
          found.insert(msg + ": " + at);
        } else if (v.is_object()) {
          for (const auto& [key, member] : v.items()) {
            walk(msg, at + "." + (key.size() > 1024 ? "<long name>" : key), member);
          }
        } else if (v.is_array()) {
          for (const nlohmann::json& item : v) walk(msg, at + "[]", item);
        }
      };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const nlohmann::json line =
        nlohmann::json::parse(text.substr(0, end), nullptr, /*allow_exceptions=*/false);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.is_object()) continue;
    walk(line.value("msg", line.value("uri", std::string("?")).substr(0, 40)), "", line);
  }
  return found;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything the instance has written: standard output, standard error and files it made.
size_t OutputSize(Instance& in) {
  size_t n = in.process().Stdout().size() + in.process().Stderr().size();
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(in.dir().path(), ec)) {
    if (entry.is_regular_file(ec)) n += entry.file_size(ec);
  }
  return n;
}

// One request of a case and the output it caused.
struct Sent {
  long status = 0;
  std::string body;
  size_t growth = 0;
  std::vector<std::string> faults;     // of the lines written meanwhile
  std::set<std::string> long_members;  // of the JSON lines written meanwhile
};

// Sends one request with `id` as its request id and waits until its access line is out (lines
// about a request precede its access line), or until a line holds `wait_for` when given.
Sent Send(Instance& in, const std::string& method, const std::string& path, const std::string& body,
          const std::string& id, std::string_view wait_for = {},
          const std::string& content_type = "application/json") {
  const std::filesystem::path log = in.dir().path() / kLogFile;
  const size_t out_before = in.process().Stdout().size();
  const size_t log_before = ReadFile(log).size();
  const size_t before = OutputSize(in);
  test::HttpResponse r = test::HttpDo(test::HttpRequest{
      .method = method,
      .url = in.Url(path),
      .headers = {{"Content-Type", content_type}, {"X-Request-Id", id}},
      .body = body,
      .timeout = std::chrono::seconds(60),
  });
  const std::string needle =
      wait_for.empty() ? fmt::format("\"id\":\"{}\"", id) : std::string(wait_for);
  EXPECT_TRUE(in.process().WaitForStdout(needle, std::chrono::seconds(60)))
      << "no line with " << needle;
  const size_t growth = OutputSize(in) - before;
  const std::string out = in.process().Stdout();
  std::vector<std::string> faults = LineFaults(std::string_view(out).substr(out_before), true);
  const std::string logged = ReadFile(log);
  EXPECT_GT(logged.size(), log_before) << "nothing was written to " << log;
  for (std::string& f : LineFaults(std::string_view(logged).substr(log_before), false)) {
    faults.push_back(std::move(f));
  }
  return Sent{.status = r.status,
              .body = r.body,
              .growth = growth,
              .faults = std::move(faults),
              .long_members = LongMembers(std::string_view(logged).substr(log_before))};
}

// A transaction of `handle` holding the lock of the row `sql` selects (with FOR UPDATE).
std::shared_ptr<db::Tx> LockRow(db::DB& handle, const std::string& sql) {
  Result<std::shared_ptr<db::Tx>> tx = handle.BeginTxx(Context());
  EXPECT_TRUE(tx) << tx.error().message();
  if (!tx) return nullptr;
  std::string got;
  db::Dest into[] = {&got};
  const Error err = (*tx)->QueryRowxContext(Context(), sql).Scan(into);
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  return err.ok() ? *tx : nullptr;
}

class LogGrowthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>("portix_e2e_log_growth");
    ASSERT_TRUE(store_->ok());
    ASSERT_TRUE(store_->Reset().ok());
    // Organizations and users the requests find, so the lines about found rows are written too.
    store_->AddOrganization("o2", 2, "1", ",1");
    store_->AddUser("u1", "ann", "ann-outer", "o2", ",1,2");
  }

  // Debug lines included: every line the service can write about a request is bounded.
  InstanceOptions Options(int uid_type) const {
    return InstanceOptions{
        .database = store_->name(),
        .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
        .uid_type = uid_type,
        .lock_prefix = fmt::format("log-growth-{}:", getpid()),
        .log_level = "debug",
        .log_file = std::string(kLogFile),
        .db_timeout = "3s",  // long enough to connect at start on a busy machine
    };
  }

  std::unique_ptr<Store> store_;
};

struct Case {
  std::string name;
  std::string method;
  std::string path;
  nlohmann::json body;
  // A row the test locks while the request runs ("" for none).
  std::string locked_row = {};
  // When not empty, sent as the body (with this content type) in place of `body`.
  std::string content_type = {};
  std::string raw_body = {};
};

void RunCases(Instance& in, Store& store, const std::vector<Case>& cases) {
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<db::Tx> lock;
    if (!c.locked_row.empty()) {
      lock = LockRow(*store.handle(), c.locked_row);
      ASSERT_NE(lock, nullptr);
    }
    const std::string id = fmt::format("log-growth-{}-{}", getpid(), ++n);
    const Sent s = c.content_type.empty()
                       ? Send(in, c.method, c.path, c.body.dump(), id)
                       : Send(in, c.method, c.path, c.raw_body, id, {}, c.content_type);
    if (lock != nullptr) {
      EXPECT_TRUE(lock->Rollback().ok());
    }
    EXPECT_NE(s.status, 0) << "no answer";
    fmt::print("{}: status {}, output grew by {} bytes\n", c.name, s.status, s.growth);
    EXPECT_LT(s.growth, kMaxGrowth)
        << "status " << s.status << ", answer " << s.body.substr(0, 300) << "\nlong members:\n"
        << fmt::format("{}", fmt::join(s.long_members, "\n"));
    EXPECT_EQ(s.faults, std::vector<std::string>());
  }
}

constexpr const char* kTreeRow = "SELECT id FROM area WHERE id = '1' FOR UPDATE";
constexpr const char* kCounterRow =
    "SELECT uid FROM uid_number_recorder WHERE uid = '0' FOR UPDATE";

TEST_F(LogGrowthTest, EveryRouteWithAHugeValueInEachTextMemberLogsLittle) {
  Instance in(Options(0));  // uid numbers by self-increment (the default)
  ASSERT_NO_FATAL_FAILURE(in.Start());
  using J = nlohmann::json;
  const auto org = [](std::string name, std::string outer, std::string parent) {
    return J{{"orgs", J::array({J{{"name", std::move(name)},
                                  {"outer_id", std::move(outer)},
                                  {"parent_outer_id", std::move(parent)}}})}};
  };
  const std::vector<Case> cases = {
      // Short values first: the lines of work that succeeds name no member twice either.
      {"short uid key", "POST", "/calculate/uidnumber", J{{"keys", {"k1"}}}},
      {"short organization created", "PUT", "/organizations/batch-upsert", org("n1", "x1", "1")},
      {"short organization moved", "PUT", "/organizations/batch-upsert", org("n1b", "x1", "o2")},
      {"short account enabled", "POST", "/users/enable", J{{"user_accounts", {"ann"}}}},
      {"short account disabled", "POST", "/users/disable", J{{"user_accounts", {"ann"}}}},
      {"short outer id removed", "DELETE", "/users/batch", J{{"outer_ids", {"ann-outer"}}}},
      {"uid key", "POST", "/calculate/uidnumber", J{{"keys", {Huge("key-")}}}},
      {"uid key beside a short one", "POST", "/calculate/uidnumber",
       J{{"keys", {"short-key", Huge("key2-")}}}},
      {"uid key while the counter row is locked", "POST", "/calculate/uidnumber",
       J{{"keys", {Huge("key3-")}}}, kCounterRow},
      {"uid offset given as text", "POST", "/calculate/uidnumber",
       J{{"keys", {"k"}}, {"offset", Huge("offset-")}}},
      {"account to enable", "POST", "/users/enable", J{{"user_accounts", {Huge("enable-")}}}},
      {"account to enable beside a known one", "POST", "/users/enable",
       J{{"user_accounts", {"ann", Huge("enable2-")}}}},
      {"account to disable", "POST", "/users/disable", J{{"user_accounts", {Huge("disable-")}}}},
      {"outer id to remove", "DELETE", "/users/batch", J{{"outer_ids", {Huge("remove-")}}}},
      {"outer id to remove while the tree is locked", "DELETE", "/users/batch",
       J{{"outer_ids", {Huge("remove2-")}}}, kTreeRow},
      {"organization name", "PUT", "/organizations/batch-upsert", org(Huge("name-"), "x1", "1")},
      {"organization name under a parent that does not exist", "PUT", "/organizations/batch-upsert",
       org(Huge("name2-"), "x2", "no-such-parent")},
      {"organization outer id", "PUT", "/organizations/batch-upsert",
       org("n3", Huge("outer-"), "1")},
      {"organization parent outer id", "PUT", "/organizations/batch-upsert",
       org("n4", "x4", Huge("parent-"))},
      {"organization with every member huge", "PUT", "/organizations/batch-upsert",
       org(Huge("name5-"), Huge("outer5-"), Huge("parent5-"))},
      {"organization update while the tree is locked", "PUT", "/organizations/batch-upsert",
       org(Huge("name6-"), Huge("outer6-"), "o2"), kTreeRow},
      {"uid key and offset in a form", "POST", "/calculate/uidnumber", nullptr, "",
       "application/x-www-form-urlencoded",
       fmt::format("keys={}&offset={}", Huge("form-key-"), Huge("form-offset-"))},
      {"uid offset in XML", "POST", "/calculate/uidnumber", nullptr, "", "application/xml",
       fmt::format("<r><keys>k</keys><offset>{}</offset></r>", Huge("xml-offset-"))},
      {"a member name of 1 MB", "POST", "/calculate/uidnumber", nullptr, "", "application/json",
       fmt::format(R"({{"keys": ["k"], "{}": 1, "offset": "x"}})", Huge("member-"))},
      {"a string left open for 1 MB", "POST", "/calculate/uidnumber", nullptr, "",
       "application/json", fmt::format(R"({{"keys": ["{})", Huge("open-"))},
      {"a number of 1 MB", "POST", "/calculate/uidnumber", nullptr, "", "application/json",
       fmt::format(R"({{"keys": ["k"], "offset": 1{}}})", std::string(1 << 20, '7'))},
      {"an XML element name of 1 MB, closed by another", "POST", "/calculate/uidnumber", nullptr,
       "", "application/xml", fmt::format("<r><{}>k</x></r>", Huge("tag-"))},
      {"an XML attribute of 1 MB", "POST", "/calculate/uidnumber", nullptr, "", "application/xml",
       fmt::format("<r a=\"{}\"><keys>k</keys><offset>x</offset></r>", Huge("attr-"))},
      {"a form field name of 1 MB with a bad escape", "POST", "/calculate/uidnumber", nullptr, "",
       "application/x-www-form-urlencoded", fmt::format("keys=k&{}%zz=1", Huge("field-"))},
      {"a multipart disposition of 1 MB", "POST", "/calculate/uidnumber", nullptr, "",
       "multipart/form-data; boundary=B",
       fmt::format("--B\r\nContent-Disposition: form-data; name=\"offset\"; x=\"{}\"\r\n\r\nx\r\n"
                   "--B--\r\n",
                   Huge("disposition-"))},
      {"account to disable in a multipart form", "POST", "/users/disable", nullptr, "",
       "multipart/form-data; boundary=B",
       fmt::format("--B\r\nContent-Disposition: form-data; name=\"user_accounts\"\r\n\r\n{}\r\n"
                   "--B--\r\n",
                   Huge("multipart-"))},
  };
  RunCases(in, *store_, cases);
}

TEST_F(LogGrowthTest, HashStrategyWithAHugeKeyLogsLittle) {
  Instance in(Options(2));
  ASSERT_NO_FATAL_FAILURE(in.Start());
  using J = nlohmann::json;
  const std::vector<Case> cases = {
      {"key with a number", "POST", "/calculate/uidnumber", J{{"keys", {Huge("hash-")}}}},
      // offset 10, max 10: no number is left for any key.
      {"key that finds no number", "POST", "/calculate/uidnumber",
       J{{"keys", {Huge("hash2-")}}, {"offset", 10}, {"max", 10}}},
  };
  RunCases(in, *store_, cases);
}

TEST_F(LogGrowthTest, RemoteStrategyWithAHugeKeyLogsLittle) {
  InstanceOptions o = Options(1);
  o.sdk_address = fmt::format("http://127.0.0.1:{}", test::FreeLoopbackPort());  // nobody listens
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());
  using J = nlohmann::json;
  RunCases(in, *store_,
           {{"key the peer is asked for", "POST", "/calculate/uidnumber",
             J{{"keys", {Huge("remote-")}}}}});
}

TEST_F(LogGrowthTest, ARequestThatOutlivesItsTimeOutLogsItsTargetByExcerpt) {
  InstanceOptions o = Options(0);
  o.request_timeout = "1s";
  o.db_timeout = "3s";
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());
  // The allocation waits for the counter row past the request's time-out and then fails.
  std::shared_ptr<db::Tx> lock = LockRow(*store_->handle(), kCounterRow);
  ASSERT_NE(lock, nullptr);
  const std::string path =
      fmt::format("/calculate/uidnumber?pad={}", Huge("uri-", size_t{150} << 10));
  const Sent s = Send(in, "POST", path, R"({"keys": ["late-key"]})",
                      fmt::format("log-growth-late-{}", getpid()), "handling request timeout");
  EXPECT_TRUE(lock->Rollback().ok());
  EXPECT_EQ(s.status, 503) << s.body.substr(0, 300);
  fmt::print("late request: status {}, output grew by {} bytes\n", s.status, s.growth);
  EXPECT_LT(s.growth, kMaxGrowth) << fmt::format("{}", fmt::join(s.long_members, "\n"));
  EXPECT_EQ(s.faults, std::vector<std::string>());
}

// Batches of many items (a removal or an upsert for each) write about as much as a batch of a few:
// the lines about single items stop after a bound, and one line says how many were left out, also
// while the database is away and every item fails.
TEST_F(LogGrowthTest, ABatchOfManyItemsLogsLittle) {
  auto relay =
      std::make_unique<test::Mysql80Relay>(std::stoi(test::RequireEnv("PORTIX_TEST_MYSQL_PORT")));
  ASSERT_NE(relay->port(), 0);
  InstanceOptions o = Options(0);
  o.db_host = "127.0.0.1";
  o.db_port = std::to_string(relay->port());
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());
  using J = nlohmann::json;
  const auto outer_ids = [](std::string_view tag, int n) {
    J ids = J::array();
    for (int i = 0; i < n; ++i) ids.push_back(fmt::format("{}-{}", tag, i));
    return J{{"outer_ids", std::move(ids)}};
  };
  J orgs = J::array();
  for (int i = 0; i < 60; ++i) {
    orgs.push_back(J{{"name", fmt::format("many-{}", i)},
                     {"outer_id", fmt::format("many-{}", i)},
                     {"parent_outer_id", "1"}});
  }
  struct Batch {
    std::string name;
    std::string method;
    std::string path;
    J body;
    bool database_away;  // the database's address takes no connection any more
  };
  const Batch batches[] = {
      {"outer ids to remove, none stored", "DELETE", "/users/batch", outer_ids("absent", 200),
       false},
      {"organizations to create", "PUT", "/organizations/batch-upsert", J{{"orgs", orgs}}, false},
      {"outer ids to remove while the database is away", "DELETE", "/users/batch",
       outer_ids("away", 2000), true},
  };
  int n = 0;
  for (const Batch& b : batches) {
    SCOPED_TRACE(b.name);
    if (b.database_away) relay.reset();
    const std::string id = fmt::format("log-growth-batch-{}-{}", getpid(), ++n);
    const Sent s = Send(in, b.method, b.path, b.body.dump(), id);
    EXPECT_EQ(s.status, 200) << s.body.substr(0, 300);
    fmt::print("{}: status {}, output grew by {} bytes\n", b.name, s.status, s.growth);
    EXPECT_LT(s.growth, kMaxGrowth) << fmt::format("{}", fmt::join(s.long_members, "\n"));
    EXPECT_EQ(s.faults, std::vector<std::string>());
  }
}

}  // namespace
}  // namespace portix::e2e::api2
