/*
 * The PC's clock hardware in the running kernel: the legacy timer interrupt
 * and the device it drives, the ACPI PM timer counting at its rate, and the
 * CMOS clock as the persistent clock.
 */
#include <varno/ktest.h>
#include <varno/acpi_pmtmr.h>
#include <varno/clockchips.h>
#include <varno/delay.h>
#include <varno/i8253.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/mc146818rtc.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time64.h>
#include <asm/hpet.h>
#include <asm/i8259.h>
#include <asm/processor.h>
#include <asm/time.h>

namespace {

/* Interrupt 0 runs "timer" in hard-interrupt context and drives the global device. */
void timer_irq0(struct ktest *t)
{
	if (!nr_legacy_irqs())
		KTEST_SKIP(t, "no legacy interrupts");
	struct irq_desc *desc = irq_to_desc(0);
	KTEST_ASSERT(t, desc && desc->action);
	KTEST_EXPECT_STREQ(t, desc->action->name, "timer");
	KTEST_EXPECT_EQ(t, desc->action->flags & 0x15a00u, 0x15a00u);
	KTEST_EXPECT(t, desc->action->handler == timer_interrupt);
	KTEST_ASSERT(t, global_clock_event);
	/* The HPET's channel 0 when it has legacy routing, else the PIT. */
	if (is_hpet_enabled())
		KTEST_EXPECT(t, global_clock_event == &hpet_clockevent);
	else
		KTEST_EXPECT(t, global_clock_event == &i8253_clockevent);
	KTEST_EXPECT(t, global_clock_event->event_handler != nullptr);
}

/* The device behind interrupt 0 really interrupts. */
void timer_irq0_counts(struct ktest *t)
{
	if (!nr_legacy_irqs() || !irq_has_action(0))
		KTEST_SKIP(t, "no legacy timer interrupt");
	if (irqs_disabled())
		KTEST_SKIP(t, "interrupts are off");
	if (!clockevent_state_periodic(global_clock_event))
		KTEST_SKIP(t, "the global device is not ticking periodically");
	unsigned int before = kstat_irqs(0);
	mdelay(100); /* 25 ticks */
	unsigned int n = kstat_irqs(0) - before;
	KTEST_EXPECT(t, n >= 5);
	KTEST_EXPECT(t, n <= 100);
}

/*
 * The PM timer and the HPET are fed by one clock: across a short busy wait
 * their counts keep the ratio of their rates. (The TSC is no judge: its own
 * calibration may be off on a loaded host.) A host that stalls the virtual
 * CPU between two reads spoils one try, so three are allowed.
 */
void pm_timer_rate(struct ktest *t)
{
	if (!pmtmr_ioport)
		KTEST_SKIP(t, "no PM timer");
	if (!is_hpet_enabled())
		KTEST_SKIP(t, "no HPET to compare with");
	bool ok = false;
	for (int attempt = 0; attempt < 3 && !ok; attempt++) {
		unsigned long flags;

		local_irq_save(flags);
		u32 h0 = hpet_readl(HPET_COUNTER);
		u32 p0 = acpi_pm_read_verified();
		mdelay(10);
		u32 p1 = acpi_pm_read_verified();
		u32 h1 = hpet_readl(HPET_COUNTER);
		local_irq_restore(flags);

		u64 pm = (p1 - p0) & ACPI_PM_MASK;
		u64 expect = (u64)(u32)(h1 - h0) * PMTMR_TICKS_PER_SEC / hpet_freq;
		ok = pm * 10 >= expect * 9 && pm <= expect + 100;
	}
	KTEST_EXPECT(t, ok);
}

/*
 * Waits ms by a device counter, which a mis-calibrated TSC cannot shorten.
 * It sleeps between reads: spinning on the counter for a second costs
 * minutes of host time when guest time follows executed instructions.
 */
bool wait_by_counter(unsigned int ms)
{
	if (is_hpet_enabled()) {
		u32 start = hpet_readl(HPET_COUNTER);
		u64 need = (u64)hpet_freq * ms / 1000;
		while ((u64)(u32)(hpet_readl(HPET_COUNTER) - start) < need)
			msleep(10);
		return true;
	}
	if (pmtmr_ioport) {
		u64 need = (u64)PMTMR_TICKS_PER_SEC * ms / 1000, done = 0;
		u32 last = acpi_pm_read_verified();
		while (done < need) {
			msleep(10);
			u32 now = acpi_pm_read_verified();
			done += (now - last) & ACPI_PM_MASK;
			last = now;
		}
		return true;
	}
	return false;
}

/* The CMOS clock gives a plausible date and moves with time. */
void cmos_persistent_clock(struct ktest *t)
{
	struct timespec64 a, b;

	read_persistent_clock64(&a);
	KTEST_EXPECT_EQ(t, a.tv_nsec, 0);
	/* 2020-01-01 .. 2100-01-01 */
	KTEST_EXPECT(t, a.tv_sec >= 1577836800LL);
	KTEST_EXPECT(t, a.tv_sec < 4102444800LL);
	if (!wait_by_counter(1100))
		KTEST_SKIP(t, "no device counter to wait by");
	read_persistent_clock64(&b);
	/* Whole seconds: 1.1 s cover one or two second ticks; a stalled host may add one. */
	KTEST_EXPECT(t, b.tv_sec - a.tv_sec >= 1);
	KTEST_EXPECT(t, b.tv_sec - a.tv_sec <= 3);
}

/* The CMOS registers read back through the accessors as valid BCD. */
void cmos_registers(struct ktest *t)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	u8 b = rtc_cmos_read(RTC_CONTROL);
	u8 mon = rtc_cmos_read(RTC_MONTH);
	u8 day = rtc_cmos_read(RTC_DAY_OF_MONTH);
	spin_unlock_irqrestore(&rtc_lock, flags);
	KTEST_EXPECT(t, !(b & RTC_DM_BINARY));
	KTEST_EXPECT(t, (mon & 0xf) <= 9 && mon >= 0x01 && mon <= 0x12);
	KTEST_EXPECT(t, (day & 0xf) <= 9 && day >= 0x01 && day <= 0x31);
}

KTEST_SUITE(x86time, KTEST_CASE(timer_irq0), KTEST_CASE(timer_irq0_counts),
	    KTEST_CASE(pm_timer_rate), KTEST_CASE(cmos_persistent_clock), KTEST_CASE(cmos_registers));

} // namespace
