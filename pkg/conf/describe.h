#pragma once

#include <string_view>

namespace portix::conf {

// What the loader knows about one field of a configuration section.
//
// A section is a plain struct plus an ADL function `Describe(V& v, Section& s)` that calls
// `v(FieldInfo{...}, s.member)` once per field (nested records recurse through their own
// Describe) and `v.Embed(s.member)` for a record whose fields sit at the outer level. Every
// source of values (defaults, YAML, JSON, environment, flags, usage listing) is one visitor.
struct FieldInfo {
  // Field name as in the settings tables, e.g. "MaxBodyLimit": environment and flag names derive
  // from it.
  std::string_view field;
  // Key in the configuration file.
  std::string_view key;
  // Explicit flag name; empty derives it from the field name.
  std::string_view flag = {};
  // Default text applied by the loader; empty means none.
  std::string_view def = {};
  // Text shown in the usage listing.
  std::string_view usage = {};
  // Key in a JSON file when it differs from `key`.
  std::string_view json_key = {};
};

}  // namespace portix::conf
