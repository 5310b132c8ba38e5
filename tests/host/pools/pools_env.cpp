/* The kernel log and warnings as the pool code writes them. */
#include "pools_env.h"

#include <cstdarg>

HostLogLines pools_log;
int pools_warnings;

extern "C" {
int __preempt_count;

int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = pools_log.add(fmt, ap);
	va_end(ap);
	return n;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) { pools_warnings++; }
void warn_slowpath_null(const char *file, const int line) { pools_warnings++; }
}
