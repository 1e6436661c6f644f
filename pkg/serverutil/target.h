#pragma once

// Request targets and Host field values read as RFC 3986 and RFC 9112 define them, so that the
// host a request names, its path and its query are what any other URI reader would take.

#include <optional>
#include <string>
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

// Whether `value` is a valid Host field value: uri-host [":" port] (RFC 9110 7.2), no userinfo,
// and a host whenever anything is given (RFC 9110 4.2.1: ":80" names no host). An empty value is
// valid (a target without an authority).
bool ValidHostField(std::string_view value);

// What of a Host field value a log line may quote: the text after its last "@", if it has one
// (what comes before may be a credential, however malformed the rest is).
std::string_view HostWithoutUserinfo(std::string_view value);

// A request target's parts: for one in absolute form ("http://host:port/path?query"), its
// authority; the path (the root for an absolute target without one) and the query, neither
// holding a fragment.
struct TargetParts {
  // scheme "://" ... (RFC 3986 3.1): absolute form, whatever the scheme.
  bool absolute = false;
  bool http = false;                   // absolute form with the scheme http or https
  std::optional<Authority> authority;  // absolute form with a valid authority
  bool fragment = false;               // the target holds a "#"
  std::string_view path;
  std::string_view query;
};

TargetParts SplitTarget(std::string_view target);

// Why a request of this method with this target is refused, or nullptr when it may be served.
// A served target is in origin form ("/path?query"), in absolute form, or "*" of an OPTIONS
// request (RFC 9112 3.2); any other (the authority form of CONNECT, "host/path", "?query") is
// refused, as are a fragment (no request target has one) and, in absolute form, a scheme other
// than http and https, or an authority that is invalid, has no host (RFC 9110 4.2.1) or carries
// userinfo (RFC 9110 4.2.4).
const char* TargetRefusal(std::string_view method, std::string_view target);

// `target` as a log line or an answer may quote it, when that differs from the target as sent: an
// absolute target without its authority's userinfo, or, when its authority does not parse,
// without everything between "://" and the target's last "@" (a credential may hold any byte,
// "/" and "@" among them); a target of no served form without everything up to its last "@"
// ("user:secret@host:443" of CONNECT shows as "host:443"). nullopt for a target without such text
// (every one in origin form).
std::optional<std::string> TargetWithoutUserinfo(std::string_view target);

}  // namespace portix::serverutil
