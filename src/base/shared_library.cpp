/*
 * Opens libraries at run time and hands each handle to the caller's resolver, turning a failed
 * open or a missing function into one line of text. FindSharedSymbol sits here so that the
 * header's templates need no dlfcn.h.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace base {

namespace {

// Opens `soname` with its symbols kept to itself; null, with the loader's reason in `why`.
void* OpenSharedLibrary(const char* soname, std::string* why) {
  // RTLD_NOW binds undefined functions during the open, so an unmet dependency fails here and not
  // at some later call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && why != nullptr) {
    // dlerror may return null, which a std::string cannot be assigned from.
    const char* error = ::dlerror();
    *why = error != nullptr ? error : "";
  }
  return handle;
}

}  // namespace

void* FindSharedSymbol(void* handle, const char* name) { return ::dlsym(handle, name); }

bool LoadSharedFunctions(const char* soname, const std::function<bool(void* handle, std::string* missing)>& resolve,
                         std::string* why) {
  std::string reason;
  void* handle = OpenSharedLibrary(soname, &reason);
  if (handle == nullptr) {
    if (why != nullptr) *why = std::string("cannot load ") + soname + ": " + reason;
    return false;
  }
  std::string missing;
  if (!resolve(handle, &missing)) {
    if (why != nullptr) *why = std::string(soname) + " lacks " + missing;
    return false;
  }
  return true;
}

}  // namespace base
