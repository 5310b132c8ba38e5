/*
 * Turns printk-style calls into whole log lines, carrying an unfinished line over from one call to
 * the next.
 */
#include "log_lines_host.h"

extern "C" int varno_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

int HostLogLines::add(const char *fmt, va_list ap)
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
	int n = varno_vsnprintf(buf, sizeof(buf), fmt, ap);

	if (!cont || !open_) {
		lines_.push_back({ level, "" });
		open_ = true;
	}
	// A newline only closes the line; the next character opens another, so "a\nb" gives two lines
	// and "a\n" one.
	for (const char *p = buf; *p; p++) {
		if (*p == '\n') {
			open_ = false;
			continue;
		}
		if (!open_) {
			lines_.push_back({ level, "" });
			open_ = true;
		}
		lines_.back().text += *p;
	}
	return n;
}
