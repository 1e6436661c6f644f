/*
 * Builds 64-bit ids from a time count, a per-unit sequence and a machine number, in one of two bit
 * layouts chosen through a table keyed by Algorithm. NewIDGenerator and NewIDGeneratorWithSource
 * look up the layout's constructor. That constructor fixes the clock's start and either a machine
 * number (configured, or derived from the host's first usable IPv4 address) or a MachineIdSource.
 * Each generator serializes NextID under its own mutex; with a source, every call fetches a lease
 * and refuses the id unless its time unit lies well inside that lease. All clock, sleep and
 * interface access goes through Environment, which System() binds to the real system.
 */
#include "pkg/uuid/uuid.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace portix::uuid {

const Error kNotSupportAlgorithm = Error::New("not support algorithm");
const Error kCantParseIP = Error::New("can't parse ip address");
const Error kNoMachineId = Error::New("no id handed out, no uuid machine id in use");

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];  // 2^64 needs 13 base-36 digits
  char* end = buf + sizeof(buf);
  char* p = end;
  uint64_t v = value_;
  // Digits are written from the end of the buffer backwards, lowest first, and the do-while emits
  // "0" for a zero value. Example: 71 gives 'z' (71 % 36 = 35), then '1', so "1z".
  do {
    *--p = kDigits[v % 36];
    v /= 36;
  } while (v != 0);
  return std::string(p, end);
}

namespace {

using namespace std::chrono;

// Lists every interface the system names, then fills flags and addresses from getifaddrs; entries
// whose names are absent from the first list are dropped. If getifaddrs fails, the named
// interfaces are still returned, each down and marked addrs_failed; only a failing if_nameindex
// yields nullopt.
std::optional<std::vector<NetInterface>> SystemInterfaces() {
  // Interfaces in index order, as the system numbers them.
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return std::nullopt;
  std::vector<NetInterface> out;
  // Maps a name to its position in out, so that getifaddrs entries, which come one per address,
  // find their interface; emplace keeps the first index if a name repeats.
  std::map<std::string, size_t, std::less<>> by_name;
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    by_name.emplace(n->if_name, out.size());
    NetInterface iface;
    iface.name = n->if_name;
    iface.up = false;
    out.push_back(std::move(iface));
  }
  if_freenameindex(names);

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    for (NetInterface& i : out) i.addrs_failed = true;
    return out;
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = by_name.find(std::string_view(a->ifa_name));
    if (it == by_name.end()) continue;
    NetInterface& iface = out[it->second];
    // Every entry of the interface overwrites these flags, so the last entry seen decides them.
    iface.up = (a->ifa_flags & IFF_UP) != 0;
    iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    InterfaceAddr addr;
    addr.has_netmask = a->ifa_netmask != nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      // Only the raw network-order address bytes are kept; port and scope fields of the sockaddr
      // are dropped.
      addr.ip.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      addr.ip.assign(b, b + 16);
    } else {
      continue;  // link-layer entries carry only the flags
    }
    iface.addrs.push_back(std::move(addr));
  }
  freeifaddrs(list);
  return out;
}

