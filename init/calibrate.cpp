/*
 * Delay-loop calibration: how many loops of the busy-wait method fit into
 * one timer tick, found once per processor at its start.
 *
 * Cheap sources come first (a value this processor already has, the "lpj="
 * option, the time-stamp counter's known rate, a sibling's value); only then
 * is anything timed, first directly against a free-running counter, last by
 * searching for the loop count that just fills a tick.
 */
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <asm/delay.h>
#include "calibrate.h"

extern "C" {
unsigned long loops_per_jiffy = 4096;
unsigned long lpj_fine;
unsigned long preset_lpj;
DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
}

static int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

namespace {

constexpr int DIRECT_ATTEMPTS = 5;
/* Each direct attempt spans this many ticks: long enough that read jitter is small. */
constexpr unsigned long DIRECT_TICKS = HZ / 100;
constexpr unsigned long SEARCH_START = 1UL << 12;
/* The search stops once its step is at most 1/2^SEARCH_PRECISION of the value. */
constexpr int SEARCH_PRECISION = 8;

/*
 * Spins until the tick counter moves and returns the new tick. The spin
 * goes through the delay loop itself, in its smallest step, so the
 * wait is as long as the method's own granularity and no longer.
 */
unsigned long wait_for_tick_edge(void)
{
	unsigned long ticks = jiffies;

	while (ticks == jiffies)
		__delay(1);
	return jiffies;
}

unsigned long read_timer(void)
{
	unsigned long v = 0;

	(void)read_current_timer(&v);
	return v;
}

/* The one-line result, in loops and in BogoMIPS (two loops per instruction per second). */
void print_lpj(unsigned long lpj)
{
	pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100,
		lpj);
}

} // namespace

extern "C" {

/*
 * Times DIRECT_TICKS ticks against the free-running counter DIRECT_ATTEMPTS
 * times; the counter's rate per tick is the loops-per-jiffy value because the
 * delay method counts in counter units. Outliers (a long interrupt, an SMI)
 * are dropped one at a time until the rest agree within 12.5%.
 */
unsigned long calibrate_delay_direct(void)
{
	unsigned long measured[DIRECT_ATTEMPTS];
	unsigned long sum = 0, count = 0;
	int max = -1, min = -1;
	unsigned long probe;

	if (read_current_timer(&probe) < 0)
		return 0;

	for (int i = 0; i < DIRECT_ATTEMPTS; i++) {
		/* Bracket the starting edge: the last read before it, the first over it. */
		unsigned long pre_start = 0;
		unsigned long start = read_timer();
		unsigned long ticks = jiffies;

		while (ticks == jiffies) {
			pre_start = start;
			start = read_timer();
		}
		ticks = jiffies;
		unsigned long post_start = read_timer();

		unsigned long pre_end = 0;
		unsigned long end = post_start;

		while (jiffies - ticks < DIRECT_TICKS) {
			pre_end = end;
			end = read_timer();
		}
		unsigned long post_end = read_timer();

		/* Widest and narrowest interval that can hold the DIRECT_TICKS ticks. */
		unsigned long rate_max = (post_end - pre_start) / DIRECT_TICKS;
		unsigned long rate_min = (pre_end - post_start) / DIRECT_TICKS;

		if (start >= post_end)
			pr_notice("calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
				  start, post_end);

		if (start < post_end && pre_start != 0 && pre_end != 0 &&
		    (rate_max - rate_min) < (rate_max >> 3)) {
			measured[i] = rate_max;
			sum += rate_max;
			count++;
			if (max < 0 || rate_max > measured[max])
				max = i;
			if (min < 0 || rate_max < measured[min])
				min = i;
		} else {
			measured[i] = 0;
		}
	}

	while (count > 1) {
		unsigned long estimate = sum / count;

		if (measured[max] - measured[min] < (estimate >> 3))
			return estimate;

		/* Drop whichever extreme lies farther from the mean, then look again. */
		if (measured[max] - estimate < estimate - measured[min]) {
			pr_notice("calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n",
				  min, measured[min]);
			measured[min] = 0;
			min = max;
		} else {
			pr_notice("calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n",
				  max, measured[max]);
			measured[max] = 0;
			max = min;
		}

		sum = 0;
		count = 0;
		for (int i = 0; i < DIRECT_ATTEMPTS; i++) {
			if (!measured[i])
				continue;
			sum += measured[i];
			count++;
			if (measured[i] < measured[min])
				min = i;
			if (measured[i] > measured[max])
				max = i;
		}
	}

	pr_notice("calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
		  "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

/*
 * Finds the loop count that just fills one tick: grow the delay in
 * doubling bands until a tick passes, step back to a sure underestimate,
 * then refine by halving steps, each timed from a fresh tick edge.
 */
unsigned long calibrate_delay_converge(void)
{
	unsigned long lpj = SEARCH_START;
	unsigned long trials = 0, band = 0, trial_in_band = 0;
	unsigned long ticks;

	(void)wait_for_tick_edge();
	ticks = jiffies;
	do {
		if (++trial_in_band == (1UL << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * band);
		trials += band;
	} while (ticks == jiffies);

	/* The last step overshot the tick: what came before it surely fits. */
	trials -= band;
	unsigned long base = lpj * trials;
	unsigned long step_base = lpj * band;

	for (;;) {
		unsigned long step = step_base;
		unsigned long limit;

		lpj = base;
		limit = lpj >> SEARCH_PRECISION;
		while (step > limit) {
			lpj += step;
			ticks = wait_for_tick_edge();
			__delay(lpj);
			if (jiffies != ticks)
				lpj -= step;
			step >>= 1;
		}

		/*
		 * Every increase was kept: the start was far too low to bound the
		 * answer, so search again from here with a larger step.
		 */
		if (lpj + step * 2 != base + step_base * 2)
			return lpj;
		base = lpj;
		step_base <<= 2;
	}
}

void calibrate_delay(void)
{
	static bool printed;
	unsigned long lpj;
	unsigned long this_cpu_lpj = this_cpu_read(cpu_loops_per_jiffy);

	if (this_cpu_lpj) {
		lpj = this_cpu_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		/* A sibling of the same package was measured: taken silently. */
	} else if ((lpj = calibrate_delay_direct())) {
		if (!printed)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}

	this_cpu_write(cpu_loops_per_jiffy, lpj);
	if (!printed)
		print_lpj(lpj);

	loops_per_jiffy = lpj;
	printed = true;

	calibration_delay_done();
}

/* Nothing to finish on this architecture. */
void calibration_delay_done(void)
{
}

} // extern "C"
