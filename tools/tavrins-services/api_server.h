// The platform's web services on loopback: the JSON APIs over HTTPS with a local test
// CA, the catalog's files (HEAD and Range), and the diagnosis upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace services {

struct ApiServerOptions {
  std::filesystem::path state_dir;
  std::string host = "127.0.0.1";
  uint16_t port = 0;                  // 0 = a free port
  std::filesystem::path components;   // a manifest replacing catalog/client_update.json
  size_t max_body_bytes = 64u << 20;  // larger request bodies are refused
  bool log_requests = true;           // one line per request on standard output
  // Drills for the installer's tests: catalog files served at this many bytes per second
  // (0 = full speed), and HEAD requests on the catalog file of this name answered 500.
  uint64_t throttle_bytes_per_second = 0;
  std::string fail_head_file;
  // The catalog file of this name is served up to its middle, the rest only after
  // Release(): a test decides when a transfer may end instead of racing a slow one.
  std::string hold_file;
  // Component URLs point at <archive_base_url>/<file> (another server of the catalog
  // folder, e.g. nginx for benchmarks) instead of this server's /catalog/<file>.
  std::string archive_base_url;
};

struct TlsFiles {
  std::filesystem::path ca_cert;
  std::filesystem::path ca_key;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Creates <state>/tls/: a test CA and a server certificate for 127.0.0.1, ::1 and
// localhost signed by it, unless they are there already. Keys are mode 0600.
bool EnsureTls(const std::filesystem::path& state_dir, TlsFiles* files, std::string* error);

// Creates <state>/catalog/ with a small default set (two 7z archives whose Setup.exe is a
// shell script, and the answers of each API) when the folder is missing.
bool EnsureDefaultCatalog(const std::filesystem::path& state_dir, std::string* error);

class ApiServer {
 public:
  virtual ~ApiServer() = default;
  virtual void Stop() = 0;
  virtual uint16_t port() const = 0;
  // "https://127.0.0.1:PORT": the production base URL for clients.
  virtual std::string base_url() const = 0;
  // The export lines for <state>/env of this server.
  virtual std::vector<std::string> EnvLines() const = 0;
  // Any thread. Ends the drills that hold transfers back: the held file is served to its
  // end, and throttled files go on at full speed. For good: a later request is not held.
  virtual void Release() = 0;
};

std::unique_ptr<ApiServer> StartApiServer(const ApiServerOptions& options, std::string* error = nullptr);

// Writes <state>/env ("export NAME=value" lines, values quoted for the shell), atomically.
bool WriteEnvFile(const std::filesystem::path& state_dir, const std::vector<std::string>& assignments);

// "a/b c.7z" -> "a_b_c.7z": an upload's remote path as one file name inside uploads/.
std::string SafeFileName(const std::string& remote_path);

}  // namespace services
