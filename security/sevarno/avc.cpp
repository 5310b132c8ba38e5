/*
 * The access vector cache. Lookups walk a slot's chain under RCU and copy
 * the decision out; writers replace whole nodes under the slot's lock, so
 * a reader sees an old or a new decision, never half of one.
 */
#define pr_fmt(fmt) fmt

#include "include/avc.h"
#include "include/classmap.h"

#include <varno/atomic.h>
#include <varno/audit.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lsm_audit.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

// One driver's extended-permission decision as a link in avc_xperms_node's list. The three bitmaps
// in xpd are separate allocations, present only for the kinds that were asked for.
struct avc_xperms_decision_node {
	struct extended_perms_decision xpd;
	struct list_head xpd_list;
};

// xp.drivers marks the drivers that the rules name, while xpd_head holds only the decisions
// fetched so far. A driver whose bit is set but which has no list entry must still be asked of the
// security server.
struct avc_xperms_node {
	struct extended_perms xp;
	struct list_head xpd_head;
};

// The key is the triple ssid, tsid, tclass. xp_node is null when the decision came with no
// extended permissions, and otherwise belongs to this entry alone.
struct avc_entry {
	u32 ssid;
	u32 tsid;
	u16 tclass;
	struct av_decision avd;
	struct avc_xperms_node *xp_node;
};

// rhead lets call_rcu free the node after readers have left it, without a further allocation.
struct avc_node {
	struct avc_entry ae;
	struct hlist_node list;
	struct callback_head rhead;
};

// slots_lock[i] guards changes to the chain slots[i], and latest_notif changes under notif_lock.
// active_nodes counts a node from its allocation, so it can include nodes not yet linked into a
// chain.
struct avc_cache {
	struct hlist_head slots[AVC_CACHE_SLOTS];
	spinlock_t slots_lock[AVC_CACHE_SLOTS];
	atomic_t lru_hint;
	atomic_t active_nodes;
	u32 latest_notif;
};

// events is a mask, and avc_ss_reset calls the callback only if AVC_EVENT_RESET is in it.
struct avc_callback_node {
	int (*callback)(u32 event);
	u32 events;
	struct avc_callback_node *next;
};


constinit struct avc_cache avc_cache = {};
constinit struct avc_callback_node *avc_callbacks;
constinit struct kmem_cache *avc_node_cachep;
constinit struct kmem_cache *avc_xperms_cachep;
constinit struct kmem_cache *avc_xperms_decision_cachep;
constinit struct kmem_cache *avc_xperms_data_cachep;
DEFINE_SPINLOCK(notif_lock);

#define avc_cache_stats_incr(field) this_cpu_inc(avc_cache_stats_percpu.field)

// The mask stands in for a modulo, which holds only while AVC_CACHE_SLOTS is a power of two. The
// shifts keep swapped ids apart: ssid 1, tsid 2, tclass 3 gives 1 ^ 8 ^ 48 = 57 before masking,
// while ssid 2, tsid 1 gives 2 ^ 4 ^ 48 = 54.
inline int avc_hash(u32 ssid, u32 tsid, u16 tclass)
{
	return (ssid ^ (tsid << 2) ^ ((u32)tclass << 4)) & (AVC_CACHE_SLOTS - 1);
}

// Allocations happen inside RCU read sections and under a slot's spinlock, so they must not sleep.
// They also stay out of the emergency reserves and fail quietly, since a failure costs only a
// cache entry and not the decision.
constexpr gfp_t AVC_GFP = GFP_NOWAIT | __GFP_NOMEMALLOC | __GFP_NOWARN;

// Accepts a half-built node: each bitmap pointer is tested, so the allocator below can use this to
// undo a partial failure.
void avc_xperms_decision_free(struct avc_xperms_decision_node *xpd_node)
{
	struct extended_perms_decision *xpd = &xpd_node->xpd;
	if (xpd->allowed)
		kmem_cache_free(avc_xperms_data_cachep, xpd->allowed);
	if (xpd->auditallow)
		kmem_cache_free(avc_xperms_data_cachep, xpd->auditallow);
	if (xpd->dontaudit)
		kmem_cache_free(avc_xperms_data_cachep, xpd->dontaudit);
	kmem_cache_free(avc_xperms_decision_cachep, xpd_node);
}

// Frees the whole tree at once, so no reader may still hold it: call it from an RCU callback or on
// data that was never published. Null is accepted, because many nodes carry no extended
// permissions.
void avc_xperms_free(struct avc_xperms_node *xp_node)
{
	if (!xp_node)
		return;
	struct avc_xperms_decision_node *xpd_node, *tmp;
	list_for_each_entry_safe(xpd_node, tmp, &xp_node->xpd_head, xpd_list) {
		list_del(&xpd_node->xpd_list);
		avc_xperms_decision_free(xpd_node);
	}
	kmem_cache_free(avc_xperms_cachep, xp_node);
}

