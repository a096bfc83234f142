/*
 * Converts between a MailHeader and the head of a mail file: a line of marked fields, the forward
 * list, the read list and the title. A new message is written by writeheader with filler counters,
 * which writelines later overwrites in place; writemailflags changes the status letters in the
 * file and then in the index. These three work on the mail held in store_state(), whose filepath
 * must be set first. In-place changes rely on fixed field widths, so header_line, the parser and
 * the two rewriters must change together. The last functions choose names for new files and move
 * files without overwriting.
 */
#include "store/mailfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/hadr.h"
#include "db/userquery.h"
#include "store/index.h"
#include "store/safefile.h"

namespace qb {

namespace {

void upcase(char* s) {
  for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}

// Copies a word of at most n characters (code above 32) from p; returns the
// position after it.
const char* take_word(const char* p, char* out, size_t n) {
  while (*p == ' ') p++;
  size_t k = 0;
  while (*p > ' ' && k < n) out[k++] = *p++;
  // out needs n + 1 bytes. The rest of a longer word is skipped below, so it is not taken for the
  // next field: with n = 6, "ABCDEFGH" gives "ABCDEF" and the position after the H.
  out[k] = 0;
  while (*p > ' ') p++;
  return p;
}

// Without the test for an empty box call, strstr would find it in every address.
bool contains_own_call(const char* at) {
  return params.boxcall[0] && strstr(at, params.boxcall) != nullptr;
}

}  // namespace

// Takes the recipient first, then fields by their leading mark in any order. Mode 0 reads a stored
// header line with all its marks; other modes know only "<", "$", "@" and "#". Mode 2 also keeps
// the title already in m, while the others take the remaining text as title. The result is the
// first character of the recipient, so 0 means there was none.
int mbsend_parse_into(MailHeader& m, const char* text, int mode) {
  const char* p = text ? text : "";
  if (mode != 2) {
    m.title[0] = 0;
  }
  m.to[0] = m.from[0] = m.at[0] = m.bid[0] = m.via[0] = 0;
  m.size = 0;
  m.lines = 0;
  m.reqlife = 0;
  m.binoffset = 0;
  // The "?" marks a type not yet seen, which the end of the function replaces by one derived from
  // the recipient.
  if (mode == 0) {
    m.type = '?';
    m.hold = m.prop = m.reply = m.cont = m.erase = '!';
  }
  while (*p == ' ') p++;
  char to[9];
  p = take_word(p, to, 8);
  upcase(to);
  // The recipient also becomes the board name, so path separators are replaced.
  for (char* c = to; *c; c++)
    if (*c == '/' || *c == '\\') *c = '_';
  format_cut(m.to, sizeof m.to, "%s", to);
  format_cut(m.board, sizeof m.board, "%s", to);
  m.usermail = callsign_ok(m.to) != 0;
  while (*p) {
    char c = *p;
    if (c == ' ') {
      p++;
      continue;
    }
    if (c == '<') {
      p = take_word(p + 1, m.from, 6);
      upcase(m.from);
      continue;
    }
    if (c == '~' && mode == 0) {
      p = take_word(p + 1, m.via, 6);
      upcase(m.via);
      continue;
    }
    if (c == '$') {
      p = take_word(p + 1, m.bid, 12);
      upcase(m.bid);
      continue;
    }
    if (c == '@') {
      // header_line pads an empty address with blanks. Without this case the blank skipping below
      // would run on to the next field and take a "$" or "#" word as the address.
      if (p[1] && p[2] == ' ' && p[3] == ' ') {
        m.at[0] = 0;
        p++;
        continue;
      }
      const char* q = p + 1;
      while (*q == ' ') q++;
      p = take_word(q, m.at, 39);
      upcase(m.at);
      if (!contains_own_call(m.at)) cut_at(m.at, '-');
      continue;
    }
    // A "#" before anything but a digit or a blank is left to begin the title.
    if (c == '#' && (isdigit(static_cast<unsigned char>(p[1])) || p[1] == ' ')) {
      const char* q = p + 1;
      while (*q == ' ') q++;
      char w[6];
      q = take_word(q, w, 5);
      m.reqlife = atoi(w);
      if (m.reqlife > 999 || m.reqlife < 0) m.reqlife = 0;
      while (*q == ' ') q++;
      if (mode == 0) {
        // With no second number before the counters, the requested lifetime serves for both: "#30
        // %" gives 30 and 30, "#030 007" gives 30 and 7.
        if (*q == '%') {
          m.lifetime = uint16_t(m.reqlife);
        } else {
          char l[4];
          q = take_word(q, l, 3);
          m.lifetime = uint16_t(atoi(l));
        }
      }
      p = q;
      continue;
    }
    if (mode == 0 && c == '%') {
      // Counters are taken by width: two characters for the lines, three for the packed size. A
      // field cut short by the end of the text is skipped and leaves both at 0.
      char b[6] = {};
      for (int i = 0; i < 5 && p[1 + i]; i++) b[i] = p[1 + i];
      if (strlen(b) == 5) {
        m.lines = uint16_t(ascdez(b, 2));
        m.size = int32_t(size_unpack(uint32_t(ascdez(b + 2, 3))));
        p += 6;
      } else {
        p += 1 + strlen(b);
      }
      continue;
    }
    if (mode == 0 && c == '=') {
      char b[4] = {};
      for (int i = 0; i < 3 && p[1 + i]; i++) b[i] = p[1 + i];
      m.binoffset = strlen(b) == 3 ? int32_t(ascdez(b, 3)) : 0;
      p += 1 + strlen(b);
      continue;
    }
    if (mode == 0 && c == '|') {
      // A short field sets only the letters it has; the others keep the "!" or "?" set above.
      size_t n = strnlen(p + 1, 6);
      if (n >= 1) m.type = p[1];
      if (n >= 2) m.hold = p[2];
      if (n >= 3) m.prop = p[3];
      if (n >= 4) m.reply = p[4];
      if (n >= 5) m.cont = p[5] < '!' ? '!' : p[5];
      if (n >= 6) m.erase = p[6];
      // Skips the mark and up to 17 characters: the six letters, the ten fillers and the blank
      // that header_line writes.
      p += 1 + strnlen(p + 1, 17);
      continue;
    }
    if (mode == 2) {
      break;
    }
    format_cut(m.title, sizeof m.title, "%s", p);
    strip_crlf(m.title);
    break;
  }
  // A recipient that passes as a callsign makes the mail personal, anything else a bulletin.
  if (mode == 0 && m.type == '?') m.type = callsign_ok(m.to) ? 'P' : 'B';
  return static_cast<unsigned char>(m.to[0]);
}

int mbsend_parse(const char* text, int mode) { return mbsend_parse_into(store_state().mail, text, mode); }

// The blank before each mark belongs to the format: writelines and writemailflags search for " %",
// " =", " #" and " |".
std::string header_line(const MailHeader& m, bool counters_known) {
  std::string s = strformat("%s < %s ", m.to, m.from);
  if (m.via[0]) s += strformat("~%s ", m.via);
  s += strformat("@%-39s ", m.at);
  if (m.bid[0]) s += strformat("$%-12s ", m.bid);
  s += strformat("#%3.3d %3.3d ", int(m.reqlife), int(m.lifetime));
  if (counters_known) {
    s += "%";
    s += dezasc(m.lines, 2);
    s += dezasc(size_pack(uint32_t(m.size)), 3);
    s += " =";
    s += dezasc(m.binoffset, 3);
    s += " ";
  } else {
    // These fillers are as wide as the real counters, so writelines can put the values in without
    // moving the rest of the file.
    s += "%!!!!! =!!! ";
  }
  s += strformat("|%c%c%c%c%c%c!!!!!!!!!! \n", m.type, m.hold, m.prop, m.reply, m.cont, m.erase);
  return s;
}

// A mail with a via gets at most one routing line and no sender block. Otherwise the block holds
// the routing line, sender and recipient, perhaps a reply address, the notes on the login, and a
// closing blank line.
std::string origin_block(const MailHeader& m) {
  SessionContext* s = store_session();
  const char* chan = store_login_channel();
  std::string out;
  if (m.via[0]) {
    if (m.type != 'A') out += std::string(makerline(0, 0, m.bid)) + "\n";
    return out;
  }
  out += std::string(makerline(1, m.reqlife)) + "\n";
  bool import = !strcmp(chan, "Import");
  if (!(m.type == 'P' && import && !strcmp(m.title, "WP Update"))) {
    if (store_is_user_forward()) {
      out += strformat("X-Info: User S&F received from %s at %s\n", s ? s->call : "", params.boxaddress);
    } else {
      out += strformat("From: %s @ %s", m.from, params.boxaddress);
      std::string name = user_name(m.from);
      if (!name.empty()) out += strformat(" (%s)", name.c_str());
      out += params.smoothheader ? strformat(" To: %s", m.to) : strformat("\nTo:   %s", m.to);
      if (m.at[0]) out += strformat(" @ %s", m.at);
      out += "\n";
    }
    if (!params.smoothheader && strcmp(m.from, params.boxcall)) {
      std::string home = user_mybbs(m.from);
      if (!home.empty()) {
        char full[40];
        format_cut(full, sizeof full, "%s", home.c_str());
        // Only a copy is cut and expanded for the comparison; the reply line shows the home
        // mailbox as stored. No line is needed when it is this box.
        cut_at(full, '-');
        expand_hadr(full, 2);
        if (strcasecmp(full, params.boxaddress)) out += strformat("Reply-To: %s @ %s\n", m.from, home.c_str());
      }
    }
  }
  int pw = store_password_login();
  int up = store_upload_password();
  bool usersession = s && !s->forward;
  // At most one note of this chain is written. A sysop counts as logged in with a password, and a
  // local user without one gets no note. The mail server note below is independent of it.
  if (import) {
    out += "X-Info: This message was generated automatically\n";
  } else if (usersession && !pw && !s->sysop && !store_is_local() && strcmp(chan, "Mailsv")) {
    out += "X-Info: No login password\n";
  } else if (store_is_user_forward() && !up) {
    out += "X-Info: No upload password\n";
  } else if (usersession && (pw || s->sysop)) {
    out += "X-Info: Sent with login password\n";
  } else if (store_is_user_forward() && up) {
    out += "X-Info: Sent with upload password\n";
  }
  if (!strcmp(chan, "Mailsv")) out += "X-Info: Mail generated by mail server\n";
  out += "\n";
  return out;
}

// The text must have bare line feeds, since an existing CR LF would become CR CR LF. Success means
// stdio took the bytes; a disk error may show only at a later flush.
bool write_crlf(FILE* f, const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return fwrite(out.data(), 1, out.size(), f) == out.size();
}

// Characters beyond max are read and dropped, so the next call starts at the next line. An empty
// line returns 1 and only the end of the file 0, which is why the flag is kept apart from the
// line's length.
int read_crlf(FILE* f, std::string& line, size_t max) {
  line.clear();
  int c;
  bool any = false;
  while ((c = fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < max) line += char(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any ? 1 : 0;
}

bool writeheader(FILE* f, bool counters_known) {
  const MailHeader& m = store_state().mail;
  std::string s = header_line(m, counters_known);
  std::string fl = m.fwdlist;
  // The list is cut or filled with dots to exactly FWDLIST_LEN, so its line has the same length in
  // each file.
  if (fl.size() > size_t(FWDLIST_LEN)) fl.resize(FWDLIST_LEN);
  fl.append(size_t(FWDLIST_LEN) - fl.size(), '.');
  s += fl + "\n" + std::string(READLIST_LEN, '.') + "\n" + m.title + "\n";
  if (!counters_known) s += origin_block(m);
  return write_crlf(f, s);
}

namespace {
// Reads line 1 of an open file (with its line end) into s.
bool read_line1(FILE* f, std::string& s) {
  // The line end stays in s, so that writing s back covers exactly the bytes read. The limit stops
  // the reading in a file without line ends.
  s.clear();
  int c;
  while ((c = fgetc(f)) != EOF) {
    s += char(c);
    if (c == '\n' || s.size() > 400) break;
  }
  return !s.empty();
}
}  // namespace

bool writelines() {
  MailHeader& m = store_state().mail;
  FILE* f = s_fopen(m.filepath, "sr+b");
  if (!f) {
    emit_trace(3, "writelines", "fopen %s errno=%d %s", m.filepath, errno, strerror(errno));
    return false;
  }
  std::string l;
  read_line1(f, l);
  size_t p = l.find(" %");
  // The value is replaced only when the whole field lies within the line and the new text has the
  // same width; otherwise the old characters stay.
  if (p != std::string::npos && p + 7 <= l.size()) {
    std::string v = dezasc(m.lines, 2);
    v += dezasc(size_pack(uint32_t(m.size)), 3);
    if (v.size() == 5) l.replace(p + 2, 5, v);
  }
  p = l.find(" =");
  if (p != std::string::npos && p + 5 <= l.size()) {
    std::string v = dezasc(m.binoffset, 3);
    if (v.size() == 3) l.replace(p + 2, 3, v);
  }
  p = l.find(" #");
  if (p != std::string::npos && p + 9 <= l.size())
    l.replace(p + 2, 7, strformat("%3.3d %3.3d", int(m.reqlife) % 1000, int(m.lifetime) % 1000));
  // Stdio requires a seek between reading and writing on the same stream; this one also returns to
  // the start of the line.
  fseek(f, 0, SEEK_SET);
  bool ok = fwrite(l.data(), 1, l.size(), f) == l.size();
  // Flushing here brings out write errors while they can still be reported.
  ok = fflush(f) == 0 && ok;
  s_fclose(f);
  if (!ok) emit_trace(2, "writelines", "write %s", m.filepath);
  return ok;
}

bool writemailflags() {
  MailHeader& m = store_state().mail;
  if (!m.filepath[0]) {
    emit_trace(1, "writemailflags", "no mailpath %s %s %s", m.from, m.to, m.bid);
    return false;
  }
  FILE* f = s_fopen(m.filepath, "sr+b");
  if (!f) {
    emit_trace(3, "writemailflags", "fopen %s errno=%d %s", m.filepath, errno, strerror(errno));
    return false;
  }
  // The order must match the letters after "|" in header_line and in the index line.
  char flags[7] = {m.type, m.hold, m.prop, m.reply, m.cont, m.erase, 0};
  std::string l;
  read_line1(f, l);
  bool ok = true;
  size_t p = l.find(" |");
  if (p != std::string::npos && p + 8 <= l.size()) {
    l.replace(p + 2, 6, flags);
    fseek(f, 0, SEEK_SET);
    ok = fwrite(l.data(), 1, l.size(), f) == l.size();
    ok = fflush(f) == 0 && ok;
  }
  s_fclose(f);
  if (!ok) {
    emit_trace(2, "writemailflags", "write %s", m.filepath);
    return false;
  }
  int fd = s_open(m.listpath, "sr+b");
  // The file already has the new letters, so an index that cannot be opened does not count as a
  // failure.
  if (fd < 0) return true;
  int found = 0;
  seek_fname(fd, m.filename, &found, 1);
  if (found) {
    int64_t pos = lseek(fd, 0, SEEK_CUR);
    uint8_t line[INDEX_LINE];
    // Only the six letters are written, and only if the "|" stands in its column, so a line of
    // another form stays untouched.
    if (pread_full(fd, line, sizeof line, pos) && line[60] == '|' && !pwrite_full(fd, flags, 6, pos + 61)) {
      emit_trace(2, "writemailflags", "write index %s", m.listpath);
      ok = false;
    }
  }
  s_close(fd);
  return ok;
}

int read_header_of(const char* path, MailHeader& m) {
  FILE* f = s_fopen(path, "srb");
  if (!f) return 0;
  TraceFile named(path);
  std::string l;
  read_crlf(f, l, 400);
  mbsend_parse_into(m, l.c_str(), 0);
  std::string t;
  read_crlf(f, t);
  read_crlf(f, t);
  if (read_crlf(f, t, 80)) format_cut(m.title, sizeof m.title, "%s", t.c_str());
  s_fclose(f);
  return 1;
}

int parse_headerline() {
  MailHeader& m = store_state().mail;
  FILE* f = s_fopen(m.filepath, "srb");
  if (!f) return 0;
  TraceFile named(m.filepath);
  std::string l;
  read_crlf(f, l, 400);
  mbsend_parse_into(m, l.c_str(), 0);
  s_fclose(f);
  return 1;
}

// Names are compared in upper case, so the case on disk does not affect which is newest. A
// directory that cannot be opened gives an empty name, like one without mails.
std::string newest_mail_name(const char* dir) {
  std::string newest;
  DIR* d = opendir(dir);
  if (!d) return newest;
  while (dirent* e = readdir(d)) {
    if (!mail_name_ok(e->d_name)) continue;
    std::string n = e->d_name;
    for (char& c : n) c = char(toupper(static_cast<unsigned char>(c)));
    if (n > newest) newest = n;
  }
  closedir(d);
  return newest;
}

std::string new_mail_filename(const char* dir) {
  std::string newest = newest_mail_name(dir);
  if (!newest.empty()) timecode_after(newest.c_str());
  // The check list holds the bulletins of every board in name order: the
  // name also follows its last line, made by an earlier run perhaps.
  int fd = ::open("check.qxf", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    char last[8] = {};
    // The offset is that of the last complete line: with lines of L bytes, a file of 3L + 5 bytes
    // is read at 2L, leaving out the unfinished tail.
    if (end >= INDEX_LINE && ::pread(fd, last, 7, end - end % INDEX_LINE - INDEX_LINE) == 7 && mail_name_ok(last))
      timecode_after(last);
    ::close(fd);
  }
  std::string s = timecode(0);
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool move_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  // Only these two errors point to a missing rename variant; others, such as an existing target,
  // are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a second name, which
  // fails on an existing target, then the first name goes.
  if (::link(from, to) != 0) return false;
  ::unlink(from);
  return true;
}

}  // namespace qb
