// libEGL and libGL, opened at the OpenGL probe's first run instead of at every start of the
// program.
//
// The table is filled once per process by whichever thread asks first (std::call_once) and is
// read-only afterwards, so any thread may use it. The libraries stay loaded until exit.
#pragma once

#include <EGL/egl.h>
#include <GL/gl.h>

namespace env_detect::gl_library {

#define TAVRINS_EGL_FUNCTIONS(X)                                                                   \
  X(eglQueryString) X(eglGetProcAddress) X(eglGetDisplay) X(eglInitialize) X(eglTerminate)         \
  X(eglReleaseThread) X(eglBindAPI) X(eglChooseConfig) X(eglGetConfigAttrib)                       \
  X(eglCreatePbufferSurface) X(eglDestroySurface) X(eglCreateContext) X(eglDestroyContext)         \
  X(eglMakeCurrent)
#define TAVRINS_GL_FUNCTIONS(X) X(glGetString)

struct Functions {
#define TAVRINS_GL_MEMBER(name) decltype(&::name) name = nullptr;
  TAVRINS_EGL_FUNCTIONS(TAVRINS_GL_MEMBER)
  TAVRINS_GL_FUNCTIONS(TAVRINS_GL_MEMBER)
#undef TAVRINS_GL_MEMBER
};

inline constexpr const char* kEglSoname = "libEGL.so.1";
inline constexpr const char* kGlSoname = "libGL.so.1";

// The functions, loaded on the first call; null when a library or one of its functions is
// missing (logged once).
const Functions* Load();

}  // namespace env_detect::gl_library
