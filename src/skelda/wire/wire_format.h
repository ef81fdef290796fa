// Bytes of one report request and of its answer: tagged records, gzip, padding,
// AES-128-CBC under a per-process transport key, RSA-wrapped key header, 2-byte framing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::wire {

using Params = std::map<std::string, std::string>;

inline constexpr std::string_view kClientVersion = "1.1.2.3";
inline constexpr size_t kMaxFrame = 65535;

struct TransportKey {
  std::string ske;  // the key encrypted with the server's public key, Base64 (172 chars)
  std::string key;  // 16 upper-case hexadecimal characters
};

// Built once per process; the built-in pair stays when a fresh key cannot be made.
const TransportKey& GetTransportKey();
// The PEM public key in force: the file named by TAVRINS_REPORT_PUBKEY, else the built-in one.
std::string ReportPublicKeyPem();
// The built-in fallback pair of this build.
TransportKey BuiltinTransportKey();

// A complete frame for one event, or empty on failure (including a frame that would not
// fit the 16-bit length).
// `too_big`, when given, tells whether the failure was the frame's size.
std::string EncodeRequest(std::string_view app_key, std::string_view event_code, const Params& params,
                          bool* too_big = nullptr);
// Same with an explicit transport key (the server and tests).
std::string EncodeRequestWithKey(const TransportKey& key, std::string_view app_key,
                                 std::string_view event_code, const Params& params, bool* too_big = nullptr);
// The result code of an answer frame, or nullopt when it cannot be decoded.
std::optional<int32_t> DecodeResponse(std::string_view frame);
std::optional<int32_t> DecodeResponseWithKey(std::string_view frame, std::string_view aes_key);

// The event record as a structure with tag 0.
std::string EncodeEventRecord(std::string_view event_code, const Params& params);
// Parameter value escaping of the record map.
std::string EscapeValue(std::string_view v);
// Event time of the record: "event_time" parsed as a signed 64-bit decimal prefix, else now.
int64_t RecordEventTime(const Params& params);

// ---- building blocks ----
std::optional<std::string> Gzip(std::string_view data);
// Inflates one gzip stream; bytes after its end are ignored.
std::optional<std::string> Gunzip(std::string_view data);
std::string Pad(std::string_view data);
// AES-128-CBC over whole blocks, key and vector the same 16 bytes.
std::optional<std::string> AesCbcEncrypt(std::string_view data, std::string_view key16);
std::optional<std::string> AesCbcDecrypt(std::string_view data, std::string_view key16);
// RSA PKCS #1 v1.5 with a PEM SubjectPublicKeyInfo key; empty on failure.
std::string RsaEncryptBase64(std::string_view pem_public_key, std::string_view plain);
// The inverse with a PEM private key; nullopt on failure.
std::optional<std::string> RsaDecryptBase64(std::string_view pem_private_key, std::string_view b64);
std::string Frame(std::string_view payload);

// ---- the server side ----
struct DecodedEvent {
  std::string event_code;
  int64_t event_time = 0;
  Params params;  // as carried (escaped values)
};
struct DecodedRequest {
  std::map<std::string, std::string> header;
  std::string aes_key;  // recovered transport key
  std::string app_key;
  std::string client_version;
  std::vector<DecodedEvent> events;
};
// Decodes a request frame with the server's private key; nullopt on any fault.
std::optional<DecodedRequest> DecodeRequest(std::string_view frame, std::string_view pem_private_key,
                                            std::string* error = nullptr);
// An answer frame carrying `result`, encrypted under `aes_key`; empty on failure.
std::string EncodeResponse(int32_t result, std::string_view aes_key);

}  // namespace skelda::wire
