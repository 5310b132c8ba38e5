/*
 * The HPET in the running kernel: its main counter counts at the rate its
 * period register gives, and channel 0 is the legacy clock event device.
 */
#include <varno/ktest.h>
#include <varno/clockchips.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/acpi_pmtmr.h>
#include <asm/hpet.h>
#include <asm/time.h>

namespace {

void enabled(struct ktest *t)
{
	if (!is_hpet_enabled())
		KTEST_SKIP(t, "no HPET in legacy routing");
	KTEST_EXPECT(t, hpet_address != 0);
	u32 period = hpet_readl(HPET_PERIOD);
	KTEST_EXPECT(t, period >= HPET_MIN_PERIOD && period <= HPET_MAX_PERIOD);
	KTEST_EXPECT_EQ(t, hpet_freq, FSEC_PER_SEC / period);
	u32 cfg = hpet_readl(HPET_CFG);
	KTEST_EXPECT(t, cfg & HPET_CFG_ENABLE);
	KTEST_EXPECT(t, cfg & HPET_CFG_LEGACY);
	KTEST_EXPECT_STREQ(t, hpet_clockevent.name, "hpet");
	KTEST_EXPECT(t, hpet_clockevent.mult != 0);
}

/* The counter keeps the PM timer's pace at the rate its period gives (three tries). */
void counter_rate(struct ktest *t)
{
	if (!is_hpet_enabled())
		KTEST_SKIP(t, "no HPET in legacy routing");
	if (!pmtmr_ioport)
		KTEST_SKIP(t, "no PM timer to compare with");
	bool ok = false;
	for (int attempt = 0; attempt < 3 && !ok; attempt++) {
		unsigned long flags;
		local_irq_save(flags);
		u32 p0 = acpi_pm_read_verified();
		u32 h0 = hpet_readl(HPET_COUNTER);
		mdelay(10);
		u32 h1 = hpet_readl(HPET_COUNTER);
		u32 p1 = acpi_pm_read_verified();
		local_irq_restore(flags);
		u64 counted = (u32)(h1 - h0);
		u64 expect = (u64)((p1 - p0) & ACPI_PM_MASK) * hpet_freq / PMTMR_TICKS_PER_SEC;
		ok = counted * 10 >= expect * 9 && counted <= expect + hpet_freq / 100000;
	}
	KTEST_EXPECT(t, ok);
}

/*
 * An event closer than 128 counts is reported missed; one a second ahead is
 * set (the emulated counter runs on while a busy host holds the processor,
 * so the distant event is a long way off). Only tried while the channel is
 * stopped, so the comparator write cannot fire an interrupt.
 */
void next_event_too_close(struct ktest *t)
{
	if (!is_hpet_enabled())
		KTEST_SKIP(t, "no HPET in legacy routing");
	if (!clockevent_state_shutdown(&hpet_clockevent) && !clockevent_state_detached(&hpet_clockevent))
		KTEST_SKIP(t, "the legacy channel is in use");
	if (hpet_readl(HPET_T0_CFG) & HPET_TN_ENABLE)
		KTEST_SKIP(t, "channel 0 interrupts are enabled");
	unsigned long flags;
	local_irq_save(flags);
	int close = hpet_clockevent.set_next_event(100, &hpet_clockevent);
	int far = hpet_clockevent.set_next_event(hpet_freq, &hpet_clockevent);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, close, -ETIME);
	KTEST_EXPECT_EQ(t, far, 0);
}

KTEST_SUITE(hpet, KTEST_CASE(enabled), KTEST_CASE(counter_rate), KTEST_CASE(next_event_too_close));

} // namespace
