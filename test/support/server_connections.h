#pragma once

// The connections a MariaDB server holds, for tests: the ids it gives them (it hands them out in
// order, and starts again when it restarted), and a server held at its connection limit.

#include <cstdint>
#include <memory>
#include <vector>

#include "core-framework/middleware/database/config.h"
#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/driver.h"

namespace portix::test {

// The server's id of `conn` (CONNECTION_ID()); 0 when it cannot be read, as after the server
// ended the connection.
uint64_t ConnectionIdOf(framework::database::driver::Conn& conn);

// The id of a connection of `cfg` opened and closed at once; 0 (and a failure of the calling
// test) when none could be opened.
uint64_t NextConnectionId(const framework::database::Config& cfg);

// Opens connections of `cfg` until one has the id `id`, which it returns; it and the connections
// opened before it stay open in `opened`. Null when the server's ids passed `id`.
framework::database::driver::Conn* ConnectionWithId(
    const framework::database::Config& cfg, uint64_t id,
    std::vector<std::unique_ptr<framework::database::driver::Conn>>& opened);

// Holds a server at its connection limit for an ordinary account, as a connection storm does:
// lowers the limit through `admin` (an account that may take one connection beyond it) and opens
// connections of `cfg` until the server refuses one with "Too many connections". The destructor
// closes them and puts the limit back.
class FullServer {
 public:
  FullServer(framework::database::DB& admin, const framework::database::Config& cfg);
  ~FullServer();
  FullServer(const FullServer&) = delete;
  FullServer& operator=(const FullServer&) = delete;

  // False (and a failure of the calling test) when the server did not come to refuse connections.
  bool full() const { return full_; }

 private:
  framework::database::DB& admin_;
  std::vector<std::unique_ptr<framework::database::driver::Conn>> held_;
  bool full_ = false;
};

}  // namespace portix::test
