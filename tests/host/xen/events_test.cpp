/*
 * Event channels bound to IRQs and delivered through the upcall on each of
 * four simulated vCPUs, against the simulated hypervisor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"
#include "common/slab_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/irq.h>
#include <varno/errno.h>
#include <varno/cpumask.h>
#include <varno/msi.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

std::vector<std::pair<int, int>> handled;	/* (irq, vCPU) */
int depth, max_depth;
uint32_t nested_raise;

/* The generic layer calls the chip with interrupts off. */
int set_affinity(struct irq_data *d, unsigned int cpu)
{
	unsigned long flags = arch_local_irq_save();
	int rc = d->chip->irq_set_affinity(d, cpumask_of(cpu), false);
	arch_local_irq_restore(flags);
	return rc;
}

irqreturn_t record(int irq, void *)
{
	depth++;
	max_depth = std::max(max_depth, depth);
	handled.push_back({ irq, host_cpu });
	if (nested_raise) {
		/* The hypervisor interrupts the handler with another event. */
		uint32_t p = nested_raise;
		nested_raise = 0;
		hv.raise(p);
		xen_hvm_evtchn_do_upcall();
	}
	depth--;
	return IRQ_HANDLED;
}

class Events : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset(false);
		handled.clear();
		depth = max_depth = 0;
		nested_raise = 0;
		host_log_reset();
	}
	void TearDown() override
	{
		for (int irq : bound)
			unbind_from_irqhandler((unsigned int)irq, nullptr);
		EXPECT_TRUE(host_warnings().empty()) << host_warnings()[0];
	}
	int bind_port(uint32_t port)
	{
		int irq = bind_evtchn_to_irqhandler(port, record, 0, "test", nullptr);
		if (irq >= 0)
			bound.push_back(irq);
		return irq;
	}
	/* Ports the "other domain" opened to us, up to and including n. */
	void open_ports(uint32_t n)
	{
		while (hv.ports.size() <= n)
			hv.alloc_port(Port::INTERDOMAIN);
	}
	std::vector<int> bound;
};

TEST_F(Events, InterdomainEventReachesItsHandlerOnce)
{
	int irq = bind_interdomain_evtchn_to_irqhandler(BACKEND_DOMID, 9, record, 0, "vif", nullptr);
	ASSERT_GE(irq, 0);
	bound.push_back(irq);
	uint32_t port = evtchn_from_irq((unsigned int)irq);
	ASSERT_NE(port, 0u);
	EXPECT_EQ(hv.ports[port].remote_port, 9u);
	EXPECT_EQ(irq_from_evtchn(port), irq);

	hv.raise(port);
	deliver(0);
	ASSERT_EQ(handled.size(), 1u);
	EXPECT_EQ(handled[0].first, irq);
	/* Acknowledged: a second upcall finds nothing. */
	deliver(0);
	EXPECT_EQ(handled.size(), 1u);
	EXPECT_FALSE(xen_test_irq_pending(irq));
}

TEST_F(Events, BindingIsIdempotentAndRangeChecked)
{
	open_ports(3);
	int irq = bind_port(3);
	ASSERT_GE(irq, 0);
	EXPECT_EQ(bind_evtchn_to_irq(3), irq);

	/* Ports from outside the 4096 of the 2-level ABI are refused, and nothing changes. */
	EXPECT_EQ(bind_evtchn_to_irq(4096), -ENOMEM);
	EXPECT_EQ(bind_evtchn_to_irq(0xffffffffu), -ENOMEM);
	/* Port 0 is never a port. */
	EXPECT_EQ(bind_evtchn_to_irq(0), -EINVAL);
	EXPECT_EQ(irq_from_evtchn(0), -1);
	EXPECT_EQ(irq_from_evtchn(4096), -1);
	EXPECT_EQ(irq_from_evtchn(0x7fffffffu), -1);
	EXPECT_EQ(evtchn_get(5000), -EINVAL);
	EXPECT_EQ(evtchn_get(2), -ENOENT);
	EXPECT_EQ(cpu_from_evtchn(4097), 0u);
}

