/*
 * Turns one event into a framed, encrypted report request and reads the answer's result code, with
 * the reverse for the receiving side. A request grows from the inside out: the event record goes
 * into a package, which is gzipped, padded, encrypted with AES and set beside a header holding the
 * RSA-wrapped key, then framed. DecodeRequest opens the same layers in the opposite order, so tag
 * numbers have to change on both sides together. The answer comes back under the request's AES
 * key, so one process keeps a single key pair. Failures give nullopt or an empty string.
 */
#include "skelda/wire/wire_format.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/random.h>
#include <zlib.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file.h"
#include "skelda/skelda_keys.h"  // generated from the build settings
#include "skelda/wire/tag_codec.h"

namespace skelda::wire {

namespace {

// Size of the stack buffer that deflate and inflate fill per pass. Longer output is gathered over
// several passes, so this does not limit the data.
constexpr size_t kChunk = 16384;


}  // namespace

// Line breaks become one space each, so CR LF turns into two. A '%' passes through unchanged, so
// "&" and "%26" give the same output and the escaping cannot be undone exactly.
std::string EscapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\r':
      case '\n': out.push_back(' '); break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// "1700abc" gives 1700. A leading space or plus sign, a value beyond 64 bits, or a missing entry
// leads to the clock instead.
int64_t RecordEventTime(const Params& params) {
  auto it = params.find("event_time");
  if (it != params.end()) {
    int64_t v = 0;
    const char* b = it->second.data();
    auto [p, ec] = std::from_chars(b, b + it->second.size(), v);
    if (ec == std::errc() && p != b) return v;
  }
  return base::WallMs();
}

std::optional<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the 15-bit window size makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
  unsigned char buf[kChunk];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // All input is present, so Z_FINISH is passed from the start; deflate answers Z_OK while the
  // buffer is too small for the rest, and the loop drains it until Z_STREAM_END.
  do {
    zs.next_out = buf;
    zs.avail_out = kChunk;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      return std::nullopt;
    }
    out.append(reinterpret_cast<char*>(buf), kChunk - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

std::optional<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  unsigned char buf[kChunk];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = kChunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR ends up here too: zlib returns it when it can make no progress, as on empty
    // input.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(reinterpret_cast<char*>(buf), kChunk - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Free room in the buffer means inflate stopped for want of input. A full buffer gets another
    // pass even with no input left, as output may still be pending inside zlib.
    if (zs.avail_in == 0 && zs.avail_out != 0) {  // truncated stream
      inflateEnd(&zs);
      return std::nullopt;
    }
  }
  inflateEnd(&zs);
  return out;
}

// Appends p bytes of value p, with p from 1 to 16, so that the last byte tells how many to strip.
// 20 bytes get 12 bytes of value 12; 32 bytes get a whole extra block of 16s, which keeps the last
// byte meaningful.
std::string Pad(std::string_view data) {
  size_t p = 16 - (data.size() % 16);
  std::string out(data);
  out.append(p, static_cast<char>(p));
  return out;
}

namespace {
// Shared by both directions. Only whole blocks are processed, so 37 bytes count as 32; a key of
// any length but 16 gives nullopt.
std::optional<std::string> AesCbc(std::string_view data, std::string_view key16, bool encrypt) {
  if (key16.size() != 16) return std::nullopt;
  size_t whole = data.size() - data.size() % 16;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  auto key = reinterpret_cast<const unsigned char*>(key16.data());
  // The key doubles as initialisation vector, so no vector has to travel with the message. A peer
  // using another one would get the first block wrong.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // With OpenSSL's own padding on, encrypting would add a second pad after the one from Pad, and
  // decrypting would strip or reject the last block.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(whole + 16, '\0');
  int len = 0, fin = 0;
  // Empty input skips the update, leaves len at 0 and ends as an empty string, not as nullopt.
  if (whole > 0 &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(whole)) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(len + fin));
  return out;
}
}  // namespace

// Refuses a partial block, which AesCbc would otherwise cut off without a sign, losing the end of
// the message.
std::optional<std::string> AesCbcEncrypt(std::string_view data, std::string_view key16) {
  if (data.size() % 16 != 0) return std::nullopt;  // callers pad first
  return AesCbc(data, key16, true);
}

// A trailing partial block is not part of a well-formed answer; it is dropped.
std::optional<std::string> AesCbcDecrypt(std::string_view data, std::string_view key16) {
  return AesCbc(data, key16, false);
}

