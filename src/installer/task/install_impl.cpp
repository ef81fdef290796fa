#include "installer/task/install_impl.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "config_db/config_db.h"
#include "logger/logger.h"
#include "platform/errors.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "settings/settings_store.h"
#include "installer/config/cmdline.h"
#include "installer/config/global_config.h"
#include "installer/task/unzip_tool.h"
#include "installer/tool/client_update_fetcher.h"

namespace {

constexpr int kRemoveRetries = 10;

// A component name becomes a file and a directory name: it must be one plain name.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20) return false;
  }
  return true;
}

}  // namespace

void RemoveDirectoryTree(const fs::path& directory) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(directory, ec))) return;
  // remove_all empties the tree first; a busy entry (or a racing writer) gets retries.
  for (int attempt = 0; attempt <= kRemoveRetries; ++attempt) {
    ec.clear();
    fs::remove_all(directory, ec);
    if (!ec) return;
    uint32_t code = platform::WinErrorFromErrno(ec.value());
    if (code != platform::kErrorDirNotEmpty && code != platform::kErrorAccessDenied) return;
  }
}

fs::path InstallResourcesDir() { return settings::SettingsStore::Instance().TempDir(2); }

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify)
    : oem_table_(std::make_unique<OemTable>()),
      notify_(std::move(notify)),
      unzip_library_path_(InstallResourcesDir() / "7za.dll") {}

InstallImpl::~InstallImpl() = default;

bool InstallImpl::WaitFinal(std::chrono::milliseconds timeout) {
  std::unique_lock lock(status_mutex_);
  return status_cv_.wait_for(lock, timeout, [this] {
    int32_t s = status_.load();
    return s == kStatusFinished || s == kStatusFailed || s == kStatusStopped;
  });
}

void InstallImpl::SetFinalStatus(int32_t status) {
  {
    std::lock_guard lock(status_mutex_);
    status_.store(status);
  }
  status_cv_.notify_all();
}

void InstallImpl::Deliver(const InstallStatus& status) {
  if (auto sink = notify_.lock()) sink->OnInstallStatus(status);
}

void InstallImpl::SendState(const std::string& state, float progress, const std::string& completed,
                            const std::string& total) {
  const auto& config = GlobalConfig::Instance();
  SendInstallState(state, config.install_action == 1, config.sdk_product, config.app_id, progress, completed, total);
}

static int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

int32_t InstallImpl::BadExit(const std::string& message) {
  TLOG("{}", message);
  auto& config = GlobalConfig::Instance();
  const auto& key = settings::SettingsStore::Instance().ProductKey();
  settings::DeleteRegTree(settings::Hive::kLocalMachine, key);
  settings::DeleteRegTree(settings::Hive::kCurrentUser, key);
  config.elapsed_ticks = NowTicks() - config.start_ticks;
  if (config.error_code == kErrorStopped) {
    SendState("removed");
    SetFinalStatus(kStatusStopped);
    Deliver({kStatusStopped, std::nullopt, std::nullopt, std::nullopt});
  } else {
    SendState(status_.load() < kStatusInstallBegun ? "error" : "InstallError");
    SetFinalStatus(kStatusFailed);
    Deliver({kStatusFailed, std::nullopt, std::nullopt, std::nullopt});
  }
  return config.error_code;
}

bool InstallImpl::RequestComponentInfo() {
  if (!components_.empty()) return true;
  auto& config = GlobalConfig::Instance();
  std::optional<ClientUpdateInfo> info;
  if (status_.load() == kStatusRequesting) {
    if (!config.sdk_product.empty()) info = oem_table_->GetClientUpdateInfo(config.channel_id);
    if (!info) {
      info = RequestClientUpdateInfo();
      if (info && !config.sdk_product.empty()) oem_table_->SetClientUpdateInfo(config.channel_id, *info);
    }
  } else if (status_.load() == kStatusInstallBegun && !config.sdk_product.empty()) {
    info = oem_table_->GetClientUpdateInfo(config.channel_id);
    if (info) cached_list_ = true;
  }
  if (!info) {
    // An install-only run without a cached list must not end as a success.
    if (config.error_code == 0) config.error_code = kErrorCompInfoInvalid;
    return false;
  }
  for (const auto& c : info->components) {
    if (!IsPlainFileName(c.name)) {
      TLOG("component name refused: {}", c.name);
      config.error_code = kErrorCompInfoInvalid;
      cached_list_ = false;
      return false;
    }
  }
  config.tavrins_main_version = info->version;
  if (info->exp_id) config.exp_id = *info->exp_id;
  std::vector<Component> kept;
  for (const auto& c : info->components) {
    bool keep = config.full_install || c.type == kComponentStoreClient ||
                (c.type == kComponentMoravy && (config.client_type == 4 || config.engine_type == 2)) ||
                ((c.type == kComponentVirtualization || c.type == kComponentAndroid) && config.engine_type == 1);
    if (keep) kept.push_back(c);
  }
  components_ = std::move(kept);
  total_bytes_ = 0;
  for (const auto& c : components_) total_bytes_ += c.size;
  return true;
}

