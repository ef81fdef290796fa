/*
 * Builds a 16-byte machine identifier from the network address, first disk and processor brand,
 * and obtains a separate identity from a loadable library. MachineIdentifier elects one process
 * through a shared memory block; that process gathers the sources and runs Compute, which either
 * reuses the identifier in the profile file or derives a new one, while the others wait for the
 * published bytes. The library identity is looked up in memory, then in the registry, and only
 * then fetched from the library and saved for later runs.
 */
#include "skelda/device_id.h"

#include <cpuid.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/hash.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "skelda/utils/ini_file.h"

namespace KVMacID {

namespace fs = std::filesystem;
using base::ReadWholeFile;

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Orvenic\\Tavrins";

// Trims line ends, blanks and zero bytes. An unreadable file gives the same empty text as a blank
// one, so callers treat both as "no value".
std::string ReadSysText(const fs::path& p) {
  auto t = ReadWholeFile(p);
  if (!t) return {};
  std::string s = *t;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\0')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

std::optional<std::array<uint8_t, 6>> ParseMac(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  unsigned v[6];
  // The length test matters because "%2x" also takes single digits and sscanf ignores trailing
  // text: a longer hardware address would otherwise pass on its first six octets.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6 ||
      text.size() != 17)
    return std::nullopt;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return mac;
}

bool IsZero(const std::array<uint8_t, 6>& mac) {
  return std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; });
}

std::string HexLower(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

std::string Md5Hex(std::string_view s) { return base::HashHex(base::HashKind::kMd5, s); }

std::array<uint8_t, 16> Md5Bytes(std::string_view s) {
  std::string hex = Md5Hex(s);
  std::array<uint8_t, 16> out{};
  // Two hex digits make one byte, so "0aff" starts the result with 0x0a, 0xff. Bytes beyond a
  // short text stay zero.
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

}  // namespace

// Takes the first adapter with a readable address in index order, then lets a wired one of
// strictly better rank replace it. With wireless at index 2 (rank 1), a virtual Ethernet device at
// 3 (rank 2) changes nothing, but a PCI Ethernet card at 4 (rank 0) takes over. Wireless can win
// only by coming first.
std::array<uint8_t, 6> ReadMacAddress(const fs::path& net_root) {
  struct Adapter {
    int index;
    std::string name;
  };
  std::vector<Adapter> adapters;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(net_root, ec)) {
    std::string idx = ReadSysText(e.path() / "ifindex");
    int i = 0;
    // Text that is not a number makes stoi throw; the index then stays 0 and the adapter sorts to
    // the front.
    try {
      i = idx.empty() ? 0 : std::stoi(idx);
    } catch (...) {
    }
    adapters.push_back({i, e.path().filename().string()});
  }
  // Directory order is unspecified, so sorting, with the name as tie-breaker, keeps the choice the
  // same from run to run.
  std::sort(adapters.begin(), adapters.end(),
            [](const Adapter& a, const Adapter& b) { return a.index != b.index ? a.index < b.index : a.name < b.name; });

  bool have = false;
  int chosen_rank = 3;
  std::array<uint8_t, 6> chosen{};
  for (const auto& a : adapters) {
    fs::path dir = net_root / a.name;
    std::string type_text = ReadSysText(dir / "type");
    int arphrd = type_text.empty() ? -1 : std::atoi(type_text.c_str());
    if (arphrd == 772) continue;  // loopback: not a network adapter
    auto mac = ParseMac(ReadSysText(dir / "address"));
    if (!mac) continue;
    bool wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    bool pci = false;
    // The resolved link shows the bus the device hangs on, so a USB adapter behind a PCI
    // controller counts as PCI too. Virtual adapters without a device link fail to resolve and
    // stay non-PCI.
    auto dev = fs::canonical(dir / "device", ec);
    if (!ec) pci = dev.string().find("/pci") != std::string::npos;
    int rank = 3;
    if (arphrd == 1 && wireless)
      rank = 1;
    else if (arphrd == 1)
      rank = pci ? 0 : 2;
    bool eth_or_ppp = (arphrd == 1 && !wireless) || arphrd == 512;
    if (!have) {
      have = true;
      chosen = *mac;
      chosen_rank = rank;
    } else if (eth_or_ppp && rank < chosen_rank) {
      chosen = *mac;
      chosen_rank = rank;
    }
  }
  // With no usable address, or an all-zero one chosen, the fixed address stands in, so Compute
  // gets six bytes in every case.
  if (!have || IsZero(chosen)) return kFallbackMac;
  return chosen;
}

