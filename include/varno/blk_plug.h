/*
 * A task's block plug, started and finished in line: the three empty lists
 * and the task's pointer, and at the finish the test whether the plug is the
 * task's own (a nested plug leaves the outer one in charge) before the
 * flush. blk_start_plug() and blk_finish_plug() are these same bodies.
 */
#pragma once
#include <varno/blkdev.h>
#include <varno/list.h>
#include <varno/sched.h>

static __always_inline void blk_start_plug_inline(struct blk_plug *plug)
{
	struct task_struct *tsk = current;

	INIT_LIST_HEAD(&plug->list);
	INIT_LIST_HEAD(&plug->mq_list);
	INIT_LIST_HEAD(&plug->cb_list);
	if (!tsk->plug)
		tsk->plug = plug;
}

static __always_inline void blk_finish_plug_inline(struct blk_plug *plug)
{
	struct task_struct *tsk = current;

	if (plug != tsk->plug)
		return;
	blk_flush_plug_list(plug, false);
	tsk->plug = nullptr;
}
