#include "drask/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace drasktest {

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket has to be closed again so that the caller's own server can bind the number.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The socket listens and port_ is known before the acceptor thread starts, so Url() is usable and
// clients can already queue when the constructor returns.
FaultServer::FaultServer() {
  // This applies to the whole process: writing to a connection the peer has closed then gives an
  // error instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listen_fd_, 64);
  socklen_t len = sizeof(a);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The acceptor is the only thread that adds to workers_, so once it is joined
// the list is final and can be walked without the mutex. The listening socket is closed last
// because the acceptor polls it.
FaultServer::~FaultServer() {
  stopping_ = true;
  acceptor_.join();
  for (auto& t : workers_) t.join();
  close(listen_fd_);
}

std::string FaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FaultServer::Set(const std::string& path, const Resource& r) {
  std::lock_guard<std::mutex> g(mu_);
  resources_[path] = r;
}

// Returns a copy made under the lock, so callers can walk it while workers go on appending.
std::vector<Request> FaultServer::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

// Gives one entry per matching GET in logged order, with "" for a GET that had no Range header, so
// the result's size is also the number of GETs.
std::vector<std::string> FaultServer::GetRanges(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    if (r.method == "GET" && r.path == path) {
      auto it = r.headers.find("range");
      out.push_back(it == r.headers.end() ? "" : it->second);
    }
  }
  return out;
}

int FaultServer::Count(const std::string& method, const std::string& path) {
  int n = 0;
  for (const auto& r : requests()) {
    if (r.method == method && r.path == path) ++n;
  }
  return n;
}

void FaultServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stopping_ regularly even when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    // The worker owns fd and closes it here whichever way Serve returns, which is why Serve has no
    // close of its own.
    workers_.emplace_back([this, fd] {
      Serve(fd);
      close(fd);
    });
  }
}

