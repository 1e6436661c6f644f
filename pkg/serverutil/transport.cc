// The server's only Boost.Beast translation unit (slow to compile: change it rarely).
#include "pkg/serverutil/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "pkg/base/hex.h"
#include "pkg/base/thread.h"
#include "pkg/constants/http.h"
#include "pkg/logger/output.h"
#include "pkg/serverutil/cpus.h"
#include "pkg/serverutil/target.h"

namespace portix::serverutil {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::optional<std::chrono::nanoseconds> transport_detail::StampAge(
    std::chrono::nanoseconds stamped, std::chrono::nanoseconds wall_now, int64_t offset,
    int64_t empty_offset) {
  auto age = wall_now - stamped;
  if (offset > empty_offset) age -= std::chrono::nanoseconds(offset - empty_offset);
  if (age <= std::chrono::nanoseconds::zero() || age >= std::chrono::hours(1)) return std::nullopt;
  return age;
}

namespace {

constexpr uint32_t kHeaderLimit = 1 << 20;
// How soon accepting is tried again when it failed for lack of descriptors or memory.
constexpr int kAcceptRetryMs = 10;
constexpr size_t kReadSize = 16384;
// The most a connection's input buffer holds: a header section and the reads around it.
constexpr size_t kInputLimit = kHeaderLimit + 2 * kReadSize;

// Gives the string's memory back. A slot outlives its connections, so what it keeps stays kept;
// assigning an empty string would not do: it copies the empty text into the buffer it has.
void FreeString(std::string& s) { std::string().swap(s); }

// Gives the answer's memory back (see FreeString) and leaves a new answer in its place.
void FreeResponse(RawResponse& r) {
  RawResponse gone = std::move(r);
  r = RawResponse{};
}

// What a connection is doing, for the reaper (Conn::phase). A connection running a handler is
// not watched: the request time-out bounds that.
enum : uint8_t {
  kUnwatched = 0,
  kHeader,  // waiting for the rest of a request's header
  kBody,    // reading a body
  kAnswer,  // writing an answer the client does not take at once
  kIdle,    // waiting for the next request
  kLinger,  // discarding input after a refusal, before the close
};

// Milliseconds of the coarse monotonic clock: cheap enough to read for every request, fine
// enough for limits of seconds.
int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The wall clock's distance from the steady clock at `wall` and `steady`, read together, in
// nanoseconds. It moves only when the wall clock is stepped (a slew moves both alike).
int64_t WallOffset(std::chrono::system_clock::time_point wall,
                   std::chrono::steady_clock::time_point steady) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() -
         std::chrono::duration_cast<std::chrono::nanoseconds>(steady.time_since_epoch()).count();
}

int64_t WallOffsetNow() {
  // The wall clock first, as in ReceiveStamped.
  const auto wall = std::chrono::system_clock::now();
  return WallOffset(wall, std::chrono::steady_clock::now());
}

// recvmsg(2) with `msg`'s buffers and `flags`, and the arrival stamp of what it took (see
// ReadStamped). A peek goes to the kernel directly (see PeekStamped). `empty_offset` is the
// WallOffset of a moment the socket held nothing (see Conn::empty_offset); `*offset` takes the
// current one.
ssize_t ReceiveStamped(int fd, msghdr& msg, int flags, int64_t empty_offset, int64_t* offset,
                       std::chrono::steady_clock::time_point* arrived) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = (flags & MSG_PEEK) != 0 ? ::syscall(SYS_recvmsg, fd, &msg, flags)
                                            : ::recvmsg(fd, &msg, flags);
  if (n <= 0) return n;
  // The wall clock first: read the other way round, the distance would come out shorter.
  const auto wall_now = std::chrono::system_clock::now();
  const auto now = std::chrono::steady_clock::now();
  *arrived = now;
  *offset = WallOffset(wall_now, now);
  const cmsghdr* h = CMSG_FIRSTHDR(&msg);
  if (h != nullptr && h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
    const auto age = transport_detail::StampAge(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec),
        wall_now.time_since_epoch(), *offset, empty_offset);
    if (age) *arrived = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(*age);
  }
  return n;
}

// Reads like recv(MSG_DONTWAIT), into `parts` in order, and sets `*arrived` to when the bytes read
// reached this host, however long they waited in the socket for a serving thread (one busy with the
// connection's request before, or with other connections). The kernel stamps every segment as it
// arrives (SO_TIMESTAMPNS, which accepted sockets take from the listener) and reports the newest
// segment the read took: no byte of the read arrived later, and a request sent at once arrived
// then, to the microsecond. Segments that arrived apart and waited together are reported by the
// newest, so a request is never timed from before it arrived, only from later when the client sent
// it in pieces that waited together (the kernel joins segments that wait in a socket and keeps
// the newest stamp; see Shared::NoteWaiting for bytes that wait behind a running request).
// Without a stamp, the moment of the read. The stamp is on the wall clock: it is carried over to
// the steady clock by its distance from now, less any forward step of the wall clock since the
// socket last held nothing (`empty_offset` and `*offset`, see ReceiveStamped).
ssize_t ReadStamped(int fd, iovec* parts, size_t count, int64_t empty_offset, int64_t* offset,
                    std::chrono::steady_clock::time_point* arrived) {
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = count;
  return ReceiveStamped(fd, msg, MSG_DONTWAIT, empty_offset, offset, arrived);
}

// How many bytes wait unread in the socket, and in `*arrived` when the newest of them reached
// this host (as ReadStamped), without taking or copying any: 0 or less when none wait. Made as a
// system call of its own, because the kernel copies nothing into the (absent) buffer that a
// sanitizer's wrapper of recvmsg would take as written.
ssize_t PeekStamped(int fd, int64_t empty_offset, std::chrono::steady_clock::time_point* arrived) {
  // As long as any receive buffer: MSG_TRUNC looks at every waiting byte without copying one.
  iovec all{nullptr, size_t{1} << 30};
  msghdr msg{};
  msg.msg_iov = &all;
  msg.msg_iovlen = 1;
  int64_t offset = 0;
  return ReceiveStamped(fd, msg, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT, empty_offset, &offset,
                        arrived);
}

// The answers to requests that cannot be parsed: the status line's text is also the body.
std::string_view MalformedAnswer(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 35\r\n"
           "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  }
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
}

// The header field lines at the start of `bytes`, up to the empty line that ends them, into
// `req`'s headers: each "name: value" line whose name is a token and whose value holds no control
// byte but a tab, its value without the spaces and tabs around it. A line ends in an LF, a CR
// before it taken with it. Stops at the first line of another form, or at the end of `bytes`.
void ReadFieldLines(std::string_view bytes, RawRequest& req) {
  auto token = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  };
  while (true) {
    const size_t eol = bytes.find('\n');
    if (eol == std::string_view::npos) return;
    std::string_view line = bytes.substr(0, eol);
    bytes.remove_prefix(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    for (char ch : name) {
      if (!token(ch)) return;
    }
    for (char ch : value) {
      if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) return;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(name), std::string(value));
  }
}

// A request line, at the start of `bytes`, that the parser refuses or cannot end although its
// method, target and version are of the grammar's forms (RFC 9112 3: method SP request-target SP
// "HTTP/" DIGIT "." DIGIT): a version the parser does not speak (HTTP/1.7, HTTP/9.9, HTTP/0.9),
// or a line ended by a bare LF, which the parser does not take for a line's end although RFC
// 9112 2.2 lets a recipient do so. Such a request is refused, but it is a request: its line is
// known once it has ended.
struct RefusedLine {
  enum Form : uint8_t {
    kNone,   // bytes that are no request line, however they go on
    kTaken,  // a line the parser takes (its version spoken, CRLF ending it or still to come)
    kOpen,   // such a line so far, its end still to come
    kWhole,  // such a line, ended
  };
  Form form = kNone;
  size_t end = 0;        // kWhole: where the line ends, past its LF
  bool bare_lf = false;  // kWhole: a bare LF ends it
  bool spoken = false;   // the parser speaks its version (HTTP/1.0, HTTP/1.1)
};

// What the start of `bytes` is of such a line.
RefusedLine ReadRefusedLine(std::string_view bytes) {
  auto token = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  };
  // The parser's target bytes: any but the control bytes and the space.
  auto target_byte = [](char ch) { return static_cast<unsigned char>(ch) > 0x20 && ch != 0x7f; };
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  RefusedLine line;
  const size_t method_end = bytes.find(' ');
  if (method_end == 0 || method_end == std::string_view::npos) return line;
  const size_t target_end = bytes.find(' ', method_end + 1);
  if (target_end == method_end + 1 || target_end == std::string_view::npos) return line;
  if (!std::all_of(bytes.begin(), bytes.begin() + method_end, token) ||
      !std::all_of(bytes.begin() + method_end + 1, bytes.begin() + target_end, target_byte)) {
    return line;
  }
  const std::string_view version = bytes.substr(target_end + 1);
  if (version.size() < 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7])) {
    return line;
  }
  line.spoken = version[5] == '1' && (version[7] == '0' || version[7] == '1');
  const std::string_view end = version.substr(8, 2);
  if (end.starts_with('\n')) {
    line.bare_lf = true;
  } else if (end != std::string_view("\r\n").substr(0, end.size())) {
    return line;
  } else if (line.spoken) {
    line.form = RefusedLine::kTaken;
    return line;
  }
  line.form = end.size() == 2 || line.bare_lf ? RefusedLine::kWhole : RefusedLine::kOpen;
  if (line.form == RefusedLine::kWhole) line.end = target_end + 1 + 8 + (line.bare_lf ? 1 : 2);
  return line;
}

// The answer to a request that could not be held for lack of memory.
constexpr std::string_view kNoMemoryAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";

// Connection slots are allocated in chunks that never move or go away while the transport lives,
// so an event or an answer naming a slot can always look at it safely.
constexpr uint32_t kChunkBits = 8;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 1u << 14;  // 4M connections

// Epoll tokens other than connections.
constexpr uint64_t kStopToken = ~uint64_t{0};
constexpr uint64_t kReadyToken = ~uint64_t{0} - 1;

// Connection ownership (low bits of Conn::state; the high 32 bits are the slot's generation).
constexpr uint64_t kBusy = 1;     // a thread (or a pending answer) owns the connection
constexpr uint64_t kPending = 2;  // readiness was reported while it was owned

// Answer phases (low 3 bits of Conn::answer; the rest is the request number).
enum : uint64_t {
  kWaiting = 1,     // the handler runs, no answer yet
  kClaimed = 2,     // an answer is being stored
  kGiven = 3,       // answered on the handler's own thread: written after it returns
  kHandedOver = 4,  // answered elsewhere: a serving thread writes it
  kDetached = 5,    // the handler returned without answering
};

