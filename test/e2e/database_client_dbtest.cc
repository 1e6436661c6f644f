// What the service binary tells its database server when it logs in: a fake server records the
// capability flags of the binary's handshake answer.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "test/e2e/e2e.h"
#include "test/support/fake_mysql_server.h"
#include "test/support/service_config.h"

namespace portix::e2e {
namespace {

using namespace std::chrono_literals;

TEST(DatabaseClientTest, LoginNeverOffersLocalFiles) {
  test::FakeMysqlServer fake;
  ASSERT_NE(fake.port(), 0);
  YAML::Node cfg = test::WorkingConfig(test::FreeLoopbackPort(), "portix", "client-e2e-key");
  cfg["database"]["host"] = "127.0.0.1";
  cfg["database"]["port"] = std::to_string(fake.port());
  cfg["database"]["timeout"] = "5s";
  WorkDir dir;
  const std::string path = dir.Write("portix.yaml", test::ToYaml(cfg));
  std::unique_ptr<test::Process> proc = StartPortix(dir, {"-f", path});
  ASSERT_NE(proc, nullptr);

  const std::vector<uint32_t> answers = fake.Answers(20s);
  // The login was refused, so start-up fails; the process is not needed any longer.
  if (!proc->Wait(10s)) (void)proc->Signal(SIGKILL);
  proc->Wait(5s);
  ASSERT_FALSE(answers.empty()) << "the service never logged in\nstdout:\n"
                                << proc->Stdout() << "\nstderr:\n"
                                << proc->Stderr();
  for (uint32_t flags : answers) {
    EXPECT_NE(flags & test::kClientProtocol41, 0u) << fmt::format("flags {:#x}", flags);
    EXPECT_EQ(flags & test::kClientLocalFiles, 0u) << fmt::format("flags {:#x}", flags);
  }
}

}  // namespace
}  // namespace portix::e2e
