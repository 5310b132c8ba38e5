/*
 * Fragment reassembly queues for every family: a fixed table of 1024
 * buckets whose chains are bounded (an overlong chain is treated as an
 * attack on the hash and answered by a new seed), a per-namespace memory
 * budget, and an eviction worker that frees queues while a namespace is
 * over its low threshold.
 */
#include <net/inet_frag.h>
#include <varno/slab.h>
#include <varno/random.h>
#include <varno/bottom_half.h>
#include <varno/jiffies.h>
#include <varno/ratelimit.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>

namespace {

constexpr unsigned int HASH_MASK = INETFRAGS_HASHSZ - 1;

unsigned int inet_frag_hashfn(const struct inet_frags *f, const struct inet_frag_queue *q)
{
	return f->hashfn(q) & HASH_MASK;
}

/* The locked bucket of q, computed under the seed's sequence so a re-seed cannot move it meanwhile. */
struct inet_frag_bucket *get_frag_bucket_locked(struct inet_frag_queue *q, struct inet_frags *f)
{
	struct inet_frag_bucket *hb;
	unsigned int seq, hash;

restart:
	seq = read_seqbegin(&f->rnd_seqlock);
	hash = inet_frag_hashfn(f, q);
	hb = &f->hash[hash];
	spin_lock(&hb->chain_lock);
	if (read_seqretry(&f->rnd_seqlock, seq)) {
		spin_unlock(&hb->chain_lock);
		goto restart;
	}
	return hb;
}

bool inet_frag_may_rebuild(struct inet_frags *f)
{
	return time_after(jiffies, f->last_rebuild_jiffies + INETFRAGS_MIN_REBUILD_INTERVAL);
}

void inet_frag_secret_rebuild(struct inet_frags *f)
{
	write_seqlock_bh(&f->rnd_seqlock);
	if (!inet_frag_may_rebuild(f))
		goto out;
	f->rnd = get_random_u32();
	for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
		struct inet_frag_bucket *hb = &f->hash[i];
		struct inet_frag_queue *q;
		struct hlist_node *n;

		spin_lock(&hb->chain_lock);
		hlist_for_each_entry_safe(q, n, &hb->chain, list) {
			unsigned int hval = inet_frag_hashfn(f, q);

			if (hval != i) {
				struct inet_frag_bucket *hb_dest = &f->hash[hval];

				hlist_del(&q->list);
				/* The rebuild is the only place two chain locks nest; it never runs twice at once. */
				spin_lock_nested(&hb_dest->chain_lock, 1);
				hlist_add_head(&q->list, &hb_dest->chain);
				spin_unlock(&hb_dest->chain_lock);
			}
		}
		spin_unlock(&hb->chain_lock);
	}
	f->rebuild = false;
	f->last_rebuild_jiffies = jiffies;
out:
	write_sequnlock_bh(&f->rnd_seqlock);
}

bool inet_fragq_should_evict(const struct inet_frag_queue *q)
{
	return q->net->low_thresh == 0 || frag_mem_limit(q->net) >= q->net->low_thresh;
}

unsigned int inet_evict_bucket(struct inet_frags *f, struct inet_frag_bucket *hb)
{
	struct inet_frag_queue *fq;
	struct hlist_node *n;
	unsigned int evicted = 0;
	HLIST_HEAD(expired);

	spin_lock(&hb->chain_lock);
	hlist_for_each_entry_safe(fq, n, &hb->chain, list) {
		if (!inet_fragq_should_evict(fq))
			continue;
		if (!del_timer(&fq->timer))
			continue;
		hlist_add_head(&fq->list_evictor, &expired);
		++evicted;
	}
	spin_unlock(&hb->chain_lock);

	hlist_for_each_entry_safe(fq, n, &expired, list_evictor)
		f->frag_expire((unsigned long)fq);
	return evicted;
}

void inet_frag_worker(struct work_struct *work)
{
	struct inet_frags *f = container_of(work, struct inet_frags, frags_work);
	unsigned int budget = INETFRAGS_EVICT_BUCKETS;
	unsigned int i, evicted = 0;

	local_bh_disable();
	for (i = READ_ONCE(f->next_bucket); budget; --budget) {
		evicted += inet_evict_bucket(f, &f->hash[i]);
		i = (i + 1) & HASH_MASK;
		if (evicted > INETFRAGS_EVICT_MAX)
			break;
	}
	f->next_bucket = i;
	local_bh_enable();

	if (f->rebuild && inet_frag_may_rebuild(f))
		inet_frag_secret_rebuild(f);
}

void inet_frag_schedule_worker(struct inet_frags *f)
{
	if (unlikely(!work_pending(&f->frags_work)))
		schedule_work(&f->frags_work);
}

struct inet_frag_queue *inet_frag_intern(struct netns_frags *nf, struct inet_frag_queue *qp_in,
					 struct inet_frags *f, void *arg)
{
	struct inet_frag_bucket *hb = get_frag_bucket_locked(qp_in, f);
	struct inet_frag_queue *qp;

	/* Another CPU may have made the same queue while this one was being set up. */
	hlist_for_each_entry(qp, &hb->chain, list) {
		if (qp->net == nf && f->match(qp, arg)) {
			atomic_inc(&qp->refcnt);
			spin_unlock(&hb->chain_lock);
			qp_in->flags |= INET_FRAG_COMPLETE;
			inet_frag_put(qp_in, f);
			return qp;
		}
	}
	qp = qp_in;
	if (!mod_timer(&qp->timer, jiffies + (unsigned long)nf->timeout))
		atomic_inc(&qp->refcnt);
	atomic_inc(&qp->refcnt);
	hlist_add_head(&qp->list, &hb->chain);
	spin_unlock(&hb->chain_lock);
	return qp;
}

