/*
 * Interrupt descriptors and flow handlers over a software chip: allocation,
 * the level, edge and fast-EOI flows (masking, replay of an edge that
 * arrives while the handlers run, disabled lines), shared handlers and their
 * results, and the stand-in interrupt threads of forced threading.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/printk_host.h"
#include "common/percpu_host.h"
#include "common/slab_host.h"
#include "irq/irq_env_host.h"

#include "host_prefix.h"
#include <varno/irqflags.h>
#include <varno/slab.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include "host_unprefix.h"

namespace {

/* What a test handler does and what it saw. */
struct Handler {
	// Returned as is by test_handler. The default claims the interrupt, so a test sets it just
	// when it needs IRQ_NONE or a thread wakeup.
	irqreturn_t ret = IRQ_HANDLED;
	irqreturn_t thread_ret = IRQ_HANDLED;
	int calls = 0;
	int thread_calls = 0;
	bool raise_again = false; /* fire the own line once from inside the handler */
	unsigned int irq = 0;
};

// The Handler passed as dev_id at request time carries both the script and the counts, so one
// function serves all the lines and several handlers can share a line.
irqreturn_t test_handler(int irq, void *dev_id)
{
	auto *h = static_cast<Handler *>(dev_id);
	h->calls++;
	if (h->raise_again) {
		// Cleared before the nested call. An edge flow runs this handler again for the replayed
		// interrupt, and a flag still set would raise another one on every pass, without end.
		h->raise_again = false;
		/* Another CPU taking the same line while this one runs its handlers. */
		generic_handle_irq((unsigned int)irq);
	}
	return h->ret;
}

irqreturn_t test_thread_fn(int irq, void *dev_id)
{
	auto *h = static_cast<Handler *>(dev_id);
	h->thread_calls++;
	return h->thread_ret;
}

// Substring search over all captured log lines. Text from an earlier step still matches until the
// log is reset, so a test for a new message has to start from a clean log.
bool has_line(const std::string &text)
{
	for (const auto &l : host_log_texts())
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}

bool has_warning(const std::string &text)
{
	for (const auto &w : host_warnings())
		if (w.find(text) != std::string::npos)
			return true;
	return false;
}

// Delivers one interrupt as the CPU would enter it, with local interrupts off, and puts back the
// caller's interrupt state afterwards.
void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(irq);
	local_irq_restore(flags);
}

/* One fresh line with the fake chip, above the legacy numbers. */
class IrqLine : public ::testing::Test {
protected:
	void SetUp() override
	{
		irq_host_reset();
		host_log_reset();
		int n = irq_alloc_descs(-1, 100, 1, 0);
		ASSERT_GE(n, 100);
		irq = (unsigned int)n;
		desc = irq_to_desc(irq);
		ASSERT_NE(desc, nullptr);
	}
	// Freeing the descriptor comes first. Running the work afterwards drains whatever is still
	// queued, so that nothing leaks into the next test.
	void TearDown() override
	{
		irq_free_descs(irq, 1);
		irq_host_run_work();
	}
	// The descriptor keeps a pointer into c, which is a local of the test body. The chip must
	// therefore outlive the last call that can reach it, free_irq included.
	void use(FakeChip &c, irq_flow_handler_t flow)
	{
		chip = &c;
		irq_set_chip_and_handler(irq, &c.chip, flow);
	}
	// Reads the core's own record of the mask state. The counters in FakeChip tell separately
	// which chip operations were really called, and tests check both.
	bool masked() const { return irqd_irq_masked(&desc->irq_data); }
	bool pending() const { return desc->istate & IRQS_PENDING; }

	unsigned int irq = 0;
	irq_desc *desc = nullptr;
	FakeChip *chip = nullptr;
};

} // namespace

