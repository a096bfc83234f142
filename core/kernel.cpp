// The cooperative task kernel: task table, run queue, main loop, waits,
// creation and killing.
#include "core/kernel.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <vector>

#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/memory.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "platform/context.h"

namespace qb {

// Platform half of a task. create_requested allocates it together with the fiber; dealloctask
// destroys the fiber first and then this record, once the victim's stack has been unwound.
struct TaskContext {
  Fiber* fiber = nullptr;
  Fiber* return_to = nullptr;   // where an unwound task continues: its killer
  uint32_t wake_tick = 0;       // full-width wake tick of a sleep
  bool finished = false;        // the task function has been left for good
  TaskFunction function = nullptr;
  char* parameter = nullptr;    // owned by the task ("parm")
};

namespace {

// Without a desktop: no screen, no keyboard, no windows.
class NoDesktop : public KernelDesktop {
 public:
  bool refresh_windows(bool) override { return false; }
  int read_key() override { return -1; }
  bool desktop_key(uint16_t) override { return false; }
  int active_window_task() override { return 0; }
  Window* create_window(int, int) override { return nullptr; }
  void close_window(Window*) override {}
  void window_put(int) override {}
  void window_flush() override {}
  void window_input_line(char* out, int, int) override { out[0] = 0; }
};
NoDesktop no_desktop;

// Without the modules above: a channel and a session end with the task alone.
class NoTaskServices : public TaskServices {
 public:
  void release_channel(int) override {}
  void session_ended(SessionContext*, int) override {}
  std::string user_name(const char*) override { return ""; }
};
NoTaskServices no_task_services;

}  // namespace

Service<KernelDesktop> kernel_desktop("desktop", no_desktop);
Service<TaskServices> task_services("task services", no_task_services);
std::array<TaskSlot*, MAX_TASKS> task_table{};
int current_task = NO_TASK;
TaskSlot* current = nullptr;
std::atomic<char> activity{'D'};
// Incremented before use, so the first task gets serial 1 and 0 stays free to mean that no task
// has been given one yet.
uint64_t task_serials = 0;   // the last serial number given to a task
int kernel_step = 0;
int max_stack_depth = 0;
const int NO_SELFKILL = -1;
int pending_selfkill = NO_SELFKILL;

namespace {

// Front (index 0) holds the task that waited last; the back the one that has
// waited longest.
std::vector<int> run_queue;

// One task to be created. The parameter is held as a string of its own, so the creator's text may
// go away before the task starts. tmpl and result are plain pointers, so what they point to must
// outlive the request.
struct TaskRequest {
  int flags = 0;
  int channel = 0;
  TaskFunction function = nullptr;
  std::string parameter;
  bool has_parameter = false;
  const TaskSlot* tmpl = nullptr;
  int* result = nullptr;
};
std::deque<TaskRequest> requests;
// Hands the request from create_requested to start_newprocess across the fiber switch. It points
// to a local of create_requested, which stays valid until the new task first switches back to the
// main loop.
TaskRequest* starting_request = nullptr;

std::deque<std::function<void()>> deferred_jobs;
// NO_TASK allows maintask to ask for a runner, MAX_TASKS means one has been asked for, and a table
// index is the runner itself.
int deferred_task = NO_TASK;

struct Watched {
  int fd;
  short events;
  std::function<void(short)> on_ready;
};
std::vector<Watched> watched;

uint32_t refresh_full_tick = 0, refresh_partial_tick = 0;
uint32_t last_fd_poll = 0;   // tick of the last look at the watched descriptors
bool full_redraw_pending = false;

// Slots keep ticks in 16 bits, which wrap after 65536 ticks, about one hour. Differences must
// therefore be cut back to 16 bits before they are compared or added up.
uint16_t low16(uint32_t t) { return static_cast<uint16_t>(t); }

bool unwinding(const TaskSlot* t) { return t && t->kill_mark; }

// Together with the scan from the back in maintask this gives round robin: a task that has just
// waited gets its turn after the runnable tasks queued before it.
void enqueue_front(int id) { run_queue.insert(run_queue.begin(), id); }

// Switch from the running task back to the kernel's main loop, then check
// on return whether the task was killed meanwhile.
void switch_to_kernel() {
  // The caller must have set the wait state and queued the task before coming here, or the main
  // loop could not find it again. The slot is kept in a local because the globals are cleared
  // before the switch and are needed for other tasks meanwhile.
  TaskSlot* me = current;
  current_task = NO_TASK;
  current = nullptr;
  fiber_switch(me->context->fiber, fiber_main());
  // Resumed: the kernel (or a killer) set current to us.
  if (me->kill_mark && std::uncaught_exceptions() == 0) throw TaskKilled{};
}

// Cuts the text to cap - 1 bytes and always terminates it, so a 16-byte name keeps at most 15
// characters. cap must be at least 1.
void copy_cut(char* dst, size_t cap, const char* src) {
  size_t n = std::strlen(src);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

int stack_used(const TaskSlot* t) {
  if (!t->context || !t->context->fiber) return 0;
  return static_cast<int>(fiber_stack_used(t->context->fiber));
}

void task_entry();

// Runs on the new task's own stack with current already pointing to its slot. It completes the
// slot from the request and calls the task function; a function that simply returns ends in
// kill_self, so both ways of ending go through the same release.
void start_newprocess() {
  TaskSlot* me = current;
  TaskRequest* req = starting_request;
  starting_request = nullptr;
  note_function("start_newprocess");
  char* param = nullptr;
  if (req->has_parameter) {
    param = static_cast<char*>(t_malloc(req->parameter.size() + 1, "parm"));
    if (param) std::memcpy(param, req->parameter.c_str(), req->parameter.size() + 1);
  }
  me->context->parameter = param;
  me->tick = low16(tick_count());
  me->flags = static_cast<uint16_t>(req->flags);
  if (req->channel > 0) {
    me->channel = static_cast<uint16_t>(req->channel);
    me->input_device = me->output_device = DEV_LINK;
  } else {
    me->channel = 0;
    me->input_device = me->output_device = DEV_NONE;
  }
  me->created = utcnow();
  me->serial = ++task_serials;
  me->window = nullptr;
  me->session = nullptr;
  copy_cut(me->name, sizeof me->name, param ? param : "");
  // Comes after the channel setup on purpose: a task asked for with both a channel and a window
  // talks to the window, while its channel number stays set.
  if (req->flags & TF_WINDOW) {
    me->window = kernel_desktop->create_window(me->id, req->flags);
    me->input_device = me->output_device = DEV_WINDOW;
  }
  if (req->flags & TF_SESSION) {
    // The cast holds because create_requested builds a SessionContext in the block under this same
    // flag.
    SessionContext* s = static_cast<SessionContext*>(me);
    me->session = s;
    s->activity_code = 0;
  }
  TaskFunction fn = req->function;
  fn(param);
  kill_self();
}

// Lowest frame of every task. TaskKilled is caught here after the destructors of all frames above
// have run. Control then goes to the fiber named in return_to, which kill_waiting set to its own,
// so the killer continues right after its switch.
void task_entry() {
  fiber_started();
  TaskSlot* me = current;
  try {
    start_newprocess();
  } catch (TaskKilled&) {
    // Unwound after a kill; the killer releases the rest.
  }
  me->context->finished = true;
  Fiber* back = me->context->return_to ? me->context->return_to : fiber_main();
  fiber_switch(me->context->fiber, back, true);
  // Never resumed.
  std::abort();
}

// Builds and starts a requested task (main-loop step 1).
void create_requested() {
  TaskRequest req = std::move(requests.front());
  requests.pop_front();
  int id = -1;
  for (int i = 0; i < MAX_TASKS; i++)
    if (!task_table[i]) { id = i; break; }
  if (id < 0) {
    emit_trace(2, "maintask", "tasks full");
    if (req.result) *req.result = 0;
    return;
  }
  bool session = req.flags & TF_SESSION;
  size_t size = session ? sizeof(SessionContext) : sizeof(TaskSlot);
  // The record is built in this block by placement new. Its destructor therefore has to be called
  // by hand, and the block is released separately.
  void* block = t_malloc(size, "*tsk");
  if (!block) {
    if (req.result) *req.result = 0;
    return;
  }
  TaskSlot* t;
  if (session) {
    const SessionContext* tmpl = nullptr;
    // The session is copied only when TF_COPY is set and the template has a session; otherwise the
    // new one starts from its defaults. A copy also takes over pointers, which is why the owned
    // ones are cleared below.
    if (req.tmpl && (req.flags & TF_COPY) && req.tmpl->session) tmpl = req.tmpl->session;
    SessionContext* s = tmpl ? new (block) SessionContext(*tmpl) : new (block) SessionContext();
    // Queues, files and link framing belong to the creator alone.
    s->conv_head = nullptr;
    s->input_file = s->output_file = nullptr;
    s->saved_input_device = s->saved_output_device = DEV_NONE;
    s->frame_count = 0;
    s->output_pending = 0;
    t = s;
  } else {
    t = new (block) TaskSlot();
  }
  // Reset what must never be inherited from a template.
  t->channel = 0;
  t->input_device = t->output_device = DEV_NONE;
  t->monitor = nullptr;
  t->window = nullptr;
  t->session = nullptr;
  t->kill_mark = false;
  t->key_head = t->key_tail = 0;
  t->state = TS_NONE;
  t->kill_time = t->warn_time = 0;
  t->warned = 0;
  t->cpu_ticks = 0;
  t->record_block = block;
  t->id = static_cast<uint16_t>(id);
  t->context = new TaskContext;
  t->context->fiber = fiber_create(TASK_STACK_SIZE, task_entry);
  // The slot is not in task_table yet, so undoing context, record and block is enough; no other
  // task can have seen it.
  if (!t->context->fiber) {
    emit_trace(2, "maintask", "no stack for task");
    delete t->context;
    t->context = nullptr;
    t->~TaskSlot();
    t_free(block);
    if (req.result) *req.result = 0;
    return;
  }
  // The block was allocated in the kernel's context, so it is assigned to the new task here to be
  // covered by the t_allfree for that id.
  t_settaskid(block, id);
  task_table[id] = t;
  if (req.result) *req.result = id;
  activity = 'N';
  // The request is moved into a local that lives across the switch below. The new task runs at
  // once, without passing through the run queue, and this function goes on at the task's first
  // wait.
  TaskRequest local = std::move(req);
  starting_request = &local;
  current_task = id;
  current = t;
  fiber_switch(fiber_main(), t->context->fiber);
  current_task = NO_TASK;
  current = nullptr;
}

// Release of everything a task owns, in order. Runs on the killer's stack
// after the victim's stack has been unwound.
void dealloctask(int id, int cause) {
  // current is pointed at the victim so that the cleanup calls act on it. Its kill mark is still
  // set, so in_nowait_context is true and yield_wait or sleep_ms called from the cleanup returns
  // at once. The killer's values are put back at the end.
  TaskSlot* saved = current;
  int saved_id = current_task;
  TaskSlot* victim = task_table[id];
  current_task = NO_TASK;
  current = victim;   // cleanup below acts on the victim
  // Must be measured before the fiber is destroyed further down, as the depth is read from the
  // stack itself.
  int depth = stack_used(victim);
  if (depth > max_stack_depth) max_stack_depth = depth;
  copy_cut(victim->last_function, sizeof victim->last_function, "dealloctask");
  if (victim->window) kernel_desktop->close_window(victim->window);
  victim->window = nullptr;
  if (victim->channel) task_services->release_channel(victim->channel);
  // A TF_COPY task shares the identity of its creator's session, so its end must not log that
  // session out. The reason passed on is one above the cause: cause 0 arrives as 1, cause 1 as 2.
  if (victim->session && !(victim->flags & TF_COPY)) task_services->session_ended(victim->session, cause + 1);
  victim->channel = 0;
  victim->state = TS_NONE;
  s_release_task(id);
  // Queued talk lines of a session belong to the victim; t_allfree frees them.
  if (victim->session) victim->session->conv_head = nullptr;
  // The record's own block is announced before t_allfree because the lines below still read and
  // destroy the victim through it.
  t_set_killed_record(victim->record_block);
  t_allfree(id);
  task_table[id] = nullptr;
  // Other tasks must stop writing into a ring whose watcher is gone.
  for (TaskSlot* t : task_table)
    if (t && t->monitor && t->monitor->watcher == id) t->monitor = nullptr;
  if (victim->monitor) victim->monitor = nullptr;
  // The stack and context can go now: nothing runs on them any more.
  if (victim->context) {
    fiber_destroy(victim->context->fiber);
    delete victim->context;
    victim->context = nullptr;
  }
  victim->~TaskSlot();
  current = saved;
  current_task = saved_id;
}

// Resumes a waiting victim once with its kill mark so that its stack unwinds,
// then releases what it owned.
void kill_waiting(int id, int cause) {
  // The victim is suspended inside switch_to_kernel. Woken with kill_mark set, it throws
  // TaskKilled there, unwinds to task_entry and switches back to the fiber stored in return_to.
  // Mark and return address must both be set before the switch. The killer may be a task or the
  // main loop itself.
  TaskSlot* victim = task_table[id];
  if (victim->context && victim->context->fiber && !victim->context->finished) {
    TaskSlot* killer = current;
    int killer_id = current_task;
    Fiber* from = killer ? killer->context->fiber : fiber_main();
    victim->kill_mark = true;
    victim->context->return_to = from;
    current = victim;
    current_task = id;
    fiber_switch(from, victim->context->fiber);
    current = killer;
    current_task = killer_id;
  }
  dealloctask(id, cause);
}

// Each job is taken off the queue before it runs, so a job may post further ones, and the loop
// picks them up. The yield between jobs lets other tasks in. Resetting deferred_task at the end
// permits maintask to request a new runner for later jobs.
void deferred_runner(char*) {
  while (!deferred_jobs.empty()) {
    auto job = std::move(deferred_jobs.front());
    deferred_jobs.pop_front();
    job();
    yield_wait(2);
  }
  deferred_task = NO_TASK;
}

bool runnable(const TaskSlot* t, uint32_t now) {
  switch (t->state) {
    case TS_NONE:
    case TS_READY:
      return true;
    case TS_SLEEP:
      // The signed difference stays right when the tick counter wraps: with a wake tick of 5 and
      // now at 4294967290 the result is -11, so the task sleeps on.
      return static_cast<int32_t>(now - t->context->wake_tick) >= 0;
    case TS_KEY:
      return t->key_head != t->key_tail;
    default:
      return false;
  }
}

// Milliseconds the idle poll may block: until the earliest wake tick.
int idle_timeout_ms(uint32_t now) {
  long best = 1000;
  for (int id : run_queue) {
    TaskSlot* t = task_table[id];
    if (!t) continue;
    if (t->state == TS_READY || t->state == TS_NONE) return 0;
    if (t->state == TS_KEY && t->key_head != t->key_tail) return 0;
    if (t->state == TS_SLEEP) {
      int32_t d = static_cast<int32_t>(t->context->wake_tick - now);
      if (d <= 0) return 0;
      // Converts ticks of 1/18.2 s to milliseconds, rounding down: 1 tick gives 54 ms, 10 ticks
      // give 549. With no nearer wake tick the poll lasts at most the 1000 ms set above.
      long ms = static_cast<long>(d) * 10000 / 182;
      best = std::min(best, ms);
    }
  }
  // Pending jobs need no spin: their task is either asked for (a request)
  // or in the run queue, where its own wait is counted above.
  if (!requests.empty() || (!deferred_jobs.empty() && deferred_task == NO_TASK)) return 0;
  return static_cast<int>(std::max(1L, best));
}

void idle_poll(int timeout_ms) {
  // The descriptors are copied first because callbacks may add or remove watches. Each ready one
  // is looked up again by number, so a descriptor unwatched by an earlier callback is skipped, and
  // the break leaves the loop before a changed vector could be walked further. With nothing
  // watched, poll simply waits out the timeout.
  std::vector<pollfd> fds;
  fds.reserve(watched.size());
  for (auto& w : watched) fds.push_back(pollfd{w.fd, w.events, 0});
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n <= 0) return;
  for (size_t i = 0; i < fds.size(); i++) {
    if (!fds[i].revents) continue;
    for (auto& w : watched)
      if (w.fd == fds[i].fd) {
        auto cb = w.on_ready;   // the callback may unwatch itself
        if (cb) cb(fds[i].revents);
        break;
      }
  }
}

void keyboard_step() {
  // Takes all keys that are there in one pass. The desktop sees each key first; what it leaves
  // goes to the task owning the active window, and is dropped when there is no such task or its
  // ring is full.
  int k;
  while ((k = kernel_desktop->read_key()) >= 0) {
    uint16_t key = static_cast<uint16_t>(k);
    if (kernel_desktop->desktop_key(key)) continue;
    int owner = kernel_desktop->active_window_task();
    if (owner >= 0 && owner < MAX_TASKS && task_table[owner]) put_key(owner, key);
  }
}

}  // namespace

TaskSlot::TaskSlot() = default;
TaskSlot::~TaskSlot() = default;

uint32_t tick_count() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The product needs 128 bits: nanoseconds times 182 would overflow 64 bits after about 1173 days
  // of clock time. Ten seconds give exactly 182 ticks, one second gives 18.
  unsigned __int128 ns = static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
  return static_cast<uint32_t>(ns * 182 / 10000000000ull);
}

