/*
 * Scalable bitmaps and tag queues. Claims and frees take no lock: bits are
 * claimed with an atomic test-and-set and freed with an atomic clear.
 */
#include <varno/sbitmap.h>
#include <varno/sbitmap_inline.h>
#include <varno/atomic.h>
#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/prandom.h>
#include <varno/slab.h>

namespace {

constexpr int MAX_SHIFT = 6; /* 64 bits per word */

void set_word_depths(struct sbitmap *sb, unsigned int depth)
{
	const unsigned int bits_per_word = 1U << sb->shift;

	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		sb->map[i].depth = min(depth, bits_per_word);
		depth -= (unsigned int)sb->map[i].depth;
	}
}


unsigned int calc_wake_batch(unsigned int depth)
{
	unsigned int wake_batch = SBQ_WAKE_BATCH;

	if (depth / SBQ_WAKE_BATCH < SBQ_WAKE_BATCH)
		wake_batch = max(1U, depth / SBQ_WAKE_BATCH);
	return wake_batch;
}

static_assert((SBQ_WAIT_QUEUES & (SBQ_WAIT_QUEUES - 1)) == 0, "the wait-queue index wraps with a mask");

/* The wait queue after index (never negative): a mask, cheaper than a signed modulo on every clear. */
inline int next_wait_index(int index) { return (index + 1) & (SBQ_WAIT_QUEUES - 1); }

struct sbq_wait_state *wake_ptr(struct sbitmap_queue *sbq)
{
	int wake_index = atomic_read(&sbq->wake_index);

	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		if (waitqueue_active(&ws->wait)) {
			const int cur = atomic_read(&sbq->wake_index);
			if (wake_index != cur)
				atomic_cmpxchg(&sbq->wake_index, cur, wake_index);
			return ws;
		}
		wake_index = next_wait_index(wake_index);
	}
	return nullptr;
}


/* The wake-up step of a free, once sbitmap_any_waiter() found a waiter counted. */
void wake_up_batch(struct sbitmap_queue *sbq)
{
	struct sbq_wait_state *ws = wake_ptr(sbq);

	if (!ws)
		return;

	int wait_cnt = atomic_dec_return(&ws->wait_cnt);
	if (wait_cnt < 0)
		wait_cnt = atomic_inc_return(&ws->wait_cnt);
	if (wait_cnt == 0) {
		atomic_add((int)READ_ONCE(sbq->wake_batch), &ws->wait_cnt);
		const int wake_index = atomic_read(&sbq->wake_index);
		atomic_cmpxchg(&sbq->wake_index, wake_index, next_wait_index(wake_index));
		wake_up(&ws->wait);
	}
}

} // namespace

extern "C" {

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node)
{
	if (shift < 0) {
		shift = MAX_SHIFT;
		/* Spread small maps over at least four words where the depth allows. */
		if (depth >= 4) {
			while ((4U << shift) > depth)
				shift--;
		}
	}
	if (shift > MAX_SHIFT)
		return -EINVAL;

	sb->shift = (unsigned int)shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, 1U << shift);
	if (depth == 0) {
		sb->map = nullptr;
		return 0;
	}

	sb->map = (struct sbitmap_word *)kzalloc_node(sb->map_nr * sizeof(*sb->map), flags, node);
	if (!sb->map)
		return -ENOMEM;
	set_word_depths(sb, depth);
	return 0;
}

void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	set_word_depths(sb, depth);
}

} // extern "C"

namespace {


} // namespace

extern "C" {

int sbitmap_get(struct sbitmap *sb, unsigned int alloc_hint, bool round_robin)
{
	return sbitmap_get_word_search(sb, alloc_hint, round_robin);
}

bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (READ_ONCE(sb->map[i].word))
			return true;
	return false;
}

bool sbitmap_any_bit_clear(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *w = &sb->map[i];
		const unsigned long valid = BITMAP_LAST_WORD_MASK(w->depth);
		if ((READ_ONCE(w->word) & valid) != valid)
			return true;
	}
	return false;
}

unsigned int sbitmap_weight(const struct sbitmap *sb)
{
	unsigned int weight = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *w = &sb->map[i];
		weight += (unsigned int)bitmap_weight(&w->word, (unsigned int)w->depth);
	}
	return weight;
}

void sbitmap_free(struct sbitmap *sb)
{
	kfree(sb->map);
	sb->map = nullptr;
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
	if (ret)
		return ret;

	sbq->alloc_hint = (unsigned int *)__alloc_percpu_gfp(sizeof(unsigned int), sizeof(unsigned int), flags);
	if (!sbq->alloc_hint) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	if (depth && !round_robin) {
		int cpu;
		/* Processors start in different words. */
		for_each_possible_cpu(cpu)
			*per_cpu_ptr(sbq->alloc_hint, cpu) = prandom_u32() % depth;
	}

	sbq->wake_batch = calc_wake_batch(depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);

	sbq->ws = (struct sbq_wait_state *)kzalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags, node);
	if (!sbq->ws) {
		free_percpu(sbq->alloc_hint);
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		init_waitqueue_head(&sbq->ws[i].wait);
		atomic_set(&sbq->ws[i].wait_cnt, (int)sbq->wake_batch);
	}
	sbq->round_robin = round_robin;
	return 0;
}

void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	free_percpu(sbq->alloc_hint);
	sbitmap_free(&sbq->sb);
}

void sbitmap_queue_set_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	const int wake_batch = (int)calc_wake_batch(depth);

	WRITE_ONCE(sbq->wake_batch, (unsigned int)wake_batch);
	/*
	 * A count started for a larger batch may ask for more frees than the
	 * new depth has tags to give: a waiter on it would sleep for good. Such
	 * counts come down to the new batch; smaller ones stand.
	 */
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		atomic_t *cnt = &sbq->ws[i].wait_cnt;
		int c = atomic_read(cnt);

		while (c > wake_batch) {
			const int seen = atomic_cmpxchg(cnt, c, wake_batch);
			if (seen == c)
				break;
			c = seen;
		}
	}
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_set_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

/* A processor's hint past the depth (a resize shrank the map) starts again at a random bit. */
unsigned int sbitmap_queue_fresh_hint(struct sbitmap_queue *sbq, unsigned int depth)
{
	const unsigned int hint = depth ? prandom_u32() % depth : 0;

	this_cpu_write(*sbq->alloc_hint, hint);
	return hint;
}

int __sbitmap_queue_get(struct sbitmap_queue *sbq)
{
	return sbitmap_queue_get_inline(sbq);
}

} // extern "C"

extern "C" {

/* The rest of a free that found a waiter, out of line: the common free keeps nothing across a call. */
noinline void sbitmap_queue_wake_then_hint(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	wake_up_batch(sbq);
	sbitmap_hint_freed(sbq, nr, cpu);
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	sbitmap_queue_clear_inline(sbq, nr, cpu);
}

void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	smp_mb();
	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		wake_index = next_wait_index(wake_index);
	}
}

} // extern "C"
