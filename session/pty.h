// OSHELL: the sysop's shell (or one command of it) on a pseudo-terminal,
// bridged to the session: what the shell writes goes to the session's
// output, what the sysop types goes to the shell. The calling task polls
// with task sleeps, so the box keeps serving everyone else.
#pragma once

namespace qb {

inline constexpr int PTY_TIME_LIMIT_S = 3600;

// Runs the user's shell ($SHELL, else /bin/sh), with "-c command" when a
// command is given. Returns the exit status, -1 when it could not start.
int run_pty_shell(const char* command);

}  // namespace qb
