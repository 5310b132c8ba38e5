/*
 * The ladder idle governor, for processors that keep the periodic tick:
 * one state deeper after a run of idle periods long against the current
 * state's exit latency, one shallower after a short one.
 */
#include <varno/cpuidle.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <varno/pm_qos.h>
#include "../../../kernel/time/tick-sched.h"

namespace {

constexpr unsigned int PROMOTION_COUNT = 4;
constexpr unsigned int DEMOTION_COUNT = 1;

struct ladder_device_state {
	struct {
		u32 promotion_count;
		u32 demotion_count;
		u32 promotion_time;
		u32 demotion_time;
	} threshold;
	struct {
		int promotion_count;
		int demotion_count;
	} stats;
};

struct ladder_device {
	struct ladder_device_state states[CPUIDLE_STATE_MAX];
	int last_state_idx;
};

DEFINE_PER_CPU(struct ladder_device, ladder_devices);

inline void ladder_do_selection(struct ladder_device *ldev, int old_idx, int new_idx)
{
	ldev->states[old_idx].stats.promotion_count = 0;
	ldev->states[old_idx].stats.demotion_count = 0;
	ldev->last_state_idx = new_idx;
}

int ladder_select_state(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct ladder_device *ldev = this_cpu_ptr(&ladder_devices);
	const int last_idx = ldev->last_state_idx;
	struct ladder_device_state *last_state = &ldev->states[last_idx];
	const int latency_req = pm_qos_request(PM_QOS_CPU_DMA_LATENCY);

	if (!latency_req) {
		ladder_do_selection(ldev, last_idx, 0);
		return 0;
	}

	/* A residency shorter than the exit latency wraps and counts as long. */
	const u32 last_residency = (u32)(dev->last_residency - (int)drv->states[last_idx].exit_latency);

	if (last_idx < drv->state_count - 1 && cpuidle_state_usable(drv, dev, last_idx + 1) &&
	    last_residency > last_state->threshold.promotion_time &&
	    drv->states[last_idx + 1].exit_latency <= (unsigned int)latency_req) {
		last_state->stats.promotion_count++;
		last_state->stats.demotion_count = 0;
		if ((u32)last_state->stats.promotion_count >= last_state->threshold.promotion_count) {
			ladder_do_selection(ldev, last_idx, last_idx + 1);
			return last_idx + 1;
		}
	}

	if (last_idx <= 1)
		return last_idx;

	/* The current state is no longer allowed: straight down to one that is. */
	if (!cpuidle_state_usable(drv, dev, last_idx) || drv->states[last_idx].exit_latency > (unsigned int)latency_req) {
		int i;

		for (i = last_idx - 1; i > 1; i--)
			if (drv->states[i].exit_latency <= (unsigned int)latency_req)
				break;
		ladder_do_selection(ldev, last_idx, i);
		return i;
	}

	if (last_residency < last_state->threshold.demotion_time) {
		last_state->stats.demotion_count++;
		last_state->stats.promotion_count = 0;
		if ((u32)last_state->stats.demotion_count >= last_state->threshold.demotion_count) {
			ladder_do_selection(ldev, last_idx, last_idx - 1);
			return last_idx - 1;
		}
	}
	return last_idx;
}

int ladder_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct ladder_device *ldev = &per_cpu(ladder_devices, dev->cpu);

	/* The ladder starts at state 1, or at polling when the driver has nothing else. */
	ldev->last_state_idx = drv->state_count > 1 ? 1 : 0;
	for (int i = 1; i < drv->state_count; i++) {
		struct ladder_device_state *lstate = &ldev->states[i];

		lstate->stats.promotion_count = 0;
		lstate->stats.demotion_count = 0;
		lstate->threshold.promotion_count = PROMOTION_COUNT;
		lstate->threshold.demotion_count = DEMOTION_COUNT;
		if (i < drv->state_count - 1)
			lstate->threshold.promotion_time = drv->states[i].exit_latency;
		if (i > 1)
			lstate->threshold.demotion_time = drv->states[i].exit_latency;
	}
	return 0;
}

void ladder_reflect(struct cpuidle_device *dev, int index)
{
	(void)dev;
	if (index > 0)
		this_cpu_ptr(&ladder_devices)->last_state_idx = index;
}

constinit struct cpuidle_governor ladder_governor = {
	.name = "ladder",
	.rating = 10,
	.enable = ladder_enable_device,
	.select = ladder_select_state,
	.reflect = ladder_reflect,
};

int __init init_ladder(void)
{
	/* Without the tickless mode the ladder wins over menu. */
	if (!tick_nohz_enabled)
		ladder_governor.rating = 25;
	return cpuidle_register_governor(&ladder_governor);
}
postcore_initcall(init_ladder);

} // namespace
