/*
 * What the fault statistics (fair_numa.cpp) and task placement
 * (numa_placement.cpp) of NUMA balancing share: the group object, the
 * counter layout and the weights computed from it.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/sched/numa_balancing.h>

struct task_struct;

/* Tasks that share memory pool their fault counts here. */
struct numa_group {
	atomic_t refcount;
	spinlock_t lock;
	int nr_tasks;
	pid_t gid;
	int active_nodes;
	struct callback_head rcu;
	unsigned long total_faults;
	unsigned long max_faults_cpu;
	/* The second half of faults: the NUMA_CPU counters. */
	unsigned long *faults_cpu;
	unsigned long faults[];
};

enum numa_faults_stats {
	NUMA_MEM = 0,    /* decayed memory faults, by the page's node */
	NUMA_CPU = 1,    /* decayed run-time-weighted faults, by the CPU's node */
	NUMA_MEMBUF = 2, /* memory faults since the last placement */
	NUMA_CPUBUF = 3, /* CPU faults since the last placement */
};

/* A page's last access: low 8 bits of the pid, then 9 bits of the CPU. */
constexpr int NUMA_CPUPID_NONE = 0x1ffff;
constexpr int NUMA_CPUPID_PID_MASK = 0xff;

static inline int cpupid_to_cpu(int cpupid) { return (cpupid >> 8) & 0x1ff; }
static inline int cpupid_to_pid(int cpupid) { return cpupid & NUMA_CPUPID_PID_MASK; }
static inline bool cpupid_pid_unset(int cpupid) { return cpupid_to_pid(cpupid) == NUMA_CPUPID_PID_MASK; }
static inline int cpu_pid_to_cpupid(int cpu, int pid) { return ((cpu & 0x1ff) << 8) | (pid & NUMA_CPUPID_PID_MASK); }

#ifdef __cplusplus
extern "C" {
#endif

int task_faults_idx(enum numa_faults_stats s, int nid, int priv);
unsigned long task_faults(struct task_struct *p, int nid);
unsigned long group_faults(struct task_struct *p, int nid);
unsigned long group_faults_cpu(struct numa_group *group, int nid);
bool numa_is_active_node(int nid, struct numa_group *ng);
unsigned long task_weight(struct task_struct *p, int nid, int dist);
unsigned long group_weight(struct task_struct *p, int nid, int dist);
unsigned int task_scan_min(struct task_struct *p);
unsigned int task_scan_max(struct task_struct *p);
int preferred_group_nid(struct task_struct *p, int nid);
void update_task_scan_period(struct task_struct *p, unsigned long shared, unsigned long priv);
void task_numa_placement(struct task_struct *p);
void task_numa_group(struct task_struct *p, int cpupid, int flags, int *priv);

#ifdef __cplusplus
}
#endif
