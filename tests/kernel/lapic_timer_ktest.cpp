/*
 * The local APIC timer in the running kernel: calibrated at boot, it serves
 * this CPU's tick, so its interrupts arrive at about HZ a second while the
 * CPU is busy.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/irqdesc.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/i8259.h>
#include <asm/irq_vectors.h>
#include "x86time_ref.h"

namespace {

bool lapic_timer_in_use(void)
{
	return !disable_apic_timer && boot_cpu_has(X86_FEATURE_APIC);
}

void calibrated(struct ktest *t)
{
	if (!lapic_timer_in_use())
		KTEST_SKIP(t, "the local APIC timer is off");
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		KTEST_SKIP(t, "the TSC-deadline timer needs no calibration");
	/* Input-clock cycles per tick: at least a 1 MHz clock. */
	KTEST_EXPECT(t, lapic_timer_frequency >= 1000000 / HZ);
	/* The timer runs unmasked on its vector. */
	u32 lvtt = apic_read(APIC_LVTT);
	KTEST_EXPECT_EQ(t, lvtt & 0xff, LOCAL_TIMER_VECTOR);
	KTEST_EXPECT(t, !(lvtt & APIC_LVT_MASKED));
}

/*
 * While the CPU is busy the local timer interrupts at no more than HZ a
 * second, jiffies move with it, and the legacy timer interrupt (the HPET or
 * PIT, which had the tick before) stays quiet. A starved virtual CPU loses
 * timer interrupts, so only a small floor is asked of the count.
 */
void takes_the_tick(struct ktest *t)
{
	if (!lapic_timer_in_use())
		KTEST_SKIP(t, "the local APIC timer is off");
	if (irqs_disabled())
		KTEST_SKIP(t, "interrupts are off");
	unsigned int irq0 = nr_legacy_irqs() ? kstat_irqs(0) : 0;
	unsigned int before = this_cpu_read(irq_stat.apic_timer_irqs);
	unsigned long j0 = jiffies;
	struct x86time_ref ref = x86time_ref_start();
	mdelay(1000);
	u64 ms = x86time_ref_us(&ref) / 1000;
	unsigned int n = this_cpu_read(irq_stat.apic_timer_irqs) - before;
	unsigned long dj = jiffies - j0;
	u64 most = ms * HZ / 1000 * 2 + 10;

	KTEST_EXPECT(t, n >= 10);
	KTEST_EXPECT(t, n <= most);
	/* One jiffy per tick; a tick that catches up after a stall may add more. */
	KTEST_EXPECT(t, dj + 2 >= n);
	KTEST_EXPECT(t, dj <= most);
	if (nr_legacy_irqs())
		KTEST_EXPECT(t, kstat_irqs(0) - irq0 <= 2);
}

KTEST_SUITE(lapic_timer, KTEST_CASE(calibrated), KTEST_CASE(takes_the_tick));

} // namespace
