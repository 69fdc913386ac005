// SPDX-License-Identifier: GPL-2.0-or-later
// Linked into the portable binary only. It is built against an older glibc (Debian 11's
// 2.31) than the one this compiler's static libstdc++ and libgcc_eh were built against
// (Debian 12's 2.36), which reach three symbols that 2.31 lacks. Each is given here with
// the meaning the caller relies on, so that the binary needs no glibc newer than 2.31.
// Below them, what keeps the floor at EL8's 2.28: the references to log, pow and
// pthread_cond_clockwait are sent here by the linker (--wrap, cmake/portable.cmake).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>
#include <time.h>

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

// log and pow: glibc 2.29 gave them new versions (the same functions without the old
// SVID error hooks); the 2.2.5 versions are in every glibc and give the same results for
// what ICU asks of them. ICU's references are the only ones.
double mw_log_2_2_5(double);
double mw_pow_2_2_5(double, double);
__asm__(".symver mw_log_2_2_5,log@GLIBC_2.2.5");
__asm__(".symver mw_pow_2_2_5,pow@GLIBC_2.2.5");
double __wrap_log(double x) { return mw_log_2_2_5(x); }
double __wrap_pow(double x, double y) { return mw_pow_2_2_5(x, y); }

// pthread_cond_clockwait (glibc 2.30): libstdc++'s condition_variable waits on the
// steady clock with it. Where glibc has it, it is called. Where it does not (EL8), a
// wait on CLOCK_MONOTONIC becomes a wait on the wall clock of at most a second at a time:
// the caller reads the steady clock after every return and takes an early one as a
// spurious wake-up (the service waits with a predicate only), so a step of the wall
// clock can delay a wake-up by a second at most.
typedef int (*clockwait_fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
static clockwait_fn real_clockwait;
static pthread_once_t clockwait_once = PTHREAD_ONCE_INIT;

static void find_clockwait(void) {
  real_clockwait = (clockwait_fn)dlvsym(RTLD_DEFAULT, "pthread_cond_clockwait", "GLIBC_2.30");
}

// The wait where glibc has no pthread_cond_clockwait; also called by glibc_floor_test.c,
// which runs it on every glibc.
int mw_clockwait_by_wall_clock(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                               const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, abstime);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec now_mono, now_real;
  clock_gettime(CLOCK_MONOTONIC, &now_mono);
  clock_gettime(CLOCK_REALTIME, &now_real);
  int64_t left = (int64_t)(abstime->tv_sec - now_mono.tv_sec) * 1000000000 +
                 (abstime->tv_nsec - now_mono.tv_nsec);
  if (left <= 0) return ETIMEDOUT;
  if (left > 1000000000) left = 1000000000;
  int64_t ns = now_real.tv_nsec + left;
  struct timespec until = {now_real.tv_sec + (time_t)(ns / 1000000000), (long)(ns % 1000000000)};
  return pthread_cond_timedwait(cond, mutex, &until);
}

int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* abstime) {
  pthread_once(&clockwait_once, find_clockwait);
  if (real_clockwait != NULL) return real_clockwait(cond, mutex, clock, abstime);
  return mw_clockwait_by_wall_clock(cond, mutex, clock, abstime);
}
