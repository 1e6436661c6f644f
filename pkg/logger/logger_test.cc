/*
 * Tests the logger by writing entries into an in-memory test sink and comparing the lines to exact
 * JSON or tab-separated text. Most tests stamp entries with a fixed clock, so each line has a
 * known timestamp. Helper types with their own log-object or log-array encoders cover every field
 * kind, and some also count how often they are encoded, which shows when work is skipped. The test
 * groups cover line forms, With and WithLazy children and their lifetimes, disabled levels,
 * concurrent writers, HideField masking, ParseContextForLogger and the shared LineBudget.
 */
#include "pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/logger/test_helpers.h"

namespace portix::logger {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using test_helpers::kZoneSet;

// 2024-05-01T08:30:00.123+08:00
SystemTime FixedTime() { return SystemTime(seconds(1714523400)) + milliseconds(123); }

// Passed to NewTestLogger so every entry gets the same timestamp and whole lines can be compared
// as text.
Clock FixedClock() {
  return [] { return FixedTime(); };
}

// A plain object marshaler: its members come out in the order it adds them, name before age.
struct User {
  std::string name;
  int64_t age;
  Error MarshalLogObject(ObjectEncoder& enc) const {
    enc.AddString("name", name);
    enc.AddInt64("age", age);
    return {};
  }
};

// Adds one member and then fails, to show that what a failing marshaler already wrote stays in the
// line and that the failure is reported under "<key>Error".
struct Broken {
  Error MarshalLogObject(ObjectEncoder& enc) const {
    enc.AddString("partial", "yes");
    return Error::New("cannot encode");
  }
};

// Uses every ObjectEncoder method except AddAny, including a nested object and array.
// PORTIX_RETURN_IF_ERROR returns early if a nested marshaler fails.
struct Nested {
  Error MarshalLogObject(ObjectEncoder& enc) const {
    PORTIX_RETURN_IF_ERROR(enc.AddObject("user", User{"ann", 3}));
    PORTIX_RETURN_IF_ERROR(enc.AddArray("tags", StringSliceMarshal{{"x", "y"}}));
    enc.AddDuration("wait", milliseconds(250));
    enc.AddTime("at", FixedTime());
    enc.AddBool("ok", true);
    // The largest uint64 value, to check that an unsigned number is written as-is rather than
    // turned negative or into a float.
    enc.AddUint64("big", 18446744073709551615ULL);
    enc.AddFloat64("ratio", 0.5);
    return {};
  }
};

TEST(LoggerLineTest, JsonFormOfEveryFieldKind) {
  // The expected times carry a fixed offset and AddTime writes local time, so the whole test stops
  // here if the helper could not set the time zone.
  ASSERT_TRUE(kZoneSet);
  struct Case {
    const char* name;
    Field field;
    std::string json;  // the member as written
  };
  // Each case is one field and the exact member it must produce. The full line is the fixed prefix
  // of level, ts and msg, then this member, then the closing brace.
  const Case cases[] = {
      {"string", String("k", "v"), R"("k":"v")"},
      {"owned string", String("k", std::string("owned")), R"("k":"owned")"},
      {"int", Int("k", -42), R"("k":-42)"},
      {"uint", Uint("k", 18446744073709551615ULL), R"("k":18446744073709551615)"},
      {"bool", Bool("k", false), R"("k":false)"},
      {"float", Float("k", 1.25), R"("k":1.25)"},
      {"large float without exponent", Float("k", 1e20), R"("k":100000000000000000000)"},
      {"nan", Float("k", std::nan("")), R"("k":"NaN")"},
      {"duration", Dur("k", seconds(90)), R"("k":"1m30s")"},
      {"sub-second duration", Dur("k", milliseconds(500)), R"("k":"500ms")"},
      {"time", Time("k", FixedTime()), R"("k":"2024-05-01T08:30:00.123+08:00")"},
      {"time without fraction", Time("k", SystemTime(seconds(1714523400))),
       R"("k":"2024-05-01T08:30:00+08:00")"},
      {"error", Err(Error::New("boom")), R"("error":"boom")"},
      {"wrapped error", Err(Errorf("load failed: {}", Error::New("io"))),
       R"("error":"load failed: io")"},
      {"named error", NamedErr("cause", Error::New("boom")), R"("cause":"boom")"},
      {"any", Any("k", nlohmann::json{{"a", 1}, {"b", {true, nullptr}}}),
       R"("k":{"a":1,"b":[true,null]})"},
      {"object", Object("user", User{"bob", 7}), R"("user":{"name":"bob","age":7})"},
      {"nested object", Object("n", Nested{}),
       R"("n":{"user":{"name":"ann","age":3},"tags":["x","y"],"wait":"250ms",)"
       R"("at":"2024-05-01T08:30:00.123+08:00","ok":true,"big":18446744073709551615,"ratio":0.5})"},
      {"string array", Array("ids", StringSliceMarshal{{"1", "2"}}), R"("ids":["1","2"])"},
      {"object array", Array("users", ObjectSliceMarshal<User>{{{"a", 1}, {"b", 2}}}),
       R"("users":[{"name":"a","age":1},{"name":"b","age":2}])"},
      {"empty array", Array("ids", StringSliceMarshal{}), R"("ids":[])"},
      {"failing object keeps what it wrote and reports the failure", Object("b", Broken{}),
       R"("b":{"partial":"yes"},"bError":"cannot encode")"},
      {"escaped text", String("k", "q\"b\\n\nr\rt\t\x01"), R"("k":"q\"b\\n\nr\rt\t\u0001")"},
      {"escaped key", String("a\"b", "v"), R"("a\"b":"v")"},
      {"utf-8 kept", String("k", "日志"), R"("k":"日志")"},
      {"invalid utf-8 replaced", String("k", "a\xff\xc3"), R"("k":"a\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new logger and sink per case, so each sink holds exactly the one line that case wrote.
    auto [log, sink] = NewTestLogger(Level::kDebug, Format::kJson, FixedClock());
    log.Info("m", c.field);
    ASSERT_EQ(sink->Lines().size(), 1u);
    // The member follows msg with a comma, so the expected line is built by concatenating the
    // prefix, the case's JSON and "}".
    EXPECT_EQ(sink->Lines()[0],
              R"({"level":"info","ts":"2024-05-01T08:30:00.123+08:00","msg":"m",)" + c.json + "}");
    // Every line is valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(sink->Lines()[0]));
  }
}

// An Err or NamedErr of a success is a kSkip field: it adds neither a member nor a stray comma, in
// a call or in a With child.
TEST(LoggerLineTest, SuccessErrorWritesNothing) {
  auto [log, sink] = NewTestLogger(Level::kDebug, Format::kJson, FixedClock());
  log.Info("m", Err(Error()), NamedErr("e", Error()));
  log.With(Err(Error())).Warn("w");
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{
                R"({"level":"info","ts":"2024-05-01T08:30:00.123+08:00","msg":"m"})",
                R"({"level":"warn","ts":"2024-05-01T08:30:00.123+08:00","msg":"w"})"}));
}

