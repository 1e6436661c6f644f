#pragma once

// The HTTP/1.1 transport: sockets, parsing and writing. The only part of the server that sees
// Boost.Beast; everything above it works on RawRequest and RawResponse.
//
// Threads: the thread that calls Serve accepts connections and does nothing else. Connections are
// spread over lanes, one per processor the process may use (its affinity and CPU quota); each
// lane is served by its own thread, which reads a request, runs the request handler and writes the
// answer itself, with no hand-off between threads on the way. When every thread of a lane is
// blocked (a handler waiting for a database, say) or has served one connection for two ticks
// without a handler of the lane ending while using a processor on it (a handler computing for
// long) while other connections of the lane are ready, a watchdog adds a thread to the lane
// within a tick or two of that (10 ms each), so a slow or busy handler never holds up accepting,
// nor reading other connections for longer than about four ticks. Waiting for the
// standard-output writer (for room, or for its lock) is not such a block, nor is waiting for a
// processor (on a busy machine): another thread would wait as well. Added threads end after the
// idle expiry; one per lane stays. An answer the client does not take at once waits for it without
// a thread. A reaper thread cuts connections that overstay the limits of ConnLimits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/serverutil/body_buffer.h"

namespace portix::serverutil {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as received. Owned jointly by the transport and the handler.
struct RawRequest {
  std::string method;
  std::string target;  // as sent
  BodyBuffer body;
  HeaderList headers;  // in the order received
  std::string remote_addr;
  std::optional<uint64_t> content_length;  // the declared length, when the header was sent
  // The body exceeded the body limit (declared or while reading); it was not read.
  bool body_too_large = false;
  // When the request's first bytes reached this host, which may be well before a serving thread
  // was free to read them: never earlier. The kernel stamps the segments that wait together in a
  // socket with the newest one's arrival, so it is later only when bytes that came after the
  // first ones (later pieces of the request, or requests sent after it) arrived before any
  // serving thread of the connection's lane was free to look at the connection (all of them
  // busy, until one is free or the watchdog adds one): then the newest of those counts. Bytes
  // that come while the connection's own request before them runs, or while the answer before
  // them waits for the client to take it, are looked at as they come (by another serving thread
  // of the lane), so a request sent behind a running one or behind an untaken answer keeps its own
  // arrival, however many wait with it (up to as many requests as its input buffer holds at its
  // largest) and whatever the client sends after it. Set once its first bytes are read, so a
  // request refused later (RefusalHandler) has it too. The epoch when not known.
  std::chrono::steady_clock::time_point received{};

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* FindHeader(std::string_view name) const;
};

struct RawResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool omit_body = false;  // a HEAD answer: status and headers only
  // Called once the answer's fate is settled: every byte of it handed to the socket, or the
  // connection ended first (or the answer was dropped). `body_sent`: bytes of the body that
  // reached the socket; `any_sent`: whether any byte of the answer did. Runs on the thread that
  // settles it, which may be any serving thread or the one that gave the answer.
  std::function<void(uint64_t body_sent, bool any_sent)> settled;
};

namespace transport_detail {
struct Conn;
struct Shared;

// How long before now bytes arrived that the kernel stamped `stamped` on the wall clock, read now
// as `wall_now` (both since the epoch), for bytes that came after a moment the wall clock's
// distance from the steady clock was `empty_offset`, and is `offset` now. A forward step of the
// wall clock while they waited would lengthen their wait by the step: the distance's growth since
// `empty_offset`, at least that step, is taken off, so bytes are never timed from before they
// arrived (only from later, by steps made before they came). A backward step shortens the wait,
// which can only time them later. Nothing when what is left is not in (0, 1 h): then the bytes
// are timed from now.
std::optional<std::chrono::nanoseconds> StampAge(std::chrono::nanoseconds stamped,
                                                 std::chrono::nanoseconds wall_now, int64_t offset,
                                                 int64_t empty_offset);
}  // namespace transport_detail

