/*
 * STAND-IN clock for the log's time prefix and the benchmarks until the
 * time-keeping subsystem lands: the time-stamp counter, calibrated once
 * against the 8254 timer's channel 2, scaled to nanoseconds since boot.
 * It provides sched_clock(); the scheduler clock (kernel/sched/clock.cpp)
 * builds local_clock() on it. The time-keeping work replaces this file.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/sched/clock.h>
#include <asm/io.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/delay.h>
#include <varno/jiffies.h>
#include <varno/delay.h>

static u64 tsc_base;
static u32 cyc2ns_mul; /* ns = cycles * mul >> 22 */

/* Count TSC cycles across a 10 ms one-shot of PIT channel 2. */
static u64 __init pit_calibrate_tsc_khz(void)
{
	constexpr u32 kPitHz = 1193182;
	constexpr u32 kMs = 10;
	constexpr u32 kLatch = kPitHz * kMs / 1000;

	outb((inb(0x61) & ~0x02) | 0x01, 0x61); /* gate on, speaker off */
	outb(0xb0, 0x43);                         /* channel 2, mode 0, binary */
	outb(kLatch & 0xff, 0x42);
	outb(kLatch >> 8, 0x42);
	u64 start = rdtsc();
	u64 loops = 0;
	while (!(inb(0x61) & 0x20)) {
		if (++loops > 100000000ULL)
			return 0;
	}
	u64 delta = rdtsc() - start;
	return delta / kMs;
}

extern "C" void __init tsc_standin_calibrate(void)
{
	u64 khz = pit_calibrate_tsc_khz();
	if (!khz)
		return;
	cyc2ns_mul = (u32)((1000000ULL << 22) / khz);
	tsc_base = rdtsc();
	/* STAND-IN for the delay calibration: busy-waits count counter cycles from here. */
	loops_per_jiffy = (unsigned long)(khz * 1000 / HZ);
	lpj_fine = loops_per_jiffy; /* what calibrate_delay() adopts instead of measuring */
	use_tsc_delay();
	/*
	 * STAND-IN: with no tick to feed the scheduler clock's filter, an
	 * unstable clock could never run more than one tick past its start;
	 * on the single processor we run, the calibrated counter is declared
	 * stable. The processor set-up code decides this once the tick exists.
	 */
	set_sched_clock_stable();
}

extern "C" u64 sched_clock(void)
{
	if (!cyc2ns_mul)
		return 0;
	u64 cycles = rdtsc() - tsc_base;
	return (u64)(((unsigned __int128)cycles * cyc2ns_mul) >> 22);
}
