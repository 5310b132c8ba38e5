/*
 * A task's pending work at its outermost rcu_read_unlock() (the task record
 * holds one), read as one word.
 */
#pragma once
#include <varno/types.h>

union rcu_special {
	struct {
		u8 blocked;      /* queued on a leaf's blkd_tasks */
		u8 need_qs;      /* report this CPU's quiescent state at unlock */
		u8 exp_need_qs;  /* an expedited grace period waits for this unlock */
		u8 pad;
	} b;
	u32 s;
};
