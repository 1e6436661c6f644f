#include "test/support/server_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace portix::test {

namespace db = framework::database;

uint64_t ConnectionIdOf(db::driver::Conn& conn) {
  Result<std::unique_ptr<db::driver::RowSource>> rows = conn.Query("SELECT CONNECTION_ID()", {});
  if (!rows) return 0;
  uint64_t id = 0;
  Result<bool> more = (*rows)->Fetch();
  if (more && *more && !(*rows)->Current().empty()) {
    const db::Cell& c = (*rows)->Current()[0];
    if (c.kind() == db::Cell::Kind::kText) {
      id = std::strtoull(std::string(c.text()).c_str(), nullptr, 10);
    } else if (c.kind() == db::Cell::Kind::kInt) {
      id = static_cast<uint64_t>(c.int_value());
    } else if (c.kind() == db::Cell::Kind::kUint) {
      id = c.uint_value();
    }
  }
  (void)(*rows)->Close();
  return id;
}

namespace {

std::unique_ptr<db::driver::Conn> Connect(const db::Config& cfg) {
  Result<std::unique_ptr<db::driver::Conn>> c =
      db::driver::Lookup("mysql")->Open(cfg, std::chrono::seconds(5));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::move(c).value() : nullptr;
}

}  // namespace

uint64_t NextConnectionId(const db::Config& cfg) {
  std::unique_ptr<db::driver::Conn> c = Connect(cfg);
  return c ? ConnectionIdOf(*c) : 0;
}

db::driver::Conn* ConnectionWithId(const db::Config& cfg, uint64_t id,
                                   std::vector<std::unique_ptr<db::driver::Conn>>& opened) {
  // No connection has the id 0: the server would only be filled.
  if (id == 0) return nullptr;
  for (;;) {
    std::unique_ptr<db::driver::Conn> c = Connect(cfg);
    if (c == nullptr) return nullptr;
    const uint64_t got = ConnectionIdOf(*c);
    EXPECT_NE(got, 0u);
    if (got == 0 || got > id) return nullptr;
    opened.push_back(std::move(c));
    if (got == id) return opened.back().get();
  }
}

FullServer::FullServer(db::DB& admin, const db::Config& cfg) : admin_(admin) {
  Result<db::ExecResult> r = admin_.ExecContext(Context(), "SET GLOBAL max_connections = 10");
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return;
  while (held_.size() < 20) {
    Result<std::unique_ptr<db::driver::Conn>> c =
        db::driver::Lookup("mysql")->Open(cfg, std::chrono::seconds(5));
    if (!c) {
      EXPECT_THAT(c.error().message(), ::testing::HasSubstr("Too many connections"));
      full_ = true;
      return;
    }
    held_.push_back(std::move(c).value());
  }
  ADD_FAILURE() << "the server took " << held_.size() << " connections beyond its limit";
}

FullServer::~FullServer() {
  held_.clear();
  Result<db::ExecResult> r = admin_.ExecContext(Context(), "SET GLOBAL max_connections = DEFAULT");
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace portix::test
