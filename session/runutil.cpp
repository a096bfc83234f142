/*
 * Binds command words to external programs and runs them for a session. The table is filled from a
 * text file at first use or on an explicit load, and lookup, listing and calls all read that one
 * copy. A call finds the entry, checks the session's rights against the entry's flags, may write a
 * file describing the session, then runs the program and waits. Afterwards the printed output and
 * any result files are delivered in a fixed order and cleaned up.
 */
#include "session/runutil.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/lang.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "core/process.h"
#include "session/convers.h"
#include "session/interpreter.h"
#include "session/services.h"

namespace qb {

namespace {

// Set even when the file can't be opened, so a missing file means an empty table until
// runutil_load is called, not a new attempt at each lookup.
bool loaded = false;

// The static inside the function is built at the first call, so it does not depend on the order in
// which global objects are initialised.
std::vector<RunUtil>& raw_table() {
  static std::vector<RunUtil> t;
  return t;
}

void load_quietly();

// The table, loaded at the first use after start.
std::vector<RunUtil>& table() {
  if (!loaded) load_quietly();
  return raw_table();
}

// Uses raw_table, not table, since it fills what table hands out. Clearing the vector invalidates
// references and indexes taken before a reload.
void load_quietly() {
  loaded = true;
  raw_table().clear();
  if (FILE* f = s_fopen(RUNUTIL_FILE, "srt")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      RunUtil u;
      if (runutil_parse(line, u)) raw_table().push_back(u);
    }
    s_fclose(f);
  }
  emit_trace(0, "runutils", "%d runutils activated", static_cast<int>(raw_table().size()));
}

bool has(const RunUtil& u, char letter) { return (u.flags & opt_bit(letter)) != 0; }

std::string lower_s(std::string t) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// Tries a name with a slash as it stands, then an executable in the current directory, then each
// non-empty PATH entry in order. With PATH "/usr/bin:/bin", "wx" is tried as "wx", "/usr/bin/wx"
// and "/bin/wx". If nothing fits, "./wx" is returned, so the failure shows up when the program is
// started.
std::string resolve_program(const char* program) {
  std::string p = program;
  if (p.find('/') != std::string::npos) return p;
  if (::access(p.c_str(), X_OK) == 0) return "./" + p;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!d.empty()) {
      std::string full = d + "/" + p;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "./" + p;
}

// A file that can't be opened reads as empty text, the same as an empty file.
std::string read_all(const std::string& name) {
  std::string out;
  if (FILE* f = s_fopen(name.c_str(), "srb")) {
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    s_fclose(f);
  }
  return out;
}

// Mail a program left in its import output: the first line must be a SEND
// line; the text runs to a "nnnn" line or the end. It goes out through the
// send-only path, so nothing in it can run a command.
void mail_from_import_output(const std::string& name) {
  std::string all = read_all(name);
  size_t nl = all.find('\n');
  // Without a line feed nl is npos, so the whole content becomes the first line and the text stays
  // empty.
  std::string first = all.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  std::string text = nl == std::string::npos ? std::string() : all.substr(nl + 1);
  for (size_t pos = 0; pos < text.size();) {
    size_t e = text.find('\n', pos);
    std::string l = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (strcasecmp(l.c_str(), "nnnn") == 0) {
      // Cuts at the start of the end mark, so the mark and all after it are dropped: in
      // "Hi\nNNNN\nrest" pos is 3 and "Hi\n" remains.
      text.resize(pos);
      break;
    }
    if (e == std::string::npos) break;
    pos = e + 1;
  }
  // An empty first line sends nothing, whatever text follows it.
  if (!first.empty()) (void)genmail_safe(first.c_str(), text.c_str());   // traced when refused
}

}  // namespace

const std::vector<RunUtil>& runutil_table() { return table(); }

bool runutil_parse(const char* line_in, RunUtil& u) {
  u = RunUtil();
  std::string line = line_in ? line_in : "";
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.pop_back();
  if (line.empty() || line[0] == ';') return false;
  size_t p = 0;
  auto word = [&]() {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
    size_t s = p;
    while (p < line.size() && line[p] != ' ' && line[p] != '\t') p++;
    return line.substr(s, p - s);
  };
  std::string name = word();
  std::string program = word();
  if (name.empty() || program.empty()) return false;
  int n = 0;
  u.minlen = 0;
  for (char c : name) {
    if (c == '*') {
      // The first star after at least one letter sets the minimum. A name without one must be
      // typed in full, because minlen then becomes the name's length.
      if (!u.minlen) u.minlen = n;
      continue;
    }
    // Eleven characters leave room for the terminating zero; runutil_find cuts typed words at the
    // same length.
    if (n < 11) u.name[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (!n) return false;
  if (!u.minlen) u.minlen = n;
  format_cut(u.program, sizeof u.program, "%.19s", program.c_str());
  size_t save = p;
  std::string opt = word();
  // A lone "-" or a word without the dash is not an option word; p then goes back so that the word
  // opens the description.
  if (opt.size() > 1 && opt[0] == '-') {
    for (size_t i = 1; i < opt.size(); i++) {
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(opt[i])));
      if (c >= 'A' && c <= 'Z') u.flags |= opt_bit(c);
    }
  } else {
    p = save;
  }
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
  format_cut(u.description, sizeof u.description, "%.65s", line.c_str() + p);
  return true;
}

