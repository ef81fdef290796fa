// A small HTTP/1.1 server on 127.0.0.1 that serves byte ranges and makes faults on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace drasktest {

struct Resource {
  std::string body;
  bool ranges = true;                   // honour Range; otherwise answer 200 with the whole body
  std::string accept_ranges = "bytes";  // value of the Accept-Ranges header ("" = none sent)
  int head_status = 200;
  std::optional<int64_t> head_length;  // Content-Length claimed to HEAD (default: the body size)
  bool no_length = false;              // neither HEAD nor GET states a length (body ends at close)
  int get_status = 0;                  // a GET answered with this status and an error page
  int drop_gets = 0;                   // the next N GETs are cut after drop_after body bytes
  int64_t drop_after = 0;
  bool always_short = false;  // every GET body is cut after drop_after bytes
  int64_t extra_bytes = 0;    // bytes sent beyond the asked range (206 answers)
  int64_t chunk = 0;          // slow body: chunk size ...
  int delay_ms = 0;           // ... and pause after each chunk
  std::string content_md5;
  // Redirect: answer with this status and Location, with an optional own Content-Length.
  int redirect_status = 0;
  std::string location;
  std::optional<int64_t> redirect_length;
};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class FaultServer {
 public:
  FaultServer();
  ~FaultServer();
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  void Set(const std::string& path, const Resource& r);
  std::vector<Request> requests();
  // GET requests for a path; with their Range header values.
  std::vector<std::string> GetRanges(const std::string& path);
  int Count(const std::string& method, const std::string& path);
  // The most GET bodies that were being sent at the same time.
  int MaxGetsInFlight() const { return max_gets_in_flight_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool SendAll(int fd, const char* p, size_t n);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> gets_in_flight_{0};
  std::atomic<int> max_gets_in_flight_{0};
  std::mutex mu_;
  std::map<std::string, Resource> resources_;
  std::vector<Request> log_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// nginx on a free loopback port, serving a temp root; stopped with the object.
class Nginx {
 public:
  explicit Nginx(const std::string& dir);
  ~Nginx();
  bool ok() const { return pid_ > 0 && port_ > 0; }
  std::string Url(const std::string& name) const;
  std::string root() const { return dir_ + "/www"; }
  // Sum of body bytes sent for requests of `name` since the log was last cleared.
  int64_t BytesSent(const std::string& name);
  // BytesSent once it reaches `expected` or 10 s have passed: nginx writes a request's log
  // line after its last byte went out, so a client can be done before the line is there.
  int64_t BytesSentOnceLogged(const std::string& name, int64_t expected);
  // Each request of `name` since then: body bytes sent and its Range header ("" for none).
  struct Sent {
    int64_t bytes = 0;
    std::string range;
  };
  std::vector<Sent> Log(const std::string& name);
  void ClearLog();

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

}  // namespace drasktest
