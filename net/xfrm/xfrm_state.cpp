/*
 * The security association database of each namespace: associations hashed
 * by destination (with source, reqid and family), by source and by SPI;
 * their addition, update, deletion, flush and lookups, the outbound search
 * for a template, SPI allocation, lifetimes and deferred freeing. Also the
 * registries of family records, transform types and modes that an
 * association is assembled from, and the key-manager list.
 */
#include "xfrm_internal.h"
#include <net/ip.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/llist.h>
#include <varno/seqlock.h>
#include <varno/net_namespace.h>
#include <varno/security.h>
#include <varno/timekeeping.h>
#include <varno/bottom_half.h>
#include <varno/random.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/audit.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/user_namespace.h>
#include <varno/sched.h>

namespace {

// Sizes are powers of two because the table size minus one serves as the hash mask. Doubling in
// xfrm_hash_resize keeps that true.
constexpr unsigned int INITIAL_BUCKETS = 8;
// The bucket count at which growth stops. Doubling from 8 lands on it exactly after 17 steps, so
// the limit test can be a plain comparison.
constexpr u32 xfrm_state_hashmax = 1048576;

/* Odd while associations move to larger tables; lock-free searches that span a move are repeated. */
seqcount_t xfrm_state_hash_generation;
/* Dead associations waiting for a grace period, linked through their bydst node. */
struct hlist_head xfrm_state_gc_list;
// Taken with bottom halves off, because the lifetime handler can drop a reference from its
// tasklet.
DEFINE_SPINLOCK(xfrm_state_gc_lock);
struct work_struct xfrm_state_gc_work;
// The last acquire number handed out. 0 is skipped, since xfrm_state_add reads a sequence number
// of 0 as "answers no acquire".
u32 acqseq;
DEFINE_SPINLOCK(acqseq_lock);

// Indexed by address family, read under RCU and written under xfrm_state_afinfo_lock. The bound 43
// is repeated as a literal wherever a family is checked, so those places have to change together
// with the array.
struct xfrm_state_afinfo __rcu *state_afinfo[43];
DEFINE_SPINLOCK(xfrm_state_afinfo_lock);
// One lock covers the type_map of every family record, not just one record's.
DEFINE_SPINLOCK(xfrm_type_lock);
DEFINE_SPINLOCK(xfrm_mode_lock);

// Wall-clock seconds, used to stamp add_time and use_time. The lifetime timer itself runs on boot
// time, so when somebody sets the clock the two disagree; xfrm_timer_handler deals with that.
u64 now_seconds()
{
	return (u64)ktime_get_real_seconds();
}

// Decides what identifies an association: for these protocols add and update look for an existing
// one by SPI, for the others by the address pair.
bool uses_spi(u8 proto)
{
	return proto == 50 || proto == 51 || proto == 108 || proto == IPSEC_PROTO_ANY;
}

// The mix is symmetric, so a pair of addresses and its reverse give the same value and share a
// chain. For IPv6 only the last 64 bits of each address count. Whoever walks a chain must
// therefore compare full addresses. An unknown family contributes 0.
u32 addr_pair(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family)
{
	if (family == 2)
		return __builtin_bswap32(d->a4 + s->a4);
	if (family == 10)
		return __builtin_bswap32(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
	return 0;
}

unsigned int hash_dst_m(unsigned int hmask, const xfrm_address_t *d, const xfrm_address_t *s, u32 reqid,
			unsigned short family)
{
	// The reqid is part of this key, so a search without a known reqid cannot use this table and
	// has to go by source.
	u32 h = family ^ reqid ^ addr_pair(d, s, family);

	// Folds the high half into the low bits the mask keeps. With 8 buckets (mask 7), h =
	// 0x00030005 gives 5 ^ 3 = 6, so bucket 6.
	return (h ^ (h >> 16)) & hmask;
}

// The same key as hash_dst_m but without the reqid, for searches that know only the two addresses.
unsigned int hash_src_m(unsigned int hmask, const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family)
{
	u32 h = family ^ addr_pair(d, s, family);

	return (h ^ (h >> 16)) & hmask;
}

// The source address is left out: a lookup by SPI has only the destination, the SPI and the
// protocol to go by. The SPI goes in as it is stored, in network order.
unsigned int hash_spi_m(unsigned int hmask, const xfrm_address_t *d, __be32 spi, u8 proto, unsigned short family)
{
	u32 h = spi ^ proto;

	if (family == 2)
		h ^= __builtin_bswap32(d->a4);
	else if (family == 10)
		h ^= __builtin_bswap32(d->a6[2] ^ d->a6[3]);
	// Brings bits 10 and 20 upwards down to the mask. With mask 7, h = 0x00100401 becomes
	// 0x00100401 ^ 0x401 ^ 0x1 = 0x00100001, so bucket 1.
	return (h ^ (h >> 10) ^ (h >> 20)) & hmask;
}

/*
 * The chains of the current tables. Lock-free readers take the mask before
 * the table: a mover publishes a grown table before its mask.
 */
struct hlist_head *chain_dst(struct netns_xfrm *nx, const xfrm_address_t *d, const xfrm_address_t *s, u32 reqid,
			     unsigned short family)
{
	unsigned int h = hash_dst_m(READ_ONCE(nx->state_hmask), d, s, reqid, family);

	// Pairs with the smp_wmb() in xfrm_hash_resize. An old mask with a new table still indexes
	// inside it (at most 7 of 16 buckets), but a new mask with an old table could read bucket 15
	// of 8.
	smp_rmb();
	return &READ_ONCE(nx->state_bydst)[h];
}

struct hlist_head *chain_src(struct netns_xfrm *nx, const xfrm_address_t *d, const xfrm_address_t *s,
			     unsigned short family)
{
	unsigned int h = hash_src_m(READ_ONCE(nx->state_hmask), d, s, family);

	smp_rmb();
	return &READ_ONCE(nx->state_bysrc)[h];
}

struct hlist_head *chain_spi(struct netns_xfrm *nx, const xfrm_address_t *d, __be32 spi, u8 proto,
			     unsigned short family)
{
	unsigned int h = hash_spi_m(READ_ONCE(nx->state_hmask), d, spi, proto, family);

	smp_rmb();
	return &READ_ONCE(nx->state_byspi)[h];
}

/* Runs the lifetime handler secs seconds from now (on the boot-time clock). */
void xfrm_mtimer_start(struct xfrm_state *x, long secs)
{
	hrtimer_start(&x->mtimer, ktime_set(secs, 0), HRTIMER_MODE_REL);
}

/* The timer's expiry hands the handler to the tasklet: it takes the association's (sleeping) lock. */
enum hrtimer_restart xfrm_mtimer_fire(struct hrtimer *t)
{
	struct xfrm_state *x = container_of(t, struct xfrm_state, mtimer);

	tasklet_hi_schedule(&x->mtimer_tasklet);
	// The handler arms the next run itself once it has worked out when that is.
	return HRTIMER_NORESTART;
}

// Takes over the whole list in one go, so a single grace period serves all the associations queued
// so far. Those queued later schedule the work again. It waits for RCU and for running timers, so
// it needs process context.
void xfrm_state_gc_task(struct work_struct *)
{
	struct hlist_head gc_list;
	struct xfrm_state *x;
	struct hlist_node *tmp;

	spin_lock_bh(&xfrm_state_gc_lock);
	gc_list.first = xfrm_state_gc_list.first;
	// The first node's back pointer still names the global head. It has to name the local one
	// before the global list is emptied and reused.
	if (gc_list.first)
		gc_list.first->pprev = &gc_list.first;
	INIT_HLIST_HEAD(&xfrm_state_gc_list);
	spin_unlock_bh(&xfrm_state_gc_lock);
	// Lock-free searches may still be standing on these associations, so nothing is freed before
	// they have left.
	synchronize_rcu();
	hlist_for_each_entry_safe(x, tmp, &gc_list, bydst) {
		// The order matters: the timer's expiry schedules the tasklet, so the timer is stopped
		// first and the tasklet after it. The handler does not arm the timer again, because it
		// returns at once when it sees the dead state.
		hrtimer_cancel(&x->mtimer);
		tasklet_kill(&x->mtimer_tasklet);
		del_timer_sync(&x->rtimer);
		kfree(x->aead);
		kfree(x->aalg);
		kfree(x->ealg);
		kfree(x->calg);
		kfree(x->encap);
		kfree(x->coaddr);
		kfree(x->replay_esn);
		kfree(x->preplay_esn);
		// The mode and type pointers are tested because __xfrm_init_state may have failed halfway.
		// What it had already taken stays in the association and is released here.
		if (x->inner_mode)
			xfrm_put_mode(x->inner_mode);
		if (x->inner_mode_iaf)
			xfrm_put_mode(x->inner_mode_iaf);
		if (x->outer_mode)
			xfrm_put_mode(x->outer_mode);
		if (x->type) {
			// The destructor is called before the type's reference is dropped, since that
			// reference keeps the module with its code loaded.
			if (x->type->destructor)
				x->type->destructor(x);
			xfrm_put_type(x->type);
		}
		security_xfrm_state_free(x);
		kfree(x);
	}
}

void xfrm_timer_handler(unsigned long data);

/* Grow when chains start to collide and there is more than one association per bucket. */
void xfrm_hash_grow_check(struct net *net, bool have_hash_collision)
{
	struct netns_xfrm *nx = net_xfrm(net);

	// With 8 buckets the mask is 7, so the eighth association is the first that can trigger
	// growth, provided its chain was already occupied. maybe_get_net stands last because it takes
	// a reference, which must happen only when the work is about to be scheduled.
	if (have_hash_collision && nx->state_hmask + 1 < xfrm_state_hashmax && nx->state_num > nx->state_hmask &&
	    maybe_get_net(net)) {
		/* The work keeps the namespace, so its end never waits for a resize. */
		if (!schedule_work(&nx->state_hash_work))
			put_net(net);
	}
}

// Links x into the list and tables; the caller holds xfrm_state_lock. No reference is taken here:
// the one from xfrm_state_alloc passes to the tables, and __xfrm_state_delete drops it. A caller
// that goes on using x after giving up the lock needs a reference of its own, as xfrm_find_acq
// takes.
void __xfrm_state_insert(struct netns_xfrm *nx, struct xfrm_state *x)
{
	// New associations go to the front, so a walk paused further down the list does not see those
	// added in the meantime.
	list_add(&x->km.all, &nx->state_all);
	hlist_add_head_rcu(&x->bydst, chain_dst(nx, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family));
	hlist_add_head_rcu(&x->bysrc, chain_src(nx, &x->id.daddr, &x->props.saddr, x->props.family));
	// Without an SPI the association stays out of this table until take_spi gives it one.
	if (x->id.spi)
		hlist_add_head_rcu(&x->byspi, chain_spi(nx, &x->id.daddr, x->id.spi, x->id.proto, x->props.family));
	// A second from now the handler works out the real next expiry from all the lifetimes. Callers
	// that know the deadline, as for a larval association, set the timer again after inserting.
	xfrm_mtimer_start(x, 1);
	if (x->replay_maxage)
		mod_timer(&x->rtimer, jiffies + x->replay_maxage);
	nx->state_num++;
	// x is now at the head of its chain, so a following node means the bucket was already in use.
	xfrm_hash_grow_check(nx->net, x->bydst.next != nullptr);
}

// Doubles the three tables of one namespace and rehashes the associations into them. The mask can
// be read before the lock is taken, because after initialisation only this work changes it and a
// work item does not run in parallel with itself.
void xfrm_hash_resize(struct work_struct *work)
{
	struct netns_xfrm *nx = container_of(work, struct netns_xfrm, state_hash_work);
	struct net *net = nx->net;
	// From 8 buckets to 16 the mask goes from 7 to 15. One more hash bit counts, so the entries of
	// bucket 3 spread over buckets 3 and 11.
	unsigned int nsize = (nx->state_hmask + 1) * 2, nmask = nsize - 1;
	size_t sz = nsize * sizeof(struct hlist_head);
	auto *ndst = xfrm_hash_alloc((unsigned int)sz);
	auto *nsrc = xfrm_hash_alloc((unsigned int)sz);
	auto *nspi = xfrm_hash_alloc((unsigned int)sz);

	if (!ndst || !nsrc || !nspi) {
		/* The next collision tries again. */
		xfrm_hash_free(ndst, (unsigned int)sz);
		xfrm_hash_free(nsrc, (unsigned int)sz);
		xfrm_hash_free(nspi, (unsigned int)sz);
		put_net(net);
		return;
	}
	// The tables were allocated beforehand, so the lock is held only for the moves.
	spin_lock_bh(&nx->xfrm_state_lock);
	// The counter is shared by all namespaces: a move in one also makes concurrent searches in the
	// others repeat.
	xfrm_begin_moves(&xfrm_state_hash_generation);
	struct hlist_head *odst = nx->state_bydst, *osrc = nx->state_bysrc, *ospi = nx->state_byspi;
	unsigned int omask = nx->state_hmask;
	for (int i = (int)omask; i >= 0; i--) {
		struct xfrm_state *x;
		struct hlist_node *tmp;

		// Each association is on a bydst chain, so walking this one table reaches the entries of
		// the other two as well. Nodes are linked into the new chains without being unlinked from
		// the old ones. A reader can be led from an old chain into a new one and miss entries,
		// which is why the generation count has to cover the whole loop.
		hlist_for_each_entry_safe(x, tmp, &odst[i], bydst) {
			unsigned int hd = hash_dst_m(nmask, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
			unsigned int hs = hash_src_m(nmask, &x->id.daddr, &x->props.saddr, x->props.family);
			unsigned int hp = hash_spi_m(nmask, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
			hlist_add_head_rcu(&x->bydst, &ndst[hd]);
			hlist_add_head_rcu(&x->bysrc, &nsrc[hs]);
			if (x->id.spi)
				hlist_add_head_rcu(&x->byspi, &nspi[hp]);
		}
	}
	/* Arrays before the mask: a reader that sees the new mask sees the new arrays. */
	WRITE_ONCE(nx->state_bydst, ndst);
	WRITE_ONCE(nx->state_bysrc, nsrc);
	WRITE_ONCE(nx->state_byspi, nspi);
	smp_wmb();
	WRITE_ONCE(nx->state_hmask, nmask);
	xfrm_end_moves(&xfrm_state_hash_generation);
	spin_unlock_bh(&nx->xfrm_state_lock);
	// A reader may have picked up an old array just before the switch, so the arrays are freed
	// only after a grace period, with sizes taken from the old mask.
	synchronize_rcu();
	xfrm_hash_free(odst, (omask + 1) * (unsigned int)sizeof(struct hlist_head));
	xfrm_hash_free(osrc, (omask + 1) * (unsigned int)sizeof(struct hlist_head));
	xfrm_hash_free(ospi, (omask + 1) * (unsigned int)sizeof(struct hlist_head));
	// Gives back the reference from xfrm_hash_grow_check. It may be the last one, so nx is not
	// touched after this.
	put_net(net);
}

// Raises genid on the associations already in the tables that share xnew's end points, reqid and
// mark. Callers run it before inserting xnew, or xnew would match itself and be raised too. The
// table lock must be held.
void __xfrm_state_bump_genids(struct netns_xfrm *nx, struct xfrm_state *xnew)
{
	struct xfrm_state *x;
	unsigned short family = xnew->props.family;
	u32 mark = xnew->mark.v & xnew->mark.m;

	hlist_for_each_entry(x, chain_dst(nx, &xnew->id.daddr, &xnew->props.saddr, xnew->props.reqid, family), bydst) {
		if (x->props.family == family && x->props.reqid == xnew->props.reqid &&
		    (mark & x->mark.m) == x->mark.v && xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
		    xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, family))
			x->genid++;
	}
}

// Returns the match with a reference for the caller to put. The caller is inside an RCU read
// section or holds the table lock.
struct xfrm_state *__xfrm_state_lookup(struct netns_xfrm *nx, u32 mark, const xfrm_address_t *daddr, __be32 spi,
				     u8 proto, unsigned short family)
{
	struct xfrm_state *x;

	hlist_for_each_entry_rcu(x, chain_spi(nx, daddr, spi, proto, family), byspi) {
		if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
		    !xfrm_addr_equal(&x->id.daddr, daddr, family))
			continue;
		// The association's mask picks the bits that count: with v = 5 and m = 0xff a mark of
		// 0x105 matches, 0x106 does not. With v and m both 0, any mark matches.
		if ((mark & x->mark.m) != x->mark.v)
			continue;
		// An association whose count has already reached zero is on its way to being freed, so the
		// search goes on as if it were not there.
		if (!xfrm_state_hold_rcu(x))
			continue;
		return x;
	}
	return nullptr;
}

// The counterpart of __xfrm_state_lookup for protocols without an SPI: the source address takes
// its place in the comparison. The result carries a reference.
struct xfrm_state *__xfrm_state_lookup_byaddr(struct netns_xfrm *nx, u32 mark, const xfrm_address_t *daddr,
					const xfrm_address_t *saddr, u8 proto, unsigned short family)
{
	struct xfrm_state *x;

	hlist_for_each_entry_rcu(x, chain_src(nx, daddr, saddr, family), bysrc) {
		if (x->props.family != family || x->id.proto != proto ||
		    !xfrm_addr_equal(&x->id.daddr, daddr, family) || !xfrm_addr_equal(&x->props.saddr, saddr, family))
			continue;
		if ((mark & x->mark.m) != x->mark.v)
			continue;
		if (!xfrm_state_hold_rcu(x))
			continue;
		return x;
	}
	return nullptr;
}

// Nothing is hashed by sequence number, so this scans the whole list and needs the table lock. A
// plain hold is enough, since a listed association still has the tables' reference.
struct xfrm_state *__xfrm_find_acq_byseq(struct netns_xfrm *nx, u32 mark, u32 seq)
{
	struct xfrm_state *x;

	list_for_each_entry(x, &nx->state_all, km.all) {
		/* Walk markers in the list carry the dead state and nothing else: test it first. */
		if (x->km.state == XFRM_STATE_ACQ && x->km.seq == seq && (mark & x->mark.m) == x->mark.v) {
			xfrm_state_hold(x);
			return x;
		}
	}
	return nullptr;
}

// Finds a larval association only while it has no SPI. Once xfrm_alloc_spi has given it one, it
// can still be found by its sequence number or by that SPI. The table lock must be held.
struct xfrm_state *__find_acq_core(struct netns_xfrm *nx, u32 mark, u8 mode, u32 reqid, u8 proto,
					const xfrm_address_t *daddr, const xfrm_address_t *saddr,
					unsigned short family)
{
	struct xfrm_state *x;

	hlist_for_each_entry(x, chain_dst(nx, daddr, saddr, reqid, family), bydst) {
		if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
		    x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto ||
		    (mark & x->mark.m) != x->mark.v || !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
		    !xfrm_addr_equal(&x->props.saddr, saddr, family))
			continue;
		xfrm_state_hold(x);
		return x;
	}
	return nullptr;
}

/* A candidate of the outbound search: the best valid one, an acquire in progress or an error. */
void xfrm_state_look_at(struct xfrm_policy *pol, struct xfrm_state *x, const struct flowi *fl, unsigned short family,
	     struct xfrm_state **best, int *acq_in_progress, int *error)
{
	if (x->km.state == XFRM_STATE_VALID) {
		// A selector without a family places no limit on the flow, so only the security check is
		// left to pass.
		if ((x->sel.family && !xfrm_selector_match(&x->sel, fl, x->sel.family)) ||
		    !security_xfrm_state_pol_flow_match(x, pol, fl))
			return;
		// An association past its soft limit loses to one that is not, whatever their ages; among
		// equals the later add_time wins. So one added at 100 and not dying beats a dying one
		// added at 200, and after a rekey traffic moves to the new association.
		if (!*best || ((*best)->km.dying > x->km.dying) ||
		    ((*best)->km.dying == x->km.dying && (*best)->curlft.add_time < x->curlft.add_time))
			*best = x;
	} else if (x->km.state == XFRM_STATE_ACQ) {
		*acq_in_progress = 1;
	} else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
		// A failed or expired association reports an error only for flows its selector covers.
		// Other flows may still start an acquire.
		if (xfrm_selector_match(&x->sel, fl, x->sel.family) && security_xfrm_state_pol_flow_match(x, pol, fl))
			*error = -ESRCH;
	}
	(void)family;
}

