/*
 * What the tag allocator calls outside itself on the host: the log (the
 * last message is kept), warnings, the processor number, the preemption
 * count (the scheduler's sleep and wake-up are tests/host/common/sleeper_host.cpp).
 */
#include <cstdarg>
#include <cstdio>
#include <string>

#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include "host_unprefix.h"

std::string fake_last_log;

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);

int varno_printk(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fake_last_log = buf;
	return n;
}
void warn_slowpath_fmt(const char *, const int, const char *, ...) {}
void warn_slowpath_null(const char *, const int) {}
}
