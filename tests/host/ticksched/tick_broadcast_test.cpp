/*
 * Tick broadcast with fake devices on four fake CPUs: choosing the
 * broadcast device, periodic broadcast on and off, the one-shot hand-over
 * around deep idle with its pending and force masks, and the one-shot
 * handler's delivery.
 */
#include <gtest/gtest.h>

#include "ticksched_env.h"

#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include "host_unprefix.h"

using namespace tsenv;

namespace {

using Cpus = std::vector<int>;

class Broadcast : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		for (int c = 0; c < CPUS; c++)
			make_c3stop_device(c);
	}
	struct clock_event_device *bc() { return &bcdev.ced; }
	struct clock_event_device *dev(int cpu) { return &devs[cpu].ced; }

	/* The broadcast device installed and one-shot broadcast set up by CPU 0. */
	void oneshot_setup()
	{
		tick_install_broadcast_device(bc());
		run_as(0);
		tick_broadcast_switch_to_oneshot();
		bcdev.programmed.clear();
	}
	int enter(int cpu, ktime_t own_event)
	{
		run_as(cpu);
		dev(cpu)->next_event = own_event;
		return __tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER);
	}
	int exit(int cpu)
	{
		run_as(cpu);
		return __tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT);
	}
};

TEST_F(Broadcast, OnlyAnAlwaysRunningBetterDeviceBecomesTheBroadcastDevice)
{
	struct Case {
		const char *name;
		unsigned int features;
		int rating;
		bool oneshot_mode;
		bool taken;
	} cases[] = {
		{ "first usable device", CLOCK_EVT_FEAT_PERIODIC, 50, false, true },
		{ "dummy", CLOCK_EVT_FEAT_DUMMY, 500, false, false },
		{ "per-CPU", CLOCK_EVT_FEAT_PERCPU | CLOCK_EVT_FEAT_ONESHOT, 500, false, false },
		{ "stops in deep idle", CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_ONESHOT, 500, false, false },
		{ "periodic only, broadcast already one-shot", CLOCK_EVT_FEAT_PERIODIC, 500, true, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		if (c.oneshot_mode)
			tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
		bc()->features = c.features;
		bc()->rating = c.rating;
		tick_install_broadcast_device(bc());
		EXPECT_EQ(tick_is_broadcast_device(bc()), c.taken ? 1 : 0);
	}

	/* A current device is displaced only by a strictly higher rating. */
	SetUp();
	tick_install_broadcast_device(bc());
	fake_dev other;
	other.ced = bcdev.ced;
	other.ced.event_handler = nullptr;
	tick_install_broadcast_device(&other.ced);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, bc());
	other.ced.rating = bc()->rating + 1;
	tick_install_broadcast_device(&other.ced);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, &other.ced);
	EXPECT_EQ(bc()->event_handler, clockevents_handle_noop);
}

TEST_F(Broadcast, OneShotBroadcastDeviceMakesEveryCpuLookAgain)
{
	tick_install_broadcast_device(bc());
	EXPECT_EQ(ts()->check_clocks, 1ul);

	SetUp();
	bc()->features = CLOCK_EVT_FEAT_PERIODIC;
	tick_install_broadcast_device(bc());
	EXPECT_EQ(ts()->check_clocks, 0ul);
}

