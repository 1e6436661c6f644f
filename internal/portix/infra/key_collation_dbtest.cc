// The start-up check of the key columns' collations against the test MariaDB: the shipped schema
// passes, and its key columns are exactly those the check knows; a key column whose collation
// merges keys of different bytes (padding, case, accents, accents composed or decomposed,
// ignorable characters) is refused with its table, column and collation and the collation to use.
// Every collation the server offers for utf8mb4 is tried on a key column, and the check accepts
// exactly those with which the column keeps every pair of different keys apart. Names that are
// not plain never reach a statement.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core-framework/middleware/database/scan.h"
#include "internal/portix/infra/key_collation.h"
#include "test/support/test_database.h"

namespace portix::infra {
namespace {

namespace db = framework::database;
using ::testing::HasSubstr;
using ::testing::Not;

class KeyCollationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDatabase* tdb = test::TestDatabase::Get("portix_dbtest_key_collation");
    ASSERT_NE(tdb, nullptr);
    Result<std::shared_ptr<db::DB>> opened = tdb->Open();
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
  }

  std::shared_ptr<db::DB> db_;
};

// Gives the key column uid_number_recorder.uid the column definition `type` (character set and
// collation); the table is emptied first, so that no collation finds two of its rows one key.
void RedefineUid(db::DB& handle, std::string_view type) {
  ASSERT_TRUE(handle.ExecContext(Context(), "DELETE FROM uid_number_recorder"));
  Result<db::ExecResult> altered = handle.ExecContext(
      Context(),
      fmt::format("ALTER TABLE uid_number_recorder MODIFY uid VARCHAR(255) {} NOT NULL", type));
  ASSERT_TRUE(altered) << altered.error().message();
}

void RestoreUid(db::DB& handle) {
  ASSERT_NO_FATAL_FAILURE(RedefineUid(handle, "COLLATE utf8mb4_nopad_bin"));
  ASSERT_TRUE(
      handle.ExecContext(Context(),
                         "INSERT INTO uid_number_recorder (uid, uid_number, next_uid_number) "
                         "VALUES ('0', '0', '200000')"));
}

