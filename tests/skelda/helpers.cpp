/*
 * Runs shell commands, SQL statements and child processes for the tests. Run collects a command's
 * standard output, and Sqlite uses it to feed a temporary statement file to the sqlite3 tool.
 * StartProcess returns without waiting, so its pid should go to WaitProcess, which blocks until
 * that child ends.
 */
#include "helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process.h"

namespace skeldatest {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Sqlite(const std::filesystem::path& db, const std::string& sql) {
  // The statement goes through a file so that no quoting of ours can change it.
  char tmpl[] = "/tmp/skelda-sql-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return {};
  std::string text = sql + ";\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  std::string out = Run("sqlite3 -cmd '.timeout 5000' '" + db.string() + "' < " + tmpl);
  ::unlink(tmpl);
  return out;
}

std::filesystem::path HelperPath() { return platform::CurrentModulePath().parent_path() / "skelda_helper"; }

// Returns -1 when fork fails. A failed exec shows up later, as exit status 127.
int StartProcess(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int WaitProcess(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace skeldatest
