#include "pkg/constants/form.h"

#include <strings.h>

#include <algorithm>
#include <optional>

#include "pkg/base/excerpt.h"
#include "pkg/base/hex.h"

namespace portix::constants::form {

namespace {

// The longest multipart boundary (RFC 2046).
constexpr size_t kMaxBoundary = 70;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether RFC 2045 readers (Python's email package among them) trim `c` off a parameter's
// name and value: the blank, the ASCII controls tab to carriage return and 0x1C to 0x1F.
bool IsTrimmed(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view TrimParam(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

// A parameter value as those readers give a quoted one: a value that begins and ends with '"'
// without them, "\\" then "\"" unescaped; any other value as it stands. Python's email package
// (its compat32 reading) also takes the '<' and '>' off an unquoted value that begins and ends
// with them; here they stay, so such a value names no member (no member's name holds them),
// where that reader would give the name inside: a part is bound to fewer members here, never to
// others.
std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string once;
  once.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    once.push_back(v[i]);
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
  }
  std::string out;
  out.reserve(once.size());
  for (size_t i = 0; i < once.size(); ++i) {
    if (once[i] == '\\' && i + 1 < once.size() && once[i + 1] == '"') ++i;
    out.push_back(once[i]);
  }
  return out;
}

// Calls `f(name, value)` for the parameters of a header value of the form `type; a=1; b="two"`
// in order until it returns true, split as RFC 2045 readers such as Python's email package split
// them and read as they read them but for angle brackets (Unquote), so that no part is bound here
// under a name, or as a field, that such a reader would not give it: a ';' after an odd number of
// '"' (not counting '"' after '\') in the parameter does not end it, so an unterminated quote
// runs to the value's end; a parameter without '=' has the empty value; names and values are
// trimmed and values unquoted (Unquote). Linear in the value.
template <class F>
void ForEachParam(std::string_view value, F f) {
  bool type = true;  // the first piece is the type, not a parameter
  size_t start = 0;
  while (true) {
    bool quoted = false;
    size_t end = start;
    for (; end < value.size(); ++end) {
      if (value[end] == '"' && (end == start || value[end - 1] != '\\')) {
        quoted = !quoted;
      } else if (value[end] == ';' && !quoted) {
        break;
      }
    }
    if (!type) {
      const std::string_view param = value.substr(start, end - start);
      const size_t eq = param.find('=');
      const std::string_view key = TrimParam(param.substr(0, eq));
      std::string v =
          eq == std::string_view::npos ? std::string() : Unquote(TrimParam(param.substr(eq + 1)));
      if (f(key, std::move(v))) return;
    }
    type = false;
    if (end >= value.size()) return;
    start = end + 1;
  }
}

// The parameter `name` of a header value (names match regardless of case).
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  std::optional<std::string> found;
  ForEachParam(value, [&](std::string_view key, std::string v) {
    if (!IEquals(key, name)) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

// Whether a parameter named `key` is `name` itself or one of its RFC 2231 forms (`name*`,
// `name*0`, `name*0*`, ...), which such readers take for `name`; names match regardless of case.
bool IsParam(std::string_view key, std::string_view name) {
  return IEquals(key.substr(0, name.size()), name) &&
         (key.size() == name.size() || key[name.size()] == '*');
}

// The field name of a part with this Content-Disposition value and Content-Type value (either
// absent): the "name" parameter of a "form-data" disposition, unless the part is a file. A part
// is a file when its disposition has a "filename" parameter in any form (without a value, with
// an unterminated quote, "filename*" and its RFC 2231 continuations) or its content type names
// one (its "name" parameter): readers that look for a file name there see a file.
std::optional<std::string> FieldName(std::string_view disposition,
                                     std::optional<std::string_view> content_type) {
  if (!IEquals(TrimBlanks(disposition.substr(0, disposition.find(';'))), "form-data")) {
    return std::nullopt;
  }
  if (content_type) {
    bool named = false;
    ForEachParam(*content_type, [&](std::string_view key, const std::string&) {
      named = IsParam(key, "name");
      return named;
    });
    if (named) return std::nullopt;
  }
  std::optional<std::string> name;
  bool file = false;
  ForEachParam(disposition, [&](std::string_view key, std::string v) {
    if (IsParam(key, "filename")) {
      file = true;
      return true;
    }
    if (!name && IEquals(key, "name")) name = std::move(v);
    return false;
  });
  if (file) return std::nullopt;
  return name;
}

// The next line of `body` from `pos` without its line ending (CRLF or LF); nullopt at the end.
// Whether `name` is a header field name as RFC 5322 has it: printable ASCII but the colon,
// without blanks.
bool IsFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return c >= '!' && c <= '~' && c != ':'; });
}

std::optional<std::string_view> NextLine(std::string_view body, size_t& pos) {
  if (pos >= body.size()) return std::nullopt;
  const size_t nl = body.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = body.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return line;
}

// Whether a delimiter line begins at `at`: the dashed boundary, "--" after it when it closes the
// body, blanks, then the line ending `nl` (either CRLF or LF when `nl` is empty) or the body's
// end. On a match `after` is where the line ending (if any) begins and `closing` tells the
// closing delimiter. Compares at most the dashed boundary and the blanks of that one line.
bool DelimiterAt(std::string_view body, size_t at, std::string_view dash, std::string_view nl,
                 size_t& after, bool& closing) {
  if (body.substr(at, dash.size()) != dash) return false;
  size_t i = at + dash.size();
  closing = body.substr(i, 2) == "--";
  if (closing) i += 2;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  after = i;
  if (i == body.size()) return true;
  if (nl.empty()) return body[i] == '\n' || body.substr(i, 2) == "\r\n";
  return body.substr(i, nl.size()) == nl;
}

// Unescapes `in` into `*out`, or only checks it when `out` is null.
Error Decode(std::string_view in, std::string* out) {
  if (out != nullptr) {
    out->clear();
    out->reserve(in.size());
  }
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      const int hi = i + 1 < in.size() ? HexDigitValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? HexDigitValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Errorf("invalid URL escape \"{}\"", in.substr(i, 3));
      }
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (out != nullptr) out->push_back(c);
  }
  return {};
}

}  // namespace

