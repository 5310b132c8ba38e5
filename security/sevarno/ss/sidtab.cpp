/*
 * The SID table. Lookups take no lock: a node is complete before it is
 * linked (write barrier) and nodes are never removed while the table lives.
 * Only sidtab_context_to_sid adds nodes, under the lock after a rescan.
 */
#define pr_fmt(fmt) fmt

#include "sidtab.h"

#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>

#define SIDTAB_HASH(sid) ((sid) & SIDTAB_HASH_MASK)
#define SECINITSID_UNLABELED 3

namespace {

struct sidtab_node *search_node(struct sidtab *s, u32 sid)
{
	struct sidtab_node *cur = s->htable[SIDTAB_HASH(sid)];
	// Chains are kept in ascending SID order, so the walk can stop early: with 5 and 261 in the
	// chain, a search for 133 stops at 261 and finds nothing.
	while (cur && sid > cur->sid)
		cur = cur->next;
	return cur && cur->sid == sid ? cur : nullptr;
}

// Without force, a node whose context has a nonzero len (a text left unmapped) is passed over.
// Such a SID, like an unknown one, resolves to the unlabeled context; null means no table or no
// unlabeled entry.
struct context *search_core(struct sidtab *s, u32 sid, bool force)
{
	if (!s || !s->htable)
		return nullptr;
	struct sidtab_node *n = search_node(s, sid);
	if (n && (force || !n->context.len))
		return &n->context;
	n = search_node(s, SECINITSID_UNLABELED);
	return n ? &n->context : nullptr;
}

// Slot from is overwritten: with A, B, C cached, a hit on B at 1 gives B, A, C, while a new D with
// from 2 gives D, A, B and drops C.
void cache_front(struct sidtab *s, struct sidtab_node *n, int from)
{
	for (int i = from; i > 0; i--)
		s->cache[i] = s->cache[i - 1];
	s->cache[0] = n;
}

struct sidtab_node *scan(struct sidtab *s, struct context *context)
{
	for (int i = 0; i < SIDTAB_HASH_BUCKETS; i++)
		for (struct sidtab_node *cur = s->htable[i]; cur; cur = cur->next)
			if (context_cmp(&cur->context, context))
				return cur;
	return nullptr;
}

} // namespace

