#pragma once

// Structured logging: typed fields, level-selective cores, child loggers with fixed fields.
//
//   logger::Logger log = ...;                       // from the container, or NewTestLogger
//   logger::Logger op = log.With(logger::String("method", "SyncUsers"));
//   op.Info("sync users done", logger::Int("count", n), logger::Dur("cost", cost));
//   op.Errorf("bad page {}", page);
//
// A default-constructed Logger drops everything. Loggers are cheap values, safe from any thread.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace portix::logger {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// The lower-case name written in log lines ("debug", "info", ..., "dpanic", "panic", "fatal").
std::string_view LevelName(Level level) noexcept;

// Line form of a core: one JSON object per line, or tab-separated plain text.
enum class FileFormat : int8_t { kJson = 0, kText = 1 };
using Format = FileFormat;

class ObjectEncoder;
class ArrayEncoder;

// A value that writes itself as a log object / log array.
template <class T>
concept ObjectMarshaler = requires(const T& v, ObjectEncoder& enc) {
  { v.MarshalLogObject(enc) } -> std::convertible_to<Error>;
};
template <class T>
concept ArrayMarshaler = requires(const T& v, ArrayEncoder& enc) {
  { v.MarshalLogArray(enc) } -> std::convertible_to<Error>;
};

// Type-erased references to marshalers (no allocation; valid while the referenced value lives).
struct ObjectMarshalerRef {
  const void* self;
  Error (*marshal)(const void* self, ObjectEncoder& enc);
};
struct ArrayMarshalerRef {
  const void* self;
  Error (*marshal)(const void* self, ArrayEncoder& enc);
};

template <ObjectMarshaler T>
ObjectMarshalerRef MakeObjectRef(const T& v) noexcept {
  return {&v, [](const void* p, ObjectEncoder& enc) -> Error {
            return static_cast<const T*>(p)->MarshalLogObject(enc);
          }};
}
template <ArrayMarshaler T>
ArrayMarshalerRef MakeArrayRef(const T& v) noexcept {
  return {&v, [](const void* p, ArrayEncoder& enc) -> Error {
            return static_cast<const T*>(p)->MarshalLogArray(enc);
          }};
}

// Receives the members of a log object, in order.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;

  virtual void AddString(std::string_view key, std::string_view value) = 0;
  virtual void AddInt64(std::string_view key, int64_t value) = 0;
  virtual void AddUint64(std::string_view key, uint64_t value) = 0;
  virtual void AddBool(std::string_view key, bool value) = 0;
  virtual void AddFloat64(std::string_view key, double value) = 0;
  // Written as text with units ("1.5s").
  virtual void AddDuration(std::string_view key, Duration value) = 0;
  // Written as RFC 3339 text with nanoseconds, local time.
  virtual void AddTime(std::string_view key, SystemTime value) = 0;
  // Written in the value's own JSON form.
  virtual void AddAny(std::string_view key, const nlohmann::json& value) = 0;
  // Nested object / array; the marshaler's error is returned (what it wrote so far stays).
  virtual Error AddObjectRef(std::string_view key, ObjectMarshalerRef value) = 0;
  virtual Error AddArrayRef(std::string_view key, ArrayMarshalerRef value) = 0;

  template <ObjectMarshaler T>
  Error AddObject(std::string_view key, const T& value) {
    return AddObjectRef(key, MakeObjectRef(value));
  }
  template <ArrayMarshaler T>
  Error AddArray(std::string_view key, const T& value) {
    return AddArrayRef(key, MakeArrayRef(value));
  }
};