TEST(IrqDescAlloc, Errors)
{
	cpumask masks[2] = {};
	masks[0].bits[0] = 1; /* masks[1] empty */
	int taken = irq_alloc_descs(-1, 200, 1, 0);
	ASSERT_GE(taken, 200);
	const int before = nr_irqs;

	// Each row is built to fail for one reason. The taken number is also passed as from, so the
	// lower bound holds and the collision decides. Starting at IRQ_BITMAP_BITS - 2 leaves two
	// numbers below the bound while five are asked for. The affinity row asks for two descriptors
	// because the second mask is the empty one.
	struct Case {
		const char *what;
		int irq;
		unsigned int from, cnt;
		const cpumask *aff;
		int want;
	} cases[] = {
		{ "no numbers", -1, 300, 0, nullptr, -EINVAL },
		{ "fixed number below from", 250, 300, 1, nullptr, -EINVAL },
		{ "fixed number taken", taken, (unsigned int)taken, 1, nullptr, -EEXIST },
		{ "beyond the bound", -1, IRQ_BITMAP_BITS - 2, 5, nullptr, -ENOMEM },
		{ "an empty affinity mask", -1, 300, 2, masks, -EINVAL },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(__irq_alloc_descs(c.irq, c.from, c.cnt, 0, nullptr, c.aff), c.want) << c.what;
		// A refused request must not have grown the number space on its way to the error.
		EXPECT_EQ(nr_irqs, before) << c.what;
	}
	irq_free_descs((unsigned int)taken, 1);
}

TEST(IrqDescAlloc, RangeBeyondNrIrqsRaisesIt)
{
	// Leaves a gap of ten unused numbers below the range. With nr_irqs at 100 the range is 110 to
	// 112, and nr_irqs must become 113, one past the last number.
	const unsigned int at = (unsigned int)nr_irqs + 10;
	ASSERT_EQ(__irq_alloc_descs((int)at, at, 3, 0, nullptr, nullptr), (int)at);
	EXPECT_EQ(nr_irqs, (int)(at + 3));
	for (unsigned int i = at; i < at + 3; i++)
		EXPECT_NE(irq_to_desc(i), nullptr);
	irq_free_descs(at, 3);
	EXPECT_EQ(irq_to_desc(at), nullptr);
	// The count of a number without a descriptor reads as zero, so callers need not look the
	// descriptor up first.
	EXPECT_EQ(kstat_irqs(at), 0u);
}

TEST(IrqDescAlloc, DynamicNumbersKeepBothLowerBounds)
{
	// Sets a floor for dynamic allocation. A request from 100 is lifted to 500, a request from 700
	// keeps its own higher bound, and the fixed number 120 is not subject to the floor.
	irq_host_dynirq_base = 500;
	int below = irq_alloc_descs(-1, 100, 1, 0);
	int above = irq_alloc_descs(-1, 700, 1, 0);
	int fixed = irq_alloc_descs(120, 120, 1, 0);
	// Restored before the checks because this is global state that later allocations in the same
	// process would also see.
	irq_host_dynirq_base = 0;
	EXPECT_GE(below, 500);
	EXPECT_GE(above, 700);
	EXPECT_EQ(fixed, 120);
	// The EXPECT checks above do not stop the test, so a failed allocation can arrive here as a
	// negative error code. Cast to unsigned it would become a huge interrupt number, hence the
	// test for n >= 0.
	for (int n : { below, above, fixed })
		if (n >= 0)
			irq_free_descs((unsigned int)n, 1);
}

TEST(IrqDescAlloc, ManagedAffinityPerDescriptor)
{
	// One mask per descriptor, matched by position: bit 1 (CPU 1) goes to the first number and bit
	// 2 (CPU 2) to the one after it. Passing masks is also what marks the affinity as managed.
	cpumask masks[2] = {};
	masks[0].bits[0] = 0x2;
	masks[1].bits[0] = 0x4;
	int first = __irq_alloc_descs(-1, 300, 2, 0, nullptr, masks);
	ASSERT_GE(first, 300);
	for (int i = 0; i < 2; i++) {
		irq_desc *d = irq_to_desc((unsigned int)first + i);
		EXPECT_TRUE(irqd_affinity_is_managed(&d->irq_data));
		EXPECT_TRUE(cpumask_equal(d->irq_common_data.affinity, &masks[i]));
	}
	irq_free_descs((unsigned int)first, 2);
}

TEST(IrqDescAlloc, EarlyInitCreatesLegacyDescriptors)
{
	host_log_reset();
	ASSERT_EQ(early_irq_init(), 0);
	EXPECT_TRUE(has_line("NR_IRQS:33024 nr_irqs:"));
	for (unsigned int i = 0; i < 16; i++) {
		irq_desc *d = irq_to_desc(i);
		ASSERT_NE(d, nullptr) << i;
		EXPECT_EQ(d->irq_data.irq, i);
	}
	// The search includes its starting number, so asking from 0 finds descriptor 0 itself.
	EXPECT_EQ(irq_get_next_irq(0), 0u);
	/* The dynamic range starts above the boot-time descriptors. */
	int n = irq_alloc_descs(-1, 0, 1, 0);
	EXPECT_GE(n, 16);
	irq_free_descs((unsigned int)n, 1);
}

