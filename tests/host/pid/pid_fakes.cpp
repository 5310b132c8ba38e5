/*
 * The services kernel/pid.cpp calls, for the host: the boot task, the
 * initial user namespace, a possible-CPU mask the test sets, a hash-table
 * allocator over the host heap, and recorded wake-ups and work items.
 */
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/cpumask.h>
#include <varno/workqueue.h>
#include <varno/user_namespace.h>
#include <varno/pid_namespace.h>
#include <varno/proc_ns.h>
#include <varno/page_services.h>
#include "pid_fakes.h"

extern "C" {

DEFINE_PER_CPU(struct task_struct *, current_task);
DEFINE_PER_CPU(int, __preempt_count);
struct task_struct init_task;
struct user_namespace init_user_ns;
struct cpumask __cpu_possible_mask;
struct workqueue_struct *system_wq;
/* The namespaces' operations are never called here. */
const struct proc_ns_operations pidns_operations = {};

/* The tests' namespaces are their own: a reference drop is only counted. */
void put_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		WARN_ON_ONCE(atomic_dec_and_test(&ns->kref.refcount));
}

/* No proc instance is mounted for a namespace's init; a test may make the mount fail. */
int pid_fake_prepare_proc_error;

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	return pid_fake_prepare_proc_error;
}

int pid_fake_wakeups;
int pid_fake_queued_work;
void *pid_fake_hash_table;

int wake_up_process(struct task_struct *p)
{
	pid_fake_wakeups++;
	return 1;
}

bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	pid_fake_queued_work++;
	return true;
}

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit)
{
	/* A small machine: the table's floor of 1 << *_hash_shift buckets. */
	kfree(pid_fake_hash_table);
	pid_fake_hash_table = kmalloc(bucketsize << *_hash_shift, GFP_KERNEL);
	return pid_fake_hash_table;
}

void pid_fake_set_possible_cpus(unsigned int n)
{
	cpumask_clear(&__cpu_possible_mask);
	for (unsigned int cpu = 0; cpu < n; cpu++)
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
}

} // extern "C"
