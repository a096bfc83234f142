/*
 * Runs one external program at a time and reports how it ended. The caller's argument vector and
 * output files are prepared before the fork, the child wires them up and calls execv, and the
 * parent polls until the child ends or the deadline passes.
 */
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"

namespace qb {

namespace {
int open_out(const char* path) {
  if (!path) return ::open("/dev/null", O_WRONLY);
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}
}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const char* out_path, const char* err_path,
                          int time_limit_s) {
  ProcessResult r;
  if (argv.empty()) return r;
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the fork; execv
  // needs the null entry at the end.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = open_out(out_path);
  // Two separate openings of one path would each write from their own offset and overwrite each
  // other; dup shares a single offset.
  int err = (err_path && out_path && std::string(err_path) == out_path) ? ::dup(out) : open_out(err_path);
  pid_t pid = ::fork();
  if (pid < 0) {
    emit_trace(2, "run_process", "fork failed for %s", argv[0].c_str());
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return r;
  }
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  // Started means that fork worked: a program execv cannot run still ends with exit code 127.
  r.started = 1;
  int64_t deadline = utcnow() + time_limit_s;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) return r;
    // The group is killed first to catch the program's own children, then the pid itself in case
    // the child has not yet reached setpgid.
    if (utcnow() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = 1;
      emit_trace(2, "run_process", "%s killed after %d s", argv[0].c_str(), time_limit_s);
      return r;
    }
    if (in_nowait_context())
      ::usleep(20000);
    else
      sleep_ms(55);
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace qb
