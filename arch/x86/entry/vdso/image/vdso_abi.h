/*
 * What the vDSO's callers pass, as each ABI lays it out (64-bit and x32 use
 * 64-bit seconds, i386 32-bit ones), and the system calls it falls back to:
 * the 64-bit numbers through SYSCALL, also from x32 code; the i386 numbers
 * through __kernel_vsyscall.
 */
#pragma once
#include <varno/types.h>

#ifdef VDSO_32BIT
/* The i386 ABI: 32-bit seconds, and system calls through __kernel_vsyscall. */
typedef s32 vdso_time_t;

struct vdso_timespec {
	s32 tv_sec;
	s32 tv_nsec;
};

struct vdso_timeval {
	s32 tv_sec;
	s32 tv_usec;
};
#else
typedef s64 vdso_time_t;

struct vdso_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};

struct vdso_timeval {
	s64 tv_sec;
	s64 tv_usec;
};
#endif

struct vdso_timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

#ifdef VDSO_32BIT
#define VDSO_NR_GETTIMEOFDAY 78
#define VDSO_NR_CLOCK_GETTIME 265

/* __kernel_vsyscall under a name that binds inside the image (no PLT). */
extern "C" void vdso32_vsyscall(void) __attribute__((visibility("hidden")));

static inline long vdso_fallback_clock_gettime(long clock, struct vdso_timespec *ts)
{
	long ret;
	asm volatile("call vdso32_vsyscall"
		     : "=a"(ret)
		     : "0"((long)VDSO_NR_CLOCK_GETTIME), "b"(clock), "c"(ts)
		     : "edx", "memory");
	return ret;
}

static inline long vdso_fallback_gettimeofday(struct vdso_timeval *tv, struct vdso_timezone *tz)
{
	long ret;
	asm volatile("call vdso32_vsyscall"
		     : "=a"(ret)
		     : "0"((long)VDSO_NR_GETTIMEOFDAY), "b"(tv), "c"(tz)
		     : "edx", "memory");
	return ret;
}
#else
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
#endif
