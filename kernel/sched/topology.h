/*
 * Scheduling domains, groups and root domains.
 *
 * Every processor owns a chain of domains from its hardware-thread siblings
 * up to all processors it balances with; each domain is split into a ring
 * of groups (one per child span). Processors balanced together share one
 * root domain, which holds what the real-time and deadline classes track
 * across them.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/spinlock.h>
#include <varno/irq_work.h>
#include <varno/percpu.h>
#include <varno/mutex.h>
#include <varno/sched/fair_types.h>
#include <varno/sched/topology.h>
#include "cpudeadline.h"
#include "cpupri.h"
#include "dl.h"

struct rq;

struct sched_domain_shared {
	atomic_t ref;
	atomic_t nr_busy_cpus;
	int has_idle_cores;
};

struct sched_group_capacity {
	atomic_t ref;
	unsigned int capacity;     /* 1024 is one full processor */
	unsigned long next_update; /* jiffies */
	int imbalance;             /* affinity blocked balancing */
	unsigned long cpumask[];   /* balance mask */
};

struct sched_group {
	struct sched_group *next;  /* ring */
	atomic_t ref;
	unsigned int group_weight;
	struct sched_group_capacity *sgc;
	unsigned long cpumask[];   /* the group's processors */
};

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval;  /* ms */
	unsigned long max_interval;  /* ms */
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int busy_idx;
	unsigned int idle_idx;
	unsigned int newidle_idx;
	unsigned int wake_idx;
	unsigned int forkexec_idx;
	unsigned int smt_gain;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;  /* jiffies */
	unsigned int balance_interval; /* ms */
	unsigned int nr_balance_failed;
	u64 max_newidle_lb_cost;
	unsigned long next_decay_max_lb_cost;
	u64 avg_scan_cost;
	/* balancing statistics, indexed by idle type (0 idle, 1 busy, 2 newly idle) */
	unsigned int lb_count[3];
	unsigned int lb_failed[3];
	unsigned int lb_balanced[3];
	unsigned int lb_imbalance[3];
	unsigned int lb_gained[3];
	unsigned int lb_hot_gained[3];
	unsigned int lb_nobusyg[3];
	unsigned int lb_nobusyq[3];
	unsigned int alb_count;
	unsigned int alb_failed;
	unsigned int alb_pushed;
	unsigned int sbe_count;
	unsigned int sbe_balanced;
	unsigned int sbe_pushed;
	unsigned int sbf_count;
	unsigned int sbf_balanced;
	unsigned int sbf_pushed;
	unsigned int ttwu_wake_remote;
	unsigned int ttwu_move_affine;
	unsigned int ttwu_move_balance;
	const char *name;
	union {
		void *private_;            /* the level's sd_data while a build runs */
		struct callback_head rcu;  /* used when the domain is freed */
	};
	struct sched_domain_shared *shared;
	unsigned int span_weight;
	unsigned long span[];
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd)
{
	return reinterpret_cast<struct cpumask *>(sd->span);
}

static inline struct cpumask *sched_group_cpus(struct sched_group *sg)
{
	return reinterpret_cast<struct cpumask *>(sg->cpumask);
}

static inline struct cpumask *sched_group_mask(struct sched_group *sg)
{
	return reinterpret_cast<struct cpumask *>(sg->sgc->cpumask);
}

struct sched_domain_attr {
	int relax_domain_level;
};


struct root_domain {
	atomic_t refcount;   /* attached run queues + sched_get_rd holders */
	atomic_t rto_count;
	struct callback_head rcu;
	struct cpumask span;
	struct cpumask online;
	bool overload;
	struct cpumask dlo_mask;
	atomic_t dlo_count;
	struct dl_bw dl_bw;
	struct cpudl cpudl;
	struct irq_work rto_push_work;
	raw_spinlock_t rto_lock;
	int rto_loop;
	int rto_cpu;
	atomic_t rto_loop_next;
	atomic_t rto_loop_start;
	struct cpumask rto_mask;
	struct cpupri cpupri;
	unsigned long max_cpu_capacity;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct root_domain def_root_domain;
extern struct mutex sched_domains_mutex;
/* Scratch processor set of the domain builders, under sched_domains_mutex. */
extern struct cpumask sched_domains_tmpmask;
extern struct sched_domain_topology_level *sched_domain_topology;
extern struct sched_domain_topology_level default_topology[];
extern int sched_domain_level_max;
extern int default_relax_domain_level;
extern bool sched_smp_initialized;
extern int sched_domains_curr_level;
extern int sched_domains_numa_levels;
extern int *sched_domains_numa_distance;
extern struct cpumask ***sched_domains_numa_masks;

DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DECLARE_PER_CPU(struct sched_domain *, sd_numa);
DECLARE_PER_CPU(struct sched_domain *, sd_asym);

int init_rootdomain(struct root_domain *rd);
void init_defrootdomain(void);
void free_rootdomain(struct callback_head *rcu);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void sched_get_rd(struct root_domain *rd);
void sched_put_rd(struct root_domain *rd);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);

int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
int sd_degenerate(struct sched_domain *sd);
void destroy_sched_domain(struct sched_domain *sd);
void destroy_sched_domains(struct sched_domain *sd);
int get_group(int cpu, struct sd_data *sdd, struct sched_group **sg);
int group_balance_cpu(struct sched_group *sg);
bool cpus_share_cache(int this_cpu, int that_cpu);
struct dl_bw *dl_bw_of(int cpu);

const struct cpumask *cpu_smt_mask(int cpu);
const struct cpumask *cpu_cpu_mask(int cpu);
const struct cpumask *sd_numa_mask(int cpu);
int cpu_smt_flags(void);
int cpu_core_flags(void);
int cpu_numa_flags(void);

#ifdef __cplusplus
}
#endif

#define for_each_domain(cpu, __sd) \
	for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)
