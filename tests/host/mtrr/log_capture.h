#pragma once
#include "../common/log_lines_host.h"
#include <string>
#include <vector>

namespace mtrr_log {
using Line = HostLogLine;
const std::vector<Line> &all();
void reset();
/* Warnings with a back trace since the last reset. */
int warning_count();
} // namespace mtrr_log