TEST_F(Events, VirqsAndIpisLandOnTheirOwnVcpu)
{
	int timer[NR_VCPUS], ipi[NR_VCPUS];
	for (int cpu = 0; cpu < NR_VCPUS; cpu++) {
		timer[cpu] = bind_virq_to_irqhandler(VIRQ_TIMER, cpu, record, IRQ_REQ_PERCPU, "timer", nullptr);
		ipi[cpu] = bind_ipi_to_irqhandler(XEN_CALL_FUNCTION_VECTOR, cpu, record, 0, "callfunc", nullptr);
		ASSERT_GE(timer[cpu], 0);
		ASSERT_GE(ipi[cpu], 0);
		bound.push_back(timer[cpu]);
		bound.push_back(ipi[cpu]);
		EXPECT_EQ(irq_from_virq(cpu, VIRQ_TIMER), timer[cpu]);
		EXPECT_EQ(bind_virq_to_irq(VIRQ_TIMER, cpu, true), timer[cpu]);
	}

	for (int cpu = NR_VCPUS - 1; cpu >= 0; cpu--) {
		handled.clear();
		hv.raise(evtchn_from_irq((unsigned int)timer[cpu]));
		xen_send_IPI_one(cpu, XEN_CALL_FUNCTION_VECTOR);
		for (int c = 0; c < NR_VCPUS; c++)
			deliver(c);
		/* The timer first, then the IPI, both on the vCPU they were bound to. */
		ASSERT_EQ(handled.size(), 2u) << "vCPU " << cpu;
		EXPECT_EQ(handled[0], std::make_pair(timer[cpu], cpu));
		EXPECT_EQ(handled[1], std::make_pair(ipi[cpu], cpu));
	}
}

/*
 * A VIRQ an earlier kernel of this domain bound and left open is refused by
 * the hypervisor as bound already: its port is found by asking for each
 * port's binding, and only the same VIRQ on the same vCPU will do.
 */
TEST_F(Events, VirqBoundByAnEarlierKernelIsFoundAndTakenOver)
{
	auto left_open = [](unsigned int virq, unsigned int vcpu) {
		uint32_t p = hv.alloc_port(Port::VIRQ);
		hv.ports[p].virq = virq;
		hv.ports[p].vcpu = vcpu;
		return p;
	};
	open_ports(3);
	left_open(VIRQ_DEBUG, 1);
	left_open(VIRQ_CONSOLE, 2);
	const uint32_t port = left_open(VIRQ_DEBUG, 2);
	const size_t nports = hv.ports.size();

	int irq = bind_virq_to_irqhandler(VIRQ_DEBUG, 2, record, IRQ_REQ_PERCPU, "debug", nullptr);
	ASSERT_GE(irq, 0);
	bound.push_back(irq);
	EXPECT_GT(hv.status_queries, 0u);
	EXPECT_EQ(evtchn_from_irq((unsigned int)irq), port);
	EXPECT_EQ(irq_from_evtchn(port), irq);
	EXPECT_EQ(irq_from_virq(2, VIRQ_DEBUG), irq);
	EXPECT_EQ(hv.ports.size(), nports);	/* no new port */
	hv.raise(port);
	for (int c = 0; c < NR_VCPUS; c++)
		deliver(c);
	ASSERT_EQ(handled.size(), 1u);
	EXPECT_EQ(handled[0], std::make_pair(irq, 2));

	/* Refused as bound, but no port of ours is that binding: an error, and nothing stays bound. */
	hv.fail_evtchn[EVTCHNOP_bind_virq] = -EEXIST;
	EXPECT_EQ(bind_virq_to_irq(VIRQ_CONSOLE, 3, true), -ENOENT);
	EXPECT_EQ(irq_from_virq(3, VIRQ_CONSOLE), -1);
	hv.fail_evtchn.clear();
}

/*
 * Two binders of the same VIRQ on the same vCPU at once: the second waits
 * for the first and gets its IRQ, rather than a second IRQ on the same
 * port (which the hypervisor's "bound already" answer would lead it to).
 */
