/*
 * The cost of a trace event's firing: with the event off (its tracepoint
 * is a patched-out branch) and with it recording into the top-level
 * buffer (the probe, the reservation, the filled record and its commit).
 * The scheduler's fork event is fired with this task as parent and child.
 */
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/trace_events_sched.h>
#include <varno/tracing.h>
#include "../../kernel/trace/trace.h"

namespace {

constexpr int kbench_iterations = 20000;

u64 time_fires(void)
{
	u64 start = kbench_clock_ns();

	for (int i = 0; i < kbench_iterations; i++)
		trace_sched_process_fork(current, current);
	return (kbench_clock_ns() - start) / kbench_iterations;
}

void bench_event_off(const struct kbench *b) { kbench_report(b, "ns/event", time_fires()); }
KBENCH(trace_event_off, bench_event_off);

void bench_event_recorded(const struct kbench *b)
{
	struct trace_event_file *file;

	if (tracing_update_buffers() < 0)
		return;
	{
		MutexGuard guard(event_mutex);
		file = find_event_file(&global_trace, "sched", "sched_process_fork");
		/* Left alone when someone else has it on. */
		if (!file || (file->flags & EVENT_FILE_FL_ENABLED) || trace_event_enable_disable(file, 1, 0))
			return;
	}
	u64 ns = time_fires();
	{
		MutexGuard guard(event_mutex);
		trace_event_enable_disable(file, 0, 0);
	}
	/* The records written here are nobody's. */
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	kbench_report(b, "ns/event", ns);
}
KBENCH(trace_event_recorded, bench_event_recorded);

} // namespace
