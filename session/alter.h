// User settings: the setting routine ALTER with its 45 keywords, the
// settings display, the home-BBS update (also used by the white pages), the
// NEWCALL chain and small queries other modules make about a user.
#pragma once
#include <cstdint>
#include <string>

#include "db/users.h"

namespace qb {

inline constexpr int ALTER_KEYWORD_COUNT = 45;

// The setting routine. keyword: a fixed keyword or null (then the first word
// of argument is the keyword); call: whose record is changed. Returns 1.
int mbalter(const char* keyword, const char* argument, const char* call);
// The settings display of call (full or the short form).
void show_user_settings(const char* call, int full);
// Edits listing option set kind (0..7) of record u: one letter with "X",
// "+X", "-X", "X-", or the whole set replaced by the letters given.
void edit_option_set(user_t& u, const char* argument, int kind);
// The letters of an option set ("ABC").
std::string option_letters(uint32_t set);
// Home-BBS change of the session's own user; 1 done, 0 a check failed.
int check_mybbs_change(const char* address, int check, int64_t time);
// Stores a home BBS for call from any source (own command, white pages).
void set_mybbs(const char* call, const char* address, int64_t time, const char* bid, const char* setter, int hops,
               const char* name);
// Follows the NEWCALL chain from call: 1 with the final call in out (7 bytes).
int get_newcall(const char* call, char* out);
// NAME, QTH, ZIP case rule: "JOHN" and "john" become "John"; "McDonald" stays.
std::string normalise_case(const char* text);

// Queries on another user's record; neutral values for an invalid or
// unknown call.
int user_readlock(const char* call);
long user_fwddelay(const char* call);          // seconds
std::string user_ufwd(const char* call);       // connect path, "" when none (passive or off)
int64_t user_mybbstime(const char* call);
int user_fbbcheckmode(const char* call);
std::string user_name(const char* call);
// The home BBS ("" when none); own set to 1 when it is this box.
std::string user_mybbs(const char* call, int* own = nullptr);
// Stores name, QTH or ZIP learned from the white pages when none is set.
void user_learn(const char* call, const char* name, const char* qth, const char* zip);

// Services of modules built elsewhere (null: the step is left out).
struct AlterHooks {
  // A white-pages entry for a home-BBS change.
  void (*wp_entry)(const char* call, const char* bid, int64_t time, const char* address, const char* setter,
                   int hops, const char* name, const char* zip, const char* qth) = nullptr;
};
extern AlterHooks alter_hooks;

// For the login (session_hooks.alter_setting and announce_mybbs).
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
