/*
 * The menu idle governor: predicts how long a processor will stay idle
 * from the time to its next timer, corrected by how earlier predictions of
 * the same kind turned out and by repeating intervals, and picks the
 * deepest state that pays off within that time and stays responsive
 * enough for the processor's load.
 */
#include "menu.h"
#include <varno/cpuidle.h>
#include <varno/init.h>
#include <varno/ktime.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/pm_qos.h>
#include <varno/sched.h>
#include <varno/tick.h>

namespace {

constexpr unsigned int RESOLUTION = 1024;
constexpr unsigned int DECAY = 8;
constexpr unsigned int MAX_INTERESTING = 50000;
constexpr unsigned int UNIT = RESOLUTION * DECAY; /* a factor of 1.0 */

DEFINE_PER_CPU(struct menu_device, menu_devices);

unsigned int which_bucket(unsigned int duration, unsigned long nr_iowaiters)
{
	const unsigned int bucket = nr_iowaiters ? MENU_BUCKETS / 2 : 0;

	if (duration < 10)
		return bucket;
	if (duration < 100)
		return bucket + 1;
	if (duration < 1000)
		return bucket + 2;
	if (duration < 10000)
		return bucket + 3;
	if (duration < 100000)
		return bucket + 4;
	return bucket + 5;
}

} // namespace

int performance_multiplier(unsigned long nr_iowaiters, unsigned long load)
{
	/* The load as a fixed-point number with 11 fraction bits, in tenths. */
	const unsigned long loadavg = (load >> 11) * 10 + (((load & 2047) * 100) >> 11) / 10;

	return (int)(1 + 2 * loadavg + 10 * nr_iowaiters);
}

unsigned int get_typical_interval(const struct menu_device *data)
{
	unsigned int threshold = UINT_MAX;

	for (;;) {
		unsigned int max = 0, divisor = 0;
		u64 sum = 0, avg, variance = 0;

		for (unsigned int value : data->intervals) {
			if (value > threshold)
				continue;
			sum += value;
			divisor++;
			if (value > max)
				max = value;
		}
		avg = divisor == MENU_INTERVALS ? sum >> 3 : sum / divisor;
		for (unsigned int value : data->intervals) {
			if (value > threshold)
				continue;
			const s64 diff = (s64)value - (s64)avg;

			variance += (u64)(diff * diff);
		}
		variance = divisor == MENU_INTERVALS ? variance >> 3 : variance / divisor;

		/*
		 * A pattern: the standard deviation is small against the average
		 * (avg^2 > 36 variance, so that 36 variance cannot overflow first),
		 * or under 20 us outright.
		 */
		if (variance <= U64_MAX / 36) {
			if ((avg * avg > variance * 36 && divisor * 4 >= MENU_INTERVALS * 3) || variance <= 400)
				return (unsigned int)avg;
		}
		if (divisor * 4 <= MENU_INTERVALS * 3)
			return UINT_MAX;
		/* Drop the outliers at the top and look again. */
		threshold = max - 1;
	}
}

void menu_learn(struct menu_device *data, unsigned int measured_us, unsigned int lat)
{
	unsigned int new_factor;

	/* The exit latency is not idle time, unless it would be most of it. */
	if (measured_us > 2 * lat)
		measured_us -= lat;
	else
		measured_us /= 2;
	if (measured_us > data->next_timer_us)
		measured_us = data->next_timer_us;

	new_factor = data->correction_factor[data->bucket];
	new_factor -= new_factor / DECAY;
	if (data->next_timer_us > 0 && measured_us < MAX_INTERESTING)
		new_factor += RESOLUTION * measured_us / data->next_timer_us;
	else
		new_factor += RESOLUTION;
	data->correction_factor[data->bucket] = new_factor;

	data->intervals[data->interval_ptr++] = measured_us;
	if (data->interval_ptr >= MENU_INTERVALS)
		data->interval_ptr = 0;
}

namespace {

void menu_update(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct menu_device *data = this_cpu_ptr(&menu_devices);

	menu_learn(data, (unsigned int)dev->last_residency, drv->states[data->last_state_idx].exit_latency);
}

int menu_select(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct menu_device *data = this_cpu_ptr(&menu_devices);
	unsigned int latency_req = (unsigned int)pm_qos_request(PM_QOS_CPU_DMA_LATENCY);
	unsigned long nr_iowaiters, cpu_load;

	if (data->needs_update) {
		menu_update(drv, dev);
		data->needs_update = 0;
	}
	if (!latency_req)
		return 0;

	data->next_timer_us = (unsigned int)(ktime_to_ns(tick_nohz_get_sleep_length()) / NSEC_PER_USEC);
	get_iowait_load(&nr_iowaiters, &cpu_load);
	data->bucket = which_bucket(data->next_timer_us, nr_iowaiters);
	data->predicted_us =
		(unsigned int)(((u64)data->next_timer_us * data->correction_factor[data->bucket] + UNIT / 2) / UNIT);
	const unsigned int typical = get_typical_interval(data);

	/*
	 * Polling pays only for waits longer than state 1 would need. A
	 * driver with the polling state alone has no state 1 to look at.
	 */
	data->last_state_idx = 0;
	if (drv->state_count > 1) {
		unsigned int polling_threshold = drv->states[1].target_residency;
		if (polling_threshold < 20)
			polling_threshold = 20;
		if (data->next_timer_us > polling_threshold && drv->states[1].exit_latency < latency_req &&
		    cpuidle_state_usable(drv, dev, 1))
			data->last_state_idx = 1;
	}

	if (typical < data->predicted_us)
		data->predicted_us = typical;
	if (data->next_timer_us < data->predicted_us)
		data->predicted_us = data->next_timer_us;

	const unsigned int interactivity_req =
		data->predicted_us / (unsigned int)performance_multiplier(nr_iowaiters, cpu_load);
	if (latency_req > interactivity_req)
		latency_req = interactivity_req;

	for (int i = data->last_state_idx + 1; i < drv->state_count; i++) {
		const struct cpuidle_state *s = &drv->states[i];

		if (!cpuidle_state_usable(drv, dev, i) || s->target_residency > data->predicted_us ||
		    s->exit_latency > latency_req)
			continue;
		data->last_state_idx = i;
	}
	return data->last_state_idx;
}

void menu_reflect(struct cpuidle_device *dev, int index)
{
	struct menu_device *data = this_cpu_ptr(&menu_devices);

	(void)dev;
	data->last_state_idx = index;
	data->needs_update = 1;
}

int menu_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct menu_device *data = &per_cpu(menu_devices, dev->cpu);

	(void)drv;
	*data = {};
	for (unsigned int &f : data->correction_factor)
		f = UNIT;
	return 0;
}

constinit struct cpuidle_governor menu_governor = {
	.name = "menu",
	.rating = 20,
	.enable = menu_enable_device,
	.select = menu_select,
	.reflect = menu_reflect,
};

int __init init_menu(void)
{
	return cpuidle_register_governor(&menu_governor);
}
postcore_initcall(init_menu);

} // namespace
