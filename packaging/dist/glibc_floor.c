// SPDX-License-Identifier: GPL-2.0-or-later
// Linked into the portable binary only. It is built against an older glibc (Debian 11's
// 2.31) than the one this compiler's static libstdc++ and libgcc_eh were built against
// (Debian 12's 2.36), which reach three symbols that 2.31 lacks. Each is given here with
// the meaning the caller relies on, so that the binary needs no glibc newer than 2.31.
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>

// libstdc++ skips atomic reference counts while this is non-zero. Zero: always atomic,
// which is right for every process and the only safe answer for a threaded one.
char __libc_single_threaded = 0;

// glibc 2.36's; std::random_device's "default" source. getrandom (glibc 2.25) blocks only
// until the kernel's pool is first seeded, as arc4random does.
uint32_t arc4random(void) {
  uint32_t v = 0;
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom((char*)&v + got, sizeof v - got, 0);
    if (n > 0) got += (size_t)n;
  }
  return v;
}

// glibc 2.35's, as libgcc's unwinder uses it: the loaded object holding `pc` and its
// PT_GNU_EH_FRAME. Found with dl_iterate_phdr, which is what the unwinder itself does
// where _dl_find_object does not exist.
struct dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};

struct find_state {
  uintptr_t pc;
  struct dl_find_object* out;
  int found;
};

static int find_in_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct find_state* st = data;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  int holds = 0;
  void* eh = NULL;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + ph->p_vaddr;
      uintptr_t end = start + ph->p_memsz;
      if (start < lo) lo = start;
      if (end > hi) hi = end;
      if (st->pc >= start && st->pc < end) holds = 1;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      eh = (void*)(info->dlpi_addr + ph->p_vaddr);
    }
  }
  if (!holds) return 0;
  st->out->dlfo_flags = 0;
  st->out->dlfo_map_start = (void*)lo;
  st->out->dlfo_map_end = (void*)hi;
  st->out->dlfo_link_map = NULL;
  st->out->dlfo_eh_frame = eh;
  st->found = 1;
  return 1;
}

int _dl_find_object(void* pc, struct dl_find_object* result) {
  struct find_state st = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(find_in_object, &st);
  return st.found ? 0 : -1;
}
