// Search patterns. The matcher simulates the pattern over the set of text
// positions reachable after each item, so its work is bounded by the number
// of items times the length of the text whatever the pattern looks like.
#include "core/pattern.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"

namespace qb {

namespace {

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// One decoded item of a program.
struct Item {
  uint8_t code = 0;          // PC_CHAR .. PC_NSET
  uint8_t repeat = 0;        // 0, PC_STAR or PC_PLUS
  uint8_t ch = 0;            // PC_CHAR
  const uint8_t* members = nullptr;   // PC_SET / PC_NSET
  int member_bytes = 0;
};

constexpr int MAX_ITEMS = PATTERN_PROGRAM;

// Length in bytes of the item at prog[i] (0 for END or a broken program).
int item_length(const uint8_t* prog, int i, int limit) {
  if (i >= limit) return 0;
  switch (prog[i]) {
    case PC_CHAR: return i + 1 < limit ? 2 : 0;
    case PC_BOL: case PC_EOL: case PC_ANY: return 1;
    case PC_SET: case PC_NSET: return (i + 1 < limit && prog[i + 1] >= 1) ? 1 + prog[i + 1] : 0;
    case PC_STAR: case PC_PLUS: {
      int inner = item_length(prog, i + 1, limit);
      if (!inner || i + 1 + inner >= limit || prog[i + 1 + inner] != PC_END) return 0;
      return 1 + inner + 1;
    }
    default: return 0;
  }
}

int decode(const uint8_t* prog, Item* items) {
  int n = 0, i = 0;
  while (i < PATTERN_PROGRAM && prog[i] != PC_END && n < MAX_ITEMS) {
    int len = item_length(prog, i, PATTERN_PROGRAM);
    if (!len) break;
    Item it;
    int at = i;
    if (prog[at] == PC_STAR || prog[at] == PC_PLUS) it.repeat = prog[at++];
    it.code = prog[at];
    if (it.code == PC_CHAR) it.ch = prog[at + 1];
    if (it.code == PC_SET || it.code == PC_NSET) {
      it.members = prog + at + 2;
      it.member_bytes = prog[at + 1] - 1;
    }
    items[n++] = it;
    i += len;
  }
  return n;
}

bool in_set(const Item& it, unsigned char c) {
  for (int k = 0; k < it.member_bytes;) {
    if (it.members[k] == PC_RANGE && k + 2 < it.member_bytes) {
      if (c >= it.members[k + 1] && c <= it.members[k + 2]) return true;
      k += 3;
    } else {
      if (c == it.members[k]) return true;
      k++;
    }
  }
  return false;
}

// Whether the consuming item matches the character at position p of the work
// text (w[0] is the byte 1 before the text, w[1..len] the text).
bool consumes(const Item& it, const unsigned char* w, int len, int p) {
  if (p < 1 || p > len) return false;
  unsigned char c = w[p];
  switch (it.code) {
    case PC_CHAR: return c == it.ch;
    case PC_ANY: return c != '\n';
    case PC_SET: return in_set(it, c);
    case PC_NSET: return !in_set(it, c);
    default: return false;
  }
}

void print_program(const SearchPattern& p) {
  char out[16 + 5 * (PATTERN_PROGRAM + 2)];
  int len = std::snprintf(out, sizeof out, "RegEx: \"");
  auto put = [&](uint8_t b) {
    if (b <= 32)
      len += std::snprintf(out + len, sizeof out - len, "(%d)", b);
    else
      out[len++] = static_cast<char>(b);
  };
  put(p.mode);
  put(p.case_mode);
  for (int i = 0; i < PATTERN_PROGRAM && p.program[i]; i++) put(p.program[i]);
  std::snprintf(out + len, sizeof out - len, "\"\n");
  helper_putf("%s", out);
}

}  // namespace

void pattern_init(SearchPattern& p) { p.options = PO_I; }

int pattern_compile(SearchPattern& p, const char* text) {
  p.mode = PM_PLAIN;
  p.case_mode = PM_CASE;
  std::memset(p.program, 0, sizeof p.program);
  if (!text) return 0;
  // Repetitions of a repetition are refused.
  if (std::strstr(text, "**") || std::strstr(text, "*+") || std::strstr(text, "++") || std::strstr(text, "+*"))
    return 0;
  const char* s = text;
  bool quoted = false;
  if (*s == '"') {
    quoted = true;
    s++;
  }
  size_t end = std::strlen(s);
  if (quoted)
    if (const char* q = std::strchr(s, '"')) end = static_cast<size_t>(q - s);
  std::string body(s, end);

  // Worst case three bytes per character plus a repetition wrapper; whether
  // the result fits the record is decided after the mode is known.
  std::vector<uint8_t> prog(4 * body.size() + 8);
  int n = 0;
  int last = -1;   // start of the last item
  auto room = [&](int bytes) { return n + bytes + 2 <= static_cast<int>(prog.size()); };
  bool has_backslash = false;
  for (size_t i = 0; i < body.size(); i++) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '^' || c == '$' || c == '.') {
      if (!room(1)) return 0;
      last = n;
      prog[n++] = c == '^' ? PC_BOL : c == '$' ? PC_EOL : PC_ANY;
    } else if (c == '\\') {
      has_backslash = true;
      if (!room(2)) return 0;
      last = n;
      prog[n++] = PC_CHAR;
      prog[n++] = i + 1 < body.size() ? static_cast<uint8_t>(body[++i]) : '\\';
    } else if (c == '[') {
      if (!room(2)) return 0;
      last = n;
      size_t j = i + 1;
      uint8_t code = PC_SET;
      if (j < body.size() && body[j] == '^') {
        code = PC_NSET;
        j++;
      }
      prog[n++] = code;
      int count_at = n++;
      int last_member = -1;   // start of the previous member, -1 when none
      bool closed = false;
      while (j < body.size()) {
        unsigned char m = static_cast<unsigned char>(body[j]);
        if (m == ']') {
          closed = true;
          break;
        }
        if (m == '\\') {
          if (j + 1 >= body.size()) return 0;
          has_backslash = true;
          m = static_cast<unsigned char>(body[++j]);
        } else if (m == '-' && last_member >= 0 && prog[last_member] != PC_RANGE && j + 1 < body.size() &&
                   body[j + 1] != ']') {
          unsigned char high = static_cast<unsigned char>(body[++j]);
          if (high == '\\') {
            if (j + 1 >= body.size()) return 0;
            has_backslash = true;
            high = static_cast<unsigned char>(body[++j]);
          }
          if (!room(2)) return 0;
          uint8_t low = prog[last_member];
          prog[last_member] = PC_RANGE;
          prog[last_member + 1] = low;
          prog[last_member + 2] = high;
          n = last_member + 3;
          j++;
          continue;
        }
        if (!room(3)) return 0;
        last_member = n;
        if (m == PC_RANGE) {   // a literal tab would read as a range code
          prog[n++] = PC_RANGE;
          prog[n++] = m;
        }
        prog[n++] = m;
        j++;
      }
      if (!closed) return 0;
      int count = n - count_at;   // 1 + member bytes
      if (count > 255) return 0;
      prog[count_at] = static_cast<uint8_t>(count);
      i = j;
    } else if (c == '*' || c == '+') {
      if (last < 0) return 0;
      uint8_t kind = prog[last];
      if (kind == PC_BOL || kind == PC_EOL || kind == PC_STAR || kind == PC_PLUS) return 0;
      if (!room(2)) return 0;
      std::memmove(prog.data() + last + 1, prog.data() + last, static_cast<size_t>(n - last));
      prog[last] = c == '*' ? PC_STAR : PC_PLUS;
      n++;
      prog[n++] = PC_END;
    } else {
      if (!room(2)) return 0;
      last = n;
      prog[n++] = PC_CHAR;
      prog[n++] = c;
    }
  }
  prog[n++] = PC_END;
  prog[n++] = 0;

  bool regex = has_backslash;
  for (int i = 0; i < n - 1 && !regex; i++)
    if (prog[i] >= 2 && prog[i] <= 13) regex = true;
  // Case folding touches the characters of the items only, never the
  // codes and count bytes.
  if (regex && !(p.options & PO_Q)) {
    if (n > PATTERN_PROGRAM) return 0;   // does not fit the record
    p.mode = PM_REGEX;
    std::memcpy(p.program, prog.data(), static_cast<size_t>(n));
    if (p.options & PO_I) {
      p.case_mode = PM_NOCASE;
      for (int i = 0; i < n - 1;) {
        int len = item_length(p.program, i, n);
        if (!len) break;
        int at = i;
        if (p.program[at] == PC_STAR || p.program[at] == PC_PLUS) at++;
        if (p.program[at] == PC_CHAR) {
          p.program[at + 1] = upper(p.program[at + 1]);
        } else if (p.program[at] == PC_SET || p.program[at] == PC_NSET) {
          int bytes = p.program[at + 1] - 1;
          uint8_t* m = p.program + at + 2;
          for (int k = 0; k < bytes;) {
            if (m[k] == PC_RANGE && k + 2 < bytes) {
              m[k + 1] = upper(m[k + 1]);
              m[k + 2] = upper(m[k + 2]);
              k += 3;
            } else {
              m[k] = upper(m[k]);
              k++;
            }
          }
        }
        i += len;
      }
    }
  } else {
    if (body.size() >= static_cast<size_t>(PATTERN_PROGRAM)) return 0;
    p.mode = PM_PLAIN;
    std::memcpy(p.program, body.data(), body.size());
    p.program[body.size()] = 0;
    if (p.options & PO_I) {
      p.case_mode = PM_NOCASE;
      for (size_t i = 0; i < body.size(); i++) p.program[i] = upper(p.program[i]);
    }
  }
  if (p.options & PO_R) print_program(p);
  return 1;
}

