/*
 * Requesting and freeing interrupts (argument checks, sharing rules, the
 * oneshot bits, trigger types), enable/disable depth counting, wake-up
 * configuration and the suspend/resume walk.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/printk_host.h"
#include "irq/irq_env_host.h"

#include "host_prefix.h"
#include <varno/irqflags.h>
#include <varno/slab.h>
#include <varno/percpu.h>
#include <varno/device.h>
#include "host_unprefix.h"

namespace {

// Puts one interrupt line per test through the core's request, free, enable, wake and suspend
// calls and checks the descriptor, the chip's counters, the host's call records and the log. The
// fixture clears the shared records, allocates a descriptor and gives it a FakeChip with the level
// flow; a test then installs h_ok and raises interrupts itself. The count below is a global
// because h_ok has no other way to report a run. Actions a test installs have to be gone before
// TearDown frees the descriptor.
int hcalls;
// Ignores its arguments, so it serves equally as primary handler and as thread function.
irqreturn_t h_ok(int, void *)
{
	hcalls++;
	return IRQ_HANDLED;
}

// Finds the text in any line kept since the log was last reset, so a test expecting silence must
// reset first.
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

// Flow handlers expect to run with local interrupts off, as on a real interrupt entry.
void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(irq);
	local_irq_restore(flags);
}

class IrqReq : public ::testing::Test {
protected:
	void SetUp() override
	{
		irq_host_reset();
		host_log_reset();
		hcalls = 0;
		// -1 lets the allocator choose, searching from 100, which is above the 16 legacy lines the
		// host reports.
		int n = irq_alloc_descs(-1, 100, 1, 0);
		ASSERT_GE(n, 100);
		irq = (unsigned int)n;
		desc = irq_to_desc(irq);
		// The callbacks cast the chip pointer back to the FakeChip to reach its counters, so only
		// a chip inside a FakeChip may be set here.
		irq_set_chip_and_handler(irq, &chip.chip, handle_level_irq);
	}
	void TearDown() override
	{
		irq_free_descs(irq, 1);
		irq_host_run_work();
	}
	unsigned int irq = 0;
	irq_desc *desc = nullptr;
	// Built without irq_disable, so disabling is lazy: the descriptor says disabled while the chip
	// stays unmasked.
	FakeChip chip;
	// Only the addresses matter, as two distinct dev_id cookies.
	int dev_a = 0, dev_b = 0;
};

} // namespace

TEST_F(IrqReq, MalformedRequests)
{
	const unsigned int norequest = irq;
	// Rows add the flags needed to get past the other checks. The no-suspend row is shared, so
	// only the contradiction can refuse it; the thread row has IRQ_REQ_NO_THREAD, so forced
	// threading cannot add the oneshot flag by itself.
	struct Case {
		const char *what;
		unsigned int irq;
		irq_handler_t handler, thread_fn;
		unsigned long flags;
		void *dev;
		int want;
	} cases[] = {
		{ "not connected", IRQ_NOT_CONNECTED, h_ok, nullptr, 0, &dev_a, -ENOTCONN },
		{ "shared without dev_id", irq, h_ok, nullptr, IRQ_REQ_SHARED, nullptr, -EINVAL },
		{ "cond-suspend without shared", irq, h_ok, nullptr, IRQ_REQ_COND_SUSPEND, &dev_a, -EINVAL },
		{ "no-suspend and cond-suspend", irq, h_ok, nullptr,
		  IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND | IRQ_REQ_COND_SUSPEND, &dev_a, -EINVAL },
		{ "no descriptor", IRQ_BITMAP_BITS - 1, h_ok, nullptr, 0, &dev_a, -EINVAL },
		{ "no handler at all", irq, nullptr, nullptr, 0, &dev_a, -EINVAL },
		{ "thread without oneshot, not forced", irq, nullptr, h_ok, IRQ_REQ_NO_THREAD, &dev_a, -EINVAL },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(request_threaded_irq(c.irq, c.handler, c.thread_fn, c.flags, "bad", c.dev), c.want)
			<< c.what;
		EXPECT_EQ(desc->action, nullptr) << c.what;
	}
	// Comes from the last row: a null handler with a thread function passes the argument checks,
	// gets the core's default primary handler and is refused only during setup.
	EXPECT_TRUE(has_line("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq " +
			     std::to_string(irq)));
	/* Every failure left the line as it was: no start, no resources held. */
	EXPECT_EQ(chip.request_res, 0);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));

	irq_set_status_flags(norequest, IRQ_NOREQUEST);
	EXPECT_EQ(request_irq(norequest, h_ok, 0, "x", &dev_a), -EINVAL);
	EXPECT_EQ(can_request_irq(norequest, 0), 0);
	// Left set, this flag would give -EINVAL below and hide the missing chip's -ENOSYS.
	irq_clear_status_flags(norequest, IRQ_NOREQUEST);

	// A null chip makes the core fall back to its dummy chip, which setup refuses.
	irq_set_chip(irq, nullptr);
	EXPECT_EQ(request_irq(irq, h_ok, 0, "x", &dev_a), -ENOSYS);
}

