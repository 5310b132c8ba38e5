/*
 * The in-memory security context: mapped (user, role, type, range) or
 * unmapped (a text the current policy could not interpret).
 */
#pragma once
#include "mls_types.h"

#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>

struct context {
	u32 user;
	u32 role;
	u32 type;
	u32 len; /* length of str for an unmapped context, else 0 */
	struct mls_range range;
	char *str;
};

static inline void context_init(struct context *c)
{
	memset(c, 0, sizeof(*c));
}

static inline int context_cpy(struct context *dst, const struct context *src)
{
	dst->user = src->user;
	dst->role = src->role;
	dst->type = src->type;
	dst->str = nullptr;
	dst->len = 0;
	if (src->str) {
		dst->str = static_cast<char *>(kmemdup(src->str, src->len + 1, GFP_ATOMIC));
		if (!dst->str)
			return -ENOMEM;
		dst->len = src->len;
	}
	int rc = mls_range_cpy(&dst->range, &src->range);
	if (rc) {
		kfree(dst->str);
		dst->str = nullptr;
		dst->len = 0;
	}
	return rc;
}

static inline void context_destroy(struct context *c)
{
	c->user = c->role = c->type = 0;
	kfree(c->str);
	c->str = nullptr;
	c->len = 0;
	mls_range_destroy(&c->range);
}

static inline int context_cmp(const struct context *c1, const struct context *c2)
{
	/* The whole stored text counts: a label may hold a NUL before its end. */
	if (c1->len || c2->len)
		return c1->len && c1->len == c2->len && c1->str && c2->str && !memcmp(c1->str, c2->str, c1->len);
	return c1->user == c2->user && c1->role == c2->role && c1->type == c2->type &&
	       mls_level_eq(&c1->range.level[0], &c2->range.level[0]) &&
	       mls_level_eq(&c1->range.level[1], &c2->range.level[1]);
}
