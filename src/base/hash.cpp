/*
 * Computes digests of memory or files and returns them as hex text. Both paths feed a Hasher,
 * which hides whether zlib (CRC-32) or OpenSSL (the other kinds) does the work: construct it, call
 * Update for each piece in order, then Final once. The upper-case variants convert the finished
 * lower-case text.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <memory>

namespace base {
namespace {

std::string ToHex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// CRC-32 has no EVP digest, hence the null; Hasher branches on the kind before it would ask for
// one.
const EVP_MD* Md(HashKind kind) {
  switch (kind) {
    case HashKind::kMd5: return EVP_md5();
    case HashKind::kSha1: return EVP_sha1();
    case HashKind::kSha256: return EVP_sha256();
    case HashKind::kCrc32: break;
  }
  return nullptr;
}

// Incremental hasher so files are digested in chunks.
class Hasher {
 public:
  explicit Hasher(HashKind kind) : kind_(kind) {
    if (kind_ == HashKind::kCrc32) {
      crc_ = crc32(0L, Z_NULL, 0);
    } else {
      ctx_.reset(EVP_MD_CTX_new());
      EVP_DigestInit_ex(ctx_.get(), Md(kind_), nullptr);
    }
  }
  void Update(const char* p, size_t n) {
    if (kind_ == HashKind::kCrc32) {
      while (n > 0) {
        // zlib takes a uInt length, narrower than size_t on 64-bit systems, so large buffers go in
        // steps of at most 1 GiB. The running crc_ carries over, so the split does not alter the
        // result.
        uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(p), chunk);
        p += chunk;
        n -= chunk;
      }
    } else {
      EVP_DigestUpdate(ctx_.get(), p, n);
    }
  }
  std::string Final() {
    if (kind_ == HashKind::kCrc32) {
      // Most significant byte first, so the text reads like the number: 0xCBF43926 becomes
      // "cbf43926".
      unsigned char b[4] = {static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
                            static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
      return ToHex(b, 4);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return ToHex(md, len);
  }

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  HashKind kind_;
  uLong crc_ = 0;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace

std::string HashHex(HashKind kind, std::string_view data) {
  Hasher h(kind);
  h.Update(data.data(), data.size());
  return h.Final();
}

std::optional<std::string> FileHashHex(HashKind kind, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Hasher h(kind);
  std::array<char, 1 << 16> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually comes up short and sets the fail state, yet gcount still holds the
    // tail, which has to be hashed before the loop ends.
    if (in.gcount() > 0) h.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return h.Final();
}

std::string ToUpperHex(std::string_view lower_hex) {
  std::string out(lower_hex);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> FileMd5Upper(const std::filesystem::path& file) {
  auto hex = FileHashHex(HashKind::kMd5, file);
  if (!hex) return std::nullopt;
  return ToUpperHex(*hex);
}

std::string Md5Upper(std::string_view data) { return ToUpperHex(HashHex(HashKind::kMd5, data)); }

}  // namespace base
