// Keys that differ only in trailing blanks are two keys. The shipped schema keeps "casex" and
// "casex " apart (two uid numbers, two organizations); a schema whose key columns pad (loaded
// with utf8mb4_bin in place of the no-pad collation) would merge them, and the service refuses to
// start on it, naming the table, the column and the collation to use.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

TEST(CollationTest, TheShippedSchemaKeepsKeysWithTrailingBlanksApart) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_collation");
  ASSERT_NE(tdb, nullptr);
  ASSERT_TRUE(tdb->Reset().ok());
  Instance service(Options(tdb->name()));
  ASSERT_NO_FATAL_FAILURE(service.Start());

  Answer numbers =
      Call("POST", service.Url("/calculate/uidnumber"), R"({"keys": ["casex", "casex "]})");
  ASSERT_EQ(numbers.body["code"], 0) << numbers.raw;
  const nlohmann::json& results = numbers.body["data"]["results"];
  ASSERT_TRUE(results.contains("casex") && results.contains("casex ")) << numbers.raw;
  EXPECT_NE(results["casex"], results["casex "]) << numbers.raw;

  Answer orgs = Call("PUT", service.Url("/organizations/batch-upsert"),
                     R"({"orgs": [{"name": "plain", "outer_id": "orgx", "parent_outer_id": "1"},
                                  {"name": "blank", "outer_id": "orgx ", "parent_outer_id": "1"}]})");
  ASSERT_EQ(orgs.body["code"], 0) << orgs.raw;
  Result<std::shared_ptr<db::DB>> store = tdb->Open();
  ASSERT_TRUE(store) << store.error().message();
  for (const auto& [outer_id, name] : {std::pair{"orgx", "plain"}, std::pair{"orgx ", "blank"}}) {
    SCOPED_TRACE(fmt::format("outer id \"{}\"", outer_id));
    std::string stored;
    db::Dest d[] = {&stored};
    ASSERT_TRUE((*store)
                    ->QueryRowxContext(Context(), "SELECT name FROM area WHERE ipa_unique_id = ?",
                                       {std::string(outer_id)})
                    .Scan(d)
                    .ok());
    EXPECT_EQ(stored, name);
  }
}

TEST(CollationTest, TheServiceRefusesKeyColumnsThatPad) {
  // The shipped schema with utf8mb4_bin (PAD SPACE) in place of the no-pad collation.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("portix-padded-schema-{}", getpid());
  std::filesystem::create_directories(dir);
  for (const char* file : {"10-tables.sql", "20-fixtures.sql"}) {
    std::string text = ReadFile(std::filesystem::path(PORTIX_SOURCE_DIR "/scripts/schema") / file);
    for (size_t at; (at = text.find("utf8mb4_nopad_bin")) != std::string::npos;) {
      text.replace(at, std::string_view("utf8mb4_nopad_bin").size(), "utf8mb4_bin");
    }
    std::ofstream(dir / file) << text;
  }
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_padded", dir.string());
  std::filesystem::remove_all(dir);
  ASSERT_NE(tdb, nullptr);

  Instance service(Options(tdb->name()));
  ASSERT_NO_FATAL_FAILURE(service.Launch());
  const std::optional<int> status = service.process().Wait(60s);
  ASSERT_TRUE(status.has_value()) << "the service did not stop on a schema whose keys pad";
  EXPECT_NE(*status, 0);
  const std::string logged = service.process().Stderr() + service.process().Stdout();
  EXPECT_THAT(logged, HasSubstr("terminal_user.uid (utf8mb4_bin)")) << logged;
  EXPECT_THAT(logged, HasSubstr("utf8mb4_nopad_bin")) << logged;
}

}  // namespace
}  // namespace portix::e2e::api2
