// The documentation as a test (README.md, then docs/*.md by name): every curl example is run
// against the service binary (on the test MariaDB and Redis) and must give the answer written
// below it, every YAML block must load through the service's own configuration loader, the
// configuration tables must list every setting once with its default and environment variable,
// the code tables must give each code's message as the service answers it, the command that
// enciphers the initial password must give what the service expects, and the DM8 connection
// string must be the one the service builds.
//
// Markers are the words after the language of a fenced block:
//   ```sh example    one curl command for http://127.0.0.1:8710 (the address is replaced)
//   ```json answer   the JSON body it must answer; "<...>" strings match any value, objects must
//                    have the same members in the same order
//   ```text answer   lines that must each appear in the body; <...> matches any text
//   ```sh cipher     the enciphering command (with key='...' and password='...')
//   ```text dm-connection   the DM8 connection string of the YAML block just before it
// Configuration tables are Markdown tables whose header starts "| key | default | environment
// variable |"; code tables those whose header starts "| code | message |".
// Examples run in the documents' order on one service and one fresh database.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/portix/config.h"
#include "core-framework/middleware/database/driver.h"
#include "internal/portix/entity/err_code.h"
#include "pkg/base/timefmt.h"
#include "pkg/conf/loader.h"
#include "pkg/conf/tree.h"
#include "test/e2e/e2e.h"
#include "test/support/service_config.h"
#include "test/support/services.h"
#include "test/support/test_database.h"

namespace portix::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view kReadmeAddress = "http://127.0.0.1:8710";

// Every route the documentation must show with an example.
const std::set<std::string> kRoutes = {
    "GET /version",        "POST /calculate/uidnumber",
    "POST /users/enable",  "POST /users/disable",
    "DELETE /users/batch", "PUT /organizations/batch-upsert",
    "GET /health",         "GET /metrics",
};

struct Block {
  std::vector<std::string> words;  // the info string: language, then markers
  std::string body;
  std::string file;  // the document, relative to the source tree
  int line = 0;      // of the opening fence
  bool Has(std::string_view word) const {
    return std::find(words.begin(), words.end(), word) != words.end();
  }
  std::string lang() const { return words.empty() ? "" : words.front(); }
  std::string where() const { return fmt::format("{}:{}", file, line); }
};

// One document of the documentation.
struct Document {
  std::string file;  // relative to the source tree
  std::string text;
};

// README.md, then every docs/*.md by name.
std::vector<Document> ReadDocuments() {
  std::vector<std::string> files = {"README.md"};
  std::vector<std::string> docs;
  for (const auto& entry : std::filesystem::directory_iterator(PORTIX_SOURCE_DIR "/docs")) {
    if (entry.path().extension() == ".md")
      docs.push_back("docs/" + entry.path().filename().string());
  }
  std::sort(docs.begin(), docs.end());
  files.insert(files.end(), docs.begin(), docs.end());
  std::vector<Document> out;
  for (const std::string& file : files) {
    std::ifstream in(std::string(PORTIX_SOURCE_DIR) + "/" + file);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << file << " is empty or unreadable";
    out.push_back({file, s.str()});
  }
  return out;
}

// The fenced blocks of a Markdown document, in order.
std::vector<Block> FencedBlocks(const Document& doc) {
  std::vector<Block> blocks;
  std::istringstream in(doc.text);
  std::string line;
  bool open = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.starts_with("```")) {
      if (open) blocks.back().body += line + "\n";
      continue;
    }
    if (open) {
      open = false;
      continue;
    }
    open = true;
    Block b;
    b.file = doc.file;
    b.line = n;
    std::istringstream words(line.substr(3));
    for (std::string w; words >> w;) b.words.push_back(w);
    blocks.push_back(std::move(b));
  }
  EXPECT_FALSE(open) << doc.file << " ends inside a fenced block";
  return blocks;
}

