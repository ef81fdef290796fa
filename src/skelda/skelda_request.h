// One report request, shared between the transport's queues, and its uploaders.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "skelda/skelda_config.h"

namespace skelda {

class SkeldaUploader {
 public:
  virtual ~SkeldaUploader() = default;
  // True when the exchange completed; `answer` gets every byte the peer sent.
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& answer) = 0;
};

class TcpUploader : public SkeldaUploader {
 public:
  // `running` is the transport's flag: short time-outs once it is cleared.
  explicit TcpUploader(std::shared_ptr<const std::atomic<bool>> running) : running_(std::move(running)) {}
  // An answer longer than this fails the attempt.
  static constexpr size_t kMaxAnswer = 64 * 1024;
  // Connect, send and answer together end within connect + 2 x answer time-out (3 s each
  // while running, 0.5 s once stopping).
  bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& answer) override;

 private:
  std::shared_ptr<const std::atomic<bool>> running_;
};

class HttpUploader : public SkeldaUploader {
 public:
  bool Upload(const std::string&, uint16_t, const std::string&, std::string&) override { return false; }
};

// What a request needs from its transport: the configuration and the running flag.
struct RequestEnv {
  SkeldaConfig config;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

class SkeldaRequest : public std::enable_shared_from_this<SkeldaRequest> {
 public:
  // `encode` false leaves the body empty until ReEncode.
  SkeldaRequest(std::string event_code, Params params, std::shared_ptr<const RequestEnv> env, bool encode = true);

  // Fills the body from event code and parameters: up to three encoding attempts.
  void ReEncode();

  int64_t db_id() const { return db_id_; }
  void set_db_id(int64_t v) { db_id_ = v; }
  int64_t creation_time() const { return creation_time_; }
  void set_creation_time(int64_t v) { creation_time_ = v; }
  uint32_t report_count() const { return report_count_; }
  void set_report_count(uint32_t v) { report_count_ = v; }
  uint32_t IncrementReportCount() { return ++report_count_; }
  int32_t priority() const { return priority_; }
  void set_priority(int32_t v) { priority_ = v; }
  const std::string& event_code() const { return event_code_; }
  const std::string& body() const { return body_; }
  const Params& params() const { return params_; }
  Params& mutable_params() { return params_; }
  SkeldaUploader& uploader() { return *uploader_; }
  const RequestEnv& env() const { return *env_; }

 private:
  int64_t db_id_ = 0;
  int64_t creation_time_ = 0;
  std::atomic<uint32_t> report_count_{0};
  int32_t priority_ = 0;
  std::string event_code_;
  std::string body_;
  Params params_;
  std::shared_ptr<SkeldaUploader> uploader_;
  std::shared_ptr<const RequestEnv> env_;
};

}  // namespace skelda
