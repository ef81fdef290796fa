#include "installer/boot/ui_module.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>

#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "settings/settings_store.h"

namespace installer::boot {
namespace {

namespace fs = std::filesystem;

std::atomic<const UiModule*> g_loaded{nullptr};
std::mutex g_load_mu;  // one loader at a time: the warm-up job and the window's maker

std::string DlError(const char* fallback) {
  const char* why = dlerror();
  return why ? why : fallback;
}

// Whether `path` holds these bytes and nothing else: a file left there by another program, or
// torn, is written over rather than loaded.
bool HoldsExactly(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::file_size(path, ec) != bytes.size() || ec) return false;
  std::ifstream in(path, std::ios::binary);
  std::string held(bytes.size(), '\0');
  in.read(held.data(), static_cast<std::streamsize>(held.size()));
  return in.gcount() == static_cast<std::streamsize>(held.size()) && held == bytes;
}

// The copy embedded in the program, written out under a name made of its bytes' hash: a run of
// the same program finds it there, and a file is only ever put in place whole (renamed), so a
// module another installer has mapped is never written over. A real path (rather than a memory
// file) keeps the module's name meaningful to debuggers and symbolizers.
void* OpenEmbedded(std::string* why) {
  const auto blob = platform::FindResource("CUSTOM", kUiModuleResourceId);
  if (!blob || blob->empty()) {
    *why = "the window module is missing";
    return nullptr;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  const fs::path dir = settings::SettingsStore::Instance().TempDir(0);
  const fs::path path = dir / fmt::format("tavrins-installer-ui-{:016x}.so", std::hash<std::string_view>{}(bytes));
  std::error_code ec;
  if (!HoldsExactly(path, bytes)) {
    const fs::path part = dir / fmt::format("{}.{}.part", path.filename().string(), getpid());
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) {
        fs::remove(part, ec);
        *why = "cannot write the window module to " + part.string();
        return nullptr;
      }
    }
    fs::rename(part, path, ec);
    if (ec) {
      fs::remove(part, ec);
      *why = "cannot put the window module in place: " + path.string();
      return nullptr;
    }
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) *why = DlError("cannot load the window module");
  return handle;
}

void* Open(std::string* why) {
  // The package and the build put the module beside the program.
  const fs::path beside = platform::CurrentModulePath().parent_path() / kUiModuleName;
  std::error_code ec;
  if (fs::exists(beside, ec)) {
    void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) *why = DlError("cannot load the window module");
    return handle;
  }
  return OpenEmbedded(why);
}

}  // namespace

const UiModule* LoadUiModule(std::string* why) {
  if (const UiModule* loaded = g_loaded.load()) return loaded;
  std::lock_guard lock(g_load_mu);
  if (const UiModule* loaded = g_loaded.load()) return loaded;
  std::string reason;
  void* handle = Open(&reason);
  const UiModule* module = nullptr;
  if (handle) {
    using Entry = const UiModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kUiModuleEntry));
    module = entry ? entry() : nullptr;
    if (!module || module->abi != kUiModuleAbi) {
      reason = "the window module has an unexpected interface";
      module = nullptr;
      dlclose(handle);
    }
  }
  if (!module) {
    TLOG("window module not loaded: {}", reason);
    if (why) *why = reason;
    return nullptr;
  }
  // Loaded modules stay for the life of the process: the toolkit hands the clipboard over at exit.
  const auto zip = platform::FindResource("ZIPRES", 102);
  module->set_up(zip ? zip->data() : nullptr, zip ? zip->size() : 0, platform::Prefix().string());
  g_loaded.store(module);
  return module;
}

const UiModule* LoadedUiModule() { return g_loaded.load(); }

}  // namespace installer::boot