int runutil_load() {
  note_function("runutil_load");
  load_quietly();
  int n = static_cast<int>(raw_table().size());
  // The count is printed only when a session exists to receive it, so a load outside a session
  // stays silent.
  if (current && current->session) putf("%d runutils.\n", n);
  return n;
}

void runutil_list(uint32_t options) {
  if (table().empty()) {
    putf("No runutils active.\n");
    return;
  }
  putf("%-14s", "Command");
  if (options & opt_bit('L')) putf(" %-19s ASFQCIPDT", "External program");
  putf("\n");
  int count = 0;
  for (const RunUtil& u : table()) {
    if (has(u, 'S') && !(options & opt_bit('S'))) continue;
    if ((options & opt_bit('I')) && !has(u, 'I')) continue;
    std::string shown = u.name;
    // The part that may be left out goes in brackets: WEATHER with minlen 3 shows as "WEA(THER)".
    if (u.minlen < static_cast<int>(shown.size())) shown = shown.substr(0, u.minlen) + "(" + shown.substr(u.minlen) + ")";
    putf("%-14s ", shown.c_str());
    if (options & opt_bit('L')) {
      putf("%-19s ", u.program);
      // The letters must keep the order of the heading above, or the columns would show the wrong
      // flags.
      for (char c : std::string("ASFQCIPDT")) putf("%c", has(u, c) ? '1' : '0');
    }
    putf("  %s\n", u.description);
    count++;
  }
  putf("%d runutils active\n", static_cast<int>(table().size()));
  (void)count;
}

