// Every program's --help prints its usage with the exit codes and exits 0; the installer's
// help starts nothing and creates no prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>

#include "installer/config/cmdline.h"
#include "support/temp_prefix.h"
#include "tools/cli/run_tool.h"

namespace {

namespace fs = std::filesystem;
using toolstest::RunTool;
using toolstest::ToolRun;

// RunTool does no PATH search, so it needs the full path of the program.
std::string Bin(const std::string& name) { return (testsupport::BinDir() / name).string(); }

// Every file and folder below `dir`, relative to it.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator's order is unspecified, so the list is sorted to compare and print the same way
  // on each run. An empty folder gives an empty list; a missing one throws.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

struct HelpCase {
  const char* program;
  const char* option;
};

// gtest finds this by argument-dependent lookup and uses it to show the parameter in its messages.
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.program << " " << c.option; }

class ToolHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(ToolHelp, PrintsUsageWithExitCodes) {
  const HelpCase& c = GetParam();
  testsupport::TempDir home;
  // The prefix and the share folder lie below home but are not created here, so a program that
  // makes either one shows up in the Tree check at the end.
  ToolRun r = RunTool({Bin(c.program), c.option}, {{"TAVRINS_PREFIX", (home.path() / "prefix").string()},
                                                   {"HOME", home.path().string()},
                                                   {"XDG_DATA_HOME", (home.path() / "share").string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Both streams are joined, so usage text counts on either of them.
  const std::string text = r.out + r.err;
  EXPECT_NE(text.find("usage:"), std::string::npos) << text;
  EXPECT_NE(text.find("Exit status: 0 "), std::string::npos) << text;
  // Listing the codes means more than the success code.
  const std::string codes = text.substr(text.find("Exit status:"));
  // Accepts a code 1 listed by itself or a range such as "1 to 3".
  EXPECT_TRUE(codes.find(" 1 ") != std::string::npos || codes.find("1 to") != std::string::npos) << codes;
  // No program does its work when asked for help.
  EXPECT_EQ(Tree(home.path()), std::vector<std::string>{}) << c.program;
}

INSTANTIATE_TEST_SUITE_P(Programs, ToolHelp,
                         ::testing::Values(HelpCase{"drask", "--help"}, HelpCase{"drask", "-h"},
                                           HelpCase{"tavrins-path", "--help"}, HelpCase{"tavrins-path", "-h"},
                                           HelpCase{"tavrins-reg", "--help"}, HelpCase{"tavrins-reg", "/?"},
                                           HelpCase{"tavrins-stamp", "--help"}, HelpCase{"tavrins-services", "--help"},
                                           HelpCase{"tavrins-skin-view", "--help"},
                                           HelpCase{"TavrinsInstaller", "--help"}, HelpCase{"TavrinsInstaller", "-h"},
                                           HelpCase{"TavrinsInstaller", "/?"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.program) + "_" + info.param.option;
                           // gtest allows no punctuation such as '-' or '?' in test names.
                           // "drask_--help" at index 0 becomes "drask___help0"; the index keeps
                           // names apart when their options differ only in replaced characters.
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + std::to_string(info.index);
                         });

// The installer's usage names every option it accepts, one line each, on stdout.
TEST(InstallerHelp, OneLinePerOption) {
  testsupport::TempDir home;
  // Both variables that could place the prefix elsewhere are removed, leaving the empty HOME as
  // the place where a default one would appear.
  ToolRun r =
      RunTool({Bin("TavrinsInstaller"), "--help"},
              {{"TAVRINS_PREFIX", std::nullopt}, {"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  installer::CmdLine cmd;
  installer::RegisterInstallerOptions(cmd);
  for (const char* name : {"force-channel",       "mode",
                           "pullup-type",         "show-install-tips",
                           "disable-self-update", "full-install",
                           "auto-start-market",   "client-type",
                           "create-desktop-link", "create-start-menu-link",
                           "show-tray-icon",      "engine-type",
                           "install-action",      "install-ui",
                           "app-install-mode",    "app-id",
                           "from-source",         "download-directory",
                           "pseudo-protocol",     "sdk-product"}) {
    // Checked against the real option table first, so a renamed option is reported as unregistered
    // and not as missing from the help.
    ASSERT_TRUE(cmd.IsRegistered(name)) << name;
    // The newline, indent and closing space tie the match to the start of an option's own line:
    // "mode" does not match the line of "app-install-mode", nor a mention inside another
    // description.
    const std::string line_start = std::string("\n  --") + name + " ";
    const size_t at = r.out.find(line_start);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(r.out.find(line_start, at + 1), std::string::npos) << name << " listed twice";
    // Skips the leading newline and stops before the next one. If the last line has no newline,
    // the huge length is cut to the end of the text by substr.
    const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    // For "mode", line_start has 10 characters with its newline, so the line needs at least 19.
    // Its "  --mode " takes 9, which leaves at least 10 for padding and description.
    EXPECT_GT(line.size(), line_start.size() + 8) << "no description: " << line;
  }
  // Nothing appeared in the default prefix's place either.
  EXPECT_EQ(Tree(home.path()), std::vector<std::string>{});
}

// What counts as asking for help: an argument of its own, not the value of an option.
TEST(InstallerHelp, WantsHelpOnlyForAnArgumentOfItsOwn) {
  // The pairs around "--sdk-product" and "--unknown" mark the rule: a registered option consumes
  // the next argument, so "--help" there is its value, while after an unregistered one it still
  // stands by itself.
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"/?"}, true},
      {{"--mode", "2", "--help"}, true},
      {{"--mode=2", "-h"}, true},
      {{}, false},
      {{"--mode", "2"}, false},
      {{"--sdk-product", "--help"}, false},  // a value, however odd
      {{"--app-id", "-h"}, false},
      {{"--app-id=--help"}, false},
      {{"--helpful", "1"}, false},
      {{"--unknown", "--help"}, true},  // an unknown option takes no value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer::WantsHelp(c.args), c.help) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
