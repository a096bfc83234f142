// TELL and PING: the commands that send them, the tasks that answer them
// here, and the send-only path of the box's generated mail.
#include <cctype>
#include <cstring>
#include <deque>
#include <string>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/fwdservice.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/hadr.h"
#include "session/convers.h"
#include "session/interpreter.h"
#include "session/login.h"
#include "session/runutil.h"
#include "store/board.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/storestate.h"

namespace qb {

namespace {

// Past the blanks at the start of a text.
char* lead(char* p) {
  while (*p == ' ') p++;
  return p;
}

SessionContext* sess() { return current ? current->session : nullptr; }

std::string lower_s(std::string t) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}
std::string upper_s(std::string t) {
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

bool starts_ci(const std::string& s, const char* p) {
  size_t n = std::strlen(p);
  return s.size() >= n && strncasecmp(s.c_str(), p, n) == 0;
}
bool ends_ci(const std::string& s, const char* e) {
  size_t n = std::strlen(e);
  return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, e, n) == 0;
}

// A fresh file name below "temp" (lower case, not yet taken).
std::string fresh_temp_name(const char* ext) {
  xmkdir("temp");
  std::string base = lower_s(std::string("temp/") + timecode(0));
  for (int i = 0; i < 1000; i++) {
    std::string name = base + (i ? strformat("_%d", i) : std::string()) + ext;
    if (!fsize(name.c_str()) && !isdir(name.c_str()) && ::access(name.c_str(), F_OK) != 0) return name;
  }
  return base + ext;
}

// Pending answers: the header of each stored message, taken by the next
// answering task of its kind.
std::deque<MailHeader>& tell_queue() {
  static std::deque<MailHeader> q;
  return q;
}
std::deque<MailHeader>& ping_queue() {
  static std::deque<MailHeader> q;
  return q;
}

// The result of create_task: a task number, or 0 when none could be made.
// Outside a task that may wait the task is only asked for and made later,
// and 0 says nothing.
bool task_started(int id) { return id > 0 || !current || in_nowait_context(); }

// Reads line n (1-based) of an open message file; false at the end.
bool read_line_of(FILE* f, std::string& line) { return read_crlf(f, line, 298) != 0; }

// Takes the next pending header into the task's current message; re-reads
// line 1 of its file. Returns the opened file or null.
FILE* open_pending(std::deque<MailHeader>& q, std::string& line1) {
  if (q.empty()) return nullptr;
  StoreState& st = store_state();
  st.mail = q.front();
  q.pop_front();
  MailHeader keep = st.mail;
  FILE* f = s_fopen(lower_s(st.mail.filepath).c_str(), "srb");
  if (!f) return nullptr;
  if (!read_line_of(f, line1)) {
    s_fclose(f);
    return nullptr;
  }
  mbsend_parse(line1.c_str(), 0);
  // Where the message lives stays as the submission stored it.
  std::memcpy(st.mail.filepath, keep.filepath, sizeof keep.filepath);
  std::memcpy(st.mail.listpath, keep.listpath, sizeof keep.listpath);
  std::memcpy(st.mail.filename, keep.filename, sizeof keep.filename);
  std::memcpy(st.mail.board, keep.board, sizeof keep.board);
  return f;
}

// The reply box of the user (home BBS when set by the user, else this box).
std::string reply_box(const SessionContext& s) {
  if (s.user.mybbsset == 1 && s.user.mybbs[0]) return s.user.mybbs;
  return params.boxcall;
}

// Known in the H-address database and routable for a bulletin to board.
bool routable(const char* target, const char* board) {
  hadr_t rec;
  // The box must have been heard of; the database is opened for the look-up.
  if (!hadr_open()) return false;
  uint32_t found = hadr_lookup(target, rec, 0);
  hadr_close();
  if (!found) return false;
  if (!(rec.versiondate ? rec.versiondate : rec.headerdate)) return false;
  char at[40];
  format_cut(at, sizeof at, "%s", target);
  std::string list;
  return forward_service().route(0, board, at, list) != 0;
}

// The word of a box address: letters, digits and ".#-_", upper case.
std::string address_word(const std::string& text, size_t max) {
  size_t p = 0;
  while (p < text.size() && text[p] == ' ') p++;
  std::string out;
  while (p < text.size() && out.size() < max) {
    unsigned char c = static_cast<unsigned char>(text[p]);
    if (!(std::isalnum(c) || c == '.' || c == '#' || c == '-' || c == '_')) break;
    out += static_cast<char>(std::toupper(c));
    p++;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Generated mail

std::string genmail_line(const std::string& line) {
  std::string out = line;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '.';
  }
  return out;
}

std::string genmail_text(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string raw = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos && raw.empty()) break;
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    for (char& c : raw) {
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 32 && c != '\t') || u == 127) c = '.';
    }
    size_t pos = 0;
    do {
      std::string piece = raw.substr(pos, GENMAIL_LINE_MAX);
      pos += GENMAIL_LINE_MAX;
      std::string t = piece;
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
      std::string lead = t;
      lead.erase(0, lead.find_first_not_of(" \t") == std::string::npos ? lead.size() : lead.find_first_not_of(" \t"));
      // Forms a receiver takes for the end of the text or for a command.
      if (starts_ci(lead, "nnnn") || starts_ci(lead, "/ex") || starts_ci(lead, "/ab") || starts_ci(lead, "/ack") ||
          starts_ci(lead, ".attach") || starts_ci(lead, "#bin#") || starts_ci(lead, "impdel") ||
          starts_ci(lead, "***end"))
        piece = ">" + piece;
      if (ends_ci(t, "nnnn") || ends_ci(t, "***end")) piece = t + ".";
      out += piece;
      out += '\n';
    } while (pos < raw.size());
  }
  return out;
}