// Receives the elements of a log array, in order.
class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;

  virtual void AppendString(std::string_view value) = 0;
  virtual void AppendInt64(int64_t value) = 0;
  virtual void AppendUint64(uint64_t value) = 0;
  virtual void AppendBool(bool value) = 0;
  virtual void AppendFloat64(double value) = 0;
  virtual void AppendDuration(Duration value) = 0;
  virtual void AppendTime(SystemTime value) = 0;
  virtual void AppendAny(const nlohmann::json& value) = 0;
  virtual Error AppendObjectRef(ObjectMarshalerRef value) = 0;
  virtual Error AppendArrayRef(ArrayMarshalerRef value) = 0;

  template <ObjectMarshaler T>
  Error AppendObject(const T& value) {
    return AppendObjectRef(MakeObjectRef(value));
  }
  template <ArrayMarshaler T>
  Error AppendArray(const T& value) {
    return AppendArrayRef(MakeArrayRef(value));
  }
};

// One typed key-value pair of a log entry. Make fields with the functions below.
//
// The key and a text value given as a view (string_view, const char*, an lvalue std::string) are
// referenced, not copied: use the field while they live (normally within the same statement).
// A text given as an rvalue std::string is moved into the field. Loggers made by With() copy
// what they need, so their fields may outlive every source.
class Field {
 public:
  enum class Kind : uint8_t {
    kSkip,  // writes nothing (e.g. the error field of a success)
    kString,
    kInt,
    kUint,
    kBool,
    kFloat,
    kDuration,
    kTime,
    kError,
    kAny,
    kObject,
    kArray,
  };

  Field() = default;  // a field that writes nothing

  Kind kind() const noexcept { return kind_; }
  std::string_view key() const noexcept { return key_; }
  // Writes the field into `enc`. A failing object or array marshaler adds "<key>Error" with the
  // failure text.
  void AddTo(ObjectEncoder& enc) const;
  // A copy under the key `key` that holds its own text: a text value given as a view is copied.
  // Numbers, errors and JSON values already hold their value; an object or array holds a copy of
  // the value it was made from, which may itself be a view of what it writes (a borrowed list).
  Field Holding(std::string_view key) const;

  // Raw makers used by the field functions below.
  static Field MakeString(std::string_view key, std::string_view value) noexcept {
    Field f(key, Kind::kString);
    f.str_ = value;
    return f;
  }
  static Field MakeOwnedString(std::string_view key, std::string&& value) noexcept {
    Field f(key, Kind::kString);
    f.owned_ = std::move(value);
    f.owns_ = true;
    return f;
  }
  static Field MakeInt(std::string_view key, Kind kind, int64_t value) noexcept {
    Field f(key, kind);
    f.num_.i = value;
    return f;
  }
  static Field MakeUint(std::string_view key, uint64_t value) noexcept {
    Field f(key, Kind::kUint);
    f.num_.u = value;
    return f;
  }
  static Field MakeBool(std::string_view key, bool value) noexcept {
    Field f(key, Kind::kBool);
    f.num_.b = value;
    return f;
  }
  static Field MakeFloat(std::string_view key, double value) noexcept {
    Field f(key, Kind::kFloat);
    f.num_.f = value;
    return f;
  }
  static Field MakeError(std::string_view key, const Error& err) noexcept {
    if (!err) return Field();
    Field f(key, Kind::kError);
    f.err_ = err;
    return f;
  }
  static Field MakeAny(std::string_view key, std::shared_ptr<const nlohmann::json> value) noexcept {
    Field f(key, Kind::kAny);
    f.ptr_ = std::move(value);
    return f;
  }
  template <ObjectMarshaler T>
  static Field MakeObject(std::string_view key, T&& value) {
    using V = std::remove_cvref_t<T>;
    Field f(key, Kind::kObject);
    f.ptr_ = std::make_shared<const V>(std::forward<T>(value));
    f.object_ = [](const void* p, ObjectEncoder& enc) -> Error {
      return static_cast<const V*>(p)->MarshalLogObject(enc);
    };
    return f;
  }
  template <ArrayMarshaler T>
  static Field MakeArray(std::string_view key, T&& value) {
    using V = std::remove_cvref_t<T>;
    Field f(key, Kind::kArray);
    f.ptr_ = std::make_shared<const V>(std::forward<T>(value));
    f.array_ = [](const void* p, ArrayEncoder& enc) -> Error {
      return static_cast<const V*>(p)->MarshalLogArray(enc);
    };
    return f;
  }

