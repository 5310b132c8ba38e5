/*
 * The security policy database of each namespace: policies indexed by
 * destination hash (host-to-host selectors) or kept on a per-direction
 * inexact list in priority order, and by index; their lookup for a flow,
 * the inbound check of a received packet's security path against the
 * templates, and the outbound resolution of a route into a bundle.
 */
#include <net/xfrm.h>
#include <varno/netfilter.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/ip6_fib.h>
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/jhash.h>
#include <varno/rculist.h>
#include <varno/security.h>
#include <varno/timekeeping.h>
#include <varno/bottom_half.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/seqlock.h>
#include <varno/user_namespace.h>
#include <varno/sysctl.h>
#include <varno/kernel.h>
#include "xfrm_internal.h"

namespace {

// Keeps a namespace's policies on one list, in a by-index table and, per direction, on
// by-destination chains plus an inexact list, both in ascending priority number; per-socket
// policies are on the first list alone. Changes are made under the namespace's policy lock, while
// flow lookups run under RCU and repeat when the move counter shows that tables were regrown or
// re-hashed. Removal unlinks under the lock and kills outside it, with references and an RCU
// callback delaying the free. The inbound check decodes a packet, finds its policies and compares
// their templates with its security path.
constexpr u32 xfrm_policy_hashmax = 1048576;
// Has to be a power of two, since a mask is the bucket count minus one: 8 buckets give mask 7.
constexpr unsigned int INITIAL_BUCKETS = 8;
/* The index generator, shared by every namespace. */
u32 idx_generator;
/* Odd while policies move to larger by-destination tables; lock-free lookups that span a move are repeated. */
seqcount_t xfrm_policy_hash_generation;
/* Serialises the growth and re-hashing of the policy tables of every namespace. */
constinit DEFINE_MUTEX(hash_resize_mutex);

/* The family glue, one slot per address family. */
constexpr unsigned int POLICY_AFINFO_SLOTS = 43;
struct xfrm_policy_afinfo *policy_afinfo[POLICY_AFINFO_SLOTS];
DEFINE_SPINLOCK(policy_afinfo_lock);

// Families 0 to 42 map to themselves; anything larger gives -1, which callers test before
// indexing.
int afinfo_slot(unsigned int family)
{
	return family < POLICY_AFINFO_SLOTS ? (int)family : -1;
}

const struct xfrm_policy_afinfo *get_policy_afinfo(unsigned int family)
{
	int s = afinfo_slot(family);

	return s < 0 ? nullptr : READ_ONCE(policy_afinfo[s]);
}

u64 now_seconds()
{
	return (u64)ktime_get_real_seconds();
}

/* ---- hashing ---- */

u32 mask4(__be32 a, u8 bits)
{
	u32 h = __builtin_bswap32(a);

	if (!bits)
		return 0;
	// A length of 32 is handled apart because shifting a 32-bit value by 32 is undefined. For 24,
	// 0xffffffff >> 24 is 0xff, and its complement clears the low 8 bits.
	return bits >= 32 ? h : h & ~(0xffffffffU >> bits);
}

// Hashes the whole words of the prefix, with the leftover bits as seed. For a length of 56, w is 1
// and r is 24: one word is hashed and the top 24 bits of the second seed it. For 128, w is 4 and r
// is 0, so no fifth word is read.
u32 hash6_one(const xfrm_address_t *a, u8 bits)
{
	u32 w = bits / 32, r = bits % 32, seed = 0;

	if (r)
		seed = a->a6[w] & __builtin_bswap32(~(0xffffffffU >> r));
	return jhash2(reinterpret_cast<const u32 *>(a->a6), w, seed);
}

// Both addresses are cut to the threshold lengths first, so a flow and a policy that agree on
// those leading bits land in the same bucket.
u32 hash_addrs(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family, u8 dbits, u8 sbits,
	       unsigned int hmask)
{
	u32 h;

	if (family == 2) {
		u32 k[2] = { mask4(d->a4, dbits), mask4(s->a4, sbits) };

		h = jhash2(k, 2, 0);
	} else if (family == 10) {
		h = hash6_one(d, dbits) ^ hash6_one(s, sbits);
	} else {
		return 0;
	}
	// Folds the high half into the low one, since the mask keeps just low bits.
	h ^= h >> 16;
	return h & hmask;
}

// Picks the chain a selector belongs to; the caller holds the policy lock. A prefix shorter than
// its threshold can cover flows of many buckets, so it goes to the inexact list: with thresholds
// of 32, a /24 destination is inexact and a pair of /32 is hashed.
struct hlist_head *policy_hash_bysel(struct net *net, const struct xfrm_selector *sel, unsigned short family,
				     int dir)
{
	struct netns_xfrm *nx = net_xfrm(net);
	auto &t = nx->policy_bydst[dir];
	u8 dbits = family == 2 ? t.dbits4 : t.dbits6, sbits = family == 2 ? t.sbits4 : t.sbits6;

	if (family != 2 && family != 10)
		return &t.table[0];
	if (sel->prefixlen_d < dbits || sel->prefixlen_s < sbits)
		return &nx->policy_inexact[dir];
	return &t.table[hash_addrs(&sel->daddr, &sel->saddr, family, dbits, sbits, t.hmask)];
}

/* For lock-free readers: the mask is read before the table, which a mover publishes first. */
struct hlist_head *policy_hash_direct(struct net *net, const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				      unsigned short family, int dir)
{
	auto &t = net_xfrm(net)->policy_bydst[dir];
	u8 dbits = family == 2 ? t.dbits4 : t.dbits6, sbits = family == 2 ? t.sbits4 : t.sbits6;
	unsigned int h = hash_addrs(daddr, saddr, family, dbits, sbits, READ_ONCE(t.hmask));

	// Pairs with the smp_wmb in grow_bydst: a reader that saw the larger mask also sees the larger
	// table. An old mask on the new table stays in bounds, and the move counter makes that lookup
	// repeat.
	smp_rmb();
	return &READ_ONCE(t.table)[h];
}

/* Doubles a direction's by-destination table; chains keep their priority order. */
void grow_bydst(struct netns_xfrm *nx, int dir)
{
	auto &t = nx->policy_bydst[dir];
	// Read without the policy lock, because the caller holds hash_resize_mutex and that keeps
	// other growths out. A mask of 7 gives osize 8 and nmask 15.
	unsigned int osize = t.hmask + 1, nmask = osize * 2 - 1;
	auto *ntable = xfrm_hash_alloc(osize * 2 * sizeof(struct hlist_head));

	if (!ntable)
		return;
	spin_lock_bh(&nx->xfrm_policy_lock);
	xfrm_begin_moves(&xfrm_policy_hash_generation);
	struct hlist_head *otable = t.table;
	for (int i = (int)t.hmask; i >= 0; i--) {
		struct hlist_node *tail[2] = {};
		struct xfrm_policy *pol;
		struct hlist_node *tmp;

		/* Bucket i splits into i and i + osize only, so appending keeps each chain's order. */
		hlist_for_each_entry_safe(pol, tmp, &otable[i], bydst) {
			unsigned short f = pol->family;
			unsigned int h = hash_addrs(&pol->selector.daddr, &pol->selector.saddr, f,
						    f == 2 ? t.dbits4 : t.dbits6, f == 2 ? t.sbits4 : t.sbits6, nmask);
			// Tells the two halves apart. With osize 8, a hash ending in binary 0011 stays in
			// bucket 3 and one ending in 1011 goes to bucket 11.
			int k = h >= osize;
			// The node is relinked without a removal first, as the old heads are about to be
			// dropped. A reader led from an old chain into a new one repeats its search.
			if (tail[k])
				hlist_add_behind_rcu(&pol->bydst, tail[k]);
			else
				hlist_add_head_rcu(&pol->bydst, &ntable[h]);
			tail[k] = &pol->bydst;
		}
	}
	// The table goes out before the mask; the other way round, a reader could use indices 8 to 15
	// on a table of 8.
	WRITE_ONCE(t.table, ntable);
	smp_wmb();
	WRITE_ONCE(t.hmask, nmask);
	xfrm_end_moves(&xfrm_policy_hash_generation);
	spin_unlock_bh(&nx->xfrm_policy_lock);
	// Readers may still be on the old bucket heads, so these are freed after a grace period. The
	// wait sleeps and therefore follows the unlock.
	synchronize_rcu();
	xfrm_hash_free(otable, osize * sizeof(struct hlist_head));
}

/* Doubles the by-index table (read under the lock only). */
void grow_byidx(struct netns_xfrm *nx)
{
	unsigned int nmask = (nx->policy_idx_hmask + 1) * 2 - 1;
	unsigned int osize = nx->policy_idx_hmask + 1;
	auto *ntable = xfrm_hash_alloc((nmask + 1) * sizeof(struct hlist_head));

	if (!ntable)
		return;
	spin_lock_bh(&nx->xfrm_policy_lock);
	struct hlist_head *otable = nx->policy_byidx;
	for (unsigned int i = 0; i <= nx->policy_idx_hmask; i++) {
		struct xfrm_policy *pol;
		struct hlist_node *tmp;

		hlist_for_each_entry_safe(pol, tmp, &otable[i], byidx) {
			hlist_del(&pol->byidx);
			// This is idx_hash written out with the new mask, because policy_idx_hmask holds the
			// old one until the loop is done.
			hlist_add_head(&pol->byidx, &ntable[(pol->index ^ (pol->index >> 8)) & nmask]);
		}
	}
	nx->policy_byidx = ntable;
	nx->policy_idx_hmask = nmask;
	spin_unlock_bh(&nx->xfrm_policy_lock);
	xfrm_hash_free(otable, osize * sizeof(struct hlist_head));
}

void xfrm_hash_resize(struct work_struct *work)
{
	struct netns_xfrm *nx = container_of(work, struct netns_xfrm, policy_hash_work);
	unsigned int total = 0;
	MutexGuard g(hash_resize_mutex);

	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		// Per-socket policies are left out of the total, as they are not in the by-index table.
		total += nx->policy_count[dir];
		if (nx->policy_count[dir] > nx->policy_bydst[dir].hmask &&
		    nx->policy_bydst[dir].hmask + 1 < xfrm_policy_hashmax)
			grow_bydst(nx, dir);
	}
	if (total > nx->policy_idx_hmask && nx->policy_idx_hmask + 1 < xfrm_policy_hashmax)
		grow_byidx(nx);
	// Returns the namespace reference taken when the work was queued, so nx must not be touched
	// after it.
	put_net(nx->net);
}

