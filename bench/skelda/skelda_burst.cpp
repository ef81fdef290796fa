// Burst of reported events through the real client to an in-process report server.
//   skelda_burst COUNT [--restart-after N --down-ms MS]
// Prints: wall time until every event arrived, caller time per Report, events lost and
// duplicated (by "seq"), and the event database size afterwards.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "report_server.h"
#include "skelda/device_id.h"
#include "skelda/skelda_client.h"
#include "skelda/storage.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  int restart_after = -1, down_ms = 2000;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--restart-after") restart_after = std::atoi(argv[i + 1]);
    if (a == "--down-ms") down_ms = std::atoi(argv[i + 1]);
  }
  std::string tmpl = (fs::temp_directory_path() / "skelda-bench-XXXXXX").string();
  fs::path work = ::mkdtemp(tmpl.data());
  ::setenv("TAVRINS_PREFIX", (work / "prefix").c_str(), 1);
  services::ReportServerOptions opt;
  opt.state_dir = work / "services";
  auto server = services::StartReportServer(opt);
  if (!server) return 1;
  uint16_t port = server->port();
  for (const auto& line : server->EnvLines()) {
    auto eq = line.find('=');
    ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }

  skelda::SkeldaConfig c;
  c.app_key = "K3RV9TQX2BLD8YHE";
  c.db_dir = (work / "db").string();
  c.stop_wait_ms = 1000;
  fs::create_directories(c.db_dir);
  skelda::SkeldaClient::InitSDK(c);
  skelda::SkeldaClient::set_common_params({{"biz_id", "Tavrins"}});

  auto start = Clock::now();
  Clock::duration in_report{};
  std::thread restarter;
  if (restart_after >= 0) {
    restarter = std::thread([&] {
      while (server->events_stored() < static_cast<uint64_t>(restart_after)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      server->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
      opt.port = port;
      server = services::StartReportServer(opt);  // same port, same key pair, same events file
    });
  }
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    skelda::SkeldaClient::Report("bench_event", {{"index", std::to_string(i)}});
    in_report += Clock::now() - t0;
  }
  if (restarter.joinable()) restarter.join();

  // Wait until every event is in the file (bounded: an hour).
  auto lines_in = [&] {
    std::ifstream in(work / "services" / "events.jsonl");
    std::map<std::string, int> seqs;
    std::string line;
    while (std::getline(in, line)) ++seqs[nlohmann::json::parse(line)["seq"].get<std::string>()];
    return seqs;
  };
  std::map<std::string, int> seqs;
  for (int i = 0; i < 3600 * 10; ++i) {
    seqs = lines_in();
    if (static_cast<int>(seqs.size()) >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  int dup = 0;
  for (auto& [k, n] : seqs) dup += n - 1;
  skelda::SkeldaClient::UninitSDK();
  auto db = skelda::RequestStorage::DatabasePath(c.db_dir, c);
  std::error_code ec;
  uintmax_t size = fs::file_size(db, ec);
  uintmax_t wal = fs::file_size(db.string() + "-wal", ec);
  std::printf("events=%d received=%zu lost=%d duplicated=%d\n", count, seqs.size(),
              count - static_cast<int>(seqs.size()), dup);
  std::printf("wall_s=%.3f report_us_per_event=%.1f db_bytes=%ju wal_bytes=%ju\n", wall,
              std::chrono::duration<double, std::micro>(in_report).count() / count, size, ec ? 0 : wal);
  ::shm_unlink(KVMacID::SharedBlockName().c_str());
  fs::remove_all(work, ec);
  return count == static_cast<int>(seqs.size()) && dup == 0 ? 0 : 3;
}
