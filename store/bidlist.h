// BIDs being received (each task's slots, so that a second offer of the same
// BID is refused while the first transfer runs) and the BIDLIST command.
#pragma once

namespace qb {

void settmpbid(const char* bid, int slot);
void deltmpbid(int slot);
int bidintmp(const char* bid);   // 1 when a task is receiving the BID

// BIDLIST command (arguments after the command word).
void bidlist(char* args);

}  // namespace qb