/* The direction a policy index was made for; 3 and above are per-socket policies. */
inline int xfrm_policy_id2dir(u32 index)
{
	return (int)(index & 7);
}

/* Apply new prefix thresholds: every policy is hashed again with them, oldest first. */
void xfrm_hash_rebuild(struct work_struct *work)
{
	struct netns_xfrm *nx = container_of(work, struct netns_xfrm, policy_hthresh.work);
	struct net *net = nx->net;
	struct xfrm_policy *pol, *policy;
	struct hlist_head *chain;
	struct hlist_node *newpos;
	unsigned int seq;
	u8 lbits4, rbits4, lbits6, rbits6;

	MutexGuard g(hash_resize_mutex);
	// Takes the four lengths as one consistent set, and again if a writer changed them meanwhile.
	do {
		seq = read_seqbegin(&nx->policy_hthresh.lock);
		lbits4 = nx->policy_hthresh.lbits4;
		rbits4 = nx->policy_hthresh.rbits4;
		lbits6 = nx->policy_hthresh.lbits6;
		rbits6 = nx->policy_hthresh.rbits6;
	} while (read_seqretry(&nx->policy_hthresh.lock, seq));

	spin_lock_bh(&nx->xfrm_policy_lock);
	xfrm_begin_moves(&xfrm_policy_hash_generation);
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		auto &t = nx->policy_bydst[dir];

		// Resetting the heads is enough to empty the chains: the walk below finds the policies
		// through policy_all and rewrites their links.
		INIT_HLIST_HEAD(&nx->policy_inexact[dir]);
		for (unsigned int i = 0; i <= t.hmask; i++)
			INIT_HLIST_HEAD(&t.table[i]);
		if (dir == XFRM_POLICY_OUT) {
			/* Outbound: the destination is the remote end. */
			t.dbits4 = rbits4;
			t.sbits4 = lbits4;
			t.dbits6 = rbits6;
			t.sbits6 = lbits6;
		} else {
			// In the other directions the destination is the local end. With local 24 and remote
			// 32, inbound hashing takes 24 bits of the destination and 32 of the source.
			t.dbits4 = lbits4;
			t.sbits4 = rbits4;
			t.dbits6 = lbits6;
			t.sbits6 = rbits6;
		}
	}
	/* policy_all has the newest first: walking from its tail keeps creation order among equals. */
	list_for_each_entry_reverse(policy, &nx->policy_all, walk.all) {
		// Walk markers share this list and have dead set, so testing that first keeps an index
		// from being read out of something that is not a policy.
		if (policy->walk.dead || xfrm_policy_id2dir(policy->index) >= XFRM_POLICY_MAX)
			continue;
		int dir = xfrm_policy_id2dir(policy->index);

		chain = policy_hash_bysel(net, &policy->selector, policy->family, dir);
		newpos = nullptr;
		hlist_for_each_entry(pol, chain, bydst) {
			// Passes entries of equal priority, so among equals the older policy stays in front.
			if (policy->priority >= pol->priority)
				newpos = &pol->bydst;
			else
				break;
		}
		if (newpos)
			hlist_add_behind_rcu(&policy->bydst, newpos);
		else
			hlist_add_head_rcu(&policy->bydst, chain);
	}
	xfrm_end_moves(&xfrm_policy_hash_generation);
	spin_unlock_bh(&nx->xfrm_policy_lock);
}

unsigned int idx_hash(struct netns_xfrm *nx, u32 idx)
{
	return (idx ^ (idx >> 8)) & nx->policy_idx_hmask;
}

// Finds an index not yet in the by-index table; a generated one carries dir in its low three bits,
// where xfrm_policy_id2dir reads it. The caller holds the policy lock.
u32 xfrm_gen_index(struct net *net, int dir, u32 index)
{
	struct netns_xfrm *nx = net_xfrm(net);

	for (;;) {
		u32 idx;

		if (!index) {
			// The generator moves in steps of 8, which leaves the low three bits free for dir: at
			// 16 with direction 1 the index is 17, and the next one starts from 24.
			idx = (idx_generator | (u32)dir);
			idx_generator += 8;
		} else {
			// A requested index gets one try; if it is taken, index is now 0 and the next round
			// generates one.
			idx = index;
			index = 0;
		}
		// Zero means that no index was asked for, so it is not given out. A fresh generator yields
		// 0 for direction 0, which becomes 8; the next call also arrives at 8, finds it taken and
		// goes on to 16.
		if (idx == 0)
			idx = 8;
		bool found = false;
		struct xfrm_policy *p;
		hlist_for_each_entry(p, &nx->policy_byidx[idx_hash(nx, idx)], byidx) {
			if (p->index == idx) {
				found = true;
				break;
			}
		}
		if (!found)
			return idx;
	}
}

// Two absent contexts are equal, an absent and a present one are not.
bool sec_ctx_equal(const struct xfrm_sec_ctx *a, const struct xfrm_sec_ctx *b)
{
	if (!a || !b)
		return a == b;
	return a->ctx_sid == b->ctx_sid && a->ctx_doi == b->ctx_doi && a->ctx_alg == b->ctx_alg;
}

// Tells whether pol takes the place of old as far as marks go. Identical marks do so at any
// priority, a new mark covered by the old one at equal priority alone. With old value 0x10 and
// mask 0xf0, a new 0x12 under mask 0xff gives 0x12 & 0xf0 = 0x10 and is covered.
bool policy_mark_match(const struct xfrm_policy *pol, const struct xfrm_policy *old)
{
	u32 mark = pol->mark.v & pol->mark.m;

	if (old->mark.v == pol->mark.v && old->mark.m == pol->mark.m)
		return true;
	return (mark & old->mark.m) == old->mark.v && pol->priority == old->priority;
}

void bump_route_genids(struct net *net, unsigned short family)
{
	atomic_inc(&net_xfrm(net)->flow_cache_genid);
	if (family == 2)
		atomic_inc(&net->ipv4.rt_genid);
	else if (ipv6_mod_enabled() && net->ipv6.fib_table_hash)
		fib6_flush_trees(net); /* routes sockets hold are looked up again, through the new policy */
}

// The caller holds the policy lock. New entries go to the front, the order the re-hash depends on,
// and the reference taken here is the list's until xfrm_policy_kill drops it.
void __xfrm_policy_link(struct xfrm_policy *pol, int dir)
{
	struct netns_xfrm *nx = net_xfrm(pol->xp_net);

	list_add(&pol->walk.all, &nx->policy_all);
	nx->policy_count[dir]++;
	xfrm_pol_hold(pol);
}

// Returns NULL for a policy already off the list, so of two paths racing to remove it one alone
// goes on to kill it. The list's reference passes to that path.
struct xfrm_policy *__xfrm_policy_unlink(struct xfrm_policy *pol, int dir)
{
	struct netns_xfrm *nx = net_xfrm(pol->xp_net);

	if (list_empty(&pol->walk.all))
		return nullptr;
	/* Per-socket policies are never hashed. */
	if (!hlist_unhashed(&pol->bydst)) {
		// The RCU removal leaves the next pointer usable for a lookup standing on this entry; the
		// by-index link has no lock-free readers.
		hlist_del_rcu(&pol->bydst);
		hlist_del(&pol->byidx);
	}
	// Re-initialised and not merely deleted, because the empty link is what marks a policy as
	// removed.
	list_del_init(&pol->walk.all);
	nx->policy_count[dir]--;
	return pol;
}

void xfrm_policy_kill(struct xfrm_policy *pol)
{
	local_bh_disable();
	write_lock(&pol->lock);
	// Set under the write lock: the timer handler tests it under the read lock before re-arming,
	// so once this section is over the del_timer below is final. Migration tests it too and leaves
	// a dead policy alone.
	pol->walk.dead = 1;
	write_unlock(&pol->lock);
	local_bh_enable();
	atomic_inc(&pol->genid);
	// An armed timer owns a reference. A nonzero return means its handler will not run, so the
	// reference is dropped here; a handler already running drops its own.
	if (del_timer(&pol->polq.hold_timer))
		xfrm_pol_put(pol);
	skb_queue_purge(&pol->polq.hold_queue);
	if (del_timer(&pol->timer))
		xfrm_pol_put(pol);
	// The reference from __xfrm_policy_link; the policy may be gone after this unless the caller
	// holds another.
	xfrm_pol_put(pol);
}

