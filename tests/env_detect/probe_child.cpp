// A second process for the probes' cross-process and once-per-process behaviour.
//   probe_child graphics          -> one line per detector value
//   probe_child vt-driver ANSWER  -> the driver state twice and how often it was asked
//   probe_child early             -> starts the detection job, waits for the values as the
//                                    component list request does, and tells how many probes ran
//   probe_child stop early|during -> stops the warm-up job before it starts or while it runs
//   probe_child stop-disc         -> stops while the disc type detection runs, then removes
//                                    its value and tells whether it came back
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "env_detect/disk_probe.h"
#include "env_detect/graphic_info.h"
#include "env_detect/system_probe.h"
#include "platform/registry.h"
#include "platform/volume.h"
#include "settings/settings_store.h"

namespace {

class ScriptedDriver : public env_detect::VtDriver {
 public:
  explicit ScriptedDriver(std::string answer) : answer_(std::move(answer)) {}
  bool Start(const std::filesystem::path& path) override {
    return answer_ != "fail" && path.filename() == env_detect::kVtDriverFileName;
  }
  std::optional<uint32_t> Query(uint32_t request) override {
    ++queries;
    if (request != env_detect::kVtDriverRequest) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(answer_));
  }
  void Remove() override {}
  int queries = 0;

 private:
  std::string answer_;
};

// A machine whose drive list takes a while to read.
class SlowVolumes : public platform::VolumeSource {
 public:
  uint32_t LogicalDrives() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
  }
  std::optional<platform::VolumeFacts> Volume(char) override { return std::nullopt; }
  std::optional<platform::DiskFacts> Disk(uint32_t) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "graphics") {
    auto& d = env_detect::GraphicInfoDetector::Instance();
    d.WaitForDetection();
    std::printf("probed=%d\nrenderer=%s\nvendor=%s\nclass=%s\nversion=%s\ncore=%d.%d\n", d.probed() ? 1 : 0,
                d.gl_renderer().c_str(), d.gl_vendor().c_str(), d.vendor().c_str(), d.gl_version().c_str(),
                d.gl_major(), d.gl_minor());
    return 0;
  }
  if (mode == "early") {
    env_detect::StartOpenglDetection();
    auto& d = env_detect::GraphicInfoDetector::Instance();
    d.WaitForDetection();
    std::printf("probes=%d\nrenderer=%s\n", d.probes(), d.gl_renderer().c_str());
    const bool stopped = env_detect::StopBackgroundJobs(std::chrono::seconds(30));
    std::printf("stopped=%d\nprobes_after_stop=%d\n", stopped ? 1 : 0, d.probes());
    return 0;
  }
  if (mode == "vt-driver" && argc > 2) {
    ScriptedDriver driver(argv[2]);
    env_detect::SetVtDriver(&driver);
    const int first = env_detect::QueryVtStateByDriver();
    const int second = env_detect::QueryVtStateByDriver();
    std::printf("state=%d,%d queries=%d\n", first, second, driver.queries);
    env_detect::SetVtDriver(nullptr);
    return 0;
  }
  if (mode == "stop" && argc > 2) {
    const bool during = std::string(argv[2]) == "during";
    std::atomic<bool> started{false}, fetched{false};
    env_detect::WarmUpEnvironment([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fetched = true;
    });
    while (during && !started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool stopped = env_detect::StopBackgroundJobs(std::chrono::seconds(20));
    // A fetch after the stop finds the probes refused.
    auto& d = env_detect::GraphicInfoDetector::Instance();
    d.FetchOpenglInfo();
    std::printf("stopped=%d\nfetched=%d\nprobed=%d\n", stopped ? 1 : 0, fetched ? 1 : 0, d.probed() ? 1 : 0);
    return 0;
  }
  if (mode == "stop-disc") {
    static SlowVolumes volumes;
    platform::SetVolumeSource(&volumes);
    env_detect::GetImageDiscType();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool stopped = env_detect::StopBackgroundJobs(std::chrono::seconds(20));
    const auto hive = platform::reg::Hive::kLocalMachine;
    const std::string key = settings::SettingsStore::Instance().ProductKey();
    platform::reg::DeleteValue(hive, key, env_detect::kImageDiscTypeValue);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::printf("stopped=%d\nwritten_after=%d\n", stopped ? 1 : 0,
                platform::reg::GetQword(hive, key, env_detect::kImageDiscTypeValue) ? 1 : 0);
    return 0;
  }
  return 2;
}
