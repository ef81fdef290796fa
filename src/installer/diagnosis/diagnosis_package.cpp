#include "installer/diagnosis/diagnosis_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/jobs.h"
#include "env_detect/graphic_info.h"
#include "env_detect/system_probe.h"
#include "http/http_client.h"
#include "installer/diagnosis/feedback.h"
#include "installer/tool/unzip_tool.h"
#include "logger/logger.h"
#include "platform/errors.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "settings/settings_store.h"
#include "skelda/skelda_client.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryName = "7za.dll";
constexpr int kJournalLines = 20000;
constexpr auto kJournalWait = std::chrono::seconds(60);

// Removes a file or tree; a busy or not-yet-empty folder gets another try or ten.
void RemoveWithRetry(const fs::path& p) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return;
    fs::remove_all(p, ec);
    if (!ec) return;
    if (ec != std::errc::directory_not_empty && ec != std::errc::permission_denied) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool StartsWith(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
bool EndsWith(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// A value on one line of the summary: line breaks inside it would start new items.
std::string OneLine(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "; ";
    } else {
      out += s[i];
    }
  }
  return out;
}

// `name` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD:
// the archive stores names as Unicode, and a name it cannot convert would be stored empty.
std::string Utf8Name(const std::string& name) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = p[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(name, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The stored name for `name`, numbered when the work folder has it already.
fs::path FreeName(const fs::path& dir, const std::string& name) {
  fs::path target = dir / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return target;
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0 && name.find(']') < dot;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 2;; ++n) {
    target = dir / fmt::format("{}-{}{}", stem, n, ext);
    if (!fs::exists(fs::symlink_status(target, ec))) return target;
  }
}

// Copies at most the last `limit` bytes of a regular file (starting on a whole line when
// cut); the size seen at the start bounds a log that grows meanwhile. Returns bytes written.
std::optional<uint64_t> CopyTail(const fs::path& from, const fs::path& to, uint64_t limit) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::nullopt;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return std::nullopt;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t skip = size > limit ? size - limit : 0;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return std::nullopt;
  }
  bool at_line = skip == 0;
  uint64_t pos = skip, written = 0;
  char buf[65536];
  bool ok = true;
  while (pos < size) {
    const ssize_t n =
        pread(in, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, size - pos)), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pos += static_cast<uint64_t>(n);
    const char* p = buf;
    size_t len = static_cast<size_t>(n);
    if (!at_line) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', len));
      if (nl == nullptr) continue;
      len -= static_cast<size_t>(nl + 1 - p);
      p = nl + 1;
      at_line = true;
    }
    while (len > 0) {
      const ssize_t w = write(out, p, len);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      p += w;
      len -= static_cast<size_t>(w);
      written += static_cast<uint64_t>(w);
    }
    if (!ok) break;
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) {
    std::error_code ec;
    fs::remove(to, ec);
    return std::nullopt;
  }
  if (skip > 0) TLOG("{} cut to its last {} bytes", from.filename().string(), written);
  return written;
}

// The archive library: the installed platform's, else the installer's released copy; when
// neither is there yet (before the install stage) the installer's own is released now.
fs::path FindArchiveLibrary() {
  auto& store = settings::SettingsStore::Instance();
  std::error_code ec;
  const fs::path installed = store.InstalledDir(1) / kLibraryName;
  if (fs::is_regular_file(installed, ec)) return installed;
  const fs::path released = store.TempDir(2) / kLibraryName;
  if (fs::is_regular_file(released, ec)) return released;
  auto resource = platform::FindResource("CUSTOM", 103);
  if (!resource || resource->empty()) return {};
  // Written beside and renamed into place, as the install stage does: a library loaded
  // meanwhile keeps its mapping.
  fs::path partial = released;
  partial += fmt::format(".{}.part", platform::CurrentProcessId());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(resource->data()), static_cast<std::streamsize>(resource->size()));
    out.close();
    if (!out.good()) {
      fs::remove(partial, ec);
      return {};
    }
  }
  fs::rename(partial, released, ec);
  if (ec) {
    fs::remove(partial, ec);
    return {};
  }
  return released;
}

