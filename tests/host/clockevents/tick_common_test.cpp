/*
 * The tick layer over fake devices: which registered device a CPU uses, the
 * do-timer duty, the periodic tick (real and emulated), one-shot mode,
 * unbinding, CPU removal and suspend.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ce_env.h"
#include "common/printk_host.h"

using namespace ce_env;

namespace {

constexpr unsigned int PERIODIC = CLOCK_EVT_FEAT_PERIODIC;
constexpr unsigned int ONESHOT = CLOCK_EVT_FEAT_ONESHOT;
constexpr ktime_t PERIOD = 4000000;

struct module *const unloadable_owner = reinterpret_cast<struct module *>(0x1000);

class TickTest : public ::testing::Test {
protected:
	std::vector<std::unique_ptr<FakeCe>> devs;

	void SetUp() override { reset(); }

	/* Devices stay on the kernel's lists until the CPU "dies" and they are unbound. */
	void TearDown() override
	{
		bc_dev = nullptr;
		tick_cleanup_dead_cpu(0);
		for (auto &d : devs)
			if (!list_empty(&d->list))
				EXPECT_EQ(clockevents_unbind_device(d.get(), 0), 0) << d->name;
	}

	FakeCe *dev(const char *name, int rating, unsigned int features, const struct cpumask *mask,
		    int irq = -1)
	{
		devs.push_back(std::make_unique<FakeCe>(name, rating, features, mask, irq));
		return devs.back().get();
	}

	static struct clock_event_device *current() { return tick_get_device(0)->evtdev; }
};

struct Candidate {
	const char *name;
	int rating;
	unsigned int features;
	bool local; /* cpumask: CPU 0 alone, else CPUs 0 and 1 */
};

struct SelectCase {
	const char *what;
	std::vector<Candidate> order;
	const char *in_use;
	std::vector<std::string> offered_as_broadcast;
};

TEST_F(TickTest, DeviceSelection)
{
	const SelectCase cases[] = {
		{ "higher rating replaces", { { "pit", 0, PERIODIC, false }, { "lapic", 100, PERIODIC | ONESHOT, true } },
		  "lapic", { "pit" } },
		{ "lower rating is refused", { { "lapic", 100, PERIODIC | ONESHOT, true }, { "hpet", 50, PERIODIC | ONESHOT, false } },
		  "lapic", { "hpet" } },
		{ "local beats shared of equal rating (shared first)",
		  { { "shared", 50, ONESHOT, false }, { "local", 50, ONESHOT, true } }, "local", { "shared" } },
		{ "local beats shared of equal rating (local first)",
		  { { "local", 50, ONESHOT, true }, { "shared", 50, ONESHOT, false } }, "local", { "shared" } },
		{ "local beats shared of higher rating",
		  { { "shared", 300, ONESHOT, false }, { "local", 50, ONESHOT, true } }, "local", { "shared" } },
		{ "one-shot is not traded for periodic-only",
		  { { "hpet", 50, PERIODIC | ONESHOT, false }, { "pit", 200, PERIODIC, false } }, "hpet", { "pit" } },
		{ "equal rating, same mask: first stays",
		  { { "a", 50, ONESHOT, true }, { "b", 50, ONESHOT, true } }, "a", { "b" } },
	};
	for (const SelectCase &c : cases) {
		SCOPED_TRACE(c.what);
		for (const Candidate &cand : c.order)
			clockevents_register_device(
				dev(cand.name, cand.rating, cand.features, cand.local ? cpumask_of(0) : &shared_mask));
		ASSERT_NE(current(), nullptr);
		EXPECT_STREQ(current()->name, c.in_use);
		std::vector<std::string> offered;
		for (auto *d : bc_offered)
			offered.push_back(d->name);
		/* A replaced device is released and offered again, as broadcast device. */
		EXPECT_EQ(offered, c.offered_as_broadcast);
		TearDown();
		devs.clear();
		reset();
	}
}

