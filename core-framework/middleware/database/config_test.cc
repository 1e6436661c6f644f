/*
 * Pins the exact connection-string texts and the behaviour of the database value layer with
 * table-driven cases. Each case starts from Base(), applies one edit and compares the whole
 * output, so a change in parameter order, separators or defaults fails a case. The DM test also
 * checks ODBC quoting. Later tests cover parsing and formatting of local date-times, which values
 * bind as NULL, how integers are widened in storage, and the error texts a failed cell assignment
 * produces.
 */
#include "core-framework/middleware/database/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "core-framework/middleware/database/driver.h"

namespace portix::framework::database {
namespace {

using namespace std::chrono_literals;

Config Base() {
  Config c;
  c.Database = "directory";
  return c;
}

TEST(DsnTest, MysqlForms) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  // The duration cases (10s, 1m30s, 1.5s, 2h0m0s, 500ms) pin the text that FormatDuration yields
  // inside dsn(). Any non-empty Charset, utf8mb4 included, yields charset=utf8.
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {},
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=10s&readTimeout=10s&writeTimeout=10s&"
       "parseTime=true&loc=Local"},
      {"account",
       [](Config& c) {
         c.Username = "u";
         c.Password = "p";
       },
       "u:p@tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=10s&readTimeout=10s&"
       "writeTimeout=10s&parseTime=true&loc=Local"},
      {"password without user is left out", [](Config& c) { c.Password = "p"; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=10s&readTimeout=10s&"
       "writeTimeout=10s&parseTime=true&loc=Local"},
      {"user without password", [](Config& c) { c.Username = "u"; },
       "u@tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=10s&readTimeout=10s&"
       "writeTimeout=10s&parseTime=true&loc=Local"},
      {"port 0", [](Config& c) { c.Port = 0; },
       "tcp(127.0.0.1)/directory?charset=utf8&timeout=10s&readTimeout=10s&writeTimeout=10s&"
       "parseTime=true&loc=Local"},
      {"empty host", [](Config& c) { c.Host = ""; },
       "tcp/directory?charset=utf8&timeout=10s&readTimeout=10s&writeTimeout=10s&parseTime=true&"
       "loc=Local"},
      {"utf8mb4 still writes utf8", [](Config& c) { c.Charset = "utf8mb4"; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=10s&readTimeout=10s&"
       "writeTimeout=10s&parseTime=true&loc=Local"},
      {"no charset", [](Config& c) { c.Charset = ""; },
       "tcp(127.0.0.1:3306)/directory?timeout=10s&readTimeout=10s&writeTimeout=10s&"
       "parseTime=true&loc=Local"},
      {"no charset, no time-out",
       [](Config& c) {
         // With both optional groups off, parseTime opens the query with "?", because first_done
         // is still false when it is written.
         c.Charset = "";
         c.Timeout = 0s;
       },
       "tcp(127.0.0.1:3306)/directory?parseTime=true&loc=Local"},
      {"negative time-out", [](Config& c) { c.Timeout = -1s; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&parseTime=true&loc=Local"},
      {"90s", [](Config& c) { c.Timeout = 90s; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=1m30s&readTimeout=1m30s&"
       "writeTimeout=1m30s&parseTime=true&loc=Local"},
      {"1.5s", [](Config& c) { c.Timeout = 1500ms; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=1.5s&readTimeout=1.5s&"
       "writeTimeout=1.5s&parseTime=true&loc=Local"},
      {"2h", [](Config& c) { c.Timeout = 2h; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=2h0m0s&readTimeout=2h0m0s&"
       "writeTimeout=2h0m0s&parseTime=true&loc=Local"},
      {"500ms", [](Config& c) { c.Timeout = 500ms; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=500ms&readTimeout=500ms&"
       "writeTimeout=500ms&parseTime=true&loc=Local"},
      {"escaped database", [](Config& c) { c.Database = "a/b c"; },
       "tcp(127.0.0.1:3306)/a%2Fb%20c?charset=utf8&timeout=10s&readTimeout=10s&"
       "writeTimeout=10s&parseTime=true&loc=Local"},
      {"kept characters", [](Config& c) { c.Database = "a-_.~$&+=:@z;,?"; },
       "tcp(127.0.0.1:3306)/a-_.~$&+=:@z%3B%2C%3F?charset=utf8&timeout=10s&readTimeout=10s&"
       "writeTimeout=10s&parseTime=true&loc=Local"},
      {"upper-case DM is not dm", [](Config& c) { c.Driver = "DM"; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=10s&readTimeout=10s&"
       "writeTimeout=10s&parseTime=true&loc=Local"},
      {"dm8 is not dm", [](Config& c) { c.Driver = "dm8"; },
       "tcp(127.0.0.1:3306)/directory?charset=utf8&timeout=10s&readTimeout=10s&"
       "writeTimeout=10s&parseTime=true&loc=Local"},
  };
  for (const Case& tc : cases) {
    // All cases share one EXPECT line, so the trace attaches the case name to any failure.
    SCOPED_TRACE(tc.name);
    // A fresh Config for each case keeps one case's edit from leaking into the next.
    Config c = Base();
    tc.edit(c);
    EXPECT_EQ(c.dsn(), tc.want);
  }
}

TEST(DsnTest, DmForms) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  // In the DM form, schema always comes first and connectTimeout is given in microseconds. The
  // 999ns case truncates to 0 but still writes the parameter. The schema is not escaped, and with
  // compatible mode serverOption follows loc.
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {},
       "dm://127.0.0.1:3306?schema=directory&connectTimeout=10000000&compatibleMode=2&"
       "escapeProcess=true&parseTime=true&loc=Local"},
      {"compatible mode", [](Config& c) { c.CompatibleMode = true; },
       "dm://127.0.0.1:3306?schema=directory&connectTimeout=10000000&compatibleMode=2&"
       "escapeProcess=true&parseTime=true&loc=Local&serverOption={parse_type=MYSQL}"},
      {"account",
       [](Config& c) {
         c.Username = "SYSDBA";
         c.Password = "pw";
       },
       "dm://SYSDBA:pw@127.0.0.1:3306?schema=directory&connectTimeout=10000000&"
       "compatibleMode=2&escapeProcess=true&parseTime=true&loc=Local"},
      {"empty host with account",
       [](Config& c) {
         // Host is cleared but Username is set, so "u@" sits directly before the query.
         c.Host = "";
         c.Username = "u";
       },
       "dm://u@?schema=directory&connectTimeout=10000000&compatibleMode=2&escapeProcess=true&"
       "parseTime=true&loc=Local"},
      {"port 0", [](Config& c) { c.Port = 0; },
       "dm://127.0.0.1?schema=directory&connectTimeout=10000000&compatibleMode=2&"
       "escapeProcess=true&parseTime=true&loc=Local"},
      {"empty schema", [](Config& c) { c.Database = ""; },
       "dm://127.0.0.1:3306?schema=&connectTimeout=10000000&compatibleMode=2&"
       "escapeProcess=true&parseTime=true&loc=Local"},
      {"unescaped schema", [](Config& c) { c.Database = "a/b c"; },
       "dm://127.0.0.1:3306?schema=a/b c&connectTimeout=10000000&compatibleMode=2&"
       "escapeProcess=true&parseTime=true&loc=Local"},
      {"1.5s", [](Config& c) { c.Timeout = 1500ms; },
       "dm://127.0.0.1:3306?schema=directory&connectTimeout=1500000&compatibleMode=2&"
       "escapeProcess=true&parseTime=true&loc=Local"},
      {"999ns", [](Config& c) { c.Timeout = 999ns; },
       "dm://127.0.0.1:3306?schema=directory&connectTimeout=0&compatibleMode=2&"
       "escapeProcess=true&parseTime=true&loc=Local"},
      {"no time-out", [](Config& c) { c.Timeout = 0s; },
       "dm://127.0.0.1:3306?schema=directory&compatibleMode=2&escapeProcess=true&"
       "parseTime=true&loc=Local"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Base();
    // Driver is set before the edit, so a case could still override it.
    c.Driver = "dm";
    tc.edit(c);
    // Calling both dsn() and dmDsn() checks that dsn() dispatches to the DM form and returns
    // identical text.
    EXPECT_EQ(c.dsn(), tc.want);
    EXPECT_EQ(c.dmDsn(), tc.want);
  }
}

// The ODBC string uses upper-case keys, each pair ended by ";". A password holding ";" and "}" is
// wrapped in braces, with its "}" doubled.
TEST(DsnTest, DmOdbcConnectionStringQuotesValues) {
  Config c = Base();
  c.Driver = "dm";
  c.Username = "SYSDBA";
  c.Password = "p;w}d";
  c.Database = "S1";
  EXPECT_EQ(driver::DmOdbcConnectionString(c),
            "DRIVER=DM8 ODBC DRIVER;SERVER=127.0.0.1;TCP_PORT=3306;UID=SYSDBA;PWD={p;w}}d};"
            "SCHEMA=S1;CONNECT_TIMEOUT=10000000;COMPATIBLE_MODE=2;ESCAPE_PROCESS=1;");
  // OdbcQuote leaves plain text alone and wraps in braces any value holding ";" or "=" or starting
  // with a space. A lone "}" becomes "{}}}": its brace is doubled inside the wrapping pair.
  struct Case {
    std::string in, want;
  };
  for (const Case& tc : std::vector<Case>{{"plain", "plain"},
                                          {"a;b", "{a;b}"},
                                          {"x=1", "{x=1}"},
                                          {" lead", "{ lead}"},
                                          {"}", "{}}}"}}) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(driver::OdbcQuote(tc.in), tc.want);
  }
}

// TZ is set and tzset() is called first, so the expected instants below, written for UTC+8, hold
// on any machine.
TEST(DateTimeTest, ParsesServerTextsAsLocalTime) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  struct Case {
    std::string text;
    int64_t want_unix_micros;
  };
  // A bare date means local midnight, 8h30m before the 08:30 case. Fraction digits fill
  // microseconds from the left, so ".5" is 500000. An all-zero date parses to 0 rather than
  // failing.
  const std::vector<Case> cases = {
      {"2024-05-01 08:30:00", 1714523400LL * 1000000},
      {"2024-05-01 08:30:00.123456", 1714523400LL * 1000000 + 123456},
      {"2024-05-01 08:30:00.5", 1714523400LL * 1000000 + 500000},
      {"2024-05-01", (1714523400LL - 8 * 3600 - 30 * 60) * 1000000},
      {"0000-00-00 00:00:00", 0},
      {"0000-00-00", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    Result<SystemTime> t = ParseDateTime(tc.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count(),
              tc.want_unix_micros);
  }
  // The rejected texts are: empty, slash separators, a one-digit hour, and trailing characters
  // after the seconds.
  for (std::string bad : {"", "2024/05/01", "2024-05-01 8:30", "2024-05-01 08:30:00x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDateTime(bad).has_value());
  }
  // Formatting is in local time with six fraction digits, so 7 microseconds prints as ".000007".
  const SystemTime t = SystemTime(std::chrono::seconds(1714523400)) + std::chrono::microseconds(7);
  EXPECT_EQ(FormatDateTime(t), "2024-05-01 08:30:00.000007");
}

// A value-initialized SystemTime and an empty optional bind as NULL, but an optional holding ""
// does not. Narrow integers are stored widened to int64_t or uint64_t by signedness, and a string
// literal is stored as std::string.
TEST(ValueTest, ZeroTimeAndEmptyOptionalBindAsNull) {
  EXPECT_TRUE(Value(SystemTime{}).is_null());
  EXPECT_TRUE(Value(std::optional<std::string>()).is_null());
  EXPECT_FALSE(Value(std::optional<std::string>("")).is_null());
  EXPECT_FALSE(Value(SystemTime(std::chrono::seconds(1))).is_null());
  EXPECT_TRUE(std::holds_alternative<int64_t>(Value(int16_t{3}).storage()));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(Value(uint32_t{3}).storage()));
  EXPECT_TRUE(std::holds_alternative<std::string>(Value("x").storage()));
}

// A cell that a field cannot hold fails with a text that names the value and the field's kind.
TEST(ValueTest, CellsThatDoNotFitSayWhy) {
  // Level is an enumeration over int32_t; the cases show it is reported as an integer field.
  enum class Level : int32_t {};
  DateTimeParts noon{2024, 5, 1, 12, 0, 0, 0};
  struct Case {
    std::string name;
    std::function<Error()> assign;
    std::string want;
  };
  // into captures the field by value in a mutable closure, so Dest(&field) points at the closure's
  // own copy when Assign runs.
  auto into = [](auto field, Cell cell) {
    return [field, cell]() mutable { return Dest(&field).Assign(cell); };
  };
  // Text cells are quoted in the messages and numeric cells printed bare. Range errors name the
  // target's width and signedness: 300 exceeds the 8-bit maximum of 255, and 9223372036854775808
  // is 2^63, one past the largest int64_t. A type mismatch names the cell's kind and the field's
  // kind.
  const std::vector<Case> cases = {
      {"text into integer", into(int64_t{}, Cell("12abc")), "\"12abc\" is not an integer"},
      {"text into enumeration", into(Level{}, Cell("high")), "\"high\" is not an integer"},
      {"negative text into unsigned", into(uint32_t{}, Cell("-1")),
       "\"-1\" is not an unsigned integer"},
      {"text too large for the field", into(uint8_t{}, Cell("300")),
       "\"300\" is out of range for an 8-bit unsigned integer"},
      {"text too large for 64 bits", into(int64_t{}, Cell("99999999999999999999")),
       "\"99999999999999999999\" is out of range for a 64-bit signed integer"},
      {"text into floating point", into(double{}, Cell("1.5x")),
       "\"1.5x\" is not a floating-point number"},
      {"text into boolean", into(bool{}, Cell("yes")), "\"yes\" is not a boolean"},
      {"text into time", into(SystemTime{}, Cell("noon")),
       "\"noon\" is not a date and time of the form YYYY-MM-DD[ HH:MM:SS[.ffffff]]"},
      {"NULL into text", into(std::string(), Cell()), "NULL cannot be read into a text field"},
      {"NULL into integer", into(int64_t{}, Cell()), "NULL cannot be read into an integer field"},
      {"NULL into enumeration", into(Level{}, Cell()), "NULL cannot be read into an integer field"},
      {"NULL into unsigned", into(uint64_t{}, Cell()),
       "NULL cannot be read into an unsigned integer field"},
      {"NULL into boolean", into(bool{}, Cell()), "NULL cannot be read into a boolean field"},
      {"NULL into floating point", into(double{}, Cell()),
       "NULL cannot be read into a floating-point field"},
      {"NULL into time", into(SystemTime{}, Cell()),
       "NULL cannot be read into a date and time field"},
      {"integer too large for the field", into(uint8_t{}, Cell::Int(300)),
       "300 is out of range for an 8-bit unsigned integer"},
      {"negative integer into unsigned", into(uint64_t{}, Cell::Int(-1)),
       "-1 is out of range for a 64-bit unsigned integer"},
      {"unsigned too large for signed", into(int64_t{}, Cell::Uint(9223372036854775808u)),
       "9223372036854775808 is out of range for a 64-bit signed integer"},
      {"floating point into integer", into(int32_t{}, Cell::Double(1.5)),
       "a floating-point value cannot be read into an integer field"},
      {"time into unsigned", into(uint16_t{}, Cell::Time(noon)),
       "a date and time value cannot be read into an unsigned integer field"},
      {"floating point into boolean", into(bool{}, Cell::Double(1)),
       "a floating-point value cannot be read into a boolean field"},
      {"time into floating point", into(float{}, Cell::Time(noon)),
       "a date and time value cannot be read into a floating-point field"},
      {"integer into time", into(SystemTime{}, Cell::Int(5)),
       "an integer value cannot be read into a date and time field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the message text of the returned Error is compared.
    EXPECT_EQ(c.assign().message(), c.want);
  }
}

}  // namespace
}  // namespace portix::framework::database
