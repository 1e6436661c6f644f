#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::framework::database {

// Pool settings of a connection.
struct ConnConfig {
  uint64_t Idle = 10;                            // most idle connections kept
  uint64_t Maximum = 50;                         // most open connections
  Duration Life = std::chrono::hours(3);         // longest life of a connection
  Duration IdleLife = std::chrono::minutes(30);  // longest idle time of a connection
  bool AllowPublicKeyRetrieval = false;          // carried, read by nothing
};

template <class V>
void Describe(V& v, ConnConfig& c) {
  v(
      conf::FieldInfo{
          .field = "Idle", .key = "idle", .flag = "idle", .def = "10", .usage = "最大空闲连接数"},
      c.Idle);
  v(conf::FieldInfo{.field = "Maximum",
                    .key = "maximum",
                    .flag = "maximum",
                    .def = "50",
                    .usage = "最大连接数"},
    c.Maximum);
  v(
      conf::FieldInfo{
          .field = "Life", .key = "life", .flag = "life", .def = "3h", .usage = "连接最大生命周期"},
      c.Life);
  v(conf::FieldInfo{.field = "IdleLife",
                    .key = "idleLife",
                    .flag = "idle-life",
                    .def = "30m",
                    .usage = "空闲连接最大生命周期"},
    c.IdleLife);
  v(conf::FieldInfo{.field = "AllowPublicKeyRetrieval", .key = "allowPublicKeyRetrieval"},
    c.AllowPublicKeyRetrieval);
}

// Connection settings of the platform database (MySQL or DM8).
struct Config {
  uint16_t Port = 3306;                         // 0 leaves the port out
  Duration Timeout = std::chrono::seconds(10);  // opening ping bound; connect/read/write time-outs
  std::string Driver = "mysql";                 // exactly "dm" selects DM8
  std::string Host = "127.0.0.1";
  std::string Database;          // database (MySQL) or schema (DM8)
  std::string Charset = "utf8";  // MySQL only: non-empty switches the parameter on
  std::string Username;
  std::string Password;
  bool CompatibleMode = false;                 // DM8 only: the server parses MySQL syntax
  std::string OdbcDriver = "DM8 ODBC DRIVER";  // DM8 only: the ODBC driver's registered name
  ConnConfig Conn;

  // The connection string: dmDsn() for the driver "dm", else the MySQL form.
  std::string dsn() const;
  // The DM8 connection string.
  std::string dmDsn() const;
};

template <class V>
void Describe(V& v, Config& c) {
  v(
      conf::FieldInfo{
          .field = "Port", .key = "port", .flag = "port", .def = "3306", .usage = "数据库端口"},
      c.Port);
  v(conf::FieldInfo{.field = "Timeout",
                    .key = "timeout",
                    .flag = "timeout",
                    .def = "10s",
                    .usage = "数据库超时时间"},
    c.Timeout);
  v(conf::FieldInfo{.field = "Driver",
                    .key = "driver",
                    .flag = "driver",
                    .def = "mysql",
                    .usage = "数据库驱动"},
    c.Driver);
  v(conf::FieldInfo{.field = "Host",
                    .key = "host",
                    .flag = "host",
                    .def = "127.0.0.1",
                    .usage = "数据库地址"},
    c.Host);
  v(conf::FieldInfo{.field = "Database", .key = "database", .flag = "dbname", .usage = "数据库名"},
    c.Database);
  v(conf::FieldInfo{.field = "Charset",
                    .key = "charset",
                    .flag = "charset",
                    .def = "utf8",
                    .usage = "数据库编码"},
    c.Charset);
  v(conf::FieldInfo{.field = "Username", .key = "username", .flag = "username", .usage = "用户名"},
    c.Username);
  v(conf::FieldInfo{.field = "Password", .key = "password", .flag = "password", .usage = "密码"},
    c.Password);
  v(conf::FieldInfo{.field = "CompatibleMode",
                    .key = "compatibleMode",
                    .flag = "compatibleMode",
                    .def = "false",
                    .usage = "开启数据库兼容模式"},
    c.CompatibleMode);
  v(conf::FieldInfo{.field = "OdbcDriver",
                    .key = "odbc_driver",
                    .flag = "odbc-driver",
                    .def = "DM8 ODBC DRIVER",
                    .usage = "DM8 ODBC驱动名称"},
    c.OdbcDriver);
  v(conf::FieldInfo{.field = "Conn", .key = "conn", .flag = "conn", .usage = "连接配置"}, c.Conn);
}

// Appends one parameter to a connection string: "?" before the first one (and sets `first_done`),
// "&" before every later one, then key "=" value, both unescaped.
void writeDSNParam(std::string& buf, bool& first_done, std::string_view key,
                   std::string_view value);

// Escapes one URL path segment: letters, digits and - _ . ~ $ & + = : @ stay, every other byte
// becomes "%XX" (upper-case hexadecimal).
std::string PathEscape(std::string_view segment);

}  // namespace portix::framework::database
