/*
 * Compiles the HTTP route patterns of the XrtServer service once, from the bindings in its
 * compiled schema, into a function-local static vector that RoutePatterns returns by reference.
 * InitRoutePatterns has to finish before RoutePatterns is read, and the vector stays empty until a
 * call succeeds.
 */
#include "basic-api/zarnik/svc_pb/xrt_server_pb/routes.h"

#include "api/zarnik/svc/xrt_server/xrt_server.pb.h"

namespace portix::xrt_server_pb {
namespace {

std::vector<gateway::Route>& Patterns() {
  static std::vector<gateway::Route> patterns;
  return patterns;
}

}  // namespace

Error InitRoutePatterns() {
  // A non-empty vector means an earlier call succeeded, so this returns at once. A failed call
  // leaves the vector empty, so a later call compiles again.
  if (!Patterns().empty()) return {};
  const google::protobuf::FileDescriptor* file =
      qzv::svc::xrt::server::DomainConfig::descriptor()->file();
  const google::protobuf::ServiceDescriptor* service = file->FindServiceByName("XrtServer");
  if (service == nullptr) return Error::New("service qzv.svc.xrt.server.XrtServer is not declared");
  std::vector<gateway::HttpBinding> bindings = gateway::HttpBindings(*service);
  Result<std::vector<gateway::Route>> routes = gateway::CompileRoutes(bindings);
  if (!routes) return routes.error();
  Patterns() = std::move(*routes);
  return {};
}

const std::vector<gateway::Route>& RoutePatterns() { return Patterns(); }

}  // namespace portix::xrt_server_pb