// Looks at up to four time limits and keeps the nearest future one in next. A passed hard limit
// deletes the association, a passed soft one warns the key manager, and otherwise the timer is
// armed for next. It runs as a tasklet, so the plain lock is enough here while other users of
// x->lock turn bottom halves off.
void xfrm_timer_handler(unsigned long data)
{
	auto *x = reinterpret_cast<struct xfrm_state *>(data);
	u64 now = now_seconds();
	long next = LONG_MAX; /* no next expiry yet */
	int warn = 0, err;

	spin_lock(&x->lock);
	// Returning without arming the timer is what lets xfrm_state_gc_task stop it for good.
	if (x->km.state == XFRM_STATE_DEAD)
		goto out;
	// Set by xfrm_state_check_expire when a byte or packet limit is reached. The time limits no
	// longer matter then.
	if (x->km.state == XFRM_STATE_EXPIRED)
		goto expired;
	if (x->lft.hard_add_expires_seconds) {
		long tmo = xfrm_secs_left(x->lft.hard_add_expires_seconds, x->curlft.add_time, now);
		if (tmo <= 0) {
			// The flag says that a soft interval was being waited for and has not been reported.
			// If the hard end seems to have passed all the same, the wall clock moved by more than
			// the timer did. With a hard limit of 100 and a saved interval of 80, add_time becomes
			// now - 81 and 20 seconds remain. The soft test below then finds 81 seconds gone and
			// sends the warning first.
			if (x->xflags & XFRM_SOFT_EXPIRE) {
				/* The clock went back: keep the interval that was left. */
				x->curlft.add_time = now - (u64)x->saved_tmo - 1;
				tmo = (long)x->lft.hard_add_expires_seconds - x->saved_tmo;
			}
			/* Nothing left (or a soft interval longer than the whole lifetime): it ends now. */
			if (tmo <= 0)
				goto expired;
		}
		if (tmo < next)
			next = tmo;
	}
	if (x->lft.hard_use_expires_seconds) {
		// An association that has not been used yet counts from now, so its full use interval
		// remains.
		long tmo = xfrm_secs_left(x->lft.hard_use_expires_seconds, x->curlft.use_time ?: now, now);
		if (tmo <= 0)
			goto expired;
		if (tmo < next)
			next = tmo;
	}
	// Once dying is set the soft limits are not looked at again, so the warning is not repeated
	// until xfrm_state_update clears the mark.
	if (!x->km.dying) {
		if (x->lft.soft_add_expires_seconds) {
			long tmo = xfrm_secs_left(x->lft.soft_add_expires_seconds, x->curlft.add_time, now);
			if (tmo <= 0) {
				warn = 1;
				x->xflags &= ~XFRM_SOFT_EXPIRE;
			} else if (tmo < next) {
				// The wait is for the soft add limit now. Its length is kept for the case above,
				// where the wall clock jumps before it has run out.
				next = tmo;
				x->xflags |= XFRM_SOFT_EXPIRE;
				x->saved_tmo = tmo;
			}
		}
		if (x->lft.soft_use_expires_seconds) {
			long tmo = xfrm_secs_left(x->lft.soft_use_expires_seconds, x->curlft.use_time ?: now, now);
			if (tmo <= 0)
				warn = 1;
			else if (tmo < next)
				next = tmo;
		}
		// Besides suppressing further warnings, the mark makes xfrm_state_look_at prefer other
		// associations.
		x->km.dying = (u8)warn;
		if (warn)
			km_state_expired(x, 0, 0);
	}
	/* An end beyond the timer's range never comes. */
	if (next < KTIME_SEC_MAX)
		xfrm_mtimer_start(x, next);
	goto out;
expired:
	if (x->km.state == XFRM_STATE_ACQ && x->id.spi == 0)
		x->km.state = XFRM_STATE_EXPIRED;
	// This may drop the last reference, yet x can still be used down to the unlock: the deferred
	// free waits in tasklet_kill() until this handler has returned.
	err = __xfrm_state_delete(x);
	if (!err)
		km_state_expired(x, 1, 0);
	xfrm_audit_state_delete(x, err ? 0 : 1, true);
out:
	spin_unlock(&x->lock);
}

