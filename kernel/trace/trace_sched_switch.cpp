/*
 * The command-line recorder: while any user needs the names of the tasks
 * seen in traces (events with "record-cmd", the function tracers,
 * trace_printk), probes on the scheduler's switch and wake-up tracepoints
 * save them. Users are counted; the probes come with the first and go
 * with the last.
 */
#include "trace.h"
#include <varno/bug.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/trace_events_sched.h>

namespace {

constinit DEFINE_MUTEX(sched_register_mutex);
constinit int sched_ref;

void probe_sched_switch(void *, bool, struct task_struct *prev, struct task_struct *next)
{
	if (!READ_ONCE(sched_ref))
		return;
	tracing_record_cmdline(prev);
	tracing_record_cmdline(next);
}

/* The waker: the woken task is saved when it runs. */
void probe_sched_wakeup(void *, struct task_struct *)
{
	if (!READ_ONCE(sched_ref))
		return;
	tracing_record_cmdline(current);
}

int tracing_sched_register(void)
{
	int ret = register_trace_sched_wakeup(probe_sched_wakeup, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup\n");
		return ret;
	}
	ret = register_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup_new\n");
		goto fail_deprobe;
	}
	ret = register_trace_sched_switch(probe_sched_switch, nullptr);
	if (ret) {
		pr_info("sched trace: Couldn't activate tracepoint probe to kernel_sched_switch\n");
		goto fail_deprobe_wake_new;
	}
	return 0;
fail_deprobe_wake_new:
	unregister_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
fail_deprobe:
	unregister_trace_sched_wakeup(probe_sched_wakeup, nullptr);
	return ret;
}

void tracing_sched_unregister(void)
{
	unregister_trace_sched_switch(probe_sched_switch, nullptr);
	unregister_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
	unregister_trace_sched_wakeup(probe_sched_wakeup, nullptr);
}

} // namespace

/* The count stays raised when the probes could not be attached, as the stop that follows expects. */
void tracing_start_cmdline_record(void)
{
	MutexGuard guard(sched_register_mutex);
	if (sched_ref++ == 0)
		tracing_sched_register();
}

void tracing_stop_cmdline_record(void)
{
	MutexGuard guard(sched_register_mutex);
	if (WARN_ON_ONCE(sched_ref <= 0))
		return;
	if (--sched_ref == 0)
		tracing_sched_unregister();
}

/* Whether the recorder is on, for the suites. */
bool tracing_cmdline_recording(void)
{
	return READ_ONCE(sched_ref) > 0;
}
