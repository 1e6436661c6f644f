/*
 * Builds loggers that carry their context as already-encoded JSON member text and hand each entry
 * to a Core. WithFields encodes fields at once and appends them to the parent's context.
 * WithLazyFields stores up to four simple fields in a Deferred record and encodes the parent
 * context plus those fields once, the first time context() needs them. WithLineBudget wraps the
 * core in BudgetCore, which drops lines once a shared LineBudget is spent while counting the drops
 * and recording the highest level dropped. The rest covers level names, field dispatch to
 * encoders, a capturing test logger, loggers derived from a Context and masking of text.
 */
#include "pkg/logger/logger.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/logger/core.h"

namespace portix::logger {

std::string_view LevelName(Level level) noexcept {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  // Levels outside the known range print like the logging library's own fallback.
  return "unknown";
}

Field Any(std::string_view key, nlohmann::json value) {
  // The value is moved into a shared pointer, so copies of the field share one JSON value.
  return Field::MakeAny(key, std::make_shared<const nlohmann::json>(std::move(value)));
}

void Field::AddTo(ObjectEncoder& enc) const {
  switch (kind_) {
    case Kind::kSkip:
      return;
    case Kind::kString:
      enc.AddString(key_, text());
      return;
    case Kind::kInt:
      enc.AddInt64(key_, num_.i);
      return;
    case Kind::kUint:
      enc.AddUint64(key_, num_.u);
      return;
    case Kind::kBool:
      enc.AddBool(key_, num_.b);
      return;
    case Kind::kFloat:
      enc.AddFloat64(key_, num_.f);
      return;
    case Kind::kDuration:
      enc.AddDuration(key_, Duration(num_.i));
      return;
    case Kind::kTime:
      // kTime stores nanoseconds since the epoch in num_.i, converted here to the system clock's
      // own duration.
      enc.AddTime(key_, SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                            std::chrono::nanoseconds(num_.i))));
      return;
    case Kind::kError:
      enc.AddString(key_, err_.message());
      return;
    case Kind::kAny:
      enc.AddAny(key_, *static_cast<const nlohmann::json*>(ptr_.get()));
      return;
    case Kind::kObject:
      // The failed container has already been closed, so the error is added as a sibling member
      // named after the key; for example, key "user" gives "userError".
      if (Error err = enc.AddObjectRef(key_, ObjectMarshalerRef{ptr_.get(), object_})) {
        enc.AddString(fmt::format("{}Error", key_), err.message());
      }
      return;
    case Kind::kArray:
      if (Error err = enc.AddArrayRef(key_, ArrayMarshalerRef{ptr_.get(), array_})) {
        enc.AddString(fmt::format("{}Error", key_), err.message());
      }
      return;
  }
}

// A string field that only views its text gets its own copy, so the result stays valid after the
// source text is gone. Other kinds are copied as they are.
Field Field::Holding(std::string_view key) const {
  Field f = *this;
  f.key_ = key;
  if (kind_ == Kind::kString && !owns_) {
    f.owned_.assign(str_);
    f.owns_ = true;
    f.str_ = {};
  }
  return f;
}

// The fields of WithLazy, held compactly until a line needs them encoded: keys and texts laid
// out in one piece of memory (inside this object when they are short), numbers and errors as
// they are, JSON values as fields that hold their own copy. More fields than a few, and fields
// among which is an object or an array, are encoded at once.
struct Logger::Deferred {
  // At most four fields are deferred, and up to 96 bytes of keys and texts are stored inside the
  // record.
  static constexpr size_t kMaxFields = 4;
  static constexpr size_t kInlineBytes = 96;

  // key_at and text_at are offsets into bytes, and num holds the member that matches kind.
  struct Held {
    Field::Kind kind = Field::Kind::kSkip;
    uint32_t key_at = 0, key_size = 0, text_at = 0, text_size = 0;
    union {
      int64_t i;
      uint64_t u;
      double f;
      bool b;
    } num{};
    ::portix::Error err;  // kError
    // kAny, kObject, kArray: the field itself, keyed in the laid-out bytes.
    std::unique_ptr<const Field> other;
  };

  // Leaves inline_bytes uninitialized (make_shared would zero them otherwise).
  Deferred() {}