struct xfrm_km_ops_list {
	struct list_head list;
} km_list = { LIST_HEAD_INIT(km_list.list) };

} // namespace

extern "C" {

// Returns a zeroed association with one reference, owned by the caller, and with its timers set up
// but not started. The allocation may not sleep: xfrm_find_acq calls it under the table lock and
// xfrm_state_find inside an RCU read section.
struct xfrm_state *xfrm_state_alloc(struct net *net)
{
	auto *x = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_ATOMIC));

	if (!x)
		return nullptr;
	x->xs_net = net;
	atomic_set(&x->refcnt, 1);
	atomic_set(&x->tunnel_users, 0);
	// Pointing to itself, the node reads as empty until insertion. take_spi uses that to tell
	// whether x is in the tables.
	INIT_LIST_HEAD(&x->km.all);
	INIT_HLIST_NODE(&x->bydst);
	INIT_HLIST_NODE(&x->bysrc);
	INIT_HLIST_NODE(&x->byspi);
	hrtimer_init(&x->mtimer, CLOCK_BOOTTIME, HRTIMER_MODE_REL);
	x->mtimer.function = xfrm_mtimer_fire;
	tasklet_init(&x->mtimer_tasklet, xfrm_timer_handler, (unsigned long)x);
	setup_timer(&x->rtimer, xfrm_replay_timer_handler, (unsigned long)x);
	x->curlft.add_time = now_seconds();
	// The zeroed limits would not mean "no limit": xfrm_state_check_expire compares with >=, so a
	// limit of 0 would be reached at once.
	x->lft.soft_byte_limit = XFRM_INF;
	x->lft.soft_packet_limit = XFRM_INF;
	x->lft.hard_byte_limit = XFRM_INF;
	x->lft.hard_packet_limit = XFRM_INF;
	spin_lock_init(&x->lock);
	return x;
}
EXPORT_SYMBOL(xfrm_state_alloc);

// Queues an association for the deferred free. Its bydst node is free to link the queue, as the
// association has left the hash tables or was never in them. Code that gives up on one it never
// inserted must set the dead state by hand before the last put, as state_clone does.
void __xfrm_state_destroy(struct xfrm_state *x)
{
	WARN_ON(x->km.state != XFRM_STATE_DEAD);
	spin_lock_bh(&xfrm_state_gc_lock);
	hlist_add_head(&x->bydst, &xfrm_state_gc_list);
	spin_unlock_bh(&xfrm_state_gc_lock);
	schedule_work(&xfrm_state_gc_work);
}
EXPORT_SYMBOL(__xfrm_state_destroy);

