/*
 * Finds out which graphics cards and OpenGL version the machine has, and keeps the answers in
 * registry values so that later runs can start from them. The detector loads those values when it
 * is built; FetchOpenglInfo replaces them through an offscreen EGL context once the probe interval
 * has passed. A dxdiag report supplies driver versions and the second card, but it can be matched
 * only against known OpenGL strings, so whichever of the two finishes last does the matching, with
 * early cards parked in pending_cards_. Locks nest in the order fetch_mutex_, pending_mutex_,
 * data_mutex_. Separate functions list display adapters from the PCI entries in sysfs and run an
 * external OpenGL checker, whose result is stored too.
 */
#include "env_detect/graphic_info.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/text.h"
#include "env_detect/gl_library.h"
#include "env_detect/probe_gate.h"
#include "env_detect/system_probe.h"
#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "settings/settings_store.h"

namespace env_detect {

namespace {

using platform::reg::Hive;
namespace fs = std::filesystem;

using base::ContainsIgnoreCase;

std::string ExeName() { return platform::CurrentModulePath().filename().string(); }

// OpenGL results are kept per executable name, while the dxdiag results below share one subkey for
// all of them.
std::string ExeSubKey() { return std::string(kGraphicInfoKey) + "\\" + ExeName(); }
std::string DxdiagKey() { return std::string(kGraphicInfoKey) + "\\" + kDxdiagSubKey; }

// A missing value reads as an empty string, which the rest of the detector takes as "not known".
std::string ReadString(const std::string& key, const char* name) {
  return settings::ReadRegString(Hive::kLocalMachine, key, name, "");
}

// An empty value is not written, so whatever the registry held under that name stays.
void WriteStringIfAny(const std::string& key, const char* name, const std::string& value) {
  if (!value.empty()) settings::WriteRegString(Hive::kLocalMachine, key, name, value);
}

// Reads the first line only, which is enough for one-value sysfs attributes. Empty optional means
// the file could not be opened; an empty file gives an empty string.
std::optional<std::string> ReadTrimmed(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The value after a label: the rest of the line after its first colon, as it stands.
std::string AfterColon(const std::string& line) {
  auto colon = line.find(':');
  // The blank after the colon is kept: "Card name: X" gives " X". ResolveSecondCard searches for
  // substrings, so the blank does not disturb it.
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

// ---- EGL ----

struct EglSession {
  explicit EglSession(const gl_library::Functions& functions) : lib(functions) {}
  // Runs on every return path of the probe. The context is released before eglTerminate, because a
  // context that is still current is only marked for deletion. The thread's EGL state is released
  // even when no display was opened, as the calls made before that can already have created some.
  ~EglSession() {
    if (display != EGL_NO_DISPLAY) {
      lib.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      lib.eglTerminate(display);
    }
    lib.eglReleaseThread();
  }
  const gl_library::Functions& lib;
  EGLDisplay display = EGL_NO_DISPLAY;
};

// Matches whole names in a blank-separated list. Looking for "EGL_EXT_platform" in
// "EGL_EXT_platform_base EGL_EXT_platform" hits at 0 first, is refused because '_' follows, and is
// accepted at 22, where the list ends after it. A null list, which eglQueryString returns on
// failure, contains nothing.
bool HasExtension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view all(list);
  size_t pos = 0;
  while ((pos = all.find(name, pos)) != std::string_view::npos) {
    const bool start_ok = pos == 0 || all[pos - 1] == ' ';
    const bool end_ok = pos + name.size() == all.size() || all[pos + name.size()] == ' ';
    if (start_ok && end_ok) return true;
    pos += name.size();
  }
  return false;
}

// Returns a display that is already initialized, or EGL_NO_DISPLAY. The surfaceless platform is
// tried first because it needs no running window system.
EGLDisplay OpenEglDisplay(const gl_library::Functions& lib) {
  // Asking without a display yields the client extensions. An EGL that does not support this query
  // returns null, and the default display is used.
  const char* client_ext = lib.eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (HasExtension(client_ext, "EGL_MESA_platform_surfaceless")) {
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(lib.eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display) {
      EGLDisplay d = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (d != EGL_NO_DISPLAY) {
        EGLint major = 0, minor = 0;
        if (lib.eglInitialize(d, &major, &minor)) return d;
      }
    }
  }
  // Reached when the surfaceless extension or its entry point is missing, or when that display
  // could not be obtained or initialized.
  EGLDisplay d = lib.eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (d == EGL_NO_DISPLAY) return d;
  EGLint major = 0, minor = 0;
  // Reported as no display, so EglSession does not try to terminate one that was never
  // initialized.
  if (!lib.eglInitialize(d, &major, &minor)) return EGL_NO_DISPLAY;
  return d;
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds keep the graphics driver loaded once EGL has opened it. Mesa keeps tables
// for the whole process (a CPU-topology table on AMD processors); eglTerminate unloads the
// driver, and LeakSanitizer then reports them with no module to suppress them by.
void KeepGraphicsDriversLoaded() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        // The names are copied, since the loader's records are only looked at during the walk.
        // Returning 0 below makes the walk go on to the next module.
        std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("/dri/") != std::string_view::npos || name.find("libgallium") != std::string_view::npos) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(name);
        }
        return 0;
      },
      &drivers);
  // Not while the loader's list is walked; the handles are kept on purpose.
  for (const auto& d : drivers) dlopen(d.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}
