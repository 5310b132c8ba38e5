/*
 * Neighbour tables: the mapping from a directly reachable protocol address on
 * a device to its link-layer address, with the reachability state machine,
 * the pending-packet queue, cached link-layer headers and proxy entries.
 * A protocol (ARP, neighbour discovery) owns one neigh_table and registers it
 * in a fixed slot of neigh_tables.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rwlock.h>
#include <varno/seqlock.h>
#include <varno/timer.h>
#include <varno/workqueue.h>
#include <varno/skbuff.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/bitmap.h>
#include <varno/seq_file_net.h>
#include <varno/jiffies.h>
#include <varno/bottom_half_inline.h>
#include <varno/err.h>
#include <uapi/varno/neighbour.h>

/* States grouped by what they allow. */
#define NUD_IN_TIMER  (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID     (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

/* neigh_update flags. */
#define NEIGH_UPDATE_F_OVERRIDE          0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE     0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_ISROUTER          0x40000000
#define NEIGH_UPDATE_F_ADMIN             0x80000000

/* Events on the netevent chain raised by the neighbour code. */
#define NETEVENT_NEIGH_UPDATE            1
#define NETEVENT_REDIRECT                2 /* IPv4: the neighbour a redirect named; IPv6: a netevent_redirect */
#define NETEVENT_DELAY_PROBE_TIME_UPDATE 5

struct dst_entry;
struct neighbour;
struct in6_addr;

/* What an IPv6 redirect changed: the route it was about, the clone made for it, the target and the destination. */
struct netevent_redirect {
	struct dst_entry *old_dst;
	struct dst_entry *new_dst;
	struct neighbour *neigh;
	const void *daddr;
};

enum {
	NEIGH_VAR_MCAST_PROBES,
	NEIGH_VAR_UCAST_PROBES,
	NEIGH_VAR_APP_PROBES,
	NEIGH_VAR_MCAST_REPROBES,
	NEIGH_VAR_RETRANS_TIME,
	NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_PROBE_TIME,
	NEIGH_VAR_GC_STALETIME,
	NEIGH_VAR_QUEUE_LEN_BYTES,
	NEIGH_VAR_PROXY_QLEN,
	NEIGH_VAR_ANYCAST_DELAY,
	NEIGH_VAR_PROXY_DELAY,
	NEIGH_VAR_LOCKTIME,
#define NEIGH_VAR_DATA_MAX (NEIGH_VAR_LOCKTIME + 1)
	/* Names of sysctl entries only; they have no slot in data. */
	NEIGH_VAR_QUEUE_LEN,
	NEIGH_VAR_RETRANS_TIME_MS,
	NEIGH_VAR_BASE_REACHABLE_TIME_MS,
	NEIGH_VAR_GC_INTERVAL,
	NEIGH_VAR_GC_THRESH1,
	NEIGH_VAR_GC_THRESH2,
	NEIGH_VAR_GC_THRESH3,
	NEIGH_VAR_MAX
};

/* Bytes one queued full Ethernet frame is counted as in unres_qlen. */
#define SKB_TRUESIZE_ETH_FRAME 2090

struct neighbour;
struct neigh_table;
struct net;

struct neigh_parms {
	struct net *net;
	struct net_device *dev;
	struct list_head list;
	int (*neigh_setup)(struct neighbour *n);
	void (*neigh_cleanup)(struct neighbour *n);
	struct neigh_table *tbl;
	void *sysctl_table; /* the record's settings directory, or none */
	int dead;
	atomic_t refcnt;
	struct callback_head callback_head;
	int reachable_time;
	int data[NEIGH_VAR_DATA_MAX];
	unsigned long data_state[BITS_TO_LONGS(NEIGH_VAR_DATA_MAX)];
};

static inline int neigh_var_get(const struct neigh_parms *p, int index) { return p->data[index]; }
static inline void neigh_var_set(struct neigh_parms *p, int index, int val)
{
	set_bit(index, p->data_state);
	p->data[index] = val;
}
#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])

struct neigh_statistics {
	unsigned long allocs;
	unsigned long destroys;
	unsigned long hash_grows;
	unsigned long res_failed;
	unsigned long lookups;
	unsigned long hits;
	unsigned long rcv_probes_mcast;
	unsigned long rcv_probes_ucast;
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
	unsigned long unres_discards;
	unsigned long table_fulls;
};

#define HH_DATA_MOD 16
#define HH_DATA_OFF(__len) (HH_DATA_MOD - (((__len) - 1) & (HH_DATA_MOD - 1)) - 1)
#define HH_DATA_ALIGN(__len) (((__len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))

/* A ready-made link-layer header, right-aligned in a 16-byte multiple. */
struct hh_cache {
	u16 hh_len;
	u16 __pad;
	seqlock_t hh_lock;
#define HH_DATA_WORDS 16
	unsigned long hh_data[HH_DATA_WORDS];
};

struct neigh_ops {
	int family;
	void (*solicit)(struct neighbour *n, struct sk_buff *skb);
	void (*error_report)(struct neighbour *n, struct sk_buff *skb);
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	int (*connected_output)(struct neighbour *n, struct sk_buff *skb);
};

