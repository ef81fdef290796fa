// Stand-in for the platform's store in the demo and the end-to-end tests: it records the
// command line it was started with and the IPC messages it receives.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/ipc.h"
#include "platform/process.h"

namespace {

std::mutex g_log_mutex;

void Record(const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  auto log = platform::CurrentModulePath().parent_path() / "store-received.log";
  std::ofstream(log, std::ios::app) << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += fmt::format("{}[{}]", i > 1 ? " " : "", argv[i]);
  Record("argv: " + args);

  constexpr int kAppStore = 10001;
  constexpr int kPseudoProtocolMsg = 10003;
  ipc::RegisterMsgHandler(kPseudoProtocolMsg, [](ipc::IpcPacketPtr packet) {
    Record("ipc 10003: " + packet->data.dump());
    return true;
  });
  ipc::IpcContext::Instance().Init(kAppStore);

  // Stay up a while so a second launch finds the store running.
  int seconds = 3;
  if (const char* s = std::getenv("TAVRINS_DEMO_STORE_SECONDS")) seconds = std::atoi(s);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ipc::IpcContext::Instance().Stop();
  return 0;
}
