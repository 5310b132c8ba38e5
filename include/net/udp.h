/* UDP over IPv4: the socket table, the protocol record and the receive and error handlers. */
#pragma once
#include <net/sock_reuseport.h>
#include <net/inet_sock.h>
#include <uapi/varno/udp.h>
#include <varno/random.h>

struct sk_buff;
struct file;
struct socket;
struct poll_table_struct;
struct seq_file;
struct inode;
struct msghdr;

struct udp_sock {
	struct inet_sock inet;
	int pending;
	unsigned int corkflag;
	u16 len;
	u8 encap_type; /* UDP_ENCAP: non-zero on an encapsulation socket */
	/* Takes a datagram of an encapsulation socket first: 1 to queue it as usual, else it is consumed. */
	int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
	/* A tunnel socket's receive-offload layer for what its datagrams carry (NULL: never merged). */
	struct sk_buff **(*gro_receive)(struct sock *sk, struct sk_buff **head, struct sk_buff *skb);
	int (*gro_complete)(struct sock *sk, struct sk_buff *skb, int nhoff);
	/* UDP-Lite: the sender's and the least receiver checksum coverage (0 = whole datagram). */
	u16 pcslen;
	u16 pcrlen;
	u8 pcflag; /* 0 for UDP, else UDPLITE_BIT with the coverage bits set by the options */
	/* IPv6 sockets: send without a checksum, and accept datagrams without one. */
	u8 no_check6_tx : 1, no_check6_rx : 1;
	u8 unused[2];
	/* An encapsulation socket's own teardown, when the socket is destroyed. */
	void (*encap_destroy)(struct sock *sk);
};

#define UDPLITE_BIT	0x1
#define UDPLITE_SEND_CC	0x2
#define UDPLITE_RECV_CC	0x4

/* One bucket of a socket table: the sockets of the ports that hash to it. */
struct udp_hslot {
	struct hlist_head head;
	int count;
	spinlock_t lock;
};

/*
 * The bound sockets of one protocol (UDP or UDP-Lite) of every namespace:
 * by local port (hash), and by local port and bound address (hash2, the
 * second half of the same allocation), mask + 1 buckets each.
 */
struct udp_table {
	struct udp_hslot *hash;
	struct udp_hslot *hash2;
	unsigned int mask;
	unsigned int log;
	const char *name;
};

/* A port whose bucket holds more sockets than this is searched through the secondary buckets. */
constexpr int UDP_HSLOT_SCAN_MAX = 10;

/* The primary bucket index of a local port in a namespace. */
static inline unsigned int udp_hashfn(const struct net *net, unsigned int num, unsigned int mask)
{
	return (num + (unsigned int)((unsigned long)net >> 6)) & mask;
}

/* The primary bucket of port num in the namespace. */
static inline struct udp_hslot *udp_hashslot(struct udp_table *table, const struct net *net, unsigned int num)
{
	return &table->hash[udp_hashfn(net, num, table->mask)];
}

/* The secondary bucket of a hash of (bound address, port). */
static inline struct udp_hslot *udp_hashslot2(struct udp_table *table, unsigned int hash)
{
	return &table->hash2[hash & table->mask];
}

/* A socket's secondary hash value, kept in the second half of its hash word. */
static inline u16 &udp_portaddr_hash(struct sock *sk)
{
	return sk->__sk_common.skc_u16hashes[1];
}

static inline struct udp_sock *udp_sk(const struct sock *sk)
{
	return (struct udp_sock *)sk;
}

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
	return (struct udphdr *)skb_transport_header(skb);
}

extern "C" struct proto udp_prot;
extern "C" struct proto udplite_prot;
extern "C" struct udp_table udp_table;
extern "C" struct udp_table udplite_table;
/* The pool of pages UDP sockets draw on (low, pressure, high) and what each socket is granted regardless. */
extern "C" long sysctl_udp_mem[3];
extern "C" int sysctl_udp_rmem_min;
extern "C" int sysctl_udp_wmem_min;
extern "C" atomic_long_t udp_memory_allocated;

struct seq_operations;
struct file_operations;

/* One /proc/net listing of a socket table ("udp", "udplite"). */
struct udp_seq_afinfo {
	const char *name;
	unsigned short family;
	struct udp_table *udp_table;
	const struct file_operations *seq_fops;
	struct seq_operations *seq_ops;
};

/* A reader's place in a listing: the bucket it holds locked while showing it. */
struct udp_iter_state {
	struct net *net; /* the seq_net_private part */
	unsigned short family;
	int bucket;
	struct udp_table *udp_table;
};

static inline bool udp_is_lite(const struct sock *sk)
{
	return udp_sk(sk)->pcflag != 0;
}

#ifdef __cplusplus
extern "C" {
#endif
int udp_rcv(struct sk_buff *skb);
void udp_err(struct sk_buff *skb, u32 info);
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
void udp_init(void);
void udp_table_init(struct udp_table *table, const char *name);
/* The UDP checksum of a tunnel's encapsulating header: none, left to offload, or completed over the inner one. */
void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len);
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable);
int udplite_rcv(struct sk_buff *skb);
void udplite_err(struct sk_buff *skb, u32 info);
void udplite4_register(void);
int udp4_proc_init(void);
void udp4_proc_exit(void);
int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo);
void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo);
int udp_seq_open(struct inode *inode, struct file *file);
int udp4_seq_show(struct seq_file *seq, void *v);
extern const struct file_operations udp_afinfo_seq_fops;
/* The protocol operations UDP-Lite shares with UDP. */
int udp_v4_get_port(struct sock *sk, unsigned short snum);
int udp_init_sock(struct sock *sk);
int udp_disconnect(struct sock *sk, int flags);
int __udp_disconnect(struct sock *sk, int flags);
int udp_abort(struct sock *sk, int err);
void udp_lib_close(struct sock *sk, long timeout);
int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int compat_udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int compat_udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2, bool match_wildcard);
/* Before routing: the connected socket a received datagram is for. */
void udp_v4_early_demux(struct sk_buff *skb);
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
/* Finish and send one built datagram; the corked one of the socket; or drop that. */
int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
void udp_destroy_sock(struct sock *sk);
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst);
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* The port table, shared with UDP over IPv6. */
/*
 * Give sk the local port snum (any free one for 0) unless a socket conflict()
 * names holds it: 0 or 1. The caller stored the secondary hash of sk's bound
 * address with port 0; hash2_nulladdr is that of the wildcard with snum.
 */