bool EqualFold(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

// tchar of the field grammar: the bytes a token (a method, a field name, a coding) is made of.
bool IsTokenChar(unsigned char ch) {
  if ((ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

bool IsBlank(unsigned char ch) { return ch == ' ' || ch == '\t'; }

// A byte that may stand in a quoted string as it is: every one but the control bytes (HTAB
// apart), the quote and the backslash.
bool IsQuotedText(unsigned char ch) {
  return ch == '\t' || (ch >= 0x20 && ch != '"' && ch != '\\' && ch != 0x7f);
}

// A byte that may follow a backslash in a quoted string: every one but the control bytes (HTAB
// apart).
bool IsQuotable(unsigned char ch) { return ch == '\t' || (ch >= 0x20 && ch != 0x7f); }

// Where the quoted string opening at `s[i]` ends (past its closing quote), or npos when it does
// not end in `s` or holds a byte a quoted string may not.
size_t QuotedEnd(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') {
      if (++i == s.size() || !IsQuotable(s[i])) return std::string_view::npos;
    } else if (!IsQuotedText(s[i])) {
      return std::string_view::npos;
    }
  }
  return i < s.size() ? i + 1 : std::string_view::npos;
}

// The one grammar of parameters after a name, for transfer codings (RFC 9110 10.1.4, a value
// after every name) and chunk extensions (RFC 9112 7.1.1, values optional):
//   *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
// read from `s[i]`. Returns where the parameters end (blanks after them that no ';' follows are
// left), or npos when they are malformed; `any` tells whether there was one.
size_t SkipParameters(std::string_view s, size_t i, bool value_required, bool& any) {
  auto blanks = [s](size_t j) {
    while (j < s.size() && IsBlank(s[j])) ++j;
    return j;
  };
  auto token = [s](size_t j) {
    while (j < s.size() && IsTokenChar(s[j])) ++j;
    return j;
  };
  constexpr size_t kBad = std::string_view::npos;
  while (true) {
    size_t j = blanks(i);
    if (j == s.size() || s[j] != ';') return i;
    j = blanks(j + 1);
    size_t end = token(j);
    if (end == j) return kBad;
    any = true;
    j = blanks(end);
    if (j < s.size() && s[j] == '=') {
      j = blanks(j + 1);
      if (j < s.size() && s[j] == '"') {
        end = QuotedEnd(s, j);
        if (end == kBad) return kBad;
      } else {
        end = token(j);
        if (end == j) return kBad;
      }
    } else if (value_required) {
      return kBad;
    }
    i = end;
  }
}

// Whether `codings` is a valid list of transfer codings (each a token with optional parameters;
// empty elements ignored). If so, `ends_in_chunked` tells whether its last coding is chunked,
// without parameters, and the only one of that name. A body is framed as chunked only then: a
// list that a more lenient reader would frame otherwise is refused.
bool ReadCodings(std::string_view codings, bool& ends_in_chunked) {
  size_t i = 0;
  bool chunked_seen = false;
  bool chunked_last = false;
  bool chunked_twice = false;
  while (true) {
    while (i < codings.size() && IsBlank(codings[i])) ++i;
    if (i == codings.size()) {
      ends_in_chunked = chunked_last && !chunked_twice;
      return true;
    }
    if (codings[i] == ',') {
      ++i;
      continue;
    }
    const size_t from = i;
    while (i < codings.size() && IsTokenChar(codings[i])) ++i;
    const std::string_view name = codings.substr(from, i - from);
    if (name.empty()) return false;
    bool parameters = false;
    i = SkipParameters(codings, i, true, parameters);
    if (i == std::string_view::npos) return false;
    while (i < codings.size() && IsBlank(codings[i])) ++i;
    if (i < codings.size() && codings[i] != ',') return false;
    chunked_last = EqualFold(name, "chunked") && !parameters;
    chunked_twice = chunked_twice || (EqualFold(name, "chunked") && chunked_seen);
    chunked_seen = chunked_seen || EqualFold(name, "chunked");
  }
}

// Whether an Expect field value names 100-continue. Expect is a list (RFC 9110 10.1.1):
// #( token [ "=" ( token / quoted-string ) parameters ] ); 100-continue counts as an element of
// its own, whatever the others are (a quoted string may hold a comma).
bool NamesContinue(std::string_view list) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (IsBlank(list[i]) || list[i] == ',')) ++i;
    const size_t from = i;
    while (i < list.size() && IsTokenChar(list[i])) ++i;
    size_t next = i;
    while (next < list.size() && IsBlank(list[next])) ++next;
    if (EqualFold(list.substr(from, i - from), "100-continue") &&
        (next == list.size() || list[next] == ',')) {
      return true;
    }
    // The rest of the element.
    while (i < list.size() && list[i] != ',') {
      if (list[i] != '"') {
        ++i;
      } else if ((i = QuotedEnd(list, i)) == std::string_view::npos) {
        return false;
      }
    }
  }
  return false;
}

constexpr std::string_view kCodingsName = "Transfer-Encoding";

// The length of the field line that starts `s` (its CRLF included) when it is a
// Transfer-Encoding field whose value is an empty list (blanks and commas only) and no folded
// line follows it; else 0. `s` holds the end of the header section.
size_t EmptyCodingsField(std::string_view s) {
  const size_t colon = kCodingsName.size();
  if (s.size() <= colon || s[colon] != ':' || !EqualFold(s.substr(0, colon), kCodingsName)) {
    return 0;
  }
  size_t i = colon + 1;
  while (i < s.size() && (IsBlank(s[i]) || s[i] == ',')) ++i;
  if (i + 2 >= s.size() || s[i] != '\r' || s[i + 1] != '\n' || IsBlank(s[i + 2])) return 0;
  return i + 2;
}

// Reads a chunked body (chunks, the last chunk, the trailer section) as it arrives. Lines (chunk
// lines, the CRLF after chunk data, trailer lines) are read whole: a line that has not arrived
// whole is left to be handed over again with what follows, and is searched for its end only in
// the bytes that are new. Only the grammar's forms pass: every line ends in CRLF; a chunk
// extension is a list of names with optional token or quoted-string values and holds no control
// byte (HTAB apart); trailer fields are checked and dropped. A chunk line, and the whole trailer
// section, may be at most kHeaderLimit bytes long, as a header section.
class ChunkedBody {
 public:
  explicit ChunkedBody(uint64_t limit) : room_(limit) {}

  // Appends the data of the chunks in [p, p + n) to `out`. Returns how many bytes belong to the
  // body: while it goes on (`ec` is need_more then) all of them but the start of a line that has
  // not arrived whole; fewer once it has ended or on an error (body_limit when the chunks' sizes
  // exceed the limit, header_limit when a chunk line or the trailer section exceeds its bound).
  size_t Put(const char* p, size_t n, BodyBuffer& out, beast::error_code& ec) {
    ec = {};
    size_t i = 0;
    while (i < n && state_ != kDone && !ec) {
      if (state_ == kData) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(size_, n - i));
        out.Append(p + i, take);
        i += take;
        size_ -= take;
        if (size_ == 0) state_ = kDataEnd;
        continue;
      }
      if (state_ == kDataEnd) {  // exactly CRLF, judged byte by byte
        if (p[i] != '\r' || (i + 1 < n && p[i + 1] != '\n')) {
          ec = http::error::bad_chunk;
          break;
        }
        if (i + 1 == n) break;
        i += 2;
        state_ = kLine;
        continue;
      }
      const size_t left = n - i;
      const void* lf = std::memchr(p + i + scanned_, '\n', left - scanned_);
      if (lf == nullptr) {
        scanned_ = left;
        if (line_ + left > kHeaderLimit) ec = http::error::header_limit;
        break;
      }
      const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - (p + i)) + 1;
      scanned_ = 0;
      if (line_ + length > kHeaderLimit) {
        ec = http::error::header_limit;
        break;
      }
      if (length < 2 || p[i + length - 2] != '\r') {
        ec = http::error::bad_line_ending;
        break;
      }
      const std::string_view line(p + i, length - 2);
      i += length;
      if (state_ == kLine) {
        ChunkLine(line, ec);
      } else {
        line_ += length;
        TrailerLine(line, ec);
      }
    }
    if (!ec && state_ != kDone) ec = http::error::need_more;
    return i;
  }

  bool done() const { return state_ == kDone; }

 private:
  enum State : uint8_t {
    kLine,     // a chunk line: its size, its extensions
    kData,     // chunk data
    kDataEnd,  // the CRLF after chunk data
    kTrailer,  // a trailer line, or the empty line that ends the body
    kDone,
  };

  void ChunkLine(std::string_view line, beast::error_code& ec) {
    uint64_t size = 0;
    size_t i = 0;
    for (int digit; i < line.size() && (digit = HexDigitValue(line[i])) >= 0; ++i) {
      if (size > (std::numeric_limits<uint64_t>::max() >> 4)) {
        ec = http::error::bad_chunk;
        return;
      }
      size = size << 4 | static_cast<unsigned>(digit);
    }
    if (i == 0) {
      ec = http::error::bad_chunk;
      return;
    }
    bool any = false;
    if (SkipParameters(line, i, false, any) != line.size()) {
      ec = http::error::bad_chunk_extension;
      return;
    }
    if (size == 0) {
      state_ = kTrailer;
      return;
    }
    if (size > room_) {
      ec = http::error::body_limit;
      return;
    }
    room_ -= size;
    size_ = size;
    state_ = kData;
  }

  // field-name ":" field-value, the value of visible bytes, blanks and obs-text; no folding.
  void TrailerLine(std::string_view line, beast::error_code& ec) {
    if (line.empty()) {
      state_ = kDone;
      return;
    }
    size_t i = 0;
    while (i < line.size() && IsTokenChar(line[i])) ++i;
    if (i == 0 || i == line.size() || line[i] != ':') {
      ec = http::error::bad_field;
      return;
    }
    for (++i; i < line.size(); ++i) {
      if (!IsQuotable(line[i])) {
        ec = http::error::bad_value;
        return;
      }
    }
  }

  State state_ = kLine;
  uint64_t size_ = 0;   // kData: what is left of the chunk
  uint64_t room_;       // body bytes the limit still allows
  size_t line_ = 0;     // bytes of the trailer section so far
  size_t scanned_ = 0;  // bytes of the line not yet whole searched for its end already
};

