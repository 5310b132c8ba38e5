/*
 * The vDSO's time functions. They run in user mode and read the clock from
 * the vvar page the kernel maps below the image; only when the clock cannot
 * be read here (no user-readable counter, or an unstable paravirtual clock)
 * do they make the real system call.
 *
 * The code is built without a red zone and with general registers only, so
 * that it stays correct wherever an interrupt may push onto its stack.
 */
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/clocksource.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/pvclock-abi.h>
#include <asm/vgtod.h>
#include "vdso_abi.h"

/* Placed by the linker script below the image's first byte. */
extern "C" const struct vvar_page vvar_page __attribute__((visibility("hidden")));
extern "C" const struct pvclock_vcpu_time_info pvclock_page __attribute__((visibility("hidden")));

namespace {

constexpr u64 NSEC_PER_SEC = 1000000000ULL;

inline const volatile struct vsyscall_gtod_data *gtod() { return &vvar_page.gtod; }

inline void cpu_relax() { asm volatile("pause" ::: "memory"); }

/* The time-stamp counter, ordered by the fence the boot processor needs. */
inline u64 rdtsc_ordered()
{
	u32 lo, hi;
	asm volatile(ALTERNATIVE_2("", "mfence", X86_FEATURE_MFENCE_RDTSC, "lfence", X86_FEATURE_LFENCE_RDTSC)
		     "rdtsc"
		     : "=a"(lo), "=d"(hi)
		     :
		     : "memory");
	return ((u64)hi << 32) | lo;
}

/* Never below the kernel's last reading: another CPU's counter may lag. */
inline u64 vread_tsc()
{
	u64 ret = rdtsc_ordered();
	u64 last = gtod()->cycle_last;
	if (likely(ret >= last))
		return ret;
	barrier();
	return last;
}

inline u64 pvclock_scale_delta(u64 delta, u32 mul, s8 shift)
{
	if (shift < 0)
		delta >>= -shift;
	else
		delta <<= shift;
	/* The high 64 bits of the 96-bit product, without 128-bit arithmetic (i386 has none). */
	return (delta >> 32) * mul + (((delta & 0xffffffffULL) * mul) >> 32);
}

/*
 * The paravirtual clock page; a record without the stable bit ends user-mode
 * reading. The hypervisor makes the version odd while it rewrites the record:
 * the first reading is taken with bit 0 cleared, so that a read begun during
 * an update never matches the version after it and is made again.
 */
u64 vread_pvclock(int *mode)
{
	const volatile struct pvclock_vcpu_time_info *pvti = &pvclock_page;
	u32 version;
	u64 ret;
	do {
		version = pvti->version & ~1U;
		barrier();
		if (unlikely(!(pvti->flags & PVCLOCK_TSC_STABLE_BIT))) {
			*mode = VCLOCK_NONE;
			return 0;
		}
		u64 delta = rdtsc_ordered() - pvti->tsc_timestamp;
		ret = pvclock_scale_delta(delta, pvti->tsc_to_system_mul, pvti->tsc_shift) + pvti->system_time;
		barrier();
	} while (unlikely(pvti->version != version));

	u64 last = gtod()->cycle_last;
	if (likely(ret >= last))
		return ret;
	return last;
}

inline u64 vgetsns(int *mode)
{
	u64 cycles;
	if (*mode == VCLOCK_TSC) {
		cycles = vread_tsc();
	} else if (*mode == VCLOCK_PVCLOCK) {
		cycles = vread_pvclock(mode);
		/* Unstable: nothing to add, and the caller makes the system call. */
		if (*mode == VCLOCK_NONE)
			return 0;
	} else {
		return 0;
	}
	return ((cycles - gtod()->cycle_last) & gtod()->mask) * gtod()->mult;
}

inline u32 read_seq_begin()
{
	u32 seq;
	while (unlikely((seq = gtod()->seq) & 1))
		cpu_relax();
	barrier();
	return seq;
}

inline bool read_seq_retry(u32 seq)
{
	barrier();
	return unlikely(gtod()->seq != seq);
}

/* Real time or monotonic; returns the clock mode the values were read with. */
int do_fine(bool monotonic, s64 *sec_out, u64 *nsec_out)
{
	u32 seq;
	int mode;
	s64 sec;
	u64 ns;
	u32 shift;
	do {
		seq = read_seq_begin();
		mode = gtod()->vclock_mode;
		if (monotonic) {
			sec = gtod()->monotonic_time_sec;
			ns = gtod()->monotonic_time_snsec;
		} else {
			sec = gtod()->wall_time_sec;
			ns = gtod()->wall_time_snsec;
		}
		shift = gtod()->shift;
		ns += vgetsns(&mode);
	} while (read_seq_retry(seq));
	if (mode == VCLOCK_NONE)
		return mode;

	ns >>= shift;
	while (ns >= NSEC_PER_SEC) {
		/* Keeps the compiler from turning the carry into a division. */
		asm("" : "+rm"(ns));
		ns -= NSEC_PER_SEC;
		sec++;
	}
	*sec_out = sec;
	*nsec_out = ns;
	return mode;
}

void do_coarse(bool monotonic, struct vdso_timespec *ts)
{
	u32 seq;
	do {
		seq = read_seq_begin();
		if (monotonic) {
			ts->tv_sec = (vdso_time_t)gtod()->monotonic_time_coarse_sec;
			ts->tv_nsec = (long)gtod()->monotonic_time_coarse_nsec;
		} else {
			ts->tv_sec = (vdso_time_t)gtod()->wall_time_coarse_sec;
			ts->tv_nsec = (long)gtod()->wall_time_coarse_nsec;
		}
	} while (read_seq_retry(seq));
}

} // namespace