std::string Trim(std::string s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Runs a shell command; its standard output, or nullopt (with a failure) when it did not end well.
std::optional<std::string> Shell(const std::string& command) {
  test::ProcessOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", command};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  Result<std::unique_ptr<test::Process>> p = test::Process::Start(o);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return std::nullopt;
  }
  const std::optional<int> status = (*p)->Wait(60s);
  if (status != 0) {
    ADD_FAILURE() << "command failed (" << status.value_or(-1) << "): " << command << "\n"
                  << (*p)->Stderr();
    return std::nullopt;
  }
  return (*p)->Stdout();
}

bool IsPlaceholder(const Json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  return s.size() >= 2 && s.front() == '<' && s.back() == '>';
}

// Where `got` differs from the documented `want`; empty when it matches.
std::string JsonMismatch(const Json& want, const Json& got, const std::string& where) {
  if (IsPlaceholder(want)) return "";
  if (want.type() != got.type()) {
    return fmt::format("{}: {} documented, {} answered", where, want.dump(), got.dump());
  }
  if (want.is_object()) {
    std::vector<std::string> wk, gk;
    for (const auto& [k, v] : want.items()) wk.push_back(k);
    for (const auto& [k, v] : got.items()) gk.push_back(k);
    if (wk != gk) {
      return fmt::format("{}: members [{}] documented, [{}] answered", where, fmt::join(wk, ","),
                         fmt::join(gk, ","));
    }
    for (const std::string& k : wk) {
      if (std::string m = JsonMismatch(want.at(k), got.at(k), where + "." + k); !m.empty()) {
        return m;
      }
    }
    return "";
  }
  if (want.is_array()) {
    if (want.size() != got.size()) {
      return fmt::format("{}: {} items documented, {} answered", where, want.size(), got.size());
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (std::string m = JsonMismatch(want[i], got[i], fmt::format("{}[{}]", where, i));
          !m.empty()) {
        return m;
      }
    }
    return "";
  }
  if (want != got)
    return fmt::format("{}: {} documented, {} answered", where, want.dump(), got.dump());
  return "";
}

// A documented line as a pattern: <...> matches any text, everything else itself.
std::regex LinePattern(const std::string& line) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t open = line.find('<', pos);
    const size_t close = open == std::string::npos ? open : line.find('>', open);
    const size_t end = close == std::string::npos ? line.size() : open;
    pattern += std::regex_replace(line.substr(pos, end - pos), special, R"(\$&)");
    if (close == std::string::npos) break;
    pattern += ".+";
    pos = close + 1;
  }
  return std::regex(pattern);
}

std::string TextMismatch(const std::string& want, const std::string& got) {
  std::istringstream wanted(want);
  for (std::string line; std::getline(wanted, line);) {
    if (Trim(line).empty()) continue;
    const std::regex pattern = LinePattern(line);
    std::istringstream answered(got);
    bool found = false;
    for (std::string g; !found && std::getline(answered, g);) found = std::regex_match(g, pattern);
    if (!found) return fmt::format("no answered line matches \"{}\"", line);
  }
  return "";
}

// "METHOD /path" of a curl command for the documented address.
std::string Route(const std::string& command) {
  std::smatch m;
  std::string method = "GET";
  if (std::regex_search(command, m, std::regex(R"(-X\s+([A-Z]+))"))) method = m[1];
  std::string path;
  const size_t at = command.find(kReadmeAddress);
  if (at != std::string::npos) {
    const size_t from = at + kReadmeAddress.size();
    path = command.substr(from, command.find_first_of(" '\"\\\n", from) - from);
  }
  return method + " " + path;
}

class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    documents_ = ReadDocuments();
    for (const Document& doc : documents_) {
      std::vector<Block> blocks = FencedBlocks(doc);
      blocks_.insert(blocks_.end(), blocks.begin(), blocks.end());
    }
  }
  std::vector<Document> documents_;
  std::vector<Block> blocks_;
};

