// Reading N organizations through the organization repository's filtered query against reading
// the same rows with a bare MariaDB Connector/C loop (prepared once, typed result buffers) into
// the same records, in the same run. The bare loop converts date-times with the same per-hour
// cache as the repository, so the ratio shows the cost of the layer alone. Prints the throughput
// ratio repository/bare (1.0 = equal).
//
// Needs the test MariaDB: `scripts/services start`, then `set -a; . build/test-services.env;
// set +a` before running build-*/bin/database_bench.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/infra/repository_organization.h"
#include "test/support/test_database.h"

namespace {

namespace db = portix::framework::database;
using portix::entity::Organization;

// Both benchmarks stop with an error unless each read returns exactly this many rows, so the count
// in the table under parent "1" must match it.
constexpr int kRows = 1000;

// Set once in main before Fill and before any benchmark runs; Fill and both benchmarks use it
// without a null check.
portix::test::TestDatabase* g_db = nullptr;

// The column order here fixes the `kinds` table and every index into the bound buffers below. The
// single `?` is bound to the one parent id "1".
constexpr const char* kSelect =
    "SELECT a.id, a.ipa_unique_id, a.name, a.full_name, a.path_id,a.path, a.pid, "
    "a.created_by_user_id, a.created_by_user_name, a.cn,a.`comment`, a.creation_time,"
    "a.update_time,a.`order`,a.fromid,a.is_deleted, a.sort FROM area AS a WHERE a.pid IN(?) ";

// Saves kRows organizations through the repository, so both benchmarks read the same rows. It
// prints and returns false on the first failed open or save, and main then exits with 1.
bool Fill() {
  auto opened = g_db->Open("mysql");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return false;
  }
  portix::infra::RepositoryBuildParameter p;
  p.DatabaseClient = *opened;
  auto repo = portix::infra::NewOrganizationRepository(p).value();
  const portix::Context ctx;
  for (int i = 0; i < kRows; ++i) {
    Organization o;
    o.ID = fmt::format("org-{:06}", i);
    o.OuterID = fmt::format("outer-{:06}", i);
    o.Name = fmt::format("Organization number {}", i);
    o.FullName = fmt::format("Root / Organization number {}", i);
    o.PathId = 0;
    // Each path is ",1,N" with N = i + 2; for example, i = 0 gives ",1,2".
    o.Path = portix::entity::OrganizationPath(fmt::format(",1,{}", i + 2));
    o.ParentId = "1";
    o.CreateByUserId = "1";
    o.CreateByUsername = "admin";
    o.CN = o.Name;
    o.Comment = "created by the benchmark";
    o.CreateAt = std::chrono::system_clock::now();
    o.UpdateAt = o.CreateAt;
    if (portix::Error err = repo->Save(ctx, o)) {
      std::fprintf(stderr, "save: %s\n", err.message().c_str());
      return false;
    }
  }
  return true;
}

