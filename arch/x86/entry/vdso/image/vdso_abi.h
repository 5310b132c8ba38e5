/*
 * What the vDSO's callers pass, as the 64-bit and x32 ABIs lay it out (both
 * use 64-bit seconds), and the system calls it falls back to: the 64-bit
 * numbers through SYSCALL, also from x32 code.
 */
#pragma once
#include <varno/types.h>

typedef s64 vdso_time_t;

struct vdso_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};

struct vdso_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

struct vdso_timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

#define VDSO_NR_GETTIMEOFDAY 96
#define VDSO_NR_CLOCK_GETTIME 228

static inline long vdso_fallback_clock_gettime(long clock, struct vdso_timespec *ts)
{
	long ret;
	asm volatile("syscall"
		     : "=a"(ret)
		     : "0"((long)VDSO_NR_CLOCK_GETTIME), "D"(clock), "S"(ts)
		     : "rcx", "r11", "memory");
	return ret;
}

static inline long vdso_fallback_gettimeofday(struct vdso_timeval *tv, struct vdso_timezone *tz)
{
	long ret;
	asm volatile("syscall"
		     : "=a"(ret)
		     : "0"((long)VDSO_NR_GETTIMEOFDAY), "D"(tv), "S"(tz)
		     : "rcx", "r11", "memory");
	return ret;
}
