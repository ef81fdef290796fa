/*
 * Checks the registry API from the outside: values go in through typed or raw setters and come
 * back through typed getters, raw queries and enumeration. The hives are files in the prefix's
 * registry directory, system.db for the machine and user.db for the user. Later tests go around
 * the API, filling a hive file with junk, deleting the directory or writing from helper processes,
 * and then check what the API reports. The exact lists expected from enumeration rely on a test
 * starting with empty hives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "child.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::reg;

constexpr Hive kLm = Hive::kLocalMachine;
constexpr Hive kCu = Hive::kCurrentUser;
constexpr const char* kKey = "SOFTWARE\\Orvenic\\Tavrins";

class Registry : public testsupport::PrefixTest {};

TEST_F(Registry, StringsAreUtf16WithTheirNul) {
  ASSERT_TRUE(SetString(kLm, kKey, "Version", "1.2.3.4"));
  const auto v = QueryValue(kLm, kKey, "Version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, kSz);
  // Seven characters and the terminator make 8 UTF-16 units, low byte first, so 16 bytes.
  const std::vector<uint8_t> expected = {'1', 0, '.', 0, '2', 0, '.', 0, '3', 0, '.', 0, '4', 0, 0, 0};
  EXPECT_EQ(v->data, expected);
  EXPECT_EQ(GetString(kLm, kKey, "Version"), "1.2.3.4");

  ASSERT_TRUE(SetString(kLm, kKey, "Path", "C:\\\xE5\xAE\x89\xE8\xA3\x85"));
  EXPECT_EQ(GetString(kLm, kKey, "Path"), "C:\\\xE5\xAE\x89\xE8\xA3\x85");
  ASSERT_TRUE(SetString(kLm, kKey, "Empty", ""));
  // An empty string still stores its two-byte terminator, which keeps it apart from a missing
  // value: GetString gives "" and not nothing.
  EXPECT_EQ(QueryValue(kLm, kKey, "Empty")->data.size(), 2u);
  EXPECT_EQ(GetString(kLm, kKey, "Empty"), "");
}

TEST_F(Registry, NamesIgnoreCaseButKeepTheirSpelling) {
  ASSERT_TRUE(SetString(kLm, "SOFTWARE\\Orvenic\\Tavrins", "Version", "1"));
  EXPECT_EQ(GetString(kLm, "software\\ORVENIC\\tavrins", "VERSION"), "1");
  EXPECT_TRUE(KeyExists(kLm, "sOfTwArE\\orvenic"));
  // Writing through another spelling replaces the value and keeps the first spelling.
  ASSERT_TRUE(SetString(kLm, "software\\orvenic\\tavrins", "version", "2"));
  EXPECT_EQ(EnumValueNames(kLm, kKey), std::vector<std::string>{"Version"});
  EXPECT_EQ(GetString(kLm, kKey, "Version"), "2");
  EXPECT_EQ(EnumSubKeys(kLm, "SOFTWARE"), std::vector<std::string>{"Orvenic"});
}

TEST_F(Registry, TypedReadsGiveNothingForOtherTypes) {
  ASSERT_TRUE(SetString(kLm, kKey, "S", "5"));
  ASSERT_TRUE(SetDword(kLm, kKey, "D", 7));
  ASSERT_TRUE(SetQword(kLm, kKey, "Q", 0x1122334455667788ull));
  ASSERT_TRUE(SetValue(kLm, kKey, "E", MakeString("%TEMP%", kExpandSz)));
  // The type says 64 bits but the data has three bytes, so GetQword has to check the length as
  // well as the type.
  ASSERT_TRUE(SetValue(kLm, kKey, "ShortQ", Value{kQword, {1, 2, 3}}));

  EXPECT_FALSE(GetQword(kLm, kKey, "S"));
  EXPECT_FALSE(GetQword(kLm, kKey, "D"));
  EXPECT_FALSE(GetDword(kLm, kKey, "Q"));
  EXPECT_FALSE(GetString(kLm, kKey, "D"));
  EXPECT_FALSE(GetQword(kLm, kKey, "ShortQ"));
  EXPECT_EQ(GetDword(kLm, kKey, "D"), 7u);
  EXPECT_EQ(GetQword(kLm, kKey, "Q"), 0x1122334455667788ull);
  // Expandable strings count as strings and come back as stored, with %TEMP% unexpanded.
  EXPECT_EQ(GetString(kLm, kKey, "E"), "%TEMP%");
  EXPECT_EQ(QueryValue(kLm, kKey, "Q")->data,
            (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_FALSE(QueryValue(kLm, kKey, "Missing"));
  EXPECT_FALSE(QueryValue(kLm, "SOFTWARE\\Missing", "S"));
}

TEST_F(Registry, DefaultValueAndHives) {
  ASSERT_TRUE(SetString(kLm, kKey, "", "default"));
  EXPECT_EQ(GetString(kLm, kKey, ""), "default");
  // HKCU is a hive of its own; HKCR is HKLM\SOFTWARE\Classes.
  EXPECT_FALSE(GetString(kCu, kKey, ""));
  ASSERT_TRUE(SetString(Hive::kClassesRoot, "tavrins\\shell\\open\\command", "", "\"x.exe\" \"%1\""));
  EXPECT_EQ(GetString(kLm, "SOFTWARE\\Classes\\tavrins\\shell\\open\\command", ""), "\"x.exe\" \"%1\"");
  EXPECT_TRUE(fs::exists(platform::Prefix() / "registry" / "system.db"));
  ASSERT_TRUE(SetString(kCu, kKey, "U", "u"));
  EXPECT_TRUE(fs::exists(platform::Prefix() / "registry" / "user.db"));
  EXPECT_FALSE(GetString(kLm, kKey, "U"));
}

TEST_F(Registry, DeletingKeysAndValues) {
  ASSERT_TRUE(SetString(kLm, "A\\B\\C", "v", "1"));
  ASSERT_TRUE(SetString(kLm, "A\\B", "w", "2"));
  ASSERT_TRUE(SetString(kLm, "A2", "x", "3"));

  EXPECT_FALSE(DeleteKey(kLm, "A\\B"));  // has a sub-key
  // DeleteKey fails for a missing key, while DeleteTree below reports success for one.
  EXPECT_FALSE(DeleteKey(kLm, "A\\Nope"));
  EXPECT_TRUE(DeleteKey(kLm, "A\\B\\C"));
  EXPECT_FALSE(KeyExists(kLm, "A\\B\\C"));
  EXPECT_EQ(GetString(kLm, "A\\B", "w"), "2");

  ASSERT_TRUE(SetString(kLm, "A\\B\\C\\D", "v", "1"));
  EXPECT_TRUE(DeleteTree(kLm, "a\\b"));
  EXPECT_FALSE(KeyExists(kLm, "A\\B"));
  EXPECT_TRUE(KeyExists(kLm, "A"));
  EXPECT_TRUE(DeleteTree(kLm, "A\\B"));  // already gone counts as deleted
  EXPECT_EQ(GetString(kLm, "A2", "x"), "3");
  // A re-created key starts empty: no values of the deleted one come back.
  ASSERT_TRUE(CreateKey(kLm, "A\\B\\C"));
  EXPECT_TRUE(EnumValueNames(kLm, "A\\B\\C").empty());

  // Value names match without case, so X removes x and the second delete finds nothing. The key
  // outlives its last value.
  EXPECT_TRUE(DeleteValue(kLm, "A2", "X"));
  EXPECT_FALSE(DeleteValue(kLm, "A2", "x"));
  EXPECT_TRUE(KeyExists(kLm, "A2"));
}

TEST_F(Registry, EnumerationKeepsCreationOrder) {
  // The names are out of alphabetical order, so a listing sorted by name would fail.
  for (const char* k : {"zeta", "Alpha", "mid"}) ASSERT_TRUE(CreateKey(kLm, std::string("K\\") + k));
  for (const char* v : {"b", "A", "c"}) ASSERT_TRUE(SetDword(kLm, "K", v, 1));
  EXPECT_EQ(EnumSubKeys(kLm, "K"), (std::vector<std::string>{"zeta", "Alpha", "mid"}));
  EXPECT_EQ(EnumValueNames(kLm, "K"), (std::vector<std::string>{"b", "A", "c"}));
  EXPECT_TRUE(EnumSubKeys(kLm, "Missing").empty());
}

TEST_F(Registry, DamagedHiveReadsNothingAndRefusesWrites) {
  const fs::path dir = platform::Prefix() / "registry";
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "system.db", std::ios::binary);
    // A fixed junk pattern: 11, 48, 85 and so on, modulo 256. The inner block closes the stream,
    // so the bytes are in the file before the first read.
    for (int i = 0; i < 4096; ++i) f.put(static_cast<char>((i * 37 + 11) & 0xFF));
  }
  EXPECT_FALSE(QueryValue(kLm, kKey, "Version"));
  EXPECT_FALSE(GetString(kLm, kKey, "Version"));
  EXPECT_FALSE(KeyExists(kLm, kKey));
  EXPECT_TRUE(EnumSubKeys(kLm, "").empty());
  // Writes must fail too; replacing the junk with a new empty hive would make them succeed.
  // DeleteTree also fails here, though on a readable hive a missing key counts as deleted.
  EXPECT_FALSE(SetString(kLm, kKey, "Version", "1"));
  EXPECT_FALSE(CreateKey(kLm, kKey));
  EXPECT_FALSE(DeleteTree(kLm, kKey));
  // The other hive is unaffected.
  EXPECT_TRUE(SetString(kCu, kKey, "Version", "1"));
  EXPECT_EQ(GetString(kCu, kKey, "Version"), "1");
}

TEST_F(Registry, TwoProcessesWritingOneKeyLoseNothing) {
  const std::string helper = PLATFORM_TEST_HELPER;
  const std::string key = "SOFTWARE\\Race";
  testchild::Output results[2];
  // The threads just start the helpers, so the contention is between two processes. They fill
  // separate slots of results, read after both joins, and need no lock.
  std::thread a([&] { results[0] = testchild::Run({helper, "regwrite", key, "a", "1000"}); });
  std::thread b([&] { results[1] = testchild::Run({helper, "regwrite", key, "b", "1000"}); });
  a.join();
  b.join();
  EXPECT_EQ(results[0].status, 0) << results[0].err;
  EXPECT_EQ(results[1].status, 0) << results[1].err;
  // Names a0 to a999 and b0 to b999 do not collide, so fewer than 2000 means a lost write. The
  // value is the number in the name.
  EXPECT_EQ(EnumValueNames(kLm, key).size(), 2000u);
  EXPECT_EQ(GetDword(kLm, key, "a999"), 999u);
  EXPECT_EQ(GetDword(kLm, key, "b0"), 0u);
}

// A thread keeps its connection between operations: it still sees what other processes
// write, and a hive removed under it is not written through the old file.
TEST_F(Registry, KeptConnectionsSeeOtherWritersAndFollowTheFile) {
  const std::string helper = PLATFORM_TEST_HELPER;
  // Opens this thread's connection before the helper writes theirs0 to theirs2.
  ASSERT_TRUE(SetDword(kLm, kKey, "Mine", 1));
  ASSERT_EQ(testchild::Run({helper, "regwrite", kKey, "theirs", "3"}).status, 0);
  EXPECT_EQ(GetDword(kLm, kKey, "theirs2"), 2u);
  EXPECT_EQ(GetDword(kLm, kKey, "Mine"), 1u);

  // Removed and made again by another thread before this one looks.
  fs::remove_all(platform::Prefix() / "registry");
  // A new thread has no kept connection, so its write makes a new hive file while this thread
  // still holds the removed one.
  std::thread([] { SetDword(kLm, kKey, "Other", 7); }).join();
  EXPECT_FALSE(GetDword(kLm, kKey, "Mine"));
  EXPECT_EQ(GetDword(kLm, kKey, "Other"), 7u);
  ASSERT_TRUE(SetDword(kLm, kKey, "Fresh", 5));
  std::optional<uint32_t> seen;
  // Read from another thread: this thread's old connection could return Fresh even if it had gone
  // to the removed file.
  std::thread([&] { seen = GetDword(kLm, kKey, "Fresh"); }).join();
  EXPECT_EQ(seen, 5u);
  EXPECT_TRUE(fs::exists(platform::Prefix() / "registry" / "system.db"));
}

}  // namespace
