/* What the frequency core's files share inside drivers/cpufreq. */
#pragma once
#include <varno/cpufreq.h>
#include <varno/percpu.h>
#include <varno/rwlock.h>

/* Declares the state and functions that the frequency core, its sysfs code and its governors use
   in common: the driver pointer with its lock, the lists of policies and governors, and the calls
   that start, stop and look up a governor. It holds declarations only, so including it creates no
   storage. */
extern struct cpufreq_driver *cpufreq_driver;
extern rwlock_t cpufreq_driver_lock;
extern struct list_head cpufreq_policy_list;
extern struct list_head cpufreq_governor_list;
extern struct mutex cpufreq_governor_mutex;
extern bool cpufreq_suspended;
/* Each CPU has its own pointer, so an access has to name the CPU, for example through per_cpu(). */
DECLARE_PER_CPU(struct cpufreq_policy *, cpufreq_cpu_data);

/* The policy directory's operations and files. */
extern const struct sysfs_ops cpufreq_sysfs_ops;
extern struct attribute *cpufreq_default_attrs[];
extern struct freq_attr cpuinfo_cur_freq;
extern struct freq_attr scaling_cur_freq;
extern struct freq_attr bios_limit;
ssize_t cpufreq_show_cpus(const struct cpumask *mask, char *buf);
int cpufreq_sysfs_create_boost();
void cpufreq_sysfs_remove_boost();
void cpufreq_stats_remove_files(struct cpufreq_policy *policy);

bool cpufreq_is_off();
int cpufreq_start_governor(struct cpufreq_policy *policy);
void cpufreq_stop_governor(struct cpufreq_policy *policy);
int cpufreq_parse_governor_name(const char *name, unsigned int *mode, struct cpufreq_governor **governor);
unsigned int cpufreq_update_current_freq(struct cpufreq_policy *policy);
unsigned int __cpufreq_get(struct cpufreq_policy *policy);
/* The sorted-table walk of the given direction, whatever the table's own order. */
int cpufreq_table_find_sorted(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation,
			      bool ascending);
