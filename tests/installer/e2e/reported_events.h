// The events a finished run handed to its reporting client: those the services decoded, and
// those still parked in the report store the run left in its prefix. The exit gives delivery a
// bounded while (a loaded machine overruns it); what it did not send waits in the store for the
// next run. Once the run has ended, the two together are final, whatever the timing was.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/installer_e2e.h"

namespace testsupport {

// The rows of every report store below `prefix` as events ("event_code" and the parameters).
inline std::vector<nlohmann::json> ParkedEvents(const std::filesystem::path& prefix) {
  std::vector<nlohmann::json> events;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(prefix, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("sk_", 0) != 0 || name.size() < 6 || name.substr(name.size() - 6) != "_0e.db") continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(it->path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* rows = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT event_code, event_content FROM skelda_events", -1, &rows, nullptr) ==
          SQLITE_OK) {
        while (sqlite3_step(rows) == SQLITE_ROW) {
          const auto* code = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
          const auto* content = static_cast<const char*>(sqlite3_column_blob(rows, 1));
          nlohmann::json e = nlohmann::json::parse(
              std::string(content ? content : "", static_cast<size_t>(sqlite3_column_bytes(rows, 1))), nullptr, false);
          if (e.is_discarded() || !e.is_object()) continue;
          e["event_code"] = code ? code : "";
          events.push_back(std::move(e));
        }
      }
      sqlite3_finalize(rows);
    }
    sqlite3_close(db);
  }
  return events;
}

// Events of `code` holding every one of `parts` (as Services::Events matches them) that the
// services received or the run parked, each once (an event sent while the run ended may be in
// both): call once the run has ended. Waits up to ten seconds for `at_least` of them.
inline std::vector<nlohmann::json> ReportedEvents(const Services& services, const std::filesystem::path& prefix,
                                                  const std::string& code, const std::vector<std::string>& parts = {},
                                                  size_t at_least = 1) {
  std::vector<nlohmann::json> found;
  for (int i = 0; i < 100; ++i) {
    found = services.Events(code, parts, 0);
    std::set<std::string> ids;
    for (const auto& e : found) ids.insert(e.value("log_id", ""));
    for (auto& e : ParkedEvents(prefix)) {
      const std::string dump = e.dump();
      bool all = dump.find("\"" + code + "\"") != std::string::npos;
      for (const auto& p : parts) all = all && dump.find("\"" + p + "\"") != std::string::npos;
      const std::string id = e.value("log_id", "");
      if (all && (id.empty() || ids.insert(id).second)) found.push_back(std::move(e));
    }
    if (found.size() >= at_least) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return found;
}

}  // namespace testsupport
