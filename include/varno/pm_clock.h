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

extern "C" {
int dev_pm_get_subsys_data(struct device *dev);
void dev_pm_put_subsys_data(struct device *dev);
}
