/*
 * Defines the three sentinel errors that classify a failed run and the small helpers the run
 * record uses: wall-clock milliseconds, joining errors into one, matching a sentinel among them,
 * and logging costs as an array.
 */
#include "pkg/tasker/task_detail.h"

namespace portix::tasker {

const Error kErrTaskManagerClosed = Error::New("task manager is closed");
const Error kErrTaskDeadlineExceeded = Error::New("task execute deadline exceeded");
const Error kErrTaskRetriesExceeded = Error::New("task retries exceeded maximum");

namespace detail {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error JoinErrors(const std::vector<Error>& errors) {
  // No errors give a null error, so a record without recorded failures reports none.
  if (errors.empty()) return Error();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Error::Wrap(std::move(text), errors);
}

bool AnyIs(const std::vector<Error>& errors, const Error& target) {
  for (const Error& e : errors) {
    if (Is(e, target)) return true;
  }
  return false;
}

Error DurationList::MarshalLogArray(logger::ArrayEncoder& enc) const {
  for (Duration d : list) enc.AppendDuration(d);
  return Error();
}

}  // namespace detail
}  // namespace portix::tasker