int create_task(int flags, int channel, TaskFunction function, const char* parameter, const TaskSlot* tmpl) {
  TaskRequest r;
  r.flags = flags;
  r.channel = channel;
  r.function = function;
  r.has_parameter = parameter != nullptr;
  if (parameter) r.parameter = parameter;
  // TF_COPY without a template means the caller's own record.
  r.tmpl = tmpl ? tmpl : ((flags & TF_COPY) ? current : nullptr);
  // Where no wait is possible the request is only queued and 0 is returned; the main loop starts
  // the task later.
  if (!current || in_nowait_context()) {
    requests.push_back(std::move(r));
    return 0;
  }
  int result = 0;
  // Pointing to a local works because this stack stays in place during the wait. The main loop
  // serves requests before it scans the run queue, so the id, or 0 on failure, is written before
  // the creator is resumed.
  r.result = &result;
  requests.push_back(std::move(r));
  yield_wait(2);
  return result;
}

int free_task_slots() {
  int n = 0;
  for (TaskSlot* t : task_table)
    if (!t) n++;
  // Requests already queued will take slots as well; the result stops at 0 when there are more of
  // them than free slots.
  n -= static_cast<int>(requests.size());
  return n > 0 ? n : 0;
}

void yield_wait(int kind) {
  TaskSlot* me = current;
  if (!me || in_nowait_context()) return;
  uint32_t now = tick_count();
  // Computed in 16 bits so that a wrap does no harm: with a tick of 65535 and a timeslot of 2 the
  // slice ends at 1, and at tick 0 the difference is 1, so time is left.
  uint16_t slice_end = static_cast<uint16_t>(me->tick + params.timeslot);
  bool slice_left = static_cast<int16_t>(slice_end - low16(now)) > 0;
  // Inside the slice, kind 1 returns at once and so does kind 4 when a key is already there. Once
  // the slice is used up both give way, and a kind 4 task with a key stays runnable, so it just
  // waits for its turn.
  if (slice_left) {
    if (kind == 1) return;
    if (kind == 4 && me->key_head != me->key_tail) return;
  }
  me->state = (kind == 4) ? TS_KEY : TS_READY;
  me->cpu_ticks += static_cast<uint16_t>(low16(now) - me->tick);
  enqueue_front(me->id);
  switch_to_kernel();
}

