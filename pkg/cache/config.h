/*
 * Declares the shared Redis client settings together with their defaults, and a `Describe`
 * template that hands each setting to a visitor. The visitor gets a `conf::FieldInfo` with the
 * field name, the config key, an optional flag name, the default as text and a usage line, along
 * with a reference to the member. There is one visitor call per member, in the order the members
 * are declared.
 */
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::cache {

// Settings of the shared Redis client (section `redis`).
struct Config {
  // One address, or several separated by "," (cluster seeds, or sentinels with `master_name`).
  std::string host = "127.0.0.1:6379";
  std::string username;
  std::string password;
  // Bound of every connect, read and write.
  Duration timeout = std::chrono::seconds(5);
  int db = 0;
  // Connections per node.
  int pool_size = 5;
  // Idle connections kept open per node.
  int idle_conn = 2;
  // Chooses cluster mode even when `host` names a single address.
  bool force_cluster = false;
  // Further attempts of a command that failed on the network.
  int retries = 1;
  // When non-empty, `host` lists sentinels rather than data nodes.
  std::string master_name;
  std::string sentinel_password;
  // When set, no ping is sent right after connecting to verify that the server answers.
  bool disable_ping_on_connect = false;
};

// Each `.def` string repeats the member's initializer as text, so a changed default must be
// updated in both places.
template <class V>
void Describe(V& v, Config& c) {
  v(conf::FieldInfo{.field = "Host",
                    .key = "host",
                    .def = "127.0.0.1:6379",
                    .usage = "redis的服务节点，可通过英文逗号来分隔多个地址"},
    c.host);
  v(conf::FieldInfo{.field = "Username", .key = "username", .usage = "redis登录用户名"},
    c.username);
  v(conf::FieldInfo{.field = "Password", .key = "password", .usage = "redis登录密码"}, c.password);
  v(conf::FieldInfo{.field = "Timeout", .key = "timeout", .def = "5s", .usage = "超时时间"},
    c.timeout);
  v(conf::FieldInfo{.field = "DB", .key = "db", .def = "0", .usage = "redis数据库编号"}, c.db);
  // Only some settings carry `.flag`, which is the key with hyphens instead of underscores. The
  // others are reachable only through their key.
  v(conf::FieldInfo{.field = "PoolSize",
                    .key = "pool_size",
                    .flag = "pool-size",
                    .def = "5",
                    .usage = "连接池大小"},
    c.pool_size);
  v(conf::FieldInfo{.field = "IdleConn",
                    .key = "idle_conn",
                    .flag = "idle-conn",
                    .def = "2",
                    .usage = "空闲连接数"},
    c.idle_conn);
  v(conf::FieldInfo{.field = "ForceCluster",
                    .key = "force_cluster",
                    .flag = "force-cluster",
                    .def = "false",
                    .usage = "是否强制启用集群模式"},
    c.force_cluster);
  v(conf::FieldInfo{.field = "Retries", .key = "retries", .def = "1", .usage = "失败自动重试次数"},
    c.retries);
  v(conf::FieldInfo{.field = "MasterName",
                    .key = "master_name",
                    .flag = "master-name",
                    .usage = "redis启用哨兵模式主名"},
    c.master_name);
  v(conf::FieldInfo{.field = "SentinelPassword",
                    .key = "sentinel_password",
                    .flag = "sentinel-password",
                    .usage = "redis哨兵模式密码"},
    c.sentinel_password);
  v(conf::FieldInfo{.field = "DisablePingOnConnect",
                    .key = "disable_ping_on_connect",
                    .flag = "disable-ping-on-connect",
                    .def = "false",
                    .usage = "禁用redis连接后立刻ping来校验通讯"},
    c.disable_ping_on_connect);
}

}  // namespace portix::cache