TEST_F(TickTest, FirstDeviceTakesTheDutyAndTicksPeriodically)
{
	now = 77000000;
	FakeCe *pit = dev("pit", 0, PERIODIC, &shared_mask, 0);
	clockevents_register_device(pit);

	EXPECT_EQ(current(), pit);
	EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_PERIODIC);
	EXPECT_EQ(tick_do_timer_cpu, 0);
	EXPECT_EQ(tick_period, PERIOD);
	EXPECT_EQ(tick_next_period, 77000000);
	EXPECT_EQ(clockevent_get_state(pit), CLOCK_EVT_STATE_PERIODIC);
	/* Taken over: shut down first (exchange), then started periodic. */
	EXPECT_EQ(pit->ops, (std::vector<std::string>{ "shutdown", "periodic" }));
	EXPECT_EQ(pit->event_handler, tick_handle_periodic);
	/* A shared device's interrupt is steered to its CPU. */
	EXPECT_EQ(affinity_set, std::vector<unsigned int>{ 0 });
	EXPECT_EQ(oneshot_notifies, 0);

	/* A second device leaves the duty where it is. */
	now += 5;
	FakeCe *lapic = dev("lapic", 100, PERIODIC | ONESHOT, cpumask_of(0));
	clockevents_register_device(lapic);
	EXPECT_EQ(current(), lapic);
	EXPECT_EQ(tick_next_period, 77000000);
	EXPECT_EQ(clockevent_get_state(pit), CLOCK_EVT_STATE_DETACHED);
	EXPECT_EQ(pit->event_handler, clockevents_handle_noop);
	EXPECT_EQ(oneshot_notifies, 1);
	EXPECT_EQ(affinity_set.size(), 1u);
}

TEST_F(TickTest, UnusableDevicesGoToBroadcast)
{
	irq_affinity_settable = false;
	FakeCe *other = dev("other-cpu", 300, ONESHOT, cpumask_of(1));
	FakeCe *fixed = dev("fixed-irq", 300, ONESHOT, &shared_mask, 9);
	FakeCe *noirq = dev("no-irq", 10, ONESHOT, &shared_mask);
	clockevents_register_device(other);
	clockevents_register_device(fixed);
	clockevents_register_device(noirq);
	/* Without an interrupt there is nothing to steer. */
	EXPECT_EQ(current(), noirq);
	ASSERT_EQ(bc_offered.size(), 2u);
	EXPECT_EQ(bc_offered[0], other);
	EXPECT_EQ(bc_offered[1], fixed);
}

TEST_F(TickTest, DeviceWhoseModuleCannotBeHeldStaysUnused)
{
	FakeCe *pit = dev("pit", 0, PERIODIC, cpumask_of(0));
	FakeCe *mod = dev("modular", 100, PERIODIC | ONESHOT, cpumask_of(0));
	mod->owner = unloadable_owner;
	clockevents_register_device(pit);
	clockevents_register_device(mod);
	EXPECT_EQ(current(), pit);
	EXPECT_TRUE(bc_offered.empty());
	EXPECT_EQ(clockevent_get_state(mod), CLOCK_EVT_STATE_DETACHED);
	mod->owner = nullptr;
}

TEST_F(TickTest, ReleasedDeviceIsOfferedAfterTheNewOne)
{
	FakeCe *pit = dev("pit", 0, PERIODIC, &shared_mask);
	FakeCe *lapic = dev("lapic", 100, PERIODIC | ONESHOT, cpumask_of(0));
	FakeCe *hpet = dev("hpet", 50, PERIODIC | ONESHOT, &shared_mask);
	clockevents_register_device(pit);
	clockevents_register_device(lapic); /* pit released, offered again at once */
	bc_offered.clear();
	clockevents_register_device(hpet);
	ASSERT_EQ(bc_offered.size(), 1u);
	EXPECT_EQ(bc_offered[0], hpet);
	EXPECT_EQ(current(), lapic);
}

TEST_F(TickTest, BroadcastDeviceIsNotReleasedWhenReplaced)
{
	FakeCe *shared = dev("shared", 10, PERIODIC, &shared_mask);
	clockevents_register_device(shared);
	bc_dev = shared; /* as if broadcast had taken it over as well */
	FakeCe *lapic = dev("lapic", 100, PERIODIC | ONESHOT, cpumask_of(0));
	clockevents_register_device(lapic);
	EXPECT_EQ(current(), lapic);
	EXPECT_EQ(clockevent_get_state(shared), CLOCK_EVT_STATE_SHUTDOWN);
	EXPECT_EQ(shared->next_event, KTIME_MAX);
	/* Give it back as broadcast would, so that it can be unbound. */
	bc_dev = nullptr;
	clockevent_set_state(shared, CLOCK_EVT_STATE_DETACHED);
}