int pattern_match(const SearchPattern& p, const char* text) {
  if (!text) text = "";
  unsigned char w[PATTERN_WORK + 2];
  w[0] = 1;
  int len = 0;
  while (len < PATTERN_WORK && text[len]) {
    unsigned char c = static_cast<unsigned char>(text[len]);
    w[1 + len] = p.case_mode == PM_NOCASE ? upper(c) : c;
    len++;
  }
  w[1 + len] = 0;

  if (p.mode != PM_REGEX)
    return std::strstr(reinterpret_cast<const char*>(w + 1), reinterpret_cast<const char*>(p.program)) ? 1 : 0;

  Item items[MAX_ITEMS];
  int count = decode(p.program, items);
  // reach[q]: some attempt arrives at position q after the items so far.
  // Attempts start at every character and at the end of the text (so that
  // a pattern matching the empty string matches an empty line). Position 0
  // is the guard byte before the text; no item consumes it.
  bool reach[PATTERN_WORK + 2], next[PATTERN_WORK + 2];
  const int last = len + 1;   // position of the end of the text
  for (int q = 0; q <= last; q++) reach[q] = q >= 1;
  for (int k = 0; k < count; k++) {
    const Item& it = items[k];
    bool any = false;
    for (int q = 0; q <= last; q++) {
      bool v = false;
      if (it.repeat == PC_STAR) {
        v = reach[q] || (q > 0 && next[q - 1] && consumes(it, w, len, q - 1));
      } else if (it.repeat == PC_PLUS) {
        v = q > 0 && (reach[q - 1] || next[q - 1]) && consumes(it, w, len, q - 1);
      } else if (it.code == PC_BOL) {
        v = reach[q] && q == 1;
      } else if (it.code == PC_EOL) {
        v = reach[q] && q <= len && w[q] == '\n';
      } else {
        v = q > 0 && reach[q - 1] && consumes(it, w, len, q - 1);
      }
      next[q] = v;
      any = any || v;
    }
    if (!any) return 0;
    std::memcpy(reach, next, sizeof(bool) * static_cast<size_t>(last + 1));
  }
  for (int q = 0; q <= last; q++)
    if (reach[q]) return 1;
  return 0;
}

