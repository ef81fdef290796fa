#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "child.h"
#include "platform/errors.h"
#include "platform/named_mutex.h"
#include "platform/prefix.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using platform::NamedMutex;

class NamedMutexTest : public testsupport::PrefixTest {};

TEST_F(NamedMutexTest, SecondHolderInTheSameProcessIsRefused) {
  auto first = NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe");
  ASSERT_TRUE(first);
  EXPECT_TRUE(NamedMutex::IsHeld("Global\\TavrinsInstaller.exe"));
  EXPECT_FALSE(NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  // Another name is another mutex, even one that sanitises alike.
  EXPECT_TRUE(NamedMutex::TryAcquire("Global_TavrinsInstaller.exe"));
  first.reset();
  EXPECT_FALSE(NamedMutex::IsHeld("Global\\TavrinsInstaller.exe"));
  EXPECT_TRUE(NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe"));
}

TEST_F(NamedMutexTest, NamesStayInsideTheLocksFolder) {
  const fs::path prefix = platform::Prefix();
  for (const char* name : {"Global\\..\\..\\escape", "../../escape", "/etc/escape", "..", ".", ""}) {
    auto m = NamedMutex::TryAcquire(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->name(), name);
  }
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    if (e.is_regular_file() && e.path().parent_path().filename() != "locks") {
      ADD_FAILURE() << "lock file outside locks/: " << e.path();
    }
  }
  EXPECT_FALSE(fs::exists(prefix.parent_path() / "escape"));
  EXPECT_FALSE(fs::exists("/etc/escape"));
}

TEST_F(NamedMutexTest, HeldByALiveProcessFreedWhenItIsKilled) {
  const std::string name = "Global\\TavrinsTestMutex";
  auto child = testchild::Start({PLATFORM_TEST_HELPER, "mutex", name});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->first_line, "locked");
  EXPECT_TRUE(NamedMutex::IsHeld(name));
  EXPECT_FALSE(NamedMutex::TryAcquire(name));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  testchild::Kill(*child, SIGKILL);
  EXPECT_FALSE(NamedMutex::IsHeld(name));
  EXPECT_TRUE(NamedMutex::TryAcquire(name));
}

TEST_F(NamedMutexTest, ChildProcessesDoNotInheritTheLock) {
  auto mine = NamedMutex::TryAcquire("Local\\Inherit");
  ASSERT_TRUE(mine);
  // A long-lived child started while we hold it must not keep it alive after us.
  // (exec: the killed child is the sleeper itself, no orphan keeps the test's output open.)
  auto child = testchild::Start({"/bin/sh", "-c", "echo up; exec sleep 30"});
  ASSERT_TRUE(child);
  mine.reset();
  EXPECT_FALSE(NamedMutex::IsHeld("Local\\Inherit"));
  testchild::Kill(*child, SIGKILL);
}

}  // namespace

namespace {

// A lock file root left behind does not make another user's start look like a second
// instance; a lock root still holds does.
TEST_F(NamedMutexTest, LockFileLeftByRootDoesNotBlockAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
  const std::string name = "Global\\TavrinsInstaller.exe";
  const fs::path prefix = platform::Prefix();
  fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  auto held = NamedMutex::TryAcquire(name);
  ASSERT_TRUE(held);
  auto as_nobody = [&] { return testchild::Run({PLATFORM_TEST_HELPER, "trylock-as", "65534", name}).status; };
  EXPECT_EQ(as_nobody(), 102);
  held.reset();
  EXPECT_EQ(as_nobody(), 0);
}

}  // namespace
