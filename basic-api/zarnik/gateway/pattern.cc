/*
 * Compiles an HTTP path template in a single left-to-right pass into a flat list of segments, a
 * list of variables and an optional verb. Each variable records the half-open range of segment
 * indices it spans. Match first strips the verb and splits the request path on '/', recording
 * where each part starts. It then walks the segments to find the part index at which each one
 * begins. Captures are cut from the original text between those offsets, so a multi-segment
 * variable keeps its slashes. Parser holds only the read position and the error formatting shared
 * by Compile.
 */
#include "basic-api/zarnik/gateway/pattern.h"

#include <algorithm>

namespace portix::gateway {
namespace {

// Identifiers are ASCII letters or '_' first, then digits too, so "{1d}" is rejected.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Characters a literal segment may hold: those of a URL path segment but ':' (the verb mark) and
// the template's own syntax.
bool IsLiteralChar(char c) {
  if (IsIdentChar(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Reading position in one template, with the error form of a syntax error there.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The position is the zero-based byte offset at which parsing stopped, and the template is
  // printed quoted.
  Error Fail(std::string_view reason) const {
    return Error::New(fmt::format("syntax error at position {} of {:?}: {}", pos_, text_, reason));
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // At the end this yields '\0', which no character class accepts, so every scanning loop stops
  // there without a bounds check.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // Fields are public so that Compile can advance `pos_` directly while scanning runs.
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<Pattern> Pattern::Compile(std::string_view path_template) {
  Pattern p;
  p.template_ = std::string(path_template);
  Parser in(path_template);
  // The empty template also fails here, at position 0.
  if (!in.Consume('/')) return portix::Fail(in.Fail("a template begins with '/'"));

  // `in_variable` is true between "=" and its closing "}"; `seen_deep` is set once "**" is read.
  bool in_variable = false;
  bool seen_deep = false;
  // Segments = Segment { "/" Segment }, with variables opening and closing around segment runs.
  while (true) {
    // This is checked only at the start of a new segment, reached through '/', so "**" may still
    // be followed by "}" or a ":verb".
    if (seen_deep) return portix::Fail(in.Fail("'**' must be the last segment"));
    if (in.Peek() == '{') {
      if (in_variable) return portix::Fail(in.Fail("variables cannot nest"));
      ++in.pos_;
      size_t start = in.pos_;
      // A field path is one or more identifiers joined by single dots; "x." fails on the missing
      // name after the dot.
      if (!IsIdentStart(in.Peek())) return portix::Fail(in.Fail("a field path is expected"));
      while (true) {
        while (IsIdentChar(in.Peek())) ++in.pos_;
        if (in.Peek() != '.') break;
        ++in.pos_;
        if (!IsIdentStart(in.Peek())) return portix::Fail(in.Fail("a field name is expected"));
      }
      std::string field(path_template.substr(start, in.pos_ - start));
      if (std::any_of(p.variables_.begin(), p.variables_.end(),
                      [&](const Variable& v) { return v.field_path == field; })) {
        return portix::Fail(in.Fail(fmt::format("field path {:?} is bound twice", field)));
      }
      // The variable starts at the current segment count; its end of 0 is a placeholder set once
      // the variable closes.
      p.variables_.push_back({std::move(field), p.segments_.size(), 0});
      if (in.Consume('}')) {
        // "{field}" is "{field=*}".
        p.segments_.push_back({Kind::kWildcard, {}});
        p.variables_.back().end = p.segments_.size();
      } else if (in.Consume('=')) {
        in_variable = true;
        // Loops back without needing a '/', because the first segment follows '=' directly.
        continue;  // parse the variable's own segments
      } else {
        return portix::Fail(in.Fail("'}' or '=' is expected after a field path"));
      }
    } else if (in.Peek() == '*') {
      ++in.pos_;
      if (in.Consume('*')) {
        p.segments_.push_back({Kind::kDeepWildcard, {}});
        seen_deep = true;
      } else {
        p.segments_.push_back({Kind::kWildcard, {}});
      }
    } else {
      size_t start = in.pos_;
      while (IsLiteralChar(in.Peek())) ++in.pos_;
      // An empty segment fails here, which covers "/", "/a/" and "/a//b", as well as "{x=}".
      if (in.pos_ == start) return portix::Fail(in.Fail("a path segment is expected"));
      p.segments_.push_back(
          {Kind::kLiteral, std::string(path_template.substr(start, in.pos_ - start))});
    }
    // A variable can only close after a complete segment, so "}" never stands in place of one.
    if (in_variable && in.Consume('}')) {
      in_variable = false;
      p.variables_.back().end = p.segments_.size();
    }
    // Any other character ends the segment list and is left for the verb check and the end check.
    if (in.Consume('/')) continue;
    break;
  }
  if (in_variable) return portix::Fail(in.Fail("'}' is expected"));
  // The verb uses the same character set as literals, and it must not be empty.
  if (in.Consume(':')) {
    size_t start = in.pos_;
    while (IsLiteralChar(in.Peek())) ++in.pos_;
    if (in.pos_ == start) return portix::Fail(in.Fail("a verb is expected after ':'"));
    p.verb_ = std::string(path_template.substr(start, in.pos_ - start));
  }
  // For example, '?' in "/a/b?c=d" or the blank in "/a b" remains unread here.
  if (!in.AtEnd()) return portix::Fail(in.Fail("unexpected character"));
  return p;
}

std::optional<Pattern::Captures> Pattern::Match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  // The last ':' is used, so a colon earlier in the path stays inside its segment;
  // "/v1/items/7:cancel" becomes "v1/items/7".
  if (!verb_.empty()) {
    size_t colon = path.rfind(':');
    if (colon == std::string_view::npos || path.substr(colon + 1) != verb_) return std::nullopt;
    path = path.substr(0, colon);
  }
  std::vector<std::string_view> parts;
  // Offsets of each part in `path`, so that a variable over several segments captures them with
  // their separators.
  std::vector<size_t> offsets;
  // A trailing slash or "//" produces an empty part; "files" alone gives parts [files] and offsets
  // [0].
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    offsets.push_back(start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  // Index in `parts` where each segment of the pattern begins, plus the end.
  std::vector<size_t> at(segments_.size() + 1);
  size_t i = 0;
  for (size_t s = 0; s < segments_.size(); ++s) {
    at[s] = i;
    const Segment& seg = segments_[s];
    if (seg.kind == Kind::kDeepWildcard) {
      i = parts.size();
      continue;
    }
    // Non-deep segments need a non-empty part, so "/domains/" does not fill "{id}".
    if (i >= parts.size() || parts[i].empty()) return std::nullopt;
    if (seg.kind == Kind::kLiteral && parts[i] != seg.literal) return std::nullopt;
    ++i;
  }
  // Every part must be consumed, so a longer path fails unless it ends in "**".
  if (i != parts.size()) return std::nullopt;
  at[segments_.size()] = i;

  Captures captures;
  captures.reserve(variables_.size());
  // For "v1/shelves/s1/books/b2" the offsets are [0,3,11,14,20]; the variable over parts 1..5
  // captures from 3 to 20+2, giving "shelves/s1/books/b2".
  for (const Variable& v : variables_) {
    size_t first = at[v.begin];
    size_t last = at[v.end];  // one past
    std::string value;
    // A variable over "**" that spans no parts captures "".
    if (last > first) {
      size_t from = offsets[first];
      size_t to = offsets[last - 1] + parts[last - 1].size();
      value.assign(path.substr(from, to - from));
    }
    captures.emplace_back(v.field_path, std::move(value));
  }
  return captures;
}

std::vector<std::string> Pattern::FieldPaths() const {
  std::vector<std::string> out;
  out.reserve(variables_.size());
  for (const Variable& v : variables_) out.push_back(v.field_path);
  return out;
}

}  // namespace portix::gateway