bool genmail_safe(const char* sendline, const char* text) {
  note_function("genmail_safe");
  if (std::strcmp(params.boxheader, "Quarbox") == 0 || !params.boxheader[0]) {
    emit_trace(0, "genmail", "ignored - boxheader %s", params.boxheader);
    return false;
  }
  std::string line = genmail_line(sendline ? sendline : "");
  const char* p = line.c_str();
  while (*p == ' ') p++;
  int pos = match_command_word(command_table, &p, 0);
  if (pos < C_SEND || pos > C_SP) {
    emit_trace(2, "genmail", "not a send line: %s", line.c_str());
    return false;
  }
  std::string name = fresh_temp_name(".gen");
  FILE* f = s_fopen(name.c_str(), "swt");
  if (!f) {
    emit_trace(2, "genmail", "can't open %s", name.c_str());
    return false;
  }
  std::string body = genmail_text(text ? text : "");
  // A cut file would be sent as far as it goes (or with a cut send line).
  bool written = std::fprintf(f, "%s\n%snnnn\n", line.c_str(), body.c_str()) > 0 && std::fflush(f) == 0;
  if (s_fclose(f) != 0) written = false;
  if (!written) {
    emit_trace(2, "genmail", "can't write %s", name.c_str());
    fdelete(name.c_str());
    return false;
  }
  if (!task_started(create_task(TF_SESSION | TF_JOB, 0, genmail_import, name.c_str()))) {
    emit_trace(2, "genmail", "no task for %s", name.c_str());
    fdelete(name.c_str());
    return false;
  }
  return true;
}

void genmail_import(char* file) {
  note_function("genmail_import");
  SessionContext* s = sess();
  if (!s) return;
  s->origin = Origin::Import;
  current->output_device = DEV_NONE;
  s->saved_input_device = DEV_NONE;
  std::string name = file ? file : "";
  FILE* f = s_fopen(name.c_str(), "lrt");
  if (!f) return;
  char line[256] = {};
  if (!std::fgets(line, sizeof line, f)) {
    s_fclose(f);
    fdelete(name.c_str());
    return;
  }
  strip_crlf(line);
  start_file_input(f, DEV_NONE, DEV_NONE);
  while (named_lock_test("sendlock")) {
    note_command("wait sendlock");
    sleep_ms(30130);
  }
  if (mblogin(params.boxcall, LT_INTERNAL, "Import") && s->call[0]) {
    // Only the one send: the text ends at its end marker, and nothing after
    // it is ever read as a command.
    const char* p = line;
    int pos = match_command_word(command_table, &p, 0);
    if (pos >= C_SEND && pos <= C_SP && command_handler(pos)) execute_command(line, 0);
    else emit_trace(1, "genmail", "no submission for %s", line);
    mblogout(LO_LOGOUT);
  }
  if (s->input_file) {
    s_fclose(s->input_file);
    s->input_file = nullptr;
  }
  current->input_device = DEV_NONE;
  fdelete(name.c_str());
}

// ---------------------------------------------------------------------------
// TELL and PING from here