void sleep_ms(unsigned ms) {
  TaskSlot* me = current;
  if (!me || in_nowait_context()) return;
  uint32_t now = tick_count();
  me->cpu_ticks += static_cast<uint16_t>(low16(now) - me->tick);
  // The extra tick covers the remainder of the division and the part of the current tick that has
  // passed: 249 ms become 4 + 1 = 5 ticks, and 0 ms still waits for one.
  me->context->wake_tick = now + ms / 55 + 1;
  me->tick = low16(me->context->wake_tick);
  me->state = TS_SLEEP;
  me->delay = static_cast<uint16_t>(std::min(ms, 65535u));
  enqueue_front(me->id);
  switch_to_kernel();
}

void wake_task(int id) {
  if (id < 0 || id >= MAX_TASKS || !task_table[id]) return;
  TaskSlot* t = task_table[id];
  // Only the wake tick is moved; the task stays in the run queue and the next scan finds it due.
  // Tasks waiting in another state are not affected.
  if (t->state == TS_SLEEP && t->context) t->context->wake_tick = tick_count();
}

void wake_sleepers() {
  uint32_t now = tick_count();
  for (TaskSlot* t : task_table)
    if (t && t->state == TS_SLEEP && t->context) t->context->wake_tick = now;
}

std::vector<int> run_queue_ids() { return run_queue; }

