#include "env_detect/gl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "logger/logger.h"

namespace env_detect::gl_library {

namespace {

void* Open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    TLOG("cannot load {}: {}", soname, why != nullptr ? why : "");
  }
  return handle;
}

template <typename F>
bool Resolve(void* handle, const char* name, F* out, std::string* missing) {
  void* p = ::dlsym(handle, name);
  if (p == nullptr) {
    if (missing->empty()) *missing = name;
    return false;
  }
  *out = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

const Functions* Load() {
  static std::once_flag once;
  static Functions functions;
  static const Functions* loaded = nullptr;
  std::call_once(once, [] {
    void* egl = Open(kEglSoname);
    if (egl == nullptr) return;
    void* gl = Open(kGlSoname);
    if (gl == nullptr) return;
    std::string missing;
    bool ok = true;
#define TAVRINS_EGL_RESOLVE(name) ok = Resolve(egl, #name, &functions.name, &missing) && ok;
#define TAVRINS_GL_RESOLVE(name) ok = Resolve(gl, #name, &functions.name, &missing) && ok;
    TAVRINS_EGL_FUNCTIONS(TAVRINS_EGL_RESOLVE)
    TAVRINS_GL_FUNCTIONS(TAVRINS_GL_RESOLVE)
#undef TAVRINS_EGL_RESOLVE
#undef TAVRINS_GL_RESOLVE
    if (!ok) {
      TLOG("the OpenGL libraries lack {}", missing);
      return;
    }
    loaded = &functions;
  });
  return loaded;
}

}  // namespace env_detect::gl_library
