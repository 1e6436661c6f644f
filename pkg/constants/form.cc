#include "pkg/constants/form.h"

#include <strings.h>

#include <optional>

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

// The parameter `name` of a header value of the form `type; a=1; b="two"` (names match
// regardless of case; a quoted value may hold backslash escapes).
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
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
      if (j >= value.size()) return std::nullopt;  // unterminated quote
      ++j;
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      v.assign(TrimBlanks(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    if (IEquals(key, name)) return v;
  }
  return std::nullopt;
}

// The next line of `body` from `pos` without its line ending (CRLF or LF); nullopt at the end.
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
// body, blanks, then the line's end or the body's. On a match `after` is where the line ending
// (if any) begins and `closing` tells the closing delimiter. Compares at most the dashed
// boundary and the blanks of that one line.
bool DelimiterAt(std::string_view body, size_t at, std::string_view dash, size_t& after,
                 bool& closing) {
  if (body.substr(at, dash.size()) != dash) return false;
  size_t i = at + dash.size();
  closing = body.substr(i, 2) == "--";
  if (closing) i += 2;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  after = i;
  return i == body.size() || body[i] == '\n' || body.substr(i, 2) == "\r\n";
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      const int hi = i + 1 < in.size() ? FromHex(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? FromHex(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Errorf("invalid URL escape \"{}\"", in.substr(i, 3));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return {};
}

Result<Values> ParseUrlEncoded(std::string_view body) {
  Values out;
  std::string name;
  std::string value;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (field.find(';') != std::string_view::npos) {
      return Fail(Error::New("invalid semicolon separator in query"));
    }
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    if (Error err = Unescape(field.substr(0, eq), name)) return Fail(std::move(err));
    value.clear();
    if (eq != std::string_view::npos) {
      if (Error err = Unescape(field.substr(eq + 1), value)) return Fail(std::move(err));
    }
    out.emplace_back(name, value);
  }
  return out;
}

Result<Values> ParseMultipart(std::string_view body, std::string_view content_type) {
  std::optional<std::string> boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) {
    return Fail(Error::New("no multipart boundary param in Content-Type"));
  }
  // RFC 2046 allows 1 to 70 characters. The bound also keeps each line's test for a delimiter
  // short, so reading stays linear in the body.
  if (boundary->size() > kMaxBoundary) {
    return Fail(Error::New("multipart: boundary longer than 70 characters"));
  }
  const std::string dash = "--" + *boundary;
  const std::string closing = dash + "--";
  // The preamble ends at the first boundary line.
  size_t pos = 0;
  while (true) {
    std::optional<std::string_view> line = NextLine(body, pos);
    if (!line) return Fail(Error::New("multipart: NextPart: EOF"));
    if (TrimBlanks(*line) == dash) break;
    if (TrimBlanks(*line) == closing) return Values{};
  }
  Values out;
  while (true) {
    // Headers of one part.
    std::optional<std::string> name;
    bool file = false;
    while (true) {
      std::optional<std::string_view> line = NextLine(body, pos);
      if (!line) return Fail(Error::New("multipart: NextPart: EOF"));
      if (line->empty()) break;
      const size_t colon = line->find(':');
      if (colon == std::string_view::npos) {
        return Fail(Errorf("multipart: NextPart: malformed MIME header line: {}", *line));
      }
      if (!IEquals(TrimBlanks(line->substr(0, colon)), "Content-Disposition")) continue;
      const std::string_view disposition = TrimBlanks(line->substr(colon + 1));
      name = HeaderParam(disposition, "name");
      file = HeaderParam(disposition, "filename").has_value();
    }
    // The content runs up to the line break before the next delimiter line; only line starts
    // are tried, each once.
    size_t end = pos;
    size_t next = 0;
    bool last = false;
    while (!DelimiterAt(body, end, dash, next, last)) {
      const size_t nl = body.find('\n', end);
      if (nl == std::string_view::npos) return Fail(Error::New("multipart: unexpected EOF"));
      end = nl + 1;
    }
    std::string_view content = body.substr(pos, end - pos);
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (name && !file) out.emplace_back(*name, std::string(content));
    if (last) return out;
    pos = next;
    if (pos < body.size() && body[pos] == '\r') ++pos;
    if (pos < body.size() && body[pos] == '\n') ++pos;
  }
}

}  // namespace portix::constants::form
