// Fuzz target: the resume index reader, on the bytes of an index file. The index belongs to
// target "t.bin" in a private working folder, whose temporary file has 1000 bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "drask/slice_manager.h"
#include "drask/stop_event.h"

namespace {
constexpr int64_t kFileSize = 1000;
const char kUrl[] = "http://127.0.0.1/f.bin";
char g_dir[] = "/tmp/fuzz-resume-index-XXXXXX";

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(g_dir) == nullptr || chdir(g_dir) != 0) abort();
  atexit(&RemoveFolder);
  std::ofstream("t.bin.drask", std::ios::binary) << std::string(kFileSize, 'x');
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out("t.bin.efdindex", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  drask::Options options;
  options.url = kUrl;
  options.target_file_path = "t.bin";
  options.content_md5_check = size % 2 == 1;
  drask::detail::StopEvent stop;
  drask::detail::SliceManager manager(&options, kUrl, &stop);
  if (manager.LoadExistSlice(kFileSize, "") != drask::SUCCESSED) return 0;
  // A taken-over index tiles the file exactly, and no slice claims more than its range.
  int64_t next = 0;
  for (const auto& s : manager.slices()) {
    if (s->begin() != next || s->end() < s->begin() || s->capacity() < 0 ||
        s->capacity() > s->end() - s->begin() + 1) {
      abort();
    }
    next = s->end() + 1;
  }
  if (next != kFileSize || manager.slices().size() > static_cast<size_t>(drask::detail::kMaxSlices)) abort();
  if (manager.CompletedBytes() > kFileSize) abort();
  return 0;
}