// Looks for the nearest of four limits, counted from adding or from use, hard or soft. A hard
// limit reached removes the policy, a soft one sends a warning. The handler runs on the timer's
// reference and drops it on each way out.
void xfrm_policy_timer(unsigned long data)
{
	auto *xp = reinterpret_cast<struct xfrm_policy *>(data);
	u64 now = now_seconds();
	long next = LONG_MAX; /* no limit in force yet */
	bool warn = false;
	int dir;

	read_lock(&xp->lock);
	if (xp->walk.dead)
		goto out;
	dir = (int)(xp->index & 7);
	if (xp->lft.hard_add_expires_seconds) {
		long tmo = xfrm_secs_left(xp->lft.hard_add_expires_seconds, xp->curlft.add_time, now);
		if (tmo <= 0)
			goto expired;
		if (tmo < next)
			next = tmo;
	}
	if (xp->lft.hard_use_expires_seconds) {
		// A policy not used yet has use_time 0 and counts this limit from the time it was added.
		long tmo = xfrm_secs_left(xp->lft.hard_use_expires_seconds,
					  xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time, now);
		if (tmo <= 0)
			goto expired;
		if (tmo < next)
			next = tmo;
	}
	if (xp->lft.soft_add_expires_seconds) {
		long tmo = xfrm_secs_left(xp->lft.soft_add_expires_seconds, xp->curlft.add_time, now);
		if (tmo <= 0) {
			// A soft limit that has passed warns on this run and sets the next one 30 seconds off,
			// or sooner if another limit is nearer.
			warn = true;
			tmo = 30;
		}
		if (tmo < next)
			next = tmo;
	}
	if (xp->lft.soft_use_expires_seconds) {
		long tmo = xfrm_secs_left(xp->lft.soft_use_expires_seconds,
					  xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time, now);
		if (tmo <= 0) {
			warn = true;
			tmo = 30;
		}
		if (tmo < next)
			next = tmo;
	}
	if (warn)
		km_policy_expired(xp, dir, 0, 0);
	/* With any limit in force, re-armed for the nearest, capped at the longest timeout. */
	if (xp->lft.hard_add_expires_seconds || xp->lft.hard_use_expires_seconds || xp->lft.soft_add_expires_seconds ||
	    xp->lft.soft_use_expires_seconds) {
		// Compared in seconds before multiplying, so that next * HZ cannot overflow.
		const unsigned long delay =
			(unsigned long)next >= MAX_JIFFY_OFFSET / HZ ? MAX_JIFFY_OFFSET : (unsigned long)next * HZ;
		// mod_timer returns 0 if the timer was idle, and then the new arming needs a reference of
		// its own.
		if (!mod_timer(&xp->timer, jiffies + delay))
			xfrm_pol_hold(xp);
	}
out:
	read_unlock(&xp->lock);
	xfrm_pol_put(xp);
	return;
expired:
	// Released before the delete, since xfrm_policy_kill takes the same lock for writing.
	read_unlock(&xp->lock);
	// The hard expiry is reported by the path that really removed the policy; if a deletion got
	// there first, no event follows.
	if (!xfrm_policy_delete(xp, dir))
		km_policy_expired(xp, dir, 1, 0);
	xfrm_pol_put(xp);
}

// Runs after a grace period, because a lookup under RCU may still read the policy after its count
// has reached zero.
void xfrm_policy_destroy_rcu(struct callback_head *head)
{
	auto *pol = container_of(head, struct xfrm_policy, rcu);

	security_xfrm_policy_free(pol->security);
	kfree(pol);
}

/* ---- matching ---- */

bool addr4_match(__be32 a, __be32 b, u8 prefixlen)
{
	if (!prefixlen)
		return true;
	u32 mask = prefixlen >= 32 ? 0xffffffffU : ~(0xffffffffU >> prefixlen);
	// Compared in host order, where the prefix is the high bits: for 24 the mask is 0xffffff00 and
	// a difference in the last byte does not count.
	return ((__builtin_bswap32(a) ^ __builtin_bswap32(b)) & mask) == 0;
}

bool addr6_match(const xfrm_address_t *a, const xfrm_address_t *b, u8 prefixlen)
{
	// For a length of 48, w is 1 and r is 16: the first word is compared whole, the second under a
	// mask of its leading half.
	unsigned int w = prefixlen >> 5, r = prefixlen & 31;

	// Together with the w < 4 test below this treats lengths above 128 as 128, so no word past the
	// fourth is read.
	if (w > 4)
		w = 4;
	if (w && memcmp(a->a6, b->a6, w * 4))
		return false;
	if (r && w < 4) {
		u32 mask = __builtin_bswap32(~(0xffffffffU >> r));
		if ((a->a6[w] ^ b->a6[w]) & mask)
			return false;
	}
	return true;
}

/* The ports of a flow as the selector sees them (network order). */
void flow_ports(const struct flowi *fl, unsigned short family, __be16 *dport, __be16 *sport, u8 *proto)
{
	u8 pr = family == 2 ? fl->u.ip4.flowi4_proto : fl->u.ip6.flowi6_proto;
	const union flowi_uli *uli = family == 2 ? &fl->u.ip4.uli : &fl->u.ip6.uli;

	*proto = pr;
	/* The larval selector's rule, and DCCP's ports as well. */
	if (pr == 33) {
		*sport = uli->ports.sport;
		*dport = uli->ports.dport;
	} else {
		xfrm_flowi_ports(uli, pr, sport, dport);
	}
}

int fl_oif(const struct flowi *fl)
{
	return fl->u.ip4.flowi4_oif; /* the same place in both families */
}

u32 fl_mark(const struct flowi *fl)
{
	return fl->u.ip4.flowi4_mark;
}

void fl_addrs(const struct flowi *fl, unsigned short family, xfrm_address_t *d, xfrm_address_t *s)
{
	// Cleared first, as an IPv4 address fills just part of the union.
	memset(d, 0, sizeof(*d));
	memset(s, 0, sizeof(*s));
	if (family == 2) {
		d->a4 = fl->u.ip4.daddr;
		s->a4 = fl->u.ip4.saddr;
	} else {
		d->in6 = fl->u.ip6.daddr;
		s->in6 = fl->u.ip6.saddr;
	}
}

// Returns 0 for a match and -ESRCH for a miss that lets the search go on. Another code comes from
// the security hook and ends the lookup.
int xfrm_policy_match(const struct xfrm_policy *pol, const struct flowi *fl, u8 type, unsigned short family, int dir)
{
	// The flow's mark is masked before the comparison: 0x12 fits a policy with value 0x10 and mask
	// 0xf0.
	if (pol->family != family || (fl_mark(fl) & pol->mark.m) != pol->mark.v || pol->type != type)
		return -ESRCH;
	if (!xfrm_selector_match(&pol->selector, fl, family))
		return -ESRCH;
	return security_xfrm_policy_lookup(pol->security, fl->u.__fl_common.flowic_secid, (u8)dir);
}

// Returns a referenced policy, NULL or an error pointer. The hashed chain gives a first candidate,
// which the inexact list can then beat on priority.
struct xfrm_policy *xfrm_policy_lookup_bytype(struct net *net, u8 type, const struct flowi *fl, unsigned short family,
					 int dir)
{
	struct netns_xfrm *nx = net_xfrm(net);
	xfrm_address_t d, s;
	struct xfrm_policy *pol, *ret;
	u32 priority;

	if (family != 2 && family != 10)
		return nullptr;
	fl_addrs(fl, family, &d, &s);
	rcu_read_lock();
retry:
	unsigned int seq = read_seqcount_begin(&xfrm_policy_hash_generation);
	ret = nullptr;
	priority = ~0U;
	hlist_for_each_entry_rcu(pol, policy_hash_direct(net, &d, &s, family, dir), bydst) {
		int err = xfrm_policy_match(pol, fl, type, family, dir);
		if (err == -ESRCH)
			continue;
		if (err) {
			ret = static_cast<struct xfrm_policy *>(ERR_PTR(err));
			goto out;
		}
		// The chain is in priority order, so its first match is its best one.
		ret = pol;
		priority = pol->priority;
		break;
	}
	hlist_for_each_entry_rcu(pol, &nx->policy_inexact[dir], bydst) {
		// An inexact policy wins with a strictly smaller number alone: at 100 against a hashed
		// 100, the hashed one stays.
		if (ret && pol->priority >= priority)
			break;
		int err = xfrm_policy_match(pol, fl, type, family, dir);
		if (err == -ESRCH)
			continue;
		if (err) {
			ret = static_cast<struct xfrm_policy *>(ERR_PTR(err));
			goto out;
		}
		ret = pol;
		break;
	}
	// A policy relinked during the walk may have been missed, so a search that overlapped a move
	// is repeated whole.
	if (read_seqcount_retry(&xfrm_policy_hash_generation, seq))
		goto retry;
	// A count of zero means the policy is on its way out; another search finds its replacement or
	// nothing.
	if (ret && !atomic_inc_not_zero(&ret->refcnt))
		goto retry;
out:
	rcu_read_unlock();
	return ret;
}

} // namespace

// A sub-type policy hides the main one here. An error pointer from the first lookup is returned as
// well, without trying the second.
struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, unsigned short family, int dir)
{
	struct xfrm_policy *pol = xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_SUB, fl, family, dir);

	if (pol)
		return pol;
	return xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
}

namespace {

/* ---- policies in the flow cache ---- */

struct flow_cache_object *xfrm_policy_flo_get(struct flow_cache_object *flo)
{
	struct xfrm_policy *pol = container_of(flo, struct xfrm_policy, flo);

	// NULL tells the cache that the entry cannot be used any more.
	if (unlikely(READ_ONCE(pol->walk.dead)))
		return nullptr;
	xfrm_pol_hold(pol);
	return flo;
}

int xfrm_policy_flo_check(struct flow_cache_object *flo)
{
	return !READ_ONCE(container_of(flo, struct xfrm_policy, flo)->walk.dead);
}

void xfrm_policy_flo_delete(struct flow_cache_object *flo)
{
	xfrm_pol_put(container_of(flo, struct xfrm_policy, flo));
}

// A cached entry owns one reference, which delete_ gives back; get takes a further one for whoever
// receives the policy.
constinit const struct flow_cache_ops xfrm_policy_fc_ops = {
	.get = xfrm_policy_flo_get,
	.check = xfrm_policy_flo_check,
	.delete_ = xfrm_policy_flo_delete,
};

/* The flow cache's resolver: one reference for the cache, one for the caller. */
struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir,
					     struct flow_cache_object *old_obj, void *ctx)
{
	(void)ctx;
	if (old_obj)
		xfrm_pol_put(container_of(old_obj, struct xfrm_policy, flo));
	struct xfrm_policy *pol = __xfrm_policy_lookup(net, fl, family, dir);

