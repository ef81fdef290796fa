/*
 * Implements XXTEA over 32-bit words packed lowest byte first. Encryption appends the byte length
 * as a word, mixes the whole block and returns all its words as bytes. Decryption undoes the
 * mixing, then uses the recovered length to cut off the padding and to reject input that does not
 * fit. The text pair adds Base64 around this, so the result can sit in a text column.
 */
#include "config_db/xxtea.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/base64.h"

namespace config_db {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

// Rounds up to whole words: 5 bytes take 2 words, and append_length adds a third that holds 5. The
// unused high bytes stay zero.
std::vector<uint32_t> ToWords(std::string_view bytes, bool append_length) {
  size_t n = (bytes.size() + 3) / 4;
  std::vector<uint32_t> v(n + (append_length ? 1 : 0), 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned char step, a byte above 0x7F would sign-extend and overwrite the higher
    // bytes of its word.
    v[i >> 2] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << ((i & 3) * 8);
  }
  if (append_length) v[n] = static_cast<uint32_t>(bytes.size());
  return v;
}

std::string ToBytes(const std::vector<uint32_t>& v, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((v[i >> 2] >> ((i & 3) * 8)) & 0xFF);
  return out;
}

std::array<uint32_t, 4> KeyWords(std::string_view key) {
  std::array<unsigned char, 16> k{};
  for (size_t i = 0; i < k.size() && i < key.size() && key[i] != '\0'; ++i) k[i] = static_cast<unsigned char>(key[i]);
  std::array<uint32_t, 4> w{};
  for (size_t i = 0; i < 16; ++i) w[i >> 2] |= static_cast<uint32_t>(k[i]) << ((i & 3) * 8);
  return w;
}

inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const std::array<uint32_t, 4>& k) {
  // p & 3 and e both lie in 0..3, so their XOR is a valid index into the four key words.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encrypt(std::vector<uint32_t>& v, const std::array<uint32_t, 4>& k) {
  const size_t n = v.size();
  if (n < 2) return;
  // Short blocks get more rounds: 3 words take 6 + 17 = 23, and more than 52 words take 6.
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0, z = v[n - 1], y;
  while (rounds-- > 0) {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = 0; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    // p left the loop as n - 1, the index Mx needs for the last word, whose right-hand neighbour
    // wraps round to v[0].
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decrypt(std::vector<uint32_t>& v, const std::array<uint32_t, 4>& k) {
  const size_t n = v.size();
  if (n < 2) return;
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  // Starts from the sum Encrypt ended with, modulo 2^32, and steps down, so the rounds are undone
  // last to first.
  uint32_t sum = rounds * kDelta, y = v[0], z;
  while (rounds-- > 0) {
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = n - 1; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

}  // namespace

std::string XxteaEncrypt(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  auto v = ToWords(data, true);
  Encrypt(v, KeyWords(key));
  return ToBytes(v, v.size() * 4);
}

std::string XxteaDecrypt(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  auto v = ToWords(data, false);
  const size_t n = v.size();
  // Enciphered data has at least two words, one of text and the length.
  if (n < 2) return {};
  Decrypt(v, KeyWords(key));
  uint64_t m = v[n - 1];
  // The length must need exactly the n - 1 words before it: with n = 3 it may be 5 to 8. This also
  // keeps ToBytes inside the vector.
  if (m + 7 < 4 * n || m > 4 * n - 4) return {};
  return ToBytes(v, static_cast<size_t>(m));
}

std::string EncipherText(std::string_view plain, std::string_view key) {
  std::string cipher = XxteaEncrypt(plain, key);
  return cipher.empty() ? std::string() : base::Base64Encode(cipher);
}

std::string DecipherText(std::string_view stored, std::string_view key) {
  auto cipher = base::Base64Decode(stored);
  if (stored.empty() || !cipher) return {};
  return XxteaDecrypt(*cipher, key);
}

}  // namespace config_db
