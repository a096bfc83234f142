// The start-up order of the box and the services the core asks of the
// modules above it. Each step is a plain function here so that the order of
// start-up is in one place.
#pragma once

namespace qb {

void startup_install_data();      // copy the installation data into a new home
void startup_open_hadr_db();      // H-address database
void startup_create_logind();     // the link daemon
void startup_open_user_db();      // user database
void startup_read_parameters();   // "init.qxf"
void startup_open_bid_db();       // BID database
void startup_read_forward_file(); // "fwd.qxf"
void startup_create_crond();      // the cron task
void startup_load_board_tree();   // "bulletin.qxf"
void startup_load_conversion();   // board name conversion table
void startup_load_runutils();     // external-program table

// The reorganisation task that rebuilds the check numbers (argument "n").
void startup_rebuild_check_numbers();

// Import file of the box's own call (".imp").
void startup_queue_import(const char* path);

// Installs the core's box services (the steps above, in their order).
void install_box_services();

}  // namespace qb