#else
// Lets ProbeOpenglThroughEgl make the call without a condition of its own.
void KeepGraphicsDriversLoaded() {}
#endif

// One probe at a time per process; none once the process stopped them before its exit.
ProbeGate opengl_probe_gate;

}  // namespace

bool StopOpenglProbes(std::chrono::milliseconds timeout) { return opengl_probe_gate.Stop(timeout); }

// ---------------------------------------------------------------- pure helpers

std::string ClassifyGraphicsVendor(std::string_view gl_vendor, std::string_view gl_renderer) {
  // Both strings are searched as one, so a vendor named only in the renderer is found as well.
  std::string text(gl_vendor);
  text += " ";
  text += gl_renderer;
  // The first match wins, so the order matters: "Microsoft Corporation" with the renderer "D3D12
  // (NVIDIA GeForce)" counts as NVIDIA, as Microsoft is tested last. The case-sensitive search
  // matters too: ignoring case, "ATI" would be found inside "Corporation".
  if (text.find("NVIDIA") != std::string::npos) return "NVIDIA";
  if (text.find("AMD") != std::string::npos || text.find("ATI") != std::string::npos ||
      text.find("Radeon") != std::string::npos)
    return "AMD";
  if (text.find("Intel") != std::string::npos) return "Intel";
  if (text.find("Qualcomm") != std::string::npos) return "Qualcomm";
  if (ContainsIgnoreCase(text, "Microsoft")) return "Microsoft";
  return "UNKNOWN";
}

std::string CutGlVersion(std::string_view version) {
  // "4.6.0 NVIDIA 535.54" becomes "4.6.0"; a text without a blank is kept whole.
  auto blank = version.find(' ');
  return std::string(blank == std::string_view::npos ? version : version.substr(0, blank));
}

// Brings the report to UTF-8 first, then walks its lines as a small state machine. The encoding is
// taken from the bytes: a UTF-16LE byte order mark, else valid UTF-8, else the ANSI code page.
// Empty input gives no cards.
std::vector<DxdiagCard> ParseDxdiagLog(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string wide;
    // Starts behind the two mark bytes and joins low byte and high byte: 41 00 gives 0x0041, "A".
    // An odd byte at the end is dropped, as with 5 bytes, where only the pair at 2 is read.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    text = platform::Utf16ToUtf8(wide);
  } else if (platform::IsValidUtf8(bytes)) {
    text = std::string(bytes);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  } else {
    // If the conversion fails the raw bytes are used; ASCII labels can still be found in them.
    text = platform::AnsiToUtf8(bytes).value_or(std::string(bytes));
  }

  std::vector<DxdiagCard> cards;
  std::istringstream in(text);
  std::string line;
  bool in_section = false;
  // The card being collected. "Card name:" starts it and "Driver Date/Size:" completes it; a card
  // that never reaches its date line is replaced by the next one or dropped at the end. Between
  // cards it is empty, and stray labels are ignored.
  std::optional<DxdiagCard> open;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF line end, which would otherwise end up in the
    // values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!in_section) {
      // The heading line itself is consumed; card labels count only from the next line on.
      in_section = ContainsIgnoreCase(line, "Display Devices");
      continue;
    }
    if (ContainsIgnoreCase(line, "Card name:")) {
      open = DxdiagCard{};
      open->name = AfterColon(line);
    } else if (ContainsIgnoreCase(line, "Manufacturer:")) {
      if (open) open->manufacturer = AfterColon(line);
    } else if (ContainsIgnoreCase(line, "Driver Version:")) {
      if (open) open->driver_version = AfterColon(line);
    } else if (ContainsIgnoreCase(line, "Driver Date/Size:")) {
      if (open) {
        std::string date = AfterColon(line);
        // Keeps the date and drops the size: " 1/2/2023 12:00:00 AM, 1234 bytes" gives " 1/2/2023
        // 12:00:00 AM". Without a comma find returns npos and the whole text stays.
        open->driver_date = date.substr(0, date.find(','));
        cards.push_back(std::move(*open));
        open.reset();
      }
    } else if (ContainsIgnoreCase(line, "Sound Devices")) {
      break;
    }
  }
  return cards;
}

