// The schema for MySQL 8.0.17 and later (scripts/schema/mysql) is the development schema with
// MySQL's names of the collations: the two never drift apart, and scripts/schema holds nothing
// else.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace portix::infra {
namespace {

namespace fs = std::filesystem;

const fs::path kSchema = PORTIX_SOURCE_DIR "/scripts/schema";

// Reads the whole file as text; a file that cannot be opened is recorded as a failure and yields
// an empty string, so the comparison that follows fails too.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  EXPECT_TRUE(in.good()) << p;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  // Replaces every occurrence, left to right, resuming after the inserted text so that a
  // replacement containing `from` is not replaced again: "ab ab" with "ab" to "xab" gives "xab
  // xab".
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(SchemaFilesTest, TheMysqlSchemaDiffersOnlyInItsCollationNames) {
  for (const char* file : {"10-tables.sql", "20-fixtures.sql"}) {
    SCOPED_TRACE(file);
    const std::string mariadb = ReadFile(kSchema / file);
    const std::string mysql = ReadFile(kSchema / "mysql" / file);
    // Reports a leftover MariaDB collation name on its own rather than only as a general
    // difference.
    EXPECT_EQ(mysql.find("utf8mb4_nopad_bin"), std::string::npos)
        << "MySQL has no collation utf8mb4_nopad_bin";
    EXPECT_EQ(Replaced(mariadb, "utf8mb4_nopad_bin", "utf8mb4_0900_bin"), mysql)
        << "the two schemas differ in more than the names of their collations";
  }
  // Without this check, files lacking the name would compare equal untouched, and the replacement
  // would go untested.
  EXPECT_NE(ReadFile(kSchema / "10-tables.sql").find("utf8mb4_nopad_bin"), std::string::npos);
}

TEST(SchemaFilesTest, TheSchemaFolderHoldsTheTwoFilesAndTheMysqlFolder) {
  std::set<std::string> names;
  // Collected into a set because directory_iterator yields entries in no fixed order.
  for (const fs::directory_entry& e : fs::directory_iterator(kSchema)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"10-tables.sql", "20-fixtures.sql", "mysql"}));
  std::set<std::string> mysql;
  for (const fs::directory_entry& e : fs::directory_iterator(kSchema / "mysql")) {
    mysql.insert(e.path().filename().string());
  }
  EXPECT_EQ(mysql, (std::set<std::string>{"10-tables.sql", "20-fixtures.sql"}));
}

}  // namespace
}  // namespace portix::infra