TEST_F(ReadmeTest, ExamplesAnswerAsDocumented) {
  test::TestDatabase* db = test::TestDatabase::Get("portix_e2e_readme");
  ASSERT_NE(db, nullptr);
  const int port = test::FreeLoopbackPort();
  YAML::Node cfg = test::WorkingConfig(port, db->name(), "readme-key");
  cfg["log"]["level"] = "warn";
  cfg["locker"]["redisKeyPrefix"] = fmt::format("readme-e2e-{}:", getpid());
  WorkDir dir;
  std::unique_ptr<test::Process> service =
      StartPortix(dir, {"-f", dir.Write("portix.yaml", test::ToYaml(cfg))});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitForStdout("⇨ http server started on", 30s)) << service->Stderr();
  const std::string address = fmt::format("http://127.0.0.1:{}", port);

  std::set<std::string> routes;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const Block& example = blocks_[i];
    if (!example.Has("example")) continue;
    SCOPED_TRACE(fmt::format("{}: {}", example.where(), Trim(example.body)));
    ASSERT_LT(i + 1, blocks_.size()) << "an example without an answer block";
    const Block& answer = blocks_[i + 1];
    ASSERT_TRUE(answer.Has("answer") && answer.file == example.file)
        << "the block after an example must be its answer";
    ASSERT_TRUE(answer.lang() == "json" || answer.lang() == "text") << answer.lang();
    ASSERT_TRUE(Trim(example.body).starts_with("curl ")) << "an example is one curl command";
    ASSERT_NE(example.body.find(kReadmeAddress), std::string::npos);

    std::string command = example.body;
    for (size_t at; (at = command.find(kReadmeAddress)) != std::string::npos;) {
      command.replace(at, kReadmeAddress.size(), address);
    }
    const std::string route = Route(example.body);
    routes.insert(route);
    // A GET changes nothing and may be asked again while the answer catches up (the metrics of a
    // previous request appear after the next report).
    const auto until = std::chrono::steady_clock::now() + (route.starts_with("GET ") ? 10s : 0s);
    std::string mismatch, body;
    do {
      if (!mismatch.empty()) std::this_thread::sleep_for(100ms);
      std::optional<std::string> out = Shell(command);
      ASSERT_TRUE(out);
      body = *out;
      if (answer.lang() == "text") {
        mismatch = TextMismatch(answer.body, body);
      } else {
        const Json got = Json::parse(body, nullptr, /*allow_exceptions=*/false);
        const Json want = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
        ASSERT_FALSE(want.is_discarded()) << "the documented answer is not JSON";
        mismatch = got.is_discarded() ? "the answer is not JSON" : JsonMismatch(want, got, "$");
      }
    } while (!mismatch.empty() && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(mismatch, "") << "answered:\n" << body;
  }
  for (const std::string& route : kRoutes) {
    EXPECT_TRUE(routes.contains(route)) << "the documentation has no example of " << route;
  }
  (void)service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0) << service->Stderr();
}

// Every file key of the configuration record, and every section above one.
class KeyCollector : public conf::detail::Walker<KeyCollector> {
 public:
  template <class T>
  void Leaf(const conf::FieldInfo&, T&) {
    const std::string key = path_.dotted();
    leaves.insert(key);
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      sections.insert(key.substr(0, dot));
    }
  }
  std::set<std::string> leaves;
  std::set<std::string> sections;
};

// The keys of `node` that name no setting, as dotted paths.
void UnknownKeys(const conf::TreeNode& node, const std::string& at, const KeyCollector& known,
                 std::vector<std::string>& out) {
  for (const auto& [key, child] : node.entries()) {
    const std::string path = at.empty() ? key : at + "." + key;
    if (known.leaves.contains(path)) continue;
    if (!known.sections.contains(path)) {
      out.push_back(path);
    } else if (child.kind() == conf::TreeNode::Kind::kMapping) {
      UnknownKeys(child, path, known, out);
    }
  }
}

