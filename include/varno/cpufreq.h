/*
 * CPU frequency scaling: one policy per group of processors that share a
 * frequency control, one scaling driver, governors that choose frequencies
 * for drivers that cannot choose themselves, frequency tables, transition
 * and policy notifiers, statistics, and the scheduler's utilisation hooks.
 * Frequencies are in kHz, transition latencies in ns.
 */
#pragma once
#include <varno/types.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/rwsem.h>
#include <varno/sched/cpufreq.h>
#include <varno/spinlock.h>
#include <varno/sysfs.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct module;
struct clk;
struct task_struct;

#define CPUFREQ_NAME_LEN 16
#define CPUFREQ_LATENCY_UNKNOWN (~0U)

/* Modes of setpolicy drivers. */
#define CPUFREQ_MODE_POWERSAVE   1U
#define CPUFREQ_MODE_PERFORMANCE 2U

/* Driver flags. */
#define CPUFREQ_FLAG_KEEP_WITHOUT_POLICY   (1U << 0)
#define CPUFREQ_FLAG_CONST_TIMING          (1U << 1)
#define CPUFREQ_FLAG_GOVERNOR_PER_POLICY   (1U << 3)
#define CPUFREQ_FLAG_ASYNC_NOTIFY          (1U << 4)
#define CPUFREQ_FLAG_CHECK_INITIAL_FREQ    (1U << 5)

/* Policy notifier events. */
#define CPUFREQ_EV_ADJUST     0
#define CPUFREQ_EV_LIMITS_SET 1
#define CPUFREQ_EV_START      2
#define CPUFREQ_EV_CREATED    3
#define CPUFREQ_EV_REMOVED    4

/* Notifier lists. */
#define CPUFREQ_LIST_TRANSITION 0
#define CPUFREQ_LIST_POLICY     1

/* Transition events. */
#define CPUFREQ_TRANSITION_PRE  0
#define CPUFREQ_TRANSITION_POST 1

/* Relations of a frequency request to the table. */
#define CPUFREQ_REL_LOW     0U
#define CPUFREQ_REL_HIGH    1U
#define CPUFREQ_REL_CLOSEST 2U

/* Frequency tables. */
#define CPUFREQ_FREQ_INVALID   0xFFFFFFFFU
#define CPUFREQ_FREQ_TABLE_END 0xFFFFFFFEU
#define CPUFREQ_FREQ_IS_BOOST  (1U << 0)

struct cpufreq_frequency_table {
	u32 flags;
	u32 driver_data;
	u32 frequency;
};

enum cpufreq_table_sorting {
	CPUFREQ_TABLE_UNSORTED = 0,
	CPUFREQ_TABLE_SORTED_ASCENDING = 1,
	CPUFREQ_TABLE_SORTED_DESCENDING = 2,
};

struct cpufreq_cpuinfo {
	unsigned int max_freq;
	unsigned int min_freq;
	unsigned int transition_latency;
};

struct cpufreq_user_policy {
	unsigned int min;
	unsigned int max;
};

struct cpufreq_stats;
struct cpufreq_governor;

struct cpufreq_policy {
	cpumask_var_t cpus;
	cpumask_var_t related_cpus;
	cpumask_var_t real_cpus;
	unsigned int shared_type;
	unsigned int cpu;
	struct clk *clk;
	struct cpufreq_cpuinfo cpuinfo;
	unsigned int min;
	unsigned int max;
	unsigned int cur;
	unsigned int restore_freq;
	unsigned int suspend_freq;
	unsigned int policy;
	unsigned int last_policy;
	struct cpufreq_governor *governor;
	void *governor_data;
	char last_governor[CPUFREQ_NAME_LEN];
	struct work_struct update;
	struct cpufreq_user_policy user_policy;
	struct cpufreq_frequency_table *freq_table;
	enum cpufreq_table_sorting freq_table_sorted;
	struct list_head policy_list;
	struct kobject kobj;
	struct completion kobj_unregister;
	struct rw_semaphore rwsem;
	bool fast_switch_possible;
	bool fast_switch_enabled;
	unsigned int cached_target_freq;
	int cached_resolved_idx;
	bool transition_ongoing;
	spinlock_t transition_lock;
	wait_queue_head_t transition_wait;
	struct task_struct *transition_task;
	struct cpufreq_stats *stats;
	void *driver_data;
};

