// Storing an accepted message: the file under a temporary name, the text,
// the counters, the external filter, the move into place, the index line
// (with the check list and the BID), the forward queue, the answer and the
// notices.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/users.h"
#include "core/process.h"
#include "store/index.h"
#include "store/listing.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/send.h"
#include "store/send_internal.h"
#include "store/storeservices.h"
#include "store/storestate.h"
#include "store/textrx.h"

namespace qb {

using namespace send_detail;

namespace {

// True when one of the last lines of the index names the file (read
// without the guarded layer: this runs while a killed task unwinds).
bool index_names(const char* listpath, const char* filename) {
  int fd = ::open(listpath, O_RDONLY);
  if (fd < 0) return false;
  off_t end = ::lseek(fd, 0, SEEK_END);
  bool found = false;
  for (int k = 1; k <= 64 && end - off_t(k) * INDEX_LINE >= 0 && !found; k++) {
    char name[7];
    if (::pread(fd, name, 7, end - off_t(k) * INDEX_LINE) == 7 && !std::strncmp(name, filename, 7)) found = true;
  }
  ::close(fd);
  return found;
}

// The message file until it is indexed: removed when the road is left
// early, also when the task is killed and its stack unwinds. Once the
// index append has begun the file stays exactly when its line is there.
struct PendingMail {
  std::string path;
  std::string listpath;
  std::string filename;
  bool indexing = false;
  bool kept = false;
  ~PendingMail() {
    if (kept || path.empty()) return;
    if (indexing && index_names(listpath.c_str(), filename.c_str())) return;
    ::unlink(path.c_str());
  }
};

std::string lowercase(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Moves the written file to its final name: a fresh name after the newest
// one in the board, and never over a stored message (a name taken
// meanwhile is passed by and the next one tried). Sets the message's name
// and path; false when the move failed.
bool move_into_place(MailHeader& m, const BoardSelection& sel, PendingMail& pending) {
  for (int tries = 0; tries < 100; tries++) {
    set_text(m.filename, sizeof m.filename, new_mail_filename(sel.dir).c_str());
    set_board_paths(m, sel);
    std::string target = lowercase(m.filepath);
    if (move_noreplace(pending.path.c_str(), target.c_str())) {
      pending.path = target;
      pending.filename = m.filename;
      set_text(m.filepath, sizeof m.filepath, target.c_str());
      return true;
    }
    if (errno != EEXIST) {
      emit_trace(2, "savemail", "rename %s to %s errno=%d", pending.path.c_str(), target.c_str(), errno);
      break;
    }
    emit_trace(1, "savemail", "%s exists, next name", target.c_str());
  }
  set_text(m.filepath, sizeof m.filepath, pending.path.c_str());
  return false;
}

}  // namespace

int run_m_filter(const char* path) {
  note_function("run_m_filter");
  if (!params.m_filter[0] || !strcasecmp(params.m_filter, "off")) return -1;
  if (::access(params.m_filter, X_OK) != 0) {
    emit_trace(1, "savemail", "m_filter '%s' not found!", params.m_filter);
    return -1;
  }
  std::string arg = path;
  for (char& c : arg) {
    if (c == '(' || c == '<') c = '[';
    else if (c == ')' || c == '>') c = ']';
    else if (c == '&') c = '+';
  }
  logfile_append("m_filter.qxf", strformat("%s %s", params.m_filter, arg.c_str()).c_str());
  ProcessResult r = run_process({params.m_filter, path}, nullptr, nullptr, M_FILTER_TIME_LIMIT_S);
  if (r.timed_out) emit_trace(2, "savemail", "m_filter '%s' timed out", params.m_filter);
  if (!r.started || r.timed_out) return -1;
  return r.exit_code;
}

long savemail() {
  note_function("savemail");
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  SessionContext* s = store_session();
  bool user = s && !store_is_forward();
  const char* ch = store_login_channel();
  bool smtp = !std::strcmp(ch, "SMTP") || !std::strcmp(ch, "NNTP");
  int route = route_of(1, m.board, &m.fwdlist);
  if (!std::strstr(st.sel.mask, "*.*")) {
    emit_trace(3, "savemail", "mask %s", st.sel.mask);
    return SAVE_FAILED;
  }
  if (diskfull()) {
    putno("disk is full");
    return SAVE_FAILED;
  }
  // The file is written under a working name of this task; its final name
  // is taken when it is moved into place, so that names follow the order
  // in which messages are completed.
  m.filename[0] = 0;
  set_board_paths(m, st.sel);
  PendingMail pending;
  pending.path = strformat("%s/mail%d.$$$", st.sel.dir, current_task);
  pending.listpath = m.listpath;
  set_text(m.filepath, sizeof m.filepath, pending.path.c_str());
  FILE* f = s_fopen(pending.path.c_str(), "lw+b");
  if (!f) {
    emit_trace(3, "savemail", "fopen %s errno=%d %s", pending.path.c_str(), errno, std::strerror(errno));
    return SAVE_FAILED;
  }
  s_fsetopt(f, 1);
  if (!writeheader(f, false)) {
    emit_trace(3, "savemail", "write %s errno=%d %s", pending.path.c_str(), errno, std::strerror(errno));
    s_fclose(f);   // the pending file goes with `pending`
    return SAVE_FAILED;
  }
  yield_wait(1);
  bool had_input = current && current->input_device != DEV_NONE;
  int ack = writetext(f);   // closes the file
  bool failed = ack == TEXT_WRITE_FAILED;
  if (failed) ack = 0;
  // Input that ended before an end marker: the text is not complete.
  if (had_input && current && current->input_device == DEV_NONE && m.cont != 'B') {
    emit_trace(1, "savemail", "no end of text %s>%s $%s", m.from, m.to, m.bid);
    m.size = 0;
    m.lines = 0;
  }
  yield_wait(1);
  if (m.size) {
    writelines();
    yield_wait(1);
    int rc = run_m_filter(pending.path.c_str());
    if (rc == 1) {
      m.size = 0;
    } else if (rc == 2) {
      m.hold = 'M';
      forward_service().add_hold("m_filter", 0);
    }
  }
  long number = 0;
  if (m.size) {
    if (route == 0 && m.at[0]) add_unknown();
    if (move_into_place(m, st.sel, pending)) {
      pending.indexing = true;
      {
        AppendingMail appending(pending.path.c_str());
        number = appenddirlist(1);
      }
      if (number > 0) pending.kept = true;
    }
    failed = number <= 0;
    yield_wait(1);
    yield_wait(1);
  }
  if (number <= 0) {
    pending.indexing = false;   // removes the file
    if (user) putf("%s", ms(Msg::NothingStored).c_str());
    return failed ? SAVE_FAILED : 0;
  }
  int delay = 0;
  user_t sender;
  if (loaduser(m.from, sender, 0)) {
    if (m.type == 'B' && !store_is_sysop()) delay += (sender.fhold ? 1 : 0) * 60;
    if (user) delay += sender.fdelay > 60 ? 60 : sender.fdelay;
  }
  forward_service().queue(s ? s->call : "", delay, 0);
  writemailflags();
  if (user) {
    if (m.cont == 'B') {
      if (m.size > 999999) putf("%ld kBytes, ", long(m.size / 1024));
      else putf("%ld Bytes, ", long(m.size));
    }
    if (!smtp) {
      putf(ms(Msg::MessageLinesFor), int(m.lines), st.sel.fullname);
      if (m.at[0]) putf(" @ %s", m.at);
      putf(" (%i) ", int(number));
      putf("%s", ms(Msg::Saved).c_str());
    }
    yield_wait(1);
  }
  if (!st.sel.userboard) board_touch(st.sel.name, utcnow());
  if (route == 2 && st.sel.userboard) {
    std::string text = strformat("%s %u", m.from, unsigned(number));
    store_services->mail_notice(m.to, text.c_str());
    forward_service().user_fwdcheck(m.to);
  }
  if (s) s->msgs_sent++;
  if (route == 2 && ack) generate_ack(m.from, m.to, m.title);
  forward_service().wp_scan();
  if (route == 2 && !std::strcmp(m.to, "T") && params.tellmode == 2) store_services->tell_response(m);
  if (route == 2 && !std::strcmp(m.to, "PING")) store_services->ping_response(m);
  return number;
}

}  // namespace qb