// Writes all of `data` to `fd`; false on a write error.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t w = write(fd, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// Runs journalctl and keeps at most the last `limit` bytes of its output in `file` (starting
// on a whole line when cut): lines of any length, which other local users can log, neither
// fill the disk nor leave the package's budget. 0 or the failure code; `written` gets the
// size kept.
uint32_t ExportJournal(const std::vector<std::string>& scope, const fs::path& file, uint64_t limit, uint64_t& written) {
  written = 0;
  std::vector<std::string> args = {"journalctl"};
  args.insert(args.end(), scope.begin(), scope.end());
  for (const char* a : {"--no-pager", "--quiet", "--output=short-iso"}) args.emplace_back(a);
  args.push_back(fmt::format("--since=@{}", std::time(nullptr) - 259200));
  args.push_back(fmt::format("--lines={}", kJournalLines));
  // The output's tail, one byte more than kept, to tell whether the first kept line is whole.
  std::string tail;
  bool cut = false;
  bool timed_out = false;
  bool stopping = false;
  int start_error = 0;
  // A journal that cannot be read in time is left out rather than holding the package, and so
  // is one still being read when the process stops.
  const int status = platform::RunWithPipes(args, {.output = &tail,
                                                   .stop =
                                                       [&stopping] {
                                                         stopping = base::JobRunner::Process().stop_requested();
                                                         return stopping;
                                                       },
                                                   .output_tail = static_cast<size_t>(limit) + 1,
                                                   .output_cut = &cut,
                                                   .deadline = std::chrono::steady_clock::now() + kJournalWait,
                                                   .timed_out = &timed_out,
                                                   .start_error = &start_error});
  if (start_error != 0) return platform::WinErrorFromErrno(start_error);
  if (timed_out || stopping) return 1460;  // ERROR_TIMEOUT
  if (status != 0) return status > 0 ? static_cast<uint32_t>(status) : 1;
  size_t from = 0;
  if (tail.size() > limit) {
    from = tail.size() - limit;
    cut = true;
  }
  if (cut) {
    // A line is kept whole or not at all.
    const size_t nl = from == 0 ? tail.find('\n') : tail.find('\n', from - 1);
    from = nl == std::string::npos ? tail.size() : nl + 1;
  }
  const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return platform::WinErrorFromErrno(errno);
  const bool ok = WriteAll(out, tail.data() + from, tail.size() - from);
  const int write_errno = errno;
  if (close(out) != 0 || !ok) return platform::WinErrorFromErrno(ok ? errno : write_errno);
  written = tail.size() - from;
  if (cut) TLOG("{} cut to its last {} bytes", file.filename().string(), written);
  return 0;
}

// A remote path as a query value: its own characters pass, anything else is escaped.
std::string QueryValue(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string ProcessLines() {
  std::string text;
  for (const char* name : {"TBoxHeadless.exe", "Tavrins.exe", "TavrinsStore.exe"}) {
    const auto processes = platform::FindProcessesByImageName(name);
    double cpu = -1;
    uint64_t memory = 0;
    if (!processes.empty()) cpu = env_detect::GetProcessCpuUsage(processes.front().pid);
    for (const auto& p : processes) memory += env_detect::GetProcessPrivateMemoryKb(p.pid);
    text += fmt::format("{} cpu:{} private memory:{}\r\n", name, cpu, memory);
  }
  for (const char* name : {"MoravyAppEx.exe", "MoravyAppHost.exe"}) {
    for (const auto& p : platform::FindProcessesByImageName(name)) {
      if (p.exe.string().find("Tavrins") == std::string::npos) continue;
      text += fmt::format("{} cpu:{} private memory:{}\r\n", name, env_detect::GetProcessCpuUsage(p.pid),
                          env_detect::GetProcessPrivateMemoryKb(p.pid));
    }
  }
  return text;
}

}  // namespace

bool IsCollectedLogName(const std::string& name) {
  return EndsWith(name, ".log") || EndsWith(name, ".xlog") || StartsWith(name, "logcatd") ||
         StartsWith(name, "tombstone") || StartsWith(name, "context_menu");
}

bool IsVersionFolderName(const std::string& name) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == start) return false;
    ++groups;
    if (i == name.size()) return groups == 4;
    if (name[i] != '.') return false;
    ++i;
  }
}

bool ParseCpuTimes(const std::string& proc_stat, CpuTimes& out) {
  std::istringstream in(proc_stat);
  std::string label;
  if (!(in >> label) || label != "cpu") return false;
  uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) return false;
  }
  // user nice system idle iowait irq softirq steal (guest time is inside user).
  out.idle = v[3] + v[4];
  out.total = 0;
  for (uint64_t x : v) out.total += x;
  return true;
}

uint32_t CpuUsageBetween(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 100;
  const uint64_t total = after.total - before.total;
  const uint64_t idle = after.idle > before.idle ? std::min(after.idle - before.idle, total) : 0;
  // In whole numbers: 100 × (1 − 0.8) in floating point comes out as 19.
  return static_cast<uint32_t>(100 * (total - idle) / total);
}

uint32_t SystemCpuUsage() {
  static std::mutex mutex;
  static CpuTimes previous;
  CpuTimes now;
  if (!ParseCpuTimes(base::ReadWholeFile(env_detect::GetProbeRoots().proc / "stat").value_or(""), now))
    return 4294967295u;
  std::lock_guard lock(mutex);
  const uint32_t usage = CpuUsageBetween(previous, now);
  previous = now;
  return usage;
}

