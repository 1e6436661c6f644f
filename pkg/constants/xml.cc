#include "pkg/constants/xml.h"

#include <expat.h>

#include <algorithm>
#include <vector>

namespace portix::constants::xml::detail {

namespace {

// Expanded names come as "namespace-uri\x01local-name"; members match the local name.
constexpr char kNamespaceSeparator = '\x01';
// The parser copies what it is handed into a buffer of its own, so a body goes to it in pieces:
// the first of kFirstPiece, each later one a quarter of all before it, up to kPiece (its length
// argument is an int). At each piece's end the parser keeps the unfinished token and scans it
// again with the next piece; as the pieces grow geometrically, the rescans add at most five
// times the body and reading stays linear in its size, while the parser's copy holds the last
// piece and an unfinished token, about a fifth of the body at most, not all of it.
constexpr size_t kFirstPiece = size_t{1} << 20;
constexpr size_t kPiece = size_t{1} << 29;
// Character data longer than this gets room for the rest of the body at once: the text can be
// no longer, the pages of that room are only taken as the text fills them, and the text never
// costs a copy of itself while it grows.
constexpr size_t kTextStep = size_t{64} << 10;
constexpr std::string_view kDoctypeRefused = "document type declaration not allowed";
// The parser keeps a record for every open element until its end: nesting is bounded as the JSON
// reader bounds it, so that a body of open elements costs no more than its own size.
constexpr size_t kMaxDepth = json::detail::Reader::kMaxDepth;
constexpr std::string_view kTooDeep = "exceeded max depth";

struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<Frame> open;  // the elements being read into; open[0] is the root's
  size_t skipping = 0;      // depth inside an element that is not read
  bool root_seen = false;
  bool root_done = false;
  const Frame* root = nullptr;
  size_t body_size = 0;
  std::string text;  // character data of the innermost open element that takes text
  Error error;
};

std::string_view LocalName(const XML_Char* name) {
  std::string_view n(name);
  const size_t sep = n.rfind(kNamespaceSeparator);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// Ends parsing with a SyntaxError at the current line. The parser may still call a handler or
// two for what it has already read; they see the error and do nothing.
void Refuse(ParseState& st, std::string_view why) {
  st.error = Error::Typed(
      SyntaxError{static_cast<int64_t>(XML_GetCurrentLineNumber(st.parser)), std::string(why)},
      std::string(why));
  XML_StopParser(st.parser, XML_FALSE);
}

void Stop(ParseState& st) { XML_StopParser(st.parser, XML_FALSE); }

// A document type declaration of any kind is refused as soon as the parser meets it, before
// any of its declarations is read: declared entities can multiply a small body without bound or
// nest deeper than the stack holds, and external ones would read files or addresses. Without it
// only the predefined and numeric character references remain.
void XMLCALL OnDoctype(void* data, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                       const XML_Char* /*pubid*/, int /*has_internal_subset*/) {
  Refuse(*static_cast<ParseState*>(data), kDoctypeRefused);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto& st = *static_cast<ParseState*>(data);
  if (st.error) return;
  // Every open element is either being read into or skipped.
  if (st.open.size() + st.skipping >= kMaxDepth) return Refuse(st, kTooDeep);
  if (!st.root_seen) {
    st.root_seen = true;
    st.open.push_back(*st.root);
    st.text.clear();
    return;
  }
  if (st.skipping > 0) {
    ++st.skipping;
    return;
  }
  const Frame& top = st.open.back();
  Frame child;
  if (top.child != nullptr && top.child(top.dst, LocalName(name), child)) {
    st.open.push_back(child);
    st.text.clear();
  } else {
    st.skipping = 1;
  }
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
  auto& st = *static_cast<ParseState*>(data);
  if (st.error) return;
  if (st.skipping > 0) {
    --st.skipping;
    return;
  }
  const Frame done = st.open.back();
  st.open.pop_back();
  if (done.text != nullptr) {
    if (Error err = done.text(done.dst, st.text, done.field)) {
      st.error = std::move(err);
      Stop(st);
      return;
    }
  }
  st.text.clear();
  if (st.open.empty()) {
    st.root_done = true;
    Stop(st);  // what follows the root element is not read
  }
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto& st = *static_cast<ParseState*>(data);
  if (!st.error && st.skipping == 0 && !st.open.empty() && st.open.back().text != nullptr) {
    const size_t n = static_cast<size_t>(len);
    if (st.text.size() + n > st.text.capacity() && st.text.size() + n > kTextStep) {
      // References and sections never make the text longer than the bytes that hold it.
      const auto at =
          static_cast<size_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(st.parser), 0));
      st.text.reserve(st.text.size() + std::max(n, st.body_size - std::min(at, st.body_size)));
    }
    st.text.append(s, n);
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Error Parse(std::string_view body, const Frame& root) {
  ParseState st;
  st.root = &root;
  st.body_size = body.size();
  st.parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
  if (st.parser == nullptr) return Error::New("xml: out of memory");
  XML_SetUserData(st.parser, &st);
  XML_SetElementHandler(st.parser, &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(st.parser, &OnText);
  XML_SetStartDoctypeDeclHandler(st.parser, &OnDoctype);
  // Never read external entities or the external subset, whatever the library's default.
  XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  size_t pos = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const size_t n = std::min(std::clamp(pos / 4, kFirstPiece, kPiece), body.size() - pos);
    const bool last = pos + n == body.size();
    status = XML_Parse(st.parser, body.data() + pos, static_cast<int>(n), last ? 1 : 0);
    pos += n;
  } while (status == XML_STATUS_OK && pos < body.size());
  Error err;
  if (st.error) {
    err = std::move(st.error);
  } else if (!st.root_done && status != XML_STATUS_OK) {
    SyntaxError se{static_cast<int64_t>(XML_GetCurrentLineNumber(st.parser)),
                   XML_ErrorString(XML_GetErrorCode(st.parser))};
    std::string text = se.description;
    err = Error::Typed(std::move(se), std::move(text));
  }
  XML_ParserFree(st.parser);
  return err;
}

}  // namespace portix::constants::xml::detail