// The ciphertext is as long as the key's modulus: a 1024-bit key gives 128 bytes, hence 172 Base64
// characters. With this padding the plaintext may be at most 11 bytes shorter than the modulus.
std::string RsaEncryptBase64(std::string_view pem_public_key, std::string_view plain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem_public_key.data(), static_cast<int>(pem_public_key.size())), BIO_free);
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return {};
  size_t out_len = 0;
  auto in = reinterpret_cast<const unsigned char*>(plain.data());
  // A null output only asks for the buffer size; the second call does the encryption.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, plain.size()) <= 0) return {};
  std::string out(out_len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in, plain.size()) <= 0)
    return {};
  out.resize(out_len);
  return base::Base64Encode(out);
}

std::optional<std::string> RsaDecryptBase64(std::string_view pem_private_key, std::string_view b64) {
  auto cipher = base::Base64Decode(b64);
  if (!cipher) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size())), BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  auto in = reinterpret_cast<const unsigned char*>(cipher->data());
  size_t out_len = 0;
  // The size reported here is an upper bound, and the second call sets the true length. Without
  // the final resize a 16-character key would carry trailing zero bytes and fail the length check
  // in DecodeRequest.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, cipher->size()) <= 0) return std::nullopt;
  std::string out(out_len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in, cipher->size()) <= 0)
    return std::nullopt;
  out.resize(out_len);
  return out;
}

// The length is big-endian and counts the whole frame, its own two bytes and the CR LF included: a
// 300-byte payload gives 304, sent as 0x01 0x30.
std::string Frame(std::string_view payload) {
  size_t total = payload.size() + 4;
  if (total > kMaxFrame) return {};
  std::string out;
  out.reserve(total);
  out.push_back(static_cast<char>((total >> 8) & 0xFF));
  out.push_back(static_cast<char>(total & 0xFF));
  out.append(payload);
  out += "\r\n";
  return out;
}

TransportKey BuiltinTransportKey() { return {std::string(kBuiltinFallbackSke), std::string(kBuiltinFallbackKey)}; }

// An unset or empty variable, an unreadable file and an empty file all lead to the built-in key.
// Other file content is returned as it is, so a malformed key shows only when RsaEncryptBase64
// returns empty.
std::string ReportPublicKeyPem() {
  if (const char* path = std::getenv("TAVRINS_REPORT_PUBKEY"); path && *path) {
    std::string pem = base::ReadWholeFile(path).value_or("");
    if (!pem.empty()) return pem;
  }
  return std::string(kBuiltinPublicKeyPem);
}

// The first call builds the pair, and C++ makes concurrent first callers wait for it. The public
// key is read only then, so a later change of the environment variable has no effect on the pair.
const TransportKey& GetTransportKey() {
  // Never destroyed: the transport still encodes while static objects are torn down.
  static const TransportKey* key = new TransportKey([] {
    TransportKey k = BuiltinTransportKey();
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return k;
    char hex[17];
    static const char* digits = "0123456789ABCDEF";
    // Each random byte gives two digits, high half first: 0xA7 becomes "A7". The 16 characters
    // themselves are the AES key and are not turned back into 8 bytes.
    for (int i = 0; i < 8; ++i) {
      hex[2 * i] = digits[rnd[i] >> 4];
      hex[2 * i + 1] = digits[rnd[i] & 0x0F];
    }
    hex[16] = '\0';
    std::string ske = RsaEncryptBase64(ReportPublicKeyPem(), std::string_view(hex, 16));
    // 172 characters is what a 128-byte ciphertext encodes to; a failed encryption gives an empty
    // string. Both members change together, since the receiver recovers `key` from `ske`.
    if (ske.size() == 172) k = {ske, std::string(hex, 16)};
    return k;
  }());
  return *key;
}

// Tags are written in rising order; DecodeRequest reads 3, 5 and 7 back. Map values are escaped
// but keys are not, and an "event_time" parameter stays in the map besides feeding tag 7.
std::string EncodeEventRecord(std::string_view event_code, const Params& params) {
  TagWriter rec;
  rec.StructBegin(0);
  rec.String(0, "");
  rec.String(1, "");
  rec.String(2, "");
  rec.String(3, event_code);
  rec.Int(4, 0);
  std::map<std::string, std::string> escaped;
  for (const auto& [k, v] : params) escaped.emplace(k, EscapeValue(v));
  rec.StringMap(5, escaped);
  rec.Bytes(6, "");
  rec.Int(7, RecordEventTime(params));
  rec.Byte(8, 1);
  rec.Int(9, 1);
  rec.String(10, "");
  rec.StructEnd();
  return rec.Take();
}

