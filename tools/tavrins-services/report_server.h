// The local report server: takes framed report requests on loopback TCP, recovers the
// transport key with its own private key, decodes each event and appends it as one JSON
// line to <state>/events.jsonl, then answers result 0 (or -1 when refusing).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace services {

struct ReportServerOptions {
  std::filesystem::path state_dir;    // events.jsonl and, by default, the key pair
  std::string host = "127.0.0.1";
  uint16_t port = 0;                  // 0 = a free port
  bool refuse = false;                // answer -1 to every request (--report-refuse)
  std::filesystem::path private_key;  // default <state_dir>/report_key.pem
  std::filesystem::path public_key;   // default <state_dir>/report_pub.pem
  bool print = false;                 // also print each event on standard output
};

// Creates an RSA-1024 pair (PEM files, private one mode 0600) unless both files exist.
bool EnsureReportKeys(const std::filesystem::path& private_pem, const std::filesystem::path& public_pem);

class ReportServer {
 public:
  virtual ~ReportServer() = default;
  virtual void Stop() = 0;
  virtual uint16_t port() const = 0;
  // "host:port", the value of TAVRINS_REPORT_ADDR for clients.
  virtual std::string address() const = 0;
  virtual std::filesystem::path public_key_path() const = 0;
  virtual std::filesystem::path events_path() const = 0;
  // "TAVRINS_REPORT_ADDR=..." and "TAVRINS_REPORT_PUBKEY=..." for <state>/env.
  virtual std::vector<std::string> EnvLines() const = 0;
  virtual void set_refuse(bool refuse) = 0;
  virtual uint64_t events_stored() const = 0;
  virtual uint64_t frames_rejected() const = 0;
};

// Listens and serves on its own threads until Stop or destruction; nullptr on failure.
std::unique_ptr<ReportServer> StartReportServer(const ReportServerOptions& options, std::string* error = nullptr);

}  // namespace services
