// Help: the help index, topic search with sub-topics and links, the topic
// list and the display of topics.
#include "session/help.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/lang.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/trace.h"

namespace qb {

namespace {

}  // namespace

namespace {

void lower(char* s) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, which it does not
  // accept.
  for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// Reads one line of a stream (line end removed, CR dropped); keeps at most
// max characters and drops the rest of a longer line. false at the end.
bool read_text_line(FILE* f, std::string& out, size_t max) {
  out.clear();
  int c;
  // Tells an empty line from the end of the file: a lone line end gives true with empty text, and
  // a last line without a line end is still delivered before the next call returns false.
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (c == '\r') continue;
    // Excess characters are read but not kept, so the stream always stops at the start of the next
    // line; the positions that helpindex takes with ftell depend on that.
    if (out.size() < max) out += static_cast<char>(c);
  }
  return any;
}

// One index entry "<name> <position>": the name is bounded to
// HELP_NAME_MAX + 2 characters. false when the line does not give both.
struct IndexEntry {
  std::string name;
  long pos = 0;
};

// Callers loop until this gives false, so a malformed line ends their scan just as the end of the
// index does.
bool read_index_entry(FILE* f, IndexEntry& e) {
  std::string line;
  if (!read_text_line(f, line, 4096)) return false;
  size_t p = 0;
  while (p < line.size() && line[p] == ' ') ++p;
  size_t start = p;
  while (p < line.size() && line[p] != ' ') ++p;
  if (p == start) return false;
  e.name = line.substr(start, std::min<size_t>(p - start, HELP_NAME_MAX + 2));
  while (p < line.size() && line[p] == ' ') ++p;
  // The digit test also turns away a minus sign, so a position never starts out negative.
  if (p >= line.size() || !std::isdigit(static_cast<unsigned char>(line[p]))) return false;
  char* end = nullptr;
  e.pos = std::strtol(line.c_str() + p, &end, 10);
  return e.pos >= 0;
}

// The first line of the index holds the help file's time stamp, not an entry, so each scan has to
// start behind it.
void skip_first_line(FILE* f) {
  std::rewind(f);
  std::string dummy;
  read_text_line(f, dummy, 79);
}

// An empty prefix matches everything; a text shorter than the prefix never matches.
bool begins_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void replace_first_dot(std::string& s) {
  size_t d = s.find('.');
  if (d != std::string::npos) s[d] = ' ';
}

}  // namespace

// Needs r.help open and both names set, as help_open leaves them. On success the index is open for
// reading at its very start, the stamp line still ahead.
bool helpindex(HelpReader& r) {
  note_function("helpindex");
  r.index = GuardedFile(r.indexname, "sw+t");
  if (!r.index) return false;
  s_fsetopt(r.index.get(), 1);
  FILE* idx = r.index.get();
  FILE* hf = r.help.get();
  std::fprintf(idx, "%ld\n", static_cast<long>(fmtime_regular(r.helpname)));
  std::rewind(hf);
  std::string line;
  int count = 0;
  while (read_text_line(hf, line, 1000)) {
    if (line.size() >= 2 && line[0] == '\\' && line[1] == '\\') {
      // The heading has been read by now, so ftell gives the start of the topic's text: "\\READ"
      // at offset 100 takes 7 bytes with its newline and is stored as "READ 107".
      std::fprintf(idx, "%1.37s %ld\n", line.c_str() + 2, std::ftell(hf));
      ++count;
    }
  }
  // A cut index would carry the help file's stamp and be taken as valid from
  // then on, hiding every topic it lost: it goes, and is built again next time.
  if (std::fflush(idx) != 0 || std::ferror(idx)) {
    emit_trace(2, "helpindex", "%s cannot be written", r.indexname);
    r.index.close();
    fdelete(r.indexname);
    return false;
  }
  emit_trace(1, "helpindex", "%d subjects in %s", count, r.helpname);
  // Read back in binary, so that positions in the index are byte offsets.
  r.index.close();
  r.index = GuardedFile(r.indexname, "srb");
  return static_cast<bool>(r.index);
}

bool help_open(HelpReader& r, const char* code) {
  note_function("help_open");
  r.help.close();
  r.index.close();
  std::snprintf(r.helpname, sizeof r.helpname, "msg/help.%s", code);
  lower(r.helpname);
  // Binary reading, so that the positions of the index are byte offsets
  // whatever the line ends of the file are.
  r.help.close();
  r.help = GuardedFile(r.helpname, "srb");
  if (!r.help) return false;
  std::snprintf(r.indexname, sizeof r.indexname, "msg/helpidx.%s", code);
  lower(r.indexname);
  r.index = GuardedFile(r.indexname, "srb");
  if (r.index) {
    std::string first;
    long stamp = -1;
    if (read_text_line(r.index.get(), first, 79)) stamp = std::strtol(first.c_str(), nullptr, 10);
    // An index is used only while its stamp equals the help file's present time. The empty test is
    // needed because strtol makes 0 of an empty line, which could pass for a stamp.
    if (first.empty() || stamp != static_cast<long>(fmtime_regular(r.helpname))) r.index.close();
  }
  if (!r.index && !helpindex(r)) {
    r.help.close();
    return false;
  }
  skip_first_line(r.index.get());
  return true;
}

