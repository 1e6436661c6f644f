/*
 * Tests of the user entity: password digests under each algorithm name, the mapping between
 * algorithm names and numbers, the texts of status and gender values, the gender and birth date
 * read from id numbers (white space, calendar and length edge cases), how ParseIdCardNum and
 * ParsePhoneNum fill personal properties, and which differences each CompareAndUpdate records.
 */
#include "internal/portix/entity/user.h"

#include <gtest/gtest.h>

// Records are built with designated initializers naming only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace portix::entity {
namespace {

// Each case digests a password under an algorithm name and checks the digest text exactly,
// including its letter case.
TEST(EncryptPasswordTest, KnownDigests) {
  struct Case {
    const char* algorithm;
    const char* password;
    const char* digest;
  };
  const Case cases[] = {
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      // md5 of the 32 lower-case characters above
      {"md52", "abc", "ec0405c5aef93e771cd80e0db180b88b"},
      {"sm3", "abc", "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
      // The hex digests of the empty text are empty.
      {"md5", "", ""},
      {"md52", "", ""},
      {"sm3", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + "(" + c.password + ")");
    // The record carries an old digest and a salt so the result can show that only the digest is
    // replaced and the salt is kept.
    Encryption record{.Algorithm = c.algorithm, .Encrypted = "old", .Salt = "s"};
    Result<Encryption> out = EncryptPassword(record, c.password);
    // On failure the assertion prints the error's message, so an unsupported name shows up in the
    // test output.
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->Encrypted, c.digest);
    EXPECT_EQ(out->Algorithm, c.algorithm);
    EXPECT_EQ(out->Salt, std::optional<std::string>("s"));
    // A second call with the same input must give the same digest, so digesting does not depend on
    // hidden state.
    EXPECT_EQ(EncryptPassword(record, c.password)->Encrypted, out->Encrypted);
  }
}

TEST(EncryptPasswordTest, UnsupportedNames) {
  // Names match exactly: "MD5" fails because of its case, "api.ru_tam" is a known name without a
  // digest, and the fallback text of String() is not accepted back as a name.
  for (const char* name : {"MD5", "api.ru_tam", "", "EncryptAlgorithm(9)"}) {
    SCOPED_TRACE(name);
    Result<Encryption> out = EncryptPassword(Encryption{.Algorithm = name}, "pw");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), std::string("none-supported encrypt type: ") + name);
  }
}

TEST(EncryptAlgorithmTest, NamesAndTypes) {
  // Only 1 to 4 have names; 0, 5 and negative values fall back to "EncryptAlgorithm(<n>)".
  const std::pair<int64_t, const char*> names[] = {{0, "EncryptAlgorithm(0)"},
                                                   {1, "md5"},
                                                   {2, "md52"},
                                                   {3, "sm3"},
                                                   {4, "api.ru_tam"},
                                                   {5, "EncryptAlgorithm(5)"},
                                                   {-2, "EncryptAlgorithm(-2)"}};
  for (const auto& [v, name] : names) {
    SCOPED_TRACE(v);
    EXPECT_EQ(EncryptAlgorithm(v).String(), name);
  }
  // EncryptType passes the digest through unchanged and maps an unknown, empty or differently
  // cased name to 0.
  const std::pair<const char*, int64_t> types[] = {{"sm3", 3},  {"md5", 1}, {"api.ru_tam", 4},
                                                   {"nope", 0}, {"", 0},    {"SM3", 0}};
  for (const auto& [name, want] : types) {
    SCOPED_TRACE(name);
    auto [digest, algorithm] = Encryption{.Algorithm = name, .Encrypted = "d"}.EncryptType();
    EXPECT_EQ(digest, "d");
    EXPECT_EQ(algorithm, want);
  }
}

// Values outside the named ones fall back to the type's name with the number in parentheses.
TEST(EnumStringTest, UserStatusAndGender) {
  EXPECT_EQ(UserStatus(0).String(), "禁用");
  EXPECT_EQ(UserStatus(1).String(), "启用");
  EXPECT_EQ(UserStatus(-1).String(), "UserStatus(-1)");
  EXPECT_EQ(UserGender(0).String(), "未知");
  EXPECT_EQ(UserGender(1).String(), "男性");
  EXPECT_EQ(UserGender(2).String(), "女性");
  EXPECT_EQ(UserGender(3).String(), "UserGender(3)");
}

