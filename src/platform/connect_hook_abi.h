// What the connection hook's kernel program and the service share: the layout of an
// event in the ring buffer and of the settings map. Plain C, so the BPF program
// (bpf/connect_guard.bpf.c) includes it as well.
#pragma once

#include <linux/types.h>

// mw_guard_settings.mode
#define MW_GUARD_DETECT 1
#define MW_GUARD_BLOCK 2

// mw_connect_event.verdict
#define MW_CONNECT_PASSED 0       // detect: the call went on
#define MW_CONNECT_BLOCKED 1      // block: the call failed with EPERM
#define MW_CONNECT_WOULD_BLOCK 2  // block with dry_run: the call went on

#define MW_GUARD_MAX_PORTS 4096
#define MW_GUARD_MAX_IDS 4096

struct mw_guard_settings {
  __u32 mode;
  __u32 dry_run;
};

struct mw_connect_event {
  __u64 cgroup_id;  // the caller's cgroup v2 id (its directory's inode number)
  __u64 cookie;     // the socket's cookie: one per socket for its life
  __u32 pid;        // the calling thread
  __u32 tgid;       // its thread group (the process id)
  __u32 uid;        // real user and group of the caller
  __u32 gid;
  __u32 family;  // AF_INET or AF_INET6
  __u32 verdict;
  __u8 dst[16];  // IPv6 form, an IPv4 address IPv4-mapped
  __u8 src[16];  // the socket's bound address; zero when not bound yet
  __u16 dst_port;
  __u16 src_port;  // zero when not bound yet
  char comm[16];   // the thread's command name
};
