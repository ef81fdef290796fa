/*
 * Runs a local HTTPS server that answers a handful of JSON endpoints and hands out catalog files,
 * all from one state directory. StartApiServer sets the order: certificates first, then the
 * catalog, then the listening server, which needs both on disk. Handlers read the catalog's JSON
 * files again for each request, so edits show without a restart, and posted bodies are appended to
 * a log. Requests run on the server library's worker threads; one mutex guards that log and the
 * MD5 cache, while slowed or held downloads wait on a separate gate that Release opens.
 */
#include "api_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/hash.h"

// Handed to posix_spawnp so that child programs inherit this process's environment.
extern char** environ;

namespace services {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Replaces an existing file. When the open fails, the stream stays in its failed state through the
// write, so the test at the end reports that too.
bool WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Runs a program (looked up in PATH) in `cwd` without a shell; true on exit status 0.
bool Run(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<char*> args;
  // The pointers borrow from argv, whose strings must stay unchanged until the spawn. The cast is
  // there because posix_spawnp takes non-const pointers, and the list has to end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the directory in the child alone; this process keeps its own. Relative paths in argv
  // are therefore resolved against cwd, which is why callers pass absolute ones for files
  // elsewhere.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The result is an error number, not -1 with errno. Nonzero means there is no child to wait for.
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Inside single quotes a shell treats nothing as special except the closing quote, so that one is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

const char* kDefaultPolicy = R"({"need_update":0,"policy_id":1,"supply_id":1,"download_url":""})";
const char* kDefaultRecall = R"({"kc_number":123456789,"kc_group_link":"https://127.0.0.1/join-feedback-group"})";

// Applications are keyed by package name, which is how the app detail route looks them up. That
// route also turns the "catalog/" paths into URLs when the pictures exist.
json DefaultAppDetail() {
  return json{{"apps",
               {{"com.tavrins.demo",
                 {{"pkg_name", "com.tavrins.demo"},
                  {"app_name", "Tavrins Demo"},
                  {"icon", "catalog/icons/demo.png"},
                  {"downloader_icon", "catalog/icons/demo.png"},
                  {"developer", "Orvenic"}}}}}};
}

// Whether the drills still hold transfers back; shared with the content providers, which
// may outlive a request on the server's worker threads.
class HoldGate {
 public:
  // Opens the gate for good; nothing sets the flag back. It is set under the mutex so that a
  // waiter cannot miss it between testing the flag and going to sleep.
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }
  // Waits up to `most` for the release; whether it came.
  bool WaitFor(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    // The predicate makes the call return at once when the release came earlier, and sends
    // spurious wakeups back to waiting.
    return cv_.wait_for(lock, most, [this] { return released_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test has to come first, since the subtraction would wrap around for a text shorter
  // than the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Owns the HTTPS server and the thread it listens on. Start registers the drills and routes before
// that thread exists, so the handlers are in place when the first request arrives; they use this
// object through a captured pointer.
class Server final : public ApiServer {
 public:
  Server(ApiServerOptions options, TlsFiles tls) : options_(std::move(options)), tls_(std::move(tls)) {}
  // The listening thread uses this object, so it must be joined before the members go away;
  // destroying a joinable std::thread would also end the program.
  ~Server() override { Stop(); }

  bool Start(std::string* error) {
    server_ = std::make_unique<httplib::SSLServer>(tls_.server_cert.c_str(), tls_.server_key.c_str());
    if (!server_->is_valid()) {
      if (error) *error = "cannot load the server certificate";
      return false;
    }
    server_->set_payload_max_length(options_.max_body_bytes);
    // Headers and body go out in separate writes: without this each answer waits for the
    // client's delayed ACK (40 ms on Linux).
    server_->set_tcp_nodelay(true);
    if (options_.log_requests) {
      server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::printf("%s %s %d %zu\n", req.method.c_str(), req.path.c_str(), res.status, res.body.size());
        std::fflush(stdout);
      });
    }
    // Mounting requires an existing directory, which EnsureDefaultCatalog has provided by the time
    // StartApiServer gets here.
    catalog_ = options_.state_dir / "catalog";
    if (!server_->set_mount_point("/catalog", catalog_.string())) {
      if (error) *error = "cannot serve " + catalog_.string();
      return false;
    }
    Drills();
    Routes();
    // Port 0 lets the system pick a free port. Both ways of binding report failure as -1, so one
    // test below covers them.
    const int port = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                                        : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
    if (port <= 0) {
      if (error) *error = fmt::format("cannot listen on {}:{}", options_.host, options_.port);
      return false;
    }
    // Stored before the thread starts, so handlers that build URLs from it can read it without a
    // lock.
    port_ = static_cast<uint16_t>(port);
    // listen_after_bind blocks until the server is stopped, hence a thread of its own. The socket
    // is already bound, so bind errors were reported above.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls up to 5000 times at 1 ms, about five seconds, so that a caller normally finds the
    // accept loop running when Start returns.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  void Release() override { gate_->Release(); }

  void Stop() override {
    // Stopping makes listen_after_bind return, which lets the join finish; in the other order the
    // join would wait forever. Start may have failed before either member was set, hence both
    // tests. A second call finds no thread to join.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const override { return port_; }
  std::string base_url() const override { return fmt::format("https://{}:{}", UrlHost(), port_); }
  // Lines have the NAME=value form that WriteEnvFile splits. They hold the bound port, so they are
  // of use after a successful Start. The CA path is made absolute because its reader may run in
  // another directory.
  std::vector<std::string> EnvLines() const override {
    return {
        "TAVRINS_API_URL=" + base_url(),
        // The test host differs only in its name, as the real pair does.
        fmt::format("TAVRINS_API_TEST_URL=https://localhost:{}", port_),
        "TAVRINS_CA_BUNDLE=" + fs::absolute(tls_.ca_cert).string(),
    };
  }

 private:
  std::string UrlHost() const {
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
    // [::1].
    return options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  }

  static void Answer(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    // By default dump throws on strings that are not valid UTF-8; with this handler the bad bytes
    // are replaced and the answer still goes out.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
  }

  // The JSON object a client posted, recorded in requests.jsonl; absent (and a 400
  // answered) when the body is not one.
  std::optional<json> PostedObject(const httplib::Request& req, httplib::Response& res) {
    json body;
    try {
      body = json::parse(req.body);
    } catch (const std::exception&) {
      body = json();
    }
    {
      // Handlers run on several threads; the lock keeps each record a whole line.
      std::lock_guard lock(mutex_);
      std::ofstream log(options_.state_dir / "requests.jsonl", std::ios::app);
      // Null marks a body that did not parse. Its raw text is logged instead, so malformed posts
      // can be found in the log too.
      json line{{"path", req.path}, {"body", body.is_null() ? json(req.body) : body}};
      log << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }
    // Valid JSON such as [1] is logged but refused, because the handlers look up members by name.
    if (!body.is_object()) {
      Answer(res, json{{"code", 400}, {"msg", "request body is not a JSON object"}}, 400);
      return std::nullopt;
    }
    return body;
  }

  std::optional<json> CatalogJson(const fs::path& file, httplib::Response& res) {
    try {
      // A missing file becomes an empty string, which the parser rejects, so missing and malformed
      // files both end in the 500 below. On nullopt the response is already filled and the caller
      // just returns.
      return json::parse(base::ReadWholeFile(file).value_or(""));
    } catch (const std::exception& e) {
      Answer(res, json{{"code", 500}, {"msg", fmt::format("catalog file {}: {}", file.filename().string(), e.what())}},
             500);
      return std::nullopt;
    }
  }

  // The component list with absolute URLs, sizes and MD5s filled from the files.
  json ClientUpdateData(const json& manifest) {
    // Starts from a copy, so the version and other members of the manifest pass through; the
    // component list alone is replaced.
    json data = manifest;
    json components = json::array();
    for (json c : manifest.value("components", json::array())) {
      const std::string file = c.value("file", std::string());
      if (!file.empty()) {
        const fs::path path = catalog_ / file;
        // A url, size or md5 already in the manifest wins over the computed one. The local "file"
        // member is removed afterwards, and components without it are passed on unchanged.
        if (!c.contains("url")) c["url"] = ArchiveUrl(file);
        std::error_code ec;
        const uintmax_t size = fs::file_size(path, ec);
        // A file that cannot be examined is announced with size 0 instead of failing the whole
        // answer.
        if (!c.contains("size")) c["size"] = ec ? 0 : static_cast<uint64_t>(size);
        if (!c.contains("md5")) c["md5"] = Md5Of(path);
        c.erase("file");
      }
      components.push_back(std::move(c));
    }
    data["components"] = std::move(components);
    return data;
  }

  std::string ArchiveUrl(const std::string& file) const {
    std::string base = options_.archive_base_url;
    // Without a configured base, archives come from this server's own /catalog mount. Otherwise
    // trailing slashes are trimmed first, so the join below gives exactly one.
    if (base.empty()) return fmt::format("{}/catalog/{}", base_url(), file);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + file;
  }

  std::string Md5Of(const fs::path& path) {
    std::error_code ec;
    // Size and modification time stand for the content, so a replaced archive is hashed again
    // while an unchanged one is hashed once. The error_code overloads do not throw, so a missing
    // file gets a stamp as well.
    const auto stamp =
        fmt::format("{}:{}", fs::file_size(path, ec), fs::last_write_time(path, ec).time_since_epoch().count());
    // Held during hashing too, so two requests for a new archive do not both read it; posts
    // waiting to be logged wait as well. The mutex is not recursive: callers must not hold it, and
    // PostedObject has released it by then.
    std::lock_guard lock(mutex_);
    auto it = md5_cache_.find(path.string());
    if (it != md5_cache_.end() && it->second.first == stamp) return it->second.second;
    const std::string md5 = base::FileMd5Upper(path).value_or(std::string());
    md5_cache_[path.string()] = {stamp, md5};
    return md5;
  }

  // Slow or broken catalog downloads, for the installer's pause, resume and fallback tests.
  void Drills() {
    // Must run before listening starts. The name is copied into the handler, which compares it
    // with the end of the path: "image.7z" matches /catalog/files/image.7z.
    if (const std::string name = options_.fail_head_file; !name.empty()) {
      server_->set_pre_routing_handler([name](const httplib::Request& req, httplib::Response& res) {
        const bool ours = req.path.rfind("/catalog/", 0) == 0 && req.path.size() >= name.size() &&
                          req.path.compare(req.path.size() - name.size(), name.size(), name) == 0;
        // HEAD requests for the chosen file alone get the 500; a GET for the same file goes on to
        // normal handling.
        if (req.method != "HEAD" || !ours) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 500;
        return httplib::Server::HandlerResponse::Handled;
      });
    }
    const uint64_t rate = options_.throttle_bytes_per_second;
    const std::string hold = options_.hold_file;
    if (rate == 0 && hold.empty()) return;
    server_->set_file_request_handler([rate, hold, gate = gate_](const httplib::Request& req, httplib::Response& res) {
      const bool held = !hold.empty() && EndsWith(req.path, "/" + hold);
      if (rate == 0 && !held) return;
      // The provider below is called repeatedly after this handler has returned, so the content
      // moves into shared storage that it keeps alive.
      auto body = std::make_shared<std::string>(std::move(res.body));
      res.body.clear();
      const std::string type = res.get_header_value("Content-Type");
      // Tenth-second steps of rate/10 bytes each; a held file stops at its middle. Until the
      // release, each call sends at most what the drill allows (nothing: it waits a tenth of
      // a second for the release, and the server calls again).
      const size_t step = rate > 0 ? static_cast<size_t>(std::max<uint64_t>(rate / 10, 1)) : SIZE_MAX;
      // A held file of 1001 bytes stops after 500. SIZE_MAX means no stop, since no offset reaches
      // it.
      const size_t hold_at = held ? body->size() / 2 : SIZE_MAX;
      res.set_content_provider(body->size(), type,
                               [body, step, hold_at, gate](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t n = length;
                                 if (!gate->released()) {
                                   if (offset >= hold_at) {
                                     gate->WaitFor(std::chrono::milliseconds(100));
                                     return true;
                                   }
                                   // The wait is also the pacing: one step goes out per tenth of a
                                   // second. When the release comes during the wait, n keeps its
                                   // full length and the rest is sent without delay.
                                   if (step != SIZE_MAX && gate->WaitFor(std::chrono::milliseconds(100)) == false)
                                     n = std::min(n, step);
                                   // The offset is below hold_at here, so the difference is
                                   // positive. With 1000 bytes, a stop at 500 and a step of 300,
                                   // the writes are 300 and 200 bytes, and the next call waits.
                                   // The gate is read again because it may have opened during the
                                   // wait.
                                   if (!gate->released()) n = std::min(n, hold_at - offset);
                                 }
                                 return sink.write(body->data() + offset, n);
                               });
    });
  }

  void Routes() {
    // Serves GET and POST alike; a GET has no body, so nothing is recorded for it. When
    // PostedObject returns nothing, it has already sent the 400.
    auto client_update = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST" && !PostedObject(req, res)) return;
      // A separate manifest replaces client_update.json alone; its "file" entries are still looked
      // up in the catalog directory.
      const fs::path manifest = options_.components.empty() ? catalog_ / "client_update.json" : options_.components;
      auto m = CatalogJson(manifest, res);
      if (!m) return;
      Answer(res, json{{"code", 0}, {"msg", "success"}, {"data", ClientUpdateData(*m)}});
    };
    server_->Post("/v3/pckwz_client_update", client_update);
    server_->Get("/v3/pckwz_client_update", client_update);

    server_->Post("/uw_slu/pckwz_get_downloader_policy", [this](const httplib::Request& req, httplib::Response& res) {
      if (!PostedObject(req, res)) return;
      auto policy = CatalogJson(catalog_ / "policy.json", res);
      if (!policy) return;
      Answer(res, json{{"code", 0}, {"msg", "SUCCESS"}, {"data", *policy}});
    });

    server_->Post("/pc_kwz_client/pckwz_get_app_detail", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = PostedObject(req, res);
      if (!body) return;
      auto catalog = CatalogJson(catalog_ / "app_detail.json", res);
      if (!catalog) return;
      json apps = json::object();
      const json pkg = body->value("pkg_name", json());
      // An unknown or missing package name is no error: the answer then has code 0 and an empty
      // "apps".
      if (pkg.is_string() && catalog->contains("apps") && (*catalog)["apps"].contains(pkg.get<std::string>())) {
        json app = (*catalog)["apps"][pkg.get<std::string>()];
        for (const char* key : {"icon", "downloader_icon"}) {
          // Other values, such as a complete URL, are left as they are. For
          // "catalog/icons/demo.png" the substr(8) below removes the prefix and leaves the path
          // within the catalog.
          if (app.contains(key) && app[key].is_string() && app[key].get<std::string>().rfind("catalog/", 0) == 0) {
            // A catalog without the picture (the built-in one) gives no link rather than a dead one.
            const std::string rel = app[key].get<std::string>().substr(8);
            std::error_code ec;
            // A path containing ".." is not looked up, as it could lead out of the catalog
            // directory; it gets the empty link too.
            if (rel.find("..") == std::string::npos && fs::is_regular_file(catalog_ / rel, ec)) {
              app[key] = base_url() + "/" + app[key].get<std::string>();
            } else {
              app[key] = "";
            }
          }
        }
        apps[pkg.get<std::string>()] = app;
      }
      Answer(res, json{{"code", 0}, {"data", {{"apps", apps}}}});
    });

    server_->Post("/pckwzopen/pckwz_recall", [this](const httplib::Request& req, httplib::Response& res) {
      if (!PostedObject(req, res)) return;
      auto group = CatalogJson(catalog_ / "recall.json", res);
      if (!group) return;
      // The content is JSON text carried as a string inside the JSON answer, so a client has to
      // parse twice. It holds an array with the single group object.
      const std::string content = json::array({*group}).dump();
      Answer(res, json{{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", content}}}}})}}})}});
    });

    server_->Post("/upload/callback_log", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string remote = req.get_param_value("remote_path");
      if (remote.empty() || !req.has_file("file")) {
        Answer(res, json{{"code", 400}, {"msg", "remote_path and a file part are required"}}, 400);
        return;
      }
      const fs::path dir = options_.state_dir / "uploads";
      // An error here is not tested on its own, since the write below then fails and gives the
      // 500.
      std::error_code ec;
      fs::create_directories(dir, ec);
      // The remote path is flattened to one name, so nothing is created below uploads: "a/b.log"
      // is stored as a_b.log. A later upload with the same resulting name replaces the earlier
      // one.
      const fs::path target = dir / SafeFileName(remote);
      if (!WriteFile(target, req.get_file_value("file").content)) {
        Answer(res, json{{"code", 500}, {"msg", "cannot store the upload"}}, 500);
        return;
      }
      Answer(res, json{{"code", 0}, {"msg", "success"}});
    });
  }

  ApiServerOptions options_;
  TlsFiles tls_;
  fs::path catalog_;
  std::unique_ptr<httplib::SSLServer> server_;
  // Shared ownership, because a content provider keeps a copy and may still be waiting on the gate
  // when this object is gone.
  std::shared_ptr<HoldGate> gate_ = std::make_shared<HoldGate>();
  std::thread thread_;
  uint16_t port_ = 0;
  // Guards md5_cache_ and appending to requests.jsonl.
  std::mutex mutex_;
  // From file path to its stamp and MD5; an entry counts while the stamp still matches the file.
  std::map<std::string, std::pair<std::string, std::string>> md5_cache_;
};

}  // namespace

std::string SafeFileName(const std::string& remote_path) {
  std::string out;
  for (char c : remote_path) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    out += safe ? c : '_';
  }
  // An empty name, "." and ".." name no file of their own, so names made of dots alone get an
  // underscore in front: ".." becomes "_..".
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) out = "_" + out;
  // Keeps the last 200 characters, so the file name and extension survive and the leading
  // directories are cut.
  if (out.size() > 200) out = out.substr(out.size() - 200);
  return out;
}

bool EnsureTls(const fs::path& state_dir, TlsFiles* files, std::string* error) {
  const fs::path dir = state_dir / "tls";
  // The paths are filled in before anything else, so the caller has them also when the existing
  // files are reused.
  files->ca_cert = dir / "ca.pem";
  files->ca_key = dir / "ca.key";
  files->server_cert = dir / "server.pem";
  files->server_key = dir / "server.key";
  // Reuses the set when all four files exist, so clients that trust ca.pem keep working after a
  // restart. If one is missing, all are made again, because the server certificate must be signed
  // by the CA beside it.
  if (fs::exists(files->ca_cert) && fs::exists(files->ca_key) && fs::exists(files->server_cert) &&
      fs::exists(files->server_key)) {
    return true;
  }
  std::error_code ec;
  // The directory is closed to other users before openssl writes keys into it. A failure to create
  // it shows up at the write of server.ext.
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  // Clients check the address they connect to against subjectAltName, so these three are the ones
  // this certificate is valid for.
  if (!WriteFile(dir / "server.ext",
                 "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")) {
    if (error) *error = "cannot write " + (dir / "server.ext").string();
    return false;
  }
  // Makes a self-signed CA, then a server key with its signing request, then the certificate
  // signed by that CA. Each command reads files from the ones before, so the chain stops at the
  // first failure. The bare file names work because Run starts openssl in dir.
  const bool ok = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", "ca.key", "-out", "ca.pem", "-days", "825", "-subj", "/CN=Tavrins Local Test CA"},
                      dir) &&
                  Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
                      dir) &&
                  Run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                       "-CAcreateserial", "-out", "server.pem", "-days", "825", "-extfile", "server.ext"},
                      dir);
  if (!ok) {
    if (error) *error = "openssl could not create the test CA in " + dir.string();
    return false;
  }
  ::chmod(files->ca_key.c_str(), 0600);
  ::chmod(files->server_key.c_str(), 0600);
  return true;
}

