// The archive plugin against the real 7-Zip command as a peer, and hostile archives.
#include "archive7z.h"
#include "support/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_prefix.h"

namespace fs = std::filesystem;

namespace {

// Holds the library open for one test. A failed load or a missing symbol leaves the pointers null,
// so each test asserts the one it needs before calling it. The pointers are dead once the object
// is destroyed.
struct Plugin {
  void* handle = nullptr;
  a7z_extract_fn extract = nullptr;
  a7z_create_fn create = nullptr;
  Plugin() {
    // RTLD_NOW resolves the library's undefined functions here, so an unmet dependency fails the
    // load instead of the first call.
    handle = dlopen((testsupport::BinDir() / "7za.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      extract = reinterpret_cast<a7z_extract_fn>(dlsym(handle, "a7z_extract"));
      create = reinterpret_cast<a7z_create_fn>(dlsym(handle, "a7z_create"));
    }
  }
  ~Plugin() {
    if (handle) dlclose(handle);
  }
};

using testsupport::ReadFile;
using testsupport::WriteFile;

// Gives the raw status of std::system, which is 0 only when the whole command line succeeded. In a
// chain joined by && the redirection binds to the last command alone, here 7zz.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Writes a 7z archive with arbitrary entry names, as a hostile server could.
void WriteRaw7z(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& files,
                const std::vector<std::pair<std::string, std::string>>& links = {}) {
  struct archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  // A fatal assertion returns from this helper only, so the calling test goes on. It also requires
  // the helper to return void.
  ASSERT_EQ(archive_write_open_filename(a, archive.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be set before the header is written, because libarchive accepts no more data
    // for an entry than its header declared.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  for (const auto& [name, target] : links) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    // The target is part of the entry itself, so no data call follows the header.
    archive_entry_set_symlink(e, target.c_str());
    archive_write_header(a, e);
    archive_entry_free(e);
  }
  // A 7z file keeps its list of entries at the end, so the archive is readable only after the
  // close.
  archive_write_close(a);
  archive_write_free(a);
}

TEST(Archive7zTest, ExtractsWhat7zzPacked) {
  Plugin plugin;
  ASSERT_NE(plugin.extract, nullptr) << dlerror();
  testsupport::TempDir dir;
  WriteFile(dir.path() / "src/Setup.exe", "#!/bin/sh\nexit 0\n");
  WriteFile(dir.path() / "src/resources/icon/apk.ico", std::string(100000, 'x'));
  WriteFile(dir.path() / "src/空 格.txt", "unicode");
  // Packing from inside src stores names relative to it, so the files come out as out/Setup.exe
  // and not out/src/Setup.exe. Nothing creates out beforehand: the extraction has to make it and
  // the nested folders.
  ASSERT_EQ(Shell("cd '" + (dir.path() / "src").string() + "' && 7zz a -t7z ../a.7z ."), 0);

  a7z_error err{};
  ASSERT_EQ(plugin.extract((dir.path() / "a.7z").c_str(), (dir.path() / "out").c_str(), &err), A7Z_OK) << err.message;
  EXPECT_EQ(ReadFile(dir.path() / "out/Setup.exe"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ReadFile(dir.path() / "out/resources/icon/apk.ico").size(), 100000u);
  EXPECT_EQ(ReadFile(dir.path() / "out/空 格.txt"), "unicode");
}

// Large entries come back in blocks of many write pieces: every byte must land at its own
// offset, whatever 7zz did with the data (stored, or LZMA2 with chunks it kept uncompressed).
TEST(Archive7zTest, LargeEntriesLandByteForByte) {
  Plugin plugin;
  ASSERT_NE(plugin.extract, nullptr) << dlerror();
  struct Case {
    const char* name;
    const char* switches;
    size_t size;
  };
  // The odd sizes leave a short tail after the full pieces: (3 << 20) + 5 is 3145733 bytes, and
  // (128 << 10) + 1 is 131073, one byte past a piece. The switch -mx=0 stores the data and -mx=1
  // compresses it fast.
  const Case cases[] = {
      {"stored, many blocks", "-mx=0", (3u << 20) + 5},
      {"LZMA2, many blocks", "-mx=1", (3u << 20) + 5},
      {"stored, one piece and a byte", "-mx=0", (128u << 10) + 1},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case matters because "7zz a" would add to an archive that already
    // exists.
    testsupport::TempDir dir;
    // No run of bytes repeats at a piece's distance, so a piece written at another's
    // offset shows; the first half compresses, the second hardly.
    std::string data(c.size, '\0');
    // Xorshift generator with a fixed seed, so each run tests the same bytes. The seed must not be
    // zero, since a zero state stays zero forever.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < data.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // The cast keeps the low byte, so i >> 9 alone would repeat every 131072 bytes. The i % 7
      // term prevents that, as 131072 % 7 is 4: offset 0 holds 0, while offset 131072 holds 256 +
      // 4 = 260, stored as 4.
      data[i] = static_cast<char>(i < data.size() / 2 ? (i >> 9) + (i % 7) : x);
    }
    WriteFile(dir.path() / "src/payload/system.img", data);
    ASSERT_EQ(Shell("cd '" + (dir.path() / "src").string() + "' && 7zz a -t7z " + c.switches + " ../a.7z ."), 0)
        << c.name;
    a7z_error err{};
    ASSERT_EQ(plugin.extract((dir.path() / "a.7z").c_str(), (dir.path() / "out").c_str(), &err), A7Z_OK)
        << c.name << ": " << err.message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ReadFile(dir.path() / "out/payload/system.img") == data) << c.name;
  }
}

TEST(Archive7zTest, CreatesWhat7zzReads) {
  Plugin plugin;
  ASSERT_NE(plugin.create, nullptr) << dlerror();
  testsupport::TempDir dir;
  WriteFile(dir.path() / "logs/a.log", "first");
  WriteFile(dir.path() / "logs/sub/b.log", "second");
  WriteFile(dir.path() / "summary.txt", "sum");
  // Names are relative to the base folder given to create, and the count passed there must match
  // this array. Naming the folder "logs" has to bring in its subfolders too, which b.log checks.
  const char* paths[] = {"logs", "summary.txt"};
  a7z_error err{};
  ASSERT_EQ(plugin.create((dir.path() / "pkg.7z").c_str(), dir.path().c_str(), paths, 2, &err), A7Z_OK) << err.message;
  ASSERT_EQ(Shell("cd '" + dir.path().string() + "' && 7zz x -oback pkg.7z"), 0);
  EXPECT_EQ(ReadFile(dir.path() / "back/logs/a.log"), "first");
  EXPECT_EQ(ReadFile(dir.path() / "back/logs/sub/b.log"), "second");
  EXPECT_EQ(ReadFile(dir.path() / "back/summary.txt"), "sum");
}

TEST(Archive7zTest, RefusesEntriesThatLeaveTheDestination) {
  Plugin plugin;
  ASSERT_NE(plugin.extract, nullptr);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> links;
  };
  // Paths resolve from out/inner: "../escaped.txt" and "a/../../escaped.txt" both mean
  // out/escaped.txt, and the link to "../../etc" points at etc beside out. For the two link cases
  // the returned code is the only evidence, as the later checks look for escaped files.
  const Case cases[] = {
      {"dot-dot", {{"../escaped.txt", "x"}}, {}},        {"nested dot-dot", {{"a/../../escaped.txt", "x"}}, {}},
      {"absolute", {{"/tmp/escaped-a7z.txt", "x"}}, {}}, {"back-slash dot-dot", {{"..\\escaped.txt", "x"}}, {}},
      {"symlink out", {}, {{"link", "../../etc"}}},      {"absolute symlink", {}, {{"link", "/etc"}}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // Two levels of folders keep a relative escape inside the temporary folder, where the checks
    // below can see it.
    fs::create_directories(dir.path() / "out/inner");
    WriteRaw7z(dir.path() / "bad.7z", c.files, c.links);
    a7z_error err{};
    EXPECT_EQ(plugin.extract((dir.path() / "bad.7z").c_str(), (dir.path() / "out/inner").c_str(), &err), A7Z_E_UNSAFE)
        << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "out/escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt")) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/escaped-a7z.txt"));
}

TEST(Archive7zTest, InnerSymlinkAndDamagedArchive) {
  Plugin plugin;
  ASSERT_NE(plugin.extract, nullptr);
  testsupport::TempDir dir;
  // The link target resolves from lib, the link's own folder, so it stays inside the destination
  // and must be accepted. Reading alias.so then follows it to the bytes of real.so.
  WriteRaw7z(dir.path() / "ok.7z", {{"lib/real.so", "elf"}}, {{"lib/alias.so", "real.so"}});
  a7z_error err{};
  ASSERT_EQ(plugin.extract((dir.path() / "ok.7z").c_str(), (dir.path() / "out").c_str(), &err), A7Z_OK) << err.message;
  EXPECT_EQ(ReadFile(dir.path() / "out/lib/alias.so"), "elf");

  std::string bytes = ReadFile(dir.path() / "ok.7z");
  // Cutting the file in half removes the entry list at its end while leaving the 7z signature in
  // place. The text file lacks even the signature, and missing.7z is never created.
  WriteFile(dir.path() / "cut.7z", bytes.substr(0, bytes.size() / 2));
  WriteFile(dir.path() / "text.7z", "not an archive at all");
  for (const char* name : {"cut.7z", "text.7z", "missing.7z"}) {
    a7z_error e{};
    EXPECT_NE(plugin.extract((dir.path() / name).c_str(), (dir.path() / "out2").c_str(), &e), A7Z_OK) << name;
    // Failure has to be reported through the error struct as well as the return value, with both a
    // code and a text.
    EXPECT_NE(e.code, 0) << name;
    EXPECT_STRNE(e.message, "") << name;
  }
}

}  // namespace
