/*
 * Lists the schema file paths the process needs, with every file placed after the files it
 * imports. At start-up it checks that each of them is present in the generated descriptor pool,
 * then builds the xrt_server route patterns. A static flag is set only after success, so later
 * calls return at once.
 */
#include "basic-api/zarnik/schemas.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <string>

#include "basic-api/zarnik/svc_pb/xrt_server_pb/routes.h"

namespace portix::zarnik {
namespace {

// The size must match the entries listed; schemas_test checks both the order and each file's
// contents.
constexpr std::array<std::string_view, 12> kSchemaFiles = {
    "google/api/http.proto",
    "google/api/annotations.proto",
    "api/zarnik/common/version.proto",
    "api/zarnik/common/request.proto",
    "api/zarnik/common/common.proto",
    "api/zarnik/common/healthy.proto",
    "api/zarnik/common/errors.proto",
    "api/zarnik/common/batch.proto",
    "api/zarnik/common/filter.proto",
    "api/zarnik/svc/krb5/krb5.proto",
    "api/zarnik/svc/xrt_server/xrt_server.proto",
    "api/zarnik/svc/cascading/cascading.proto",
};

}  // namespace

std::span<const std::string_view> SchemaFiles() { return kSchemaFiles; }

Error RegisterSchemas() {
  static bool registered = false;
  // The flag stays false after a failure, so a later call repeats every check.
  if (registered) return {};
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (std::string_view path : kSchemaFiles) {
    if (pool->FindFileByName(std::string(path)) == nullptr) {
      return Error::New(fmt::format("schema file {} is not registered", path));
    }
  }
  // This runs only after every file is found, since the routes come from the registered service
  // options.
  if (Error err = xrt_server_pb::InitRoutePatterns()) {
    return Errorf("Pattern initialization failed: {}", err);
  }
  registered = true;
  return {};
}

}  // namespace portix::zarnik