  // Accessors for encoders.
  std::string_view text() const noexcept { return owns_ ? std::string_view(owned_) : str_; }
  int64_t int_value() const noexcept { return num_.i; }
  uint64_t uint_value() const noexcept { return num_.u; }
  bool bool_value() const noexcept { return num_.b; }
  double float_value() const noexcept { return num_.f; }
  const Error& error() const noexcept { return err_; }

 private:
  Field(std::string_view key, Kind kind) noexcept : key_(key), kind_(kind) {}

  std::string_view key_;
  Kind kind_ = Kind::kSkip;
  bool owns_ = false;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } num_{};
  std::string_view str_;
  std::string owned_;
  Error err_;
  std::shared_ptr<const void> ptr_;  // Any / Object / Array value
  Error (*object_)(const void*, ObjectEncoder&) = nullptr;
  Error (*array_)(const void*, ArrayEncoder&) = nullptr;
};

inline Field String(std::string_view key, std::string_view value) noexcept {
  return Field::MakeString(key, value);
}
inline Field String(std::string_view key, const char* value) noexcept {
  return Field::MakeString(key, value ? std::string_view(value) : std::string_view());
}
inline Field String(std::string_view key, const std::string& value) noexcept {
  return Field::MakeString(key, value);
}
inline Field String(std::string_view key, std::string&& value) noexcept {
  return Field::MakeOwnedString(key, std::move(value));
}
inline Field Int(std::string_view key, int64_t value) noexcept {
  return Field::MakeInt(key, Field::Kind::kInt, value);
}
inline Field Uint(std::string_view key, uint64_t value) noexcept {
  return Field::MakeUint(key, value);
}
inline Field Bool(std::string_view key, bool value) noexcept { return Field::MakeBool(key, value); }
inline Field Float(std::string_view key, double value) noexcept {
  return Field::MakeFloat(key, value);
}
inline Field Dur(std::string_view key, Duration value) noexcept {
  return Field::MakeInt(key, Field::Kind::kDuration, value.count());
}
inline Field Time(std::string_view key, SystemTime value) noexcept {
  return Field::MakeInt(
      key, Field::Kind::kTime,
      std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count());
}
// The error's text under "error"; a success writes nothing.
inline Field Err(const Error& err) noexcept { return Field::MakeError("error", err); }
inline Field NamedErr(std::string_view key, const Error& err) noexcept {
  return Field::MakeError(key, err);
}
// Any JSON value, written in its JSON form.
Field Any(std::string_view key, nlohmann::json value);
// A value with `Error MarshalLogObject(ObjectEncoder&) const`, written as a nested object.
template <ObjectMarshaler T>
Field Object(std::string_view key, T&& value) {
  return Field::MakeObject(key, std::forward<T>(value));
}
// A value with `Error MarshalLogArray(ArrayEncoder&) const`, written as an array.
template <ArrayMarshaler T>
Field Array(std::string_view key, T&& value) {
  return Field::MakeArray(key, std::forward<T>(value));
}

// One log entry as the cores see it.
struct Entry {
  Level level;
  SystemTime time;
  std::string_view message;
};

// A level-selective destination of entries: encodes and writes them. Implementations are safe
// from any thread.
class Core {
 public:
  virtual ~Core() = default;
  // Whether an entry at `level` is written; entries it refuses are never encoded.
  virtual bool Enabled(Level level) const noexcept = 0;
  // Writes one entry. `context` holds the logger's own fields already encoded as JSON object
  // members ("\"k\":v,\"k2\":v2", empty when none); `fields` are the call's fields.
  virtual void Write(const Entry& entry, std::string_view context,
                     std::span<const Field* const> fields) = 0;
  // Flushes buffered output.
  virtual Error Sync() = 0;
  // Like Sync, giving up once `ctx` is done; the default waits as Sync does.
  virtual Error SyncWithin(const Context& ctx) {
    (void)ctx;
    return Sync();
  }
};