TEST_F(Events, ConcurrentVirqBindersShareOneIrq)
{
	std::atomic<int> second_irq{ -2 };
	std::atomic<bool> started{ false };
	std::thread second;
	hv.on_evtchn_op = [&](int cmd) {
		if (cmd != EVTCHNOP_bind_virq || started.exchange(true))
			return;
		second = std::thread([&] { second_irq = bind_virq_to_irq(VIRQ_DEBUG, 1, true); });
		/* Long enough for the second binder to reach the binding lock. */
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	};
	int irq = bind_virq_to_irqhandler(VIRQ_DEBUG, 1, record, IRQ_REQ_PERCPU, "debug", nullptr);
	ASSERT_GE(irq, 0);
	bound.push_back(irq);
	ASSERT_TRUE(second.joinable());
	second.join();
	hv.on_evtchn_op = nullptr;

	EXPECT_EQ(second_irq.load(), irq);
	EXPECT_EQ(irq_from_virq(1, VIRQ_DEBUG), irq);
	const uint32_t port = evtchn_from_irq((unsigned int)irq);
	EXPECT_EQ(irq_from_evtchn(port), irq);
	hv.raise(port);
	deliver(1);
	ASSERT_EQ(handled.size(), 1u);
	EXPECT_EQ(handled[0], std::make_pair(irq, 1));
}

/*
 * An MSI group whose descriptor the interrupt layer refuses gives back all
 * of its IRQs and no other: the IRQ bound right after the group keeps its
 * port and handler.
 */
TEST_F(Events, RefusedMsiGroupUnbindsItsOwnIrqsOnly)
{
	constexpr int NVEC = 3;
	auto used = [](unsigned int irq) { return irq_get_irq_data(irq) != nullptr; };
	/* The first free run of NVEC IRQs, as the allocator finds it. */
	unsigned int start = 16;
	for (;; start++) {
		ASSERT_LT(start + NVEC, 256u);
		bool free = true;
		for (unsigned int i = 0; i < NVEC; i++)
			free = free && !used(start + i);
		if (free)
			break;
	}
	/* Bind ports until the run and the IRQ after it are ours, then free the run again. */
	std::vector<int> filler;
	uint32_t next_port = (uint32_t)hv.ports.size();
	while (!used(start + NVEC)) {
		open_ports(next_port);
		int irq = bind_port(next_port++);
		ASSERT_GE(irq, 0);
		if ((unsigned int)irq >= start && (unsigned int)irq < start + NVEC)
			filler.push_back(irq);
	}
	const unsigned int after = start + NVEC;
	ASSERT_NE(evtchn_from_irq(after), 0u) << "the IRQ after the run is a bound event channel";
	for (int irq : filler) {
		unbind_from_irqhandler((unsigned int)irq, nullptr);
		bound.erase(std::find(bound.begin(), bound.end(), irq));
	}
	const evtchn_port_t after_port = evtchn_from_irq(after);

	struct msi_desc desc = {};
	hv.msi_desc_refused = true;
	EXPECT_EQ(xen_bind_pirq_msi_to_irq(nullptr, &desc, 40, NVEC, "msi", DOMID_SELF), -EINVAL);
	hv.msi_desc_refused = false;
	for (unsigned int i = 0; i < NVEC; i++)
		EXPECT_FALSE(used(start + i)) << start + i;
	EXPECT_EQ(xen_irq_from_pirq(40), -1);
	ASSERT_TRUE(used(after));
	EXPECT_EQ(evtchn_from_irq(after), after_port);
	EXPECT_EQ(irq_from_evtchn(after_port), (int)after);
	hv.raise(after_port);
	deliver(0);
	ASSERT_EQ(handled.size(), 1u);
	EXPECT_EQ(handled[0].first, (int)after);
}

/*
 * Start-up of a PV guest that cannot get the page for the PIRQ EOI bitmap
 * offers Xen no frame (it would write the bits into it) and carries on.
 * Run apart: start-up happens once per process.
 */
