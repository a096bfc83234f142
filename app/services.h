// The services lower layers ask of the modules above them, as the program
// installs them. Each install function puts the program's implementation in
// place (tests of several modules together call them too).
#pragma once

namespace qb {

// The store's notices, generated mail, imports, tell/ping answers and AutoBIN sends.
void install_store_services();
// The kernel's channel release, logout of a killed session and user names.
void install_task_services();
// The sysop's link-layer commands and the file transfers of the sessions.
void install_session_services();

}  // namespace qb