#define MAX_NEIGH_HA_LEN 32

struct neighbour {
	struct neighbour __rcu *next;
	struct neigh_table *tbl;
	struct neigh_parms *parms;
	unsigned long confirmed;
	unsigned long updated;
	rwlock_t lock;
	atomic_t refcnt;
	struct sk_buff_head arp_queue;
	unsigned int arp_queue_len_bytes;
	struct timer_list timer;
	unsigned long used;
	atomic_t probes;
	u8 flags;
	u8 nud_state;
	u8 type;
	u8 dead;
	seqlock_t ha_lock;
	unsigned char ha[MAX_NEIGH_HA_LEN] __attribute__((aligned(8)));
	struct hh_cache hh;
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	const struct neigh_ops *ops;
	struct callback_head rcu;
	struct net_device *dev;
	u8 primary_key[0] __attribute__((aligned(8)));
};

struct pneigh_entry {
	struct pneigh_entry *next;
	struct net *net;
	struct net_device *dev;
	u8 flags;
	u8 key[0] __attribute__((aligned(8)));
};

struct neigh_hash_table {
	struct neighbour __rcu **hash_buckets;
	unsigned int hash_shift;
	u32 hash_rnd[4];
	struct callback_head rcu;
};

#define PNEIGH_HASHMASK 0xF

struct neigh_table {
	int family;
	int entry_size;
	int key_len;
	__be16 protocol;
	u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
	bool (*key_eq)(const struct neighbour *n, const void *pkey);
	int (*constructor)(struct neighbour *n);
	int (*pconstructor)(struct pneigh_entry *n);
	void (*pdestructor)(struct pneigh_entry *n);
	void (*proxy_redo)(struct sk_buff *skb);
	const char *id;
	struct neigh_parms parms;
	struct list_head parms_list;
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush;
	struct delayed_work gc_work;
	struct timer_list proxy_timer;
	struct sk_buff_head proxy_queue;
	atomic_t entries;
	rwlock_t lock;
	unsigned long last_rand;
	struct neigh_statistics *stats; /* per-CPU */
	struct neigh_hash_table __rcu *nht;
	struct pneigh_entry **phash_buckets;
};

/* Registry slots. */
enum {
	NEIGH_ARP_TABLE = 0,
	NEIGH_ND_TABLE = 1,
	NEIGH_DN_TABLE = 2,
	NEIGH_NR_TABLES,
	NEIGH_LINK_TABLE = NEIGH_NR_TABLES, /* link pseudo-table of neigh_xmit */
};

/* Control block of packets the neighbour code queues. */
struct neighbour_cb {
	unsigned long sched_next;
	unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) ((struct neighbour_cb *)(skb)->cb)

/* Walk flags of the /proc walker. */
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH  0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004

struct seq_file;

/* Private state of a /proc file walking a neighbour table (opened with seq_open_net). */
struct neigh_seq_state {
	struct seq_net_private p;
	struct neigh_table *tbl;
	struct neigh_hash_table *nht;
	void *(*neigh_sub_iter)(struct neigh_seq_state *state, struct neighbour *n, loff_t *pos);
	unsigned int bucket;
	unsigned int flags;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct neigh_table *neigh_tables[NEIGH_NR_TABLES];

void neigh_table_init(int index, struct neigh_table *tbl);
int neigh_table_clear(int index, struct neigh_table *tbl);
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey);
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
				 bool want_ref);
void neigh_destroy(struct neighbour *neigh);
int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb);
int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags);
void __neigh_set_probe_once(struct neighbour *neigh);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *neigh, struct sk_buff *skb);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr,
				 struct net_device *dev);
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);
struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
				   struct net_device *dev, int creat);
struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
				     struct net_device *dev);
int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *key, struct net_device *dev);
void pneigh_queue_purge(struct sk_buff_head *list);
void neigh_app_ns(struct neighbour *n);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
int neigh_xmit(int fam, struct net_device *dev, const void *addr, struct sk_buff *skb);
void __neigh_notify(struct neighbour *n, int type, int flags);
int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type,
		    unsigned int flags);

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);

/* The settings directory of a parameter record: net/<family>/neigh/<device or "default">. */
struct ctl_table;
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p,
			  int (*handler)(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
					 loff_t *ppos));
void neigh_sysctl_unregister(struct neigh_parms *p);
int neigh_proc_dointvec(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos);

/* Network events: an atomic notifier chain the neighbour and routing code raise. */
struct notifier_block;
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
#ifdef __cplusplus
}
#endif

static inline struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey,
					     struct net_device *dev)
{
	return __neigh_create(tbl, pkey, dev, true);
}

static inline struct neighbour *neigh_clone(struct neighbour *neigh)
{
	if (neigh)
		atomic_inc(&neigh->refcnt);
	return neigh;
}
#define neigh_hold(n) atomic_inc(&(n)->refcnt)

static inline void neigh_release(struct neighbour *neigh)
{
	if (atomic_dec_and_test(&neigh->refcnt))
		neigh_destroy(neigh);
}

