#include "installer/boot/ui_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>

#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/resources.h"

namespace installer::boot {
namespace {

namespace fs = std::filesystem;

std::atomic<const UiModule*> g_loaded{nullptr};

std::string DlError(const char* fallback) {
  const char* why = dlerror();
  return why ? why : fallback;
}

// The copy embedded in the program, handed to the loader through a memory file: nothing is
// left on disk, and two installers never write over a module the other has mapped.
void* OpenEmbedded(std::string* why) {
  const auto blob = platform::FindResource("CUSTOM", kUiModuleResourceId);
  if (!blob || blob->empty()) {
    *why = "the window module is missing";
    return nullptr;
  }
  const int fd = memfd_create(kUiModuleName, MFD_CLOEXEC);
  if (fd < 0) {
    *why = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  std::span<const uint8_t> rest = *blob;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = std::string("writing the window module: ") + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    rest = rest.subspan(static_cast<size_t>(n));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) *why = DlError("cannot load the window module");
  close(fd);  // the mapping keeps the module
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