// Inserts without looking for a duplicate. xfrm_state_migrate relies on that when the copy has the
// same destination, SPI and protocol as the original still in the tables.
void xfrm_state_insert(struct xfrm_state *x)
{
	struct netns_xfrm *nx = net_xfrm(x->xs_net);

	spin_lock_bh(&nx->xfrm_state_lock);
	__xfrm_state_bump_genids(nx, x);
	__xfrm_state_insert(nx, x);
	spin_unlock_bh(&nx->xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_state_insert);

// Inserts x unless its identity is taken, and removes the larval association it answers. On
// success the tables take over the reference x came with; on -EEXIST it remains with the caller.
int xfrm_state_add(struct xfrm_state *x)
{
	struct netns_xfrm *nx = net_xfrm(x->xs_net);
	struct xfrm_state *x1, *to_put = nullptr;
	unsigned short family = x->props.family;
	bool spi = uses_spi(x->id.proto);
	u32 mark = x->mark.v & x->mark.m;

	// The duplicate check and the insertion share one locked section, so two adders of the same
	// identity cannot both succeed.
	spin_lock_bh(&nx->xfrm_state_lock);
	x1 = spi ? __xfrm_state_lookup(nx, mark, &x->id.daddr, x->id.spi, x->id.proto, family)
		 : __xfrm_state_lookup_byaddr(nx, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
	if (x1) {
		spin_unlock_bh(&nx->xfrm_state_lock);
		xfrm_state_put(x1);
		return -EEXIST;
	}
	// The sequence number names the acquire being answered. If that one has another protocol or
	// destination it is left alone, and the search by end points below gets its turn. Its
	// reference is kept in to_put and dropped after the unlock.
	if (spi && x->km.seq) {
		x1 = __xfrm_find_acq_byseq(nx, mark, x->km.seq);
		if (x1 && (x1->id.proto != x->id.proto || !xfrm_addr_equal(&x1->id.daddr, &x->id.daddr, family))) {
			to_put = x1;
			x1 = nullptr;
		}
	}
	if (spi && !x1)
		x1 = __find_acq_core(nx, mark, x->props.mode, x->props.reqid, x->id.proto, &x->id.daddr,
					  &x->props.saddr, family);
	__xfrm_state_bump_genids(nx, x);
	__xfrm_state_insert(nx, x);
	spin_unlock_bh(&nx->xfrm_state_lock);
	// Deletion takes the association's lock and then the table lock, so it can only be done after
	// the table lock has been given up.
	if (x1) {
		xfrm_state_delete(x1);
		xfrm_state_put(x1);
	}
	if (to_put)
		xfrm_state_put(to_put);
	return 0;
}
EXPORT_SYMBOL(xfrm_state_add);

// Carries x's settings over to the existing association, or puts x in the place of a larval one.
// On success x is used up either way, inserted or put; on an error it still belongs to the caller.
int xfrm_state_update(struct xfrm_state *x)
{
	struct netns_xfrm *nx = net_xfrm(x->xs_net);
	struct xfrm_state *x1;
	unsigned short family = x->props.family;
	bool spi = uses_spi(x->id.proto);
	u32 mark = x->mark.v & x->mark.m;
	int err;

	spin_lock_bh(&nx->xfrm_state_lock);
	x1 = spi ? __xfrm_state_lookup(nx, mark, &x->id.daddr, x->id.spi, x->id.proto, family)
		 : __xfrm_state_lookup_byaddr(nx, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
	if (!x1) {
		spin_unlock_bh(&nx->xfrm_state_lock);
		return -ESRCH;
	}
	// An association in use by tunnels is not open to updates from here; xfrm_state_delete_tunnel
	// manages its life.
	if (atomic_read(&x1->tunnel_users)) {
		spin_unlock_bh(&nx->xfrm_state_lock);
		xfrm_state_put(x1);
		return -EEXIST;
	}
	// A larval association has no keys to update, so x goes into the tables whole and the larval
	// one is deleted after the unlock.
	if (x1->km.state == XFRM_STATE_ACQ) {
		__xfrm_state_insert(nx, x);
		spin_unlock_bh(&nx->xfrm_state_lock);
		xfrm_state_delete(x1);
		xfrm_state_put(x1);
		return 0;
	}
	// The association's lock is never taken inside the table lock, so the table lock goes first.
	// x1 can change state in between, which is why the state is tested again below and anything
	// but a valid one gives -EINVAL.
	spin_unlock_bh(&nx->xfrm_state_lock);
	err = -EINVAL;
	spin_lock_bh(&x1->lock);
	if (x1->km.state == XFRM_STATE_VALID) {
		/* A peer behind a NAT may have moved: the key manager tells us its new ports. */
		if (x->encap && x1->encap)
			*x1->encap = *x->encap;
		if (x->coaddr && x1->coaddr)
			*x1->coaddr = *x->coaddr;
		// Only associations identified without an SPI take over a new selector.
		if (!spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
			x1->sel = x->sel;
		x1->lft = x->lft;
		/* The soft interval kept for a stepped clock was the old limits'. */
		x1->xflags &= ~XFRM_SOFT_EXPIRE;
		x1->km.dying = 0;
		// The handler works out the next expiry from the new limits in a second, replacing a timer
		// set for the old ones.
		xfrm_mtimer_start(x1, 1);
		// The traffic counted so far is kept, so it may already exceed the new byte or packet
		// limits.
		if (x1->curlft.use_time)
			xfrm_state_check_expire(x1);
		err = 0;
		// x was never inserted and its settings have been copied. The dead state is what
		// __xfrm_state_destroy expects when the put below drops it.
		x->km.state = XFRM_STATE_DEAD;
	}
	spin_unlock_bh(&x1->lock);
	if (!err)
		xfrm_state_put(x);
	xfrm_state_put(x1);
	return err;
}
EXPORT_SYMBOL(xfrm_state_update);

// Takes x out of the list and tables and drops the reference they held. The caller holds x->lock,
// and x must have been inserted, since its hash nodes are unlinked without a test.
int __xfrm_state_delete(struct xfrm_state *x)
{
	struct netns_xfrm *nx = net_xfrm(x->xs_net);

	// The state is tested and set under x->lock, so of several deleters only one unlinks x and
	// drops the tables' reference. The others get -ESRCH.
	if (x->km.state == XFRM_STATE_DEAD)
		return -ESRCH;
	x->km.state = XFRM_STATE_DEAD;
	// This fixes the lock order for all the code here: x->lock outside, xfrm_state_lock inside.
	spin_lock(&nx->xfrm_state_lock);
	list_del(&x->km.all);
	hlist_del_rcu(&x->bydst);
	hlist_del_rcu(&x->bysrc);
	if (x->id.spi)
		hlist_del_rcu(&x->byspi);
	nx->state_num--;
	spin_unlock(&nx->xfrm_state_lock);
	xfrm_state_put(x);
	return 0;
}
EXPORT_SYMBOL(__xfrm_state_delete);

int xfrm_state_delete(struct xfrm_state *x)
{
	int err;

	spin_lock_bh(&x->lock);
	err = __xfrm_state_delete(x);
	spin_unlock_bh(&x->lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_delete);

// Deletes the associations of a protocol in two passes. It returns 0 if at least one was deleted,
// -ESRCH if none matched, or the security module's error.
int xfrm_state_flush(struct net *net, u8 proto, bool task_valid)
{
	struct netns_xfrm *nx = net_xfrm(net);
	int err = -ESRCH, cnt = 0;

	spin_lock_bh(&nx->xfrm_state_lock);
	// The first pass only asks for permission. One refusal ends the flush before anything has been
	// deleted.
	for (unsigned int i = 0; i <= nx->state_hmask; i++) {
		struct xfrm_state *x;
		hlist_for_each_entry(x, &nx->state_bydst[i], bydst) {
			if (!xfrm_id_proto_match(x->id.proto, proto))
				continue;
			int e = security_xfrm_state_delete(x);
			if (e) {
				xfrm_audit_state_delete(x, 0, task_valid);
				spin_unlock_bh(&nx->xfrm_state_lock);
				return e;
			}
		}
	}
	// The table may grow while the lock is given up below. An entry of bucket j then moves to j or
	// to j plus the old size, never to a lower bucket, so going on from i misses none of the
	// entries still to come.
	for (unsigned int i = 0; i <= nx->state_hmask; i++) {
	restart:
		struct xfrm_state *x;
		hlist_for_each_entry(x, &nx->state_bydst[i], bydst) {
			// Associations used by tunnels are passed over; xfrm_state_delete_tunnel deletes them
			// with their last user.
			if (!xfrm_id_proto_match(x->id.proto, proto) || atomic_read(&x->tunnel_users))
				continue;
			// Deleting needs x->lock, which may not be taken inside the table lock. The reference
			// keeps x alive while no lock is held.
			xfrm_state_hold(x);
			spin_unlock_bh(&nx->xfrm_state_lock);
			err = xfrm_state_delete(x);
			xfrm_audit_state_delete(x, err ? 0 : 1, task_valid);
			xfrm_state_put(x);
			if (!err)
				cnt++;
			// The chain may have changed in the meantime, so the bucket is read again from its
			// head. The deleted entry is gone from it, so the loop makes progress.
			spin_lock_bh(&nx->xfrm_state_lock);
			goto restart;
		}
	}
	if (cnt)
		err = 0;
	spin_unlock_bh(&nx->xfrm_state_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_flush);

struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr, __be32 spi,
				     u8 proto, unsigned short family)
{
	struct xfrm_state *x;

	unsigned int seq;

	rcu_read_lock();
	do {
		// Only a miss is repeated: a match was compared in full and is held, so it is good even if
		// the tables moved meanwhile.
		seq = read_seqcount_begin(&xfrm_state_hash_generation);
		x = __xfrm_state_lookup(net_xfrm(net), mark, daddr, spi, proto, family);
	} while (!x && read_seqcount_retry(&xfrm_state_hash_generation, seq));
	rcu_read_unlock();
	return x;
}
EXPORT_SYMBOL(xfrm_state_lookup);

struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark, const xfrm_address_t *daddr,
					    const xfrm_address_t *saddr, u8 proto, unsigned short family)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_state *x;

	spin_lock_bh(&nx->xfrm_state_lock);
	x = __xfrm_state_lookup_byaddr(nx, mark, daddr, saddr, proto, family);
	spin_unlock_bh(&nx->xfrm_state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);

// The SPI alone is no hash key, so the whole list is scanned. Destination and protocol are not
// compared; if several associations match, the one added last is returned, as new ones go to the
// front.
struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, __be32 spi, unsigned short family)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_state *x, *ret = nullptr;

	spin_lock_bh(&nx->xfrm_state_lock);
	list_for_each_entry(x, &nx->state_all, km.all) {
		if (x->km.state == XFRM_STATE_DEAD) /* a walk marker */
			continue;
		if (x->id.spi == spi && x->props.family == family) {
			xfrm_state_hold(x);
			ret = x;
			break;
		}
	}
	spin_unlock_bh(&nx->xfrm_state_lock);
	return ret;
}
EXPORT_SYMBOL(xfrm_state_lookup_byspi);

struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_state *x;

	spin_lock_bh(&nx->xfrm_state_lock);
	x = __xfrm_find_acq_byseq(nx, mark, seq);
	spin_unlock_bh(&nx->xfrm_state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_find_acq_byseq);

/*
 * The larval association of (mode, reqid, proto, daddr, saddr), made when
 * create is set and there is none: a key manager asks for an SPI before it
 * has the keys. It is not yet found by SPI, and it dies after the acquire
 * lifetime unless an association replaces it.
 */
struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode, u32 reqid, u8 proto,
				 const xfrm_address_t *daddr, const xfrm_address_t *saddr, int create,
				 unsigned short family)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_state *x;

	// Search and creation share one locked section, so two callers asking for the same association
	// get the same one.
	spin_lock_bh(&nx->xfrm_state_lock);
	x = __find_acq_core(nx, mark->v & mark->m, mode, reqid, proto, daddr, saddr, family);
	if (x || !create) {
		spin_unlock_bh(&nx->xfrm_state_lock);
		return x;
	}
	x = xfrm_state_alloc(net);
	if (!x) {
		spin_unlock_bh(&nx->xfrm_state_lock);
		return nullptr;
	}
	if (family == AF_INET) {
		x->sel.daddr.a4 = daddr->a4;
		x->sel.saddr.a4 = saddr->a4;
		// The selector covers exactly the two hosts.
		x->sel.prefixlen_d = x->sel.prefixlen_s = 32;
		x->props.saddr.a4 = saddr->a4;
		x->id.daddr.a4 = daddr->a4;
	} else if (family == AF_INET6) {
		x->sel.daddr = *daddr;
		x->sel.saddr = *saddr;
		x->sel.prefixlen_d = x->sel.prefixlen_s = 128;
		x->props.saddr = *saddr;
		x->id.daddr = *daddr;
	}
	x->km.state = XFRM_STATE_ACQ;
	x->id.proto = proto;
	x->props.family = family;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->mark = *mark;
	x->lft.hard_add_expires_seconds = nx->sysctl_acq_expires;
	xfrm_state_hold(x); /* the caller's */
	__xfrm_state_insert(nx, x);
	// Insertion armed the timer for one second. Nothing can expire before the acquire lifetime is
	// over, so the timer is moved there.
	xfrm_mtimer_start(x, (long)nx->sysctl_acq_expires);
	spin_unlock_bh(&nx->xfrm_state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_find_acq);

/* A valid association for an address pair without a flow to match (tunnel devices look theirs up so). */
struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, const xfrm_address_t *daddr,
				       const xfrm_address_t *saddr, unsigned short family, u8 mode, u8 proto, u32 reqid)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_state *x, *found = nullptr;

	spin_lock_bh(&nx->xfrm_state_lock);
	hlist_for_each_entry(x, chain_dst(nx, daddr, saddr, reqid, family), bydst) {
		if (x->props.family == family && x->props.reqid == reqid && (mark & x->mark.m) == x->mark.v &&
		    !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_addr_equal(&x->id.daddr, daddr, family) &&
		    (xfrm_addr_equal(&x->props.saddr, saddr, family) || xfrm_addr_any(&x->props.saddr, family) ||
		     xfrm_addr_any(saddr, family)) &&
		    mode == x->props.mode && proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
			// The first valid match is taken, without the ranking by dying and age that
			// xfrm_state_find applies.
			xfrm_state_hold(x);
			found = x;
			break;
		}
	}
	spin_unlock_bh(&nx->xfrm_state_lock);
	return found;
}
EXPORT_SYMBOL(xfrm_stateonly_find);

