/*
 * PM clocks: the clocks of a device that its PM domain or bus disables when
 * the device suspends and enables when it resumes, and the bus notifier
 * that equips every new device of a bus with a PM domain and its clocks.
 */
#include <varno/pm_clock.h>
#include <varno/pm_domain.h>
#include <varno/pm_runtime.h>
#include <varno/clk.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

// Keeps a list of clocks in each device's subsystem data and switches them with the device's power
// state. Adding a clock looks it up and prepares it at once, so suspend and resume only have to
// disable and enable it under the list's spinlock. An entry whose lookup failed stays listed in
// the error state and is passed over. The runtime wrappers turn the clocks off after the driver
// has suspended and on before it resumes. The bus notifier builds the list when a device is added
// and tears it down when the device goes.
static struct pm_subsys_data *dev_to_psd(struct device *dev)
{
	return dev->power.subsys_data;
}

/* Enables one clock; a failure is logged and the entry keeps its state. */
static void __pm_clk_enable(struct device *dev, struct pm_clock_entry *ce)
{
	int ret;

	if (ce->status < PCE_STATUS_ERROR) {
		ret = clk_enable(ce->clk);
		if (!ret)
			ce->status = PCE_STATUS_ENABLED;
		else
			dev_err(dev, "%s: failed to enable clk %p, error %d\n", "__pm_clk_enable", ce->clk,
				ret);
	}
}

/* Looks the entry's clock up by name, prepares it and marks it acquired (or in error). */
static void pm_clk_acquire(struct device *dev, struct pm_clock_entry *ce)
{
	// A clock passed to pm_clk_add_clk is kept as it is; only an entry without one is looked up.
	if (!ce->clk)
		ce->clk = clk_get(dev, ce->con_id);
	if (IS_ERR(ce->clk)) {
		ce->status = PCE_STATUS_ERROR;
	} else {
		// Preparing may sleep, so it is done before the caller takes the spinlock; clk_enable may
		// run under it.
		clk_prepare(ce->clk);
		ce->status = PCE_STATUS_ACQUIRED;
		dev_dbg(dev, "Clock %pC con_id %s managed by runtime PM.\n", ce->clk, ce->con_id);
	}
}

// A con_id takes precedence and clk is then ignored; with both null, clk_get is asked for the
// device's clock without a name. The result is 0 even when the lookup fails: only the entry's
// status shows that.
static int __pm_clk_add(struct device *dev, const char *con_id, struct clk *clk)
{
	struct pm_subsys_data *psd = dev ? dev_to_psd(dev) : nullptr;
	struct pm_clock_entry *ce;

	if (!psd)
		return -EINVAL;

	ce = static_cast<struct pm_clock_entry *>(kzalloc(sizeof(*ce), GFP_KERNEL));
	if (!ce)
		return -ENOMEM;

	if (con_id) {
		// The entry owns a copy of the name, which pm_clk_remove compares later and
		// __pm_clk_remove frees.
		ce->con_id = kstrdup(con_id, GFP_KERNEL);
		if (!ce->con_id) {
			dev_err(dev, "Not enough memory for clock connection ID.\n");
			kfree(ce);
			return -ENOMEM;
		}
	} else {
		if (IS_ERR(clk)) {
			kfree(ce);
			return -ENOENT;
		}
		ce->clk = clk;
	}

	pm_clk_acquire(dev, ce);

	SpinLockIrq guard(psd->lock);
	// Resume walks from the head and suspend from the tail: clocks added as A, B are enabled A, B
	// and disabled B, A.
	list_add_tail(&ce->node, &psd->clock_list);
	return 0;
}

extern "C" int pm_clk_add(struct device *dev, const char *con_id)
{
	return __pm_clk_add(dev, con_id, nullptr);
}

extern "C" int pm_clk_add_clk(struct device *dev, struct clk *clk)
{
	return __pm_clk_add(dev, nullptr, clk);
}

/*
 * There is no device tree in this system: a device never has a node to
 * name its clocks, so nothing is found.
 */
extern "C" int of_pm_clk_add_clk(struct device *dev, const char *name)
{
	if (!dev || !dev->of_node || !name)
		return -EINVAL;
	return -ENOENT;
}

extern "C" int of_pm_clk_add_clks(struct device *dev)
{
	if (!dev || !dev->of_node)
		return -EINVAL;
	return -ENOMEM;
}

/* Releases an entry that is off the list. */
static void __pm_clk_remove(struct pm_clock_entry *ce)
{
	if (!ce)
		return;

	// In the error state ce->clk is an error pointer, so only the name and the entry are freed.
	if (ce->status < PCE_STATUS_ERROR) {
		if (ce->status == PCE_STATUS_ENABLED)
			clk_disable(ce->clk);
		if (ce->status >= PCE_STATUS_ACQUIRED) {
			clk_unprepare(ce->clk);
			clk_put(ce->clk);
		}
	}
	kfree(ce->con_id);
	kfree(ce);
}

static bool con_ids_equal(const char *a, const char *b)
{
	// Null matches only null, so pm_clk_remove with a null name takes the first entry that has
	// none.
	if (!a || !b)
		return a == b;
	return !strcmp(a, b);
}

