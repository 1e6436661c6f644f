#pragma once

// The uid-number client: asks another service with the same uid-number API for the uid numbers
// of a list of keys (POST <address>/calculate/uidnumber).

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::portix_sdk {

// Settings of the client (section `application.portix_sdk`).
struct Config {
  // Base address of the remote API, taken as written: scheme, host, port and an optional path
  // prefix.
  std::string Address;
};

// Longest answer body read; a longer one fails the call.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;
// Bound on establishing a connection; the whole call is bound by the caller's context.
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The client. Read-only after construction and safe for concurrent calls; finished transfers are
// kept for reuse, so connections to the peer are kept alive between calls.
class PortixSDK {
 public:
  PortixSDK(std::string baseurl, logger::Logger log);
  ~PortixSDK();
  PortixSDK(const PortixSDK&) = delete;
  PortixSDK& operator=(const PortixSDK&) = delete;

  // One remote call for all keys. Returns the answer's `results` as sent (it may hold more or
  // fewer keys than asked for); a transport, status, decoding or peer failure is an error. A
  // status other than 200 ends the call as soon as it arrives, without reading the body. The
  // call ends as soon as `ctx` is cancelled or its deadline passes. Only http and https are used.
  // A password in the address is written as "xxxxx" in errors and log lines.
  Result<std::unordered_map<std::string, std::string>> BatchGetUidnumber(
      const Context& ctx, const std::vector<std::string>& keys) const;

  const std::string& baseurl() const { return baseurl_; }

 private:
  Result<std::string> sendHttp(const Context& ctx, const logger::Logger& log,
                               std::string_view method, std::string_view path,
                               const std::string& body) const;
  // One reusable transfer: a CURL multi handle driving one easy handle. The multi handle keeps
  // the connections of earlier calls, so reusing the slot reuses them.
  struct Slot;
  std::unique_ptr<Slot> TakeSlot() const;
  void ReturnSlot(std::unique_ptr<Slot> slot) const;

  const std::string baseurl_;
  const logger::Logger logger_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Slot>> idle_;  // guarded by mu_: slots ready for reuse
};

// Builds the client; cannot fail (a bad address fails each call instead). Its logger carries
// `api` = "PortixSDK".
std::shared_ptr<PortixSDK> NewPortixSDK(const Config& cfg, const logger::Logger& log);

// The request URL: `base` with `path` appended to its path with exactly one "/" between them,
// "." and ".." segments resolved and repeated slashes collapsed; scheme, host, query and
// fragment of the base stay.
Result<std::string> JoinURL(std::string_view base, std::string_view path);

}  // namespace portix::portix_sdk