// One send may take only part of the data, so the loop advances until all n bytes are handed over.
// It gives false on shutdown or a failed send; with n of 0 it gives true and sends nothing.
bool FaultServer::SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    if (stopping_) return false;
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void FaultServer::Serve(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_) return;
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > 65536) return;
  }
  Request req;
  std::istringstream lines(in.substr(0, in.find("\r\n\r\n")));
  std::string line;
  std::getline(lines, line);
  {
    std::istringstream first(line);
    first >> req.method >> req.path;
  }
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = line.substr(0, c);
    for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(c + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers[name] = value;
  }
  Resource res;
  bool found = false;
  bool drop = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(req);
    auto it = resources_.find(req.path);
    if (it != resources_.end()) {
      found = true;
      if (req.method == "GET" && it->second.drop_gets > 0) {
        --it->second.drop_gets;
        drop = true;
      }
      res = it->second;
    }
  }
  bool head = req.method == "HEAD";
  std::string hdr;
  if (!found) {
    hdr = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n";
    SendAll(fd, hdr.data(), hdr.size());
    if (!head) SendAll(fd, "not found", 9);
    return;
  }
  if (res.redirect_status != 0) {
    std::string body(static_cast<size_t>(res.redirect_length.value_or(0)), 'r');
    hdr = "HTTP/1.1 " + std::to_string(res.redirect_status) + " Moved\r\nLocation: " + res.location + "\r\n";
    if (res.redirect_length) hdr += "Content-Length: " + std::to_string(*res.redirect_length) + "\r\n";
    hdr += "Connection: close\r\n\r\n";
    SendAll(fd, hdr.data(), hdr.size());
    if (!head) SendAll(fd, body.data(), body.size());
    return;
  }
  int64_t size = static_cast<int64_t>(res.body.size());
  std::string extra;
  if (!res.accept_ranges.empty()) extra += "Accept-Ranges: " + res.accept_ranges + "\r\n";
  if (!res.content_md5.empty()) extra += "Content-MD5: " + res.content_md5 + "\r\n";
  if (head) {
    hdr = "HTTP/1.1 " + std::to_string(res.head_status) + " Status\r\n" + extra;
    if (!res.no_length) hdr += "Content-Length: " + std::to_string(res.head_length.value_or(size)) + "\r\n";
    hdr += "Connection: close\r\n\r\n";
    SendAll(fd, hdr.data(), hdr.size());
    return;
  }
  if (res.get_status != 0) {
    std::string page = "<html>error page</html>";
    hdr = "HTTP/1.1 " + std::to_string(res.get_status) + " Error\r\nContent-Length: " + std::to_string(page.size()) +
          "\r\nConnection: close\r\n\r\n";
    SendAll(fd, hdr.data(), hdr.size());
    SendAll(fd, page.data(), page.size());
    return;
  }
  int64_t from = 0, to = size - 1;
  bool partial = false;
  auto range = req.headers.find("range");
  if (res.ranges && range != req.headers.end() && range->second.rfind("bytes=", 0) == 0) {
    std::string spec = range->second.substr(6);
    size_t dash = spec.find('-');
    from = std::stoll(spec.substr(0, dash));
    if (dash + 1 < spec.size()) to = std::min<int64_t>(std::stoll(spec.substr(dash + 1)), size - 1);
    if (from >= size) {
      hdr = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(fd, hdr.data(), hdr.size());
      return;
    }
    partial = true;
  }
  int64_t length = to - from + 1;
  int64_t send_len = length + (partial ? res.extra_bytes : 0);
  if (partial) send_len = std::min(send_len, size - from);
  if (partial) {
    hdr = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
          "/" + std::to_string(size) + "\r\n";
  } else {
    hdr = "HTTP/1.1 200 OK\r\n";
  }
  hdr += extra;
  if (!res.no_length) hdr += "Content-Length: " + std::to_string(send_len) + "\r\n";
  hdr += "Connection: close\r\n\r\n";
  if (!SendAll(fd, hdr.data(), hdr.size())) return;
  struct InFlight {
    explicit InFlight(FaultServer* s) : server(s) {
      int now = ++server->gets_in_flight_;
      int seen = server->max_gets_in_flight_.load();
      while (now > seen && !server->max_gets_in_flight_.compare_exchange_weak(seen, now)) {
      }
    }
    ~InFlight() { --server->gets_in_flight_; }
    FaultServer* server;
  } in_flight(this);
  int64_t limit = send_len;
  if (drop || res.always_short) limit = std::min(limit, res.drop_after);
  int64_t sent = 0;
  while (sent < limit) {
    int64_t n = res.chunk > 0 ? std::min(res.chunk, limit - sent) : limit - sent;
    if (!SendAll(fd, res.body.data() + from + sent, static_cast<size_t>(n))) return;
    sent += n;
    if (res.delay_ms > 0) {
      for (int waited = 0; waited < res.delay_ms && !stopping_; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  if (drop || res.always_short) {
    // Cut the connection hard, as a failing peer would.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
}

// On success the server is accepting connections when this returns. If the child ends early pid_
// becomes -1, and if it never answers port_ becomes 0; ok() is false in both cases.
Nginx::Nginx(const std::string& dir) : dir_(dir) {
  port_ = FreePort();
  std::string conf = dir_ + "/nginx.conf";
  for (const char* sub : {"/www", "/tmp", "/logs"}) std::filesystem::create_directories(dir_ + sub);
  std::ofstream c(conf);
  // "daemon off" keeps nginx as the direct child, so the pid from fork is the one to signal and
  // wait for. Log() relies on the field order of the "sent" log format, so change both together.
  c << "worker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
    << "/logs/error.log;\nevents { worker_connections 256; }\nhttp {\n"
    << "  log_format sent '$uri $body_bytes_sent \"$http_range\"';\n"
    << "  access_log " << dir_ << "/logs/access.log sent;\n"
    << "  client_body_temp_path " << dir_ << "/tmp; proxy_temp_path " << dir_ << "/tmp; fastcgi_temp_path " << dir_
    << "/tmp; uwsgi_temp_path " << dir_ << "/tmp; scgi_temp_path " << dir_
    << "/tmp;\n"
    // A request with "X-Slow: 1" is served at 1 MiB/s per connection.
    << "  map $http_x_slow $rate { default 0; \"1\" 1m; }\n"
    << "  server { listen 127.0.0.1:" << port_ << "; root " << dir_ << "/www; limit_rate $rate; }\n}\n";
  // Closing flushes the configuration to disk before the child reads it.
  c.close();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", dir_.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stream buffers that the
    // child copied from the test process.
    _exit(127);
  }
  pid_ = pid;
  // Wait (bounded) until it accepts connections.
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (up) return;
    int status = 0;
    // The child has ended and is reaped here; pid_ is reset so that the destructor does not signal
    // a number that may belong to another process by then.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  port_ = 0;
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string Nginx::Url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

// Reads lines such as /f 100 "bytes=0-99", where the name is given without its slash. A log that
// cannot be opened gives an empty list.
std::vector<Nginx::Sent> Nginx::Log(const std::string& name) {
  std::ifstream in(dir_ + "/logs/access.log");
  std::vector<Sent> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string uri, range;
    Sent sent;
    if (!(fields >> uri >> sent.bytes) || uri != "/" + name) continue;
    // Takes the rest of the line, since a Range value may itself contain spaces. nginx writes "-"
    // for a header that was not sent, which becomes "" below.
    std::getline(fields >> std::ws, range);
    if (range.size() >= 2 && range.front() == '"' && range.back() == '"') range = range.substr(1, range.size() - 2);
    sent.range = range == "-" ? "" : range;
    out.push_back(sent);
  }
  return out;
}

int64_t Nginx::BytesSent(const std::string& name) {
  int64_t sum = 0;
  for (const auto& s : Log(name)) sum += s.bytes;
  return sum;
}

// Rereads the log every 10 ms. After the time limit it returns whatever was found, possibly less
// than expected, so callers still have to compare the result.
int64_t Nginx::BytesSentOnceLogged(const std::string& name, int64_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int64_t sent = BytesSent(name);
  while (sent < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = BytesSent(name);
  }
  return sent;
}

// Empties the file in place rather than deleting it, because nginx keeps it open and would go on
// writing to the deleted one.
void Nginx::ClearLog() { std::ofstream(dir_ + "/logs/access.log", std::ios::trunc); }

}  // namespace drasktest