/* Freeing a descriptor gives back everything it owns, the per-CPU enable mask included. */
TEST(IrqDescAlloc, FreeReleasesWhatTheDescriptorOwns)
{
	for (bool devid : { false, true }) {
		// Lets frees left over from earlier tests finish before the count is taken. Otherwise they
		// could complete between the two readings and make the later count too low.
		rcu_barrier();
		const long before = slab_host_live_objects();
		int n = irq_alloc_descs(-1, 400, 1, 0);
		ASSERT_GE(n, 400);
		if (devid)
			ASSERT_EQ(irq_set_percpu_devid((unsigned int)n), 0);
		irq_free_descs((unsigned int)n, 1);
		rcu_barrier(); /* the descriptor goes after a grace period */
		EXPECT_EQ(slab_host_live_objects(), before) << (devid ? "per-CPU-device-id line" : "plain line");
	}
}

TEST_F(IrqLine, NewDescriptorIsBornDisabled)
{
	// Depth counts nested disables. A new line starts at one, as if disabled once, and stays off
	// until it is started.
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(desc->irq_data.chip, &no_irq_chip);
	EXPECT_EQ(desc->handle_irq, handle_bad_irq);
	EXPECT_EQ(desc->status_use_accessors & IRQF_MODIFY_MASK, 0u);
}

TEST_F(IrqLine, LookupAndBadInterrupt)
{
	// The highest possible number has no descriptor here, so the lookup fails with an error. The
	// fresh line does have one, and its default flow handler counts the interrupt, dumps the
	// descriptor to the log and calls the bad-interrupt acknowledge.
	EXPECT_EQ(generic_handle_irq(IRQ_BITMAP_BITS - 1), -EINVAL);
	fire(irq);
	EXPECT_EQ(irq_host_calls().ack_bad_irq, 1);
	EXPECT_EQ(kstat_irqs(irq), 1u);
	EXPECT_TRUE(has_line("irq " + std::to_string(irq) + ", desc: "));
}

TEST_F(IrqLine, ModifyStatusMirrorsState)
{
	// The last bit lies outside the settings that may be modified. The next check expects the
	// stored value without it, so foreign bits are dropped rather than stored or refused.
	irq_modify_status(irq, 0, IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_TYPE_LEVEL_LOW | 0x40000000);
	EXPECT_EQ(desc->status_use_accessors, (unsigned)(IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_TYPE_LEVEL_LOW));
	EXPECT_TRUE(irqd_is_level_type(&desc->irq_data));
	EXPECT_TRUE(irqd_is_per_cpu(&desc->irq_data));
	EXPECT_FALSE(irqd_can_balance(&desc->irq_data));
	EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), (u32)IRQ_TYPE_LEVEL_LOW);

	/* Without trigger bits in the settings the state keeps its trigger. */
	irq_modify_status(irq, IRQ_TYPE_SENSE_MASK | IRQ_LEVEL | IRQ_PER_CPU, 0);
	EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), (u32)IRQ_TYPE_LEVEL_LOW);
	EXPECT_FALSE(irqd_is_level_type(&desc->irq_data));
	EXPECT_FALSE(irqd_is_per_cpu(&desc->irq_data));
}

TEST_F(IrqLine, PercpuDevidOnlyOnce)
{
	EXPECT_EQ(irq_set_percpu_devid(irq), 0);
	EXPECT_EQ(desc->status_use_accessors & 0x31600u, 0x31600u);
	// The first call allocated the per-CPU enable mask. A second one is refused, as it would
	// otherwise replace a mask still in use.
	EXPECT_EQ(irq_set_percpu_devid(irq), -EINVAL);
	cpumask m = {};
	EXPECT_EQ(irq_get_percpu_devid_partition(irq, &m), 0);
	// No partition was given when the line was set up, so the query reports all possible CPUs.
	EXPECT_TRUE(cpumask_equal(&m, cpu_possible_mask));
	kfree(desc->percpu_enabled);
	// TearDown frees the descriptor, and that releases the enable mask as well. A pointer left in
	// place here would be freed twice.
	desc->percpu_enabled = nullptr;
}

