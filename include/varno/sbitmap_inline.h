/*
 * The tag queue's claim and free in line, for the block layer's tag get and
 * put on every request: the search of the words from this processor's hint,
 * the hint's update, and the free's clear, waiter test and hint. The
 * exported __sbitmap_queue_get() and sbitmap_queue_clear() are these same
 * bodies; a hint past a shrunk depth and a free that finds a waiter go to
 * their out-of-line rests.
 */
#pragma once
#include <varno/sbitmap.h>
#include <varno/atomic.h>
#include <varno/bitmap.h>
#include <varno/compiler.h>
#include <varno/percpu.h>

#ifdef __cplusplus
extern "C" {
#endif
unsigned int sbitmap_queue_fresh_hint(struct sbitmap_queue *sbq, unsigned int depth);
void sbitmap_queue_wake_then_hint(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
#ifdef __cplusplus
}
#endif

/*
 * find_next_zero_bit() over a single word of at most 64 bits, inline: the
 * first clear bit of the word's first depth bits at or after hint, or a
 * number at or above depth when there is none (the bits above the depth
 * all come after the usable ones, so they need no mask).
 */
static __always_inline unsigned long sbitmap_next_zero_in_word(const unsigned long *word, unsigned long depth,
							       unsigned long hint)
{
	if (unlikely(hint >= depth))
		return depth;
	const unsigned long clear = ~READ_ONCE(*word) & (~0UL << hint);

	return clear ? __ffs(clear) : depth;
}

/*
 * test_and_set_bit() and clear_bit() of bit nr (below 64) of one word: the
 * word is at hand, so no word index is worked out of the number.
 */
static __always_inline bool sbitmap_word_test_and_set(unsigned long *word, unsigned long nr)
{
	return test_and_set_bit((long)(nr & (BITS_PER_LONG - 1)), word);
}

static __always_inline void sbitmap_word_clear(unsigned long *word, unsigned long nr)
{
	clear_bit((long)(nr & (BITS_PER_LONG - 1)), word);
}

/* Claims a clear bit of one word at or after hint; -1 when there is none. */
static __always_inline int sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
	unsigned int orig_hint = hint;

	for (;;) {
		const unsigned long nr = sbitmap_next_zero_in_word(word, depth, hint);

		if (nr >= depth) {
			/* Bits below the hint were never looked at: one more pass from 0. */
			if (orig_hint && wrap) {
				hint = orig_hint = 0;
				continue;
			}
			return -1;
		}
		if (!sbitmap_word_test_and_set(word, nr))
			return (int)nr;
		/* Lost the race for nr: look further on. */
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

/* The search of sbitmap_get: the words from the hint's on, wrapping once. */
static __always_inline int sbitmap_get_word_search(struct sbitmap *sb, unsigned int alloc_hint, bool round_robin)
{
	const unsigned int mask = (1U << sb->shift) - 1;
	unsigned int index = alloc_hint >> sb->shift;
	int nr = -1;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		nr = sbitmap_get_word(&sb->map[index].word, sb->map[index].depth, alloc_hint & mask, !round_robin);
		if (nr != -1) {
			nr += (int)(index << sb->shift);
			break;
		}
		/* Later words are searched from their first bit. */
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return nr;
}

static __always_inline int sbitmap_queue_get_inline(struct sbitmap_queue *sbq)
{
	const unsigned int depth = READ_ONCE(sbq->sb.depth);
	unsigned int hint = this_cpu_read(*sbq->alloc_hint);

	if (unlikely(hint >= depth))
		hint = sbitmap_queue_fresh_hint(sbq, depth);
	const int nr = sbitmap_get_word_search(&sbq->sb, hint, sbq->round_robin);

	if (nr == -1) {
		/* The map is full: start over from the beginning next time. */
		this_cpu_write(*sbq->alloc_hint, 0U);
	} else if ((unsigned int)nr == hint || sbq->round_robin) {
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
		this_cpu_write(*sbq->alloc_hint, hint);
	}
	return nr;
}

/*
 * Whether any wait queue may have a waiter: none is counted on the queue
 * (nearly every clear), or the wake-up step looks at the queues themselves.
 */
static __always_inline bool sbitmap_any_waiter(const struct sbitmap_queue *sbq)
{
	return atomic_read(&sbq->ws_active) != 0;
}

/* The free's last step: the claiming processor's hint points at the freed bit. */
static __always_inline void sbitmap_hint_freed(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	if (!sbq->round_robin && nr < sbq->sb.depth)
		*per_cpu_ptr(sbq->alloc_hint, cpu) = nr;
}

static __always_inline void sbitmap_queue_clear_inline(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	struct sbitmap *sb = &sbq->sb;

	sbitmap_word_clear(&sb->map[nr >> sb->shift].word, nr & ((1U << sb->shift) - 1));
	/* Pairs with a waiter queueing itself before it retries: one of us sees the other. */
	smp_mb();
	if (unlikely(sbitmap_any_waiter(sbq))) {
		sbitmap_queue_wake_then_hint(sbq, nr, cpu);
		return;
	}
	sbitmap_hint_freed(sbq, nr, cpu);
}
