/*
 * Registration of power supplies, their change events (coalesced in a work
 * item that keeps the system awake until sent), the supplier relations,
 * and the thermal zone and cooling device a supply may offer.
 */
#include "power_supply.h"
#include <varno/device/class.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/notifier.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/thermal.h>

constinit struct class_ *power_supply_class;
constinit struct device_type power_supply_dev_type;

namespace {

ATOMIC_NOTIFIER_HEAD(power_supply_notifier);

struct power_supply *ERR_PSY(long err)
{
	return static_cast<struct power_supply *>(ERR_PTR(err));
}

bool __power_supply_is_supplied_by(struct power_supply *supplier, struct power_supply *supply)
{
	if (!supply->supplied_from && !supplier->supplied_to)
		return false;
	/* The supply names its suppliers, or the supplier names what it feeds. */
	if (supply->supplied_from) {
		if (!supplier->desc->name)
			return false;
		for (size_t i = 0; i < supply->num_supplies; i++)
			if (!strcmp(supplier->desc->name, supply->supplied_from[i]))
				return true;
	} else {
		if (!supply->desc->name)
			return false;
		for (size_t i = 0; i < supplier->num_supplicants; i++)
			if (!strcmp(supplier->supplied_to[i], supply->desc->name))
				return true;
	}
	return false;
}

int __power_supply_changed_work(struct device *dev, void *data)
{
	auto *psy = static_cast<struct power_supply *>(data);
	auto *pst = static_cast<struct power_supply *>(dev_get_drvdata(dev));

	if (__power_supply_is_supplied_by(psy, pst) && pst->desc->external_power_changed)
		pst->desc->external_power_changed(pst);
	return 0;
}

void power_supply_changed_work(struct work_struct *work)
{
	unsigned long flags;
	struct power_supply *psy = container_of(work, struct power_supply, changed_work);

	dev_dbg(&psy->dev, "%s\n", __func__);
	spin_lock_irqsave(&psy->changed_lock, flags);
	/* Changes that arrive meanwhile are sent by the next run, already queued. */
	if (likely(psy->changed)) {
		psy->changed = false;
		spin_unlock_irqrestore(&psy->changed_lock, flags);
		class_for_each_device(power_supply_class, nullptr, psy, __power_supply_changed_work);
		power_supply_update_leds(psy);
		atomic_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
		kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
		spin_lock_irqsave(&psy->changed_lock, flags);
	}
	if (likely(!psy->changed))
		pm_relax(&psy->dev);
	spin_unlock_irqrestore(&psy->changed_lock, flags);
}

void power_supply_deferred_register_work(struct work_struct *work)
{
	struct power_supply *psy = container_of(work, struct power_supply, deferred_register_work.work);

	if (psy->dev.parent)
		device_lock(psy->dev.parent);
	power_supply_changed(psy);
	if (psy->dev.parent)
		device_unlock(psy->dev.parent);
}

void power_supply_dev_release(struct device *dev)
{
	struct power_supply *psy = container_of(dev, struct power_supply, dev);

	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	kfree(psy);
}

/* ---- the thermal zone and the cooling device ---- */

int power_supply_read_temp(struct thermal_zone_device *tzd, int *temp)
{
	union power_supply_propval val;

	if (WARN_ON(tzd == nullptr))
		return -EINVAL;
	auto *psy = static_cast<struct power_supply *>(tzd->devdata);
	const int ret = power_supply_get_property(psy, POWER_SUPPLY_PROP_TEMP, &val);
	if (ret)
		return ret;
	/* Tenths of a degree to thousandths. */
	*temp = val.intval * 100;
	dev_dbg(&psy->dev, "power supply temperature %d\n", *temp);
	return 0;
}

struct thermal_zone_device_ops psy_tzd_ops = {
	.get_temp = power_supply_read_temp,
};

int ps_read_state(struct thermal_cooling_device *tcd, enum power_supply_property psp, unsigned long *state)
{
	union power_supply_propval val;
	auto *psy = static_cast<struct power_supply *>(tcd->devdata);
	const int ret = power_supply_get_property(psy, psp, &val);

	if (ret)
		return ret;
	*state = (unsigned long)val.intval;
	return 0;
}

int ps_get_max_charge_cntl_limit(struct thermal_cooling_device *tcd, unsigned long *state)
{
	return ps_read_state(tcd, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, state);
}

int ps_get_cur_chrage_cntl_limit(struct thermal_cooling_device *tcd, unsigned long *state)
{
	return ps_read_state(tcd, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, state);
}

int ps_set_cur_charge_cntl_limit(struct thermal_cooling_device *tcd, unsigned long state)
{
	auto *psy = static_cast<struct power_supply *>(tcd->devdata);
	union power_supply_propval val;

	if (!psy->desc->set_property)
		return -ENODEV;
	val.intval = (int)state;
	return psy->desc->set_property(psy, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, &val);
}

constinit const struct thermal_cooling_device_ops psy_tcd_ops = {
	.get_max_state = ps_get_max_charge_cntl_limit,
	.get_cur_state = ps_get_cur_chrage_cntl_limit,
	.set_cur_state = ps_set_cur_charge_cntl_limit,
};

bool lists(const struct power_supply_desc *desc, enum power_supply_property psp)
{
	for (size_t i = 0; i < desc->num_properties; i++)
		if (desc->properties[i] == psp)
			return true;
	return false;
}

int psy_register_thermal(struct power_supply *psy)
{
	if (psy->desc->no_thermal || !lists(psy->desc, POWER_SUPPLY_PROP_TEMP))
		return 0;
	psy->tzd = thermal_zone_device_register(psy->desc->name, 0, 0, psy, &psy_tzd_ops, nullptr, 0, 0);
	return PTR_ERR_OR_ZERO(psy->tzd);
}

void psy_unregister_thermal(struct power_supply *psy)
{
	if (IS_ERR_OR_NULL(psy->tzd))
		return;
	thermal_zone_device_unregister(psy->tzd);
}

int psy_register_cooler(struct power_supply *psy)
{
	if (!lists(psy->desc, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT))
		return 0;
	psy->tcd = thermal_cooling_device_register(psy->desc->name, psy, &psy_tcd_ops);
	return PTR_ERR_OR_ZERO(psy->tcd);
}

void psy_unregister_cooler(struct power_supply *psy)
{
	if (IS_ERR_OR_NULL(psy->tcd))
		return;
	thermal_cooling_device_unregister(psy->tcd);
}

struct power_supply *__power_supply_register(struct device *parent, const struct power_supply_desc *desc,
					     const struct power_supply_config *cfg, bool ws)
{
	struct device *dev;
	int rc;

	if (!parent)
		pr_warn("%s: Expected proper parent device for '%s'\n", __func__, desc->name);
	auto *psy = static_cast<struct power_supply *>(kzalloc(sizeof(struct power_supply), GFP_KERNEL));
	if (!psy)
		return ERR_PSY(-ENOMEM);
	dev = &psy->dev;
	device_initialize(dev);
	dev->class_ = power_supply_class;
	dev->type = &power_supply_dev_type;
	dev->parent = parent;
	dev->release = power_supply_dev_release;
	dev_set_drvdata(dev, psy);
	psy->desc = desc;
	if (cfg) {
		psy->drv_data = cfg->drv_data;
		psy->of_node = cfg->of_node;
		psy->supplied_to = cfg->supplied_to;
		psy->num_supplicants = cfg->num_supplicants;
	}
	rc = dev_set_name(dev, "%s", desc->name);
	if (rc)
		goto dev_set_name_failed;
	INIT_WORK(&psy->changed_work, power_supply_changed_work);
	INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);
	spin_lock_init(&psy->changed_lock);
	rc = device_init_wakeup(dev, ws);
	if (rc)
		goto wakeup_init_failed;
	rc = device_add(dev);
	if (rc)
		goto device_add_failed;
	rc = psy_register_thermal(psy);
	if (rc)
		goto register_thermal_failed;
	rc = psy_register_cooler(psy);
	if (rc)
		goto register_cooler_failed;
	rc = power_supply_create_triggers(psy);
	if (rc)
		goto create_triggers_failed;

