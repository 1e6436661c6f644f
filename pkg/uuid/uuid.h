#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/conf/describe.h"

namespace portix::uuid {

// A 64-bit time-ordered id. Stored record ids are its base-36 text.
class UUID {
 public:
  constexpr UUID() = default;
  constexpr explicit UUID(uint64_t v) : value_(v) {}
  constexpr uint64_t value() const { return value_; }
  // Base 36 with digits 0-9 and a-z, no leading zeros ("0" for the id 0).
  std::string String() const;
  friend constexpr auto operator<=>(UUID, UUID) = default;

 private:
  uint64_t value_ = 0;
};

// The id layout: 0 = 10-ms units (39-bit time, 8-bit sequence, 16-bit machine id),
// 1 = milliseconds (42-bit time, 10-bit machine id, 12-bit sequence).
using Algorithm = uint8_t;
inline constexpr Algorithm kAlgorithmCentisecond = 0;
inline constexpr Algorithm kAlgorithmMillisecond = 1;

// Settings of the id generator (section `uuid`).
struct Config {
  Algorithm algorithm = 0;
  // 0 derives the machine id from the host's first IPv4 address.
  uint16_t machine_id = 0;
  // Start of the id clock: seconds since 1970 for layout 0, milliseconds for layout 1.
  int64_t start_timestamp = 1695619200;
};

template <class V>
void Describe(V& v, Config& c) {
  v(conf::FieldInfo{.field = "Algorithm", .key = "algorithm", .def = "0", .usage = "算法"},
    c.algorithm);
  v(
      conf::FieldInfo{
          .field = "MachineID", .key = "machine_id", .usage = "机器ID，不设置将通过ip生成"},
      c.machine_id);
  v(conf::FieldInfo{.field = "StartTimestamp",
                    .key = "start_timestamp",
                    .def = "1695619200",
                    .usage = "开始时间戳"},
    c.start_timestamp);
}

// Hands out process-unique ids; NextID is safe from any number of threads. It fails, at once,
// only when the generator holds no machine id to hand ids out under (an error that Is()
// kNoMachineId, see machine_claim.h); a generator with a configured machine id never fails.
// Under a machine id that is held for a while only (MachineIdSource), an id is handed out only
// when its own time unit, with one unit to spare at each end, lies inside that while, however
// long the thread stalled between reading the clock and asking for the machine id.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  virtual Result<UUID> NextID() = 0;
};

extern const Error kNotSupportAlgorithm;  // "not support algorithm"
extern const Error kCantParseIP;          // "can't parse ip address"
// "no id handed out, no uuid machine id in use"; the failures of NextID wrap it with the reason.
extern const Error kNoMachineId;

// One address of a network interface, as the system lists it.
struct InterfaceAddr {
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  bool has_netmask = true;  // an interface address (with a mask), not another kind of address
};
struct NetInterface {
  std::string name;
  bool up = true;
  bool loopback = false;
  // Listing this interface's addresses failed: the interface is skipped.
  bool addrs_failed = false;
  std::vector<InterfaceAddr> addrs;
};

// The machine facts the generators read; tests replace them.
struct Environment {
  // Wall clock (layout 0's time and layout 1's epoch).
  std::function<std::chrono::system_clock::time_point()> now;
  // Monotonic clock (layout 1's elapsed time).
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Sleeps until a later unit begins (layout 0's full units).
  std::function<void(std::chrono::nanoseconds)> sleep;
  // The network interfaces in system order, or nullopt when they cannot be listed.
  std::function<std::optional<std::vector<NetInterface>>()> interfaces;

  // The real clocks, sleep and interface listing of this host.
  static Environment System();
};

// The host's IPv4 addresses (4 bytes, or 16 bytes for an IPv4-mapped address, as listed) of the
// interfaces that are up and not loopback; empty when nothing qualifies or listing fails.
std::vector<std::vector<uint8_t>> AllIpAddress();
std::vector<std::vector<uint8_t>> AllIpAddress(const Environment& env);

// The low 16 bits of the first qualifying address (c*256+d for a.b.c.d).
Result<uint16_t> genMachineIDByIP(const Environment& env);

// The generator of `cfg`'s layout: picks the layout by `algorithm`. (The container registers the
// overload of machine_claim.h, which claims the machine id in Redis.)
Result<std::shared_ptr<IDGenerator>> NewIDGenerator(const Config& cfg);
Result<std::shared_ptr<IDGenerator>> NewIDGenerator(const Config& cfg, Environment env);

// The length of one time unit of the layout's ids: 10 ms for layout 0, 1 ms for layout 1.
std::chrono::nanoseconds IdTimeUnit(Algorithm algorithm);

// A machine id that this instance holds, and the stretch of the monotonic clock during which no
// other instance hands out ids under it.
struct MachineIdLease {
  uint16_t number = 0;
  std::chrono::steady_clock::time_point from;
  std::chrono::steady_clock::time_point until;
};

// Where a generator takes its machine id from for every id, when it is not fixed: the number
// this instance holds, in the layout's range, with its lease, or an error (wrapping kNoMachineId)
// while it holds none. Answers at once, never waiting for another process.
class MachineIdSource {
 public:
  virtual ~MachineIdSource() = default;
  virtual Result<MachineIdLease> MachineID() = 0;
};

// The generator of `cfg`'s layout whose machine id comes from `source` (cfg.machine_id is not
// read). Fails as NewIDGenerator does for the algorithm and the start of the id clock.
Result<std::shared_ptr<IDGenerator>> NewIDGeneratorWithSource(
    const Config& cfg, Environment env, std::shared_ptr<MachineIdSource> source);

}  // namespace portix::uuid
