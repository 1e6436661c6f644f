#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/logger/logger.h"

namespace portix::tasker {

// Recorded when Submit meets a closed manager.
extern const Error kErrTaskManagerClosed;  // "task manager is closed"
// Recorded when the run's deadline (or Close) is found before an attempt or during a pause.
extern const Error kErrTaskDeadlineExceeded;  // "task execute deadline exceeded"
// Recorded when the last allowed attempt has failed.
extern const Error kErrTaskRetriesExceeded;  // "task retries exceeded maximum"

namespace detail {
int64_t NowMillis();
// All non-null errors joined: the texts separated by newlines, each error wrapped as a cause.
Error JoinErrors(const std::vector<Error>& errors);
bool AnyIs(const std::vector<Error>& errors, const Error& target);
// A list of durations for the logger (an array of duration texts as the encoder writes them).
struct DurationList {
  std::vector<Duration> list;
  Error MarshalLogArray(logger::ArrayEncoder& enc) const;
};
}  // namespace detail

// The record of one run of a task. It is written by the Submit call that made it and only read
// after Submit has handed it out, so readers need no lock.
template <class T>
class TaskDetail {
 public:
  TaskDetail() : start_ms_(detail::NowMillis()) {}

  const std::string& Name() const { return name_; }
  int64_t Retries() const { return reties_; }
  const std::shared_ptr<T>& Result() const { return result_; }
  const std::vector<Duration>& EveryCost() const { return costs_; }
  const std::vector<::portix::Error>& Errors() const { return errors_; }
  int64_t StartMillTimestamp() const { return start_ms_; }
  int64_t EndMillTimestamp() const { return end_ms_; }
  Duration Cost() const { return std::chrono::milliseconds(end_ms_ - start_ms_); }
  SystemTime StartAt() const { return SystemTime(std::chrono::milliseconds(start_ms_)); }
  SystemTime EndAt() const { return SystemTime(std::chrono::milliseconds(end_ms_)); }

  // Appends a non-null error; gives whether it was one.
  bool AddError(const ::portix::Error& err) {
    if (!err) return false;
    errors_.push_back(err);
    return true;
  }
  ::portix::Error AllError() const { return detail::JoinErrors(errors_); }
  // Null once an attempt succeeded, otherwise every recorded error.
  ::portix::Error Error() const { return result_ ? ::portix::Error() : AllError(); }
  bool HasError() const { return result_ == nullptr; }
  bool IsTimeout() const { return detail::AnyIs(errors_, kErrTaskDeadlineExceeded); }
  bool IsRetiesMaximumError() const { return detail::AnyIs(errors_, kErrTaskRetriesExceeded); }
  bool IsManagerClosed() const { return detail::AnyIs(errors_, kErrTaskManagerClosed); }

  void SetName(std::string name) { name_ = std::move(name); }
  void WillRetry() { ++reties_; }
  void RecordResult(std::shared_ptr<T> result) { result_ = std::move(result); }
  void RecordDuration(Duration d) { costs_.push_back(d); }
  void RecordFinish() { end_ms_ = detail::NowMillis(); }

  // The record as log fields: the six always present, then the retry and failure details.
  std::vector<logger::Field> LogFields() const {
    std::vector<logger::Field> fields;
    fields.reserve(12);
    fields.push_back(logger::String("taskName", name_));
    fields.push_back(logger::Int("retries", reties_));
    fields.push_back(logger::Bool("success", result_ != nullptr));
    fields.push_back(logger::Dur("cost", Cost()));
    fields.push_back(logger::Time("startAt", StartAt()));
    fields.push_back(logger::Time("endAt", EndAt()));
    if (reties_ > 0) {
      fields.push_back(logger::Array("everyCost", detail::DurationList{costs_}));
      if (!errors_.empty()) fields.push_back(logger::NamedErr("retryError", AllError()));
    }
    if (!result_) {
      if (!errors_.empty()) fields.push_back(logger::Err(Error()));
      fields.push_back(logger::Bool("isTimeout", IsTimeout()));
      fields.push_back(logger::Bool("isRetryLimit", IsRetiesMaximumError()));
      fields.push_back(logger::Bool("isManagerClosed", IsManagerClosed()));
    }
    return fields;
  }

 private:
  std::string name_;
  int64_t reties_ = 0;
  std::vector<::portix::Error> errors_;
  std::shared_ptr<T> result_;
  std::vector<Duration> costs_;
  int64_t start_ms_ = 0;
  int64_t end_ms_ = 0;
};

template <class T>
std::shared_ptr<TaskDetail<T>> NewTaskDetail() {
  return std::make_shared<TaskDetail<T>>();
}

}  // namespace portix::tasker