void dohelp(HelpReader& r, const char* argument) {
  note_function("dohelp");
  std::string arg(argument ? argument : "");
  if (arg.size() > 79) arg.resize(79);
  bool all = arg == "ALL";
  std::string word, sub;
  // A blank is tried before a dot, so "READ OPT" and "READ.OPT" both give word "READ" and
  // sub-topic "OPT".
  size_t split = arg.find(' ');
  if (split == std::string::npos) split = arg.find('.');
  if (split != std::string::npos) {
    word = arg.substr(0, split);
    sub = arg.substr(split + 1);
    size_t b = sub.find_first_not_of(' ');
    sub = b == std::string::npos ? "" : sub.substr(b);
    size_t e = sub.find(' ');
    if (e != std::string::npos) sub.resize(e);
  } else {
    word = arg;
  }
  if (word.empty()) word = "HELP";

  MsgText code = ms(Msg::FileCode);
  if (!help_open(r, code) && !help_open(r, "GB") && !help_open(r, "DL")) {
    MsgText none = ms(Msg::NoHelpFile);
    puts_text(none);
    emit_trace(2, "dohelp", "%s", none.c_str());
    return;
  }
  FILE* idx = r.index.get();
  IndexEntry e;

  // The topic list.
  if (word.size() <= 5 && begins_with("INDEX", word)) {
    // The arguments of the test are swapped on purpose: the typed word may be a shortening, so "I"
    // or "IND" brings the list too.
    puts_text(ms(Msg::HelpTopics));
    int n = 0;
    while (read_index_entry(idx, e)) {
      std::string name = e.name.substr(0, e.name.find('='));
      if (!sub.empty() && !begins_with(name, sub)) continue;
      ++n;
      // Name and separator fill 20 columns, and every fourth name ends the row.
      putf("%-19s%c", name.c_str(), n % 4 == 0 ? '\n' : ' ');
    }
    putf("\n");
    return;
  }

  int shown = 0;
  int links = 0;
  std::string prefix;
  bool aborted = false;
  while (!aborted && read_index_entry(idx, e)) {
    if (!all && !begins_with(e.name, word)) {
      if (check_abort()) break;
      continue;
    }
    if (!sub.empty() && !all) {
      size_t dot = e.name.find('.');
      if (dot == std::string::npos || !begins_with(e.name.substr(dot + 1), sub)) continue;
    }
    size_t eq = e.name.find('=');
    if (eq != std::string::npos) {
      // With ALL the scan passes over every entry, so following a link would only restart it.
      if (all) continue;
      std::string target = e.name.substr(eq + 1);
      std::string linkname = e.name.substr(0, eq);
      size_t dot = target.find('.');
      if (dot != std::string::npos) {
        sub = target.substr(dot + 1);
        target.resize(dot);
      } else {
        sub.clear();
      }
      prefix = strformat("%s -> ", linkname.c_str());
      // A link replaces the search itself: "HILFE=READ.OPT" makes word "READ" and sub "OPT", and
      // the scan restarts because the target may stand earlier in the index.
      word = target;
      // Links that point at each other would restart the scan forever; the limit ends it with
      // nothing shown, and the message below names the last target.
      if (++links > HELP_MAX_LINKS) {
        emit_trace(2, "help", "cyclic link %s.%s", word.c_str(), sub.c_str());
        break;
      }
      skip_first_line(idx);
      continue;
    }
    ++shown;
    std::string name = e.name;
    std::string pre = prefix;
    replace_first_dot(name);
    replace_first_dot(pre);
    // The 6 covers ":: " and " ::", so "READ" without a link prefix gets 10 colons. Replacing dots
    // by blanks leaves the lengths unchanged.
    std::string colons(pre.size() + name.size() + 6, ':');
    putf("\n");
    puts_text(colons.c_str());
    putf("\n");
    putf(":: %s%s ::\n", pre.c_str(), name.c_str());
    puts_text(colons.c_str());
    putf("\n");
    FILE* hf = r.help.get();
    long back = std::ftell(idx);
    std::fseek(hf, e.pos, SEEK_SET);
    std::string line;
    while (read_text_line(hf, line, 1000)) {
      if (line.size() >= 2 && line[0] == '\\' && line[1] == '\\') break;
      puts_text(line.c_str());
      putf("\n");
      if (check_abort()) {
        aborted = true;
        break;
      }
    }
    std::fseek(idx, back, SEEK_SET);
    // Matching is by prefix, so a shortened word shows just the first fitting topic in index
    // order.
    if (!all) break;
  }
  if (!shown) putf(ms(Msg::NoHelpFor), word.c_str(), sub.empty() ? "*" : sub.c_str());
}

void help_command(char* args) {
  note_function("help_command");
  // Works on a copy in upper case, since dohelp compares case-sensitively; trailing blanks must go
  // too, or "ALL " would not be recognised as ALL.
  std::string a(skip_blanks(args));
  for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!a.empty() && a.back() == ' ') a.pop_back();
  HelpReader r;
  dohelp(r, a.c_str());
}

}  // namespace qb