void WriteDiagnosisLog(const fs::path& dir) {
  auto& store = settings::SettingsStore::Instance();
  std::string text;
  auto line = [&text](const std::string& s) { text += s + "\r\n"; };
  int vendor = 0;
  std::string brand;
  env_detect::GetCpuInfo(vendor, brand);
  line("CPU: " + brand);
  line("windows version: " + env_detect::GetOsVersion());
  line("GPU: ");
  std::set<std::string> adapters;
  for (const auto& a : env_detect::GetGraphicsAdapters()) adapters.insert(OneLine(a.description));
  for (const auto& a : adapters) line(a);
  line("MainVersion: " + store.ReadVersion(0));
  line("TavrinsVersion: " + store.ReadVersion(1));
  line("ImageVersion: " + store.ReadVersion(3));
  line("TboxVersion: " + store.ReadVersion(2));
  line("GUID: " + skelda::SkeldaClient::SkeldaDeviceId());
  line(fmt::format("ChannelId: {}", store.ReadChannelId()));
  line("env detect desc: ");
  env_detect::GraphicInfoDetector::Instance().WaitForDetection();
  for (const auto& [label, value] : env_detect::BuildSystemSummary()) line(label + ": " + OneLine(value));
  text += ProcessLines();
  line(fmt::format("system cpu usage:{}", SystemCpuUsage()));
  std::ofstream out(dir / "diagnosis.log", std::ios::binary | std::ios::trunc);
  out << text;
}

void ExportEventLogs(const fs::path& dir) {
  CollectBudget budget;
  ExportEventLogs(dir, budget);
}

void ExportEventLogs(const fs::path& dir, CollectBudget& budget) {
  // The user's journal stands for the application log, the system's for the system log.
  const std::pair<const char*, std::vector<std::string>> exports[] = {{"Application.evtx", {"--user"}},
                                                                      {"System.evtx", {"--system"}}};
  for (const auto& [file, scope] : exports) {
    if (budget.files == 0 || budget.total_bytes == 0) {
      TLOG("diagnosis logs over budget, {} left out", file);
      continue;
    }
    uint64_t written = 0;
    if (uint32_t code = ExportJournal(scope, dir / file, std::min(budget.file_bytes, budget.total_bytes), written);
        code != 0) {
      std::error_code ec;
      fs::remove(dir / file, ec);
      std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(code));
      std::fflush(stdout);
      continue;
    }
    --budget.files;
    budget.total_bytes -= std::min(written, budget.total_bytes);
  }
}

// The regular files (or, with `directories`, the folders) below `root`, links left out,
// in name order.
std::vector<fs::path> SortedTree(const fs::path& root, bool directories) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_symlink(sec)) continue;
    if (directories ? it->is_directory(sec) : it->is_regular_file(sec)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

void CollectLogs(const std::string& tag, const fs::path& source, const fs::path& work_dir, CollectBudget& budget) {
  std::error_code ec;
  const auto root = fs::symlink_status(source, ec);
  if (ec || !fs::exists(root)) return;
  std::vector<fs::path> files;
  if (fs::is_regular_file(root)) {
    files.push_back(source);
  } else if (fs::is_directory(root)) {
    files = SortedTree(source, false);
  }
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    if (!IsCollectedLogName(name)) continue;
    if (budget.files == 0 || budget.total_bytes == 0) {
      TLOG("diagnosis logs over budget, {} left out", name);
      continue;
    }
    const fs::path target = FreeName(work_dir, Utf8Name(tag + name));
    const auto copied = CopyTail(file, target, std::min(budget.file_bytes, budget.total_bytes));
    if (!copied) continue;
    if (*copied == 0 && fs::file_size(file, ec) > 0) {
      // The budget left no whole line of it.
      fs::remove(target, ec);
      continue;
    }
    --budget.files;
    budget.total_bytes -= std::min(*copied, budget.total_bytes);
  }
}