// The same calls are checked in both line forms. Text puts the time, level and message in
// tab-separated columns, followed by one JSON object of all fields.
TEST(LoggerLineTest, LineFormsWithLoggerAndCallFields) {
  struct Case {
    const char* name;
    Format format;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"json",
       Format::kJson,
       {
           R"({"level":"debug","ts":"2024-05-01T08:30:00.123+08:00","msg":"plain"})",
           R"({"level":"info","ts":"2024-05-01T08:30:00.123+08:00","msg":"call","n":1})",
           R"({"level":"warn","ts":"2024-05-01T08:30:00.123+08:00","msg":"child","a":"x","b":2,"n":3})",
           R"({"level":"error","ts":"2024-05-01T08:30:00.123+08:00","msg":"value 7 of \"q\"","a":"x","b":2})",
       }},
      {"text",
       Format::kText,
       {
           "2024-05-01T08:30:00.123+08:00\tdebug\tplain",
           "2024-05-01T08:30:00.123+08:00\tinfo\tcall\t{\"n\":1}",
           "2024-05-01T08:30:00.123+08:00\twarn\tchild\t{\"a\":\"x\",\"b\":2,\"n\":3}",
           "2024-05-01T08:30:00.123+08:00\terror\tvalue 7 of \"q\"\t{\"a\":\"x\",\"b\":2}",
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [log, sink] = NewTestLogger(Level::kDebug, c.format, FixedClock());
    log.Debug("plain");
    log.Info("call", Int("n", 1));
    // Two chained With calls: the fields of the outer call follow those of the inner one, and the
    // call's own fields come last, as the "child" line shows with a, b, then n.
    Logger child = log.With(String("a", "x")).With(Int("b", 2));
    child.Warn("child", Int("n", 3));
    // Errorf takes no fields but keeps the logger's context. The quotes in the formatted message
    // are escaped in JSON and left raw in text.
    child.Errorf("value {} of \"{}\"", 7, "q");
    EXPECT_EQ(sink->Lines(), c.want);
  }
}