TEST_F(Events, StartUpWithoutAnEoiBitmapPageOffersXenNothing)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			mmu.physdev.clear();
			{
				/* The port table comes first; the bitmap page is the allocation after it. */
				SlabHostFailAfter fail(1);
				xen_init_IRQ();
			}
			bool offered = false;
			for (const auto &c : mmu.physdev)
				offered |= c.first == PHYSDEVOP_pirq_eoi_gmfn_v2;
			_exit(slab_host_failed_allocations() > 0 && !offered ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

TEST_F(Events, AffinityMovesDeliveryToAnotherVcpu)
{
	open_ports(4);
	int irq = bind_port(4);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	EXPECT_EQ(set_affinity(d, 2), 0);
	EXPECT_EQ(cpu_from_irq((unsigned int)irq), 2u);
	EXPECT_EQ(hv.ports[4].vcpu, 2u);

	hv.raise(4);
	deliver(0);
	EXPECT_TRUE(handled.empty());
	deliver(2);
	ASSERT_EQ(handled.size(), 1u);
	EXPECT_EQ(handled[0].second, 2);
}

/*
 * A port closed while routed to another vCPU is no longer that vCPU's: bound
 * again under the same number, its events run once, on vCPU 0 only, even
 * when vCPU 2 scans the word for a port of its own. The port closes by an
 * unbind or by a PIRQ's shut-down.
 */
TEST_F(Events, ClosedPortLeavesTheVcpuItWasRoutedTo)
{
	auto with_irqs_off = [](const std::function<void()> &fn) {
		unsigned long flags = arch_local_irq_save();
		fn();
		arch_local_irq_restore(flags);
	};
	struct Case {
		const char *how;
		/* Binds an IRQ with a port routed to vCPU 2, closes the port; gives the port. */
		std::function<evtchn_port_t()> bind_and_close;
	};
	const Case cases[] = {
		{ "unbind", [this] {
			  open_ports(20);
			  int irq = bind_port(20);
			  EXPECT_GE(irq, 0);
			  EXPECT_EQ(set_affinity(irq_get_irq_data((unsigned int)irq), 2), 0);
			  unbind_from_irqhandler((unsigned int)irq, nullptr);
			  bound.clear();
			  return (evtchn_port_t)20;
		  } },
		{ "PIRQ shut-down", [&with_irqs_off] {
			  int irq = xen_bind_pirq_gsi_to_irq(30, 30, 0, "pirq");
			  EXPECT_GE(irq, 0);
			  struct irq_data *d = irq_get_irq_data((unsigned int)irq);
			  with_irqs_off([&] { d->chip->irq_startup(d); });
			  evtchn_port_t port = evtchn_from_irq((unsigned int)irq);
			  EXPECT_NE(port, 0u);
			  EXPECT_EQ(set_affinity(d, 2), 0);
			  with_irqs_off([&] { d->chip->irq_shutdown(d); });
			  EXPECT_EQ(xen_destroy_irq(irq), -ENOENT);
			  return port;
		  } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.how);
		handled.clear();
		const evtchn_port_t port = c.bind_and_close();
		ASSERT_NE(port, 0u);
		ASSERT_EQ(hv.ports[port].kind, Port::FREE);
		/* Another free port in the same word, for vCPU 2. */
		evtchn_port_t other = port ^ 1;
		if (other == 0)
			other = port ^ 2;
		open_ports(other);
		ASSERT_EQ(irq_from_evtchn(other), -1);
		hv.ports[other].kind = Port::INTERDOMAIN;

		hv.ports[port].kind = Port::INTERDOMAIN;	/* the number is given out anew, on vCPU 0 */
		int again = bind_port(port);
		int mine = bind_port(other);
		ASSERT_GE(again, 0);
		ASSERT_GE(mine, 0);
		EXPECT_EQ(set_affinity(irq_get_irq_data((unsigned int)mine), 2), 0);
		hv.raise(port);
		hv.raise(other);
		deliver(2);
		deliver(0);
		ASSERT_EQ(handled.size(), 2u);
		EXPECT_EQ(handled[0], std::make_pair(mine, 2));
		EXPECT_EQ(handled[1], std::make_pair(again, 0));
		for (int irq : bound)
			unbind_from_irqhandler((unsigned int)irq, nullptr);
		bound.clear();
	}
}

/*
 * A hypervisor that answers a VIRQ binding with a port beyond the 4096 of
 * the 2-level ABI: the binding fails, the port is closed again and the VIRQ
 * stays unbound on that vCPU, while the same VIRQ of another vCPU keeps its
 * IRQ.
 */
TEST_F(Events, VirqPortBeyondTheAbiIsRefusedAndClosed)
{
	int on0 = bind_virq_to_irqhandler(VIRQ_CONSOLE, 0, record, 0, "console", nullptr);
	ASSERT_GE(on0, 0);
	bound.push_back(on0);
	open_ports(4095);
	for (size_t p = 1; p < hv.ports.size(); p++)
		if (hv.ports[p].kind == Port::FREE)
			hv.ports[p].kind = Port::UNBOUND;
	const uint32_t beyond = (uint32_t)hv.ports.size();
	EXPECT_EQ(bind_virq_to_irq(VIRQ_CONSOLE, 1, false), -EINVAL);
	ASSERT_GT(hv.ports.size(), beyond);
	EXPECT_EQ(hv.ports[beyond].kind, Port::FREE) << "closed again";
	EXPECT_EQ(irq_from_virq(1, VIRQ_CONSOLE), -1);
	EXPECT_EQ(irq_from_virq(0, VIRQ_CONSOLE), on0);
	for (size_t p = beyond; p < hv.ports.size(); p++)
		hv.ports[p].kind = Port::FREE;
}

/*
 * A VIRQ that is not per-CPU, moved to another vCPU and then unbound, frees
 * the entry of the vCPU it was bound on and leaves the other vCPU's binding
 * of the same VIRQ alone.
 */
TEST_F(Events, MovedVirqUnbindsItsOwnTableEntry)
{
	int moved = bind_virq_to_irqhandler(VIRQ_DEBUG, 0, record, 0, "debug", nullptr);
	int there = bind_virq_to_irqhandler(VIRQ_DEBUG, 2, record, IRQ_REQ_PERCPU, "debug", nullptr);
	ASSERT_GE(moved, 0);
	ASSERT_GE(there, 0);
	bound.push_back(there);
	EXPECT_EQ(set_affinity(irq_get_irq_data((unsigned int)moved), 2), 0);
	EXPECT_EQ(cpu_from_irq((unsigned int)moved), 2u);
	unbind_from_irqhandler((unsigned int)moved, nullptr);
	EXPECT_EQ(irq_from_virq(0, VIRQ_DEBUG), -1);
	EXPECT_EQ(irq_from_virq(2, VIRQ_DEBUG), there);
}

TEST_F(Events, ScanIsCircularFromTheLastServedPortTimerFirst)
{
	open_ports(72);
	int p5 = bind_port(5), p70 = bind_port(70), p72 = bind_port(72);
	int timer = bind_virq_to_irqhandler(VIRQ_TIMER, 0, record, IRQ_REQ_PERCPU, "timer", nullptr);
	ASSERT_GE(timer, 0);
	bound.push_back(timer);

	/* Serving port 70 leaves the cursor at word 1, bit 7. */
	hv.raise(70);
	deliver(0);
	handled.clear();

	for (uint32_t p : { 5u, 70u, 72u })
		hv.raise(p);
	hv.raise(evtchn_from_irq((unsigned int)timer));
	deliver(0);
	std::vector<int> order;
	for (auto &h : handled)
		order.push_back(h.first);
	EXPECT_EQ(order, (std::vector<int>{ timer, p72, p5, p70 }));
}

TEST_F(Events, NestedUpcallIsServedByTheOuterLoop)
{
	open_ports(11);
	bind_port(10);
	int second = bind_port(11);
	nested_raise = 11;
	hv.raise(10);
	deliver(0);
	ASSERT_EQ(handled.size(), 2u);
	EXPECT_EQ(handled[1].first, second);
	EXPECT_EQ(max_depth, 1);
}

TEST_F(Events, UnmaskRedeliversPendingLocallyAndAsksXenForOtherVcpus)
{
	open_ports(12);
	int irq = bind_port(12);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	unsigned long flags = arch_local_irq_save();
	d->chip->irq_mask(d);
	arch_local_irq_restore(flags);

	hv.raise(12);
	EXPECT_EQ(shared->vcpu_info[0].evtchn_upcall_pending, 0);
	unsigned int before = hv.unmask_calls;
	flags = arch_local_irq_save();
	d->chip->irq_unmask(d);
	arch_local_irq_restore(flags);
	EXPECT_EQ(hv.unmask_calls, before);
	EXPECT_EQ(shared->vcpu_info[0].evtchn_upcall_pending, 1);
	EXPECT_NE(shared->vcpu_info[0].evtchn_pending_sel, 0ul);
	deliver(0);
	EXPECT_EQ(handled.size(), 1u);

	/* Routed to vCPU 3 but unmasked from vCPU 0: the hypervisor does it. */
	EXPECT_EQ(set_affinity(d, 3), 0);
	before = hv.unmask_calls;
	flags = arch_local_irq_save();
	d->chip->irq_mask(d);
	d->chip->irq_unmask(d);
	arch_local_irq_restore(flags);
	EXPECT_EQ(hv.unmask_calls, before + 1);
}

TEST_F(Events, ReferenceCountedPortClosesAtTheLastPut)
{
	open_ports(13);
	int irq = bind_evtchn_to_irq(13);
	ASSERT_GE(irq, 0);
	EXPECT_EQ(evtchn_get(13), -EINVAL);
	EXPECT_EQ(evtchn_make_refcounted(13), 0);
	EXPECT_EQ(evtchn_get(13), 0);
	EXPECT_EQ(evtchn_get(13), 0);
	evtchn_put(13);
	evtchn_put(13);
	EXPECT_EQ(hv.ports[13].kind, Port::INTERDOMAIN);
	evtchn_put(13);
	EXPECT_EQ(hv.ports[13].kind, Port::FREE);
	EXPECT_EQ(irq_from_evtchn(13), -1);
}

TEST_F(Events, OldHypervisorIsAskedThroughTheCompatibilityCall)
{
	open_ports(14);
	int irq = bind_port(14);
	hv.fail_evtchn[EVTCHNOP_send] = -ENOSYS;
	notify_remote_via_irq(irq);
	EXPECT_EQ(hv.compat_calls, 1u);
	EXPECT_EQ(hv.ports[14].sends, 1u);
	hv.fail_evtchn.clear();
}

TEST_F(Events, ResumeRebindsVirqsToFreshPortsUnderTheSameIrq)
{
	int timer = bind_virq_to_irqhandler(VIRQ_TIMER, 1, record, IRQ_REQ_PERCPU, "timer", nullptr);
	ASSERT_GE(timer, 0);
	uint32_t old_port = evtchn_from_irq((unsigned int)timer);
	/* The domain comes back with a fresh port space; a port bound first pushes the timer up. */
	hv = Hypervisor{};
	hv.ports.resize(1);
	memset(shared, 0, 4096);
	hv.alloc_port(Port::INTERDOMAIN);
	xen_irq_resume();
	uint32_t port = evtchn_from_irq((unsigned int)timer);
	EXPECT_NE(port, 0u);
	EXPECT_NE(port, old_port);
	EXPECT_EQ(irq_from_virq(1, VIRQ_TIMER), timer);
	EXPECT_EQ(irq_from_evtchn(old_port), -1);
	EXPECT_EQ(hv.ports[port].vcpu, 1u);
	/* The new port stays masked until the IRQ is unmasked again. */
	hv.raise(port);
	deliver(1);
	EXPECT_TRUE(handled.empty());
	unbind_from_irqhandler((unsigned int)timer, nullptr);
}

} // namespace