TEST_F(IrqLine, LevelMasksAroundHandlers)
{
	FakeChip c;
	use(c, handle_level_irq);
	Handler h;
	// IRQ_REQ_NO_THREAD keeps test_handler in the hard interrupt. Without it forced threading
	// would move the handler to a thread, and h.calls would still be 0 right after fire().
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_NO_THREAD, "lvl", &h), 0);
	// Requesting the interrupt starts the line and may already call chip operations. Resetting
	// here leaves just the calls made by the flow handler.
	c.reset_counts();

	fire(irq);
	EXPECT_EQ(h.calls, 1);
	EXPECT_EQ(c.mask, 1);
	EXPECT_EQ(c.ack, 1);
	EXPECT_EQ(c.unmask, 1);
	EXPECT_FALSE(masked());
	EXPECT_EQ(kstat_irqs(irq), 1u);
	EXPECT_EQ(irq_host_calls().note_interrupt, 1);
	free_irq(irq, &h);
}

TEST_F(IrqLine, LevelUsesMaskAck)
{
	FakeChip c(0, false, true);
	use(c, handle_level_irq);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_NO_THREAD, "lvl", &h), 0);
	c.reset_counts();
	fire(irq);
	EXPECT_EQ(c.mask_ack, 1);
	// The combined operation replaces both separate ones, so neither may be called in addition to
	// it.
	EXPECT_EQ(c.mask + c.ack, 0);
	EXPECT_EQ(c.unmask, 1);
	free_irq(irq, &h);
}

// Disabling first just records the state; the hardware is masked when an interrupt really arrives.
// That interrupt runs no handler but stays pending, and enabling the line again checks whether it
// must be resent. The simple flow never masks. With IRQCHIP_EOI_IF_HANDLED the EOI is left out
// because no handler ran.
TEST_F(IrqLine, LazyDisableMasksOnNextInterrupt)
{
	struct Case {
		const char *what;
		irq_flow_handler_t flow;
		unsigned long chip_flags;
		int mask, eoi;
	} cases[] = {
		{ "level", handle_level_irq, 0, 1, 0 },
		{ "edge", handle_edge_irq, 0, 1, 0 },
		{ "fasteoi", handle_fasteoi_irq, 0, 1, 1 },
		{ "fasteoi, EOI only if handled", handle_fasteoi_irq, IRQCHIP_EOI_IF_HANDLED, 1, 0 },
		{ "simple", handle_simple_irq, 0, 0, 0 },
	};
	for (const auto &k : cases) {
		FakeChip c(k.chip_flags);
		use(c, k.flow);
		Handler h;
		ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_NO_THREAD, "lazy", &h), 0) << k.what;
		disable_irq_nosync(irq);
		/* No chip disable operation: the line stays unmasked for now. */
		EXPECT_FALSE(masked()) << k.what;
		c.reset_counts();

		fire(irq);
		EXPECT_EQ(h.calls, 0) << k.what;
		EXPECT_TRUE(pending()) << k.what;
		// Either way of masking counts, so the two counters are added: a flow may use the combined
		// operation where the chip has one.
		EXPECT_EQ(c.mask + c.mask_ack, k.mask) << k.what;
		EXPECT_EQ(c.eoi, k.eoi) << k.what;
		enable_irq(irq);
		EXPECT_EQ(irq_host_calls().check_irq_resend, 1 + 1) << k.what; /* startup and enable */
		free_irq(irq, &h);
		// The resend count is expected to be exactly two in every case, so the recorded calls must
		// start from zero again.
		irq_host_reset();
	}
}

TEST_F(IrqLine, DisableUnlazyMasksAtOnce)
{
	FakeChip c;
	use(c, handle_level_irq);
	// Must be set before the disable, which consults it to decide whether to mask now or to wait
	// for the next interrupt.
	irq_set_status_flags(irq, IRQ_DISABLE_UNLAZY);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_NO_THREAD, "unlazy", &h), 0);
	c.reset_counts();
	disable_irq(irq);
	EXPECT_EQ(c.mask, 1);
	EXPECT_TRUE(masked());
	enable_irq(irq);
	EXPECT_FALSE(masked());
	free_irq(irq, &h);
	/* Removing the last action forgets the setting. */
	EXPECT_FALSE(desc->status_use_accessors & IRQ_DISABLE_UNLAZY);
}