struct extended_perms_data *avc_xperms_data_alloc(void)
{
	return static_cast<struct extended_perms_data *>(kmem_cache_zalloc(avc_xperms_data_cachep, AVC_GFP));
}

// which is a mask of XPERMS_ kinds, and only those bitmaps are allocated. A caller copying a
// decision passes its used mask, so that each bitmap the copy writes to exists.
struct avc_xperms_decision_node *avc_xperms_decision_alloc(u8 which)
{
	auto *xpd_node = static_cast<struct avc_xperms_decision_node *>(
		kmem_cache_zalloc(avc_xperms_decision_cachep, AVC_GFP));
	if (!xpd_node)
		return nullptr;
	struct extended_perms_decision *xpd = &xpd_node->xpd;
	// Evaluation stops at the first failed allocation. The zeroed node leaves the later pointers
	// null, which the free routine relies on.
	if (((which & XPERMS_ALLOWED) && !(xpd->allowed = avc_xperms_data_alloc())) ||
	    ((which & XPERMS_AUDITALLOW) && !(xpd->auditallow = avc_xperms_data_alloc())) ||
	    ((which & XPERMS_DONTAUDIT) && !(xpd->dontaudit = avc_xperms_data_alloc()))) {
		avc_xperms_decision_free(xpd_node);
		return nullptr;
	}
	return xpd_node;
}

struct avc_xperms_node *avc_xperms_alloc(void)
{
	auto *xp_node = static_cast<struct avc_xperms_node *>(kmem_cache_zalloc(avc_xperms_cachep, AVC_GFP));
	if (!xp_node)
		return nullptr;
	INIT_LIST_HEAD(&xp_node->xpd_head);
	return xp_node;
}

// dest must already own a bitmap for each kind set in src->used. Bitmaps of other kinds are left
// untouched, so their contents mean nothing unless used says so.
void avc_copy_xperms_decision(struct extended_perms_decision *dest, struct extended_perms_decision *src)
{
	dest->driver = src->driver;
	dest->used = src->used;
	if (dest->used & XPERMS_ALLOWED)
		*dest->allowed = *src->allowed;
	if (dest->used & XPERMS_AUDITALLOW)
		*dest->auditallow = *src->auditallow;
	if (dest->used & XPERMS_DONTAUDIT)
		*dest->dontaudit = *src->dontaudit;
}

/* Only the word that holds the function is needed for one check. */
void avc_quick_copy_xperms_decision(u8 perm, struct extended_perms_decision *dest,
				    struct extended_perms_decision *src)
{
	// Each word holds 32 permissions. For perm 69, 69 >> 5 = 2, so only word 2 is copied, and dest
	// may afterwards be queried for perms 64 to 95 only.
	u8 i = perm >> 5;
	dest->used = src->used;
	if (dest->used & XPERMS_ALLOWED)
		dest->allowed->p[i] = src->allowed->p[i];
	if (dest->used & XPERMS_AUDITALLOW)
		dest->auditallow->p[i] = src->auditallow->p[i];
	if (dest->used & XPERMS_DONTAUDIT)
		dest->dontaudit->p[i] = src->dontaudit->p[i];
}

// Null means that the decision has not been fetched for this driver, not that the driver is
// denied; the caller tells these apart through xp.drivers. The result points into the node, so for
// a cached node it is valid only within the read section.
struct extended_perms_decision *avc_xperms_decision_lookup(u8 driver, struct avc_xperms_node *xp_node)
{
	struct avc_xperms_decision_node *xpd_node;
	list_for_each_entry(xpd_node, &xp_node->xpd_head, xpd_list)
		if (xpd_node->xpd.driver == driver)
			return &xpd_node->xpd;
	return nullptr;
}

// which must be exactly one kind, since it is compared for equality. A kind missing from used
// gives false, and its bitmap is then never read, which matters because the caller's stack bitmaps
// start uninitialised.
bool avc_xperms_has_perm(struct extended_perms_decision *xpd, u8 perm, u8 which)
{
	if ((which == XPERMS_ALLOWED) && (xpd->used & XPERMS_ALLOWED))
		return EXTENDED_PERMS_DATA_GET(perm, xpd->allowed->p);
	if ((which == XPERMS_AUDITALLOW) && (xpd->used & XPERMS_AUDITALLOW))
		return EXTENDED_PERMS_DATA_GET(perm, xpd->auditallow->p);
	if ((which == XPERMS_DONTAUDIT) && (xpd->used & XPERMS_DONTAUDIT))
		return EXTENDED_PERMS_DATA_GET(perm, xpd->dontaudit->p);
	return false;
}

