// The server's only Boost.Beast translation unit (slow to compile: change it rarely).
#include "pkg/serverutil/transport.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pkg/constants/http.h"

namespace portix::serverutil {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr uint32_t kHeaderLimit = 1 << 20;
// How long the thread that answered waits for the connection's next request.
constexpr int kNextRequestWaitMs = 1;

bool EqualFold(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

class Session;

}  // namespace

const std::string* RawRequest::FindHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  Impl(Dispatcher d, uint64_t limit, int threads)
      : dispatch(std::move(d)), body_limit(limit), io_threads(threads < 1 ? 1 : threads), ioc(1) {
    // One I/O context per I/O thread: connections are spread over them and never share a
    // scheduler, so the threads do not contend with each other.
    for (int i = 1; i < io_threads; ++i) extra.push_back(std::make_unique<net::io_context>(1));
  }

  net::io_context& Next() {
    const size_t n = next.fetch_add(1, std::memory_order_relaxed) % (extra.size() + 1);
    return n == 0 ? ioc : *extra[n - 1];
  }

  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  void CloseAll();
  void Accept();

  const Dispatcher dispatch;
  const uint64_t body_limit;
  const int io_threads;
  net::io_context ioc;  // also holds the acceptor
  std::vector<std::unique_ptr<net::io_context>> extra;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;  // until Close
  std::atomic<size_t> next{0};
  std::optional<tcp::acceptor> acceptor;  // touched on ioc's thread only

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // GUARDED_BY(mu)
  bool closed = false;                                            // GUARDED_BY(mu)
  bool serving = false;                                           // GUARDED_BY(mu)
};