TEST_F(IrqLine, EdgeReplaysWhatArrivedWhileRunning)
{
	FakeChip c;
	use(c, handle_edge_irq);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_NO_THREAD, "edge", &h), 0);
	c.reset_counts();

	h.raise_again = true;
	fire(irq);
	/* The second edge was marked pending and masked, then run by the first CPU. */
	EXPECT_EQ(h.calls, 2);
	// The first edge is acknowledged and runs the handler. The nested one finds the line in
	// progress, so it is marked pending, masked and acknowledged, and returns. The first caller
	// then sees the pending mark, unmasks and runs the handler again: two calls, two acks, one
	// mask and one unmask.
	EXPECT_EQ(c.mask, 1);
	EXPECT_EQ(c.unmask, 1);
	EXPECT_EQ(c.ack, 2);
	EXPECT_FALSE(masked());
	EXPECT_FALSE(pending());
	// The nested arrival leaves before the statistics are updated, so two handler passes count as
	// one interrupt.
	EXPECT_EQ(kstat_irqs(irq), 1u);
	free_irq(irq, &h);
}

/*
 * An edge chip needs only irq_ack: without a mask operation, an edge that
 * cannot run now is remembered and acknowledged, and so is removing the
 * flow handler; the line is not reported masked.
 */
TEST_F(IrqLine, EdgeChipWithoutMaskIsOnlyAcknowledged)
{
	FakeChip c(0, true);
	c.chip.irq_mask = nullptr;
	c.chip.irq_unmask = nullptr;
	// Gives startup an enable operation to call now that there is no irq_unmask.
	c.chip.irq_enable = [](irq_data *) {};
	use(c, handle_edge_irq);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_NO_THREAD, "nomask", &h), 0);
	c.reset_counts();

	h.raise_again = true;
	fire(irq);
	EXPECT_EQ(h.calls, 2);
	EXPECT_EQ(c.ack, 2);
	EXPECT_FALSE(masked());
	EXPECT_FALSE(pending());

	free_irq(irq, &h);
	c.reset_counts();
	irq_set_handler(irq, nullptr);
	EXPECT_EQ(c.ack, 1);
	EXPECT_EQ(desc->handle_irq, handle_bad_irq);
}

// No handler was requested, so the edge cannot be served. It is remembered, and masking keeps
// further edges from arriving with nobody to take them.
TEST_F(IrqLine, EdgeWithoutActionIsMaskedPending)
{
	FakeChip c;
	use(c, handle_edge_irq);
	c.reset_counts();
	fire(irq);
	EXPECT_TRUE(pending());
	EXPECT_EQ(c.mask, 1);
	EXPECT_EQ(c.ack, 1);
}

TEST_F(IrqLine, FasteoiSendsOneEoi)
{
	FakeChip c;
	use(c, handle_fasteoi_irq);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_NO_THREAD, "eoi", &h), 0);
	c.reset_counts();
	fire(irq);
	EXPECT_EQ(h.calls, 1);
	EXPECT_EQ(c.eoi, 1);
	// This flow relies on the EOI alone: with no oneshot thread there is nothing to hold the line
	// masked for.
	EXPECT_EQ(c.mask + c.ack + c.unmask, 0);
	free_irq(irq, &h);
}

// With no primary handler the hard interrupt just wakes the thread. The line must stay masked
// until the thread has finished, since the device has not been served before that. With
// IRQCHIP_EOI_THREADED the EOI waits for the thread too, so its count goes from 0 to 1 across the
// run.
TEST_F(IrqLine, OneshotThreadKeepsLineMasked)
{
	struct Case {
		const char *what;
		irq_flow_handler_t flow;
		unsigned long chip_flags;
		int hard_eoi; /* EOIs sent before the thread ran */
		int eoi;      /* after */
	} cases[] = {
		{ "level", handle_level_irq, 0, 0, 0 },
		{ "fasteoi", handle_fasteoi_irq, 0, 1, 1 },
		{ "fasteoi, EOI from the thread", handle_fasteoi_irq, IRQCHIP_EOI_THREADED, 0, 1 },
	};
	for (const auto &k : cases) {
		FakeChip c(k.chip_flags);
		use(c, k.flow);
		Handler h;
		ASSERT_EQ(request_threaded_irq(irq, nullptr, test_thread_fn, IRQ_REQ_ONESHOT, "os", &h), 0)
			<< k.what;
		c.reset_counts();
		// This counter lives in the descriptor, which all the cases share, so the check below
		// compares against the value from before the interrupt.
		const int handled = atomic_read(&desc->threads_handled);
		fire(irq);
		EXPECT_TRUE(masked()) << k.what;
		EXPECT_EQ(desc->threads_oneshot, 1ul) << k.what;
		EXPECT_EQ(c.eoi, k.hard_eoi) << k.what;
		EXPECT_EQ(irq_host_work_pending(), 1u) << k.what;

		irq_host_run_work();
		EXPECT_EQ(h.thread_calls, 1) << k.what;
		EXPECT_FALSE(masked()) << k.what;
		EXPECT_EQ(desc->threads_oneshot, 0ul) << k.what;
		EXPECT_EQ(c.eoi, k.eoi) << k.what;
		EXPECT_EQ(atomic_read(&desc->threads_handled), handled + 1) << k.what;
		EXPECT_EQ(atomic_read(&desc->threads_active), 0) << k.what;
		free_irq(irq, &h);
		irq_host_reset();
	}
}