TEST_F(Broadcast, DummyDeviceGetsItsTickFromTheBroadcastDevice)
{
	tick_install_broadcast_device(bc());
	periodic_setups.clear();
	fake_dev dummy;
	dummy.ced = devs[2].ced;
	dummy.ced.features = CLOCK_EVT_FEAT_DUMMY;
	dummy.ced.broadcast = nullptr;

	EXPECT_EQ(tick_device_uses_broadcast(&dummy.ced, 2), 1);
	EXPECT_EQ(cpus_of(tick_get_broadcast_mask()), Cpus{ 2 });
	EXPECT_EQ(dummy.ced.event_handler, tick_handle_periodic);
	ASSERT_EQ(periodic_setups.size(), 1u);
	EXPECT_EQ(periodic_setups[0].first, bc());
	EXPECT_EQ(periodic_setups[0].second, 1);

	/* It had no way to be woken: reported once, and the stand-in complains once. */
	EXPECT_EQ(host_log_texts(),
		  std::vector<std::string>{ "lapic depends on broadcast, but no broadcast function available" });
	dummy.ced.broadcast(cpumask_of(2));
	dummy.ced.broadcast(cpumask_of(2));
	EXPECT_EQ(host_log_texts().size(), 2u);
	EXPECT_EQ(host_log_texts()[1], "Failed to broadcast timer tick. Some CPUs may be unresponsive.");

	/* A real local device replacing it takes the CPU off broadcast. */
	devs[2].ced.features &= ~CLOCK_EVT_FEAT_C3STOP;
	EXPECT_EQ(tick_device_uses_broadcast(dev(2), 2), 0);
	EXPECT_TRUE(cpus_of(tick_get_broadcast_mask()).empty());
	EXPECT_TRUE(clockevent_state_shutdown(bc()));
}

TEST_F(Broadcast, PeriodicBroadcastControlOnOffAndForce)
{
	tick_install_broadcast_device(bc());
	run_as(1);
	clockevent_set_state(dev(1), CLOCK_EVT_STATE_PERIODIC);

	tick_broadcast_control(TICK_BROADCAST_ON);
	EXPECT_EQ(cpus_of(&tick_broadcast_on), Cpus{ 1 });
	EXPECT_EQ(cpus_of(tick_get_broadcast_mask()), Cpus{ 1 });
	EXPECT_TRUE(clockevent_state_shutdown(dev(1)));
	EXPECT_TRUE(clockevent_state_periodic(bc()));

	tick_broadcast_control(TICK_BROADCAST_OFF);
	EXPECT_TRUE(cpus_of(tick_get_broadcast_mask()).empty());
	EXPECT_TRUE(clockevent_state_periodic(dev(1)));
	EXPECT_TRUE(clockevent_state_shutdown(bc()));

	/* FORCE sticks: a later OFF is ignored. */
	tick_broadcast_control(TICK_BROADCAST_FORCE);
	tick_broadcast_control(TICK_BROADCAST_OFF);
	EXPECT_EQ(cpus_of(tick_get_broadcast_mask()), Cpus{ 1 });
	EXPECT_EQ(cpus_of(&tick_broadcast_on), Cpus{ 1 });

	/* A device that keeps running in deep idle never needs it. */
	run_as(2);
	devs[2].ced.features &= ~CLOCK_EVT_FEAT_C3STOP;
	tick_broadcast_control(TICK_BROADCAST_ON);
	EXPECT_EQ(cpus_of(tick_get_broadcast_mask()), Cpus{ 1 });
}

TEST_F(Broadcast, PeriodicHandlerDeliversToOnlineCpusAndRunsTheLocalOneAfterwards)
{
	tick_install_broadcast_device(bc());
	for (int c : { 0, 2, 3 }) {
		run_as(c);
		tick_broadcast_control(TICK_BROADCAST_ON);
	}
	cpumask_clear_cpu(3, &__cpu_online_mask);
	run_as(0);

	bc()->event_handler(bc());
	EXPECT_EQ(broadcasts, std::vector<Cpus>{ Cpus{ 2 } });
	EXPECT_EQ(devs[0].handler_runs, 1);

	/* A stray interrupt after shutdown does nothing. */
	clockevents_shutdown(bc());
	bc()->event_handler(bc());
	EXPECT_EQ(broadcasts.size(), 1u);
	EXPECT_EQ(devs[0].handler_runs, 1);
}

