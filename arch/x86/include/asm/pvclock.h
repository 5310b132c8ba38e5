/*
 * Reading the hypervisor's time records. Every reader follows the version
 * protocol: the host makes the version odd while it writes, so a reader
 * retries until it saw the same even version before and after its reads.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <asm/pvclock-abi.h>

struct timespec64;

/* A per-CPU slot of the record array: the record padded to a cache line. */
struct pvclock_vsyscall_time_info {
	struct pvclock_vcpu_time_info pvti;
} __attribute__((aligned(64)));

#define PVTI_SIZE sizeof(struct pvclock_vsyscall_time_info)

#ifdef __cplusplus
extern "C" {
#endif
u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src);
u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src);
unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *src);
void pvclock_read_wallclock(struct pvclock_wall_clock *wall, struct pvclock_vcpu_time_info *vcpu,
			    struct timespec64 *ts);
void pvclock_set_flags(u8 flags);
void pvclock_resume(void);
void pvclock_touch_watchdogs(void);
struct pvclock_vsyscall_time_info *pvclock_pvti_cpu0_va(void);
#ifdef __cplusplus
}
#endif

/* The version to compare against at the end of a read (its low bit cleared). */
static __always_inline unsigned pvclock_read_begin(const struct pvclock_vcpu_time_info *src)
{
	unsigned version = READ_ONCE(src->version) & ~1u;
	__asm__ __volatile__("" ::: "memory"); /* read barrier on x86 */
	return version;
}

/* True when the fields just read may be torn and the read must be repeated. */
static __always_inline bool pvclock_read_retry(const struct pvclock_vcpu_time_info *src, unsigned version)
{
	__asm__ __volatile__("" ::: "memory");
	return unlikely(version != READ_ONCE(src->version));
}

/*
 * delta shifted by shift (left when positive), then multiplied by the 32.32
 * fixed-point mul_frac with a 128-bit intermediate product.
 */
static inline u64 pvclock_scale_delta(u64 delta, u32 mul_frac, int shift)
{
	if (shift < 0)
		delta >>= -shift;
	else
		delta <<= shift;
	return (u64)(((unsigned __int128)delta * mul_frac) >> 32);
}

/* Nanoseconds of system time at TSC value tsc by the record src. */
static __always_inline u64 __pvclock_read_cycles(const struct pvclock_vcpu_time_info *src, u64 tsc)
{
	u64 delta = tsc - src->tsc_timestamp;
	return src->system_time + pvclock_scale_delta(delta, src->tsc_to_system_mul, src->tsc_shift);
}