struct cpufreq_freqs {
	unsigned int cpu;
	unsigned int old;
	unsigned int new_;
	u8 flags;
};

/* A policy file: shown and written with the policy. */
struct freq_attr {
	struct attribute attr;
	ssize_t (*show)(struct cpufreq_policy *policy, char *buf);
	ssize_t (*store)(struct cpufreq_policy *policy, const char *buf, size_t count);
};

/* A file of the global "cpufreq" directory: a plain directory's attribute. */
struct global_attr : kobj_attribute {};

struct cpufreq_driver {
	char name[CPUFREQ_NAME_LEN];
	u8 flags;
	void *driver_data;
	int (*init)(struct cpufreq_policy *policy);
	int (*verify)(struct cpufreq_policy *policy);
	int (*setpolicy)(struct cpufreq_policy *policy);
	int (*target)(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
	int (*target_index)(struct cpufreq_policy *policy, unsigned int index);
	unsigned int (*fast_switch)(struct cpufreq_policy *policy, unsigned int target_freq);
	unsigned int (*resolve_freq)(struct cpufreq_policy *policy, unsigned int target_freq);
	unsigned int (*get_intermediate)(struct cpufreq_policy *policy, unsigned int index);
	int (*target_intermediate)(struct cpufreq_policy *policy, unsigned int index);
	unsigned int (*get)(unsigned int cpu);
	int (*bios_limit)(int cpu, unsigned int *limit);
	int (*exit)(struct cpufreq_policy *policy);
	void (*stop_cpu)(struct cpufreq_policy *policy);
	int (*suspend)(struct cpufreq_policy *policy);
	int (*resume)(struct cpufreq_policy *policy);
	void (*ready)(struct cpufreq_policy *policy);
	struct freq_attr **attr;
	bool boost_enabled;
	int (*set_boost)(int state);
};

struct cpufreq_governor {
	char name[CPUFREQ_NAME_LEN];
	int (*init)(struct cpufreq_policy *policy);
	void (*exit)(struct cpufreq_policy *policy);
	int (*start)(struct cpufreq_policy *policy);
	void (*stop)(struct cpufreq_policy *policy);
	void (*limits)(struct cpufreq_policy *policy);
	ssize_t (*show_setspeed)(struct cpufreq_policy *policy, char *buf);
	int (*store_setspeed)(struct cpufreq_policy *policy, unsigned int freq);
	unsigned int max_transition_latency;
	struct list_head governor_list;
	struct module *owner;
};

/* A set of governor tunables shown in one directory, shared by the policies on its list. */
struct gov_attr_set {
	struct kobject kobj;
	struct list_head policy_list;
	struct mutex update_lock;
	int usage_count;
};

struct governor_attr {
	struct attribute attr;
	ssize_t (*show)(struct gov_attr_set *attr_set, char *buf);
	ssize_t (*store)(struct gov_attr_set *attr_set, const char *buf, size_t count);
};

static inline bool policy_is_shared(struct cpufreq_policy *policy)
{
	return cpumask_weight(policy->cpus) > 1;
}

#define cpufreq_for_each_entry(pos, table) \
	for (pos = table; pos->frequency != CPUFREQ_FREQ_TABLE_END; pos++)

#define cpufreq_for_each_valid_entry(pos, table) \
	for (pos = table; pos->frequency != CPUFREQ_FREQ_TABLE_END; pos++) \
		if (pos->frequency == CPUFREQ_FREQ_INVALID) \
			continue; \
		else

#ifdef __cplusplus
extern "C" {
#endif
extern struct kobject *cpufreq_global_kobject;
extern struct freq_attr cpufreq_freq_attr_scaling_available_freqs;
extern struct freq_attr cpufreq_freq_attr_scaling_boost_freqs;
extern const struct sysfs_ops governor_sysfs_ops;

/* Registration. */
int cpufreq_register_driver(struct cpufreq_driver *driver);
int cpufreq_unregister_driver(struct cpufreq_driver *driver);
int cpufreq_register_governor(struct cpufreq_governor *governor);
void cpufreq_unregister_governor(struct cpufreq_governor *governor);
struct cpufreq_governor *cpufreq_default_governor(void);
struct cpufreq_governor *cpufreq_fallback_governor(void);

/* Policy access. */
struct cpufreq_policy *cpufreq_cpu_get_raw(unsigned int cpu);
struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu);
void cpufreq_cpu_put(struct cpufreq_policy *policy);
int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu);
int cpufreq_update_policy(unsigned int cpu);
const char *cpufreq_get_current_driver(void);
void *cpufreq_get_driver_data(void);
bool cpufreq_boost_enabled(void);
bool have_governor_per_policy(void);
struct kobject *get_governor_parent_kobj(struct cpufreq_policy *policy);
void disable_cpufreq(void);
/* Applies new, a full copy of policy with changed fields; the caller holds policy's rwsem for writing. */
int cpufreq_set_policy(struct cpufreq_policy *policy, struct cpufreq_policy *new_policy);