// Works on a node not yet published. The driver bit is set even when no decision is cached for
// that driver; the command's own bit needs an existing allowed bitmap.
void avc_xperms_allow_perm(struct avc_xperms_node *xp_node, u8 driver, u8 perm)
{
	EXTENDED_PERMS_DATA_SET(driver, xp_node->xp.drivers.p);
	struct extended_perms_decision *xpd = avc_xperms_decision_lookup(driver, xp_node);
	if (xpd && xpd->allowed)
		EXTENDED_PERMS_DATA_SET(perm, xpd->allowed->p);
}

/* A deep copy: cached nodes never share their extended-permission data. */
int avc_xperms_populate(struct avc_node *node, struct avc_xperms_node *src)
{
	struct avc_xperms_node *dest = avc_xperms_alloc();
	if (!dest)
		return -ENOMEM;
	// len is copied as it stands and not counted from the list, because it can be non-zero before
	// any driver's decision has been fetched.
	dest->xp.len = src->xp.len;
	dest->xp.drivers = src->xp.drivers;
	struct avc_xperms_decision_node *src_xpd;
	list_for_each_entry(src_xpd, &src->xpd_head, xpd_list) {
		struct avc_xperms_decision_node *dest_xpd = avc_xperms_decision_alloc(src_xpd->xpd.used);
		if (!dest_xpd) {
			avc_xperms_free(dest);
			return -ENOMEM;
		}
		avc_copy_xperms_decision(&dest_xpd->xpd, &src_xpd->xpd);
		// Adding at the head reverses the order of the source list.
		list_add(&dest_xpd->xpd_list, &dest->xpd_head);
	}
	// Attached only when complete, so on failure the node's xp_node stays null and the caller can
	// kill the node without freeing the copy twice.
	node->ae.xp_node = dest;
	return 0;
}

int avc_add_xperms_decision(struct avc_node *node, struct extended_perms_decision *src)
{
	node->ae.xp_node->xp.len++;
	struct avc_xperms_decision_node *dest_xpd = avc_xperms_decision_alloc(src->used);
	if (!dest_xpd)
		return -ENOMEM;
	avc_copy_xperms_decision(&dest_xpd->xpd, src);
	list_add(&dest_xpd->xpd_list, &node->ae.xp_node->xpd_head);
	return 0;
}

// Returns the bits to log and stores the refused bits in deniedp. With requested 0x3, allowed 0x1
// and auditdeny 0x2, both are 0x2; if the command is marked dontaudit, the result drops to 0 but
// deniedp stays 0x2. For a granted request, auditallow selects the bits, and a given xpd must also
// list the command.
u32 avc_xperms_audit_required(u32 requested, struct av_decision *avd, struct extended_perms_decision *xpd,
			      u8 perm, int result, u32 *deniedp)
{
	u32 denied = requested & ~avd->allowed, audited;
	if (unlikely(denied)) {
		audited = denied & avd->auditdeny;
		if (audited && xpd && avc_xperms_has_perm(xpd, perm, XPERMS_DONTAUDIT))
			audited &= ~requested;
	} else if (result) {
		// An error with no missing bit is reported as a denial of everything requested.
		audited = denied = requested;
	} else {
		audited = requested & avd->auditallow;
		if (audited && xpd && !avc_xperms_has_perm(xpd, perm, XPERMS_AUDITALLOW))
			audited &= ~requested;
	}
	*deniedp = denied;
	return audited;
}

// Runs as the RCU callback, after the readers that could see the node have finished. active_nodes
// was already lowered at unlinking, so only the statistic changes here.
void avc_node_free(struct callback_head *rhead)
{
	struct avc_node *node = container_of(rhead, struct avc_node, rhead);
	avc_xperms_free(node->ae.xp_node);
	kmem_cache_free(avc_node_cachep, node);
	avc_cache_stats_incr(frees);
}

// The caller holds the slot's lock. The count drops at once although the memory is released later,
// so reclaim sees its effect immediately.
void avc_node_delete(struct avc_node *node)
{
	hlist_del_rcu(&node->list);
	call_rcu(&node->rhead, avc_node_free);
	atomic_dec(&avc_cache.active_nodes);
}

