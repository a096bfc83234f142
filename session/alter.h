// User settings: the setting routine ALTER with its 45 keywords, the
// settings display and the home-BBS update (also used by the white pages).
// The queries on other users' records are in db/userquery.h.
#pragma once
#include <cstdint>
#include <string>

#include "db/userquery.h"
#include "db/users.h"

namespace qb {

inline constexpr int ALTER_KEYWORD_COUNT = 45;

// The setting routine. keyword: a fixed keyword or null (then the first word
// of argument is the keyword); call: whose record is changed. What it did
// or refused is told to the session.
void mbalter(const char* keyword, const char* argument, const char* call);
// The settings display of call (full or the short form).
void show_user_settings(const char* call, int full);
// Edits listing option set kind (0..7) of record u: one letter with "X",
// "+X", "-X", "X-", or the whole set replaced by the letters given.
void edit_option_set(user_t& u, const char* argument, int kind);
// The letters of an option set ("ABC").
std::string option_letters(uint32_t set);
// Home-BBS change of the session's own user; true when the record holds the
// new home BBS, false when a check failed or it was not stored.
[[nodiscard]] bool check_mybbs_change(const char* address, int check, int64_t time);
// Stores a home BBS for call from any source (own command, white pages).
// true when the record now holds it; false when it was refused (bad call,
// address or BID, no record, not newer than the stored one, kept for a
// protected user) or could not be written (traced). The white pages only
// learn from it, so they need not look.
bool set_mybbs(const char* call, const char* address, int64_t time, const char* bid, const char* setter, int hops,
               const char* name);
// NAME, QTH, ZIP case rule: "JOHN" and "john" become "John"; "McDonald" stays.
std::string normalise_case(const char* text);

// For the login: a setting by keyword (with_sysop grants sysop rights for
// that one step) and the home box announced again.
void alter_setting(const char* key, const char* value, int with_sysop);
void announce_mybbs();

// Commands called by the command interpreter; each works on the current
// session (current->session).
void cmd_alter(char* args);     // ALTER [keyword [value]] | ALTER <call>
void cmd_mybbs(char* args);     // MYBBS and NH
void cmd_name(char* args);      // NAME
void cmd_quota(char* args);     // QUOTA
void cmd_setuser(char* args);   // sysop: SETUSER <call> <keyword> <value>

}  // namespace qb
