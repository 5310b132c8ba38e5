/*
 * The HPET's channels as per-CPU clock event devices signalling by MSI, on
 * a machine whose local APIC timers stop in deep idle and whose HPET has
 * eight FSB-capable channels: channels 2..6 get interrupts of the HPET
 * domain, each online CPU owns one as its tick device, and its interrupts
 * arrive on that CPU.
 */
#include <varno/ktest.h>
#include <varno/clockchips.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/msi.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <varno/workqueue.h>
#include <asm/cpufeature.h>
#include <asm/apic.h>
#include <asm/irqdomain.h>
#include <asm/hpet.h>
#include <varno/sprintf.h>

static bool msi_channels_expected(void)
{
	return hpet_virt_address && !boot_cpu_has(X86_FEATURE_ARAT) &&
	       (hpet_readl(HPET_Tn_CFG(2)) & HPET_TN_FSB_CAP);
}

static void channels_get_msi_interrupts(struct ktest *t)
{
	if (!msi_channels_expected())
		KTEST_SKIP(t, "needs an HPET with FSB delivery and local timers that stop");

	KTEST_ASSERT(t, hpet_domain && hpet_devs);
	u32 id = hpet_readl(HPET_ID);
	unsigned int channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	KTEST_EXPECT_EQ(t, hpet_num_timers, channels);

	/* Legacy routing keeps 0 and 1; the last channel is never taken. */
	unsigned int want = channels - 3;
	if (want > num_possible_cpus())
		want = num_possible_cpus();
	unsigned int valid = 0;
	for (unsigned int i = 0; i < hpet_num_timers; i++) {
		struct hpet_dev *h = &hpet_devs[i];
		if (!(h->flags & HPET_DEV_VALID))
			continue;
		valid++;
		KTEST_EXPECT_EQ(t, h->num, i + 2);
		KTEST_EXPECT(t, h->flags & HPET_DEV_FSB_CAP);
		char name[10];
		snprintf(name, sizeof(name), "hpet%u", h->num);
		KTEST_EXPECT_STREQ(t, h->name, name);
		struct irq_data *d = irq_get_irq_data(h->irq);
		KTEST_ASSERT(t, d);
		KTEST_EXPECT(t, d->domain == hpet_domain);
		KTEST_EXPECT_EQ(t, d->hwirq, h->num);
		KTEST_EXPECT(t, d->chip == &hpet_msi_controller);
		KTEST_EXPECT(t, d->parent_data != nullptr);
	}
	KTEST_EXPECT_EQ(t, valid, want);
}

/* Keeps the CPU it runs on busy (an idle CPU stops its tick), with interrupts on. */
static long busy_for_a_while(void *)
{
	mdelay(100);
	return 0;
}

static void each_cpu_ticks_from_its_channel(struct ktest *t)
{
	if (!msi_channels_expected())
		KTEST_SKIP(t, "needs an HPET with FSB delivery and local timers that stop");

	int cpu;
	unsigned int owners = 0;
	for_each_online_cpu(cpu) {
		struct hpet_dev *h = per_cpu(cpu_hpet_dev, cpu);
		if (!h)
			continue;
		owners++;
		KTEST_EXPECT_EQ(t, h->cpu, cpu);
		KTEST_EXPECT(t, h->flags & HPET_DEV_USED);
		KTEST_EXPECT(t, cpumask_equal(h->evt.cpumask, cpumask_of(cpu)));
		KTEST_EXPECT_EQ(t, h->evt.rating, 110);
		KTEST_EXPECT(t, cpumask_equal(irq_get_affinity_mask(h->irq), cpumask_of(cpu)));

		/* The channel's message carries the line's vector and destination as the vector domain chose them. */
		struct irq_cfg *cfg = irq_cfg(h->irq);
		KTEST_ASSERT(t, cfg && cfg->vector);
		struct msi_msg msg;
		hpet_msi_read(h, &msg);
		KTEST_EXPECT_EQ(t, msg.address_lo & 0xfff00000u, 0xfee00000u);
		KTEST_EXPECT_EQ(t, (msg.address_lo >> 12) & 0xff, cfg->dest_apicid & 0xff);
		KTEST_EXPECT_EQ(t, msg.data & 0xff, cfg->vector);
		KTEST_EXPECT_EQ(t, msg.data & 0x4000, 0x4000);
		KTEST_EXPECT(t, hpet_readl(HPET_Tn_CFG(h->num)) & HPET_TN_FSB);

		/* It beats the local timer, so the tick runs on it; its interrupts land on its CPU. */
		struct tick_device *td = tick_get_device(cpu);
		KTEST_EXPECT(t, td->evtdev == &h->evt);
		unsigned int before[NR_CPUS];
		for (int c = 0; c < (int)nr_cpu_ids; c++)
			before[c] = kstat_irqs_cpu(h->irq, c);
		work_on_cpu(cpu, busy_for_a_while, nullptr);
		for (int c = 0; c < (int)nr_cpu_ids; c++) {
			unsigned int n = kstat_irqs_cpu(h->irq, c) - before[c];
			if (c == cpu && n == 0)
				ktest_fail(t, __FILE__, __LINE__, "cpu%d: %s irq %u did not fire", cpu, h->name, h->irq);
			if (c != cpu && n != 0)
				ktest_fail(t, __FILE__, __LINE__, "%s irq %u fired %u times on cpu%d, not cpu%d", h->name,
					   h->irq, n, c, cpu);
		}
	}
	unsigned int want = num_online_cpus();
	unsigned int usable = hpet_num_timers - 3;
	KTEST_EXPECT_EQ(t, owners, want < usable ? want : usable);
}

/* A dead CPU's channel goes back to the pool; the CPU coming online takes one again. */
static void dead_cpu_frees_its_channel(struct ktest *t)
{
	if (!msi_channels_expected())
		KTEST_SKIP(t, "needs an HPET with FSB delivery and local timers that stop");
	unsigned int cpu = nr_cpu_ids - 1;
	if (!cpu || !cpu_online(cpu))
		KTEST_SKIP(t, "needs a second CPU");

	struct hpet_dev *h = per_cpu(cpu_hpet_dev, cpu);
	KTEST_ASSERT(t, h);
	const unsigned int irq = h->irq;

	KTEST_ASSERT(t, cpu_down(cpu) == 0);
	KTEST_EXPECT(t, !per_cpu(cpu_hpet_dev, cpu));
	KTEST_EXPECT(t, !(h->flags & HPET_DEV_USED));
	KTEST_EXPECT(t, h->flags & HPET_DEV_VALID);
	KTEST_EXPECT(t, !irq_has_action(irq));

	KTEST_ASSERT(t, cpu_up(cpu) == 0);
	struct hpet_dev *again = per_cpu(cpu_hpet_dev, cpu);
	KTEST_ASSERT(t, again);
	KTEST_EXPECT(t, again->flags & HPET_DEV_USED);
	KTEST_EXPECT_EQ(t, again->cpu, (int)cpu);
	KTEST_EXPECT(t, irq_has_action(again->irq));
	KTEST_EXPECT(t, tick_get_device((int)cpu)->evtdev == &again->evt);

	/* It ticks there again. */
	unsigned int before = kstat_irqs_cpu(again->irq, (int)cpu);
	work_on_cpu((int)cpu, busy_for_a_while, nullptr);
	KTEST_EXPECT(t, kstat_irqs_cpu(again->irq, (int)cpu) > before);
}

KTEST_SUITE(hpet_msi, KTEST_CASE(channels_get_msi_interrupts), KTEST_CASE(each_cpu_ticks_from_its_channel),
	    KTEST_CASE(dead_cpu_frees_its_channel));
