/* The kernel log as lines (level and text), and the warning slow path as a count. */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>

extern "C" int varno_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

namespace {
std::vector<mtrr_log::Line> lines;
bool line_open;
int warnings;
} // namespace

extern "C" {
int __preempt_count;

int varno_printk(const char *fmt, ...)
{
	int level = -1;
	bool cont = false;

	if (fmt[0] == '\001' && fmt[1]) {
		if (fmt[1] >= '0' && fmt[1] <= '7')
			level = fmt[1] - '0';
		else if (fmt[1] == 'c')
			cont = true;
		fmt += 2;
	}
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);

	if (!cont || !line_open) {
		lines.push_back({ level, "" });
		line_open = true;
	}
	for (const char *p = buf; *p; p++) {
		if (*p == '\n') {
			line_open = false;
			continue;
		}
		if (!line_open) {
			lines.push_back({ level, "" });
			line_open = true;
		}
		lines.back().text += *p;
	}
	return n;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) { warnings++; }
void warn_slowpath_null(const char *file, const int line) { warnings++; }
}

namespace mtrr_log {
const std::vector<Line> &all() { return lines; }
void reset()
{
	lines.clear();
	line_open = false;
	warnings = 0;
}
int warning_count() { return warnings; }
} // namespace mtrr_log