// Has two kinds of failure: an empty optional when there is no library, display or OpenGL API, and
// a result whose `context` was not set when the display opened but no context could be made
// current. The caller needs `context` before it uses the strings.
std::optional<OpenglProbeResult> ProbeOpenglThroughEgl() {
  // Without the libraries there is no display either.
  const gl_library::Functions* functions = gl_library::Load();
  if (functions == nullptr) return std::nullopt;
  const gl_library::Functions& lib = *functions;
  // Built before the display is opened, so its destructor cleans up on all the returns below.
  EglSession session(lib);
  session.display = OpenEglDisplay(lib);
  if (session.display == EGL_NO_DISPLAY) return std::nullopt;
  KeepGraphicsDriversLoaded();
  EGLDisplay dpy = session.display;
  // EGL creates OpenGL ES contexts unless desktop OpenGL is bound, and the binding belongs to the
  // calling thread.
  if (!lib.eglBindAPI(EGL_OPENGL_API)) return std::nullopt;

  OpenglProbeResult result;
  const char* display_ext = lib.eglQueryString(dpy, EGL_EXTENSIONS);
  EGLConfig config = nullptr;
  EGLint count = 0;
  const EGLint pbuffer_attribs[] = {EGL_SURFACE_TYPE,
                                    EGL_PBUFFER_BIT,
                                    EGL_RENDERABLE_TYPE,
                                    EGL_OPENGL_BIT,
                                    EGL_RED_SIZE,
                                    8,
                                    EGL_GREEN_SIZE,
                                    8,
                                    EGL_BLUE_SIZE,
                                    8,
                                    EGL_DEPTH_SIZE,
                                    24,
                                    EGL_NONE};
  const EGLint any_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  // The strict request comes first; the second accepts whatever can render OpenGL, even without
  // pbuffer support. A successful call may still match nothing, hence the test of the count.
  if (!lib.eglChooseConfig(dpy, pbuffer_attribs, &config, 1, &count) || count < 1) {
    count = 0;
    if (!lib.eglChooseConfig(dpy, any_attribs, &config, 1, &count) || count < 1) {
      // With no config at all, a context is possible only if the display allows creating one
      // without it.
      if (!HasExtension(display_ext, "EGL_KHR_no_config_context")) return result;
      config = nullptr;  // EGL_NO_CONFIG_KHR
    }
  }

  EGLSurface surface = EGL_NO_SURFACE;
  if (config) {
    EGLint surface_type = 0;
    lib.eglGetConfigAttrib(dpy, config, EGL_SURFACE_TYPE, &surface_type);
    // The fallback config may lack pbuffer support, so this is asked rather than assumed. One
    // pixel is enough, as nothing is drawn; the surface only serves to make the context current.
    if (surface_type & EGL_PBUFFER_BIT) {
      const EGLint pb[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
      surface = lib.eglCreatePbufferSurface(dpy, config, pb);
    }
  }
  // Without a surface, a context can be made current only with this extension.
  if (surface == EGL_NO_SURFACE && !HasExtension(display_ext, "EGL_KHR_surfaceless_context")) return result;

  // The default context (compatibility) reads the strings, as a legacy context would.
  EGLContext legacy = lib.eglCreateContext(dpy, config, EGL_NO_CONTEXT, nullptr);
  if (legacy != EGL_NO_CONTEXT && lib.eglMakeCurrent(dpy, surface, surface, legacy)) {
    result.context = true;
    // Newest first, and the first core context that can be created gives the version: if 4.6 is
    // refused and 4.5 works, the result is 4.5. The list ends at 3.2, where core profiles begin.
    // If none works the numbers stay unset, and RunOpenglProbe keeps its earlier ones.
    static const int kVersions[][2] = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}, {3, 2}};
    for (const auto& v : kVersions) {
      const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                v[0],
                                EGL_CONTEXT_MINOR_VERSION,
                                v[1],
                                EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                EGL_NONE};
      // Created only to see whether the version is accepted. It is never made current, so the
      // strings below still come from the legacy context.
      EGLContext core = lib.eglCreateContext(dpy, config, EGL_NO_CONTEXT, attribs);
      if (core != EGL_NO_CONTEXT) {
        result.major = v[0];
        result.minor = v[1];
        lib.eglDestroyContext(dpy, core);
        break;
      }
    }
    // glGetString returns null on an error, and a std::string must not be built from null.
    auto str = [&lib](GLenum name) {
      const GLubyte* s = lib.glGetString(name);
      return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
    };
    result.vendor = str(GL_VENDOR);
    result.renderer = str(GL_RENDERER);
    result.version = str(GL_VERSION);
    // Released first, so that the destroy calls below take effect at once instead of being
    // deferred while the context is current.
    lib.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (legacy != EGL_NO_CONTEXT) lib.eglDestroyContext(dpy, legacy);
  if (surface != EGL_NO_SURFACE) lib.eglDestroySurface(dpy, surface);
  return result;
}

