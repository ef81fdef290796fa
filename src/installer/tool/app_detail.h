// The app detail API: name and icons of an Android application by package name,
// cached for the life of the process.
#pragma once

#include <optional>
#include <string>

#include "http/http_client.h"

namespace installer {

inline constexpr const char* kAppDetailPath = "/pc_kwz_client/pckwz_get_app_detail";

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  std::optional<std::string> developer;
  bool ok = false;
};

// Reads an answer body for `pkg_name`: ok false on any JSON problem or when
// data.apps lacks the package.
AppDetail ParseAppDetailAnswer(const std::string& body, const std::string& pkg_name);

// Blocking, within `limits` (a window passes its fetch bounds); ok false on any failure
// (nothing logged). Successful answers are cached.
AppDetail GetAppDetail(const std::string& pkg_name, const http::RequestLimits& limits = {});

}  // namespace installer
