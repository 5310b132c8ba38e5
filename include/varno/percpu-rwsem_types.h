/*
 * The per-CPU reader/writer semaphore's layout alone, for structures that
 * embed one without calling it (include percpu-rwsem.h to use it).
 */
#pragma once
#include <varno/types.h>
#include <varno/rcu_sync.h>
#include <varno/rwsem.h>
#include <varno/swait.h>

struct percpu_rw_semaphore {
	struct rcu_sync rss;
	unsigned int *read_count; /* per CPU; only the sum means anything */
	struct rw_semaphore rw_sem;
	struct swait_queue_head writer;
	int readers_block;
	/*
	 * 1 while the semaphore is held for writing on behalf of no task (see
	 * percpu_rwsem_release): rw_sem is free then, and readers and writers
	 * wait on handoff_wait until a task takes the semaphore over.
	 */
	int handed_off;
	struct swait_queue_head handoff_wait;
};