// When every field is skipped, the text form writes no trailing tab and no empty "{}" column.
TEST(LoggerLineTest, TextFormWithOnlySkippedFieldsHasNoFieldColumn) {
  auto [log, sink] = NewTestLogger(Level::kDebug, Format::kText, FixedClock());
  log.Info("m", Err(Error()));
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{"2024-05-01T08:30:00.123+08:00\tinfo\tm"});
}

// With copies the key and the text, so changing or destroying both afterwards must not change the
// child's line.
TEST(LoggerTest, ChildFieldsOutliveTheirSources) {
  auto [log, sink] = NewTestLogger(Level::kDebug, Format::kJson, FixedClock());
  Logger child;
  {
    // The text is made long enough to be stored on the heap, so a kept view would show the
    // overwritten bytes instead of the original text.
    std::string id = "request-0123456789-long-enough-to-allocate";
    std::string key = "id";
    child = log.With(String(key, id));
    id.assign(id.size(), 'X');
    key = "zz";
  }
  child.Info("m");
  EXPECT_EQ(sink->Lines()[0], R"({"level":"info","ts":"2024-05-01T08:30:00.123+08:00","msg":"m",)"
                              R"("id":"request-0123456789-long-enough-to-allocate"})");
}

// Each child gets its own encoded context, built from its parent's. Siblings do not see each
// other's fields, and the parent keeps only its own.
TEST(LoggerTest, ChildrenDoNotChangeTheirParent) {
  auto [log, sink] = NewTestLogger(Level::kDebug, Format::kText, FixedClock());
  Logger parent = log.With(String("p", "1"));
  Logger a = parent.With(String("a", "1"));
  Logger b = parent.With(String("b", "1"));
  parent.Info("parent");
  a.Info("a");
  b.Info("b");
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "2024-05-01T08:30:00.123+08:00\tinfo\tparent\t{\"p\":\"1\"}",
                               "2024-05-01T08:30:00.123+08:00\tinfo\ta\t{\"p\":\"1\",\"a\":\"1\"}",
                               "2024-05-01T08:30:00.123+08:00\tinfo\tb\t{\"p\":\"1\",\"b\":\"1\"}",
                           }));
}

TEST(LoggerTest, WithFieldsFromAList) {
  auto [log, sink] = NewTestLogger(Level::kDebug, Format::kText, FixedClock());
  std::vector<Field> fields;
  // An rvalue string, which Field moves into itself. The vector may reallocate as it grows, so
  // this also checks that the owned text survives moves of the field.
  fields.push_back(String("a", std::to_string(1)));
  fields.push_back(Int("b", 2));
  log.WithFields(fields).Info("m");
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{
                               "2024-05-01T08:30:00.123+08:00\tinfo\tm\t{\"a\":\"1\",\"b\":2}"});
}

