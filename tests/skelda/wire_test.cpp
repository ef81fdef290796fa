// Bytes of the report wire format: fixed vectors worked out by hand, the tag reader's
// tolerance rules, and full round trips through the server-side decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "skelda/wire/tag_codec.h"
#include "skelda/wire/wire_format.h"
#include "support/temp_prefix.h"
#include "test_keys.h"

using namespace skelda::wire;

namespace {

// Takes ints so that values such as 0xFF can be listed without a cast, and keeps zero bytes, at
// which a plain string literal would end.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The loop variable is unsigned on purpose: a negative char would be widened and print as
// FFFFFFxx, which does not fit the buffer.
std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

}  // namespace

// The head byte holds the tag in its high half and the type in its low half. Types 0 to 3 are
// big-endian integers of 1, 2, 4 and 8 bytes; zero is type 12 without payload, so 0 under tag 1 is
// 1C. From tag 15 on the high half is F and the tag follows in a byte of its own: 5 under tag 15
// is F0 0F 05.
TEST(TagWriter, IntegersUseTheNarrowestForm) {
  struct Case {
    int64_t v;
    uint8_t tag;
    std::string bytes;
  } cases[] = {
      {0, 1, B({0x1C})},
      {1, 0, B({0x00, 0x01})},
      {-1, 2, B({0x20, 0xFF})},
      {127, 0, B({0x00, 0x7F})},
      {-128, 0, B({0x00, 0x80})},
      {128, 0, B({0x01, 0x00, 0x80})},
      {-32768, 0, B({0x01, 0x80, 0x00})},
      {32768, 0, B({0x02, 0x00, 0x00, 0x80, 0x00})},
      {INT32_MIN, 0, B({0x02, 0x80, 0x00, 0x00, 0x00})},
      {int64_t{1} << 31, 0, B({0x03, 0, 0, 0, 0, 0x80, 0, 0, 0})},
      {5, 15, B({0xF0, 0x0F, 0x05})},
      {0, 200, B({0xFC, 0xC8})},
  };
  for (const auto& c : cases) {
    TagWriter w;
    w.Int(c.tag, c.v);
    EXPECT_EQ(Hex(w.data()), Hex(c.bytes)) << "value " << c.v << " tag " << int(c.tag);
    TagReader r(w.data());
    auto back = r.Int(c.tag);
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(*back, c.v);
  }
}

// Type 6 has a one-byte length and type 7 a four-byte big-endian one, so under tag 3 the heads are
// 36 and 37. A length of 255 still fits the short form; 70,000 is written as 00 01 11 70.
TEST(TagWriter, StringsSwitchToLongFormAt256Bytes) {
  for (size_t n : {size_t{0}, size_t{255}, size_t{256}, size_t{70000}}) {
    std::string s(n, 'q');
    TagWriter w;
    w.String(3, s);
    if (n < 256) {
      ASSERT_EQ(w.data().size(), 2 + n);
      EXPECT_EQ(static_cast<uint8_t>(w.data()[0]), 0x36);
      EXPECT_EQ(static_cast<uint8_t>(w.data()[1]), n);
    } else {
      ASSERT_EQ(w.data().size(), 5 + n);
      EXPECT_EQ(static_cast<uint8_t>(w.data()[0]), 0x37);
      EXPECT_EQ(Hex(w.data().substr(1, 4)),
                Hex(B({int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)})));
    }
    TagReader r(w.data());
    EXPECT_EQ(r.String(3), s);
  }
}

TEST(TagReader, AcceptsNarrowerIntegersAndRejectsWider) {
  TagWriter w;
  w.Int(0, 5);        // type 0
  w.Int(1, 0);        // type 12
  w.Int(2, 100000);   // type 2
  TagReader r(w.data());
  // The type passed to Int is an upper limit: a one-byte value satisfies a request for kInt32, and
  // the payload-free zero satisfies any width.
  EXPECT_EQ(r.Int(0, kInt32), 5);
  EXPECT_EQ(r.Int(1, kInt8), 0);
  // 100,000 was written in four bytes. The reader refuses it instead of cutting it down to 16
  // bits, and failed() records the mismatch.
  EXPECT_FALSE(r.Int(2, kInt16));
  EXPECT_TRUE(r.failed());
}