/* The association a migration entry names by its old end points (any reqid when the entry's is 0). */
struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_state *x, *found = nullptr;

	spin_lock_bh(&nx->xfrm_state_lock);
	// The by-destination hash includes the reqid, so without one that chain cannot be computed.
	// The by-source table is keyed by the same address pair alone.
	if (m->reqid) {
		hlist_for_each_entry(x, chain_dst(nx, &m->old_daddr, &m->old_saddr, m->reqid, m->old_family), bydst) {
			if (x->props.mode == m->mode && x->id.proto == m->proto && x->props.reqid == m->reqid &&
			    xfrm_addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) &&
			    xfrm_addr_equal(&x->props.saddr, &m->old_saddr, m->old_family)) {
				found = x;
				break;
			}
		}
	} else {
		hlist_for_each_entry(x, chain_src(nx, &m->old_daddr, &m->old_saddr, m->old_family), bysrc) {
			if (x->props.mode == m->mode && x->id.proto == m->proto &&
			    xfrm_addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) &&
			    xfrm_addr_equal(&x->props.saddr, &m->old_saddr, m->old_family)) {
				found = x;
				break;
			}
		}
	}
	// Taken while the table lock still guarantees that the tables hold a reference.
	if (found)
		xfrm_state_hold(found);
	spin_unlock_bh(&nx->xfrm_state_lock);
	return found;
}
EXPORT_SYMBOL(xfrm_migrate_state_find);

} // extern "C"

namespace {

// A missing source counts as success and leaves *dst null; false means only that memory ran out.
template <typename T>
bool dup_into(T **dst, const T *src, size_t len)
{
	if (!src)
		return true;
	*dst = static_cast<T *>(kmemdup(src, len, GFP_KERNEL));
	return *dst != nullptr;
}

/* x's copy with the keys, lifetimes and state it has, not yet at its new end points. */
struct xfrm_state *state_clone(struct xfrm_state *x)
{
	struct xfrm_state *c = xfrm_state_alloc(x->xs_net);

	if (!c)
		return nullptr;
	c->id = x->id;
	c->sel = x->sel;
	c->lft = x->lft;
	c->props.mode = x->props.mode;
	c->props.replay_window = x->props.replay_window;
	c->props.reqid = x->props.reqid;
	c->props.family = x->props.family;
	c->props.saddr = x->props.saddr;
	c->props.aalgo = x->props.aalgo;
	c->props.ealgo = x->props.ealgo;
	c->props.calgo = x->props.calgo;
	// Key lengths are in bits and the key follows the structure, so the size is rounded up to
	// whole bytes: 160 bits add 20 bytes, 161 add 21. The && chain stops at the first failed copy,
	// and whatever was copied by then is freed with c.
	bool ok = (!x->aalg || dup_into(&c->aalg, x->aalg, sizeof(*x->aalg) + (x->aalg->alg_key_len + 7) / 8)) &&
		  (!x->aead || dup_into(&c->aead, x->aead, sizeof(*x->aead) + (x->aead->alg_key_len + 7) / 8)) &&
		  (!x->ealg || dup_into(&c->ealg, x->ealg, sizeof(*x->ealg) + (x->ealg->alg_key_len + 7) / 8)) &&
		  (!x->calg || dup_into(&c->calg, x->calg, sizeof(*x->calg) + (x->calg->alg_key_len + 7) / 8)) &&
		  dup_into(&c->encap, x->encap, sizeof(*x->encap)) && dup_into(&c->coaddr, x->coaddr, sizeof(*x->coaddr));
	if (ok && x->replay_esn) {
		/* A fresh window of the same size: the copy starts counting anew. */
		size_t len = sizeof(*x->replay_esn) + x->replay_esn->bmp_len * sizeof(u32);
		c->replay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
		if (c->replay_esn) {
			c->replay_esn->bmp_len = x->replay_esn->bmp_len;
			c->replay_esn->replay_window = x->replay_esn->replay_window;
			ok = dup_into(&c->preplay_esn, c->replay_esn, len);
		} else {
			ok = false;
		}
	}
	c->mark = x->mark;
	/*
	 * Initialisation picks the replay operations by the flags (extended
	 * sequence numbers or not): the copy needs x's flags by then, or an
	 * extended window would be run as a plain bitmap that never moves to
	 * the next high half. They are set again below, which also drops what
	 * initialisation added.
	 */
	c->props.flags = x->props.flags;
	// c is not in the tables, so it is marked dead and put, not deleted. The deferred free
	// releases the copied keys and whatever initialisation had taken.
	if (!ok || __xfrm_init_state(c, true)) {
		c->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(c);
		return nullptr;
	}
	c->props.flags = x->props.flags;
	c->props.extra_flags = x->props.extra_flags;
	c->tfcpad = x->tfcpad;
	c->replay_maxdiff = x->replay_maxdiff;
	c->replay_maxage = x->replay_maxage;
	c->curlft.add_time = x->curlft.add_time;
	// Initialisation has set the state to valid; the copy takes over the state x is in.
	c->km.state = x->km.state;
	c->km.seq = x->km.seq;
	return c;
}

} // namespace

extern "C" {

/* The copy of x at m's new end points, in the database; NULL when it cannot be made or added. */
struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m)
{
	struct xfrm_state *c = state_clone(x);

	if (!c)
		return nullptr;
	// The end points are set before insertion, because the hash chains are computed from them.
	// Changed later, they would leave the copy on chains where no search looks for it.
	c->id.daddr = m->new_daddr;
	c->props.saddr = m->new_saddr;
	if (xfrm_addr_equal(&x->id.daddr, &m->new_daddr, m->new_family)) {
		/* Same destination, SPI and protocol: the copy replaces x in the tables. */
		xfrm_state_insert(c);
	} else if (xfrm_state_add(c)) {
		c->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(c);
		return nullptr;
	}
	// The copy's only reference now belongs to the tables; the caller gets the pointer without one
	// of its own.
	return c;
}
EXPORT_SYMBOL(xfrm_state_migrate);

/* The inner association a tunnel association carries: the last of its users deletes it. */
void xfrm_state_delete_tunnel(struct xfrm_state *x)
{
	struct xfrm_state *t = x->tunnel;

	if (!t)
		return;
	// At 2 this user is the last one, as the decrement below leaves 1. The flush skips
	// associations with a count above 0, so this is where they are deleted.
	if (atomic_read(&t->tunnel_users) == 2)
		xfrm_state_delete(t);
	atomic_dec(&t->tunnel_users);
	xfrm_state_put(t);
	x->tunnel = nullptr;
}
EXPORT_SYMBOL(xfrm_state_delete_tunnel);

void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto, struct xfrm_address_filter *filter)
{
	INIT_LIST_HEAD(&walk->all);
	walk->proto = proto;
	// The walk itself is linked into state_all as a marker. The dead state is how other scans of
	// the list recognise it and pass over it.
	walk->state = XFRM_STATE_DEAD;
	walk->seq = 0;
	// The filter belongs to the walk from here on: xfrm_state_walk_done frees it.
	walk->filter = filter;
}
EXPORT_SYMBOL(xfrm_state_walk_init);

} // extern "C"

// Compares the leading prefixlen bits: whole 32-bit words first, then the rest of the next word
// through a mask in network order. An IPv6 /48 compares one word and the top 16 bits of the
// second; an IPv4 /20 compares only bits, with mask 0xfffff000. A prefix longer than the address
// is cut to its length, and 0 matches everything.
static bool addr_match(const xfrm_address_t *a, const xfrm_address_t *b, u8 prefixlen, unsigned short family)
{
	unsigned int words = family == 10 ? 4 : 1, w = prefixlen >> 5, r = prefixlen & 31;

	if (w > words)
		w = words;
	if (w && memcmp(a->a6, b->a6, w * 4))
		return false;
	if (r && w < words && ((a->a6[w] ^ b->a6[w]) & __builtin_bswap32(~(0xffffffffU >> r))))
		return false;
	return true;
}

