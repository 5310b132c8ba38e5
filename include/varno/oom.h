/*
 * The out-of-memory killer: when reclaim cannot satisfy an allocation (or a
 * page fault, or the system-request key asks), one process is chosen by its
 * badness and killed; the "oom_reaper" thread then strips its anonymous
 * memory without waiting for the victim to run.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/nodemask.h>

struct zonelist;
struct mem_cgroup;
struct task_struct;
struct mm_struct;
struct mutex;
struct notifier_block;

enum oom_constraint {
	CONSTRAINT_NONE = 0,
	CONSTRAINT_CPUSET = 1,
	CONSTRAINT_MEMORY_POLICY = 2,
	CONSTRAINT_MEMCG = 3,
};

/*
 * One OOM decision, on the caller's stack. gfp_mask and order are set by the
 * caller and never changed by the killer; order -1 means the system-request
 * key asked.
 */
struct oom_control {
	struct zonelist *zonelist;	/* null for page-fault and group OOM */
	nodemask_t *nodemask;		/* cleared unless the memory policy constrains */
	struct mem_cgroup *memcg;	/* null for a system OOM */
	gfp_t gfp_mask;			/* 0 from a page fault */
	int order;
	unsigned long totalpages;	/* what the candidates compete for */
	struct task_struct *chosen;	/* holds a task reference; OOM_CHOSEN_ABORT: a victim is dying */
	unsigned long chosen_points;	/* finally per mille of totalpages */
};

/* chosen when the scan found a victim still exiting: nothing new is chosen. */
#define OOM_CHOSEN_ABORT ((struct task_struct *)-1L)

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
/* The old /proc/<pid>/oom_adj scale. */
#define OOM_DISABLE (-17)
#define OOM_ADJUST_MIN (-16)
#define OOM_ADJUST_MAX 15

#ifdef __cplusplus
extern "C" {
#endif
/* Serialises OOM decisions; the allocator, the system-request key and the reaper take it. */
extern struct mutex oom_lock;
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern bool oom_killer_disabled;

/* true: memory was or will shortly be freed (or treat it as progress). The caller holds oom_lock. */
bool out_of_memory(struct oom_control *oc);
void pagefault_out_of_memory(void);
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg,
			  const nodemask_t *nodemask, unsigned long totalpages);
int oom_evaluate_task(struct task_struct *task, struct oom_control *oc);
void select_bad_process(struct oom_control *oc);
void oom_kill_process(struct oom_control *oc, const char *message);
void dump_header(struct oom_control *oc, struct task_struct *p);
void dump_tasks(struct mem_cgroup *memcg, const nodemask_t *nodemask);
bool oom_unkillable_task(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *nodemask);
/* A thread of p that still has an address space, returned with its task lock held, or null. */
struct task_struct *find_lock_task_mm(struct task_struct *p);
bool process_shares_mm(struct task_struct *p, struct mm_struct *mm);
bool task_will_free_mem(struct task_struct *task);
void mark_oom_victim(struct task_struct *tsk);
/* Called by a victim's exit. */
void exit_oom_victim(void);
void wake_oom_reaper(struct task_struct *tsk);
bool oom_killer_disable(signed long timeout);
void oom_killer_enable(void);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
/* Whether the task's process was chosen as a victim. */
bool tsk_is_oom_victim(struct task_struct *tsk);
#ifdef __cplusplus
}
#endif
