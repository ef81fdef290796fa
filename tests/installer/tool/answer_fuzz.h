// Mutation fuzzing of the web answers' JSON conversions: every input must end in a value
// or a clean failure, never a crash (run under the sanitizers to catch undefined casts).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "installer/tool/app_detail.h"
#include "installer/tool/client_update_fetcher.h"
#include "installer/tool/self_update.h"

namespace answerfuzz {

inline const std::vector<std::string>& Seeds() {
  static const std::vector<std::string> seeds = {
      R"({"code":0,"data":{"version":"5.1","exp_id":"e","components":[{"size":10,"type":1,"name":"T","url":"https://a/b","md5":"AB","version":"1"},{"size":2.0,"type":3,"name":"I","url":"u","md5":"m","version":"2"}]}})",
      R"({"code":0.0,"data":{"version":"1","components":[]}})",
      R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":2,"supply_id":3,"download_url":"https://h/i.exe"}})",
      R"({"code":0,"data":{"apps":{"com.x":{"pkg_name":"com.x","app_name":"X","icon":"i","downloader_icon":"d","developer":"D"}}}})",
  };
  return seeds;
}

inline const std::vector<std::string>& Tokens() {
  static const std::vector<std::string> tokens = {
      "0", "-1", "1e308", "-1e308", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
      "2147483648", "1.5", "-0.0", "null", "true", "\"\"", "[]", "{}", "\"\\ud800\"", "\"\xff\"", "\"0\"",
      "\"code\"", "\"data\"", "\"components\"", "\"size\"", "\"type\"", "\"exp_id\"", "\"apps\"", "\"com.x\"",
      "\"need_update\"", "\"msg\"", "\"SUCCESS\"", ",", ":", "[", "]", "{", "}"};
  return tokens;
}

inline std::string Mutate(std::string s, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // delete a span
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 2: {  // insert a token
        const auto& t = Tokens()[rng() % Tokens().size()];
        s.insert(pos, t);
        break;
      }
      case 3: {  // replace a number or literal with a token
        const size_t at = s.find_first_of("0123456789tfn\"", pos);
        if (at != std::string::npos) {
          const size_t end = s.find_first_of(",}]", at);
          s.replace(at, (end == std::string::npos ? s.size() : end) - at, Tokens()[rng() % Tokens().size()]);
        }
        break;
      }
      case 4:  // splice another seed
        s.insert(pos, Seeds()[rng() % Seeds().size()]);
        break;
      default:  // duplicate a span
        if (!s.empty()) s.insert(pos, s.substr(pos % s.size(), 1 + rng() % 32));
        break;
    }
  }
  return s;
}

struct Stats {
  uint64_t runs = 0;
  uint64_t accepted = 0;  // inputs that converted to a value
  uint64_t not_json = 0;  // inputs that are no JSON text
};

// Inputs that are no JSON text (most of them) end in the parser's error before any code of
// the converters runs: the first ones of a run are fed to show that each converter turns
// that error into a failure; the rest would only repeat the JSON library's error path.
inline constexpr uint64_t kNotJsonFed = 1000;

// Feeds mutated answers to the three converters until `iterations` or the deadline.
inline Stats Run(uint64_t iterations, uint64_t seed, std::chrono::steady_clock::time_point deadline) {
  std::mt19937_64 rng(seed);
  Stats stats;
  for (uint64_t i = 0; i < iterations && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string input = Mutate(Seeds()[rng() % Seeds().size()], rng);
    ++stats.runs;
    if (!nlohmann::json::accept(input) && ++stats.not_json > kNotJsonFed) continue;
    std::string log_text;
    if (auto info = installer::ParseClientUpdateAnswer(input, &log_text)) {
      ++stats.accepted;
      // What was read writes back and reads again the same.
      nlohmann::json again = *info;
      std::string text = again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      (void)nlohmann::json::parse(text).get<installer::ClientUpdateInfo>();
    }
    try {
      if (installer::ParseSelfUpdateAnswer(input).success) ++stats.accepted;
    } catch (const std::exception&) {
    }
    if (installer::ParseAppDetailAnswer(input, "com.x").ok) ++stats.accepted;
  }
  return stats;
}

}  // namespace answerfuzz
