// Check list: "check.qxf", the time-ordered 128-byte index lines of every
// bulletin of the box, and "checknum.qxf", the number of each line in its
// board. CHECK and CHECKCOUNT read it from its end; the rebuild merges the
// board indexes; the numbering resolves board names through a hash table.
// Every rewrite goes to a new file that is flushed and renamed into place.
#pragma once
#include <cstdint>
#include <string>

#include "core/session.h"
#include "store/index.h"

namespace qb {

inline constexpr const char* CHECK_FILE = "check.qxf";
inline constexpr const char* CHECKNUM_FILE = "checknum.qxf";
inline constexpr const char* CHECKNUM_TMP = "checknum.$$$";

// The CHECK command's list (pattern "" for none; since 0 for all).
void mbcheck(const char* pattern, int64_t since);
long checkcount();
// "%s %d" (board, number) of entry k, or "0".
std::string checklinetoboard(long k);
void makecheck();
int checkmerge(const char* index1, const char* index2, const char* output);
void number_checklist(const char* logname);
void purgecheck();
// Marks the lines of one board deleted (offset 7 blank); the board name is
// compared exactly (TECH is not TECH2). Returns the number of lines marked.
long checklist_drop_board(const char* board);

// One check line in the normal form and in the FBB form ("" when not shown).
std::string checkline_text(long entry, unsigned number, const IndexLine& line, uint32_t opts, int dirformat);
std::string checkline_fbb(long fbbnumber, const IndexLine& line);
std::string check_heading(uint32_t opts, bool fbb);


void cmd_check(SessionContext& s, char* args);
void cmd_checkcount(SessionContext& s, char* args);

}  // namespace qb
