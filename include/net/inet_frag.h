/*
 * The reassembly framework shared by the families: a fixed hash table of
 * queues per family, a per-namespace memory budget with high and low
 * thresholds, a time-out per queue and an eviction worker.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/list.h>
#include <varno/seqlock.h>
#include <varno/workqueue.h>
#include <varno/skbuff.h>
#include <net/netns_frags.h>
#include <net/inet_ecn.h>

struct kmem_cache;

#define INET_FRAG_FIRST_IN	0x01
#define INET_FRAG_LAST_IN	0x02
#define INET_FRAG_COMPLETE	0x04

struct inet_frag_queue {
	spinlock_t lock;
	struct timer_list timer;
	struct hlist_node list;
	atomic_t refcnt;
	struct sk_buff *fragments;
	struct sk_buff *fragments_tail;
	ktime_t stamp;
	int len;
	int meat;
	u8 flags;
	u16 max_size;
	struct netns_frags *net;
	struct hlist_node list_evictor;
};

#define INETFRAGS_HASHSZ	1024
#define INETFRAGS_MAXDEPTH	128
#define INETFRAGS_EVICT_BUCKETS	128
#define INETFRAGS_EVICT_MAX	512
#define INETFRAGS_MIN_REBUILD_INTERVAL (5 * HZ)

struct inet_frag_bucket {
	struct hlist_head chain;
	spinlock_t chain_lock;
};

struct inet_frags {
	struct inet_frag_bucket hash[INETFRAGS_HASHSZ];
	struct work_struct frags_work;
	unsigned int next_bucket;
	unsigned long last_rebuild_jiffies;
	bool rebuild;
	u32 rnd;
	seqlock_t rnd_seqlock;
	int qsize;
	unsigned int (*hashfn)(const struct inet_frag_queue *);
	bool (*match)(const struct inet_frag_queue *q, const void *arg);
	void (*constructor)(struct inet_frag_queue *q, const void *arg);
	void (*destructor)(struct inet_frag_queue *);
	void (*frag_expire)(unsigned long data);
	struct kmem_cache *frags_cachep;
	const char *frags_cache_name;
};

struct net;
struct ctl_table;

/*
 * The high_thresh, low_thresh and time rows of a fragment table, named
 * "<prefix>_high_thresh" and so on, in the order inet_frags_ctl_fill
 * expects; @nf is the initial namespace's limits, @zero an int holding 0.
 */
#define INET_FRAGS_CTL_ROWS(prefix, nf, zero)                                                   \
	{                                                                                       \
		.procname = prefix "_high_thresh",                                              \
		.data = &(nf).high_thresh,                                                      \
		.maxlen = sizeof(int),                                                          \
		.mode = 0644,                                                                   \
		.proc_handler = proc_dointvec_minmax,                                           \
		.extra1 = &(nf).low_thresh,                                                     \
	},                                                                                      \
	{                                                                                       \
		.procname = prefix "_low_thresh",                                               \
		.data = &(nf).low_thresh,                                                       \
		.maxlen = sizeof(int),                                                          \
		.mode = 0644,                                                                   \
		.proc_handler = proc_dointvec_minmax,                                           \
		.extra1 = &(zero),                                                              \
		.extra2 = &(nf).high_thresh,                                                    \
	},                                                                                      \
	{                                                                                       \
		.procname = prefix "_time",                                                     \
		.data = &(nf).timeout,                                                          \
		.maxlen = sizeof(int),                                                          \
		.mode = 0644,                                                                   \
		.proc_handler = proc_dointvec_jiffies,                                          \
	}

#ifdef __cplusplus
extern "C" {
#endif
int inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f);
/*
 * Points a namespace's copy of the high_thresh, low_thresh, time rows (the
 * first three, in that order) at its own limits; a namespace of another
 * user namespace gets no high_thresh row.
 */
void inet_frags_ctl_fill(struct net *net, struct ctl_table *table, struct netns_frags *nf,
			 struct netns_frags *init_nf);
void inet_frag_kill(struct inet_frag_queue *q, struct inet_frags *f);
void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f);
struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key, unsigned int hash);
void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix);
#ifdef __cplusplus
}
#endif

static inline void inet_frag_put(struct inet_frag_queue *q, struct inet_frags *f)
{
	if (atomic_dec_and_test(&q->refcnt))
		inet_frag_destroy(q, f);
}

static inline bool inet_frag_evicting(struct inet_frag_queue *q)
{
	return !hlist_unhashed(&q->list_evictor);
}

static inline int frag_mem_limit(struct netns_frags *nf)
{
	return atomic_read(&nf->mem);
}
static inline void sub_frag_mem_limit(struct netns_frags *nf, int i)
{
	atomic_sub(i, &nf->mem);
}
static inline void add_frag_mem_limit(struct netns_frags *nf, int i)
{
	atomic_add(i, &nf->mem);
}

/* ECN bits of a fragment: 1 << its code point. */
inline constexpr u8 IPFRAG_ECN_NOT_ECT = 0x01;
inline constexpr u8 IPFRAG_ECN_ECT_1 = 0x02;
inline constexpr u8 IPFRAG_ECN_ECT_0 = 0x04;
inline constexpr u8 IPFRAG_ECN_CE = 0x08;

/* Not-ECT mixed with any ECN-capable point is invalid (0xff); CE with ECT makes the datagram CE. */
inline constexpr u8 ip_frag_ecn_table[16] = {
	0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, INET_ECN_CE, 0xff, INET_ECN_CE, 0xff, INET_ECN_CE, 0xff,
};
static_assert(ip_frag_ecn_table[IPFRAG_ECN_CE | IPFRAG_ECN_ECT_0] == INET_ECN_CE);
static_assert(ip_frag_ecn_table[IPFRAG_ECN_NOT_ECT | IPFRAG_ECN_ECT_0] == 0xff);
static_assert(ip_frag_ecn_table[IPFRAG_ECN_ECT_1] == 0);
