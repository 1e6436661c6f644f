// Cost of one structured log line against formatting the same line with fmt into a buffer.
// Prints each benchmark's time as a ratio to the fmt baseline of the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pkg/logger/core.h"
#include "pkg/logger/logger.h"

namespace {

using namespace portix::logger;

// Drops lines after they were encoded.
class DiscardWriter final : public WriteSyncer {
 public:
  portix::Error Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
  portix::Error Sync() override { return {}; }
};

Logger BenchLogger(Level min) {
  return Logger(std::make_shared<IoCore>(Format::kJson, std::make_shared<DiscardWriter>(),
                                         LevelRange{min, Level::kFatal}));
}

const std::string kUser = "alice";
const std::string kMethod = "SyncUsers";

void BM_FmtBaseline(benchmark::State& state) {
  fmt::memory_buffer buf;
  int64_t n = 0;
  for (auto _ : state) {
    buf.clear();
    auto now = std::chrono::system_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ns / 1'000'000'000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    fmt::format_to(
        std::back_inserter(buf),
        "{{\"level\":\"info\",\"ts\":\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z\","
        "\"msg\":\"{}\",\"method\":\"{}\",\"user\":\"{}\",\"count\":{},\"ok\":{},"
        "\"cost\":\"{}ms\"}}\n",
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        ns % 1'000'000'000, "sync users done", kMethod, kUser, ++n, true, 15);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_FmtBaseline);

void BM_LoggerInfo5Fields(benchmark::State& state) {
  Logger log = BenchLogger(Level::kInfo);
  int64_t n = 0;
  for (auto _ : state) {
    log.Info("sync users done", String("method", kMethod), String("user", kUser), Int("count", ++n),
             Bool("ok", true), Dur("cost", std::chrono::milliseconds(15)));
  }
}
BENCHMARK(BM_LoggerInfo5Fields);

void BM_LoggerChildWith2Fields(benchmark::State& state) {
  Logger log = BenchLogger(Level::kInfo);
  for (auto _ : state) {
    Logger child = log.With(String("method", kMethod), String("user", kUser));
    benchmark::DoNotOptimize(child);
  }
}
BENCHMARK(BM_LoggerChildWith2Fields);

void BM_LoggerDisabledDebug(benchmark::State& state) {
  Logger log = BenchLogger(Level::kInfo);
  int64_t n = 0;
  for (auto _ : state) {
    log.Debug("sync users done", String("method", kMethod), String("user", kUser),
              Int("count", ++n), Bool("ok", true), Dur("cost", std::chrono::milliseconds(15)));
  }
}
BENCHMARK(BM_LoggerDisabledDebug);

// A child made for an operation whose lines mostly fall below the level: its fields are copied,
// never encoded.
void BM_LoggerLazyChild2FieldsUnused(benchmark::State& state) {
  Logger log = BenchLogger(Level::kInfo);
  for (auto _ : state) {
    Logger child = log.WithLazy(String("method", kMethod), String("user", kUser));
    child.Debug("below");
    benchmark::DoNotOptimize(child);
  }
}
BENCHMARK(BM_LoggerLazyChild2FieldsUnused);

// A lazy child that writes one line.
void BM_LoggerLazyChild2FieldsOneLine(benchmark::State& state) {
  Logger log = BenchLogger(Level::kInfo);
  for (auto _ : state) {
    Logger child = log.WithLazy(String("method", kMethod), String("user", kUser));
    child.Info("sync users done", Int("count", 1));
  }
}
BENCHMARK(BM_LoggerLazyChild2FieldsOneLine);

// A list given as a view, as the service's list fields are.
struct NamesView {
  const std::vector<std::string>& values;
  portix::Error MarshalLogArray(ArrayEncoder& enc) const {
    for (const std::string& v : values) enc.AppendString(v);
    return {};
  }
};

// A lazy child with a list among its fields, writing one line.
void BM_LoggerLazyChildWithListOneLine(benchmark::State& state) {
  Logger log = BenchLogger(Level::kInfo);
  const std::vector<std::string> names = {"alice", "bob", "carol", "dave"};
  for (auto _ : state) {
    Logger child = log.WithLazy(String("method", kMethod), Array("users", NamesView{names}));
    child.Info("sync users done", Int("count", 4));
  }
}
BENCHMARK(BM_LoggerLazyChildWithListOneLine);

// Console output plus a per-run record of nanoseconds per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        per_iteration[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_iteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto base = reporter.per_iteration.find("BM_FmtBaseline");
  if (base == reporter.per_iteration.end() || base->second <= 0) return 0;
  std::printf("\nratio to BM_FmtBaseline (%.1f ns):\n", base->second);
  for (const auto& [name, ns] : reporter.per_iteration) {
    std::printf("  %-28s %6.2f\n", name.c_str(), ns / base->second);
  }
  benchmark::Shutdown();
  return 0;
}