// Reads one request as it arrives, into a RawRequest, without an intermediate header container:
// Beast's parser reads the header section, the body is read here. Each byte is looked at once,
// but for the start of a header line, or of a chunked body's line, that has not arrived whole:
// both take only whole lines and are handed what they left with the bytes that follow. Only the
// header section describes the request. A request whose transfer coding does not end in chunked has
// a body of unknown length and is refused (bad_transfer_encoding), so its body is never read as a
// request of its own.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(RawRequest& out, uint64_t body_limit) : out_(out), chunked_(body_limit) {
    header_limit(kHeaderLimit);
    this->body_limit(body_limit);  // a declared length over it fails with the header
    eager(false);                  // the header alone: the body is read by Put
  }
  unsigned version() const { return version_; }
  bool expects_continue() const { return expect_continue_; }
  // Whether the connection may serve another request as of this request's header section.
  bool keeps_alive_as_of_header() const { return keep_alive_; }
  // The whole request has been read.
  bool done() const { return is_header_done() && (body_ == Body::kNone || body_done_); }
  // The request line has been read (the header section may still be refused, or incomplete).
  bool request_line_known() const { return request_line_known_; }
  // Why the header section was refused, when the parser's own error does not say it well.
  std::string_view refusal() const { return refusal_; }

  // Reads what [p, p + n) holds of the request; returns how many bytes belong to it. `ec` is
  // need_more while the request is incomplete (the bytes not used then are the start of a
  // line, to be handed over again with what follows), body_limit when the body exceeds
  // the limit, or the error that makes the request malformed.
  size_t Put(const char* p, size_t n, beast::error_code& ec) {
    size_t used = 0;
    ec = {};
    if (refused_.form != RefusedLine::kNone) return AwaitRefusedHeader({p, n}, ec);
    if (!is_header_done()) {
      used = put(net::const_buffer(p, n), ec);
      // The parser refuses every Transfer-Encoding field after one that ends in chunked, even one
      // that adds nothing to the list. Such a field is taken here, and the parser goes on after
      // it: it stops at the start of the field it refuses, having seen the byte after its line.
      while (ec == http::error::bad_transfer_encoding && request_line_known_ && !is_header_done()) {
        const std::string_view line(p + used, n - used);
        const size_t field = EmptyCodingsField(line);
        if (field == 0) break;
        // The value without the blanks around it, as the parser gives values.
        std::string_view value = line.substr(0, field - 2).substr(kCodingsName.size() + 1);
        value = value.substr(0, value.find_last_not_of(" \t") + 1);
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        Field(http::field::transfer_encoding, {line.data(), kCodingsName.size()},
              {value.data(), value.size()});
        used += field;
        used += put(net::const_buffer(p + used, n - used), ec);
      }
      // The parser refuses a line of a version it does not speak as soon as it has read the
      // version, and one that a bare LF ends at the byte after the LF; with no byte after it, it
      // waits for more (the bytes then hold an LF).
      if (!request_line_known_ &&
          (ec == http::error::bad_version || (ec == http::error::need_more && HasLineFeed(p, n)))) {
        const RefusedLine line = ReadRefusedLine({p, n});
        if (line.form == RefusedLine::kOpen || line.form == RefusedLine::kWhole) {
          refused_ = line;
          return AwaitRefusedHeader({p, n}, ec);
        }
        // A line that has ended (the parser, waiting for more, would refuse it only once a CRLF
        // pair followed) and is no request line.
        if (line.form == RefusedLine::kNone) ec = http::error::bad_version;
      }
      if (ec || !is_header_done()) return used;
    }
    switch (body_) {
      case Body::kNone:
        break;
      case Body::kLength: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - used));
        out_.body.Append(p + used, take);
        used += take;
        left_ -= take;
        body_done_ = left_ == 0;
        if (!body_done_) ec = http::error::need_more;
        break;
      }
      case Body::kChunked:
        used += chunked_.Put(p + used, n - used, out_.body, ec);
        body_done_ = chunked_.done();
        break;
    }
    return used;
  }

  // Where the next bytes of a length-framed body may be received straight into the body once
  // every byte before them has been read: there, at most `room` bytes (no more than the body
  // still lacks). Null when the request has no such bytes to come.
  char* BodyRoom(size_t& room) {
    if (!is_header_done() || body_ != Body::kLength || body_done_) return nullptr;
    return out_.body.Room(
        static_cast<size_t>(std::min<uint64_t>(left_, std::numeric_limits<size_t>::max())), room);
  }
  // Bytes a length-framed body still lacks.
  uint64_t body_left() const { return left_; }
  // `n` bytes were received into the room BodyRoom gave.
  void BodyReceived(size_t n) {
    out_.body.Commit(n);
    left_ -= n;
    body_done_ = left_ == 0;
  }

 private:
  enum class Body : uint8_t { kNone, kLength, kChunked };

  // Whether [p, p + n), the start of a request whose line the parser has not read, holds an LF.
  // Looks at each byte once, however many times the bytes are handed over.
  bool HasLineFeed(const char* p, size_t n) {
    line_scanned_ = std::min(line_scanned_, n);
    if (std::memchr(p + line_scanned_, '\n', n - line_scanned_) != nullptr) return true;
    line_scanned_ = n;
    return false;
  }

  // A request line of the grammar that the parser refused or could not end (refused_, kOpen or
  // kWhole), at the start of `bytes`, and what follows it: once the line has ended, waits for
  // the header section after it (at most the header limit, in time as well as in bytes, as every
  // header) so that the request is refused knowing its header fields, and is described by them.
  // Then `ec` is bad_version (need_more meanwhile) and no byte is used: the connection ends after
  // the refusal. Each byte after the line is looked at once.
  size_t AwaitRefusedHeader(std::string_view bytes, beast::error_code& ec) {
    if (refused_.form == RefusedLine::kOpen) {
      refused_ = ReadRefusedLine(bytes);
      if (refused_.form != RefusedLine::kOpen && refused_.form != RefusedLine::kWhole) {
        ec = http::error::bad_version;  // no request line after all
        return 0;
      }
      if (refused_.form == RefusedLine::kOpen) {
        ec = bytes.size() < kHeaderLimit ? http::error::need_more : http::error::bad_version;
        return 0;
      }
    }
    if (!request_line_known_) {
      request_line_known_ = true;
      const size_t method_end = bytes.find(' ');
      const size_t target_end = bytes.find(' ', method_end + 1);
      out_.method.assign(bytes.substr(0, method_end));
      out_.target.assign(bytes.substr(method_end + 1, target_end - method_end - 1));
      if (refused_.spoken) refusal_ = "request line ended by a bare LF";
      field_line_ = scanned_ = refused_.end;
    }
    // An empty line (an LF alone, a CR before it taken with it) ends the header section.
    bool ended = false;
    while (scanned_ < bytes.size()) {
      const void* lf = std::memchr(bytes.data() + scanned_, '\n', bytes.size() - scanned_);
      if (lf == nullptr) {
        scanned_ = bytes.size();
        break;
      }
      const size_t at = static_cast<const char*>(lf) - bytes.data();
      scanned_ = at + 1;
      if (at == field_line_ || (at == field_line_ + 1 && bytes[field_line_] == '\r')) {
        ended = true;
        break;
      }
      field_line_ = at + 1;
    }
    if (!ended && bytes.size() < kHeaderLimit) {
      ec = http::error::need_more;
      return 0;
    }
    ReadFieldLines(bytes.substr(refused_.end, scanned_ - refused_.end), out_);
    ec = http::error::bad_version;
    return 0;
  }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
    request_line_known_ = true;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    Field(name, name_string, value);
  }
  void Field(http::field name, beast::string_view name_string, beast::string_view value) {
    if (out_.headers.empty()) out_.headers.reserve(8);
    out_.headers.emplace_back(std::string(name_string.data(), name_string.size()),
                              std::string(value.data(), value.size()));
    if (name == http::field::content_length && !out_.content_length) {
      // A single number; the header's end gives the parser's reading of any other form.
      uint64_t n = 0;
      auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (err == std::errc() && p == value.data() + value.size()) out_.content_length = n;
    } else if (name == http::field::transfer_encoding) {
      // Each field line is a list of its own; joined, they must end in chunked.
      bool ignored = false;
      codings_valid_ = codings_valid_ && ReadCodings({value.data(), value.size()}, ignored);
      if (transfer_encoding_) codings_.append(", ");
      codings_.append(value.data(), value.size());
      transfer_encoding_ = true;
    } else if (name == http::field::host) {
      ++hosts_;
      host_valid_ = host_valid_ && ValidHostField({value.data(), value.size()});
    } else if (name == http::field::expect) {
      expect_continue_ = expect_continue_ || NamesContinue({value.data(), value.size()});
    } else if (name == http::field::connection || name == http::field::proxy_connection) {
      // The parser has checked the list; "close" ends the connection in every version.
      for (const auto& option : http::opt_token_list{value}) {
        close_ = close_ || beast::iequals(option, "close");
      }
    }
  }
  void on_header_impl(beast::error_code& ec) override {
    // RFC 9112 3.2: one Host field of valid form, which HTTP/1.1 requires.
    if (hosts_ > 1 || !host_valid_ || (hosts_ == 0 && version_ >= 11)) {
      refusal_ = hosts_ > 1    ? "more than one Host field"
                 : hosts_ == 0 ? "no Host field"
                               : "invalid Host field";
      ec = http::error::bad_value;
      return;
    }
    if (const char* refusal = TargetRefusal(out_.method, out_.target)) {
      refusal_ = refusal;
      ec = http::error::bad_target;
      return;
    }
    const auto length = content_length();
    bool chunked = false;
    if (transfer_encoding_ &&
        (length || !codings_valid_ || !ReadCodings(codings_, chunked) || !chunked)) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    if (transfer_encoding_) {
      body_ = Body::kChunked;
    } else if (length && *length > 0) {
      body_ = Body::kLength;
      left_ = *length;
      out_.body.Expect(*length);
    }
    if (length) out_.content_length = *length;
    // HTTP/1.0 has no transfer codings: a body framed by one ends the connection after its
    // answer.
    keep_alive_ = keep_alive() && !close_ && !(transfer_encoding_ && version_ < 11);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();  // never called: the body is read by Put
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();  // never called: the body is read by Put
  }
  void on_finish_impl(beast::error_code&) override {}

  RawRequest& out_;
  unsigned version_ = 11;
  bool expect_continue_ = false;
  bool transfer_encoding_ = false;
  bool codings_valid_ = true;  // every Transfer-Encoding field line is a valid list
  std::string codings_;        // every Transfer-Encoding field, joined into one list
  int hosts_ = 0;              // Host fields
  bool host_valid_ = true;     // each of a valid form
  bool request_line_known_ = false;
  size_t line_scanned_ = 0;  // bytes of an unknown request line searched for an LF
  // A request line refused as a whole, and how far the header section after it has been read:
  // the bytes searched for its end, and where the field line searched last starts.
  RefusedLine refused_;
  size_t scanned_ = 0;
  size_t field_line_ = 0;
  std::string_view refusal_;  // a static text
  bool close_ = false;        // "close" is among the Connection field's options
  bool keep_alive_ = true;
  Body body_ = Body::kNone;
  uint64_t left_ = 0;  // Body::kLength: bytes still to come
  bool body_done_ = false;
  ChunkedBody chunked_;
};

// When bytes of a connection's input that waited unread had arrived, noted while they waited
// (Shared::NoteWaiting): every byte before `upto` (an offset in the connection's input) had
// arrived by `at`. Ascending in both. A few notes live in the connection's slot; more take memory
// of their own, which goes back with the connection (Clear), so a request costs no allocation
// unless more than a few requests wait on its connection at once. Guarded by the connection's
// `fd_mu`, but for size(), which may be read without it.
class ArrivalNotes {
 public:
  struct Note {
    uint64_t upto = 0;
    std::chrono::steady_clock::time_point at{};
  };
  // A note for every request that waits, up to as many as the input buffer holds at its largest
  // (a request takes at least 16 bytes: "A / HTTP/1.0", CRLF, CRLF); the notes then take about
  // the memory that buffer does. Past that the last note takes in what follows it, whose
  // requests are then timed from the arrival of the newest of their bytes that waited.
  static constexpr size_t kMax = kInputLimit / 16;

  size_t size() const { return size_.load(std::memory_order_acquire); }
  const Note& last() const { return data()[head_ + size_.load(std::memory_order_relaxed) - 1]; }

  // Adds `note`, later than every note kept in both.
  void Add(const Note& note) {
    const size_t n = size_.load(std::memory_order_relaxed);
    if (head_ + n == cap_ && !MakeRoom(n)) {
      data()[head_ + n - 1] = note;  // the last note takes in what follows it
      return;
    }
    data()[head_ + n] = note;
    size_.store(n + 1, std::memory_order_release);
  }

  // Drops the notes of input before offset `first`; returns the note of the byte at `first`, or
  // nullptr when none was noted.
  const Note* Of(uint64_t first) {
    size_t n = size_.load(std::memory_order_relaxed);
    const Note* d = data();
    while (n > 0 && d[head_].upto <= first) {
      ++head_;
      --n;
    }
    size_.store(n, std::memory_order_release);
    if (n > 0) return &d[head_];
    head_ = 0;
    if (cap_ > kKeptWhenEmpty) Clear();
    return nullptr;
  }

  // Drops every note and gives their memory back.
  void Clear() {
    size_.store(0, std::memory_order_relaxed);
    head_ = 0;
    more_.reset();
    cap_ = kInline;
  }

 private:
  static constexpr size_t kInline = 4;
  // Memory for more notes than this goes back once none is left; less stays with the connection.
  static constexpr size_t kKeptWhenEmpty = 256;

  Note* data() { return more_ ? more_.get() : inline_.data(); }
  const Note* data() const { return more_ ? more_.get() : inline_.data(); }

  // Room for one more of the `n` notes after head_: the notes moved to the front when that frees
  // enough, else into memory twice as large. False at kMax, or without memory for more.
  bool MakeRoom(size_t n) {
    if (head_ > 0 && head_ >= cap_ / 2) {
      std::copy(data() + head_, data() + head_ + n, data());
      head_ = 0;
      return true;
    }
    if (cap_ >= kMax) {
      if (head_ == 0) return false;
      std::copy(data() + head_, data() + head_ + n, data());
      head_ = 0;
      return true;
    }
    const size_t cap = std::min(cap_ * 2, kMax);
    std::unique_ptr<Note[]> grown(new (std::nothrow) Note[cap]);
    if (!grown) return false;
    std::copy(data() + head_, data() + head_ + n, grown.get());
    more_ = std::move(grown);
    cap_ = cap;
    head_ = 0;
    return true;
  }

