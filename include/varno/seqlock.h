/*
 * Sequence counts and sequence locks: readers retry instead of locking out
 * the writer. The count is odd while a write is in progress; a reader that
 * saw an odd count, or a different count at the end of its read, reads
 * again.
 *
 * A bare seqcount_t leaves the serialisation of writers to its user. A
 * seqlock_t pairs the count with a spinlock_t that its writers take; since
 * that lock sleeps and lends its priority to the holder, a reader that finds
 * a write in progress waits on the lock instead of spinning, so a preempted
 * writer is boosted and finishes rather than starving the reader.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/preempt.h>
#include <varno/spinlock.h>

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

typedef struct {
	struct seqcount seqcount;
	spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name) { SEQCNT_ZERO(name.seqcount), __SPIN_LOCK_UNLOCKED(name.lock) }
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)

static inline void seqlock_init(seqlock_t *sl)
{
	seqcount_init(&sl->seqcount);
	spin_lock_init(&sl->lock);
}

static inline unsigned read_seqbegin(seqlock_t *sl)
{
	unsigned ret;

	while ((ret = __atomic_load_n(&sl->seqcount.sequence, __ATOMIC_RELAXED)) & 1) {
#if VARNO_SLEEPING_SPINLOCKS
		/* Sleep until the writer (boosted by us if need be) lets go. */
		rt_spin_unlock_wait(&sl->lock);
#else
		cpu_relax();
#endif
	}
	smp_rmb();
	return ret;
}

static inline bool read_seqretry(const seqlock_t *sl, unsigned start)
{
	return read_seqcount_retry(&sl->seqcount, start);
}

static inline void write_seqlock(seqlock_t *sl)
{
	spin_lock(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}
static inline void write_sequnlock(seqlock_t *sl)
{
	write_seqcount_end(&sl->seqcount);
	spin_unlock(&sl->lock);
}

static inline void write_seqlock_bh(seqlock_t *sl)
{
	spin_lock_bh(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}
static inline void write_sequnlock_bh(seqlock_t *sl)
{
	write_seqcount_end(&sl->seqcount);
	spin_unlock_bh(&sl->lock);
}

static inline void write_seqlock_irq(seqlock_t *sl)
{
	spin_lock_irq(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}
static inline void write_sequnlock_irq(seqlock_t *sl)
{
	write_seqcount_end(&sl->seqcount);
	spin_unlock_irq(&sl->lock);
}

#define write_seqlock_irqsave(sl, flags)                                   \
	do {                                                               \
		spin_lock_irqsave(&(sl)->lock, flags);                     \
		write_seqcount_begin(&(sl)->seqcount);                     \
	} while (0)
#define write_sequnlock_irqrestore(sl, flags)                              \
	do {                                                               \
		write_seqcount_end(&(sl)->seqcount);                       \
		spin_unlock_irqrestore(&(sl)->lock, flags);                \
	} while (0)

/* A reader that must not be retried: it keeps writers out instead. */
static inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }

/*
 * A read section that is lock-free on its first pass and exclusive on a
 * repeated one. *seq is even (0) for the first pass; the caller sets it odd
 * (1) before going round again:
 *
 *	int seq = 0;
 *	again:
 *	read_seqbegin_or_lock(&sl, &seq);
 *	... read ...
 *	if (need_seqretry(&sl, seq)) { seq = 1; goto again; }
 *	done_seqretry(&sl, seq);
 */
static inline void read_seqbegin_or_lock(seqlock_t *sl, int *seq)
{
	if (!(*seq & 1))
		*seq = (int)read_seqbegin(sl);
	else
		read_seqlock_excl(sl);
}
static inline bool need_seqretry(seqlock_t *sl, int seq)
{
	return !(seq & 1) && read_seqretry(sl, (unsigned)seq);
}
static inline void done_seqretry(seqlock_t *sl, int seq)
{
	if (seq & 1)
		read_sequnlock_excl(sl);
}
