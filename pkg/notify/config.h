/*
 * Declares the `notify` section's settings, and through the Describe overloads the key, default
 * and usage text the configuration loader binds to each field. NotifyConfig holds a list of topic
 * entries, and each entry holds groups of target URLs that share a method and a payload flag.
 * ModifyConfig rewrites that list so every topic also reaches a local mock server.
 */
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::notify {

// One target group of a topic.
struct NotifyUrlEntry {
  std::vector<std::string> targets;
  // The initializers repeat the .def strings in Describe ("post", "true"). Both must change
  // together, or values built in code and values loaded from an empty file disagree.
  std::string method = "post";
  bool with_payload = true;
};

template <class V>
void Describe(V& v, NotifyUrlEntry& c) {
  v(conf::FieldInfo{.field = "Targets", .key = "targets", .usage = "事件通知目标"}, c.targets);
  v(conf::FieldInfo{.field = "Method", .key = "method", .def = "post", .usage = "事件通知方法"},
    c.method);
  v(conf::FieldInfo{.field = "WithPayload",
                    .key = "withPayload",
                    .def = "true",
                    .usage = "是否将payload序列化到body中"},
    c.with_payload);
}

struct NotifyEntry {
  std::string topic;  // one topic, although the key is plural
  std::vector<NotifyUrlEntry> targets;
};

template <class V>
void Describe(V& v, NotifyEntry& c) {
  // The file key is "topics" but it binds to a single string, as in "topics: user.created".
  v(conf::FieldInfo{.field = "Topic", .key = "topics"}, c.topic);
  v(conf::FieldInfo{.field = "Targets", .key = "targets", .usage = "事件通知目标列表"}, c.targets);
}

// Kept apart from NotifyConfig: ModifyConfig only reads address from it to build the mock target
// URL.
struct NotifyMockConfig {
  bool mock = false;
  std::string address;
};

template <class V>
void Describe(V& v, NotifyMockConfig& c) {
  v(conf::FieldInfo{.field = "Mock", .key = "mock", .def = "false", .usage = "是否启用Mock服务器"},
    c.mock);
  v(conf::FieldInfo{.field = "Address", .key = "address", .usage = "启动服务时的监听地址"},
    c.address);
}

// Settings of event notification (section `notify`).
struct NotifyConfig {
  std::string driver = "url";
  // The loader default "10s" below must match this initializer. The Defaults test checks the
  // loaded value.
  Duration timeout = std::chrono::seconds(10);
  std::vector<NotifyEntry> entries;
  bool mock = false;

  // Points every entry at the mock server "http://<address>": appended to each URL entry's
  // targets, or, for an entry without URL entries, one entry holding only that target.
  void ModifyConfig(const NotifyMockConfig& mock_config);
};

template <class V>
void Describe(V& v, NotifyConfig& c) {
  v(conf::FieldInfo{.field = "Driver",
                    .key = "driver",
                    .def = "url",
                    .usage = "驱动,可选为 url和redis.stream"},
    c.driver);
  v(conf::FieldInfo{.field = "Timeout", .key = "timeout", .def = "10s", .usage = "请求超时时间"},
    c.timeout);
  v(conf::FieldInfo{.field = "Entries", .key = "entries", .usage = "事件通知事项列表"}, c.entries);
  v(conf::FieldInfo{.field = "Mock",
                    .key = "mock",
                    .def = "false",
                    .usage = "开启mock,会自动启动一个mock服务器来接收通知,用于本地调试"},
    c.mock);
}

inline void NotifyConfig::ModifyConfig(const NotifyMockConfig& mock_config) {
  const std::string target = "http://" + mock_config.address;
  for (NotifyEntry& entry : entries) {
    // An entry with no groups has nothing to append to, so it gets a group of its own. Without
    // that, its topic would never reach the mock server.
    if (entry.targets.empty()) {
      entry.targets.push_back(
          NotifyUrlEntry{.targets = {target}, .method = "post", .with_payload = true});
      continue;
    }
    for (NotifyUrlEntry& url : entry.targets) url.targets.push_back(target);
  }
}

}  // namespace portix::notify
