/*
 * The FIFO event-channel ABI against the simulated hypervisor, which offers
 * it from the start in this binary: priority queues per vCPU, masking while
 * linked, growth of the event array, resume, and a dead CPU's queues.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/cpuhotplug.h>
#include <varno/irq.h>
#include <varno/errno.h>
#include "host_unprefix.h"

using namespace xensim;

/* The hypervisor offers FIFO queues before the guest's first start-up. */
static const bool fifo_offered = (offer_fifo = true);

namespace {


std::vector<int> handled;	/* IRQs in the order their handlers ran */
uint32_t raise_during, raise_during_port;

irqreturn_t record(int irq, void *)
{
	handled.push_back(irq);
	if (raise_during_port && handled.size() == raise_during) {
		hv.raise(raise_during_port);
		raise_during_port = 0;
	}
	return IRQ_HANDLED;
}

class Fifo : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(fifo_offered);
		reset(false);
		handled.clear();
		raise_during = raise_during_port = 0;
		host_log_reset();
	}
	void TearDown() override
	{
		for (int irq : bound)
			unbind_from_irqhandler((unsigned int)irq, nullptr);
		EXPECT_TRUE(host_warnings().empty()) << host_warnings()[0];
	}
	/* A port the other domain opened to us, bound to an IRQ, at a priority. */
	int bind(uint32_t port, unsigned int priority = EVTCHN_FIFO_PRIORITY_DEFAULT)
	{
		while (hv.ports.size() <= port)
			hv.alloc_port(Port::INTERDOMAIN);
		hv.ports[port].kind = Port::INTERDOMAIN;
		int irq = bind_evtchn_to_irqhandler(port, record, 0, "fifo", nullptr);
		EXPECT_GE(irq, 0) << port;
		if (irq < 0)
			return irq;
		bound.push_back(irq);
		EXPECT_EQ(xen_set_irq_priority((unsigned int)irq, priority), 0);
		return irq;
	}
	std::vector<int> bound;
};

TEST_F(Fifo, ChosenWhenOfferedWithAControlBlockPerCpu)
{
	EXPECT_TRUE(hv.fifo_active);
	EXPECT_NE(hv.fifo_cb[0], nullptr);
	EXPECT_EQ(xen_evtchn_nr_channels(), 0u);
	int irq = bind(5);
	EXPECT_EQ(xen_evtchn_nr_channels(), 1024u);
	hv.raise(5);
	deliver(0);
	EXPECT_EQ(handled, (std::vector<int>{ irq }));
	/* Consumed: not linked any more, the next event links again. */
	hv.raise(5);
	deliver(0);
	EXPECT_EQ(handled.size(), 2u);
}

TEST_F(Fifo, HigherPriorityOvertakesBetweenEvents)
{
	int bulk[3] = { bind(10, 5), bind(11, 5), bind(12, 5) };
	int urgent = bind(13, 0);
	hv.raise(10);
	hv.raise(11);
	hv.raise(12);
	/* The queue-0 event arrives while the first queue-5 event is handled. */
	raise_during = 1;
	raise_during_port = 13;
	deliver(0);
	EXPECT_EQ(handled, (std::vector<int>{ bulk[0], urgent, bulk[1], bulk[2] }));
}

TEST_F(Fifo, MaskedWhileLinkedIsSkippedAndComesBackOnUnmask)
{
	int a = bind(20), b = bind(21);
	hv.raise(20);
	hv.raise(21);
	/* Masked after Xen linked it: unlinked and skipped, its IRQ not run. */
	struct irq_data *d = irq_get_irq_data((unsigned int)a);
	unsigned long flags = arch_local_irq_save();
	d->chip->irq_mask(d);
	arch_local_irq_restore(flags);
	deliver(0);
	EXPECT_EQ(handled, (std::vector<int>{ b }));
	/* Still pending: unmasking has Xen link it again. */
	flags = arch_local_irq_save();
	d->chip->irq_unmask(d);
	arch_local_irq_restore(flags);
	deliver(0);
	EXPECT_EQ(handled, (std::vector<int>{ b, a }));
}

