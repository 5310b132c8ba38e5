/*
 * A broadcast device emulated by a high-resolution timer, for systems
 * without an always-running timer: the hrtimer runs on a CPU that stays
 * awake, and the broadcast code keeps that CPU out of deep idle while the
 * timer is armed there (bound_on).
 */
#include "tick-internal.h"

#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/rcupdate.h>
#include <varno/smp.h>
#include <varno/tick.h>

namespace {

constinit struct hrtimer bctimer;

struct all_cpus_mask {
	struct cpumask m;
};
constexpr all_cpus_mask make_all_cpus()
{
	all_cpus_mask a{};
	for (auto &w : a.m.bits)
		w = ~0UL;
	return a;
}
constexpr all_cpus_mask all_cpus = make_all_cpus();

int bc_shutdown(struct clock_event_device *evt)
{
	/* A running callback is left alone: it sees the device shut down and does not re-arm. */
	hrtimer_try_to_cancel(&bctimer);
	return 0;
}

/*
 * Called from the idle loop, where RCU no longer watches this processor: the
 * timer code may use RCU, so it is told to watch for the duration.
 */
int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
	int cpu = smp_processor_id();

	rcu_irq_enter_irqson();
	if (hrtimer_try_to_cancel(&bctimer) >= 0) {
		hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED);
		bc->bound_on = cpu;
	} else if (bc->bound_on == cpu) {
		/* Its callback runs here right now and re-arms it from the new expiry. */
		hrtimer_set_expires(&bctimer, expires);
	}
	rcu_irq_exit_irqson();
	return 0;
}

constinit struct clock_event_device ce_broadcast_hrtimer = {
	.event_handler = nullptr,
	.set_next_event = nullptr,
	.set_next_ktime = bc_set_next,
	.next_event = 0,
	.max_delta_ns = (u64)KTIME_MAX,
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.state_use_accessors = CLOCK_EVT_STATE_DETACHED,
	.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_KTIME | CLOCK_EVT_FEAT_HRTIMER,
	.retries = 0,
	.set_state_periodic = nullptr,
	.set_state_oneshot = nullptr,
	.set_state_oneshot_stopped = nullptr,
	.set_state_shutdown = bc_shutdown,
	.tick_resume = nullptr,
	.broadcast = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.min_delta_ticks = 1,
	.max_delta_ticks = ~0UL,
	.name = "bc_hrtimer",
	.rating = 0,
	.irq = 0,
	.bound_on = -1,
	.cpumask = &all_cpus.m,
	.list = { nullptr, nullptr },
	.owner = nullptr,
};

enum hrtimer_restart bc_handler(struct hrtimer *t)
{
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);

	if (clockevent_state_oneshot(&ce_broadcast_hrtimer) &&
	    ce_broadcast_hrtimer.next_event != KTIME_MAX)
		return HRTIMER_RESTART;
	return HRTIMER_NORESTART;
}

} // namespace

extern "C" void tick_setup_hrtimer_broadcast(void)
{
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	bctimer.function = bc_handler;
	bctimer.irqsafe = 1;
	clockevents_register_device(&ce_broadcast_hrtimer);
}
