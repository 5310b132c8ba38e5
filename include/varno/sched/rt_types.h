/* The real-time class's per-task entity (member `rt` of task_struct). */
#pragma once
#include <varno/types.h>

struct sched_rt_entity {
	/* Link into queue[prio] of the run queue; self-linked when not listed. */
	struct list_head run_list;
	/* Ticks run in the class since the last wake-up (CPU-time watchdog). */
	unsigned long timeout;
	/* jiffies of the last timeout increment. */
	unsigned long watchdog_stamp;
	/* Round-robin ticks left. */
	unsigned int time_slice;
	/* Counted in the queue. */
	unsigned short on_rq;
	/* run_list linked into a priority queue. */
	unsigned short on_list;
	/* Scratch link of the dequeue walk; always none with one level. */
	struct sched_rt_entity *back;
};