/* Notifiers, frequency reads, sleep, boost. */
int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list);
int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list);
unsigned int cpufreq_get(unsigned int cpu);
unsigned int cpufreq_quick_get(unsigned int cpu);
unsigned int cpufreq_quick_get_max(unsigned int cpu);
void cpufreq_enable_fast_switch(struct cpufreq_policy *policy);
void cpufreq_disable_fast_switch(struct cpufreq_policy *policy);
int cpufreq_enable_boost_support(void);
int cpufreq_boost_trigger_state(int state);
void cpufreq_suspend(void);
void cpufreq_resume(void);

/* Services for drivers and governors. */
u64 get_cpu_idle_time(unsigned int cpu, u64 *wall, int io_busy);
int cpufreq_generic_init(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
			 unsigned int transition_latency);
unsigned int cpufreq_generic_get(unsigned int cpu);
int cpufreq_generic_suspend(struct cpufreq_policy *policy);

/* Targets and transitions. */
int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
unsigned int cpufreq_driver_resolve_freq(struct cpufreq_policy *policy, unsigned int target_freq);
unsigned int cpufreq_driver_fast_switch(struct cpufreq_policy *policy, unsigned int target_freq);
void cpufreq_freq_transition_begin(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs);
void cpufreq_freq_transition_end(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
				 int transition_failed);

/* Frequency tables. */
int cpufreq_table_validate_and_show(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table);
int cpufreq_frequency_table_cpuinfo(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table);
int cpufreq_frequency_table_verify(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table);
int cpufreq_generic_frequency_table_verify(struct cpufreq_policy *policy);
int cpufreq_frequency_table_get_index(struct cpufreq_policy *policy, unsigned int freq);
int cpufreq_table_index_unsorted(struct cpufreq_policy *policy, unsigned int target_freq,
				 unsigned int relation);
int cpufreq_frequency_table_target(struct cpufreq_policy *policy, unsigned int target_freq,
				   unsigned int relation);
bool policy_has_boost_freq(struct cpufreq_policy *policy);
/* Limit verification against the hardware range only (no table). */
void cpufreq_verify_within_cpu_limits(struct cpufreq_policy *policy);

/* Statistics. */
void cpufreq_stats_create_table(struct cpufreq_policy *policy);
void cpufreq_stats_free_table(struct cpufreq_policy *policy);
void cpufreq_stats_record_transition(struct cpufreq_policy *policy, unsigned int new_freq);

/* Governor tunables. */
void gov_attr_set_init(struct gov_attr_set *attr_set, struct list_head *list_node);
void gov_attr_set_get(struct gov_attr_set *attr_set, struct list_head *list_node);
unsigned int gov_attr_set_put(struct gov_attr_set *attr_set, struct list_head *list_node);

/* The ondemand governor's bias handler. */
void od_register_powersave_bias_handler(unsigned int (*f)(struct cpufreq_policy *, unsigned int, unsigned int),
					unsigned int powersave_bias);
void od_unregister_powersave_bias_handler(void);
#ifdef __cplusplus
}
#endif

static inline void cpufreq_verify_within_limits(struct cpufreq_policy *policy, unsigned int min,
						unsigned int max)
{
	if (policy->min < min)
		policy->min = min;
	if (policy->max < min)
		policy->max = min;
	if (policy->min > max)
		policy->min = max;
	if (policy->max > max)
		policy->max = max;
	if (policy->min > policy->max)
		policy->min = policy->max;
}
