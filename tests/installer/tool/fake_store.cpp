// Stands in for the store in tests and the demo: appends "ARGV <json>" to $FAKE_STORE_LOG
// (else to store-received.log beside itself) when started; with FAKE_STORE_LISTEN=1 it
// stays up as the "AppStore" endpoint and appends "MSG <data>" for every message 10003.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "ipc/ipc.h"
#include "platform/process.h"

namespace {
std::mutex g_mutex;
void Append(const std::string& line) {
  std::lock_guard lock(g_mutex);
  const char* path = std::getenv("FAKE_STORE_LOG");
  std::filesystem::path log =
      path != nullptr ? std::filesystem::path(path) : platform::CurrentModulePath().parent_path() / "store-received.log";
  std::ofstream(log, std::ios::app) << line << "\n";
}
}  // namespace

int main(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Append("ARGV " + args.dump());
  const char* listen = std::getenv("FAKE_STORE_LISTEN");
  if (listen == nullptr || std::string(listen) != "1") return 0;
  ipc::RegisterMsgHandler(ipc::kMsgOpenPseudoProtocol, [](ipc::IpcPacketPtr p) {
    Append("MSG " + p->data.dump());
    return true;
  });
  ipc::IpcContext::Instance().Init(static_cast<int>(ipc::ClientType::kAppStore));
  if (!ipc::IpcContext::Instance().WaitListening(std::chrono::seconds(10))) return 4;
  std::cout << "READY" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
