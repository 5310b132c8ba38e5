#pragma once
#include <string>
#include <vector>

namespace mtrr_log {
struct Line {
	int level;		/* 0..7, -1 without a level */
	std::string text;	/* without the newline */
};
const std::vector<Line> &all();
void reset();
/* Warnings with a back trace since the last reset. */
int warning_count();
} // namespace mtrr_log