/* Takes the first clock entry that match accepts off the list and removes it. */
template <typename Match>
static void pm_clk_remove_first(struct pm_subsys_data *psd, Match match)
{
	struct pm_clock_entry *ce;

	SpinLockIrq guard(psd->lock);
	list_for_each_entry(ce, &psd->clock_list, node) {
		if (match(ce)) {
			list_del(&ce->node);
			// Unpreparing may sleep, so the lock is dropped first; the entry is already off the
			// list. Returning right after keeps the loop from stepping through freed memory.
			guard.unlock();
			__pm_clk_remove(ce);
			return;
		}
	}
}

extern "C" void pm_clk_remove(struct device *dev, const char *con_id)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);

	if (psd)
		pm_clk_remove_first(psd, [con_id](struct pm_clock_entry *ce) {
			return con_ids_equal(con_id, ce->con_id);
		});
}

extern "C" void pm_clk_remove_clk(struct device *dev, struct clk *clk)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);

	if (psd && clk)
		pm_clk_remove_first(psd, [clk](struct pm_clock_entry *ce) { return clk == ce->clk; });
}

extern "C" void pm_clk_init(struct device *dev)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);

	if (psd)
		INIT_LIST_HEAD(&psd->clock_list);
}

extern "C" int pm_clk_create(struct device *dev)
{
	return dev_pm_get_subsys_data(dev);
}

extern "C" void pm_clk_destroy(struct device *dev)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);
	struct pm_clock_entry *ce;
	LIST_HEAD(list);

	if (!psd)
		return;

	spin_lock_irq(&psd->lock);
	// Moving the whole list to a local head lets the entries be released outside the lock.
	list_splice_init(&psd->clock_list, &list);
	spin_unlock_irq(&psd->lock);

	// May free psd when this was the last reference, so psd isn't used below; the entries live on
	// in the local list.
	dev_pm_put_subsys_data(dev);

	/* The last added first. */
	while (!list_empty(&list)) {
		ce = list_last_entry(&list, struct pm_clock_entry, node);
		list_del(&ce->node);
		__pm_clk_remove(ce);
	}
}

extern "C" int pm_clk_suspend(struct device *dev)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);
	struct pm_clock_entry *ce;

	dev_dbg(dev, "%s()\n", __func__);
	if (!psd)
		return 0;

	SpinLockIrqSave guard(psd->lock);
	list_for_each_entry_reverse(ce, &psd->clock_list, node) {
		if (ce->status < PCE_STATUS_ERROR) {
			if (ce->status == PCE_STATUS_ENABLED)
				clk_disable(ce->clk);
			// A clock whose enabling failed ends up here as well, and a repeated suspend finds
			// nothing enabled to disable twice.
			ce->status = PCE_STATUS_ACQUIRED;
		}
	}
	return 0;
}

extern "C" int pm_clk_resume(struct device *dev)
{
	struct pm_subsys_data *psd = dev_to_psd(dev);
	struct pm_clock_entry *ce;

	dev_dbg(dev, "%s()\n", __func__);
	if (!psd)
		return 0;

	SpinLockIrqSave guard(psd->lock);
	list_for_each_entry(ce, &psd->clock_list, node)
		__pm_clk_enable(dev, ce);
	// Clocks that failed to enable are only logged, so the caller sees success.
	return 0;
}

extern "C" int pm_clk_runtime_suspend(struct device *dev)
{
	int ret;

	dev_dbg(dev, "%s\n", __func__);

	ret = pm_generic_runtime_suspend(dev);
	if (ret) {
		dev_err(dev, "failed to suspend device\n");
		return ret;
	}
	ret = pm_clk_suspend(dev);
	if (ret) {
		dev_err(dev, "failed to suspend clock\n");
		pm_generic_runtime_resume(dev);
		return ret;
	}
	return 0;
}

extern "C" int pm_clk_runtime_resume(struct device *dev)
{
	int ret;

	dev_dbg(dev, "%s\n", __func__);

	ret = pm_clk_resume(dev);
	if (ret) {
		dev_err(dev, "failed to resume clock\n");
		return ret;
	}
	return pm_generic_runtime_resume(dev);
}

static int pm_clk_notify(struct notifier_block *nb, unsigned long action, void *data)
{
	struct pm_clk_notifier_block *clknb = container_of(nb, struct pm_clk_notifier_block, nb);
	struct device *dev = static_cast<struct device *>(data);
	const char *const *con_id;
	int error;

	dev_dbg(dev, "%s() %ld\n", __func__, (long)action);

	switch (action) {
	case BUS_NOTIFY_ADD_DEVICE:
		if (dev->pm_domain)
			break;
		// Must come before pm_clk_add, which returns -EINVAL for a device without subsystem data.
		error = pm_clk_create(dev);
		if (error)
			break;
		dev_pm_domain_set(dev, clknb->pm_domain);
		if (clknb->con_ids && clknb->con_ids[0]) {
			for (con_id = clknb->con_ids; *con_id; con_id++)
				pm_clk_add(dev, *con_id);
		} else {
			// Without names the device gets a single entry for its unnamed clock.
			pm_clk_add(dev, nullptr);
		}
		break;
	case BUS_NOTIFY_DEL_DEVICE:
		// Only a device that still has this notifier's domain is torn down.
		if (dev->pm_domain != clknb->pm_domain)
			break;
		dev_pm_domain_set(dev, nullptr);
		pm_clk_destroy(dev);
		break;
	}
	return 0;
}

extern "C" void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb)
{
	if (!bus || !clknb)
		return;
	// pm_clk_notify gets back to clknb from its embedded nb, so clknb must live as long as it is
	// registered.
	clknb->nb.notifier_call = pm_clk_notify;
	bus_register_notifier(bus, &clknb->nb);
}
