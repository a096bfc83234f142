/*
 * Keeps one StoreState per task slot and hands out that of the running task, so the store's
 * functions share message and board without passing them along. A state is matched to its task by
 * serial number and wiped when a new task first asks for it. The session queries read the current
 * task's session and answer 0, or an empty channel, without one.
 */
#include "store/storestate.h"

#include <array>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/session.h"
#include "db/users.h"

namespace qb {


namespace {
std::array<StoreState, MAX_TASKS + 1> states;
}

StoreState* store_state_of(int id) {
  if (id < 0 || id >= MAX_TASKS) return nullptr;
  TaskSlot* t = task_table[id];
  if (!t) return nullptr;
  StoreState& s = states[id];
  if (s.owner != t->serial) {
    s = StoreState{};
    s.owner = t->serial;
  }
  return &s;
}

StoreState& store_state() {
  if (current_task >= 0 && current_task < MAX_TASKS && current) {
    StoreState* s = store_state_of(current_task);
    if (s) return *s;
  }
  // The extra element behind the task slots serves code that runs without a task; no owner is
  // compared, so its contents stay from one use to the next.
  return states[MAX_TASKS];
}

SessionContext* store_session() { return current ? current->session : nullptr; }

int store_is_forward() {
  SessionContext* s = store_session();
  return s && s->forward ? 1 : 0;
}

int store_is_box_forward() {
  SessionContext* s = store_session();
  return s && s->forward == 1 ? 1 : 0;
}

int store_is_user_forward() {
  SessionContext* s = store_session();
  return s && s->forward == 2 ? 1 : 0;
}

int store_is_local() {
  SessionContext* s = store_session();
  if (!s) return 0;
  return s->origin == Origin::Console ? 1 : 0;
}

int store_password_login() {
  SessionContext* s = store_session();
  return s && s->password_login ? 1 : 0;
}

int store_upload_password() {
  // As for a forward partner: a password is set when its first character
  // has a code above 1, and only the types 0, 1 and 2 are schemes.
  SessionContext* s = store_session();
  return s && static_cast<unsigned char>(s->user.pw[0]) > 1 && s->user.sfpwtype <= PWTYPE_MD5 ? 1 : 0;
}

int store_is_sysop() {
  SessionContext* s = store_session();
  return s && s->sysop ? 1 : 0;
}

const char* store_login_channel() {
  SessionContext* s = store_session();
  return s ? s->uplink : "";
}

int quota_exceeded() {
  SessionContext* s = store_session();
  if (!s || !params.userquota || s->sysop || s->user.status == USTAT_NOQUOTA) return 0;
  uint64_t used = uint64_t(s->user.sentbytes) + s->bytes_rx + s->bytes_tx;
  // The quota counts in units of 1000 bytes: 5000 allows 5,000,000 bytes, and one more exceeds it.
  // The 64-bit product cannot overflow for a 32-bit quota.
  if (used > uint64_t(params.userquota) * 1000) {
    putf(ms(Msg::QuotaReached), static_cast<int>(params.userquota));
    puts_text(ms(Msg::QuotaTomorrow));
    return 1;
  }
  return 0;
}

}  // namespace qb
