/*
 * Reading the paravirtual clock records a hypervisor keeps for each virtual
 * CPU (and the wall-clock record), shared by the KVM and Xen guest code.
 */
#include <varno/kernel.h>
#include <varno/export.h>
#include <varno/clocksource.h>
#include <varno/time64.h>
#include <varno/nmi.h>
#include <varno/rcutree.h>
#include <varno/sched/sysctl.h>
#include <asm/tsc.h>
#include <asm/pvclock.h>
#include <varno/atomic.h>

/* Record flags the guest may trust: only the stable bit can be enabled. */
static constinit u8 valid_flags;
/* The largest time an unstable read returned: no later read goes below it. */
static constinit u64 last_value;

extern "C" {

void pvclock_set_flags(u8 flags)
{
	valid_flags = flags;
}

unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *src)
{
	/* A record the host never filled has no multiplier: no frequency rather than a fault. */
	if (!src->tsc_to_system_mul)
		return 0;
	u64 pv_tsc_khz = (1000000ULL << 32) / src->tsc_to_system_mul;
	if (src->tsc_shift < 0)
		pv_tsc_khz <<= -src->tsc_shift;
	else
		pv_tsc_khz >>= src->tsc_shift;
	return (unsigned long)pv_tsc_khz;
}

/*
 * Time jumped while the host had the guest stopped: the lock-up detectors
 * must not take the gap for a hang.
 */
void pvclock_touch_watchdogs(void)
{
	touch_softlockup_watchdog_sync();
	clocksource_touch_watchdog();
	rcu_cpu_stall_reset();
	reset_hung_task_detector();
}

void pvclock_resume(void)
{
	AtomicRef(last_value).store(0, MemoryOrder::SeqCst);
}

u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src)
{
	unsigned version;
	u8 flags;

	do {
		version = pvclock_read_begin(src);
		flags = src->flags;
	} while (pvclock_read_retry(src, version));
	return flags & valid_flags;
}

u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src)
{
	unsigned version;
	u64 ret, last;
	u8 flags;

	do {
		version = pvclock_read_begin(src);
		ret = __pvclock_read_cycles(src, rdtsc_ordered());
		flags = src->flags;
	} while (pvclock_read_retry(src, version));

	if (unlikely(flags & PVCLOCK_GUEST_STOPPED)) {
		src->flags &= (u8)~PVCLOCK_GUEST_STOPPED;
		pvclock_touch_watchdogs();
	}

	if ((valid_flags & PVCLOCK_TSC_STABLE_BIT) && (flags & PVCLOCK_TSC_STABLE_BIT))
		return ret;

	/*
	 * The records of different CPUs may disagree slightly: never return a
	 * time below one any CPU already returned.
	 */
	last = AtomicRef(last_value).load(MemoryOrder::SeqCst);
	for (;;) {
		if (ret < last)
			return last;
		if (AtomicRef(last_value).compare_exchange(last, ret,
							   MemoryOrder::SeqCst, MemoryOrder::SeqCst))
			return ret;
	}
}

void pvclock_read_wallclock(struct pvclock_wall_clock *wall_clock, struct pvclock_vcpu_time_info *vcpu_time,
			    struct timespec64 *ts)
{
	u32 version, sec, nsec;

	do {
		version = READ_ONCE(wall_clock->version);
		__asm__ __volatile__("" ::: "memory");
		sec = READ_ONCE(wall_clock->sec);
		nsec = READ_ONCE(wall_clock->nsec);
		__asm__ __volatile__("" ::: "memory");
	} while ((READ_ONCE(wall_clock->version) & 1) || version != READ_ONCE(wall_clock->version));

	u64 ns = pvclock_clocksource_read(vcpu_time);
	ns += (u64)sec * 1000000000ULL + nsec;
	ts->tv_sec = (time64_t)(ns / 1000000000ULL);
	ts->tv_nsec = (long)(ns % 1000000000ULL);
}

} // extern "C"
