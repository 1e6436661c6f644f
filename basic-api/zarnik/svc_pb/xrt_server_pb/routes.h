#pragma once

#include <vector>

#include "basic-api/zarnik/gateway/bindings.h"
#include "pkg/base/error.h"

namespace portix::xrt_server_pb {

// Compiles the route patterns of the HTTP bindings of qzv.svc.xrt.server.XrtServer, in method
// declaration order, into process-wide values. Call once at start-up, before other threads run;
// a second call returns at once. The error carries the compilation error of the first template
// that fails. No handler is ever attached to the patterns.
Error InitRoutePatterns();

// The patterns InitRoutePatterns compiled (empty before it succeeded).
const std::vector<gateway::Route>& RoutePatterns();

}  // namespace portix::xrt_server_pb