	atomic_inc(&psy->use_cnt);
	psy->initialized = true;
	queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, msecs_to_jiffies(10));
	return psy;

create_triggers_failed:
	psy_unregister_cooler(psy);
register_cooler_failed:
	psy_unregister_thermal(psy);
register_thermal_failed:
	device_del(dev);
device_add_failed:
wakeup_init_failed:
dev_set_name_failed:
	put_device(dev);
	return ERR_PSY(rc);
}

void devm_power_supply_release(struct device *, void *res)
{
	power_supply_unregister(*static_cast<struct power_supply **>(res));
}

struct power_supply *devm_register(struct device *parent, const struct power_supply_desc *desc,
				   const struct power_supply_config *cfg, bool ws)
{
	auto **ptr = static_cast<struct power_supply **>(
		devres_alloc(devm_power_supply_release, sizeof(struct power_supply *), GFP_KERNEL));

	if (!ptr)
		return ERR_PSY(-ENOMEM);
	struct power_supply *psy = __power_supply_register(parent, desc, cfg, ws);
	if (IS_ERR(psy)) {
		devres_free(ptr);
	} else {
		*ptr = psy;
		devres_add(parent, ptr);
	}
	return psy;
}

int power_supply_match_device_by_name(struct device *dev, const void *data)
{
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));

	return strcmp(psy->desc->name, static_cast<const char *>(data)) == 0;
}

