/*
 * When a CPU starts, check against the CPU that starts it that their TSCs do
 * not run backwards against each other: both read the TSC in turn under one
 * lock for a few milliseconds, and any reading below the previous one (from
 * either CPU) is a warp. A warp makes the TSC unfit as a clock.
 */
#define pr_fmt(fmt) fmt

#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/atomic.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/spinlock.h>
#include <asm/processor.h>
#include <asm/tsc.h>

extern "C" void touch_nmi_watchdog(void);

static constinit arch_spinlock_t sync_lock = __ARCH_SPIN_LOCK_UNLOCKED;
static constinit u64 last_tsc;
static constinit u64 max_warp;
static constinit int nr_warps;
/* A two-party barrier between the source and the target CPU. */
static constinit atomic_t start_count;
static constinit atomic_t stop_count;

/* Both CPUs run this at once for timeout milliseconds. */
static void check_tsc_warp(unsigned int timeout)
{
	u64 start, now, prev, end;

	start = rdtsc_ordered();
	end = start + (u64)tsc_khz * timeout;
	now = start;

	for (unsigned long i = 0;; i++) {
		arch_spin_lock(&sync_lock);
		prev = last_tsc;
		now = rdtsc_ordered();
		last_tsc = now;
		arch_spin_unlock(&sync_lock);

		/* Checking the end every eighth round keeps the lock hand-over fast. */
		if (unlikely(!(i & 7))) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
			touch_nmi_watchdog();
		}
		if (unlikely(prev > now)) {
			arch_spin_lock(&sync_lock);
			if (prev - now > max_warp)
				max_warp = prev - now;
			nr_warps++;
			arch_spin_unlock(&sync_lock);
		}
	}
	WARN(!(now - start), "Warning: zero tsc calibration delta: %lld [max: %lld]\n", (long long)(now - start),
	     (long long)(end - start));
}

/* Siblings of one core share the TSC: a short check does. */
static unsigned int loop_timeout(int cpu)
{
	return cpumask_weight(topology_core_cpumask((unsigned int)cpu)) > 1 ? 2 : 20;
}

extern "C" void check_tsc_sync_source(int cpu)
{
	const int cpus = 2;

	if (unsynchronized_tsc())
		return;
	if (tsc_clocksource_reliable) {
		if ((unsigned int)cpu == nr_cpu_ids - 1 || system_state != SYSTEM_BOOTING)
			pr_info("Skipped synchronization checks as TSC is reliable.\n");
		return;
	}

	atomic_set(&stop_count, 0);
	while (atomic_read(&start_count) != cpus - 1)
		cpu_relax();
	atomic_inc(&start_count);

	check_tsc_warp(loop_timeout(cpu));

	while (atomic_read(&stop_count) != cpus - 1)
		cpu_relax();

	if (nr_warps) {
		pr_warn("TSC synchronization [CPU#%d -> CPU#%d]:\n", (int)smp_processor_id(), cpu);
		pr_warn("Measured %lld cycles TSC warp between CPUs, turning off TSC clock.\n", (long long)max_warp);
		mark_tsc_unstable("check_tsc_sync_source failed");
	} else {
		pr_debug("TSC synchronization [CPU#%d -> CPU#%d]: passed\n", (int)smp_processor_id(), cpu);
	}

	/* Ready for the next CPU. */
	atomic_set(&start_count, 0);
	nr_warps = 0;
	max_warp = 0;
	last_tsc = 0;
	atomic_inc(&stop_count);
}

extern "C" void check_tsc_sync_target(void)
{
	const int cpus = 2;

	if (unsynchronized_tsc() || tsc_clocksource_reliable)
		return;

	atomic_inc(&start_count);
	while (atomic_read(&start_count) != cpus)
		cpu_relax();

	check_tsc_warp(loop_timeout((int)smp_processor_id()));

	atomic_inc(&stop_count);
	while (atomic_read(&stop_count) != cpus)
		cpu_relax();
}
