/* Raw IPv4 sockets: the protocol record, delivery of copies and ICMP errors. */
#pragma once
#include <net/inet_sock.h>
#include <uapi/varno/icmp.h>

struct sk_buff;

struct raw_sock {
	struct inet_sock inet;
	struct icmp_filter filter;
	u32 ipmr_table; /* multicast routing table of the socket; 0 means the default */
};

static inline struct raw_sock *raw_sk(const struct sock *sk)
{
	return (struct raw_sock *)sk;
}

extern "C" struct proto raw_prot;

/* The table of one family's raw sockets, keyed by protocol number. */
constexpr unsigned int RAW_HTABLE_SIZE = 256;

struct raw_hashinfo {
	spinlock_t lock;
	struct hlist_head ht[RAW_HTABLE_SIZE];
};

#define SOL_RAW 255

struct seq_file;
struct seq_operations;
struct inode;
struct file;

/* A listing's cursor: the seq_net_private part first. */
struct raw_iter_state {
	struct net *net;
	int bucket;
	struct raw_hashinfo *h;
};

#ifdef __cplusplus
extern "C" {
#endif
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr,
			     int dif);
int __raw_local_deliver(struct sk_buff *skb, int protocol);
/* One packet for one raw socket, which takes it. */
int raw_rcv(struct sock *sk, struct sk_buff *skb);
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
void raw_init(void);
/* /proc/net/raw in every namespace. */
int raw_proc_init(void);
void raw_proc_exit(void);
void raw_hashinfo_init(struct raw_hashinfo *h);
/* The listing of a raw table (/proc/net/raw, raw6): the reader's namespace, bucket by bucket. */
int raw_seq_open(struct inode *inode, struct file *file, struct raw_hashinfo *h, const struct seq_operations *ops);
void *raw_seq_start(struct seq_file *seq, loff_t *pos);
void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(struct seq_file *seq, void *v);
int raw_hashinfo_add(struct raw_hashinfo *h, struct sock *sk);
void raw_hashinfo_del(struct raw_hashinfo *h, struct sock *sk);
#ifdef __cplusplus
}
#endif

/* IPv4's raw sockets, by protocol number. */
extern struct raw_hashinfo raw_v4_hashinfo;

/*
 * Give every matching raw socket a copy; 1 when one took it. Most
 * protocols have no raw socket at all: their empty bucket is seen in line.
 */
static inline int raw_local_deliver(struct sk_buff *skb, int protocol)
{
	if (hlist_empty(&raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)]))
		return 0;
	return __raw_local_deliver(skb, protocol);
}