// Only for a node that was never linked into a chain: it is freed without a grace period. The
// count is lowered to undo the increment made in avc_alloc_node.
void avc_node_kill(struct avc_node *node)
{
	avc_xperms_free(node->ae.xp_node);
	kmem_cache_free(avc_node_cachep, node);
	avc_cache_stats_incr(frees);
	atomic_dec(&avc_cache.active_nodes);
}

// The caller holds the slot's lock. The new node was counted when allocated, so removing the old
// one from the count leaves the total right.
void avc_node_replace(struct avc_node *newn, struct avc_node *old)
{
	hlist_replace_rcu(&old->list, &newn->list);
	call_rcu(&old->rhead, avc_node_free);
	atomic_dec(&avc_cache.active_nodes);
}

// Takes slots in rotation through lru_hint, shared by all CPUs, and deletes entries until
// AVC_CACHE_RECLAIM are gone or each turn is used up. The order follows slots, not how recently an
// entry was used.
int avc_reclaim_node(void)
{
	int ecx = 0;
	for (int try_ = 0; try_ < AVC_CACHE_SLOTS; try_++) {
		int hvalue = atomic_inc_return(&avc_cache.lru_hint) & (AVC_CACHE_SLOTS - 1);
		spinlock_t *lock = &avc_cache.slots_lock[hvalue];
		// A busy slot is skipped instead of waited for, so reclaim never spins on a lock and may
		// free fewer nodes than its target.
		if (!spin_trylock(lock))
			continue;
		rcu_read_lock();
		struct avc_node *node;
		struct hlist_node *next;
		hlist_for_each_entry_safe(node, next, &avc_cache.slots[hvalue], list) {
			avc_node_delete(node);
			avc_cache_stats_incr(reclaims);
			ecx++;
			if (ecx >= AVC_CACHE_RECLAIM) {
				rcu_read_unlock();
				spin_unlock(lock);
				return ecx;
			}
		}
		rcu_read_unlock();
		spin_unlock(lock);
	}
	return ecx;
}

struct avc_node *avc_alloc_node(void)
{
	auto *node = static_cast<struct avc_node *>(kmem_cache_zalloc(avc_node_cachep, AVC_GFP));
	if (!node)
		return nullptr;
	INIT_HLIST_NODE(&node->list);
	avc_cache_stats_incr(allocations);
	// The threshold is a soft limit: going past it triggers a reclaim, but the new node is handed
	// out regardless of how much was freed. The new node is not in a chain yet, so reclaim cannot
	// take it.
	if ((unsigned)atomic_inc_return(&avc_cache.active_nodes) > avc_cache_threshold)
		avc_reclaim_node();
	return node;
}

/* A node's own copy of a decision; only the extended permissions can fail to copy. */
int avc_node_populate(struct avc_node *node, u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd,
		      struct avc_xperms_node *xp_node)
{
	node->ae.ssid = ssid;
	node->ae.tsid = tsid;
	node->ae.tclass = tclass;
	node->ae.avd = *avd;
	// With no extended permissions xp_node stays null, which avc_has_extended_perms treats the
	// same as a zero len.
	if (xp_node && xp_node->xp.len)
		return avc_xperms_populate(node, xp_node);
	return 0;
}

// The caller must be in an RCU read section and stay there while using the result.
struct avc_node *avc_search_node(u32 ssid, u32 tsid, u16 tclass)
{
	struct avc_node *node;
	hlist_for_each_entry_rcu(node, &avc_cache.slots[avc_hash(ssid, tsid, tclass)], list)
		if (ssid == node->ae.ssid && tclass == node->ae.tclass && tsid == node->ae.tsid)
			return node;
	return nullptr;
}

struct avc_node *avc_lookup(u32 ssid, u32 tsid, u16 tclass)
{
	avc_cache_stats_incr(lookups);
	struct avc_node *node = avc_search_node(ssid, tsid, tclass);
	if (node)
		return node;
	avc_cache_stats_incr(misses);
	return nullptr;
}

// Serves two jobs under one lock. An insert is refused with -EAGAIN if its decision predates the
// newest policy: with latest_notif 5, seqno 4 is refused and 5 passes. Otherwise the number is
// raised, and never lowered.
int avc_latest_notif_update(u32 seqno, int is_insert)
{
	int ret = 0;
	spin_lock(&notif_lock);
	if (is_insert) {
		if (seqno < avc_cache.latest_notif) {
			pr_warn("SEVarno: avc:  seqno %d < latest_notif %d\n", seqno, avc_cache.latest_notif);
			ret = -EAGAIN;
		}
	} else if (seqno > avc_cache.latest_notif) {
		avc_cache.latest_notif = seqno;
	}
	spin_unlock(&notif_lock);
	return ret;
}