TEST_F(IrqReq, FirstActionStartsLineLastShutsItDown)
{
	// IRQ_REQ_NO_THREAD keeps h_ok in hard interrupt context even if the core forces threading, so
	// no kernel thread takes part.
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "dev", &dev_a), 0);
	EXPECT_EQ(chip.request_res, 1);
	// depth counts disables: a new descriptor starts at 1, the first action's startup makes it 0,
	// and the last free puts it back to 1.
	EXPECT_EQ(desc->depth, 0u);
	EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(irq_host_calls().activate, 1);
	EXPECT_EQ(irq_host_calls().setup_affinity, 1);
	EXPECT_EQ(desc->nr_actions, 1u);

	free_irq(irq, &dev_a);
	EXPECT_EQ(chip.shutdown, 1);
	EXPECT_EQ(chip.release_res, 1);
	EXPECT_EQ(irq_host_calls().deactivate, 1);
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	EXPECT_EQ(desc->nr_actions, 0u);
}

TEST_F(IrqReq, SharingMismatches)
{
	struct Case {
		const char *what;
		unsigned long first, second;
		bool logged;
	} cases[] = {
		{ "only first shared", IRQ_REQ_SHARED, 0, true },
		{ "only second shared", 0, IRQ_REQ_SHARED, true },
		{ "quietly, when probing", IRQ_REQ_SHARED, IRQ_REQ_PROBE_SHARED, false },
		{ "oneshot differs", IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, IRQ_REQ_SHARED, true },
		{ "per-CPU differs", IRQ_REQ_SHARED | IRQ_REQ_PERCPU, IRQ_REQ_SHARED, true },
		{ "trigger differs", IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING, true },
	};
	// Actions on one line must agree on sharing, oneshot, per-CPU and trigger. The second request
	// has to fail without disturbing the first. IRQ_REQ_PROBE_SHARED silences the message but does
	// not make the request succeed.
	for (const auto &c : cases) {
		host_log_reset();
		ASSERT_EQ(request_irq(irq, h_ok, c.first | IRQ_REQ_NO_THREAD, "first", &dev_a), 0) << c.what;
		EXPECT_EQ(request_irq(irq, h_ok, c.second | IRQ_REQ_NO_THREAD, "second", &dev_b), -EBUSY) << c.what;
		// Earlier rows log this same text for the same line, so the quiet row depends on the reset
		// above.
		EXPECT_EQ(has_line("genirq: Flags mismatch irq " + std::to_string(irq) + "."), c.logged) << c.what;
		EXPECT_EQ(desc->action->next, nullptr) << c.what;
		EXPECT_EQ(desc->nr_actions, 1u) << c.what;
		free_irq(irq, &dev_a);
	}
	EXPECT_EQ(can_request_irq(irq, 0), 1);
}

