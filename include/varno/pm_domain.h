/*
 * PM domains: the hooks every kind of domain offers the device core, and
 * generic PM domains (power islands switched by platform callbacks).
 */
#pragma once
#include <varno/pm.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/workqueue.h>
#include <varno/atomic.h>

struct fwnode_handle;
struct dentry;

/* Flags of a generic PM domain. */
#define GENPD_FLAG_PM_CLK	(1U << 0) /* the domain manages its members' clocks */

#define GENPD_MAX_NUM_STATES	8

enum gpd_status {
	GPD_STATE_ACTIVE = 0,
	GPD_STATE_POWER_OFF,
};

/* Whether switching off is worth it (domain side) and whether a member may suspend (member side). */
struct dev_power_governor {
	bool (*power_down_ok)(struct dev_pm_domain *domain);
	bool (*suspend_ok)(struct device *dev);
};

/* Per-member callbacks of a domain, run around runtime suspend and resume. */
struct gpd_dev_ops {
	int (*start)(struct device *dev);
	int (*stop)(struct device *dev);
	bool (*active_wakeup)(struct device *dev);
};

struct genpd_power_state {
	s64 power_off_latency_ns;
	s64 power_on_latency_ns;
};

struct generic_pm_domain {
	struct dev_pm_domain domain;
	struct list_head gpd_list_node;
	struct list_head master_links; /* links to the subdomains */
	struct list_head slave_links;  /* links to the masters */
	struct list_head dev_list;
	struct mutex lock;
	struct dev_power_governor *gov;
	struct work_struct power_off_work;
	struct fwnode_handle *provider;
	bool has_provider;
	const char *name;
	atomic_t sd_count; /* subdomains that are on, and transient holds */
	enum gpd_status status;
	unsigned int device_count;
	unsigned int suspended_count;
	unsigned int prepared_count;
	int (*power_off)(struct generic_pm_domain *domain);
	int (*power_on)(struct generic_pm_domain *domain);
	struct gpd_dev_ops dev_ops;
	s64 max_off_time_ns;
	bool max_off_time_changed;
	bool cached_power_down_ok;
	int (*attach_dev)(struct generic_pm_domain *domain, struct device *dev);
	void (*detach_dev)(struct generic_pm_domain *domain, struct device *dev);
	unsigned int flags;
	struct genpd_power_state states[GENPD_MAX_NUM_STATES];
	unsigned int state_count;
	unsigned int state_idx;
};

static inline struct generic_pm_domain *pd_to_genpd(struct dev_pm_domain *pd)
{
	return container_of(pd, struct generic_pm_domain, domain);
}

/* One master-subdomain edge. */
struct gpd_link {
	struct generic_pm_domain *master;
	struct list_head master_node;
	struct generic_pm_domain *slave;
	struct list_head slave_node;
};

struct gpd_timing_data {
	s64 suspend_latency_ns;
	s64 resume_latency_ns;
	s64 effective_constraint_ns;
	bool constraint_changed;
	bool cached_suspend_ok;
};

/* A member of a PM domain, reached through its PM subsystem data. */
struct pm_domain_data {
	struct list_head list_node;
	struct device *dev;
};

struct generic_pm_domain_data {
	struct pm_domain_data base;
	struct gpd_timing_data td;
	struct notifier_block nb;
};

static inline struct generic_pm_domain_data *to_gpd_data(struct pm_domain_data *pdd)
{
	return container_of(pdd, struct generic_pm_domain_data, base);
}

extern "C" {
/* 0 when the firmware's PM-domain layer took the device, else -ENODEV. */
int dev_pm_domain_attach(struct device *dev, bool power_on);
void dev_pm_domain_detach(struct device *dev, bool power_off);
void dev_pm_domain_set(struct device *dev, struct dev_pm_domain *pd);

/* The member record of dev (its domain data), or null. */
struct generic_pm_domain_data *dev_gpd_data(struct device *dev);

int pm_genpd_init(struct generic_pm_domain *genpd, struct dev_power_governor *gov, bool is_off);
int __pm_genpd_add_device(struct generic_pm_domain *genpd, struct device *dev,
			  struct gpd_timing_data *td);
int pm_genpd_remove_device(struct generic_pm_domain *genpd, struct device *dev);
int pm_genpd_add_subdomain(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain);
int pm_genpd_remove_subdomain(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain);
int pm_genpd_remove(struct generic_pm_domain *genpd);
void pm_genpd_syscore_poweroff(struct device *dev);
void pm_genpd_syscore_poweron(struct device *dev);

/* The domain operations every member runs. */
int pm_genpd_prepare(struct device *dev);
void pm_genpd_complete(struct device *dev);
int pm_genpd_suspend_noirq(struct device *dev);
int pm_genpd_resume_noirq(struct device *dev);
int pm_genpd_freeze_noirq(struct device *dev);
int pm_genpd_thaw_noirq(struct device *dev);
int pm_genpd_restore_noirq(struct device *dev);
int genpd_runtime_suspend(struct device *dev);
int genpd_runtime_resume(struct device *dev);

/* The governors. */
extern struct dev_power_governor simple_qos_governor;
extern struct dev_power_governor pm_domain_always_on_gov;
bool default_suspend_ok(struct device *dev);
bool default_power_down_ok(struct dev_pm_domain *pd);

/* The summary file ("pm_genpd/pm_genpd_summary" in debugfs). */
extern struct dentry *pm_genpd_debugfs_dir;
void pm_genpd_debug_exit(void);
}

static inline int pm_genpd_add_device(struct generic_pm_domain *genpd, struct device *dev)
{
	return __pm_genpd_add_device(genpd, dev, nullptr);
}