  std::array<Note, kInline> inline_{};
  std::unique_ptr<Note[]> more_;  // when more than kInline are kept
  size_t cap_ = kInline;
  size_t head_ = 0;  // the first note kept
  std::atomic<size_t> size_{0};
};

}  // namespace

namespace transport_detail {

struct Lane;

struct Conn {
  uint32_t index = 0;
  Lane* lane = nullptr;  // set while a connection occupies the slot
  // generation << 32 | kBusy | kPending. A new slot is busy until its first connection arrives.
  std::atomic<uint64_t> state{kBusy};
  // request number << 3 | answer phase.
  std::atomic<uint64_t> answer{0};
  // Guards `fd` between its owner closing it and Close() shutting every connection down, and
  // `waiting` below.
  std::mutex fd_mu;
  int fd = -1;

  // Bytes read from the socket on this connection so far; written by the owner alone, read
  // by threads that note bytes waiting behind it (Shared::NoteWaiting).
  std::atomic<uint64_t> read_total{0};
  // The wall clock's distance from the steady clock (WallOffset) at a moment the socket held
  // nothing: its accept, then each read that left it empty. Every byte that waits in it arrived
  // later, so a step of the wall clock while it waited is bounded by the distance's growth since
  // (see ReceiveStamped). Written by the owner alone; read by threads that note bytes waiting.
  std::atomic<int64_t> empty_offset{0};
  // When input that waited unread behind a running request, or behind an answer the client has
  // not taken, had arrived. GUARDED_BY(fd_mu); emptied when the connection ends.
  ArrivalNotes waiting;

  // Written by the owner, read by the reaper, which cuts a connection that overstays its phase.
  std::atomic<uint8_t> phase{kUnwatched};
  std::atomic<int64_t> since{0};        // NowMs() when the phase began
  std::atomic<int64_t> progress_at{0};  // NowMs() of the last byte moved (kBody, kAnswer)
  std::atomic<uint64_t> moved{0};       // bytes moved in the phase (kBody, kAnswer)
  std::atomic<int64_t> queued{0};       // kAnswer: bytes the socket held unsent when it began
  // The reaper's own view of a kAnswer phase: what the client has taken, and since when.
  int64_t taken_since = -1;  // the phase (its `since`) the two below belong to
  int64_t taken = 0;
  int64_t taken_at = 0;

  // The rest belongs to whoever owns the connection (kBusy).
  std::string remote;
  std::unique_ptr<char[]> buf;  // received bytes; [begin, end) not parsed yet
  size_t cap = 0;
  size_t begin = 0;
  size_t end = 0;
  bool drained = false;  // the last read emptied the socket
  bool unseen = false;   // bytes in [begin, end) arrived since the parser last asked for more
  std::shared_ptr<RawRequest> req;
  // When the bytes of the last read into `buf` reached this host (ReadStamped; owner only).
  std::chrono::steady_clock::time_point arrived{};
  std::optional<RequestParser> parser;
  bool continue_sent = false;
  bool interim = false;      // `out` holds an interim answer: the request's body follows it
  bool close_after = false;  // the request was refused or malformed: the connection ends
  bool keep_alive = true;
  bool lingering = false;
  unsigned version = 11;
  uint64_t request_no = 0;
  RawResponse response;  // stored by whoever claimed the answer
  std::string out;       // answer bytes the client has not taken yet
  std::string out_body;  // a large answer's body, sent after `out` from where it was built
  size_t out_at = 0;     // how much of `out`, then `out_body`, is sent
  size_t out_head = 0;   // how much of `out` is the answer's status line and header
  // The answer in `out` is settled with it once it is sent or the connection ends (RawResponse).
  std::function<void(uint64_t, bool)> settled;

  // What ends the context of the request whose handler runs (Answer::CancelOnClose), called
  // when the client goes first.
  std::mutex gone_mu;
  Context::CancelFunc gone;  // GUARDED_BY(gone_mu)
  // The request whose handler runs: its number << 1, and 1 once its client went (0: none).
  // Set by the handler's thread alone; changed by others only under `gone_mu`.
  std::atomic<uint64_t> gone_request{0};
  std::atomic<uint64_t> gone_gen{0};  // the connection generation of that request
  // The connection generation, plus one, whose client ended its input (0: none). GUARDED_BY
  // (gone_mu) for writing; read by the owner.
  std::atomic<uint64_t> ended{0};

  // The client of connection generation `gen` went or ended its input (any generation when
  // nullopt): ends the running request's context, or marks it to end as soon as it is given.
  // With `gen`, also remembered for the requests still to come (see RunHandler).
  void ClientGone(std::optional<uint64_t> gen) {
    Context::CancelFunc cancel;
    {
      std::lock_guard lock(gone_mu);
      // Generations only grow: a late event of an earlier connection of the slot changes nothing.
      if (gen && *gen + 1 > ended.load()) ended.store(*gen + 1);
      const uint64_t r = gone_request.load();
      if (r == 0 || (r & 1) || (gen && *gen != gone_gen.load())) return;
      // Fails only when the handler ended meanwhile.
      uint64_t expected = r;
      if (!gone_request.compare_exchange_strong(expected, r | 1)) return;
      cancel = std::move(gone);
      gone = nullptr;
    }
    if (cancel) cancel();
  }

  void Enter(uint8_t p, int64_t now) {
    since.store(now, std::memory_order_relaxed);
    progress_at.store(now, std::memory_order_relaxed);
    moved.store(0, std::memory_order_relaxed);
    phase.store(p, std::memory_order_release);
  }
  void Progress(size_t n) {
    moved.store(moved.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    progress_at.store(NowMs(), std::memory_order_relaxed);
  }
};

namespace {
// The connection whose handler runs on this thread, if any.
thread_local Conn* tl_serving = nullptr;
// This thread's spare input buffer: a connection waiting with nothing unparsed gives its buffer
// back, the next connection to read takes it, so waiting connections hold no buffer.
thread_local std::unique_ptr<char[]> tl_spare;
}  // namespace

// One set of connections waited for together, with its own serving threads: normally one, more
// while a handler of the lane blocks (see the watchdog).
struct Lane {
  // Work waiting for a serving thread of the lane: a connection that an event named, or one
  // whose answer was handed over (see Answer).
  struct Work {
    uint64_t token = 0;           // generation << 32 | slot, when an event named it
    Conn* handed_over = nullptr;  // else: the connection whose answer is to be written
  };

  int epfd = -1;
  int ready_fd = -1;                 // wakes a waiting thread for queued work (semaphore)
  std::atomic<int> idle{0};          // threads waiting for the lane's connections
  std::atomic<uint64_t> handled{0};  // handlers that returned
  std::mutex queue_mu;
  // GUARDED_BY(queue_mu): handed-over answers, and the events a thread took from the poller
  // beyond the one it serves first (one wait fetches many, so that a busy lane makes few).
  std::deque<Work> queue;
  std::atomic<size_t> queued{0};  // queue.size(), read without the lock
  struct Thread {
    pid_t tid = 0;  // the thread's id, for its /proc stat file
    // NowMs() when the thread took the connection it holds; -1 while it holds none.
    std::atomic<int64_t> serving_since{-1};
    // Waits for the standard-output writer (room, or its lock): not blocked on a handler's behalf.
    std::atomic<bool> waiting_output{false};
    // The watchdog's own: the serving_since of the connection it first saw the thread hold
    // long, and the thread's processor time then (see Shared::AllHeld).
    int64_t seen_since = -1;
    int64_t seen_ran = 0;
  };
  std::mutex threads_mu;
  std::vector<Thread*> threads;  // GUARDED_BY(threads_mu): the lane's serving threads
};

// Whether thread `tid` of this process waits for something other than a processor (its state is
// not "R"); unknown counts as not blocked. The thread's /proc stat file is opened for each look
// and closed at once, so a serving thread holds no descriptor beyond its connection's socket;
// when the process has no descriptor left, the thread is judged by how long it has served.
bool Blocked(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* paren = std::strrchr(buf, ')');  // the name may hold spaces and parentheses
  return paren != nullptr && paren[1] == ' ' && paren[2] != 0 && paren[2] != 'R';
}

// The processor time thread `tid` of this process has had, in nanoseconds (the first number of
// its /proc schedstat file, opened for the look and closed at once); -1 when it cannot be read.
int64_t RunTime(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[96];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  int64_t ran = -1;
  if (n <= 0 || std::from_chars(buf, buf + n, ran).ec != std::errc()) return -1;
  return ran;
}

struct Shared : std::enable_shared_from_this<Shared> {
  // kInterim: an interim answer is in `out`, to be sent before reading on.
  enum class Outcome { kRequest, kNeedMore, kInterim, kMalformed, kClose };

  Shared(uint64_t limit, std::chrono::milliseconds idle_expiry, int lane_count)
      : body_limit(limit), expiry(idle_expiry) {
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ok = stop_fd >= 0;
    for (int i = 0; i < lane_count && ok; ++i) {
      auto lane = std::make_unique<Lane>();
      lane->epfd = ::epoll_create1(EPOLL_CLOEXEC);
      lane->ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
      epoll_event ev{};
      ev.events = EPOLLIN;  // level-triggered: every serving thread sees the stop
      ev.data.u64 = kStopToken;
      ok = lane->epfd >= 0 && lane->ready_fd >= 0 &&
           ::epoll_ctl(lane->epfd, EPOLL_CTL_ADD, stop_fd, &ev) == 0;
      ev.data.u64 = kReadyToken;  // one wake-up per queued connection
      ok = ok && ::epoll_ctl(lane->epfd, EPOLL_CTL_ADD, lane->ready_fd, &ev) == 0;
      lanes.push_back(std::move(lane));
    }
  }

  ~Shared() {
    for (uint32_t i = 0; i < Published(); ++i) {
      Conn& c = Slot(i);
      if (c.fd >= 0) ::close(c.fd);
    }
    for (auto& lane : lanes) {
      for (int fd : {lane->epfd, lane->ready_fd}) {
        if (fd >= 0) ::close(fd);
      }
    }
    if (stop_fd >= 0) ::close(stop_fd);
  }

  Conn& Slot(uint32_t index) const {
    return chunks[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSize - 1)];
  }

  // --- accepting -------------------------------------------------------------------------------

  void AddConn(int fd, std::string remote) {
    Conn* c = nullptr;
    {
      std::lock_guard lock(mu);
      if (!free_slots.empty()) {
        c = &Slot(free_slots.back());
        free_slots.pop_back();
      } else if (const uint32_t index = published.load(std::memory_order_relaxed);
                 index < kMaxChunks * kChunkSize) {
        if ((index & (kChunkSize - 1)) == 0) {
          owned.push_back(std::make_unique<Conn[]>(kChunkSize));
          Conn* chunk = owned.back().get();
          for (uint32_t i = 0; i < kChunkSize; ++i) chunk[i].index = index + i;
          chunks[index >> kChunkBits].store(chunk, std::memory_order_release);
        }
        published.store(index + 1, std::memory_order_release);
        c = &Slot(index);
      }
    }
    if (c == nullptr) {
      ::close(fd);
      return;
    }
    c->Enter(kHeader, NowMs());  // a new connection's first request
    {
      std::lock_guard lock(c->fd_mu);
      c->fd = fd;
      c->read_total.store(0, std::memory_order_relaxed);
      c->empty_offset.store(WallOffsetNow(), std::memory_order_relaxed);
    }
    c->remote = std::move(remote);
    c->drained = false;
    c->close_after = false;
    c->lingering = false;
    c->lane = live[next_lane++ % live.size()];
    const uint64_t gen = c->state.load(std::memory_order_relaxed) >> 32;
    c->state.store(gen << 32);  // idle
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (gen << 32) | c->index;
    if (::epoll_ctl(c->lane->epfd, EPOLL_CTL_ADD, fd, &ev) != 0 || closed.load()) {
      if (Acquire(ev.data.u64)) CloseConn(*c);
    }
  }