	// NULL and error pointers pass through with no reference taken.
	if (IS_ERR_OR_NULL(pol))
		return reinterpret_cast<struct flow_cache_object *>(pol);
	xfrm_pol_hold(pol);
	return &pol->flo;
}

/* The namespace's policy for a flow, through the flow cache: a reference, NULL or an error pointer. */
struct xfrm_policy *xfrm_policy_lookup_cached(struct net *net, const struct flowi *fl, unsigned short family,
					      int dir)
{
	struct flow_cache_object *flo = flow_cache_lookup(net, fl, family, (u8)dir, xfrm_policy_lookup, nullptr);

	if (IS_ERR_OR_NULL(flo))
		return reinterpret_cast<struct xfrm_policy *>(flo);
	return container_of(flo, struct xfrm_policy, flo);
}

// NULL also stands for a policy that does not fit the flow; __xfrm_policy_check then turns to the
// namespace's policies. An error pointer makes it refuse the packet.
struct xfrm_policy *xfrm_sk_policy_lookup(const struct sock *sk, int dir, const struct flowi *fl,
				     unsigned short family)
{
	struct xfrm_policy *pol;

	rcu_read_lock();
again:
	pol = rcu_dereference(sk->sk_policy[dir]);
	if (pol) {
		if (!xfrm_selector_match(&pol->selector, fl, family) ||
		    (sk->sk_mark & pol->mark.m) != pol->mark.v) {
			pol = nullptr;
			goto out;
		}
		int err = security_xfrm_policy_lookup(pol->security, fl->u.__fl_common.flowic_secid, (u8)dir);
		if (!err) {
			// The policy lost its last reference after the pointer was read, so the pointer is
			// read again.
			if (!atomic_inc_not_zero(&pol->refcnt))
				goto again;
		} else if (err == -ESRCH) {
			pol = nullptr;
		} else {
			pol = static_cast<struct xfrm_policy *>(ERR_PTR(err));
		}
	}
out:
	rcu_read_unlock();
	return pol;
}

/* ---- inbound templates ---- */

bool state_ok(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x, unsigned short family)
{
	// With tunnel_users above zero, an association satisfies optional templates alone, and nothing
	// but the source address is compared, if the template names one.
	if (atomic_read(&x->tunnel_users))
		return tmpl->optional && (xfrm_addr_any(&tmpl->saddr, tmpl->encap_family) ||
					  xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, tmpl->encap_family));
	// A zero spi or reqid in the template accepts any. The algorithm bit counts for protocols 50,
	// 51, 108 and 255, the source address for modes other than transport.
	return x->id.proto == tmpl->id.proto && (x->id.spi == tmpl->id.spi || !tmpl->id.spi) &&
	       (x->props.reqid == tmpl->reqid || !tmpl->reqid) && x->props.mode == tmpl->mode &&
	       (tmpl->allalgs || (tmpl->aalgos & (1U << x->props.aalgo)) ||
		!(x->id.proto == 51 || x->id.proto == 50 || x->id.proto == 108 || x->id.proto == 255)) &&
	       !(x->props.mode != XFRM_MODE_TRANSPORT && !xfrm_addr_any(&tmpl->saddr, family) &&
		 !xfrm_addr_equal(&x->props.saddr, &tmpl->saddr, family));
}

/* The position after the association satisfying tmpl, -1 if none (with *idxp the stop), or start. */
int policy_ok(const struct xfrm_tmpl *tmpl, const struct sec_path *sp, int start, unsigned short family,
	      int *idxp)
{
	int idx = start;

	if (tmpl->optional) {
		// An optional transport template uses up nothing of the path, so the position stays.
		if (tmpl->mode == XFRM_MODE_TRANSPORT)
			return start;
	} else {
		start = -1;
	}
	// Transport associations that do not fit are stepped over, others stop the search. For a path
	// of transport then tunnel and a template fitting the tunnel, index 0 is passed, index 1 fits
	// and the result is 2.
	for (; idx < sp->len; idx++) {
		if (state_ok(tmpl, sp->xvec[idx], family))
			return ++idx;
		if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
			if (start == -1)
				*idxp = idx;
			break;
		}
	}
	return start;
}

void call_reject(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl)
{
	if (x && x->type && x->type->reject)
		x->type->reject(x, skb, fl);
}

// Looks from position k for an association that no template accounted for; leftover transport ones
// are tolerated.
int secpath_has_nontransport(const struct sec_path *sp, int k, int *idxp)
{
	for (; k < sp->len; k++) {
		if (sp->xvec[k]->props.mode != XFRM_MODE_TRANSPORT) {
			*idxp = k;
			return 1;
		}
	}
	return 0;
}

} // namespace

extern "C" {

// The result has one reference, owned by the caller, is on no list, and has both timers set up but
// not armed.
struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp)
{
	auto *policy = static_cast<struct xfrm_policy *>(kzalloc(sizeof(struct xfrm_policy), gfp));

	if (!policy)
		return nullptr;
	policy->xp_net = net;
	INIT_LIST_HEAD(&policy->walk.all);
	INIT_HLIST_NODE(&policy->bydst);
	INIT_HLIST_NODE(&policy->byidx);
	rwlock_init(&policy->lock);
	atomic_set(&policy->refcnt, 1);
	skb_queue_head_init(&policy->polq.hold_queue);
	setup_timer(&policy->timer, xfrm_policy_timer, (unsigned long)policy);
	setup_timer(&policy->polq.hold_timer, xfrm_policy_queue_process, (unsigned long)policy);
	policy->flo.ops = &xfrm_policy_fc_ops;
	return policy;
}
EXPORT_SYMBOL(xfrm_policy_alloc);

// xfrm_policy_kill brings about the state demanded here: an armed timer would fire on freed
// memory. Whoever drops a policy that was never installed has to set dead first.
void xfrm_policy_destroy(struct xfrm_policy *policy)
{
	BUG_ON(!policy->walk.dead);
	BUG_ON(timer_pending(&policy->timer) || timer_pending(&policy->polq.hold_timer));
	call_rcu(&policy->rcu, xfrm_policy_destroy_rcu);
}
EXPORT_SYMBOL(xfrm_policy_destroy);

// Puts a policy into the database and leaves the caller's own reference alone. One with the same
// type, selector, mark and context is replaced, or with excl fails the call before anything has
// changed.
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl)
{
	struct net *net = policy->xp_net;
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_policy *pol, *delpol = nullptr, *newpos = nullptr;
	struct hlist_head *chain;

	spin_lock_bh(&nx->xfrm_policy_lock);
	chain = policy_hash_bysel(net, &policy->selector, policy->family, dir);
	hlist_for_each_entry(pol, chain, bydst) {
		if (pol->type == policy->type && !memcmp(&policy->selector, &pol->selector, sizeof(pol->selector)) &&
		    policy_mark_match(policy, pol) && sec_ctx_equal(pol->security, policy->security) && !WARN_ON(delpol)) {
			if (excl) {
				spin_unlock_bh(&nx->xfrm_policy_lock);
				return -EEXIST;
			}
			// If the new number is larger than the duplicate's, the walk goes on to find its
			// place; otherwise newpos is already right and the loop ends.
			delpol = pol;
			if (policy->priority > pol->priority)
				continue;
		} else if (policy->priority >= pol->priority) {
			// Ends at the last entry whose number is not above the new one. With 10, 20 and 30 on
			// the chain, a new 20 goes behind the existing 20 and before 30.
			newpos = pol;
			continue;
		}
		// Beyond the insertion point the walk goes on just to look for a duplicate, and stops once
		// one is known.
		if (delpol)
			break;
	}
	if (newpos)
		hlist_add_behind_rcu(&policy->bydst, &newpos->bydst);
	else
		hlist_add_head_rcu(&policy->bydst, chain);
	// The new policy is in place before the old one is unlinked, so lookups find no gap between
	// them.
	__xfrm_policy_link(policy, dir);
	bump_route_genids(net, policy->family);
	if (delpol) {
		// Has to come before xfrm_policy_kill, which purges the old policy's hold queue.
		xfrm_policy_requeue(delpol, policy);
		__xfrm_policy_unlink(delpol, dir);
		// The replacement takes over the number, which the unlink above has just freed in the
		// by-index table.
		policy->index = delpol->index;
	} else {
		policy->index = xfrm_gen_index(net, dir, policy->index);
	}
	hlist_add_head(&policy->byidx, &nx->policy_byidx[idx_hash(nx, policy->index)]);
	policy->curlft.add_time = now_seconds();
	policy->curlft.use_time = 0;
	// The first run comes after a second, and the handler then works out the real delay from the
	// lifetimes.
	if (!mod_timer(&policy->timer, jiffies + HZ))
		xfrm_pol_hold(policy);
	// Decided under the lock, queued after it. With mask 7 the eighth policy of a direction makes
	// this true; a replacement leaves the count as it was.
	bool grow = !delpol && nx->policy_bydst[dir].hmask + 1 < xfrm_policy_hashmax &&
		    nx->policy_count[dir] > nx->policy_bydst[dir].hmask;
	spin_unlock_bh(&nx->xfrm_policy_lock);
	if (delpol)
		xfrm_policy_kill(delpol);
	else if (grow && maybe_get_net(net) && !schedule_work(&nx->policy_hash_work))
		put_net(net); /* the work holds the namespace, so its end never waits for a resize */
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_insert);

