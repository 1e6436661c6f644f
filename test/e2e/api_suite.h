#pragma once

// A test suite over one service binary on a test database of its own: the service starts once
// for the suite, the database is reset before each test.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "test/e2e/api_support.h"

namespace portix::e2e::api {

class ServiceSuite : public ::testing::Test {
 protected:
  // Starts the service with its API under `prefix` against the test database `database`, with
  // the configuration ServiceConfig gives, changed by `adjust` when given. Call it from the
  // suite's SetUpTestSuite.
  static void StartService(const std::string& database, std::string_view prefix,
                           const std::function<void(YAML::Node&)>& adjust = nullptr) {
    tdb_ = test::TestDatabase::Get(database);
    ASSERT_NE(tdb_, nullptr);
    Result<std::shared_ptr<db::DB>> handle = tdb_->Open();
    ASSERT_TRUE(handle) << handle.error().message();
    store_ = new Store(*handle);
    service_ = new Service();
    const DatabaseAddress address = SharedDatabase(tdb_->name());
    service_->Start(std::string(prefix), [&](int port) {
      if (!adjust) return ServiceConfig(port, address, prefix);
      YAML::Node cfg = YAML::Load(ServiceConfig(port, address, prefix));
      adjust(cfg);
      return test::ToYaml(cfg);
    });
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->Running());
    ASSERT_TRUE(tdb_->Reset().ok());
  }

  static inline test::TestDatabase* tdb_ = nullptr;
  static inline Store* store_ = nullptr;
  static inline Service* service_ = nullptr;
};

}  // namespace portix::e2e::api
