#pragma once

// The product's HTTP server on a free loopback port, for tests that drive it in process.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"
#include "pkg/serverutil/server.h"

namespace portix::test {

// Keeps the hooks appended to it and runs them when told: start hooks in the order appended, stop
// hooks the other way round; the first failing hook ends the run with its error.
class RecordingLifecycle : public di::Lifecycle {
 public:
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  Error Start() {
    for (auto& h : hooks) {
      if (h.on_start) PORTIX_RETURN_IF_ERROR(h.on_start(Context()));
    }
    return {};
  }
  Error Stop() {
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      if (it->on_stop) PORTIX_RETURN_IF_ERROR(it->on_stop(Context()));
    }
    hooks.clear();
    return {};
  }
  std::vector<di::Hook> hooks;
};

// A server with `routes` on a free loopback port, served from `shared_pool` (a pool of 4 workers
// of its own when null), with `limits` for its connections when given; the test logger collects
// its lines. Stopped by the destructor.
class HttpServerFixture {
 public:
  HttpServerFixture(constants::HttpHandlerConfig cfg, std::vector<constants::RouteRegistrar> routes,
                    std::shared_ptr<pool::WorkerPool> shared_pool = nullptr,
                    std::optional<serverutil::ConnLimits> limits = std::nullopt)
      : pool_(shared_pool ? std::move(shared_pool)
                          : std::make_shared<pool::WorkerPool>(4, pool::Options{})) {
    auto tl = logger::NewTestLogger(logger::Level::kDebug);
    log_ = tl.logger;
    sink_ = tl.sink;
    auto s = serverutil::NewHttpServer(
        serverutil::HttpParam{{}, std::move(routes), log_, std::move(cfg)});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    server_ = *s;
    if (limits) server_->SetConnLimits(*limits);
    EXPECT_FALSE(serverutil::StartHttpServer("127.0.0.1:0", log_, pool_, server_, lc_));
    EXPECT_FALSE(lc_.Start());
    base_ = "http://" + server_->Address();
  }
  ~HttpServerFixture() { EXPECT_FALSE(lc_.Stop()); }
  HttpServerFixture(const HttpServerFixture&) = delete;
  HttpServerFixture& operator=(const HttpServerFixture&) = delete;

  std::string Url(std::string_view path) const { return base_ + std::string(path); }
  int Port() const {
    const std::string a = server_->Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  RecordingLifecycle& lifecycle() { return lc_; }
  pool::WorkerPool& pool() { return *pool_; }

 private:
  std::shared_ptr<pool::WorkerPool> pool_;
  logger::Logger log_;
  std::shared_ptr<logger::TestSink> sink_;
  std::shared_ptr<serverutil::Server> server_;
  RecordingLifecycle lc_;
  std::string base_;
};

}  // namespace portix::test