// Null means only that nothing was cached; the caller's avd remains usable. The node is allocated
// and filled before the lock is taken, which keeps the locked part short.
struct avc_node *avc_insert(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd,
			    struct avc_xperms_node *xp_node)
{
	if (avc_latest_notif_update(avd->seqno, 1))
		return nullptr;
	struct avc_node *node = avc_alloc_node();
	if (!node)
		return nullptr;
	if (avc_node_populate(node, ssid, tsid, tclass, avd, xp_node)) {
		avc_node_kill(node);
		return nullptr;
	}

	int hvalue = avc_hash(ssid, tsid, tclass);
	spinlock_t *lock = &avc_cache.slots_lock[hvalue];
	spin_lock(lock);
	struct avc_node *pos;
	hlist_for_each_entry(pos, &avc_cache.slots[hvalue], list) {
		// Another CPU may have cached the same key since the lookup missed. Replacing its node
		// keeps one entry per key.
		if (pos->ae.ssid == ssid && pos->ae.tsid == tsid && pos->ae.tclass == tclass) {
			avc_node_replace(node, pos);
			spin_unlock(lock);
			return node;
		}
	}
	hlist_add_head_rcu(&node->list, &avc_cache.slots[hvalue]);
	spin_unlock(lock);
	return node;
}

/* Called inside the read-side section: leaves it for the security server. */
struct avc_node *avc_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd,
				struct avc_xperms_node *xp_node)
{
	// Pointers taken from the cache before this call are invalid afterwards, as the read section
	// is broken here. The caller's matching unlock still balances, because a new section is opened
	// before returning.
	rcu_read_unlock();
	// The caller's xp_node is raw stack memory, and the security server is handed only its xp
	// part. The empty list makes later driver lookups miss cleanly.
	INIT_LIST_HEAD(&xp_node->xpd_head);
	security_compute_av(ssid, tsid, tclass, avd, &xp_node->xp);
	rcu_read_lock();
	return avc_insert(ssid, tsid, tclass, avd, xp_node);
}

// Changes a cached decision by copying the node, editing the copy and swapping it in. Returns
// -ENOENT if the entry has gone or has another seqno, so a change worked out under one policy is
// not applied to a decision from another.
int avc_update_node(u32 event, u32 perms, u8 driver, u8 xperm, u32 ssid, u32 tsid, u16 tclass, u32 seqno,
		    struct extended_perms_decision *xpd, u32 flags)
{
	// Allocated before the lock is taken; a reclaim started here may even evict the entry to be
	// updated, which then ends in -ENOENT.
	struct avc_node *node = avc_alloc_node();
	if (!node)
		return -ENOMEM;
	int hvalue = avc_hash(ssid, tsid, tclass);
	spinlock_t *lock = &avc_cache.slots_lock[hvalue];
	spin_lock(lock);
	struct avc_node *pos, *orig = nullptr;
	hlist_for_each_entry(pos, &avc_cache.slots[hvalue], list) {
		if (ssid == pos->ae.ssid && tsid == pos->ae.tsid && tclass == pos->ae.tclass &&
		    seqno == pos->ae.avd.seqno) {
			orig = pos;
			break;
		}
	}
	if (!orig) {
		spin_unlock(lock);
		avc_node_kill(node);
		return -ENOENT;
	}
	node->ae = orig->ae;
	// The struct copy also copied the pointer to orig's extended permissions. Without this reset,
	// killing the new node after a failed copy would free data that orig still owns.
	node->ae.xp_node = nullptr;
	if (orig->ae.xp_node && avc_xperms_populate(node, orig->ae.xp_node)) {
		spin_unlock(lock);
		avc_node_kill(node);
		return -ENOMEM;
	}
	switch (event) {
	case AVC_EVENT_GRANT:
		// Bits are added to what is there: allowed 0x1 with perms 0x6 becomes 0x7.
		node->ae.avd.allowed |= perms;
		if (node->ae.xp_node && (flags & AVC_CHECK_EXTENDED))
			avc_xperms_allow_perm(node->ae.xp_node, driver, xperm);
		break;
	case AVC_EVENT_ADD_XPERMS:
		/* Losing the decision only costs the cache: the next check asks again. */
		if (node->ae.xp_node)
			avc_add_xperms_decision(node, xpd);
		break;
	case AVC_EVENT_TRY_REVOKE:
	case AVC_EVENT_REVOKE: node->ae.avd.allowed &= ~perms; break;
	case AVC_EVENT_AUDITALLOW_ENABLE: node->ae.avd.auditallow |= perms; break;
	case AVC_EVENT_AUDITALLOW_DISABLE: node->ae.avd.auditallow &= ~perms; break;
	case AVC_EVENT_AUDITDENY_ENABLE: node->ae.avd.auditdeny |= perms; break;
	case AVC_EVENT_AUDITDENY_DISABLE: node->ae.avd.auditdeny &= ~perms; break;
	default: break;
	}
	avc_node_replace(node, orig);
	spin_unlock(lock);
	return 0;
}