/* What output paths run before resolving: mark the entry used and resolve only when needed. */
static inline int neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
	unsigned long now = jiffies;

	if (READ_ONCE(neigh->used) != now)
		WRITE_ONCE(neigh->used, now);
	if (!(READ_ONCE(neigh->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(neigh, skb);
	return 0;
}

static inline void neigh_set_probe_once(struct neighbour *neigh) { __neigh_set_probe_once(neigh); }

static inline void *neighbour_priv(const struct neighbour *n)
{
	return (char *)n + n->tbl->entry_size;
}

/*
 * Send through the entry's cached link-layer header: the header, stored
 * right-aligned in whole 16-byte blocks, is copied in those blocks to end
 * at the packet's data (the caller leaves at least that much headroom),
 * again while a writer changed it meanwhile, and then pushed.
 */
static __always_inline int neigh_hh_output(struct hh_cache *hh, struct sk_buff *skb)
{
	unsigned int seq, hh_len;

	do {
		seq = read_seqbegin(&hh->hh_lock);
		hh_len = READ_ONCE(hh->hh_len);
		if (likely(hh_len <= HH_DATA_MOD)) {
			__builtin_memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
		} else {
			unsigned int hh_alen = HH_DATA_ALIGN(hh_len);

			memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
		}
	} while (read_seqretry(&hh->hh_lock, seq));
	__skb_push(skb, hh_len);
	return dev_queue_xmit(skb);
}

/* Output through an entry: its cached header once it is connected, else its own output (resolution). */
static __always_inline int neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	struct hh_cache *hh = &n->hh;

	if ((READ_ONCE(n->nud_state) & NUD_CONNECTED) && READ_ONCE(hh->hh_len))
		return neigh_hh_output(hh, skb);
	return n->output(n, skb);
}

/* The entry's next hop was heard from now (the time written only when it differs). */
static __always_inline void neigh_confirm(struct neighbour *n)
{
	unsigned long now = jiffies;

	if (READ_ONCE(n->confirmed) != now)
		WRITE_ONCE(n->confirmed, now);
}

/* A confirmation of the next hop left on a route moves to its entry. */
static __always_inline void neigh_confirm_pending(unsigned short *pending_confirm, struct neighbour *n)
{
	if (unlikely(READ_ONCE(*pending_confirm))) {
		WRITE_ONCE(*pending_confirm, 0);
		neigh_confirm(n);
	}
}

/* A sender heard from the next hop key over dev: its entry, if there is one, is confirmed. */
static inline void neigh_confirm_key(struct neigh_table *tbl, const void *key, struct net_device *dev)
{
	struct neighbour *n = neigh_lookup(tbl, key, dev);

	if (n) {
		neigh_confirm(n);
		neigh_release(n);
	}
}

/*
 * The last step of a packet's output to its next hop: with bottom halves
 * off and in a read section, the key is worked out (next_hop() returns a
 * pointer to it), the entry of tbl for (device, key) found without a
 * reference (lookup(dev, key)) or else created, a pending confirmation of
 * the route moved to it, and the packet sent through it. No entry: after
 * the section, no_entry() says so, the packet is freed and -EINVAL
 * returned. A caller already inside both (IPv4's transmit of a socket's
 * packet keeps bottom halves off and a read section over its whole output)
 * opens no second pair: nested, it would only count up and down again.
 */
template <typename NextHop, typename Lookup, typename NoEntry>
static __always_inline int neigh_output_next_hop(struct neigh_table *tbl, struct net_device *dev,
						 unsigned short *pending_confirm, struct sk_buff *skb,
						 NextHop next_hop, Lookup lookup, NoEntry no_entry)
{
	/* Read apart from `current`, so that no copy of it is kept live across the output. */
	struct task_struct *const cur = this_cpu_read(current_task);
	const bool held = cur->softirq_nestcnt > 0 && *rcu_read_lock_nesting_of(cur) > 0;

	if (!held) {
		local_bh_disable_inline();
		rcu_read_lock();
	}
	const auto *key = next_hop();
	struct neighbour *neigh = lookup(dev, key);
	if (unlikely(!neigh))
		neigh = __neigh_create(tbl, key, dev, false);
	if (likely(!IS_ERR(neigh))) {
		neigh_confirm_pending(pending_confirm, neigh);
		int res = neigh_output(neigh, skb);
		if (!held) {
			rcu_read_unlock();
			local_bh_enable_inline();
		}
		return res;
	}
	if (!held) {
		rcu_read_unlock();
		local_bh_enable_inline();
	}
	no_entry();
	kfree_skb(skb);
	return -EINVAL;
}

/* Copy the hardware address out under its sequence count. */
static inline void neigh_ha_snapshot(char *dst, const struct neighbour *n, const struct net_device *dev)
{
	unsigned int seq;

	do {
		seq = read_seqbegin((seqlock_t *)&n->ha_lock);
		memcpy(dst, n->ha, dev->addr_len);
	} while (read_seqretry(&n->ha_lock, seq));
}
