/*
 * Turns a gRPC service's `google.api.http` options into a flat list of HTTP bindings, then
 * compiles each binding's path template into a Route. HttpBindings walks the methods in
 * declaration order and hands each rule to Append, which emits the rule and then, recursively, its
 * additional bindings. CompileRoutes runs Pattern::Compile over that list and stops at the first
 * template that fails.
 */
#include "basic-api/zarnik/gateway/bindings.h"

#include "google/api/annotations.pb.h"

namespace portix::gateway {
namespace {

// A rule with no pattern returns before anything is pushed or recursed, so its additional bindings
// are dropped along with it.
void Append(const std::string& method, const google::api::HttpRule& rule,
            std::vector<HttpBinding>& out) {
  HttpBinding b{.method = method, .verb = {}, .path = {}, .body = rule.body()};
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      b.verb = "GET", b.path = rule.get();
      break;
    case google::api::HttpRule::kPut:
      b.verb = "PUT", b.path = rule.put();
      break;
    case google::api::HttpRule::kPost:
      b.verb = "POST", b.path = rule.post();
      break;
    case google::api::HttpRule::kDelete:
      b.verb = "DELETE", b.path = rule.delete_();
      break;
    case google::api::HttpRule::kPatch:
      b.verb = "PATCH", b.path = rule.patch();
      break;
    case google::api::HttpRule::kCustom:
      // A custom kind is kept exactly as written, without case normalisation.
      b.verb = rule.custom().kind(), b.path = rule.custom().path();
      break;
    case google::api::HttpRule::PATTERN_NOT_SET:
      return;
  }
  out.push_back(std::move(b));
  // Additional bindings reuse the method name and are flattened depth-first after their parent.
  for (const google::api::HttpRule& extra : rule.additional_bindings()) Append(method, extra, out);
}

}  // namespace

std::vector<HttpBinding> HttpBindings(const google::protobuf::ServiceDescriptor& service) {
  std::vector<HttpBinding> out;
  for (int i = 0; i < service.method_count(); ++i) {
    const google::protobuf::MethodDescriptor& m = *service.method(i);
    if (!m.options().HasExtension(google::api::http)) continue;
    Append(m.name(), m.options().GetExtension(google::api::http), out);
  }
  return out;
}

Result<std::vector<Route>> CompileRoutes(std::span<const HttpBinding> bindings) {
  std::vector<Route> routes;
  routes.reserve(bindings.size());
  for (const HttpBinding& b : bindings) {
    Result<Pattern> p = Pattern::Compile(b.path);
    // The error names the verb, the path and the method, then appends the compiler's position and
    // reason.
    if (!p) return Fail(Errorf("compile {} {} of {}: {}", b.verb, b.path, b.method, p.error()));
    routes.push_back({b, std::move(*p)});
  }
  return routes;
}

}  // namespace portix::gateway
