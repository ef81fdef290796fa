// Fuzz target: the report server's answer frame as the client decodes it, with the
// built-in key and with a session key; and the round trip of a result code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "skelda/wire/wire_format.h"

namespace {
const char kKey[] = "0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  skelda::wire::DecodeResponse(frame);
  skelda::wire::DecodeResponseWithKey(frame, kKey);
  if (size >= 4) {
    int32_t result;
    std::memcpy(&result, data, sizeof(result));
    std::string answer = skelda::wire::EncodeResponse(result, kKey);
    if (!answer.empty() && skelda::wire::DecodeResponseWithKey(answer, kKey) != result) abort();
  }
  return 0;
}
