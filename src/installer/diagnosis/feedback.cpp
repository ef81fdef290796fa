/*
 * Resolves the feedback group, starts diagnosis packages and opens the join or support page. The
 * group starts as a default taken from the environment or the build, and the recall service's
 * answer replaces it as far as it can be read. A package runs as a background job, and its remote
 * path goes straight to the clipboard note and the support address without waiting for the upload.
 * The current DiagnosisUploads sits behind one mutex and limits packages to one a minute under its
 * own, so a packager has to be set before a package can start.
 */
#include "installer/diagnosis/feedback.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/guid.h"
#include "base/jobs.h"
#include "base/text.h"
#include "env_detect/env_info.h"
#include "env_detect/graphic_info.h"
#include "env_detect/system_probe.h"
#include "http/http_client.h"
#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "platform/text.h"
#include "settings/settings_store.h"
#include "skelda/skelda_client.h"

// Settings of the build; the environment overrides them (tests, staging).
#ifndef TAVRINS_DEFAULT_FEEDBACK_NUMBER
#define TAVRINS_DEFAULT_FEEDBACK_NUMBER "702468135"
#endif
#ifndef TAVRINS_DEFAULT_FEEDBACK_LINK
#define TAVRINS_DEFAULT_FEEDBACK_LINK "https://kc.tavrins.orvenic.com/group/join?number=702468135"
#endif
#ifndef TAVRINS_DEFAULT_SUPPORT_URL
#define TAVRINS_DEFAULT_SUPPORT_URL "https://support.tavrins.orvenic.com"
#endif
#ifndef TAVRINS_DEFAULT_SUPPORT_PRODUCT
#define TAVRINS_DEFAULT_SUPPORT_PRODUCT "672108"
#endif

