// The cron task "crond": starts the jobs of "crontab.qxf" once per matching
// minute, runs the hourly checks, follows summer time and sweeps idle
// sessions.
#pragma once
#include <string>

#include "core/kernel.h"

namespace qb {

// One field of a table line against the value v: "*", "*/n", or a list of
// numbers and ranges "a-b" separated by ",".
bool cron_field_matches(const char* field, int v);

// The five time fields of a line against a broken-down local time.
struct CronTime {
  int minute, hour, day, month, weekday;
};
// Splits a table line into its six words; false when it has fewer.
bool cron_split(const char* line, std::string words[6]);
bool cron_line_matches(const std::string words[6], const CronTime& t);

// The text of the built-in default table.
std::string cron_default_table();

// Jobs the table starts by name: "beacon" (radio/beacon), "purge",
// "postfwd" and "reorg..." (store), "forward" (forward/fwdsession); a word
// that is not a job runs as a batch name (runbatch). A test may put a job
// of its own in place of one (cron_register_job).
struct CronJob {
  TaskFunction function = nullptr;
  int flags = 0;
  const char* task_name = nullptr;
};
void cron_register_job(const char* name, CronJob job);

// Starts the job of one command word (what a matching line does).
void cron_start(const char* command);
// Evaluates the table for the given local time (creating it when missing).
void cron_evaluate(const CronTime& t);

// The function of the task "crond".
void mbcron(char* parameter);

}  // namespace qb
