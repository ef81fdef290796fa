// The probe: what the server tells about the file before any slice runs.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "drask/drask.h"

namespace drask::detail {

struct FileInfo {
  bool accept_ranges = true;
  int64_t file_size = -1;
  std::string content_md5;
  std::string redirect_url;
};

// One response header line into `info`; a status line starts a new response.
void ParseHeaderLine(std::string_view line, FileInfo& info);

// One probe attempt. `canceled` aborts a running attempt.
bool FetchFileInfo(CURL* curl, const Options& options, const std::string& url, FileInfo& info,
                   const std::atomic<bool>* canceled);

// The caller's extra request headers, for the probe and every slice.
curl_slist* BuildHeaderList(const Options& options);

}  // namespace drask::detail
