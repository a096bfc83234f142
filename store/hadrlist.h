// Commands on the box address database: the route to an address (PATH), an
// address's record, the search, the sysop's edit and the forward check.
#pragma once
#include <cstdint>

namespace qb {

void showpath(char* text, int mode);
void show_hadr(const char* address);
void browse_hadr(char* text);
void edit_hadr(uint32_t options, char* text);
void fwdcheck(char* text);

}  // namespace qb
