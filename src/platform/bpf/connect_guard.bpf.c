// SPDX-License-Identifier: GPL-2.0-or-later
// The connection hook: runs in the kernel on every connect() of a TCP or UDP socket of
// a process in the attached cgroup (and its descendants), before the call proceeds.
// A connect to a watched port, to an address other than loopback, by an account that is
// not allowed is sent to the service through the ring buffer and, in block mode without
// dry_run, fails with EPERM.
//
// Only the UAPI's struct bpf_sock_addr and helpers are used: the program needs no
// kernel structure, so it builds on any host and loads on any kernel that has the
// hooks (5.8 or later, for the ring buffer), whatever its build.
// The UAPI first: libbpf's helper definitions use its types.
// clang-format off
#include <linux/bpf.h>
#include <linux/in.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
// clang-format on

#include "../connect_hook_abi.h"

#ifndef SOCK_STREAM
#define SOCK_STREAM 1
#endif
#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif

// GPL-2.0-or-later like the rest of mailwarden; "GPL" is what the kernel reads as
// GPL-compatible: the kernel grants GPL-only helpers only to such a program.
char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct mw_guard_settings);
} settings SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, MW_GUARD_MAX_PORTS);
  __type(key, __u16);
  __type(value, __u8);
} ports SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, MW_GUARD_MAX_IDS);
  __type(key, __u32);
  __type(value, __u8);
} allowed_uids SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, MW_GUARD_MAX_IDS);
  __type(key, __u32);
  __type(value, __u8);
} allowed_gids SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} events SEC(".maps");

// Events the ring buffer had no room for; read and reset by the service.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

// 1: the call goes on; 0: it fails with EPERM.
static __always_inline int judge(struct bpf_sock_addr* ctx, int family) {
  __u32 zero = 0;
  struct mw_guard_settings* s = bpf_map_lookup_elem(&settings, &zero);
  if (!s || s->mode == 0) return 1;
  if (ctx->type != SOCK_STREAM) return 1;
  __u16 port = bpf_ntohs((__u16)ctx->user_port);
  if (!bpf_map_lookup_elem(&ports, &port)) return 1;

  __u8 dst[16] = {};
  if (family == AF_INET) {
    __u32 ip = ctx->user_ip4;  // network order
    if ((bpf_ntohl(ip) >> 24) == 127) return 1;
    dst[10] = 0xFF;
    dst[11] = 0xFF;
    __builtin_memcpy(&dst[12], &ip, 4);
  } else {
    __u32 w0 = ctx->user_ip6[0], w1 = ctx->user_ip6[1], w2 = ctx->user_ip6[2],
          w3 = ctx->user_ip6[3];
    if (w0 == 0 && w1 == 0 && w2 == 0 && w3 == bpf_htonl(1)) return 1;  // ::1
    if (w0 == 0 && w1 == 0 && w2 == bpf_htonl(0xFFFF) && (bpf_ntohl(w3) >> 24) == 127) return 1;
    __builtin_memcpy(&dst[0], &w0, 4);
    __builtin_memcpy(&dst[4], &w1, 4);
    __builtin_memcpy(&dst[8], &w2, 4);
    __builtin_memcpy(&dst[12], &w3, 4);
  }

  __u64 uid_gid = bpf_get_current_uid_gid();
  __u32 uid = (__u32)uid_gid, gid = (__u32)(uid_gid >> 32);
  if (bpf_map_lookup_elem(&allowed_uids, &uid) || bpf_map_lookup_elem(&allowed_gids, &gid)) {
    return 1;
  }

  const int block = s->mode == MW_GUARD_BLOCK;
  const __u32 verdict =
      block ? (s->dry_run ? MW_CONNECT_WOULD_BLOCK : MW_CONNECT_BLOCKED) : MW_CONNECT_PASSED;
  struct mw_connect_event* e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    __u64* n = bpf_map_lookup_elem(&lost, &zero);
    if (n) *n += 1;
  } else {
    __u64 pid_tgid = bpf_get_current_pid_tgid();
    e->cgroup_id = bpf_get_current_cgroup_id();
    e->cookie = bpf_get_socket_cookie(ctx);
    e->pid = (__u32)pid_tgid;
    e->tgid = (__u32)(pid_tgid >> 32);
    e->uid = uid;
    e->gid = gid;
    e->family = family;
    e->verdict = verdict;
    __builtin_memcpy(e->dst, dst, 16);
    __builtin_memset(e->src, 0, 16);
    e->src_port = 0;
    struct bpf_sock* sk = ctx->sk;
    if (sk) {
      e->src_port = (__u16)sk->src_port;
      if (family == AF_INET) {
        __u32 sip = sk->src_ip4;
        if (sip != 0) {
          e->src[10] = 0xFF;
          e->src[11] = 0xFF;
          __builtin_memcpy(&e->src[12], &sip, 4);
        }
      } else {
        __u32 s0 = sk->src_ip6[0], s1 = sk->src_ip6[1], s2 = sk->src_ip6[2], s3 = sk->src_ip6[3];
        __builtin_memcpy(&e->src[0], &s0, 4);
        __builtin_memcpy(&e->src[4], &s1, 4);
        __builtin_memcpy(&e->src[8], &s2, 4);
        __builtin_memcpy(&e->src[12], &s3, 4);
      }
    }
    e->dst_port = port;
    bpf_get_current_comm(e->comm, sizeof(e->comm));
    bpf_ringbuf_submit(e, 0);
  }
  return verdict == MW_CONNECT_BLOCKED ? 0 : 1;
}

SEC("cgroup/connect4")
int mw_connect4(struct bpf_sock_addr* ctx) { return judge(ctx, AF_INET); }

SEC("cgroup/connect6")
int mw_connect6(struct bpf_sock_addr* ctx) { return judge(ctx, AF_INET6); }