// Gives -ENOENT if another path removed the policy first. The caller needs a reference of its own
// to use pol afterwards, as the kill drops the list's.
int xfrm_policy_delete(struct xfrm_policy *pol, int dir)
{
	struct netns_xfrm *nx = net_xfrm(pol->xp_net);

	spin_lock_bh(&nx->xfrm_policy_lock);
	pol = __xfrm_policy_unlink(pol, dir);
	spin_unlock_bh(&nx->xfrm_policy_lock);
	if (pol) {
		xfrm_policy_kill(pol);
		return 0;
	}
	return -ENOENT;
}
EXPORT_SYMBOL(xfrm_policy_delete);

/*
 * By index when sel is NULL, else by selector. The chain is chosen under the
 * lock: a growth frees the table it was in, and a re-hash moves policies
 * between the hashed chains and the inexact list.
 */
static struct xfrm_policy *find_and_maybe_delete(struct net *net, u32 mark, u8 type, int dir,
						 const struct xfrm_selector *sel, struct xfrm_sec_ctx *ctx, u32 id,
						 int delete_, int *err)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_policy *pol, *ret = nullptr;

	*err = 0;
	spin_lock_bh(&nx->xfrm_policy_lock);
	if (!sel) {
		hlist_for_each_entry(pol, &nx->policy_byidx[idx_hash(nx, id)], byidx) {
			if (pol->type == type && pol->index == id && (mark & pol->mark.m) == pol->mark.v) {
				ret = pol;
				break;
			}
		}
	} else {
		hlist_for_each_entry(pol, policy_hash_bysel(net, sel, sel->family, dir), bydst) {
			if (pol->type == type && (mark & pol->mark.m) == pol->mark.v &&
			    !memcmp(sel, &pol->selector, sizeof(*sel)) && sec_ctx_equal(ctx, pol->security)) {
				ret = pol;
				break;
			}
		}
	}
	if (ret) {
		// This reference is the caller's. It is taken before the unlock, after which another
		// removal could free the policy.
		xfrm_pol_hold(ret);
		if (delete_) {
			*err = security_xfrm_policy_delete(ret->security);
			// On refusal the policy stays installed and is still returned with its reference, so
			// the caller has to look at err as well as the pointer.
			if (*err) {
				spin_unlock_bh(&nx->xfrm_policy_lock);
				return ret;
			}
			__xfrm_policy_unlink(ret, dir);
		}
	}
	spin_unlock_bh(&nx->xfrm_policy_lock);
	if (ret && delete_)
		xfrm_policy_kill(ret);
	return ret;
}

struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir, struct xfrm_selector *sel,
					  struct xfrm_sec_ctx *ctx, int delete_, int *err)
{
	return find_and_maybe_delete(net, mark, type, dir, sel, ctx, 0, delete_, err);
}
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);

struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id, int delete_, int *err)
{
	*err = -ENOENT;
	// Index 17 has 1 in its low three bits, so asking for it in another direction ends here.
	if ((int)(id & 7) != dir)
		return nullptr;
	// The search resets err to 0, so an index that is not found gives NULL with no error code.
	return find_and_maybe_delete(net, mark, type, dir, nullptr, nullptr, id, delete_, err);
}
EXPORT_SYMBOL(xfrm_policy_byid);

} // extern "C"

/* ---- migration ---- */

namespace {

/* A request for any protocol names a policy by its addresses and prefix lengths alone. */
bool xfrm_migrate_selector_match(const struct xfrm_selector *cmp, const struct xfrm_selector *tgt)
{
	if (cmp->proto != IPSEC_PROTO_ANY)
		return !memcmp(cmp, tgt, sizeof(*cmp));
	// Only the 4 bytes of an IPv4 address are compared, not the rest of the union.
	size_t alen = cmp->family == AF_INET6 ? 16 : 4;
	return tgt->family == cmp->family && !memcmp(&tgt->daddr, &cmp->daddr, alen) &&
	       !memcmp(&tgt->saddr, &cmp->saddr, alen) && tgt->prefixlen_d == cmp->prefixlen_d &&
	       tgt->prefixlen_s == cmp->prefixlen_s;
}

// Prefers policies in the same way as xfrm_policy_lookup_bytype, but under the lock, so no repeat
// is needed. The result carries a reference.
struct xfrm_policy *migrate_policy_find(const struct xfrm_selector *sel, u8 dir, u8 type, struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_policy *pol, *found = nullptr;

	spin_lock_bh(&nx->xfrm_policy_lock);
	hlist_for_each_entry(pol, policy_hash_direct(net, &sel->daddr, &sel->saddr, sel->family, dir), bydst) {
		if (xfrm_migrate_selector_match(sel, &pol->selector) && pol->type == type) {
			found = pol;
			break;
		}
	}
	hlist_for_each_entry(pol, &nx->policy_inexact[dir], bydst) {
		if (found && pol->priority >= found->priority)
			break;
		if (xfrm_migrate_selector_match(sel, &pol->selector) && pol->type == type) {
			found = pol;
			break;
		}
	}
	if (found)
		xfrm_pol_hold(found);
	spin_unlock_bh(&nx->xfrm_policy_lock);
	return found;
}

// A zero reqid in the request accepts any. Tunnel and BEET templates must also have the old end
// points; a transport template matches on the fields above alone.
bool migrate_tmpl_match(const struct xfrm_migrate *m, const struct xfrm_tmpl *t)
{
	if (t->mode != m->mode || t->id.proto != m->proto || (m->reqid && t->reqid != m->reqid))
		return false;
	switch (t->mode) {
	case XFRM_MODE_TUNNEL:
	case XFRM_MODE_BEET:
		return xfrm_addr_equal(&t->id.daddr, &m->old_daddr, m->old_family) &&
		       xfrm_addr_equal(&t->saddr, &m->old_saddr, m->old_family);
	case XFRM_MODE_TRANSPORT:
		return true;
	default:
		return false;
	}
}

/* The policy's templates move with the request; -ENOENT for a dead policy, -ENODATA when none matched. */
int migrate_policy(struct xfrm_policy *pol, const struct xfrm_migrate *m, int num_migrate)
{
	int n = 0;

	local_bh_disable();
	write_lock(&pol->lock);
	if (pol->walk.dead) {
		write_unlock(&pol->lock);
		local_bh_enable();
		return -ENOENT;
	}
	for (int i = 0; i < pol->xfrm_nr; i++) {
		struct xfrm_tmpl *t = &pol->xfrm_vec[i];
		for (int j = 0; j < num_migrate; j++) {
			if (!migrate_tmpl_match(&m[j], t))
				continue;
			n++;
			// A transport match counts towards success but leaves the template as it is.
			if (t->mode != XFRM_MODE_TUNNEL && t->mode != XFRM_MODE_BEET)
				continue;
			t->id.daddr = m[j].new_daddr;
			t->saddr = m[j].new_saddr;
			t->encap_family = m[j].new_family;
			/* Bundles built over the old end points are stale now. */
			atomic_inc(&pol->genid);
		}
	}
	write_unlock(&pol->lock);
	local_bh_enable();
	return n ? 0 : -ENODATA;
}

// The bound on the count also keeps xfrm_migrate within its fixed arrays, so this has to run
// first.
int migrate_check(const struct xfrm_migrate *m, int num_migrate)
{
	if (num_migrate < 1 || num_migrate > XFRM_MAX_DEPTH)
		return -EINVAL;
	for (int i = 0; i < num_migrate; i++) {
		// Moving one end is enough; a request that changes neither is refused.
		if (xfrm_addr_equal(&m[i].old_daddr, &m[i].new_daddr, m[i].old_family) &&
		    xfrm_addr_equal(&m[i].old_saddr, &m[i].new_saddr, m[i].old_family))
			return -EINVAL;
		if (xfrm_addr_any(&m[i].new_daddr, m[i].new_family) || xfrm_addr_any(&m[i].new_saddr, m[i].new_family))
			return -EINVAL;
		// Two entries with the same old addresses, protocol, mode, reqid and family could name two
		// new places for one association.
		for (int j = i + 1; j < num_migrate; j++) {
			if (!memcmp(&m[i].old_daddr, &m[j].old_daddr, sizeof(m[i].old_daddr)) &&
			    !memcmp(&m[i].old_saddr, &m[j].old_saddr, sizeof(m[i].old_saddr)) && m[i].proto == m[j].proto &&
			    m[i].mode == m[j].mode && m[i].reqid == m[j].reqid && m[i].old_family == m[j].old_family)
				return -EINVAL;
		}
	}
	return 0;
}

} // namespace

extern "C" {

/*
 * Moves a policy's tunnel and its associations to new end points in one
 * step: copies of the associations at the new addresses, the templates
 * rewritten, the old associations deleted, the key managers told. On any
 * failure the old associations and the policy stay as they were.
 */
int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate,
		 struct xfrm_kmaddress *k, struct net *net)
{
	struct xfrm_state *x_cur[XFRM_MAX_DEPTH], *x_new[XFRM_MAX_DEPTH];
	int nx_cur = 0, nx_new = 0;
	int err = migrate_check(m, num_migrate);

	if (err)
		return err;
	if (dir >= XFRM_POLICY_MAX)
		return -EINVAL;
	struct xfrm_policy *pol = migrate_policy_find(sel, dir, type, net);
	if (!pol)
		return -ENOENT;
	for (int i = 0; i < num_migrate; i++) {
		struct xfrm_state *x = xfrm_migrate_state_find(&m[i], net);
		// No association for an entry is not an error: its templates can still be rewritten.
		if (!x)
			continue;
		// Counted before the copy is tried, so that the undo path drops this reference if the copy
		// fails.
		x_cur[nx_cur++] = x;
		struct xfrm_state *xc = xfrm_state_migrate(x, &m[i]);
		if (!xc) {
			err = -ENODATA;
			goto undo;
		}
		x_new[nx_new++] = xc;
	}
	// The last step that can fail, and so placed before the old associations are deleted, which is
	// not undone.
	err = migrate_policy(pol, m, num_migrate);
	if (err)
		goto undo;
	for (int i = 0; i < nx_cur; i++) {
		xfrm_state_delete(x_cur[i]);
		xfrm_state_put(x_cur[i]);
	}
	km_migrate(sel, dir, type, m, num_migrate, k);
	xfrm_pol_put(pol);
	return 0;
undo:
	xfrm_pol_put(pol);
	for (int i = 0; i < nx_cur; i++)
		xfrm_state_put(x_cur[i]);
	for (int i = 0; i < nx_new; i++)
		xfrm_state_delete(x_new[i]);
	return err;
}
EXPORT_SYMBOL(xfrm_migrate);

