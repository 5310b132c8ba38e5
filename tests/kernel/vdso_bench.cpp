/*
 * clock_gettime through the vDSO (the 64-bit image mapped with the kernel's
 * clock page) against the kernel's own read of the same clock: the cost a
 * process pays per call, without and with the kernel side.
 */
#include "vdso_ktest.h"
#include <varno/clocksource.h>
#include <varno/delay.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/mm.h>
#include <varno/timekeeping.h>
#include <asm/page.h>

namespace {

constexpr int ROUNDS = 20000;

/*
 * The clock source user mode can read (the time-stamp counter) takes over
 * about a second after start-up, once its calibration is refined; before
 * that every fine-clock call would be the system call, which has no entry
 * from kernel mode.
 */
bool wait_for_user_clock(void)
{
	for (int i = 0; i < 50 && READ_ONCE(vsyscall_gtod()->vclock_mode) == VCLOCK_NONE; i++)
		msleep(100);
	return READ_ONCE(vsyscall_gtod()->vclock_mode) != VCLOCK_NONE;
}

void bench_vdso(const struct kbench *b, int clock)
{
	if (clock != VDSO_CLOCK_REALTIME_COARSE && !wait_for_user_clock()) {
		printk(KERN_INFO "kbench: %s: skipped, no clock source readable in user mode\n", b->name);
		return;
	}
	ktest_vdso::Mapping m(pfn_to_page(__pa_symbol(&__vvar_page) >> PAGE_SHIFT), nullptr);
	auto cg = m.fn<ktest_vdso::clock_gettime_fn>("__vdso_clock_gettime");
	if (!m.ok() || !cg)
		return;
	struct ktest_vdso::vdso_timespec ts;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++)
		cg(clock, &ts);
	kbench_report(b, "ns", (kbench_clock_ns() - start) / ROUNDS);
}

void bench_vdso_realtime(const struct kbench *b) { bench_vdso(b, VDSO_CLOCK_REALTIME); }
void bench_vdso_monotonic(const struct kbench *b) { bench_vdso(b, VDSO_CLOCK_MONOTONIC); }
void bench_vdso_realtime_coarse(const struct kbench *b) { bench_vdso(b, VDSO_CLOCK_REALTIME_COARSE); }

/* The kernel's side of the system call: the clock read, without entry and exit. */
void bench_kernel_realtime(const struct kbench *b)
{
	struct timespec64 ts;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++)
		ktime_get_real_ts64(&ts);
	kbench_report(b, "ns", (kbench_clock_ns() - start) / ROUNDS);
}

} // namespace

KBENCH(vdso_clock_gettime_realtime, bench_vdso_realtime);
KBENCH(vdso_clock_gettime_monotonic, bench_vdso_monotonic);
KBENCH(vdso_clock_gettime_realtime_coarse, bench_vdso_realtime_coarse);
KBENCH(kernel_clock_realtime, bench_kernel_realtime);
