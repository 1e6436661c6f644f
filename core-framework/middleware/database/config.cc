#include "core-framework/middleware/database/config.h"

#include <fmt/format.h>

namespace portix::framework::database {

void writeDSNParam(std::string& buf, bool& first_done, std::string_view key,
                   std::string_view value) {
  // The 2 extra bytes hold the separator and the "=".
  buf.reserve(buf.size() + key.size() + value.size() + 2);
  buf.push_back(first_done ? '&' : '?');
  first_done = true;
  buf.append(key);
  buf.push_back('=');
  buf.append(value);
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Reading bytes as unsigned char keeps ch in 0..255, so ch >> 4 and ch & 0xF both index kHex's
  // 16 digits: '/' (0x2F) becomes "%2F", a space "%20".
  for (unsigned char ch : segment) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' ||
                      ch == '~' || ch == '$' || ch == '&' || ch == '+' || ch == '=' || ch == ':' ||
                      ch == '@';
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

std::string Config::dsn() const {
  // Only the exact lower-case "dm" selects the DM8 form.
  if (Driver == "dm") return dmDsn();
  std::string buf;
  buf.reserve(128);
  // A password is written only after a username; with no username neither appears and no "@" is
  // emitted.
  if (!Username.empty()) {
    buf.append(Username);
    if (!Password.empty()) {
      buf.push_back(':');
      buf.append(Password);
    }
    buf.push_back('@');
  }
  buf.append("tcp");
  if (!Host.empty()) {
    buf.push_back('(');
    buf.append(Host);
    if (Port > 0) fmt::format_to(std::back_inserter(buf), ":{}", Port);
    buf.push_back(')');
  }
  buf.push_back('/');
  buf.append(PathEscape(Database));
  bool first_done = false;
  if (!Charset.empty()) writeDSNParam(buf, first_done, "charset", "utf8");
  // A zero or negative Timeout leaves out all three time-out parameters.
  if (Timeout > Duration::zero()) {
    const std::string t = FormatDuration(Timeout);
    writeDSNParam(buf, first_done, "timeout", t);
    writeDSNParam(buf, first_done, "readTimeout", t);
    writeDSNParam(buf, first_done, "writeTimeout", t);
  }
  writeDSNParam(buf, first_done, "parseTime", "true");
  writeDSNParam(buf, first_done, "loc", "Local");
  return buf;
}

std::string Config::dmDsn() const {
  std::string buf = "dm://";
  buf.reserve(160);
  if (!Username.empty()) {
    buf.append(Username);
    if (!Password.empty()) {
      buf.push_back(':');
      buf.append(Password);
    }
    buf.push_back('@');
  }
  if (!Host.empty()) {
    buf.append(Host);
    if (Port > 0) fmt::format_to(std::back_inserter(buf), ":{}", Port);
  }
  bool first_done = false;
  writeDSNParam(buf, first_done, "schema", Database);
  if (Timeout > Duration::zero()) {
    // Whole microseconds, truncated: 10s gives 10000000, while 999ns gives 0 and is still written
    // because Timeout is positive.
    writeDSNParam(
        buf, first_done, "connectTimeout",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(Timeout).count()));
  }
  writeDSNParam(buf, first_done, "compatibleMode", "2");
  writeDSNParam(buf, first_done, "escapeProcess", "true");
  writeDSNParam(buf, first_done, "parseTime", "true");
  writeDSNParam(buf, first_done, "loc", "Local");
  if (CompatibleMode) writeDSNParam(buf, first_done, "serverOption", "{parse_type=MYSQL}");
  return buf;
}

}  // namespace portix::framework::database
