/*
 * PM subsystem data of a device (its managed clocks and its PM-domain
 * membership) and PM clocks.
 */
#pragma once
#include <varno/pm.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/notifier.h>

struct clk;
struct bus_type;
struct pm_domain_data;

struct pm_subsys_data {
	spinlock_t lock;
	unsigned int refcount;
	struct list_head clock_list;
	struct pm_domain_data *domain_data;
};

enum pce_status {
	PCE_STATUS_NONE = 0,
	PCE_STATUS_ACQUIRED, /* looked up and prepared */
	PCE_STATUS_ENABLED,
	PCE_STATUS_ERROR,    /* the look-up failed: kept on the list, skipped */
};

/* One clock a device's PM manages. */
struct pm_clock_entry {
	struct list_head node;
	char *con_id;
	struct clk *clk;
	enum pce_status status;
};

/* Gives every device added to a bus a PM domain and its clocks. */
struct pm_clk_notifier_block {
	struct notifier_block nb;
	struct dev_pm_domain *pm_domain;
	const char *const *con_ids; /* ends with a null entry; a null first entry: the default clock */
};

extern "C" {
int dev_pm_get_subsys_data(struct device *dev);
void dev_pm_put_subsys_data(struct device *dev);

int pm_clk_create(struct device *dev);
void pm_clk_init(struct device *dev);
void pm_clk_destroy(struct device *dev);
int pm_clk_add(struct device *dev, const char *con_id);
int pm_clk_add_clk(struct device *dev, struct clk *clk);
int of_pm_clk_add_clk(struct device *dev, const char *name);
int of_pm_clk_add_clks(struct device *dev);
void pm_clk_remove(struct device *dev, const char *con_id);
void pm_clk_remove_clk(struct device *dev, struct clk *clk);
int pm_clk_suspend(struct device *dev);
int pm_clk_resume(struct device *dev);
int pm_clk_runtime_suspend(struct device *dev);
int pm_clk_runtime_resume(struct device *dev);
void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb);

/* Runs the driver's complete; resumes a device that skipped resume when firmware woke the system. */
void pm_complete_with_resume_check(struct device *dev);
}