TEST_F(IrqLine, SharedHandlersAndResults)
{
	FakeChip c;
	use(c, handle_level_irq);
	Handler a, b;
	a.ret = IRQ_NONE;
	b.ret = IRQ_HANDLED;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "a", &a), 0);
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "b", &b), 0);

	fire(irq);
	EXPECT_EQ(a.calls, 1);
	EXPECT_EQ(b.calls, 1);
	// The results of all handlers are combined, so one IRQ_HANDLED outweighs the other handler's
	// IRQ_NONE. Both handlers run regardless of what the first returns.
	EXPECT_EQ(irq_host_calls().last_note_ret, IRQ_HANDLED);

	b.ret = IRQ_NONE;
	fire(irq);
	EXPECT_EQ(irq_host_calls().last_note_ret, IRQ_NONE);

	/* IRQ_WAKE_THREAD without a thread function: reported once per action. */
	b.ret = IRQ_WAKE_THREAD;
	fire(irq);
	fire(irq);
	int reports = 0;
	for (const auto &l : host_log_texts())
		reports += l.find("returned IRQ_WAKE_THREAD but no thread function available.") != std::string::npos;
	EXPECT_EQ(reports, 1);
	EXPECT_EQ(irq_host_work_pending(), 0u);

	free_irq(irq, &a);
	// dev_id tells the sharers apart: freeing with &a unlinks that action and leaves b at the head
	// of the list.
	EXPECT_EQ(desc->action->dev_id, &b);
	free_irq(irq, &b);
	EXPECT_EQ(desc->action, nullptr);
}

// Without IRQ_REQ_NO_THREAD the request is rewritten: the default primary handler takes the hard
// interrupt and test_handler moves to the thread. Oneshot is added so that a level line stays
// masked until that handler has quieted the device.
TEST_F(IrqLine, ForcedThreadRunsPrimaryHandlerInThread)
{
	FakeChip c;
	use(c, handle_level_irq);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, 0, "forced", &h), 0);
	irqaction *act = desc->action;
	EXPECT_EQ(act->handler, irq_default_primary_handler);
	EXPECT_TRUE(act->flags & IRQ_REQ_ONESHOT);
	EXPECT_TRUE(test_bit(IRQTF_FORCED_THREAD, &act->thread_flags));
	EXPECT_EQ(act->secondary, nullptr);
	c.reset_counts();

	/* Two interrupts before the thread runs: one pass. */
	fire(irq);
	fire(irq);
	EXPECT_EQ(h.calls, 0);
	EXPECT_TRUE(masked());
	irq_host_run_work();
	EXPECT_EQ(h.calls, 1);
	EXPECT_FALSE(masked());
	// A handler written for hard interrupt context expects no softirq to run in the middle of it,
	// so the forced thread wraps the call in one disable and enable pair.
	EXPECT_EQ(irq_host_calls().bh_disable, 1);
	EXPECT_EQ(irq_host_calls().bh_enable, 1);
	free_irq(irq, &h);
}

// Both functions need a thread here. The first runs test_handler; its IRQ_WAKE_THREAD then wakes
// the secondary action, whose thread runs test_thread_fn. The second wakeup is queued while the
// first is being worked off, so a single irq_host_run_work() has to pick up both.
TEST_F(IrqLine, ForcedThreadWakesSecondaryForThreadFunction)
{
	FakeChip c;
	use(c, handle_fasteoi_irq);
	Handler h;
	h.ret = IRQ_WAKE_THREAD;
	ASSERT_EQ(request_threaded_irq(irq, test_handler, test_thread_fn, 0, "both", &h), 0);
	irqaction *act = desc->action;
	ASSERT_NE(act->secondary, nullptr);
	EXPECT_EQ(act->secondary->handler, irq_forced_secondary_handler);

	fire(irq);
	irq_host_run_work();
	EXPECT_EQ(h.calls, 1);
	EXPECT_EQ(h.thread_calls, 1);
	EXPECT_FALSE(masked());
	EXPECT_EQ(atomic_read(&desc->threads_active), 0);
	free_irq(irq, &h);
}

