/*
 * Checks both directions of the installer's command line: arguments read into a CmdLine, and a map
 * of options written as one text for a child process. The reading tests go through Parsed, which
 * registers the installer's options first, because a value is judged by the kind its option was
 * registered with. The writing tests compare exact text, then split that text by the Windows
 * argument rules and parse the words with a CmdLine again, so a value has to survive the whole
 * trip.
 */
#include "installer/config/cmdline.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"

using namespace installer;

namespace {

// `args` holds arguments alone, with no program name in front. Registration has to come before
// Parse: an unregistered option counts as an error and its value is dropped.
CmdLine Parsed(const std::vector<std::string>& args) {
  CmdLine cmd;
  RegisterInstallerOptions(cmd);
  cmd.Parse(args);
  return cmd;
}

struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  const char* option;
  std::optional<std::string> expected;  // nullopt = absent
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase; without it a failure prints the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class OptionParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OptionParsing, ValueOrAbsent) {
  const ParseCase& c = GetParam();
  CmdLine cmd = Parsed(c.args);
  EXPECT_EQ(cmd.GetString(c.option), c.expected);
  EXPECT_EQ(cmd.Exist(c.option), c.expected.has_value());
}

// 2147483648 is one more than an int32 holds, while 18446744073709551615 is the largest uint64 and
// still fits. The labels become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Syntax, OptionParsing,
    ::testing::Values(
        ParseCase{"equals", {"--mode=2"}, "mode", "2"},
        ParseCase{"separate", {"--mode", "2"}, "mode", "2"},
        ParseCase{"value_after_first_equals", {"--app-id=a=b"}, "app-id", "a=b"},
        ParseCase{"not_a_number", {"--mode=abc"}, "mode", std::nullopt},
        ParseCase{"trailing_junk", {"--mode=2x"}, "mode", std::nullopt},
        ParseCase{"empty_number", {"--mode="}, "mode", std::nullopt},
        ParseCase{"int32_overflow", {"--mode=2147483648"}, "mode", std::nullopt},
        ParseCase{"negative_int", {"--client-type=-1"}, "client-type", "-1"},
        ParseCase{"negative_unsigned", {"--force-channel=-5"}, "force-channel", std::nullopt},
        ParseCase{"unsigned_64", {"--force-channel=18446744073709551615"}, "force-channel",
                  "18446744073709551615"},
        ParseCase{"missing_value_at_end", {"--mode"}, "mode", std::nullopt},
        ParseCase{"unknown_does_not_disturb", {"--foo=1", "--mode=1"}, "mode", "1"},
        ParseCase{"unknown_separate_not_consumed", {"--foo", "--mode=1"}, "mode", "1"},
        ParseCase{"short_option_ignored", {"-m", "2", "--mode=0"}, "mode", "0"},
        ParseCase{"free_argument_ignored", {"free", "--mode", "1", "more"}, "mode", "1"},
        ParseCase{"empty_string_counts", {"--from-source="}, "from-source", ""},
        ParseCase{"string_takes_next_verbatim", {"--app-id", "--mode=2"}, "app-id", "--mode=2"},
        ParseCase{"later_wins", {"--mode=1", "--mode=2"}, "mode", "2"},
        ParseCase{"bad_later_keeps_earlier", {"--mode=1", "--mode=x"}, "mode", "1"}),
    [](const auto& info) { return std::string(info.param.label); });

// One error per argument: an unknown option, a short option, a value that is no number, and an
// option whose value is missing at the end.
TEST(OptionParsing, ErrorsAreCollectedNotFatal) {
  CmdLine cmd = Parsed({"--foo=1", "-x", "--mode=abc", "--pullup-type"});
  EXPECT_EQ(cmd.errors().size(), 4u);
  EXPECT_FALSE(cmd.Exist("mode"));
  EXPECT_FALSE(cmd.Exist("pullup-type"));
}

TEST(OptionParsing, TypedReads) {
  CmdLine cmd = Parsed({"--force-channel=123", "--mode=-7", "--sdk-product=x y"});
  EXPECT_EQ(cmd.GetUint64("force-channel"), 123u);
  EXPECT_EQ(cmd.GetInt("mode"), -7);
  EXPECT_EQ(cmd.GetString("sdk-product"), "x y");
}

TEST(ChildCommandLine, ExactText) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string expected;
  };
  // The map's order is the output order, and a blank follows each pair, the last one too. In
  // C:\dir\"x" the first back-slash stays single, as no quote follows it; the one before the quote
  // becomes two, and the escaped quote adds a third.
  const Case cases[] = {
      {{{"mode", "2"}, {"app-id", "com.example.game"}}, "--app-id \"com.example.game\" --mode \"2\" "},
      {{{"from", "2"}, {"launch-proc-name", "TavrinsStore.exe"}},
       "--from \"2\" --launch-proc-name \"TavrinsStore.exe\" "},
      {{{"x", ""}}, "--x \"\" "},
      // Back-slashes before a quote (or the closing quote) are doubled, the quote escaped.
      {{{"dir", "C:\\dir\\\"x\""}}, "--dir \"C:\\dir\\\\\\\"x\\\"\" "},
      {{{"dir", "C:\\dir\\"}}, "--dir \"C:\\dir\\\\\" "},
      // Byte order of names: upper case sorts before lower case.
      {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, "--B \"2\" --a \"3\" --b \"1\" "},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildChildCommandLineUtf8(c.options), c.expected);
}

TEST(ChildCommandLine, Utf16FormMatches) {
  std::map<std::string, std::string> options{{"app-id", "游戏"}};
  EXPECT_EQ(BuildChildCommandLine(options), platform::Utf8ToUtf16(BuildChildCommandLineUtf8(options)));
}

// The child parses the text with the Windows argument rules and must see each value
// exactly as given.
TEST(ChildCommandLine, RoundTripsThroughWindowsArgumentRules) {
  const std::vector<std::string> hostile = {
      "plain",
      "with blank",
      "",
      "\"",
      "\"\"",
      "\\",
      "\\\\",
      "trailing\\",
      "trailing\\\\",
      "C:\\dir\\\"x\"",
      "\\\\server\\share\\",
      "a\\\\\"b",
      "\\\"",
      "tab\there",
      "  lead and trail  ",
      "--mode=2",
      "中文 路径\\文件.exe",
      "{\"app_id\":\"com.x\",\"path\":\"C:\\\\a b\\\\\"}",
      "%1 ^& | < > $HOME `x`",
  };
  // "other" sorts before "value", so the hostile value comes last and its trailing back-slashes
  // stand right before the closing quote.
  for (size_t i = 0; i < hostile.size(); ++i) {
    std::map<std::string, std::string> options{{"value", hostile[i]}, {"other", "o"}};
    std::string text = BuildChildCommandLineUtf8(options);
    std::vector<std::string> argv = platform::CommandLineToArgv(text);
    std::vector<std::string> expected = {"--other", "o", "--value", hostile[i]};
    EXPECT_EQ(argv, expected) << "value #" << i << " text: " << text;

    // The child's own parser gives the value back too.
    CmdLine cmd;
    // Registered as strings, so that a value such as --mode=2 is taken verbatim and not read as an
    // option.
    cmd.Add("value", CmdLine::Kind::kString);
    cmd.Add("other", CmdLine::Kind::kString);
    cmd.Parse(argv);
    EXPECT_EQ(cmd.GetString("value"), hostile[i]) << "value #" << i;
  }
}

}  // namespace
