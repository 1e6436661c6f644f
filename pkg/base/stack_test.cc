#include "pkg/base/stack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test/support/sanitizers.h"

namespace portix {
namespace {

using namespace std::chrono_literals;

[[noreturn, gnu::noinline]] void ThrowFromANamedFunction() {
  ThrowWithStack(std::runtime_error("thrown"));
}

std::exception_ptr Thrown() {
  try {
    ThrowFromANamedFunction();
  } catch (...) {
    return std::current_exception();
  }
}

// What one write of WriteNamedLater got, and on which thread.
struct Written {
  int n;
  std::string text;
  std::thread::id on;
};

TEST(StackTest, StacksAreNamedOffTheCallersThreadInTheOrderGiven) {
  const std::exception_ptr ep = Thrown();
  std::mutex mu;
  std::vector<Written> written;  // GUARDED_BY(mu)
  for (int n = 0; n < 3; ++n) {
    WriteNamedLater(StackOf(ep), [&, n](std::string text) {
      std::lock_guard lock(mu);
      written.push_back({n, std::move(text), std::this_thread::get_id()});
    });
  }
  ASSERT_TRUE(FlushNamedStacksUntil(std::chrono::steady_clock::now() + 60s));
  std::lock_guard lock(mu);
  ASSERT_EQ(written.size(), 3u);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(written[n].n, n);
    EXPECT_NE(written[n].on, std::this_thread::get_id());
    EXPECT_NE(written[n].text.find("ThrowFromANamedFunction()"), std::string::npos)
        << written[n].text;
    EXPECT_NE(written[n].text.find("stack_test.cc:"), std::string::npos) << written[n].text;
  }
  EXPECT_EQ(StackText(ep), written[0].text) << "named alike when the caller waits";
}

TEST(StackTest, StacksBeyondThoseWaitingAreWrittenUnnamedAtOnce) {
  // The naming thread is held by the first write while more stacks come: 64 wait for it, the
  // others are written at once on the caller's thread, their frames as module and offset.
  constexpr int kMore = 100;
  constexpr int kWaiting = 64;
  const std::exception_ptr ep = Thrown();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::mutex mu;
  std::vector<Written> written;  // GUARDED_BY(mu)
  WriteNamedLater(StackOf(ep), [&](std::string) {
    holding.set_value();
    (void)released.wait_for(60s);
  });
  ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
  for (int n = 0; n < kMore; ++n) {
    WriteNamedLater(StackOf(ep), [&, n](std::string text) {
      std::lock_guard lock(mu);
      written.push_back({n, std::move(text), std::this_thread::get_id()});
    });
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(written.size(), size_t{kMore - kWaiting});
    for (const Written& w : written) {
      SCOPED_TRACE(w.n);
      EXPECT_GE(w.n, kWaiting);
      EXPECT_EQ(w.on, std::this_thread::get_id());
      EXPECT_TRUE(w.text.starts_with("#0 ")) << w.text;
      EXPECT_NE(w.text.find("pkg_base_stack_test+0x"), std::string::npos) << w.text;
    }
  }
  release.set_value();
  ASSERT_TRUE(FlushNamedStacksUntil(std::chrono::steady_clock::now() + 60s));
  std::lock_guard lock(mu);
  EXPECT_EQ(written.size(), size_t{kMore});
}

// This process's children.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t paren = stat.rfind(')');  // the name may hold spaces and parentheses
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// Waits until this process has no child (the naming helper has ended and been waited for);
// false when `deadline` came first.
bool NoChildrenBy(std::chrono::steady_clock::time_point deadline) {
  while (!Children().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The resident memory of process `pid`, in KiB; 0 once it has gone.
int64_t ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// The resident memory of this process and its children, in KiB.
int64_t ResidentWithChildrenKib() {
  int64_t kib = ResidentKib(::getpid());
  for (pid_t child : Children()) kib += ResidentKib(child);
  return kib;
}

// How many mappings of this process's own binary file there are.
int MappingsOfTheBinary() {
  const std::string binary = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream in("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(" " + binary)) ++n;
  }
  return n;
}

TEST(StackTest, TheDebuggingInformationIsGivenBackAfterAQuietSpell) {
  // Frames are named from the binary's debugging information, which the back end keeps once it
  // has read it. It is read in a helper process that ends once no stack has come for a spell:
  // this process never maps it, and what naming added to the resident memory of this process and
  // its children goes back at the end of the spell. A stack named later is named as well.
  const std::exception_ptr ep = Thrown();
  struct Restore {
    ~Restore() { SetStackNamingSpell(10s); }
  } restore;
  // A helper still there from stacks named before ends first.
  SetStackNamingSpell(0ms);
  ASSERT_TRUE(NoChildrenBy(std::chrono::steady_clock::now() + 60s));
  SetStackNamingSpell(std::chrono::hours(1));
  const int mappings = MappingsOfTheBinary();
  const int64_t before = ResidentWithChildrenKib();
  const std::string named = StackText(ep);
  EXPECT_NE(named.find("ThrowFromANamedFunction()"), std::string::npos) << named;
  EXPECT_NE(named.find("stack_test.cc:"), std::string::npos) << named;
  const std::vector<pid_t> helpers = Children();
  ASSERT_EQ(helpers.size(), 1u) << "the naming helper";
  const int64_t naming = ResidentWithChildrenKib();
  EXPECT_EQ(MappingsOfTheBinary(), mappings) << "the binary's debugging information mapped here";

  SetStackNamingSpell(0ms);
  ASSERT_TRUE(NoChildrenBy(std::chrono::steady_clock::now() + 60s)) << "the helper still runs";
  const int64_t after = ResidentWithChildrenKib();
  std::printf("resident: %lld KiB before, %lld KiB while naming, %lld KiB after the spell\n",
              static_cast<long long>(before), static_cast<long long>(naming),
              static_cast<long long>(after));
  // AddressSanitizer's quarantine keeps what this test frees while it waits: there resident
  // memory says nothing of what naming holds.
  if (!test::kAddressSanitizer) {
    EXPECT_LT(after - before, (naming - before) / 2);
  }
  EXPECT_EQ(MappingsOfTheBinary(), mappings);

  EXPECT_EQ(StackText(ep), named) << "named again by a new helper";
}

}  // namespace
}  // namespace portix