using Clock = std::function<SystemTime()>;

// A bound on the lines written about work repeated for every item of a list, so that one
// request's output does not grow with its list: the first `lines` lines taken are written, the
// others only counted. Shared by the loggers ParseContextForLogger makes for a context that
// carries it (kLineBudgetKey). Safe from any thread.
class LineBudget {
 public:
  explicit LineBudget(int64_t lines) : left_(lines) {}
  // Takes one line at `level`; false, the line counted as left out, once none is left.
  bool Take(Level level);
  // Lines left out so far.
  int64_t LeftOut() const { return left_out_.load(); }
  // The highest level of the lines left out (kDebug while none is).
  Level HighestLeftOut() const { return static_cast<Level>(highest_.load()); }

 private:
  std::atomic<int64_t> left_;
  std::atomic<int64_t> left_out_{0};
  std::atomic<int8_t> highest_{static_cast<int8_t>(Level::kDebug)};
};

// The key under which a context carries a std::shared_ptr<LineBudget> for the lines written
// about its work.
inline constexpr std::string_view kLineBudgetKey = "LINE-BUDGET";

// The structured logger: a core, a clock and the fields added by With(). Cheap to copy.
class Logger {
 public:
  // The no-op logger: drops everything.
  Logger() = default;
  // A logger over `core` (may be null: no-op). `clock` stamps entries (default: system clock).
  explicit Logger(std::shared_ptr<Core> core, Clock clock = nullptr);

  // A child logger with `fields` added after this logger's fields.
  template <class... F>
  requires(std::convertible_to<F, const Field&>&&...) Logger With(const F&... fields)
  const {
    if constexpr (sizeof...(F) == 0) {
      return *this;
    } else {
      const Field* list[] = {&static_cast<const Field&>(fields)...};
      return WithFields(std::span<const Field* const>(list));
    }
  }
  Logger WithFields(std::span<const Field* const> fields) const;
  Logger WithFields(std::span<const Field> fields) const;
  // A logger that writes its lines (and its children's) only while `budget` has lines left
  // (this logger itself when it is bound by that budget already).
  Logger WithLineBudget(std::shared_ptr<LineBudget> budget) const;

  // A child logger like With's whose fields (up to four; more are encoded at once) are encoded
  // only when it first writes a line or gets a child through With: a child whose lines all fall
  // below the level costs a copy of its fields, never their encoding. The fields are copied, keys
  // and texts included, so the child may outlive every source; fields among which is an object or
  // an array (which may be views of values they do not own) are encoded at once, as With does.
  // Its lines are those With's child would write.
  template <class... F>
  requires(std::convertible_to<F, const Field&>&&...) Logger WithLazy(const F&... fields)
  const {
    if constexpr (sizeof...(F) == 0) {
      return *this;
    } else {
      const Field* list[] = {&static_cast<const Field&>(fields)...};
      return WithLazyFields(std::span<const Field* const>(list));
    }
  }
  Logger WithLazyFields(std::span<const Field* const> fields) const;

  template <class... F>
  requires(std::convertible_to<F, const Field&>&&...) void Debug(std::string_view msg,
                                                                 const F&... fields) const {
    Log(Level::kDebug, msg, fields...);
  }
  template <class... F>
  requires(std::convertible_to<F, const Field&>&&...) void Info(std::string_view msg,
                                                                const F&... fields) const {
    Log(Level::kInfo, msg, fields...);
  }
  template <class... F>
  requires(std::convertible_to<F, const Field&>&&...) void Warn(std::string_view msg,
                                                                const F&... fields) const {
    Log(Level::kWarn, msg, fields...);
  }
  template <class... F>
  requires(std::convertible_to<F, const Field&>&&...) void Error(std::string_view msg,
                                                                 const F&... fields) const {
    Log(Level::kError, msg, fields...);
  }

