/*
 * Drives the stamping tool and a probe program as child processes and checks their exit status,
 * their merged output and the files they leave. A configuration is written to a temporary folder,
 * stamped onto a copy of the probe, and the copy is then run, shown or read back through
 * ReadInstallBlockFromFile. The log and registry checks depend on the stamped program having run
 * first. Refusals share one contract: status 1, exactly one line of output and no output file.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "run_util.h"
#include "support/temp_prefix.h"
#include "installer/config/install_block.h"
#include "test_util.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;
using gctest::ReadFile;
using gctest::RunProgram;
using gctest::WriteFile;

const std::string kStamp = TAVRINS_STAMP_PATH;
const std::string kProbe = CONFIG_PROBE_PATH;

// Counts line feeds, so a last line without one is not counted: "a\nb" gives 1.
size_t CountLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

class Stamp : public testsupport::PrefixTest {
 protected:
  // Each call writes a new file (config1.json, config2.json), so several configurations in one
  // test or table do not overwrite each other.
  fs::path Config(const std::string& text) {
    fs::path p = dir_.path() / ("config" + std::to_string(++configs_) + ".json");
    WriteFile(p, text);
    return p;
  }
  fs::path Out(const char* name = "TavrinsInstaller.exe") { return dir_.path() / name; }
  testsupport::TempDir dir_;
  int configs_ = 0;
};

// A stamped copy of a small program starts up with its configuration, the command line
// over it, and the registry values of a first install.
TEST_F(Stamp, StampedProgramStartsWithItsConfiguration) {
  // The stamped channel 2001 and mode 2 differ from the 123 and 1 given on the command line below,
  // so the output shows which source won; app_id is not overridden and must come through.
  const std::string json =
      R"({"channel_id": 2001, "install_mode": 2, "app_id": "com.example.game", "client_pseudo_protocol": "tavrins://x"})";
  auto r = RunProgram({kStamp, "--config", Config(json).string(), "--in", kProbe, "--out", Out().string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");

  r = RunProgram({Out().string(), "--force-channel=123", "--mode", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("channel_id=123\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("install_mode=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("app_id=com.example.game\n"), std::string::npos) << r.out;

  auto log_at = r.out.find("log=");
  ASSERT_NE(log_at, std::string::npos);
  // Skips the 4 characters of "log=" and stops before the line feed: with "log=" at 10 and the
  // line feed at 30, it takes 16 characters from 14.
  std::string log_path = r.out.substr(log_at + 4, r.out.find('\n', log_at) - log_at - 4);
  std::string log = ReadFile(log_path);
  EXPECT_NE(log.find("[ForceChannel][Origin]:2001 [Force]: 123"), std::string::npos) << log;
  EXPECT_NE(log.find("install version: 1.0.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("set channel id: 123"), std::string::npos) << log;

  const std::string key = "SOFTWARE\\Orvenic\\Tavrins";
  using platform::reg::Hive;
  auto source = platform::reg::GetString(Hive::kLocalMachine, key, "InstallSource");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->find("tavrins://x"), std::string::npos) << *source;
  EXPECT_NE(source->find("com.example.game"), std::string::npos) << *source;
  EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, key, "ChannelId"), 123u);
  // A stored -1 reads back as an unsigned 64-bit number with all bits set, hence the cast through
  // int64_t.
  EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, key, "ClientType"), static_cast<uint64_t>(int64_t{-1}));
}

// The steps build on one file: it is stamped, shown, refused as the input of a second plain stamp,
// then replaced in place.
TEST_F(Stamp, ShowAndReplace) {
  ASSERT_EQ(RunProgram({kStamp, "--config", Config(R"({"channel_id":1})").string(), "--in", kProbe, "--out",
                 Out().string()}).status,
            0);
  auto first_size = fs::file_size(Out());
  EXPECT_EQ(fs::status(Out()).permissions(), fs::status(kProbe).permissions());

  auto r = RunProgram({kStamp, "--show", Out().string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"channel_id\":1}\nmd5: ok\n");

  // Stamping a stamped file needs --replace.
  r = RunProgram({kStamp, "--config", Config(R"({"channel_id":22})").string(), "--in", Out().string(), "--out",
           Out("again.exe").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(CountLines(r.out), 1u) << r.out;
  EXPECT_FALSE(fs::exists(Out("again.exe")));

  // --replace swaps the block, in place.
  r = RunProgram({kStamp, "--replace", "--config", Config(R"({"channel_id":22})").string(), "--in", Out().string(),
           "--out", Out().string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(RunProgram({kStamp, "--show", Out().string()}).out, "{\"channel_id\":22}\nmd5: ok\n");
  EXPECT_EQ(fs::file_size(Out()), first_size);  // 16 and 17 bytes of text both pad to 24
  // The block starts exactly where the probe's own bytes end, so the old block was cut off and not
  // left in front of the new one.
  BlockReadResult block = ReadInstallBlockFromFile(Out());
  EXPECT_EQ(block.payload_offset, fs::file_size(kProbe));
}

TEST_F(Stamp, ShowReportsABrokenDigest) {
  std::string file = std::string(100, 'x') + MakeInstallBlock(R"({"a":1})");
  // The swap changes the byte whatever it was; writing a fixed 'A' would leave the digest intact
  // when an 'A' already stood there.
  file[file.size() - 10] = file[file.size() - 10] == 'A' ? 'B' : 'A';  // inside the digest
  WriteFile(Out(), file);
  auto r = RunProgram({kStamp, "--show", Out().string()});
  EXPECT_EQ(r.status, 1);
  // The text is still printed on a mismatch; only the second line and the status tell the failure.
  EXPECT_EQ(r.out, "{\"a\":1}\nmd5: mismatch\n");
}

TEST_F(Stamp, RefusesBadInput) {
  // A file without a block serves both as good input for the --config rows and as the unstamped
  // file that --show must refuse.
  WriteFile(Out("plain.exe"), std::string(200, 'p'));
  const std::string plain = Out("plain.exe").string();
  const std::vector<std::vector<std::string>> cases = {
      {"--config", Config("[1,2]").string(), "--in", plain, "--out", Out("o.exe").string()},
      {"--config", Config("\"text\"").string(), "--in", plain, "--out", Out("o.exe").string()},
      {"--config", Config("{\"a\":").string(), "--in", plain, "--out", Out("o.exe").string()},
      {"--config", Config("").string(), "--in", plain, "--out", Out("o.exe").string()},
      {"--config", (dir_.path() / "missing.json").string(), "--in", plain, "--out", Out("o.exe").string()},
      {"--config", Config("{}").string(), "--in", (dir_.path() / "missing.exe").string(), "--out",
       Out("o.exe").string()},
      {"--config", Config("{}").string(), "--in", plain},
      {"--show", plain},
      {"--show"},
      {"--bogus"},
      {},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kStamp};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 1) << joined;
    EXPECT_EQ(CountLines(r.out), 1u) << joined << "\n" << r.out;
    // All rows share o.exe, so a file left by one row also fails the rows after it.
    EXPECT_FALSE(fs::exists(Out("o.exe"))) << joined;
  }
}

}  // namespace
