/*
 * The user-access address limit type on its own, so that the per-task
 * state can hold one without pulling in the user-access routines.
 */
#pragma once

typedef struct {
	unsigned long seg;
} mm_segment_t;
