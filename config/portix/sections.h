/*
 * Declares the structs for configuration sections that are parsed and checked but handed to no
 * component, each paired with a Describe template. Describe calls the visitor once per member with
 * a conf::FieldInfo and a reference to that member. The FieldInfo carries the field name that the
 * environment and flag names derive from, the YAML key, an optional flag override, the default as
 * text and the usage. Member initializers hold the same defaults as the .def strings, and a member
 * that is itself a struct is visited as a nested section.
 */
#pragma once

// Sections of the file format that no component reads: their keys are accepted and their values
// must parse.

#include <cstdint>
#include <string>

#include "core-framework/utils/grpc/client_grpc/check_conn_config.h"
#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::config {

// `ov`
struct OrvaneConfig {
  // No default: empty unless the file, the environment or a flag sets it.
  std::string secret;
};
template <class V>
void Describe(V& v, OrvaneConfig& c) {
  v(conf::FieldInfo{.field = "Secret", .key = "secret", .usage = "Orvane加密密钥"}, c.secret);
}

// `lw`
struct LorwenConfig {
  // The .flag override replaces only the flag's last part, giving -lorwen_conf-per-page-count; the
  // environment name stays LORWEN_CONF_PER_PAGE_COUNT.
  int64_t per_page_count = 500;
  bool enable_add_user_from_xrt = true;
  bool enable_delete_user_from_xrt = true;
  bool enable_modify_user_from_xrt = true;
};
template <class V>
void Describe(V& v, LorwenConfig& c) {
  v(conf::FieldInfo{.field = "PerPageCount",
                    .key = "per_page_count",
                    .flag = "per-page-count",
                    .def = "500",
                    .usage = "分页中每页数量"},
    c.per_page_count);
  // These three keys are camelCase, unlike the section's other keys; a value that is not a bool,
  // such as maybe, fails the load.
  v(conf::FieldInfo{.field = "EnableAddUserFromXrt",
                    .key = "enableAddUserFromXrt",
                    .def = "true",
                    .usage = "禁止推送增加用户给xrt"},
    c.enable_add_user_from_xrt);
  v(conf::FieldInfo{.field = "EnableDeleteUserFromXrt",
                    .key = "enableDeleteUserFromXrt",
                    .def = "true",
                    .usage = "禁止推送删除用户给xrt"},
    c.enable_delete_user_from_xrt);
  v(conf::FieldInfo{.field = "EnableModifyUserFromXrt",
                    .key = "enableModifyUserFromXrt",
                    .def = "true",
                    .usage = "禁止推送修改用户密码给xrt"},
    c.enable_modify_user_from_xrt);
}

// `kerberos_client`, `xrt_server_client`
struct GRPCConfig {
  // Shared by kerberos_client and xrt_server_client; for kerberos_client, GetXrtUserClientConfig
  // copies target as is and copies secret into the Kerberos config's Insecure.
  std::string target;
  bool secret = false;
};
template <class V>
void Describe(V& v, GRPCConfig& c) {
  v(conf::FieldInfo{.field = "Target", .key = "target", .usage = "grpc服务的地址"}, c.target);
  v(
      conf::FieldInfo{
          .field = "Secret", .key = "secret", .def = "false", .usage = "是否检查域名安全"},
      c.secret);
}

// `application.user_mgr`
struct UserMgrConfig {
  // No member has a default or a .def, so each stays empty unless set.
  std::string address;
  std::string auth_api_path;
  std::string auth_method;
  std::string modify_password_api_path;
  std::string modify_password_method;
  std::string captcha_api_path;
  std::string captcha_method;
};
template <class V>
void Describe(V& v, UserMgrConfig& c) {
  v(conf::FieldInfo{.field = "Address", .key = "address", .usage = "接口地址"}, c.address);
  v(conf::FieldInfo{.field = "AuthApiPath", .key = "auth_api_path", .usage = "认证接口路径"},
    c.auth_api_path);
  v(conf::FieldInfo{.field = "AuthMethod", .key = "auth_method", .usage = "认证接口方法"},
    c.auth_method);
  v(conf::FieldInfo{.field = "ModifyPasswordApiPath",
                    .key = "modify_password_api_path",
                    .usage = "修改密码接口路径"},
    c.modify_password_api_path);
  v(conf::FieldInfo{.field = "ModifyPasswordMethod",
                    .key = "modify_password_method",
                    .usage = "修改密码接口方法"},
    c.modify_password_method);
  v(
      conf::FieldInfo{
          .field = "CaptchaApiPath", .key = "captcha_api_path", .usage = "获取验证码接口路径"},
      c.captcha_api_path);
  v(
      conf::FieldInfo{
          .field = "CaptchaMethod", .key = "captcha_method", .usage = "获取验证码接口方法"},
      c.captcha_method);
}

