/* The kernel log and warnings as the pool code writes them. */
#include "pools_env.h"

#include <cstdarg>
#include <string>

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

/* Device messages arrive with their level as a number: the log sees it as a prefix. */
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args)
{
	std::string prefixed = fmt;
	if (level >= 0)
		prefixed = std::string("\001") + char('0' + level) + fmt;
	return pools_log.add(prefixed.c_str(), args);
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) { pools_warnings++; }
void warn_slowpath_null(const char *file, const int line) { pools_warnings++; }
}