// Counts how often it is formatted.
struct Counted {
  int* count;
};

}  // namespace
}  // namespace portix::logger

// Formats the count after increasing it, so a test can read how many times formatting actually
// ran.
template <>
struct fmt::formatter<portix::logger::Counted> : fmt::formatter<int> {
  auto format(const portix::logger::Counted& c, format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

namespace portix::logger {
namespace {

// Enabled is checked before formatting and before encoding, so a disabled call does not run a
// formatter or a marshaler.
TEST(LoggerTest, DisabledLevelsAreNeitherFormattedNorEncoded) {
  auto [log, sink] = NewTestLogger(Level::kWarn);
  int formatted = 0;
  int marshaled = 0;
  struct Probe {
    int* count;
    Error MarshalLogObject(ObjectEncoder&) const {
      ++*count;
      return {};
    }
  };
  // Counted is passed by value into the format arguments, and only the formatter, reached through
  // Writef, increments the counter.
  log.Debugf("{}", Counted{&formatted});
  log.Infof("{}", Counted{&formatted});
  log.Info("m", Object("p", Probe{&marshaled}));
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(marshaled, 0);
  EXPECT_TRUE(sink->Lines().empty());
  // The first enabled calls: each runs its formatter or marshaler exactly once and writes one
  // line.
  log.Warnf("{}", Counted{&formatted});
  log.Error("m", Object("p", Probe{&marshaled}));
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(marshaled, 1);
  EXPECT_EQ(sink->Lines().size(), 2u);

  struct LevelCase {
    Level level;
    bool enabled;
  };
  // The test logger's minimum is kWarn, so levels below it are off and kWarn itself is on.
  for (LevelCase c : {LevelCase{Level::kDebug, false}, LevelCase{Level::kInfo, false},
                      LevelCase{Level::kWarn, true}, LevelCase{Level::kError, true}}) {
    SCOPED_TRACE(LevelName(c.level));
    EXPECT_EQ(log.Enabled(c.level), c.enabled);
  }
}

// Counts how often its log object is encoded.
struct Marshaled {
  // Writes the new count as "n", so a line shows which encoding it came from; "n":1 everywhere
  // means all lines share one encoding.
  int* count;
  Error MarshalLogObject(ObjectEncoder& enc) const {
    ++*count;
    enc.AddInt64("n", *count);
    return {};
  }
};

// WithLazy defers encoding only for fields that own their values. A field list that contains an
// object is encoded as soon as the child is made, and copies of a child share one encoding.
TEST(LoggerTest, LazyChildrenEncodeTheirFieldsOnlyForALineWritten) {
  auto [log, sink] = NewTestLogger(Level::kWarn, Format::kJson, FixedClock());
  int marshaled = 0;
  const Logger child =
      log.With(String("p", "1"))
          .WithLazy(Object("o", Marshaled{&marshaled}), String("k", "v"), Err(Error()));
  // An object may be a view of values it does not own: it is encoded as the child is made.
  EXPECT_EQ(marshaled, 1);
  // A copy shares the child's deferred state, so the encoding done for either one serves both, as
  // the count of 1 after both write shows.
  const Logger copy = child;
  child.Debug("below");
  copy.Info("below");
  child.Debugf("{}", 1);
  EXPECT_TRUE(sink->Lines().empty());
  // The first line actually written. Only at this point are the deferred string and skipped-error
  // fields encoded and appended after "p" and "o".
  child.Warn("first", Int("i", 1));
  copy.Error("second");
  EXPECT_EQ(marshaled, 1);  // once, for every copy
  EXPECT_EQ(
      sink->Lines(),
      (std::vector<std::string>{
          R"({"level":"warn","ts":"2024-05-01T08:30:00.123+08:00","msg":"first","p":"1","o":{"n":1},"k":"v","i":1})",
          R"({"level":"error","ts":"2024-05-01T08:30:00.123+08:00","msg":"second","p":"1","o":{"n":1},"k":"v"})",
      }));
}

// A lazy child writes the lines an eager one writes, wherever it stands in a line of children.
TEST(LoggerTest, LazyChildrenWriteWhatEagerOnesWrite) {
  using Make = std::function<Logger(const Logger&)>;
  struct Case {
    const char* name;
    Make make;
  };
  // Different chains of With and WithLazy that should all end with fields a then b. Each case's
  // line is compared with the line of one eager With child.
  const Case cases[] = {
      {"lazy child", [](const Logger& l) { return l.WithLazy(String("a", "x"), Int("b", 2)); }},
      {"lazy child of a lazy child",
       [](const Logger& l) { return l.WithLazy(String("a", "x")).WithLazy(Int("b", 2)); }},
      {"eager child of a lazy child",
       [](const Logger& l) { return l.WithLazy(String("a", "x")).With(Int("b", 2)); }},
      {"lazy child of an eager child",
       [](const Logger& l) { return l.With(String("a", "x")).WithLazy(Int("b", 2)); }},
      {"lazy child with nothing to add",
       [](const Logger& l) { return l.With(String("a", "x"), Int("b", 2)).WithLazy(); }},
      {"lazy child adding only skipped fields",
       [](const Logger& l) {
         // A lazy child whose only fields are skipped must add nothing, not even an empty
         // separator.
         return l.With(String("a", "x"), Int("b", 2)).WithLazy(Err(Error()));
       }},
  };
  // The eager reference line is rebuilt for each format, and every case is compared against it in
  // that same format.
  for (Format format : {Format::kJson, Format::kText}) {
    auto [eager_log, eager_sink] = NewTestLogger(Level::kDebug, format, FixedClock());
    eager_log.With(String("a", "x"), Int("b", 2)).Info("m", Int("n", 3));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [log, sink] = NewTestLogger(Level::kDebug, format, FixedClock());
      c.make(log).Info("m", Int("n", 3));
      EXPECT_EQ(sink->Lines(), eager_sink->Lines());
    }
  }
  // The no-op logger stays one.
  EXPECT_FALSE(Logger().WithLazy(String("a", "x")).Enabled(Level::kError));
  // Every kind of field, more of them than are held unencoded, and texts too long to be held in
  // place.
  const std::string long_text(300, 'y');
  // Calls `add` with one field of each kind, so the same list can feed either a vector or a
  // variadic call.
  const auto all_kinds = [&](auto add) {
    return add(String("s", long_text), Int("i", -1), Uint("u", 2), Bool("b", true), Float("f", 0.5),
               Dur("d", milliseconds(1500)), Time("t", FixedTime()),
               NamedErr("e", Error::New("boom")), Any("j", nlohmann::json{{"k", 1}}),
               Object("o", User{"ann", 3}));
  };
  // Fields are added in groups of n. A group of 5 is more than WithLazy holds unencoded, so that
  // path encodes at once, while groups of up to 4 are deferred unless they contain the object.
  for (size_t n : {1, 2, 4, 5}) {
    SCOPED_TRACE(testing::Message() << n << " fields at a time");
    auto [eager_log, eager_sink] = NewTestLogger(Level::kDebug, Format::kJson, FixedClock());
    auto [lazy_log, lazy_sink] = NewTestLogger(Level::kDebug, Format::kJson, FixedClock());
    Logger eager = eager_log;
    Logger lazy = lazy_log;
    std::vector<Field> fields;
    // The lambda only fills the vector; its return value exists because all_kinds returns whatever
    // `add` returns.
    all_kinds([&](auto&&... f) {
      (fields.push_back(f), ...);
      return 0;
    });
    // The eager and lazy loggers grow through the same groups in the same order, so their final
    // contexts should match byte for byte.
    for (size_t at = 0; at < fields.size(); at += n) {
      std::vector<const Field*> part;
      for (size_t i = at; i < std::min(at + n, fields.size()); ++i) part.push_back(&fields[i]);
      eager = eager.WithFields(part);
      lazy = lazy.WithLazyFields(part);
    }
    eager.Info("m");
    lazy.Info("m");
    EXPECT_EQ(lazy_sink->Lines(), eager_sink->Lines());
  }
}

// WithLazy copies keys and texts, both the long ones stored on the heap and the short ones.
TEST(LoggerTest, LazyChildFieldsOutliveTheirSources) {
  auto [log, sink] = NewTestLogger(Level::kDebug, Format::kJson, FixedClock());
  Logger child;
  {
    std::string id = "request-0123456789-long-enough-to-allocate";
    std::string key = "id";
    std::string short_id = "r1";
    std::string short_key = "s";
    // The short strings are checked as well: a copy held inside the child must not point into the
    // caller's strings.
    child = log.WithLazy(String(key, id), String(short_key, short_id));
    id.assign(id.size(), 'X');
    key = "zz";
    short_id = "XX";
    short_key = "y";
  }
  child.Info("m");
  EXPECT_EQ(sink->Lines()[0], R"({"level":"info","ts":"2024-05-01T08:30:00.123+08:00","msg":"m",)"
                              R"("id":"request-0123456789-long-enough-to-allocate","s":"r1"})");
}

// Views of values the logger does not own, as the service's list fields are.
struct ListView {
  // Holds a reference, so the struct that Field::MakeObject or MakeArray copies still points at
  // the caller's vector or string.
  const std::vector<std::string>& values;
  Error MarshalLogArray(ArrayEncoder& enc) const {
    for (const std::string& v : values) enc.AppendString(v);
    return {};
  }
};
struct NameView {
  const std::string& name;
  Error MarshalLogObject(ObjectEncoder& enc) const {
    enc.AddString("name", name);
    return {};
  }
};

TEST(LoggerTest, LazyChildWritesViewedValuesAsTheyWereWhenItWasMade) {
  // A lazy child writes its object and array fields as they were when it was made, whatever
  // becomes of the values they view before its first line.
  struct Case {
    std::string name;
    std::function<void(std::unique_ptr<std::vector<std::string>>&, std::unique_ptr<std::string>&)>
        after;
  };
  // In the freed case, encoding the view later would read destroyed memory. The expected line is
  // only possible if the fields were encoded when the child was made.
  const Case cases[] = {
      {"values changed",
       [](auto& list, auto& name) {
         (*list)[0] = "changed";
         list->push_back("added");
         *name = "changed";
       }},
      {"values freed",
       [](auto& list, auto& name) {
         list.reset();
         name.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [log, sink] = NewTestLogger(Level::kDebug, Format::kJson, FixedClock());
    auto list = std::make_unique<std::vector<std::string>>(
        std::vector<std::string>{"first-of-a-list-long-enough-to-allocate", "second"});
    auto name = std::make_unique<std::string>("a-name-long-enough-to-be-allocated");
    // Both fields are an array and an object, so WithLazy encodes them before the values are
    // changed or freed.
    const Logger child =
        log.WithLazy(Array("ids", ListView{*list}), Object("who", NameView{*name}));
    c.after(list, name);
    child.Info("m");
    EXPECT_EQ(sink->Lines(),
              std::vector<std::string>{
                  R"({"level":"info","ts":"2024-05-01T08:30:00.123+08:00","msg":"m",)"
                  R"("ids":["first-of-a-list-long-enough-to-allocate","second"],)"
                  R"("who":{"name":"a-name-long-enough-to-be-allocated"}})"});
  }
}

// Eight threads copy one lazy child and write through it. The counter must show one encoding, and
// every line must carry that encoding's value.
TEST(LoggerTest, ThreadsWritingThroughOneLazyChildShareOneEncoding) {
  auto [log, sink] = NewTestLogger(Level::kDebug, Format::kJson);
  int marshaled = 0;
  const Logger child = log.WithLazy(Object("o", Marshaled{&marshaled}), String("k", "v"));
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&child, t] {
        // Each thread copies the child, yet all the copies share the same deferred state.
        const Logger mine = child;
        for (int i = 0; i < kLines; ++i) mine.Info("line", Int("thread", t));
      });
    }
  }
  // The threads are joined when the jthread vector leaves its scope above, so reading the plain
  // int here is ordered after all their writes.
  EXPECT_EQ(marshaled, 1);
  const std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    const nlohmann::json j = nlohmann::json::parse(line);
    ASSERT_EQ(j["o"]["n"], 1) << line;
    ASSERT_EQ(j["k"], "v") << line;
  }
}

