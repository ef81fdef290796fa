// An extraction library whose first FLAKY_7ZA_FAILS extractions (default 1) fail as damaged
// data; later ones write a marker file into the destination.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "archive7z.h"

namespace {
int g_extractions = 0;
}  // namespace

extern "C" {

A7Z_API int a7z_abi_version(void) { return A7Z_ABI_VERSION; }

A7Z_API int a7z_extract(const char*, const char* dest_dir, a7z_error* err) {
  const char* fails = std::getenv("FLAKY_7ZA_FAILS");
  const int failing = fails != nullptr ? std::atoi(fails) : 1;
  if (g_extractions++ < failing) {
    err->code = A7Z_E_READ;
    std::snprintf(err->message, sizeof err->message, "damaged block in attempt %d", g_extractions);
    return A7Z_E_READ;
  }
  std::error_code ec;
  std::filesystem::create_directories(dest_dir, ec);
  std::ofstream(std::filesystem::path(dest_dir) / "extracted") << "ok";
  err->code = A7Z_OK;
  err->message[0] = '\0';
  return A7Z_OK;
}

A7Z_API int a7z_create(const char*, const char*, const char* const*, size_t, a7z_error* err) {
  err->code = A7Z_E_ARGS;
  err->message[0] = '\0';
  return A7Z_E_ARGS;
}

}  // extern "C"
