/*
 * Formats a message of any length and hands it to the verbose callback.
 */
#include "drask/print.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace drask::detail {

void Print(const Options& options, const char* fmt, ...) {
  if (!options.verbose_functor) return;
  std::string buf(1024, '\0');
  for (;;) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    // `n` leaves out the ending zero: 1024 characters grow the buffer to 2048 bytes, 2048 to 3072.
    buf.resize((static_cast<size_t>(n) / 1024 + 1) * 1024);
  }
  options.verbose_functor(buf);
}

}  // namespace drask::detail
