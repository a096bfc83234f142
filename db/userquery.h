// Queries on one user's record by call, for every layer above the user
// database: each upper-cases the call first and gives a neutral value when
// it is not a valid callsign or not in the database.
#pragma once
#include <cstdint>
#include <string>

namespace qb {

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
// A home BBS learned from a received header: stored (as learned, not set by
// the user) unless the user set one himself. address must be a valid box
// address.
void user_learn_home(const char* call, const char* address);
// Follows the NEWCALL chain from call: 1 with the final call in out (7 bytes).
int get_newcall(const char* call, char* out);

}  // namespace qb
