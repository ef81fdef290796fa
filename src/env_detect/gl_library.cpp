#include "env_detect/gl_library.h"

#include <mutex>
#include <string>

#include "base/shared_library.h"
#include "logger/logger.h"

namespace env_detect::gl_library {

namespace {

void* Open(const char* soname) {
  std::string why;
  void* handle = base::OpenSharedLibrary(soname, &why);
  if (handle == nullptr) TLOG("cannot load {}: {}", soname, why);
  return handle;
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
#define TAVRINS_EGL_RESOLVE(name) ok = base::ResolveSharedSymbol(egl, #name, &functions.name, &missing) && ok;
#define TAVRINS_GL_RESOLVE(name) ok = base::ResolveSharedSymbol(gl, #name, &functions.name, &missing) && ok;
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
