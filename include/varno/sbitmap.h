/*
 * Scalable bitmaps: a fixed-depth bitmap split into words that each fill a
 * cache line, so processors claiming and freeing bits in different words do
 * not contend. The queue form adds a per-processor allocation hint and
 * eight wait queues woken in rotation, one waiter per batch of frees; it
 * hands out small integer tags (a free tag is a clear bit).
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/wait.h>
#include <varno/atomic.h>

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH  8

/* One cache line per word (the array is padded, so each element is 64 bytes). */
struct sbitmap_word {
	unsigned long word;
	unsigned long depth;
	unsigned long __pad[6];
};
static_assert(sizeof(struct sbitmap_word) == 64);

struct sbitmap {
	unsigned int depth;
	unsigned int shift;
	unsigned int map_nr;
	struct sbitmap_word *map; /* null when depth is 0 */
};

/* The wake-up slots each fill whole cache lines, whatever the wait queue's size. */
struct sbq_wait_state_fields {
	atomic_t wait_cnt;
	wait_queue_head_t wait;
};
struct sbq_wait_state {
	atomic_t wait_cnt;
	wait_queue_head_t wait;
	char __pad[(64 - sizeof(struct sbq_wait_state_fields) % 64) % 64 ?: 64];
};
static_assert(sizeof(struct sbq_wait_state) % 64 == 0);

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int *alloc_hint; /* per processor */
	unsigned int wake_batch;
	atomic_t wake_index;
	struct sbq_wait_state *ws;
	/*
	 * Tasks waiting on any of ws, each counted from before it first joins a
	 * wait queue until after it has left the last: a free that reads 0 here
	 * knows every wait queue is empty without looking at them.
	 */
	atomic_t ws_active;
	bool round_robin;
};

#ifdef __cplusplus
extern "C" {
#endif
/*
 * A task that sleeps for a bit on the queue's wait states is counted in
 * ws_active: sbitmap_queue_waiter_begin() before it first joins a wait
 * queue (and tries to claim again), sbitmap_queue_waiter_end() after it has
 * left the last one. The count's increment is a full barrier: it pairs with
 * the barrier of a free, so that either the free sees the waiter counted or
 * the waiter's next claim sees the freed bit.
 */
static inline void sbitmap_queue_waiter_begin(struct sbitmap_queue *sbq) { atomic_inc(&sbq->ws_active); }
static inline void sbitmap_queue_waiter_end(struct sbitmap_queue *sbq) { atomic_dec(&sbq->ws_active); }

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
int sbitmap_get(struct sbitmap *sb, unsigned int alloc_hint, bool round_robin);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
bool sbitmap_any_bit_clear(const struct sbitmap *sb);
unsigned int sbitmap_weight(const struct sbitmap *sb);

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
/*
 * The wake batch for waiters that can count on depth frees at most (a
 * user limited to part of the map): never more than those frees give.
 */
void sbitmap_queue_set_wake_batch(struct sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_free(struct sbitmap *sb);
void sbitmap_queue_free(struct sbitmap_queue *sbq);
#ifdef __cplusplus
}
#endif
