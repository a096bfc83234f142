// Callsign and box-address rules, board name completion, hook plumbing.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/params.h"
#include "core/helpers.h"
#include "core/kernel.h"

namespace qb {

namespace {

// Judges whether a text can be a callsign or a box address, completes shortened board names and
// passes helper output to the installed service. callsign_ok is the central test: it folds the
// text to upper case and applies the amateur rule, the citizens-band shapes or both, as
// params.callformat selects. The address, mail-type and board functions build on its answer, which
// rests on the form of the text alone. The fallback output service discards everything and reports
// no interruption.
class NoHelperOutput : public HelperOutput {
 public:
  void put(const char*) override {}
  void message(Msg, const char*) override {}
  bool interrupted() override { return false; }
};
NoHelperOutput no_helper_output;

}  // namespace

Service<HelperOutput> helper_output("session output", no_helper_output);

// Text beyond 1023 characters is cut before it reaches the output service.
void helper_putf(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  helper_output->put(buf);
}

void show_message(Msg message, const char* arg) { helper_output->message(message, arg); }

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

// An empty prefix fits every text; a text shorter than the prefix fails.
bool prefix_nocase(const char* text, const char* prefix) {
  for (; *prefix; text++, prefix++)
    if (!*text || upper(*text) != upper(*prefix)) return false;
  return true;
}

// Shapes of the citizens-band rule: L letter, D digit, other characters literal.
const char* const cb_shapes[] = {"LLLDDD", "LLDDDD", "LLLLDD", "LLLLLD", "LLDDLL", "LLLDDL", "LLLLDL", "LLLDLL",
                                 "LLDLLL", "LLLDL",  "LLDLL",  "LLDDL",  "DDLLDD", "SFDD",   "LLLLD"};

// The text must already be upper case, because literals such as the S and F of "SFDD" are compared
// exactly. A text that ends before the shape does fails.
bool shape_fits(const char* text, const char* shape) {
  for (size_t i = 0; shape[i]; i++) {
    char c = text[i];
    if (!c) return false;
    if (shape[i] == 'L') {
      if (!is_letter(c)) return false;
    } else if (shape[i] == 'D') {
      if (!is_digit(c)) return false;
    } else if (c != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Expects upper case. In the general form the first three characters are letters or digits, the
// rest are letters, and one or two digits occur in all: "AB1CD" and "4X1AB" pass, "1ABC" and
// "12AB" do not.
int callsign_amateur(const char* t) {
  int n = static_cast<int>(std::strlen(t));
  if (n < 1 || n > 6) return 0;
  int d = 0;
  for (int i = 0; i < n; i++) d += is_digit(t[i]);
  if (d == 1 && is_digit(t[0])) return 0;
  if (d == 2 && is_digit(t[0]) && is_digit(t[1])) return 0;
  // A form such as "AO12" needs its own test, as the digit in fourth place would fail the next
  // one.
  if (n == 4 && t[1] == 'O' && is_letter(t[0]) && is_digit(t[2]) && is_digit(t[3])) return 1;
  if (n < 4 || !is_letter(t[3])) return 0;
  for (int i = 4; i < n; i++)
    if (!is_letter(t[i])) return 0;
  for (int i = 0; i < 3; i++)
    if (!is_alnum(t[i])) return 0;
  return d == 1 || d == 2;
}

int callsign_cb(const char* t) {
  if (std::strlen(t) > 6) return 0;
  for (const char* shape : cb_shapes)
    if (shape_fits(t, shape)) return 1;
  return 0;
}

// upper_out needs room for 7 bytes and is written only on success. It may be the same buffer as
// text, because the result is built in u first.
int callsign_ok(const char* text, char* upper_out) {
  if (!text) return 0;
  size_t n = std::strlen(text);
  if (n == 0 || n > 6) return 0;
  char u[7];
  for (size_t i = 0; i < n; i++) {
    if (!is_alnum(text[i])) return 0;   // a callsign becomes a directory and file name
    u[i] = upper(text[i]);
  }
  u[n] = 0;
  int ok;
  // Calls starting with 3DA pass under every callformat; "3DA0XY" would fail the amateur rule
  // because its fourth character is a digit.
  if (std::strncmp(u, "3DA", 3) == 0)
    ok = 1;
  else if (params.callformat == 1)
    ok = callsign_cb(u);
  else if (params.callformat == 2)
    ok = callsign_cb(u) || callsign_amateur(u);
  else
    ok = callsign_amateur(u);
  if (ok && upper_out) std::memcpy(upper_out, u, n + 1);
  return ok;
}

// Returns 0 for an unusable address, 1 when the part before the first dot is a callsign and 2 for
// another name of at most six characters.
int boxaddress_ok(const char* text) {
  if (!text) return 0;
  size_t n = std::strlen(text);
  if (n < 2 || n > 39) return 0;
  char copy[40];
  for (size_t i = 0; i <= n; i++) copy[i] = upper(text[i]);
  if (char* dot = std::strchr(copy, '.')) *dot = 0;
  char own[sizeof params.boxcall + 1];
  std::snprintf(own, sizeof own, "%.*s", static_cast<int>(sizeof params.boxcall), params.boxcall);
  for (char* p = own; *p; p++) *p = upper(*p);
  // Only the box's own call may carry a longer suffix: with own call AB1CD, "AB1CD-8" is cut to
  // "AB1CD" and gives 1, while "AB2CD-8" keeps seven characters and gives 0. The own[0] test is
  // needed because strstr finds an empty string in any text.
  if (own[0] && std::strstr(copy, own))
    if (char* dash = std::strchr(copy, '-')) *dash = 0;
  if (std::strlen(copy) > 6) return 0;
  return callsign_ok(copy) ? 1 : 2;
}

// Returns at most 9 characters from a static buffer that the next call overwrites; a null address
// gives an empty text.
const char* callpart(const char* address) {
  static char buf[10];
  size_t i = 0;
  if (address)
    for (; i < 9 && address[i] && address[i] != '.'; i++) buf[i] = address[i];
  buf[i] = 0;
  return buf;
}

// Returns 2 for a missing address, 1 for this box and 0 for another one. A suffix such as "-8" is
// not removed, so it makes the address differ.
int is_ownbox(const char* address) {
  if (!address || !*address) return 2;
  char own[sizeof params.boxcall + 1];
  std::snprintf(own, sizeof own, "%.*s", static_cast<int>(sizeof params.boxcall), params.boxcall);
  return equal_nocase(callpart(address), own) ? 1 : 0;
}

char mailtype_for(const char* address) { return callsign_ok(address) ? 'P' : 'B'; }

// With GENERAL as the only fit, "GEN" is expanded; if GENIUS exists too, the user gets a message
// and name is emptied. An exact match leaves name alone even when longer boards fit. board_name
// must return null after the last board, and its pointers must stay valid across later calls,
// since found is used after the scan.
void board_complete(char* name, size_t size, const char* (*board_name)(int index)) {
  if (!name || size == 0) return;
  size_t n = std::strlen(name);
  if (n <= 1 || callsign_ok(name)) return;
  const char* found = nullptr;
  int candidates = 0;
  for (int i = 0;; i++) {
    const char* own = board_name(i);
    if (!own) break;
    if (equal_nocase(own, name)) return;
    if (std::strlen(own) > n && prefix_nocase(own, name)) {
      if (!candidates) found = own;
      candidates++;
    }
  }
  if (candidates == 1) {
    std::snprintf(name, size, "%s", found);
  } else if (candidates > 1) {
    show_message(Msg::BoardNotUnique, nullptr);
    name[0] = 0;
  }
}

}  // namespace qb
