// Board tree: the table of bulletin boards below the info path, its file
// "bulletin.qxf", selecting a board as a session's current board, creating,
// moving and removing boards, and the STATUS LIMITS report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qb {

inline constexpr int MAX_BOARDS = 800;
inline constexpr const char* BOARD_FILE = "bulletin.qxf";

struct BoardEntry {
  char path[18] = {};        // upper case, "MAIN" or "MAIN/SUB"
  uint8_t name_offset = 0;   // start of the own name in path
  uint16_t minlife = 1;
  uint16_t lifetime = 999;
  int32_t newest = 0;        // newest message time; 0 unknown, -1 no index
  const char* own() const { return path + name_offset; }
};

// The table (sorted by path in byte order).
std::vector<BoardEntry>& board_table();
int board_count();

void readtree(const char* infopath);
int mbtreeload();
[[nodiscard]] bool mbtreesave();   // true saved; false failed (the old file stays)
void scantree(const char* parent, const char* infopath);
void intree(const char* entry, const char* parent, const char* directory);

// Row index + 1 of a bulletin board, 0 none, -1 callsign without directory,
// -2 callsign with directory. Fills the current-board fields of the task.
int selectboard(const char* name, int single_letters);
// Completes a board name to the one board of the table that begins with it
// (core's board_complete over the own names).
void board_complete(char* name, size_t size);
// Row of a board by its own name (-1 none); no session state is touched.
int board_find(const char* own_name);

// 0 created, 1 main board not found, 2 table full, 3 name exists,
// 4 invalid name, 5 created but "bulletin.qxf" could not be saved.
int mkboard(const char* mainboard, const char* name, int skip_check);
// 0 moved, 1 new main board not found, 2 table full, 4 old board not found
// or new name invalid, 5 moved but not saved, 6 the new directory cannot be
// made (nothing moved, the board stays where it was).
int mvboard(const char* oldmain, const char* name, const char* newmain);
// 0 removed, 1 not found, 2 not empty, 5 removed but not saved.
int rmboard(const char* path);

// Directory of a board path ("TECH" or "RADIO/TECH"): info path + "/" + path, lower case.
std::string board_dir(const char* path);
// Full path of a "BOARD/FILENAM" text of the BID database ("" when the board is unknown).
std::string board_file_path(const char* boardfile);

// Sysop commands (arguments after the command word).
void cmd_mkboard(char* args);
void cmd_rmboard(char* args);
void cmd_mvboard(char* args);
void cmd_lifetime(char* args);

// STATUS LIMITS. Counts owned by other modules come through hooks (null: 0).
void showlimits();

// Test support: empties the table.
void board_reset();

}  // namespace qb
