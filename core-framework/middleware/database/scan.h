#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/value.h"

namespace portix::framework::database {

// Initial room of a result list.
inline constexpr size_t kInitialRowCapacity = 64;

// The name of a row record's reference type in scan errors: "*package.Record". A record names
// itself with `static constexpr std::string_view kRecordTypeName = "*infra.TuarEntry";`; other
// types get their demangled C++ name.
template <class T>
std::string RecordTypeName() {
  if constexpr (requires { T::kRecordTypeName; }) {
    return std::string(T::kRecordTypeName);
  } else {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), std::free);
    return "*" + std::string(status == 0 && name ? name.get() : typeid(T).name());
  }
}

// What ScanRowsToPointer gives: the records read, and the error that ended the reading.
template <class T>
struct ScannedRows {
  std::vector<T> rows;
  Error err;
};

// Reads every row of `source` into a new record each and hands it to `on_row(T&&)` at once:
// `make()` returns a new zero-valued record, `fields(record)` the destinations of its fields in
// column order. The source is closed on every path. A row that fails to scan ends the reading
// with "scan rows to %T failed: %w" (the rows handed over before it stay handed over); an
// iteration that broke off mid-way is returned as its error too, never as a silent end.
template <class T, class MakeFn, class FieldsFn, class OnRowFn>
Error ScanRowsEach(NextScanner* source, MakeFn&& make, FieldsFn&& fields, OnRowFn&& on_row) {
  if (source == nullptr) return Error::New("next scanner is nil");
  struct CloseOnExit {
    NextScanner* s;
    ~CloseOnExit() { (void)s->Close(); }
  } close_on_exit{source};
  while (source->Next()) {
    T record = make();
    const auto dest = fields(record);
    if (Error err = source->Scan(std::span<const Dest>(dest))) {
      return Errorf("scan rows to {} failed: {}", RecordTypeName<T>(), err);
    }
    on_row(std::move(record));
  }
  if (Error err = source->Err()) {
    return Errorf("scan rows to {} failed: {}", RecordTypeName<T>(), err);
  }
  return {};
}

// Reads every row of `source` into a list of records (see ScanRowsEach): the records read, and
// the error that ended the reading, if any.
template <class T, class MakeFn, class FieldsFn>
ScannedRows<T> ScanRowsToPointer(NextScanner* source, MakeFn&& make, FieldsFn&& fields) {
  ScannedRows<T> out;
  out.rows.reserve(kInitialRowCapacity);
  out.err = ScanRowsEach<T>(source, std::forward<MakeFn>(make), std::forward<FieldsFn>(fields),
                            [&out](T&& record) { out.rows.push_back(std::move(record)); });
  return out;
}

// Reads the one row of `source` into a new record. No row gives no record and no error.
template <class T, class MakeFn, class FieldsFn>
Result<std::optional<T>> ScanRowToPointer(Scanner* source, MakeFn&& make, FieldsFn&& fields) {
  if (source == nullptr) return Fail(Error::New("scanner is nil"));
  std::optional<T> record(std::in_place, make());
  const auto dest = fields(*record);
  if (Error err = source->Scan(std::span<const Dest>(dest))) {
    if (Is(err, ErrNoRows)) return std::optional<T>();
    return Fail(Errorf("scan row to {} failed: {}", RecordTypeName<T>(), err));
  }
  return record;
}

// The text of an SQL IN list with one "?" per value, "(?,?,?)", and the values as arguments in
// the same order; an empty list gives an empty text and no arguments.
template <class T>
std::pair<std::string, std::vector<Value>> BuildInArrayCondition(const std::vector<T>& values) {
  std::pair<std::string, std::vector<Value>> out;
  if (values.empty()) return out;
  out.first.reserve(values.size() * 2 + 1);
  out.second.reserve(values.size());
  out.first.push_back('(');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.first.push_back(',');
    out.first.push_back('?');
    out.second.emplace_back(values[i]);
  }
  out.first.push_back(')');
  return out;
}

// The escape character of LIKE patterns built from outside text: statements write
// "<column> LIKE <pattern> ESCAPE '!'" and bind the text through EscapeLike. '!' means nothing
// in string literals of either dialect (unlike the backslash, which MySQL also reads as a
// literal escape) and DM8 takes it as well.
inline constexpr char kLikeEscape = '!';

// `text` as a part of a LIKE pattern that matches only `text` itself: '%', '_' and the escape
// character get the escape character before them; everything else, the backslash included, is
// an ordinary character under ESCAPE '!'.
inline std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '%' || c == '_' || c == kLikeEscape) out.push_back(kLikeEscape);
    out.push_back(c);
  }
  return out;
}

}  // namespace portix::framework::database