// Answers one request. Only the first call counts; later calls, and calls for a request the
// connection has gone past, are ignored. Called on the thread running the handler before it
// returns, the answer is written by that thread once the handler has returned; called from any
// other thread (or after the handler returned), it is written at once by a serving thread, and
// the connection goes on without waiting for the handler. Cheap to copy.
class Answer {
 public:
  void operator()(RawResponse resp) const;
  // Hands over what ends the request's context: called when the client closes the connection
  // (or the server does) while the handler runs, or else when the handler returns. Called once,
  // on the handler's thread.
  void CancelOnClose(Context::CancelFunc cancel) const;

 private:
  friend struct transport_detail::Shared;
  Answer(transport_detail::Shared* shared, transport_detail::Conn* conn, uint64_t request)
      : shared_(shared), conn_(conn), request_(request) {}
  // Connections are never freed while the transport lives, and the transport lives while any
  // request of it is being handled.
  transport_detail::Shared* shared_;
  transport_detail::Conn* conn_;
  uint64_t request_;
};

// Runs on a serving thread for each request; may block. Must call `answer` once, before returning
// or later from any thread.
using RequestHandler = std::function<void(std::shared_ptr<RawRequest> req, const Answer& answer)>;

// Reports a request refused once its request line was read (400 for a header field, a Host
// field, a target or a body the server does not accept as sent, 431 for a chunk line or trailer
// section over its bound): the request as far as it was read (its header fields or its body
// perhaps in part), the status of the fixed answer the transport writes, and why. Returns what
// settles that answer (as RawResponse::settled), or nullptr. Runs on a serving thread.
using RefusalHandler = std::function<std::function<void(uint64_t body_sent, bool any_sent)>(
    const std::shared_ptr<RawRequest>& req, int status, std::string_view reason)>;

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

// How long one connection may hold the server's resources while it is not running a handler.
// Fixed in the product; tests shorten them.
struct ConnLimits {
  // From a request's first byte (a new connection's start) until its header is complete.
  std::chrono::milliseconds header = std::chrono::seconds(60);
  // A body being read or an answer being written with no byte moving.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // A body or answer that has taken this long must have moved at least `min_rate` bytes a
  // second on average.
  std::chrono::milliseconds rate_after = std::chrono::seconds(60);
  uint64_t min_rate = 1024;
  // Between the end of an answer and the first byte of the next request.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  // After an answer that ends the connection (a refusal, a malformed request, "Connection:
  // close", HTTP/1.0, a client that ended its input): the answer is sent, the sending side shut
  // down, and what the client still sends is read and discarded for at most this long before the
  // close, so the client sees the whole answer instead of a reset.
  std::chrono::milliseconds linger = std::chrono::seconds(5);
};

// Serves HTTP/1.1 with keep-alive.
class Transport {
 public:
  // `idle_expiry`: how long a serving thread with nothing to do lives on.
  explicit Transport(uint64_t body_limit,
                     std::chrono::milliseconds idle_expiry = std::chrono::seconds(30));
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Replaces the connection limits; only before Serve.
  void SetLimits(const ConnLimits& limits);
  // Called from the accepting thread when accepting fails for lack of descriptors or memory, at
  // most once a second while that lasts; accepting goes on once they are free. Only before Serve.
  void SetAcceptErrorHandler(std::function<void(const Error&)> report);
  // See RefusalHandler. Only before Serve.
  void SetRefusalHandler(RefusalHandler report);

  // Serves on `listener` with `handler` until Close(); blocks the calling thread, which accepts
  // connections. `on_started` runs once serving has begun, with the listener's address. The
  // serving threads keep their own reference to `handler` until they end.
  Error Serve(std::unique_ptr<Listener> listener, RequestHandler handler,
              const std::function<void(const std::string&)>& on_started);
  // Closes the listener and every open connection at once; a handler still running keeps its
  // request, and its answer is dropped. Safe before Serve and twice.
  void Close();

 private:
  std::shared_ptr<transport_detail::Shared> shared_;
};

}  // namespace portix::serverutil
