/*
 * Governors of generic PM domains: from the members' resume-latency limits
 * and the measured latencies, whether a member may suspend and whether the
 * domain may switch off, and into which of its states.
 */
#include <varno/pm_domain.h>
#include <varno/pm_clock.h>
#include <varno/pm_qos.h>
#include <varno/device.h>
#include <varno/printk.h>
#include <varno/time64.h>

static int dev_update_qos_constraint(struct device *dev, void *data)
{
	s64 *constraint_ns_p = static_cast<s64 *>(data);
	struct generic_pm_domain_data *gpd_data;
	s64 constraint_ns = -1;

	spin_lock_irq(&dev->power.lock);
	gpd_data = dev_gpd_data(dev);
	if (gpd_data)
		constraint_ns = gpd_data->td.effective_constraint_ns;
	spin_unlock_irq(&dev->power.lock);

	/* A child outside any domain, or not computed yet: its own limit. */
	if (constraint_ns < 0)
		constraint_ns = (s64)dev_pm_qos_read_value(dev) * NSEC_PER_USEC;
	if (constraint_ns == 0)
		return 0;
	if (constraint_ns < *constraint_ns_p || *constraint_ns_p == 0)
		*constraint_ns_p = constraint_ns;
	return 0;
}

extern "C" bool default_suspend_ok(struct device *dev)
{
	struct gpd_timing_data *td;
	s64 constraint_ns;

	dev_dbg(dev, "%s()\n", __func__);

	SpinLockIrq guard(dev->power.lock);
	td = &dev_gpd_data(dev)->td;
	if (!td->constraint_changed) {
		bool ret = td->cached_suspend_ok;

		return ret;
	}
	td->constraint_changed = false;
	td->cached_suspend_ok = false;
	td->effective_constraint_ns = -1;
	constraint_ns = __dev_pm_qos_read_value(dev);
	guard.unlock();

	if (constraint_ns < 0)
		return false;

	constraint_ns *= NSEC_PER_USEC;
	/* The children's limits count as well, unless the device ignores them. */
	if (!dev->power.ignore_children)
		device_for_each_child(dev, &constraint_ns, dev_update_qos_constraint);

	if (constraint_ns > 0) {
		constraint_ns -= td->suspend_latency_ns + td->resume_latency_ns;
		if (constraint_ns == 0)
			return false;
	}
	td->effective_constraint_ns = constraint_ns;
	td->cached_suspend_ok = constraint_ns >= 0;
	return td->cached_suspend_ok;
}

/* Whether the domain's state idx meets every subdomain's and member's constraint. */
static bool __default_power_down_ok(struct generic_pm_domain *genpd, unsigned int state)
{
	struct pm_domain_data *pdd;
	struct gpd_link *link;
	s64 min_off_time_ns = -1;
	s64 off_on_time_ns = genpd->states[state].power_off_latency_ns +
			     genpd->states[state].power_on_latency_ns;

	list_for_each_entry(link, &genpd->master_links, master_node) {
		struct generic_pm_domain *sd = link->slave;
		s64 sd_max_off_ns = sd->max_off_time_ns;

		if (sd_max_off_ns < 0)
			continue;
		/* The subdomain can't stay off long enough to cover this state's switching. */
		if (sd_max_off_ns <= off_on_time_ns)
			return false;
		if (min_off_time_ns > sd_max_off_ns || min_off_time_ns < 0)
			min_off_time_ns = sd_max_off_ns;
	}

	list_for_each_entry(pdd, &genpd->dev_list, list_node) {
		struct gpd_timing_data *td = &to_gpd_data(pdd)->td;
		s64 constraint_ns = td->effective_constraint_ns;

		if (constraint_ns < 0)
			constraint_ns = (s64)dev_pm_qos_read_value(pdd->dev) * NSEC_PER_USEC;
		if (constraint_ns == 0)
			continue;
		if (constraint_ns <= off_on_time_ns)
			return false;
		if (min_off_time_ns > constraint_ns || min_off_time_ns < 0)
			min_off_time_ns = constraint_ns;
	}

	if (min_off_time_ns >= 0)
		genpd->max_off_time_ns = min_off_time_ns - genpd->states[state].power_on_latency_ns;
	return true;
}

extern "C" bool default_power_down_ok(struct dev_pm_domain *pd)
{
	struct generic_pm_domain *genpd = pd_to_genpd(pd);
	struct gpd_link *link;

	if (!genpd->max_off_time_changed)
		return genpd->cached_power_down_ok;

	/* The masters' answers depend on this domain's. */
	list_for_each_entry(link, &genpd->slave_links, slave_node)
		link->master->max_off_time_changed = true;

	genpd->max_off_time_ns = -1;
	genpd->max_off_time_changed = false;
	genpd->cached_power_down_ok = true;
	genpd->state_idx = genpd->state_count - 1;

	/* The deepest state that every constraint allows. */
	while (!__default_power_down_ok(genpd, genpd->state_idx)) {
		if (genpd->state_idx == 0) {
			genpd->cached_power_down_ok = false;
			break;
		}
		genpd->state_idx--;
	}
	return genpd->cached_power_down_ok;
}

static bool always_on_power_down_ok(struct dev_pm_domain *domain)
{
	return false;
}

extern "C" {
struct dev_power_governor simple_qos_governor = {
	.power_down_ok = default_power_down_ok,
	.suspend_ok = default_suspend_ok,
};

struct dev_power_governor pm_domain_always_on_gov = {
	.power_down_ok = always_on_power_down_ok,
	.suspend_ok = default_suspend_ok,
};
}
