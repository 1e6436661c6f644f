#pragma once

// Request targets and Host field values read as RFC 3986 and RFC 9112 define them, so that the
// host a request names, its path and its query are what any other URI reader would take.

#include <optional>
#include <string_view>

namespace portix::serverutil {

// The authority of a URI: [userinfo "@"] host [":" port] (RFC 3986 3.2). Views into the text.
struct Authority {
  bool userinfo = false;       // a userinfo part came first (its text is kept nowhere)
  std::string_view host;       // a registered name, an IPv4 address or a bracketed IP literal
  std::string_view port;       // digits, perhaps none
  std::string_view host_port;  // host [":" port] as sent: the authority without its userinfo
};

// Reads `text` as an authority; nullopt when it is none (a byte the grammar does not allow, a
// bracketed literal that is no IPv6 address or IPvFuture, a port that is not digits).
std::optional<Authority> ParseAuthority(std::string_view text);

// Whether `value` is a valid Host field value: uri-host [":" port] (RFC 9110 7.2), no userinfo.
// An empty value is valid (a target without an authority).
bool ValidHostField(std::string_view value);

// A request target's parts: for one in absolute form ("http://host:port/path?query"), its
// authority; the path (the root for an absolute target without one) and the query, neither
// holding a fragment.
struct TargetParts {
  bool absolute = false;               // an http or https URI
  std::optional<Authority> authority;  // absolute form with a valid authority
  bool fragment = false;               // the target holds a "#"
  std::string_view path;
  std::string_view query;
};

TargetParts SplitTarget(std::string_view target);

// Why a request with this target is refused, or nullptr when it may be served: a fragment (no
// request target has one), or, in absolute form, an authority that is invalid, has no host
// (RFC 9110 4.2.1) or carries userinfo (RFC 9110 4.2.4).
const char* TargetRefusal(std::string_view target);

}  // namespace portix::serverutil
