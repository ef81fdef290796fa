/*
 * Makes uniquely named folders below the system's temporary directory and ties environment
 * variables to them for an object's lifetime. TempPrefix notes each variable's earlier state
 * before changing it; its destructor puts those states back first and then deletes both folders.
 * The environment is shared by the whole process, so nested objects must end in the reverse order
 * of their creation.
 */
#include "support/temp_prefix.h"

#include <stdlib.h>

#include <system_error>

namespace testsupport {
namespace {

std::filesystem::path MakeTempDir(const char* pattern) {
  // mkdtemp overwrites the Xs in place, so it needs a writable buffer; the returned pointer leads
  // into tmpl and is copied into the path before tmpl ends.
  std::string tmpl = (std::filesystem::temp_directory_path() / pattern).string();
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return made;
}

}  // namespace

TempPrefix::TempPrefix() : path_(MakeTempDir("tavrins-prefix-XXXXXX")) {
  if (const char* old = getenv("TAVRINS_PREFIX")) {
    had_old_ = true;
    old_prefix_ = old;
  }
  setenv("TAVRINS_PREFIX", path_.c_str(), 1);
  host_ = MakeTempDir("tavrins-host-XXXXXX");
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DESKTOP_DIR"}) {
    // A null result becomes nullopt, so a variable set to an empty string is later restored as
    // empty, not removed.
    const char* old = getenv(name);
    old_host_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  setenv("XDG_DATA_HOME", (host_ / "share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (host_ / "config").c_str(), 1);
  setenv("XDG_DESKTOP_DIR", (host_ / "Desktop").c_str(), 1);
}

TempPrefix::~TempPrefix() {
  if (had_old_) {
    setenv("TAVRINS_PREFIX", old_prefix_.c_str(), 1);
  } else {
    unsetenv("TAVRINS_PREFIX");
  }
  for (const auto& [name, value] : old_host_env_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::remove_all(host_, ec);
}

TempDir::TempDir() : path_(MakeTempDir("tavrins-test-XXXXXX")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path StandInLibrary(const std::string& name) {
  return BinDir().parent_path() / "tests" / ("stand-in-" + name);
}

std::filesystem::path BinDir() {
  const char* d = getenv("TAVRINS_BIN_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::current_path() / "bin";
}

std::filesystem::path SourceDir() {
  const char* d = getenv("TAVRINS_SOURCE_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::current_path() / "..";
}

}  // namespace testsupport
