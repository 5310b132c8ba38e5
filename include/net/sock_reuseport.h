/*
 * Port-sharing groups: sockets bound with SO_REUSEPORT to one address and
 * port, among which each incoming datagram or connection is spread by its
 * flow hash or by an attached program.
 */
#pragma once
#include <varno/types.h>
#include <varno/rcupdate.h>

struct sock;
struct sk_buff;
struct bpf_prog;

struct sock_reuseport {
	struct callback_head rcu;
	u16 max_socks;	   /* capacity of socks */
	u16 num_socks;	   /* members; a slot is filled before the count covers it */
	struct bpf_prog __rcu *prog;
	struct sock *socks[]; /* max_socks slots */
};

#ifdef __cplusplus
extern "C" {
#endif
int reuseport_alloc(struct sock *sk);
int reuseport_add_sock(struct sock *sk, struct sock *sk2);
void reuseport_detach_sock(struct sock *sk);
struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len);
struct bpf_prog *reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog);
#ifdef __cplusplus
}
#endif