TEST_F(ReadmeTest, ConfigurationBlocksLoad) {
  config::Config record;
  KeyCollector known;
  Describe(known, record);
  ASSERT_TRUE(known.leaves.contains("database.odbc_driver"));

  int loaded = 0;
  for (const Block& block : blocks_) {
    if (block.lang() != "yaml") continue;
    SCOPED_TRACE(block.where());
    Result<conf::TreeNode> tree = conf::TreeNode::ParseYaml(block.body);
    ASSERT_TRUE(tree) << tree.error().message();
    std::vector<std::string> unknown;
    UnknownKeys(*tree, "", known, unknown);
    EXPECT_TRUE(unknown.empty()) << "keys that name no setting: "
                                 << fmt::format("{}", fmt::join(unknown, ", "));
    config::Config cfg;
    conf::detail::TreeVisitor fill(*tree, /*json=*/false);
    Describe(fill, cfg);
    EXPECT_TRUE(fill.err().ok()) << fill.err().message();
    ++loaded;
  }
  EXPECT_GT(loaded, 0) << "the documentation shows no configuration";
}

// One setting as the configuration table documents it.
struct Setting {
  std::string key;       // dotted file key
  std::string fallback;  // the default: its text, or the value a record starts with
  std::string env;       // the environment variable that sets it
  bool operator==(const Setting&) const = default;
};

template <class T>
std::string ValueText(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return value == 0 ? "" : std::to_string(value);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return value == Duration::zero() ? "" : FormatDuration(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return fmt::format("{}", fmt::join(value, ","));
  } else {
    return "";
  }
}

// Every leaf of the configuration record with its default and environment variable.
class SettingCollector : public conf::detail::Walker<SettingCollector> {
 public:
  template <class T>
  void Leaf(const conf::FieldInfo& f, T& value) {
    std::string fallback(f.def);
    if (fallback.empty()) fallback = ValueText(value);
    if (fallback == "false") fallback = "";  // a flag that is off
    settings.push_back({path_.dotted(), fallback, path_.env()});
  }
  std::vector<Setting> settings;
};

std::string Cell(std::string text) {
  text = Trim(text);
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') {
    text = text.substr(1, text.size() - 2);
  }
  return text == "false" ? "" : text;
}

// The cells of the body rows of every table of `docs` whose header line starts with `header`.
std::vector<std::vector<std::string>> TableRows(const std::vector<Document>& docs,
                                                std::string_view header) {
  std::vector<std::vector<std::string>> rows;
  for (const Document& doc : docs) {
    std::istringstream in(doc.text);
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(header)) {
        in_table = true;
        continue;
      }
      if (!in_table) continue;
      if (!line.starts_with("|")) {
        in_table = false;
        continue;
      }
      if (line.starts_with("|---")) continue;
      std::vector<std::string> cells;
      for (size_t at = 1; at < line.size();) {
        const size_t bar = line.find('|', at);
        if (bar == std::string::npos) break;
        cells.push_back(line.substr(at, bar - at));
        at = bar + 1;
      }
      rows.push_back(std::move(cells));
    }
  }
  return rows;
}

// The rows of every configuration table of `docs`.
std::vector<Setting> DocumentedSettings(const std::vector<Document>& docs) {
  std::vector<Setting> rows;
  for (const std::vector<std::string>& cells :
       TableRows(docs, "| key | default | environment variable |")) {
    if (cells.size() < 3) continue;
    rows.push_back({Cell(cells[0]), Cell(cells[1]), Cell(cells[2])});
  }
  return rows;
}

TEST_F(ReadmeTest, ConfigurationTableListsEverySetting) {
  config::Config record;
  conf::detail::DefaultsVisitor defaults;
  Describe(defaults, record);
  ASSERT_TRUE(defaults.err().ok()) << defaults.err().message();
  SettingCollector collector;
  Describe(collector, record);
  ASSERT_FALSE(collector.settings.empty());

  const std::vector<Setting> documented = DocumentedSettings(documents_);
  std::map<std::string, Setting> by_key;
  for (const Setting& s : documented) {
    EXPECT_TRUE(by_key.emplace(s.key, s).second) << "documented twice: " << s.key;
  }
  std::string missing;
  for (const Setting& want : collector.settings) {
    SCOPED_TRACE(want.key);
    const auto it = by_key.find(want.key);
    const std::string row =
        fmt::format("| `{}` | {} | `{}` |\n", want.key,
                    want.fallback.empty() ? "" : "`" + want.fallback + "`", want.env);
    if (it == by_key.end()) {
      missing += row;
      continue;
    }
    EXPECT_EQ(it->second, want) << "documented: " << it->second.fallback << " " << it->second.env
                                << "\nexpected row: " << row;
    by_key.erase(it);
  }
  EXPECT_EQ(missing, "") << "settings missing from the configuration table";
  for (const auto& [key, s] : by_key) ADD_FAILURE() << "documented but no setting: " << key;
}

