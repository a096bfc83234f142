// Word and number readers, compact number encodings and the string hash.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/helpers.h"
#include "core/trace.h"

namespace qb {

namespace {

// Reads words, quoted arguments and numbers out of command text, trims and cuts strings in place,
// and packs numbers into printable characters. The readers take a position in the text and hand
// back the position after what they consumed, so calls can be chained along a line. Many of them
// write terminators or blanks into the caller's buffer, which must therefore be writable. Command
// matching builds on a prefix test against a table, and the encoders report bad input through
// emit_trace but still return a value.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// Letters compare with bit 5 cleared; every other byte must be equal.
bool same_nocase(char a, char b) {
  // Clearing bit 5 is limited to letters, since otherwise pairs such as "[" and "{" would count as
  // equal.
  if (is_letter(a) && is_letter(b)) return (uc(a) & 0xDF) == (uc(b) & 0xDF);
  return a == b;
}

}  // namespace

int count_blanks(const char* text) {
  int n = 0;
  while (text && (text[n] == ' ' || text[n] == ',' || text[n] == '\r')) n++;
  return n;
}

void cut_at(char* text, char ch) {
  if (!text) return;
  if (char* p = std::strchr(text, ch)) *p = 0;
}

void replace_all(char* text, char ch, char replacement) {
  if (!text || !ch) return;
  for (char* p = text; *p; p++)
    if (*p == ch) {
      *p = replacement;
      // A zero replacement ends the string at this point, so nothing is left to scan.
      if (!replacement) return;
    }
}

void strip_crlf(char* text) {
  cut_at(text, '\n');
  cut_at(text, '\r');
}

void trim_end(char* text) {
  if (!text) return;
  // Bytes are compared unsigned, so characters from 128 up are kept rather than taken for negative
  // control codes.
  size_t n = std::strlen(text);
  while (n && uc(text[n - 1]) <= 32) text[--n] = 0;
}

void trim_blanks(char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = 0;
}

char* skip_blanks(char* text) {
  while (text && (*text == ' ' || *text == '\t')) text++;
  return text;
}

// Ends the first word in place and returns the start of the next, or the end of the text. A comma
// separates only when no space follows: "A,B" yields "B", but "A,B C" yields "C".
char* skip(char* text) {
  static char empty[1] = {0};
  if (!text) {
    emit_trace(3, "skip", "NULL pointer");
    // Reached when the trace returns instead of ending the task. The buffer is shared, so it is
    // emptied again in case a caller wrote into it.
    empty[0] = 0;
    return empty;
  }
  while (*text == ' ' || *text == ',') text++;
  char* end = std::strchr(text, ' ');
  if (!end) end = std::strchr(text, ',');
  if (!end) return text + std::strlen(text);
  *end++ = 0;
  while (*end == ' ' || *end == ',') end++;
  return end;
}

// Stores up to n characters plus a terminator, so out needs n + 1 bytes. The rest of a longer word
// stays in the text: with n = 3, "ABCDE F" gives "ABC" and returns "DE F".
char* getword(char* text, char* out, size_t n) {
  while (*text == ' ') text++;
  size_t i = 0;
  while (i < n && uc(*text) > 32) out[i++] = *text++;
  out[i] = 0;
  while (*text == ' ') text++;
  return text;
}

// Unlike getword, this consumes the excess of a long argument without storing it. Unquoted text
// also stops at "@", which is left for the caller: "ABC@DEF" gives "ABC" and returns "@DEF".
// Inside quotes, blanks and "@" are ordinary characters. out needs n + 1 bytes.
char* getarg(char* text, char* out, size_t n) {
  while (*text == ' ') text++;
  size_t i = 0;
  if (*text == '"') {
    text++;
    while (*text && *text != '"' && uc(*text) >= 32) {
      if (i < n) out[i++] = *text;
      text++;
    }
    if (*text == '"') text++;
  } else {
    while (i < n && *text && *text != '@' && uc(*text) >= '!') out[i++] = *text++;
    while (*text && *text != ' ' && *text != '@') text++;
  }
  out[i] = 0;
  while (*text == ' ') text++;
  return text;
}

// Turns separators into terminators, so each recorded offset starts a string of its own. A control
// character ends the text.
int splitwords(char* text, uint8_t* pos) {
  int count = 0;
  bool in_word = false;
  for (size_t i = 0; text[i]; i++) {
    if (uc(text[i]) < 32) {
      text[i] = 0;
      break;
    }
    if (text[i] == ' ' || text[i] == ',') {
      text[i] = 0;
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      // offsets are one byte wide: words starting beyond 255 are not recorded
      if (count < MAX_SPLITWORDS && i <= 255) pos[count++] = static_cast<uint8_t>(i);
    }
  }
  return count;
}

// Without a pair of quotes, text and out stay untouched. Otherwise the quoted part is blanked out
// of the text, quotes included, so later readers do not see it again.
int getquoted(char* text, char* out, size_t n) {
  char* open = std::strchr(text, '"');
  if (!open) return 0;
  char* close = std::strchr(open + 1, '"');
  if (!close) return 0;
  size_t i = 0;
  for (char* p = open + 1; p < close && i < n; p++) out[i++] = upper(*p);
  out[i] = 0;
  for (char* p = open; p <= close; p++) *p = ' ';
  trim_blanks(text);
  return 1;
}

const char* findnocase(const char* text, const char* key) {
  if (!text || !key) return nullptr;
  size_t k = std::strlen(key);
  // The test for k lets an empty key match at the start even when the text is empty.
  for (const char* p = text; *p || k == 0; p++) {
    size_t i = 0;
    while (i < k && p[i] && same_nocase(p[i], key[i])) i++;
    if (i == k) return p;
    if (!*p) break;
  }
  return nullptr;
}

char* findnocase(char* text, const char* key) {
  return const_cast<char*>(findnocase(static_cast<const char*>(text), key));
}

int indexnocase(const char* text, const char* key) {
  const char* p = findnocase(text, key);
  return p ? static_cast<int>(p - text) : -1;
}

// Anything before the first digit is skipped, a minus sign too, so -1 can only mean that no digit
// was found.
long getnumber(char*& text) {
  while (*text && !is_digit(*text)) text++;
  if (!*text) return -1;
  long v = 0;
  while (is_digit(*text)) {
    // Stops growing at twelve significant digits; further digits are consumed but ignored, which
    // prevents overflow.
    if (v < 100000000000L) v = v * 10 + (*text - '0');
    text++;
  }
  while (*text == ' ' || *text == ',') text++;
  return v;
}

// Writes n base-128 digits, highest first, each shifted by 33 to stay clear of blanks and control
// codes. 300 with n = 2 is 2 * 128 + 44, giving codes 35 and 77, "#M". The buffer is overwritten
// by the next call.
const char* dezasc(int64_t value, int n) {
  static char buf[10];
  if (n > 9) {
    emit_trace(2, "dezasc", "too long %d", n);
    n = 9;
  }
  if (n < 0) n = 0;
  // Nine digits hold 63 bits, enough for any non-negative value; the n < 9 test also avoids
  // shifting into the sign bit.
  if (value < 0 || (n < 9 && value >= (int64_t{1} << (7 * n))))
    emit_trace(2, "dezasc", "too short: %lld/%d", static_cast<long long>(value), n);
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = n - 1; i >= 0; i--) {
    buf[i] = static_cast<char>((v & 0x7F) + 33);
    v >>= 7;
  }
  buf[n] = 0;
  return buf;
}

