/*
 * The scheduler's side of NUMA balancing: the switch, the scanner that arms
 * hinting faults, the fault statistics and groups, moving and swapping
 * tasks between processors, and the preferred node.
 */
#pragma once
#include <varno/types.h>

struct task_struct;
struct ctl_table;
struct callback_head;
struct page;
struct rq;
struct seq_file;

/* Flags the hinting-fault handler passes with each fault. */
#define NUMA_FAULT_MIGRATED     0x01 /* the page was moved to the faulting node */
#define NUMA_FAULT_NO_GROUP     0x02 /* the access says nothing about sharing */
#define NUMA_FAULT_SHARED       0x04 /* the page is mapped shared */
#define NUMA_FAULT_LOCAL        0x08 /* the page is on the faulting CPU's node */
#define NUMA_FAULT_MIGRATE_FAIL 0x10 /* the move was tried and failed */

#ifdef __cplusplus
extern "C" {
#endif
/* On while positive (the "numa_balancing" sysctl and the boot default). */
extern int sched_numa_balancing;
void set_numabalancing_state(bool enabled);
/* Moves p to target_cpu: 0, or -EINVAL when p may not run there. */
int migrate_task_to(struct task_struct *p, int target_cpu);
/* Exchanges the processors of cur and p in one step: 0, -EINVAL or -EAGAIN. */
int migrate_swap(struct task_struct *cur, struct task_struct *p);
/* Changes p's preferred node, keeping the run queue's per-node counts right. */
void sched_setnuma(struct task_struct *p, int nid);
int sysctl_numa_balancing(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_schedstats(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Scanner tunables, milliseconds and MiB ("numa_balancing_scan_*" under /proc/sys/kernel). */
extern unsigned int sysctl_numa_balancing_scan_delay;
extern unsigned int sysctl_numa_balancing_scan_period_min;
extern unsigned int sysctl_numa_balancing_scan_period_max;
extern unsigned int sysctl_numa_balancing_scan_size;

/* From the fair tick: queues the scanner when the task's run time says it is due. */
void task_tick_numa(struct rq *rq, struct task_struct *curr);
/* The scanner, run as task work on the way back to user space. */
void task_numa_work(struct callback_head *work);
/* Accounts a hinting fault of the current task on pages of mem_node. */
void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags);
/* Should a faulting page on src_nid follow p to dst_cpu's node? Records the access on the page. */
bool should_numa_migrate_memory(struct task_struct *p, struct page *page, int src_nid, int dst_cpu);
/*
 * Drops p's group membership and its statistics: final when the task
 * structure goes (the counters are freed), not at exec (they are zeroed
 * and kept, as other processors may be reading them).
 */
void task_numa_free(struct task_struct *p, bool final);
/* The pid that created p's group, or 0. */
int task_numa_group_id(struct task_struct *p);
/* One line per online node of p's and its group's memory faults. */
void show_numa_stats(struct task_struct *p, struct seq_file *m);
/* The debug file's line of one node: the task's and its group's shared and private faults. */
void print_numa_stats(struct seq_file *m, int node, unsigned long tsf, unsigned long tpf, unsigned long gsf,
		      unsigned long gpf);
/* Moves p toward its preferred node now and sets the time of the next try. */
void numa_migrate_preferred(struct task_struct *p);
/* 0 when p was moved or swapped onto a better CPU; -EINVAL without a NUMA domain; -EAGAIN without a better CPU. */
int task_numa_migrate(struct task_struct *p);
/*
 * The balancer's question: does pulling p from src_cpu to dst_cpu hurt its
 * locality (1), help it (0), or is there no opinion (-1)? sd_flags are the
 * balancing domain's.
 */
int numa_migrate_degrades_locality(struct task_struct *p, int sd_flags, int src_cpu, int dst_cpu);
#ifdef __cplusplus
}
#endif