extern "C" {

// Calls func for each matching association and can be continued later from where func returned an
// error. func runs with the table lock held, so it must neither sleep nor call anything that takes
// that lock.
int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk,
		    int (*func)(struct xfrm_state *, int, void *), void *data)
{
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_address_filter *f = walk->filter;
	int err = 0;

	// Associations were reported and no marker is left in the list, so an earlier call reached the
	// end.
	if (walk->seq != 0 && list_empty(&walk->all))
		return 0;
	spin_lock_bh(&nx->xfrm_state_lock);
	// A marker still in the list means an earlier call was interrupted, and the walk goes on
	// behind it.
	struct list_head *start = list_empty(&walk->all) ? &nx->state_all : &walk->all;
	for (struct list_head *pos = start->next; pos != &nx->state_all; pos = pos->next) {
		struct xfrm_state_walk *e = list_entry(pos, struct xfrm_state_walk, all);
		// Another walk's marker is no association, so this test has to come before container_of()
		// is applied.
		if (e->state == XFRM_STATE_DEAD)
			continue;
		auto *x = container_of(e, struct xfrm_state, km);
		if (!xfrm_id_proto_match(x->id.proto, walk->proto))
			continue;
		if (f && (((f->family == 2 || f->family == 10) && x->props.family != f->family) ||
			  !addr_match(&x->props.saddr, &f->saddr, f->splen, x->props.family) ||
			  !addr_match(&x->id.daddr, &f->daddr, f->dplen, x->props.family)))
			continue;
		err = func(x, (int)walk->seq, data);
		if (err) {
			// The marker goes directly before the association func refused, so the next call
			// offers that one again. walk->seq has not counted it yet.
			list_del_init(&walk->all);
			list_add_tail(&walk->all, &e->all);
			goto out;
		}
		walk->seq++;
	}
	// No association has matched in this call or in earlier ones.
	if (walk->seq == 0) {
		err = -ENOENT;
		goto out;
	}
	list_del_init(&walk->all);
out:
	spin_unlock_bh(&nx->xfrm_state_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_walk);

void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net)
{
	// The filter is freed whether or not the walk got to its end.
	kfree(walk->filter);
	walk->filter = nullptr;
	// Empty means the walk finished or was not interrupted, so there is no marker to take out.
	if (list_empty(&walk->all))
		return;
	struct netns_xfrm *nx = net_xfrm(net);
	spin_lock_bh(&nx->xfrm_state_lock);
	list_del(&walk->all);
	spin_unlock_bh(&nx->xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_state_walk_done);

void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si)
{
	struct netns_xfrm *nx = net_xfrm(net);

	spin_lock_bh(&nx->xfrm_state_lock);
	si->sadcnt = nx->state_num;
	// This is the mask, one less than the number of buckets: 7 for a table of 8.
	si->sadhcnt = nx->state_hmask;
	si->sadhmcnt = xfrm_state_hashmax;
	spin_unlock_bh(&nx->xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_sad_getinfo);

// Checks the byte and packet limits after use, with x->lock held, since it changes state that the
// lifetime handler reads under that lock. The first call also starts the use lifetime.
int xfrm_state_check_expire(struct xfrm_state *x)
{
	if (!x->curlft.use_time)
		x->curlft.use_time = now_seconds();
	if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
		// Deletion is left to the lifetime handler, which runs at once and goes straight to it
		// when it sees this state. The caller only learns that x can no longer be used.
		x->km.state = XFRM_STATE_EXPIRED;
		xfrm_mtimer_start(x, 0);
		return -EINVAL;
	}
	// Shares the dying mark with the time limits, so passing a second kind of soft limit does not
	// send a second warning.
	if (!x->km.dying &&
	    (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
		x->km.dying = 1;
		km_state_expired(x, 0, 0);
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_state_check_expire);

// The type's own calculation is used only while the association is valid. Otherwise the header
// length is simply taken off: 1500 with a 20-byte header gives 1480.
u32 xfrm_state_mtu(struct xfrm_state *x, int mtu)
{
	u32 res;

	spin_lock_bh(&x->lock);
	if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu)
		res = x->type->get_mtu(x, mtu);
	else
		res = (u32)(mtu - x->props.header_len);
	spin_unlock_bh(&x->lock);
	return res;
}

// Finds the best association for a flow and a template, or starts an acquire when there is none. A
// result carries a reference and leaves *err untouched. Without one, *err holds the reason;
// -EAGAIN means an acquire is under way or the search must be repeated.
struct xfrm_state *xfrm_state_find(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				   const struct flowi *fl, const struct xfrm_tmpl *tmpl, struct xfrm_policy *pol,
				   int *err, unsigned short family)
{
	static const xfrm_address_t saddr_wildcard = {};
	struct net *net = pol->xp_net;
	struct netns_xfrm *nx = net_xfrm(net);
	struct xfrm_state *x, *best = nullptr, *x0 = nullptr;
	unsigned short ef = tmpl->encap_family;
	u32 mark = pol->mark.v & pol->mark.m;
	int acquire_in_progress = 0, error = 0;
	// Read before the first chain is chosen, so that the check at the end covers the whole search.
	unsigned int hseq = read_seqcount_begin(&xfrm_state_hash_generation);

	rcu_read_lock();
	hlist_for_each_entry_rcu(x, chain_dst(nx, daddr, saddr, tmpl->reqid, ef), bydst) {
		if (x->props.family == ef && x->props.reqid == tmpl->reqid && (mark & x->mark.m) == x->mark.v &&
		    !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_addr_equal(&x->id.daddr, daddr, ef) &&
		    (xfrm_addr_equal(&x->props.saddr, saddr, ef) || xfrm_addr_any(&x->props.saddr, ef) ||
		     xfrm_addr_any(saddr, ef)) &&
		    tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
		    (tmpl->id.spi == x->id.spi || !tmpl->id.spi))
			xfrm_state_look_at(pol, x, fl, family, &best, &acquire_in_progress, &error);
	}
	// Associations that accept any source are hashed under the wildcard address, so they need a
	// search of their own chain.
	if (!best && !acquire_in_progress) {
		hlist_for_each_entry_rcu(x, chain_dst(nx, daddr, &saddr_wildcard, tmpl->reqid, ef), bydst) {
			if (x->props.family == ef && x->props.reqid == tmpl->reqid &&
			    (mark & x->mark.m) == x->mark.v && !(x->props.flags & XFRM_STATE_WILDRECV) &&
			    xfrm_addr_equal(&x->id.daddr, daddr, ef) && tmpl->mode == x->props.mode &&
			    tmpl->id.proto == x->id.proto && (tmpl->id.spi == x->id.spi || !tmpl->id.spi))
				xfrm_state_look_at(pol, x, fl, family, &best, &acquire_in_progress, &error);
		}
	}
	x = best;
	if (!x && !error && !acquire_in_progress) {
		// The template demands an SPI that an association already holds, one the search above did
		// not accept. An acquire could not obtain that SPI, so none is started.
		if (tmpl->id.spi && (x0 = __xfrm_state_lookup(nx, mark, daddr, tmpl->id.spi, tmpl->id.proto, ef))) {
			error = -EEXIST;
			goto out;
		}
		struct km_event c = {};
		c.net = net;
		// Without a key manager listening nobody would answer the acquire, so no larval
		// association is made.
		if (!km_is_alive(&c)) {
			error = -ESRCH;
			goto out;
		}
		x = xfrm_state_alloc(net);
		if (!x) {
			error = -ENOMEM;
			goto out;
		}
		// The selector comes from the flow and the addresses from the template. Their families can
		// differ, as with IPv6 carried over IPv4, so two records are consulted.
		struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
		if (afinfo) {
			afinfo->init_tempsel(&x->sel, fl);
			xfrm_state_put_afinfo(afinfo);
		}
		struct xfrm_state_afinfo *eafinfo = xfrm_state_get_afinfo(ef);
		if (eafinfo) {
			eafinfo->init_temprop(x, tmpl, daddr, saddr);
			xfrm_state_put_afinfo(eafinfo);
		}
		x->mark = pol->mark;
		error = security_xfrm_state_alloc_acquire(x, pol->security, fl->u.__fl_common.flowic_secid);
		// The key manager is asked before x enters the tables. If nobody takes the request, x can
		// just be dropped without being unlinked.
		if (!error && km_query(x, const_cast<struct xfrm_tmpl *>(tmpl), pol) == 0) {
			spin_lock_bh(&nx->xfrm_state_lock);
			x->km.state = XFRM_STATE_ACQ;
			x->lft.hard_add_expires_seconds = nx->sysctl_acq_expires;
			__xfrm_state_insert(nx, x);
			// Replaces the one-second timer from insertion with the acquire lifetime, after which
			// an unanswered association is deleted.
			xfrm_mtimer_start(x, (long)nx->sysctl_acq_expires);
			spin_unlock_bh(&nx->xfrm_state_lock);
		} else {
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_put(x);
			x = nullptr;
			if (!error)
				error = -ESRCH;
		}
	}
out:
	if (x) {
		// After the unlock only the tables held x, and it may have been deleted already. RCU keeps
		// its memory, but the count may be zero.
		if (!xfrm_state_hold_rcu(x)) {
			*err = -EAGAIN;
			x = nullptr;
		} else if (x->km.state == XFRM_STATE_ACQ && x != best) {
			/* the new larval association answers with "try again" */
			xfrm_state_put(x);
			x = nullptr;
			*err = -EAGAIN;
		}
	} else {
		*err = acquire_in_progress ? -EAGAIN : error;
	}
	rcu_read_unlock();
	if (x0)
		xfrm_state_put(x0);
	// Even a found association is given up, because a better one may have been missed during the
	// move.
	if (read_seqcount_retry(&xfrm_state_hash_generation, hseq)) {
		/* The tables moved under the search: the caller tries again. */
		*err = -EAGAIN;
		if (x)
			xfrm_state_put(x);
		x = nullptr;
	}
	return x;
}

u32 xfrm_get_acqseq(void)
{
	u32 res;

	spin_lock_bh(&acqseq_lock);
	res = ++acqseq;
	// When the counter wraps from 4294967295 to 0 it goes on to 1, as 0 means no acquire.
	if (!res)
		res = ++acqseq;
	spin_unlock_bh(&acqseq_lock);
	return res;
}
EXPORT_SYMBOL(xfrm_get_acqseq);

int verify_spi_info(u8 proto, u32 min, u32 max)
{
	switch (proto) {
	case 51:
	case 50:
		break;
	case 108:
		// These numbers are 16 bits wide: a maximum of 0xffff passes and 0x10000 is refused.
		if (max >= 0x10000)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	return min > max ? -EINVAL : 0;
}
EXPORT_SYMBOL(verify_spi_info);

namespace {

/*
 * Gives x the SPI (network order) unless an association at x's destination
 * holds it. The test and the hashing happen under the table lock in one
 * go: two allocators cannot both take a free SPI, and a table move never
 * sees an SPI whose chain entry is still to come (it would hash x by SPI
 * and the allocator a second time).
 */
bool take_spi(struct netns_xfrm *nx, struct xfrm_state *x, u32 mark, __be32 spi)
{
	spin_lock_bh(&nx->xfrm_state_lock);
	struct xfrm_state *x0 = __xfrm_state_lookup(nx, mark, &x->id.daddr, spi, x->id.proto, x->props.family);
	if (!x0) {
		x->id.spi = spi;
		// If x is not in the list yet, __xfrm_state_insert will hash it by the SPI stored here.
		// Doing so now as well would link the node twice.
		if (!list_empty(&x->km.all))
			hlist_add_head_rcu(&x->byspi, chain_spi(nx, &x->id.daddr, spi, x->id.proto, x->props.family));
	}
	spin_unlock_bh(&nx->xfrm_state_lock);
	if (x0)
		xfrm_state_put(x0);
	return !x0;
}

} // namespace

// Gives x a free SPI from low to high, in host order. An association that already has one keeps it
// and gets 0; -ENOENT means that none could be taken or x is dead.
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high)
{
	struct netns_xfrm *nx = net_xfrm(x->xs_net);
	u32 mark = x->mark.v & x->mark.m;
	int err = -ENOENT;

	spin_lock_bh(&x->lock);
	// A deleted association's list node does not read as empty, so take_spi would put it back into
	// a hash table. x->lock keeps deletion out until the SPI is set.
	if (x->km.state == XFRM_STATE_DEAD)
		goto unlock;
	err = 0;
	if (x->id.spi)
		goto unlock;
	err = -ENOENT;
	if (low == high) {
		if (low && take_spi(nx, x, mark, __builtin_bswap32(low)))
			err = 0;
	} else if (low < high) {
		/*
		 * 0 stands for "no SPI yet": a range from 0 draws from 1 up. A
		 * range whose low end lies past its high end holds nothing: its
		 * wrapped width would draw for ever, outside the range and
		 * possibly 0.
		 */
		for (u32 h = 0; h < high - low + 1; h++) {
			// With low 256 and high 259 the width is 4, so up to four draws fall on 256 to 259.
			// Draws can repeat, so the number of tries is bounded but not every value is sure to
			// be tried.
			u32 spi = low ? low + get_random_u32() % (high - low + 1) : 1 + get_random_u32() % high;
			if (take_spi(nx, x, mark, __builtin_bswap32(spi))) {
				err = 0;
				break;
			}
		}
	}
unlock:
	spin_unlock_bh(&x->lock);
	return err;
}
EXPORT_SYMBOL(xfrm_alloc_spi);

/* ---- registries ---- */

int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo)
{
	int err = 0;

	if (!afinfo)
		return -EINVAL;
	// The limit is the size of state_afinfo.
	if (afinfo->family >= 43)
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_state_afinfo_lock);
	if (state_afinfo[afinfo->family])
		err = -EEXIST;
	else
		rcu_assign_pointer(state_afinfo[afinfo->family], afinfo);
	spin_unlock_bh(&xfrm_state_afinfo_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_register_afinfo);

