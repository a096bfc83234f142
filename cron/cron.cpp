/*
 * Runs a table-driven scheduler. A polling loop turns the box clock into local time, and on a
 * change of minute it reads the table file again, tests the time fields of its job lines and
 * collects the command words that match. Once the file is closed, each word is looked up in the
 * job map: a hit becomes a new task, a miss runs as a batch. Edits to the table therefore take
 * effect without a restart. The job map is the state shared by registering and starting jobs.
 */
#include "cron/cron.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>
#include <algorithm>

#include "config/lang.h"
#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "forward/fwdsession.h"
#include "radio/beacon.h"
#include "store/purge.h"
#include "store/reorg.h"
#include "store/send.h"

namespace qb {

namespace {

// The table is built on first use, so a job can be registered before any other call here. Keys
// must be lower case, because lookups lower the word first.
std::map<std::string, CronJob>& jobs() {
  static std::map<std::string, CronJob> table = {
      {"beacon", CronJob{beacon_job, TF_SESSION | TF_JOB, "Beacon"}},
      {"purge", CronJob{mbpurge, TF_SESSION | TF_JOB, "Purge"}},
      {"postfwd", CronJob{postfwd, TF_SESSION | TF_JOB, "Postfwd"}},
      {"reorg", CronJob{reorg, TF_SESSION | TF_JOB, "Reorg"}},
      {"forward", CronJob{startfwd, TF_JOB, "Forward"}},
  };
  return table;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leaves p on the first character that is not a digit, so the caller can judge the separator. The
// clamp stops long digit strings from overflowing: "99999999" gives 1000000, which equals no time
// value.
bool read_number(const char*& p, int& out) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p - '0');
    if (v > 1000000) v = 1000000;
    p++;
  }
  out = static_cast<int>(v);
  return true;
}

// The offset is added by hand and gmtime_r breaks the sum down, so the C library adds no time zone
// of its own. Months become 1 to 12; weekday 0 is Sunday.
CronTime local_time_now() {
  time_t t = static_cast<time_t>(utcnow() + localoffset());
  struct tm tmv;
  gmtime_r(&t, &tmv);
  return CronTime{tmv.tm_min, tmv.tm_hour, tmv.tm_mday, tmv.tm_mon + 1, tmv.tm_wday};
}

}  // namespace

bool cron_field_matches(const char* f, int v) {
  if (!std::strcmp(f, "*")) return true;
  if (f[0] == '*' && f[1] == '/') {
    const char* p = f + 2;
    int n;
    if (!read_number(p, n) || *p || n <= 0) return false;
    return v % n == 0;
  }
  const char* p = f;
  for (;;) {
    int a, b;
    if (!read_number(p, a)) return false;
    if (*p == '-') {
      p++;
      if (!read_number(p, b)) return false;
      if (a <= v && v <= b) return true;
    } else if (a == v) {
      return true;
    }
    if (*p == ',') {
      p++;
      continue;
    }
    return false;
  }
}

bool cron_split(const char* line, std::string words[6]) {
  const char* p = line;
  for (int i = 0; i < 6; i++) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p || *p == '\r' || *p == '\n') return false;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    // Words are cut at 50 characters, and text after the sixth word is ignored.
    words[i].assign(s, std::min<size_t>(static_cast<size_t>(p - s), 50));
  }
  return true;
}

// Day and weekday must both match, unlike Unix cron, which accepts either when both are
// restricted: "5 4 1 * 0" needs a first of the month that is a Sunday.
bool cron_line_matches(const std::string w[6], const CronTime& t) {
  return cron_field_matches(w[0].c_str(), t.minute) && cron_field_matches(w[1].c_str(), t.hour) &&
         cron_field_matches(w[2].c_str(), t.day) && cron_field_matches(w[3].c_str(), t.month) &&
         cron_field_matches(w[4].c_str(), t.weekday);
}