TEST(TagReader, SkipsUnwantedFieldsAndFailsOnBadInput) {
  TagWriter w;
  w.String(0, "skip me");
  w.StringMap(1, std::map<std::string, std::string>{{"a", "b"}});
  // Floating-point fields are put together from a head and raw bytes, four for kFloat and eight
  // for kDouble; only their length matters for skipping.
  w.Head(2, kFloat);
  w.Raw(B({1, 2, 3, 4}));
  w.Head(3, kDouble);
  w.Raw(std::string(8, '\0'));
  w.Bytes(4, "xyz");
  w.Int(5, 42);
  TagReader r(w.data());
  // Reaching tag 5 means stepping over one field of each kind. A wrong payload length for any of
  // them would leave the reader in the middle of a field.
  EXPECT_EQ(r.Int(5), 42);

  // Type 14 cannot be skipped.
  std::string bad_bytes = B({0x0E, 0x10, 0x01});
  TagReader bad(bad_bytes);
  EXPECT_FALSE(bad.Int(1));
  EXPECT_NE(bad.error().find("skipField with invalid type, type value:14."), std::string::npos);

  // Truncated payloads and a missing required field.
  EXPECT_FALSE(TagReader(B({0x02, 0x00, 0x01})).Int(0));
  // Declares a string of five bytes, but only one follows.
  EXPECT_FALSE(TagReader(B({0x06, 0x05, 'a'})).String(0));
  // The data starts at tag 1 while tag 0 is asked for, so the field is missing.
  EXPECT_FALSE(TagReader(B({0x10, 0x01})).Int(0));
  // A huge declared count does not run past the data.
  EXPECT_FALSE(TagReader(B({0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF})).StringMap(0));
  // A map count whose field count does not fit 64 bits is refused, not wrapped around
  // into "nothing to skip".
  EXPECT_FALSE(TagReader(B({0x08, 0x03, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x07})).Int(1));
  // Each map entry is two fields. The 2^62 entries above make 2^63 fields, and the 2^63 - 1 here
  // make 2^64 - 2, which wraps to -2 in a signed 64-bit count. The closing 10 07 is a valid tag 1,
  // so a reader that skipped nothing would wrongly return 7.
  EXPECT_FALSE(TagReader(B({0x08, 0x03, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x07})).Int(1));
  // Deep nesting from the network is bounded.
  std::string deep(5000, static_cast<char>(0x1A));
  // 0x1A opens a structure under tag 1, so looking for tag 2 means skipping 5,000 structures
  // nested in each other; without a depth limit the input would decide how deep the reader goes.
  EXPECT_FALSE(TagReader(deep + B({0x20, 0x01})).Int(2));
}

TEST(EventRecord, FixedFieldsAndEscapedMap) {
  Params p{{"a=b", "x=y&z"}, {"line", "one\r\ntwo"}, {"ops", "+|"}, {"event_time", "1712345678901"}};
  std::string rec = EncodeEventRecord("dt_clck", p);
  // Structure begin, tags 0..2 empty strings, tag 3 the code, tag 4 the zero byte 0x4C.
  std::string expect_head = B({0x0A, 0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x07}) + "dt_clck" + B({0x4C});
  ASSERT_EQ(Hex(rec.substr(0, expect_head.size())), Hex(expect_head));
  // Tag 6 empty byte array, tag 7 the 13-digit time as type 3, tags 8 and 9, tag 10, end.
  std::string tail = B({0x6D, 0x00, 0x0C, 0x73, 0x00, 0x00, 0x01, 0x8E, 0xAF, 0xC1, 0x84, 0x35, 0x80, 0x01,
                        0x90, 0x01, 0xA6, 0x00, 0x0B});
  // The tail is compared from the end because the map in between has no fixed bytes here; it is
  // checked through the reader below.
  ASSERT_GE(rec.size(), tail.size());
  EXPECT_EQ(Hex(rec.substr(rec.size() - tail.size())), Hex(tail));

  TagReader r(rec);
  ASSERT_TRUE(r.EnterStruct(0));
  auto m = r.StringMap(5);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["a=b"], "x%3Dy%26z");  // keys are never escaped
  // Carriage return and line feed each become one space, hence two spaces in the result.
  EXPECT_EQ((*m)["line"], "one  two");
  EXPECT_EQ((*m)["ops"], "%2B%7C");
  // The reader only moves forward: tag 7 is asked for after tag 5, and tag 6 is skipped on the
  // way.
  EXPECT_EQ(r.Int(7), 1712345678901);
}

TEST(EventRecord, TimeFallsBackToNowWhenNotANumber) {
  // The null entry stands for an event without any event_time, next to an unreadable and an empty
  // one.
  for (const char* t : std::initializer_list<const char*>{"abc", "", nullptr}) {
    Params p;
    if (t) p["event_time"] = t;
    // The encoder reads the clock itself, so the value can only be checked to lie between two
    // readings taken around the call.
    int64_t before = base::WallMs();
    std::string rec = EncodeEventRecord("e", p);
    TagReader r(rec);
    ASSERT_TRUE(r.EnterStruct(0));
    auto v = r.Int(7);
    int64_t after = base::WallMs();
    ASSERT_TRUE(v);
    EXPECT_GE(*v, before);
    EXPECT_LE(*v, after);
  }
  // A number prefix is taken.
  std::string rec = EncodeEventRecord("e", {{"event_time", "123xyz"}});
  TagReader r(rec);
  ASSERT_TRUE(r.EnterStruct(0));
  EXPECT_EQ(r.Int(7), 123);
}