std::vector<std::pair<std::string, fs::path>> DiagnosisLogSources() {
  auto& store = settings::SettingsStore::Instance();
  std::vector<std::pair<std::string, fs::path>> sources;
  // Every folder below the components' folder, links excluded: its "logs" folder.
  for (const auto& d : SortedTree(store.DataDir() / "Component", true)) {
    std::error_code sec;
    if (fs::is_directory(fs::symlink_status(d / "logs", sec)))
      sources.emplace_back(fmt::format("[setup-{}]", d.filename().string()), d / "logs");
  }
  std::error_code ec;
  std::vector<fs::path> versions;
  for (auto it = fs::directory_iterator(store.ProgramDir(1), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec) && IsVersionFolderName(it->path().filename().string()))
      versions.push_back(it->path());
  }
  std::sort(versions.begin(), versions.end());
  for (const auto& v : versions) {
    std::error_code sec;
    if (fs::exists(v / "logs", sec))
      sources.emplace_back(fmt::format("[tavrins-{}]", v.filename().string()), v / "logs");
  }
  const fs::path temp = store.TempDir(0);
  const fs::path user_temp = platform::TempPath();
  sources.emplace_back("[tbox]", store.InstalledDir(2) / "logs");
  sources.emplace_back("[image]", store.InstalledDir(3) / "logs");
  sources.emplace_back("[aow]", store.AppDir() / "logs");
  sources.emplace_back("[temp-uninstall]", temp / "uninstall.log");
  sources.emplace_back("[temp-launcher]", temp / "launcher.log");
  sources.emplace_back("[temp-install]", temp / "tavrins_install.log");
  sources.emplace_back("[temp-dxdiag]", temp / "TavrinsStore_dxdiag.log");
  sources.emplace_back("[temp-PC_KWZ_SDK]", temp / "PC_KWZ_SDK.log");
  sources.emplace_back("[temp-vfs]", temp / "TavrinsVfs.exe.log");
  sources.emplace_back("[temp-win10menu]", temp / "context_menu_ext.dll.log");
  sources.emplace_back("[temp-win11menu]", temp / "PCkwzContextMenu.dll.log");
  sources.emplace_back("[render]", user_temp / "AndroidEmulator");
  sources.emplace_back("[lumo]", store.DataDir() / "lumo_data" / "log");
  sources.emplace_back("[cloud_sdk]", user_temp / "gbus_cgsdk");
  sources.emplace_back("[context_menu]", store.AppDataDir(9));
  return sources;
}

bool CreateDiagnosisPackage(const fs::path& archive) {
  RemoveWithRetry(archive);
  // Each package has its own work folder, so two packagings never mix their files.
  fs::path work = archive.parent_path() / archive.stem();
  RemoveWithRetry(work);
  std::error_code ec;
  fs::create_directories(archive.parent_path(), ec);
  // The package may hold the system journal: the folder is the owner's only, whatever the
  // umask, from its creation on (a folder someone else made meanwhile is not used).
  if (mkdir(work.c_str(), 0700) != 0 || chmod(work.c_str(), 0700) != 0) {
    TLOG("cannot create the diagnosis folder: {}", std::strerror(errno));
    return false;
  }
  WriteDiagnosisLog(work);
  CollectBudget budget;
  ExportEventLogs(work, budget);
  for (const auto& [tag, source] : DiagnosisLogSources()) CollectLogs(tag, source, work, budget);

  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec) && !it->is_symlink(sec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  bool ok = false;
  const fs::path library = FindArchiveLibrary();
  if (library.empty()) {
    TLOG("diagnosis pack fail, no archive library");
  } else {
    // Packed inside the private folder and made the owner's only before it is moved out.
    const fs::path packed = work / ".package.7z";
    unzip_tool::ExtractError error;
    ok = unzip_tool::Create7z(library, packed, work, names, &error);
    if (!ok) {
      TLOG("diagnosis pack fail, code [{}], {}", error.code, error.message);
    } else if (chmod(packed.c_str(), 0600) != 0 || rename(packed.c_str(), archive.c_str()) != 0) {
      TLOG("diagnosis pack fail, {}", std::strerror(errno));
      ok = false;
    }
  }
  // A half-written archive is not sent.
  if (!ok) RemoveWithRetry(archive);
  RemoveWithRetry(work);
  return ok;
}

bool Upload(const std::string& remote_path, const fs::path& local_path) {
  std::error_code ec;
  if (!fs::is_regular_file(local_path, ec)) return false;
  const std::string url = http::ApiUrl(fmt::format("/upload/callback_log?remote_path={}", QueryValue(remote_path)));
  const http::HttpResponse response = http::HttpUploadFile(url, local_path);
  const bool ok = !response.Failed();
  if (!ok) TLOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code, response.http_code);
  fs::remove(local_path, ec);
  return ok;
}

void MakeAndUploadDiagnosis(const std::string& remote_path, const fs::path& archive) {
  CreateDiagnosisPackage(archive);
  // A package finished while the process stops is not worth holding its exit for.
  if (base::JobRunner::Process().stop_requested()) {
    TLOG("diagnosis package abandoned at exit: {}", remote_path);
    std::error_code ec;
    fs::remove(archive, ec);
    return;
  }
  Upload(remote_path, archive);
}

void InstallDiagnosisPackager() { SetDiagnosisPackager(&MakeAndUploadDiagnosis); }

}  // namespace installer