TEST_F(IrqLine, NoSoftirqCallLeavesSoftirqsAlone)
{
	FakeChip c;
	use(c, handle_level_irq);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_NO_SOFTIRQ_CALL, "nosirq", &h), 0);
	fire(irq);
	irq_host_run_work();
	EXPECT_EQ(h.calls, 1);
	// The variant without softirq processing must replace the normal enable, not come on top of
	// it.
	EXPECT_EQ(irq_host_calls().bh_enable, 0);
	EXPECT_EQ(irq_host_calls().bh_enable_nosoftirq, 1);
	free_irq(irq, &h);
}

TEST_F(IrqLine, SharedOneshotWaitsForAllThreads)
{
	FakeChip c;
	use(c, handle_level_irq);
	Handler a, b;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_SHARED, "a", &a), 0);
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_SHARED, "b", &b), 0);
	// Each sharer owns one bit. The interrupt sets both, 1 | 2 = 3, and each thread clears its own
	// when done. After the first run a bit is still set and the line stays masked; the second run
	// brings the value to 0 and unmasks it.
	EXPECT_EQ(desc->action->thread_mask, 1ul);
	EXPECT_EQ(desc->action->next->thread_mask, 2ul);

	fire(irq);
	EXPECT_EQ(desc->threads_oneshot, 3ul);
	ASSERT_TRUE(irq_host_run_one());
	EXPECT_TRUE(masked());
	ASSERT_TRUE(irq_host_run_one());
	EXPECT_FALSE(masked());
	EXPECT_EQ(a.calls + b.calls, 2);
	free_irq(irq, &a);
	free_irq(irq, &b);
}

TEST_F(IrqLine, SynchronizeRunsPendingThreads)
{
	FakeChip c;
	use(c, handle_level_irq);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, 0, "sync", &h), 0);
	fire(irq);
	// The hard part is over, but a thread is still active, which the false result reports.
	// synchronize_irq() also waits for threads, and on the host that means running the queued
	// work, so the same query is true afterwards.
	EXPECT_FALSE(synchronize_hardirq(irq));
	synchronize_irq(irq);
	EXPECT_EQ(h.calls, 1);
	EXPECT_EQ(atomic_read(&desc->threads_active), 0);
	EXPECT_TRUE(synchronize_hardirq(irq));
	free_irq(irq, &h);
}

TEST_F(IrqLine, PercpuFlows)
{
	FakeChip c;
	// This flow acknowledges before the handler and sends the EOI after it, which gives one of
	// each for a chip that has both operations.
	use(c, handle_percpu_irq);
	Handler h;
	ASSERT_EQ(request_irq(irq, test_handler, IRQ_REQ_PERCPU | IRQ_REQ_NO_THREAD, "pcpu", &h), 0);
	c.reset_counts();
	fire(irq);
	EXPECT_EQ(h.calls, 1);
	EXPECT_EQ(c.ack, 1);
	EXPECT_EQ(c.eoi, 1);
	EXPECT_TRUE(irqd_is_per_cpu(&desc->irq_data));
	free_irq(irq, &h);
}

TEST_F(IrqLine, PercpuDevidWithoutActionDisablesItself)
{
	FakeChip c;
	ASSERT_EQ(irq_set_percpu_devid(irq), 0);
	use(c, handle_percpu_devid_irq);
	enable_percpu_irq(irq, 0);
	EXPECT_TRUE(irq_percpu_is_enabled(irq));
	fire(irq);
	// With no action there is nobody to quiet the source, so the flow turns the line off for this
	// CPU instead of letting it fire again and again.
	EXPECT_FALSE(irq_percpu_is_enabled(irq));
	EXPECT_TRUE(has_line("Spurious and unmasked percpu IRQ" + std::to_string(irq) + " on CPU0"));
	kfree(desc->percpu_enabled);
	desc->percpu_enabled = nullptr;
}

