/*
 * Local counters: a machine word that only its own processor changes, with
 * single read-modify-write instructions that carry no bus lock. They are
 * atomic against interrupts and NMIs on that processor, not against others.
 * Other processors may read them.
 */
#pragma once
#include <varno/types.h>

typedef struct {
	long a;
} local_t;

#define LOCAL_INIT(i) { (i) }

static __always_inline long local_read(const local_t *l) { return __atomic_load_n(&l->a, __ATOMIC_RELAXED); }
static __always_inline void local_set(local_t *l, long i) { __atomic_store_n(&l->a, i, __ATOMIC_RELAXED); }

static __always_inline void local_add(long i, local_t *l)
{
	asm volatile("addq %1,%0" : "+m"(l->a) : "er"(i) : "memory");
}

static __always_inline void local_sub(long i, local_t *l)
{
	asm volatile("subq %1,%0" : "+m"(l->a) : "er"(i) : "memory");
}

static __always_inline void local_inc(local_t *l) { local_add(1, l); }
static __always_inline void local_dec(local_t *l) { local_sub(1, l); }

/* The new value. */
static __always_inline long local_add_return(long i, local_t *l)
{
	long old = i;

	asm volatile("xaddq %0,%1" : "+r"(old), "+m"(l->a) : : "memory");
	return old + i;
}

static __always_inline long local_inc_return(local_t *l) { return local_add_return(1, l); }
static __always_inline long local_sub_return(long i, local_t *l) { return local_add_return(-i, l); }

/* The value found; the exchange happened when it equals old. */
static __always_inline long local_cmpxchg(local_t *l, long old, long n)
{
	long prev = old;

	asm volatile("cmpxchgq %2,%1" : "+a"(prev), "+m"(l->a) : "r"(n) : "memory");
	return prev;
}
