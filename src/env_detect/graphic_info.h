// Graphics facts: the OpenGL vendor, renderer, version and highest core context of the
// default adapter (a real context through EGL), a classified vendor, the display
// adapters on the PCI bus, and the dxdiag data of the store process. The OpenGL values
// are cached in the registry and probed at most once every seven days per executable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace env_detect {

struct DxdiagCard {
  std::string name;            // "Card name:"
  std::string manufacturer;    // "Manufacturer:"
  std::string driver_version;  // "Driver Version:"
  std::string driver_date;     // "Driver Date/Size:" before its first comma
};

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN".
std::string ClassifyGraphicsVendor(std::string_view gl_vendor, std::string_view gl_renderer);
// GL_VERSION cut before its first blank.
std::string CutGlVersion(std::string_view version);
// Cards of the "Display Devices" section of a dxdiag text log (UTF-16 with BOM or
// 8-bit text).
std::vector<DxdiagCard> ParseDxdiagLog(std::string_view log_bytes);

// What one OpenGL probe found.
struct OpenglProbeResult {
  bool context = false;      // a context could be made current
  int major = 0, minor = 0;  // 0.0 when no core context of 3.2 or later exists
  std::string vendor, renderer, version;
};
// Creates real contexts through EGL (no display needed); absent when EGL has no
// usable display at all.
std::optional<OpenglProbeResult> ProbeOpenglThroughEgl();

// Before the process exits: waits up to `timeout` for a running OpenGL probe and refuses
// later ones, so exit never tears the driver down under a probing thread. False when a
// probe is still running (a hung driver).
bool StopOpenglProbes(std::chrono::milliseconds timeout);

// Starts FetchOpenglInfo of the process's detector as the job "probe opengl", once per
// process: a caller that needs the values later (the component list request) finds them
// ready or waits for this probe instead of running another.
void StartOpenglDetection();

inline constexpr const char* kGraphicInfoKey = "SOFTWARE\\Orvenic\\Tavrins\\Env\\GraphicInfo";
inline constexpr const char* kDurationKey = "SOFTWARE\\Orvenic\\Tavrins\\Duration";  // HKCU
inline constexpr const char* kDxdiagSubKey = "dxdiag.exe";
inline constexpr int64_t kProbeIntervalMs = 604800000;

class GraphicInfoDetector {
 public:
  // The process-wide detector, created on first use with its cache loaded.
  static GraphicInfoDetector& Instance();

  // Tests make their own; the program uses Instance().
  GraphicInfoDetector();
  ~GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // Probes when the seven days are over, else keeps the cached values; sets done. Calls run
  // one at a time, so a second caller waits for a running probe and then finds it cached.
  void FetchOpenglInfo();
  // FetchOpenglInfo, then blocks until done.
  void WaitForDetection();
  // Once per process: after a minute, the dxdiag step (store process only).
  void DelayGetSecondGraphicCardInfo();

  // The dxdiag step: run dxdiag into its log and take the cards from it.
  void RunDxdiagStep();
  // The card list of a dxdiag log, applied as the program does after a dxdiag run.
  void ApplyDxdiagCards(std::vector<DxdiagCard> cards);

  bool done() const;
  // True when this object ran the OpenGL probe (rather than using the cache).
  bool probed() const { return probed_.load(); }
  // How many OpenGL probes this object ran.
  int probes() const { return probes_.load(); }
  int gl_major() const;
  int gl_minor() const;
  std::string gl_vendor() const;
  std::string gl_renderer() const;
  std::string gl_version() const;
  std::string vendor() const;
  std::string driver_version() const;
  std::string driver_publish_date() const;
  std::string second_vendor() const;
  std::string second_renderer() const;
  std::string second_driver_version() const;
  std::string second_driver_publish_date() const;
  int card_count() const;

 private:
  void LoadCache();
  // False when probes were stopped and nothing ran.
  bool RunOpenglProbe();
  void SaveOpenglCache();
  void SaveDxdiagCache();
  void ResolveSecondCard(const std::vector<DxdiagCard>& cards);

  bool done_ = false;
  int gl_major_ = 0;
  int gl_minor_ = 0;
  std::string gl_vendor_;
  std::string gl_renderer_;
  std::string gl_version_ = "0.0.0";
  std::string vendor_;
  std::string driver_version_;
  std::string driver_publish_date_;
  std::string second_vendor_;
  std::string second_renderer_;
  std::string second_driver_version_;
  std::string second_driver_publish_date_;
  int card_count_ = 1;
  std::mutex fetch_mutex_;  // held through FetchOpenglInfo
  std::mutex pending_mutex_;
  std::vector<DxdiagCard> pending_cards_;
  mutable std::mutex data_mutex_;
  std::condition_variable done_cv_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> probed_{false};
  std::atomic<int> probes_{0};
  std::once_flag resolve_once_;
  std::once_flag dxdiag_once_;
  std::once_flag delay_once_;
};

// Display adapters (PCI display class).
struct GraphicsAdapter {
  int32_t vendor_code = 0;  // 0 unknown, 1 Intel, 2 AMD, 3 NVIDIA, 4 Qualcomm
  std::string description;
  std::string driver_date;
  std::string driver_version;
  std::string device_id;  // four hex digits
};
// Vendor code and device id from a hardware id such as "PCI\VEN_10DE&DEV_1C82&...".
void ParseHardwareId(std::string_view hardware_id, int32_t& vendor_code, std::string& device_id);
std::vector<GraphicsAdapter> GetGraphicsAdapters();

// Report parameter "opengl_demo_enable": the stored OpenglDemoResult, else -10240 while
// the check (started once) has not written one.
inline constexpr int32_t kOpenglDemoUnknown = -10240;
inline constexpr const char* kOpenglDemoValue = "OpenglDemoResult";
int32_t GetOpenglDemoResult();
// The check itself: runs opengl_checker.exe and stores its exit code.
int32_t RunOpenglDemoCheck();

}  // namespace env_detect