namespace {

// Two small archives, for a services program installed without the demo platform.
bool WriteBuiltInCatalog(const fs::path& state_dir, std::string* error) {
  const fs::path catalog = state_dir / "catalog";
  // Built under another name and renamed at the end. EnsureDefaultCatalog takes any existing
  // catalog directory as finished, so a half-written one must not carry that name.
  const fs::path staging = state_dir / "catalog.new";
  std::error_code ec;
  // Clears what an interrupted run may have left behind.
  fs::remove_all(staging, ec);
  fs::create_directories(staging / "files", ec);
  fs::create_directories(staging / "icons", ec);

  struct Default {
    int type;
    const char* name;
    const char* file;
  } defaults[] = {{1, "Tavrins", "tavrins.7z"}, {3, "Image", "image.7z"}};
  json components = json::array();
  for (const Default& d : defaults) {
    const fs::path work = state_dir / fmt::format("work-{}", d.name);
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    // A placeholder setup, a shell script that does nothing and reports success.
    WriteFile(work / "Setup.exe", fmt::format("#!/bin/sh\n# {} component setup\nexit 0\n", d.name));
    ::chmod((work / "Setup.exe").c_str(), 0755);
    // Packed from inside the work directory so that Setup.exe lies at the root of the archive. The
    // output path is absolute because the child runs in that other directory.
    const bool packed = Run({"7zz", "a", "-t7z", fs::absolute(staging / "files" / d.file).string(), "Setup.exe"}, work);
    fs::remove_all(work, ec);
    if (!packed) {
      if (error) *error = "7zz could not pack the default components";
      fs::remove_all(staging, ec);
      return false;
    }
    // "file" is relative to the catalog; ClientUpdateData turns it into a URL, size and MD5 when
    // asked.
    components.push_back(
        {{"type", d.type}, {"name", d.name}, {"version", "5.0.0.0"}, {"file", std::string("files/") + d.file}});
  }
  const bool written = WriteFile(staging / "client_update.json",
                                 json{{"version", "5.0.0.0"}, {"components", components}}.dump(2) + "\n") &&
                       WriteFile(staging / "policy.json", json::parse(kDefaultPolicy).dump(2) + "\n") &&
                       WriteFile(staging / "app_detail.json", DefaultAppDetail().dump(2) + "\n") &&
                       WriteFile(staging / "recall.json", json::parse(kDefaultRecall).dump(2) + "\n");
  if (!written) {
    if (error) *error = "cannot write the default catalog";
    fs::remove_all(staging, ec);
    return false;
  }
  // Both names lie in the state directory, so this is a plain rename that shows the complete
  // catalog in one step.
  fs::rename(staging, catalog, ec);
  if (ec) {
    if (error) *error = "cannot move the default catalog into place: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

bool EnsureDefaultCatalog(const fs::path& state_dir, std::string* error) {
  const fs::path catalog = state_dir / "catalog";
  // An existing catalog is not rebuilt, so local changes to it survive a restart.
  if (!fs::exists(catalog)) {
    // The demo platform (store client, virtualization runtime, Android subsystem) when its
    // builder is installed beside this program.
    std::error_code ec;
    // The link names the running executable, so the builder is found whatever the current
    // directory is.
    const fs::path builder = fs::read_symlink("/proc/self/exe", ec).parent_path() / "demo-platform" / "make-catalog";
    if (!ec && fs::exists(builder)) {
      // When the builder is present but fails, that is an error; the built-in catalog is not tried
      // in its place.
      if (!Run({builder.string(), fs::absolute(state_dir).string()}, state_dir)) {
        if (error) *error = "the demo catalog could not be built by " + builder.string();
        return false;
      }
    } else if (!WriteBuiltInCatalog(state_dir, error)) {
      return false;
    }
  }
  // A catalog that brought only its components gets the default answers of the other APIs.
  const std::pair<const char*, json> answers[] = {{"policy.json", json::parse(kDefaultPolicy)},
                                                  {"app_detail.json", DefaultAppDetail()},
                                                  {"recall.json", json::parse(kDefaultRecall)}};
  for (const auto& [name, value] : answers) {
    // Writes the missing files alone, so answers that the catalog brought along stay.
    if (!fs::exists(catalog / name) && !WriteFile(catalog / name, value.dump(2) + "\n")) {
      if (error) *error = "cannot write " + (catalog / name).string();
      return false;
    }
  }
  return true;
}

bool WriteEnvFile(const fs::path& state_dir, const std::vector<std::string>& assignments) {
  std::string text;
  for (const std::string& a : assignments) {
    const size_t eq = a.find('=');
    // An entry without "=" is skipped. The split is at the first one, so A=b=c becomes export
    // A='b=c'.
    if (eq == std::string::npos) continue;
    text += fmt::format("export {}={}\n", a.substr(0, eq), ShellQuote(a.substr(eq + 1)));
  }
  // Written aside and renamed over the old file, so a shell that reads env meanwhile gets the old
  // or the new text, not a part.
  const fs::path tmp = state_dir / "env.tmp";
  if (!WriteFile(tmp, text)) return false;
  std::error_code ec;
  fs::rename(tmp, state_dir / "env", ec);
  return !ec;
}

std::unique_ptr<ApiServer> StartApiServer(const ApiServerOptions& options, std::string* error) {
  TlsFiles tls;
  if (!EnsureTls(options.state_dir, &tls, error)) return nullptr;
  if (!EnsureDefaultCatalog(options.state_dir, error)) return nullptr;
  // When Start fails, returning destroys the server, and its Stop copes with a start that got
  // halfway. The caller gets null, with the reason in *error if it passed a pointer.
  auto server = std::make_unique<Server>(options, tls);
  if (!server->Start(error)) return nullptr;
  return server;
}

}  // namespace services
