/*
 * Socket diagnostics: the registry of one handler per address family that
 * answers NETLINK_SOCK_DIAG requests, the helpers handlers fill their
 * answers with (memory counters, the attached classic filter, socket
 * cookies), the destroy operation and the socket-destruction events sent to
 * listeners of the four destroy groups.
 */
#pragma once
#include <varno/types.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/sock.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/sock_diag.h>
#include <uapi/varno/in.h>

struct sk_buff;
struct nlmsghdr;

struct sock_diag_handler {
	u8 family;
	int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
	/* Describes one socket in a destruction event. */
	int (*get_info)(struct sk_buff *skb, struct sock *sk);
	int (*destroy)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

#ifdef __cplusplus
extern "C" {
#endif
int sock_diag_register(const struct sock_diag_handler *h);
void sock_diag_unregister(const struct sock_diag_handler *h);
void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));

u64 sock_gen_cookie(struct sock *sk);
void sock_diag_save_cookie(struct sock *sk, u32 *cookie);
int sock_diag_check_cookie(struct sock *sk, const u32 *cookie);

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype);
int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct sk_buff *skb, int attrtype);
int sock_diag_destroy(struct sock *sk, int err);
void sock_diag_broadcast_destroy(struct sock *sk);
#ifdef __cplusplus
}
#endif

/* The destroy group a socket's end is reported on; only TCP and UDP over IPv4 and IPv6 have one. */
static inline enum sknetlink_groups sock_diag_destroy_group(const struct sock *sk)
{
	switch (sk->sk_family) {
	case AF_INET:
		if (sk->sk_type == SOCK_RAW)
			break;
		switch (sk->sk_protocol) {
		case IPPROTO_TCP:
			return SKNLGRP_INET_TCP_DESTROY;
		case IPPROTO_UDP:
			return SKNLGRP_INET_UDP_DESTROY;
		default:
			break;
		}
		break;
	case AF_INET6:
		if (sk->sk_type == SOCK_RAW)
			break;
		switch (sk->sk_protocol) {
		case IPPROTO_TCP:
			return SKNLGRP_INET6_TCP_DESTROY;
		case IPPROTO_UDP:
			return SKNLGRP_INET6_UDP_DESTROY;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return SKNLGRP_NONE;
}

static inline bool sock_diag_has_destroy_listeners(const struct sock *sk)
{
	const struct net *n = sock_net(sk);
	const enum sknetlink_groups group = sock_diag_destroy_group(sk);

	return group != SKNLGRP_NONE && n->diag_nlsk && netlink_has_listeners(n->diag_nlsk, group);
}
