/*
 * Performance events opened through the system call from a suite's kernel
 * thread, and the event behind a descriptor; and a scope that keeps the
 * suite's thread (and the children it starts meanwhile) on its processor.
 */
#ifndef VARNO_TESTS_KERNEL_KTEST_PERF_FD_H
#define VARNO_TESTS_KERNEL_KTEST_PERF_FD_H

#include <varno/cpumask.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/perf_event.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/smp.h>
#include "ktest_user_page.h"

namespace ktest_perf {

/* The descriptor of an event opened with attr (its buffers in kernel memory), or the error. */
inline long open_event(struct perf_event_attr *attr, pid_t pid, int cpu, long leader)
{
	ktest_user::KernelAccess kernel_buffers;
	return sys_perf_event_open(attr, pid, cpu, (int)leader, 0);
}

/* The event a descriptor of the running task names, null when it names none. */
inline struct perf_event *event_of(long fd)
{
	struct fd f = fdget((unsigned int)fd);
	auto *event = f.file ? (struct perf_event *)f.file->private_data : nullptr;
	fdput(f);
	return event;
}

/* Keeps the running task on the processor it is on for a scope; the old mask comes back. */
class BoundHere {
public:
	BoundHere() : saved_(current->cpus_allowed) { set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())); }
	~BoundHere() { set_cpus_allowed_ptr(current, &saved_); }
	BoundHere(const BoundHere &) = delete;
	BoundHere &operator=(const BoundHere &) = delete;

private:
	cpumask_t saved_;
};

} // namespace ktest_perf

#endif