namespace {

TEST_F(Events, DebugDumpListsEachPendingPortWithWhyItWaits)
{
	open_ports(72);
	int irq70 = bind_port(70);
	int irq72 = bind_port(72);
	bind_port(5);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq72);
	EXPECT_EQ(set_affinity(d, 1), 0);
	unsigned long flags = arch_local_irq_save();
	d = irq_get_irq_data((unsigned int)irq70);
	d->chip->irq_mask(d);
	arch_local_irq_restore(flags);

	hv.raise(70);	/* masked */
	hv.raise(72);	/* routed to vCPU 1 */
	hv.raise(5);	/* selector bit cleared below: the upcall has not seen it */
	shared->vcpu_info[0].evtchn_pending_sel = 0;
	host_log_reset();
	EXPECT_EQ(xen_debug_interrupt(0, nullptr), IRQ_HANDLED);

	std::string all;
	for (const std::string &l : host_log_texts())
		all += l + "\n";
	EXPECT_NE(all.find("vcpu 0"), std::string::npos) << all;
	EXPECT_NE(all.find("1: masked=0 pending=1 event_sel 0000000000000002"), std::string::npos) << all;
	EXPECT_NE(all.find("0: event 5 -> irq " + std::to_string(bound[2]) + " l2-clear\n"), std::string::npos)
		<< all;
	EXPECT_NE(all.find("0: event 70 -> irq " + std::to_string(irq70) + " l2-clear globally-masked\n"),
		  std::string::npos) << all;
	EXPECT_NE(all.find("1: event 72 -> irq " + std::to_string(irq72) + " l2-clear locally-masked\n"),
		  std::string::npos) << all;
	/* Word 1 of the pending bits holds ports 70 and 72. */
	EXPECT_NE(all.find("0000000000000140 0000000000000020"), std::string::npos) << all;
	host_log_reset();
}