TEST_F(IrqReq, SharedRequestKeepsLineTrigger)
{
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD | IRQ_TYPE_LEVEL_HIGH, "a", &dev_a), 0);
	EXPECT_EQ(chip.set_type, 1);
	EXPECT_TRUE(desc->status_use_accessors & IRQ_LEVEL);
	EXPECT_EQ(irq_get_trigger_type(irq), (u32)IRQ_TYPE_LEVEL_HIGH);
	/* Without trigger bits the new action takes the line's. */
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "b", &dev_b), 0);
	EXPECT_EQ(desc->action->next->flags & IRQ_REQ_TRIGGER_MASK, (unsigned)IRQ_TYPE_LEVEL_HIGH);
	// Still 1: the line already has its trigger, so the second action does not program the chip
	// again.
	EXPECT_EQ(chip.set_type, 1);
	// A line in use can be requested only when both the caller and the installed action are
	// shared.
	EXPECT_EQ(can_request_irq(irq, IRQ_REQ_SHARED), 1);
	EXPECT_EQ(can_request_irq(irq, 0), 0);
	free_irq(irq, &dev_a);
	free_irq(irq, &dev_b);
}

TEST_F(IrqReq, TriggerFailureUndoesResources)
{
	chip.set_type_ret = -EIO;
	EXPECT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD | IRQ_TYPE_EDGE_RISING, "dev", &dev_a), -EIO);
	// Resources are taken before the trigger is set, so a trigger failure has to give them back.
	EXPECT_EQ(chip.request_res, 1);
	EXPECT_EQ(chip.release_res, 1);
	EXPECT_EQ(desc->action, nullptr);
	EXPECT_TRUE(has_line("genirq: Setting trigger mode 1 for irq " + std::to_string(irq) + " failed"));

	chip.set_type_ret = 0;
	chip.request_res_ret = -EBUSY;
	EXPECT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "dev", &dev_a), -EBUSY);
	EXPECT_TRUE(has_line("genirq: Failed to request resources for dev (irq " + std::to_string(irq) +
			     ") on irqchip fake"));
}

TEST_F(IrqReq, OneshotBitsRunOutAt64)
{
	// thread_mask is an unsigned long with one bit per oneshot action, 64 here; the 65th address
	// is for the request that finds no bit free.
	static int devs[65];
	for (int i = 0; i < 64; i++) {
		ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "os", &devs[i]), 0) << i;
	}
	// Each mask must hold one bit not seen before. Masks 1, 2 and 4 take seen through 1, 3 and 7;
	// after 64 actions it is all ones.
	unsigned long seen = 0;
	for (irqaction *a = desc->action; a; a = a->next) {
		EXPECT_EQ(__builtin_popcountl(a->thread_mask), 1);
		EXPECT_FALSE(seen & a->thread_mask);
		seen |= a->thread_mask;
	}
	EXPECT_EQ(seen, ~0UL);
	EXPECT_EQ(request_irq(irq, h_ok, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "os", &devs[64]), -EBUSY);
	for (int i = 0; i < 64; i++)
		free_irq(irq, &devs[i]);
	EXPECT_EQ(desc->action, nullptr);
}

TEST_F(IrqReq, NoAutoEnableStaysDisabled)
{
	irq_set_status_flags(irq, IRQ_NOAUTOEN);
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "dev", &dev_a), 0);
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	// The request left depth at 1, so this single enable opens the line.
	enable_irq(irq);
	EXPECT_EQ(desc->depth, 0u);
	free_irq(irq, &dev_a);
}

TEST_F(IrqReq, FreeUnknownDevIdWarns)
{
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "dev", &dev_a), 0);
	// dev_id selects the action to remove. With no match the core only warns, and the installed
	// action keeps running.
	free_irq(irq, &dev_b);
	EXPECT_TRUE(has_warning("Trying to free already-free IRQ " + std::to_string(irq)));
	EXPECT_NE(desc->action, nullptr);
	EXPECT_EQ(desc->depth, 0u);
	free_irq(irq, &dev_a);
}

