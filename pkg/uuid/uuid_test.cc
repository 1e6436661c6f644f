/*
 * Tests the id generators against a FakeMachine whose wall and monotonic clocks, sleeps and
 * interface list the test steers, and decodes each id's fields per layout with Decode0 and
 * Decode1. Generators come from NewIDGenerator, with a configured machine id or with 0 so that the
 * id comes from the interfaces, or from NewIDGeneratorWithSource, whose source a test switches
 * between calls. The lambdas of FakeMachine::Env capture the machine by pointer, so the machine
 * must outlive the generator made from it. Each test sets the wall clock before building the
 * generator, because construction already checks the start of the id clock against it.
 */
#include "pkg/uuid/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace portix::uuid {
namespace {

// The id of a generator with a configured machine id, which never fails.
UUID Ok(const Result<UUID>& id) {
  // Records the failure but still returns id 0, so the loops that call it go on checking instead
  // of stopping on an empty result.
  EXPECT_TRUE(id.has_value()) << id.error().message();
  return id.value_or(UUID());
}

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(UUIDTest, Base36Text) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  // Digit-count boundaries: 35 is the last one-digit value, 36 = 1*36+0 is "10", 1295 = 35*36+35
  // is "zz", and 1296 = 36*36 is "100". The last case is the largest uint64_t.
  const Case cases[] = {
      {0, "0"},     {35, "z"},     {36, "10"},
      {1295, "zz"}, {1296, "100"}, {18446744073709551615ull, "3w5e11264sgsf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(UUID(c.value).String(), c.text);
  }
}

// An IPv4 address with a mask, the only kind of address that can give a machine id.
InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{a, b, c, d}, true}; }
InterfaceAddr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The 16-byte IPv4-mapped form: ten zero bytes, two 0xff bytes, then the four IPv4 bytes. Its
  // low 16 bits give the same machine id as the plain address.
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, true};
}
InterfaceAddr V6(uint8_t last) {
  // A 16-byte address that is not IPv4-mapped, so it never gives a machine id.
  return {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, true};
}

// A controllable machine: wall and monotonic clocks that only move when told (or when the
// generator sleeps), and a fixed interface list.
struct FakeMachine {
  // Guards every field below, because the clock lambdas run on whichever thread calls NextID.
  std::mutex mu;
  system_clock::time_point wall{};
  steady_clock::time_point mono{};
  // The durations the generator asked to sleep, in order, so tests can check how often and how
  // long layout 0 waited.
  std::vector<nanoseconds> sleeps;
  // Added to the monotonic clock on every read (lets a spinning generator make progress).
  nanoseconds mono_step{0};
  // The next read of either clock is followed by a stall of the reading thread this long: both
  // clocks move on, the read gives the time before the stall.
  nanoseconds stall_after_read{0};
  std::optional<std::vector<NetInterface>> ifaces =
      std::vector<NetInterface>{{.name = "eth0", .addrs = {V4(192, 168, 3, 7)}}};

  // Moves both clocks together; a negative d steps both back.
  void Advance(nanoseconds d) {
    std::lock_guard lock(mu);
    wall += duration_cast<system_clock::duration>(d);
    mono += d;
  }
  // Moves only the wall clock, so a test can step it back without touching layout 1's elapsed time
  // on the monotonic clock.
  void SetWall(system_clock::time_point t) {
    std::lock_guard lock(mu);
    wall = t;
  }

  // Caller holds mu. Applies a pending stall once and clears it, so only the first read after the
  // stall is set is followed by the jump.
  void StallLocked() {
    wall += duration_cast<system_clock::duration>(stall_after_read);
    mono += stall_after_read;
    stall_after_read = nanoseconds::zero();
  }

  Environment Env() {
    return Environment{
        .now =
            [this] {
              std::lock_guard lock(mu);
              // The value is taken before the stall, so the caller gets the time it read while
              // both clocks have already moved past it.
              const system_clock::time_point read = wall;
              StallLocked();
              return read;
            },
        .steady_now =
            [this] {
              std::lock_guard lock(mu);
              // The step is applied before the read, so every read sees a later time and a loop
              // that polls for the next millisecond can end.
              mono += mono_step;
              const steady_clock::time_point read = mono;
              StallLocked();
              return read;
            },
        .sleep =
            [this](nanoseconds d) {
              {
                std::lock_guard lock(mu);
                sleeps.push_back(d);
              }
              // Advance locks mu itself, and std::mutex is not recursive, so the block above must
              // release the lock first.
              Advance(d);
            },
        .interfaces = [this] { return ifaces; },
    };
  }
};

