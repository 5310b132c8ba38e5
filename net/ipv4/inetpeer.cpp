// SPDX-License-Identifier: GPL-2.0
/*
 * Inet peer storage: one AVL tree of remote-host records per base.
 *
 * Readers walk the tree under RCU without a lock; the base's sequence count
 * tells them a writer ran meanwhile, and a depth limit keeps a reader from
 * looping in a tree being rotated. Writers (insertions and removals) hold
 * the sequence lock with bottom halves off. Idle records (no reference)
 * stay until a later lookup miss passes them after their time to live; a
 * whole tree is handed to a worker that frees it once nobody holds its
 * records.
 */

#include <net/inetpeer.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/jiffies.h>
#include <varno/workqueue.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>

namespace {

/* The empty node: both its children are itself and its height is 0. */
constinit struct inet_peer peer_fake_node = {
	.avl_left = &peer_fake_node,
	.avl_right = &peer_fake_node,
	.daddr = {},
	.avl_height = 0,
	.metrics = {},
	.rate_tokens = 0,
	.rate_last = 0,
	.n_redirects = 0,
	.redirect_last = 0,
	.gc_list = {},
	.rid = {},
	.dtime = 0,
	.refcnt = {},
};
#define peer_avl_empty (&peer_fake_node)
#define peer_avl_empty_rcu (&peer_fake_node)

constexpr int PEER_MAXDEPTH = 40;
constexpr unsigned long GC_DELAY = 60 * HZ;

constinit struct kmem_cache *peer_cachep;
constinit LIST_HEAD(gc_list);
constinit DEFINE_SPINLOCK(gc_lock);

void inetpeer_gc_worker(struct work_struct *work);
constinit DECLARE_DEFERRABLE_WORK(gc_work, inetpeer_gc_worker);

u32 node_height(const struct inet_peer *x)
{
	return x->avl_height;
}

/* Discarded trees are freed here once their records are released; still-held ones wait another minute. */
void inetpeer_gc_worker(struct work_struct *)
{
	struct inet_peer *p, *n, *c;
	struct list_head list;

	spin_lock_bh(&gc_lock);
	list_replace_init(&gc_list, &list);
	spin_unlock_bh(&gc_lock);
	if (list_empty(&list))
		return;
	list_for_each_entry_safe(p, n, &list, gc_list) {
		c = p->avl_left;
		if (c != peer_avl_empty) {
			list_add_tail(&c->gc_list, &list);
			p->avl_left = peer_avl_empty;
		}
		c = p->avl_right;
		if (c != peer_avl_empty) {
			list_add_tail(&c->gc_list, &list);
			p->avl_right = peer_avl_empty;
		}
		n = list_entry(p->gc_list.next, struct inet_peer, gc_list);
		if (!atomic_read(&p->refcnt)) {
			list_del(&p->gc_list);
			kmem_cache_free(peer_cachep, p);
		}
	}
	if (list_empty(&list))
		return;
	spin_lock_bh(&gc_lock);
	list_splice(&list, &gc_list);
	spin_unlock_bh(&gc_lock);
	schedule_delayed_work(&gc_work, GC_DELAY);
}

/* The lock-free walk: the record with a reference, or none (also when the path grew too long). */
struct inet_peer *lookup_rcu(const struct inetpeer_addr *daddr, struct inet_peer_base *base)
{
	struct inet_peer *u = rcu_dereference(base->root);
	int count = 0;

	while (u != peer_avl_empty) {
		int cmp = inetpeer_addr_cmp(daddr, &u->daddr);

		if (cmp == 0) {
			/* A record at -1 is being deleted: it must not come back. */
			if (!atomic_add_unless(&u->refcnt, 1, -1))
				u = nullptr;
			return u;
		}
		u = cmp == -1 ? rcu_dereference(u->avl_left) : rcu_dereference(u->avl_right);
		if (unlikely(++count == PEER_MAXDEPTH))
			break;
	}
	return nullptr;
}

/*
 * The locked walk, recording the address of every link followed in stack;
 * *sp ends one past the last entry. The match, or none.
 */
struct inet_peer *lookup(const struct inetpeer_addr *daddr, struct inet_peer __rcu ***stack,
			 struct inet_peer __rcu ****sp, struct inet_peer_base *base)
{
	struct inet_peer *u;
	struct inet_peer __rcu **v;

