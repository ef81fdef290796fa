/*
 * Forks and execs programs with their output on pipes. Run takes a child from launch to exit
 * status in one call, while Start hands back a live child that the caller later passes to Kill for
 * reaping and closing the pipe.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testchild {

namespace {

// The pointers borrow from argv, which must outlive the result; execv needs the closing null.
std::vector<char*> CArgv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

Output Run(const std::vector<std::string>& argv, const std::string& input) {
  Output o;
  int in[2], out[2], err[2];
  // exec closes these ends; the dup2 copies on 0, 1 and 2 lack the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return o;
  auto cargv = CArgv(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(in[0]);
  // With the child's write ends still open here, the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

std::optional<Running> Start(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  auto cargv = CArgv(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  Running r;
  r.pid = pid;
  r.out_fd = out[0];
  // Byte by byte, so output after the newline stays in the pipe.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') r.first_line.push_back(c);
  return r;
}

void Kill(Running& r, int sig) {
  if (r.pid > 0) {
    kill(r.pid, sig);
    int status = 0;
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second Kill skip the signal and the wait.
    r.pid = -1;
  }
  if (r.out_fd >= 0) close(r.out_fd);
  r.out_fd = -1;
}

}  // namespace testchild