bool in_nowait_context() { return !current || unwinding(current); }

int key_waiting() {
  TaskSlot* me = current;
  if (!me || me->key_head == me->key_tail) return 0;
  uint16_t k = me->keys[me->key_tail];
  // Looks at the next key without taking it. A key with a zero low byte is reported by its high
  // byte, so 0x3B00 gives 0x3B.
  return (k & 0xFF) ? (k & 0xFF) : (k >> 8);
}

uint16_t wait_key() {
  TaskSlot* me = current;
  if (!me) return 0;
  while (me->key_head == me->key_tail) {
    // In a task being unwound yield_wait returns at once, so without this check the loop would
    // spin forever. The caller gets 0 instead of a key.
    if (in_nowait_context()) return 0;
    yield_wait(4);
  }
  uint16_t k = me->keys[me->key_tail];
  me->key_tail = static_cast<uint8_t>((me->key_tail + 1) % 32);
  return k;
}

int put_key(int id, uint16_t key) {
  if (id < 0 || id >= MAX_TASKS || !task_table[id]) return 0;
  TaskSlot* t = task_table[id];
  // One cell stays empty so that head equal to tail can mean an empty ring; the 32 cells hold 31
  // keys.
  uint8_t next = static_cast<uint8_t>((t->key_head + 1) % 32);
  if (next == t->key_tail) return 0;
  t->keys[t->key_head] = key;
  t->key_head = next;
  return 1;
}