// Gender comes from the parity of index 16 and the birth date from indexes 6 to 13, read only
// after trimming and only from exactly 18 characters.
TEST(UserIdNumberTest, GenderAndBirthDay) {
  struct Case {
    const char* number;
    int64_t gender;
    const char* birthday;  // nullptr: none
  };
  // "0031" ends with index 16 = '3' (odd, male), "0041" with '4' (even, female), and an 'X' there
  // gives unknown while the date still counts.
  const Case cases[] = {
      {"110101199002150031", 1, "1990-02-15"},
      {"110101199002150041", 2, "1990-02-15"},
      {"1101011990021500X1", 0, "1990-02-15"},
      {"  110101199002150031\t", 1, "1990-02-15"},  // blanks do not count
      // Unicode white space does not count either.
      {"\u00a0\u3000110101199002150031\u0085\u2028", 1, "1990-02-15"},
      {"\u1680\u2000\u200a110101199002150041\u2029\u202f\u205f", 2, "1990-02-15"},
      {"\u200b110101199002150031", 0, nullptr},  // a zero-width space is no white space
      {"110101199002300031", 1, nullptr},        // 30 February
      {"110101200002290031", 1, "2000-02-29"},   // leap day
      {"110101190002290031", 1, nullptr},        // 1900 is no leap year
      {"110101199013010031", 1, nullptr},        // month 13
      {"1101011990AB150031", 1, nullptr},
      {"110101900215003", 0, nullptr},  // 15 characters
      {"1101011990021500311", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The number is built from a char pointer, so the implicit constructor from text is exercised.
    const UserIdNumber number(c.number);
    EXPECT_EQ(number.Gender().value(), c.gender);
    auto [date, ok] = number.BirthDay();
    if (c.birthday == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(date, SystemTime{});
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(FormatRFC3339NanoUTC(date).substr(0, 10), c.birthday);
      // A valid birthday must fall at midnight UTC: the time since the epoch is a whole number of
      // days.
      EXPECT_EQ(date.time_since_epoch() % std::chrono::days(1), SystemTime::duration::zero());
    }
  }
}

// The leading blank is trimmed for reading but kept in the stored identity; index 16 of the
// trimmed number is '4', so female, and the birthday is stored as "MM-DD".
TEST(UserTest, ParseIdCardNumAndPhone) {
  User user;
  user.ParseIdCardNum(UserIdNumber(" 110101199002150042"));
  ASSERT_TRUE(user.ExtendsProperty.has_value());
  EXPECT_EQ(user.ExtendsProperty->Gender, UserGender::kFemale);
  EXPECT_EQ(user.ExtendsProperty->Birthday, std::optional<std::string>("02-15"));
  EXPECT_EQ(user.ExtendsProperty->Identity, std::optional<std::string>(" 110101199002150042"));

  // An invalid date keeps the birthday as it was.
  user.ParseIdCardNum(UserIdNumber("110101199002300031"));
  // The gender still follows the new number ('3' at index 16, male) even though the invalid date
  // leaves the birthday alone.
  EXPECT_EQ(user.ExtendsProperty->Birthday, std::optional<std::string>("02-15"));
  EXPECT_EQ(user.ExtendsProperty->Gender, UserGender::kMale);

  User empty;
  // An empty number still creates personal properties, all at their defaults.
  empty.ParseIdCardNum(UserIdNumber(""));
  ASSERT_TRUE(empty.ExtendsProperty.has_value());
  EXPECT_EQ(*empty.ExtendsProperty, UserExtendsProperty{});

  User phone;
  // An empty phone leaves the user without personal properties.
  phone.ParsePhoneNum("");
  EXPECT_FALSE(phone.ExtendsProperty.has_value());
  phone.ParsePhoneNum("123");
  ASSERT_TRUE(phone.ExtendsProperty.has_value());
  EXPECT_EQ(phone.ExtendsProperty->Phone, std::optional<std::string>("123"));
}

// A phone that the other record lacks is not a difference; once the other has an email and a
// gender, exactly those two are recorded, the gender as its number.
TEST(CompareAndUpdateTest, ExtendsPropertyCountsOnlyWhatTheOtherHas) {
  UserExtendsProperty mine{.Phone = "1"};
  UserExtendsProperty theirs;
  AnyMap changes;
  EXPECT_FALSE(mine.CompareAndUpdate(theirs, changes));
  EXPECT_TRUE(changes.empty());

  theirs.Email = "e";
  theirs.Gender = UserGender::kMale;
  EXPECT_TRUE(mine.CompareAndUpdate(theirs, changes));
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes.at("email"), "e");
  EXPECT_EQ(changes.at("gender"), 1);
}

// Groups compare as ordered lists, so the same names in another order count, and the other's whole
// list is recorded under "groups".
TEST(CompareAndUpdateTest, OSPropertyGroupOrderMatters) {
  OSUserProperty a{.Gid = "1", .Groups = {"x", "y"}};
  OSUserProperty b{.Gid = "1", .Groups = {"y", "x"}};
  AnyMap changes;
  EXPECT_TRUE(a.CompareAndUpdate(b, changes));
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.at("groups"), nlohmann::json({"y", "x"}));
  changes.clear();
  // Comparing a record with itself records nothing and returns false.
  EXPECT_FALSE(a.CompareAndUpdate(a, changes));
}

// A salt present on one side and absent on the other counts as a difference; for authentication
// only a different data source is recorded, under "dataSource".
TEST(CompareAndUpdateTest, EncryptionAndAuthentication) {
  Encryption a{.Algorithm = "md5", .Encrypted = "x", .Salt = "s"};
  Encryption b{.Algorithm = "md5", .Encrypted = "x"};
  AnyMap changes;
  EXPECT_TRUE(a.CompareAndUpdate(b, changes));
  EXPECT_EQ(changes.count("salt"), 1u);
  changes.clear();
  EXPECT_FALSE(a.CompareAndUpdate(a, changes));

  Authentication x{.AuthSource = "a", .DataSource = "d"};
  Authentication y{.AuthSource = "b", .DataSource = "d"};
  EXPECT_FALSE(x.CompareAndUpdate(y, changes));  // the source is not compared
  y.DataSource = "e";
  EXPECT_TRUE(x.CompareAndUpdate(y, changes));
  EXPECT_EQ(changes.at("dataSource"), "e");
}

}  // namespace
}  // namespace portix::entity