// A default Logger has no core: Enabled is false, With still gives a no-op, and Sync succeeds.
TEST(LoggerTest, NoopLoggerDropsEverything) {
  Logger log;
  EXPECT_FALSE(log.Enabled(Level::kError));
  log.With(String("a", "b")).Error("m", Int("n", 1));
  log.Errorf("{}", 1);
  EXPECT_TRUE(log.Sync().ok());
}

// Lines from many threads must never interleave. Each parsed line must be whole, and its "pad"
// length must match its "i".
TEST(LoggerTest, ConcurrentWritersProduceWholeLines) {
  auto [log, sink] = NewTestLogger(Level::kDebug, Format::kJson);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // One child per thread. Its "thread" field tells which thread wrote each line.
        Logger mine = log.With(Int("thread", t));
        for (int i = 0; i < kLines; ++i) {
          mine.Info("line", Int("i", i), String("pad", std::string(static_cast<size_t>(i), 'x')));
        }
      });
    }
  }
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The next expected "i" for each thread. Lines from different threads may interleave in any way,
  // but each thread's own lines must appear in the order it wrote them.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    nlohmann::json j = nlohmann::json::parse(line);
    int t = j["thread"].get<int>();
    int i = j["i"].get<int>();
    ASSERT_EQ(i, next[static_cast<size_t>(t)]++);
    ASSERT_EQ(j["pad"].get<std::string>().size(), static_cast<size_t>(i));
  }
}