// Each added byte holds the number of bytes added, so the end of the data can be found again. That
// is why a full block also grows: 32 bytes become 48, with sixteen bytes of value 16.
TEST(Padding, AlwaysOneToSixteenBytes) {
  struct Case {
    size_t n;
    size_t added;
  } cases[] = {{32, 16}, {31, 1}, {0, 16}, {17, 15}};
  for (auto c : cases) {
    std::string padded = Pad(std::string(c.n, 'x'));
    ASSERT_EQ(padded.size(), c.n + c.added);
    for (size_t i = c.n; i < padded.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(padded[i]), c.added);
  }
}

TEST(Aes, MatchesTheOpensslTool) {
  testsupport::TempDir tmp;
  std::string key = "0123456789ABCDEF";
  // The 43 characters are padded to 48 here, so the tool must run with -nopad or it would add a
  // block of its own.
  std::string plain = Pad("The quick brown fox jumps over the lazy dog");
  auto ours = AesCbcEncrypt(plain, key);
  ASSERT_TRUE(ours);
  auto in = tmp.path() / "plain.bin";
  auto out = tmp.path() / "cipher.bin";
  // The temporary stream is destroyed at the end of the statement, which writes the file out
  // before the tool reads it.
  std::ofstream(in, std::ios::binary) << plain;
  // Key and vector are the ASCII codes of the 16 characters.
  std::string cmd = "openssl enc -aes-128-cbc -nopad -K " + Hex(key) + " -iv " + Hex(key) + " -in " + in.string() +
                    " -out " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::string theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Hex(*ours), Hex(theirs));
  EXPECT_EQ(AesCbcDecrypt(*ours, key), plain);
  // Eleven bytes are not a whole number of blocks; the cipher refuses them and leaves the padding
  // to the caller.
  EXPECT_FALSE(AesCbcEncrypt("not a block", key));
}

TEST(Gzip, RoundTripIgnoresTrailingBytesAndRejectsDamage) {
  std::string data(100000, 'a');
  auto gz = Gzip(data);
  ASSERT_TRUE(gz);
  EXPECT_EQ(static_cast<uint8_t>((*gz)[0]), 0x1F);
  EXPECT_EQ(static_cast<uint8_t>((*gz)[1]), 0x8B);
  // Decompression stops at the end of the gzip stream, so a decoder can leave the cipher padding
  // in place.
  EXPECT_EQ(Gunzip(Pad(*gz)), data);
  std::string broken = *gz;
  // Byte 12 lies behind the ten-byte fixed header, so the damage hits the compressed data and not
  // the signature.
  broken[12] ^= 0x55;
  EXPECT_FALSE(Gunzip(broken));
  // A stream cut in half must give no result, not the part that could be unpacked.
  EXPECT_FALSE(Gunzip(gz->substr(0, gz->size() / 2)));
}

TEST(TransportKey, OnePerProcessAndDecryptableByTheServer) {
  const auto& keys = skeldatest::Keys();
  const TransportKey& k = GetTransportKey();
  // Compares addresses, not contents: the key is one object for the whole process.
  EXPECT_EQ(&k, &GetTransportKey());
  // An RSA block of 128 bytes takes 43 groups of four base64 characters, which makes 172.
  ASSERT_EQ(k.ske.size(), 172u);
  ASSERT_EQ(k.key.size(), 16u);
  for (char c : k.key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << k.key;
  EXPECT_EQ(RsaDecryptBase64(keys.private_text, k.ske), k.key);
  // The built-in pair is a complete pair too.
  TransportKey builtin = BuiltinTransportKey();
  EXPECT_EQ(builtin.ske.size(), 172u);
  EXPECT_EQ(builtin.key.size(), 16u);
}

TEST(Frame, LengthPrefixTrailerAndSizeLimit) {
  skeldatest::Keys();
  std::string f1 = EncodeRequest("APPKEY", "evt", {{"k", "v"}});
  std::string f2 = EncodeRequest("APPKEY", "evt", {{"k", "w"}});
  ASSERT_GE(f1.size(), 4u);
  // The big-endian prefix counts the whole frame, its own two bytes and the closing line break
  // included, which limits a frame to 65,535 bytes.
  EXPECT_EQ((static_cast<uint8_t>(f1[0]) << 8) | static_cast<uint8_t>(f1[1]), static_cast<int>(f1.size()));
  EXPECT_EQ(f1.substr(f1.size() - 2), "\r\n");

  // Every request of the process carries the same ske_key.
  auto d1 = DecodeRequest(f1, skeldatest::Keys().private_text);
  auto d2 = DecodeRequest(f2, skeldatest::Keys().private_text);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->header.at("ske_key"), d2->header.at("ske_key"));
  EXPECT_EQ(d1->header.at("ske_key").size(), 172u);

  // Incompressible content beyond 64 KiB cannot be framed: the encoding fails.
  std::mt19937 rng(7);
  std::string noise(120000, '\0');
  // Ninety equally likely characters carry about 6.5 bits each, so 120,000 of them need some
  // 97,000 bytes even when compressed. The fixed seed keeps the case the same on each run.
  for (auto& c : noise) c = static_cast<char>('!' + rng() % 90);
  EXPECT_TRUE(EncodeRequest("APPKEY", "evt", {{"big", noise}}).empty());
}