TEST_F(IrqReq, AnyContextOnNestedLine)
{
	irq_set_nested_thread(irq, true);
	EXPECT_EQ(request_any_context_irq(irq, h_ok, IRQ_REQ_ONESHOT, "nested", &dev_a), IRQC_IS_NESTED);
	EXPECT_EQ(desc->action->handler, irq_nested_primary_handler);
	EXPECT_EQ(desc->action->thread, nullptr);
	// No thread was created; h_ok runs directly in the caller, as it would in the parent
	// interrupt's thread.
	handle_nested_irq(irq);
	EXPECT_EQ(hcalls, 1);
	free_irq(irq, &dev_a);

	irq_set_nested_thread(irq, false);
	EXPECT_EQ(request_any_context_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "hard", &dev_a), IRQC_IS_HARDIRQ);
	free_irq(irq, &dev_a);
	EXPECT_EQ(request_any_context_irq(IRQ_NOT_CONNECTED, h_ok, 0, "x", &dev_a), -ENOTCONN);
}

TEST_F(IrqReq, DisableDepthCounting)
{
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "dev", &dev_a), 0);
	// Taken after the request because starting the line may check for a resend too; only the
	// change counts.
	const int resends = irq_host_calls().check_irq_resend;

	// Depth goes 0, 1, 2, then 1 and 0. Only the step from 1 to 0 enables the line and looks for
	// an interrupt to resend.
	disable_irq(irq);
	disable_irq(irq);
	EXPECT_EQ(desc->depth, 2u);
	enable_irq(irq);
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	enable_irq(irq);
	EXPECT_EQ(desc->depth, 0u);
	EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(irq_host_calls().check_irq_resend, resends + 1);
	// Enabling also takes the line out of autoprobing.
	EXPECT_TRUE(desc->status_use_accessors & IRQ_NOPROBE);

	host_log_reset();
	enable_irq(irq);
	EXPECT_TRUE(has_warning("Unbalanced enable for IRQ " + std::to_string(irq)));
	// The extra enable must not wrap the unsigned depth below 0.
	EXPECT_EQ(desc->depth, 0u);

	// True means that no threaded handler was still active.
	EXPECT_TRUE(disable_hardirq(irq));
	EXPECT_EQ(desc->depth, 1u);
	enable_irq(irq);
	free_irq(irq, &dev_a);
}

TEST_F(IrqReq, WakeDepth)
{
	host_log_reset();
	EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
	EXPECT_TRUE(has_warning("Unbalanced IRQ " + std::to_string(irq) + " wake disable"));

	chip.set_wake_ret = -EIO;
	EXPECT_EQ(irq_set_irq_wake(irq, 1), -EIO);
	// A chip failure puts the count back to 0, so the next enable calls the chip again.
	EXPECT_EQ(desc->wake_depth, 0u);
	EXPECT_FALSE(irqd_is_wakeup_set(&desc->irq_data));

	chip.set_wake_ret = 0;
	EXPECT_EQ(enable_irq_wake(irq), 0);
	EXPECT_EQ(enable_irq_wake(irq), 0);
	EXPECT_EQ(chip.set_wake, 2); /* the failed one and the first successful one */
	EXPECT_TRUE(irqd_is_wakeup_set(&desc->irq_data));
	// Two enables made wake_depth 2. This brings it to 1 and the line stays a wakeup source; the
	// next reaches 0 and clears it.
	EXPECT_EQ(disable_irq_wake(irq), 0);
	EXPECT_TRUE(irqd_is_wakeup_set(&desc->irq_data));
	EXPECT_EQ(disable_irq_wake(irq), 0);
	EXPECT_FALSE(irqd_is_wakeup_set(&desc->irq_data));

	chip.chip.irq_set_wake = nullptr;
	EXPECT_EQ(irq_set_irq_wake(irq, 1), -ENXIO);
	// With this flag a chip without irq_set_wake is accepted, and only the count is kept.
	chip.chip.flags |= IRQCHIP_SKIP_SET_WAKE;
	EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
	EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
}