int killtask(int id, int cause) {
  note_function("killtask");
  // Only a task in the run queue can be killed, and the running task is not in it, so killing
  // oneself returns 0 here and has to go through kill_self. The entry is removed before the
  // unwinding so that the main loop cannot resume a task that is gone.
  auto it = std::find(run_queue.begin(), run_queue.end(), id);
  if (it == run_queue.end()) return 0;
  run_queue.erase(it);
  if (task_table[id]) kill_waiting(id, cause);
  t_free_deferred();
  return 1;
}

void kill_self() {
  TaskSlot* me = current;
  if (!me) {
    emit_trace(2, "kill_self", "no current task");
    std::abort();
  }
  if (in_nowait_context()) {
    // Already being unwound: let the unwinding finish.
    if (std::uncaught_exceptions() == 0) throw TaskKilled{};
    std::terminate();
  }
  while (pending_selfkill != NO_SELFKILL && pending_selfkill != me->id) sleep_ms(249);
  // There is one place for such a request, so a task first waits until another's has been taken by
  // the main loop, which then calls killtask from its own stack. The endless sleep is needed
  // because wake_sleepers may end a single one; TaskKilled thrown out of sleep_ms finally leaves
  // the loop.
  pending_selfkill = me->id;
  for (;;) sleep_ms(24096);
}

