#pragma once

// Keep-alive settings of a gRPC client connection.

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::framework::client_grpc {

// Keep-alive settings of a gRPC client. Every member starts at its zero value; the configuration
// loader applies the declared defaults (true, 1m, 10s, true) where a configuration section holds
// the record, so a record built in code without the loader stays zero (switched off).
struct CheckConnConfig {
  bool Enable = false;
  // How long the connection may stay without calls before a ping is sent.
  Duration Time{0};
  // How long to wait for the answer to a ping.
  Duration Timeout{0};
  // Whether pings are also sent while no call is open.
  bool PermitWithoutStream = false;

  friend bool operator==(const CheckConnConfig&, const CheckConnConfig&) = default;
};

template <class V>
void Describe(V& v, CheckConnConfig& c) {
  v(conf::FieldInfo{.field = "Enable", .key = "enable", .def = "true", .usage = "是否开启"},
    c.Enable);
  v(conf::FieldInfo{.field = "Time",
                    .key = "time",
                    .def = "1m",
                    .usage = "客户端在无活动时发送keepalive探测的间隔"},
    c.Time);
  v(conf::FieldInfo{.field = "Timeout",
                    .key = "timeout",
                    .def = "10s",
                    .usage = "等待keepalive探测应答的超时时间"},
    c.Timeout);
  v(conf::FieldInfo{.field = "PermitWithoutStream",
                    .key = "permitWithoutStream",
                    .def = "true",
                    .usage = "没有活动流时是否也发送keepalive探测"},
    c.PermitWithoutStream);
}

}  // namespace portix::framework::client_grpc
