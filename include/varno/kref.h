/*
 * Reference counts for objects freed by a release function when the last
 * reference goes.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bug.h>

struct kref {
	atomic_t refcount;
};

#define KREF_INIT(n) { ATOMIC_INIT(n) }

static inline void kref_init(struct kref *kref) { atomic_set(&kref->refcount, 1); }
static inline unsigned int kref_read(const struct kref *kref) { return (unsigned int)atomic_read(&kref->refcount); }

/* Taking a reference on a dead object is a bug worth one report. */
static inline void kref_get(struct kref *kref)
{
	WARN_ON_ONCE(atomic_inc_return(&kref->refcount) < 2);
}

/* 1 when this dropped the last reference and release ran. */
static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	if (atomic_dec_and_test(&kref->refcount)) {
		release(kref);
		return 1;
	}
	return 0;
}

/* A reference unless the last one is already gone (the object is being released). */
static inline bool kref_get_unless_zero(struct kref *kref) { return atomic_inc_not_zero(&kref->refcount); }