TEST_F(ReadmeTest, CodeTableGivesTheServiceMessages) {
  std::map<int64_t, std::string> documented;  // wire code to message
  for (const std::vector<std::string>& cells : TableRows(documents_, "| code | message |")) {
    ASSERT_GE(cells.size(), 2u);
    const std::string code = Trim(cells[0]);
    int64_t wire = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), wire);
    ASSERT_TRUE(ec == std::errc() && end == code.data() + code.size()) << "not a code: " << code;
    EXPECT_TRUE(documented.emplace(wire, Trim(cells[1])).second) << "documented twice: " << wire;
  }
  ASSERT_FALSE(documented.empty()) << "the documentation shows no code table";
  // Codes past the last one with a message slot answer the message of 1.
  constexpr int64_t kLastSlot = 421;
  std::string missing;
  for (int64_t n = 0; n <= kLastSlot; ++n) {
    const entity::ErrCode code(n);
    SCOPED_TRACE(code.Int64());
    const auto it = documented.find(code.Int64());
    if (it == documented.end()) {
      if (!code.Error().empty())
        missing += fmt::format("| {} | {} |\n", code.Int64(), code.Error());
      continue;
    }
    EXPECT_EQ(it->second, code.Error());
    documented.erase(it);
  }
  EXPECT_EQ(missing, "") << "codes missing from the code table";
  for (const auto& [wire, message] : documented)
    ADD_FAILURE() << "documented but no code: " << wire;
}

TEST_F(ReadmeTest, CipherCommandMakesTheInitialPassword) {
  const auto block =
      std::find_if(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.Has("cipher"); });
  ASSERT_NE(block, blocks_.end()) << "the documentation shows no enciphering command";
  std::smatch key, password;
  ASSERT_TRUE(std::regex_search(block->body, key, std::regex(R"(key='([^']*)')")));
  ASSERT_TRUE(std::regex_search(block->body, password, std::regex(R"(password='([^']*)')")));
  std::optional<std::string> out = Shell(block->body);
  ASSERT_TRUE(out);
  EXPECT_EQ(Trim(*out), test::EncipherPassword(password[1].str(), key[1].str()));
}

TEST_F(ReadmeTest, DmConnectionStringFollowsItsSettings) {
  const auto block = std::find_if(blocks_.begin(), blocks_.end(),
                                  [](const Block& b) { return b.Has("dm-connection"); });
  ASSERT_NE(block, blocks_.end()) << "the documentation shows no DM8 connection string";
  ASSERT_NE(block, blocks_.begin());
  const Block& settings = *(block - 1);
  ASSERT_EQ(settings.lang(), "yaml") << "the DM8 settings must precede their connection string";
  Result<conf::TreeNode> tree = conf::TreeNode::ParseYaml(settings.body);
  ASSERT_TRUE(tree) << tree.error().message();
  config::Config cfg;
  conf::detail::DefaultsVisitor defaults;
  Describe(defaults, cfg);
  ASSERT_TRUE(defaults.err().ok()) << defaults.err().message();
  conf::detail::TreeVisitor fill(*tree, /*json=*/false);
  Describe(fill, cfg);
  ASSERT_TRUE(fill.err().ok()) << fill.err().message();
  const framework::database::Config& db = cfg.database_conf.Database;
  EXPECT_EQ(db.Driver, "dm");
  EXPECT_EQ(framework::database::driver::DmOdbcConnectionString(db), Trim(block->body));
}

}  // namespace
}  // namespace portix::e2e
