// Reorganisation: checks and rebuilds board indexes, rebuilds the check
// list, weeds out messages stored twice under one BID, and runs the
// reorganisations of the BID, user and H-address databases so that records
// written by other tasks while a database is rebuilt are carried over into
// the new files.
#pragma once
#include <cstdint>
#include <string>

namespace qb {

// Process-wide reorganisation mark (0 clear): raised when the purge finds a
// corrupt index, when the check-list numbering finds a board exhausted and
// when a database wants a repair while "purgereorg" is held; cleared at the
// end of every reorganisation. The purge starts a full reorganisation at its
// end when it is set.
extern int reorg_mark;
inline void reorg_mark_raise() { reorg_mark++; }

// Body of the reorganisation task. The parameter is the task name optionally
// followed by the argument ("Reorg", "Reorg b"); only the last word after
// the name counts, one letter or empty:
//   empty B C U I H; B bulletin indexes; C B and the check list; F as empty
//   with every BID re-pointed to its file; X duplicates removed, then as
//   empty; U user indexes; L, P user database without / with deleting old
//   records; I BID database; H H-address database; N check-list numbering.
void reorg(char* parameter);
// Body of the start-up check of the board indexes ("Indexcheck"): every
// bulletin and user board whose index is torn or has fewer lines than
// message files is logged and rebuilt from its message files; working
// files of messages left by an earlier run are removed.
void index_check(char* parameter);

// Starts the reorganisation as a background task with that argument.
void reorg_start(const char* argument);

// Checks one board's index and rebuilds it when needed (BID action of
// add_dirlist: 0 none, 2 every BID re-pointed to its file).
void reorgboard(const char* name, int bidaction);

// REORG X: deletes the later messages stored under a BID already seen in
// an earlier message of the bulletin boards (board table order, then file
// name order). The BIDs seen are kept in a set of the task; the BID
// database is neither read nor changed. Returns the number deleted.
long reorg_remove_duplicates();

// The database reorganisations with writes of other tasks carried over:
// the live record file is held open (so the replaced version stays
// readable) and its content remembered; after the rebuild every record
// that changed or was added meanwhile is written into the new database.
// Each returns the number of records carried over, -1 when the database
// was not replaced.
long reorg_bid_db();
long reorg_user_db(int del);
long reorg_hadr_db();

}  // namespace qb
