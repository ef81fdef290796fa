/*
 * Checks how an installer executable yields its configuration, from the bytes at its tail to the
 * final field values. The tests work up in layers: generated and hand-built blocks go through the
 * block readers, JSON texts through ParseInstallConfig, and whole fake executables through
 * GlobalConfig. In the last layer the calls have an order: ParseArgs takes in the options,
 * InitInstallConfig fills the fields from --from-source or else from the stamped block, and
 * ParseCmd then lays the remaining options on top. Where a failure shows only in the log, a log
 * capture takes the place of a return value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/hash.h"
#include "platform/prefix.h"
#include "support/temp_prefix.h"
#include "installer/config/global_config.h"
#include "installer/config/install_block.h"
#include "test_util.h"

using namespace installer;

namespace {

using gctest::ReadFile;
using gctest::WriteFile;

// A fake executable: some bytes, then the block as a distributor would append it.
std::string Executable(const std::string& block) { return std::string(1000, '\x7f') + block; }

// Block with its fields spelled out, to build broken ones.
std::string RawBlock(const std::string& payload, uint32_t length, const std::string& md5) {
  // The length and the digest are taken as given and not compared with the payload, which is how
  // the cases below get a length of 0 or a digest of other bytes. What follows the payload comes
  // to 40 bytes: 2 of magic, 4 of length, 33 of digest and 1 closing byte.
  std::string b = payload;
  b += '\xF4';
  b += '\x0E';
  // Least significant byte first, whatever the host's byte order: 592 is 0x250 and becomes 50 02
  // 00 00.
  for (int i = 0; i < 4; ++i) b += static_cast<char>((length >> (8 * i)) & 0xFF);
  std::string digest = md5;
  // Room for 32 hex digits and a NUL. An empty digest turns into 33 NULs, so the closing byte
  // keeps its place and the trailer its size.
  digest.resize(33, '\0');
  b += digest;
  b += 'Z';
  return b;
}

// Serves the lower_case_md5 case, where the reader has to accept the digest in lower case as well.
// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(InstallBlock, MadeBlockHasTheLayout) {
  const std::string json = R"({"channel_id":2001})";  // 19 bytes -> 24 with padding
  // For this text the payload takes bytes 0 to 23, the magic starts at 24, the length at 26 and
  // the digest at 30; its NUL is byte 62 and the block ends with byte 63.
  std::string block = MakeInstallBlock(json);
  ASSERT_EQ(block.size(), 24u + 40u);
  EXPECT_EQ(block.substr(0, 19), json);
  EXPECT_EQ(block.substr(19, 5), std::string(5, '\0'));
  EXPECT_EQ(block.substr(24, 2), "\xF4\x0E");
  // The stored length counts the padding, so it is 24 (0x18) and not 19. The explicit size of 4
  // keeps the NULs that a plain C string would lose.
  EXPECT_EQ(block.substr(26, 4), std::string("\x18\0\0\0", 4));
  // The digest covers the padding too; a hash of the 19 text bytes alone would not match.
  EXPECT_EQ(block.substr(30, 32), base::Md5Upper(block.substr(0, 24)));
  EXPECT_EQ(block[62], '\0');
  // A text that fills a multiple of 8 still gets a terminating NUL run of 8.
  EXPECT_EQ(MakeInstallBlock(std::string(16, 'a')).size(), 24u + 40u);
}

// One file image and what both readers must make of it. The text is still handed back on
// kMd5Mismatch, so that status has a json to compare, while the other failures leave it empty.
struct BlockCase {
  const char* label;
  std::string file;
  BlockStatus status;
  std::string json;
};

// gtest finds this overload by argument-dependent lookup and prints the label; without it a
// failure would dump the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.label; }

class BlockReading : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockReading, FromFileAndMemoryAgree) {
  const BlockCase& c = GetParam();
  testsupport::TempDir dir;
  auto path = dir.path() / "TavrinsInstaller.exe";
  WriteFile(path, c.file);
  // Both results meet the same expectation, so the two readers cannot drift apart in status or
  // text.
  for (const BlockReadResult& r : {ReadInstallBlockFromFile(path), ReadInstallBlockFromMemory(c.file)}) {
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, c.json);
  }
}

const std::string kJson = R"({"channel_id":2001,"install_mode":2})";
// The text has 36 bytes and 36 % 8 is 4, so 4 NULs bring it to 40. A multiple of 8 would get 8
// more, not 0, which guarantees a NUL to end the text.
const std::string kPadded = kJson + std::string(8 - kJson.size() % 8, '\0');
const uint32_t kPaddedLen = static_cast<uint32_t>(kPadded.size());

// 584 bytes of JSON text.
std::string Json584() {
  // The opening takes 11 bytes and the closing 2, so 571 letters fill the rest. As 584 is a
  // multiple of 8, the case that uses it adds a full 8 NULs and reaches 592, a length that needs
  // the second byte of its field.
  std::string s = R"({"app_id":")";
  s += std::string(584 - s.size() - 2, 'x');
  s += "\"}";
  return s;
}

// The edges are tight: length_one_beyond_file claims 41 bytes where 40 stand before the trailer,
// and shorter_than_trailer has 39 bytes where the trailer needs 40. A length of zero is reported
// as a magic mismatch even though the two magic bytes are right. Without a NUL in the payload, the
// whole payload is the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockReading,
    ::testing::Values(
        BlockCase{"valid", Executable(MakeInstallBlock(kJson)), BlockStatus::kOk, kJson},
        BlockCase{"lower_case_md5", Executable(RawBlock(kPadded, kPaddedLen, Lower(base::Md5Upper(kPadded)))),
                  BlockStatus::kOk, kJson},
        BlockCase{"payload_592_text_584", Executable(RawBlock(Json584() + std::string(8, '\0'), 592,
                                                              base::Md5Upper(Json584() + std::string(8, '\0')))),
                  BlockStatus::kOk, Json584()},
        BlockCase{"no_nul_whole_payload", Executable(RawBlock(kJson, static_cast<uint32_t>(kJson.size()),
                                                              base::Md5Upper(kJson))),
                  BlockStatus::kOk, kJson},
        BlockCase{"block_is_whole_file", MakeInstallBlock(kJson), BlockStatus::kOk, kJson},
        BlockCase{"no_block", std::string(5000, 'M'), BlockStatus::kMagicMismatch, ""},
        BlockCase{"md5_of_other_bytes", Executable(RawBlock(kPadded, kPaddedLen, base::Md5Upper("other"))),
                  BlockStatus::kMd5Mismatch, kJson},
        BlockCase{"md5_missing", Executable(RawBlock(kPadded, kPaddedLen, "")), BlockStatus::kMd5Mismatch, kJson},
        BlockCase{"length_zero", Executable(RawBlock(kPadded, 0, base::Md5Upper(kPadded))),
                  BlockStatus::kMagicMismatch, ""},
        BlockCase{"length_beyond_file", Executable(RawBlock(kPadded, 0xFFFFFFF0u, base::Md5Upper(kPadded))),
                  BlockStatus::kPayloadReadFailed, ""},
        BlockCase{"length_one_beyond_file", RawBlock(kPadded, 41, base::Md5Upper(kPadded)),
                  BlockStatus::kPayloadReadFailed, ""},
        BlockCase{"shorter_than_trailer", std::string(39, '\xF4'), BlockStatus::kTrailerReadFailed, ""},
        BlockCase{"empty_file", std::string(), BlockStatus::kTrailerReadFailed, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A missing file is told apart from an empty one: here the size query fails, while empty_file
// above gets past it and fails on the trailer.
TEST(InstallBlock, MissingFileFailsOnSize) {
  EXPECT_EQ(ReadInstallBlockFromFile("/nonexistent/TavrinsInstaller.exe").status, BlockStatus::kSizeFailed);
}

// The check runs only when ok is true, so failing cases may leave it null. A passing case must
// supply one, since calling an empty std::function throws.
struct JsonCase {
  const char* label;
  std::string json;
  bool ok;
  std::function<void(const InstallConfig&)> check;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.label; }

class JsonReading : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonReading, TypeRules) {
  const JsonCase& c = GetParam();
  InstallConfig config;
  // 77 is neither the default nor a channel in the inputs, so a write to the field shows. On
  // success, "{}" must still turn it into 2000: a parse starts from the defaults, not from what
  // the object held before.
  config.channel_id = 77;  // untouched on failure
  std::string error;
  ASSERT_EQ(ParseInstallConfig(c.json, config, &error), c.ok) << error;
  if (c.ok) {
    c.check(config);
  } else {
    // bool_for_enum has a good channel_id of 5 ahead of its bad install_mode. A parser that filled
    // the caller's object as it went would leave 5 here, so the result may be handed over only
    // once the whole document has passed.
    EXPECT_EQ(config.channel_id, 77u);
    EXPECT_FALSE(error.empty());
  }
}

// A value of the wrong type fails the whole parse instead of falling back to a default. Enums and
// the channel take numbers only, while the on/off fields take numbers or bools. 4294967296 is 2^32
// and would turn into 0, a valid mode, if it were cut to 32 bits. 1e300 has to be refused before
// conversion, because turning an out-of-range float into an integer is undefined.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReading,
    ::testing::Values(
        JsonCase{"empty_object_gives_defaults", "{}", true,
                 [](const InstallConfig& c) {
                   // An absent key is no error. The defaults are not all zero: the channel is
                   // 2000, pullup_type is 1 and the on/off fields are on.
                   EXPECT_EQ(c.channel_id, 2000u);
                   EXPECT_EQ(c.version, "1.0.0.0");
                   EXPECT_EQ(c.tavrins_main_version, "1.0.0.0");
                   EXPECT_EQ(c.client_type, ClientType::kUnknown);
                   EXPECT_EQ(ToInt(c.install_mode), 0);
                   EXPECT_EQ(ToInt(c.pullup_type), 1);
                   EXPECT_EQ(ToInt(c.app_pullup_type), 0);
                   EXPECT_EQ(c.auto_start_market, 1);
                   EXPECT_EQ(c.create_desktop_link, 1);
                   EXPECT_EQ(c.create_start_menu_link, 1);
                   EXPECT_EQ(c.create_service, 1);
                   EXPECT_EQ(c.show_tray_icon, 1);
                 }},
        JsonCase{"every_key",
                 R"({"channel_id":2001,"build_id":18446744073709551615,"source_trace":"PckwzSdk",
                     "version":"2.1.0.5","client_type":4,"tavrins_main_version":"3.0.0.1","app_type":1,
                     "app_id":"com.example.game","display_name":"游戏","auto_start_market":0,
                     "create_desktop_link":false,"create_start_menu_link":0,"create_service":0,
                     "show_tray_icon":0,"client_pseudo_protocol":"tavrins://x",
                     "carousel_image_url":["https://a/1.png","https://a/2.png"],"install_mode":2,
                     "pullup_type":2,"app_pullup_type":2,"install_priority":3,
                     "report_info":{"k":1},"extra_info":{"apk_channel":"c"},"oem_type":1})",
                 true,
                 [](const InstallConfig& c) {
                   EXPECT_EQ(c.channel_id, 2001u);
                   // The largest unsigned 64-bit value; a detour through a signed integer or a
                   // double would change it.
                   EXPECT_EQ(c.build_id, 18446744073709551615ull);
                   EXPECT_EQ(c.source_trace, "PckwzSdk");
                   EXPECT_EQ(c.version, "2.1.0.5");
                   EXPECT_EQ(c.client_type, ClientType::kMiniGameBox);
                   EXPECT_EQ(c.tavrins_main_version, "3.0.0.1");
                   EXPECT_EQ(ToInt(c.app_type), 1);
                   EXPECT_EQ(c.app_id, "com.example.game");
                   EXPECT_EQ(c.display_name, "游戏");
                   EXPECT_EQ(c.auto_start_market, 0);
                   // Given as false where its neighbours are given as 0; both forms end up as the
                   // integer 0.
                   EXPECT_EQ(c.create_desktop_link, 0);
                   EXPECT_EQ(c.create_start_menu_link, 0);
                   EXPECT_EQ(c.create_service, 0);
                   EXPECT_EQ(c.show_tray_icon, 0);
                   EXPECT_EQ(c.client_pseudo_protocol, "tavrins://x");
                   EXPECT_EQ(c.carousel_image_url, (std::vector<std::string>{"https://a/1.png", "https://a/2.png"}));
                   EXPECT_EQ(ToInt(c.install_mode), 2);
                   EXPECT_EQ(ToInt(c.pullup_type), 2);
                   EXPECT_EQ(ToInt(c.app_pullup_type), 2);
                   EXPECT_EQ(ToInt(c.install_priority), 3);
                 }},
        JsonCase{"bool_true_where_number_or_bool", R"({"auto_start_market":true,"create_service":false})", true,
                 [](const InstallConfig& c) {
                   // 1 is also the default, so it is the false on the next line that proves bools
                   // are read.
                   EXPECT_EQ(c.auto_start_market, 1);
                   EXPECT_EQ(c.create_service, 0);
                 }},
        JsonCase{"float_enum_truncated", R"({"install_mode":2.9,"pullup_type":-0.5})", true,
                 [](const InstallConfig& c) {
                   // Fractions are cut toward zero: 2.9 gives 2, where rounding would give 3, and
                   // -0.5 gives 0, where rounding down would give -1.
                   EXPECT_EQ(ToInt(c.install_mode), 2);
                   EXPECT_EQ(ToInt(c.pullup_type), 0);
                 }},
        JsonCase{"float_channel_truncated", R"({"channel_id":2001.7})", true,
                 [](const InstallConfig& c) { EXPECT_EQ(c.channel_id, 2001u); }},
        JsonCase{"bool_for_enum", R"({"channel_id":5,"install_mode":true})", false, nullptr},
        JsonCase{"bool_for_client_type", R"({"client_type":false})", false, nullptr},
        JsonCase{"string_for_enum", R"({"install_mode":"2"})", false, nullptr},
        JsonCase{"string_for_channel", R"({"channel_id":"2001"})", false, nullptr},
        JsonCase{"negative_channel", R"({"channel_id":-1})", false, nullptr},
        JsonCase{"bool_for_channel", R"({"channel_id":true})", false, nullptr},
        JsonCase{"enum_out_of_range", R"({"install_mode":4294967296})", false, nullptr},
        JsonCase{"float_out_of_range", R"({"install_priority":1e300})", false, nullptr},
        JsonCase{"null_string", R"({"app_id":null})", false, nullptr},
        JsonCase{"number_for_string", R"({"version":1})", false, nullptr},
        JsonCase{"list_with_number", R"({"carousel_image_url":["a",1]})", false, nullptr},
        JsonCase{"list_not_array", R"({"carousel_image_url":"a"})", false, nullptr},
        JsonCase{"truncated", R"({"channel_id":2001,"app_id":"com.)", false, nullptr},
        JsonCase{"empty_text", "", false, nullptr},
        JsonCase{"array_document", "[1,2]", false, nullptr},
        JsonCase{"string_document", "\"x\"", false, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// Adds fake installer files to the prefix fixture. gtest builds a new fixture for each test, so
// one file name serves them all without a test seeing another's block.
class GlobalConfigTest : public testsupport::PrefixTest {
 protected:
  std::filesystem::path Stamped(const std::string& json) {
    auto path = dir_.path() / "TavrinsInstaller.exe";
    WriteFile(path, Executable(MakeInstallBlock(json)));
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(GlobalConfigTest, ReadsTheStampedBlock) {
  const std::string json =
      R"({"channel_id":2001,"install_mode":2,"carousel_image_url":["u1","u2"],"client_pseudo_protocol":"tavrins://x"})";
  // Has to exist before InitInstallConfig runs, since the line checked at the end is logged during
  // that call.
  gctest::LogCapture log;
  GlobalConfig config;
  config.InitInstallConfig(Stamped(json));
  EXPECT_EQ(config.channel_id, 2001u);
  EXPECT_EQ(ToInt(config.install_mode), 2);
  ASSERT_EQ(config.carousel_images.size(), 2u);
  // Each URL becomes an entry of its own, in list order, with its download still to come.
  EXPECT_EQ(config.carousel_images[1].url, "u2");
  EXPECT_FALSE(config.carousel_images[0].downloaded);
  EXPECT_TRUE(config.carousel_images[0].path.empty());
  // The link is cut out of the kept text (its first occurrence only).
  EXPECT_EQ(config.install_source,
            R"({"channel_id":2001,"install_mode":2,"carousel_image_url":["u1","u2"],"client_pseudo_protocol":""})");
  // The field keeps the link although the kept text has lost it, so the link has to be parsed
  // before it is cut out.
  EXPECT_EQ(config.client_pseudo_protocol, "tavrins://x");
  EXPECT_NE(log.Text().find("install source: {\"channel_id\":2001"), std::string::npos);
}

TEST_F(GlobalConfigTest, OnlyFirstOccurrenceOfTheLinkIsRemoved) {
  GlobalConfig config;
  // The link stands under two keys. The removal searches the text for the link itself and not for
  // its key, so the copy under "a" goes and the one under client_pseudo_protocol stays.
  config.ParseArgs({"--from-source={\"a\":\"tavrins://x\",\"client_pseudo_protocol\":\"tavrins://x\"}"});
  // The path need not exist: once --from-source is given, the file plays no part.
  config.InitInstallConfig("/nonexistent");
  EXPECT_EQ(config.install_source, R"({"a":"","client_pseudo_protocol":"tavrins://x"})");
}

struct BadBlockCase {
  const char* label;
  std::string file;
  const char* log_line;
};

void PrintTo(const BadBlockCase& c, std::ostream* os) { *os << c.label; }

// Uses WithParamInterface and not TestWithParam because the fixture already brings in
// testing::Test, and a second copy of that base would be ambiguous.
class GlobalConfigBadBlock : public GlobalConfigTest, public ::testing::WithParamInterface<BadBlockCase> {};

TEST_P(GlobalConfigBadBlock, LogsAndKeepsDefaults) {
  const BadBlockCase& c = GetParam();
  auto path = dir_.path() / "TavrinsInstaller.exe";
  WriteFile(path, c.file);
  gctest::LogCapture log;
  GlobalConfig config;
  config.InitInstallConfig(path);
  // The wrong_md5 file holds valid JSON with channel 2001 and mode 2, and the block reader does
  // hand that text back. Seeing the defaults here means that GlobalConfig drops the text when the
  // digest does not match.
  EXPECT_EQ(config.channel_id, 2000u);
  EXPECT_EQ(ToInt(config.install_mode), 0);
  EXPECT_EQ(ToInt(config.pullup_type), 1);
  std::string text = log.Text();
  EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
  // Expected in each case, also when the block itself was bad: nothing usable is then left to
  // parse, and that is logged as a second failure.
  EXPECT_NE(text.find("parse install json failed: "), std::string::npos) << text;
}

// The last two cases wrap bad JSON in a sound block. Reading the block succeeds there, and the log
// must quote the raw text so that a badly stamped file can be traced.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalConfigBadBlock,
    ::testing::Values(
        BadBlockCase{"no_block", std::string(3000, 'M'), "compare magic failed."},
        BadBlockCase{"wrong_md5", Executable(RawBlock(kPadded, kPaddedLen, base::Md5Upper("x"))),
                     "install json md5 mismatch"},
        BadBlockCase{"length_zero", Executable(RawBlock(kPadded, 0, "")), "compare magic failed."},
        BadBlockCase{"length_beyond_file", Executable(RawBlock(kPadded, 0x7FFFFFFF, "")), "ReadFile failed."},
        BadBlockCase{"short_file", std::string(10, 'x'), "ReadFile read magic block failed."},
        BadBlockCase{"truncated_json", Executable(MakeInstallBlock(R"({"channel_id":2001,"install_mode)")),
                     "raw: {\"channel_id\":2001,\"install_mode"},
        BadBlockCase{"mistyped_json", Executable(MakeInstallBlock(R"({"channel_id":2001,"install_mode":"2"})")),
                     "raw: {\"channel_id\":2001,\"install_mode\":\"2\"}"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(GlobalConfigTest, FromSourceReplacesTheBlockEvenWhenEmpty) {
  auto exe = Stamped(R"({"channel_id":2001})");
  {
    // Scoped so that this capture ends before the next one begins, and the checks on the second
    // run see only its own lines.
    gctest::LogCapture log;
    GlobalConfig config;
    config.ParseArgs({"--from-source", R"({"channel_id":3003})"});
    config.InitInstallConfig(exe);
    EXPECT_EQ(config.channel_id, 3003u);
    EXPECT_EQ(config.install_source, R"({"channel_id":3003})");
  }
  gctest::LogCapture log;
  GlobalConfig config;
  // An option given with an empty value is not the same as one left out: it still displaces the
  // block, so the channel ends at the default 2000 and not at the stamped 2001.
  config.ParseArgs({"--from-source="});
  config.InitInstallConfig(exe);
  EXPECT_EQ(config.channel_id, 2000u);
  EXPECT_EQ(config.install_source, "");
  std::string text = log.Text();
  EXPECT_NE(text.find("parse install json failed: "), std::string::npos);
  // The block was never looked at.
  EXPECT_EQ(text.find("magic"), std::string::npos);
  // 2001 occurs only in the stamped block, so finding it in the log would mean the block had been
  // read.
  EXPECT_EQ(text.find("2001"), std::string::npos);
}

TEST_F(GlobalConfigTest, FromSourceInvalidUtf8IsNormalised) {
  GlobalConfig config;
  // The byte 0xFF never occurs in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, before the
  // text is kept and parsed; a strict JSON parser would refuse the raw byte and the whole
  // configuration with it.
  config.ParseArgs({std::string("--from-source={\"app_id\":\"a\xff\"}")});
  config.InitInstallConfig("/nonexistent");
  EXPECT_EQ(config.install_source, "{\"app_id\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(config.app_id, "a\xEF\xBF\xBD");
}

TEST_F(GlobalConfigTest, CommandLineOverridesTheConfiguration) {
  gctest::LogCapture log;
  GlobalConfig config;
  // Mixes the "=" form with the two-argument form, and adds an unknown option (--foo) and a value
  // that is no number (abc). Neither may stop the options after it from being read.
  config.ParseArgs({"--force-channel=123", "--mode", "1", "--pullup-type=abc", "--foo=1", "--full-install=5",
                    "--disable-self-update=0", "--create-desktop-link=0", "--app-install-mode=2",
                    "--pseudo-protocol=tavrins://y", "--sdk-product", "Prux", "--install-ui=1",
                    "--install-action=1", "--engine-type=2", "--client-type=4", "--app-id=com.b",
                    "--download-directory=C:\\dl dir\\x"});
  config.InitInstallConfig(Stamped(R"({"channel_id":2001,"install_mode":2,"pullup_type":2,"app_id":"com.a"})"));
  // Has to follow InitInstallConfig. The block sets channel_id, install_mode and app_id, so
  // options applied before it would be overwritten with 2001, 2 and com.a.
  config.ParseCmd();
  EXPECT_EQ(config.channel_id, 123u);
  EXPECT_EQ(ToInt(config.install_mode), 1);
  EXPECT_EQ(ToInt(config.pullup_type), 2);  // bad value: the configuration's stays
  // The option was given as 5: a number other than 1 also switches it on.
  EXPECT_TRUE(config.full_install);
  EXPECT_FALSE(config.disable_self_update);
  EXPECT_FALSE(config.show_install_tips);
  EXPECT_EQ(config.create_desktop_link, 0);
  // Neither the block nor an option names this field, so its default stays.
  EXPECT_EQ(config.create_start_menu_link, 1);
  // Fed by --app-install-mode, although the names differ; --mode is the option that sets
  // install_mode.
  EXPECT_EQ(ToInt(config.install_priority), 2);
  EXPECT_EQ(config.client_pseudo_protocol, "tavrins://y");
  EXPECT_EQ(config.sdk_product, "Prux");
  EXPECT_EQ(ToInt(config.install_ui), 1);
  EXPECT_EQ(config.install_action, InstallAction::kDownloadOnly);
  EXPECT_EQ(config.engine_type, 2);
  EXPECT_EQ(config.client_type, ClientType::kMiniGameBox);
  EXPECT_EQ(config.app_id, "com.b");
  // The Windows path becomes a host path under the root that stands for drive C. The space
  // survives because the option arrives as a single argument.
  EXPECT_EQ(config.download_directory, platform::DriveRoot('C') / "dl dir" / "x");
  std::string text = log.Text();
  // The line also records the replaced value, so a log tells a forced channel from a stamped one.
  EXPECT_NE(text.find("[ForceChannel][Origin]:2001 [Force]: 123"), std::string::npos) << text;
  // Logged after the options were applied: 2 comes from the block, 1 from the command line.
  EXPECT_NE(text.find("[PullupType]: 2 [InstallMode]: 1"), std::string::npos) << text;
}

TEST_F(GlobalConfigTest, AbsentOptionsLeaveFieldsAlone) {
  gctest::LogCapture log;
  GlobalConfig config;
  config.InitInstallConfig(Stamped(R"({"channel_id":2001,"install_mode":2})"));
  // Set by hand after the block was read, so ParseCmd is the only call left that could change it.
  config.download_directory = "/keep";
  config.ParseCmd();
  EXPECT_EQ(config.channel_id, 2001u);
  EXPECT_EQ(ToInt(config.install_mode), 2);
  EXPECT_EQ(config.download_directory, "/keep");
  EXPECT_EQ(log.Text().find("ForceChannel"), std::string::npos);
}

TEST(GlobalConfigQueries, SdkSourceAndPullUp) {
  struct Case {
    std::string source_trace, app_id;
    int32_t app_pullup_type;
    bool sdk, pull_up;
  };
  // The source must match PckwzSdk in exact case. An app is pulled up when its id is not empty,
  // its pull-up type is not 2 and its id does not start with "com.pckwzsdk.install." including the
  // last dot; com.pckwzsdk.installer lacks that dot and therefore counts.
  const Case cases[] = {
      {"PckwzSdk", "com.example.game", 0, true, true},
      {"pckwzsdk", "com.example.game", 1, false, true},
      {"", "", 0, false, false},
      {"", "com.pckwzsdk.install.x", 0, false, false},
      {"", "com.pckwzsdk.install.", 0, false, false},
      {"", "com.pckwzsdk.installer", 0, false, true},
      {"", "com.example.game", 2, false, false},
  };
  for (const auto& c : cases) {
    GlobalConfig config;
    config.source_trace = c.source_trace;
    config.app_id = c.app_id;
    config.app_pullup_type = static_cast<PullupType>(c.app_pullup_type);
    EXPECT_EQ(config.IsSdkSource(), c.sdk) << c.source_trace;
    EXPECT_EQ(config.HasAppToPullUp(), c.pull_up) << c.app_id << " " << c.app_pullup_type;
  }
}

}  // namespace