TEST_F(TickTest, PeriodicOnlyDeviceRefusedInOneshotMode)
{
	FakeCe *lapic = dev("lapic", 100, ONESHOT, cpumask_of(0));
	clockevents_register_device(lapic);
	ASSERT_EQ(tick_switch_to_oneshot(hrtimer_interrupt), 0);
	/* Refused because the current device can do one-shot ... */
	FakeCe *pit = dev("pit", 500, PERIODIC, cpumask_of(0));
	clockevents_register_device(pit);
	EXPECT_EQ(current(), lapic);
	ASSERT_EQ(bc_offered.size(), 1u);
	EXPECT_EQ(bc_offered[0], pit);

	/* ... and because the CPU runs in one-shot mode, whatever the current device is. */
	lapic->features = PERIODIC;
	FakeCe *pit2 = dev("pit2", 500, PERIODIC, cpumask_of(0));
	clockevents_register_device(pit2);
	lapic->features = ONESHOT;
	EXPECT_EQ(current(), lapic);
	ASSERT_EQ(bc_offered.size(), 2u);
	EXPECT_EQ(bc_offered[1], pit2);
}

TEST_F(TickTest, PeriodicTickAdvancesTimeOnTheDutyCpu)
{
	FakeCe *pit = dev("pit", 0, PERIODIC, cpumask_of(0));
	clockevents_register_device(pit);
	ktime_t start = tick_next_period;

	struct pt_regs user_regs {};
	user_regs.cs = 0x33;
	pit->event_handler(pit);
	irq_regs = &user_regs;
	pit->event_handler(pit);
	irq_regs = nullptr;

	EXPECT_EQ(do_timer_ticks, 2);
	EXPECT_TRUE(do_timer_locked);
	EXPECT_EQ(wall_updates, 2);
	EXPECT_EQ(tick_next_period, start + 2 * PERIOD);
	EXPECT_EQ(process_times, (std::vector<int>{ 0, 1 }));
	/* A real periodic device rearms itself. */
	EXPECT_TRUE(pit->programmed.empty());

	/* Without the duty only the process times are charged. */
	tick_do_timer_cpu = 1;
	pit->event_handler(pit);
	EXPECT_EQ(do_timer_ticks, 2);
	EXPECT_EQ(wall_updates, 2);
	EXPECT_EQ(process_times.size(), 3u);
}

/*
 * Tickless processors leaving idle count jiffies from the instant of the last
 * tick counted. The periodic tick keeps that instant, and a tick they counted
 * already (their count ran past it) is not counted again.
 */
TEST_F(TickTest, PeriodicTickSharesTheCountWithTicklessProcessors)
{
	FakeCe *pit = dev("pit", 0, PERIODIC, cpumask_of(0));
	clockevents_register_device(pit);
	ktime_t start = tick_next_period;

	pit->event_handler(pit);
	EXPECT_EQ(last_jiffies_update, start);
	EXPECT_EQ(do_timer_ticks, 1);

	/* A tickless processor counted the next three ticks. */
	last_jiffies_update = start + 3 * PERIOD;
	tick_next_period = start + 4 * PERIOD;
	pit->event_handler(pit);
	EXPECT_EQ(do_timer_ticks, 2);
	EXPECT_EQ(last_jiffies_update, start + 4 * PERIOD);

	/* Its count ran ahead of the device: nothing is counted twice. */
	last_jiffies_update = start + 7 * PERIOD;
	pit->event_handler(pit);
	EXPECT_EQ(do_timer_ticks, 2);
	EXPECT_EQ(tick_next_period, start + 8 * PERIOD);
	pit->event_handler(pit);
	EXPECT_EQ(do_timer_ticks, 3);
	EXPECT_EQ(last_jiffies_update, start + 8 * PERIOD);
}

TEST_F(TickTest, OneshotOnlyDeviceEmulatesPeriodicTicks)
{
	now = 100 * PERIOD;
	FakeCe *d = dev("os", 100, ONESHOT, cpumask_of(0));
	clockevents_register_device(d);
	/* tick_next_period is now, already passed: the first period boundary after it. */
	EXPECT_EQ(clockevent_get_state(d), CLOCK_EVT_STATE_ONESHOT);
	EXPECT_EQ(d->next_event, now + PERIOD);
	EXPECT_EQ(d->programmed, std::vector<unsigned long>{ PERIOD / 2 });

	/* The tick arrives on time: the next boundary is programmed. */
	now = d->next_event;
	d->event_handler(d);
	EXPECT_EQ(do_timer_ticks, 1);
	EXPECT_EQ(d->next_event, now + PERIOD);
}