void InstallImpl::ReportInstallProgress(int32_t type, size_t index, size_t count) {
  SetStatus(kStatusInstalling);
  SendState("Installing");
  Deliver({kStatusInstalling, type, static_cast<double>(index + 1) / static_cast<double>(count) * 100.0,
           static_cast<uint64_t>(count)});
}

fs::path InstallImpl::ComponentDirectory(const Component& component) {
  return GlobalConfig::Instance().data_dir / "Component" / component.name;
}

std::string InstallImpl::SetupCommandLine(int32_t create_service) {
  std::map<std::string, std::string> options = {
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  if (create_service == 0) options["no-create-service"] = "";
  return BuildChildCommandLineUtf8(options);
}

bool InstallImpl::ReleaseUnzipTool() {
  auto& config = GlobalConfig::Instance();
  std::error_code ec;
  fs::create_directories(unzip_library_path_.parent_path(), ec);
  auto resource = platform::FindResource("CUSTOM", 103);
  if (resource && !resource->empty()) {
    // Written beside and renamed into place, so a library loaded earlier in this process
    // keeps its mapping intact.
    fs::path partial = unzip_library_path_;
    partial += ".part";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    int err = errno;
    bool ok = out.good();
    if (ok) {
      out.write(reinterpret_cast<const char*>(resource->data()), static_cast<std::streamsize>(resource->size()));
      out.close();
      ok = out.good();
      err = errno;
    }
    if (ok) {
      fs::rename(partial, unzip_library_path_, ec);
      if (ec) {
        ok = false;
        err = ec.value();
      }
    }
    if (!ok) {
      fs::remove(partial, ec);
      uint32_t code = platform::WinErrorFromErrno(err);
      std::string name = unzip_library_path_.filename().string();
      TLOG("ReleaseRC false, file path: {}, native code: {}", name, code);
      config.error_code = kErrorReleaseUnzip;
      config.detail_code_0 = static_cast<int32_t>(code);
      config.error_message = name;
      return false;
    }
  }
  return WaitForFileLanded({unzip_library_path_});
}

bool InstallImpl::InstallComps() {
  auto& config = GlobalConfig::Instance();
  const size_t count = components_.size();
  for (size_t i = 0; i < count; ++i) {
    const Component& component = components_[i];
    config.current_component = component.name;
    fs::path directory = ComponentDirectory(component);
    ReportInstallProgress(component.type, i, count);
    TLOG("start install {}", component.name);
    if (!UnzipComponent(component, directory)) return false;
    TLOG("extract file success");
    if (component.type == kComponentStoreClient) {
      std::vector<fs::path> keys;
      for (const auto& k : kStoreClientKeyFiles) keys.push_back(directory / k);
      if (!WaitForFileLanded(keys)) return false;
    }
    if (!ExecuteSetup(directory)) return false;
    TLOG("execute setup success");
    if (config.install_ui == 1) {
      std::error_code ec;
      fs::remove(ArchivePathOf(component), ec);
    }
    TLOG("install success {}", component.name);
  }
  config.current_component.clear();
  return true;
}

fs::path InstallImpl::ArchivePathOf(const Component& component) {
  return GlobalConfig::Instance().download_directory / (component.name + ".7z");
}

bool InstallImpl::UnzipComponent(const Component& component, const fs::path& directory) {
  auto& config = GlobalConfig::Instance();
  for (int attempt = 0; attempt < 3; ++attempt) {
    RemoveDirectoryTree(directory);
    unzip_tool::ExtractError error;
    if (unzip_tool::Extract7z(unzip_library_path_, ArchivePathOf(component), directory, &error)) return true;
    config.error_code = kErrorExtract;
    config.detail_code_0 = error.code;
    TLOG("extract file fail, error code: {}, error message: {}", error.code, error.message);
  }
  return false;
}

bool InstallImpl::ExecuteSetup(const fs::path& directory) {
  auto& config = GlobalConfig::Instance();
  platform::LaunchOptions options;
  options.parameters = SetupCommandLine(config.create_service);
  options.wait = true;
  platform::LaunchResult launched = platform::ShellOpen((directory / "Setup.exe").string(), options);
  int64_t result = launched.ok ? launched.exit_code.value_or(1) : static_cast<int64_t>(launched.error);
  if (result != 0) {
    config.error_code = kErrorSetup;
    config.detail_code_0 = static_cast<int32_t>(result);
    TLOG("execute setup fail, code: {}", result);
    return false;
  }
  return true;
}

bool InstallImpl::WaitForFileLanded(const std::vector<fs::path>& paths) {
  auto all_there = [&paths] {
    std::error_code ec;
    for (const auto& p : paths) {
      if (!fs::exists(p, ec)) return false;
    }
    return true;
  };
  for (int round = 0; round < 5; ++round) {
    if (all_there()) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (all_there()) return true;
  std::error_code ec;
  for (const auto& p : paths) {
    if (!fs::exists(p, ec)) {
      auto& config = GlobalConfig::Instance();
      config.error_code = kErrorFileMissing;
      config.error_message = p.filename().string();
      TLOG("file not found, {}", config.error_message);
      break;
    }
  }
  return false;
}