extern "C" int __vdso_clock_gettime(int clock, struct vdso_timespec *ts)
{
	switch (clock) {
	case VDSO_CLOCK_REALTIME:
	case VDSO_CLOCK_MONOTONIC: {
		s64 sec;
		u64 ns;
		if (do_fine(clock == VDSO_CLOCK_MONOTONIC, &sec, &ns) == VCLOCK_NONE)
			break;
		ts->tv_sec = (vdso_time_t)sec;
		ts->tv_nsec = (long)ns;
		return 0;
	}
	case VDSO_CLOCK_REALTIME_COARSE:
	case VDSO_CLOCK_MONOTONIC_COARSE:
		do_coarse(clock == VDSO_CLOCK_MONOTONIC_COARSE, ts);
		return 0;
	default:
		break;
	}
	return (int)vdso_fallback_clock_gettime(clock, ts);
}

extern "C" int __vdso_gettimeofday(struct vdso_timeval *tv, struct vdso_timezone *tz)
{
	if (likely(tv)) {
		s64 sec;
		u64 ns;
		if (do_fine(false, &sec, &ns) == VCLOCK_NONE)
			return (int)vdso_fallback_gettimeofday(tv, tz);
		tv->tv_sec = (vdso_time_t)sec;
		/* Below one second: a 32-bit division, which i386 code has without a helper. */
		tv->tv_usec = (u32)ns / 1000;
	}
	if (unlikely(tz)) {
		tz->tz_minuteswest = gtod()->tz_minuteswest;
		tz->tz_dsttime = gtod()->tz_dsttime;
	}
	return 0;
}

/* One plain read: a second-resolution value needs no sequence protocol. */
extern "C" vdso_time_t __vdso_time(vdso_time_t *t)
{
	vdso_time_t result = (vdso_time_t)READ_ONCE(vvar_page.gtod.wall_time_sec);
	if (t)
		*t = result;
	return result;
}

#ifdef VDSO_WITH_ALIASES
extern "C" int clock_gettime(int, struct vdso_timespec *) __attribute__((weak, alias("__vdso_clock_gettime")));
extern "C" int gettimeofday(struct vdso_timeval *, struct vdso_timezone *)
	__attribute__((weak, alias("__vdso_gettimeofday")));
extern "C" vdso_time_t time(vdso_time_t *) __attribute__((weak, alias("__vdso_time")));
#endif
