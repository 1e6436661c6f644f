#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace portix::gateway {

// A path template of an HTTP binding (the `google.api.http` option), compiled into a route
// pattern:
//
//   Template = "/" Segments [ ":" Verb ]
//   Segments = Segment { "/" Segment }
//   Segment  = "*" | "**" | Literal | Variable
//   Variable = "{" FieldPath [ "=" Segments ] "}"
//   FieldPath = Ident { "." Ident }
//
// Literal segments match themselves; "*" matches one segment; "**" matches the rest of the path
// and may only come last; a variable captures the segments it spans ("{id}" is "{id=*}": exactly
// one segment). A compiled pattern is immutable and safe to share between threads.
class Pattern {
 public:
  // A variable's field path and the text it captured.
  using Captures = std::vector<std::pair<std::string, std::string>>;

  // Compiles `path_template`; the error names the position and the reason of a syntax error.
  static Result<Pattern> Compile(std::string_view path_template);

  // The captures of a request path (without query), or nothing when the path does not match.
  std::optional<Captures> Match(std::string_view path) const;

  const std::string& path_template() const noexcept { return template_; }
  const std::string& verb() const noexcept { return verb_; }
  // Field paths of the variables, in template order.
  std::vector<std::string> FieldPaths() const;

 private:
  enum class Kind { kLiteral, kWildcard, kDeepWildcard };
  struct Segment {
    Kind kind;
    std::string literal;
  };
  struct Variable {
    std::string field_path;
    size_t begin;  // first segment index
    size_t end;    // one past the last segment index
  };

  Pattern() = default;

  std::string template_;
  std::vector<Segment> segments_;
  std::vector<Variable> variables_;
  std::string verb_;
};

}  // namespace portix::gateway