TEST_F(IrqReq, SuspendDisablesAndResumeEnables)
{
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "dev", &dev_a), 0);
	suspend_device_irqs();
	EXPECT_TRUE(desc->istate & IRQS_SUSPENDED);
	EXPECT_EQ(desc->depth, 1u);

	/* The driver's enable cannot undo the suspend's disable. */
	host_log_reset();
	enable_irq(irq);
	// At depth 1 an enable would normally open the line; IRQS_SUSPENDED makes the core refuse it
	// with this warning.
	EXPECT_TRUE(has_warning("Unbalanced enable for IRQ " + std::to_string(irq)));
	EXPECT_EQ(desc->depth, 1u);

	resume_device_irqs();
	EXPECT_FALSE(desc->istate & IRQS_SUSPENDED);
	EXPECT_EQ(desc->depth, 0u);
	free_irq(irq, &dev_a);
}

TEST_F(IrqReq, SuspendMasksOnRequestAndSkipsNoSuspend)
{
	chip.chip.flags |= IRQCHIP_MASK_ON_SUSPEND;
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "dev", &dev_a), 0);
	suspend_device_irqs();
	// Without the chip flag, lazy disabling would leave the line unmasked during suspend.
	EXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	resume_device_irqs();
	EXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
	free_irq(irq, &dev_a);

	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD | IRQ_REQ_NO_SUSPEND, "timer", &dev_a), 0);
	// Counts the actions that must keep working in suspend; while it is not zero the suspend walk
	// skips the line.
	EXPECT_EQ(desc->no_suspend_depth, 1u);
	suspend_device_irqs();
	EXPECT_EQ(desc->depth, 0u);
	resume_device_irqs();
	free_irq(irq, &dev_a);
	EXPECT_EQ(desc->no_suspend_depth, 0u);
}

TEST_F(IrqReq, WakeupInterruptDuringSuspend)
{
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "wake", &dev_a), 0);
	ASSERT_EQ(enable_irq_wake(irq), 0);
	suspend_device_irqs();
	EXPECT_TRUE(irqd_is_wakeup_armed(&desc->irq_data));
	EXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
	// An armed line is left enabled so that its interrupt can arrive.
	EXPECT_EQ(desc->depth, 0u);

	fire(irq);
	// The first interrupt on an armed line disarms it, marks it suspended and pending and disables
	// it, all before any handler could run.
	EXPECT_EQ(hcalls, 0);
	EXPECT_FALSE(irqd_is_wakeup_armed(&desc->irq_data));
	EXPECT_TRUE(desc->istate & IRQS_SUSPENDED);
	EXPECT_TRUE(desc->istate & IRQS_PENDING);
	EXPECT_EQ(desc->depth, 1u);

	const int resends = irq_host_calls().check_irq_resend;
	resume_device_irqs();
	EXPECT_EQ(desc->depth, 0u);
	// The host's check_irq_resend only counts, so the pending interrupt is not replayed into h_ok
	// here.
	EXPECT_EQ(irq_host_calls().check_irq_resend, resends + 1);
	disable_irq_wake(irq);
	free_irq(irq, &dev_a);
}

TEST_F(IrqReq, ForceResumeEnablesWhateverTheDriverLeft)
{
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD | IRQ_REQ_NO_SUSPEND | IRQ_REQ_FORCE_RESUME, "f", &dev_a), 0);
	disable_irq(irq);
	suspend_device_irqs();
	EXPECT_EQ(desc->depth, 1u);
	resume_device_irqs();
	// Suspend skipped the line, so resume first adds a pretended disable, 1 to 2, and then enables
	// once, 2 to 1. The driver's own disable survives.
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_EQ(desc->force_resume_depth, 1u);
	enable_irq(irq);
	free_irq(irq, &dev_a);
}