	*sp = stack;
	*(*sp)++ = &base->root;
	for (u = base->root; u != peer_avl_empty;) {
		int cmp = inetpeer_addr_cmp(daddr, &u->daddr);

		if (cmp == 0)
			return u;
		v = cmp == -1 ? &u->avl_left : &u->avl_right;
		*(*sp)++ = v;
		u = *v;
	}
	return nullptr;
}

/* The path to the rightmost record of the subtree at the top link of the stack. */
struct inet_peer __rcu **lookup_rightempty(struct inet_peer *start, struct inet_peer __rcu ***stack,
					   struct inet_peer __rcu ****sp)
{
	struct inet_peer __rcu **v;
	struct inet_peer *u = start;

	*(*sp)++ = &start->avl_left;
	v = &start->avl_left;
	for (u = *v; u->avl_right != peer_avl_empty_rcu;) {
		v = &u->avl_right;
		*(*sp)++ = v;
		u = *v;
	}
	(void)stack;
	return v;
}

/* Which child link of a record: the rotations below are one code for both sides. */
using peer_link = struct inet_peer __rcu *inet_peer::*;

/*
 * Rebalances the subtree at @nodep whose @heavy child is two levels taller
 * than its @light one: a single rotation when the heavy child leans its own
 * way (or not at all), else a double one bringing up its inner grandchild.
 */
void peer_avl_rotate(struct inet_peer __rcu **nodep, struct inet_peer *node, peer_link heavy, peer_link light)
{
	struct inet_peer *h = node->*heavy, *lt = node->*light;
	struct inet_peer *outer = h->*heavy, *inner = h->*light;
	const u32 inner_h = node_height(inner), light_h = node_height(lt);

	if (inner_h <= node_height(outer)) {
		node->*heavy = inner;
		node->*light = lt;
		node->avl_height = inner_h + 1;
		h->*heavy = outer;
		h->*light = node;
		h->avl_height = node->avl_height + 1;
		rcu_assign_pointer(*nodep, h);
	} else {
		struct inet_peer *inner_out = inner->*heavy, *inner_in = inner->*light;

		node->*heavy = inner_in;
		node->*light = lt;
		node->avl_height = light_h + 1;
		h->*heavy = outer;
		h->*light = inner_out;
		h->avl_height = light_h + 1;
		inner->*heavy = h;
		inner->*light = node;
		inner->avl_height = light_h + 2;
		rcu_assign_pointer(*nodep, inner);
	}
}

/* Restores the AVL balance along the recorded path, from the deepest link up to the root. */
void peer_avl_rebalance(struct inet_peer __rcu ***stack, struct inet_peer __rcu ***stackend)
{
	while (stackend > stack) {
		struct inet_peer __rcu **nodep = *--stackend;
		struct inet_peer *node = *nodep;
		const u32 lh = node_height(node->avl_left), rh = node_height(node->avl_right);

		if (lh > rh + 1)
			peer_avl_rotate(nodep, node, &inet_peer::avl_left, &inet_peer::avl_right);
		else if (rh > lh + 1)
			peer_avl_rotate(nodep, node, &inet_peer::avl_right, &inet_peer::avl_left);
		else
			node->avl_height = (lh > rh ? lh : rh) + 1;
	}
}

/* Links a new leaf at the end of the search path and rebalances it. */
void link_to_pool(struct inet_peer *n, struct inet_peer_base *base, struct inet_peer __rcu ***stack,
		  struct inet_peer __rcu ***stackptr)
{
	struct inet_peer __rcu **v = *--stackptr;

