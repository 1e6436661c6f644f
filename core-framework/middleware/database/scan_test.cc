/*
 * Runs the row-scanning helpers of scan.h against in-memory scanners instead of a database.
 * TableSource acts as a cursor over rows of optional text cells and can break off after a set
 * number of rows; OneRow is a single-row scanner that either fills both fields of Rec or returns
 * its stored error. Because Rec names itself through kRecordTypeName, every expected error text
 * carries "*infra.TestEntry". The cases check how many rows are read, the exact error text, and
 * that the source is closed once on every path.
 */
#include "core-framework/middleware/database/scan.h"

#include <gtest/gtest.h>

namespace portix::framework::database {
namespace {

struct Rec {
  static constexpr std::string_view kRecordTypeName = "*infra.TestEntry";
  std::string name;
  std::optional<int64_t> n;
};

auto MakeRec = [] { return Rec{}; };
// Destinations follow column order: the first cell goes to name, the second to n.
auto RecFields = [](Rec& r) { return std::array<Dest, 2>{&r.name, &r.n}; };

// An in-memory cursor: rows of cells, optionally breaking off after `fail_after` rows.
class TableSource final : public NextScanner {
 public:
  explicit TableSource(std::vector<std::vector<std::optional<std::string>>> rows,
                       int fail_after = -1)
      : rows_(std::move(rows)), fail_after_(fail_after) {}
  Error Close() override {
    ++closes;
    return {};
  }
  // pos_ starts at -1, so the first call moves to row 0. With fail_after_ = 2, calls reach
  // positions 0 and 1 and then fail at 2, so two rows are handed over before the error.
  bool Next() override {
    ++pos_;
    if (fail_after_ >= 0 && pos_ >= fail_after_) {
      err_ = Error::New("connection lost");
      return false;
    }
    return pos_ < static_cast<int>(rows_.size());
  }
  Error Scan(std::span<const Dest> dest) override {
    const auto& row = rows_[pos_];
    if (row.size() != dest.size()) return Error::New("column count differs");
    for (size_t i = 0; i < row.size(); ++i) {
      Cell c;
      // A missing cell leaves c default-constructed, which the cases expect to be read as NULL.
      if (row[i]) c = Cell(std::string_view(*row[i]));
      PORTIX_RETURN_IF_ERROR(dest[i].Assign(c));
    }
    return {};
  }
  Error Err() const override { return err_; }
  int closes = 0;

 private:
  std::vector<std::vector<std::optional<std::string>>> rows_;
  int fail_after_;
  int pos_ = -1;
  Error err_;
};

class OneRow final : public Scanner {
 public:
  explicit OneRow(Error err) : err_(std::move(err)) {}
  // The stored error comes first; otherwise name gets "a" and n gets a NULL, which leaves the
  // optional empty.
  Error Scan(std::span<const Dest> dest) override {
    if (err_) return err_;
    PORTIX_RETURN_IF_ERROR(dest[0].Assign(Cell("a")));
    return dest[1].Assign(Cell());
  }

 private:
  Error err_;
};

TEST(ScanRowsTest, Outcomes) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  struct Case {
    std::string name;
    Rows rows;
    int fail_after;
    size_t want_rows;
    std::string want_err;
  };
  Rows many;
  // 65 rows is one more than kInitialRowCapacity (64), so the list must grow beyond its reserved
  // room.
  for (int i = 0; i < 65; ++i) many.push_back({std::to_string(i), std::to_string(i)});
  const std::vector<Case> cases = {
      {"no rows", {}, -1, 0, ""},
      {"null into nullable", {{"a", std::nullopt}}, -1, 1, ""},
      {"65 rows", many, -1, 65, ""},
      {"second of three fails",
       {{"a", "1"}, {std::nullopt, "2"}, {"c", "3"}},
       -1,
       1,
       "scan rows to *infra.TestEntry failed: NULL cannot be read into a text field"},
      {"bad integer",
       {{"a", "x"}},
       -1,
       0,
       "scan rows to *infra.TestEntry failed: \"x\" is not an integer"},
      {"column count differs",
       {{"a"}},
       -1,
       0,
       "scan rows to *infra.TestEntry failed: column count differs"},
      {"iteration breaks off",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       2,
       2,
       "scan rows to *infra.TestEntry failed: connection lost"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TableSource src(tc.rows, tc.fail_after);
    ScannedRows<Rec> got = ScanRowsToPointer<Rec>(&src, MakeRec, RecFields);
    EXPECT_EQ(got.rows.size(), tc.want_rows);
    EXPECT_EQ(got.err.message(), tc.want_err);
    // Close runs exactly once, on both error and success paths.
    EXPECT_EQ(src.closes, 1);
  }
  TableSource src(many);
  ScannedRows<Rec> got = ScanRowsToPointer<Rec>(&src, MakeRec, RecFields);
  // Checks that order is kept across the growth past the reserved capacity.
  for (int i = 0; i < 65; ++i) EXPECT_EQ(got.rows[i].name, std::to_string(i));
}

TEST(ScanRowsTest, MissingSources) {
  ScannedRows<Rec> rows = ScanRowsToPointer<Rec>(nullptr, MakeRec, RecFields);
  EXPECT_EQ(rows.err.message(), "next scanner is nil");
  Result<std::optional<Rec>> row = ScanRowToPointer<Rec>(nullptr, MakeRec, RecFields);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "scanner is nil");
}

TEST(ScanRowTest, Outcomes) {
  OneRow ok{Error()};
  Result<std::optional<Rec>> got = ScanRowToPointer<Rec>(&ok, MakeRec, RecFields);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->name, "a");
  EXPECT_FALSE((*got)->n.has_value());

  // ErrNoRows is wrapped here, yet Is still sees it, so the result is no record and no error.
  OneRow none{Errorf("wrapped: {}", ErrNoRows)};
  got = ScanRowToPointer<Rec>(&none, MakeRec, RecFields);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  const Error boom = Error::New("boom");
  OneRow bad{boom};
  got = ScanRowToPointer<Rec>(&bad, MakeRec, RecFields);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "scan row to *infra.TestEntry failed: boom");
  // The message wraps the scanner's error rather than replacing it, so Is still finds the
  // original.
  EXPECT_TRUE(Is(got.error(), boom));
}

TEST(BuildInArrayConditionTest, Texts) {
  auto [empty_text, empty_args] = BuildInArrayCondition(std::vector<std::string>{});
  EXPECT_EQ(empty_text, "");
  EXPECT_TRUE(empty_args.empty());

  auto [one, one_args] = BuildInArrayCondition(std::vector<std::string>{"a"});
  EXPECT_EQ(one, "(?)");
  ASSERT_EQ(one_args.size(), 1u);

  auto [three, three_args] = BuildInArrayCondition(std::vector<int64_t>{1, 2, 3});
  EXPECT_EQ(three, "(?,?,?)");
  ASSERT_EQ(three_args.size(), 3u);
  // The argument keeps the type of the input element.
  EXPECT_EQ(std::get<int64_t>(three_args[2].storage()), 3);
}

}  // namespace
}  // namespace portix::framework::database
