/*
 * Runs the tavrins-reg program as a child process and compares its exit status, its exact output
 * and what it leaves in the registry. The tests read and write that registry directly through the
 * platform functions, so tool and library must agree on one store, the one in the fixture's
 * temporary prefix. Each call of Reg() is a new process, so anything a later step relies on must
 * have been stored by the earlier one.
 */
#include <gtest/gtest.h>

#include "child.h"
#include "platform/registry.h"
#include "support/temp_prefix.h"

namespace {

using namespace platform::reg;
using Args = std::vector<std::string>;

class RegTool : public testsupport::PrefixTest {
 protected:
  // `args` is a copy, so the program path can be put in front of it. `input` is the text offered
  // to the tool's questions; left empty, it gives no answer.
  testchild::Output Reg(Args args, const std::string& input = {}) {
    args.insert(args.begin(), (testsupport::BinDir() / "tavrins-reg").string());
    return testchild::Run(args, input);
  }
};

TEST_F(RegTool, AddThenQueryIgnoresCase) {
  auto r = Reg({"add", "HKLM\\SOFTWARE\\Orvenic\\Tavrins", "/v", "Version", "/t", "REG_SZ", "/d", "1.2.3.4", "/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  EXPECT_EQ(GetString(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", "Version"), "1.2.3.4");

  r = Reg({"query", "hklm\\software\\orvenic\\tavrins", "/v", "version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The key is echoed as it was typed, with only the hive written out in full, whereas the value
  // name appears as it was stored: "Version", though "version" was asked for.
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\software\\orvenic\\tavrins\n    Version    REG_SZ    1.2.3.4\n\n");
}

TEST_F(RegTool, TypesAreStoredAndShownAsRegDoes) {
  struct Case {
    const char* type;
    const char* data;
    uint32_t stored_type;
    // Numbers are little-endian, so 42 is 2a 00 00 00. Texts are UTF-16 with a closing zero:
    // %TEMP% takes (6 + 1) × 2 = 14 bytes. In a multi-string the typed \0 separates entries, each
    // ends in a zero, and one more zero ends the list.
    std::vector<uint8_t> bytes;
    const char* shown;
  } cases[] = {
      {"REG_DWORD", "42", kDword, {42, 0, 0, 0}, "0x2a"},
      {"REG_DWORD", "0xFFFFFFFF", kDword, {255, 255, 255, 255}, "0xffffffff"},
      {"REG_QWORD", "0x100000000", kQword, {0, 0, 0, 0, 1, 0, 0, 0}, "0x100000000"},
      {"REG_BINARY", "00ff10", kBinary, {0, 255, 16}, "00FF10"},
      {"REG_EXPAND_SZ", "%TEMP%", kExpandSz, {'%', 0, 'T', 0, 'E', 0, 'M', 0, 'P', 0, '%', 0, 0, 0}, "%TEMP%"},
      {"reg_multi_sz", "a\\0b", kMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, "a\\0b"},
  };
  for (const auto& c : cases) {
    auto r = Reg({"add", "HKCU\\Software\\T", "/v", "V", "/t", c.type, "/d", c.data, "/f"});
    ASSERT_EQ(r.status, 0) << c.type << " " << r.err;
    const auto v = QueryValue(Hive::kCurrentUser, "Software\\T", "V");
    ASSERT_TRUE(v) << c.type;
    EXPECT_EQ(v->type, c.stored_type) << c.type;
    EXPECT_EQ(v->data, c.bytes) << c.type;
    r = Reg({"query", "HKEY_CURRENT_USER\\Software\\T", "/v", "V"});
    // The type is shown in capitals even when it was typed in small letters, hence the special
    // case for the multi-string row.
    EXPECT_NE(r.out.find(std::string("    V    ") + (c.stored_type == kMultiSz ? "REG_MULTI_SZ" : c.type) +
                         "    " + c.shown + "\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(RegTool, RejectsBadInputWithOneLineErrors) {
  // Some rows sit just past a limit: 0x100000000 needs 33 bits, "abc" has an odd number of hex
  // digits, and "12x" starts like a number. Others name two targets at once or leave out a value's
  // name.
  const Args cases[] = {
      {},
      {"frobnicate"},
      {"query"},
      {"query", "HKXX\\Software"},
      {"query", "HKLM\\Software\\Missing"},
      {"add", "HKLM\\S", "/v", "V", "/t", "REG_DWORD", "/d", "12x", "/f"},
      {"add", "HKLM\\S", "/v", "V", "/t", "REG_DWORD", "/d", "0x100000000", "/f"},
      {"add", "HKLM\\S", "/v", "V", "/t", "REG_BINARY", "/d", "abc", "/f"},
      {"add", "HKLM\\S", "/v", "V", "/t", "REG_FANCY", "/d", "1", "/f"},
      {"add", "HKLM\\S", "/v"},
      {"add", "HKLM\\S", "/v", "A", "/ve"},
      {"delete", "HKLM\\Nope", "/f"},
      {"delete", "HKLM", "/f"},
  };
  for (const auto& args : cases) {
    const auto r = Reg(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 1) << joined;
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << joined << r.err;
    // The first newline must be the last character, which means one line. The check above has
    // already ruled out an empty text.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << joined << r.err;
  }
  // The failing adds must not leave even an empty key behind, so the arguments have to be checked
  // before the key is created.
  EXPECT_FALSE(KeyExists(Hive::kLocalMachine, "S"));
}

TEST_F(RegTool, QueryListsValuesAndSubKeysRecursively) {
  ASSERT_TRUE(SetString(Hive::kLocalMachine, "SOFTWARE\\Orvenic", "", "root"));
  ASSERT_TRUE(SetQword(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", "ChannelId", 2000));
  ASSERT_TRUE(CreateKey(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Other"));

  auto r = Reg({"query", "HKLM\\SOFTWARE\\Orvenic"});
  EXPECT_EQ(r.status, 0);
  // Without /s the subkeys are only named. With /s, below, each also lists its values. Tavrins
  // comes before Other in both, which is the order of creation, not of the alphabet.
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Orvenic\n    (Default)    REG_SZ    root\n\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvenic\\Tavrins\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Orvenic\\Other\n");
  r = Reg({"query", "HKLM\\SOFTWARE\\Orvenic", "/s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Orvenic\n    (Default)    REG_SZ    root\n\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvenic\\Tavrins\n    ChannelId    REG_QWORD    0x7d0\n\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvenic\\Other\n\n");
  r = Reg({"query", "HKLM\\SOFTWARE\\Orvenic\\Other", "/ve"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("(Default)    REG_SZ    (value not set)"), std::string::npos);
  // HKCR is a view of HKLM\SOFTWARE\Classes.
  ASSERT_EQ(Reg({"add", "HKCR\\tavrins", "/ve", "/d", "URL:tavrins", "/f"}).status, 0);
  EXPECT_EQ(GetString(Hive::kLocalMachine, "SOFTWARE\\Classes\\tavrins", ""), "URL:tavrins");
}

TEST_F(RegTool, OverwriteAndDeleteAskUnlessForced) {
  // Nothing is there to overwrite yet, so this passes without /f and without an answer.
  ASSERT_EQ(Reg({"add", "HKLM\\S", "/v", "V", "/d", "old"}).status, 0);
  auto r = Reg({"add", "HKLM\\S", "/v", "V", "/d", "new"}, "n\n");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(GetString(Hive::kLocalMachine, "S", "V"), "old");
  // The small "v" must find the existing "V" and change it, not add a second value.
  r = Reg({"add", "HKLM\\S", "/v", "v", "/d", "new"}, "yes\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(GetString(Hive::kLocalMachine, "S", "V"), "new");

  ASSERT_TRUE(SetString(Hive::kLocalMachine, "S\\Sub\\Deep", "x", "1"));
  ASSERT_TRUE(SetString(Hive::kLocalMachine, "S", "W", "w"));
  r = Reg({"delete", "HKLM\\S", "/v", "V"}, "n\n");
  EXPECT_EQ(r.status, 1);
  r = Reg({"delete", "HKLM\\S"});  // no answer at all
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(KeyExists(Hive::kLocalMachine, "S"));
  EXPECT_TRUE(GetString(Hive::kLocalMachine, "S", "V"));
  EXPECT_EQ(Reg({"delete", "HKLM\\S", "/v", "V", "/f"}).status, 0);
  EXPECT_FALSE(GetString(Hive::kLocalMachine, "S", "V"));
  // /va removes the values, here the remaining W, but keeps the key and its subkeys. Only deleting
  // the key itself takes the whole tree.
  EXPECT_EQ(Reg({"delete", "HKLM\\S", "/va", "/f"}).status, 0);
  EXPECT_TRUE(EnumValueNames(Hive::kLocalMachine, "S").empty());
  EXPECT_TRUE(KeyExists(Hive::kLocalMachine, "S\\Sub\\Deep"));
  EXPECT_EQ(Reg({"delete", "HKLM\\s", "/f"}).status, 0);
  EXPECT_FALSE(KeyExists(Hive::kLocalMachine, "S"));
}

}  // namespace