struct SuppliedQuery {
	struct power_supply *psy;
	int online;
};

int __power_supply_am_i_supplied(struct device *dev, void *data)
{
	union power_supply_propval ret = {};
	auto *q = static_cast<SuppliedQuery *>(data);
	auto *epsy = static_cast<struct power_supply *>(dev_get_drvdata(dev));

	if (__power_supply_is_supplied_by(epsy, q->psy) &&
	    !epsy->desc->get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret) && ret.intval) {
		q->online = ret.intval;
		return ret.intval;
	}
	return 0;
}

struct SystemQuery {
	unsigned int count;
	int online;
};

int __power_supply_is_system_supplied(struct device *dev, void *data)
{
	union power_supply_propval ret = {};
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	auto *q = static_cast<SystemQuery *>(data);

	q->count++;
	if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY &&
	    !psy->desc->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret) && ret.intval) {
		q->online = ret.intval;
		return ret.intval;
	}
	return 0;
}

} // namespace

extern "C" struct power_supply *power_supply_register(struct device *parent, const struct power_supply_desc *desc,
						      const struct power_supply_config *cfg)
{
	return __power_supply_register(parent, desc, cfg, true);
}
EXPORT_SYMBOL_GPL(power_supply_register);

extern "C" struct power_supply *power_supply_register_no_ws(struct device *parent,
							    const struct power_supply_desc *desc,
							    const struct power_supply_config *cfg)
{
	return __power_supply_register(parent, desc, cfg, false);
}
EXPORT_SYMBOL_GPL(power_supply_register_no_ws);

extern "C" struct power_supply *devm_power_supply_register(struct device *parent,
							   const struct power_supply_desc *desc,
							   const struct power_supply_config *cfg)
{
	return devm_register(parent, desc, cfg, true);
}
EXPORT_SYMBOL_GPL(devm_power_supply_register);

extern "C" struct power_supply *devm_power_supply_register_no_ws(struct device *parent,
								 const struct power_supply_desc *desc,
								 const struct power_supply_config *cfg)
{
	return devm_register(parent, desc, cfg, false);
}
EXPORT_SYMBOL_GPL(devm_power_supply_register_no_ws);

extern "C" void power_supply_unregister(struct power_supply *psy)
{
	/* Somebody who looked it up by name still holds it. */
	WARN_ON(atomic_dec_return(&psy->use_cnt));
	/* The deferred first change queues the change work: stopped first, so that none outlives the supply. */
	cancel_delayed_work_sync(&psy->deferred_register_work);
	cancel_work_sync(&psy->changed_work);
	sysfs_remove_link(&psy->dev.kobj, "powers");
	power_supply_remove_triggers(psy);
	psy_unregister_cooler(psy);
	psy_unregister_thermal(psy);
	device_init_wakeup(&psy->dev, false);
	device_unregister(&psy->dev);
}
EXPORT_SYMBOL_GPL(power_supply_unregister);

extern "C" void power_supply_changed(struct power_supply *psy)
{
	unsigned long flags;

	dev_dbg(&psy->dev, "%s\n", __func__);
	spin_lock_irqsave(&psy->changed_lock, flags);
	psy->changed = true;
	pm_stay_awake(&psy->dev);
	spin_unlock_irqrestore(&psy->changed_lock, flags);
	schedule_work(&psy->changed_work);
}
EXPORT_SYMBOL_GPL(power_supply_changed);