	n->avl_left = peer_avl_empty_rcu;
	n->avl_right = peer_avl_empty_rcu;
	n->avl_height = 1;
	/* Published only now: a reader sees the whole record or none of it. */
	rcu_assign_pointer(*v, n);
	peer_avl_rebalance(stack, stackptr);
	base->total++;
}

/* Takes p out of the tree; its key must be found again. */
void unlink_from_pool(struct inet_peer *p, struct inet_peer_base *base, struct inet_peer __rcu ***stack)
{
	struct inet_peer __rcu ***stackptr, ***delp;

	if (lookup(&p->daddr, stack, &stackptr, base) != p)
		BUG();
	delp = stackptr - 1; /* the link that points to p */
	if (p->avl_left == peer_avl_empty_rcu) {
		*delp[0] = p->avl_right;
		--stackptr;
	} else {
		/* The rightmost record of the left subtree takes p's place. */
		struct inet_peer *t;

		t = *lookup_rightempty(p, stack, &stackptr);
		/* Its own link gives way to its left child and leaves the path: t moves up. */
		**--stackptr = t->avl_left;
		t->avl_left = p->avl_left;
		t->avl_right = p->avl_right;
		t->avl_height = p->avl_height;
		*delp[0] = t;
		delp[1] = &t->avl_left; /* was &p->avl_left */
	}
	peer_avl_rebalance(stack, stackptr);
	base->total--;
}

void inetpeer_free_rcu(struct callback_head *head)
{
	kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu));
}

/*
 * Time to live of an idle record: shorter as the base fills, 0 at the
 * threshold. The settings may be written meanwhile, so each is read once
 * (a threshold seen twice could be 0 the second time); the product is
 * taken in 64 bits, as long times and a large base overflow an int.
 */
u32 inet_peer_ttl(const struct inet_peer_base *base)
{
	const s64 threshold = READ_ONCE(inet_peer_threshold);
	const s64 maxttl = READ_ONCE(inet_peer_maxttl), minttl = READ_ONCE(inet_peer_minttl);
	const s64 total = base->total;

	if (total >= threshold)
		return 0;
	const s64 ttl = maxttl - (maxttl - minttl) / HZ * total / threshold * HZ;

	return ttl < 0 ? 0 : ttl > (s64)U32_MAX ? U32_MAX : (u32)ttl;
}

/* Removes the idle records on the search path whose time to live is over; how many went. */
int inet_peer_gc(struct inet_peer_base *base, struct inet_peer __rcu ***stack, struct inet_peer __rcu ***stackptr)
{
	struct inet_peer *p, *gchead = nullptr;
	const u32 ttl = inet_peer_ttl(base);
	int cnt = 0;

	while (stackptr > stack) {
		stackptr--;
		p = *stackptr[0];
		/* The last link of a miss leads to the empty node, which is no record. */
		if (p == peer_avl_empty)
			continue;
		if (atomic_read(&p->refcnt) == 0) {
			u32 delta = (u32)jiffies - p->dtime;

			if (delta >= ttl && atomic_cmpxchg(&p->refcnt, 0, -1) == 0) {
				p->gc_next = gchead;
				gchead = p;
			}
		}
	}
	while ((p = gchead) != nullptr) {
		gchead = p->gc_next;
		cnt++;
		unlink_from_pool(p, base, stack);
		call_rcu(&p->rcu, inetpeer_free_rcu);
	}
	return cnt;
}

void inetpeer_inval_rcu(struct callback_head *head)
{
	struct inet_peer *p = container_of(head, struct inet_peer, gc_rcu);

	spin_lock_bh(&gc_lock);
	list_add_tail(&p->gc_list, &gc_list);
	spin_unlock_bh(&gc_lock);
	schedule_delayed_work(&gc_work, GC_DELAY);
}

} // namespace

