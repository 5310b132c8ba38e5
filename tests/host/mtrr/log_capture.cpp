/* The kernel log as lines (level and text), and the warning slow path as a count. */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>


namespace {
HostLogLines log;
int warnings;
} // namespace

extern "C" {
int __preempt_count;

int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = log.add(fmt, ap);
	va_end(ap);
	return n;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) { warnings++; }
void warn_slowpath_null(const char *file, const int line) { warnings++; }
}

namespace mtrr_log {
const std::vector<Line> &all() { return log.lines(); }
void reset()
{
	log.clear();
	warnings = 0;
}
int warning_count() { return warnings; }
} // namespace mtrr_log