extern "C" struct power_supply *power_supply_get_by_name(const char *name)
{
	struct device *dev = class_find_device(power_supply_class, nullptr, name, power_supply_match_device_by_name);

	if (!dev)
		return nullptr;
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	/* Still in the class while it is being registered or unregistered: not in use then. */
	if (!atomic_inc_not_zero(&psy->use_cnt)) {
		put_device(dev);
		return nullptr;
	}
	return psy;
}
EXPORT_SYMBOL_GPL(power_supply_get_by_name);

extern "C" void power_supply_put(struct power_supply *psy)
{
	atomic_dec(&psy->use_cnt);
	put_device(&psy->dev);
}
EXPORT_SYMBOL_GPL(power_supply_put);

extern "C" int power_supply_get_property(struct power_supply *psy, enum power_supply_property psp,
					 union power_supply_propval *val)
{
	if (atomic_read(&psy->use_cnt) <= 0)
		return psy->initialized ? -ENODEV : -EAGAIN;
	return psy->desc->get_property(psy, psp, val);
}
EXPORT_SYMBOL_GPL(power_supply_get_property);

extern "C" int power_supply_set_property(struct power_supply *psy, enum power_supply_property psp,
					 const union power_supply_propval *val)
{
	if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->set_property)
		return -ENODEV;
	return psy->desc->set_property(psy, psp, val);
}
EXPORT_SYMBOL_GPL(power_supply_set_property);

extern "C" int power_supply_property_is_writeable(struct power_supply *psy, enum power_supply_property psp)
{
	if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->property_is_writeable)
		return -ENODEV;
	return psy->desc->property_is_writeable(psy, psp);
}
EXPORT_SYMBOL_GPL(power_supply_property_is_writeable);

extern "C" void power_supply_external_power_changed(struct power_supply *psy)
{
	if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->external_power_changed)
		return;
	psy->desc->external_power_changed(psy);
}
EXPORT_SYMBOL_GPL(power_supply_external_power_changed);

extern "C" int power_supply_set_battery_charged(struct power_supply *psy)
{
	if (atomic_read(&psy->use_cnt) >= 0 && psy->desc->type == POWER_SUPPLY_TYPE_BATTERY &&
	    psy->desc->set_charged) {
		psy->desc->set_charged(psy);
		return 0;
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(power_supply_set_battery_charged);

extern "C" int power_supply_am_i_supplied(struct power_supply *psy)
{
	SuppliedQuery q = { psy, 0 };

	class_for_each_device(power_supply_class, nullptr, &q, __power_supply_am_i_supplied);
	dev_dbg(&psy->dev, "%s %d\n", __func__, q.online);
	return q.online;
}
EXPORT_SYMBOL_GPL(power_supply_am_i_supplied);

extern "C" int power_supply_is_system_supplied(void)
{
	SystemQuery q = { 0, 0 };

	class_for_each_device(power_supply_class, nullptr, &q, __power_supply_is_system_supplied);
	/* A system without any supply is taken to run on mains. */
	if (q.count == 0)
		return 1;
	return q.online;
}
EXPORT_SYMBOL_GPL(power_supply_is_system_supplied);

extern "C" int power_supply_powers(struct power_supply *psy, struct device *dev)
{
	return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}
EXPORT_SYMBOL_GPL(power_supply_powers);

extern "C" int power_supply_reg_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&power_supply_notifier, nb);
}
EXPORT_SYMBOL_GPL(power_supply_reg_notifier);

extern "C" void power_supply_unreg_notifier(struct notifier_block *nb)
{
	atomic_notifier_chain_unregister(&power_supply_notifier, nb);
}
EXPORT_SYMBOL_GPL(power_supply_unreg_notifier);

extern "C" void *power_supply_get_drvdata(struct power_supply *psy)
{
	return psy->drv_data;
}
EXPORT_SYMBOL_GPL(power_supply_get_drvdata);

namespace {

int __init power_supply_class_init(void)
{
	power_supply_class = class_create(nullptr, "power_supply");
	if (IS_ERR(power_supply_class))
		return (int)PTR_ERR(power_supply_class);
	power_supply_class->dev_uevent = power_supply_uevent;
	power_supply_init_attrs(&power_supply_dev_type);
	return 0;
}
subsys_initcall(power_supply_class_init);

/* Built in, the class stays: this runs only where the code is unloaded. */
void __exit power_supply_class_exit(void)
{
	class_destroy(power_supply_class);
}

} // namespace
