// Search patterns: a small regular-expression language compiled to a byte
// program, a matcher with bounded work, and a grep-like file search.
//
// Pattern syntax: ^ line start, $ before a line feed, . any character but a
// line feed, [..] and [^..] sets with ranges a-z, x* and x+ repetitions of
// one item, \c a literal c. A pattern without special characters is a plain
// substring search; a pattern beginning with a double quote ends at the next
// one. "**", "*+", "+*" and "++" make a pattern invalid.
#pragma once
#include <cstdint>

namespace qb {

inline constexpr uint8_t PM_REGEX = 10;
inline constexpr uint8_t PM_PLAIN = 11;
inline constexpr uint8_t PM_CASE = 12;      // case-sensitive
inline constexpr uint8_t PM_NOCASE = 13;    // case-insensitive
inline constexpr int PATTERN_PROGRAM = 198;
inline constexpr int PATTERN_WORK = 258;    // longest text a match looks at

// Codes of the byte program.
enum PatternCode : uint8_t {
  PC_CHAR = 1, PC_BOL = 2, PC_EOL = 3, PC_ANY = 4, PC_SET = 5, PC_NSET = 6,
  PC_STAR = 7, PC_PLUS = 8, PC_RANGE = 9, PC_END = 14
};

struct SearchPattern {
  uint8_t mode = PM_PLAIN;
  uint8_t case_mode = PM_CASE;
  uint8_t program[PATTERN_PROGRAM] = {};
  uint32_t options = 1u << ('I' - 'A');
};

// Option letters of a pattern (bit n = letter "A" + n).
inline constexpr uint32_t PO_C = 1u << 2;    // file search: count only
inline constexpr uint32_t PO_I = 1u << 8;    // ignore case
inline constexpr uint32_t PO_N = 1u << 13;   // file search: line numbers
inline constexpr uint32_t PO_Q = 1u << 16;   // always a plain substring search
inline constexpr uint32_t PO_R = 1u << 17;   // print the compiled pattern
inline constexpr uint32_t PO_V = 1u << 21;   // file search: select non-matching lines
inline constexpr uint32_t PO_X = 1u << 23;   // file search with C: no count line

void pattern_init(SearchPattern& p);
int pattern_compile(SearchPattern& p, const char* text);   // 1 valid, 0 invalid
int pattern_match(const SearchPattern& p, const char* text);   // 1 when text contains a match
int pattern_test(SearchPattern& p, const char* text, const char* subject);
// Lines of a file selected by the pattern, printed through the session output.
int grep_file(const char* name, const char* pattern_text, uint32_t options);

}  // namespace qb
