/*
 * Runs a small TCP server that reads one framed request per connection, decodes it with an RSA
 * private key kept on disk, appends its events to a JSON Lines file and sends back an encoded
 * result. Start prepares keys, output file, socket and wake pipe before it launches the accept
 * thread, which gives each connection a thread of its own. Those threads share the output stream
 * under one mutex and the list of workers under another, while counters and flags are atomic. Stop
 * wakes the accept thread through the pipe, joins it first and then the workers, and closes the
 * descriptors last.
 */
#include "report_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "skelda/wire/wire_format.h"

namespace services {

namespace fs = std::filesystem;

namespace {

// Replaces the file's content and gives it exactly this mode. The mode passed to open applies just
// to a new file and is cut by the umask, so fchmod sets it again for a file that was already
// there. The write loop continues after a short write, and an error from close counts as a failure
// too.
bool WriteFileMode(const fs::path& p, const std::string& data, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

bool EnsureReportKeys(const fs::path& private_pem, const fs::path& public_pem) {
  std::error_code ec;
  // One file alone is not enough: if either is missing, both are written anew, because a public
  // key from another pair could not be used with this private key.
  if (fs::exists(private_pem, ec) && fs::exists(public_pem, ec)) return true;
  if (!private_pem.parent_path().empty()) fs::create_directories(private_pem.parent_path(), ec);
  EVP_PKEY* key = EVP_RSA_gen(1024);
  if (!key) return false;
  std::string priv, pub;
  BIO* b1 = BIO_new(BIO_s_mem());
  BIO* b2 = BIO_new(BIO_s_mem());
  bool ok = b1 && b2 && PEM_write_bio_PrivateKey(b1, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            PEM_write_bio_PUBKEY(b2, key) == 1;
  if (ok) {
    char* p = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied into the strings before
    // BIO_free releases it.
    long n = BIO_get_mem_data(b1, &p);
    priv.assign(p, static_cast<size_t>(n));
    n = BIO_get_mem_data(b2, &p);
    pub.assign(p, static_cast<size_t>(n));
  }
  BIO_free(b1);
  BIO_free(b2);
  EVP_PKEY_free(key);
  return ok && WriteFileMode(private_pem, priv, 0600) && WriteFileMode(public_pem, pub, 0644);
}

namespace {

// Leaves room for one extra read: a frame still incomplete at 65,534 bytes can grow by 4,096 to
// 69,630 at most. Input above the limit therefore comes from a length field below 4, which never
// completes a frame.
constexpr size_t kMaxRequest = 70000;  // a frame is at most 65,535 bytes

class Server : public ReportServer {
 public:
  explicit Server(ReportServerOptions o) : opt_(std::move(o)) {}
  ~Server() override { Stop(); }

  // Reports failure through fail and leaves the cleanup to the destructor: Stop copes with a
  // half-built server, since descriptors not yet opened are -1 and an unstarted thread is not
  // joinable.
  bool Start(std::string* error) {
    auto fail = [&](const std::string& why) {
      if (error) *error = why;
      return false;
    };
    if (opt_.private_key.empty()) opt_.private_key = opt_.state_dir / "report_key.pem";
    if (opt_.public_key.empty()) opt_.public_key = opt_.state_dir / "report_pub.pem";
    std::error_code ec;
    fs::create_directories(opt_.state_dir, ec);
    if (!EnsureReportKeys(opt_.private_key, opt_.public_key)) return fail("cannot create the report key pair");
    private_pem_ = base::ReadWholeFile(opt_.private_key).value_or("");
    if (private_pem_.empty()) return fail("cannot read the report private key");
    refuse_ = opt_.refuse;
    events_path_ = opt_.state_dir / "events.jsonl";
    // Append mode keeps the events of earlier runs in the same state folder.
    out_.open(events_path_, std::ios::app | std::ios::binary);
    if (!out_) return fail("cannot open " + events_path_.string());

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket failed");
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(opt_.port);
    // inet_pton does no name lookup; it takes a dotted IPv4 address.
    if (inet_pton(AF_INET, opt_.host.c_str(), &addr.sin_addr) != 1) return fail("bad listen address");
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0)
      return fail("cannot listen on " + opt_.host + ":" + std::to_string(opt_.port));
    socklen_t len = sizeof addr;
    // With port 0 the system chooses the port at bind, so the real number is read back here,
    // before the accept thread starts and before callers can ask for it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) return fail("pipe failed");
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  void Stop() override {
    // The first call does the work and later ones return at once, so an explicit Stop followed by
    // the destructor is fine.
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) {
      char c = 0;
      (void)!::write(wake_[1], &c, 1);
    }
    // Joined before the workers are collected, so that no new one can be added afterwards.
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::thread> workers;
    {
      std::lock_guard lock(workers_mutex_);
      // The list is moved out and joined without the lock, because each worker takes
      // workers_mutex_ to record its id before it ends; joining under the lock could deadlock.
      workers.swap(workers_);
    }
    for (auto& t : workers)
      if (t.joinable()) t.join();
    if (fd_ >= 0) ::close(fd_);
    for (int& f : wake_)
      if (f >= 0) ::close(f), f = -1;
    fd_ = -1;
  }

  uint16_t port() const override { return port_; }
  std::string address() const override { return opt_.host + ":" + std::to_string(port_); }
  fs::path public_key_path() const override { return opt_.public_key; }
  fs::path events_path() const override { return events_path_; }
  std::vector<std::string> EnvLines() const override {
    return {"TAVRINS_REPORT_ADDR=" + address(), "TAVRINS_REPORT_PUBKEY=" + opt_.public_key.string()};
  }
  void set_refuse(bool refuse) override { refuse_ = refuse; }
  uint64_t events_stored() const override { return events_stored_.load(); }
  uint64_t frames_rejected() const override { return rejected_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Waits without a timeout, so Stop needs the pipe to end it. The byte is never read, and the
      // pipe stays readable.
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN) || stopping_) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Held until the new thread is in the list. A very quick worker then waits here before it
      // adds its id to done_, so an id in done_ has its entry in workers_.
      std::lock_guard lock(workers_mutex_);
      ReapLocked();
      workers_.emplace_back([this, c] {
        Handle(c);
        std::lock_guard lk(workers_mutex_);
        done_.push_back(std::this_thread::get_id());
      });
    }
  }

