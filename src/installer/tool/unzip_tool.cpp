/*
 * Loads a 7z library with dlopen at run time and calls its extract and create functions. Both
 * public calls get a set of function pointers from Load, which keeps one entry per path string,
 * then pass their arguments on as C strings and let Finish turn the return code into a bool and a
 * filled error.
 */
#include "installer/tool/unzip_tool.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <vector>

#include "archive7z.h"

namespace installer::unzip_tool {
namespace {

struct Library {
  void* handle = nullptr;
  a7z_extract_fn extract = nullptr;
  a7z_create_fn create = nullptr;
};

// Loaded libraries stay loaded for the life of the process, as a DLL would.
const Library* Load(const std::filesystem::path& path, ExtractError* error) {
  // The lock covers dlopen too, so threads asking for the same path at once load it a single time.
  // Extraction runs after Load has returned, without the lock.
  static std::mutex mutex;
  static std::map<std::string, Library> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(path.string());
  if (it != loaded.end()) return &it->second;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error) {
      error->code = A7Z_E_OPEN;
      // dlerror may return null, which must not be assigned to a std::string.
      const char* why = dlerror();
      error->message = why ? why : "cannot load the extraction library";
    }
    return nullptr;
  }
  auto version = reinterpret_cast<a7z_abi_version_fn>(dlsym(handle, "a7z_abi_version"));
  Library lib{handle, reinterpret_cast<a7z_extract_fn>(dlsym(handle, "a7z_extract")),
              reinterpret_cast<a7z_create_fn>(dlsym(handle, "a7z_create"))};
  // The casts above cannot detect a changed signature, so the version has to match before either
  // pointer is used. A failure is not remembered: the next call tries the path again.
  if (version == nullptr || version() != A7Z_ABI_VERSION || lib.extract == nullptr || lib.create == nullptr) {
    dlclose(handle);
    if (error) {
      error->code = A7Z_E_OPEN;
      error->message = "the extraction library has an unexpected interface";
    }
    return nullptr;
  }
  // Map nodes never move and no entry is erased, so the pointer stays valid after the lock is
  // released.
  return &loaded.emplace(path.string(), lib).first->second;
}

bool Finish(int rc, const a7z_error& err, ExtractError* error) {
  if (rc == A7Z_OK) return true;
  if (error) {
    error->code = rc;
    error->message = err.message;
  }
  return false;
}

}  // namespace

bool Extract7z(const std::filesystem::path& library, const std::filesystem::path& archive,
               const std::filesystem::path& dest, ExtractError* error) {
  const Library* lib = Load(library, error);
  if (lib == nullptr) return false;
  a7z_error err{};
  return Finish(lib->extract(archive.c_str(), dest.c_str(), &err), err, error);
}

bool Create7z(const std::filesystem::path& library, const std::filesystem::path& archive,
              const std::filesystem::path& base, const std::vector<std::string>& paths, ExtractError* error) {
  const Library* lib = Load(library, error);
  if (lib == nullptr) return false;
  std::vector<const char*> raw;
  raw.reserve(paths.size());
  for (const auto& p : paths) raw.push_back(p.c_str());
  a7z_error err{};
  return Finish(lib->create(archive.c_str(), base.c_str(), raw.data(), raw.size(), &err), err, error);
}

}  // namespace installer::unzip_tool
