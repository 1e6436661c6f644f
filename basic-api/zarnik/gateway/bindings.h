#pragma once

#include <google/protobuf/descriptor.h>

#include <span>
#include <string>
#include <vector>

#include "basic-api/zarnik/gateway/pattern.h"
#include "pkg/base/error.h"

namespace portix::gateway {

// The HTTP binding of one gRPC method, as its `google.api.http` option declares it.
struct HttpBinding {
  std::string method;  // the method's name
  std::string verb;    // "GET", "PUT", "POST", "DELETE", "PATCH" or a custom kind as written
  std::string path;    // the path template
  std::string body;    // "" (no body), "*" or a field name

  bool operator==(const HttpBinding&) const = default;
};

// The bindings of `service`'s methods in declaration order (additional bindings after their
// method's own); methods without a binding are left out.
std::vector<HttpBinding> HttpBindings(const google::protobuf::ServiceDescriptor& service);

// A binding with its compiled path template.
struct Route {
  HttpBinding binding;
  Pattern pattern;
};

// Compiles every binding's path template, in order; the first template that fails to compile
// fails the whole set with an error naming its method.
Result<std::vector<Route>> CompileRoutes(std::span<const HttpBinding> bindings);

}  // namespace portix::gateway
