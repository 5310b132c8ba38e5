/*
 * What the task switch does to FS or GS for the incoming task, decided from
 * the outgoing task's saved selector and base and the incoming task's.
 * Kept apart from the instructions so that the decision can be checked on
 * its own.
 *
 * A selector above 3 names a real descriptor, whose base the load sets. A
 * null selector (0 to 3) with a base means the base was set through
 * arch_prctl and is written to the base register. A null selector without
 * a base must leave the base 0: a null load does that except on processors
 * with the null-selector erratum, which need the user data selector loaded
 * first. The common case of two tasks that never touched the register
 * loads nothing.
 */
#pragma once

struct seg_load_plan {
	bool load_user_ds_first; /* the erratum's preliminary load of the user data selector */
	bool load_selector;      /* load next's selector */
	bool write_base;         /* write next's base into the base register */
};

/* Made in place at every switch of tasks that have a selector or base. */
static inline struct seg_load_plan plan_seg_load(unsigned short prev_index, unsigned long prev_base,
						 unsigned short next_index, unsigned long next_base,
						 bool null_seg_bug)
{
	if (next_index > 3)
		return { false, true, false };
	if (next_base)
		return { false, prev_index != next_index, true };
	if (null_seg_bug)
		return { true, true, false };
	return { false, next_index || prev_index || prev_base, false };
}

/*
 * The I/O permission bitmap of the task-state segment at a switch: next's
 * bitmap is copied over the longer of the two lengths, so that what prev
 * had opened beyond next's length is closed again; without one for next,
 * prev's length is refilled with all-ones (every port denied).
 */
struct io_bitmap_plan {
	unsigned int copy_bytes; /* from next's bitmap */
	unsigned int deny_bytes; /* set to 0xff */
};

struct io_bitmap_plan plan_io_bitmap(bool prev_has, unsigned int prev_max, bool next_has,
				    unsigned int next_max);
