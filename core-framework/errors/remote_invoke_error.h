#pragma once

// The error of a failed remote call: besides its cause it carries a main code, a sub-code, a text
// for people in their language, the remote side's raw error text and the remote server's
// internal code.
//
//   auto err = NewRemoteInvokeError(cause, ErrorCode::ServerInternal, SubCode::Ignored,
//                                   WithLocalizedText(text), WithRawError(status_text));
//   log.Error("call failed", logger::Object("remote", err->LogValue()));
//
// The values are immutable and shared; any number of threads may read one at once.

#include <cassert>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::framework::errors {

// A code enumeration whose values are 32-bit integers (generated protobuf enums are).
template <class E>
concept CodeEnum = std::is_enum_v<E> && sizeof(E) == sizeof(std::int32_t);

// The record that the options of NewRemoteInvokeError fill; empty and 0 at first.
struct Options {
  std::string localized_text;
  std::string raw_error;
  std::int64_t internal_code = 0;
};

// One option: sets one field of Options. Options apply in order, so a later one for the same
// field wins.
using Option = std::function<void(Options&)>;

Option WithLocalizedText(std::string text);
Option WithRawError(std::string text);
Option WithServerInternalErrorCode(std::int64_t code);

// What a remote-call error gives the structured logger: one object with the members main_code,
// sub_code, raw_error, error, localized and server_internal_code, in this order. raw_error and
// localized are the fields as given, possibly empty.
struct RemoteInvokeErrorLogValue {
  std::int64_t main_code = 0;
  std::int64_t sub_code = 0;
  std::string raw_error;
  std::string error;
  std::string localized;
  std::int64_t server_internal_code = 0;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// The error of a failed remote call, over a main-code and a sub-code enumeration.
template <CodeEnum Main, CodeEnum Sub>
class RemoteInvokeError {
 public:
  virtual ~RemoteInvokeError() = default;

  // The cause's text.
  virtual const std::string& Error() const noexcept = 0;
  // The localized text, or the cause's text when none was given.
  virtual const std::string& LocalizedText() const noexcept = 0;
  virtual Main MainErrorCode() const noexcept = 0;
  // The remote side's raw error text, or the cause's text when none was given.
  virtual const std::string& RawError() const noexcept = 0;
  // The remote server's internal code (0 when none was given).
  virtual std::int64_t ServerInternalErrorCode() const noexcept = 0;
  virtual Sub SubErrorCode() const noexcept = 0;
  // The structured log value of this error.
  virtual RemoteInvokeErrorLogValue LogValue() const = 0;
};

template <CodeEnum Main, CodeEnum Sub>
using RemoteInvokeErrorPtr = std::shared_ptr<const RemoteInvokeError<Main, Sub>>;

// The implementation: an immutable value.
template <CodeEnum Main, CodeEnum Sub>
class remoteInvokeError final : public RemoteInvokeError<Main, Sub> {
 public:
  remoteInvokeError(::portix::Error err, Main main_code, Sub sub_code, Options options)
      : main_code_(main_code),
        sub_code_(sub_code),
        localized_text_(std::move(options.localized_text)),
        raw_error_(std::move(options.raw_error)),
        err_(std::move(err)),
        internal_code_(options.internal_code) {}

  const std::string& Error() const noexcept override { return err_.message(); }
  const std::string& LocalizedText() const noexcept override {
    return localized_text_.empty() ? err_.message() : localized_text_;
  }
  Main MainErrorCode() const noexcept override { return main_code_; }
  const std::string& RawError() const noexcept override {
    return raw_error_.empty() ? err_.message() : raw_error_;
  }
  std::int64_t ServerInternalErrorCode() const noexcept override { return internal_code_; }
  Sub SubErrorCode() const noexcept override { return sub_code_; }
  RemoteInvokeErrorLogValue LogValue() const override {
    return {static_cast<std::int64_t>(main_code_),
            static_cast<std::int64_t>(sub_code_),
            raw_error_,
            err_.message(),
            localized_text_,
            internal_code_};
  }

 private:
  Main main_code_;
  Sub sub_code_;
  std::string localized_text_;
  std::string raw_error_;
  ::portix::Error err_;
  std::int64_t internal_code_;
};

// A remote-call error with the two codes and the cause `err`, which must be an error (not
// success); the options fill the localized text, the raw error text and the internal code.
template <CodeEnum Main, CodeEnum Sub, std::convertible_to<Option>... Opts>
RemoteInvokeErrorPtr<Main, Sub> NewRemoteInvokeError(::portix::Error err, Main main_code,
                                                     Sub sub_code, Opts&&... options) {
  assert(err && "a remote invoke error needs a cause");
  Options record;
  (Option(std::forward<Opts>(options))(record), ...);
  return std::make_shared<const remoteInvokeError<Main, Sub>>(std::move(err), main_code, sub_code,
                                                              std::move(record));
}

}  // namespace portix::framework::errors
