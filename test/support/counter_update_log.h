#pragma once

// Records the updates of subtree counter rows (area_sum_relationships) in the order the server
// runs them, through a trigger, for tests of the order in which counters are locked.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "pkg/base/context.h"

namespace portix::test {

class CounterUpdateLog {
 public:
  // Creates the log table and the trigger that fills it; the destructor drops both.
  explicit CounterUpdateLog(framework::database::DB& db) : db_(db) {
    Exec("CREATE TABLE shift_log (n INT AUTO_INCREMENT PRIMARY KEY, area_id VARCHAR(64))");
    Exec(
        "CREATE TRIGGER shift_order BEFORE UPDATE ON area_sum_relationships FOR EACH ROW "
        "INSERT INTO shift_log (area_id) VALUES (NEW.area_id)");
  }
  ~CounterUpdateLog() {
    (void)db_.ExecContext(Context(), "DROP TRIGGER IF EXISTS shift_order");
    (void)db_.ExecContext(Context(), "DROP TABLE IF EXISTS shift_log");
  }
  CounterUpdateLog(const CounterUpdateLog&) = delete;
  CounterUpdateLog& operator=(const CounterUpdateLog&) = delete;

  // Forgets the updates recorded so far.
  void Clear() { Exec("DELETE FROM shift_log"); }

  // The area ids of the counter rows updated since the last Clear, in the order updated.
  std::vector<std::string> Order() {
    std::vector<std::string> order;
    Result<std::unique_ptr<framework::database::Rows>> rows =
        db_.QueryxContext(Context(), "SELECT area_id FROM shift_log ORDER BY n", {});
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows) return order;
    while ((*rows)->Next()) {
      std::string id;
      framework::database::Dest d[] = {&id};
      EXPECT_TRUE((*rows)->Scan(d).ok());
      order.push_back(id);
    }
    EXPECT_TRUE((*rows)->Err().ok());
    return order;
  }

 private:
  void Exec(std::string_view sql) {
    Result<framework::database::ExecResult> r = db_.ExecContext(Context(), sql, {});
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  framework::database::DB& db_;
};

}  // namespace portix::test