  // Holding the parent keeps its context alive until Encoded reads it, whether that context was
  // encoded eagerly or deferred as well.
  Logger parent;  // the logger the fields were added to (its own may be deferred too)
  Held held[kMaxFields];
  size_t count = 0;
  char inline_bytes[kInlineBytes];     // left uninitialized: only the laid-out part is read
  std::unique_ptr<char[]> heap_bytes;  // when the keys and texts do not fit inline_bytes
  // Deferred cannot be copied because of its once_flag and unique_ptr members. A pointer into its
  // own inline_bytes therefore stays valid for the record's lifetime.
  const char* bytes = inline_bytes;
  // The once flag, text and size are mutable because the const method Encoded fills them.
  // call_once lets concurrent first writes on several threads encode only once.
  mutable std::once_flag once;
  mutable std::unique_ptr<char[]> text;
  mutable size_t size = 0;

  Field Rebuilt(const Held& h) const {
    const std::string_view key(bytes + h.key_at, h.key_size);
    switch (h.kind) {
      case Field::Kind::kString:
        return Field::MakeString(key, std::string_view(bytes + h.text_at, h.text_size));
      case Field::Kind::kUint:
        return Field::MakeUint(key, h.num.u);
      case Field::Kind::kBool:
        return Field::MakeBool(key, h.num.b);
      case Field::Kind::kFloat:
        return Field::MakeFloat(key, h.num.f);
      case Field::Kind::kError:
        return Field::MakeError(key, h.err);
      case Field::Kind::kAny:
        return *h.other;
      // kInt, kDuration and kTime all keep their value in num.i, and passing h.kind keeps each
      // one's own encoding.
      default:  // kInt, kDuration, kTime
        return Field::MakeInt(key, h.kind, h.num.i);
    }
  }

  std::string_view Encoded() const {
    std::call_once(once, [this] {
      fmt::memory_buffer buf;
      const std::string_view above = parent.context();
      buf.append(above);
      Field fields[kMaxFields];
      const Field* list[kMaxFields];
      for (size_t i = 0; i < count; ++i) {
        fields[i] = Rebuilt(held[i]);
        list[i] = &fields[i];
      }
      // A comma separates the new fields from parent members. For example, parent context "a":1
      // plus field b=2 gives "a":1,"b":2.
      AppendFields(buf, std::span<const Field* const>(list, count), above.empty());
      // Copying into an array of exactly the needed size avoids keeping the growth space of the
      // memory buffer.
      text = std::make_unique_for_overwrite<char[]>(buf.size());
      std::memcpy(text.get(), buf.data(), buf.size());
      size = buf.size();
    });
    return std::string_view(text.get(), size);
  }
};

Logger::Logger(std::shared_ptr<Core> core, Clock clock) : core_(std::move(core)) {
  // An empty clock is not stored, so Write falls back to the system clock.
  if (clock) clock_ = std::make_shared<const Clock>(std::move(clock));
}

bool LineBudget::Take(Level level) {
  // The previous value decides. With one line left, the first call sees 1 and succeeds; the second
  // sees 0, restores the count to 0 and counts one refused line. Concurrent refusals can leave the
  // count briefly below zero, by at most the number of calls in flight.
  if (left_.fetch_sub(1) > 0) return true;
  left_.fetch_add(1);  // never far below zero, however many lines are refused
  left_out_.fetch_add(1);
  int8_t seen = highest_.load();
  const auto mine = static_cast<int8_t>(level);
  // On failure compare_exchange_weak reloads seen, so the loop ends once the stored level is at
  // least mine or the store succeeds.
  while (mine > seen && !highest_.compare_exchange_weak(seen, mine)) {
  }
  return false;
}

namespace {

// Writes through another core while its budget has lines left.
class BudgetCore final : public Core {
 public:
  BudgetCore(std::shared_ptr<Core> inner, std::shared_ptr<LineBudget> budget)
      : inner_(std::move(inner)), budget_(std::move(budget)) {}
  // Enabled does not spend the budget; a line is taken only in Write, before the inner core
  // encodes anything.
  bool Enabled(Level level) const noexcept override { return inner_->Enabled(level); }
  void Write(const Entry& entry, std::string_view context,
             std::span<const Field* const> fields) override {
    if (budget_->Take(entry.level)) inner_->Write(entry, context, fields);
  }
  ::portix::Error Sync() override { return inner_->Sync(); }
  ::portix::Error SyncWithin(const Context& ctx) override { return inner_->SyncWithin(ctx); }
  const LineBudget* budget() const { return budget_.get(); }

