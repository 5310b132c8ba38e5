/* STAND-IN for sleeping: see include/varno/delay.h. */
#include <varno/delay.h>
#include <varno/interrupt.h>
#include <varno/sched/clock.h>
#include <varno/atomic.h>

// Busy-waits on the local clock, calling softirq_standin_run on each pass, at least once even for
// 0 ms.
extern "C" void msleep(unsigned int msecs)
{
	u64 end = local_clock() + (u64)msecs * 1000000;

	do {
		softirq_standin_run();
		cpu_relax();
	} while (local_clock() < end);
}
