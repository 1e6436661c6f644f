// Keys of different bytes are different keys. The shipped schema keeps "casex", "casex " and
// "Casex" apart, and a precomposed "é" from "e" with a combining accent (one uid number each, one
// organization each); a schema whose key columns merge such keys (loaded with utf8mb4_bin, which
// pads, or with a no-pad collation that ignores case or how an accent is written, in place of
// utf8mb4_nopad_bin) would merge them, and the service refuses to start on it, naming the table,
// the column, the collation and the collation to use.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api2_support.h"

namespace portix::e2e::api2 {
namespace {

using ::testing::HasSubstr;

InstanceOptions Options(const std::string& database) {
  return InstanceOptions{
      .database = database,
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-collation-{}:", getpid()),
      .log_level = "error",
  };
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys that differ in a trailing blank, in case, or in a precomposed or decomposed accent.
const std::vector<std::string> kDifferentKeys = {
    "casex", "casex ", "Casex", "org\xC3\xA9", "orge\xCC\x81",
};

TEST(CollationTest, TheShippedSchemaKeepsKeysOfDifferentBytesApart) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_collation");
  ASSERT_NE(tdb, nullptr);
  ASSERT_TRUE(tdb->Reset().ok());
  Instance service(Options(tdb->name()));
  ASSERT_NO_FATAL_FAILURE(service.Start());

  Answer numbers = Call("POST", service.Url("/calculate/uidnumber"),
                        nlohmann::json{{"keys", kDifferentKeys}}.dump());
  ASSERT_EQ(numbers.body["code"], 0) << numbers.raw;
  const nlohmann::json& results = numbers.body["data"]["results"];
  std::set<std::string> distinct;
  for (const std::string& key : kDifferentKeys) {
    SCOPED_TRACE(fmt::format("key \"{}\"", key));
    ASSERT_TRUE(results.contains(key)) << numbers.raw;
    distinct.insert(results[key].dump());
  }
  EXPECT_EQ(distinct.size(), kDifferentKeys.size()) << numbers.raw;

  nlohmann::json orgs = nlohmann::json::array();
  for (size_t i = 0; i < kDifferentKeys.size(); ++i) {
    orgs.push_back({{"name", fmt::format("org {}", i)},
                    {"outer_id", kDifferentKeys[i]},
                    {"parent_outer_id", "1"}});
  }
  Answer upserted = Call("PUT", service.Url("/organizations/batch-upsert"),
                         nlohmann::json{{"orgs", orgs}}.dump());
  ASSERT_EQ(upserted.body["code"], 0) << upserted.raw;
  Result<std::shared_ptr<db::DB>> store = tdb->Open();
  ASSERT_TRUE(store) << store.error().message();
  for (size_t i = 0; i < kDifferentKeys.size(); ++i) {
    SCOPED_TRACE(fmt::format("outer id \"{}\"", kDifferentKeys[i]));
    std::string stored;
    db::Dest d[] = {&stored};
    ASSERT_TRUE((*store)
                    ->QueryRowxContext(Context(), "SELECT name FROM area WHERE ipa_unique_id = ?",
                                       {kDifferentKeys[i]})
                    .Scan(d)
                    .ok());
    EXPECT_EQ(stored, fmt::format("org {}", i));
  }
}

TEST(CollationTest, TheServiceRefusesKeyColumnsThatMergeKeys) {
  struct Case {
    std::string collation;  // in place of utf8mb4_nopad_bin
    std::string prefix;     // of the test database
  };
  const Case cases[] = {
      {"utf8mb4_bin", "portix_e2e_padded"},                      // pads: "casex" is "casex "
      {"utf8mb4_general_nopad_ci", "portix_e2e_general_nopad"},  // "Casex" is "casex"
      // "é" is "e" and a combining accent, "ab" is "a", a soft hyphen and "b"
      {"utf8mb4_uca1400_nopad_as_cs", "portix_e2e_uca1400_nopad"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.collation);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      fmt::format("portix-schema-{}-{}", tc.collation, getpid());
    std::filesystem::create_directories(dir);
    for (const char* file : {"10-tables.sql", "20-fixtures.sql"}) {
      std::string text =
          ReadFile(std::filesystem::path(PORTIX_SOURCE_DIR "/scripts/schema") / file);
      for (size_t at; (at = text.find("utf8mb4_nopad_bin")) != std::string::npos;) {
        text.replace(at, std::string_view("utf8mb4_nopad_bin").size(), tc.collation);
      }
      std::ofstream(dir / file) << text;
    }
    test::TestDatabase* tdb = test::TestDatabase::Get(tc.prefix, dir.string());
    std::filesystem::remove_all(dir);
    ASSERT_NE(tdb, nullptr);

    Instance service(Options(tdb->name()));
    ASSERT_NO_FATAL_FAILURE(service.Launch());
    const std::optional<int> status = service.process().Wait(60s);
    ASSERT_TRUE(status.has_value()) << "the service did not stop on a schema that merges keys";
    EXPECT_NE(*status, 0);
    const std::string logged = service.process().Stderr() + service.process().Stdout();
    EXPECT_THAT(logged, HasSubstr(fmt::format("terminal_user.uid ({})", tc.collation))) << logged;
    EXPECT_THAT(logged, HasSubstr("give them the collation utf8mb4_nopad_bin")) << logged;
  }
}

}  // namespace
}  // namespace portix::e2e::api2