/* An event of a device with nothing programmed (its processor's interrupt moved
 * while it went off line) ticks once and leaves the device as it is. */
TEST_F(TickTest, EmulatedPeriodicIgnoresAStrayEvent)
{
	now = 100 * PERIOD;
	FakeCe *d = dev("os", 100, ONESHOT, cpumask_of(0));
	clockevents_register_device(d);
	d->programmed.clear();
	d->next_event = KTIME_MAX;
	d->event_handler(d);
	EXPECT_EQ(do_timer_ticks, 1);
	EXPECT_EQ(d->next_event, KTIME_MAX);
	EXPECT_TRUE(d->programmed.empty());
}

struct MissedCase {
	const char *what;
	bool hres_clock;
	int ticks;
};

/*
 * A one-shot device whose rate is calibrated a little fast fires before the
 * moment it was given: that is not a tick yet when a real clock says so; the
 * device is armed again for the same moment. The jiffies clock cannot tell.
 */
TEST_F(TickTest, EmulatedPeriodicWaitsOutAnEarlyEvent)
{
	const MissedCase cases[] = {
		{ "hardware clock: no tick, armed again", true, 0 },
		{ "jiffies clock: counted as it comes", false, 1 },
	};
	for (const MissedCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		valid_for_hres = c.hres_clock;
		now = 10 * PERIOD;
		FakeCe *d = dev("os", 100, ONESHOT, cpumask_of(0));
		clockevents_register_device(d);
		ktime_t due = d->next_event;

		now = due - PERIOD / 100;
		d->event_handler(d);
		EXPECT_EQ(do_timer_ticks, c.ticks);
		EXPECT_EQ(d->next_event, c.ticks ? due + PERIOD : due);

		/* At the moment itself it ticks. */
		now = d->next_event;
		d->event_handler(d);
		EXPECT_EQ(do_timer_ticks, c.ticks + 1);
		TearDown();
		devs.clear();
	}
}


TEST_F(TickTest, EmulatedPeriodicCatchesUpMissedPeriods)
{
	const MissedCase cases[] = {
		{ "hardware clock: one tick per missed period", true, 3 },
		{ "jiffies clock: missed periods skipped", false, 1 },
	};
	for (const MissedCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		valid_for_hres = c.hres_clock;
		now = 10 * PERIOD;
		FakeCe *d = dev("os", 100, ONESHOT, cpumask_of(0));
		clockevents_register_device(d);
		ktime_t fired = d->next_event;

		/* The handler runs two and a half periods late. */
		now = fired + 2 * PERIOD + PERIOD / 2;
		d->event_handler(d);
		EXPECT_EQ(do_timer_ticks, c.ticks);
		EXPECT_EQ(d->next_event, fired + 3 * PERIOD);
		TearDown();
		devs.clear();
	}
}

TEST_F(TickTest, SwitchToOneshotAndProgram)
{
	FakeCe *d = dev("lapic", 100, PERIODIC | ONESHOT, cpumask_of(0));
	clockevents_register_device(d);
	EXPECT_EQ(tick_oneshot_mode_active(), 0);
	EXPECT_EQ(tick_init_highres(), 0);
	EXPECT_EQ(tick_oneshot_mode_active(), 1);
	EXPECT_EQ(d->event_handler, hrtimer_interrupt);
	EXPECT_EQ(clockevent_get_state(d), CLOCK_EVT_STATE_ONESHOT);
	EXPECT_EQ(calls, std::vector<std::string>{ "bc_switch_to_oneshot" });

	/* Nothing due: the device is stopped outright. */
	EXPECT_EQ(tick_program_event(KTIME_MAX, 0), 0);
	EXPECT_EQ(clockevent_get_state(d), CLOCK_EVT_STATE_ONESHOT_STOPPED);
	EXPECT_EQ(d->next_event, KTIME_MAX);
	d->programmed.clear();

	/* The next real expiry restarts it first. */
	EXPECT_EQ(tick_program_event(now + 20000, 0), 0);
	EXPECT_EQ(clockevent_get_state(d), CLOCK_EVT_STATE_ONESHOT);
	EXPECT_EQ(d->programmed, std::vector<unsigned long>{ 10000 });
	EXPECT_EQ(d->ops.back(), "oneshot");

	EXPECT_EQ(tick_program_event(now - 1, 0), -ETIME);
	EXPECT_EQ(tick_program_event(now - 1, 1), 0);

	/* Resume programs "now", forced: the handler runs at once. */
	d->programmed.clear();
	tick_resume_oneshot();
	EXPECT_EQ(d->programmed, std::vector<unsigned long>{ 500 });
}

