#pragma once

// The ids a MariaDB server gives its connections, for tests that check which connection the
// server ended: a server hands its ids out in order, and one that restarted starts again.

#include <cstdint>
#include <memory>
#include <vector>

#include "core-framework/middleware/database/config.h"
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

}  // namespace portix::test