TEST_F(IrqReq, ChipStateWalksToParent)
{
	// Static because a member function of a local struct cannot use the test's automatic
	// variables.
	static bool got;
	struct P {
		static int get(irq_data *, irqchip_irq_state which, bool *state)
		{
			*state = which == IRQCHIP_STATE_PENDING;
			got = true;
			return 0;
		}
	};
	irq_chip parent_chip{};
	parent_chip.irq_get_irqchip_state = P::get;
	irq_data parent{};
	parent.chip = &parent_chip;
	// FakeChip has no state callback, so the core climbs parent_data to the first chip that has
	// one.
	desc->irq_data.parent_data = &parent;
	bool state = false;
	EXPECT_EQ(irq_get_irqchip_state(irq, IRQCHIP_STATE_PENDING, &state), 0);
	EXPECT_TRUE(got);
	EXPECT_TRUE(state);
	// The parent offers no setter either, so the walk reaches its end and fails.
	EXPECT_EQ(irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true), -EINVAL);
	EXPECT_EQ(irq_set_vcpu_affinity(irq, nullptr), -ENOSYS);
	// parent lives on this stack frame; the link must go before TearDown touches the descriptor.
	desc->irq_data.parent_data = nullptr;
}

TEST_F(IrqReq, DeviceManagedRequests)
{
	struct device dev = {};
	// Sets up the device's resource list, where managed requests keep their records.
	device_initialize(&dev);
	ASSERT_EQ(devm_request_irq(&dev, irq, h_ok, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "a", &dev_a), 0);
	ASSERT_EQ(devm_request_threaded_irq(&dev, irq, h_ok, nullptr, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "b",
					    &dev_b), 0);
	// Refused because the line is shared and this request is not.
	EXPECT_EQ(devm_request_irq(&dev, irq, h_ok, IRQ_REQ_NO_THREAD, "c", &dev_b), -EBUSY);

	/* A wrong dev_id: no record matches, and free_irq finds no action either. */
	host_log_reset();
	devm_free_irq(&dev, irq, &hcalls);
	EXPECT_EQ(host_warnings().size(), 2u);
	EXPECT_TRUE(has_warning("Trying to free already-free IRQ " + std::to_string(irq)));

	// Drops both the record and the action, so the release below does not free dev_a again.
	devm_free_irq(&dev, irq, &dev_a);
	EXPECT_EQ(desc->action->dev_id, &dev_b);
	/* Unbinding the driver frees what is left. */
	devres_release_all(&dev);
	EXPECT_EQ(desc->action, nullptr);
}

TEST_F(IrqReq, ArmedWakeupLineWakesTheSystemInsteadOfItsHandler)
{
	ASSERT_EQ(request_irq(irq, h_ok, IRQ_REQ_NO_THREAD, "dev", &dev_a), 0);
	ASSERT_EQ(enable_irq_wake(irq), 0);
	suspend_device_irqs();
	EXPECT_TRUE(irqd_is_wakeup_armed(&desc->irq_data));

	/* The interrupt during suspend reports the wakeup and is kept for the resume. */
	fire(irq);
	EXPECT_EQ(hcalls, 0);
	EXPECT_EQ(irq_host_calls().system_wakeups, 1);
	EXPECT_FALSE(irqd_is_wakeup_armed(&desc->irq_data));
	EXPECT_TRUE(desc->istate & IRQS_PENDING);

	resume_device_irqs();
	// Resume does not report the same wakeup a second time.
	EXPECT_EQ(irq_host_calls().system_wakeups, 1);
	EXPECT_EQ(disable_irq_wake(irq), 0);
	free_irq(irq, &dev_a);
}