void kill_channel_task(int channel) {
  if (channel <= 0) return;
  for (TaskSlot* t : task_table)
    if (t && t->channel == channel) {
      // The walk ends after the kill, as task_table has changed and t no longer points to a live
      // slot.
      killtask(t->id, 1);
      return;
    }
}

int taskport(int channel) {
  for (TaskSlot* t : task_table)
    if (t && t->channel == channel) {
      // With the channel at 0 the task lives on, but dealloctask will not release the channel and
      // kill_channel_task will not find the task by it.
      t->channel = 0;
      return 1;
    }
  emit_trace(0, "taskport0", "%d not found", channel);
  return 0;
}

namespace {
void stack_guard() {
  TaskSlot* me = current;
  if (!me || !me->context || !me->context->fiber) return;
  const unsigned char* bottom = static_cast<const unsigned char*>(me->context->fiber->stack_bottom);
  // The byte at the stack's bottom must still hold 0xAA; another value means the stack has been
  // used down to its end. The check runs whenever a task notes a function or command, and a
  // failure is logged and then restarts the machine after a pause that blocks all tasks.
  if (bottom[0] == 0xAA) return;
  char line[160];
  std::snprintf(line, sizeof line, "#W stack overflow state=%c tid=%d tjob=%d stk=%d ev=%d dly=%u",
                activity.load(), current_task, kernel_step, static_cast<int>(me->context->fiber->stack_size),
                me->state, static_cast<unsigned>(me->delay));
  write_syslog(line, 2);
  ::sleep(5);
  restart_machine();
}

const char* skip_blanks(const char* s) {
  while (*s == ' ') s++;
  return s;
}
}  // namespace

void note_function(const char* name) {
  if (!current || !name) return;
  name = skip_blanks(name);
  if (!*name) return;
  stack_guard();
  copy_cut(current->last_function, sizeof current->last_function, name);
}

void note_command(const char* text) {
  if (!current || !text) return;
  text = skip_blanks(text);
  if (!*text) return;
  stack_guard();
  copy_cut(current->command, sizeof current->command, text);
}

void set_timeouts(unsigned minutes) {
  if (!current) return;
  if (minutes == 0) {
    current->kill_time = current->warn_time = 0;
    return;
  }
  int64_t now = utcnow();
  // The warning falls at five sixths of the time: for 10 minutes it comes after 500 seconds and
  // the kill after 600. Zero minutes switches both off.
  current->kill_time = now + 60LL * minutes;
  current->warn_time = now + 50LL * minutes;
}

int task_stack_depth(int id) {
  if (id < 0 || id >= MAX_TASKS || !task_table[id]) return 0;
  TaskSlot* t = task_table[id];
  return stack_used(t);
}

// Needs no wait, so it also works during a kill. maintask asks for a runner task when none is
// active.
void post_deferred(std::function<void()> job) {
  deferred_jobs.push_back(std::move(job));
}

int watch_fd(int fd, short events, std::function<void(short)> on_ready) {
  // Replacing an existing entry keeps one entry per descriptor, which idle_poll relies on when it
  // stops at the first match.
  for (auto& w : watched)
    if (w.fd == fd) {
      w.events = events;
      w.on_ready = std::move(on_ready);
      return 1;
    }
  watched.push_back(Watched{fd, events, std::move(on_ready)});
  return 1;
}

