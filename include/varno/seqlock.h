/*
 * Sequence counts: readers retry instead of locking out the writer. The
 * count is odd while a write is in progress; a reader that saw an odd count,
 * or a different count at the end of its read, reads again. Writers must
 * be serialised by their own means.
 *
 * STAND-IN for the locking subsystem's version: sequence counts only (no
 * seqlock_t, no lock-validator hooks); the interface is the final one.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/preempt.h>

typedef struct seqcount {
	unsigned sequence;
} seqcount_t;

#define SEQCNT_ZERO(name) { 0 }

static inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

static inline unsigned raw_read_seqcount_begin(const seqcount_t *s)
{
	unsigned ret;

	while ((ret = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED)) & 1)
		cpu_relax();
	smp_rmb();
	return ret;
}
#define read_seqcount_begin(s) raw_read_seqcount_begin(s)

static inline bool read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	smp_rmb();
	return __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start;
}

static inline void raw_write_seqcount_begin(seqcount_t *s)
{
	__atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
	smp_wmb();
}

static inline void raw_write_seqcount_end(seqcount_t *s)
{
	smp_wmb();
	__atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}

/* A writer must not be preempted inside, or readers would spin on it. */
static inline void write_seqcount_begin(seqcount_t *s) { raw_write_seqcount_begin(s); }
static inline void write_seqcount_end(seqcount_t *s) { raw_write_seqcount_end(s); }