/* Records; fewer on small machines. Times in ticks. */
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

void inet_peer_base_init(struct inet_peer_base *base)
{
	base->root = peer_avl_empty_rcu;
	seqlock_init(&base->lock);
	base->total = 0;
}
EXPORT_SYMBOL_GPL(inet_peer_base_init);

void __init inet_initpeers(void)
{
	unsigned long nr_entries = totalram_pages;

	if (nr_entries < (1UL << 13)) {
		if (nr_entries >= (1UL << 12))
			inet_peer_threshold >>= 1;
		else if (nr_entries >= (1UL << 11))
			inet_peer_threshold >>= 2;
		else
			inet_peer_threshold >>= 4;
	}
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create)
{
	struct inet_peer __rcu **stack[PEER_MAXDEPTH], ***stackptr;
	struct inet_peer *p;
	unsigned int sequence;
	int invalidated, gccnt = 0;

	/* Most lookups find what they look for: no lock then. */
	rcu_read_lock();
	sequence = read_seqbegin(&base->lock);
	p = lookup_rcu(daddr, base);
	invalidated = read_seqretry(&base->lock, sequence);
	rcu_read_unlock();
	if (p)
		return p;
	/* Not there, and no writer could have hidden it. */
	if (!create && !invalidated)
		return nullptr;

	write_seqlock_bh(&base->lock);
relookup:
	p = lookup(daddr, stack, &stackptr, base);
	if (p != nullptr) {
		atomic_inc(&p->refcnt);
		write_sequnlock_bh(&base->lock);
		return p;
	}
	if (!gccnt) {
		gccnt = inet_peer_gc(base, stack, stackptr);
		if (gccnt && create)
			goto relookup;
	}
	p = create ? static_cast<struct inet_peer *>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC)) : nullptr;
	if (p) {
		p->daddr = *daddr;
		atomic_set(&p->refcnt, 1);
		atomic_set(&p->rid, 0);
		p->metrics[0] = INETPEER_METRICS_NEW;
		p->rate_tokens = 0;
		/* Started one collection delay in the past, so that the first bucket is full. */
		p->rate_last = jiffies - 60 * HZ;
		p->n_redirects = 0;
		p->redirect_last = jiffies;
		INIT_LIST_HEAD(&p->gc_list);
		p->dtime = 0;
		link_to_pool(p, base, stack, stackptr);
	}
	write_sequnlock_bh(&base->lock);
	return p;
}
EXPORT_SYMBOL_GPL(inet_getpeer);

void inet_putpeer(struct inet_peer *p)
{
	p->dtime = (u32)jiffies;
	smp_mb();
	atomic_dec(&p->refcnt);
}
EXPORT_SYMBOL_GPL(inet_putpeer);

bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
	unsigned long now, token;
	bool rc = false;

	if (!peer)
		return true;
	/* The interval is an administrator's setting: six of a long one exceed an int, and the bucket is 32 bits. */
	const unsigned long cap = min_t(unsigned long, 6UL * (unsigned long)(timeout < 0 ? 0 : timeout), U32_MAX);

	token = peer->rate_tokens;
	now = jiffies;
	token += now - peer->rate_last;
	peer->rate_last = now;
	if (token > cap)
		token = cap;
	if (token >= (unsigned long)timeout) {
		token -= (unsigned long)timeout;
		rc = true;
	}
	peer->rate_tokens = (u32)token;
	return rc;
}
EXPORT_SYMBOL(inet_peer_xrlim_allow);

void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
	struct inet_peer *root;

	write_seqlock_bh(&base->lock);
	root = base->root;
	if (root != peer_avl_empty) {
		base->root = peer_avl_empty_rcu;
		base->total = 0;
		call_rcu(&root->gc_rcu, inetpeer_inval_rcu);
	}
	write_sequnlock_bh(&base->lock);
}
EXPORT_SYMBOL(inetpeer_invalidate_tree);