namespace {

// One connection: reads a request, hands it to the dispatcher, writes the answer, repeats while
// the connection is kept alive. Handlers of one session run on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::shared_ptr<Transport::Impl>& owner)
      : stream_(std::move(socket)),
        owner_(owner),
        dispatch_(owner->dispatch),
        body_limit_(owner->body_limit) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
  }

  void Start() { ReadHeader(); }

  // Closes the socket on the session's strand: pending operations end with an error.
  void Cancel() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->socket_mu_);
      self->closed_ = true;
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The declared length is judged above the transport; the limit applies while reading.
    // (Boost 1.74 compares a length with an empty optional as exceeding it: pass the maximum.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    ContinueHeader();
  }

  void ContinueHeader() {
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Shutdown();
    auto& req = parser_->get();
    const auto declared = parser_->content_length();
    if (declared && *declared > body_limit_) {
      // Refused before the body is read; the unread body ends the connection.
      close_after_ = true;
      return Dispatch(true);
    }
    if (parser_->is_done()) return Dispatch(false);
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     req.version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                          if (wec) return self->Shutdown();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    parser_->body_limit(body_limit_);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit) {
                         self->close_after_ = true;
                         return self->Dispatch(true);
                       }
                       if (ec) return self->Shutdown();
                       self->Dispatch(false);
                     });
  }

  // The parsed request as the dispatcher takes it; the parser is done with.
  std::shared_ptr<RawRequest> MakeRaw(bool too_large) {
    auto& req = parser_->get();
    auto raw = std::make_shared<RawRequest>();
    raw->method = std::string(req.method_string().data(), req.method_string().size());
    raw->target = std::string(req.target().data(), req.target().size());
    raw->headers.reserve(8);
    for (const auto& f : req) {
      raw->headers.emplace_back(std::string(f.name_string().data(), f.name_string().size()),
                                std::string(f.value().data(), f.value().size()));
    }
    raw->remote_addr = remote_;
    raw->body_too_large = too_large;
    if (auto cl = req.find(http::field::content_length); cl != req.end()) {
      uint64_t n = 0;
      auto sv = cl->value();
      auto [p, err] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
      if (err == std::errc() && p == sv.data() + sv.size()) raw->content_length = n;
    }
    if (!too_large) raw->body = std::move(req.body());
    keep_alive_ = req.keep_alive() && !close_after_;
    version_ = req.version();
    parser_.reset();
    return raw;
  }

  ReplyFunc MakeReply() {
    // The reply keeps the I/O contexts alive until it has run.
    return [self = shared_from_this(), keep = owner_.lock()](RawResponse resp, bool wait) {
      return self->Reply(std::move(resp), wait);
    };
  }

  void Dispatch(bool too_large) { dispatch_(MakeRaw(too_large), MakeReply()); }

  // Runs on the thread that produced the answer, while no operation of this session is in
  // flight: sends the answer right away when the socket takes it whole; otherwise the I/O
  // threads write the rest. Then the next request is read (see ReplyFunc).
  std::shared_ptr<PendingRequest> Reply(RawResponse resp, bool wait_for_next) {
    std::unique_lock lock(socket_mu_);
    if (closed_) return nullptr;
    std::string wire = Serialize(resp);
    const ssize_t n = ::send(stream_.socket().native_handle(), wire.data(), wire.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(wire.size())) {
      if (!keep_alive_) {
        CloseLocked();
        return nullptr;
      }
      if (wait_for_next) {
        bool handed_over = false;
        if (auto next = NextOnThisThread(handed_over)) return next;
        if (handed_over) return nullptr;
      }
      ReadHeader();
      return nullptr;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      CloseLocked();
      return nullptr;
    }
    if (n > 0) wire.erase(0, static_cast<size_t>(n));
    lock.unlock();
    auto rest = std::make_shared<std::string>(std::move(wire));
    net::post(stream_.get_executor(), [self = shared_from_this(), rest] {
      net::async_write(self->stream_, net::buffer(*rest),
                       [self, rest](beast::error_code ec, size_t) {
                         if (ec || !self->keep_alive_) return self->Shutdown();
                         self->ReadHeader();
                       });
    });
    return nullptr;
  }

  // Under socket_mu_, on the thread that just answered: waits a moment for the next request of
  // this connection and parses it here when it arrives whole, saving two thread hand-offs.
  // `handed_over` is set when the connection went on without this thread (closed, or a partly
  // received request now read by the I/O threads).
  std::shared_ptr<PendingRequest> NextOnThisThread(bool& handed_over) {
    const int fd = stream_.socket().native_handle();
    if (buffer_.size() == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kNextRequestWaitMs) <= 0) return nullptr;
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bool header_checked = false;
    while (true) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::body_limit) {
          close_after_ = true;
          return Pending(true);
        }
        if (ec && ec != http::error::need_more) {
          handed_over = true;
          CloseLocked();
          return nullptr;
        }
        if (!header_checked && parser_->is_header_done()) {
          header_checked = true;
          const auto declared = parser_->content_length();
          if (declared && *declared > body_limit_) {
            close_after_ = true;
            return Pending(true);
          }
          auto& req = parser_->get();
          auto expect = req.find(http::field::expect);
          if (!parser_->is_done() && expect != req.end()) {
            handed_over = true;
            OnHeader({});  // "100 Continue" first, from the I/O threads
            return nullptr;
          }
          parser_->body_limit(body_limit_);
          parser_->eager(true);
          if (!ec && buffer_.size() > 0) continue;
        }
        if (parser_->is_done()) return Pending(false);
      }
      auto space = buffer_.prepare(16384);
      const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<size_t>(n));
        continue;
      }
      handed_over = true;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        CloseLocked();
      } else if (!parser_->is_header_done()) {
        ContinueHeader();
      } else {
        ReadBody();
      }
      return nullptr;
    }
  }

  std::shared_ptr<PendingRequest> Pending(bool too_large) {
    auto p = std::make_shared<PendingRequest>();
    p->request = MakeRaw(too_large);
    p->reply = MakeReply();
    return p;
  }

  // The answer in HTTP/1.1 wire form, with Content-Length and the connection's keep-alive.
  std::string Serialize(const RawResponse& resp) const {
    std::string out;
    const size_t body = resp.omit_body ? 0 : resp.body.size();
    out.reserve(128 + body);
    std::string_view reason = constants::StatusText(resp.status);
    if (reason.empty()) {
      auto r = http::obsolete_reason(static_cast<http::status>(resp.status));
      reason = std::string_view(r.data(), r.size());
    }
    fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", version_ == 10 ? 0 : 1,
                   resp.status, reason);
    for (const auto& [k, v] : resp.headers) {
      out.append(k).append(": ").append(v).append("\r\n");
    }
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body);
    if (!keep_alive_ && version_ != 10) out.append("Connection: close\r\n");
    if (keep_alive_ && version_ == 10) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    if (!resp.omit_body) out.append(resp.body);
    return out;
  }

  void CloseLocked() {
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  void Shutdown() {
    std::lock_guard lock(socket_mu_);
    CloseLocked();
  }
  beast::tcp_stream stream_;
  std::weak_ptr<Transport::Impl> owner_;
  Dispatcher dispatch_;
  uint64_t body_limit_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  // Guards the socket against Cancel() while another thread sends an answer.
  std::mutex socket_mu_;
  bool closed_ = false;  // GUARDED_BY(socket_mu_)
  bool close_after_ = false;

 public:
  ~Session() {
    if (auto owner = owner_.lock()) owner->Unregister(this);
  }
};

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

}  // namespace

