// Digests of the kinds the engine checks, over bytes and over files.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "drask/drask.h"

namespace drask::detail {

class StopEvent;
class TargetFile;

// One running digest of `type`; ok() turns false for an unknown kind or a failed update.
class Hasher {
 public:
  explicit Hasher(HashType type) : type_(type) {
    const EVP_MD* md = nullptr;
    switch (type) {
      case HashType::kMd5: md = EVP_md5(); break;
      case HashType::kCrc32:
        crc_ = crc32(0L, Z_NULL, 0);
        ok_ = true;
        return;
      case HashType::kSha1: md = EVP_sha1(); break;
      case HashType::kSha256: md = EVP_sha256(); break;
      default: return;  // an unknown kind fails the calculation
    }
    ctx_ = EVP_MD_CTX_new();
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }
  ~Hasher() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  void Update(const char* p, size_t n) {
    if (type_ == HashType::kCrc32) {
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    } else {
      ok_ = ok_ && EVP_DigestUpdate(ctx_, p, n) == 1;
    }
  }
  std::optional<std::string> Final() {
    if (!ok_) return std::nullopt;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (type_ == HashType::kCrc32) {
      md[0] = static_cast<unsigned char>(crc_ >> 24);
      md[1] = static_cast<unsigned char>(crc_ >> 16);
      md[2] = static_cast<unsigned char>(crc_ >> 8);
      md[3] = static_cast<unsigned char>(crc_);
      len = 4;
    } else if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) {
      return std::nullopt;
    }
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kDigits[md[i] >> 4]);
      out.push_back(kDigits[md[i] & 15]);
    }
    return out;
  }

 private:
  HashType type_;
  bool ok_ = false;
  uLong crc_ = 0;
  EVP_MD_CTX* ctx_ = nullptr;
};

// Lower-case hex digest of a file; absent on a read failure, an unknown kind, or a stop.
// Holds `file`'s lock (when given) for the whole read.
std::optional<std::string> HashFile(TargetFile* file, const std::string& path, HashType hash_type, StopEvent* stop);
std::string HashBytes(HashType hash_type, std::string_view data);

}  // namespace drask::detail