int pattern_test(SearchPattern& p, const char* text, const char* subject) {
  if (!pattern_compile(p, text)) return 0;
  return pattern_match(p, subject);
}

int grep_file(const char* name, const char* pattern_text, uint32_t options) {
  note_function("grep_file");
  if (!pattern_text || !*pattern_text) return 0;
  SearchPattern p;
  p.options = options;
  if (!pattern_compile(p, pattern_text)) {
    helper_putf("bad regular expression.\n");
    return 0;
  }
  FILE* f = s_fopen(name, "srt");
  if (!f) {
    show_message(Msg::CannotOpen, name);
    return 0;
  }
  char line[PATTERN_WORK];
  int number = 0, selected = 0;
  while (std::fgets(line, sizeof line, f)) {
    number++;
    bool hit = pattern_match(p, line) != 0;
    if (hit != ((options & PO_V) != 0)) {
      selected++;
      if (!(options & PO_C)) {
        if (options & PO_N) helper_putf("%d:", number);
        helper_putf("%s", line);
      }
    }
    if (number % 50 == 0) {
      if (helper_output->interrupted()) break;
    }
  }
  s_fclose(f);
  if ((options & PO_C) && !(options & PO_X)) helper_putf("%d matching lines\n", selected);
  return selected;
}

}  // namespace qb