// Opening the client and building the repository happen before the timed loop, so only the
// filtered query and its conversion into records are measured.
void BM_Repository(benchmark::State& state) {
  auto opened = g_db->Open("mysql");
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  portix::infra::RepositoryBuildParameter p;
  p.DatabaseClient = *opened;
  auto repo = portix::infra::NewOrganizationRepository(p).value();
  portix::entity::OrganizationFilter filter;
  filter.Pid = {"1"};
  const portix::Context ctx;
  for (auto _ : state) {
    auto list = repo->QueryOrganizationByFilter(ctx, filter, {});
    if (!list || list->size() != kRows) {
      state.SkipWithError("unexpected result");
      return;
    }
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Copies each MYSQL_TIME field into DateTimeParts and converts it with the same DateTimeToTime the
// repository uses. second_part goes through unchanged.
portix::SystemTime CachedTime(const MYSQL_TIME& t) {
  return db::DateTimeToTime(db::DateTimeParts{
      static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
      static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
      static_cast<int>(t.second_part)});
}

// The statement is prepared and both parameter and result buffers are bound once, before the timed
// loop. Each iteration therefore pays only execute, fetch and conversion into Organization
// records.
void BM_BareConnectorC(benchmark::State& state) {
  const db::Config cfg = g_db->Config();
  MYSQL* m = mysql_init(nullptr);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, cfg.Host.c_str(), cfg.Username.c_str(), cfg.Password.c_str(),
                          cfg.Database.c_str(), cfg.Port, nullptr, 0)) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  mysql_stmt_prepare(stmt, kSelect, std::strlen(kSelect));

  // buffer_length and pid_len are both 1, so exactly the byte "1" is sent, without the array's
  // terminator.
  char pid[] = "1";
  unsigned long pid_len = 1;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_STRING;
  param.buffer = pid;
  param.buffer_length = 1;
  param.length = &pid_len;
  mysql_stmt_bind_param(stmt, &param);

  constexpr int kCols = 17;
  constexpr size_t kTextSize = 1024;
  enum Kind { kText, kInt, kTime };
  // Indexed by column position in kSelect: path_id (4), order (13), is_deleted (15) and sort (16)
  // are integers; creation_time (11) and update_time (12) are date-times; everything else is text.
  const Kind kinds[kCols] = {kText, kText, kText, kText, kInt, kText, kText, kText, kText,
                             kText, kText, kTime, kTime, kInt, kText, kInt,  kInt};
  // Static, so the 17 × 1024 bytes of text buffers sit outside the stack frame.
  static char text[kCols][kTextSize];
  long long ints[kCols] = {};
  MYSQL_TIME times[kCols] = {};
  unsigned long lengths[kCols] = {};
  my_bool nulls[kCols] = {};
  MYSQL_BIND binds[kCols];
  // Zeroing leaves every MYSQL_BIND field that the switch does not set, such as is_unsigned, at
  // zero.
  std::memset(binds, 0, sizeof(binds));
  for (int i = 0; i < kCols; ++i) {
    MYSQL_BIND& b = binds[i];
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    switch (kinds[i]) {
      case kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = text[i];
        b.buffer_length = kTextSize;
        break;
      case kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
  mysql_stmt_bind_result(stmt, binds);
  // Builds the string from the length the fetch reported, not from a terminator, so embedded bytes
  // are kept exactly.
  auto str = [&](int i) { return std::string(text[i], lengths[i]); };

  for (auto _ : state) {
    if (mysql_stmt_execute(stmt) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt));
      break;
    }
    std::vector<Organization> list;
    list.reserve(64);
    // Any nonzero fetch result ends the loop: MYSQL_NO_DATA after the last row, and also any other
    // status. A short read is then caught by the row-count check.
    while (mysql_stmt_fetch(stmt) == 0) {
      Organization& o = list.emplace_back();
      o.ID = str(0);
      if (!nulls[1]) o.OuterID = str(1);
      o.Name = str(2);
      if (!nulls[3]) o.FullName = str(3);
      o.PathId = ints[4];
      o.Path = portix::entity::OrganizationPath(str(5));
      if (!nulls[6]) o.ParentId = str(6);
      o.CreateByUserId = str(7);
      o.CreateByUsername = str(8);
      o.CN = str(9);
      if (!nulls[10]) o.Comment = str(10);
      o.CreateAt = CachedTime(times[11]);
      if (!nulls[12]) o.UpdateAt = CachedTime(times[12]);
      o.Order = ints[13];
      if (!nulls[14]) o.FromID = str(14);
      o.IsDelete = ints[15];
      // A NULL sort becomes 99999. The other NULL-checked columns simply leave the record's
      // default.
      o.Sort = nulls[16] ? 99999 : ints[16];
    }
    // Frees the buffered result before the next mysql_stmt_execute on the same statement.
    mysql_stmt_free_result(stmt);
    if (list.size() != kRows) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(list.data());
  }
  // Items are rows, so the reported rate is rows per second.
  state.SetItemsProcessed(state.iterations() * kRows);
  mysql_stmt_close(stmt);
  mysql_close(m);
}

// MinTime(2.0) shows up in each run's name as "/min_time:2.000", and main looks the runs up by
// exactly those names.
BENCHMARK(BM_BareConnectorC)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Repository)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each successful run's adjusted real time per iteration, keyed by run name, then prints
  // the runs as the plain console reporter does.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && !run.error_occurred) {
        per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_iteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_db = portix::test::TestDatabase::Get("portix_bench_database");
  // Fill runs once, before any benchmark; if it fails, nothing is measured.
  if (g_db == nullptr || !Fill()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // If a run is missing or failed, operator[] inserts 0 for it, and the ratio lines are skipped.
  const double bare = reporter.per_iteration["BM_BareConnectorC/min_time:2.000"];
  const double repo = reporter.per_iteration["BM_Repository/min_time:2.000"];
  if (bare > 0 && repo > 0) {
    std::printf("rows per read: %d\n", kRows);
    // Time per iteration bare/repo equals throughput repo/bare; for example, bare 4 ms and repo 5
    // ms print 0.800.
    std::printf("repository throughput / bare Connector/C throughput: %.3f\n", bare / repo);
  }
  benchmark::Shutdown();
  return 0;
}