struct SwitchFailCase {
	const char *what;
	unsigned int features; /* ~0u: no device */
	const char *second_line;
};

TEST_F(TickTest, SwitchToOneshotRefusals)
{
	const SwitchFailCase cases[] = {
		{ "no device", ~0u, " no tick device" },
		{ "periodic only", PERIODIC, " pit does not support one-shot mode." },
		{ "dummy", ONESHOT | CLOCK_EVT_FEAT_DUMMY, " pit is not functional." },
	};
	for (const SwitchFailCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		if (c.features != ~0u)
			clockevents_register_device(dev("pit", 0, c.features, cpumask_of(0)));
		host_log_reset();
		EXPECT_EQ(tick_switch_to_oneshot(hrtimer_interrupt), -EINVAL);
		EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_PERIODIC);
		/* Two lines, the second one without a level of its own. */
		const std::vector<HostLogLine> lines = host_log().lines();
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_EQ(lines[0], (HostLogLine{ 6, "Clockevents: could not switch to one-shot mode:" }));
		EXPECT_EQ(lines[1], (HostLogLine{ -1, c.second_line }));
		TearDown();
		devs.clear();
	}
}

TEST_F(TickTest, OneshotAvailability)
{
	EXPECT_EQ(tick_is_oneshot_available(), 0);
	FakeCe *d = dev("lapic", 100, PERIODIC | ONESHOT | CLOCK_EVT_FEAT_C3STOP, cpumask_of(0));
	clockevents_register_device(d);
	/* It stops in deep idle: only with a one-shot broadcast device. */
	EXPECT_EQ(tick_is_oneshot_available(), 0);
	bc_oneshot_available = true;
	EXPECT_EQ(tick_is_oneshot_available(), 1);

	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), -EBUSY);
	d->features &= ~CLOCK_EVT_FEAT_C3STOP;
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	EXPECT_EQ(calls, std::vector<std::string>{ "bc_enter" });
	EXPECT_EQ(tick_is_oneshot_available(), 1);
}

TEST_F(TickTest, ReplacementKeepsModeHandlerAndEvent)
{
	FakeCe *a = dev("a", 100, ONESHOT, cpumask_of(0));
	clockevents_register_device(a);
	ASSERT_EQ(tick_init_highres(), 0);
	ASSERT_EQ(tick_program_event(now + 40000, 0), 0);

	FakeCe *b = dev("b", 200, ONESHOT, cpumask_of(0));
	clockevents_register_device(b);
	EXPECT_EQ(current(), b);
	EXPECT_EQ(b->event_handler, hrtimer_interrupt);
	EXPECT_EQ(a->event_handler, clockevents_handle_noop);
	EXPECT_EQ(clockevent_get_state(b), CLOCK_EVT_STATE_ONESHOT);
	EXPECT_EQ(b->next_event, now + 40000);
	EXPECT_EQ(b->programmed, std::vector<unsigned long>{ 20000 });
}

TEST_F(TickTest, UnbindCurrentDevice)
{
	FakeCe *pit = dev("pit", 0, PERIODIC, cpumask_of(0));
	clockevents_register_device(pit);

	/* No detached device can take over. */
	EXPECT_EQ(clockevents_unbind_device(pit, 0), -EBUSY);
	EXPECT_EQ(current(), pit);
	EXPECT_EQ(clockevent_get_state(pit), CLOCK_EVT_STATE_PERIODIC);

	/* A device registered but not taken (broadcast refused it) can. */
	FakeCe *slow = dev("slow", 0, PERIODIC, &shared_mask);
	FakeCe *hpet = dev("hpet", 50, PERIODIC | ONESHOT, &shared_mask);
	clockevents_register_device(slow);
	clockevents_register_device(hpet);
	EXPECT_EQ(current(), pit);

	EXPECT_EQ(clockevents_unbind_device(pit, 0), 0);
	/* The best candidate wins, the unbound device leaves every list. */
	EXPECT_EQ(current(), hpet);
	EXPECT_TRUE(list_empty(&pit->list));
	EXPECT_EQ(clockevent_get_state(pit), CLOCK_EVT_STATE_DETACHED);

	/* A detached device just leaves the list. */
	EXPECT_EQ(clockevents_unbind_device(slow, 0), 0);
	EXPECT_TRUE(list_empty(&slow->list));

	/* Another CPU's device cannot be unbound from here. */
	EXPECT_EQ(clockevents_unbind_device(hpet, 1), -ENODEV);
	EXPECT_EQ(current(), hpet);
}