TEST_F(IrqLine, PercpuDevidRequestAndFree)
{
	FakeChip c;
	ASSERT_EQ(irq_set_percpu_devid(irq), 0);
	use(c, handle_percpu_devid_irq);
	int *cookie = static_cast<int *>(__alloc_percpu(sizeof(int), alignof(int)));
	Handler h;
	// The per-CPU cookie is mandatory, and a line set up for per-CPU device ids also refuses the
	// ordinary request, whose dev_id is one global pointer.
	EXPECT_EQ(request_percpu_irq(irq, test_handler, "pcpu", nullptr), -EINVAL);
	EXPECT_EQ(request_irq(irq, test_handler, 0, "global", &h), -EINVAL);
	EXPECT_TRUE(has_warning(""));
	ASSERT_EQ(request_percpu_irq(irq, test_handler, "pcpu", cookie), 0);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data)); /* no CPU enabled yet */
	enable_percpu_irq(irq, 0);

	host_log_reset();
	free_percpu_irq(irq, cookie);
	EXPECT_TRUE(has_warning("still enabled on CPU0"));
	// A free while a CPU still has the line enabled is refused with a warning and leaves the
	// action installed. Disabling on that CPU first lets the same free succeed.
	EXPECT_NE(desc->action, nullptr);
	disable_percpu_irq(irq);
	free_percpu_irq(irq, cookie);
	EXPECT_EQ(desc->action, nullptr);
	/* The free undoes the request's suspend accounting; a second request counts once. */
	EXPECT_EQ(desc->nr_actions, 0u);
	EXPECT_EQ(desc->no_suspend_depth, 0u);
	ASSERT_EQ(request_percpu_irq(irq, test_handler, "pcpu", cookie), 0);
	EXPECT_EQ(desc->nr_actions, 1u);
	EXPECT_EQ(desc->no_suspend_depth, 1u);
	free_percpu_irq(irq, cookie);
	EXPECT_EQ(desc->nr_actions, 0u);
	free_percpu(cookie);
	kfree(desc->percpu_enabled);
	desc->percpu_enabled = nullptr;
}

TEST_F(IrqLine, ChainedHandlerStartsLine)
{
	FakeChip c;
	irq_set_chip(irq, &c.chip);
	irq_set_chained_handler_and_data(irq, handle_simple_irq, &c);
	// Installing a chained handler starts the line at once, without a request. The shared
	// placeholder action marks it as taken, and the later request_irq() is refused.
	EXPECT_EQ(desc->action, &chained_action);
	EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(desc->status_use_accessors & 0x10c00u, 0x10c00u);
	EXPECT_EQ(irq_get_handler_data(irq), &c);
	Handler h;
	EXPECT_EQ(request_irq(irq, test_handler, 0, "x", &h), -EINVAL);

	/* Removal masks the line and drops the chained action. */
	irq_set_chained_handler_and_data(irq, nullptr, nullptr);
	EXPECT_EQ(desc->action, nullptr);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(desc->handle_irq, handle_bad_irq);
}

// The walk goes from d0 through d1 to d2 and keeps the last level that can compose. Both d0 and d1
// can and d2 cannot, so d1 wins and the value is 2.
TEST(IrqHierarchy, ComposeUsesLevelNearestRoot)
{
	// Static because member functions of a local struct cannot use the automatic variables of the
	// enclosing function.
	static int composed_by;
	struct L {
		static void c1(irq_data *, msi_msg *) { composed_by = 1; }
		static void c2(irq_data *, msi_msg *) { composed_by = 2; }
	};
	irq_chip top{}, mid{}, root{};
	top.irq_compose_msi_msg = L::c1;
	mid.irq_compose_msi_msg = L::c2;
	irq_data d2{}, d1{}, d0{};
	d0.chip = &top;
	d0.parent_data = &d1;
	d1.chip = &mid;
	d1.parent_data = &d2;
	d2.chip = &root;
	EXPECT_EQ(irq_chip_compose_msi_msg(&d0, nullptr), 0);
	EXPECT_EQ(composed_by, 2);
	// Starting at d2 there is no parent and no compose operation, so nothing is found. The type
	// request from d1 fails likewise, as it goes to d2, whose chip lacks that operation.
	EXPECT_EQ(irq_chip_compose_msi_msg(&d2, nullptr), -ENOSYS);
	EXPECT_EQ(irq_chip_set_type_parent(&d1, 0), -ENOSYS);
	// No chip in the chain can retrigger. That is reported as 0, not as an error code.
	EXPECT_EQ(irq_chip_retrigger_hierarchy(&d0), 0);
}