std::optional<DiskIdentity> ReadFirstDisk(const fs::path& block_root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(block_root, ec)) names.push_back(e.path().filename().string());
  // Sorted so that "first" does not depend on directory order: "nvme0n1" comes before "sda".
  std::sort(names.begin(), names.end());
  static const char* skip[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};
  for (const auto& n : names) {
    // rfind with position 0 is a prefix test, so "dm-" skips "dm-0" and "dm-1".
    if (std::any_of(std::begin(skip), std::end(skip), [&](const char* p) { return n.rfind(p, 0) == 0; })) continue;
    fs::path dev = block_root / n / "device";
    DiskIdentity d;
    d.model = ReadSysText(dev / "model");
    // A device without a model is passed over, whereas a missing serial or firmware text still
    // leaves the disk usable.
    if (d.model.empty()) continue;
    d.serial = ReadSysText(dev / "serial");
    if (d.serial.empty()) {
      // SCSI unit serial number page: 4 header bytes, then the text.
      auto pg = ReadWholeFile(dev / "vpd_pg80");
      if (pg && pg->size() > 4) {
        std::string s = pg->substr(4);
        s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
        while (!s.empty() && s.back() == ' ') s.pop_back();
        size_t b = s.find_first_not_of(' ');
        d.serial = b == std::string::npos ? "" : s.substr(b);
      }
    }
    d.firmware = ReadSysText(dev / "firmware_rev");
    // NVMe disks expose firmware_rev, SCSI ones rev.
    if (d.firmware.empty()) d.firmware = ReadSysText(dev / "rev");
    return d;
  }
  return std::nullopt;
}

std::string ReadCpuBrand() {
  unsigned a, b, c, d;
  // The first extended leaf reports the highest one supported; the brand text needs 0x80000002 to
  // 0x80000004.
  if (!__get_cpuid(0x80000000, &a, &b, &c, &d) || a < 0x80000004) return {};
  // Three leaves of 16 bytes fill 48 characters, the second covering 16 to 31; the extra zero byte
  // ends the text even when all are used.
  char brand[49] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    __get_cpuid(0x80000002 + leaf, &a, &b, &c, &d);
    std::memcpy(brand + leaf * 16, &a, 4);
    std::memcpy(brand + leaf * 16 + 4, &b, 4);
    std::memcpy(brand + leaf * 16 + 8, &c, 4);
    std::memcpy(brand + leaf * 16 + 12, &d, 4);
  }
  return std::string(brand);  // up to the terminating zero
}

MachineSources ReadMachineSources() {
  MachineSources s;
  s.mac = ReadMacAddress();
  s.disk = ReadFirstDisk();
  s.cpu_brand = ReadCpuBrand();
  return s;
}

fs::path CSeqIDGenerator::DefaultProfilePath() {
  auto roaming = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  if (roaming.empty()) return {};
  auto dir = roaming / "Orvenic" / "skelda";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // This test decides, not the error code of the creation, so a plain file under that name also
  // gives an empty path.
  if (!fs::is_directory(dir, ec)) return {};
  return dir / "GlobalMgr.db";
}

