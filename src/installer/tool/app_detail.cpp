/*
 * Looks up one package's display data over HTTP and keeps good answers in a process-wide map. A
 * lookup tries the map first, then posts the package name with the environment record, parses the
 * answer and stores it. The mutex guards the map alone and is not held during the request, so two
 * threads that miss the same package may both fetch it, and the later store wins.
 */
#include "installer/tool/app_detail.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "env_detect/env_info.h"
#include "http/http_client.h"
#include "installer/tool/env_record.h"

namespace installer {

namespace {

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, AppDetail> entries;
};

Cache& GetCache() {
  static Cache cache;
  return cache;
}

}  // namespace

AppDetail ParseAppDetailAnswer(const std::string& body, const std::string& pkg_name) {
  AppDetail detail;
  try {
    const nlohmann::json answer = nlohmann::json::parse(body);
    const nlohmann::json& app = answer.at("data").at("apps").at(pkg_name);
    detail.pkg_name = app.at("pkg_name").get<std::string>();
    detail.app_name = app.at("app_name").get<std::string>();
    detail.icon = app.at("icon").get<std::string>();
    detail.downloader_icon = app.at("downloader_icon").get<std::string>();
    if (app.contains("developer")) detail.developer = app.at("developer").get<std::string>();
  } catch (const std::exception&) {
    // A fresh object, because fields read before the throw are already filled in.
    return AppDetail{};
  }
  detail.ok = true;
  return detail;
}

AppDetail GetAppDetail(const std::string& pkg_name, const http::RequestLimits& limits) {
  {
    std::lock_guard lock(GetCache().mutex);
    auto it = GetCache().entries.find(pkg_name);
    if (it != GetCache().entries.end()) return it->second;
  }
  AppDetail detail;
  std::string body;
  try {
    body = nlohmann::json{{"pkg_name", pkg_name}, {"env_info", RequestEnvInfo()}}.dump();
  } catch (const std::exception&) {
    return detail;
  }
  // This API has one address for production and test.
  const std::string address = http::ProductionApiBase() + kAppDetailPath;
  const http::HttpResponse response = http::HttpPost(http::SelectApiUrl(address, address), body, limits);
  if (response.FailedOrEmpty()) return detail;
  detail = ParseAppDetailAnswer(response.body, pkg_name);
  // Failures are not stored, so the next call for this package asks the server again.
  if (!detail.ok) return detail;
  std::lock_guard lock(GetCache().mutex);
  GetCache().entries[pkg_name] = detail;
  return detail;
}

}  // namespace installer