// The option list picks which overload is called: none, keep only, or keep and width.
TEST(HideFieldTest, Masks) {
  struct Case {
    std::string text;
    std::vector<int> options;
    std::string want;
  };
  // With the defaults, a 16-byte text shows its first 2 and last 2 bytes around 8 asterisks, and
  // any text of at most 8 bytes becomes four asterisks. With keep 6 and width 10, a 13-byte text
  // shows 3 bytes, then max(10, 18) - 6 = 12 asterisks, then 3 bytes. With keep 6 and width 20
  // there are max(20, 18) - 6 = 14 asterisks.
  const Case cases[] = {
      {"abcdefghijklmnop", {}, "ab********op"},
      {"abc", {}, "****"},
      {"", {}, "****"},
      // At most 2 x keep bytes: nothing of the text shows.
      {"abcdefgh", {}, "****"},
      {"abcdefghi", {}, "ab********hi"},
      {"abcdefghijkl", {6, 10}, "******"},
      {"abcdefghijklm", {6, 10}, "abc************klm"},
      {"abcdefghijklmnopqrstuvwxyz", {6, 20}, "abc**************xyz"},
      {"abcdefghijklmnop", {2}, "a**********p"},
      {"abcdefghijklmnop", {3}, "a*********op"},
      {"abcdefghijklmnop", {1}, "a***********"},
      {"0123456789abcdef0123456789abcdef", {}, "01********ef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + testing::PrintToString(c.options));
    std::string got;
    // The number of options picks the overload, so the default arguments are tested exactly as
    // callers get them.
    switch (c.options.size()) {
      case 0:
        got = HideField(c.text);
        break;
      case 1:
        got = HideField(c.text, c.options[0]);
        break;
      default:
        got = HideField(c.text, c.options[0], c.options[1]);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The "trace-id" field is added only for a std::string under exactly "TRACE-ID". An int value, a
// missing value, or a key in another case leaves the logger unchanged.
TEST(ParseContextForLoggerTest, AddsTraceIdOnlyForTextValues) {
  struct Case {
    const char* name;
    Context ctx;
    std::string want;
  };
  const Case cases[] = {
      {"text value", Context().WithValue("TRACE-ID", std::string("t-1")),
       "2024-05-01T08:30:00.123+08:00\tinfo\tm\t{\"trace-id\":\"t-1\"}"},
      {"not a text", Context().WithValue("TRACE-ID", 42), "2024-05-01T08:30:00.123+08:00\tinfo\tm"},
      {"absent", Context(), "2024-05-01T08:30:00.123+08:00\tinfo\tm"},
      {"other key", Context().WithValue("trace-id", std::string("t-1")),
       "2024-05-01T08:30:00.123+08:00\tinfo\tm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [log, sink] = NewTestLogger(Level::kDebug, Format::kText, FixedClock());
    ParseContextForLogger(c.ctx, log).Info("m");
    EXPECT_EQ(sink->Lines(), std::vector<std::string>{c.want});
  }
}

// Runs with and without a trace id, because the budget must bind the logger in both cases.
TEST(ParseContextForLoggerTest, ABudgetInTheContextBoundsTheLinesOfEveryLoggerMadeForIt) {
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "with a trace id" : "without a trace id");
    auto [base, sink] = NewTestLogger(Level::kInfo, Format::kText, FixedClock());
    // Three lines: "one", "two" and "three" use them up, the Debug line below the minimum takes
    // none, and the next two enabled lines are only counted.
    auto budget = std::make_shared<LineBudget>(3);
    Context ctx = Context().WithValue(std::string(kLineBudgetKey), budget);
    if (traced) ctx = ctx.WithValue("TRACE-ID", std::string("t-1"));
    // A With child of a bound logger stays bound by the same budget.
    const Logger item = ParseContextForLogger(ctx, base).With(String("item", "a"));
    item.Info("one");
    // A logger made again for the same context from one already bound takes each line once.
    ParseContextForLogger(ctx, item).Warn("two");
    // The minimum is kInfo, so this call never reaches Take and leaves the budget unchanged.
    item.Debug("below the level: not a line, nothing taken");
    item.Info("three");
    // The first line over the budget. It raises the highest left-out level to kError, and the
    // later Info does not lower it.
    item.Error("left out");
    item.Info("left out too");
    base.Info("not bound");
    const std::vector<std::string> lines = sink->Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[2], ::testing::HasSubstr("three"));
    EXPECT_THAT(lines[3], ::testing::HasSubstr("not bound"));
    // Only the Error and the final Info lines were left out. "not bound" comes from the base
    // logger, which never draws on the budget.
    EXPECT_EQ(budget->LeftOut(), 2);
    EXPECT_EQ(budget->HighestLeftOut(), Level::kError);
  }
}

// Take succeeds while lines remain, whatever the level. After that it returns false, increases the
// left-out count, and keeps the highest level seen.
TEST(LineBudgetTest, CountsTheLinesLeftOutAndTheirHighestLevel) {
  LineBudget budget(2);
  EXPECT_TRUE(budget.Take(Level::kError));
  EXPECT_TRUE(budget.Take(Level::kDebug));
  EXPECT_EQ(budget.LeftOut(), 0);
  EXPECT_EQ(budget.HighestLeftOut(), Level::kDebug);
  // kWarn after kError leaves the highest at kError, so the highest level only ever rises.
  for (Level level : {Level::kInfo, Level::kError, Level::kWarn}) EXPECT_FALSE(budget.Take(level));
  EXPECT_EQ(budget.LeftOut(), 3);
  EXPECT_EQ(budget.HighestLeftOut(), Level::kError);
}

}  // namespace
}  // namespace portix::logger
