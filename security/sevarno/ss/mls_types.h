/* MLS levels and ranges and their relations. */
#pragma once
#include "ebitmap.h"

struct mls_level {
	u32 sens;
	struct ebitmap cat;
};

struct mls_range {
	struct mls_level level[2]; /* low, high */
};

static inline int mls_level_eq(const struct mls_level *l1, const struct mls_level *l2)
{
	return l1->sens == l2->sens && ebitmap_cmp(&l1->cat, &l2->cat);
}

/* Dominance is only a partial order. Sens 2 with cats {1,3} dominates sens 1 with {3}, but sens 2
   with {1} and sens 1 with {3} dominate neither way, which is what mls_level_incomp tests. */
static inline int mls_level_dom(const struct mls_level *l1, const struct mls_level *l2)
{
	return l1->sens >= l2->sens && ebitmap_contains(&l1->cat, &l2->cat, 0);
}

#define mls_level_incomp(l1, l2) (!mls_level_dom((l1), (l2)) && !mls_level_dom((l2), (l1)))
#define mls_level_between(l1, l2, l3) (mls_level_dom((l1), (l2)) && mls_level_dom((l3), (l1)))
/* r1 contains r2 when r2's low dominates r1's low and r1's high dominates r2's high. Both
   arguments are ranges, not pointers, and are evaluated twice. */
#define mls_range_contains(r1, r2)                                                                         \
	(mls_level_dom(&(r2).level[0], &(r1).level[0]) && mls_level_dom(&(r1).level[1], &(r2).level[1]))

static inline int mls_level_cpy(struct mls_level *dst, const struct mls_level *src)
{
	dst->sens = src->sens;
	return ebitmap_cpy(&dst->cat, &src->cat);
}

static inline void mls_range_destroy(struct mls_range *r)
{
	ebitmap_destroy(&r->level[0].cat);
	ebitmap_destroy(&r->level[1].cat);
	r->level[0].sens = r->level[1].sens = 0;
}

/* Copies both levels or leaves no bitmap behind: a failed high copy frees the low one. The sens
   fields may already have changed. */
static inline int mls_range_cpy(struct mls_range *dst, const struct mls_range *src)
{
	int rc = mls_level_cpy(&dst->level[0], &src->level[0]);
	if (rc)
		return rc;
	rc = mls_level_cpy(&dst->level[1], &src->level[1]);
	if (rc)
		ebitmap_destroy(&dst->level[0].cat);
	return rc;
}