TEST_F(Fifo, EventArrayGrowsPageByPage)
{
	bind(1024);
	EXPECT_EQ(hv.fifo_pages.size(), 2u);
	EXPECT_EQ(xen_evtchn_nr_channels(), 2048u);
	/* Fresh pages arrive with every port masked and nothing else set. */
	for (unsigned int i = 0; i < 1024; i++)
		if (i != 0)
			EXPECT_EQ(hv.fifo_pages[1][i], 1u << EVTCHN_FIFO_MASKED) << i;
	hv.raise(1024);
	deliver(0);
	EXPECT_EQ(handled.size(), 1u);

	/* Beyond the ABI's ports: refused by the range check before set-up. */
	EXPECT_EQ(bind_evtchn_to_irq(EVTCHN_FIFO_NR_CHANNELS), -ENOMEM);

	/* The hypervisor refuses a third page: the binding fails, two pages stay. */
	hv.expand_fail_at = 2;
	while (hv.ports.size() <= 3000)
		hv.alloc_port(Port::INTERDOMAIN);
	EXPECT_EQ(bind_evtchn_to_irq(3000), ENOSPC_SIM);
	EXPECT_EQ(xen_evtchn_nr_channels(), 2048u);
	EXPECT_EQ(host_log_texts().back(), "xen:events: unable to expand event array (-28)");
}

TEST_F(Fifo, ResumeStartsTheArrayAgainWithTheSamePages)
{
	bind(1500);
	ASSERT_EQ(hv.fifo_gfns.size(), 2u);
	std::vector<unsigned long> gfns = hv.fifo_gfns;
	for (int irq : bound)
		unbind_from_irqhandler((unsigned int)irq, nullptr);
	bound.clear();

	reset(false);	/* a fresh hypervisor: the guest resumes */
	EXPECT_NE(hv.fifo_cb[0], nullptr);
	EXPECT_EQ(xen_evtchn_nr_channels(), 0u);
	bind(1100);
	EXPECT_EQ(hv.fifo_gfns, gfns);
}

TEST_F(Fifo, DeadCpuDropsItsQueuedEvents)
{
	ASSERT_NE(cpuhp_prepare, nullptr);
	ASSERT_EQ(cpuhp_prepare(2), 0);
	ASSERT_NE(hv.fifo_cb[2], nullptr);
	int a = bind(30), b = bind(31), c = bind(32);
	(void)c;
	for (int irq : { a, b }) {
		struct irq_data *d = irq_get_irq_data((unsigned int)irq);
		unsigned long flags = arch_local_irq_save();
		ASSERT_EQ(d->chip->irq_set_affinity(d, cpumask_of(2), false), 0);
		arch_local_irq_restore(flags);
	}
	hv.ports[32].vcpu = 2;
	hv.raise(30);
	hv.raise(31);
	hv.raise(32);
	/* Masked: no warning for it. */
	struct irq_data *dc = irq_get_irq_data((unsigned int)c);
	unsigned long flags = arch_local_irq_save();
	dc->chip->irq_mask(dc);
	arch_local_irq_restore(flags);
	hv.fifo_link(32);
	cpuhp_dead(2);
	EXPECT_TRUE(handled.empty());
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{
		"xen:events: Dropping pending event for port 30",
		"xen:events: Dropping pending event for port 31" }));
}

TEST_F(Fifo, QueueHeadsFromTheHypervisorBeyondTheArrayAreDropped)
{
	int irq = bind(40);
	/* A hostile or broken hypervisor names ports the guest never donated words for. */
	hv.fifo_cb[0]->head[3] = 70000;
	hv.fifo_cb[0]->ready |= 1u << 3 | 1u << 20;
	shared->vcpu_info[0].evtchn_upcall_pending = 1;
	hv.raise(40);
	deliver(0);
	EXPECT_EQ(handled, (std::vector<int>{ irq }));
	/* A link word pointing out of range ends that queue too. */
	hv.raise(40);
	uint32_t *w = hv.fifo_word(40);
	*w = (*w & ~EVTCHN_FIFO_LINK_MASK) | 99999;
	deliver(0);
	EXPECT_EQ(handled.size(), 2u);
	hv.raise(40);
	deliver(0);
	EXPECT_EQ(handled.size(), 3u);
}

} // namespace