extern "C" {

int sidtab_init(struct sidtab *s)
{
	s->htable = static_cast<struct sidtab_node **>(kcalloc(SIDTAB_HASH_BUCKETS, sizeof(*s->htable), GFP_ATOMIC));
	if (!s->htable)
		return -ENOMEM;
	s->nel = 0;
	s->next_sid = 1;
	s->shutdown = 0;
	for (auto &c : s->cache)
		c = nullptr;
	spin_lock_init(&s->lock);
	return 0;
}

// Takes no lock itself. Two inserts into one bucket at once could lose a node, so callers must
// serialise them, as sidtab_context_to_sid does.
int sidtab_insert(struct sidtab *s, u32 sid, struct context *context)
{
	if (!s || !s->htable)
		return -ENOMEM;
	u32 hvalue = SIDTAB_HASH(sid);
	struct sidtab_node *prev = nullptr, *cur = s->htable[hvalue];
	while (cur && sid > cur->sid) {
		prev = cur;
		cur = cur->next;
	}
	if (cur && sid == cur->sid)
		return -EEXIST;
	auto *newnode = static_cast<struct sidtab_node *>(kzalloc(sizeof(struct sidtab_node), GFP_ATOMIC));
	if (!newnode)
		return -ENOMEM;
	newnode->sid = sid;
	if (context_cpy(&newnode->context, context)) {
		kfree(newnode);
		return -ENOMEM;
	}
	if (prev) {
		newnode->next = prev->next;
		smp_wmb();
		prev->next = newnode;
	} else {
		newnode->next = s->htable[hvalue];
		smp_wmb();
		s->htable[hvalue] = newnode;
	}
	s->nel++;
	// Keeps the counter above every SID inserted: after 10 it is 11, and a later insert of 4
	// leaves it there.
	if (sid >= s->next_sid)
		s->next_sid = sid + 1;
	return 0;
}

struct context *sidtab_search(struct sidtab *s, u32 sid)
{
	return search_core(s, sid, false);
}

struct context *sidtab_search_force(struct sidtab *s, u32 sid)
{
	return search_core(s, sid, true);
}

// Visits nodes bucket by bucket, not in SID order, and hands the first nonzero result of apply
// back at once.
int sidtab_map(struct sidtab *s, int (*apply)(u32 sid, struct context *context, void *args), void *args)
{
	if (!s || !s->htable)
		return 0;
	for (int i = 0; i < SIDTAB_HASH_BUCKETS; i++)
		for (struct sidtab_node *cur = s->htable[i]; cur; cur = cur->next) {
			int rc = apply(cur->sid, &cur->context, args);
			if (rc)
				return rc;
		}
	return 0;
}

int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *out_sid)
{
	*out_sid = 0;
	for (int i = 0; i < SIDTAB_CACHE_LEN; i++) {
		struct sidtab_node *n = s->cache[i];
		if (!n)
			break;
		if (context_cmp(&n->context, context)) {
			cache_front(s, n, i);
			// SID 0 means "none" to callers, so a match on it counts as not found.
			if (n->sid) {
				*out_sid = n->sid;
				return 0;
			}
			break;
		}
	}
	struct sidtab_node *n = scan(s, context);
	if (n && n->sid) {
		cache_front(s, n, SIDTAB_CACHE_LEN - 1);
		*out_sid = n->sid;
		return 0;
	}

	spin_lock(&s->lock);
	n = scan(s, context);
	if (n && n->sid) {
		cache_front(s, n, SIDTAB_CACHE_LEN - 1);
		*out_sid = n->sid;
		spin_unlock(&s->lock);
		return 0;
	}
	// Stopping here keeps the counter from wrapping round to 0. After shutdown only new contexts
	// are refused; known ones were already answered above.
	if (s->next_sid == 0xFFFFFFFFU || s->shutdown) {
		spin_unlock(&s->lock);
		return -ENOMEM;
	}
	u32 sid = s->next_sid++;
	if (context->len)
		pr_info("SEVarno:  Context %s is not valid (left unmapped).\n", context->str);
	int rc = sidtab_insert(s, sid, context);
	// A failed insert leaves the counter alone, and the lock is still held, so the number can be
	// given back.
	if (rc)
		s->next_sid--;
	spin_unlock(&s->lock);
	if (!rc)
		*out_sid = sid;
	return rc;
}

void sidtab_destroy(struct sidtab *s)
{
	if (!s || !s->htable)
		return;
	for (int i = 0; i < SIDTAB_HASH_BUCKETS; i++) {
		struct sidtab_node *cur = s->htable[i];
		while (cur) {
			// Read before the node is freed, as cur->next is gone afterwards.
			struct sidtab_node *next = cur->next;
			context_destroy(&cur->context);
			kfree(cur);
			cur = next;
		}
	}
	kfree(s->htable);
	s->htable = nullptr;
	s->nel = 0;
	s->next_sid = 1;
}

// Copies the table pointer, not the nodes: both tables then share the same chains, so only one of
// them may be destroyed.
void sidtab_set(struct sidtab *dst, struct sidtab *src)
{
	spin_lock(&src->lock);
	dst->htable = src->htable;
	dst->nel = src->nel;
	dst->next_sid = src->next_sid;
	dst->shutdown = 0;
	// The old entries point at nodes of the table dst had before.
	for (auto &c : dst->cache)
		c = nullptr;
	spin_unlock(&src->lock);
}

void sidtab_hash_eval(struct sidtab *h, const char *tag)
{
	int slots_used = 0, max_chain_len = 0;
	for (int i = 0; i < SIDTAB_HASH_BUCKETS; i++) {
		int chain_len = 0;
		for (struct sidtab_node *cur = h->htable[i]; cur; cur = cur->next)
			chain_len++;
		slots_used += chain_len != 0;
		if (chain_len > max_chain_len)
			max_chain_len = chain_len;
	}
	pr_debug("%s:  %d entries and %d/%d buckets used, longest chain length %d\n", tag, h->nel, slots_used,
		 SIDTAB_HASH_BUCKETS, max_chain_len);
}

// Taking the lock lets an addition in progress finish first; once this returns,
// sidtab_context_to_sid hands out no new SID.
void sidtab_shutdown(struct sidtab *s)
{
	spin_lock(&s->lock);
	s->shutdown = 1;
	spin_unlock(&s->lock);
}

} // extern "C"