// Hashes each source separately to compare it with the profile, and returns the stored identifier
// if enough still matches. Otherwise it hashes the joined raw texts and rewrites the profile, so
// the new identifier becomes the one later runs compare against.
std::array<uint8_t, 16> CSeqIDGenerator::Compute(const MachineSources& src, const fs::path& profile) {
  std::string mac_text = HexLower(src.mac.data(), 6);
  std::string mac_hash = Md5Hex(mac_text);
  std::string disk_text, disk_hash, cpu_hash;
  if (src.disk) {
    disk_text = src.disk->serial + src.disk->model + src.disk->firmware;
    disk_hash = Md5Hex(disk_text);
  }
  if (!src.cpu_brand.empty()) cpu_hash = Md5Hex(src.cpu_brand);

  bool add_cpu = false;
  std::error_code ec;
  if (!profile.empty() && fs::exists(profile, ec)) {
    auto text = ReadWholeFile(profile);
    auto doc = skelda::utils::IniDocument::Parse(text.value_or(""));
    // 32 characters is the length of an MD5 in hex; anything longer is cut.
    auto get = [&](const char* key) { return doc.Get("Profile", key).value_or("").substr(0, 32); };
    std::string c1 = get("config1"), c2 = get("config2"), c3 = get("config3"), c4 = get("config4");
    int c5 = 0;
    try {
      auto v = doc.Get("Profile", "config5");
      c5 = v && !v->empty() ? std::stoi(*v) : 0;
    } catch (...) {
      c5 = 0;
    }
    // The processor must match, plus either the network address or the disk, so replacing just one
    // of those two keeps the identifier. Two empty disk hashes also compare equal.
    bool m = platform::EqualsIgnoreCase(c4, cpu_hash) && (c2 == mac_hash || c3 == disk_hash);
    if (c1.size() == 32) {
      std::array<uint8_t, 16> id{};
      if (m) {
        for (size_t i = 0; i < 16; ++i) {
          unsigned v = 0;
          // sscanf accepts one digit or a leading blank, so both characters are checked as well.
          // The size test above keeps 2 * i + 1 within the text.
          if (std::sscanf(c1.c_str() + 2 * i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(c1[2 * i])) ||
              !std::isxdigit(static_cast<unsigned char>(c1[2 * i + 1])))
            m = false;
          id[i] = static_cast<uint8_t>(v);
        }
      }
      int stored = !c2.empty() + !c3.empty() + !c4.empty();
      int current = 1 + (src.disk ? 1 : 0) + (src.cpu_brand.empty() ? 0 : 1);
      if (c5 != 0 || src.cpu_brand.empty() || (!c2.empty() && !c3.empty()) || current == 3 || current < stored) {
        // Reuse also requires that no source has been gained: a profile holding address and
        // processor (2) is recomputed once a disk appears (3).
        if (m && stored >= current) return id;
      } else {
        // Reached when config5 is zero or unreadable, config2 or config3 is empty, and only
        // address and processor are present now. The processor brand then joins the hash input to
        // make up for the absent disk.
        add_cpu = true;
      }
    }
  }

  // The order and the exact texts determine the identifier; changing either gives machines without
  // a matching profile a different one.
  std::string source = mac_text + disk_text + (add_cpu ? src.cpu_brand : "");
  auto id = Md5Bytes(source);
  if (!profile.empty()) {
    // Writing config5=1 makes the next run take the comparing branch, so an identifier that
    // included the processor brand is kept and not derived again without it.
    std::string body = "[Profile]\r\nconfig1=" + HexLower(id.data(), 16) + "\r\nconfig2=" + mac_hash +
                       "\r\nconfig3=" + disk_hash + "\r\nconfig4=" + cpu_hash + "\r\nconfig5=1\r\n";
    skelda::utils::WriteTextFileAtomic(profile, body);
  }
  return id;
}

// ---- shared block ----

