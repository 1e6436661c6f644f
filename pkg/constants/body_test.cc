// XML and form bodies into records.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include "pkg/constants/form.h"
#include "pkg/constants/http.h"
#include "pkg/constants/xml.h"
#include "test/support/counting_heap.h"
#include "test/support/peak_memory.h"
#include "test/support/work_dir.h"

namespace heap = portix::test::heap;

namespace portix::constants {
namespace {

// The fields of a form in body order: name and value.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Every field a form reader hands over.
class Collector final : public form::FieldSink {
 public:
  // Answers yes for every name, so the reader hands over each field rather than only those a
  // record would take; the tests then see everything the reader produces.
  bool Wants(std::string_view /*name*/) override { return true; }
  // Appends in arrival order and keeps duplicates, so the tests can check both order and repeats.
  void Take(std::string_view name, std::string_view value) override {
    fields.emplace_back(name, value);
  }
  Fields fields;
};

// Returns the collected fields only when the reader reports no error; a partly read body yields
// just the error.
Result<Fields> ParseUrlEncoded(std::string_view body) {
  Collector all;
  if (Error err = form::ReadUrlEncoded(body, all)) return Fail(std::move(err));
  return std::move(all.fields);
}

// The content type carries the boundary the reader splits on.
Result<Fields> ParseMultipart(std::string_view body, std::string_view content_type) {
  Collector all;
  if (Error err = form::ReadMultipart(body, content_type, all)) return Fail(std::move(err));
  return std::move(all.fields);
}

// Binds `fields` into the record `dst` as a form reader would hand them over.
template <class T>
Error BindFields(const Fields& fields, T& dst) {
  // Feeds fields straight to the binder and skips body parsing, so the binding rules are checked
  // apart from body syntax.
  form::detail::RecordBinder<T> binder(dst);
  // Fields go in the given order, the order a reader would hand them over in.
  for (const auto& [name, value] : fields) binder.Take(name, value);
  return binder.error();
}

// A record nested in Request, used to exercise lists of records.
struct Item {
  std::string Name;
  int64_t Count = 0;
};
template <class V>
void JsonFields(V& v, Item& i) {
  // Each call pairs a member with two names; in the tests, XML elements and form fields match the
  // second one ("Name", "Count").
  v({"name", "Name"}, i.Name);
  v({"count", "Count"}, i.Count);
}

// Holds one member of each kind the binders handle: string, list of strings, integer, boolean,
// optional float and list of records.
struct Request {
  std::string Name;
  std::vector<std::string> Tags;
  int64_t Level = 0;
  bool Active = false;
  std::optional<double> Ratio;
  std::vector<Item> Items;
  std::string Note;  // JSON only
};
template <class V>
void JsonFields(V& v, Request& r) {
  v({"name", "Name"}, r.Name);
  v({"tags", "Tags"}, r.Tags);
  v({"level", "Level"}, r.Level);
  v({"active", "Active"}, r.Active);
  v({"ratio", "Ratio"}, r.Ratio);
  v({"items", "Items"}, r.Items);
  // Registered under a single name; the XML and form tests show that neither binds such a member.
  v("note", r.Note);
}

std::string Show(const Request& r) {
  // An unset Ratio prints as "none", so a case can tell it from zero.
  std::string out = fmt::format("name={} tags=[{}] level={} active={} ratio={} items=[", r.Name,
                                fmt::join(r.Tags, ","), r.Level, r.Active,
                                r.Ratio ? fmt::format("{}", *r.Ratio) : "none");
  // Each item prints as "(name count)", so a Count that was never set shows as 0.
  for (const Item& i : r.Items) out += fmt::format("({} {})", i.Name, i.Count);
  return out + "] note=" + r.Note;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  // Reserving first builds a body of several MiB in one allocation.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// XML bodies bind child elements of any root to members by field name; each case compares the
// whole record as rendered by Show.
TEST(XmlBodyTest, ChildElementsNamedLikeFieldsFillTheRecord) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // The root's name and attributes are ignored, and elements match member names with case
  // respected. Numbers are read with blanks trimmed, so " 7 " is 7. Repeated list elements append,
  // while a repeated scalar keeps the last. Character data of nested elements is dropped, so
  // "a<b>skipped</b>c" gives "ac". Unknown subtrees are skipped whole, and nothing after the root
  // element is read.
  const Case cases[] = {
      {"fields, lists and nested records",
       "<?xml version=\"1.0\"?>\n<Request><Name>n &amp; m</Name><Tags>a</Tags><Tags>b</Tags>"
       "<Level> 7 </Level><Active>true</Active><Ratio>0.5</Ratio>"
       "<Items><Name>x</Name><Count>2</Count></Items><Items><Name>y</Name></Items></Request>",
       "name=n & m tags=[a,b] level=7 active=true ratio=0.5 items=[(x 2)(y 0)] note="},
      {"any root name, attributes and unknown elements skipped",
       "<whatever id=\"1\"><Unknown><Name>deep</Name></Unknown><Name a=\"b\">kept</Name>"
       "<note>json only</note><name>wrong case</name></whatever>",
       "name=kept tags=[] level=0 active=false ratio=none items=[] note="},
      {"namespaces and character data of nested elements",
       "<r xmlns=\"urn:x\"><Name>a<b>skipped</b>c</Name><Level></Level></r>",
       "name=ac tags=[] level=0 active=false ratio=none items=[] note="},
      {"what follows the root element is not read",
       "<r><Name>first</Name></r><r><Name>second</Name></r> junk",
       "name=first tags=[] level=0 active=false ratio=none items=[] note="},
      {"the last of a repeated scalar wins", "<r><Level>1</Level><Level>2</Level></r>",
       "name= tags=[] level=2 active=false ratio=none items=[] note="},
      {"predefined and numeric character references",
       "<r><Name>&lt;&#65;&#x42;&amp;&quot;&apos;&gt;</Name></r>",
       "name=<AB&\"'> tags=[] level=0 active=false ratio=none items=[] note="},
      {"a number too close to zero is zero", "<r><Ratio>-1e-400</Ratio></r>",
       "name= tags=[] level=0 active=false ratio=-0 items=[] note="},
      {"10000 levels of nesting",
       "<r><Name>kept</Name>" + Repeat("<x>", 9'999) + Repeat("</x>", 9'999) + "</r>",
       "name=kept tags=[] level=0 active=false ratio=none items=[] note="},
  };
  // Nesting of 10000 elements (the root and 9999 x) is still accepted, and the next test refuses
  // 10001. A float too small to represent becomes a signed zero printed as "-0", not an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    Error err = xml::Unmarshal(c.body, r);
    // EXPECT, not ASSERT, so a failing case still shows what was bound.
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(Show(r), c.want);
  }
}

// Syntax failures come back as an xml::SyntaxError with a line and a message; conversion failures
// carry only a message.
TEST(XmlBodyTest, MalformedBodiesAndBadValuesFail) {
  struct Case {
    std::string body;
    // Empty for text that parses but does not bind, and then the error must not be an
    // xml::SyntaxError.
    std::optional<xml::SyntaxError> syntax;
    std::string text;
  };
  const Case cases[] = {
      {"<r><Name>a</r>", xml::SyntaxError{1, "mismatched tag"}, "mismatched tag"},
      {"", xml::SyntaxError{1, "no element found"}, "no element found"},
      {"<r>\n<Name>a</Name>\n", xml::SyntaxError{3, "no element found"}, "no element found"},
      {"not xml", xml::SyntaxError{1, "syntax error"}, "syntax error"},
      {"<r>&undefined;</r>", xml::SyntaxError{1, "undefined entity"}, "undefined entity"},
      {"<r><Level>x1</Level></r>", std::nullopt,
       "cannot bind \"x1\" to field Level of type int64: not an integer"},
      {"<r><Items><Count>99999999999999999999</Count></Items></r>", std::nullopt,
       "cannot bind \"99999999999999999999\" to field Count of type int64: out of range"},
      {"<r><Active>yes</Active></r>", std::nullopt,
       "cannot bind \"yes\" to field Active of type bool: not a boolean"},
      {"<r><Ratio>half</Ratio></r>", std::nullopt,
       "cannot bind \"half\" to field Ratio of type float64: not a number"},
      {"<r><Ratio>1e400</Ratio></r>", std::nullopt,
       "cannot bind \"1e400\" to field Ratio of type float64: out of range"},
      // Refused at the element that passes the limit: what follows it is never read.
      {Repeat("<x>", 10'001) + "<<not xml", xml::SyntaxError{1, "exceeded max depth"},
       "exceeded max depth"},
      {"<r><Items>" + Repeat("\n<x>", 9'999) + "<Name>no</Name>",
       xml::SyntaxError{10'000, "exceeded max depth"}, "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Request r;
    Error err = xml::Unmarshal(c.body, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.text);
    // Null when err holds no SyntaxError, as the checks below expect for binding failures.
    const xml::SyntaxError* se = As<xml::SyntaxError>(err);
    if (c.syntax) {
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(*se, *c.syntax);
    } else {
      EXPECT_EQ(se, nullptr);
    }
  }
}

// Every body declares a document type and must fail with the same message before any entity is
// resolved, with heap growth kept small.
TEST(XmlBodyTest, DocumentTypeDeclarationsAreRefusedBeforeAnythingIsExpanded) {
  // What an external entity or DTD would bring in, if it were ever read.
  const test::WorkDir dir;
  // The files exist, so an entity that read them would change the bound Name; the empty Name
  // checked below shows that none was read.
  const std::string secret = dir.Write("secret.txt", "secret-marker");
  const std::string dtd = dir.Write("external.dtd", "<!ENTITY e \"from the external DTD\">");

  // Each of e1 to e29999 refers to the one before, so resolving &e29999; would walk 30000
  // definitions.
  std::string chain = "<!DOCTYPE r [<!ENTITY e0 \"link\">";
  for (int i = 1; i < 30'000; ++i) {
    chain += fmt::format("<!ENTITY e{} \"&e{};\">", i, i - 1);
  }
  chain += "]><r><Name>&e29999;</Name></r>";

  // Each 8-byte reference "&a;     " would expand to 512 bytes; 262144 of them make a 2 MiB body
  // that would become 128 MiB.
  std::string amplified = "<!DOCTYPE r [<!ENTITY a \"" + std::string(512, 'a') + "\">]><r><Name>";
  for (int i = 0; i < 262'144; ++i) amplified += "&a;     ";  // 64 fold
  amplified += "</Name></r>";

  // Each of l1 to l9 holds ten references to the one below, so &l9; would stand for 10^9 copies of
  // "lol", 3 GB of text.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY l0 \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    laughs += fmt::format("<!ENTITY l{} \"", i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("&l{};", i - 1);
    laughs += "\">\n";
  }
  laughs += "]>\n<r><Name>&l9;</Name></r>";

  struct Case {
    std::string name;
    std::string body;
    // The line where the declaration begins: 2 when an XML declaration and a line feed come first.
    int64_t line;
  };
  const Case cases[] = {
      {"a bare declaration", "<!DOCTYPE r><r><Name>x</Name></r>", 1},
      {"a declared entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"expanded\">]>"
       "<r><Name>&e;</Name></r>",
       2},
      {"an external entity",
       "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r><Name>&e;</Name></r>", 1},
      {"an external parameter entity",
       "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><r><Name>&e;</Name></r>", 1},
      {"an external DTD", "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r><Name>&e;</Name></r>", 1},
      {"a public identifier",
       "<!DOCTYPE r PUBLIC \"-//x//y\" \"file://" + dtd + "\"><r><Name>&e;</Name></r>", 1},
      {"a chain of 30000 entities each naming the one before", chain, 1},
      {"one entity of 512 bytes referenced 262144 times", amplified, 1},
      {"ten levels of ten references each", laughs, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // Growth is the peak heap during the call less what was live when it began; 64 KiB is far
    // below any of the expansions above.
    heap::Reset();
    const int64_t before = heap::live.load();
    Error err = xml::Unmarshal(c.body, r);
    const int64_t grown = heap::peak.load() - before;
    EXPECT_EQ(err.message(), "document type declaration not allowed");
    const xml::SyntaxError* se = As<xml::SyntaxError>(err);
    // Comparing against a default SyntaxError when none is found makes an error of the wrong kind
    // fail the check instead of dereferencing null.
    EXPECT_EQ(se ? *se : xml::SyntaxError{},
              (xml::SyntaxError{c.line, "document type declaration not allowed"}));
    // The refusal comes before any element is bound.
    EXPECT_EQ(r.Name, "");
    EXPECT_LT(grown, 64 * 1024) << "nothing is expanded";
  }
}

// Binds `body` of `content_type` into `dst` as the server does.
Error BindBody(std::string_view content_type, std::string_view body, Request& dst) {
  BodyTargetFor<Request> target(dst);
  if (content_type.starts_with("application/xml")) return target.FromXml(body);
  if (content_type.starts_with("multipart/form-data")) {
    return target.FromMultipart(body, content_type);
  }
  return target.FromUrlEncoded(body);
}

TEST(BodyMemoryTest, WhatNoMemberTakesCostsNoMemoryAndNestingIsBounded) {
  // Bodies of some MiB, so that a cost in proportion to their size stands out from what reading
  // any body costs. What the XML parser allocates is malloc, not operator new: count pages.
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string error;  // empty: bound, and Name is "kept"
    size_t most;        // bytes the resident memory may grow by
  };
  // The XML body is 12 MiB (4 Mi copies of "<x>"), so the parser's copy alone takes half of the 24
  // MiB allowed, and the depth limit must stop it long before per-element records add more. The
  // form bodies are 17 to 20 MB each but may grow memory by only 1 MiB, so no cost may follow the
  // fields that no member takes.
  const Case cases[] = {
      // The parser takes a copy of the body; 4 M records of open elements would be 600 MB.
      {"4 M levels of open elements", "application/xml", Repeat("<x>", 4 * kMiB),
       "exceeded max depth", 24 * kMiB},
      {"20 MB of url-encoded fields without a value", "application/x-www-form-urlencoded",
       Repeat("a&", 10'000'000) + "name=kept", "", kMiB},
      {"url-encoded fields with values", "application/x-www-form-urlencoded",
       Repeat("unknown=" + Repeat("%41", 30) + "&", 200'000) + "name=kept", "", kMiB},
      {"multipart parts", "multipart/form-data; boundary=b",
       Repeat("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n", 300'000) +
           "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nkept\r\n--b--\r\n",
       "", kMiB},
  };
  const pid_t self = getpid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // Free memory the allocator keeps from earlier cases would be taken again without a page
    // becoming resident: hand it back first, so that every byte a case takes shows.
    malloc_trim(0);
    // Without a reset, the peak would still hold the highs of earlier cases.
    ASSERT_TRUE(test::ResetPeakResident(self));
    const int64_t before = test::Resident(self);
    Error err = BindBody(c.content_type, c.body, r);
    const int64_t grown = test::PeakResident(self) - before;
    // Each success case ends with name=kept, so a bound Name shows that the reader got through the
    // whole body.
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(r.Name, "kept");
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_LT(grown, static_cast<int64_t>(c.most))
        << "resident memory grew by " << grown << " bytes for a body of " << c.body.size();
  }
}

// A parsed form: failed with `error` when it is not empty, else holding the fields `want`.
void ExpectFields(const Result<Fields>& got, const Fields& want,
                  const std::string& error) {
  // When an error is expected, the fields are not looked at.
  if (!error.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), error);
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

TEST(FormBodyTest, UrlEncodedFields) {
  struct Case {
    std::string body;
    Fields want;
    std::string error;
  };
  // '+' decodes to a space, and escapes decode to raw bytes in both names and values. Empty
  // segments between '&' are skipped, a field without '=' has an empty value, "=v" has an empty
  // name, and repeats stay in order. Errors quote the escape as far as it reaches ("%zz", or a
  // lone trailing "%"), and ';' is refused as a separator.
  const Case cases[] = {
      {"a=1&b=x+y%21&a=2", {{"a", "1"}, {"b", "x y!"}, {"a", "2"}}, ""},
      {"&&key&=v&%41=%e4%b8%ad", {{"key", ""}, {"", "v"}, {"A", "\xe4\xb8\xad"}}, ""},
      {"a=%zz1", {}, "invalid URL escape \"%zz\""},
      {"a=1%", {}, "invalid URL escape \"%\""},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectFields(ParseUrlEncoded(c.body), c.want, c.error);
  }
}

TEST(FormBodyTest, MultipartFields) {
  const std::string crlf =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Tags\"\r\n\r\na\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile content\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=\"name\"\r\n\r\nline 1\r\nline 2\r\n"
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nunnamed\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--XyZ--\r\nepilogue";
  // Lines that begin like the delimiter, or hold all of it and more, are content.
  const std::string longest(70, 'b');
  // 20000 lines cycle through three near misses: 69 of the 70 boundary characters then x, the full
  // boundary then x, and the full boundary then "--x". None is a delimiter, so the whole text must
  // come back as the value of x.
  std::string near;
  for (int i = 0; i < 20'000; ++i) {
    if (i) near += "\r\n";
    near += i % 3 == 0   ? "--" + longest.substr(0, 69) + "x"
            : i % 3 == 1 ? "--" + longest + "x"
                         : "--" + longest + "--x";
  }
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    // The fields the reader hands over: named form-data parts only, with parts that count as files
    // left out.
    Fields want;
    // When set, the reader must fail with exactly this message, and want is not checked.
    std::string error;
  };
  // A boundary may be quoted and hold a blank, and lines may end in a bare line feed. A line that
  // starts with the delimiter but goes on is content. A body whose delimiters use another boundary
  // ends in "NextPart: EOF", and a body cut inside a part ends in "unexpected EOF". Boundaries of
  // up to 70 characters work, while 71 or more are refused with one message however long they are.
  const Case cases[] = {
      {"named parts only, file parts left out",
       "multipart/form-data; boundary=XyZ",
       crlf,
       {{"Tags", "a"}, {"name", "line 1\r\nline 2"}, {"empty", ""}},
       ""},
      {"quoted boundary and bare line feeds",
       "multipart/form-data; boundary=\"b c\"",
       "--b c\nContent-Disposition: form-data; name=x\n\n--b c is no boundary here\n--b c--\n",
       {{"x", "--b c is no boundary here"}},
       ""},
      {"no boundary",
       "multipart/form-data",
       crlf,
       {},
       "no multipart boundary param in Content-Type"},
      {"another boundary",
       "multipart/form-data; boundary=other",
       crlf,
       {},
       "multipart: NextPart: EOF"},
      {"cut short",
       "multipart/form-data; boundary=XyZ",
       crlf.substr(0, 70),
       {},
       "multipart: unexpected EOF"},
      {"a boundary of 70 characters, content lines that almost match it",
       "multipart/form-data; boundary=" + longest,
       "--" + longest + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n" + near + "\r\n--" +
           longest + "--\r\n",
       {{"x", near}},
       ""},
      {"a boundary of 71 characters",
       "multipart/form-data; boundary=" + longest + "b",
       "--" + longest + "b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--" + longest +
           "b--\r\n",
       {},
       "multipart: boundary longer than 70 characters"},
      {"a boundary of 512 KiB",
       "multipart/form-data; boundary=\"" + std::string(512 * 1024, 'b') + "\"",
       crlf,
       {},
       "multipart: boundary longer than 70 characters"},
      // Only what a reader of the standard form binds: a field hidden from it is no field here.
      {"a delimiter begins its line: one after a blank is preamble",
       "multipart/form-data; boundary=XyZ",
       "preamble\r\n --XyZ\r\nContent-Disposition: form-data; name=\"Keys\"\r\n\r\nhidden\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"Tags\"\r\n\r\na\r\n--XyZ--\r\n",
       {{"Tags", "a"}},
       ""},
      {"a closing delimiter after a blank is preamble",
       "multipart/form-data; boundary=XyZ",
       "\t--XyZ--\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Tags\"\r\n\r\na\r\n"
       "--XyZ--\r\n",
       {{"Tags", "a"}},
       ""},
      {"the first of two dispositions names the field",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Tags\"\r\n"
       "Content-Disposition: form-data; name=\"Keys\"\r\n\r\na\r\n--XyZ--\r\n",
       {{"Tags", "a"}},
       ""},
      {"a first disposition without a name hides a later one",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data\r\n"
       "Content-Disposition: form-data; name=\"Keys\"\r\n\r\na\r\n--XyZ--\r\n",
       {},
       ""},
      {"only form-data parts are fields",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: attachment; name=\"Keys\"\r\n\r\na\r\n"
       "--XyZ\r\nContent-Disposition: inline; name=\"Keys\"\r\n\r\nb\r\n"
       "--XyZ\r\nContent-Disposition: form-data-x; name=\"Keys\"\r\n\r\nc\r\n"
       "--XyZ\r\nContent-Disposition: name=\"Keys\"\r\n\r\nd\r\n"
       "--XyZ\r\nContent-Disposition: Form-Data ; name=\"Tags\"\r\n\r\ne\r\n--XyZ--\r\n",
       {{"Tags", "e"}},
       ""},
      {"a part with an extended file name is a file",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"; filename*=UTF-8''f.txt\r\n\r\n"
       "a\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"; filename*0=\"f\"\r\n\r\n"
       "b\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Tags\"\r\n\r\nc\r\n--XyZ--\r\n",
       {{"Tags", "c"}},
       ""},
      {"in a body of CRLF lines a bare line feed before a delimiter is content",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Tags\"\r\n\r\na\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"\r\n\r\nb\r\n--XyZ--\r\n",
       {{"Tags", "a\n--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"\r\n\r\nb"}},
       ""},
      {"a folded part header is refused",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"Keys\"\r\n\r\na\r\n--XyZ--\r\n",
       {},
       "multipart: NextPart: malformed MIME header line:  name=\"Keys\""},
      {"a folded line that holds a colon is refused, not read as a header",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nX-Other: 1\r\n\tContent-Disposition: form-data; name=\"Keys\"\r\n\r\na\r\n"
       "--XyZ--\r\n",
       {},
       "multipart: NextPart: malformed MIME header line: \tContent-Disposition: form-data; "
       "name=\"Keys\""},
      {"a part's first header line folded is refused",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\n Content-Disposition: form-data; name=\"Keys\"\r\n\r\na\r\n--XyZ--\r\n",
       {},
       "multipart: NextPart: malformed MIME header line:  Content-Disposition: form-data; "
       "name=\"Keys\""},
      {"a header name with a blank before its colon is refused",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition : form-data; name=\"Keys\"\r\n\r\na\r\n--XyZ--\r\n",
       {},
       "multipart: NextPart: malformed MIME header line: Content-Disposition : form-data; "
       "name=\"Keys\""},
      {"a parameter without a value does not end the parameters after it",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"; x; filename=\"f.txt\"\r\n\r\n"
       "a\r\n--XyZ\r\nContent-Disposition: form-data; x; name=\"Tags\"\r\n\r\nb\r\n--XyZ--\r\n",
       {{"Tags", "b"}},
       ""},
      // Parameters as RFC 2045 readers split and read them (Python's email package among them):
      // a part such a reader sees as a file, or under another name, binds nothing here.
      {"a file parameter without a value makes a file, before or after the name",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"; filename\r\n\r\na\r\n"
       "--XyZ\r\nContent-Disposition: form-data; filename; name=\"Keys\"\r\n\r\nb\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"Tags\"\r\n\r\nc\r\n--XyZ--\r\n",
       {{"Tags", "c"}},
       ""},
      {"a file name with an unterminated quote makes a file",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"; filename=\"f.txt\r\n\r\n"
       "a\r\n--XyZ--\r\n",
       {},
       ""},
      {"a file parameter named with white space about it makes a file",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"; filename\v=f\r\n\r\n"
       "a\r\n--XyZ--\r\n",
       {},
       ""},
      {"a content type with a name makes a file",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Type: text/plain; name=\"f.txt\"\r\n"
       "Content-Disposition: form-data; name=\"Keys\"\r\n\r\na\r\n--XyZ--\r\n",
       {},
       ""},
      {"a quoted ';' does not end a parameter, with or without '='",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; \"x;name=Keys;\"; name=\"Note\"\r\n\r\na\r\n"
       "--XyZ\r\nContent-Disposition: form-data; x=\"a;name=Keys\"; name=\"Tags\"\r\n\r\n"
       "b\r\n--XyZ--\r\n",
       {{"Note", "a"}, {"Tags", "b"}},
       ""},
      {"a name without a value is the empty name, and the first name counts",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name; name=\"Keys\"\r\n\r\na\r\n--XyZ--\r\n",
       {{"", "a"}},
       ""},
      {"a value that is no quoted string is taken as it stands",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Keys\"x\r\n\r\na\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"Keys\r\n\r\nb\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"K\\eys\"\r\n\r\nc\r\n"
       "--XyZ\r\nContent-Disposition: form-data;name = \"T\\\"g\\\\s\" \r\n\r\nd\r\n"
       "--XyZ--\r\n",
       {{"\"Keys\"x", "a"}, {"\"Keys", "b"}, {"K\\eys", "c"}, {"T\"g\\s", "d"}},
       ""},
      {"a value in angle brackets keeps them, and names no member",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=<Keys>\r\n\r\na\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"<Tags>\"\r\n\r\nb\r\n--XyZ--\r\n",
       {{"<Keys>", "a"}, {"<Tags>", "b"}},
       ""},
      {"a quote left open before a MiB of ';' is read in one pass",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"Tags\"; x=\"" + std::string(1 << 20, ';') +
           "\r\n\r\na\r\n--XyZ--\r\n",
       {{"Tags", "a"}},
       ""},
      {"a carriage return inside a part header line is refused",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nX-A: b\rContent-Disposition: form-data; name=\"Note\"\r\n"
       "Content-Disposition: form-data; name=\"Keys\"\r\n\r\na\r\n--XyZ--\r\n",
       {},
       "multipart: NextPart: malformed MIME header line: X-A: b\rContent-Disposition: "
       "form-data; name=\"Note\""},
      {"a malformed header line is quoted by a short prefix",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\n" + std::string(100'000, 'h') + "\r\n\r\na\r\n--XyZ--\r\n",
       {},
       "multipart: NextPart: malformed MIME header line: " + std::string(64, 'h') +
           "... (100000 bytes, cut)"},
  };
  // A delimiter counts only at the start of a line, so " --XyZ" and "\t--XyZ--" are preamble, and
  // in a body of CRLF lines a bare line feed before one is content. Only the first
  // Content-Disposition counts, even when it has no name. Its type must be form-data in any case,
  // with blanks before ';' allowed; attachment, inline, form-data-x and a missing type name
  // nothing.
  for (const Case& c : cases) {
    // A part is a file, and left out, when its disposition has filename, filename* or filename*0
    // in any form (no value, an unterminated quote, white space before '='), or when its
    // Content-Type has a name. A parameter without a value ends none of the parameters after it.
    SCOPED_TRACE(c.name);
    // A quoted ';' stays inside its value, and a name without '=' is the empty name. Unquoted or
    // unclosed values keep their quotes or angle brackets, while a quoted value loses its escapes
    // (T"g\s). An unclosed quote before a MiB of ';' still lets the part bind. Folded lines, a
    // blank before a colon or a bare CR fail the part, and a long bad line is quoted by its first
    // 64 bytes.
    ExpectFields(ParseMultipart(c.body, c.content_type), c.want, c.error);
  }
}

TEST(FormBodyTest, AValueNoMemberWantsIsCheckedButNeverDecoded) {
  // Decoded, the value would take 3 MiB; checked only, it takes nothing.
  constexpr size_t kMiB = size_t{1} << 20;
  // 3 Mi escapes make 9 MiB of raw value that would decode to 3 MiB. Level's bad escape comes
  // after name, so Name is bound before the error ends the reading.
  const std::string body = "unknown=" + Repeat("%41", 3 * kMiB) + "&name=kept&Level=%zz";
  // The same unwanted value ending in a lone "%z": the malformed escape must still be caught even
  // though the value is never decoded.
  const std::string bad_late = "unknown=" + Repeat("%41", 3 * kMiB) + "%z";
  Request r;
  const int64_t before = heap::live.load();
  heap::Reset();
  Error err = BindBody("application/x-www-form-urlencoded", body, r);
  const int64_t grown = heap::peak.load() - before;
  EXPECT_EQ(err.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(r.Name, "kept");
  EXPECT_LT(grown, 64 * 1024) << "reading took " << grown << " bytes of heap";
  // Still checked: a malformed escape in it fails the body.
  EXPECT_EQ(BindBody("application/x-www-form-urlencoded", bad_late, r).message(),
            "invalid URL escape \"%z\"");
}

TEST(FormBodyTest, AValueWithoutEscapesIsBoundWithoutACopyFirst) {
  // A large key as it comes: the field's string is the one copy of it the reading makes.
  constexpr size_t kSize = size_t{3} << 20;
  for (const std::string name : {"name", "tags"}) {
    SCOPED_TRACE(name);
    // 3 MiB of plain 'k' with no escapes; the allowed growth is the value's size plus a quarter,
    // room for one copy but not two.
    const std::string body = name + "=" + std::string(kSize, 'k');
    Request r;
    const int64_t before = heap::live.load();
    heap::Reset();
    ASSERT_FALSE(BindBody("application/x-www-form-urlencoded", body, r));
    const int64_t grown = heap::peak.load() - before;
    // For tags, the value becomes the one item of the list.
    EXPECT_EQ(name == "name" ? r.Name.size() : r.Tags.at(0).size(), kSize);
    EXPECT_LE(grown, static_cast<int64_t>(kSize + kSize / 4))
        << "reading took " << grown << " bytes of heap for a value of " << kSize;
  }
}

TEST(BodyBindingTest, AValueThatDoesNotConvertIsQuotedByAShortPrefix) {
  // 100000 digits overflow int64. The message quotes only the first 64 of them with the total
  // size, the same through all three body kinds.
  const std::string digits(100'000, '7');
  const std::string want = "cannot bind \"" + std::string(64, '7') +
                           "... (100000 bytes, cut)\" to field Level of type int64: out of range";
  struct Case {
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "Level=" + digits},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"Level\"\r\n\r\n" + digits + "\r\n--b--\r\n"},
      {"application/xml", "<r><Level>" + digits + "</Level></r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Request r;
    EXPECT_EQ(BindBody(c.content_type, c.body, r).message(), want);
  }
}

// Binding rules alone, fed field by field through BindFields.
TEST(FormBodyTest, FieldsBindByFieldNameRegardlessOfCase) {
  struct Case {
    std::string name;
    Fields values;
    std::string want;
    std::string error;
  };
  // Form names match members in any case: the first NAME wins over a later name, and tags and Tags
  // both append. Items and Items.Name bind nothing, so records are not reached through forms, and
  // neither is Note with its single name. An empty Level or Active leaves zero and false and is
  // not an error.
  const Case cases[] = {
      {"scalars take the first, lists every field in order",
       {{"NAME", "n"},
        {"name", "later"},
        {"tags", "a"},
        {"Tags", "b"},
        {"level", "7"},
        {"active", "true"},
        {"ratio", "1.5"}},
       "name=n tags=[a,b] level=7 active=true ratio=1.5 items=[] note=",
       ""},
      {"nested records and JSON-only members are not bound",
       {{"Items", "x"}, {"Items.Name", "x"}, {"Note", "n"}, {"note", "n"}},
       "name= tags=[] level=0 active=false ratio=none items=[] note=",
       ""},
      {"empty numbers are zero",
       {{"Level", ""}, {"Active", ""}},
       "name= tags=[] level=0 active=false ratio=none items=[] note=",
       ""},
      {"a bad number fails",
       {{"level", "high"}},
       "",
       "cannot bind \"high\" to field Level of type int64: not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    Error err = BindFields(c.values, r);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(Show(r), c.want);
  }
}

// The same rules through BindBody, where reader errors and binding errors meet.
TEST(FormBodyTest, BodiesBindLikeTheirFields) {
  const std::string multipart = "multipart/form-data; boundary=b";
  const std::string urlencoded = "application/x-www-form-urlencoded";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string want;
    std::string error;
  };
  // A later scalar such as level=8 is ignored, and the unknown x is skipped. A malformed body
  // reports its own error even after a bad value. Of two bad values, the one in the member
  // declared first is named: Level before Active, though active comes first in the body. A bad
  // later value of a scalar is never converted.
  const Case cases[] = {
      {"scalars take the first, lists every field in order", urlencoded,
       "NAME=n&name=later&x=1&tags=a&Tags=b&level=7&active=true&ratio=1.5&level=8",
       "name=n tags=[a,b] level=7 active=true ratio=1.5 items=[] note=", ""},
      {"multipart fields", multipart,
       "--b\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\na\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nnot taken\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"Name\"\r\n\r\nn\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"TAGS\"\r\n\r\nb\r\n--b--\r\n",
       "name=n tags=[a,b] level=0 active=false ratio=none items=[] note=", ""},
      {"a malformed body fails as such, also after a bad value", urlencoded, "level=high&other=%zz",
       "", "invalid URL escape \"%zz\""},
      {"a malformed escape in a field no member takes fails", urlencoded, "name=n&x=1%", "",
       "invalid URL escape \"%\""},
      {"a cut multipart body fails as such, also after a bad value", multipart,
       "--b\r\nContent-Disposition: form-data; name=\"level\"\r\n\r\nhigh\r\n--b\r\n", "",
       "multipart: NextPart: EOF"},
      {"of two bad values the member declared first fails", urlencoded, "active=yes&level=high", "",
       "cannot bind \"high\" to field Level of type int64: not an integer"},
      {"a bad value after the first one of a scalar is not read", urlencoded, "level=1&level=high",
       "name= tags=[] level=1 active=false ratio=none items=[] note=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    Error err = BindBody(c.content_type, c.body, r);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(Show(r), c.want);
  }
}

}  // namespace
}  // namespace portix::constants
