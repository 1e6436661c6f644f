#include "pkg/serverutil/target.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "pkg/base/hex.h"

namespace portix::serverutil {

namespace {

bool IsUnreserved(char ch) {
  return (ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') || ch == '-' ||
         ch == '.' || ch == '_' || ch == '~';
}

bool IsSubDelim(char ch) {
  return std::string_view("!$&'()*+,;=").find(ch) != std::string_view::npos;
}

// *( unreserved / pct-encoded / sub-delims ), with ':' too when `colon`.
bool IsNameText(std::string_view s, bool colon) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (IsUnreserved(ch) || IsSubDelim(ch) || (colon && ch == ':')) continue;
    if (ch == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
        HexDigitValue(s[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// IP-literal without its brackets: an IPv6 address or IPvFuture.
bool IsIpLiteral(std::string_view s) {
  if (!s.empty() && (s[0] | 0x20) == 'v') {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (char ch : s.substr(1, dot - 1)) {
      if (HexDigitValue(ch) < 0) return false;
    }
    const std::string_view rest = s.substr(dot + 1);
    return std::none_of(rest.begin(), rest.end(), [](char ch) { return ch == '%'; }) &&
           IsNameText(rest, true);
  }
  if (s.size() > 45) return false;  // longer than any IPv6 text
  const std::string text(s);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool IsPort(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The length of the scheme of a target that starts with scheme "://" (RFC 3986 3.1: ALPHA
// *( ALPHA / DIGIT / "+" / "-" / "." )), or 0 when it does not (a target in origin form among
// them, at its first byte).
size_t SchemeLength(std::string_view target) {
  auto alpha = [](char ch) { return (ch | 0x20) >= 'a' && (ch | 0x20) <= 'z'; };
  if (target.empty() || !alpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i, 3) == "://" ? i : 0;
}

}  // namespace

std::optional<Authority> ParseAuthority(std::string_view text) {
  Authority a;
  // Neither a host nor a port holds "@": one means userinfo came first.
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    if (!IsNameText(text.substr(0, at), true)) return std::nullopt;
    a.userinfo = true;
    text.remove_prefix(at + 1);
  }
  a.host_port = text;
  size_t host_end = 0;
  if (!text.empty() && text.front() == '[') {
    host_end = text.find(']');
    if (host_end == std::string_view::npos || !IsIpLiteral(text.substr(1, host_end - 1))) {
      return std::nullopt;
    }
    ++host_end;
  } else {
    host_end = std::min(text.find(':'), text.size());
    if (!IsNameText(text.substr(0, host_end), false)) return std::nullopt;
  }
  a.host = text.substr(0, host_end);
  if (host_end < text.size()) {
    if (text[host_end] != ':') return std::nullopt;
    a.port = text.substr(host_end + 1);
    if (!IsPort(a.port)) return std::nullopt;
  }
  return a;
}

bool ValidHostField(std::string_view value) {
  const std::optional<Authority> a = ParseAuthority(value);
  return a && !a->userinfo && (!a->host.empty() || value.empty());
}

std::string_view HostWithoutUserinfo(std::string_view value) {
  const size_t at = value.rfind('@');
  return at == std::string_view::npos ? value : value.substr(at + 1);
}

TargetParts SplitTarget(std::string_view target) {
  TargetParts parts;
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) {
    parts.fragment = true;
    target = target.substr(0, hash);
  }
  if (const size_t scheme = SchemeLength(target); scheme > 0) {
    parts.absolute = true;
    parts.http = (scheme == 4 && strncasecmp(target.data(), "http", 4) == 0) ||
                 (scheme == 5 && strncasecmp(target.data(), "https", 5) == 0);
    target.remove_prefix(scheme + 3);
    const size_t end = std::min(target.find_first_of("/?"), target.size());
    parts.authority = ParseAuthority(target.substr(0, end));
    target.remove_prefix(end);
  }
  const size_t q = target.find('?');
  parts.path = target.substr(0, q);
  if (q != std::string_view::npos) parts.query = target.substr(q + 1);
  // An absolute target without a path asks for the root.
  if (parts.path.empty() && parts.absolute) parts.path = "/";
  return parts;
}

const char* TargetRefusal(std::string_view method, std::string_view target) {
  const TargetParts parts = SplitTarget(target);
  if (parts.fragment) return "fragment in the request target";
  if (!parts.absolute) {
    if (!target.empty() && target.front() == '/') return nullptr;
    if (target == "*") {
      return method == "OPTIONS" ? nullptr
                                 : "asterisk-form request target of a method other than OPTIONS";
    }
    return "request target in neither origin nor absolute form";
  }
  if (!parts.http) return "unsupported scheme in the request target";
  if (!parts.authority) return "invalid authority in the request target";
  if (parts.authority->userinfo) return "userinfo in the request target";
  if (parts.authority->host.empty()) return "no host in the request target";
  return nullptr;
}

std::optional<std::string> TargetWithoutUserinfo(std::string_view target) {
  const size_t scheme = SchemeLength(target);
  if (scheme == 0) {
    // In origin form a "@" is part of the path or the query; in any other form (refused) what
    // comes before the last one may be a credential, whatever the rest is.
    if (!target.empty() && target.front() == '/') return std::nullopt;
    const size_t last_at = target.rfind('@');
    if (last_at == std::string_view::npos) return std::nullopt;
    return std::string(target.substr(last_at + 1));
  }
  const size_t from = scheme + 3;  // past "://"
  const size_t last_at = target.rfind('@');
  if (last_at == std::string_view::npos || last_at < from) return std::nullopt;
  size_t to = last_at + 1;
  if (const std::optional<Authority> authority = SplitTarget(target).authority) {
    // A valid authority: what a credential there may be is its userinfo, and nothing else.
    if (!authority->userinfo) return std::nullopt;
    to = static_cast<size_t>(authority->host_port.data() - target.data());
  }
  return std::string(target.substr(0, from)).append(target.substr(to));
}

}  // namespace portix::serverutil