  // --- serving threads -------------------------------------------------------------------------

  // False when no thread could be started (then named on standard error, once).
  bool Spawn(Lane& lane, const std::shared_ptr<const RequestHandler>& handler) {
    if (closed.load()) return false;
    lane.idle.fetch_add(1);
    if (StartThreadOrReport(
            "http-serve",
            [self = shared_from_this(), &lane, handler] { self->Loop(lane, handler); },
            "fewer connections are served at once: a lane without a thread takes none, and one "
            "whose threads are all held serves the next when one of them is free")) {
      return true;
    }
    lane.idle.fetch_sub(1);
    return false;
  }

  void Loop(Lane& lane, const std::shared_ptr<const RequestHandler>& handler) {
    Lane::Thread self;
    self.tid = ::gettid();
    logger::SetOutputWaitFlag(&self.waiting_output);
    {
      std::lock_guard lock(lane.threads_mu);
      lane.threads.push_back(&self);
    }
    struct Leave {
      Lane& lane;
      Lane::Thread* self;
      ~Leave() {
        std::lock_guard lock(lane.threads_mu);
        std::erase(lane.threads, self);
      }
    } leave{lane, &self};
    struct Unmark {
      ~Unmark() { logger::SetOutputWaitFlag(nullptr); }
    } unmark;
    const int timeout_ms = static_cast<int>(std::max<int64_t>(expiry.count(), 1));
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    while (true) {
      Lane::Work work;
      if (!TakeWork(lane, work)) {
        const int n = ::epoll_wait(lane.epfd, events, kBatch, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
          // Idle for the expiry: end unless this is the lane's last waiting thread.
          int i = lane.idle.load();
          while (i > 1) {
            if (lane.idle.compare_exchange_weak(i, i - 1)) return;
          }
          continue;
        }
        bool stop = n < 0;
        int first = -1;
        std::array<Lane::Work, kBatch> more;
        int extra = 0;
        for (int i = 0; i < n && !stop; ++i) {
          const uint64_t token = events[i].data.u64;
          if (token == kStopToken) {
            stop = true;
          } else if (token == kReadyToken) {
            uint64_t count = 0;  // one wake-up taken; the work itself is queued
            (void)!::read(lane.ready_fd, &count, sizeof count);
          } else {
            if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ClientGone(token);
            if (first < 0) {
              first = i;
            } else {
              more[extra++].token = token;
            }
          }
        }
        if (stop) {
          lane.idle.fetch_sub(1);
          Sweep();
          return;
        }
        if (extra > 0) Queue(lane, more.data(), extra);
        if (first < 0) continue;
        work.token = events[first].data.u64;
      }
      Conn* c = nullptr;
      const bool handed_over = work.handed_over != nullptr;
      if (handed_over) {
        c = work.handed_over;
      } else {
        bool owned = false;
        c = Acquire(work.token, &owned);
        if (c != nullptr) c->drained = false;  // readiness was reported: read again
        if (owned) NoteWaiting(work.token);
      }
      if (c == nullptr) continue;
      if (lane.idle.fetch_sub(1) == 1 && watchdog_asleep.load()) {
        // Nobody waits for this lane now: the watchdog adds a thread if this lasts.
        WakeWatchdog();
      }
      self.serving_since.store(NowMs(), std::memory_order_relaxed);
      Drive(*c, *handler, handed_over);
      self.serving_since.store(-1, std::memory_order_relaxed);
      lane.idle.fetch_add(1);
    }
  }