// A typed word matches when it is a prefix of the name and at least minlen long. For WEATHER with
// minlen 3, "wea" and "weath" match, "we" and "weax" do not. The first match in table order wins,
// so an earlier entry can hide a later one with the same beginning.
int runutil_find(const char* word_in) {
  char word[12] = {};
  int n = 0;
  for (const char* p = word_in; *p && *p != ' ' && n < 11; p++)
    word[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  if (!n) return -1;
  for (size_t i = 0; i < table().size(); i++) {
    const RunUtil& u = table()[i];
    if (std::strncmp(u.name, word, n) == 0 && static_cast<int>(std::strlen(u.name)) >= n && u.minlen <= n)
      return static_cast<int>(i);
  }
  return -1;
}

bool runutil_remote_ok(const char* word) {
  int i = runutil_find(word);
  if (i < 0) return false;
  const RunUtil& u = table()[i];
  return has(u, 'I') && !has(u, 'S') && !has(u, 'P');
}

// The argument is first cut to 129 characters, then at the first "|", ">" or "<", then split at
// blanks. "a  b|c" gives "a" and "b"; runs of blanks produce no empty arguments.
std::vector<std::string> runutil_argv(const RunUtil& u, const char* argument) {
  std::vector<std::string> argv;
  argv.push_back(resolve_program(u.program));
  if (has(u, 'C')) return argv;
  std::string a = argument ? argument : "";
  if (a.size() > 129) a.resize(129);
  size_t cut = a.find_first_of("|><");
  if (cut != std::string::npos) a.resize(cut);
  size_t p = 0;
  while (p < a.size()) {
    while (p < a.size() && a[p] == ' ') p++;
    size_t s = p;
    while (p < a.size() && a[p] != ' ') p++;
    if (p > s) argv.push_back(a.substr(s, p - s));
  }
  return argv;
}

// Returning false passes the word back to the caller as not handled. Once the program has been
// tried the result is true, even if it could not start.
bool runutil_call(SessionContext& s, const char* line) {
  note_function("runutil_call");
  const char* p = line;
  while (*p == ' ') p++;
  int i = runutil_find(p);
  if (i < 0) return false;
  // A copy, so the entry stays valid if the table is reloaded while this call is under way.
  RunUtil u = table()[i];
  const char* args = p;
  while (*args && *args != ' ') args++;
  while (*args == ' ') args++;
  bool remote = s.activity_code == ACT_TELL;
  // A remote command gets the unknown command message and counts as handled; a local session gets
  // false instead.
  if (has(u, 'S') && !s.sysop) {
    if (remote) {
      putf(ms(Msg::UnknownCommand), line);
      return true;
    }
    return false;
  }
  if (!has(u, 'I') && remote) {
    putf(ms(Msg::UnknownCommand), line);
    return true;
  }
  if (has(u, 'P') && !s.privileged && !s.sysop) return false;
  // Without Q the program gets a session file and its result files are collected. Q alone skips
  // both, and Q with D skips the session file but still collects.
  bool quiet = has(u, 'Q');
  bool collect = !quiet || has(u, 'D');
  std::string names[6];
  if (collect) {
    xmkdir("temp");
    // All six names share one stem and differ in extension. The code below picks them by index, so
    // the order of ext is fixed.
    std::string base = lower_s(std::string("temp/") + timecode(0));
    static const char* const ext[6] = {".txt", ".bin", ".abn", ".ypp", ".imp", ".usr"};
    for (int k = 0; k < 6; k++) names[k] = base + "r" + ext[k];
  }
  if (!quiet) {
    // Tells the program who is calling and where to leave its results: one line of bare values,
    // then labelled lines.
    FILE* f = s_fopen("rundat.qxf", "swt");
    if (f) {
      s_fsetopt(f, 1);
      std::fprintf(f, "%s %s %s %s %d %d %d %d %s\n", s.call, s.user.mybbs, s.user.name, s.user.speech, s.privileged,
                   s.sysop, s.user.status, s.user.helplevel, s.user.via);
      std::fprintf(f, "call       %s\n", s.call);
      std::fprintf(f, "mybbs      %s\n", s.user.mybbs);
      std::fprintf(f, "name       %s\n", s.user.name);
      std::fprintf(f, "language   %s\n", s.user.speech);
      std::fprintf(f, "password   %d\n", s.privileged);
      std::fprintf(f, "sysop      %d\n", s.sysop);
      std::fprintf(f, "status     %d\n", s.user.status);
      std::fprintf(f, "helplevel  %d\n", s.user.helplevel);
      std::fprintf(f, "digi       %s\n", s.user.via);
      std::fprintf(f, "txt_output %s\n", names[0].c_str());
      std::fprintf(f, "bin_output %s\n", names[1].c_str());
      std::fprintf(f, "imp_output %s\n", names[4].c_str());
      std::fprintf(f, "user_imp   %s\n", names[5].c_str());
      std::fprintf(f, "cmdline    %s\n", genmail_line(line).c_str());
      std::fprintf(f, "login_time %ld\n", static_cast<long>(s.logintime));
      std::fprintf(f, "board      %s\n", s.board);
      std::fprintf(f, "abinoutput %s\n", names[2].c_str());
      std::fprintf(f, "yappoutput %s\n", names[3].c_str());
      s_fclose(f);
    }
  }
  std::vector<std::string> argv = runutil_argv(u, args);
  putf("\n");
  flush_output();
  // What the program prints always reaches the user.
  xmkdir("temp");
  std::string out = lower_s(std::string("temp/") + timecode(0)) + "r.out";
  ProcessResult r = run_process(argv, out.c_str(), out.c_str(), RUNUTIL_TIME_LIMIT_S);
  // The result names are relative to the home directory, so it must be current again before they
  // are opened.
  change_to_home();
  if (!r.started) emit_trace(2, "runutil", "can't start %s", argv[0].c_str());
  puts_text(read_all(out).c_str());
  fdelete(out.c_str());
  if (!collect) return true;
  if (::access(names[0].c_str(), F_OK) == 0) {
    puts_text(read_all(names[0]).c_str());
    fdelete(names[0].c_str());
  }
  if (::access(names[1].c_str(), F_OK) == 0) {
    std::string bin = read_all(names[1]);
    {
      // The inner block ends the life of raw right after the bytes are sent, before later results
      // are handled.
      TransparentLink raw;
      for (unsigned char c : bin) putc_dev(c);
    }
    fdelete(names[1].c_str());
  }
  for (int k : {2, 3}) {
    if (::access(names[k].c_str(), F_OK) != 0) continue;
    // A transfer that failed has told the session why; the file goes either way.
    (void)session_services->send_result_file(k != 2, names[k].c_str());
    fdelete(names[k].c_str());
  }
  if (::access(names[5].c_str(), F_OK) == 0) {
    // A session already reading commands from a file keeps that file, and the new one is deleted
    // unread. Otherwise the open file is handed to start_file_input and is not closed here.
    if (!s.input_file) {
      if (FILE* f = s_fopen(names[5].c_str(), "lrt")) {
        s_fsetopt(f, 2);
        start_file_input(f, -1, -1);
      }
    } else {
      fdelete(names[5].c_str());
    }
  }
  if (::access(names[4].c_str(), F_OK) == 0) {
    mail_from_import_output(names[4]);
    fdelete(names[4].c_str());
  }
  return true;
}

}  // namespace qb
