// Burst of reported events through the real client to an in-process report server.
//   skelda_burst COUNT [--restart-after N --down-ms MS] [--db-dir DIR]
// Prints: wall time until every event arrived, the caller's time in Report (mean, median,
// 99th percentile, worst), events lost and duplicated (by "seq"), the event database size
// afterwards, and how long a 4 KiB write + fsync takes in the database's directory.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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
#include "skelda/transport_mgr.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  int restart_after = -1, down_ms = 2000;
  std::string db_parent;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--restart-after") restart_after = std::atoi(argv[i + 1]);
    if (a == "--down-ms") down_ms = std::atoi(argv[i + 1]);
    if (a == "--db-dir") db_parent = argv[i + 1];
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
  std::string db_tmpl = ((db_parent.empty() ? work : fs::path(db_parent)) / "skelda-bench-db-XXXXXX").string();
  if (!::mkdtemp(db_tmpl.data())) return 1;
  c.db_dir = db_tmpl;
  c.stop_wait_ms = 1000;
  fs::create_directories(c.db_dir);
  skelda::SkeldaClient::InitSDK(c);
  skelda::SkeldaClient::set_common_params({{"biz_id", "Tavrins"}});

  auto start = Clock::now();
  Clock::duration in_report{};
  std::vector<double> call_us;
  call_us.reserve(static_cast<size_t>(count));
  std::thread restarter;
  if (restart_after >= 0) {
    restarter = std::thread([&] {
      while (server->events_stored() < static_cast<uint64_t>(restart_after))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      server->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
      opt.port = port;
      server = services::StartReportServer(opt);  // same port, same key pair, same events file
    });
  }
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    skelda::SkeldaClient::Report("bench_event", {{"index", std::to_string(i)}});
    const auto spent = Clock::now() - t0;
    in_report += spent;
    call_us.push_back(std::chrono::duration<double, std::micro>(spent).count());
  }
  if (restarter.joinable()) restarter.join();

  // Wait until every event is in the file (bounded: an hour, or a minute without a new one,
  // so that dropped events show as lost).
  auto lines_in = [&] {
    std::ifstream in(work / "services" / "events.jsonl");
    std::map<std::string, int> seqs;
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) ++seqs[j["seq"].get<std::string>()];  // the last line may be half written
    }
    return seqs;
  };
  std::map<std::string, int> seqs;
  size_t seen = 0;
  auto last_new = Clock::now();
  for (int i = 0; i < 3600 * 10; ++i) {
    seqs = lines_in();
    if (static_cast<int>(seqs.size()) >= count) break;
    if (seqs.size() != seen) {
      seen = seqs.size();
      last_new = Clock::now();
    } else if (Clock::now() - last_new > std::chrono::minutes(1)) {
      break;
    }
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
  std::printf("events=%d received=%zu lost=%d duplicated=%d dropped_queue_full=%zu\n", count, seqs.size(),
              count - static_cast<int>(seqs.size()), dup, skelda::TransportMgr::Instance().dropped());
  std::sort(call_us.begin(), call_us.end());
  auto at = [&](double q) { return call_us.empty() ? 0.0 : call_us[static_cast<size_t>(q * (call_us.size() - 1))]; };
  std::printf("wall_s=%.3f report_us_per_event=%.1f db_bytes=%ju wal_bytes=%ju\n", wall,
              std::chrono::duration<double, std::micro>(in_report).count() / count, size, ec ? 0 : wal);
  std::printf("report_us_median=%.1f report_us_p99=%.1f report_us_max=%.1f\n", at(0.5), at(0.99), at(1.0));
  // The store's floor per commit: a 4 KiB write and fsync beside the database (median of 20).
  std::vector<double> sync_ms;
  fs::path probe = fs::path(c.db_dir) / "fsync-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string page(4096, 'x');
  for (int i = 0; fd >= 0 && i < 20; ++i) {
    auto t0 = Clock::now();
    if (::pwrite(fd, page.data(), page.size(), 0) < 0 || ::fsync(fd) != 0) break;
    sync_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (fd >= 0) ::close(fd);
  std::sort(sync_ms.begin(), sync_ms.end());
  std::printf("db_dir=%s fsync_ms_median=%.3f\n", c.db_dir.c_str(),
              sync_ms.empty() ? -1.0 : sync_ms[sync_ms.size() / 2]);
  ::shm_unlink(KVMacID::SharedBlockName().c_str());
  fs::remove_all(work, ec);
  fs::remove_all(c.db_dir, ec);
  return count == static_cast<int>(seqs.size()) && dup == 0 ? 0 : 3;
}
