/* The decisions of the task switch that depend only on saved state (process_plan.h); the FS/GS plan is made in place there. */
#include "process_plan.h"

struct io_bitmap_plan plan_io_bitmap(bool prev_has, unsigned int prev_max, bool next_has,
				    unsigned int next_max)
{
	if (next_has)
		return { prev_max > next_max ? prev_max : next_max, 0 };
	if (prev_has)
		return { 0, prev_max };
	return { 0, 0 };
}