void Transport::Impl::Register(const std::shared_ptr<Session>& s) {
  bool close_now = false;
  {
    std::lock_guard lock(mu);
    if (closed) {
      close_now = true;
    } else {
      sessions.emplace(s.get(), s);
    }
  }
  if (close_now) s->Cancel();
}

void Transport::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
}

void Transport::Impl::CloseAll() {
  beast::error_code ec;
  if (acceptor) acceptor->close(ec);
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->Cancel();
  // The other contexts end once their connections are gone.
  for (auto& g : guards) g.reset();
}

void Transport::Impl::Accept() {
  acceptor->async_accept(Next(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
        !acceptor->is_open()) {
      return;
    }
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto s = std::make_shared<Session>(std::move(socket), shared_from_this());
      Register(s);
      s->Start();
      return Accept();
    }
    // Out of descriptors and the like: try again shortly instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(10));
    timer->async_wait([this, timer](beast::error_code) { Accept(); });
  });
}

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

Transport::Transport(Dispatcher dispatch, uint64_t body_limit, int io_threads)
    : impl_(std::make_shared<Impl>(std::move(dispatch), body_limit, io_threads)) {}

Transport::~Transport() { Close(); }

Error Transport::Serve(std::unique_ptr<Listener> listener,
                       const std::function<void(const std::string&)>& on_started) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return Error::New("http: Server closed");
    if (im.serving) return Error::New("http: Server already serving");
    im.serving = true;
  }
  const std::string address = listener->Address();
  beast::error_code ec;
  im.acceptor.emplace(im.ioc);
  im.acceptor->assign(listener->IsV6() ? tcp::v6() : tcp::v4(), listener->ReleaseFd(), ec);
  if (ec) return Errorf("serve on {} failed: {}", address, ec.message());
  net::post(im.ioc, [&im] {
    std::lock_guard lock(im.mu);
    if (!im.closed) im.Accept();
  });
  if (on_started) on_started(address);
  std::vector<std::thread> threads;
  for (auto& ctx : im.extra) {
    im.guards.push_back(net::make_work_guard(*ctx));
    threads.emplace_back([c = ctx.get()] { c->run(); });
  }
  im.ioc.run();
  for (auto& t : threads) t.join();
  return Error::New("http: Server closed");
}

void Transport::Close() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return;
    im.closed = true;
  }
  net::post(im.ioc, [&im] { im.CloseAll(); });
}

}  // namespace portix::serverutil