system_clock::time_point UnixMs(int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(MachineIDTest, FromTheFirstQualifyingAddress) {
  struct Case {
    const char* name;
    std::optional<std::vector<NetInterface>> ifaces;
    int want0;  // algorithm 0's machine id, -1: "can't parse ip address"
    int want1;  // algorithm 1's
  };
  const Case cases[] = {
      {"plain address", std::vector<NetInterface>{{.name = "eth0", .addrs = {V4(192, 168, 3, 7)}}},
       775, 775},
      {"all low bits set",
       std::vector<NetInterface>{{.name = "eth0", .addrs = {V4(10, 0, 255, 255)}}}, 65535, 63},
      {"IPv4-mapped form",
       std::vector<NetInterface>{{.name = "eth0", .addrs = {Mapped(172, 16, 1, 2)}}}, 258, 258},
      {"down and loopback interfaces skipped",
       std::vector<NetInterface>{{.name = "lo", .loopback = true, .addrs = {V4(10, 1, 1, 1)}},
                                 {.name = "eth0", .up = false, .addrs = {V4(10, 2, 2, 2)}},
                                 {.name = "eth1", .addrs = {V4(10, 3, 3, 3)}}},
       3 * 256 + 3, 3 * 256 + 3},
      {"IPv6, loopback and maskless addresses skipped",
       std::vector<NetInterface>{
           {.name = "eth0",
            .addrs = {V6(1), V4(127, 0, 0, 1), {{10, 9, 9, 9}, false}, V4(10, 4, 0, 5)}}},
       5, 5},
      {"interface whose addresses cannot be listed",
       std::vector<NetInterface>{{.name = "eth0", .addrs_failed = true, .addrs = {V4(10, 5, 5, 5)}},
                                 {.name = "eth1", .addrs = {V4(10, 6, 0, 6)}}},
       6, 6},
      {"only IPv6", std::vector<NetInterface>{{.name = "eth0", .addrs = {V6(2)}}}, -1, -1},
      {"only loopback",
       std::vector<NetInterface>{{.name = "lo", .loopback = true, .addrs = {V4(127, 0, 0, 1)}}}, -1,
       -1},
      {"no interfaces", std::vector<NetInterface>{}, -1, -1},
      {"listing fails", std::nullopt, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.SetWall(UnixMs(1'700'000'000'000));
    m.ifaces = c.ifaces;
    // Both layouts read the same list, so each case is checked twice. A refused case fails at
    // construction, before any id is made.
    for (auto [algorithm, want] :
         {std::pair{kAlgorithmCentisecond, c.want0}, std::pair{kAlgorithmMillisecond, c.want1}}) {
      SCOPED_TRACE(static_cast<int>(algorithm));
      Result<std::shared_ptr<IDGenerator>> gen = NewIDGenerator(
          {.algorithm = algorithm, .machine_id = 0, .start_timestamp = 1695619200}, m.Env());
      if (want < 0) {
        ASSERT_FALSE(gen.has_value());
        EXPECT_TRUE(Is(gen.error(), kCantParseIP));
        EXPECT_EQ(gen.error().message(), "can't parse ip address");
        continue;
      }
      ASSERT_TRUE(gen.has_value()) << gen.error().message();
      uint64_t id = Ok((*gen)->NextID()).value();
      // Layout 0 keeps the machine id in the low 16 bits. Layout 1 keeps it in bits 12 to 21,
      // above its 12-bit sequence.
      uint64_t machine = algorithm == kAlgorithmCentisecond ? id & 0xffff : (id >> 12) & 0x3ff;
      EXPECT_EQ(machine, static_cast<uint64_t>(want));
    }
  }
}

TEST(NewIDGeneratorTest, RefusesBadSettings) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  // The wall clock is at 1'700'000'000 s, so a layout 0 start of 1'700'000'001 s lies one second
  // in the future.
  const Case cases[] = {
      {"algorithm 2",
       {.algorithm = 2, .machine_id = 1, .start_timestamp = 0},
       "not support algorithm"},
      {"algorithm 255",
       {.algorithm = 255, .machine_id = 1, .start_timestamp = 0},
       "not support algorithm"},
      {"layout 1 machine above 1023",
       {.algorithm = 1, .machine_id = 1024, .start_timestamp = 0},
       "Node number must be between 0 and 1023"},
      {"layout 0 start in the future",
       {.algorithm = 0, .machine_id = 1, .start_timestamp = 1'700'000'001},
       "the start of the id clock lies in the future"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.SetWall(UnixMs(1'700'000'000'000));
    Result<std::shared_ptr<IDGenerator>> gen = NewIDGenerator(c.cfg, m.Env());
    ASSERT_FALSE(gen.has_value());
    EXPECT_EQ(gen.error().message(), c.want);
  }
  // The edge values are accepted: 1023 for layout 1, 65535 for layout 0, and a layout 0 start
  // equal to the wall clock.
  FakeMachine m;
  m.SetWall(UnixMs(1'700'000'000'000));
  EXPECT_TRUE(NewIDGenerator({.algorithm = 1, .machine_id = 1023, .start_timestamp = 0}, m.Env())
                  .has_value());
  EXPECT_TRUE(NewIDGenerator(
                  {.algorithm = 0, .machine_id = 65535, .start_timestamp = 1'700'000'000}, m.Env())
                  .has_value());
}

struct Fields0 {
  uint64_t time, seq, machine;
  bool operator==(const Fields0&) const = default;
};
// Layout 0 fills 39+8+16 = 63 bits, so the top bit must stay 0. Time sits at bit 24 and above, the
// sequence in bits 16 to 23, and the machine id in the low 16 bits.
Fields0 Decode0(UUID id) {
  uint64_t v = id.value();
  EXPECT_EQ(v >> 63, 0u);
  return {v >> 24, (v >> 16) & 0xff, v & 0xffff};
}
std::ostream& operator<<(std::ostream& os, const Fields0& f) {
  return os << "{time " << f.time << ", seq " << f.seq << ", machine " << f.machine << "}";
}

TEST(CentisecondLayoutTest, FieldsFromTheInjectedClock) {
  FakeMachine m;
  // 2023-09-25 05:20:00 UTC (the default start) + 12.345 s.
  const int64_t start = 1695619200;
  m.SetWall(UnixMs(start * 1000 + 12'345));
  auto gen = NewIDGenerator({.algorithm = 0, .machine_id = 42, .start_timestamp = start}, m.Env());
  ASSERT_TRUE(gen.has_value());
  IDGenerator& g = **gen;

  struct Step {
    const char* name;
    std::function<void()> before;
    Fields0 want;
  };
  // Trace: 12'345 ms after the start is unit 1234. After +4 ms it is 12'349 ms, still unit 1234.
  // After +6 ms it is 12'355 ms, unit 1235. After +1 s it is 13'355 ms, unit 1335. After -50 ms it
  // is 13'305 ms, unit 1330, which is behind the last unit used, so the generator keeps 1335 and
  // raises the sequence.
  const Step steps[] = {
      {"first id: elapsed 10-ms units", [] {}, {1234, 0, 42}},
      {"same unit: next sequence", [] {}, {1234, 1, 42}},
      {"4 ms later, same unit", [&] { m.Advance(4ms); }, {1234, 2, 42}},
      {"next unit: sequence restarts", [&] { m.Advance(6ms); }, {1235, 0, 42}},
      {"a second later", [&] { m.Advance(1s); }, {1335, 0, 42}},
      {"clock went back 50 ms: stays on the last unit", [&] { m.Advance(-50ms); }, {1335, 1, 42}},
      {"still behind", [] {}, {1335, 2, 42}},
  };
  uint64_t previous = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    UUID id = Ok(g.NextID());
    EXPECT_EQ(Decode0(id), s.want);
    // Each id is larger than the one before, including after the clock steps back.
    EXPECT_GT(id.value(), previous);
    previous = id.value();
  }
  // No unit ran out of sequence numbers and none was unit 0, so the generator never slept.
  EXPECT_TRUE(m.sleeps.empty());
}

TEST(CentisecondLayoutTest, SequenceWrapWaitsForTheNextUnit) {
  FakeMachine m;
  // A start of 1000 s is 1'000'000 ms, so 13 ms later is unit 1 with 7 ms of it left.
  m.SetWall(UnixMs(1'000'000 + 13));  // 3 ms into unit 1 after the start
  auto gen = NewIDGenerator({.algorithm = 0, .machine_id = 7, .start_timestamp = 1000}, m.Env());
  ASSERT_TRUE(gen.has_value());
  // The 8-bit sequence takes all 256 values, 0 to 255, within unit 1 without sleeping.
  for (uint64_t i = 0; i < 256; ++i) {
    ASSERT_EQ(Decode0(Ok((*gen)->NextID())), (Fields0{1, i, 7})) << "id " << i;
  }
  ASSERT_TRUE(m.sleeps.empty());
  // The 257th id of the unit carries the next unit and sequence 0, after sleeping until it
  // begins (7 ms of this unit left).
  EXPECT_EQ(Decode0(Ok((*gen)->NextID())), (Fields0{2, 0, 7}));
  ASSERT_EQ(m.sleeps.size(), 1u);
  EXPECT_EQ(m.sleeps[0], 7ms);
}

TEST(CentisecondLayoutTest, FirstUnitAfterStartIsNotZero) {
  // Right at the start instant the unit is 0, which counts as used up: the first id waits for
  // unit 1.
  FakeMachine m;
  // The elapsed time is exactly 0 ms, which is unit 0.
  m.SetWall(UnixMs(5'000'000));
  auto gen = NewIDGenerator({.algorithm = 0, .machine_id = 1, .start_timestamp = 5000}, m.Env());
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(Decode0(Ok((*gen)->NextID())), (Fields0{1, 0, 1}));
  EXPECT_EQ(m.sleeps.size(), 1u);
}

struct Fields1 {
  uint64_t time, machine, seq;
  bool operator==(const Fields1&) const = default;
};
// Layout 1 keeps time at bit 22 and above (42 bits), the machine id in bits 12 to 21, and the
// sequence in the low 12 bits; 42+10+12 fills all 64 bits.
Fields1 Decode1(UUID id) {
  uint64_t v = id.value();
  return {v >> 22, (v >> 12) & 0x3ff, v & 0xfff};
}
std::ostream& operator<<(std::ostream& os, const Fields1& f) {
  return os << "{time " << f.time << ", machine " << f.machine << ", seq " << f.seq << "}";
}

TEST(MillisecondLayoutTest, EpochFromStartTimestampInMilliseconds) {
  struct Case {
    const char* name;
    int64_t start_timestamp;
    int64_t epoch_ms;
  };
  const Case cases[] = {
      // The default start counts milliseconds: 1970-01-20 15:00:19.2 UTC.
      {"default start", 1695619200, 1695619200},
      {"explicit milliseconds", 1'600'000'000'000, 1'600'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    // The expected time is now minus the epoch in milliseconds, e.g. 1'700'000'000'123 -
    // 1'600'000'000'000 = 100'000'000'123 for the second case.
    const int64_t now_ms = 1'700'000'000'123;
    m.SetWall(UnixMs(now_ms));
    auto gen = NewIDGenerator(
        {.algorithm = 1, .machine_id = 5, .start_timestamp = c.start_timestamp}, m.Env());
    ASSERT_TRUE(gen.has_value());
    EXPECT_EQ(Decode1(Ok((*gen)->NextID())),
              (Fields1{static_cast<uint64_t>(now_ms - c.epoch_ms), 5, 0}));
  }
  // 0 or negative keep the epoch that is already set (process-wide); a fresh process starts at
  // 2010-11-04 01:42:54.657 UTC.
  FakeMachine m;
  m.SetWall(UnixMs(1'700'000'000'000));
  auto gen = NewIDGenerator({.algorithm = 1, .machine_id = 5, .start_timestamp = 0}, m.Env());
  ASSERT_TRUE(gen.has_value());
  // 1'600'000'000'000 is also the epoch that the explicit-milliseconds case set just before in
  // this process.
  EXPECT_EQ(Decode1(Ok((*gen)->NextID())).time, 1'700'000'000'000u - 1'600'000'000'000u);
}

TEST(MillisecondLayoutTest, SequenceWrapAndClockSteps) {
  FakeMachine m;
  m.SetWall(UnixMs(1'700'000'000'000));
  // With an epoch of 1'699'999'999'000 ms and the wall at 1'700'000'000'000 ms, the first ids
  // carry time 1000.
  auto gen = NewIDGenerator({.algorithm = 1, .machine_id = 9, .start_timestamp = 1'699'999'999'000},
                            m.Env());
  ASSERT_TRUE(gen.has_value());
  IDGenerator& g = **gen;
  // The 12-bit sequence covers 0 to 4095 within one millisecond.
  for (uint64_t i = 0; i < 4096; ++i) {
    ASSERT_EQ(Decode1(Ok(g.NextID())), (Fields1{1000, 9, i}));
  }
  // The 4097th id in one millisecond spins on the clock until the next millisecond.
  m.mono_step = 100us;
  EXPECT_EQ(Decode1(Ok(g.NextID())), (Fields1{1001, 9, 0}));
  m.mono_step = 0ns;

  // Elapsed time runs on the monotonic clock: a wall-clock step back changes nothing.
  m.SetWall(UnixMs(1'600'000'000'000));
  m.Advance(5ms);
  Fields1 after = Decode1(Ok(g.NextID()));
  EXPECT_GT(after.time, 1001u);
  EXPECT_EQ(after.seq, 0u);
}

TEST(IDGeneratorTest, UniqueAndIncreasingAcrossThreads) {
  for (Algorithm algorithm : {kAlgorithmCentisecond, kAlgorithmMillisecond}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    // The real system environment, with machine id 77 configured so that no interface listing is
    // needed.
    auto gen =
        NewIDGenerator({.algorithm = algorithm, .machine_id = 77, .start_timestamp = 1695619200});
    ASSERT_TRUE(gen.has_value());
    constexpr int kThreads = 8;
    // Layout 0 hands out at most 256 ids per 10-ms unit, so its 8000 ids need at least 32 units,
    // about 0.3 s. Layout 1's 40'000 ids at 4096 per millisecond need at least 10 ms.
    const int kPerThread = algorithm == kAlgorithmCentisecond ? 1000 : 5000;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) got[t].push_back(Ok((*gen)->NextID()).value());
      });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& ids : got) {
      // Within one thread, sorted with no equal neighbours means strictly increasing.
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
      all.insert(ids.begin(), ids.end());
    }
    // The set has exactly as many ids as were handed out, so no id went to two threads.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  }
}

// A machine id that is in use or not, as the test says.
class SwitchedSource final : public MachineIdSource {
 public:
  Result<MachineIdLease> MachineID() override {
    // Wraps kNoMachineId with a reason, which produces the message checked in the test below.
    if (!machine) return Fail(Errorf("{}: not claimed", kNoMachineId));
    // A lease from min to max covers every clock reading, so only the on/off switch decides.
    return MachineIdLease{.number = *machine,
                          .from = steady_clock::time_point::min(),
                          .until = steady_clock::time_point::max()};
  }
  std::optional<uint16_t> machine;
};

TEST(IDGeneratorTest, NoIdWhileTheSourceHoldsNoMachineId) {
  for (Algorithm algorithm : {kAlgorithmCentisecond, kAlgorithmMillisecond}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    auto source = std::make_shared<SwitchedSource>();
    // machine_id 0 is not read with a source. The real environment is enough here because the
    // lease never ends.
    auto gen = NewIDGeneratorWithSource(
        {.algorithm = algorithm, .machine_id = 0, .start_timestamp = 1695619200},
        Environment::System(), source);
    ASSERT_TRUE(gen.has_value()) << gen.error().message();
    Result<UUID> refused = (*gen)->NextID();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), kNoMachineId));
    EXPECT_EQ(refused.error().message(),
              "no id handed out, no uuid machine id in use: not claimed");

    // The same generator hands out ids as soon as the source holds a number and refuses again once
    // it holds none, because the source is asked on every call.
    source->machine = 5;
    const uint64_t id = Ok((*gen)->NextID()).value();
    EXPECT_EQ(algorithm == kAlgorithmCentisecond ? id & 0xffff : (id >> 12) & 0x3ff, 5u);
    source->machine.reset();
    EXPECT_FALSE((*gen)->NextID().has_value());
  }
}

// A source whose number is held during a fixed stretch of the monotonic clock.
class LeasedSource final : public MachineIdSource {
 public:
  Result<MachineIdLease> MachineID() override { return lease; }
  // Returned unchanged on every call; the test sets it after the generator is built.
  MachineIdLease lease;
};

TEST(IDGeneratorTest, AnIdIsHandedOutOnlyWhenItsUnitAndOneEitherSideLieInsideTheLease) {
  struct Case {
    const char* name;
    Algorithm algorithm;
    // The lease, relative to the monotonic time at which the clock is read for the id: layout 0
    // reads it 4 ms into a 10-ms unit, layout 1 0.4 ms into a millisecond.
    nanoseconds from, until;
    // The reading thread stalls this long right after it read the clock for the id.
    nanoseconds stall;
    bool handed_out;
  };
  // Layout 0 reads the clock 4 ms into unit 1234, so the unit spans -4 to +6 ms and one unit on
  // each side spans -14 to +16 ms; a lease from -13 ms, or one ending at +15 ms, misses part of
  // that span. Layout 1 reads 0.4 ms in, so its span is -1.4 to +1.6 ms. A lease that starts at +1
  // s misses the read itself, even though the 5 s stall moves the clock inside it.
  const Case cases[] = {
      {"layout 0: the unit and one unit either side inside", kAlgorithmCentisecond, -14ms, 16ms, 0s,
       true},
      {"layout 0: the lease begins in the unit before", kAlgorithmCentisecond, -13ms, 1s, 0s,
       false},
      {"layout 0: the lease begins in the id's unit", kAlgorithmCentisecond, -2ms, 1s, 0s, false},
      {"layout 0: the lease ends in the unit after", kAlgorithmCentisecond, -1s, 15ms, 0s, false},
      {"layout 0: the lease ends in the id's unit", kAlgorithmCentisecond, -1s, 3ms, 0s, false},
      {"layout 0: the lease began while the thread stalled", kAlgorithmCentisecond, 1s, 10s, 5s,
       false},
      {"layout 0: the lease covers the stall", kAlgorithmCentisecond, -1s, 10s, 5s, true},
      {"layout 1: the unit and one unit either side inside", kAlgorithmMillisecond, -1400us, 1600us,
       0s, true},
      {"layout 1: the lease begins in the unit before", kAlgorithmMillisecond, -1300us, 1s, 0s,
       false},
      {"layout 1: the lease begins in the id's unit", kAlgorithmMillisecond, -300us, 1s, 0s, false},
      {"layout 1: the lease ends in the unit after", kAlgorithmMillisecond, -1s, 1500us, 0s, false},
      {"layout 1: the lease began while the thread stalled", kAlgorithmMillisecond, 1s, 10s, 5s,
       false},
      {"layout 1: the lease covers the stall", kAlgorithmMillisecond, -1s, 10s, 5s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    const bool layout0 = c.algorithm == kAlgorithmCentisecond;
    // Layout 0: 12.344 s after its start, unit 1234; layout 1: 1000.4 ms after its epoch.
    const int64_t start = layout0 ? 1'695'619'200 : 1'699'999'999'000;
    // Layout 0 is 12'344 ms after a start given in seconds. Layout 1 is 400 µs past
    // 1'700'000'000'000 ms, which is 1000.4 ms after its epoch.
    m.SetWall(layout0 ? UnixMs(start * 1000 + 12'344) : UnixMs(1'700'000'000'000) + 400us);
    auto source = std::make_shared<LeasedSource>();
    auto gen = NewIDGeneratorWithSource(
        {.algorithm = c.algorithm, .machine_id = 0, .start_timestamp = start}, m.Env(), source);
    ASSERT_TRUE(gen.has_value()) << gen.error().message();
    // The lease is relative to the monotonic time NextID will read. mono_step is 0, so the clock
    // stays at m.mono until that read.
    source->lease = {.number = 9, .from = m.mono + c.from, .until = m.mono + c.until};
    // Set after construction, so only the clock read made for the id is followed by the stall.
    m.stall_after_read = c.stall;

    Result<UUID> id = (*gen)->NextID();
    if (!c.handed_out) {
      EXPECT_FALSE(id.has_value()) << "id handed out: " << id->value();
      // Stops before error() is read on a result that holds a value.
      if (id) continue;
      EXPECT_TRUE(Is(id.error(), kNoMachineId)) << id.error().message();
      EXPECT_EQ(id.error().message(),
                "no id handed out, no uuid machine id in use: uuid machine id 9 is not held from "
                "one time unit before the id's time unit to one after it");
      continue;
    }
    EXPECT_TRUE(id.has_value()) << id.error().message();
    if (!id) continue;
    // Stamped with the time read before any stall.
    if (layout0) {
      EXPECT_EQ(Decode0(*id), (Fields0{1234, 0, 9}));
    } else {
      EXPECT_EQ(Decode1(*id), (Fields1{1000, 9, 0}));
    }
  }
}

}  // namespace
}  // namespace portix::uuid
