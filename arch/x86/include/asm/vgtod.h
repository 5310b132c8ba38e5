/*
 * The clock record the kernel publishes in the vvar page for the vDSO's time
 * functions, and the page's layout. Shared by the kernel (the writer) and the
 * vDSO images (the readers), so it holds only fixed-width members.
 */
#pragma once
#include <varno/types.h>

struct vsyscall_gtod_data {
	u32 seq; /* odd while the kernel writes */

	s32 vclock_mode; /* VCLOCK_NONE, VCLOCK_TSC or VCLOCK_PVCLOCK */
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;

	/* Fine clocks: nanoseconds left-shifted by shift. */
	u64 wall_time_snsec;
	s64 wall_time_sec;
	s64 monotonic_time_sec;
	u64 monotonic_time_snsec;

	/* Coarse clocks: the values at the last update, whole nanoseconds. */
	s64 wall_time_coarse_sec;
	s64 wall_time_coarse_nsec;
	s64 monotonic_time_coarse_sec;
	s64 monotonic_time_coarse_nsec;

	s32 tz_minuteswest;
	s32 tz_dsttime;
};

/* Where the record lies in the vvar page. */
#define VVAR_GTOD_OFFSET 128

struct vvar_page {
	u8 head[VVAR_GTOD_OFFSET];
	struct vsyscall_gtod_data gtod;
	u8 tail[4096 - VVAR_GTOD_OFFSET - sizeof(struct vsyscall_gtod_data)];
};

static_assert(sizeof(struct vsyscall_gtod_data) == 104, "the vDSO reads 104 bytes");
static_assert(__builtin_offsetof(struct vsyscall_gtod_data, cycle_last) == 8);
static_assert(__builtin_offsetof(struct vsyscall_gtod_data, wall_time_snsec) == 32);
static_assert(__builtin_offsetof(struct vsyscall_gtod_data, tz_minuteswest) == 96);
static_assert(__builtin_offsetof(struct vvar_page, gtod) == 0x80);
static_assert(sizeof(struct vvar_page) == 4096);

/* The vDSO's clock ids served without a system call. */
#define VDSO_CLOCK_REALTIME         0
#define VDSO_CLOCK_MONOTONIC        1
#define VDSO_CLOCK_REALTIME_COARSE  5
#define VDSO_CLOCK_MONOTONIC_COARSE 6

/* The getcpu descriptor: GDT entry 15, selector 0x7b (RPL 3). */
#define GDT_ENTRY_PER_CPU 15
#define __PER_CPU_SEG     (GDT_ENTRY_PER_CPU * 8 + 3)
#define VGETCPU_CPU_MASK  0xfff

#ifndef __VDSO__
#ifdef __cplusplus
extern "C" {
#endif
/* The kernel's vvar page, mapped read-only into every process. */
extern struct vvar_page __vvar_page;
/* Bit n: some update published vclock_mode n. */
extern u32 vclocks_used;
#ifdef __cplusplus
}
#endif
static inline struct vsyscall_gtod_data *vsyscall_gtod(void) { return &__vvar_page.gtod; }
#endif
