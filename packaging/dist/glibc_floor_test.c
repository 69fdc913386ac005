// SPDX-License-Identifier: GPL-2.0-or-later
// Checks packaging/dist/glibc_floor.c where it runs: built beside the portable binary,
// with its link options, and run by scripts/dist/make-dist on this machine and by
// scripts/dist/test-roots in each root, so that each definition is proven on each glibc.
// The wall-clock wait that only EL8 would take is called directly, so that it runs
// everywhere. Prints one line per check; exit status 1 when one fails.
#define _GNU_SOURCE
#include <errno.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

extern char __libc_single_threaded;
uint32_t arc4random(void);
struct dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};
int _dl_find_object(void* pc, struct dl_find_object* result);
int mw_clockwait_by_wall_clock(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                               const struct timespec* abstime);

static int failed;
static int constructed;

// The program's constructors run on every glibc: linked with the build machine's start
// files, they did not on glibc before 2.34.
__attribute__((constructor)) static void construct(void) { constructed = 1; }
static void check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  if (!ok) failed = 1;
}

static int64_t mono_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static struct timespec mono_in(int64_t ns) {
  int64_t at = mono_ns() + ns;
  struct timespec t = {(time_t)(at / 1000000000), (long)(at % 1000000000)};
  return t;
}

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int signalled;

static void* signal_soon(void* arg) {
  (void)arg;
  struct timespec pause = {0, 100000000};
  nanosleep(&pause, NULL);
  pthread_mutex_lock(&mu);
  signalled = 1;
  pthread_cond_signal(&cv);
  pthread_mutex_unlock(&mu);
  return NULL;
}

// Waits as libstdc++ does: until `deadline` on the steady clock or `signalled`, each
// early return taken as a spurious wake-up. Returns the nanoseconds waited.
static int64_t wait_until(int (*wait)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                                      const struct timespec*),
                          int64_t for_ns, int* returns) {
  const int64_t start = mono_ns();
  const struct timespec deadline = mono_in(for_ns);
  pthread_mutex_lock(&mu);
  *returns = 0;
  while (!signalled && mono_ns() < start + for_ns) {
    wait(&cv, &mu, CLOCK_MONOTONIC, &deadline);
    ++*returns;
  }
  pthread_mutex_unlock(&mu);
  return mono_ns() - start;
}

int main(void) {
  check(constructed, "the program's constructors ran before main");
  // The program's own (linked against 2.31, which has none, it is not glibc's even where
  // glibc has one): 0, atomic reference counts, always right.
  check(__libc_single_threaded == 0, "__libc_single_threaded is the floor's 0");

  uint32_t a = arc4random(), b = arc4random(), c = arc4random();
  check(!(a == b && b == c), "arc4random gives random words");

  struct dl_find_object found;
  const int in_main = _dl_find_object((void*)&main, &found);
  check(in_main == 0 && found.dlfo_eh_frame != NULL &&
            (uintptr_t)found.dlfo_map_start <= (uintptr_t)&main &&
            (uintptr_t)&main < (uintptr_t)found.dlfo_map_end,
        "_dl_find_object finds this program and its PT_GNU_EH_FRAME");
  check(_dl_find_object((void*)16, &found) == -1, "_dl_find_object finds nothing at address 16");

  volatile double two = 2.0, e = M_E, ten = 10.0, half = 0.5;
  check(log(e) == 1.0 && log(1.0 * two / two) == 0.0, "log (GLIBC_2.2.5) of e and 1");
  check(pow(two, ten) == 1024.0 && fabs(pow(two, half) - M_SQRT2) < 1e-15,
        "pow (GLIBC_2.2.5) of 2^10 and 2^0.5");

  int returns = 0;
  const struct timespec past = mono_in(-1);
  pthread_mutex_lock(&mu);
  const int rc_past = mw_clockwait_by_wall_clock(&cv, &mu, CLOCK_MONOTONIC, &past);
  const int rc_clock = mw_clockwait_by_wall_clock(&cv, &mu, CLOCK_PROCESS_CPUTIME_ID, &past);
  pthread_mutex_unlock(&mu);
  check(rc_past == ETIMEDOUT, "wall-clock wait: a deadline passed is ETIMEDOUT at once");
  check(rc_clock == EINVAL, "wall-clock wait: another clock is EINVAL");
  int64_t waited = wait_until(mw_clockwait_by_wall_clock, 2500000000, &returns);
  check(waited >= 2500000000 && waited < 3500000000 && returns >= 3,
        "wall-clock wait: 2.5 s on the steady clock, in slices of a second at most");
  pthread_t t;
  pthread_create(&t, NULL, signal_soon, NULL);
  waited = wait_until(mw_clockwait_by_wall_clock, 5000000000, &returns);
  pthread_join(t, NULL);
  check(signalled && waited < 1000000000, "wall-clock wait: woken by a signal at once");
  signalled = 0;
  waited = wait_until(pthread_cond_clockwait, 300000000, &returns);
  check(waited >= 300000000 && waited < 1300000000,
        "pthread_cond_clockwait (glibc's where it has it): 0.3 s on the steady clock");
  printf("glibc %s: %s\n", gnu_get_libc_version(), failed ? "FAIL" : "all ok");
  return failed;
}