// Removes the hashed policies of one type. Per-socket ones stay, as they are on none of the chains
// walked here; -ESRCH means that nothing was removed.
int xfrm_policy_flush(struct net *net, u8 type, bool task_valid)
{
	struct netns_xfrm *nx = net_xfrm(net);
	int cnt = 0;

	// The first pass just asks the security hook, so a refusal here returns before any policy is
	// gone.
	spin_lock_bh(&nx->xfrm_policy_lock);
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		struct xfrm_policy *pol;
		auto &t = nx->policy_bydst[dir];

		hlist_for_each_entry(pol, &nx->policy_inexact[dir], bydst) {
			if (pol->type != type)
				continue;
			int err = security_xfrm_policy_delete(pol->security);
			if (err) {
				xfrm_audit_policy_delete(pol, 0, task_valid);
				spin_unlock_bh(&nx->xfrm_policy_lock);
				return err;
			}
		}
		for (int i = (int)t.hmask; i >= 0; i--) {
			hlist_for_each_entry(pol, &t.table[i], bydst) {
				if (pol->type != type)
					continue;
				int err = security_xfrm_policy_delete(pol->security);
				if (err) {
					xfrm_audit_policy_delete(pol, 0, task_valid);
					spin_unlock_bh(&nx->xfrm_policy_lock);
					return err;
				}
			}
		}
	}
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		auto &t = nx->policy_bydst[dir];
	restart:
		/*
		 * Each removal drops the lock: a growth or re-hash meanwhile moves
		 * the policies (a growth frees the table), so the walk then starts
		 * over on what is there now.
		 */
		unsigned int moves = READ_ONCE(xfrm_policy_hash_generation.sequence);
		// Index -1 is the inexact list, the rest goes through the table from the top: with mask 7,
		// i = 0 is bucket 7 and i = 7 is bucket 0.
		for (int i = -1; i <= (int)t.hmask; i++) {
		again:
			struct hlist_head *head = i < 0 ? &nx->policy_inexact[dir] : &t.table[t.hmask - (unsigned)i];
			struct xfrm_policy *pol;
			hlist_for_each_entry(pol, head, bydst) {
				if (pol->type != type)
					continue;
				__xfrm_policy_unlink(pol, dir);
				// The kill runs without this lock; the unlinked policy lives on through the list's
				// reference until then.
				spin_unlock_bh(&nx->xfrm_policy_lock);
				cnt++;
				xfrm_audit_policy_delete(pol, 1, task_valid);
				xfrm_policy_kill(pol);
				spin_lock_bh(&nx->xfrm_policy_lock);
				if (READ_ONCE(xfrm_policy_hash_generation.sequence) != moves)
					goto restart;
				// The neighbours may have changed while the lock was free, so the chain is read
				// from its head again.
				goto again;
			}
		}
	}
	spin_unlock_bh(&nx->xfrm_policy_lock);
	return cnt ? 0 : -ESRCH;
}
EXPORT_SYMBOL(xfrm_policy_flush);

void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type)
{
	INIT_LIST_HEAD(&walk->walk.all);
	// Makes other walks and the re-hash skip this marker while it is parked in policy_all.
	walk->walk.dead = 1;
	walk->type = type;
	walk->seq = 0;
}
EXPORT_SYMBOL(xfrm_policy_walk_init);

// func runs under the policy lock with bottom halves off, so it must not sleep or call anything
// that takes that lock. A nonzero return stops the walk and is passed on.
int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
		     int (*func)(struct xfrm_policy *, int, int, void *), void *data)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_policy_walk_entry *x;
	struct list_head *start;
	int error = 0;

	if (walk->type >= XFRM_POLICY_TYPE_SUB + 1 && walk->type != XFRM_POLICY_TYPE_ANY)
		return -EINVAL;
	// A marker off the list with a nonzero count means that an earlier call reached the end.
	if (list_empty(&walk->walk.all) && walk->seq != 0)
		return 0;
	spin_lock_bh(&nx->xfrm_policy_lock);
	start = list_empty(&walk->walk.all) ? &nx->policy_all : &walk->walk.all;
	for (struct list_head *pos = start->next; pos != &nx->policy_all; pos = pos->next) {
		x = list_entry(pos, struct xfrm_policy_walk_entry, all);
		if (x->dead)
			continue;
		auto *pol = container_of(x, struct xfrm_policy, walk);
		if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
			continue;
		error = func(pol, (int)(pol->index & 7), (int)walk->seq, data);
		if (error) {
			list_del_init(&walk->walk.all);
			// Adding at the tail of an entry puts the marker just before it, so the next call
			// starts with the policy func stopped at.
			list_add_tail(&walk->walk.all, &x->all);
			goto out;
		}
		walk->seq++;
	}
	if (walk->seq == 0) {
		error = -ENOENT;
		goto out;
	}
	list_del_init(&walk->walk.all);
out:
	spin_unlock_bh(&nx->xfrm_policy_lock);
	return error;
}
EXPORT_SYMBOL(xfrm_policy_walk);

// Needed for a walk given up midway: a parked marker would stay in policy_all after its owner's
// memory is gone.
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);

	if (list_empty(&walk->walk.all))
		return;
	spin_lock_bh(&nx->xfrm_policy_lock);
	list_del_init(&walk->walk.all);
	spin_unlock_bh(&nx->xfrm_policy_lock);
}
EXPORT_SYMBOL(xfrm_policy_walk_done);

void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si)
{
	struct netns_xfrm *nx = net_xfrm(net);

	spin_lock_bh(&nx->xfrm_policy_lock);
	// Slots 0 to 2 count the hashed policies by direction, 3 to 5 the per-socket ones, which are
	// linked under XFRM_POLICY_MAX + dir.
	si->incnt = nx->policy_count[0];
	si->outcnt = nx->policy_count[1];
	si->fwdcnt = nx->policy_count[2];
	si->inscnt = nx->policy_count[3];
	si->outscnt = nx->policy_count[4];
	si->fwdscnt = nx->policy_count[5];
	si->spdhcnt = nx->policy_idx_hmask;
	si->spdhmcnt = xfrm_policy_hashmax;
	spin_unlock_bh(&nx->xfrm_policy_lock);
}
EXPORT_SYMBOL(xfrm_spd_getinfo);

__be16 xfrm_flowi_sport(const struct flowi *fl, unsigned short family)
{
	__be16 dport, sport;
	u8 proto;

	flow_ports(fl, family, &dport, &sport, &proto);
	return sport;
}
EXPORT_SYMBOL(xfrm_flowi_sport);

__be16 xfrm_flowi_dport(const struct flowi *fl, unsigned short family)
{
	__be16 dport, sport;
	u8 proto;

	flow_ports(fl, family, &dport, &sport, &proto);
	return dport;
}
EXPORT_SYMBOL(xfrm_flowi_dport);

// Zero prefix lengths, port masks, protocol and interface each accept anything, so a selector with
// all of these zero matches every IPv4 or IPv6 flow.
bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family)
{
	xfrm_address_t d, s;
	__be16 dport, sport;
	u8 proto;

	if (family != 2 && family != 10)
		return false;
	fl_addrs(fl, family, &d, &s);
	if (family == 2) {
		if (!addr4_match(d.a4, sel->daddr.a4, sel->prefixlen_d) ||
		    !addr4_match(s.a4, sel->saddr.a4, sel->prefixlen_s))
			return false;
	} else if (!addr6_match(&d, &sel->daddr, sel->prefixlen_d) || !addr6_match(&s, &sel->saddr, sel->prefixlen_s)) {
		return false;
	}
	flow_ports(fl, family, &dport, &sport, &proto);
	// The XOR leaves the bits that differ and the mask picks those that count: port 80 against 443
	// fails under mask 0xffff and passes under 0.
	return !((dport ^ sel->dport) & sel->dport_mask) && !((sport ^ sel->sport) & sel->sport_mask) &&
	       (proto == sel->proto || !sel->proto) && (fl_oif(fl) == sel->ifindex || !sel->ifindex);
}
EXPORT_SYMBOL(xfrm_selector_match);

int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol)
{
	struct net *net = pol->xp_net;
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_policy *old;

	if (pol->type != XFRM_POLICY_TYPE_MAIN)
		return -EINVAL;
	spin_lock_bh(&nx->xfrm_policy_lock);
	old = rcu_dereference_protected(sk->sk_policy[dir], 1);
	pol->curlft.add_time = now_seconds();
	// XFRM_POLICY_MAX + dir in the low bits is what sets a per-socket policy apart from a hashed
	// one, for instance in the re-hash.
	pol->index = xfrm_gen_index(net, XFRM_POLICY_MAX + dir, 0);
	__xfrm_policy_link(pol, XFRM_POLICY_MAX + dir); /* the list and the socket share this reference */
	// Published after the policy is filled in, because lookups read the pointer without the lock.
	rcu_assign_pointer(sk->sk_policy[dir], pol);
	if (old) {
		xfrm_policy_requeue(old, pol);
		__xfrm_policy_unlink(old, XFRM_POLICY_MAX + dir);
	}
	spin_unlock_bh(&nx->xfrm_policy_lock);
	if (old)
		xfrm_policy_kill(old);
	return 0;
}
EXPORT_SYMBOL(xfrm_sk_policy_insert);

