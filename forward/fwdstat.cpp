// STATUS FORWARD: per partner the state of its forward session, the times
// of the last connects, the mail counters and the sizes of its queues.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "forward/forward.h"

namespace qb {

namespace {

// The state text of a running forward session with the partner, or null.
const char* session_state(const std::string& call) {
  // The order of the rows is a ranking: the outer loop runs over the states, so with several
  // sessions to one partner the earliest row that fits wins, not the first task. Each text is 8
  // characters wide to fill the Status column.
  static const struct {
    int code;
    const char* text;
  } states[] = {{6, "f sendp "}, {7, "f send  "}, {8, "f delay "}, {9, "f recvp "}, {10, "f recv  "},
                {11, "f end   "}, {12, "f end   "}, {2, "a send  "}, {1, "setup   "}, {4, "a recv  "}};
  for (const auto& st : states)
    for (TaskSlot* t : task_table) {
      // A slot may be empty or belong to a task without a session, so these tests must come before
      // the session is read.
      if (!t || !(t->flags & TF_SESSION) || !t->session) continue;
      const SessionContext* s = t->session;
      if (s->forward && s->activity_code == st.code && !strcasecmp(s->call, call.c_str())) return st.text;
    }
  return nullptr;
}

struct QueueCount {
  long lines = 0;
  long bytes = 0;
};

// A file that can't be opened counts as an empty queue. With by_lines each entry adds the number
// after its first blank plus 80, so "X 1200" adds 1280; otherwise the size of the whole file is
// taken.
QueueCount count_queue(const std::string& name, bool by_lines) {
  QueueCount q;
  FILE* f = s_fopen(name.c_str(), "srt");
  if (!f) return q;
  char buf[300];
  while (std::fgets(buf, sizeof buf, f)) {
    if (buf[0] == ' ' || buf[0] == '\n' || buf[0] == '\r') continue;
    q.lines++;
    if (by_lines) {
      const char* b = std::strchr(buf, ' ');
      q.bytes += (b ? std::atol(b + 1) : 0) + 80;
    }
  }
  s_fclose(f);
  if (!by_lines) q.bytes = long(fsize(name.c_str()));
  return q;
}

// The division cuts off: 20480 gives 20k, and 10239 gives 9k. Zero gives no text and no padding,
// which suits only the last column.
std::string bytes_text(long b) {
  if (b >= 10485759) return strformat(" %6ldM", b / 1048576);
  if (b >= 10239) return strformat(" %6ldk", b / 1024);
  if (b) return strformat(" %6ld", b);
  return "";
}

// blanks must equal the printed width of format, 7 for "%6ld " and 8 for " %7ld", or a zero count
// would shift the columns after it.
std::string count_text(long n, const char* format, int blanks) {
  return n > 0 ? strformat(format, n) : std::string(size_t(blanks), ' ');
}

std::string since(int64_t t, int64_t now) { return t ? durationstr(now - t, 1) : ""; }

}  // namespace

void fwdstat(const char* text) {
  auto t = fwd_tables();
  // An empty key lets every call pass; otherwise the key may match at any place within the call.
  std::string key = text ? text : "";
  while (!key.empty() && key.back() == ' ') key.pop_back();
  for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
  int64_t now = utcnow();
  putf("   BBS  Status    In   Out MailTX MailRX  RTT    User    Info   WP/EM  Bytes\n%s", std::string(79, '-').c_str());
  long sum_tx = 0, sum_rx = 0, sum_q[3] = {0, 0, 0}, sum_bytes = 0;
  for (const ForwardPartner& p : t->partners) {
    if (p.call == "DUMMY") continue;
    if (!key.empty() && p.call.find(key) == std::string::npos) continue;
    // An abort ends only the list; the totals of the partners shown so far still follow.
    if (check_abort()) break;
    std::string line = strformat("\n%-6s ", p.call.c_str());
    // A running session takes precedence; path and canconnect matter only without one.
    const char* st = session_state(p.call);
    if (st) line += st;
    else if (p.path.empty()) line += "        ";
    else if (!strncasecmp(p.path.c_str(), "FILE", 4)) line += "filefwd ";
    else line += p.canconnect ? "ok      " : "no link ";
    line += strformat("%5s ", since(p.lastin, now).c_str());
    line += strformat("%5s ", since(p.lastout, now).c_str());
    line += count_text(long(p.mailtx), "%6ld ", 7);
    line += count_text(long(p.mailrx), "%6ld ", 7);
    sum_tx += long(p.mailtx);
    sum_rx += long(p.mailrx);
    line += p.connecttime ? strformat("%4s", durationstr(p.connecttime, 1)) : "    ";
    std::string w = queue_name('w', p.call.c_str());
    // The third count takes the w queue if that file has content, else the m queue, and measures
    // it by file size.
    QueueCount q[3] = {count_queue(queue_name('u', p.call.c_str()), true),
                       count_queue(queue_name('i', p.call.c_str()), true),
                       count_queue(fsize(w.c_str()) ? w : queue_name('m', p.call.c_str()), false)};
    long bytes = 0;
    for (int k = 0; k < 3; k++) {
      line += count_text(q[k].lines, " %7ld", 8);
      sum_q[k] += q[k].lines;
      bytes += q[k].bytes;
    }
    sum_bytes += bytes;
    line += bytes_text(bytes);
    puts_text(line.c_str());
    yield_wait(1);
  }
  std::string end = "\n" + std::string(79, '-');
  end += strformat("\nTotal (%s):   ", format_date(params_loaded_at, 10));
  end += count_text(sum_tx, "%6ld ", 7);
  end += count_text(sum_rx, "%6ld ", 7);
  if (sum_bytes) {
    // Four blanks stand in for the RTT column, which has no total.
    end += "    ";
    for (long s : sum_q) end += count_text(s, " %7ld", 8);
    end += bytes_text(sum_bytes);
  }
  end += "\n";
  puts_text(end.c_str());
}

}  // namespace qb