std::string cron_default_table() {
  std::string dash(42, '-');
  std::string out = ";" + dash + "\n;minute   hour  day month weekday   command\n;" + dash + "\n";
  struct Row {
    const char *m, *h, *d, *mo, *w, *c;
  } rows[] = {
      {"*", "*", "*", "*", "*", "minute"},     {"*/5", "*", "*", "*", "*", "fiveminute"},
      {"0,15,30,45", "*", "*", "*", "*", "quarter"}, {"0,30", "*", "*", "*", "*", "halfhour"},
      {"1,31", "*", "*", "*", "*", "beacon"},  {"3,33", "*", "*", "*", "*", "forward"},
      {"5", "2", "*", "*", "*", "postfwd"},    {"5", "3", "*", "*", "*", "purge"},
      {"35", "3", "*", "*", "*", "save"},      {"5", "4", "*", "*", "0", "reorg"},
  };
  for (const Row& r : rows) out += strformat("%-13s%-6s%-4s%-6s%-10s%s\n", r.m, r.h, r.d, r.mo, r.w, r.c);
  return out;
}

void cron_register_job(const char* name, CronJob job) { jobs()[lower(name)] = job; }

void cron_start(const char* command) {
  std::string c = lower(command);
  std::string key = c, arg;
  if (c.rfind("reorg", 0) == 0) {
    key = "reorg";
    // The argument comes from the original text and keeps its case: "reorg I" starts the task with
    // the parameter "Reorg I".
    arg = command + 5;
    arg.erase(0, arg.find_first_not_of(' ') == std::string::npos ? arg.size() : arg.find_first_not_of(' '));
  }
  auto it = jobs().find(key);
  if (it == jobs().end()) {
    runbatch(command);
    return;
  }
  const CronJob& j = it->second;
  std::string param = j.task_name ? j.task_name : command;
  if (key == "reorg" && !arg.empty()) param += " " + arg;
  create_task(j.flags, 0, j.function, param.c_str());
}

void cron_evaluate(const CronTime& t) {
  note_function("crontab");
  if (t.minute == 0 && t.hour == 0 && t.day == 1) start_sysinfo();   // the sysop's monthly information mail
  FILE* f = s_fopen("crontab.qxf", "srt");
  if (!f) {
    f = s_fopen("crontab.qxf", "sw+t");
    if (!f) return;
    std::string table = cron_default_table();
    std::fputs(table.c_str(), f);
    emit_trace(1, "cron", "crontab.qxf generated");
    // Rewinding lets the new table be evaluated in this same call.
    std::fseek(f, 0, SEEK_SET);
  }
  char line[200];
  int n = 0;
  std::vector<std::string> start;
  while (std::fgets(line, sizeof line, f)) {
    n++;
    if (!(line[0] == '*' || std::isdigit(static_cast<unsigned char>(line[0])))) continue;
    // Six one-character words and five separators need 11 characters, so a line this short is
    // dropped without a syntax trace.
    if (std::strlen(line) <= 9) continue;
    std::string w[6];
    if (!cron_split(line, w)) {
      emit_trace(2, "crontab", "syntax line %d", n);
      continue;
    }
    if (cron_line_matches(w, t)) start.push_back(w[5]);
  }
  s_fclose(f);
  // Jobs start after the file is closed: creating a task yields.
  for (auto& c : start) cron_start(c.c_str());
}

void mbcron(char*) {
  note_function("mbcron");
  sleep_ms(685);
  cpu_measure();
  runbatch("startup");
  emit_trace(0, "mbcron", "started");
  // Hour 25 never occurs, so the first pass runs the hourly check.
  int last_hour = 25, last_minute = 0;
  int last_offset = summeroffset();
  bool first = true;
  while (!shutdown_flag) {
    CronTime t = local_time_now();
    if (t.hour != last_hour) {
      if (t.hour == 0 && !first && !params.pcisutc) {
        int off = summeroffset();
        // The system clock runs on UTC and is never set: the wall clock
        // follows the new offset by itself.
        if (off != last_offset) emit_trace(1, "mbcron", "new daylightsaving: %lds", static_cast<long>(off));
        last_offset = off;
      }
      last_hour = t.hour;
      hourly_check();
    }
    if (t.minute != last_minute) {
      last_minute = t.minute;
      cron_evaluate(t);
      if (t.minute % 10 == 7) cpu_measure();
      msg_dealloc(0);
    }
    test_killtime();
    first = false;
    // The loop passes about 23 times a minute; last_minute limits that to one evaluation.
    sleep_ms(2514);
  }
}

}  // namespace qb
