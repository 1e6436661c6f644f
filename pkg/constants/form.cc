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

// Calls `f(name, value)` for the parameters of a header value of the form `type; a=1; b="two"`
// in order until it returns true (a quoted value may hold backslash escapes). A parameter
// without "=" is skipped, as RFC 2045 readers skip it, and those after it are read; reading
// stops at an unterminated quote.
template <class F>
void ForEachParam(std::string_view value, F f) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    // Only this parameter is looked at for its "=", so reading stays linear in the value.
    const size_t semicolon = value.find(';', i);
    const std::string_view param =
        value.substr(i, semicolon == std::string_view::npos ? semicolon : semicolon - i);
    const size_t at = param.find('=');
    if (at == std::string_view::npos) {
      i = semicolon;
      continue;
    }
    const size_t eq = i + at;
    const std::string_view key = TrimBlanks(value.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j >= value.size()) return;  // unterminated quote
      ++j;
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      v.assign(TrimBlanks(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    if (f(key, std::move(v))) return;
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

// The field name of a part with this Content-Disposition value: the "name" parameter of a
// "form-data" disposition that names no file ("filename", or "filename*" and its RFC 2231
// continuations).
std::optional<std::string> FieldName(std::string_view disposition) {
  if (!IEquals(TrimBlanks(disposition.substr(0, disposition.find(';'))), "form-data")) {
    return std::nullopt;
  }
  constexpr std::string_view kFile = "filename";
  std::optional<std::string> name;
  bool file = false;
  ForEachParam(disposition, [&](std::string_view key, std::string v) {
    if (IEquals(key.substr(0, kFile.size()), kFile) &&
        (key.size() == kFile.size() || key[kFile.size()] == '*')) {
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
    if (Error err = Decode(raw, &value)) return err;
    sink.Take(name, value);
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
    // Headers of one part; only the first Content-Disposition counts.
    std::optional<std::string_view> disposition;
    while (true) {
      std::optional<std::string_view> line = NextLine(body, pos);
      if (!line) return Error::New("multipart: NextPart: EOF");
      if (line->empty()) break;
      // Every line is a header of its own: a folded line (one that begins with a blank), a
      // name with blanks and a line without a colon are refused, never read otherwise than an
      // RFC 5322 reader reads them.
      const size_t colon = line->find(':');
      if (colon == std::string_view::npos || !IsFieldName(line->substr(0, colon))) {
        return Errorf("multipart: NextPart: malformed MIME header line: {}", Excerpt(*line));
      }
      if (!disposition && IEquals(line->substr(0, colon), "Content-Disposition")) {
        disposition = TrimBlanks(line->substr(colon + 1));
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
      std::optional<std::string> name = FieldName(*disposition);
      if (name && sink.Wants(*name)) sink.Take(*name, body.substr(pos, content_end - pos));
    }
    if (last) return {};
    pos = std::min(next + nl.size(), body.size());
  }
}

}  // namespace portix::constants::form
