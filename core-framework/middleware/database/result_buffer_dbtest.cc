// What a long value costs once its rows are closed: the buffer a kept statement's result grew to
// for it is given back, so that a pool whose connections keep their statements does not hold on
// to the largest value each one ever read.
//
// This binary counts its live heap (test/support/counting_heap.h).

#include <gtest/gtest.h>

#include <string>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/scan.h"
#include "test/support/counting_heap.h"
#include "test/support/test_database.h"

namespace portix::framework::database {
namespace {

constexpr int64_t kLong = 4 << 20;

// Reads the one value of `sql` for `length` through a cursor, which is then closed; its length,
// or -1.
int64_t ReadLength(DB& db, const std::string& sql, int64_t length) {
  Result<std::unique_ptr<Rows>> rows = db.QueryxContext(Context(), sql, {length});
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  if (!rows) return -1;
  int64_t got = -1;
  if ((*rows)->Next()) {
    std::string value;
    Dest d[] = {&value};
    EXPECT_TRUE((*rows)->Scan(d).ok());
    got = static_cast<int64_t>(value.size());
  }
  EXPECT_TRUE((*rows)->Err().ok()) << (*rows)->Err().message();
  EXPECT_TRUE((*rows)->Close().ok());
  return got;
}

TEST(ResultBufferTest, ALongValuesBufferIsGivenBackWhenItsRowsClose) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_dbtest_result_buffer");
  ASSERT_NE(tdb, nullptr);
  Config c = tdb->Config();
  c.Conn.Maximum = 1;
  c.Conn.Idle = 1;
  Result<std::shared_ptr<DB>> db = NewDatabase(&c);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // One text, kept by the one connection with what its rows are read into.
  const std::string sql = "SELECT REPEAT('x', ?) AS long_value";
  ASSERT_EQ(ReadLength(**db, sql, 10), 10);
  ASSERT_EQ(ReadLength(**db, sql, 10), 10);

  const int64_t before = test::heap::live.load();
  ASSERT_EQ(ReadLength(**db, sql, kLong), kLong);
  const int64_t kept = test::heap::live.load() - before;
  EXPECT_LT(kept, kLong / 4) << kept << " bytes are still held after a value of " << kLong
                             << " bytes was read and its rows closed";
  // The statement still reads long and short values alike.
  EXPECT_EQ(ReadLength(**db, sql, kLong), kLong);
  EXPECT_EQ(ReadLength(**db, sql, 10), 10);
}

}  // namespace
}  // namespace portix::framework::database
