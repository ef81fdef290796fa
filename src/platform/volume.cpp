/*
 * Answers what kind of file system, how much space and which physical disk lie behind a drive
 * letter or folder. A path is made canonical and matched to its mount in mountinfo; the mount's
 * major:minor number then leads through sysfs to the block device, and statvfs adds the sizes. The
 * Linux source caches nothing, so each query rereads those files. A failed lookup of the mount or
 * the sizes leaves those facts at their defaults instead of failing the whole answer. Volumes
 * hands out the installed source, or the Linux one when none is set.
 */
#include "platform/volume.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/prefix.h"
#include "platform/volume_linux.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// A /proc file (its size is not known up front); empty when it cannot be read.
std::string ReadProcFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// mountinfo writes awkward bytes in names as a backslash and three octal digits: \040 gives 0*64 +
// 4*8 + 0 = 32, a space. The first digit stops at 3 so the value fits a byte; anything else is
// copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

std::string ReadSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s;
  if (!in) return s;
  std::getline(in, s);
  return s;
}

std::optional<long long> ReadNumber(const fs::path& p) {
  const std::string s = ReadSmallFile(p);
  if (s.empty()) return std::nullopt;
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

bool VirtualDisk(const std::string& name) {
  for (const char* p : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd"}) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

LinuxVolumeSource& LinuxSource() {
  static LinuxVolumeSource source;
  return source;
}

std::atomic<VolumeSource*> g_source{nullptr};

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const auto f = Fields(line);
    // id parent maj:min root mount-point options [optional...] - fstype source super-options
    if (f.size() < 10) continue;
    // The optional fields vary in number, so the lone dash is searched for from index 6, and the
    // type and source are read relative to it.
    auto sep = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (sep == f.end() || f.end() - sep < 3) continue;
    MountEntry e;
    const std::string_view mm = f[2];
    const size_t colon = mm.find(':');
    if (colon == std::string_view::npos) continue;
    try {
      e.major = static_cast<unsigned>(std::stoul(std::string(mm.substr(0, colon))));
      e.minor = static_cast<unsigned>(std::stoul(std::string(mm.substr(colon + 1))));
    } catch (...) {
      continue;
    }
    e.mount_point = Unescape(f[4]);
    // Commas at both ends let ",ro," match a whole option: "ro,noatime" matches, while
    // "errors=remount-ro" does not.
    std::string opts(1, ',');
    opts.append(f[5]);
    opts.push_back(',');
    e.read_only = opts.find(",ro,") != std::string::npos;
    e.fs_type = std::string(*(sep + 1));
    e.source = Unescape(*(sep + 2));
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<MountEntry> MountFor(const std::vector<MountEntry>& mounts, const fs::path& path) {
  // The match is on text alone: dots are folded but links are not followed, so FactsAt passes a
  // canonical path.
  const std::string p = path.lexically_normal().string();
  std::optional<MountEntry> best;
  size_t best_len = 0;
  for (const MountEntry& m : mounts) {
    std::string mp = m.mount_point;
    while (mp.size() > 1 && mp.back() == '/') mp.pop_back();
    bool under = false;
    if (mp == "/") {
      under = !p.empty() && p[0] == '/';
    } else {
      // The next character must be a slash or the end: /media/usb holds /media/usb/a but not
      // /media/usb2.
      under = p.compare(0, mp.size(), mp) == 0 && (p.size() == mp.size() || p[mp.size()] == '/');
    }
    // Later mounts hide earlier ones on the same point, so >= keeps the last.
    if (under && mp.size() >= best_len) {
      best = m;
      best_len = mp.size();
    }
  }
  return best;
}

bool IsRemoteFs(std::string_view t) {
  for (std::string_view r : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "9p", "ceph", "glusterfs",
                             "fuse.glusterfs", "afs", "ncpfs", "fuse.rclone", "davfs", "fuse.davfs2"}) {
    if (t == r) return true;
  }
  return false;
}

std::string WindowsFsName(std::string_view t) {
  if (t == "vfat" || t == "msdos" || t == "fat") return "FAT32";
  if (t == "exfat") return "exFAT";
  if (t == "iso9660") return "CDFS";
  if (t == "udf") return "UDF";
  if (IsRemoteFs(t)) return "NTFS";
  if (t == "ntfs" || t == "ntfs3" || t == "fuseblk") return "NTFS";
  return "NTFS";  // native Linux file systems, as Wine reports them
}

std::optional<BlockFacts> ReadBlockFacts(const fs::path& sys_root, unsigned major, unsigned minor) {
  if (major == 0) return std::nullopt;  // virtual file systems have no block device
  std::error_code ec;
  // The node, such as 8:1, is a link; its canonical target names the device and shows the bus it
  // hangs on, which the "/usb" test below relies on.
  const fs::path node = sys_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
  const fs::path dev = fs::canonical(node, ec);
  if (ec) return std::nullopt;
  // A partition's directory sits inside its disk's directory and has a "partition" file.
  fs::path disk_dir = dev;
  // For sda1 this steps up to sda, where the queue and removable files are.
  if (fs::exists(dev / "partition", ec)) disk_dir = dev.parent_path();
  BlockFacts f;
  f.disk = disk_dir.filename().string();
  f.rotational = ReadNumber(disk_dir / "queue" / "rotational").value_or(0) != 0;
  f.discard = ReadNumber(disk_dir / "queue" / "discard_max_bytes").value_or(0) > 0;
  f.removable = ReadNumber(disk_dir / "removable").value_or(0) != 0;
  f.usb = dev.string().find("/usb") != std::string::npos;
  return f;
}

namespace {

// The real disks under <sys>/block, sorted: a disk's number is its place in this list.
std::vector<std::string> SortedDisks(const fs::path& sys_root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(sys_root / "block", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!VirtualDisk(n)) names.push_back(n);
  }
  // Directory order is unspecified; sorting makes DiskNumber and DiskName agree. With nvme0n1, sda
  // and sdb, sda is 1; removing nvme0n1 would make it 0.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<uint32_t> DiskNumber(const fs::path& sys_root, const std::string& disk) {
  const std::vector<std::string> names = SortedDisks(sys_root);
  auto it = std::find(names.begin(), names.end(), disk);
  if (it == names.end()) return std::nullopt;
  return static_cast<uint32_t>(it - names.begin());
}

std::optional<std::string> DiskName(const fs::path& sys_root, uint32_t number) {
  const std::vector<std::string> names = SortedDisks(sys_root);
  if (number >= names.size()) return std::nullopt;
  return names[number];
}

// The qualifier picks the free function; without it the method would call itself.
uint32_t LinuxVolumeSource::LogicalDrives() { return platform::LogicalDrives(); }

std::optional<VolumeFacts> LinuxVolumeSource::Volume(char letter) {
  const fs::path root = DriveRoot(letter);
  if (root.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  return FactsAt(real);
}

std::optional<VolumeFacts> LinuxVolumeSource::VolumeOf(const fs::path& folder) {
  const std::optional<char> letter = DriveOf(folder);
  if (!letter) return std::nullopt;
  std::optional<VolumeFacts> drive = Volume(*letter);
  if (!drive || !drive->host_root) return drive;
  // The folder may not exist yet: its nearest existing parent tells the mount.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return drive;
  VolumeFacts v = FactsAt(real);
  // FactsAt sets this only for "/" itself, but a folder such as /media/stick is still reached
  // through the whole-host drive.
  v.host_root = true;
  return v;
}

VolumeFacts LinuxVolumeSource::FactsAt(const fs::path& real) {
  VolumeFacts v;
  v.type = DriveType::kFixed;
  v.host_root = real == "/";
  const auto mount = MountFor(ParseMountInfo(ReadProcFile(mountinfo_)), real);
  if (mount) {
    v.fs_name = WindowsFsName(mount->fs_type);
    v.read_only = mount->read_only;
    if (IsRemoteFs(mount->fs_type)) {
      v.type = DriveType::kRemote;
    } else if (mount->fs_type == "iso9660" || mount->fs_type == "udf") {
      v.type = DriveType::kCdRom;
    }
    if (auto b = ReadBlockFacts(sys_root_, mount->major, mount->minor)) {
      v.usb = b->usb;
      // Only a fixed type may become removable, so a disc in a removable drive stays kCdRom.
      if (b->removable && v.type == DriveType::kFixed) v.type = DriveType::kRemovable;
      v.physical_disk = DiskNumber(sys_root_, b->disk);
    }
  }
  // statvfs needs an existing path: the nearest existing parent.
  fs::path existing = real;
  std::error_code ec;
  // Climbs one level at a time and stops at the root, so /mnt/a/b with only /mnt present asks
  // about /mnt.
  while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, ec)) {
    existing = existing.parent_path();
  }
  struct statvfs st {};
  if (statvfs(existing.c_str(), &st) == 0) {
    // f_bavail leaves out blocks kept for root, and both counts are in f_frsize units: 1000 blocks
    // of 4096 give 4096000 bytes. The cast comes first so the product is 64-bit.
    v.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    v.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    if (st.f_flag & ST_RDONLY) v.read_only = true;
  }
  return v;
}

std::optional<DiskFacts> LinuxVolumeSource::Disk(uint32_t number) {
  const auto name = DiskName(sys_root_, number);
  if (!name) return std::nullopt;
  const fs::path dir = sys_root_ / "block" / *name;
  DiskFacts d;
  // A missing file leaves the fact absent, unlike in ReadBlockFacts, where it reads as 0.
  if (auto r = ReadNumber(dir / "queue" / "rotational")) {
    d.seek_penalty = *r != 0;
    // ATA word 217: 1 = non-rotating; a spinning disk's speed is not in sysfs.
    if (*r == 0) d.rotation_rate = 1;
  }
  if (auto t = ReadNumber(dir / "queue" / "discard_max_bytes")) d.trim_enabled = *t > 0;
  return d;
}

std::optional<VolumeFacts> VolumeSource::VolumeOf(const fs::path& folder) {
  const std::optional<char> letter = DriveOf(folder);
  if (!letter) return std::nullopt;
  return Volume(*letter);
}

bool VolumeSource::WriteProbe(char letter, const std::string& file_name) {
  // The name must stay a single entry in the drive's root, hence no separators or dot names.
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string::npos ||
      file_name.find('\\') != std::string::npos) {
    return false;
  }
  const fs::path root = DriveRoot(letter);
  if (root.empty()) return false;
  const fs::path file = root / file_name;
  // An existing file of that name is emptied here and removed below, so pass a name nothing else
  // uses. O_NOFOLLOW makes the open fail when the name is a symbolic link.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const char data[] = "probe";
  // Six bytes with the NUL; a short write counts as failure, and the file is removed either way.
  const bool ok = write(fd, data, sizeof(data)) == static_cast<ssize_t>(sizeof(data));
  close(fd);
  unlink(file.c_str());
  return ok;
}

VolumeSource& Volumes() {
  VolumeSource* s = g_source.load();
  return s != nullptr ? *s : LinuxSource();
}

// Only the pointer is stored: the source must stay alive until another or nullptr is set and no
// caller still uses a reference from Volumes.
void SetVolumeSource(VolumeSource* source) { g_source.store(source); }

}  // namespace platform