int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo)
{
	int err = 0;

	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= 43)
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_state_afinfo_lock);
	/* An empty slot has nothing to take away; only another family's record is refused. */
	if (state_afinfo[afinfo->family] && state_afinfo[afinfo->family] != afinfo)
		err = -EINVAL;
	else
		RCU_INIT_POINTER(state_afinfo[afinfo->family], nullptr);
	spin_unlock_bh(&xfrm_state_afinfo_lock);
	// Waits for all who got the record from xfrm_state_get_afinfo, so the caller may discard it
	// after this returns.
	synchronize_rcu();
	return err;
}
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);

// On success this returns with the RCU read lock held, and xfrm_state_put_afinfo releases it; the
// caller must not sleep in between. On null the lock is already released and there is nothing to
// put.
struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family)
{
	struct xfrm_state_afinfo *afinfo;

	if (unlikely(family >= 43))
		return nullptr;
	rcu_read_lock();
	afinfo = rcu_dereference(state_afinfo[family]);
	if (unlikely(!afinfo))
		rcu_read_unlock();
	return afinfo;
}

void xfrm_state_put_afinfo(struct xfrm_state_afinfo *)
{
	rcu_read_unlock();
}

// Fills the protocol's slot in the family record if it is free. No module reference is taken here:
// xfrm_get_type takes one on the type's owner for each user.
int xfrm_register_type(const struct xfrm_type *type, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	int err = 0;

	if (!afinfo)
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_type_lock);
	if (afinfo->type_map[type->proto])
		err = -EEXIST;
	else
		afinfo->type_map[type->proto] = type;
	spin_unlock_bh(&xfrm_type_lock);
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_register_type);

int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	int err = 0;

	if (!afinfo)
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_type_lock);
	// Only the registered type itself can empty its slot; another type for the same protocol gets
	// -ENOENT.
	if (afinfo->type_map[type->proto] != type)
		err = -ENOENT;
	else
		afinfo->type_map[type->proto] = nullptr;
	spin_unlock_bh(&xfrm_type_lock);
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_unregister_type);

int xfrm_register_mode(struct xfrm_mode *mode, int family, int encap)
{
	struct xfrm_state_afinfo *afinfo;
	int err = 0;

	if (encap < 0 || encap >= XFRM_MODE_MAX)
		return -EINVAL;
	// A negative family turns into a large unsigned number and fails the range check there.
	afinfo = xfrm_state_get_afinfo((unsigned)family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	/* A family record without its packet steps could not carry what a mode prepares. */
	if (!afinfo->output || !afinfo->transport_finish) {
		xfrm_state_put_afinfo(afinfo);
		return -EAFNOSUPPORT;
	}
	spin_lock_bh(&xfrm_mode_lock);
	if (afinfo->mode_map[encap]) {
		err = -EEXIST;
	} else if (!try_module_get(afinfo->owner)) {
		/* The family's module is on its way out: as good as no family. */
		err = -EAFNOSUPPORT;
	} else {
		// The mode keeps a pointer to the family record. The module reference taken just above
		// keeps that record loaded until xfrm_unregister_mode drops it.
		mode->afinfo = afinfo;
		mode->encap = encap;
		afinfo->mode_map[encap] = mode;
	}
	spin_unlock_bh(&xfrm_mode_lock);
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_register_mode);

int xfrm_unregister_mode(struct xfrm_mode *mode, int family, int encap)
{
	struct xfrm_state_afinfo *afinfo;
	int err = 0;

	if (encap < 0 || encap >= XFRM_MODE_MAX)
		return -EINVAL;
	afinfo = xfrm_state_get_afinfo((unsigned)family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_mode_lock);
	if (afinfo->mode_map[encap] != mode) {
		err = -ENOENT;
	} else {
		afinfo->mode_map[encap] = nullptr;
		// Gives back the reference from xfrm_register_mode, and only when the mode was really
		// registered, so the count stays balanced.
		module_put(afinfo->owner);
	}
	spin_unlock_bh(&xfrm_mode_lock);
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_unregister_mode);

// Resolves flags, modes, type and replay handling, and sets the state to valid last. On failure
// the association keeps what it has taken so far; the caller marks it dead and puts it, and
// xfrm_state_gc_task releases the parts.
int __xfrm_init_state(struct xfrm_state *x, bool init_replay)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(x->props.family);
	unsigned short family = x->props.family;
	int err = 0;

	if (!afinfo)
		return -EAFNOSUPPORT;
	// Runs inside the RCU read section opened by xfrm_state_get_afinfo, so this hook must not
	// sleep.
	if (afinfo->init_flags)
		err = afinfo->init_flags(x);
	xfrm_state_put_afinfo(afinfo);
	if (err)
		return err;
	if (x->sel.family != 0) {
		struct xfrm_mode *inner = xfrm_get_mode(x->props.mode, x->sel.family);
		if (!inner)
			return -EPROTONOSUPPORT;
		// Only a tunnel mode can carry one family inside another. Any other mode needs the
		// selector's family to be the association's own.
		if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family) {
			xfrm_put_mode(inner);
			return -EPROTONOSUPPORT;
		}
		x->inner_mode = inner;
	} else {
		// A selector without a family lets both families in, so the mode must be a tunnel.
		struct xfrm_mode *inner = xfrm_get_mode(x->props.mode, family);
		if (!inner || !(inner->flags & XFRM_MODE_FLAG_TUNNEL)) {
			if (inner)
				xfrm_put_mode(inner);
			return -EPROTONOSUPPORT;
		}
		x->inner_mode = inner;
		// The mode for the other inner family is optional: without it the association still works
		// for its own family.
		struct xfrm_mode *iaf = xfrm_get_mode(x->props.mode, family == 2 ? 10 : 2);
		if (iaf && (iaf->flags & XFRM_MODE_FLAG_TUNNEL))
			x->inner_mode_iaf = iaf;
		else if (iaf)
			xfrm_put_mode(iaf);
	}
	x->type = xfrm_get_type(x->id.proto, family);
	if (!x->type)
		return -EPROTONOSUPPORT;
	// The modules may be loaded on demand by the lookups above, so this point is reached with the
	// type's module held for as long as x lives.
	err = x->type->init_state(x);
	if (err)
		return err;
	x->outer_mode = xfrm_get_mode(x->props.mode, family);
	if (!x->outer_mode)
		return -EPROTONOSUPPORT;
	if (init_replay) {
		err = xfrm_init_replay(x);
		if (err)
			return err;
	}
	x->km.state = XFRM_STATE_VALID;
	return 0;
}
EXPORT_SYMBOL(__xfrm_init_state);

int xfrm_init_state(struct xfrm_state *x)
{
	return __xfrm_init_state(x, true);
}
EXPORT_SYMBOL(xfrm_init_state);

} // extern "C"

// Returns the mode with a reference on its module, to be released with xfrm_put_mode. If it is
// missing, the module is requested once and the search repeated.
struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family)
{
	if (encap >= XFRM_MODE_MAX)
		return nullptr;
	for (int attempt = 0; attempt < 2; attempt++) {
		struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo((unsigned)family);
		if (!afinfo)
			return nullptr;
		struct xfrm_mode *mode = READ_ONCE(afinfo->mode_map[encap]);
		/* A mode whose module is leaving counts as missing. */
		if (mode && !try_module_get(mode->owner))
			mode = nullptr;
		// The record is given up before a module is requested, because loading sleeps and the
		// record is held under RCU.
		xfrm_state_put_afinfo(afinfo);
		if (mode)
			return mode;
		// For family 2 and mode 1 the name asked for is "xfrm-mode-2-1". The record is looked up
		// afresh afterwards.
		if (!attempt)
			request_module("xfrm-mode-%d-%d", family, encap);
	}
	return nullptr;
}

void xfrm_put_mode(struct xfrm_mode *mode)
{
	module_put(mode->owner);
}

// Works like xfrm_get_mode, for transform types: one module request between two attempts, and a
// module reference that xfrm_put_type drops.
const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family)
{
	for (int attempt = 0; attempt < 2; attempt++) {
		struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
		if (!afinfo)
			return nullptr;
		const struct xfrm_type *type = READ_ONCE(afinfo->type_map[proto]);
		if (type && !try_module_get(type->owner))
			type = nullptr;
		xfrm_state_put_afinfo(afinfo);
		if (type)
			return type;
		if (!attempt)
			request_module("xfrm-type-%d-%d", family, proto);
	}
	return nullptr;
}

void xfrm_put_type(const struct xfrm_type *type)
{
	module_put(type->owner);
}

void xfrm_tmpl_sort(const struct xfrm_tmpl **tp, int n, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	const struct xfrm_tmpl *src[XFRM_MAX_DEPTH];

	if (!afinfo)
		return;
	/* IPv4 keeps the given order. */
	if (afinfo->tmpl_sort && n <= XFRM_MAX_DEPTH) {
		// The sorter writes its result into tp while reading the input, so it gets the input as a
		// copy.
		memcpy(src, tp, sizeof(*tp) * (size_t)n);
		afinfo->tmpl_sort(tp, src, n);
	}
	xfrm_state_put_afinfo(afinfo);
}

/* The outbound order of a bundle's associations, as their family wants it; without an order dst is left alone. */
int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);

	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;

	if (afinfo->state_sort && n > 0) {
		// All associations of a bundle are taken to live in one namespace; the first one tells
		// which lock to hold. With n of 0 there is no first one, hence the test above.
		struct netns_xfrm *nx = net_xfrm(src[0]->xs_net);

		spin_lock_bh(&nx->xfrm_state_lock);
		err = afinfo->state_sort(dst, src, n);
		spin_unlock_bh(&nx->xfrm_state_lock);
	}
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_state_sort);