 private:
  const std::shared_ptr<Core> inner_;
  const std::shared_ptr<LineBudget> budget_;
};

}  // namespace

Logger Logger::WithLineBudget(std::shared_ptr<LineBudget> budget) const {
  // Without a core or a budget the logger is returned unchanged. If the outermost core already has
  // this same budget, no second wrapper is added, so a line is not counted twice. A different
  // budget wraps again, so a line must pass both budgets.
  if (!core_ || !budget) return *this;
  if (const auto* bound = dynamic_cast<const BudgetCore*>(core_.get());
      bound != nullptr && bound->budget() == budget.get()) {
    return *this;
  }
  Logger child = *this;
  child.core_ = std::make_shared<BudgetCore>(core_, std::move(budget));
  return child;
}

std::string_view Logger::context() const {
  // WithFields and WithLazyFields each clear the other's state, so at most one source holds the
  // context.
  if (deferred_) return deferred_->Encoded();
  return std::string_view(context_.get(), context_size_);
}

Logger Logger::WithLazyFields(std::span<const Field* const> fields) const {
  if (!core_) return *this;
  size_t count = 0;
  size_t bytes = 0;
  bool borrows = false;
  // The first pass only counts non-skipped fields and the key and text bytes they will need.
  for (const Field* f : fields) {
    if (f->kind() == Field::Kind::kSkip) continue;
    ++count;
    bytes += f->key().size() + (f->kind() == Field::Kind::kString ? f->text().size() : 0);
    // An object or array field may be a view of values it does not own (a list the caller
    // keeps, say), which may change or go before the child writes: encoded now, as they are.
    borrows = borrows || f->kind() == Field::Kind::kObject || f->kind() == Field::Kind::kArray;
  }
  if (count == 0) return *this;
  // Offsets are 32-bit, so more than UINT32_MAX bytes, more than four fields or any borrowed value
  // all fall back to eager encoding.
  if (borrows || count > Deferred::kMaxFields || bytes > UINT32_MAX) return WithFields(fields);
  auto deferred = std::make_shared<Deferred>();
  deferred->parent = *this;
  char* at = deferred->inline_bytes;
  // For example, a string field "user"="alice" and an int field "id" need 4 + 5 + 2 = 11 bytes,
  // which fit inline.
  if (bytes > Deferred::kInlineBytes) {
    deferred->heap_bytes = std::make_unique_for_overwrite<char[]>(bytes);
    at = deferred->heap_bytes.get();
  }
  deferred->bytes = at;
  uint32_t used = 0;
  auto lay = [&](std::string_view piece, uint32_t& offset, uint32_t& size) {
    offset = used;
    size = static_cast<uint32_t>(piece.size());
    // Empty pieces are recorded with size 0 but not copied, since their data pointer may be null.
    if (!piece.empty()) std::memcpy(at + used, piece.data(), piece.size());
    used += size;
  };
  for (const Field* f : fields) {
    // This pass skips the same fields as the first, so count ends equal to the count above, at
    // most four.
    if (f->kind() == Field::Kind::kSkip) continue;
    Deferred::Held& h = deferred->held[deferred->count++];
    h.kind = f->kind();
    lay(f->key(), h.key_at, h.key_size);
    switch (f->kind()) {
      case Field::Kind::kString:
        lay(f->text(), h.text_at, h.text_size);
        break;
      case Field::Kind::kUint:
        h.num.u = f->uint_value();
        break;
      case Field::Kind::kBool:
        h.num.b = f->bool_value();
        break;
      case Field::Kind::kFloat:
        h.num.f = f->float_value();
        break;
      case Field::Kind::kError:
        h.err = f->error();
        break;
      case Field::Kind::kAny:
        h.other =
            std::make_unique<const Field>(f->Holding(std::string_view(at + h.key_at, h.key_size)));
        break;
      default:
        h.num.i = f->int_value();
    }
  }
  Logger child = *this;
  // The eager context is cleared because the deferred record encodes the parent's context itself.
  child.context_.reset();
  child.context_size_ = 0;
  child.deferred_ = std::move(deferred);
  return child;
}

