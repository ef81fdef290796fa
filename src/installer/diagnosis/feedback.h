// Help links of the installer's windows: the feedback group (fetched from the recall service,
// with a built-in default), the support page, and the diagnosis note put on the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http_client.h"

namespace installer {

struct FeedbackGroup {
  std::string number;  // decimal digits
  std::string link;    // join link (http or https)
};

// The group used until the fetched one replaces it, and whenever the fetch fails.
FeedbackGroup DefaultFeedbackGroup();

// Asks the recall service for the current group; blocking (run it on a worker), within `limits`.
FeedbackGroup FetchKCGroupCfg(const http::RequestLimits& limits = {});
inline FeedbackGroup FetchFeedbackGroup() { return FetchKCGroupCfg(); }

// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" from the installer's error record.
std::string DiagnosisSummary();

// Starts the diagnosis package (at most one per minute) and returns its remote path; within
// the minute the last package's path. Empty when no package can be made.
std::string UploadDiagnosisOnce();

// Writes text to the clipboard; true when it took it. The window toolkit sets it when its
// module loads (before any window, main thread); until then copying fails.
using ClipboardWriter = bool (*)(const std::string& utf8);
void SetClipboardWriter(ClipboardWriter writer);

// Puts the diagnosis note on the clipboard; silent on failure.
void CopyDiagnosisToClipboard(const std::string& remote_path, const std::string& summary);

// Pieces of the above, exposed for their rules.
// The recall request body (compact JSON); an empty scene is sent as "unkown".
std::string BuildRecallRequest(const std::string& scene, int32_t error_code);
// The group in a recall answer; what cannot be read falls back to `fallback` (a failure
// before the number: the whole fallback; at the link: the new number with its link).
FeedbackGroup ParseRecallAnswer(const std::string& body, const FeedbackGroup& fallback);
// Only http and https links are opened.
bool IsWebLink(const std::string& link);

// Facts the support page address is made of.
struct SupportPageFacts {
  std::string device_id;
  std::string cpu_brand;
  std::vector<std::string> adapters;  // display adapter names, as found
  int64_t memory_gb = 0;
  std::string client_version;  // the installer version, or the platform versions when empty
  std::string os_version;
};
SupportPageFacts CollectSupportPageFacts();
// The support page address; every value is percent-encoded.
std::string BuildSupportUrl(const SupportPageFacts& facts, const std::string& product_tag, const std::string& diag,
                            const std::string& extra);
// "隐士" and the last four characters of the device id (all of a shorter one).
std::string SupportNickname(const std::string& device_id);

// The clipboard text of a diagnosis package; the summary alone when there is no package.
std::string DiagnosisClipboardText(const std::string& remote_path, int64_t channel_id, const std::string& summary);

// Builds and uploads one package under `remote_path` from `archive` (a temporary file);
// installed by the diagnosis package code. Runs as a job named kDiagnosisJob of the process's
// runner; it leaves off what is left when the runner is stopped.
inline constexpr const char* kDiagnosisJob = "diagnosis package";
using DiagnosisPackager = std::function<void(const std::string& remote_path, const std::filesystem::path& archive)>;

// The packages of one packager: at most one a minute. Any thread.
class DiagnosisUploads {
 public:
  explicit DiagnosisUploads(DiagnosisPackager packager) : packager_(std::move(packager)) {}
  // Starts a package and returns its remote path; within the minute the last package's path.
  // Empty when no package can be made (no packager, or the process is stopping).
  std::string UploadOnce();

 private:
  const DiagnosisPackager packager_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_upload_;  // under mutex_
  std::string last_path_;                                             // under mutex_
};

// Installs the packager UploadDiagnosisOnce uses, with a minute of its own: installing one
// again starts the count anew.
void SetDiagnosisPackager(DiagnosisPackager packager);
// Waits until every package started has been uploaded or has failed; false on time-out.
bool WaitForDiagnosisPackages(std::chrono::milliseconds timeout);

// Opens the join link (only http/https, else the built-in link); with `copy_diagnosis` the
// diagnosis package is uploaded and its note copied first.
void OpenJoinGroupLink(const std::string& link, bool copy_diagnosis);

// Opens the support page; with `copy_diagnosis` the package is uploaded and its note copied.
void OpenForumFeedback(bool copy_diagnosis);

}  // namespace installer
