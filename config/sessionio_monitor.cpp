// MONITOR: one task watches the output and input of another through a ring
// that the watched task's input and output routines fill.
#include <cstring>

#include "config/sessionio.h"
#include "core/memory.h"
#include "core/session.h"

namespace qb {

namespace {

constexpr uint32_t letter(char c) { return 1u << (c - 'A'); }

// Whether the monitor's letters suppress this character.
bool suppressed(const MonitorBuffer* m, const TaskSlot* t, bool input) {
  if (m->mode & letter(input ? 'I' : 'O')) return true;
  if (!t->session) return false;
  int code = t->session->activity_code;
  if ((m->mode & letter('R')) && (code == 3 || code == 7 || code == 14)) return true;
  if ((m->mode & letter('S')) && (code == 5 || code == 10 || code == 13)) return true;
  if ((m->mode & letter('D')) && code == 16) return true;
  return false;
}

bool ring_full(const MonitorBuffer* m) {
  return (m->head + 1) % static_cast<int>(m->ring.size()) == m->tail;
}

}  // namespace

void monitor_copy(TaskSlot* t, char c, bool input) {
  MonitorBuffer* m = t ? t->monitor : nullptr;
  if (!m || m->overflow || suppressed(m, t, input)) return;
  int tries = 0;
  while (ring_full(m)) {
    if (++tries > 20 || in_nowait_context()) {
      m->overflow = 1;   // the watcher stops
      return;
    }
    sleep_ms(282);
    m = t->monitor;   // the watcher may have gone meanwhile
    if (!m) return;
  }
  monitor_put_char(m, c);
}

int monitor(int id, uint32_t mode) {
  note_function("monitor");
  if (id < 0 || id >= MAX_TASKS || !task_table[id] || id == current_task || !current) {
    putf("monitor: invalid task-id.\n");
    return 0;
  }
  TaskSlot* target = task_table[id];
  if (target->monitor) {
    putf("monitor: task monitor busy.\n");
    return 0;
  }
  MonitorBuffer* m = t_new<MonitorBuffer>("monb");
  if (!m) return 0;
  m->watcher = current_task;
  m->mode = mode;
  target->monitor = m;
  putf("monitor: task %d (%s):\n", id, target->name);
  // A live view does not stop at page ends.
  SessionContext* s = current->session;
  uint8_t was_continuous = s ? s->continuous : 0;
  if (s) s->continuous = 1;
  char last = '\n';
  bool died = false;
  try {
    for (;;) {
      if (task_table[id] != target) {
        died = true;
        break;
      }
      if (input_waiting()) break;
      while (m->tail != m->head) {
        last = m->ring[m->tail];
        m->tail = (m->tail + 1) % static_cast<int>(m->ring.size());
        put_char(static_cast<unsigned char>(last));
      }
      if (m->overflow) {
        putf("\nmonitor: data discarded due to buffer congestion.");
        last = 0;
        break;
      }
      sleep_ms(274);
    }
  } catch (...) {
    // Killed while watching: the target must not keep a pointer into a
    // buffer the kernel frees with this task.
    if (task_table[id] == target && target->monitor == m) target->monitor = nullptr;
    throw;
  }
  if (s) s->continuous = was_continuous;
  if (last != '\n') put_char('\n');
  if (died || task_table[id] != target) putf("monitor: server task died.\n");
  else if (target->monitor == m) target->monitor = nullptr;
  t_delete(m);
  return 1;
}

}  // namespace qb