/* ---- audit ---- */

namespace {

// Returns null when auditing is off or no buffer can be had, and every caller then skips its
// record. The allocation may not sleep, since deletions are audited under x->lock and the flush
// audits a refusal under the table lock.
struct audit_buffer *audit_start()
{
	if (!audit_enabled)
		return nullptr;
	return audit_log_start(current->audit_context, GFP_ATOMIC, 1415);
}

void xfrm_audit_helper_sainfo(struct xfrm_state *x, struct audit_buffer *ab)
{
	if (x->security)
		audit_log_format(ab, " sec_alg=%u sec_doi=%u sec_obj=%s", x->security->ctx_alg, x->security->ctx_doi,
				 x->security->ctx_str);
	if (x->props.family == 2)
		audit_log_format(ab, " src=%pI4 dst=%pI4", &x->props.saddr.a4, &x->id.daddr.a4);
	else if (x->props.family == 10)
		audit_log_format(ab, " src=%pI6 dst=%pI6", x->props.saddr.a6, x->id.daddr.a6);
	// The SPI is stored in network order and logged in host order, in decimal and hex.
	u32 spi = __builtin_bswap32(x->id.spi);
	audit_log_format(ab, " spi=%u(0x%x)", spi, spi);
}

void xfrm_audit_helper_pktinfo(struct sk_buff *skb, u16 family, struct audit_buffer *ab)
{
	if (family == 2) {
		const struct iphdr *iph = ip_hdr(skb);
		audit_log_format(ab, " src=%pI4 dst=%pI4", &iph->saddr, &iph->daddr);
	} else if (family == 10) {
		const u8 *h = skb_network_header(skb);
		// The addresses start at bytes 8 and 24 of the IPv6 header. The flow label is the low 4
		// bits of byte 1 and bytes 2 and 3: low bits 0xa, then 0xbc and 0x05, print as 0xabc05.
		audit_log_format(ab, " src=%pI6 dst=%pI6 flowlbl=0x%x%02x%02x", h + 8, h + 24, h[1] & 0x0f, h[2], h[3]);
	}
}

// Shared by the add and delete records. task_valid says whether the current task caused the event.
// Where it did not, as in the lifetime handler, the login and session ids are logged as
// 4294967295, which stands for "not set".
void audit_state_op(struct xfrm_state *x, const char *op, int result, bool task_valid)
{
	struct audit_buffer *ab = audit_start();

	if (!ab)
		return;
	audit_log_format(ab, "op=%s", op);
	if (task_valid)
		audit_log_format(ab, " auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
				 audit_get_sessionid(current));
	else
		audit_log_format(ab, " auid=%u ses=%u", 4294967295U, 4294967295U);
	audit_log_task_context(ab);
	xfrm_audit_helper_sainfo(x, ab);
	audit_log_format(ab, " res=%u", (unsigned)result);
	audit_log_end(ab);
}

} // namespace

extern "C" {

void xfrm_audit_state_add(struct xfrm_state *x, int result, bool task_valid)
{
	audit_state_op(x, "SAD-add", result, task_valid);
}
EXPORT_SYMBOL(xfrm_audit_state_add);

void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
	struct audit_buffer *ab = audit_start();

	if (!ab)
		return;
	audit_log_format(ab, "op=%s", "SA-replay-overflow");
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	u32 spi = __builtin_bswap32(x->id.spi);
	audit_log_format(ab, " spi=%u(0x%x)", spi, spi);
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_replay_overflow);

void xfrm_audit_state_delete(struct xfrm_state *x, int result, bool task_valid)
{
	audit_state_op(x, "SAD-delete", result, task_valid);
}
EXPORT_SYMBOL(xfrm_audit_state_delete);

void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	struct audit_buffer *ab = audit_start();

	if (!ab)
		return;
	audit_log_format(ab, "op=%s", "SA-replayed-pkt");
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	u32 spi = __builtin_bswap32(x->id.spi);
	audit_log_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, __builtin_bswap32(net_seq));
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_replay);

void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family)
{
	struct audit_buffer *ab = audit_start();

	if (!ab)
		return;
	audit_log_format(ab, "op=%s", "SA-notfound");
	xfrm_audit_helper_pktinfo(skb, family, ab);
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_notfound_simple);

void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, __be32 net_spi, __be32 net_seq)
{
	struct audit_buffer *ab = audit_start();

	if (!ab)
		return;
	audit_log_format(ab, "op=%s", "SA-notfound");
	xfrm_audit_helper_pktinfo(skb, family, ab);
	u32 spi = __builtin_bswap32(net_spi);
	audit_log_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, __builtin_bswap32(net_seq));
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_notfound);

void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto)
{
	struct audit_buffer *ab = audit_start();

	if (!ab)
		return;
	audit_log_format(ab, "op=%s", "SA-icv-failure");
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	/* The numbers the packet carries for its protocol (ESP, AH or IPComp), when it still holds them. */
	__be32 net_spi, net_seq;
	if (xfrm_parse_spi(skb, proto, &net_spi, &net_seq) == 0) {
		u32 spi = __builtin_bswap32(net_spi);
		audit_log_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, __builtin_bswap32(net_seq));
	}
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_icvfail);

} // extern "C"

namespace {

/* The policy's label and selector addresses, prefix lengths only when they are not host-wide. */
void xfrm_audit_common_policyinfo(struct xfrm_policy *xp, struct audit_buffer *ab)
{
	const struct xfrm_selector *sel = &xp->selector;

	if (xp->security)
		audit_log_format(ab, " sec_alg=%u sec_doi=%u sec_obj=%s", xp->security->ctx_alg, xp->security->ctx_doi,
				 xp->security->ctx_str);
	if (sel->family == AF_INET) {
		audit_log_format(ab, " src=%pI4", &sel->saddr.a4);
		if (sel->prefixlen_s != 32)
			audit_log_format(ab, " src_prefixlen=%d", sel->prefixlen_s);
		audit_log_format(ab, " dst=%pI4", &sel->daddr.a4);
		if (sel->prefixlen_d != 32)
			audit_log_format(ab, " dst_prefixlen=%d", sel->prefixlen_d);
	} else if (sel->family == AF_INET6) {
		audit_log_format(ab, " src=%pI6", sel->saddr.a6);
		if (sel->prefixlen_s != 128)
			audit_log_format(ab, " src_prefixlen=%d", sel->prefixlen_s);
		audit_log_format(ab, " dst=%pI6", sel->daddr.a6);
		if (sel->prefixlen_d != 128)
			audit_log_format(ab, " dst_prefixlen=%d", sel->prefixlen_d);
	}
}

// The policy counterpart of audit_state_op. Here the result comes before the label and addresses,
// while there it comes last.
void audit_policy_op(struct xfrm_policy *xp, const char *op, int result, bool task_valid)
{
	struct audit_buffer *ab = audit_start();

	if (!ab)
		return;
	audit_log_format(ab, "op=%s", op);
	if (task_valid)
		audit_log_format(ab, " auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
				 audit_get_sessionid(current));
	else
		audit_log_format(ab, " auid=%u ses=%u", 4294967295U, 4294967295U);
	audit_log_task_context(ab);
	audit_log_format(ab, " res=%u", (unsigned)result);
	xfrm_audit_common_policyinfo(xp, ab);
	audit_log_end(ab);
}

} // namespace

void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, bool task_valid)
{
	audit_policy_op(xp, "SPD-add", result, task_valid);
}

void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, bool task_valid)
{
	audit_policy_op(xp, "SPD-delete", result, task_valid);
}

/* ---- namespace life ---- */

int xfrm_state_init(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);
	size_t sz = INITIAL_BUCKETS * sizeof(struct hlist_head);

	INIT_LIST_HEAD(&nx->state_all);
	nx->state_bydst = xfrm_hash_alloc((unsigned int)sz);
	nx->state_bysrc = xfrm_hash_alloc((unsigned int)sz);
	nx->state_byspi = xfrm_hash_alloc((unsigned int)sz);
	// Frees whichever tables were allocated and clears the pointers, so that xfrm_state_fini
	// recognises a namespace that was never set up.
	if (!nx->state_bydst || !nx->state_bysrc || !nx->state_byspi) {
		xfrm_hash_free(nx->state_bydst, (unsigned int)sz);
		xfrm_hash_free(nx->state_bysrc, (unsigned int)sz);
		xfrm_hash_free(nx->state_byspi, (unsigned int)sz);
		nx->state_bydst = nx->state_bysrc = nx->state_byspi = nullptr;
		return -ENOMEM;
	}
	// The mask for 8 buckets is 7. Both the chains and the freeing size are derived from it, so it
	// has to match the allocated tables.
	nx->state_hmask = INITIAL_BUCKETS - 1;
	nx->state_num = 0;
	nx->net = net;
	INIT_WORK(&nx->state_hash_work, xfrm_hash_resize);
	spin_lock_init(&nx->xfrm_state_lock);
	return 0;
}

void xfrm_state_fini(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);

	// Null tables mean that initialisation failed or that this has already run.
	if (!nx->state_bydst)
		return;
	xfrm_state_flush(net, IPSEC_PROTO_ANY, false);
	/*
	 * Associations still waiting for their deferred free need nothing of
	 * the namespace any more, so the end of a namespace does not wait for
	 * them (it runs on a queue that may not wait for the system queue).
	 */
	WARN_ON(!list_empty(&nx->state_all));
	WARN_ON(!hlist_empty(&nx->state_bydst[0]));
	WARN_ON(!hlist_empty(&nx->state_bysrc[0]));
	WARN_ON(!hlist_empty(&nx->state_byspi[0]));
	unsigned int sz = (nx->state_hmask + 1) * (unsigned int)sizeof(struct hlist_head);

	xfrm_hash_free(nx->state_bydst, sz);
	xfrm_hash_free(nx->state_bysrc, sz);
	xfrm_hash_free(nx->state_byspi, sz);
	nx->state_bydst = nx->state_bysrc = nx->state_byspi = nullptr;
}

void xfrm_state_gc_init(void)
{
	// Has to run before any association is looked up or destroyed, since those paths use the
	// counter and the work item.
	seqcount_init(&xfrm_state_hash_generation);
	INIT_WORK(&xfrm_state_gc_work, xfrm_state_gc_task);
}
