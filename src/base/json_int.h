#pragma once
// Integers read from JSON that another process or a file on disk chose: a float or a number
// outside T's range throws instead of converting (a silent conversion would wrap or truncate).
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace base {

template <typename T>
T JsonInteger(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        i <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return static_cast<T>(i);
    }
  }
  throw std::out_of_range("not an integer of the expected range");
}

}  // namespace base
