#include "pkg/constants/json.h"

#include <gtest/gtest.h>

#include "pkg/constants/http.h"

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
  };
  const Case cases[] = {
      {R"({"code":"x"})", {"int64", "string", "code", 11}},
      {R"({"data":[{"name":5}]})", {"string", "number", "data.name", 18}},
      {R"({"data":{}})", {"[]entity.Item", "object", "data", 10}},
      {R"({"code":1e3})", {"int64", "number 1e3", "code", 11}},
      {R"({"code":99999999999999999999})", {"int64", "number 99999999999999999999", "code", 28}},
      {R"([1])", {"struct", "array", "", 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Envelope e;
    Error err = Unmarshal(c.input, e);
    const TypeError* te = As<TypeError>(err);
    ASSERT_NE(te, nullptr) << err.message();
    EXPECT_EQ(*te, c.want);
  }
}

TEST(JsonReaderTest, SyntaxErrorsCarryOffsets) {
  struct Case {
    std::string input;
    size_t offset;
  };
  const Case cases[] = {
      {"", 0},     {"{", 1},         {R"({"a":tru})", 8},           {R"({"a" 1})", 5},
      {"[1,]", 3}, {"\"a\x01\"", 2}, {std::string(2000, '['), 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    Head h;
    Error err = Unmarshal(c.input, h);
    const SyntaxError* se = As<SyntaxError>(err);
    ASSERT_NE(se, nullptr) << err.message();
    EXPECT_EQ(se->offset, c.offset);
  }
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