TEST_F(Broadcast, DeepIdleHandsTheEventToTheBroadcastDeviceOnce)
{
	oneshot_setup();
	EXPECT_EQ(enter(1, now + 5 * TICK), 0);
	EXPECT_EQ(cpus_of(tick_get_broadcast_oneshot_mask()), Cpus{ 1 });
	EXPECT_TRUE(clockevent_state_shutdown(dev(1)));
	EXPECT_EQ(bcdev.programmed, std::vector<ktime_t>{ now + 5 * TICK });

	/* Already handed over: nothing touched. */
	clockevent_set_state(dev(1), CLOCK_EVT_STATE_ONESHOT);
	EXPECT_EQ(enter(1, now + 5 * TICK), 0);
	EXPECT_EQ(bcdev.programmed.size(), 1u);
	EXPECT_TRUE(clockevent_state_oneshot(dev(1)));

	/* A later event of another CPU leaves the device armed for the earlier one. */
	EXPECT_EQ(enter(2, now + 9 * TICK), 0);
	EXPECT_EQ(bcdev.programmed.size(), 1u);

	/* Leaving with a future event takes it back to the CPU's own device. */
	tick_programmed.clear();
	EXPECT_EQ(exit(2), 0);
	EXPECT_TRUE(clockevent_state_oneshot(dev(2)));
	EXPECT_EQ(tick_programmed, std::vector<ktime_t>{ now + 9 * TICK });
	EXPECT_EQ(cpus_of(tick_get_broadcast_oneshot_mask()), Cpus{ 1 });

	/* Leaving when not handed over does nothing. */
	tick_programmed.clear();
	EXPECT_EQ(exit(3), 0);
	EXPECT_TRUE(tick_programmed.empty());
}

TEST_F(Broadcast, OneShotHandlerWakesDueCpusMarksThemPendingAndReArms)
{
	oneshot_setup();
	enter(1, now + TICK);
	enter(2, now + 3 * TICK);
	enter(3, now + TICK);
	now += 2 * TICK;

	run_as(0);
	bc()->event_handler(bc());
	EXPECT_EQ(broadcasts, (std::vector<Cpus>{ Cpus{ 1, 3 } }));
	EXPECT_EQ(cpus_of(&tick_broadcast_pending_mask), (Cpus{ 1, 3 }));
	EXPECT_EQ(bcdev.programmed.back(), now + TICK); /* CPU 2's event */
	EXPECT_EQ(devs[0].handler_runs, 0);

	/* Woken by the broadcast: its exit must not reprogram its own device. */
	tick_programmed.clear();
	EXPECT_EQ(exit(1), 0);
	EXPECT_TRUE(tick_programmed.empty());
	EXPECT_EQ(cpus_of(&tick_broadcast_pending_mask), Cpus{ 3 });
	EXPECT_TRUE(clockevent_state_oneshot(dev(1)));
}

TEST_F(Broadcast, ExpiredEventOnExitIsForcedIntoTheNextBroadcast)
{
	oneshot_setup();
	enter(2, now + 10 * TICK);
	enter(1, now + 5 * TICK);
	now += 6 * TICK; /* CPU 1 woke by another interrupt, its event passed */

	tick_programmed.clear();
	EXPECT_EQ(exit(1), 0);
	EXPECT_TRUE(tick_programmed.empty());
	EXPECT_EQ(cpus_of(&tick_broadcast_force_mask), Cpus{ 1 });
	run_as(1);
	EXPECT_EQ(tick_check_broadcast_expired(), 1);
	/* Going deep again now would miss that interrupt. */
	EXPECT_EQ(enter(1, now + 20 * TICK), -EBUSY);
	exit(1);

	run_as(0);
	bc()->event_handler(bc());
	EXPECT_EQ(broadcasts, std::vector<Cpus>{ Cpus{ 1 } });
	EXPECT_TRUE(cpus_of(&tick_broadcast_force_mask).empty());
	run_as(1);
	EXPECT_EQ(tick_check_broadcast_expired(), 0);
}

TEST_F(Broadcast, OnlyTheExecutingCpuDueRunsItsHandlerWithoutBroadcasting)
{
	oneshot_setup();
	enter(0, now + TICK);
	now += TICK;
	run_as(0);
	bc()->event_handler(bc());
	EXPECT_TRUE(broadcasts.empty());
	EXPECT_EQ(devs[0].handler_runs, 1);
	EXPECT_TRUE(cpus_of(&tick_broadcast_pending_mask).empty());
	EXPECT_EQ(bc()->next_event, KTIME_MAX);
}