/*
 * IPIs as event channels: each vCPU binds its own, APIC vectors are
 * translated (an unknown one sends nothing), masks reach only online vCPUs
 * and never the sender for "all but self", and a call-function IPI to a
 * vCPU Xen preempted makes the sender yield once.
 */
TEST_F(Events, IpisReachTheirVcpusThroughTheirChannels)
{
	for (unsigned int cpu = 0; cpu < NR_VCPUS; cpu++)
		ASSERT_EQ(xen_smp_intr_init(cpu), 0) << cpu;
	auto run = [] {
		ipi_calls.clear();
		for (int c = 0; c < NR_VCPUS; c++)
			deliver(c);
		std::vector<std::string> got = ipi_calls;
		std::sort(got.begin(), got.end());
		return got;
	};
	using V = std::vector<std::string>;
	struct cpumask mask = {};
	cpumask_set_cpu(1, &mask);
	cpumask_set_cpu(3, &mask);
	xen_send_IPI_mask(&mask, 0xfd);
	EXPECT_EQ(run(), (V{ "resched@1", "resched@3" }));
	xen_send_IPI_allbutself(0xfc);
	EXPECT_EQ(run(), (V{ "callfunc@1", "callfunc@2", "callfunc@3" }));
	xen_send_IPI_self(0xf6);
	EXPECT_EQ(run(), (V{ "irqwork@0" }));
	xen_smp_send_call_function_single_ipi(2);
	xen_smp_send_reschedule(2);
	EXPECT_EQ(run(), (V{ "callfunc@2", "resched@2" }));

	host_log_reset();
	xen_send_IPI_all(0x42);
	EXPECT_TRUE(run().empty());
	bool logged = false;
	for (const std::string &l : host_log_texts())
		logged |= l.find("xen: vector 0x42 is not implemented") != std::string::npos;
	EXPECT_TRUE(logged);

	/* An offline vCPU in the mask gets nothing. */
	set_cpu_online(3, false);
	xen_send_IPI_mask(&mask, 0xfd);
	EXPECT_EQ(run(), (V{ "resched@1" }));
	set_cpu_online(3, true);

	const unsigned int yields = hv.yields;
	xen_smp_send_call_function_ipi(&mask);
	EXPECT_EQ(run(), (V{ "callfunc@1", "callfunc@3" }));
	EXPECT_EQ(hv.yields, yields);
	/* vCPU 3 is runnable but not running: the sender yields, once. */
	xen_setup_runstate_info(3);
	auto *rs = static_cast<struct vcpu_runstate_info *>(tsim.runstate_area[3]);
	ASSERT_NE(rs, nullptr);
	rs->state = RUNSTATE_runnable;
	xen_smp_send_call_function_ipi(&mask);
	EXPECT_EQ(run(), (V{ "callfunc@1", "callfunc@3" }));
	EXPECT_EQ(hv.yields, yields + 1);
	rs->state = RUNSTATE_running;

	/* Freed, a vCPU's channels can be bound again. */
	for (unsigned int cpu = 0; cpu < NR_VCPUS; cpu++)
		xen_smp_intr_free(cpu);
	ASSERT_EQ(xen_smp_intr_init(2), 0);
	xen_smp_send_reschedule(2);
	EXPECT_EQ(run(), (V{ "resched@2" }));
	xen_smp_intr_free(2);
	host_log_reset();
}

} // namespace
