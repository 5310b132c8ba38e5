/*
 * Socket filters: classic programs checked and converted to the bytecode
 * machine's internal set, the filter attached to a socket, and the run
 * and trim step every receive path takes before queueing.
 *
 * A socket's filter pointer is read under RCU on receive and replaced
 * under the socket lock (the caller owns the socket for attach and detach;
 * sk_get_filter takes it itself).
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bpf.h>
#include <uapi/varno/filter.h>

struct sock;
struct sk_buff;

/* A kernel copy of a classic program. */
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

struct sk_filter {
	atomic_t refcnt;
	struct callback_head rcu;
	struct bpf_prog *prog;
};

/* The classic registers in the internal register file. */
#define BPF_REG_A   BPF_REG_0
#define BPF_REG_X   BPF_REG_7
#define BPF_REG_TMP BPF_REG_8
#define BPF_REG_CTX BPF_REG_6
#define BPF_REG_ARG1 BPF_REG_1
#define BPF_REG_ARG2 BPF_REG_2
#define BPF_REG_ARG3 BPF_REG_3
#define BPF_REG_FP  BPF_REG_10

/* The classic form of a context-word load, accepted only from a caller's own check. */
#define BPF_LDX_W_ABS (BPF_LDX | BPF_W | BPF_ABS)

/* A check run after the common one; it may rewrite the program in place. */
typedef int (*bpf_aux_classic_check_t)(struct sock_filter *filter, unsigned int flen);

#ifdef __cplusplus
extern "C" {
#endif
int bpf_check_classic(const struct sock_filter *filter, unsigned int flen);
int bpf_convert_filter(struct sock_filter *prog, int len, struct bpf_insn *new_prog, int *new_len);

int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog);
int bpf_prog_create_from_user(struct bpf_prog **pfp, struct sock_fprog *fprog,
			      bpf_aux_classic_check_t trans, bool save_orig);
void bpf_prog_destroy(struct bpf_prog *fp);

int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);
/* Run a program on a received buffer (its 20 control bytes cleared for programs that read them): the length to keep. */
unsigned int bpf_prog_run_save_cb(const struct bpf_prog *prog, struct sk_buff *skb);

/* Before a classifier or action program runs: where the packet's linear part ends, as the program sees it. */
void bpf_compute_data_end(struct sk_buff *skb);
/* The frame a device fast-path program runs on. */
struct xdp_buff {
	void *data;
	void *data_end;
};

/* A device fast-path program answered something that is no verdict: said once. */
void bpf_warn_invalid_xdp_action(u32 act);
extern const struct bpf_verifier_ops xdp_ops;
/* What the verifier knows of classifier and action programs: their helpers, context and prologue. */
extern const struct bpf_verifier_ops tc_cls_act_ops;
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_attach_bpf(u32 ufd, struct sock *sk);
int sk_reuseport_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk);
int sk_detach_filter(struct sock *sk);
int sk_get_filter(struct sock *sk, struct sock_filter __user *ubuf, unsigned int len);
/* A 32-bit caller's program descriptor widened in its scratch space (null on a fault). */
struct sock_fprog __user *get_compat_bpf_fprog(char __user *optval);
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);

u64 __skb_get_pay_offset(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __get_raw_cpu_id(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
/*
 * Helpers of classifier programs, callable from the kernel too. bpf_redirect
 * records the device (per processor) and returns TC_ACT_REDIRECT, which
 * skb_do_redirect then carries out; flags bit 0 is the receive side.
 */
u64 bpf_redirect(u64 ifindex, u64 flags, u64, u64, u64);
int skb_do_redirect(struct sk_buff *skb);
int __bpf_redirect(struct sk_buff *skb, struct net_device *dev, u32 flags);
u64 bpf_clone_redirect(u64 skb, u64 ifindex, u64 flags, u64, u64);
u64 bpf_get_cgroup_classid(u64 skb, u64, u64, u64, u64);
u64 bpf_get_route_realm(u64 skb, u64, u64, u64, u64);
u64 bpf_skb_under_cgroup(u64 skb, u64 map, u64 index, u64, u64);
u64 bpf_skb_vlan_push(u64 skb, u64 vlan_proto, u64 vlan_tci, u64, u64);
u64 bpf_skb_vlan_pop(u64 skb, u64, u64, u64, u64);
u64 bpf_skb_change_tail(u64 skb, u64 new_len, u64 flags, u64, u64);
/* IPv4 <-> IPv6: 20 bytes made or taken between the link-layer and network headers. */
u64 bpf_skb_change_proto(u64 skb, u64 proto, u64 flags, u64, u64);
/* The tunnel metadata of the packet's route; the setters need the lookup of their numbers first. */
u64 bpf_skb_get_tunnel_key(u64 skb, u64 to, u64 size, u64 flags, u64);
u64 bpf_skb_get_tunnel_opt(u64 skb, u64 to, u64 size, u64, u64);
u64 bpf_skb_set_tunnel_key(u64 skb, u64 from, u64 size, u64 flags, u64);
u64 bpf_skb_set_tunnel_opt(u64 skb, u64 from, u64 size, u64, u64);
#ifdef __cplusplus
}
#endif

/* Run the socket's filter with no trimming below the filter's own answer. */
static inline int sk_filter(struct sock *sk, struct sk_buff *skb)
{
	return sk_filter_trim_cap(sk, skb, 1);
}