  // Takes the oldest queued work of the lane; false when there is none.
  static bool TakeWork(Lane& lane, Lane::Work& work) {
    if (lane.queued.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(lane.queue_mu);
    if (lane.queue.empty()) return false;
    work = lane.queue.front();
    lane.queue.pop_front();
    lane.queued.store(lane.queue.size(), std::memory_order_release);
    return true;
  }

  // Queues events for any serving thread of the lane; one waiting for events is woken.
  static void Queue(Lane& lane, const Lane::Work* work, int n) {
    {
      std::lock_guard lock(lane.queue_mu);
      lane.queue.insert(lane.queue.end(), work, work + n);
      lane.queued.store(lane.queue.size(), std::memory_order_release);
    }
    // This thread counts itself idle until it takes its own first event.
    if (lane.idle.load() > 1) {
      const uint64_t one = 1;
      (void)!::write(lane.ready_fd, &one, sizeof one);
    }
  }

  // Adds a serving thread to every lane that has had no waiting thread and no handler ending
  // for a whole tick while some of its connections are ready and all of its threads are held:
  // blocked (in handlers waiting for a database, or writing to slow readers) or serving one
  // connection for kHeldTicks while running on a processor (a handler computing for long); the
  // lane's other connections must not wait for them. Threads that merely wait for a processor
  // get no company (see AllHeld).
  // Sleeps while no lane is starved.
  void Watchdog(std::shared_ptr<const RequestHandler> handler) {
    // Long enough that threads briefly queued on a shared lock (every thread appends to the one
    // standard-output buffer) are not taken for blocked ones; short against a stalled database.
    constexpr auto kTick = std::chrono::milliseconds(10);
    constexpr int kQuietTicks = 20;  // ticks without starvation before sleeping
    constexpr int kHeldTicks = 2;    // a thread serving one connection this long is held,
    constexpr auto kComputing = kTick / 2;  // when it has used this much of a processor on it
    constexpr uint64_t kNone = ~uint64_t{0};
    std::vector<uint64_t> seen(live.size(), kNone);
    int quiet = 0;
    std::unique_lock lock(watchdog_mu);
    while (!closed.load()) {
      bool starved = false;
      for (size_t i = 0; i < live.size(); ++i) {
        Lane& lane = *live[i];
        if (lane.idle.load() > 0) {
          seen[i] = kNone;
          continue;
        }
        starved = true;
        const uint64_t episode = lane.handled.load(std::memory_order_relaxed);
        if (episode == seen[i]) {
          pollfd p{lane.epfd, POLLIN, 0};  // readiness waiting to be taken, without taking it
          const bool waiting = lane.queued.load() > 0 || ::poll(&p, 1, 0) > 0;
          if (waiting && AllHeld(lane, NowMs() - kHeldTicks * kTick.count(), kComputing)) {
            Spawn(lane, handler);
            seen[i] = kNone;
          }
        } else {
          seen[i] = episode;
        }
      }
      quiet = starved ? 0 : quiet + 1;
      if (quiet < kQuietTicks) {
        watchdog_cv.wait_for(lock, kTick);
        continue;
      }
      watchdog_asleep.store(true);
      // A lane starved after the scan above has seen the flag and will wake this thread.
      bool any = false;
      for (Lane* lane : live) any = any || lane->idle.load() == 0;
      if (!any) watchdog_cv.wait(lock, [this] { return !watchdog_asleep.load() || closed.load(); });
      watchdog_asleep.store(false);
      quiet = 0;
    }
  }

  // Cuts connections that overstay their phase (ConnLimits) by shutting their sockets down: that
  // wakes whoever waits for them, and the connection then ends as if the client had gone.
  void Reaper() {
    const ConnLimits l = limits;
    const auto shortest = std::min({l.header, l.stall, l.rate_after, l.idle, l.linger});
    const auto tick = std::clamp<std::chrono::milliseconds>(
        shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
    std::unique_lock lock(reaper_mu);
    while (!closed.load()) {
      reaper_cv.wait_for(lock, tick);
      const int64_t now = NowMs();
      const uint32_t n = Published();
      for (uint32_t i = 0; i < n && !closed.load(); ++i) {
        Conn& c = Slot(i);
        const uint8_t phase = c.phase.load(std::memory_order_acquire);
        if (phase == kUnwatched) continue;
        const int64_t since = c.since.load(std::memory_order_relaxed);
        if (phase != kAnswer && !Overdue(c, phase, since, now, l)) continue;
        std::lock_guard fd_lock(c.fd_mu);
        // Still the same connection in the same phase.
        if (c.fd < 0 || c.phase.load() != phase || c.since.load() != since) continue;
        if (phase == kAnswer && !AnswerOverdue(c, since, now, l)) continue;
        ::shutdown(c.fd, SHUT_RDWR);
      }
    }
  }

  // An answer's progress is what the client has taken: the bytes sent in the phase, less those
  // still in the socket (the socket's buffer may hold megabytes, so sending alone says little).
  static bool AnswerOverdue(Conn& c, int64_t since, int64_t now, const ConnLimits& l) {
    int left = 0;
    if (::ioctl(c.fd, SIOCOUTQ, &left) != 0) left = 0;
    const int64_t taken = static_cast<int64_t>(c.moved.load(std::memory_order_relaxed)) +
                          c.queued.load(std::memory_order_relaxed) - left;
    if (c.taken_since != since) {
      c.taken_since = since;
      c.taken = 0;
      c.taken_at = since;
    }
    if (taken > c.taken) {
      c.taken = taken;
      c.taken_at = now;
    }
    const int64_t age = now - since;
    if (now - c.taken_at >= l.stall.count()) return true;
    return age >= l.rate_after.count() &&
           static_cast<uint64_t>(c.taken) * 1000 < l.min_rate * static_cast<uint64_t>(age);
  }

  static bool Overdue(const Conn& c, uint8_t phase, int64_t since, int64_t now,
                      const ConnLimits& l) {
    const int64_t age = now - since;
    switch (phase) {
      case kHeader:
        return age >= l.header.count();
      case kIdle:
        return age >= l.idle.count();
      case kLinger:
        return age >= l.linger.count();
      case kBody:
        if (now - c.progress_at.load(std::memory_order_relaxed) >= l.stall.count()) return true;
        return age >= l.rate_after.count() && c.moved.load(std::memory_order_relaxed) * 1000 <
                                                  l.min_rate * static_cast<uint64_t>(age);
      default:
        return false;
    }
  }

  // Every thread of the lane holds a connection and is held by it: blocked, or computing on it,
  // that is serving it since `held_since` and having used `computing` of processor time on it
  // since the watchdog first saw that (so a thread is judged held a look after that at the
  // earliest). A thread that has served one connection long without running, because it waits
  // for a processor (the machine is busy), is not held: another thread would wait for one as
  // well, and a lane that got one for every such wait would keep more threads than processors
  // (they end only when idle), which then wait for each other. Waiting for the standard-output
  // writer (for room, or for its lock) holds no thread either. When the process has no descriptor
  // left to read the thread's state, a thread is held by how long it has served.
  static bool AllHeld(Lane& lane, int64_t held_since, std::chrono::nanoseconds computing) {
    std::lock_guard lock(lane.threads_mu);
    bool held = lane.idle.load() == 0;
    for (Lane::Thread* t : lane.threads) {
      const int64_t since = t->serving_since.load(std::memory_order_relaxed);
      if (since < 0 || t->waiting_output.load(std::memory_order_relaxed)) {
        held = false;
      } else if (Blocked(t->tid)) {
        // Held, however long it has served.
      } else if (since > held_since) {
        held = false;
      } else if (const int64_t ran = RunTime(t->tid); ran >= 0) {
        // Every thread is looked at, so that each has its first look taken.
        if (std::exchange(t->seen_since, since) != since) {
          t->seen_ran = ran;
          held = false;
        } else if (ran - t->seen_ran < computing.count()) {
          held = false;
        }
      }
    }
    return held;
  }

  void WakeWatchdog() {
    {
      std::lock_guard lock(watchdog_mu);
      watchdog_asleep.store(false);
    }
    watchdog_cv.notify_one();
  }

  // The client closed (or reset) the connection: a handler still running for it gets its
  // request's context ended, so it can stop at its next look.
  void ClientGone(uint64_t token) {
    const uint32_t index = static_cast<uint32_t>(token);
    if (index < Published()) Slot(index).ClientGone(token >> 32);
  }

  // See Answer::CancelOnClose.
  static void CancelOnClose(Conn& c, uint64_t no, Context::CancelFunc cancel) {
    {
      std::lock_guard lock(c.gone_mu);
      if (c.gone_request.load() == no << 1) {
        c.gone = std::move(cancel);
        return;
      }
    }
    cancel();  // the handler has returned, or the client has gone already
  }

  // Takes ownership of the connection an event names; false when it is gone or owned (then the
  // owner is told to look again, and `*owned` is set).
  Conn* Acquire(uint64_t token, bool* owned = nullptr) {
    const uint32_t index = static_cast<uint32_t>(token);
    const uint64_t gen = token >> 32;
    if (index >= Published()) return nullptr;
    Conn& c = Slot(index);
    uint64_t s = c.state.load();
    while (true) {
      if ((s >> 32) != gen) return nullptr;
      if (s & kBusy) {
        if (owned != nullptr) *owned = true;
        if (s & kPending) return nullptr;
        if (c.state.compare_exchange_weak(s, s | kPending)) return nullptr;
        continue;
      }
      if (c.state.compare_exchange_weak(s, s | kBusy)) return &c;
    }
  }

  // Notes when the input waiting unread on the connection an event names arrived, while its
  // owner cannot read it (it runs a request's handler, as a rule). The kernel joins segments
  // that wait together and keeps the newest one's stamp, so a request sent behind a running one
  // and then followed by another would be read with the later one's stamp: noted as it comes, it
  // keeps its own. Every byte before the offset noted had arrived by the stamp noted: the bytes
  // taken meanwhile by the owner only make the offset come out lower, and bytes arriving meanwhile
  // only make the stamp later.
  //
  // The generation check spares a look at a later connection of the slot for an event of an
  // earlier one; no test can force a wrong time without it: a note made so would still be true of
  // that connection's own bytes and stamp (its owner's count of bytes read is read under the same
  // lock that gave it the socket), so it would time no request wrongly.
  //
  // An owner that reads the connection (its header, body, next request, or what it discards)
  // takes what comes itself, within a read or two: a look then would only cost a system call and
  // the socket's lock while a body streams in, for every segment that wakes a thread. Read after
  // the event's mark on the connection's state (Acquire), against RunHandler's store of the phase
  // and read of that mark: either this look sees the handler's phase, or the owner sees the mark
  // and looks itself.
  void NoteWaiting(uint64_t token) {
    Conn& c = Slot(static_cast<uint32_t>(token));
    if (OwnerReads(c.phase.load())) return;
    std::lock_guard lock(c.fd_mu);
    if (c.fd < 0 || (c.state.load() >> 32) != (token >> 32)) return;
    NoteInput(c);
  }

  // Whether an owner in phase `phase` reads what comes on its connection.
  static bool OwnerReads(uint8_t phase) {
    return phase == kHeader || phase == kBody || phase == kIdle || phase == kLinger;
  }

  // NoteWaiting's look at the socket; `c.fd_mu` is held.
  static void NoteInput(Conn& c) {
    const uint64_t read = c.read_total.load(std::memory_order_acquire);
    std::chrono::steady_clock::time_point at;
    const ssize_t n = PeekStamped(c.fd, c.empty_offset.load(std::memory_order_relaxed), &at);
    if (n <= 0) return;
    const ArrivalNotes::Note noted{.upto = read + static_cast<uint64_t>(n), .at = at};
    if (c.waiting.size() > 0) {
      if (c.waiting.last().upto >= noted.upto) return;  // nothing new
      if (c.waiting.last().at > noted.at) return;       // reordered: not tighter
    }
    c.waiting.Add(noted);
  }

  // When the request starting at offset `first` of the connection's input had arrived, by what
  // was noted while it waited (NoteWaiting); notes of earlier input are dropped. `read` (the
  // stamp of the read that took its first bytes) when nothing earlier was noted.
  static std::chrono::steady_clock::time_point ArrivalOf(
      Conn& c, uint64_t first, std::chrono::steady_clock::time_point read) {
    if (c.waiting.size() == 0) return read;
    std::lock_guard lock(c.fd_mu);
    const ArrivalNotes::Note* noted = c.waiting.Of(first);
    return noted != nullptr ? std::min(read, noted->at) : read;
  }

  // Gives the connection back; false when readiness was reported meanwhile (keep serving).
  bool Release(Conn& c) {
    uint64_t s = c.state.load();
    while (true) {
      if (s & kPending) {
        if (c.state.compare_exchange_weak(s, s & ~kPending)) return false;
        continue;
      }
      if (c.state.compare_exchange_weak(s, s & ~kBusy)) break;
    }
    if (closed.load()) {
      // Close() may have swept before this release: close it here.
      if (Acquire(((s >> 32) << 32) | c.index)) CloseConn(c);
    }
    return true;
  }

  // Slots below this are allocated and safe to look at.
  uint32_t Published() const { return published.load(std::memory_order_acquire); }

  // Serves the connection until it waits for the client, closes, or its answer is left to
  // another thread.
  void Drive(Conn& c, const RequestHandler& handler, bool handed_over) {
    if (handed_over && !WriteAnswer(c)) return;
    while (true) {
      if (closed.load()) return CloseConn(c);
      if (c.out_at < OutSize(c) && !Send(c)) return;
      if (c.lingering) return Drain(c);
      Outcome read;
      try {
        read = ReadRequest(c);
      } catch (const std::bad_alloc&) {
        // No memory left for what the request sent (its body, as a rule): that request fails,
        // the process serves on.
        read = RefuseForMemory(c);
      }
      switch (read) {
        case Outcome::kClose:
          return CloseConn(c);
        case Outcome::kMalformed:
          // The answer is in `out`; then the connection lingers and closes.
          c.keep_alive = false;
          c.close_after = true;
          c.parser.reset();
          c.req.reset();
          c.begin = c.end = 0;
          if (!Send(c)) return;
          continue;
        case Outcome::kInterim:
          continue;
        case Outcome::kNeedMore:
          if (!c.parser && c.begin == c.end) DropBuffer(c);
          if (Release(c)) return;
          c.drained = false;
          continue;
        case Outcome::kRequest:
          if (!RunHandler(c, handler)) return;
          if (!WriteAnswer(c)) return;
      }
    }
  }

  // Parses what has arrived, reading more while the socket has any. The parser is handed bytes
  // only when new ones have come since it last asked for more.
  Outcome ReadRequest(Conn& c) {
    while (true) {
      if (c.begin < c.end && c.unseen && !c.parser && !SkipEmptyLines(c)) c.unseen = false;
      if (c.begin < c.end && c.unseen) {
        if (!c.parser) StartRequest(c);
        beast::error_code ec;
        const size_t used = c.parser->Put(c.buf.get() + c.begin, c.end - c.begin, ec);
        c.begin += used;
        if (c.begin == c.end) c.begin = c.end = 0;
        if (ec == http::error::body_limit) {
          // Refused unread: the rest of the body ends the connection.
          c.req->body_too_large = true;
          c.close_after = true;
          return Outcome::kRequest;
        }
        if (ec && ec != http::error::need_more) return Refuse(c, ec);
        // What is left belongs to the next request, which has not seen it.
        if (c.parser->done()) return Outcome::kRequest;
        c.unseen = false;
        if (c.parser->is_header_done() && c.phase.load(std::memory_order_relaxed) == kHeader) {
          c.Enter(kBody, NowMs());
        }
      }
      if (c.parser && c.parser->is_header_done() && c.parser->expects_continue() &&
          !c.continue_sent && c.parser->version() >= 11) {
        // Written as answers are (Send): a client that does not take it holds no thread.
        c.continue_sent = true;
        c.interim = true;
        c.out.assign("HTTP/1.1 100 Continue\r\n\r\n");
        c.out_at = 0;
        return Outcome::kInterim;
      }
      // A short read emptied the socket; but once the client has ended its input, reading on
      // finds that end, and the connection closes at once instead of waiting for a request that
      // can never be completed.
      if (c.drained && !InputEnded(c)) return Outcome::kNeedMore;
      // The rest of a length-framed body goes from the socket straight into the body, with no
      // copy through the input buffer. Reads stay as large as those of the input buffer: larger
      // ones would empty the socket faster than a client fills it, and the thread would wait
      // for it far more often.
      // When the room takes the rest of the body, the same read goes on into the input buffer:
      // a short read then shows the socket emptied (no read after the answer only to learn
      // that), and what follows the body is kept there for the next request.
      size_t body_room = 0;
      if (char* at = c.begin == c.end && c.parser ? c.parser->BodyRoom(body_room) : nullptr) {
        body_room = std::min(body_room, kReadSize);
        iovec parts[2] = {{at, body_room}, {nullptr, 0}};
        if (body_room == c.parser->body_left() && Reserve(c)) {
          parts[1] = {c.buf.get() + c.end, c.cap - c.end};
        }
        std::chrono::steady_clock::time_point arrived;
        int64_t offset = 0;
        const ssize_t n =
            ReadStamped(c.fd, parts, parts[1].iov_len > 0 ? 2 : 1,
                        c.empty_offset.load(std::memory_order_relaxed), &offset, &arrived);
        if (n > 0) {
          CountRead(c, static_cast<size_t>(n));
          const size_t body = std::min(static_cast<size_t>(n), body_room);
          c.parser->BodyReceived(body);
          c.drained = static_cast<size_t>(n) < body_room + parts[1].iov_len;
          if (c.drained) c.empty_offset.store(offset, std::memory_order_relaxed);
          c.Progress(body);
          if (static_cast<size_t>(n) > body) {
            // The next request's first bytes, stamped like any read into the input buffer.
            c.arrived = arrived;
            c.end += static_cast<size_t>(n) - body;
            c.unseen = true;
          }
          if (c.parser->done()) return Outcome::kRequest;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          c.drained = true;
          return Outcome::kNeedMore;
        }
        if (n < 0 && errno == EINTR) continue;
        return Outcome::kClose;
      }
      if (!Reserve(c)) {
        // Unparsed bytes beyond any line the parser accepts.
        return Refuse(c, http::error::header_limit);
      }
      const size_t room = c.cap - c.end;
      iovec into{c.buf.get() + c.end, room};
      int64_t offset = 0;
      const ssize_t n = ReadStamped(c.fd, &into, 1, c.empty_offset.load(std::memory_order_relaxed),
                                    &offset, &c.arrived);
      if (n > 0) {
        CountRead(c, static_cast<size_t>(n));
        c.end += static_cast<size_t>(n);
        c.unseen = true;
        c.drained = static_cast<size_t>(n) < room;
        if (c.drained) c.empty_offset.store(offset, std::memory_order_relaxed);
        if (c.phase.load(std::memory_order_relaxed) == kBody) c.Progress(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.drained = true;
        return Outcome::kNeedMore;
      }
      if (n < 0 && errno == EINTR) continue;
      return Outcome::kClose;
    }
  }

  // Puts the answer to a request that cannot be served as sent into `out`. Once its request line
  // is known, the request is reported (SetRefusalHandler) and the answer settled with the
  // report's callback.
  Outcome Refuse(Conn& c, beast::error_code ec) {
    c.out.assign(MalformedAnswer(ec));
    c.out_at = 0;
    c.out_head = c.out.find("\r\n\r\n") + 4;
    if (refused && c.parser && c.parser->request_line_known()) {
      const int status = ec == http::error::header_limit ? 431 : 400;
      const std::string message = ec.message();
      const std::string_view why = c.parser->refusal();
      c.settled = refused(c.req, status, why.empty() ? std::string_view(message) : why);
    }
    return Outcome::kMalformed;
  }

  // Answers a request whose bytes could not be held with 503 and ends its connection; the
  // memory its body holds goes back first.
  Outcome RefuseForMemory(Conn& c) {
    if (c.req) c.req->body.Release();
    c.out.assign(kNoMemoryAnswer);
    c.out_at = 0;
    c.out_head = c.out.find("\r\n\r\n") + 4;
    if (refused && c.parser && c.parser->request_line_known()) {
      c.settled = refused(c.req, 503, "no memory left for the request");
    }
    return Outcome::kMalformed;
  }

  // Skips empty lines before a request line (old clients send one after a POST body): they start
  // no request, so the connection stays idle. False when nothing else has come yet.
  static bool SkipEmptyLines(Conn& c) {
    while (c.end - c.begin >= 2 && c.buf[c.begin] == '\r' && c.buf[c.begin + 1] == '\n') {
      c.begin += 2;
    }
    if (c.begin == c.end) {
      c.begin = c.end = 0;
      return false;
    }
    return c.end - c.begin > 1 || c.buf[c.begin] != '\r';  // a lone CR waits for its LF
  }

  // The client of the connection's present generation has ended its input (a FIN was seen).
  static bool InputEnded(const Conn& c) { return c.ended.load() == (c.state.load() >> 32) + 1; }

  // `n` more bytes were taken from the socket.
  static void CountRead(Conn& c, size_t n) {
    c.read_total.store(c.read_total.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

  void StartRequest(Conn& c) {
    c.req = std::make_shared<RawRequest>();
    c.req->remote_addr = c.remote;
    // The stamp of the read that brought its first bytes, or what was noted of them before.
    c.req->received =
        ArrivalOf(c, c.read_total.load(std::memory_order_relaxed) - (c.end - c.begin), c.arrived);
    c.parser.emplace(*c.req, body_limit);
    c.continue_sent = false;
    if (c.phase.load(std::memory_order_relaxed) != kHeader) c.Enter(kHeader, NowMs());
  }

  // Room for one more read; false when unparsed bytes exceed any request the parser accepts.
  bool Reserve(Conn& c) {
    if (c.cap == 0 && tl_spare) {
      c.buf = std::move(tl_spare);
      c.cap = kReadSize;
    }
    if (c.cap - c.end >= 1024) return true;
    if (c.begin > 0) {
      std::memmove(c.buf.get(), c.buf.get() + c.begin, c.end - c.begin);
      c.end -= c.begin;
      c.begin = 0;
      if (c.cap - c.end >= 1024) return true;
    }
    if (c.cap >= kInputLimit) return false;
    const size_t cap = c.cap == 0 ? kReadSize : c.cap * 2;
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (c.end > 0) std::memcpy(grown.get(), c.buf.get(), c.end);
    c.buf = std::move(grown);
    c.cap = cap;
    return true;
  }

  // Lets go of the input buffer, which holds nothing unparsed: to this thread's spare, or freed.
  static void DropBuffer(Conn& c) {
    if (c.cap == kReadSize && !tl_spare) tl_spare = std::move(c.buf);
    c.buf.reset();
    c.cap = 0;
    c.begin = c.end = 0;
  }

  // Runs the handler on this thread; true when it answered here (the answer is then written by
  // this thread), false when the answer is left to whoever gives it.
  bool RunHandler(Conn& c, const RequestHandler& handler) {
    const uint64_t no = ++c.request_no;
    Lane& lane = *c.lane;       // once answered elsewhere, `c` may serve another connection
    c.phase.store(kUnwatched);  // the request time-out bounds it
    if ((c.state.load() & kPending) != 0) {
      // Input came while this thread read, and its look left it to this thread (NoteWaiting):
      // what of it waits unread is noted now, before the handler holds the connection.
      std::lock_guard lock(c.fd_mu);
      NoteInput(c);
    }
    // A refused request may have failed before its header was complete.
    c.keep_alive = !c.close_after && c.parser->keeps_alive_as_of_header();
    c.version = c.parser->version();
    c.parser.reset();
    std::shared_ptr<RawRequest> req = std::move(c.req);
    {
      // A client that ended its input before the handler starts (its FIN came with the request)
      // has gone as far as this request is concerned: it starts with its context ended, as it
      // would if the client went while it ran, and the connection ends after its answer.
      std::lock_guard lock(c.gone_mu);
      const uint64_t gen = c.state.load() >> 32;
      const bool ended = c.ended.load() == gen + 1;
      if (ended) c.keep_alive = false;
      c.gone_gen.store(gen);
      c.gone_request.store(no << 1 | (ended ? 1 : 0));
    }
    c.answer.store((no << 3) | kWaiting);
    tl_serving = &c;
    try {
      handler(std::move(req), Answer(this, &c, no));
    } catch (...) {
      RawResponse resp;
      resp.status = 500;
      Give(c, no, std::move(resp));
    }
    tl_serving = nullptr;
    // The request's context ends with its handler.
    Context::CancelFunc cancel;
    {
      std::lock_guard lock(c.gone_mu);
      if ((c.gone_request.load() >> 1) == no) {
        cancel = std::move(c.gone);
        c.gone = nullptr;
        c.gone_request.store(0);
      }
    }
    if (cancel) cancel();
    lane.handled.fetch_add(1, std::memory_order_relaxed);
    // Once answered elsewhere, the connection may already be serving later requests on other
    // threads: only this request's own phase may be looked at.
    uint64_t expected = (no << 3) | kWaiting;
    if (c.answer.compare_exchange_strong(expected, (no << 3) | kDetached)) return false;
    return expected == ((no << 3) | kGiven);
  }

  // Stores the answer of request `no` if it is the first; writes it through this thread or a
  // serving thread (see Answer).
  void Give(Conn& c, uint64_t no, RawResponse resp) {
    uint64_t s = c.answer.load();
    uint64_t phase = 0;
    while (true) {
      // The connection has gone past the request, or it was answered already: dropped.
      if ((s >> 3) != no) return SettleUnsent(resp);
      phase = s & 7;
      if (phase != kWaiting && phase != kDetached) return SettleUnsent(resp);
      if (c.answer.compare_exchange_weak(s, (no << 3) | kClaimed)) break;
    }
    c.response = std::move(resp);
    if (phase == kWaiting && tl_serving == &c) {
      c.answer.store((no << 3) | kGiven);
      SendEarly(c);
      return;
    }
    c.answer.store((no << 3) | kHandedOver);
    Lane& lane = *c.lane;
    {
      std::lock_guard lock(lane.queue_mu);
      if (!closed.load()) {
        lane.queue.push_back(Lane::Work{.token = 0, .handed_over = &c});
        lane.queued.store(lane.queue.size(), std::memory_order_release);
        const uint64_t one = 1;
        (void)!::write(lane.ready_fd, &one, sizeof one);
        return;
      }
    }
    CloseConn(c);
  }

  // Writes the stored answer; false when the connection is no longer this thread's (see Send).
  bool WriteAnswer(Conn& c) {
    // `out` is empty while a request is served, unless SendEarly has put the answer there.
    if (c.out.empty()) StageAnswer(c);
    return Send(c);
  }

  // Moves the stored answer into `out` in wire form; a large body is not copied there but sent
  // from its own buffer, which moves into `out_body`.
  static void StageAnswer(Conn& c) {
    c.out.clear();
    const bool apart = !c.response.omit_body && c.response.body.size() > kReadSize;
    c.out_head = Serialize(c.response, c.version, c.keep_alive, !apart, c.out);
    if (apart) c.out_body = std::move(c.response.body);
    c.out_at = 0;
    c.settled = std::move(c.response.settled);
    FreeResponse(c.response);
  }

  // The answer's bytes: `out`, then `out_body`.
  static size_t OutSize(const Conn& c) { return c.out.size() + c.out_body.size(); }

  // Hands what is left of the answer to the socket, as far as it takes it; as send(2).
  static ssize_t SendOut(Conn& c) {
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
    if (c.out_body.empty()) {
      return ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, kFlags);
    }
    iovec parts[2];
    size_t n = 0;
    if (c.out_at < c.out.size()) {
      parts[n++] = {c.out.data() + c.out_at, c.out.size() - c.out_at};
    }
    const size_t body_at = c.out_at > c.out.size() ? c.out_at - c.out.size() : 0;
    parts[n++] = {c.out_body.data() + body_at, c.out_body.size() - body_at};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = n;
    return ::sendmsg(c.fd, &msg, kFlags);
  }

  // Settles the answer in `out` with what of it has been handed to the socket (RawResponse).
  static void Settle(Conn& c) {
    if (!c.settled) return;
    const auto settled = std::exchange(c.settled, nullptr);
    settled(c.out_at > c.out_head ? c.out_at - c.out_head : 0, c.out_at > 0);
  }

  // Settles an answer of which nothing was sent.
  static void SettleUnsent(RawResponse& resp) {
    if (resp.settled) std::exchange(resp.settled, nullptr)(0, false);
  }

  // An answer given on the handler's own thread goes on the wire at once, as far as the socket
  // takes it, so the client does not wait for what the handler does after answering (the
  // access log, say); the rest, and what follows the answer, once the handler returns.
  static void SendEarly(Conn& c) {
    StageAnswer(c);
    while (c.out_at < OutSize(c)) {
      const ssize_t n = SendOut(c);
      if (n > 0) {
        c.out_at += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // full, or failed: settled after the handler returns
      }
    }
    Settle(c);
  }

  // Sends what is left of the answer, then settles what follows it: the next request (true),
  // the close, or the linger. False when the connection is no longer this thread's: closed,
  // lingering, or waiting until the client takes more (an event brings it back).
  bool Send(Conn& c) {
    while (c.out_at < OutSize(c)) {
      const ssize_t n = SendOut(c);
      if (n > 0) {
        c.out_at += static_cast<size_t>(n);
        if (c.phase.load(std::memory_order_relaxed) == kAnswer) c.Progress(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A slow reader holds no thread: the connection waits for room without one.
        if (c.phase.load(std::memory_order_relaxed) != kAnswer) {
          int queued = 0;
          if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0) queued = 0;
          c.queued.store(queued, std::memory_order_relaxed);
          c.Enter(kAnswer, NowMs());
          if (!Watch(c, EPOLLIN | EPOLLOUT)) break;
        }
        {
          // Requests the client sends meanwhile are read only once the answer is out: what has
          // come of them is noted now, as behind a running request. An event for new bytes
          // brings the connection back here while the answer waits.
          std::lock_guard lock(c.fd_mu);
          NoteInput(c);
        }
        if (Release(c)) return false;
        continue;
      }
      break;
    }
    if (c.out_at < OutSize(c)) {
      CloseConn(c);
      return false;
    }
    if (c.interim) {
      // The request's body follows.
      c.interim = false;
      c.out.clear();
      c.out_at = 0;
      if (c.phase.load(std::memory_order_relaxed) == kAnswer) {
        if (!Watch(c, EPOLLIN)) {
          CloseConn(c);
          return false;
        }
        c.Enter(kBody, NowMs());
      }
      return true;
    }
    Settle(c);
    if (c.phase.load(std::memory_order_relaxed) == kAnswer) (void)Watch(c, EPOLLIN);
    if (c.out.capacity() > kReadSize) {
      FreeString(c.out);
    } else {
      c.out.clear();
    }
    FreeString(c.out_body);
    c.out_at = 0;
    if (!c.keep_alive) {
      Linger(c);
      return false;
    }
    c.Enter(kIdle, NowMs());
    return true;
  }

  // Sets the events the connection waits for (edge-triggered).
  bool Watch(Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (c.state.load() >> 32 << 32) | c.index;
    return ::epoll_ctl(c.lane->epfd, EPOLL_CTL_MOD, c.fd, &ev) == 0;
  }

  // Closes gently after an answer that ends the connection (a refusal, "Connection: close",
  // HTTP/1.0): the answer has gone out; the sending side is shut down and what the client still
  // sends (a stray CRLF, a pipelined request) is read and discarded until it closes too or the
  // linger limit passes, so the client reads the whole answer instead of a reset.
  void Linger(Conn& c) {
    c.lingering = true;
    c.parser.reset();
    c.req.reset();
    DropBuffer(c);
    c.Enter(kLinger, NowMs());
    ::shutdown(c.fd, SHUT_WR);
    Drain(c);
  }

  void Drain(Conn& c) {
    char scratch[16384];
    while (true) {
      const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Release(c)) return;
        continue;
      }
      return CloseConn(c);
    }
  }

  // Appends the answer in HTTP/1.1 wire form, with Content-Length and the connection's
  // keep-alive, to `out`, its body only `with_body`; returns the size of its status line and
  // header.
  static size_t Serialize(const RawResponse& resp, unsigned version, bool keep_alive,
                          bool with_body, std::string& out) {
    const size_t body = resp.omit_body ? 0 : resp.body.size();
    out.reserve(out.size() + 160 + (with_body ? body : 0));
    std::string_view reason = constants::StatusText(resp.status);
    if (reason.empty()) {
      auto r = http::obsolete_reason(static_cast<http::status>(resp.status));
      reason = std::string_view(r.data(), r.size());
    }
    char digits[24];
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(digits, std::to_chars(digits, digits + sizeof digits, resp.status).ptr);
    out.append(" ").append(reason).append("\r\n");
    for (const auto& [k, v] : resp.headers) {
      out.append(k).append(": ").append(v).append("\r\n");
    }
    out.append("Content-Length: ");
    out.append(digits, std::to_chars(digits, digits + sizeof digits, body).ptr);
    out.append("\r\n");
    if (!keep_alive && version != 10) out.append("Connection: close\r\n");
    if (keep_alive && version == 10) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    const size_t head = out.size();
    if (with_body && !resp.omit_body) out.append(resp.body);
    return head;
  }

  // Ends the connection its caller owns and frees the slot. A handler still running for it (its
  // answer given by the time-out) has its request's context ended.
  void CloseConn(Conn& c) {
    c.ClientGone(std::nullopt);
    const uint64_t gen = c.state.load() >> 32;
    c.state.store(((gen + 1) << 32) | kBusy);  // events of the old connection no longer match
    {
      std::lock_guard lock(c.fd_mu);
      c.phase.store(kUnwatched, std::memory_order_relaxed);
      if (c.fd >= 0) {
        (void)::epoll_ctl(c.lane->epfd, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
      }
      // The slot's next connection counts its input from 0 again.
      c.waiting.Clear();
    }
    c.parser.reset();
    c.req.reset();
    Settle(c);
    SettleUnsent(c.response);
    FreeResponse(c.response);
    FreeString(c.out);
    FreeString(c.out_body);
    c.out_at = 0;
    c.lingering = false;
    c.close_after = false;
    c.interim = false;
    DropBuffer(c);
    std::lock_guard lock(mu);
    free_slots.push_back(c.index);
  }

  // After Close: ends every connection nobody owns and every handed-over answer.
  void Sweep() {
    const uint32_t n = Published();
    for (uint32_t i = 0; i < n; ++i) {
      Conn& c = Slot(i);
      uint64_t s = c.state.load();
      while (!(s & kBusy)) {
        if (c.state.compare_exchange_weak(s, s | kBusy)) {
          CloseConn(c);
          break;
        }
      }
    }
    for (auto& lane : lanes) {
      std::deque<Lane::Work> left;
      {
        std::lock_guard lock(lane->queue_mu);
        left.swap(lane->queue);
        lane->queued.store(0);
      }
      // Connections named by events are idle and closed above; handed-over answers hold theirs.
      for (const Lane::Work& w : left) {
        if (w.handed_over != nullptr) CloseConn(*w.handed_over);
      }
    }
  }

  const uint64_t body_limit;
  const std::chrono::milliseconds expiry;
  ConnLimits limits;  // fixed once serving
  bool ok = false;
  int stop_fd = -1;                          // readable once closed
  std::vector<std::unique_ptr<Lane>> lanes;  // fixed after construction
  size_t next_lane = 0;                      // the accepting thread's only
  std::atomic<bool> closed{false};
  // The lanes that have a serving thread, the only ones given connections; fixed once serving.
  std::vector<Lane*> live;

  std::function<void(const Error&)> accept_error;  // fixed once serving
  RefusalHandler refused;                          // fixed once serving

  std::mutex reaper_mu;  // for sleeping and waking the reaper only
  std::condition_variable reaper_cv;

  std::mutex watchdog_mu;  // for sleeping and waking the watchdog only
  std::condition_variable watchdog_cv;
  std::atomic<bool> watchdog_asleep{false};

  std::mutex mu;
  bool serving = false;                           // GUARDED_BY(mu)
  std::shared_ptr<const RequestHandler> handler;  // GUARDED_BY(mu); dropped by Close
  int listen_fd = -1;                             // GUARDED_BY(mu)
  std::vector<uint32_t> free_slots;               // GUARDED_BY(mu)
  std::vector<std::unique_ptr<Conn[]>> owned;     // GUARDED_BY(mu)
  std::array<std::atomic<Conn*>, kMaxChunks> chunks{};
  std::atomic<uint32_t> published{0};  // slots in use so far; grows under `mu`
};

}  // namespace transport_detail

using transport_detail::Conn;
using transport_detail::Shared;

void Answer::operator()(RawResponse resp) const {
  shared_->Give(*conn_, request_, std::move(resp));
}

void Answer::CancelOnClose(Context::CancelFunc cancel) const {
  Shared::CancelOnClose(*conn_, request_, std::move(cancel));
}

const std::string* RawRequest::FindHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

namespace {

class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string address, bool v6)
      : fd_(fd), address_(std::move(address)), v6_(v6) {}
  ~SocketListener() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Address() const override { return address_; }
  int ReleaseFd() override { return std::exchange(fd_, -1); }
  bool IsV6() const override { return v6_; }

 private:
  int fd_;
  std::string address_;
  bool v6_;
};

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string PeerText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listen(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", address, address));
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  net::io_context ioc;
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    uint16_t p = 0;
    auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (err != std::errc() || ptr != port.data() + port.size()) {
      return Fail(Errorf("listen tcp {}: unknown port", address));
    }
    ep = tcp::endpoint(tcp::v4(), p);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Fail(Errorf("listen tcp {}: lookup {}: {}", address, host,
                         ec ? ec.message() : "no such host"));
    }
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) {
    // Connections accepted from it take this from it: the kernel stamps the segments they
    // receive, and reads report when their bytes arrived (see ReadStamped).
    const int one = 1;
    (void)::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  }
  if (!ec) acceptor.bind(ep, ec);
  if (ec) return Fail(Errorf("listen tcp {}: bind: {}", address, ec.message()));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp {}: listen: {}", address, ec.message()));
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  const bool v6 = bound.address().is_v6();
  const int fd = acceptor.release(ec);
  if (ec) return Fail(Errorf("listen tcp {}: {}", address, ec.message()));
  return std::make_unique<SocketListener>(fd, EndpointText(bound), v6);
}

