#pragma once

// The settings record of a gRPC client and the dial options it selects. Light on purpose: the
// configuration record includes it; the builder and the gRPC types are in grpc_client.h.

#include <functional>
#include <string>
#include <vector>

#include "core-framework/utils/grpc/client_grpc/check_conn_config.h"
#include "pkg/conf/describe.h"

namespace portix::clientutil {

// What a client connection is opened with (grpc_client.h).
struct DialSettings;

// One setting of a connection to be opened.
using DialOption = std::function<void(DialSettings&)>;

// Settings of one gRPC client.
struct Config {
  // Service name for discovery; carried, not applied.
  std::string Name;
  // Address to dial; white space around it is ignored.
  std::string Target;
  // Set by the key `secret`: true selects TLS with certificate verification, false (the
  // default) a plaintext connection.
  bool Insecure = false;
  // Keep-alive settings; carried, not applied (the connection uses the library's defaults).
  framework::client_grpc::CheckConnConfig CheckConn;

  // The dial options these settings select: exactly one, the transport security. Nothing else is
  // set: no keep-alive, interceptors, dial time-out, user agent or authority.
  std::vector<DialOption> GRpcOptions() const;
};

template <class V>
void Describe(V& v, Config& c) {
  v(
      conf::FieldInfo{
          .field = "Name", .key = "name", .flag = "name", .usage = "服务名，用于服务发现"},
      c.Name);
  v(conf::FieldInfo{.field = "Target", .key = "target", .usage = "grpc服务的地址"}, c.Target);
  v(
      conf::FieldInfo{
          .field = "Insecure", .key = "secret", .def = "false", .usage = "是否检查域名安全"},
      c.Insecure);
  v(conf::FieldInfo{.field = "CheckConn", .key = "checkConn", .usage = "连接检查"}, c.CheckConn);
}

}  // namespace portix::clientutil
