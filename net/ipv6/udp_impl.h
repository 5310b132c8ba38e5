/*
 * What UDP and UDP-Lite over IPv6 share: the socket object and the
 * protocol operations both tables use.
 */
#pragma once
#include <net/udp.h>
#include <varno/ipv6.h>

struct udp6_sock {
	struct udp_sock udp;
	struct ipv6_pinfo inet6;
};

/* What the receive path learned about a datagram's checksum coverage, behind the IPv6 control block. */
struct udp6_skb_cb {
	struct inet6_skb_parm h6;
	u16 cscov;
	u8 partial_cov;
};
static_assert(sizeof(struct udp6_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "control block room");

inline struct udp6_skb_cb *UDP6_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct udp6_skb_cb *>(skb->cb);
}

int udp_v6_get_port(struct sock *sk, unsigned short snum);
void udp_v6_rehash(struct sock *sk);
int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* The UDP header and checksum (its coverage for UDP-Lite) of an assembled datagram, and its send. */
int udp_v6_send_skb(struct sock *sk, struct sk_buff *skb, const struct flowi6 *fl6);
int udp_v6_push_pending_frames(struct sock *sk);
void udp_v6_flush_pending_frames(struct sock *sk);
int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udpv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int udpv6_init_sock(struct sock *sk);
int udpv6_disconnect(struct sock *sk, int flags);
void udpv6_close(struct sock *sk, long timeout);
int udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int compat_udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int compat_udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udpv6_ioctl(struct sock *sk, int cmd, unsigned long arg);
/* The header and socket lines of /proc/net/udp6 and udplite6. */
int udp6_seq_show(struct seq_file *seq, void *v);
/* The last step of delivery: the datagram on the socket's queue (0), or counted and freed (-1). */
int __udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* The debug message about a datagram without a checksum. */
void udp6_csum_zero_error(struct sk_buff *skb);
/* Pending data dropped and the IPv6 state released when the socket goes. */
void udpv6_destroy_sock(struct sock *sk);