namespace installer {

namespace {

using json = nlohmann::json;

// A variable that is set but empty counts as unset, so it cannot blank out a link or a number. The
// environment is read again on each call.
std::string Setting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Log lines of the fetch carry its name, wherever the piece that logs sits.
#define FEEDBACK_LOG(...)                                                                        \
  ::logger::Logger::Instance().Log(::logger::CallSite{__LINE__, 0, __FILE__, "FetchKCGroupCfg"}, \
                                   ::logger::CurrentThreadId(), __VA_ARGS__)

using base::PercentEncode;

// Covers just the exchange and copying of the pointer; the work on the uploads runs under the
// object's own mutex.
std::mutex g_mu;
std::shared_ptr<DiagnosisUploads> g_uploads;  // under g_mu; each call holds its own reference

}  // namespace

FeedbackGroup DefaultFeedbackGroup() {
  return {Setting("TAVRINS_FEEDBACK_GROUP_NUMBER", TAVRINS_DEFAULT_FEEDBACK_NUMBER),
          Setting("TAVRINS_FEEDBACK_GROUP_LINK", TAVRINS_DEFAULT_FEEDBACK_LINK)};
}

bool IsWebLink(const std::string& link) {
  auto starts = [&](std::string_view prefix) {
    return link.size() > prefix.size() && platform::StartsWithIgnoreCase(link, prefix);
  };
  if (!starts("http://") && !starts("https://")) return false;
  // No control characters or spaces: the link goes to another program as one argument.
  return std::none_of(link.begin(), link.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// The error code travels as text in a one-element array: scene "installer" with code 5 gives
// {"scene":{"repStr":["installer"]},"error_code":{"repStr":["5"]}}. Each request gets a new GUID
// as its requestId.
std::string BuildRecallRequest(const std::string& scene, int32_t error_code) {
  uint8_t guid[16];
  base::NewGuid(guid);
  json body{{"condition",
             {{"bid", "kwzpcclient"},
              {"listS",
               {{"scene", {{"repStr", json::array({scene.empty() ? "unkown" : scene})}}},
                {"error_code", {{"repStr", json::array({std::to_string(error_code)})}}}}}}},
            {"reqHead", {{"cmd", "RecallBbsFeedbackCfg"}, {"requestId", base::FormatGuid(guid)}}}};
  return body.dump();
}

// The answer is JSON within JSON: "content" is a string that has to be parsed a second time, and
// the group is the first element of the array inside it. A missing key, an empty array or a wrong
// type throws and is caught here.
FeedbackGroup ParseRecallAnswer(const std::string& body, const FeedbackGroup& fallback) {
  FeedbackGroup group = fallback;
  json item;
  try {
    json outer = json::parse(body);
    json inner = json::parse(outer.at("queue").at(0).at("items").at(0).at("fieldS").at("content").get<std::string>());
    item = inner.at(0);
    // Read as a number and turned into decimal text; a "kc_number" sent as a string throws and
    // gives the whole fallback.
    group.number = std::to_string(item.at("kc_number").get<int64_t>());
  } catch (const std::exception& e) {
    FEEDBACK_LOG("json parse fail, message: {}", e.what());
    return fallback;
  }
  // A separate try, so that a missing link does not discard the number already read.
  try {
    group.link = item.at("kc_group_link").get<std::string>();
  } catch (const std::exception& e) {
    FEEDBACK_LOG("json parse fail, message: {}", e.what());
    group.link = fallback.link;
  }
  return group;
}

FeedbackGroup FetchKCGroupCfg(const http::RequestLimits& limits) {
  // Fetched first because it serves twice: as the result when the request fails and as the
  // fallback for parsing.
  FeedbackGroup group = DefaultFeedbackGroup();
  const std::string url = http::ApiUrl("/pckwzopen/pckwz_recall");
  const std::string body = BuildRecallRequest("installer", RunOutcome::Instance().error_code());
  auto response =
      http::HttpPostWithHeaders(url,
                                {"Content-Type: application/json", fmt::format("Content-Length: {}", body.size()),
                                 "Ual-Access-Businessid: kwzpcclient"},
                                body, limits);
  if (response.FailedOrEmpty()) {
    TLOG("curl request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
    return group;
  }
  return ParseRecallAnswer(response.body, group);
}

std::string DiagnosisSummary() {
  // Code and details are formatted from one copy of the record. Code 5 without details gives
  // "code-5-d0-0-d1-0-d2-0-d3-0".
  const TaskError error = RunOutcome::Instance().error();
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", ToInt(error.code), error.detail[0], error.detail[1],
                     error.detail[2], error.detail[3]);
}

// A call still inside the replaced object keeps it alive through its own reference, so exchanging
// the packager does not pull it away from under that call.
void SetDiagnosisPackager(DiagnosisPackager packager) {
  auto uploads = std::make_shared<DiagnosisUploads>(std::move(packager));
  std::lock_guard lk(g_mu);
  g_uploads = std::move(uploads);
}

std::string DiagnosisUploads::UploadOnce() {
  // Held to the end, so of two simultaneous calls the second waits and then gets the first one's
  // path instead of starting another package. The minute is measured on the steady clock, which
  // setting the system time does not move.
  std::lock_guard lk(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Within the minute the package already made is the one to point at.
  if (last_upload_ && now - *last_upload_ < std::chrono::seconds(60)) return last_path_;
  if (!packager_) return {};
  // The number comes from the wall clock (100 ns ticks): a process clock starts again with
  // every run and would overwrite earlier uploads.
  const auto wall = std::chrono::system_clock::now();
  // Nanoseconds divided by 100: 1.5 s after the epoch is 1,500,000,000 ns, or 15,000,000 ticks.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() / 100;
  const std::time_t tt = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  // localtime_r fills our own struct; localtime would use a buffer shared between threads. The
  // slashes of the local date become folder levels in the remote path.
  localtime_r(&tt, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  const std::string t = std::to_string(ticks);
  std::string remote = fmt::format("tavrins/diagnosis/{}/{}/{}.7z", date, skelda::SkeldaClient::SkeldaDeviceId(), t);
  std::filesystem::path archive =
      settings::SettingsStore::Instance().TempDir(0) / fmt::format("{}-{}.7z", "TavrinsDiagnosis", t);
  // The job gets copies of the packager and both paths, since it may outlive this object. Its
  // outcome is not awaited: the path returned below may name a package still being built.
  if (!base::JobRunner::Process().Start(kDiagnosisJob, [packager = packager_, remote, archive](const base::StopToken&) {
        packager(remote, archive);
      })) {
    TLOG("diagnosis package not started, the process is stopping");
    return {};
  }
  // Recorded after the job has started, so a refused start does not use up the minute; a package
  // that fails later does.
  last_upload_ = now;
  last_path_ = remote;
  return remote;
}

std::string UploadDiagnosisOnce() {
  std::shared_ptr<DiagnosisUploads> uploads;
  {
    // Released before UploadOnce runs, so SetDiagnosisPackager does not wait for a package to be
    // started.
    std::lock_guard lk(g_mu);
    uploads = g_uploads;
  }
  return uploads ? uploads->UploadOnce() : std::string();
}

bool WaitForDiagnosisPackages(std::chrono::milliseconds timeout) {
  return base::JobRunner::Process().Wait(kDiagnosisJob, base::DeadlineIn(timeout));
}

std::string DiagnosisClipboardText(const std::string& remote_path, int64_t channel_id, const std::string& summary) {
  if (remote_path.empty()) return summary;
  return fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path, channel_id, summary);
}

namespace {
std::atomic<ClipboardWriter> g_clipboard_writer{nullptr};
}  // namespace

void SetClipboardWriter(ClipboardWriter writer) { g_clipboard_writer.store(writer); }

void CopyDiagnosisToClipboard(const std::string& remote_path, const std::string& summary) {
  const int64_t channel = settings::SettingsStore::Instance().ReadChannelId();
  // Loaded once, so the null check and the call see the same writer even if another one is set in
  // between.
  const ClipboardWriter write = g_clipboard_writer.load();
  // Failures stay silent: the user can still describe the problem in the group.
  if (!write || !write(DiagnosisClipboardText(remote_path, channel, summary))) TLOG("clipboard not available");
}

void OpenJoinGroupLink(const std::string& link, bool copy_diagnosis) {
  // A link that fails the check is replaced by the default group's, so the click still opens a
  // page. When no package could be started, the note is the summary alone.
  const std::string target = IsWebLink(link) ? link : DefaultFeedbackGroup().link;
  platform::ShellOpen(target);
  if (copy_diagnosis) CopyDiagnosisToClipboard(UploadDiagnosisOnce(), DiagnosisSummary());
}

std::string SupportNickname(const std::string& device_id) {
  // The last four characters (code points), all of a shorter id.
  std::vector<size_t> starts;
  // Bytes of the form 10xxxxxx continue a UTF-8 character; the others begin one. Cutting at a
  // recorded start therefore splits no character: "device12" has eight starts, the fourth from the
  // end is at 4, and "ce12" remains.
  for (size_t i = 0; i < device_id.size(); ++i)
    if ((static_cast<unsigned char>(device_id[i]) & 0xC0) != 0x80) starts.push_back(i);
  size_t from = starts.size() > 4 ? starts[starts.size() - 4] : 0;
  return "隐士" + device_id.substr(from);
}

SupportPageFacts CollectSupportPageFacts() {
  SupportPageFacts f;
  f.device_id = skelda::SkeldaClient::SkeldaDeviceId();
  int vendor = 0;
  env_detect::GetCpuInfo(vendor, f.cpu_brand);
  for (const auto& a : env_detect::GetGraphicsAdapters()) f.adapters.push_back(a.description);
  // sysconf returns -1 when it cannot tell, in which case memory_gb stays 0. The factors are
  // widened before multiplying: 4,194,304 pages of 4,096 bytes make 17,179,869,184, too much for
  // 32 bits.
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) f.memory_gb = env_detect::PhysicalMemoryGb(std::nullopt, uint64_t(pages) * uint64_t(page));
  const auto& store = settings::SettingsStore::Instance();
  const std::string& version = GlobalConfig::Instance().version;
  f.client_version =
      !version.empty() ? version : fmt::format("{}|{}|{}", store.ReadVersion(0), store.ReadVersion(1), "Orvenic");
  f.os_version = env_detect::GetOsVersion();
  return f;
}

std::string BuildSupportUrl(const SupportPageFacts& f, const std::string& product_tag, const std::string& diag,
                            const std::string& extra) {
  // The set sorts the names and drops duplicates, so the address does not depend on the order they
  // were found in: "B", "A", "B" and "" become "A;B".
  std::set<std::string> unique(f.adapters.begin(), f.adapters.end());
  unique.erase("");
  std::string adapters;
  for (const auto& a : unique) adapters += (adapters.empty() ? "" : ";") + a;
  const std::string host = Setting("TAVRINS_SUPPORT_URL", TAVRINS_DEFAULT_SUPPORT_URL);
  const std::string avatar = host + "/static/desktop/img/products/def-product-logo.png";
  const std::string client_info = fmt::format("{}|{}|{}", f.cpu_brand, adapters, f.memory_gb);
  // Empty values are written as "null" so that the six fields keep their positions: tag "t", diag
  // "code-5" and no extra give "t|code-5|null|null|null|0". Encoding comes after joining, so the
  // separators are encoded too.
  const std::string custom = fmt::format("{}|{}|{}|{}|{}|{}", product_tag, diag.empty() ? "null" : diag,
                                         extra.empty() ? "null" : extra, "null", "null", 0);
  // The quotes around the avatar belong to the page's template; they are encoded as well so
  // that the address stays valid.
  return fmt::format(
      "{}/product/{}?nickname={}&avatar=%22{}%22&openid={}&clientInfo={}&clientVersion={}&osVersion={}"
      "&customInfo={}",
      host, PercentEncode(Setting("TAVRINS_SUPPORT_PRODUCT", TAVRINS_DEFAULT_SUPPORT_PRODUCT)),
      PercentEncode(SupportNickname(f.device_id)), PercentEncode(avatar), PercentEncode(f.device_id),
      PercentEncode(client_info), PercentEncode(f.client_version), PercentEncode("windows|" + f.os_version),
      PercentEncode(custom));
}

void OpenForumFeedback(bool copy_diagnosis) {
  std::string diag;
  if (copy_diagnosis) {
    // Started before the page opens, because the path goes both into the note and into the
    // address.
    diag = UploadDiagnosisOnce();
    CopyDiagnosisToClipboard(diag, DiagnosisSummary());
  }
  // Without a package the page still receives the error summary in its place.
  if (diag.empty()) diag = DiagnosisSummary();
  platform::ShellOpen(BuildSupportUrl(CollectSupportPageFacts(), "tavrins-install", diag, std::string()));
}

}  // namespace installer
