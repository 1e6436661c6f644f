/*
 * Converts the log configuration's enum values to and from their configuration words. Parsing
 * compares text exactly, so a change of case or an unknown word returns an error that quotes the
 * text. On error the output argument is left as it was. Printing returns "unknown" for any value
 * outside the words each enum can take.
 */
#include "pkg/logger/config.h"

#include <fmt/format.h>

namespace portix::logger {

Error ParseText(std::string_view text, Level& out) {
  if (text == "debug") {
    out = Level::kDebug;
  } else if (text == "info") {
    out = Level::kInfo;
  } else if (text == "warn") {
    out = Level::kWarn;
  } else if (text == "error") {
    out = Level::kError;
  } else {
    // The empty word also lands here, giving a message that ends right after the colon.
    return Errorf("unsupport log level: {}", text);
  }
  return {};
}

std::string ToText(const Level& level) {
  // The configuration knows the four levels it can select; the higher ones have no text there.
  if (level < Level::kDebug || level > Level::kError) return "unknown";
  // Within the four selectable levels the text comes from the logger's own level names, so
  // configuration and log lines spell levels the same way.
  return std::string(LevelName(level));
}

Error ParseText(std::string_view text, Output& out) {
  if (text == "stdout") {
    out = Output::kStdout;
  } else if (text == "stderr") {
    out = Output::kStderr;
  } else if (text == "file") {
    out = Output::kFile;
  } else {
    return Errorf("unsupport output: {}", text);
  }
  return {};
}

std::string ToText(const Output& output) {
  switch (output) {
    case Output::kStdout:
      return "stdout";
    case Output::kStderr:
      return "stderr";
    case Output::kFile:
      return "file";
  }
  // Reached only by a value cast from a number outside the three enumerators, such as 3.
  return "unknown";
}

Error ParseText(std::string_view text, FileFormat& out) {
  if (text == "json") {
    out = FileFormat::kJson;
  } else if (text == "text") {
    out = FileFormat::kText;
  } else {
    return Errorf("unsupport format: {}", text);
  }
  return {};
}

std::string ToText(const FileFormat& format) {
  switch (format) {
    case FileFormat::kJson:
      return "json";
    case FileFormat::kText:
      return "text";
  }
  return "unknown";
}

}  // namespace portix::logger
