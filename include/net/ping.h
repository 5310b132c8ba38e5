/* Ping sockets: unprivileged ICMP echo over datagram sockets. */
#pragma once
#include <net/inet_sock.h>
#include <uapi/varno/icmp.h>

struct sk_buff;
struct msghdr;
struct in6_addr;
struct net;

struct file_operations;
struct seq_file;
struct seq_operations;
struct inode;
struct file;
extern "C" struct proto ping_prot;

#ifdef __cplusplus
extern "C" {
#endif
bool ping_rcv(struct sk_buff *skb);
void ping_err(struct sk_buff *skb, int offset, u32 info);
void ping_init(void);
/* A family's ping listing: its file in the namespace's /proc/net (icmp, icmp6) and its walk. */
struct ping_seq_afinfo {
	const char *name;
	sa_family_t family;
	const struct file_operations *seq_fops;
	const struct seq_operations *seq_ops;
};
/* The listings' file operations: the walk and family come from the file's afinfo. */
extern const struct file_operations ping_seq_fops;
int ping_proc_register(struct net *net, struct ping_seq_afinfo *afinfo);
void ping_proc_unregister(struct net *net, struct ping_seq_afinfo *afinfo);
/* /proc/net/icmp in every namespace. */
int ping_proc_init(void);
void ping_proc_exit(void);
/* The walk of a listing over the echo sockets of one family, for each family's show routine. */
int ping_seq_open(struct inode *inode, struct file *file);
void *ping_seq_start(struct seq_file *seq, loff_t *pos, sa_family_t family);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);
/* The hash chain the walk is at. */
int ping_seq_bucket(struct seq_file *seq);
/* The identifier table, shared with IPv6 echo sockets. */
int ping_get_port(struct sock *sk, unsigned short ident);
int ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
int ping_init_sock(struct sock *sk);
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
/*
 * One echo request being built: the header as checked (never read from the
 * user again), the message whose data follows it, and the data's running sum.
 */
struct pingfakehdr {
	struct icmphdr icmph;
	struct msghdr *msg;
	sa_family_t family;
	__wsum wcheck;
};
/* The fragment copier of echo requests: the first fragment keeps room for the header. */
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
struct sock *ping_lookup_v6(struct net *net, u16 ident, const struct in6_addr *daddr, int dif);
/* The calls of the echo-socket operations both families share. */
void ping_close(struct sock *sk, long timeout);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
struct net_device;
/*
 * What the shared core needs of IPv6, reached through this table so that
 * it does not link to IPv6: empty until IPv6 fills it at start-up, the
 * placeholders once IPv6 is withdrawn.
 */
struct pingv6_ops {
	int (*ipv6_recv_error)(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
	void (*ip6_datagram_recv_common_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
	void (*ip6_datagram_recv_specific_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
	int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
	void (*ipv6_icmp_error)(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
	int (*ipv6_chk_addr)(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
};
extern struct pingv6_ops pingv6_ops;
#ifdef __cplusplus
}
#endif
