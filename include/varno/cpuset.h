/*
 * The memory nodes a task may allocate from: changed under the task's lock
 * and its mems_allowed_seq counter, so a reader can tell it raced a change.
 */
#pragma once
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/seqlock.h>
#include <varno/irqflags.h>
#include <varno/nodemask.h>
#include <asm/current.h>
#include <varno/gfp.h>

struct cpumask;
struct seq_file;
struct pid;
struct pid_namespace;
struct sched_domain_attr;

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up (init/main.cpp). */
int cpuset_init(void);
void cpuset_init_smp(void);

/* Where a task may run: the scheduler's affinity calls and its fallback. */
void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *pmask);
void cpuset_cpus_allowed_fallback(struct task_struct *tsk);

/* Where a task may allocate: allocators, reclaim, memory policies, the OOM killer. */
extern bool cpusets_in_use;
bool __cpuset_node_allowed(int node, gfp_t gfp_mask);
nodemask_t *cpuset_current_mems_allowed(void);
unsigned int read_mems_allowed_begin(void);
bool read_mems_allowed_retry(unsigned int seq);
void cpuset_memory_pressure_bump(void);
bool cpuset_do_page_mem_spread(void);
nodemask_t cpuset_mems_allowed(struct task_struct *tsk);
int cpuset_nodemask_valid_mems_allowed(const nodemask_t *nodemask);
int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2);
bool current_cpuset_is_being_rebound(void);
int cpuset_mem_spread_node(void);
int cpuset_slab_spread_node(void);
void __cpuset_memory_pressure_bump(void);
extern int cpuset_memory_pressure_enabled;

/* Hot-plug: the freezer waits for pending processing after resume. */
void cpuset_wait_for_hotplug(void);
void rebuild_sched_domains(void);

/* Reports. */
int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		     struct task_struct *tsk);
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);
void cpuset_print_current_mems_allowed(void);

#ifdef __cplusplus
}
#endif

/* Lets the current task allocate from exactly the nodes of nodemask. */
static inline void set_mems_allowed(nodemask_t nodemask)
{
	unsigned long flags;

	task_lock(current);
	local_irq_save(flags);
	write_seqcount_begin(&current->mems_allowed_seq);
	current->mems_allowed = nodemask;
	write_seqcount_end(&current->mems_allowed_seq);
	local_irq_restore(flags);
	task_unlock(current);
}

/* Before cpusets are set up the boot task may allocate from every node. */
static inline void cpuset_init_current_mems_allowed(void)
{
	nodes_setall(current->mems_allowed);
}
