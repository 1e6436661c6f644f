// The request-body reader on large request records, against nlohmann::json::parse of the same
// bytes into a document tree, measured in the same run:
//  - a batch of 100,000 organizations (the organization upsert record);
//  - a 50 MB body of members the record does not have (the user-accounts record).
// For each it prints the throughput of both and their ratio (reader / nlohmann), and the peak
// heap each allocates on top of the body, counted by a counting allocator, as a multiple of the
// body size. Run by hand: build/bin/request_body_bench [repetitions, default 5].

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/portix/entity/dto.h"
#include "pkg/constants/json.h"
#include "test/support/counting_heap.h"

namespace heap = portix::test::heap;

namespace {

namespace json = portix::constants::json;
using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;  // the best run
  int64_t extra = 0;   // peak heap above what was live before the run
};

// Runs `fn` `reps` times; the best time and the largest peak.
Figures Measure(int reps, const std::function<void()>& fn) {
  Figures f{1e30, 0};
  for (int i = 0; i < reps; ++i) {
    const int64_t before = heap::live.load();
    heap::peak.store(before);
    const auto start = Clock::now();
    fn();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    f.seconds = std::min(f.seconds, s);
    f.extra = std::max(f.extra, heap::peak.load() - before);
  }
  return f;
}

std::string Organizations(int count) {
  std::string body = R"({"orgs":[)";
  for (int i = 0; i < count; ++i) {
    body += fmt::format(
        R"({}{{"name":"organization {} \u00e9","outer_id":"outer-{:08}","parent_outer_id":"outer-{:08}"}})",
        i ? "," : "", i, i, i / 10);
  }
  return body + "]}";
}

std::string UnknownMembers(size_t bytes) {
  std::string body = "{";
  for (int i = 0; body.size() < bytes; ++i) {
    body += fmt::format(
        R"("member{}":{{"list":[1,-2.5e3,true,false,null,"text with \"escapes\" \u00e9"],"o":{{"k":"v"}}}},)",
        i);
  }
  return body + R"("user_accounts":["last"]})";
}

template <class Record>
bool Report(const char* name, const std::string& body, int reps) {
  bool ok = true;
  const Figures dom = Measure(reps, [&] {
    nlohmann::json j = nlohmann::json::parse(body);
    if (j.is_discarded()) ok = false;
  });
  const Figures reader = Measure(reps, [&] {
    Record r;
    if (portix::Error err = json::Unmarshal(body, r)) {
      fmt::print(stderr, "{}: {}\n", name, err.message());
      ok = false;
    }
  });
  const double mb = static_cast<double>(body.size()) / 1e6;
  const double size = static_cast<double>(body.size());
  fmt::print(
      "{:<28} {:>8.1f} MB  reader {:>7.1f} MB/s  nlohmann {:>7.1f} MB/s  ratio {:>5.2f}  "
      "extra heap: reader {:.3f}x, nlohmann {:.1f}x the body\n",
      name, mb, mb / reader.seconds, mb / dom.seconds, dom.seconds / reader.seconds,
      static_cast<double>(reader.extra) / size, static_cast<double>(dom.extra) / size);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bool ok = Report<portix::entity::SyncOrganizationsRequestDTO>("100,000 organizations",
                                                                Organizations(100000), reps);
  ok = Report<portix::entity::UserAccountsRequestDTO>("50 MB of unknown members",
                                                      UnknownMembers(50'000'000), reps) &&
       ok;
  return ok ? 0 : 1;
}