// ---------------------------------------------------------------- detector

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  // Built on first use, thread-safe by the language. The constructor loads the cache, so the
  // getters have the last stored values before a probe has run.
  static GraphicInfoDetector detector;
  return detector;
}

GraphicInfoDetector::GraphicInfoDetector() { LoadCache(); }

// The probe jobs that use the detector are stopped and joined before the process exits.
GraphicInfoDetector::~GraphicInfoDetector() { cancel_.store(true); }

// Fills the fields from the registry.
void GraphicInfoDetector::LoadCache() {
  std::lock_guard lock(data_mutex_);
  const std::string key = ExeSubKey();
  gl_vendor_ = ReadString(key, "OpenglVendor");
  gl_renderer_ = ReadString(key, "OpenglRenderer");
  gl_version_ = ReadString(key, "OpenglVersion");
  gl_major_ = static_cast<int>(settings::ReadRegQword(Hive::kLocalMachine, key, "OpenglMajorVersion", 0));
  gl_minor_ = static_cast<int>(settings::ReadRegQword(Hive::kLocalMachine, key, "OpenglMinorVersion", 0));
  // Not stored itself but derived again from the two strings, as it is after a probe.
  vendor_ = ClassifyGraphicsVendor(gl_vendor_, gl_renderer_);
  const std::string dx = DxdiagKey();
  driver_version_ = ReadString(dx, "OpenglDriverVersion");
  driver_publish_date_ = ReadString(dx, "OpenglDriverPublishDate");
  second_vendor_ = ReadString(dx, "SecondGCVendor");
  second_renderer_ = ReadString(dx, "SecondGCRenderer");
  second_driver_version_ = ReadString(dx, "SecondGCDriverVersion");
  second_driver_publish_date_ = ReadString(dx, "SecondGCDriverPublishDate");
  const int64_t count = settings::ReadRegQword(Hive::kLocalMachine, dx, "GraphicCardCount", 0);
  // A missing count reads as 0 and becomes 1, like other values below 2.
  card_count_ = count >= 2 ? static_cast<int>(count) : 1;
}

// Starts the background probe at most once per process. The exception is caught inside call_once,
// so a start that failed counts as done and is not repeated.
void StartOpenglDetection() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      StartProbeJob("probe opengl", [](const base::StopToken& stop) {
        if (!ProbeShouldStop(stop)) GraphicInfoDetector::Instance().FetchOpenglInfo();
      });
    } catch (const std::system_error& e) {
      TLOG("cannot start the OpenGL probe: {}", e.what());
    }
  });
}