// Keys that differ in their bytes, so a store keeps them apart.
struct KeyPair {
  std::string_view what;
  std::string stored;
  std::string looked_up;
};
const KeyPair kDifferentKeys[] = {
    {"a trailing blank", "casex", "casex "},
    {"case", "Casex", "casex"},
    {"an accent", "orgx\xC3\xA9", "orgxe"},
    {"a composed or decomposed accent", "\xC3\xA9", "e\xCC\x81"},
    {"a soft hyphen", "ab",
     "a\xC2\xAD"
     "b"},
    {"a zero-width space", "ab",
     "a\xE2\x80\x8B"
     "b"},
    {"a fullwidth letter", "\xEF\xBC\xA1", "A"},
    {"a character outside the basic plane", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81"},
};

// What the store sees of the key column: a key is stored, the other looked up, and it must not
// find the stored one. Empty when the column keeps every pair apart, else what it merges.
std::string MergedKeys(db::DB& handle) {
  std::string merged;
  for (const KeyPair& pair : kDifferentKeys) {
    EXPECT_TRUE(handle.ExecContext(Context(), "DELETE FROM uid_number_recorder"));
    EXPECT_TRUE(handle.ExecContext(
        Context(), "INSERT INTO uid_number_recorder (uid, next_uid_number) VALUES (?, '1')",
        {pair.stored}));
    int64_t found = 0;
    db::Dest d[] = {&found};
    EXPECT_TRUE(handle
                    .QueryRowxContext(Context(),
                                      "SELECT COUNT(*) FROM uid_number_recorder WHERE uid = ?",
                                      {pair.looked_up})
                    .Scan(d)
                    .ok());
    if (found > 0) merged += fmt::format("[{}]", pair.what);
  }
  EXPECT_TRUE(handle.ExecContext(Context(), "DELETE FROM uid_number_recorder"));
  return merged;
}

TEST_F(KeyCollationTest, TheShippedSchemaPassesAndItsExactColumnsAreTheKeyColumns) {
  db::DB& handle = *db_;
  std::set<std::string> exact;
  {
    Result<std::unique_ptr<db::Rows>> rows = handle.QueryxContext(
        Context(),
        "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        "DATABASE() AND COLLATION_NAME = 'utf8mb4_nopad_bin'");
    ASSERT_TRUE(rows) << rows.error().message();
    std::string table, column;
    db::Dest d[] = {&table, &column};
    while ((*rows)->Next()) {
      ASSERT_TRUE((*rows)->Scan(d).ok());
      exact.insert(table + "." + column);
    }
  }
  std::set<std::string> known;
  for (const KeyColumn& k : KeyColumns()) known.insert(fmt::format("{}.{}", k.table, k.column));
  EXPECT_EQ(exact, known);
  Error err = CheckKeyCollations(Context(), handle);
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(KeyCollationTest, RefusesKeyColumnsThatMergeKeys) {
  db::DB& handle = *db_;
  struct Case {
    std::string type;       // the key column's character set and collation
    std::string collation;  // as the refusal names it
    std::string merges;     // what the refusal says the collation takes for one key
  };
  const Case cases[] = {
      {"COLLATE utf8mb4_bin", "utf8mb4_bin", "trailing blanks"},
      {"COLLATE utf8mb4_general_ci", "utf8mb4_general_ci",
       "trailing blanks, case, accents or characters outside the basic plane"},
      {"COLLATE utf8mb4_general_nopad_ci", "utf8mb4_general_nopad_ci",
       "case, accents or characters outside the basic plane"},
      {"COLLATE utf8mb4_unicode_nopad_ci", "utf8mb4_unicode_nopad_ci",
       "case, accents, a precomposed or a combining accent, a zero-width space or characters "
       "outside the basic plane"},
      {"COLLATE utf8mb4_unicode_520_nopad_ci", "utf8mb4_unicode_520_nopad_ci",
       "case, accents, a precomposed or a combining accent or a zero-width space"},
      {"COLLATE utf8mb4_uca1400_nopad_as_cs", "utf8mb4_uca1400_nopad_as_cs",
       "a precomposed or a combining accent, a soft hyphen or a zero-width space"},
      // No byte of a character outside its set survives: such keys are stored as one "?".
      {"CHARACTER SET utf8mb3 COLLATE utf8mb3_nopad_bin", "utf8mb3_nopad_bin",
       "characters outside the basic plane"},
      {"CHARACTER SET latin1 COLLATE latin1_nopad_bin", "latin1_nopad_bin",
       "characters outside the basic plane"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    ASSERT_NO_FATAL_FAILURE(RedefineUid(handle, tc.type));
    Error err = CheckKeyCollations(Context(), handle);
    if (err.ok()) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_THAT(err.message(),
                HasSubstr(fmt::format("uid_number_recorder.uid ({})", tc.collation)));
    EXPECT_THAT(err.message(), HasSubstr(fmt::format("; {} takes keys that differ only in {} for "
                                                     "one key;",
                                                     tc.collation, tc.merges)));
    EXPECT_THAT(err.message(), HasSubstr("give them the collation utf8mb4_nopad_bin"));
  }
  ASSERT_NO_FATAL_FAILURE(RestoreUid(handle));
  EXPECT_TRUE(CheckKeyCollations(Context(), handle).ok());
}

TEST_F(KeyCollationTest, PutsOnlyPlainNamesIntoTheStatementThatAsksTheServer) {
  db::DB& handle = *db_;
  struct Case {
    std::string charset;
    std::string collation;
    std::string refusal;  // what the error says of the collation; "" when it passes
  };
  const Case cases[] = {
      {"utf8mb4", "utf8mb4_nopad_bin", ""},
      {"utf8mb4", "utf8mb4_general_nopad_ci", "takes keys that differ only in case"},
      {"utf8mb4", "utf8mb4_nopad_bin' OR '1'='1", "not a plain name"},
      {"utf8mb4) COLLATE utf8mb4_nopad_bin, 0 -- ", "utf8mb4_nopad_bin", "not a plain name"},
      {"utf8mb4", "`utf8mb4_nopad_bin`", "not a plain name"},
      {"utf8mb4", "utf8mb4_nopad_bin;", "not a plain name"},
      {"utf8mb4", "", "not a plain name"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("character set \"{}\", collation \"{}\"", tc.charset, tc.collation));
    // With a column of the shipped collation beside it, which is asked about all the same.
    const ColumnCollation columns[] = {
        {"terminal_user", "uid", "utf8mb4", "utf8mb4_nopad_bin"},
        {"uid_number_recorder", "uid", tc.charset, tc.collation},
    };
    Error err = CheckColumnCollations(Context(), handle, columns);
    if (tc.refusal.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.message(),
                HasSubstr(fmt::format("uid_number_recorder.uid ({})", tc.collation)));
    EXPECT_THAT(err.message(), HasSubstr(tc.refusal));
    EXPECT_THAT(err.message(), Not(HasSubstr("terminal_user.uid")));
    EXPECT_THAT(err.message(), HasSubstr("give them the collation utf8mb4_nopad_bin"));
  }
}

// The names of every collation the server offers for utf8mb4: information_schema.COLLATIONS, and
// where the server has them (MariaDB 10.10 and later) the full names of the collations that apply
// to several character sets (utf8mb4_uca1400_...), which COLLATIONS lists without the prefix.
std::vector<std::string> Utf8mb4Collations(db::DB& handle) {
  int64_t full_names = 0;
  {
    db::Dest d[] = {&full_names};
    EXPECT_TRUE(handle
                    .QueryRowxContext(
                        Context(),
                        "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                        "'information_schema' AND TABLE_NAME = "
                        "'COLLATION_CHARACTER_SET_APPLICABILITY' AND COLUMN_NAME = "
                        "'FULL_COLLATION_NAME'")
                    .Scan(d)
                    .ok());
  }
  const std::string sql =
      std::string(
          "SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE "
          "CHARACTER_SET_NAME = 'utf8mb4'") +
      (full_names > 0 ? " UNION SELECT FULL_COLLATION_NAME FROM "
                        "information_schema.COLLATION_CHARACTER_SET_APPLICABILITY WHERE "
                        "CHARACTER_SET_NAME = 'utf8mb4'"
                      : "") +
      " ORDER BY 1";
  std::vector<std::string> names;
  Result<std::unique_ptr<db::Rows>> rows = handle.QueryxContext(Context(), sql);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return names;
  std::string name;
  db::Dest d[] = {&name};
  while ((*rows)->Next()) {
    EXPECT_TRUE((*rows)->Scan(d).ok());
    names.push_back(name);
  }
  EXPECT_TRUE((*rows)->Err().ok());
  return names;
}

TEST_F(KeyCollationTest, AcceptsExactlyTheCollationsThatKeepEveryKeyApart) {
  db::DB& handle = *db_;
  const std::vector<std::string> collations = Utf8mb4Collations(handle);
  std::map<std::string, bool> accepted;
  for (const std::string& collation : collations) {
    SCOPED_TRACE(collation);
    ASSERT_NO_FATAL_FAILURE(RedefineUid(handle, "COLLATE " + collation));
    const std::string merged = MergedKeys(handle);
    Error err = CheckKeyCollations(Context(), handle);
    accepted[collation] = err.ok();
    if (merged.empty()) {
      EXPECT_TRUE(err.ok()) << "refused though it keeps every pair of keys apart: "
                            << err.message();
    } else if (err.ok()) {
      ADD_FAILURE() << "accepted though it merges keys that differ in " << merged;
    } else {
      EXPECT_THAT(err.message(), HasSubstr(fmt::format("uid_number_recorder.uid ({})", collation)));
      EXPECT_THAT(err.message(), HasSubstr("give them the collation utf8mb4_nopad_bin"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(RestoreUid(handle));

  // The loop covered the collations that matter: the one to use, and those that merge keys.
  struct Known {
    std::string collation;
    bool accepted;
  };
  const Known known[] = {
      {"utf8mb4_nopad_bin", true},         {"utf8mb4_bin", false},
      {"utf8mb4_general_ci", false},       {"utf8mb4_general_nopad_ci", false},
      {"utf8mb4_unicode_nopad_ci", false}, {"utf8mb4_unicode_520_nopad_ci", false},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(k.collation);
    ASSERT_TRUE(accepted.contains(k.collation)) << "the server offers no " << k.collation;
    EXPECT_EQ(accepted[k.collation], k.accepted);
  }
  // MariaDB 10.10 and later offer the collations of UCA 14.0.0 as well.
  if (accepted.contains("utf8mb4_uca1400_nopad_as_cs")) {
    EXPECT_FALSE(accepted["utf8mb4_uca1400_nopad_as_cs"]);
  }
}

// The binary collations without pad of the other character sets that hold every character
// (utf16, utf16le, utf32) compare the characters' codes: they keep every pair apart and pass, as
// utf8mb4_nopad_bin does. ucs2 has no character outside the basic plane and is refused.
TEST_F(KeyCollationTest, AcceptsTheNoPadBinaryCollationsOfEveryFullUnicodeCharacterSet) {
  db::DB& handle = *db_;
  struct Case {
    std::string charset;
    std::string collation;
    bool accepted;
  };
  const Case cases[] = {
      {"utf16", "utf16_nopad_bin", true}, {"utf16le", "utf16le_nopad_bin", true},
      {"utf32", "utf32_nopad_bin", true}, {"utf16", "utf16_bin", false},
      {"ucs2", "ucs2_nopad_bin", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.collation);
    ASSERT_NO_FATAL_FAILURE(
        RedefineUid(handle, fmt::format("CHARACTER SET {} COLLATE {}", tc.charset, tc.collation)));
    if (tc.accepted) {
      EXPECT_EQ(MergedKeys(handle), "");
    }
    const Error err = CheckKeyCollations(Context(), handle);
    EXPECT_EQ(err.ok(), tc.accepted) << err.message();
  }
  ASSERT_NO_FATAL_FAILURE(RestoreUid(handle));
}

}  // namespace
}  // namespace portix::infra