// True only for the 16-byte ::ffff:a.b.c.d form, which carries an IPv4 address in its last four
// bytes.
bool IsV4Mapped(const std::vector<uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopbackIP(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (IsV4Mapped(ip)) return ip[12] == 127;
  if (ip.size() == 16) {
    for (int i = 0; i < 15; ++i) {
      if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
  }
  return false;
}

// Fails, with an error that Is() kNoMachineId, unless the id's time unit [from, to), with one
// unit to spare at each end, lies inside the lease: another instance that held or holds the
// number stamps none of its ids with this unit.
Error OutsideLease(const MachineIdLease& lease, steady_clock::time_point from,
                   steady_clock::time_point to, nanoseconds unit) {
  // Example with 10-ms units: a unit spanning [100 ms, 110 ms) on the monotonic clock passes only
  // if lease.from <= 90 ms and lease.until >= 120 ms.
  if (from - unit >= lease.from && to + unit <= lease.until) return {};
  return Errorf(
      "{}: uuid machine id {} is not held from one time unit before the id's time unit to one "
      "after it",
      kNoMachineId, lease.number);
}

// Ends the process; last_unit_ never decreases, so every later NextID would fail the same check.
[[noreturn]] void TimeFieldExhausted() {
  std::fputs("uuid: the id time field is exhausted; no further id can be made\n", stderr);
  std::abort();
}

// Layout 0: 39-bit time in 10-ms units since the start instant, 8-bit sequence, 16-bit machine.
class centisecondGenerator final : public IDGenerator {
 public:
  static constexpr int64_t kUnitNs = 10'000'000;
  // 39 time bits over 8 sequence and 16 machine bits fill 63 bits, so the id's top bit stays
  // clear.
  static constexpr uint64_t kTimeLimit = uint64_t{1} << 39;

  centisecondGenerator(uint16_t machine, int64_t start_units, Environment env,
                       std::shared_ptr<MachineIdSource> source)
      : machine_(machine),
        start_units_(start_units),
        env_(std::move(env)),
        source_(std::move(source)) {}

  Result<UUID> NextID() override {
    std::lock_guard lock(mu_);
    // May be lower than last_unit_ if the wall clock stepped back; ids then keep counting in
    // last_unit_ until the clock catches up.
    const int64_t current = CurrentUnit();
    if (current > last_unit_) {
      last_unit_ = current;
      sequence_ = 0;
    } else {
      // Allows 256 ids per unit (sequence 0..255); the 8-bit cast wraps 255 to 0.
      sequence_ = static_cast<uint8_t>(sequence_ + 1);
      if (sequence_ == 0) {
        // The unit is used up: take the next one and wait until it begins.
        ++last_unit_;
        int64_t now_ns = NowNs();
        // Time until last_unit_ begins, taking now_ns to lie in unit `current`. Example: current
        // 500, last_unit_ now 501, now_ns 3 ms into its unit: pause = 10 - 3 = 7 ms. Had the clock
        // stepped back so current is 498, pause = 30 - 3 = 27 ms.
        nanoseconds pause((last_unit_ - current) * kUnitNs - (now_ns % kUnitNs));
        if (pause > nanoseconds::zero()) env_.sleep(pause);
      }
    }
    // Checked after any step forward, so the time field never needs more than 39 bits.
    if (last_unit_ < 0 || static_cast<uint64_t>(last_unit_) >= kTimeLimit) TimeFieldExhausted();
    if (source_) {
      Result<MachineIdLease> lease = source_->MachineID();
      if (!lease) return Fail(lease.error());
      if (Error err = UnitOutside(*lease)) return Fail(err);
      // The id carries the number of the lease just checked, not the one given at construction.
      machine_ = lease->number;
    }
    // Example: unit 1000, sequence 3, machine 775 give (1000 << 24) | (3 << 16) | 775.
    return UUID(static_cast<uint64_t>(last_unit_) << 24 | uint64_t{sequence_} << 16 | machine_);
  }

 private:
  // Fails unless the unit `last_unit_`, placed on the monotonic clock, lies inside the lease (see
  // OutsideLease). The placement holds whatever time passed since the wall clock was read for
  // the id: the monotonic clock is read between two reads of the wall clock, so a stall between
  // these reads can only widen the unit's span.
  Error UnitOutside(const MachineIdLease& lease) const {
    const int64_t wall_before = NowNs();
    const steady_clock::time_point mono = env_.steady_now();
    const int64_t wall_after = NowNs();
    // Wall-clock start of the id's unit, in nanoseconds since 1970.
    const int64_t begin_ns = (start_units_ + last_unit_) * kUnitNs;
    return OutsideLease(lease, mono + nanoseconds(begin_ns - wall_after),
                        mono + nanoseconds(begin_ns + kUnitNs - wall_before), nanoseconds(kUnitNs));
  }

  // Reads the wall clock, not the monotonic one, so a clock step moves the time field.
  int64_t NowNs() const {
    return duration_cast<nanoseconds>(env_.now().time_since_epoch()).count();
  }
  int64_t CurrentUnit() const { return NowNs() / kUnitNs - start_units_; }

  uint16_t machine_;  // guarded by mu_
  const int64_t start_units_;
  const Environment env_;
  const std::shared_ptr<MachineIdSource> source_;
  std::mutex mu_;
  int64_t last_unit_ = 0;
  uint8_t sequence_ = 255;  // as if unit 0 were used up: no id carries time 0
};

// The process-wide epoch of layout 1, in milliseconds since 1970.
std::atomic<int64_t> g_epoch_ms{1288834974657};

// Layout 1: 42-bit milliseconds since the epoch (monotonic), 10-bit machine, 12-bit sequence.
class millisecondGenerator final : public IDGenerator {
 public:
  millisecondGenerator(uint16_t machine, steady_clock::time_point epoch, Environment env,
                       std::shared_ptr<MachineIdSource> source)
      : machine_(machine), epoch_(epoch), env_(std::move(env)), source_(std::move(source)) {}

  Result<UUID> NextID() override {
    std::lock_guard lock(mu_);
    int64_t now = Elapsed();
    // Only an exact repeat of the last millisecond advances the sequence; any other reading
    // restarts it at 0.
    if (now == last_ms_) {
      sequence_ = (sequence_ + 1) & 0xfff;
      // Allows 4096 ids per millisecond; the 4097th busy-waits, without sleeping, until the
      // monotonic clock reaches the next millisecond.
      if (sequence_ == 0) {
        while (now <= last_ms_) now = Elapsed();
      }
    } else {
      sequence_ = 0;
    }
    last_ms_ = now;
    if (source_) {
      Result<MachineIdLease> lease = source_->MachineID();
      if (!lease) return Fail(lease.error());
      // The millisecond on the monotonic clock, as the time field counts it.
      const steady_clock::time_point from = epoch_ + milliseconds(now);
      if (Error err = OutsideLease(*lease, from, from + milliseconds(1), milliseconds(1))) {
        return Fail(err);
      }
      machine_ = lease->number;
    }
    // Time above bit 22, machine in bits 12..21, sequence in bits 0..11; the constructor limits a
    // configured or derived machine to 0..1023 so it fits its 10 bits.
    return UUID(static_cast<uint64_t>(now) << 22 | uint64_t{machine_} << 12 | sequence_);
  }

 private:
  int64_t Elapsed() const {
    // Counts on the monotonic clock from the epoch placed at construction, so wall-clock steps
    // afterwards do not move the time field.
    return duration_cast<milliseconds>(env_.steady_now() - epoch_).count();
  }

  uint16_t machine_;  // guarded by mu_
  const steady_clock::time_point epoch_;
  const Environment env_;
  const std::shared_ptr<MachineIdSource> source_;
  std::mutex mu_;
  // With these starting values, a first id made in millisecond 0 gets sequence 1.
  int64_t last_ms_ = 0;
  uint32_t sequence_ = 0;
};

// A constructor of a layout: the machine id comes from the source when there is one, else it is
// the configured one (0: derived from the host's address).
using Constructor = Result<std::shared_ptr<IDGenerator>> (*)(Algorithm, uint16_t, int64_t,
                                                             const Environment&,
                                                             std::shared_ptr<MachineIdSource>);

Result<std::shared_ptr<IDGenerator>> newCentisecondGenerator(
    Algorithm, uint16_t machine, int64_t start_timestamp, const Environment& env,
    std::shared_ptr<MachineIdSource> source) {
  // With a source, each lease supplies the machine number, so only the sourceless case derives one
  // now; a host without a usable address fails here with kCantParseIP.
  if (machine == 0 && source == nullptr) {
    Result<uint16_t> derived = genMachineIDByIP(env);
    if (!derived) return Fail(derived.error());
    machine = *derived;
  }
  // Start instant and present as 10-ms units since 1970.
  const int64_t start_units = start_timestamp * 100;
  const int64_t now_units = duration_cast<nanoseconds>(env.now().time_since_epoch()).count() /
                            centisecondGenerator::kUnitNs;
  // A start in the future would make CurrentUnit negative.
  if (start_units > now_units) {
    return Fail(Error::New("the start of the id clock lies in the future"));
  }
  return std::make_shared<centisecondGenerator>(machine, start_units, env, std::move(source));
}

Result<std::shared_ptr<IDGenerator>> newMillisecondGenerator(
    Algorithm, uint16_t machine, int64_t start_timestamp, const Environment& env,
    std::shared_ptr<MachineIdSource> source) {
  // Changes the epoch for every millisecond generator built afterwards in the process; zero or a
  // negative value keeps the current epoch.
  if (start_timestamp > 0) g_epoch_ms.store(start_timestamp);
  if (machine == 0 && source == nullptr) {
    Result<uint16_t> derived = genMachineIDByIP(env);
    if (!derived) return Fail(derived.error());
    // The remainder keeps a derived number in 0..1022; last bytes 5.1 give 1281 % 1023 = 258.
    machine = *derived % 1023;
  }
  constexpr uint16_t kNodeMax = 1023;
  if (machine > kNodeMax) {
    return Fail(Error::New(fmt::format("Node number must be between 0 and {}", kNodeMax)));
  }
  system_clock::time_point epoch_wall{milliseconds(g_epoch_ms.load())};
  // Places the wall-clock epoch on the monotonic clock once, by subtracting the wall time already
  // elapsed since it from the current monotonic reading.
  steady_clock::time_point epoch = env.steady_now() - (env.now() - epoch_wall);
  return std::make_shared<millisecondGenerator>(machine, epoch, env, std::move(source));
}

const std::map<Algorithm, Constructor>& Constructors() {
  // Built once on first use; initializing a function-local static is thread-safe.
  static const std::map<Algorithm, Constructor> table{
      {kAlgorithmCentisecond, &newCentisecondGenerator},
      {kAlgorithmMillisecond, &newMillisecondGenerator},
  };
  return table;
}

}  // namespace

Environment Environment::System() {
  return Environment{
      .now = [] { return system_clock::now(); },
      .steady_now = [] { return steady_clock::now(); },
      .sleep = [](nanoseconds d) { std::this_thread::sleep_for(d); },
      .interfaces = &SystemInterfaces,
  };
}

// Keeps addresses that have a netmask and are not loopback, from interfaces that are up, not
// loopback and whose address listing did not fail. Only IPv4 is kept, as 4 bytes or mapped into
// 16, in interface-listing order.
std::vector<std::vector<uint8_t>> AllIpAddress(const Environment& env) {
  std::vector<std::vector<uint8_t>> out;
  std::optional<std::vector<NetInterface>> ifaces = env.interfaces();
  // A failed listing yields no addresses, which genMachineIDByIP reports as kCantParseIP.
  if (!ifaces) return out;
  for (const NetInterface& iface : *ifaces) {
    if (!iface.up || iface.loopback || iface.addrs_failed) continue;
    for (const InterfaceAddr& a : iface.addrs) {
      if (!a.has_netmask || IsLoopbackIP(a.ip)) continue;
      if (a.ip.size() == 4 || IsV4Mapped(a.ip)) out.push_back(a.ip);
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> AllIpAddress() { return AllIpAddress(Environment::System()); }

Result<uint16_t> genMachineIDByIP(const Environment& env) {
  std::vector<std::vector<uint8_t>> ips = AllIpAddress(env);
  if (ips.empty()) return Fail(kCantParseIP);
  const std::vector<uint8_t>& ip = ips.front();
  return static_cast<uint16_t>(ip[ip.size() - 2] << 8 | ip[ip.size() - 1]);
}

// Any algorithm other than millisecond, unsupported ones included, reports the 10-ms unit.
nanoseconds IdTimeUnit(Algorithm algorithm) {
  return algorithm == kAlgorithmMillisecond ? nanoseconds(milliseconds(1))
                                            : nanoseconds(centisecondGenerator::kUnitNs);
}

Result<std::shared_ptr<IDGenerator>> NewIDGenerator(const Config& cfg, Environment env) {
  const auto& table = Constructors();
  auto it = table.find(cfg.algorithm);
  if (it == table.end()) return Fail(kNotSupportAlgorithm);
  // Passes no source, so the configured machine id, or one derived from the host address when it
  // is 0, fixes the machine number.
  return it->second(cfg.algorithm, cfg.machine_id, cfg.start_timestamp, env, nullptr);
}

Result<std::shared_ptr<IDGenerator>> NewIDGeneratorWithSource(
    const Config& cfg, Environment env, std::shared_ptr<MachineIdSource> source) {
  const auto& table = Constructors();
  auto it = table.find(cfg.algorithm);
  if (it == table.end()) return Fail(kNotSupportAlgorithm);
  // With a non-null source, machine 0 skips derivation and every id takes its machine number from
  // the source's lease.
  return it->second(cfg.algorithm, 0, cfg.start_timestamp, env, std::move(source));
}

Result<std::shared_ptr<IDGenerator>> NewIDGenerator(const Config& cfg) {
  return NewIDGenerator(cfg, Environment::System());
}

}  // namespace portix::uuid