// `application.lwwebapi`
struct LwWebApiConfig {
  std::string address;
  std::string api_path;
  std::string method;
};
template <class V>
void Describe(V& v, LwWebApiConfig& c) {
  v(conf::FieldInfo{.field = "Address", .key = "address", .usage = "接口地址"}, c.address);
  v(conf::FieldInfo{.field = "ApiPath", .key = "api_path", .usage = "接口路径"}, c.api_path);
  v(conf::FieldInfo{.field = "Method", .key = "method", .usage = "接口方法"}, c.method);
}

// `application.websdk`
struct WebSDKConfig {
  std::string address;
  std::string push_message_api_path;
  std::string push_message_method;
};
template <class V>
void Describe(V& v, WebSDKConfig& c) {
  v(conf::FieldInfo{.field = "Address", .key = "address", .usage = "接口地址"}, c.address);
  v(conf::FieldInfo{.field = "PushMessageApiPath",
                    .key = "push_message_api_path",
                    .usage = "推送消息接口路径"},
    c.push_message_api_path);
  v(
      conf::FieldInfo{
          .field = "PushMessageMethod", .key = "push_message_method", .usage = "推送消息接口方法"},
      c.push_message_method);
}

// `application.portix_sdk`: the uid-number client's settings.
struct PortixSDKConfig {
  // Base address of the remote uid-number API, taken as written.
  std::string address;
};
template <class V>
void Describe(V& v, PortixSDKConfig& c) {
  v(conf::FieldInfo{.field = "Address", .key = "address", .usage = "接口地址"}, c.address);
}

// `application.crontab_config` and the other periodic-sync sections.
struct SyncDataCrontabConfig {
  // The four durations default to zero and have no .def. They must be written as durations such as
  // 1s or 1h, so a bare 60 fails the load.
  Duration first_interval{};
  Duration timeout{};
  Duration interval{};
  Duration onfail_retry_interval{};
  // Retry count 3 and keep_days 14 match the .def strings in Describe.
  int64_t onfail_retry_count = 3;
  int64_t keep_days = 14;
};
template <class V>
void Describe(V& v, SyncDataCrontabConfig& c) {
  v(conf::FieldInfo{.field = "FirstInterval", .key = "first_interval", .usage = "首次执行间隔"},
    c.first_interval);
  v(conf::FieldInfo{.field = "Timeout", .key = "timeout", .usage = "同步超时时间"}, c.timeout);
  v(conf::FieldInfo{.field = "Interval", .key = "interval", .usage = "定时间隔"}, c.interval);
  v(conf::FieldInfo{.field = "OnfailRetryInterval",
                    .key = "onfail_retry_interval",
                    .usage = "失败时重试间隔"},
    c.onfail_retry_interval);
  v(conf::FieldInfo{.field = "OnfailRetryCount",
                    .key = "onfail_retry_count",
                    .def = "3",
                    .usage = "失败重试次数"},
    c.onfail_retry_count);
  v(conf::FieldInfo{.field = "KeepDays", .key = "keep_days", .def = "14", .usage = "保留天数"},
    c.keep_days);
}