// Gives sk copies of its own, so that either socket can replace or drop its policies without
// touching the other's. The RCU read section is why the allocation must not sleep.
int __xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk)
{
	int err = 0;

	rcu_read_lock();
	for (int i = 0; i < 2; i++) {
		const struct xfrm_policy *old = rcu_dereference(osk->sk_policy[i]);

		if (!old)
			continue;
		struct xfrm_policy *p = xfrm_policy_alloc(old->xp_net, GFP_ATOMIC);
		if (!p) {
			err = -ENOMEM;
			break;
		}
		p->selector = old->selector;
		if (security_xfrm_policy_clone(old->security, &p->security)) {
			// Freed directly, as it is on no list and no reader has seen it.
			kfree(p);
			err = -ENOMEM;
			break;
		}
		p->lft = old->lft;
		p->curlft = old->curlft;
		p->mark = old->mark;
		p->action = old->action;
		p->flags = old->flags;
		p->xfrm_nr = old->xfrm_nr;
		p->index = old->index;
		p->type = old->type;
		p->family = old->family;
		memcpy(p->xfrm_vec, old->xfrm_vec, p->xfrm_nr * sizeof(struct xfrm_tmpl));
		struct netns_xfrm *nx = net_xfrm(p->xp_net);
		spin_lock_bh(&nx->xfrm_policy_lock);
		__xfrm_policy_link(p, XFRM_POLICY_MAX + i);
		spin_unlock_bh(&nx->xfrm_policy_lock);
		xfrm_pol_put(p); /* the list's reference remains, shared with the socket */
		rcu_assign_pointer(sk->sk_policy[i], p);
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(__xfrm_sk_clone_policy);

/* At a socket's end: its policies leave the database. */
void xfrm_sk_free_policy(struct sock *sk)
{
	for (int dir = 0; dir < 2; dir++) {
		struct xfrm_policy *pol = rcu_dereference_protected(sk->sk_policy[dir], 1);

		if (!pol)
			continue;
		struct netns_xfrm *nx = net_xfrm(pol->xp_net);
		spin_lock_bh(&nx->xfrm_policy_lock);
		// If another path unlinked the policy first, it also took over the list's reference, and
		// nothing is left to kill here.
		bool linked = __xfrm_policy_unlink(pol, XFRM_POLICY_MAX + dir) != nullptr;
		spin_unlock_bh(&nx->xfrm_policy_lock);
		sk->sk_policy[dir] = nullptr;
		if (linked)
			xfrm_policy_kill(pol);
	}
}

int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse)
{
	const struct xfrm_policy_afinfo *afinfo = family < 43 ? get_policy_afinfo(family) : nullptr;

	if (!afinfo)
		return -EAFNOSUPPORT;
	// Comes first, since the translation hook below corrects the flow that is filled in here.
	afinfo->decode_session(skb, fl, reverse);
	/* Translated addresses and ports go back to what the policy was written for. */
	rcu_read_lock();
	void (*nat_decode)(struct sk_buff *, struct flowi *, unsigned int) = rcu_dereference(nf_nat_decode_session_hook);
	if (nat_decode)
		nat_decode(skb, fl, family);
	rcu_read_unlock();
	/* A received packet's flow carries the label of the associations it came through. */
	return security_xfrm_decode_session(skb, &fl->u.__fl_common.flowic_secid);
}
EXPORT_SYMBOL(__xfrm_decode_session);

// Returns 1 to accept and 0 to refuse; a failed decode or lookup refuses too. Bit 2 of dir asks
// for the reversed flow and the low two bits are the direction.
int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
	struct net *net = xfrm_skb_net(skb, sk);
	struct xfrm_policy *pol, *pols[2];
	struct flowi fl;
	int npols = 0, xfrm_nr = 0, ti = 0, xerr_idx = -1, reverse = dir & 4;
	const struct xfrm_tmpl *tp[XFRM_MAX_DEPTH];
	const struct sec_path *sp = skb->sp;
	struct sec_path empty = {};

	dir &= 3;
	if (__xfrm_decode_session(skb, &fl, family, reverse) < 0)
		return 0;
	if (sp) {
		// Each association the packet came through has to cover the decoded flow with its own
		// selector, whatever the policies say.
		for (int i = sp->len - 1; i >= 0; i--) {
			if (!xfrm_selector_match(&sp->xvec[i]->sel, &fl, family))
				return 0;
		}
	} else {
		sp = &empty;
	}
	pol = nullptr;
	if (sk && sk->sk_policy[dir]) {
		pol = xfrm_sk_policy_lookup(sk, dir, &fl, family);
		if (IS_ERR(pol))
			return 0;
	}
	if (!pol) {
		pol = xfrm_policy_lookup_cached(net, &fl, family, dir);
		if (IS_ERR(pol))
			return 0;
	}
	if (!pol) {
		int idx;
		// Without a policy, a packet passes if it came in plain or through transport associations
		// alone; one that came out of a tunnel needs a policy.
		if (secpath_has_nontransport(sp, 0, &idx)) {
			call_reject(sp->xvec[idx], skb, &fl);
			return 0;
		}
		return 1;
	}
	pol->curlft.use_time = now_seconds();
	pols[0] = pol;
	npols = 1;
	// A sub policy is checked together with the main one for the flow: both have to allow it, and
	// their templates are pooled.
	if (pol->type != XFRM_POLICY_TYPE_MAIN) {
		pols[1] = xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, &fl, family, XFRM_POLICY_IN);
		if (IS_ERR(pols[1]))
			goto reject_drop;
		if (pols[1]) {
			pols[1]->curlft.use_time = now_seconds();
			npols = 2;
		}
	}
	if (pol->action != XFRM_POLICY_ALLOW)
		goto reject_drop;
	for (int pi = 0; pi < npols; pi++) {
		if (pols[pi] != pol && pols[pi]->action != XFRM_POLICY_ALLOW)
			goto reject_drop;
		// Keeps tp within its bounds; the total has to stay below XFRM_MAX_DEPTH, not just reach
		// it.
		if (ti + pols[pi]->xfrm_nr >= XFRM_MAX_DEPTH)
			goto reject_drop;
		for (int i = 0; i < pols[pi]->xfrm_nr; i++)
			tp[ti++] = &pols[pi]->xfrm_vec[i];
	}
	xfrm_nr = ti;
	if (npols > 1)
		xfrm_tmpl_sort(tp, xfrm_nr, family);
	{
		int k = 0;
		// Templates run from last to first while k moves forward, so the last template meets the
		// earliest association in the path. Two required templates over two matching tunnels take
		// k from 0 to 1 to 2.
		for (int i = xfrm_nr - 1; i >= 0; i--) {
			k = policy_ok(tp[i], sp, k, family, &xerr_idx);
			if (k < 0) {
				if (k < -1)
					xerr_idx = -(2 + k);
				goto reject;
			}
		}
		// What follows the last match may be transport alone; a further tunnel that no template
		// asked for refuses the packet.
		if (secpath_has_nontransport(sp, k, &xerr_idx))
			goto reject;
	}
	for (int i = 0; i < npols; i++)
		xfrm_pol_put(pols[i]);
	return 1;
reject:
	// Still -1 if the path ended before a required template was met, and then there is no
	// association to tell.
	if (xerr_idx >= 0)
		call_reject(sp->xvec[xerr_idx], skb, &fl);
reject_drop:
	for (int i = 0; i < npols; i++)
		if (!IS_ERR_OR_NULL(pols[i]))
			xfrm_pol_put(pols[i]);
	return 0;
}
EXPORT_SYMBOL(__xfrm_policy_check);

int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	int s = afinfo_slot(afinfo->family);

	if (s < 0)
		return -EAFNOSUPPORT;
	spin_lock(&policy_afinfo_lock);
	if (policy_afinfo[s]) {
		spin_unlock(&policy_afinfo_lock);
		return -EEXIST;
	}
	// Defaults go in before the record is published, so readers do not meet an empty slot among
	// them. Operations the family set itself are kept.
	struct dst_ops *ops = afinfo->dst_ops;
	// xfrm_init creates this cache, so it has to run before a family registers.
	if (!ops->kmem_cachep)
		ops->kmem_cachep = xfrm_dst_cache;
	if (!ops->check)
		ops->check = xfrm_dst_check;
	if (!ops->default_advmss)
		ops->default_advmss = xfrm_default_advmss;
	if (!ops->mtu)
		ops->mtu = xfrm_mtu;
	if (!ops->negative_advice)
		ops->negative_advice = xfrm_negative_advice;
	if (!ops->link_failure)
		ops->link_failure = xfrm_link_failure;
	if (!ops->neigh_lookup)
		ops->neigh_lookup = xfrm_neigh_lookup;
	if (!afinfo->garbage_collect)
		afinfo->garbage_collect = xfrm_garbage_collect_deferred;
	WRITE_ONCE(policy_afinfo[s], afinfo);
	spin_unlock(&policy_afinfo_lock);
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_register_afinfo);

int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	int s = afinfo_slot(afinfo->family);

	if (s < 0)
		return -EAFNOSUPPORT;
	spin_lock(&policy_afinfo_lock);
	// A record that does not hold the slot cannot empty it for the one that does.
	if (policy_afinfo[s] != afinfo) {
		spin_unlock(&policy_afinfo_lock);
		return -EINVAL;
	}
	WRITE_ONCE(policy_afinfo[s], nullptr);
	spin_unlock(&policy_afinfo_lock);
	synchronize_rcu();
	/* No reader is left on the record: what registration filled in goes. */
	struct dst_ops *ops = afinfo->dst_ops;
	ops->kmem_cachep = nullptr;
	ops->check = nullptr;
	ops->negative_advice = nullptr;
	ops->link_failure = nullptr;
	afinfo->garbage_collect = nullptr;
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);

