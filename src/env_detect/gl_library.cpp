#include "env_detect/gl_library.h"

#include <mutex>
#include <string>

#include "base/shared_library.h"
#include "logger/logger.h"

namespace env_detect::gl_library {

const Functions* Load() {
  static std::once_flag once;
  static Functions functions;
  static const Functions* loaded = nullptr;
  std::call_once(once, [] {
    std::string why;
    const bool ok =
        base::LoadSharedFunctions(
            kEglSoname,
            [](void* egl, std::string* missing) {
              bool all = true;
#define TAVRINS_EGL_RESOLVE(name) all = base::ResolveSharedSymbol(egl, #name, &functions.name, missing) && all;
              TAVRINS_EGL_FUNCTIONS(TAVRINS_EGL_RESOLVE)
#undef TAVRINS_EGL_RESOLVE
              return all;
            },
            &why) &&
        base::LoadSharedFunctions(
            kGlSoname,
            [](void* gl, std::string* missing) {
              bool all = true;
#define TAVRINS_GL_RESOLVE(name) all = base::ResolveSharedSymbol(gl, #name, &functions.name, missing) && all;
              TAVRINS_GL_FUNCTIONS(TAVRINS_GL_RESOLVE)
#undef TAVRINS_GL_RESOLVE
              return all;
            },
            &why);
    if (ok)
      loaded = &functions;
    else
      TLOG("{}", why);
  });
  return loaded;
}

}  // namespace env_detect::gl_library