int udp_lib_get_port(struct sock *sk, unsigned short snum, bool (*conflict)(const struct sock *, const struct sock *),
		     unsigned int hash2_nulladdr);
/* sk's bound address changed: it moves to the secondary bucket of newhash. */
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp_v4_rehash(struct sock *sk);
/* The seed tunnels mix into the source ports they choose. */
u32 udp_flow_hashrnd(void);
void udp_lib_unhash(struct sock *sk);
int udp_lib_hash(struct sock *sk);
/*
 * The lookup's pick among a port's sockets: the best score wins; among
 * equally good port sharers their group chooses (chosen: final), or the
 * flow hash spreads datagrams evenly over them.
 */
struct udp_pick {
	struct sock *result;
	int best; /* scores that match are above 0 */
	bool reuseport;
	bool chosen;
	u32 hash;
	unsigned int matches;
};
/* One more socket for a lookup's pick (score < 0: no match). */
static inline void udp_pick_consider(struct udp_pick *pick, struct sock *sk, int score,
		       u32 (*ehash)(const struct net *, const void *), const void *key, struct sk_buff *skb)
{
	if (score > pick->best) {
		pick->reuseport = sk->sk_reuseport;
		if (pick->reuseport) {
			pick->hash = ehash(sock_net(sk), key);
			if (struct sock *chosen = reuseport_select_sock(sk, pick->hash, skb, sizeof(struct udphdr))) {
				pick->result = chosen;
				pick->chosen = true;
				return;
			}
			pick->matches = 1;
		}
		pick->result = sk;
		pick->best = score;
	} else if (score == pick->best && pick->reuseport) {
		/* One of n equally good sharers, each kept with chance 1/n. */
		pick->matches++;
		if (reciprocal_scale(pick->hash, (u32)pick->matches) == 0)
			pick->result = sk;
		pick->hash = next_pseudo_random32(pick->hash);
	}
}
/*
 * The pick over one bucket, continued from what pick already holds: a
 * primary bucket's sockets (linked by their node) or a secondary bucket's
 * (by their port-and-address link). score(sk) is called directly, so a
 * family's own score costs no indirect call; below 0 is no match.
 */
extern "C++" {
template <bool Secondary, typename Score>
static inline void udp_pick_bucket(struct udp_pick *pick, struct hlist_head *head, Score score,
				   u32 (*ehash)(const struct net *, const void *), const void *key, struct sk_buff *skb)
{
	struct sock *sk;

	if constexpr (Secondary) {
		hlist_for_each_entry_rcu(sk, head, __sk_common.skc_portaddr_node) {
			udp_pick_consider(pick, sk, score(sk), ehash, key, skb);
			if (pick->chosen)
				return;
		}
	} else {
		sk_for_each_rcu(sk, head) {
			udp_pick_consider(pick, sk, score(sk), ehash, key, skb);
			if (pick->chosen)
				return;
		}
	}
}
}
/* The pick's socket with a reference of its own (in the lookup's RCU section), or NULL. */
static inline struct sock *udp_pick_take(const struct udp_pick *pick)
{
	struct sock *result = pick->result;

	return result && atomic_inc_not_zero(&result->sk_refcnt) ? result : nullptr;
}
/*
 * The best-scoring socket of port hnum in udptable with a reference; ehash
 * gives a port-sharing group the key's flow hash.
 */
struct sock *udp_lib_lookup_best(struct udp_table *udptable, struct net *net, unsigned short hnum,
				 int (*score)(struct sock *sk, const void *key),
				 u32 (*ehash)(const struct net *, const void *), const void *key, struct sk_buff *skb);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif);
struct sock *udp4_lib_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport);
/* Finds the socket of a packet's ports for the receive-offload layer (a reference for the caller). */
typedef struct sock *(*udp_lookup_t)(struct sk_buff *skb, __be16 sport, __be16 dport);
struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb, struct udphdr *uh, udp_lookup_t lookup);
int udp_gro_complete(struct sk_buff *skb, int nhoff, udp_lookup_t lookup);
struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features, bool is_ipv6);

/*
 * Fragmentation offload cut in software: a fragment's offset counts 8-byte
 * units, so every piece but the last holds a multiple of 8 bytes, whatever
 * size the sender asked for (an untrusted sender, or a path MTU off that
 * grid). The piece size is put on the grid; false when none is left.
 */
static inline bool udp_ufo_pieces_on_fragment_grid(struct sk_buff *skb)
{
	const unsigned int piece = skb_shinfo(skb)->gso_size & ~7u;

	if (unlikely(!piece))
		return false;
	skb_shinfo(skb)->gso_size = (u16)piece;
	return true;
}
void udp_encap_enable(void);
/* The same switch for IPv6 sockets: their encapsulation hooks see datagrams once any socket asked. */
void udpv6_encap_enable(void);
struct in6_addr;
/* A received datagram's coverage and sum checked over IPv6; non-zero when bad. */
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto);
/* The checksum field of a datagram a tunnel built, or what lets the device fill it in. */
void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		   int len);
#ifdef __cplusplus
}
#endif
