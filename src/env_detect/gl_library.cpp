/*
 * Fills one process-wide table of EGL and GL function pointers on demand. Load resolves the libEGL
 * names first and opens libGL only when all of those were found; a failure reason goes to the log.
 */
#include "env_detect/gl_library.h"

#include <string>

#include "base/shared_library.h"
#include "logger/logger.h"

namespace env_detect::gl_library {

const Functions* Load() {
  return base::ProcessSharedFunctions<Functions>().LoadWith(
      [](Functions* table, std::string* why) {
        return base::LoadSharedFunctions(
                   kEglSoname,
                   [table](void* egl, std::string* missing) {
                     bool all = true;
// The call stands to the left of && so that the remaining names are still tried after a failure;
// with the operands swapped, the first failure would skip them.
#define TAVRINS_EGL_RESOLVE(name) all = base::ResolveSharedSymbol(egl, #name, &table->name, missing) && all;
                     TAVRINS_EGL_FUNCTIONS(TAVRINS_EGL_RESOLVE)
#undef TAVRINS_EGL_RESOLVE
                     return all;
                   },
                   why) &&
               base::LoadSharedFunctions(
                   kGlSoname,
                   [table](void* gl, std::string* missing) {
                     bool all = true;
#define TAVRINS_GL_RESOLVE(name) all = base::ResolveSharedSymbol(gl, #name, &table->name, missing) && all;
                     TAVRINS_GL_FUNCTIONS(TAVRINS_GL_RESOLVE)
#undef TAVRINS_GL_RESOLVE
                     return all;
                   },
                   why);
      },
      nullptr, [](const std::string& why) { TLOG("{}", why); });
}

}  // namespace env_detect::gl_library