void unwatch_fd(int fd) {
  watched.erase(std::remove_if(watched.begin(), watched.end(), [fd](const Watched& w) { return w.fd == fd; }),
                watched.end());
}

void test_killtime() {
  note_function("test_killtime");
  int64_t now = utcnow();
  for (int id = 0; id < MAX_TASKS; id++) {
    TaskSlot* t = task_table[id];
    if (!t || t->state == TS_READY || t == current) continue;
    if (SessionContext* s = t->session) {
      if (s->sysop) continue;
      int a = s->activity_code;
      // Sessions time out only in these activity codes: forward sessions in 0, 1, 4, 6 and 8 to
      // 13, others in 0 and 13. Sysop sessions are exempt, and tasks without a session skip this
      // test.
      bool subject = s->forward ? (a == 0 || a == 1 || a == 4 || a == 6 || (a >= 8 && a <= 13))
                                : (a == 0 || a == 13);
      if (!subject) continue;
    }
    if (params.timeoutwarning) {
      if (!t->warned && t->warn_time && t->warn_time < now) {
        if (t->session) convin(id, t->session, "SYSTEM", "*** Timeout warning!\n", 1);
        // The flag limits the warning to one per period. It is cleared when set_timeouts has moved
        // warn_time into the future again, so the next period warns anew.
        t->warned = 1;
      } else if (t->warned && t->warn_time > now) {
        t->warned = 0;
      }
    }
    if (t->kill_time && t->kill_time < now) {
      emit_trace(0, "timeout", "%s: \"%s\"", t->name, t->command);
      if (t->session) convin(id, t->session, "SYSTEM", "*** TIMEOUT\n", 1);
      TaskSlot* before = t;
      // Other tasks run during this sleep, so the slot and kill_time are both checked again. A
      // task that renewed its timeout meanwhile is spared.
      sleep_ms(2409);
      // The slot may have been emptied and reused while we slept.
      if (task_table[id] == before && before->kill_time && before->kill_time < utcnow()) killtask(id, 0);
    }
  }
}

int convin(int id, SessionContext* session, const char* from, const char* text, int with_name) {
  note_function("convin");
  if (!session) return 0;
  auto* msg = static_cast<ConvMessage*>(t_malloc(sizeof(ConvMessage), "conv"));
  if (!msg) return 0;
  new (msg) ConvMessage();
  // The message is assigned to the receiving task, so it is freed along with that task's memory,
  // not with the sender's.
  t_settaskid(msg, id);
  if (with_name && std::strlen(text) < 69)
    format_cut(msg->text, sizeof msg->text, "*%s*: %s", from, text);
  else if (with_name)
    format_cut(msg->text, sizeof msg->text, "*%s*:\n%s", from, text);
  else
    format_cut(msg->text, sizeof msg->text, "%s", text);
  int pos = 1;
  ConvMessage** tail = &session->conv_head;
  while (*tail) {
    tail = &(*tail)->next;
    pos++;
  }
  // At most 19 messages wait in a session. The next one is discarded and 20 is returned, so a
  // result above 19 means not queued; 0 means there was no session or no memory.
  if (pos > 19) {
    t_free(msg);
    return pos;
  }
  *tail = msg;
  return pos;
}

int count_sessions(const char* call, int activity_code, int count) {
  // An activity code of 0 matches any. Without count the first match returns 1 even if not logged
  // in; with count only logged-in sessions are added up. The calling task is left out.
  int n = 0;
  for (TaskSlot* t : task_table) {
    if (!t || t == current || !t->session) continue;
    SessionContext* s = t->session;
    if (std::strcmp(s->call, call) != 0) continue;
    if (activity_code && s->activity_code != activity_code) continue;
    if (!count) return 1;
    if (s->logged_in) n++;
  }
  return n;
}

void monitor_put_char(MonitorBuffer* mb, char c) {
  if (!mb) return;
  int next = (mb->head + 1) % static_cast<int>(mb->ring.size());
  // One cell is kept empty to tell full from empty, so 2048 cells hold 2047 characters. When full,
  // the new character is dropped and the overflow noted.
  if (next == mb->tail) {
    mb->overflow = 1;
    return;
  }
  mb->ring[mb->head] = c;
  mb->head = next;
}

