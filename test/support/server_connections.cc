#include "test/support/server_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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

namespace {

// Whether the server that `admin` reaches has settled, within 10 s: no connection of it is being
// opened or refused (an "unauthenticated user", command "Connect") or is closing (command "Quit"
// or "Killed"), and it counts none that it does not list (one that closes leaves the list before
// the server stops counting it against its limit, in some versions). A connection that opens or
// closes later would take or free a place.
bool Settled(db::DB& admin) {
  int64_t counted = -1;
  int64_t listed = -1;
  int64_t changing = -1;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    db::Dest d[] = {&counted, &listed, &changing};
    const Error err =
        admin
            .QueryRowxContext(
                Context(),
                "SELECT (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                "VARIABLE_NAME = 'THREADS_CONNECTED'), (SELECT COUNT(*) FROM "
                "information_schema.PROCESSLIST), (SELECT COUNT(*) FROM "
                "information_schema.PROCESSLIST WHERE COMMAND IN ('Connect', 'Quit', 'Killed'))")
            .Scan(d);
    if (err) {
      ADD_FAILURE() << "reading the server's connections: " << err.message();
      return false;
    }
    if (counted <= listed && changing == 0) return true;
  }
  ADD_FAILURE() << "the server counts " << counted << " connections and lists " << listed << ", "
                << changing << " of them opening or closing";
  return false;
}

}  // namespace

FullServer::FullServer(db::DB& admin, const db::Config& cfg) : admin_(admin) {
  Result<db::ExecResult> r = admin_.ExecContext(Context(), "SET GLOBAL max_connections = 10");
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return;
  // A refusal proves the server full only while no connection is opening or closing: one that
  // closes later frees a place. So the refusal must hold once the server has settled (the refused
  // connection itself is counted until it is gone).
  bool refused_once = false;
  while (held_.size() < 20) {
    if (!Settled(admin_)) return;
    Result<std::unique_ptr<db::driver::Conn>> c =
        db::driver::Lookup("mysql")->Open(cfg, std::chrono::seconds(5));
    if (!c) {
      EXPECT_THAT(c.error().message(), ::testing::HasSubstr("Too many connections"));
      if (refused_once) {
        full_ = true;
        return;
      }
      refused_once = true;  // looked at again once the server has settled
      continue;
    }
    refused_once = false;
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
