// External programs: started with fork/exec and an argument vector (never
// through a shell unless the shell is the program), waited for by polling
// with task sleeps so that the box keeps serving everyone else.
#pragma once
#include <string>
#include <vector>

namespace qb {

inline constexpr int BATCH_TIME_LIMIT_S = 1800;

struct ProcessResult {
  int started = 0;     // 1 when the program could be started
  int exit_code = -1;  // exit status, or -1 when killed or not started
  int timed_out = 0;   // 1 when the time limit ended it
};

// Runs argv[0] with argv; standard output and error go to the given files
// (null: /dev/null; the same path for both is allowed). Standard input is
// /dev/null. The child is killed after time_limit_s seconds.
ProcessResult run_process(const std::vector<std::string>& argv, const char* out_path, const char* err_path,
                          int time_limit_s);

}  // namespace qb
