#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/jiffies.h>
#include "sched_rt_shim.h"

extern "C" {

/* The tick count the real-time watchdog reads; it stays off in these tests. */
volatile unsigned long jiffies;

/* Thread-group CPU timers and accounting groups are not part of these tests. */
void account_group_exec_runtime(struct task_struct *, u64) {}
void cpuacct_charge(struct task_struct *, u64) {}

struct task_struct *sched_rt_host_task(int prio, unsigned long allowed, int cpu,
				       int migrate_disable)
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	p->prio = prio;
	p->cpus_allowed.bits[0] = allowed;
	p->nr_cpus_allowed = __builtin_popcountl(allowed);
	p->cpu = (unsigned int)cpu;
	p->migrate_disable = migrate_disable;
	return p;
}

void sched_rt_host_free_task(struct task_struct *p)
{
	kfree(p);
}

int sched_rt_host_attr_check(int attr_policy, u32 prio, u64 flags, u64 runtime, u64 deadline,
			     u64 period, int policy)
{
	struct sched_attr a = {};
	a.size = sizeof(a);
	a.sched_policy = (u32)attr_policy;
	a.sched_priority = prio;
	a.sched_flags = flags;
	a.sched_runtime = runtime;
	a.sched_deadline = deadline;
	a.sched_period = period;
	return sched_attr_check(&a, policy);
}

} // extern "C"