// Returns before the re-hash is done; until the work runs, lookups go by the old thresholds.
void xfrm_policy_hash_rebuild(struct net *net)
{
	schedule_work(&net_xfrm(net)->policy_hthresh.work);
}
EXPORT_SYMBOL(xfrm_policy_hash_rebuild);

void xfrm_garbage_collect(struct net *net)
{
	flow_cache_flush(net);
}
EXPORT_SYMBOL(xfrm_garbage_collect);

void xfrm_garbage_collect_deferred(struct net *net)
{
	flow_cache_flush_deferred(net);
}
EXPORT_SYMBOL(xfrm_garbage_collect_deferred);

} // extern "C"

/* ---- namespace life ---- */

int xfrm_policy_init_net(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);
	size_t sz = INITIAL_BUCKETS * sizeof(struct hlist_head);

	INIT_LIST_HEAD(&nx->policy_all);
	INIT_WORK(&nx->policy_hash_work, xfrm_hash_resize);
	INIT_WORK(&nx->policy_hthresh.work, xfrm_hash_rebuild);
	seqlock_init(&nx->policy_hthresh.lock);
	// Full lengths to begin with, so only selectors naming a single address at both ends are
	// hashed.
	nx->policy_hthresh.lbits4 = 32;
	nx->policy_hthresh.rbits4 = 32;
	nx->policy_hthresh.lbits6 = 128;
	nx->policy_hthresh.rbits6 = 128;
	nx->policy_byidx = xfrm_hash_alloc(sz);
	if (!nx->policy_byidx)
		return -ENOMEM;
	nx->policy_idx_hmask = INITIAL_BUCKETS - 1;
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		auto &t = nx->policy_bydst[dir];

		INIT_HLIST_HEAD(&nx->policy_inexact[dir]);
		t.table = xfrm_hash_alloc(sz);
		if (!t.table) {
			/* Nothing is linked yet: the tables made so far just go (a flush would walk the missing ones). */
			for (int d = 0; d < dir; d++) {
				xfrm_hash_free(nx->policy_bydst[d].table, sz);
				nx->policy_bydst[d].table = nullptr;
			}
			// xfrm_net_init does not call xfrm_policy_fini after a failure here, so this path has
			// to free what it made.
			xfrm_hash_free(nx->policy_byidx, sz);
			nx->policy_byidx = nullptr;
			return -ENOMEM;
		}
		t.hmask = INITIAL_BUCKETS - 1;
		t.dbits4 = t.sbits4 = 32;
		t.dbits6 = t.sbits6 = 128;
	}
	spin_lock_init(&nx->xfrm_policy_lock);
	return 0;
}

void xfrm_policy_fini(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);

	if (nx->policy_byidx) {
		// A growth still queued would work on tables that are freed below.
		flush_work(&nx->policy_hash_work);
		xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, false);
		xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
		WARN(!list_empty(&nx->policy_all), "net/xfrm/xfrm_policy: policies left\n");
		for (int dir = 0; dir < XFRM_POLICY_MAX; dir++)
			WARN(!hlist_empty(&nx->policy_inexact[dir]), "net/xfrm/xfrm_policy: inexact list not empty\n");
	}
	// The re-hash walks the by-destination tables too, so it has to be over before they go.
	flush_work(&nx->policy_hthresh.work);
	for (auto &t : nx->policy_bydst) {
		if (t.table && !hlist_empty(&t.table[0]))
			WARN(1, "net/xfrm/xfrm_policy: by-destination table not empty\n");
		// The size comes from the current mask, as growth may have doubled the table since the
		// start.
		xfrm_hash_free(t.table, (t.hmask + 1) * sizeof(struct hlist_head));
		t.table = nullptr;
	}
	if (nx->policy_byidx && !hlist_empty(&nx->policy_byidx[0]))
		WARN(1, "net/xfrm/xfrm_policy: by-index table not empty\n");
	xfrm_hash_free(nx->policy_byidx, (nx->policy_idx_hmask + 1) * sizeof(struct hlist_head));
	nx->policy_byidx = nullptr;
}

/* The main-type policy of a flow, for a sub policy's bundle. */
struct xfrm_policy *xfrm_policy_lookup_main_flow(struct net *net, const struct flowi *fl, unsigned short family,
						 int dir)
{
	return xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
}

struct xfrm_policy *xfrm_sk_policy_lookup_flow(const struct sock *sk, int dir, const struct flowi *fl,
					       unsigned short family)
{
	return xfrm_sk_policy_lookup(sk, dir, fl, family);
}

void xfrm_flow_addrs(const struct flowi *fl, unsigned short family, xfrm_address_t *d, xfrm_address_t *s)
{
	fl_addrs(fl, family, d, s);
}

const struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned int family)
{
	return get_policy_afinfo(family);
}

constinit int xfrm_net_id = 0;

namespace {

struct xfrm_pernet {
	struct netns_xfrm xfrm;
	struct ctl_table_header *sysctl_hdr;
};
/* net_xfrm, in line for every caller, takes the block for its first member. */
static_assert(offsetof(struct xfrm_pernet, xfrm) == 0);

// A pattern with no data pointers; xfrm_sysctl_init fills them in on a copy. The row order has to
// match the indices used there, and the empty last row ends the table.
struct ctl_table xfrm_table[] = {
	{ .procname = "xfrm_aevent_etime", .data = nullptr, .maxlen = sizeof(u32), .mode = 0644, .child = nullptr,
	  .proc_handler = proc_douintvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{ .procname = "xfrm_aevent_rseqth", .data = nullptr, .maxlen = sizeof(u32), .mode = 0644, .child = nullptr,
	  .proc_handler = proc_douintvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{ .procname = "xfrm_larval_drop", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
	  .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{ .procname = "xfrm_acq_expires", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
	  .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{},
};

struct xfrm_pernet *xfrm_pernet_of(const struct net *net)
{
	return static_cast<struct xfrm_pernet *>(net_generic(net, xfrm_net_id));
}

int xfrm_sysctl_init(struct net *net)
{
	struct xfrm_pernet *p = xfrm_pernet_of(net);
	struct netns_xfrm *nx = &p->xfrm;

	nx->sysctl_aevent_etime = 10;
	nx->sysctl_aevent_rseqth = 2;
	nx->sysctl_larval_drop = 1;
	nx->sysctl_acq_expires = 30;
	// Copied because the data pointers lead to one namespace's own values.
	auto *table = static_cast<struct ctl_table *>(kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL));
	if (!table)
		return -ENOMEM;
	table[0].data = &nx->sysctl_aevent_etime;
	table[1].data = &nx->sysctl_aevent_rseqth;
	table[2].data = &nx->sysctl_larval_drop;
	table[3].data = &nx->sysctl_acq_expires;
	/* Only the initial user namespace sees the rows. */
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
	// A NULL name in row 0 ends the table at once, so clearing that one name hides the other rows
	// too.
	p->sysctl_hdr = register_net_sysctl(net, "net/core", table);
	if (!p->sysctl_hdr) {
		kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void xfrm_sysctl_fini(struct net *net)
{
	struct xfrm_pernet *p = xfrm_pernet_of(net);

	if (!p->sysctl_hdr)
		return;
	// Fetched before the unregistering, which gives up the header it is read from.
	struct ctl_table *table = p->sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(p->sysctl_hdr);
	kfree(table);
	p->sysctl_hdr = nullptr;
}

/* A device going down: routes through it may be gone, so no cached flow result can stay. */
int xfrm_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event == NETDEV_DOWN)
		xfrm_garbage_collect(dev_net(dev));
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block xfrm_dev_notifier = {
	.notifier_call = xfrm_dev_event,
};

// Sets the parts up in order and, when one fails, undoes those already made in reverse, each label
// falling through to the next.
int xfrm_net_init(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);
	int rv;

	spin_lock_init(&nx->xfrm_state_lock);
	spin_lock_init(&nx->xfrm_policy_lock);
	mutex_init(&nx->xfrm_cfg_mutex);
	rv = xfrm_state_init(net);
	if (rv)
		return rv;
	rv = xfrm_policy_init_net(net);
	if (rv)
		goto out_state;
	rv = xfrm_sysctl_init(net);
	if (rv)
		goto out_policy;
	rv = flow_cache_init(net);
	if (rv)
		goto out_sysctl;
	// One registration serves all namespaces, as the handler takes the namespace from the device.
	if (net_eq(net, &init_net))
		register_netdevice_notifier(&xfrm_dev_notifier);
	return 0;
out_sysctl:
	xfrm_sysctl_fini(net);
out_policy:
	xfrm_policy_fini(net);
out_state:
	xfrm_state_fini(net);
	return rv;
}

void xfrm_net_exit(struct net *net)
{
	// Goes first because cached entries hold references on policies, which the steps below take
	// apart.
	flow_cache_fini(net);
	xfrm_sysctl_fini(net);
	xfrm_policy_fini(net);
	xfrm_state_fini(net);
	/* Bundle entries freed above still reach this namespace's route operations until their callbacks ran. */
	rcu_barrier();
}

struct pernet_operations xfrm_net_ops = {
	.init = xfrm_net_init,
	.exit = xfrm_net_exit,
	.id = &xfrm_net_id,
	.size = sizeof(struct xfrm_pernet),
};

} // namespace

struct kmem_cache *xfrm_dst_cache;

void xfrm_init(void)
{
	xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(struct xfrm_dst), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					   nullptr);
	// This and the cache above have to be ready before the registration below, which runs
	// xfrm_net_init for namespaces that already exist.
	seqcount_init(&xfrm_policy_hash_generation);
	xfrm_state_gc_init();
	if (register_pernet_subsys(&xfrm_net_ops))
		panic("xfrm: cannot set up the namespaces\n");
	xfrm_input_init();
}