  // Joins connection threads that have finished.
  void ReapLocked() {
    for (auto id : done_) {
      for (auto it = workers_.begin(); it != workers_.end(); ++it)
        if (it->get_id() == id) {
          it->join();
          workers_.erase(it);
          break;
        }
    }
    done_.clear();
  }

  void Handle(int c) {
    // Limits each recv to five seconds, not the whole request. A timeout makes recv return -1, and
    // the request counts as rejected.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    bool ok = true;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        if (in.size() > kMaxRequest) {
          ok = false;
          break;
        }
        // The client half-closes; a complete frame is enough as well.
        if (in.size() >= 2) {
          // Big-endian length that includes its own two bytes: 0x01 0x2C means 300 bytes in all,
          // so reading ends once 300 have arrived. If the client closes earlier, what has come in
          // still goes to the decoder.
          size_t len = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
          if (len >= 4 && in.size() >= len) break;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      break;
    }
    std::string answer;
    if (ok) {
      std::string why;
      auto req = skelda::wire::DecodeRequest(in, private_pem_, &why);
      if (req) {
        Store(*req);
        // The answer is encoded with the key from the request, so a request that cannot be decoded
        // gets none and its connection is just closed.
        answer = skelda::wire::EncodeResponse(refuse_ ? -1 : 0, req->aes_key);
      } else {
        ++rejected_;
        std::fprintf(stderr, "report server: rejected a request: %s\n", why.c_str());
      }
    } else {
      ++rejected_;
    }
    size_t off = 0;
    while (off < answer.size()) {
      // MSG_NOSIGNAL turns a client that has gone away into an error return; SIGPIPE would by
      // default end the process.
      ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }

  void Store(const skelda::wire::DecodedRequest& req) {
    if (refuse_) return;  // a refused request is not accepted, so it is not kept
    std::lock_guard lock(out_mutex_);
    for (const auto& ev : req.events) {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [k, v] : ev.params) j[k] = v;
      // Set after the parameters, so a parameter that is also named event_code cannot replace the
      // real code.
      j["event_code"] = ev.event_code;
      // Indent -1 keeps the object on one line, as the file format needs. Invalid UTF-8 is
      // replaced, because the default handler would throw, and an exception leaving a connection
      // thread ends the process.
      std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out_ << line << '\n';
      if (opt_.print) std::cout << "report: " << line << std::endl;
      ++events_stored_;
    }
    out_.flush();
  }

  ReportServerOptions opt_;
  std::string private_pem_;
  std::atomic<bool> refuse_{false};
  std::atomic<bool> stopping_{false};
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::list<std::thread> workers_;
  std::vector<std::thread::id> done_;
  std::mutex out_mutex_;
  std::ofstream out_;
  fs::path events_path_;
  std::atomic<uint64_t> events_stored_{0};
  std::atomic<uint64_t> rejected_{0};
};

}  // namespace

std::unique_ptr<ReportServer> StartReportServer(const ReportServerOptions& options, std::string* error) {
  auto s = std::make_unique<Server>(options);
  if (!s->Start(error)) return nullptr;
  return s;
}

}  // namespace services
