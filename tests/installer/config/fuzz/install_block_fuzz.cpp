// libFuzzer target: the stamped-block reader and the install-configuration JSON reader
// on arbitrary bytes, plus the writer/reader round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/config/global_config.h"
#include "installer/config/install_block.h"

using namespace installer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  BlockReadResult r = ReadInstallBlockFromMemory(bytes);
  InstallConfig config;
  if (r.status == BlockStatus::kOk || r.status == BlockStatus::kMd5Mismatch) {
    if (r.payload_offset + r.payload_length + kInstallBlockTrailer != size) abort();
    ParseInstallConfig(r.json, config);
  }
  ParseInstallConfig(std::string(bytes), config);

  // Whatever the text, a block made of it reads back as that text up to its first NUL.
  std::string file = std::string(bytes.substr(0, size / 2)) + MakeInstallBlock(bytes);
  BlockReadResult back = ReadInstallBlockFromMemory(file);
  if (back.status != BlockStatus::kOk) abort();
  if (back.json != bytes.substr(0, bytes.find('\0'))) abort();
  return 0;
}