// The main loop.
void maintask(TaskFunction first_task) {
  clear_parameters();
  params.timeslot = 2;
  params.scrolldelay = 1;
  params.tracelevel = 1;
  s_reset_tables();
  load_reset();
  watchdog_reset(1);
  refresh_full_tick = refresh_partial_tick = tick_count();
  pending_selfkill = NO_SELFKILL;
  // There is no current task yet, so this only queues the request; the first pass of the loop
  // starts the task.
  create_task(TF_WINDOW, 0, first_task, "Desktop");
  // The load report's accounting: the time since the mark goes to a kind.
  int64_t mark = monotonic_ns();
  int64_t drain_start = 0;
  constexpr int64_t DRAIN_LIMIT_NS = 3LL * 1000000000;
  // Charges the time since the mark to one kind and moves the mark on, so the intervals join
  // without gaps or overlaps.
  auto account = [&mark](int kind) {
    int64_t now = monotonic_ns();
    load_account(kind, now - mark);
    mark = now;
  };
  while (!requests.empty() || !run_queue.empty()) {
    bool ran = false, drew = false;
    kernel_step = 1;
    if (!requests.empty()) {
      create_requested();
      ran = true;
    } else {
      uint32_t now = tick_count();
      // Resumes at most one task per pass, the runnable one that has waited longest. It leaves the
      // queue before it runs and puts itself back at its next wait.
      for (int i = static_cast<int>(run_queue.size()) - 1; i >= 0; i--) {
        int id = run_queue[i];
        TaskSlot* t = task_table[id];
        if (!t || !runnable(t, now)) continue;
        run_queue.erase(run_queue.begin() + i);
        if (t->state == TS_NONE) {
          emit_trace(2, "maintask", "no event");
          break;
        }
        activity = 'R';
        kernel_step = 2;
        current_task = id;
        current = t;
        t->tick = low16(now);
        // Cleared so that a task queued again without a wait state shows up as TS_NONE and is
        // dropped with the trace above.
        t->state = TS_NONE;
        account(0);
        int64_t started = mark;
        fiber_switch(fiber_main(), t->context->fiber);
        current_task = NO_TASK;
        current = nullptr;
        account(0);
        if (task_table[id] == t) note_task_run(t, mark - started);
        ran = true;
        break;
      }
      t_free_deferred();
      if (!opt_novideo) {
        account(0);
        uint32_t t = tick_count();
        if (full_redraw_pending) {
          activity = 'U';
          drew = kernel_desktop->refresh_windows(true);
          full_redraw_pending = false;
          // Sets the next partial redraw back: with a scrolldelay of 1 it is due at t + 6.
          refresh_partial_tick = t + 5;
        } else if (static_cast<int32_t>(t - refresh_partial_tick) >= (params.scrolldelay ? params.scrolldelay : 2)) {
          activity = 'M';
          drew = kernel_desktop->refresh_windows(false);
          refresh_partial_tick = t;
        }
        account(1);
      }
    }
    kernel_step = 3;
    keyboard_step();
    kernel_step = 4;
    if (pending_selfkill != NO_SELFKILL) {
      int id = pending_selfkill;
      // Cleared before the kill, so that another task waiting in kill_self can place its request.
      pending_selfkill = NO_SELFKILL;
      killtask(id, 0);
    }
    if (!deferred_jobs.empty() && deferred_task == NO_TASK && requests.empty()) {
      deferred_task = MAX_TASKS;   // marks the request as made
      int* slot = &deferred_task;
      TaskRequest r;
      r.flags = TF_JOB;
      r.function = deferred_runner;
      r.parameter = "defer.job";
      r.has_parameter = true;
      r.result = slot;
      requests.push_back(std::move(r));
    }
    activity = 'D';
    kernel_step = 5;
    // At the end the loop goes on only for the deferred jobs (logouts of
    // killed sessions), so that their records are written; for a while.
    bool draining = exit_flag && (!deferred_jobs.empty() || deferred_task != NO_TASK);
    if (draining && !drain_start) drain_start = monotonic_ns();
    if (draining && monotonic_ns() - drain_start > DRAIN_LIMIT_NS) draining = false;
    // Blocks only when the pass neither ran a task nor drew and no request is open; otherwise a
    // new task or a redraw would have to wait for the poll.
    if (!ran && !drew && (!exit_flag || draining) && requests.empty()) {
      account(0);
      uint32_t now = tick_count();
      idle_poll(idle_timeout_ms(now));
      last_fd_poll = now;
      account(2);
    } else if (tick_count() != last_fd_poll) {
      // A busy box still reads its connections once a tick.
      last_fd_poll = tick_count();
      idle_poll(0);
    }
    activity = 'I';
    if (exit_flag && !draining) break;
  }
  kernel_step = 6;
  watchdog_reset(0);
}

}  // namespace qb
