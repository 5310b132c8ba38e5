/*
 * High-resolution timers run from a tasklet (include/varno/tasklet_hrtimer.h).
 */
#include <varno/tasklet_hrtimer.h>
#include <varno/kernel.h>

namespace {

/* The timer's expiry: hands the user's function to the high-priority tasklet list. */
enum hrtimer_restart __hrtimer_tasklet_trampoline(struct hrtimer *timer)
{
	struct tasklet_hrtimer *ttimer = container_of(timer, struct tasklet_hrtimer, timer);

	tasklet_hi_schedule(&ttimer->tasklet);
	return HRTIMER_NORESTART;
}

/* The tasklet's body: the user's function, and the restart it asks for. */
void __tasklet_hrtimer_trampoline(unsigned long data)
{
	auto *ttimer = reinterpret_cast<struct tasklet_hrtimer *>(data);

	if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART)
		hrtimer_start_expires(&ttimer->timer, HRTIMER_MODE_ABS);
}

} // namespace

extern "C" void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer,
				     enum hrtimer_restart (*function)(struct hrtimer *), clockid_t which_clock,
				     enum hrtimer_mode mode)
{
	hrtimer_init(&ttimer->timer, which_clock, mode);
	ttimer->timer.function = __hrtimer_tasklet_trampoline;
	tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, (unsigned long)ttimer);
	ttimer->function = function;
}
