/*
 * Backs the PAT register accessors, the log and the warning calls with plain globals. Tests fill
 * fake_pat_cpu first, run the code, then read back the register, the write count, pat_log and
 * pat_warnings.
 */
#include "fake_cpu.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host_prefix.h"
#include <asm/pat.h>
#include "host_unprefix.h"

FakePatCpu fake_pat_cpu;
HostLogLines pat_log;
int pat_warnings;

extern "C" {
int __preempt_count;

void pat_hw_identify(struct pat_cpuinfo *c)
{
	c->vendor = fake_pat_cpu.vendor;
	c->family = fake_pat_cpu.family;
	c->model = fake_pat_cpu.model;
	c->has_pat = fake_pat_cpu.has_pat;
}

u64 pat_hw_read(void)
{
	// Without PAT the access is counted as a fault but still goes through.
	if (!fake_pat_cpu.has_pat)
		fake_pat_cpu.faults++;
	return fake_pat_cpu.msr;
}

void pat_hw_write(u64 pat)
{
	if (!fake_pat_cpu.has_pat)
		fake_pat_cpu.faults++;
	fake_pat_cpu.msr = pat;
	fake_pat_cpu.writes++;
}

int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = pat_log.add(fmt, ap);
	va_end(ap);
	return n;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	pat_log.add(fmt, ap);
	va_end(ap);
	pat_warnings++;
}

// No message to log, so only the count shows it.
void warn_slowpath_null(const char *file, const int line) { pat_warnings++; }

[[noreturn]] void varno_panic(const char *fmt, ...)
{
	fprintf(stderr, "panic: %s", fmt);
	abort();
}
}
