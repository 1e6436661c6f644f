/*
 * Checks that every configuration word parses and prints back unchanged. It also checks that wrong
 * case, unknown words and the empty string fail with the parser's error text. RoundTrip folds both
 * outcomes into one string, so each table row can state either one. A second test shows that
 * values without a configuration word print as unknown.
 */
#include "pkg/logger/config.h"

#include <gtest/gtest.h>

namespace portix::logger {
namespace {

// Parses `text` into T and prints it back; the parse error text otherwise.
template <class T>
std::string RoundTrip(std::string_view text) {
  T value{};
  // On failure the parsed value is never printed, so a row expecting an error sees only the
  // message.
  if (Error err = ParseText(text, value)) return "error: " + err.message();
  return ToText(value);
}

TEST(ConfigTextTest, ParseAndPrint) {
  struct Case {
    std::string (*round_trip)(std::string_view);
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {RoundTrip<Level>, "debug", "debug"},
      {RoundTrip<Level>, "info", "info"},
      {RoundTrip<Level>, "warn", "warn"},
      {RoundTrip<Level>, "error", "error"},
      {RoundTrip<Level>, "Info", "error: unsupport log level: Info"},
      {RoundTrip<Level>, "fatal", "error: unsupport log level: fatal"},
      {RoundTrip<Level>, "", "error: unsupport log level: "},
      {RoundTrip<Output>, "stdout", "stdout"},
      {RoundTrip<Output>, "stderr", "stderr"},
      {RoundTrip<Output>, "file", "file"},
      {RoundTrip<Output>, "STDOUT", "error: unsupport output: STDOUT"},
      {RoundTrip<FileFormat>, "json", "json"},
      {RoundTrip<FileFormat>, "text", "text"},
      {RoundTrip<FileFormat>, "yaml", "error: unsupport format: yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.round_trip(c.text), c.want);
  }
}

TEST(ConfigTextTest, ValuesWithoutANamePrintUnknown) {
  // kPanic is a real logger level, but it lies above kError, the highest level the configuration
  // can select.
  EXPECT_EQ(ToText(Level::kPanic), "unknown");
  // 3 is one past the last Output enumerator and -1 is below the first FileFormat one; both reach
  // the switch fallback.
  EXPECT_EQ(ToText(static_cast<Output>(3)), "unknown");
  EXPECT_EQ(ToText(static_cast<FileFormat>(-1)), "unknown");
}

}  // namespace
}  // namespace portix::logger
