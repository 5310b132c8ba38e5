/*
 * Packet sockets: the per-socket record, the device memberships a socket
 * holds and the per-namespace socket list.
 */
#pragma once
#include <varno/types.h>
#include <varno/sock.h>
#include <varno/netdevice.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <uapi/varno/if_packet.h>

#define PACKET_FANOUT_MAX 256

/* Demultiplexing rules of a fanout group, and its flag bits. */
#define PACKET_FANOUT_HASH	0
#define PACKET_FANOUT_LB	1
#define PACKET_FANOUT_CPU	2
#define PACKET_FANOUT_ROLLOVER	3
#define PACKET_FANOUT_RND	4
#define PACKET_FANOUT_QM	5
#define PACKET_FANOUT_CBPF	6
#define PACKET_FANOUT_EBPF	7
#define PACKET_FANOUT_FLAG_ROLLOVER	0x10
#define PACKET_FANOUT_FLAG_DEFRAG	0x80

struct bpf_prog;

/*
 * A fanout group: one hook for its members, each packet handed to one of
 * them. arr holds the running members in its first num_members slots
 * (lock); the receive path reads num_members once and then one slot.
 */
struct packet_fanout {
	struct net *net;
	unsigned int num_members;
	u16 id;
	u8 type;
	u8 flags;
	union {
		atomic_t rr_cur;
		struct bpf_prog __rcu *bpf_prog;
	};
	struct list_head list; /* in fanout_list, under fanout_mutex */
	struct sock *arr[PACKET_FANOUT_MAX];
	spinlock_t lock;
	atomic_t sk_ref; /* members, running or not */
	struct packet_type prot_hook;
};

/* A member's record of packets moved to others when it lacked room. */
struct packet_rollover {
	int sock; /* where the next search starts */
	atomic_long_t num;
	atomic_long_t num_huge;
	atomic_long_t num_failed;
	u32 history[16] __attribute__((aligned(64)));
};

/* One membership added by a socket; count is how often the same one was added. */
struct packet_mclist {
	struct packet_mclist *next;
	int ifindex;
	int count;
	unsigned short type;
	unsigned short alen;
	unsigned char addr[32];
};

struct pgv {
	char *buffer;
};

/*
 * A version-3 receive ring's block state: one block is active and filled by
 * receive; closed blocks belong to the process until it hands them back.
 * Changed under the receive-queue lock.
 */
struct tpacket_kbdq_core {
	struct pgv *pkbdq;
	unsigned int feature_req_word;
	unsigned int hdrlen;
	unsigned char reset_pending_on_curr_blk; /* frozen: the next block was still the process's */
	unsigned char delete_blk_timer;
	/* Block numbers as wide as the block count: a ring may have more than 65536 blocks. */
	unsigned int kactive_blk_num;
	unsigned short blk_sizeof_priv;
	unsigned int last_kactive_blk_num; /* active block when the retire timer was armed */
	char *pkblk_start;
	char *pkblk_end;
	int kblk_size;
	unsigned int max_frame_len;
	unsigned int knum_blocks;
	u64 knxt_seq_num;
	char *prev;
	char *nxt_offset;
	struct sk_buff *skb;
	atomic_t blk_fill_in_prog; /* copies into the active block still running */
	unsigned short retire_blk_tov; /* milliseconds */
	unsigned short version;
	unsigned long tov_in_jiffies;
	struct timer_list retire_blk_timer;
};

/* A receive or transmit ring; pg_vec is null while the socket has none. */
struct packet_ring_buffer {
	struct pgv *pg_vec;
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len;
	unsigned int *pending_refcnt; /* per-CPU, transmit ring only */
	struct tpacket_kbdq_core prb_bdqc; /* version-3 receive ring only */
};

struct packet_sock {
	struct sock sk; /* first: the socket layer allocates the whole record */
	struct packet_fanout *fanout;
	union tpacket_stats_u stats; /* receive-queue lock */
	struct packet_ring_buffer rx_ring;
	struct packet_ring_buffer tx_ring;
	int copy_thresh;
	spinlock_t bind_lock; /* running, num, ifindex, cached_dev, the hook's type and device */
	struct mutex pg_vec_lock;
	unsigned int running : 1;
	/*
	 * The options are set without a lock, each in a byte of its own: a
	 * store to one cannot undo a change of running made meanwhile under
	 * bind_lock (a hook left registered after release), nor an option
	 * set at the same time by another thread.
	 */
	unsigned int : 0;
	u8 auxdata;
	u8 origdev;
	u8 has_vnet_hdr;
	int pressure;
	int ifindex; /* 0: every device; -1: the bound device went away */
	__be16 num;  /* bound protocol, network order; 0 receives nothing */
	struct packet_rollover *rollover;
	struct packet_mclist *mclist;
	atomic_t mapped;
	enum tpacket_versions tp_version;
	unsigned int tp_hdrlen;
	unsigned int tp_reserve;
	u8 tp_loss;
	u8 tp_tx_has_off;
	unsigned int tp_tstamp;
	struct net_device __rcu *cached_dev;
	int (*xmit)(struct sk_buff *skb);
	struct packet_type prot_hook;
};

static inline struct packet_sock *pkt_sk(struct sock *sk)
{
	return reinterpret_cast<struct packet_sock *>(sk);
}

/* The namespace's packet sockets, newest first: changed under sklist_lock, read under RCU. */
struct netns_packet {
	struct mutex sklist_lock;
	struct hlist_head sklist;
};

#ifdef __cplusplus
extern "C" {
#endif
struct netns_packet *packet_net(const struct net *net);
int packet_direct_xmit(struct sk_buff *skb);
#ifdef __cplusplus
}
#endif