// `application.marvo_sdk`
struct MarvoSDKConfig {
  std::string address;
  std::string app_key;
  std::string app_secret;
  // A plain integer defaulting to 0: 30 parses, while duration text such as 30s fails the load.
  int64_t timeout = 0;
};
template <class V>
void Describe(V& v, MarvoSDKConfig& c) {
  v(conf::FieldInfo{.field = "Address", .key = "address", .usage = "接口地址"}, c.address);
  v(conf::FieldInfo{.field = "AppKey", .key = "app_key", .usage = "认证key"}, c.app_key);
  v(conf::FieldInfo{.field = "AppSecret", .key = "app_secret", .usage = "认证secret"},
    c.app_secret);
  v(conf::FieldInfo{.field = "Timeout", .key = "timeout", .usage = "超时时间"}, c.timeout);
}

// `application.marvo_config`
struct MarvoConfig {
  // page_size 500 and ds_name and proto_name dravo; the Describe entries carry the same defaults
  // but no usage text.
  int64_t page_size = 500;
  std::string ds_name = "dravo";
  std::string proto_name = "dravo";
};
template <class V>
void Describe(V& v, MarvoConfig& c) {
  v(conf::FieldInfo{.field = "PageSize", .key = "page_size", .def = "500"}, c.page_size);
  v(conf::FieldInfo{.field = "DsName", .key = "ds_name", .def = "dravo"}, c.ds_name);
  v(conf::FieldInfo{.field = "ProtoName", .key = "proto_name", .def = "dravo"}, c.proto_name);
}

// Keep-alive settings of a gRPC client.
using CheckConnConfig = framework::client_grpc::CheckConnConfig;

// `application.cascading_sdk`
struct CascadingSDKConfig {
  std::string name;
  std::string target;
  bool secret = false;
  // Its defaults come from the framework type; the Defaults test expects it enabled, with Time of
  // one minute and Timeout of ten seconds.
  CheckConnConfig check_conn;
};
template <class V>
void Describe(V& v, CascadingSDKConfig& c) {
  v(
      conf::FieldInfo{
          .field = "Name", .key = "name", .flag = "name", .usage = "服务名，用于服务发现"},
      c.name);
  v(conf::FieldInfo{.field = "Target", .key = "target", .usage = "grpc服务的地址"}, c.target);
  v(
      conf::FieldInfo{
          .field = "Secret", .key = "secret", .def = "false", .usage = "是否检查域名安全"},
      c.secret);
  // The camelCase key checkConn nests the keep-alive settings, so
  // application.cascading_sdk.checkConn.time sets Time.
  v(conf::FieldInfo{.field = "CheckConn", .key = "checkConn"}, c.check_conn);
}

// `application.cascading_api_config`
struct APIConfig {
  bool enable_cache = false;
  // 600 seconds, written 600s in .def; invoke_timeout likewise defaults to 60s.
  Duration cache_validity = std::chrono::seconds(600);
  Duration invoke_timeout = std::chrono::seconds(60);
  std::string portix_service_name = "Portix";
  // Held as a string rather than a number, defaulting to 8710, the same port as in listen_on's
  // default address.
  std::string portix_listen_port = "8710";
};
template <class V>
void Describe(V& v, APIConfig& c) {
  v(conf::FieldInfo{.field = "EnableCache", .key = "enable_cache", .def = "false"}, c.enable_cache);
  v(conf::FieldInfo{.field = "CacheValidity", .key = "cache_validity", .def = "600s"},
    c.cache_validity);
  v(conf::FieldInfo{.field = "InvokeTimeout", .key = "invoke_timeout", .def = "60s"},
    c.invoke_timeout);
  v(conf::FieldInfo{.field = "PortixServiceName", .key = "portix_service_name", .def = "Portix"},
    c.portix_service_name);
  v(conf::FieldInfo{.field = "PortixListenPort", .key = "portix_listen_port", .def = "8710"},
    c.portix_listen_port);
}

// `application.cascading_config`
struct CascadingConfig {
  // Same default as MarvoConfig.page_size but read from its own key under cascading_config.
  int64_t page_size = 500;
};
template <class V>
void Describe(V& v, CascadingConfig& c) {
  v(conf::FieldInfo{.field = "PageSize", .key = "page_size", .def = "500"}, c.page_size);
}

}  // namespace portix::config