Error Unescape(std::string_view in, std::string& out) { return Decode(in, &out); }

Error ReadUrlEncoded(std::string_view body, FieldSink& sink) {
  std::string name;
  std::string value;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (field.find(';') != std::string_view::npos) {
      return Error::New("invalid semicolon separator in query");
    }
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    if (Error err = Decode(field.substr(0, eq), &name)) return err;
    if (!sink.Wants(name)) {
      if (Error err = Decode(raw, nullptr)) return err;
      continue;
    }
    // A value without escapes is handed over as it stands in the body, not copied first.
    std::string_view text = raw;
    if (raw.find_first_of("%+") != std::string_view::npos) {
      if (Error err = Decode(raw, &value)) return err;
      text = value;
    }
    sink.Take(name, text);
  }
  return {};
}

Error ReadMultipart(std::string_view body, std::string_view content_type, FieldSink& sink) {
  std::optional<std::string> boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) {
    return Error::New("no multipart boundary param in Content-Type");
  }
  // RFC 2046 allows 1 to 70 characters. The bound also keeps each line's test for a delimiter
  // short, so reading stays linear in the body.
  if (boundary->size() > kMaxBoundary) {
    return Error::New("multipart: boundary longer than 70 characters");
  }
  const std::string dash = "--" + *boundary;
  // The preamble ends at the first delimiter line, whose line ending is the body's.
  size_t pos = 0;
  size_t next = 0;
  bool last = false;
  while (!DelimiterAt(body, pos, dash, {}, next, last)) {
    const size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return Error::New("multipart: NextPart: EOF");
    pos = nl + 1;
  }
  if (last) return {};
  const std::string_view nl = body.substr(next, 2) == "\r\n" ? "\r\n" : "\n";
  pos = std::min(next + nl.size(), body.size());
  while (true) {
    // Headers of one part; only the first Content-Disposition and Content-Type count.
    std::optional<std::string_view> disposition;
    std::optional<std::string_view> part_type;
    while (true) {
      std::optional<std::string_view> line = NextLine(body, pos);
      if (!line) return Error::New("multipart: NextPart: EOF");
      if (line->empty()) break;
      // Every line is a header of its own: a folded line (one that begins with a blank), a
      // name with blanks, a line without a colon and a line holding a carriage return (where
      // RFC 5322 readers such as Python's email package end the line) are refused, never read
      // otherwise than such a reader reads them.
      const size_t colon = line->find(':');
      if (colon == std::string_view::npos || !IsFieldName(line->substr(0, colon)) ||
          line->find('\r') != std::string_view::npos) {
        return Errorf("multipart: NextPart: malformed MIME header line: {}", Excerpt(*line));
      }
      if (!disposition && IEquals(line->substr(0, colon), "Content-Disposition")) {
        disposition = TrimBlanks(line->substr(colon + 1));
      } else if (!part_type && IEquals(line->substr(0, colon), "Content-Type")) {
        part_type = TrimBlanks(line->substr(colon + 1));
      }
    }
    // The content runs up to the line ending before the next delimiter line; only line starts
    // are tried, each once.
    size_t end = pos;
    size_t content_end = pos;
    while (!DelimiterAt(body, end, dash, nl, next, last)) {
      const size_t at = body.find(nl, end);
      if (at == std::string_view::npos) return Error::New("multipart: unexpected EOF");
      content_end = at;
      end = at + nl.size();
    }
    if (disposition) {
      std::optional<std::string> name = FieldName(*disposition, part_type);
      if (name && sink.Wants(*name)) sink.Take(*name, body.substr(pos, content_end - pos));
    }
    if (last) return {};
    pos = std::min(next + nl.size(), body.size());
  }
}

}  // namespace portix::constants::form