// An empty result with `too_big` false means that compression or encryption failed.
std::string EncodeRequestWithKey(const TransportKey& key, std::string_view app_key,
                                 std::string_view event_code, const Params& params, bool* too_big) {
  if (too_big != nullptr) *too_big = false;
  std::string record = EncodeEventRecord(event_code, params);
  TagWriter pkg;
  pkg.Int(0, 2);
  pkg.String(1, app_key);
  pkg.String(2, "");
  pkg.String(3, kClientVersion);
  // The list is laid out by hand: its head, the element count at tag 0, then the element. The
  // record already has its own structure head, so its bytes go in raw.
  pkg.Head(4, kList);
  pkg.Int(0, 1);
  pkg.Raw(record);
  pkg.String(5, "");
  pkg.StringMap(6, std::map<std::string, std::string>{});
  pkg.String(7, "");
  pkg.String(8, "");
  pkg.String(9, "");
  pkg.String(10, "win");

  // Compression comes before encryption because encrypted bytes hardly shrink.
  auto gz = Gzip(pkg.data());
  if (!gz) return {};
  auto body = AesCbcEncrypt(Pad(*gz), key.key);
  if (!body) return {};

  TagWriter sock;
  sock.StringMap(0, std::vector<std::pair<std::string, std::string>>{
                        {"sdk_platform", "2"},
                        {"encr_type", "rsapost"},
                        {"version", "v2"},
                        {"cmd", "request_v2"},
                        {"ske_key", key.ske.substr(0, 172)},
                        {"wup_version", "3.0"},
                        {"TYPE_COMPRESS", "2"},
                    });
  sock.Bytes(1, *body);
  // Counts the same 4 bytes of framing as Frame, so the flag agrees with its refusal: a payload of
  // 65531 bytes fits, 65532 does not.
  if (too_big != nullptr) *too_big = sock.data().size() + 4 > kMaxFrame;
  return Frame(sock.data());
}

std::string EncodeRequest(std::string_view app_key, std::string_view event_code, const Params& params,
                          bool* too_big) {
  return EncodeRequestWithKey(GetTransportKey(), app_key, event_code, params, too_big);
}

// Opens the layers that EncodeResponse builds, down to the structure stored under "detail". The
// integers at envelope tag 3 and detail tag 2 are read but may be absent; a failed read of another
// field gives nullopt.
std::optional<int32_t> DecodeResponseWithKey(std::string_view frame, std::string_view aes_key) {
  if (frame.size() < 4) return std::nullopt;
  TagReader sock(frame.substr(2, frame.size() - 4));
  if (!sock.Int(0, kInt32)) return std::nullopt;
  if (!sock.StringMap(1)) return std::nullopt;
  auto body = sock.Bytes(2);
  if (!body) return std::nullopt;
  auto plain = AesCbcDecrypt(*body, aes_key);
  if (!plain) return std::nullopt;
  // The pad bytes are still on the plaintext; Gunzip stops at the end of the gzip stream and
  // ignores them.
  auto env = Gunzip(*plain);
  if (!env || env->size() < 4) return std::nullopt;
  // Steps over the envelope's own 4-byte length.
  TagReader er(std::string_view(*env).substr(4));
  if (!er.Int(1, kInt16) || !er.Int(2, kInt8)) return std::nullopt;
  er.Int(3, kInt32);
  if (!er.Int(4, kInt32) || !er.String(5) || !er.String(6)) return std::nullopt;
  auto data = er.Bytes(7);
  if (!data) return std::nullopt;
  TagReader dr(*data);
  auto m = dr.BytesMap(0);
  if (!m) return std::nullopt;
  auto it = m->find("detail");
  if (it == m->end()) return std::nullopt;
  TagReader rr(it->second);
  if (!rr.EnterStruct(0)) return std::nullopt;
  auto result = rr.Int(0, kInt32);
  if (!result || !rr.String(1)) return std::nullopt;
  rr.Int(2);
  if (!rr.String(3)) return std::nullopt;
  return static_cast<int32_t>(*result);
}

// Fits answers to requests from EncodeRequest in this process, which went out under the same key.
// Other answers need DecodeResponseWithKey.
std::optional<int32_t> DecodeResponse(std::string_view frame) {
  return DecodeResponseWithKey(frame, GetTransportKey().key);
}