struct HandoverCase {
	const char *what;
	int owner;
	unsigned long online;
	int result;
};

TEST_F(TickTest, DoTimerHandover)
{
	const HandoverCase cases[] = {
		{ "owner leaves: first online CPU", 0, 0x6, 1 },
		{ "not the owner: nothing changes", 1, 0x2, 1 },
		{ "nobody left online", 0, 0x0, TICK_DO_TIMER_NONE },
	};
	for (const HandoverCase &c : cases) {
		tick_do_timer_cpu = c.owner;
		__cpu_online_mask.bits[0] = c.online;
		tick_handover_do_timer();
		EXPECT_EQ(tick_do_timer_cpu, c.result) << c.what;
	}
	__cpu_online_mask.bits[0] = 3;
}

TEST_F(TickTest, DeadCpuCleanup)
{
	FakeCe *pit = dev("pit", 0, PERIODIC, &shared_mask);
	FakeCe *lapic = dev("lapic", 100, PERIODIC | ONESHOT, cpumask_of(0));
	clockevents_register_device(pit);
	clockevents_register_device(lapic);
	ASSERT_EQ(tick_init_highres(), 0);

	tick_cleanup_dead_cpu(0);
	EXPECT_EQ(calls.back(), "bc_shutdown");
	EXPECT_EQ(calls[calls.size() - 2], "bc_shutdown_oneshot");
	EXPECT_EQ(current(), nullptr);
	EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_PERIODIC);
	/* No state operation for a dead CPU's device. */
	EXPECT_EQ(lapic->ops.back(), "oneshot");
	EXPECT_EQ(clockevent_get_state(lapic), CLOCK_EVT_STATE_DETACHED);
	EXPECT_EQ(lapic->event_handler, clockevents_handle_noop);
	/* Its own device leaves the lists, the shared one stays registered. */
	EXPECT_TRUE(list_empty(&lapic->list));
	EXPECT_FALSE(list_empty(&pit->list));
}

TEST_F(TickTest, SuspendAndResume)
{
	FakeCe *d = dev("lapic", 100, PERIODIC | ONESHOT, cpumask_of(0));
	FakeCe *spare = dev("spare", 0, PERIODIC, &shared_mask);
	clockevents_register_device(d);
	clockevents_register_device(spare);
	d->ops.clear();

	tick_suspend();
	clockevents_suspend();
	EXPECT_EQ(clockevent_get_state(d), CLOCK_EVT_STATE_SHUTDOWN);
	EXPECT_EQ(d->ops, (std::vector<std::string>{ "shutdown", "suspend" }));
	/* Detached devices are not suspended. */
	EXPECT_TRUE(spare->ops.empty());

	clockevents_resume();
	tick_resume();
	EXPECT_EQ(d->ops, (std::vector<std::string>{ "shutdown", "suspend", "resume", "tick_resume", "periodic" }));
	EXPECT_EQ(calls, (std::vector<std::string>{ "bc_suspend", "bc_resume", "bc_resume_check" }));

	/* When broadcast delivers the tick, the device stays off. */
	tick_suspend();
	uses_broadcast = 1;
	tick_resume();
	EXPECT_EQ(clockevent_get_state(d), CLOCK_EVT_STATE_SHUTDOWN);
	uses_broadcast = 0;
}

TEST_F(TickTest, InitSetsUpBroadcast)
{
	tick_init();
	EXPECT_EQ(calls, std::vector<std::string>{ "bc_init" });
}

TEST_F(TickTest, RegistrationWithoutCpumask)
{
	FakeCe *d = dev("nomask", 0, PERIODIC, nullptr);
	clockevents_register_device(d);
	/* Two CPUs are possible here: the driver is warned, the device bound to this CPU. */
	EXPECT_EQ(d->cpumask, cpumask_of(0));
	EXPECT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(current(), d);
}

} // namespace
