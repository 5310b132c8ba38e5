/* The table of security identifiers and the contexts they stand for. */
#pragma once
#include "context.h"

#include <varno/spinlock.h>

#define SIDTAB_HASH_BITS 7
#define SIDTAB_HASH_BUCKETS (1 << SIDTAB_HASH_BITS)
/* Works as a remainder only because the bucket count is a power of two: with 128 buckets, SIDs 5,
   133 and 261 all fall in bucket 5. */
#define SIDTAB_HASH_MASK (SIDTAB_HASH_BUCKETS - 1)
#define SIDTAB_CACHE_LEN 3

struct sidtab_node {
	u32 sid;
	struct context context;
	struct sidtab_node *next;
};

struct sidtab {
	struct sidtab_node **htable;
	unsigned int nel;
	/* The SID the next new context gets; starts at 1. */
	unsigned int next_sid;
	unsigned char shutdown;
	/* Most recently matched nodes, newest first, filled from slot 0, so a null slot ends the
	   search. The nodes belong to the chains, not to the cache. */
	struct sidtab_node *cache[SIDTAB_CACHE_LEN];
	spinlock_t lock;
};

extern "C" {
int sidtab_init(struct sidtab *s);
int sidtab_insert(struct sidtab *s, u32 sid, struct context *context);
struct context *sidtab_search(struct sidtab *s, u32 sid);
struct context *sidtab_search_force(struct sidtab *s, u32 sid);
int sidtab_map(struct sidtab *s, int (*apply)(u32 sid, struct context *context, void *args), void *args);
int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *out_sid);
void sidtab_destroy(struct sidtab *s);
void sidtab_set(struct sidtab *dst, struct sidtab *src);
void sidtab_shutdown(struct sidtab *s);
/* A debugging aid: how full the table's buckets are. */
void sidtab_hash_eval(struct sidtab *h, const char *tag);
}