TEST_F(Broadcast, EnterAnswersBusyWhenBroadcastCannotServeTheCpu)
{
	/* No broadcast device at all. */
	EXPECT_EQ(enter(1, now + TICK), -EBUSY);

	/* Periodic broadcast: a hardware device may tick for it, an hrtimer one may not. */
	tick_install_broadcast_device(bc());
	EXPECT_EQ(enter(1, now + TICK), 0);
	bc()->features |= CLOCK_EVT_FEAT_HRTIMER;
	EXPECT_EQ(enter(1, now + TICK), -EBUSY);
}

TEST_F(Broadcast, CpuHostingTheHrtimerBroadcastStaysAwake)
{
	bc()->features |= CLOCK_EVT_FEAT_HRTIMER;
	oneshot_setup();
	bc()->next_event = now + 2 * TICK;
	bc()->bound_on = 2;

	EXPECT_EQ(enter(2, now + 5 * TICK), -EBUSY);
	EXPECT_TRUE(clockevent_state_oneshot(dev(2)));
	EXPECT_TRUE(cpus_of(tick_get_broadcast_oneshot_mask()).empty());

	/* Another CPU with an earlier own event keeps its device, the timer moves to it. */
	EXPECT_EQ(enter(1, now + TICK), 0);
	EXPECT_TRUE(clockevent_state_oneshot(dev(1)));
	EXPECT_EQ(bcdev.programmed, std::vector<ktime_t>{ now + TICK });
}

TEST_F(Broadcast, ReceivingABroadcastRunsTheOwnHandler)
{
	run_as(3);
	EXPECT_EQ(tick_receive_broadcast(), 0);
	EXPECT_EQ(devs[3].handler_runs, 1);
	dev(3)->event_handler = nullptr;
	EXPECT_EQ(tick_receive_broadcast(), -EINVAL);
	tick_get_device(3)->evtdev = nullptr;
	EXPECT_EQ(tick_receive_broadcast(), -ENODEV);
}

TEST_F(Broadcast, DeadCpuLeavesEveryMaskAndTheLastOneStopsPeriodicBroadcast)
{
	tick_install_broadcast_device(bc());
	run_as(1);
	tick_broadcast_control(TICK_BROADCAST_ON);
	ASSERT_TRUE(clockevent_state_periodic(bc()));

	tick_shutdown_broadcast(1);
	EXPECT_TRUE(cpus_of(tick_get_broadcast_mask()).empty());
	EXPECT_TRUE(cpus_of(&tick_broadcast_on).empty());
	EXPECT_TRUE(clockevent_state_shutdown(bc()));

	cpumask_set_cpu(1, &tick_broadcast_oneshot_mask);
	cpumask_set_cpu(1, &tick_broadcast_pending_mask);
	cpumask_set_cpu(1, &tick_broadcast_force_mask);
	tick_shutdown_broadcast_oneshot(1);
	EXPECT_TRUE(cpus_of(&tick_broadcast_oneshot_mask).empty());
	EXPECT_TRUE(cpus_of(&tick_broadcast_pending_mask).empty());
	EXPECT_TRUE(cpus_of(&tick_broadcast_force_mask).empty());
}

TEST_F(Broadcast, SwitchToOneShotMovesWaitingCpusToOneShotEvents)
{
	tick_install_broadcast_device(bc());
	for (int c : { 1, 2 }) {
		run_as(c);
		tick_broadcast_control(TICK_BROADCAST_ON);
	}
	ASSERT_TRUE(clockevent_state_periodic(bc()));

	run_as(1);
	tick_broadcast_switch_to_oneshot();
	EXPECT_EQ(tick_broadcast_oneshot_active(), 1);
	EXPECT_EQ(cpus_of(tick_get_broadcast_oneshot_mask()), Cpus{ 2 });
	EXPECT_TRUE(clockevent_state_oneshot(bc()));
	EXPECT_EQ(dev(2)->next_event, tick_next_period);
	EXPECT_EQ(bcdev.programmed, std::vector<ktime_t>{ tick_next_period });

	/* A later switcher only clears its own bits. */
	cpumask_set_cpu(3, &tick_broadcast_oneshot_mask);
	run_as(3);
	tick_broadcast_switch_to_oneshot();
	EXPECT_EQ(cpus_of(tick_get_broadcast_oneshot_mask()), Cpus{ 2 });
}

} // namespace
