// Collects the "cgi_monitor" reports of the HTTP functions.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_client.h"

// Keeps a request report hook installed for its own lifetime and copies each event and its
// parameters into two lists whose indexes match, under one mutex. The hook holds this object's
// address, so the destructor swaps in an empty one.
class ReportCapture {
 public:
  using Params = std::map<std::string, std::string>;
  ReportCapture() {
    http::SetRequestReportHook([this](const std::string& event, const Params& params) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      params_.push_back(params);
    });
  }
  ~ReportCapture() { http::SetRequestReportHook({}); }
  std::vector<Params> reports() {
    std::lock_guard lock(mutex_);
    return params_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<Params> params_;
};