// Decides what a missing permission means: -EACCES for strict callers and in enforcing mode,
// unless the domain is permissive; otherwise the access goes through.
int avc_denied(u32 ssid, u32 tsid, u16 tclass, u32 requested, u8 driver, u8 xperm, unsigned flags,
	       struct av_decision *avd)
{
	if (flags & AVC_CHECK_STRICT)
		return -EACCES;
	if (READ_ONCE(sevarno_enforcing) && !(avd->flags & AVD_FLAGS_PERMISSIVE))
		return -EACCES;
	// Storing the grant lets later checks of the same permission hit the cache as allowed, so they
	// are not reported as denials again while the entry lives. The result is ignored because the
	// access is allowed either way.
	avc_update_node(AVC_EVENT_GRANT, requested, driver, xperm, ssid, tsid, tclass, avd->seqno, nullptr, flags);
	return 0;
}

// Locks one slot at a time, so this is no snapshot: other CPUs can add entries to slots already
// emptied.
void avc_flush(void)
{
	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		spin_lock(&avc_cache.slots_lock[i]);
		rcu_read_lock();
		struct avc_node *node;
		struct hlist_node *next;
		hlist_for_each_entry_safe(node, next, &avc_cache.slots[i], list)
			avc_node_delete(node);
		rcu_read_unlock();
		spin_unlock(&avc_cache.slots_lock[i]);
	}
}

// Prints names for known bits and the rest in hex. If a class names only bit 0, av 0x5 prints that
// name and then 0x4. The name table ends at a null entry, and an empty name leaves its bit to the
// hex part.
void avc_dump_av(struct audit_buffer *ab, u16 tclass, u32 av)
{
	if (!av) {
		audit_log_format(ab, " null");
		return;
	}
	BUG_ON(!tclass || tclass > SECCLASS_NUM);
	const char *const *perms = secclass_map[tclass - 1].perms;
	audit_log_format(ab, " {");
	for (int i = 0; i < 32 && perms[i]; i++) {
		u32 perm = 1U << i;
		if ((perm & av) && *perms[i]) {
			audit_log_format(ab, " %s", perms[i]);
			av &= ~perm;
		}
	}
	if (av)
		audit_log_format(ab, " 0x%x", av);
	audit_log_format(ab, " }");
}

// An id that cannot be turned into a context is printed as a number, so the record is still
// written. On success the string is ours to free.
void avc_dump_query(struct audit_buffer *ab, u32 ssid, u32 tsid, u16 tclass)
{
	char *scontext;
	u32 scontext_len;

	if (security_sid_to_context(ssid, &scontext, &scontext_len))
		audit_log_format(ab, "ssid=%d", ssid);
	else {
		audit_log_format(ab, "scontext=%s", scontext);
		kfree(scontext);
	}
	if (security_sid_to_context(tsid, &scontext, &scontext_len))
		audit_log_format(ab, " tsid=%d", tsid);
	else {
		audit_log_format(ab, " tcontext=%s", scontext);
		kfree(scontext);
	}
	BUG_ON(!tclass || tclass > SECCLASS_NUM);
	audit_log_format(ab, " tclass=%s", secclass_map[tclass - 1].name);
}

void avc_audit_pre_callback(struct audit_buffer *ab, void *a)
{
	auto *ad = static_cast<struct common_audit_data *>(a);
	auto *sad = static_cast<struct sevarno_audit_data *>(ad->sevarno_audit_data);
	audit_log_format(ab, "avc:  %s ", sad->denied ? "denied" : "granted");
	avc_dump_av(ab, sad->tclass, sad->audited);
	audit_log_format(ab, " for ");
}

// A denial that was let through has result 0 and prints permissive=1; a refused one prints
// permissive=0.
void avc_audit_post_callback(struct audit_buffer *ab, void *a)
{
	auto *ad = static_cast<struct common_audit_data *>(a);
	auto *sad = static_cast<struct sevarno_audit_data *>(ad->sevarno_audit_data);
	audit_log_format(ab, " ");
	avc_dump_query(ab, sad->ssid, sad->tsid, sad->tclass);
	if (sad->denied)
		audit_log_format(ab, " permissive=%u", sad->result ? 0 : 1);
}

} // namespace