int64_t ascdez(const char* text, int n) {
  // the field may sit inside a longer record: trace only its own characters
  char field[10] = {};
  for (int i = 0; i < 9 && i < n && text[i]; i++) field[i] = text[i];
  if (n > 9) {
    emit_trace(2, "ascdez", "too long %d:%s", n, field);
    n = 9;
  }
  int64_t v = 0;
  for (int i = 0; i < n; i++) {
    // Also catches the terminator, so a text shorter than n yields 0 and is not read past its end.
    if (uc(text[i]) <= 32) {
      emit_trace(2, "ascdez", "range %s", field);
      return 0;
    }
    v = v * 128 + (uc(text[i]) - 33);
  }
  return v;
}

// Sizes above 1 MiB are stored as whole KiB above that mark, losing up to 1023 bytes: 2000000
// becomes 1953 + 1048576 = 1050529 and unpacks to 1999872.
uint32_t size_pack(uint32_t size) { return size > 1048576 ? size / 1024 + 1048576 : size; }

uint32_t size_unpack(uint32_t stored) {
  return stored > 1048576 ? (stored - 1048576) * 1024 : stored;
}

namespace {
// The register after eight steps (polynomial 0xA097, high bit first) from
// each value of its top byte.
struct HashTable {
  uint16_t t[256];
  constexpr HashTable() : t() {
    for (unsigned i = 0; i < 256; i++) {
      unsigned reg = i << 8;
      for (int bit = 0; bit < 8; bit++) reg = (reg & 0x8000) ? ((reg << 1) ^ 0xA097) & 0xFFFF : (reg << 1) & 0xFFFF;
      // Entry 1, for example, reaches the high bit after seven shifts, so the eighth leaves
      // 0xA097.
      t[i] = static_cast<uint16_t>(reg);
    }
  }
};
constexpr HashTable hash_table;
}  // namespace

uint16_t strhash(const char* text) {
  uint16_t reg = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; p++)
    reg = static_cast<uint16_t>((reg << 8) ^ hash_table.t[((reg >> 8) ^ *p) & 0xFF]);
  return reg;
}

// Only the input is upper-cased, so table words must be in capitals. For "LIST", "li x" gives 2,
// while "lix" and "listen" give -1.
int command_word_prefix(const char* w, const char* in) {
  int n = 0;
  while (w[n] && in[n] && w[n] == std::toupper(static_cast<unsigned char>(in[n]))) n++;
  char next = in[n];
  return next == 0 || next == ' ' || next == '=' ? n : -1;
}

const char* past_command_word(const char* in, int n) {
  in += n;
  while (*in == ' ') in++;
  return in;
}

int match_command_word(const char* const* table, const char** line, int minlen) {
  int best = 0, found = 0;
  for (int i = 0; table[i]; i++) {
    // Equal lengths keep the earlier entry, so table order decides between words sharing an
    // abbreviation. An empty input gives length 0 and never matches. The result counts from 1, and
    // the line moves only on a match.
    int n = command_word_prefix(table[i], *line);
    if (n >= minlen && n > best) {
      best = n;
      found = i + 1;
    }
  }
  if (found) *line = past_command_word(*line, best);
  return found;
}

}  // namespace qb
