#pragma once

// The HTTP/1.1 transport: sockets, parsing and writing. The only part of the server that sees
// Boost.Beast; everything above it works on RawRequest and RawResponse.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace portix::serverutil {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as received. Owned jointly by the transport and the handler threads.
struct RawRequest {
  std::string method;
  std::string target;  // as sent
  std::string body;
  HeaderList headers;  // in the order received
  std::string remote_addr;
  std::optional<uint64_t> content_length;  // the declared length, when the header was sent
  // The body exceeded the body limit (declared or while reading); it was not read.
  bool body_too_large = false;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* FindHeader(std::string_view name) const;
};

struct RawResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool omit_body = false;  // a HEAD answer: status and headers only
};

struct PendingRequest;

// Answers one request; called once, from any thread. With `wait_for_next` the caller offers to
// serve the connection's next request on its own thread: the transport then waits briefly for
// it and returns it with its own reply function, instead of dispatching it later.
using ReplyFunc = std::function<std::shared_ptr<PendingRequest>(RawResponse, bool wait_for_next)>;

struct PendingRequest {
  std::shared_ptr<RawRequest> request;
  ReplyFunc reply;
};

// Called on an I/O thread for each request; must not block.
using Dispatcher = std::function<void(std::shared_ptr<RawRequest>, ReplyFunc reply)>;

// A listening TCP socket, opened before serving starts.
class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address, "127.0.0.1:8710".
  virtual std::string Address() const = 0;
  // Takes the socket's descriptor away from this object.
  virtual int ReleaseFd() = 0;
  virtual bool IsV6() const = 0;
};

// Opens a listener on "host:port" (empty host: every address).
Result<std::unique_ptr<Listener>> Listen(std::string_view address);

// Serves HTTP/1.1 with keep-alive on a few I/O threads.
class Transport {
 public:
  Transport(Dispatcher dispatch, uint64_t body_limit, int io_threads);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Serves on `listener` until Close(); blocks the calling thread (it becomes one of the I/O
  // threads). `on_started` runs once serving has begun, with the listener's address.
  Error Serve(std::unique_ptr<Listener> listener,
              const std::function<void(const std::string&)>& on_started);
  // Closes the listener and every open connection at once. Safe before Serve and twice.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace portix::serverutil