Transport::Transport(uint64_t body_limit, std::chrono::milliseconds idle_expiry)
    : shared_(std::make_shared<Shared>(body_limit, idle_expiry, std::clamp(UsableCpus(), 1, 64))) {}

Transport::~Transport() { Close(); }

void Transport::SetLimits(const ConnLimits& limits) { shared_->limits = limits; }

void Transport::SetAcceptErrorHandler(std::function<void(const Error&)> report) {
  shared_->accept_error = std::move(report);
}

void Transport::SetRefusalHandler(RefusalHandler report) { shared_->refused = std::move(report); }

Error Transport::Serve(std::unique_ptr<Listener> listener, RequestHandler handler,
                       const std::function<void(const std::string&)>& on_started) {
  Shared& sh = *shared_;
  if (!sh.ok) {
    return Error::New("http: cannot create the connection poller");
  }
  const std::string address = listener->Address();
  const int lfd = listener->ReleaseFd();
  auto shared_handler = std::make_shared<const RequestHandler>(std::move(handler));
  {
    std::lock_guard lock(sh.mu);
    if (sh.closed.load() || sh.serving) {
      ::close(lfd);
      return Error::New(sh.serving ? "http: Server already serving" : "http: Server closed");
    }
    sh.serving = true;
    sh.handler = shared_handler;
    sh.listen_fd = lfd;
  }
  const int flags = ::fcntl(lfd, F_GETFL, 0);
  (void)::fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
  // A lane takes connections only once it has a serving thread: one without would hold its
  // connections unserved. Without any, nothing can be served.
  for (auto& lane : sh.lanes) {
    if (sh.Spawn(*lane, shared_handler)) sh.live.push_back(lane.get());
  }
  if (sh.live.empty()) {
    std::lock_guard lock(sh.mu);
    ::close(sh.listen_fd);
    sh.listen_fd = -1;
    return Errorf("http: no serving thread could be started ({})", ThreadLimitText());
  }
  (void)StartThreadOrReport(
      "http-watchdog", [self = shared_, shared_handler] { self->Watchdog(shared_handler); },
      "a handler that blocks holds up the other connections of its lane until it returns");
  (void)StartThreadOrReport(
      "http-reaper", [self = shared_] { self->Reaper(); },
      "connections that overstay their time limits are not cut");
  shared_handler.reset();
  if (on_started) on_started(address);

  pollfd fds[2] = {{lfd, POLLIN, 0}, {sh.stop_fd, POLLIN, 0}};
  std::optional<std::chrono::steady_clock::time_point> reported;
  while (!sh.closed.load()) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    while (!sh.closed.load()) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd =
          ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors and the like: clients wait in the backlog while this thread tries
          // again every few milliseconds (without spinning), reporting at most once a second.
          const auto now = std::chrono::steady_clock::now();
          if (sh.accept_error && (!reported || now - *reported >= std::chrono::seconds(1))) {
            reported = now;
            sh.accept_error(Errorf("accept tcp {}: accept4: {}", address, std::strerror(err)));
          }
          pollfd stop{sh.stop_fd, POLLIN, 0};
          (void)::poll(&stop, 1, kAcceptRetryMs);
        }
        break;
      }
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sh.AddConn(fd, PeerText(peer));
    }
  }
  {
    std::lock_guard lock(sh.mu);
    ::close(sh.listen_fd);
    sh.listen_fd = -1;
  }
  return Error::New("http: Server closed");
}

void Transport::Close() {
  Shared& sh = *shared_;
  std::shared_ptr<const RequestHandler> handler;
  {
    std::lock_guard lock(sh.mu);
    if (sh.closed.exchange(true)) return;
    // Stop accepting at once: connections still queued are refused, not served.
    if (sh.listen_fd >= 0) ::shutdown(sh.listen_fd, SHUT_RDWR);
    handler = std::move(sh.handler);
  }
  const uint64_t one = 1;
  (void)!::write(sh.stop_fd, &one, sizeof one);
  sh.WakeWatchdog();
  { std::lock_guard lock(sh.reaper_mu); }
  sh.reaper_cv.notify_all();
  // Wake every connection, owned or not: idle ones are swept, owners see the closed socket,
  // running handlers see their requests' contexts end.
  const uint32_t n = sh.Published();
  for (uint32_t i = 0; i < n; ++i) {
    Conn& c = sh.Slot(i);
    {
      std::lock_guard lock(c.fd_mu);
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    c.ClientGone(std::nullopt);
  }
}

}  // namespace portix::serverutil