void send_tell(char* argument) {
  note_function("send_tell");
  SessionContext* s = sess();
  if (!s) return;
  char* p = lead(argument);
  if (!*p) {
    putf("Syntax: TELL <bbs> <remote-command>\n");
    return;
  }
  MailHeader& m = store_state().mail;
  char target[40] = {};
  p = getword(p, target, 39);
  std::string t = upper_s(target);
  format_cut(m.at, sizeof m.at, "%s", t.c_str());
  p = lead(p);
  std::string command = genmail_line(p);
  if (command.empty()) {
    puts_text(ms(Msg::NothingStored));
    return;
  }
  if (command.size() >= 47) {
    puts_text(ms(Msg::TextTooLong));
    return;
  }
  if (!routable(m.at, "T")) {
    putf(ms(Msg::NoRouteTo), m.at);
    return;
  }
  command = upper_s(command);
  if (size_t at = command.find('@'); at != std::string::npos) command.resize(at);
  mkboard("/", "T", 0);
  std::string sendline = strformat("SP T @%s <%s", m.at, s->call);
  std::string title = strformat("%s  @ %s\n", command.c_str(), reply_box(*s).c_str());
  if (sendline.size() + title.size() + 1 > 120) title.resize(120 - sendline.size() - 1);
  if (title.empty() || title.back() != '\n') title += '\n';
  // One line of text: boxes drop a message without any.
  if (!genmail_safe(sendline.c_str(), (title + strformat("Remote command from %s\n", s->call)).c_str())) {
    putf("TELL not sent to %s.\n", m.at);
    return;
  }
  putf(ms(Msg::MessageLinesFor), 2, m.at);
  putf(" ");
  puts_text(ms(Msg::Saved));
}

void send_ping(char* argument) {
  note_function("send_ping");
  SessionContext* s = sess();
  if (!s) return;
  char* p = lead(argument);
  if (!*p) {
    putf("Syntax: PING <bbs>\n");
    return;
  }
  MailHeader& m = store_state().mail;
  m.at[0] = 0;
  char target[40] = {};
  getarg(p, target, 39);
  std::string t = upper_s(genmail_line(target));
  format_cut(m.at, sizeof m.at, "%s", t.c_str());
  if (!m.at[0] || !routable(m.at, "PING")) {
    putf(ms(Msg::NoRouteTo), m.at);
    return;
  }
  std::string sendline = strformat("SP PING @%s <%s", m.at, s->call);
  std::string title = strformat("@ %s\n", reply_box(*s).c_str());
  mkboard("/", "PING", 0);
  if (!genmail_safe(sendline.c_str(), (title + strformat("Ping from %s\n", s->call)).c_str())) {
    putf("PING not sent to %s.\n", m.at);
    return;
  }
  putf(ms(Msg::MessageLinesFor), 2, m.at);
  putf(" ");
  puts_text(ms(Msg::Saved));
}

// ---------------------------------------------------------------------------
// Answers here

bool tell_command_allowed(const char* command) {
  char copy[131];
  format_cut(copy, sizeof copy, "%s", command ? command : "");
  const char* p = lead(copy);
  if (!*p) return false;
  const char* args = p;
  int pos = match_command_word(command_table, &args, 0);
  switch (pos) {
    case C_CHECK: case C_USERS: case C_FINGER: case C_TIME: case C_DATE: case C_PATH: case C_FIND:
    case C_STATUS: case C_INFO: case C_VERSION: case C_CMDLIST: case C_CHECKCOUNT: case C_FWDCHECK:
    case C_RUNUTILS: case C_AKTUELL: case C_WHOAMI: case C_BIDLIST:
      return true;
    case C_DIR: case C_LIST: case C_READ: case C_HEADER: case C_KOPF: {
      // Bulletin boards only: the board must be named and must not be a
      // callsign (the sender's mail is not shown to whoever wrote his call).
      char rest[131];
      format_cut(rest, sizeof rest, "%s", args);
      char* q = rest;
      char word[40] = {};
      do {
        q = getword(lead(q), word, 39);
      } while (word[0] == '-');
      if (!word[0] || callsign_ok(word)) return false;
      std::string up = upper_s(word);
      const char* own = std::strrchr(up.c_str(), '/');
      return board_find(own ? own + 1 : up.c_str()) >= 0;
    }
    case 0: {
      char word[12] = {};
      getword(copy, word, 11);
      return runutil_remote_ok(word);
    }
    default:
      return false;
  }
}

namespace {

// Queues the header and starts the answering task; a task the kernel could
// not make takes its header off the queue again, so that the next answer
// does not pick up this one's message.
bool start_answer(std::deque<MailHeader>& q, const MailHeader& m, TaskFunction body, const char* name) {
  q.push_back(m);
  if (task_started(create_task(TF_SESSION | TF_JOB, 0, body, name))) return true;
  q.pop_back();
  emit_trace(2, name, "no task for the answer to %s", m.from);
  return false;
}

}  // namespace

