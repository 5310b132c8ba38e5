/*
 * Touchscreens described by firmware properties: the axis ranges and fuzz
 * from "touchscreen-size-x" and the like, and the inversion and swapping
 * of the axes applied to each reported position.
 */
#pragma once
#include <varno/input.h>
#include <varno/input/mt.h>

struct touchscreen_properties {
	unsigned int max_x;
	unsigned int max_y;
	bool invert_x;
	bool invert_y;
	bool swap_x_y;
};

extern "C" {
void touchscreen_parse_properties(struct input_dev *input, bool multitouch,
				  struct touchscreen_properties *prop);
void touchscreen_set_mt_pos(struct input_mt_pos *pos, const struct touchscreen_properties *prop,
			    unsigned int x, unsigned int y);
void touchscreen_report_pos(struct input_dev *input, const struct touchscreen_properties *prop,
			    unsigned int x, unsigned int y, bool multitouch);
}