extern "C" {

constinit unsigned int avc_cache_threshold = AVC_DEF_CACHE_THRESHOLD;

} // extern "C"

DEFINE_PER_CPU(struct avc_cache_stats, avc_cache_stats_percpu);

extern "C" {

// Must run before the first lookup or insert. SLAB_PANIC stops the boot if a cache cannot be
// created, so the pointers need no check later.
void __init avc_init(void)
{
	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		INIT_HLIST_HEAD(&avc_cache.slots[i]);
		spin_lock_init(&avc_cache.slots_lock[i]);
	}
	atomic_set(&avc_cache.active_nodes, 0);
	atomic_set(&avc_cache.lru_hint, 0);
	avc_node_cachep = kmem_cache_create("avc_node", sizeof(struct avc_node), 0, SLAB_PANIC, nullptr);
	avc_xperms_cachep = kmem_cache_create("avc_xperms_node", sizeof(struct avc_xperms_node), 0, SLAB_PANIC, nullptr);
	avc_xperms_decision_cachep = kmem_cache_create("avc_xperms_decision_node",
						       sizeof(struct avc_xperms_decision_node), 0, SLAB_PANIC, nullptr);
	avc_xperms_data_cachep = kmem_cache_create("avc_xperms_data", sizeof(struct extended_perms_data), 0,
						   SLAB_PANIC, nullptr);
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "AVC INITIALIZED\n");
}

// Returns 0 once the record is passed on, or -ECHILD when it cannot be collected without blocking.
// A null a is replaced by a local one carrying no object data.
int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied, int result,
		   struct common_audit_data *a, unsigned flags)
{
	struct common_audit_data stack_data;
	struct sevarno_audit_data sad;

	if (!a) {
		a = &stack_data;
		a->type = LSM_AUDIT_DATA_NONE;
	}
	/* The name cannot be collected in the path walk's non-blocking mode: it retries. */
	if ((flags & MAY_NOT_BLOCK_AUDIT) && a->type == LSM_AUDIT_DATA_INODE)
		return -ECHILD;
	sad.ssid = ssid;
	sad.tsid = tsid;
	sad.tclass = tclass;
	sad.requested = requested;
	sad.audited = audited;
	sad.denied = denied;
	sad.result = result;
	// sad lives on this stack frame, so the pointer left in a is good only during the call below.
	a->sevarno_audit_data = &sad;
	common_lsm_audit(a, avc_audit_pre_callback, avc_audit_post_callback);
	return 0;
}

// Returns 0 or -EACCES and fills avd for a later audit. requested must not be zero. In permissive
// mode the result is 0 while avd still lacks the bits, which is how the audit step can still see
// the denial.
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags, struct av_decision *avd)
{
	int rc = 0;
	BUG_ON(!requested);
	rcu_read_lock();
	struct avc_node *node = avc_lookup(ssid, tsid, tclass);
	if (node) {
		*avd = node->ae.avd;
	} else {
		struct avc_xperms_node xp_node;
		avc_compute_av(ssid, tsid, tclass, avd, &xp_node);
	}
	u32 denied = requested & ~avd->allowed;
	if (denied)
		rc = avc_denied(ssid, tsid, tclass, requested, 0, 0, flags, avd);
	rcu_read_unlock();
	return rc;
}

/*
 * An ioctl command: the plain ioctl permission refined by the policy's
 * per-driver rules. The first check of a driver asks the security server
 * for the driver's decision and keeps it in the cached node.
 */
int avc_has_extended_perms(u32 ssid, u32 tsid, u16 tclass, u32 requested, u8 driver, u8 xperm,
			   struct common_audit_data *ad)
{
	struct av_decision avd;
	struct extended_perms_data dontaudit, allowed, auditallow;
	struct extended_perms_decision local_xpd = {};
	struct extended_perms_decision *xpd = nullptr;
	struct avc_xperms_node local_xp_node;
	struct avc_xperms_node *xp_node;
	int rc = 0;

	BUG_ON(!requested);
	// Stack bitmaps back the local decision, so it can outlive the read section and needs no
	// allocation.
	local_xpd.allowed = &allowed;
	local_xpd.auditallow = &auditallow;
	local_xpd.dontaudit = &dontaudit;

	rcu_read_lock();
	struct avc_node *node = avc_lookup(ssid, tsid, tclass);
	if (node) {
		avd = node->ae.avd;
		xp_node = node->ae.xp_node;
	} else {
		xp_node = &local_xp_node;
		avc_compute_av(ssid, tsid, tclass, &avd, xp_node);
	}
	// Without extended rules the plain permission alone decides, and xpd stays null so the audit
	// step skips the per-command tests.
	if (!xp_node || !xp_node->xp.len)
		goto decision;