bool start_tellresp(const MailHeader& m) { return start_answer(tell_queue(), m, tellresp, "Tellresp"); }

bool start_pingresp(const MailHeader& m) { return start_answer(ping_queue(), m, pingresp, "Pingresp"); }

void tellresp(char* parameter) {
  note_function("tellresp");
  (void)parameter;
  SessionContext* s = sess();
  if (!s) return;
  // A clean session: no login, no rights, whatever the submitting session had.
  s->sysop = 0;
  s->privileged = 0;
  s->origin = Origin::Internal;
  std::string line1, line, title;
  FILE* f = open_pending(tell_queue(), line1);
  if (!f) return;
  read_line_of(f, line);
  read_line_of(f, line);
  bool have_title = read_line_of(f, title);
  s_fclose(f);
  MailHeader& m = store_state().mail;
  char from[8];
  format_cut(from, sizeof from, "%s", m.from);
  if (!have_title || !callsign_ok(from)) return;
  size_t at = title.find('@');
  if (at == std::string::npos) return;
  std::string reply = title.substr(at + 1, 38);
  if (size_t nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
  std::string addr = address_word(reply, 38);
  std::string command = genmail_line(title.substr(0, at));
  format_cut(m.at, sizeof m.at, "%s", addr.c_str());
  std::string list;
  if (addr.empty() || forward_service().route(0, from, m.at, list) == 0) addr.clear();
  std::string capname = fresh_temp_name(".cap");
  FILE* cap = s_fopen(capname.c_str(), "sw+b");
  if (!cap) {
    emit_trace(2, "tellresp", "can't open %s", capname.c_str());
    return;
  }
  markerased('W', 0, 0);
  std::string cmd = command;
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  bool captured = false;
  if (!cmd.empty()) {
    bool logged_in = mblogin(from, LT_INTERNAL, "Tellresp");
    msg_make_stale();
    if (logged_in && s->call[0]) {
      start_output_capture(cap);
      captured = true;
      s->continuous = 1;
      s->sysop = 0;
      s->privileged = 0;
      s->activity_code = ACT_TELL;
      if (tell_command_allowed(cmd.c_str())) execute_command(cmd.c_str(), 0);
      else putf(ms(Msg::UnknownCommand), cmd.c_str());
      flush_output();
      if (s->output_file == cap) {
        s->output_file = nullptr;
        current->output_device = s->saved_output_device;
        current->input_device = s->saved_input_device;
      } else {
        cap = nullptr;   // the capture was closed by an input read
      }
      mblogout(LO_LOGOUT);
    }
  }
  if (cap) s_fclose(cap);
  (void)captured;
  std::string output;
  if (FILE* in = s_fopen(capname.c_str(), "srb")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) output.append(buf, n);
    s_fclose(in);
  }
  fdelete(capname.c_str());
  std::string text_title = strformat("TELL-Response de %s: %s", params.boxcall, cmd.c_str());
  std::string sendline, text;
  if (!addr.empty()) {
    sendline = strformat("SP %s @ %s", from, addr.c_str());
    text = text_title + "\n";
  } else {
    sendline = strformat("SP %s %s", from, text_title.c_str());
  }
  text += std::string(54, '-') + "\n" + output;
  (void)genmail_safe(sendline.c_str(), text.c_str());   // traced; nobody waits for the answer here
}

void pingresp(char* parameter) {
  note_function("pingresp");
  (void)parameter;
  SessionContext* s = sess();
  if (!s) return;
  s->sysop = 0;
  s->privileged = 0;
  s->origin = Origin::Internal;
  std::string line1, line;
  FILE* f = open_pending(ping_queue(), line1);
  if (!f) return;
  MailHeader& m = store_state().mail;
  char from[8];
  format_cut(from, sizeof from, "%s", m.from);
  if (!callsign_ok(from)) {
    s_fclose(f);
    return;
  }
  read_line_of(f, line);
  read_line_of(f, line);
  std::string text = "Re: * Ping server *\nPING for Quarbox\n";
  text += strformat("Pinged at %-19.19sz\n\n", format_date(utcnow() - localoffset(), 12));
  text += strformat("PING> S%c %s @ %s\n", m.type, m.to, m.at);
  while (read_line_of(f, line)) text += "PING> " + line + "\n";
  s_fclose(f);
  markerased('W', 0, 0);
  text += "\nEnd of ping - I'm alive.\n";
  (void)genmail_safe(strformat("SP %s", from).c_str(), text.c_str());   // traced; nobody waits for the answer here
}

}  // namespace qb