// Probes again when the interval has passed, otherwise relies on the loaded cache, and marks the
// detection done either way. The dxdiag work goes to jobs of its own, so done does not mean the
// second card is known.
void GraphicInfoDetector::FetchOpenglInfo() {
  // Callers take turns: one that waited here reads the time the one before it stored, and can then
  // skip the probe.
  std::lock_guard fetch_lock(fetch_mutex_);
  // The time is kept per executable like the results, but in the current user's hive.
  const std::string timer_name = std::string("FetchOpenglInfo") + ExeName();
  const int64_t last = settings::ReadRegQword(Hive::kCurrentUser, kDurationKey, timer_name, 0);
  const int64_t now = base::WallMs();
  if (last + kProbeIntervalMs < now) {
    // Tells what the gate reported, not whether a context was found, since the gated lambda
    // returns nothing. After a run without a context, the save writes back the values held from
    // before.
    if (RunOpenglProbe()) {
      SaveOpenglCache();
      settings::WriteRegQword(Hive::kCurrentUser, kDurationKey, timer_name, static_cast<uint64_t>(now));
    }
    // Does not depend on the probe's outcome. A separate job is used because the step waits for an
    // external program.
    if (IsStoreProcess()) {
      std::call_once(dxdiag_once_, [this] {
        try {
          StartProbeJob("probe dxdiag", [this](const base::StopToken& stop) {
            if (!ProbeShouldStop(stop)) RunDxdiagStep();
          });
        } catch (const std::system_error& e) {
          TLOG("cannot start dxdiag: {}", e.what());
        }
      });
    }
  } else {
    bool want_second;
    {
      std::lock_guard lock(data_mutex_);
      // Copied under the lock, which is released before the registry is read and a job is started.
      want_second = !gl_renderer_.empty() && second_renderer_.empty();
    }
    // SaveDxdiagCache writes the count even when it found one card. Its presence therefore shows
    // that a report was already evaluated, and single-card machines do not run dxdiag again for
    // the lack of a second renderer.
    if (want_second && IsStoreProcess() &&
        !platform::reg::QueryValue(Hive::kLocalMachine, DxdiagKey(), "GraphicCardCount"))
      DelayGetSecondGraphicCardInfo();
  }
  {
    // Set under the mutex the waiters use, so none can miss the notification between testing done_
    // and going to sleep.
    std::lock_guard lock(data_mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

// Does the fetch on the calling thread, which may mean a full probe. As the fetch sets done_
// before it returns, the wait then ends at once.
void GraphicInfoDetector::WaitForDetection() {
  FetchOpenglInfo();
  std::unique_lock lock(data_mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

bool GraphicInfoDetector::RunOpenglProbe() {
  return opengl_probe_gate.Run([this] {
    probed_.store(true);
    probes_.fetch_add(1);
    // Runs without data_mutex_, so the getters stay usable during the slow driver calls.
    auto result = ProbeOpenglThroughEgl();
    if (!result || !result->context) {
      TLOG("no OpenGL context");
    } else {
      std::lock_guard lock(data_mutex_);
      // Zero means no core version was accepted; the version numbers already held are kept.
      if (result->major != 0) {
        gl_major_ = result->major;
        gl_minor_ = result->minor;
      }
      gl_vendor_ = result->vendor;
      gl_renderer_ = result->renderer;
      gl_version_ = CutGlVersion(result->version);
      vendor_ = ClassifyGraphicsVendor(gl_vendor_, gl_renderer_);
      TLOG("OpenGL {}.{} {} {} {}", gl_major_, gl_minor_, gl_vendor_, gl_renderer_, gl_version_);
    }
    // Picks up cards from a dxdiag run that finished before the OpenGL strings were known.
    // data_mutex_ has been released by now, which is necessary because ResolveSecondCard takes it
    // itself.
    std::lock_guard pending_lock(pending_mutex_);
    if (!pending_cards_.empty()) ResolveSecondCard(pending_cards_);
  });
}

void GraphicInfoDetector::SaveOpenglCache() {
  // Held over all the writes, so that the stored values belong to the same probe.
  std::lock_guard lock(data_mutex_);
  const std::string key = ExeSubKey();
  settings::WriteRegString(Hive::kLocalMachine, key, "OpenglVendor", gl_vendor_);
  settings::WriteRegString(Hive::kLocalMachine, key, "OpenglRenderer", gl_renderer_);
  settings::WriteRegString(Hive::kLocalMachine, key, "OpenglVersion", gl_version_);
  settings::WriteRegQword(Hive::kLocalMachine, key, "OpenglMajorVersion", static_cast<uint64_t>(gl_major_));
  settings::WriteRegQword(Hive::kLocalMachine, key, "OpenglMinorVersion", static_cast<uint64_t>(gl_minor_));
}

// Takes no lock: the caller must hold data_mutex_, as ResolveSecondCard does. The count is written
// unconditionally, because FetchOpenglInfo takes its presence as a sign that dxdiag was evaluated.
void GraphicInfoDetector::SaveDxdiagCache() {
  const std::string dx = DxdiagKey();
  WriteStringIfAny(dx, "OpenglDriverVersion", driver_version_);
  WriteStringIfAny(dx, "OpenglDriverPublishDate", driver_publish_date_);
  WriteStringIfAny(dx, "SecondGCVendor", second_vendor_);
  WriteStringIfAny(dx, "SecondGCRenderer", second_renderer_);
  WriteStringIfAny(dx, "SecondGCDriverVersion", second_driver_version_);
  WriteStringIfAny(dx, "SecondGCDriverPublishDate", second_driver_publish_date_);
  settings::WriteRegQword(Hive::kLocalMachine, dx, "GraphicCardCount", static_cast<uint64_t>(card_count_));
}

// Finds the card OpenGL runs on in the dxdiag list, takes its driver data, and records another
// card as the second. Runs once per detector; the caller holds pending_mutex_. If none of the
// names fits the OpenGL strings, nothing is changed or saved.
void GraphicInfoDetector::ResolveSecondCard(const std::vector<DxdiagCard>& cards) {
  std::call_once(resolve_once_, [this, &cards] {
    std::lock_guard lock(data_mutex_);
    for (const char* name : {"NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft"}) {
      if (!ContainsIgnoreCase(gl_vendor_, name) && !ContainsIgnoreCase(gl_renderer_, name)) continue;
      // The list's size stands for "not found".
      size_t index = cards.size();
      for (size_t i = 0; i < cards.size(); ++i) {
        if (ContainsIgnoreCase(cards[i].name, name) || ContainsIgnoreCase(cards[i].manufacturer, name)) {
          index = i;
          driver_version_ = cards[i].driver_version;
          driver_publish_date_ = cards[i].driver_date;
          break;
        }
      }
      if (cards.size() >= 2) {
        // With an OpenGL vendor of "NVIDIA Corporation" and the cards Intel, NVIDIA, the index is
        // 1 and the Intel card at 0 becomes the second. If the active card is at 0, the one at 1
        // is taken; further cards are not looked at.
        const DxdiagCard& other = cards[index == 0 ? 1 : 0];
        second_vendor_ = other.manufacturer;
        second_renderer_ = other.name;
        second_driver_version_ = other.driver_version;
        second_driver_publish_date_ = other.driver_date;
        card_count_ = 2;
      }
      SaveDxdiagCache();
      return;
    }
  });
}

void GraphicInfoDetector::ApplyDxdiagCards(std::vector<DxdiagCard> cards) {
  // Checked under the pending lock so a probe finishing meanwhile still sees the cards.
  std::lock_guard pending_lock(pending_mutex_);
  bool known;
  {
    std::lock_guard lock(data_mutex_);
    // A vendor loaded from the cache counts as known too, so the cards need not wait for a new
    // probe.
    known = !gl_vendor_.empty();
  }
  if (known) {
    ResolveSecondCard(cards);
  } else {
    // RunOpenglProbe resolves them when it next finishes.
    pending_cards_ = std::move(cards);
  }
}

// Runs dxdiag to the end, then parses the log it wrote. It blocks for that time, so it is called
// from probe jobs.
void GraphicInfoDetector::RunDxdiagStep() {
  std::string stem = ExeName();
  // Searched in lower case, so ".EXE" is found as well. "store.exe" becomes "store_" and the log
  // "store_dxdiag.log"; a name without the ending just gets the underscore. Programs with
  // different names thus write different logs.
  auto exe = platform::AsciiLower(stem).rfind(".exe");
  if (exe != std::string::npos) {
    stem.erase(exe, 4);
    stem.insert(exe, 1, '_');
  } else {
    stem += "_";
  }
  const fs::path log = settings::SettingsStore::Instance().TempDir(0) / (stem + "dxdiag.log");
  platform::LaunchOptions options;
  options.parameters = "/t \"" + log.string() + "\"";
  // The exit code and the finished log are both needed below.
  options.wait = true;
  auto run = platform::ShellOpen("dxdiag", options);
  // A missing exit code counts as a failure.
  if (!run.ok || run.exit_code.value_or(-1) != 0) {
    TLOG("dxdiag failed {}", run.error);
    return;
  }
  ApplyDxdiagCards(ParseDxdiagLog(base::ReadWholeFile(log).value_or("")));
}

void GraphicInfoDetector::DelayGetSecondGraphicCardInfo() {
  std::call_once(delay_once_, [this] {
    StartProbeJob("probe second graphics card", [this](const base::StopToken& stop) {
      // Gives up if the sleep was cut short by a stop, or if the detector's destructor has set
      // cancel_ meanwhile.
      if (ProbeSleep(stop, std::chrono::seconds(60)) || cancel_.load()) return;
      RunDxdiagStep();
    });
  });
}

bool GraphicInfoDetector::done() const {
  std::lock_guard lock(data_mutex_);
  return done_;
}

// The getters return copies made under the lock, so a probe can change the fields while a caller
// uses its value. Each call locks on its own: two getters called in a row may see values from
// before and after an update.
#define TAVRINS_GETTER(type, name)         \
  type GraphicInfoDetector::name() const { \
    std::lock_guard lock(data_mutex_);     \
    return name##_;                        \
  }
TAVRINS_GETTER(int, gl_major)
TAVRINS_GETTER(int, gl_minor)
TAVRINS_GETTER(std::string, gl_vendor)
TAVRINS_GETTER(std::string, gl_renderer)
TAVRINS_GETTER(std::string, gl_version)
TAVRINS_GETTER(std::string, vendor)
TAVRINS_GETTER(std::string, driver_version)
TAVRINS_GETTER(std::string, driver_publish_date)
TAVRINS_GETTER(std::string, second_vendor)
TAVRINS_GETTER(std::string, second_renderer)
TAVRINS_GETTER(std::string, second_driver_version)
TAVRINS_GETTER(std::string, second_driver_publish_date)
TAVRINS_GETTER(int, card_count)
#undef TAVRINS_GETTER

// ---------------------------------------------------------------- adapters

void ParseHardwareId(std::string_view hardware_id, int32_t& vendor_code, std::string& device_id) {
  const std::string id(hardware_id);
  vendor_code = 0;
  // The codes are also the indexes of kNames in GetGraphicsAdapters, so the two must change
  // together. The tags are upper case and compared exactly.
  static const std::pair<const char*, int32_t> kVendors[] = {
      {"VEN_10DE", 3}, {"VEN_1002", 2}, {"VEN_8086", 1}, {"VEN_5143", 4}};
  for (const auto& [tag, code] : kVendors) {
    if (id.find(tag) != std::string::npos) {
      vendor_code = code;
      break;
    }
  }
  // The first "DEV_" followed by four hex digits.
  device_id.clear();
  // "PCI\VEN_10DE&DEV_2684" gives code 3 and "2684". A hit with fewer than four characters behind
  // it, or with one that is no hex digit, is passed over and the search goes on one character
  // later.
  for (size_t pos = id.find("DEV_"); pos != std::string::npos; pos = id.find("DEV_", pos + 1)) {
    const std::string digits = id.substr(pos + 4, 4);
    if (digits.size() == 4 && std::all_of(digits.begin(), digits.end(),
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      device_id = digits;
      break;
    }
  }
}

// Builds the list from sysfs. A directory that cannot be read gives an empty list, not an error.
std::vector<GraphicsAdapter> GetGraphicsAdapters() {
  std::vector<GraphicsAdapter> adapters;
  const fs::path devices = GetProbeRoots().sys / "bus" / "pci" / "devices";
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Directory order is unspecified; sorting by path makes the list the same from call to call.
  std::sort(entries.begin(), entries.end());
  for (const auto& dev : entries) {
    // Base class 0x03 = display controller.
    auto cls = ReadTrimmed(dev / "class");
    // The attribute reads like "0x030000", so the prefix covers all subclasses of display
    // controllers. A device whose class cannot be read is skipped.
    if (!cls || cls->rfind("0x03", 0) != 0) continue;
    // Turns "0x10de" into "10DE", the form ParseHardwareId's tags have. An unreadable attribute
    // becomes an empty string.
    auto hex = [](std::optional<std::string> v) {
      std::string s = v.value_or("");
      if (s.rfind("0x", 0) == 0) s.erase(0, 2);
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    };
    const std::string ven = hex(ReadTrimmed(dev / "vendor"));
    const std::string did = hex(ReadTrimmed(dev / "device"));
    const std::string hardware_id = "PCI\\VEN_" + ven + "&DEV_" + did;
    GraphicsAdapter a;
    ParseHardwareId(hardware_id, a.vendor_code, a.device_id);
    std::string driver;
    // The link points to the bound driver's directory, whose last component is the driver's name.
    // A device without a driver has no link.
    if (fs::is_symlink(dev / "driver", ec)) driver = fs::read_symlink(dev / "driver", ec).filename().string();
    static const char* kNames[] = {"", "Intel", "AMD", "NVIDIA", "Qualcomm"};
    // Code 0 is an unlisted vendor, which is shown by its number instead: "VEN_1AF4 display
    // adapter DEV_1050".
    std::string label = a.vendor_code ? kNames[a.vendor_code] : "VEN_" + ven;
    a.description = label + " display adapter DEV_" + did;
    if (!driver.empty()) {
      a.description += " (" + driver + ")";
      // Not all kernel modules publish a version; without one the field stays empty.
      a.driver_version = ReadTrimmed(GetProbeRoots().sys / "module" / driver / "version").value_or("");
    }
    adapters.push_back(std::move(a));
  }
  return adapters;
}

// ---------------------------------------------------------------- OpenGL demo

int32_t RunOpenglDemoCheck() {
  auto& store = settings::SettingsStore::Instance();
  const std::string env_key = store.EnvKey();
  // A stored 0 is final. Another stored result does not prevent the checker from running again.
  if (auto stored = platform::reg::GetQword(Hive::kLocalMachine, env_key, kOpenglDemoValue); stored && *stored == 0)
    return 0;
  const fs::path dir = store.InstalledDir(1);
  const fs::path checker = dir / "opengl_checker.exe";
  std::error_code ec;
  // Nothing is stored here, so a later run checks again once the program is there.
  if (!fs::exists(checker, ec)) return 0;
  platform::LaunchOptions options;
  options.working_dir = dir;
  options.wait = true;
  auto run = platform::ShellOpen(checker.string(), options);
  // The checker's exit code, -1 if it gave none, or the launch error if it did not start.
  const int32_t result = run.ok ? run.exit_code.value_or(-1) : static_cast<int32_t>(run.error);
  // Goes through 32 unsigned bits to avoid sign extension: -1 is stored as 4294967295, and
  // GetOpenglDemoResult turns it back into -1.
  settings::WriteRegQword(Hive::kLocalMachine, env_key, kOpenglDemoValue,
                          static_cast<uint64_t>(static_cast<uint32_t>(result)));
  return result;
}

// Never waits for the checker. A stored result is returned as it is, zero or not; otherwise the
// check is started once per process and the caller gets kOpenglDemoUnknown until a result has been
// stored.
int32_t GetOpenglDemoResult() {
  auto stored =
      platform::reg::GetQword(Hive::kLocalMachine, settings::SettingsStore::Instance().EnvKey(), kOpenglDemoValue);
  if (stored) return static_cast<int32_t>(static_cast<uint32_t>(*stored));
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      StartProbeJob("probe opengl demo", [](const base::StopToken& stop) {
        if (!ProbeShouldStop(stop)) RunOpenglDemoCheck();
      });
    } catch (const std::system_error& e) {
      TLOG("cannot start the OpenGL demo check: {}", e.what());
    }
  });
  return kOpenglDemoUnknown;
}

}  // namespace env_detect