Logger Logger::WithFields(std::span<const Field* const> fields) const {
  if (!core_) return *this;
  bool any = std::any_of(fields.begin(), fields.end(),
                         [](const Field* f) { return f->kind() != Field::Kind::kSkip; });
  if (!any) return *this;
  fmt::memory_buffer buf;
  // Reading the parent's context may force a deferred parent to encode on the spot.
  std::string_view parent = context();
  buf.append(parent);
  AppendFields(buf, fields, parent.empty());
  Logger child = *this;
  // The buffer is copied into a shared array of exact size, so copies of the child share one
  // context text.
  std::shared_ptr<char[]> text = std::make_shared_for_overwrite<char[]>(buf.size());
  std::memcpy(text.get(), buf.data(), buf.size());
  child.context_ = std::move(text);
  child.context_size_ = buf.size();
  child.deferred_.reset();
  return child;
}

Logger Logger::WithFields(std::span<const Field> fields) const {
  std::vector<const Field*> list;
  list.reserve(fields.size());
  for (const Field& f : fields) list.push_back(&f);
  return WithFields(std::span<const Field* const>(list));
}

void Logger::Write(Level level, std::string_view msg, std::span<const Field* const> fields) const {
  // context() runs at write time, so a deferred context is encoded on the first line written
  // through this logger.
  Entry entry{level, clock_ ? (*clock_)() : std::chrono::system_clock::now(), msg};
  core_->Write(entry, context(), fields);
}

void Logger::Writef(Level level, fmt::string_view format, fmt::format_args args) const {
  fmt::memory_buffer msg;
  fmt::vformat_to(std::back_inserter(msg), format, args);
  Write(level, std::string_view(msg.data(), msg.size()), {});
}

::portix::Error Logger::Sync() const { return core_ ? core_->Sync() : ::portix::Error(); }

std::vector<std::string> TestSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void TestSink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void TestSink::Append(std::string_view line) {
  // Only one trailing newline is removed, so Lines() holds each line's text without its ending.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

namespace {

class TestSinkWriter final : public WriteSyncer {
 public:
  explicit TestSinkWriter(std::shared_ptr<TestSink> sink) : sink_(std::move(sink)) {}
  Error Write(std::string_view line) override {
    sink_->Append(line);
    return {};
  }
  Error Sync() override { return {}; }

 private:
  std::shared_ptr<TestSink> sink_;
};

}  // namespace

TestLogger NewTestLogger(Level min, Format format, Clock clock) {
  auto sink = std::make_shared<TestSink>();
  // The range runs from min up to kFatal, so every level at or above min is captured.
  auto core = std::make_shared<IoCore>(format, std::make_shared<TestSinkWriter>(sink),
                                       LevelRange{min, Level::kFatal});
  return TestLogger{Logger(std::move(core), std::move(clock)), std::move(sink)};
}

Logger ParseContextForLogger(const Context& ctx, const Logger& log) {
  const auto* budget = ctx.ValueAs<std::shared_ptr<LineBudget>>(kLineBudgetKey);
  if (const std::string* trace = ctx.ValueAs<std::string>("TRACE-ID")) {
    Logger traced = log.With(String("trace-id", std::string_view(*trace)));
    // The budget is applied after the trace field, so the budget wrapper is the outermost core,
    // where a later WithLineBudget call can detect it.
    return budget != nullptr ? traced.WithLineBudget(*budget) : traced;
  }
  return budget != nullptr ? log.WithLineBudget(*budget) : log;
}

std::string HideField(std::string_view text) { return HideField(text, 4, 12); }
std::string HideField(std::string_view text, int keep) { return HideField(text, keep, 12); }

std::string HideField(std::string_view text, int keep, int width) {
  // keep is at least 1 and width is at least 3 × keep. For example, a 16-byte text with keep 4 and
  // width 12 gives head 2 and tail 2, so the result is the first 2 bytes, 8 stars and the last 2
  // bytes. With keep 1, the tail is empty.
  size_t k = static_cast<size_t>(std::max(keep, 1));
  size_t w = static_cast<size_t>(std::max(width, 0));
  w = std::max(w, 3 * k);
  // Short texts show nothing of themselves: revealing head and tail of a text of at most
  // 2 x keep bytes would reveal half of it or more.
  if (text.size() <= 2 * k) return std::string(k, '*');
  size_t head = std::max<size_t>(k / 2, 1);
  size_t tail = k - head;
  std::string out;
  out.reserve(w);
  out.append(text.substr(0, head));
  out.append(w - k, '*');
  out.append(text.substr(text.size() - tail));
  return out;
}

}  // namespace portix::logger