	xpd = avc_xperms_decision_lookup(driver, xp_node);
	if (xpd) {
		avc_quick_copy_xperms_decision(xperm, &local_xpd, xpd);
	} else if (!EXTENDED_PERMS_DATA_GET(driver, xp_node->xp.drivers.p)) {
		/* No rule names this driver: none of its commands is allowed. */
		avd.allowed &= ~requested;
		goto decision;
	} else {
		// The security server is called outside the read section. The cached node may be freed
		// meanwhile, so from here on only the local copies avd and local_xpd are used, not
		// xp_node.
		rcu_read_unlock();
		security_compute_xperms_decision(ssid, tsid, tclass, driver, &local_xpd);
		rcu_read_lock();
		avc_update_node(AVC_EVENT_ADD_XPERMS, requested, driver, xperm, ssid, tsid, tclass, avd.seqno,
				&local_xpd, 0);
	}
	xpd = &local_xpd;
	// Dropping the requested bits turns a refused command into an ordinary denial for the code
	// below.
	if (!avc_xperms_has_perm(xpd, xperm, XPERMS_ALLOWED))
		avd.allowed &= ~requested;

decision: {
	u32 denied = requested & ~avd.allowed;
	if (unlikely(denied))
		rc = avc_denied(ssid, tsid, tclass, requested, driver, xperm, AVC_CHECK_EXTENDED, &avd);
	rcu_read_unlock();

	// Auditing runs after the read section and on local data only.
	u32 audited = avc_xperms_audit_required(requested, &avd, xpd, xperm, rc, &denied);
	if (audited) {
		int rc2 = slow_avc_audit(ssid, tsid, tclass, requested, audited, denied, rc, ad, 0);
		if (rc2)
			return rc2;
	}
	return rc;
}
}

// flags reach only the audit step; the check itself gets 0. An audit error wins over the decision,
// so a request to retry is not hidden by a grant or a denial.
int avc_has_perm_flags(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata,
		       int flags)
{
	struct av_decision avd;
	int rc = avc_has_perm_noaudit(ssid, tsid, tclass, requested, 0, &avd);
	int rc2 = avc_audit(ssid, tsid, tclass, requested, &avd, rc, auditdata, flags);
	return rc2 ? rc2 : rc;
}

int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata)
{
	return avc_has_perm_flags(ssid, tsid, tclass, requested, auditdata, 0);
}

// Run on a policy change. All matching callbacks run even if one fails, and the first non-zero
// result is returned.
int avc_ss_reset(u32 seqno)
{
	int rc = 0;
	avc_flush();
	for (struct avc_callback_node *c = avc_callbacks; c; c = c->next) {
		if (c->events & AVC_EVENT_RESET) {
			int tmprc = c->callback(AVC_EVENT_RESET);
			if (!rc)
				rc = tmprc;
		}
	}
	avc_latest_notif_update(seqno, 0);
	return rc;
}

int __init avc_add_callback(int (*callback)(u32 event), u32 events)
{
	auto *c = static_cast<struct avc_callback_node *>(kzalloc(sizeof(struct avc_callback_node), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	c->callback = callback;
	c->events = events;
	// Pushed at the head, so callbacks run in the reverse order of registration.
	c->next = avc_callbacks;
	avc_callbacks = c;
	return 0;
}

u32 avc_policy_seqno(void)
{
	return avc_cache.latest_notif;
}

// page must have room for 4096 bytes. Chains are walked without the slot locks while the entry
// count is read separately, so the figures may disagree slightly on a busy system.
int avc_get_hash_stats(char *page)
{
	int slots_used = 0, max_chain_len = 0;
	rcu_read_lock();
	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		int chain_len = 0;
		struct avc_node *node;
		hlist_for_each_entry_rcu(node, &avc_cache.slots[i], list)
			chain_len++;
		if (chain_len)
			slots_used++;
		if (chain_len > max_chain_len)
			max_chain_len = chain_len;
	}
	rcu_read_unlock();
	return scnprintf(page, 4096, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n",
			 atomic_read(&avc_cache.active_nodes), slots_used, AVC_CACHE_SLOTS, max_chain_len);
}

void avc_disable(void)
{
	// A null cache pointer means avc_init has not run, so the slot locks are not set up and there
	// is nothing to flush.
	if (avc_node_cachep)
		avc_flush();
}

} // extern "C"
