#include "platform/context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QB_FIBER_ASAN 1
#endif

#if defined(__x86_64__)
#define QB_OWN_SWITCH 1
// Saves the callee-saved registers, the SSE and x87 control words and the
// stack pointer into *save, and resumes the context whose stack pointer is
// load (saved the same way, or laid out by fiber_create).
extern "C" void qb_fiber_switch(void** save, void* load);
asm(R"(
  .pushsection .text
  .globl qb_fiber_switch
  .type qb_fiber_switch,@function
qb_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size qb_fiber_switch,.-qb_fiber_switch
  .popsection
)");
#endif

namespace qb {

namespace {
Fiber main_fiber;
Fiber* starting = nullptr;   // the fiber the trampoline starts

#ifdef QB_OWN_SWITCH
// First code of every fiber: entered by the switch's return, as if called.
void fiber_trampoline() {
  starting->entry();
  std::abort();   // an entry never returns
}
#endif
Fiber* switching_from = nullptr;

void finish_switch(void* fake) {
#ifdef QB_FIBER_ASAN
  const void* old_bottom = nullptr;
  size_t old_size = 0;
  __sanitizer_finish_switch_fiber(fake, &old_bottom, &old_size);
  if (switching_from && !switching_from->stack_bottom) {
    switching_from->stack_bottom = const_cast<void*>(old_bottom);
    switching_from->stack_size = old_size;
  }
#else
  (void)fake;
#endif
}
}  // namespace

Fiber* fiber_main() { return &main_fiber; }

Fiber* fiber_create(size_t stack_size, void (*entry)()) {
  long page = sysconf(_SC_PAGESIZE);
  size_t size = (stack_size + page - 1) / page * page;
  size_t total = size + page;
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // Guard page at the low end: the stack grows downwards into it.
  if (mprotect(map, page, PROT_NONE) != 0) {
    munmap(map, total);
    return nullptr;
  }
  Fiber* f = new Fiber;
  f->mapping = map;
  f->mapping_size = total;
  f->stack_bottom = static_cast<char*>(map) + page;
  f->stack_size = size;
  std::memset(f->stack_bottom, 0xAA, std::min(size, STACK_PAINT_BYTES));
  f->entry = entry;
#ifdef QB_OWN_SWITCH
  // The first switch to the fiber pops this frame: control words, six
  // registers, then returns into the trampoline with the stack aligned as
  // after a call; above it a zero return address ends every backtrace.
  auto* top = reinterpret_cast<uint64_t*>(static_cast<char*>(f->stack_bottom) + size);
  uint64_t* p = top - 3;                                      // 8 past a 16-byte boundary
  *p = 0;                                                     // no return from the trampoline
  *--p = reinterpret_cast<uint64_t>(&fiber_trampoline);
  for (int i = 0; i < 6; i++) *--p = 0;                       // rbp rbx r12 r13 r14 r15
  *--p = 0x1F80ull | (0x037Full << 32);                       // MXCSR, x87 control word
  f->sp = p;
#else
  getcontext(&f->uc);
  f->uc.uc_stack.ss_sp = f->stack_bottom;
  f->uc.uc_stack.ss_size = size;
  f->uc.uc_link = nullptr;
  makecontext(&f->uc, entry, 0);
#endif
  return f;
}

size_t fiber_stack_used(const Fiber* f) {
  if (!f || !f->mapping || !f->stack_size) return 0;
  long page = sysconf(_SC_PAGESIZE);
  size_t pages = f->stack_size / page;
  std::vector<unsigned char> resident(pages);
  if (mincore(f->stack_bottom, f->stack_size, resident.data()) != 0) return 0;
  // The stack grows down from the top: the lowest page ever touched marks the
  // depth (the painted pages at the bottom count only once they were reached).
  const unsigned char* bottom = static_cast<const unsigned char*>(f->stack_bottom);
  size_t painted_pages = (STACK_PAINT_BYTES + page - 1) / page;
  for (size_t i = 0; i < pages; i++) {
    if (!(resident[i] & 1)) continue;
    if (i < painted_pages) {
      size_t end = std::min(f->stack_size, (i + 1) * static_cast<size_t>(page));
      size_t k = i * page;
      while (k < end && bottom[k] == 0xAA) k++;
      if (k == end) continue;   // still as painted
      return f->stack_size - k;
    }
    return f->stack_size - i * page;
  }
  return 0;
}

void fiber_destroy(Fiber* f) {
  if (!f || f == &main_fiber) return;
  munmap(f->mapping, f->mapping_size);
  delete f;
}

void fiber_switch(Fiber* from, Fiber* to, bool from_exiting) {
  switching_from = from;
#ifdef QB_FIBER_ASAN
  __sanitizer_start_switch_fiber(from_exiting ? nullptr : &from->asan_fake_stack, to->stack_bottom,
                                 to->stack_size);
#else
  (void)from_exiting;
#endif
  starting = to;
#ifdef QB_OWN_SWITCH
  qb_fiber_switch(&from->sp, to->sp);
#else
  swapcontext(&from->uc, &to->uc);
#endif
  // Back in from.
  finish_switch(from->asan_fake_stack);
}

void fiber_started() { finish_switch(nullptr); }

}  // namespace qb
