/* The decisions of the task switch that depend only on saved state (process_plan.h). */
#include "process_plan.h"

struct seg_load_plan plan_seg_load(unsigned short prev_index, unsigned long prev_base,
				   unsigned short next_index, unsigned long next_base, bool null_seg_bug)
{
	if (next_index > 3)
		return { false, true, false };
	if (next_base)
		return { false, prev_index != next_index, true };
	if (null_seg_bug)
		return { true, true, false };
	return { false, next_index || prev_index || prev_base, false };
}

struct io_bitmap_plan plan_io_bitmap(bool prev_has, unsigned int prev_max, bool next_has,
				    unsigned int next_max)
{
	if (next_has)
		return { prev_max > next_max ? prev_max : next_max, 0 };
	if (prev_has)
		return { 0, prev_max };
	return { 0, 0 };
}
