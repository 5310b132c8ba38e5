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

#ifdef __cplusplus
extern "C" {
#endif
int inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f);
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