namespace {

// Lives in memory shared between processes, so size and field order are a contract among them. All
// zero bytes mean "not computed", which is what freshly sized memory contains.
struct SharedBlock {
  int32_t state;  // 0 not computed, 255 being computed, 1 ready
  int32_t owner;  // pid of the computing process, so waiters outlive a crash
  uint8_t pad[8];
  uint8_t id[16];
};
static_assert(sizeof(SharedBlock) == 32);

int OpenLock(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  // Close-on-exec keeps a started program from inheriting the descriptor and with it the lock.
  // Returns -1 on failure, which callers test for.
  return ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

std::string SharedBlockNameFor(const fs::path& prefix, const fs::path& exe) {
  // Hashing turns paths of arbitrary length into a short name without further slashes, as a shared
  // memory name needs. Another prefix or executable gets another block.
  return "/tavrins-kvguid-" + Md5Hex(prefix.string() + "|" + exe.string()).substr(0, 24);
}

std::string SharedBlockName() { return SharedBlockNameFor(platform::Prefix(), platform::CurrentModulePath()); }

std::array<uint8_t, 16> MachineIdentifier() {
  std::string name = SharedBlockName();
  fs::path locks = platform::Prefix() / "locks";
  // Like an image section, the block lives only while some process maps it: the first
  // mapper (no shared holder of the users lock) clears whatever a past boot left there.
  int init_fd = OpenLock(locks / (name.substr(1) + ".init"));
  int users_fd = OpenLock(locks / (name.substr(1) + ".users"));
  // Makes sizing, mapping, clearing and taking the users lock one step across processes; otherwise
  // a newcomer could clear a block that another has just begun to use.
  if (init_fd >= 0) ::flock(init_fd, LOCK_EX);
  int shm = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  SharedBlock* block = nullptr;
  if (shm >= 0 && ::ftruncate(shm, sizeof(SharedBlock)) == 0) {
    void* p = ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0);
    if (p != MAP_FAILED) block = static_cast<SharedBlock*>(p);
  }
  // The mapping stays valid after its descriptor is closed.
  if (shm >= 0) ::close(shm);
  if (block && users_fd >= 0) {
    // An exclusive lock is granted only when nobody holds the shared one, so success marks the
    // first user. The change to a shared lock that follows is not atomic, which the init lock
    // covers.
    if (::flock(users_fd, LOCK_EX | LOCK_NB) == 0) std::memset(block, 0, sizeof(SharedBlock));
    ::flock(users_fd, LOCK_SH);
  }
  if (init_fd >= 0) ::close(init_fd);  // releases the init lock; users_fd stays open for life

  // Without shared memory each process computes for itself, and the profile file is what keeps the
  // results alike.
  if (!block) return CSeqIDGenerator::Compute(ReadMachineSources(), CSeqIDGenerator::DefaultProfilePath());

  std::atomic_ref<int32_t> state(block->state);
  std::atomic_ref<int32_t> owner(block->owner);
  for (;;) {
    int32_t expected = 0;
    // The exchange from 0 to 255 succeeds for one process only; that one computes and the rest
    // fall through to waiting.
    if (state.compare_exchange_strong(expected, 255)) {
      owner.store(platform::CurrentProcessId());
      auto id = CSeqIDGenerator::Compute(ReadMachineSources(), CSeqIDGenerator::DefaultProfilePath());
      std::memcpy(block->id, id.data(), 16);
      // Stored last: a waiter copies the bytes only after seeing 1, so they must be complete by
      // then.
      state.store(1);
      return id;
    }
    unsigned spins = 0;
    while (state.load() == 255) {
      std::this_thread::yield();
      if (++spins % 4096 == 0) {
        int32_t pid = owner.load();
        // Signal 0 only tests whether the process exists, and ESRCH alone counts as dead, since a
        // permission error means it is running. The pid is still 0 between the claim and the owner
        // store, hence the first test.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
          int32_t busy = 255;
          // The exchange acts only if the state is still 255, so a result published meanwhile is
          // not thrown away. After the reset the outer loop elects a new process.
          state.compare_exchange_strong(busy, 0);  // the computing process died
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (state.load() == 1) {
      std::array<uint8_t, 16> id{};
      std::memcpy(id.data(), block->id, 16);
      return id;
    }
  }
}

void WriteSvid(const std::string& device_id) {
  std::string key = std::string(kProductKey) + "\\Env";
  platform::reg::SetString(platform::reg::Hive::kLocalMachine, key, "svid", device_id);
  platform::reg::SetString(platform::reg::Hive::kCurrentUser, key, "svid", device_id);
}

// ---- zorel ----

namespace {

using A1Fn = int (*)(const char*, int, const char*, const char*, const char*, char);
using BFn = int (*)(const char*, char*, int);

// init_mutex guards loading and the key, id_mutex the buffer. An empty buffer means the identity
// has not been fetched yet.
struct Zorel {
  std::mutex init_mutex;
  std::mutex id_mutex;
  void* handle = nullptr;
  bool initialised = false;
  std::string app_key;
  char buffer[70] = {};
};

Zorel& Z() {
  static auto* z = new Zorel();
  return *z;
}

// Returns 0 on success, 3 for no file, 4 for a failed load, 5 for a missing entry point and 6 when
// the library refuses the key. The caller holds init_mutex. Once a library is open, later calls
// reuse it and ignore the directory.
int LoadAndInit(Zorel& z, const fs::path& dir, const std::string& app_key) {
  fs::path base = dir.empty() ? platform::CurrentModulePath().parent_path() : dir;
  if (!z.handle) {
    fs::path file = base / "zorel.dll";
    std::error_code ec;
    if (!fs::exists(file, ec)) return 3;
    z.handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!z.handle) return 4;
  }
  auto a1 = reinterpret_cast<A1Fn>(::dlsym(z.handle, "a1"));
  if (!a1) return 5;
  if (a1(app_key.c_str(), 0, "", "", "", 0) != 0) return 6;
  z.app_key = app_key;
  z.initialised = true;
  return 0;
}

std::mutex g_cache_mutex;
std::string g_cached_z36;

}  // namespace

std::string ReadCachedZorelIdentity() {
  std::lock_guard lock(g_cache_mutex);
  // An empty result is not remembered, so a value that appears in the registry later is still
  // found.
  if (g_cached_z36.empty()) {
    auto v = platform::reg::GetString(platform::reg::Hive::kLocalMachine, kProductKey, "Z36");
    if (!v || v->empty()) v = platform::reg::GetString(platform::reg::Hive::kCurrentUser, kProductKey, "Z36");
    if (v) g_cached_z36 = *v;
  }
  return g_cached_z36;
}

std::string GetZorelIdentityFrom(const fs::path& dir, const std::string& app_key) {
  if (auto cached = ReadCachedZorelIdentity(); !cached.empty()) return cached;
  Zorel& z = Z();
  {
    std::lock_guard lock(z.init_mutex);
    if (!z.initialised) {
      // A failure with an explicit directory gets a second try beside the executable.
      if (LoadAndInit(z, dir, app_key) != 0 && !dir.empty()) LoadAndInit(z, {}, app_key);
    }
    if (!z.initialised) return {};
  }
  std::string id;
  {
    std::lock_guard lock(z.id_mutex);
    if (z.buffer[0] == '\0') {
      auto b = reinterpret_cast<BFn>(::dlsym(z.handle, "b"));
      // Fetched into a local buffer so that a failed call leaves the shared one empty and the next
      // caller tries again.
      char tmp[70] = {};
      if (b && b(z.app_key.c_str(), tmp, 70) == 0) {
        tmp[69] = '\0';
        std::memcpy(z.buffer, tmp, sizeof tmp);
      }
    }
    id = z.buffer;
  }
  if (!id.empty()) {
    // The per-user copy is written only after the machine one succeeded. The identity is returned
    // whether or not either was saved.
    if (platform::reg::SetString(platform::reg::Hive::kLocalMachine, kProductKey, "Z36", id))
      platform::reg::SetString(platform::reg::Hive::kCurrentUser, kProductKey, "Z36", id);
  }
  return id;
}

std::string GetZorelIdentity(const std::string& app_key) { return GetZorelIdentityFrom({}, app_key); }

}  // namespace KVMacID
