#pragma once

// The drivers that database tests run under, for value-parameterized suites:
//   INSTANTIATE_TEST_SUITE_P(Drivers, SomeTest, test::DatabaseDrivers(), test::DriverName);

#include <gtest/gtest.h>

#include <string>

#include "test/support/test_database.h"

namespace portix::test {

// MariaDB's own client ("mysql") and MariaDB's ODBC driver (kOdbcMariaDbDriver).
inline auto DatabaseDrivers() {
  return ::testing::Values(std::string("mysql"), std::string(kOdbcMariaDbDriver));
}

// The name of a test instance by its driver: "mysql" or "odbc".
inline std::string DriverName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == "mysql" ? std::string("mysql") : std::string("odbc");
}

}  // namespace portix::test
