#pragma once

// The framework's own log records: one plain-text line per record on standard error, and the
// "caller" attribute that names the source location of a call.
//
//   framework::logger::Error("connect to database failed",
//                            {{"driver", driver}, {"error", err.message()}, WithCaller(where)});
//
// Lines look like "2024/05/01 08:30:00 ERROR connect to database failed driver=mysql ...": the
// local date and time, the level word, the message and each attribute as key=value, a value
// that is empty or holds blanks, '=', '"' or control bytes written in double quotes with
// escapes.

#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"

namespace portix::framework::logger {

struct Attr {
  std::string key;
  std::string value;
};

// "<last directory>/<file>:<line>"; the whole path when it has no directory.
std::string CallerText(std::string_view file, unsigned line);

// The attribute "caller" naming `where`. Taken as a default argument, `where` is the location
// of the call to WithCaller; a function that wants its own caller's location takes a
// `std::source_location where = std::source_location::current()` parameter and passes it on.
Attr WithCaller(const std::source_location& where = std::source_location::current());

// `text` in double quotes, with quotes, backslashes and control bytes escaped ("\n", "\t", "\r",
// "\xNN"): how values that need quoting appear in the lines below.
std::string Quote(std::string_view text);

// One line, line ending included.
std::string FormatLine(SystemTime now, std::string_view level, std::string_view msg,
                       std::span<const Attr> attrs);

// Write one line to standard error in a single write.
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

}  // namespace portix::framework::logger