// Each layer is checked before the next is opened, and `error` names the first one that failed. On
// success `error` is left untouched.
std::optional<DecodedRequest> DecodeRequest(std::string_view frame, std::string_view pem_private_key,
                                            std::string* error) {
  auto fail = [&](const char* why) -> std::optional<DecodedRequest> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (frame.size() < 4) return fail("short frame");
  // The casts matter where char is signed: a byte such as 0x90 would otherwise extend to a
  // negative number and spoil the length.
  size_t len = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
  if (len != frame.size()) return fail("frame length mismatch");
  if (frame.substr(frame.size() - 2) != "\r\n") return fail("frame trailer missing");
  TagReader sock(frame.substr(2, frame.size() - 4));
  auto header = sock.StringMap(0);
  if (!header) return fail("header missing");
  auto body = sock.Bytes(1);
  if (!body) return fail("body missing");
  DecodedRequest req;
  req.header = *header;
  auto ske = header->find("ske_key");
  if (ske == header->end()) return fail("ske_key missing");
  auto key = RsaDecryptBase64(pem_private_key, ske->second);
  if (!key || key->size() != 16) return fail("transport key not decryptable");
  req.aes_key = *key;
  // Checked here because AesCbcDecrypt would quietly drop a partial block.
  if (body->size() % 16 != 0) return fail("body not whole blocks");
  auto plain = AesCbcDecrypt(*body, req.aes_key);
  if (!plain || plain->empty()) return fail("decrypt failed");
  // The last byte is the pad count: 48 bytes ending in 12 shrink to 36. The emptiness check above
  // keeps back() valid.
  size_t pad = static_cast<uint8_t>(plain->back());
  if (pad == 0 || pad > 16 || pad > plain->size()) return fail("bad padding");
  plain->resize(plain->size() - pad);
  auto pkg = Gunzip(*plain);
  if (!pkg) return fail("inflate failed");
  TagReader pr(*pkg);
  if (!pr.Int(0)) return fail("package version missing");
  auto app = pr.String(1);
  if (!app) return fail("app key missing");
  req.app_key = *app;
  pr.String(2);
  req.client_version = pr.String(3).value_or("");
  auto n = pr.ListSize(4);
  if (!n) return fail("event list missing");
  // After the wanted tags the rest of the record has to be skipped, so that the next EnterStruct
  // starts at the next record. One incomplete record rejects the whole request.
  for (int64_t i = 0; i < *n; ++i) {
    if (!pr.EnterStruct(0)) return fail("event record missing");
    DecodedEvent ev;
    auto code = pr.String(3);
    auto params = pr.StringMap(5);
    auto t = pr.Int(7);
    if (!code || !params || !t) return fail("event record incomplete");
    ev.event_code = *code;
    ev.params = std::move(*params);
    ev.event_time = *t;
    if (!pr.SkipToStructEnd()) return fail("event record unterminated");
    req.events.push_back(std::move(ev));
  }
  return req;
}

// `aes_key` has to be the key recovered from the request, as the sender decrypts the answer with
// it. Anything but 16 bytes gives an empty result.
std::string EncodeResponse(int32_t result, std::string_view aes_key) {
  TagWriter detail;
  detail.StructBegin(0);
  detail.Int(0, result);
  detail.String(1, "");
  detail.Int(2, 0);
  detail.String(3, "");
  detail.StructEnd();

  TagWriter data;
  // A one-entry map laid out by hand: head, count, key at tag 0, value at tag 1. The value is the
  // encoded structure as plain bytes, which the reader fetches with BytesMap.
  data.Head(0, kMap);
  data.Int(0, 1);
  data.String(0, "detail");
  data.Bytes(1, detail.data());

  TagWriter env;
  env.Int(1, 3);
  env.Byte(2, 0);
  env.Int(3, 0);
  env.Int(4, 0);
  env.String(5, "skelda");
  env.String(6, "report");
  env.Bytes(7, data.data());
  env.Int(8, 0);
  env.StringMap(9, std::map<std::string, std::string>{});
  env.StringMap(10, std::map<std::string, std::string>{});
  std::string envelope;
  uint32_t total = static_cast<uint32_t>(env.data().size() + 4);
  // Big-endian length that includes its own 4 bytes: 100 bytes of fields give 104, written as 00
  // 00 00 68.
  for (int i = 3; i >= 0; --i) envelope.push_back(static_cast<char>((total >> (8 * i)) & 0xFF));
  envelope += env.data();

  auto gz = Gzip(envelope);
  if (!gz) return {};
  auto body = AesCbcEncrypt(Pad(*gz), aes_key);
  if (!body) return {};
  TagWriter sock;
  sock.Int(0, 0);
  sock.StringMap(1, std::map<std::string, std::string>{});
  sock.Bytes(2, *body);
  sock.String(3, "");
  return Frame(sock.data());
}

}  // namespace skelda::wire
