#include "pkg/constants/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "pkg/constants/http.h"
#include "test/support/counting_heap.h"

namespace heap = portix::test::heap;

namespace portix::constants::json {
namespace {

struct Head {
  int64_t code = 0;
  std::string message;
};
template <class V>
void JsonFields(V& v, Head& h) {
  v("code", h.code);
  v("message", h.message);
}

struct Item {
  std::string name;
  std::optional<int> level;
  static constexpr std::string_view kJsonTypeName = "entity.Item";
};
template <class V>
void JsonFields(V& v, Item& i) {
  v("name", i.name);
  v("level", i.level, kOmitEmpty);
}

struct Envelope {
  Head head;
  std::shared_ptr<std::vector<Item>> data;
  std::map<std::string, std::string> labels;
};
template <class V>
void JsonFields(V& v, Envelope& e) {
  v.Embed(e.head);
  v("data", e.data);
  v("labels", e.labels, kOmitEmpty);
}

struct Keys {
  std::vector<std::string> keys;
};
template <class V>
void JsonFields(V& v, Keys& k) {
  v("keys", k.keys);
}

struct Custom {
  std::string MarshalJSON() const { return R"({"z":1,"a":[true]})"; }
};

TEST(JsonWriterTest, EscapesHtmlSeparatorsAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\t\r\x01", R"("\n\t\r\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok\xff!", R"("ok\ufffd!")"},
      {"中文", "\"中文\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Marshal(c.in), c.want);
  }
}

TEST(JsonWriterTest, TextIsEscapedWhereverItsSpecialBytesLie) {
  // Plain text is scanned many bytes at a time: each byte that is not written as it is, and each
  // that is, is found at every place in a block of bytes looked at together, across blocks and in
  // the bytes after the last whole block.
  struct Special {
    std::string bytes;
    std::string written;
  };
  const Special specials[] = {
      {"\"", R"(\")"},          {"\\", R"(\\)"},          {"<", R"(\u003c)"},
      {">", R"(\u003e)"},        {"&", R"(\u0026)"},          {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},    {"\x1f", R"(\u001f)"},      {" \x7f", " \x7f"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", R"(\ufffd)"},      {"\xe2\x80\xa8", R"(\u2028)"},
  };
  for (size_t place = 0; place < 144; ++place) {
    for (const Special& sp : specials) {
      for (const size_t after : {size_t{0}, size_t{1}, size_t{17}}) {
        SCOPED_TRACE(fmt::format("{:?} after {} plain bytes, {} after it", sp.bytes, place, after));
        const std::string before(place, 'a');
        const std::string rest(after, 'z');
        EXPECT_EQ(Marshal(before + sp.bytes + rest), "\"" + before + sp.written + rest + "\"");
      }
    }
  }
}

TEST(JsonWriterTest, RecordsKeepOrderMapsSortAndEmbedsFlatten) {
  Envelope e;
  e.head = {300003, "bad"};
  e.data = std::make_shared<std::vector<Item>>(std::vector<Item>{{"x", std::nullopt}, {"y", 2}});
  e.labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Marshal(e),
            R"({"code":300003,"message":"bad","data":[{"name":"x"},{"name":"y","level":2}],)"
            R"("labels":{"a":"1","b":"2"}})");
  Envelope empty;
  EXPECT_EQ(Marshal(empty), R"({"code":0,"message":"","data":null})");
  std::unordered_map<std::string, int> um{{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(Marshal(um), R"({"a":1,"b":2,"c":3})");
}

TEST(JsonWriterTest, ALargeTextTakesLittleMoreThanItsSize) {
  // A record whose text is most of the answer, as a large key repeated in one: the text grows
  // the buffer once, to a little more than it needs, not to its size and then again to twice
  // that at the closing quote (both held while the one is copied into the other).
  for (const size_t size : {size_t{100'000}, size_t{1'000'000}, size_t{8'000'000}}) {
    SCOPED_TRACE(size);
    const Head h{.code = 1, .message = std::string(size, 'm')};
    heap::Reset();
    const int64_t before = heap::live.load();
    const std::string text = Marshal(h);
    const int64_t extra = heap::peak.load() - before;
    EXPECT_EQ(text.size(), size + 23);  // {"code":1,"message":"..."}
    EXPECT_LE(extra, static_cast<int64_t>(size + size / 4))
        << "peak extra heap " << extra << " for a text of " << size;
  }
}

TEST(JsonWriterTest, IndentsNestedLevels) {
  Envelope e;
  e.head = {0, "Success"};
  e.data = std::make_shared<std::vector<Item>>(std::vector<Item>{{"x", std::nullopt}});
  std::string out;
  Writer w(out, 2);
  Encode(w, e);
  EXPECT_EQ(out,
            "{\n  \"code\": 0,\n  \"message\": \"Success\",\n  \"data\": [\n    {\n      "
            "\"name\": \"x\"\n    }\n  ]\n}");
  out.clear();
  Writer w2(out, 2);
  Encode(w2, std::map<std::string, std::vector<int>>{{"e", {}}});
  EXPECT_EQ(out, "{\n  \"e\": []\n}");
}

TEST(JsonWriterTest, RawAndCustomForms) {
  EXPECT_EQ(Marshal(RawMessage{R"( {"b" : [1, 2.50]} )"}), R"({"b":[1,2.50]})");
  EXPECT_EQ(Marshal(RawMessage{"{broken"}), "null");
  EXPECT_EQ(Marshal(Custom{}), R"({"z":1,"a":[true]})");
  EXPECT_EQ(Marshal(nlohmann::ordered_json{{"z", "<"}, {"a", 1}}), R"({"z":"\u003c","a":1})");
  struct Num {
    double v;
    std::string want;
  };
  for (const Num& n : {Num{1.5, "1.5"}, Num{1e21, "1e+21"}, Num{1e-7, "1e-7"}, Num{100, "100"},
                       Num{0.000001, "0.000001"}}) {
    SCOPED_TRACE(n.want);
    EXPECT_EQ(Marshal(n.v), n.want);
  }
}

TEST(JsonReaderTest, FirstValueOnlyCaseInsensitiveUnknownIgnored) {
  Envelope e;
  ASSERT_FALSE(Unmarshal(
      R"({"CODE":7,"Message":"m","other":{"deep":[1]},"data":[{"NAME":"n"}]} trailing garbage)",
      e));
  EXPECT_EQ(e.head.code, 7);
  EXPECT_EQ(e.head.message, "m");
  ASSERT_TRUE(e.data);
  ASSERT_EQ(e.data->size(), 1u);
  EXPECT_EQ((*e.data)[0].name, "n");

  Head h;
  ASSERT_FALSE(Unmarshal(R"({"Message":"folded","message":"exact"})", h));
  EXPECT_EQ(h.message, "exact");
  ASSERT_FALSE(Unmarshal(R"({"s":"\u00e9\ud83d\ude00\/"})", *std::make_unique<Head>()));
  std::map<std::string, std::string> m;
  ASSERT_FALSE(Unmarshal(R"({"s":"\u00e9\ud83d\ude00\/"})", m));
  EXPECT_EQ(m["s"], "é😀/");
}

TEST(JsonReaderTest, TypeErrorsCarryExpectedGotFieldAndOffset) {
  struct Case {
    std::string input;
    TypeError want;
    std::string text;
  };
  const Case cases[] = {
      {R"({"code":"x"})",
       {"int64", "string", "code", 11},
       "a JSON string cannot be stored in field code of type int64"},
      {R"({"data":[{"name":5}]})",
       {"string", "number", "data.name", 18},
       "a JSON number cannot be stored in field data.name of type string"},
      {R"({"data":{}})",
       {"[]entity.Item", "object", "data", 9},
       "a JSON object cannot be stored in field data of type []entity.Item"},
      {R"({"data":[{"name":{"a":1}}]})",
       {"string", "object", "data.name", 18},
       "a JSON object cannot be stored in field data.name of type string"},
      {R"({"code":[1,2],"message":"after"})",
       {"int64", "array", "code", 9},
       "a JSON array cannot be stored in field code of type int64"},
      {R"({"code":1e3})",
       {"int64", "number 1e3", "code", 11},
       "a JSON number 1e3 cannot be stored in field code of type int64"},
      {R"({"code":99999999999999999999})",
       {"int64", "number 99999999999999999999", "code", 28},
       "a JSON number 99999999999999999999 cannot be stored in field code of type int64"},
      {R"({"code":)" + std::string(100'000, '7') + "}",
       {"int64", "number " + std::string(64, '7') + "... (100000 bytes, cut)", "code", 100'008},
       "a JSON number " + std::string(64, '7') +
           "... (100000 bytes, cut) cannot be stored in field code of type int64"},
      {R"([1])",
       {"struct", "array", "", 1},
       "a JSON array cannot be stored in a value of type struct"},
      {R"(  {"code":true})",
       {"int64", "bool", "code", 14},
       "a JSON bool cannot be stored in field code of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Envelope e;
    Error err = Unmarshal(c.input, e);
    const TypeError* te = As<TypeError>(err);
    ASSERT_NE(te, nullptr) << err.message();
    EXPECT_EQ(*te, c.want);
    EXPECT_EQ(err.message(), c.text);
  }
  Keys k;
  Error err = Unmarshal(R"({"keys":{"a":1}})", k);
  const TypeError* te = As<TypeError>(err);
  ASSERT_NE(te, nullptr) << err.message();
  EXPECT_EQ(*te, (TypeError{"[]string", "object", "keys", 9}));
}

struct Measures {
  double wide = -1;
  float narrow = -1;
};
template <class V>
void JsonFields(V& v, Measures& m) {
  v("wide", m.wide);
  v("narrow", m.narrow);
}

TEST(JsonReaderTest, FloatMembersReadUnderflowAsZeroAndRefuseOverflow) {
  struct Case {
    std::string input;
    double wide;
    float narrow;
    std::string error;  // when not empty: the type error's text
  };
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const Case cases[] = {
      {R"({"wide":1.5,"narrow":-2.25})", 1.5, -2.25f, ""},
      {R"({"wide":1e-400,"narrow":1e-400})", 0, 0, ""},
      {R"({"wide":-1e-400,"narrow":-1E-99999999999999999999})", -0.0, -0.0f, ""},
      {"{\"wide\":" + tiny + "}", 0, -1, ""},
      {R"({"wide":123e-99999999999999999999999})", 0, -1, ""},
      {R"({"wide":10000e-328})", 0, -1, ""},
      {R"({"wide":2.5e-310,"narrow":1e-50})", 2.5e-310, 0, ""},
      {R"({"wide":1.7e308,"narrow":3.4e38})", 1.7e308, 3.4e38f, ""},
      {R"({"wide":1e400})", -1, -1,
       "a JSON number 1e400 cannot be stored in field wide of type float64"},
      {R"({"wide":-1e400})", -1, -1,
       "a JSON number -1e400 cannot be stored in field wide of type float64"},
      {R"({"wide":0.001e312})", -1, -1,
       "a JSON number 0.001e312 cannot be stored in field wide of type float64"},
      {R"({"narrow":3.5e38})", -1, -1,
       "a JSON number 3.5e38 cannot be stored in field narrow of type float32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    Measures m;
    Error err = Unmarshal(c.input, m);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(m.wide, c.wide);
    EXPECT_EQ(std::signbit(m.wide), std::signbit(c.wide));
    EXPECT_EQ(m.narrow, c.narrow);
    EXPECT_EQ(std::signbit(m.narrow), std::signbit(c.narrow));
  }
}

TEST(JsonReaderTest, SyntaxErrorsCountTheBytesReadWithTheBadOne) {
  struct Case {
    std::string input;
    size_t offset;
    std::string description;
  };
  const Case cases[] = {
      {"", 0, "unexpected end of JSON input"},
      {"{", 1, "unexpected end of JSON input"},
      {"{x", 2, "invalid character 'x' looking for beginning of object key string"},
      {"\xEF\xBB\xBF{}", 1, "invalid character byte 0xef looking for beginning of value"},
      {R"({"a":tru})", 9, "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a" 1})", 6, "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", 8, "invalid character '\"' after object key:value pair"},
      {"[1,]", 4, "invalid character ']' looking for beginning of value"},
      {"[1 2]", 4, "invalid character '2' after array element"},
      {"\"a\x01\"", 3, "invalid character byte 0x01 in string literal"},
      {R"({"a":"\x"})", 8, "invalid character 'x' in string escape code"},
      {R"({"a":"\u12g4"})", 11, "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"a":-x})", 7, "invalid character 'x' in numeric literal"},
      {R"({"unknown":[{"deep":[1,}]]})", 24,
       "invalid character '}' looking for beginning of value"},
      {R"({"unknown":"\x"})", 14, "invalid character 'x' in string escape code"},
      {std::string(10001, '['), 10001, "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Head h;
    Error err = Unmarshal(c.input, h);
    const SyntaxError* se = As<SyntaxError>(err);
    ASSERT_NE(se, nullptr) << err.message();
    EXPECT_EQ(se->offset, c.offset);
    EXPECT_EQ(se->description, c.description);
  }
}

TEST(JsonReaderTest, UnknownStringsAreSkippedWhereverTheirSpecialBytesLie) {
  // A string no member takes is skipped many bytes at a time: whatever byte ends a run of plain
  // bytes (its closing quote, an escape, a control byte) is found at every place in a block of
  // bytes looked at together, across blocks and in the bytes after the last whole block, and bytes
  // past ASCII are skipped as they are.
  const std::string head = R"({"unknown":")";
  struct Special {
    std::string name;
    std::string bytes;     // at the place tried, the rest of the string after them
    std::string error;     // the syntax error's description, empty when the body is read
    size_t error_at = 0;   // the error's offset past the special bytes' place
  };
  const Special specials[] = {
      {"the closing quote", "", "", 0},
      {"an escaped quote", R"(\"b)", "", 0},
      {"an escaped backslash", R"(\\)", "", 0},
      {"a unicode escape", R"(\u00e9b)", "", 0},
      {"a bad escape", R"(\x)", "invalid character 'x' in string escape code", 2},
      {"a control byte", "\x01" "b", "invalid character byte 0x01 in string literal", 1},
      {"the last control byte", "\x1f", "invalid character byte 0x1f in string literal", 1},
      {"a blank and DEL", " \x7f", "", 0},
      {"bytes past ASCII", "\x80\xff\xc3\xa9\xe2\x82\xac", "", 0},
  };
  for (size_t place = 0; place < 144; ++place) {
    for (const Special& sp : specials) {
      SCOPED_TRACE(fmt::format("{} after {} plain bytes", sp.name, place));
      const std::string input =
          head + std::string(place, 'a') + sp.bytes + R"(","message":"kept"})";
      Head h;
      Error err = Unmarshal(input, h);
      if (sp.error.empty()) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(h.message, "kept");
        continue;
      }
      const SyntaxError* se = As<SyntaxError>(err);
      ASSERT_NE(se, nullptr) << err.message();
      EXPECT_EQ(se->offset, head.size() + place + sp.error_at);
      EXPECT_EQ(se->description, sp.error);
    }
    SCOPED_TRACE(fmt::format("a string cut after {} plain bytes", place));
    const std::string cut = head + std::string(place, 'a');
    Head h;
    const Error err = Unmarshal(cut, h);
    const SyntaxError* se = As<SyntaxError>(err);
    ASSERT_NE(se, nullptr) << err.message();
    EXPECT_EQ(se->offset, cut.size());
    EXPECT_EQ(se->description, "unexpected end of JSON input");
  }
}

TEST(JsonReaderTest, DecodedStringsAreReadWhereverTheirSpecialBytesLie) {
  // A string a member takes is scanned many bytes at a time: whatever byte ends a run of plain
  // ASCII (its closing quote, an escape, a control byte, a byte past ASCII) is found at every
  // place in a block of bytes looked at together, across blocks and in the bytes after the last
  // whole block.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::string head = R"({"message":")";
  struct Special {
    std::string name;
    std::string bytes;    // at the place tried, before the rest of the string
    std::string decoded;  // what they read as
    std::string error;    // the syntax error's description, empty when the body is read
    size_t error_at = 0;  // the error's offset past the special bytes' place
  };
  const Special specials[] = {
      {"the closing quote", "", "", "", 0},
      {"an escaped quote", R"(\")", "\"", "", 0},
      {"an escaped backslash", R"(\\)", "\\", "", 0},
      {"a unicode escape", R"(\u00e9)", "\xc3\xa9", "", 0},
      {"a bad escape", R"(\x)", "", "invalid character 'x' in string escape code", 2},
      {"a control byte", "\x01", "", "invalid character byte 0x01 in string literal", 1},
      {"the last control byte", "\x1f", "", "invalid character byte 0x1f in string literal", 1},
      {"a blank and DEL", " \x7f", " \x7f", "", 0},
      {"bytes past ASCII", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac", "", 0},
      {"an invalid byte", "\xff", r, "", 0},
  };
  for (size_t place = 0; place < 144; ++place) {
    for (const Special& sp : specials) {
      for (const size_t after : {size_t{0}, size_t{1}, size_t{17}}) {
        SCOPED_TRACE(fmt::format("{} after {} plain bytes, {} after it", sp.name, place, after));
        const std::string before(place, 'a');
        const std::string rest(after, 'z');
        const std::string input =
            head + before + sp.bytes + rest + R"(","code":7})";
        Head h;
        Error err = Unmarshal(input, h);
        if (sp.error.empty()) {
          EXPECT_FALSE(err) << err.message();
          EXPECT_EQ(h.message, before + sp.decoded + rest);
          EXPECT_EQ(h.code, 7);
          continue;
        }
        const SyntaxError* se = As<SyntaxError>(err);
        ASSERT_NE(se, nullptr) << err.message();
        EXPECT_EQ(se->offset, head.size() + place + sp.error_at);
        EXPECT_EQ(se->description, sp.error);
      }
    }
  }
}

// Nesting `levels` deep: an object holding an unknown member whose value is arrays in arrays.
std::string Nested(size_t levels) {
  return R"({"message":"kept","unknown":)" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

// Runs `fn` on a thread with a small stack, as a proof that it does not recurse per level.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t t;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonReaderTest, NestingUpToTenThousandLevelsOnASmallStack) {
  struct Case {
    size_t levels;
    std::optional<size_t> fails_at;  // offset of the "exceeded max depth" error
  };
  // The error counts the bytes up to the bracket that opens level 10,001: the 28 bytes before
  // the first '[' and 10,000 brackets.
  const Case cases[] = {{10000, std::nullopt}, {10001, 10028}, {50000, 10028}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string input = Nested(c.levels);
    Head h;
    Error err;
    OnSmallStack([&] { err = Unmarshal(input, h); });
    if (!c.fails_at) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(h.message, "kept");
      continue;
    }
    const SyntaxError* se = As<SyntaxError>(err);
    ASSERT_NE(se, nullptr) << err.message();
    EXPECT_EQ(*se, (SyntaxError{*c.fails_at, "exceeded max depth"}));
  }
}

TEST(JsonReaderTest, InvalidUtf8BecomesOneReplacementPerBadByte) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;  // between the quotes of a JSON string
    std::string want;
  };
  const Case cases[] = {
      {"bad\xffname", "bad" + r + "name"},
      {"\x80", r},                               // stray continuation byte
      {"\xc3", r},                               // cut two-byte sequence at the end
      {"\xc3(", r + "("},                        // two-byte lead before a plain byte
      {"\xe2\x82", r + r},                       // cut three-byte sequence: each byte alone
      {"\xe2\x82\xac", "\xe2\x82\xac"},          // the euro sign stays
      {"\xc0\xaf", r + r},                       // overlong form
      {"\xe0\x80\xaf", r + r + r},               // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},               // a surrogate written in UTF-8
      {"\xf4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // an emoji stays
      {"\xf8\x88\x80\x80\x80", r + r + r + r + r},
      {"a\xfe\xff"
       "b",
       "a" + r + r + "b"},
      {R"(\ud800)", r},              // unpaired high surrogate escape
      {R"(\udc00x)", r + "x"},       // unpaired low surrogate escape
      {R"(\ud800\u0041)", r + "A"},  // high surrogate before a non-surrogate
      {R"(\ud800\ud800\udc00)", r + "\xf0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\u00e9\/\n)", "\xc3\xa9/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Head h;
    ASSERT_FALSE(Unmarshal("{\"message\":\"" + c.in + "\"}", h));
    EXPECT_EQ(h.message, c.want);
    std::map<std::string, int> m;
    ASSERT_FALSE(Unmarshal("{\"" + c.in + "\":1}", m));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, c.want);
  }
}

struct Folding {
  std::vector<std::string> user_accounts;
  std::string s;
  std::string k;
};
template <class V>
void JsonFields(V& v, Folding& f) {
  v("user_accounts", f.user_accounts);
  v("s", f.s);
  v("k", f.k);
}

TEST(JsonReaderTest, LastMatchingMemberWinsUnderSimpleCaseFolding) {
  struct Case {
    std::string input;
    std::vector<std::string> accounts;
    std::string s;
    std::string k;
  };
  const Case cases[] = {
      {R"({"user_accounts":[],"USER_ACCOUNTS":["a"]})", {"a"}, "", ""},
      {R"({"USER_ACCOUNTS":["a"],"user_accounts":["b","c"]})", {"b", "c"}, "", ""},
      {R"({"User_Accounts":["a"],"user_accounts":null})", {}, "", ""},
      {R"({"s":"exact","S":"upper"})", {}, "upper", ""},
      {"{\"\xc5\xbf\":\"long s\"}", {}, "long s", ""},  // U+017F folds to s
      {R"({"\u017f":"escaped long s"})", {}, "escaped long s", ""},
      {"{\"\xe2\x84\xaa\":\"kelvin\"}", {}, "", "kelvin"},  // U+212A folds to k
      {R"({"K":"upper","\u212a":"kelvin last"})", {}, "", "kelvin last"},
      {"{\"\xc3\x9f\":\"sharp s\"}", {}, "", ""},  // no simple folding to s
      {"{\"user_\xe2\x84\xaa\":1}", {}, "", ""},   // not a member name at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Folding f;
    ASSERT_FALSE(Unmarshal(c.input, f));
    EXPECT_EQ(f.user_accounts, c.accounts);
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.k, c.k);
  }
}

TEST(JsonReaderTest, UnknownMembersCostNoMemoryAndAKnownListOnlyItself) {
  // Unknown members of every kind, about 8 MB of them, around one known member.
  std::string body = "{";
  for (int i = 0; body.size() < 8'000'000; ++i) {
    body += fmt::format(
        R"("u{}":{{"a":[1,-2.5e3,true,false,null,"text \u00e9 \" more"],"b":{{"c":{{}}}}}},)", i);
  }
  body += R"("message":"found"})";
  Head h;
  heap::Reset();
  const int64_t before = heap::live.load();
  ASSERT_FALSE(Unmarshal(body, h));
  const int64_t extra = heap::peak.load() - before;
  EXPECT_EQ(h.message, "found");
  EXPECT_LE(extra, static_cast<int64_t>(body.size() / 10))
      << "peak extra heap " << extra << " for a body of " << body.size();

  // A known list grows only that list: its strings and the vector, no tree of the input.
  std::string list = R"({"keys":[)";
  for (int i = 0; i < 200'000; ++i) list += fmt::format(R"({}"tag-{:06}")", i ? "," : "", i);
  list += "]}";
  Keys t;
  heap::Reset();
  const int64_t start = heap::live.load();
  ASSERT_FALSE(Unmarshal(list, t));
  ASSERT_EQ(t.keys.size(), 200'000u);
  EXPECT_EQ(t.keys.back(), "tag-199999");
  const int64_t held = heap::live.load() - start;
  EXPECT_LE(heap::peak.load() - start, held * 2) << "the list itself holds " << held;
}

TEST(HttpErrorTest, TextAndRecognition) {
  Error plain = NewHttpError(415, "Unsupported Media Type");
  EXPECT_EQ(plain.message(), "code=415, message=Unsupported Media Type");
  Error inner = Error::New("boom");
  Error with = NewHttpError(400, "bad", inner);
  EXPECT_EQ(with.message(), "code=400, message=bad, internal=boom");
  EXPECT_TRUE(Is(with, inner));
  ASSERT_NE(AsHttpError(with), nullptr);
  EXPECT_EQ(AsHttpError(with)->code, 400);
  EXPECT_EQ(AsHttpError(Errorf("wrapped: {}", with)), nullptr);
}

}  // namespace
}  // namespace portix::constants::json
