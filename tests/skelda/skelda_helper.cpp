// A second process for the reporting tests.
//   hold-store DB_DIR APP_KEY READY_FILE RELEASE_FILE : opens the store, then waits
//   device-id OUT_FILE                                : writes the device id
//   report APP_KEY DEBUG(0/1) COUNT DB_DIR            : reports COUNT events, then stops
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "skelda/skelda_client.h"
#include "skelda/skelda_request.h"
#include "skelda/storage.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "hold-store" && argc == 6) {
    auto env = std::make_shared<skelda::RequestEnv>();
    env->config.app_key = argv[3];
    skelda::RequestStorage store(env);
    if (!store.Init(argv[2], env->config)) return 3;
    std::ofstream(argv[4]) << "ready";
    for (int i = 0; i < 600 && !std::filesystem::exists(argv[5]); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  if (mode == "device-id" && argc == 3) {
    std::ofstream(argv[2]) << skelda::SkeldaClient::SkeldaDeviceId();
    return 0;
  }
  if (mode == "report" && argc == 6) {
    skelda::SkeldaConfig c;
    c.app_key = argv[2];
    c.debug = std::string(argv[3]) == "1";
    c.db_dir = argv[5];
    c.stop_wait_ms = 10000;
    skelda::SkeldaClient::InitSDK(c);
    skelda::SkeldaClient::set_common_params({{"biz_id", "Tavrins"}});
    int n = std::atoi(argv[4]);
    for (int i = 0; i < n; ++i) skelda::SkeldaClient::Report("helper_event", {{"index", std::to_string(i)}});
    skelda::SkeldaClient::UninitSDK();
    std::printf("%s\n", skelda::SkeldaClient::SkeldaDeviceId().c_str());
    return 0;
  }
  return 2;
}
