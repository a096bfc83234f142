#include "platform/context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QB_FIBER_ASAN 1
#endif

namespace qb {

namespace {
Fiber main_fiber;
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
  getcontext(&f->uc);
  f->uc.uc_stack.ss_sp = f->stack_bottom;
  f->uc.uc_stack.ss_size = size;
  f->uc.uc_link = nullptr;
  makecontext(&f->uc, entry, 0);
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
  swapcontext(&from->uc, &to->uc);
  // Back in from.
  finish_switch(from->asan_fake_stack);
}

void fiber_started() { finish_switch(nullptr); }

}  // namespace qb
