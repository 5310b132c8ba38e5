/*
 * Per-CPU tag allocator: integer tags 0 .. nr_tags - 1. Each processor keeps
 * a small private free list; a global list refills and drains the private
 * ones in batches, and a processor that finds both empty steals another
 * processor's whole private list. Allocation may sleep until a tag is freed.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

struct percpu_ida_cpu {
	spinlock_t lock;
	unsigned int nr_free;
	unsigned int freelist[]; /* percpu_max_size entries, a stack */
};

struct percpu_ida {
	unsigned int nr_tags;
	unsigned int percpu_max_size;
	unsigned int percpu_batch_size;
	struct percpu_ida_cpu *tag_cpu; /* per processor */
	cpumask_t cpus_have_tags;       /* a hint: processors whose list may hold tags */

	/* Guarded by lock; on its own cache line, away from the read-mostly part. */
	struct alignas(64) {
		spinlock_t lock;
		unsigned int cpu_last_stolen;
		wait_queue_head_t wait;
		unsigned int nr_free;
		unsigned int *freelist; /* the global list, a stack */
	};
};

typedef int (*percpu_ida_cb)(unsigned int tag, void *data);

#ifdef __cplusplus
extern "C" {
#endif
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
		      unsigned long batch_size);
void percpu_ida_destroy(struct percpu_ida *pool);
int percpu_ida_alloc(struct percpu_ida *pool, int state);
void percpu_ida_free(struct percpu_ida *pool, unsigned int tag);
int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data);
unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu);
#ifdef __cplusplus
}
#endif