struct inet_frag_queue *inet_frag_alloc(struct netns_frags *nf, struct inet_frags *f, void *arg)
{
	struct inet_frag_queue *q;

	if (!nf->high_thresh || frag_mem_limit(nf) > nf->high_thresh) {
		inet_frag_schedule_worker(f);
		return nullptr;
	}
	q = static_cast<struct inet_frag_queue *>(kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC));
	if (!q)
		return nullptr;
	q->net = nf;
	f->constructor(q, arg);
	add_frag_mem_limit(nf, f->qsize);
	setup_timer(&q->timer, f->frag_expire, (unsigned long)q);
	spin_lock_init(&q->lock);
	atomic_set(&q->refcnt, 1);
	return q;
}

struct inet_frag_queue *inet_frag_create(struct netns_frags *nf, struct inet_frags *f, void *arg)
{
	struct inet_frag_queue *q = inet_frag_alloc(nf, f, arg);

	if (!q)
		return nullptr;
	return inet_frag_intern(nf, q, f, arg);
}

} // namespace

int inet_frags_init(struct inet_frags *f)
{
	INIT_WORK(&f->frags_work, inet_frag_worker);
	for (auto &hb : f->hash) {
		spin_lock_init(&hb.chain_lock);
		INIT_HLIST_HEAD(&hb.chain);
	}
	seqlock_init(&f->rnd_seqlock);
	f->last_rebuild_jiffies = 0;
	f->rnd = get_random_u32();
	f->frags_cachep = kmem_cache_create(f->frags_cache_name, (size_t)f->qsize, 0, 0, nullptr);
	if (!f->frags_cachep)
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(inet_frags_init);

void inet_frags_fini(struct inet_frags *f)
{
	cancel_work_sync(&f->frags_work);
	kmem_cache_destroy(f->frags_cachep);
}
EXPORT_SYMBOL(inet_frags_fini);

void inet_frags_ctl_fill(struct net *net, struct ctl_table *table, struct netns_frags *nf,
			 struct netns_frags *init_nf)
{
	table[0].data = &nf->high_thresh;
	table[0].extra1 = &nf->low_thresh;
	table[0].extra2 = &init_nf->high_thresh;
	table[1].data = &nf->low_thresh;
	table[1].extra2 = &nf->high_thresh;
	table[2].data = &nf->timeout;
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
}

void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f)
{
	unsigned int seq;

	/* Every queue of the namespace becomes evictable, pending timers or not. */
	nf->low_thresh = 0;
evict_again:
	local_bh_disable();
	seq = read_seqbegin(&f->rnd_seqlock);
	for (auto &hb : f->hash)
		inet_evict_bucket(f, &hb);
	local_bh_enable();
	cpu_relax();
	if (read_seqretry(&f->rnd_seqlock, seq) || frag_mem_limit(nf))
		goto evict_again;
}
EXPORT_SYMBOL(inet_frags_exit_net);

void inet_frag_kill(struct inet_frag_queue *fq, struct inet_frags *f)
{
	if (del_timer(&fq->timer))
		atomic_dec(&fq->refcnt);
	if (!(fq->flags & INET_FRAG_COMPLETE)) {
		struct inet_frag_bucket *hb = get_frag_bucket_locked(fq, f);

		hlist_del(&fq->list);
		fq->flags |= INET_FRAG_COMPLETE;
		spin_unlock(&hb->chain_lock);
		atomic_dec(&fq->refcnt);
	}
}
EXPORT_SYMBOL(inet_frag_kill);

void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f)
{
	struct sk_buff *fp;
	struct netns_frags *nf;
	unsigned int sum, sum_truesize = 0;

	WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
	WARN_ON(timer_pending(&q->timer));

	fp = q->fragments;
	nf = q->net;
	while (fp) {
		struct sk_buff *xp = fp->next;

		sum_truesize += fp->truesize;
		kfree_skb(fp);
		fp = xp;
	}
	sum = sum_truesize + (unsigned int)f->qsize;
	if (f->destructor)
		f->destructor(q);
	kmem_cache_free(f->frags_cachep, q);
	sub_frag_mem_limit(nf, (int)sum);
}
EXPORT_SYMBOL(inet_frag_destroy);

struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key, unsigned int hash)
{
	struct inet_frag_bucket *hb;
	struct inet_frag_queue *q;
	int depth = 0;

	if (frag_mem_limit(nf) > nf->low_thresh)
		inet_frag_schedule_worker(f);

	hash &= HASH_MASK;
	hb = &f->hash[hash];
	spin_lock(&hb->chain_lock);
	hlist_for_each_entry(q, &hb->chain, list) {
		if (q->net == nf && f->match(q, key)) {
			atomic_inc(&q->refcnt);
			spin_unlock(&hb->chain_lock);
			return q;
		}
		depth++;
	}
	spin_unlock(&hb->chain_lock);

	if (depth <= INETFRAGS_MAXDEPTH)
		return inet_frag_create(nf, f, key);
	if (inet_frag_may_rebuild(f)) {
		if (!f->rebuild)
			f->rebuild = true;
		inet_frag_schedule_worker(f);
	}
	return static_cast<struct inet_frag_queue *>(ERR_PTR(-ENOBUFS));
}
EXPORT_SYMBOL(inet_frag_find);

void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix)
{
	static const char msg[] = "inet_frag_find: Fragment hash bucket list length grew over limit " "128"
				  ". Dropping fragment.\n";

	if (PTR_ERR(q) == -ENOBUFS)
		printk_ratelimited(KERN_DEBUG "%s%s", prefix, msg);
}
EXPORT_SYMBOL(inet_frag_maybe_warn_overflow);