TEST(RoundTrip, ServerDecodesWhatTheClientEncodes) {
  const auto& keys = skeldatest::Keys();
  // Covers a value that needs escaping and a key and value in multi-byte UTF-8, which must pass
  // through unchanged.
  Params p{{"seq", "7"}, {"v", "a=b"}, {"\xE4\xB8\xAD", "\xE6\x96\x87"}};
  std::string frame = EncodeRequest("K3DB5LYX4JNO7HMT", "dt_imp", p);
  std::string why;
  auto req = DecodeRequest(frame, keys.private_text, &why);
  ASSERT_TRUE(req) << why;
  EXPECT_EQ(req->app_key, "K3DB5LYX4JNO7HMT");
  EXPECT_EQ(req->client_version, "1.1.2.3");
  std::vector<std::pair<std::string, std::string>> want{{"sdk_platform", "2"}, {"encr_type", "rsapost"},
                                                        {"version", "v2"},     {"cmd", "request_v2"},
                                                        {"wup_version", "3.0"}, {"TYPE_COMPRESS", "2"}};
  for (auto& [k, v] : want) EXPECT_EQ(req->header[k], v) << k;
  ASSERT_EQ(req->events.size(), 1u);
  EXPECT_EQ(req->events[0].event_code, "dt_imp");
  // The decoder hands values over as they were sent; the escaping done by the client is not
  // undone.
  EXPECT_EQ(req->events[0].params.at("v"), "a%3Db");
  EXPECT_EQ(req->events[0].params.at("\xE4\xB8\xAD"), "\xE6\x96\x87");

  // The header keeps its insertion order on the wire.
  EXPECT_LT(frame.find("sdk_platform"), frame.find("encr_type"));
  EXPECT_LT(frame.find("ske_key"), frame.find("wup_version"));
  EXPECT_LT(frame.find("wup_version"), frame.find("TYPE_COMPRESS"));

  // A flipped bit in the body is caught.
  std::string damaged = frame;
  // Ten bytes from the end is clear of the closing line break, so the flip falls into the
  // encrypted body.
  damaged[damaged.size() - 10] ^= 0x01;
  EXPECT_FALSE(DecodeRequest(damaged, keys.private_text));
}

TEST(Response, ResultCodesAndMissingDetail) {
  std::string key = GetTransportKey().key;
  // The values cover the payload-free zero, both signs in one byte, and 70,000, which needs four.
  for (int32_t result : {0, -1, 1, 70000}) {
    EXPECT_EQ(DecodeResponse(EncodeResponse(result, key)), result);
  }
  // Under another key the answer does not decode.
  EXPECT_FALSE(DecodeResponseWithKey(EncodeResponse(0, key), "FEDCBA9876543210"));

  // An envelope whose data map lacks "detail".
  TagWriter data;
  // Built field by field, since EncodeResponse offers no way to leave the entry out. The map has
  // one entry, "other", in the place of "detail".
  data.Head(0, kMap);
  data.Int(0, 1);
  data.String(0, "other");
  data.Bytes(1, "x");
  TagWriter env;
  env.Int(1, 3);
  env.Byte(2, 0);
  env.Int(4, 1);
  env.String(5, "s");
  env.String(6, "f");
  env.Bytes(7, data.data());
  std::string envelope = std::string(4, '\0') + env.data();
  // The steps follow the order the decoder undoes: compress, pad, encrypt, then frame. The body
  // must come through all of them for the missing entry to be what is tested.
  auto body = AesCbcEncrypt(Pad(*Gzip(envelope)), key);
  TagWriter sock;
  sock.Int(0, 0);
  sock.StringMap(1, std::map<std::string, std::string>{});
  sock.Bytes(2, *body);
  EXPECT_FALSE(DecodeResponseWithKey(Frame(sock.data()), key));

  // Short or garbage answers fail instead of reading out of bounds.
  for (const std::string& junk : {std::string(), std::string("\x00\x04\r\n", 4), std::string(100, '\xFF')})
    EXPECT_FALSE(DecodeResponse(junk));
}