  // Formatted message (fmt syntax), no fields. Nothing is formatted when the level is disabled.
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::kDebug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::kWarn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::kError, format, std::forward<Args>(args)...);
  }

  template <class... F>
  requires(std::convertible_to<F, const Field&>&&...) void Log(Level level, std::string_view msg,
                                                               const F&... fields) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(F) == 0) {
      Write(level, msg, {});
    } else {
      const Field* list[] = {&static_cast<const Field&>(fields)...};
      Write(level, msg, std::span<const Field* const>(list));
    }
  }
  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!Enabled(level)) return;
    Writef(level, format, fmt::make_format_args(args...));
  }

  bool Enabled(Level level) const noexcept { return core_ && core_->Enabled(level); }
  // Flushes the cores.
  ::portix::Error Sync() const;

  const std::shared_ptr<Core>& core() const noexcept { return core_; }
  // This logger's fields, encoded as JSON object members (empty when none). Encodes the fields
  // of WithLazy, once, on the first call.
  std::string_view context() const;

 private:
  // The fields of WithLazy, and their encoding once it is made.
  struct Deferred;

  void Write(Level level, std::string_view msg, std::span<const Field* const> fields) const;
  // Formats the message and writes it without fields; out of line so that the formatting code is
  // compiled once, not in every caller of Logf.
  void Writef(Level level, fmt::string_view format, fmt::format_args args) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<const Clock> clock_;
  // The encoded fields: immutable, shared by copies, one allocation per With().
  std::shared_ptr<const char[]> context_;
  size_t context_size_ = 0;
  // Set instead of context_ by WithLazy: shared by copies, so the fields are encoded once.
  std::shared_ptr<const Deferred> deferred_;
};

// Receives the lines written by a test logger.
class TestSink {
 public:
  // Every line written so far, in order, without the line ending.
  std::vector<std::string> Lines() const;
  // Forgets the lines written so far.
  void Clear();
  void Append(std::string_view line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct TestLogger {
  Logger logger;
  std::shared_ptr<TestSink> sink;
};

// A logger that keeps its lines in memory: entries at `min` and above, in form `format`.
// `clock` stamps entries (default: system clock).
TestLogger NewTestLogger(Level min, Format format = Format::kJson, Clock clock = nullptr);

// The logger with field "trace-id" when `ctx` holds a text (std::string) under "TRACE-ID";
// otherwise `log` itself. Bound by the LineBudget `ctx` carries under kLineBudgetKey, if any.
Logger ParseContextForLogger(const Context& ctx, const Logger& log);

// Masks a secret-like text: texts of at most 2 x keep bytes become `keep` asterisks; longer
// texts keep their first keep/2 (at least 1) and last keep - keep/2 bytes around
// max(width, 3 x keep) - keep asterisks. `keep` below 1 counts as 1.
std::string HideField(std::string_view text);
std::string HideField(std::string_view text, int keep);
std::string HideField(std::string_view text, int keep, int width);

// A list of texts that writes itself as a log array of texts.
struct StringSliceMarshal {
  std::vector<std::string> values;
  ::portix::Error MarshalLogArray(ArrayEncoder& enc) const {
    for (const std::string& v : values) enc.AppendString(v);
    return {};
  }
};

// A list of values with their own log-object encoder, written as a log array of objects.
template <ObjectMarshaler T>
struct ObjectSliceMarshal {
  std::vector<T> values;
  ::portix::Error MarshalLogArray(ArrayEncoder& enc) const {
    for (const T& v : values) (void)enc.AppendObject(v);
    return {};
  }
};

}  // namespace portix::logger
