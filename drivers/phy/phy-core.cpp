/*
 * The PHY framework: PHY devices of the class "phy" ("phy-<provider>.<id>",
 * children of their provider in runtime power management), a lookup table
 * of (device, connection) names, and init/exit and power on/off counted
 * per PHY so that only the first and the last caller reach the driver.
 * There is no device tree: its lookups always find nothing.
 */
#include <varno/phy/phy.h>
#include <varno/device/class.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Consumers reach a PHY by matching their device name and connection name in phys, then hold it
// through a device reference and a reference on the driver's module. phy_provider_mutex guards
// both phys and phy_provider_list, while a PHY's own mutex guards its counts and serialises its
// driver callbacks. The managed variants store the result of the plain call in a record on the
// consumer's or provider's device, and the record's release function undoes that call when the
// device goes. A provider creates the PHY, then adds its lookups, and takes them down in the
// reverse order.
struct class_ *phy_class;
DEFINE_MUTEX(phy_provider_mutex);
LIST_HEAD(phy_provider_list);
LIST_HEAD(phys);
// Ids come from one pool for all providers. phy_release gives an id back only with the last device
// reference, so the id of a destroyed PHY that a consumer still holds is not handed out again.
DEFINE_IDA(phy_ida);

template <typename T> T *err_ptr(long err)
{
	return static_cast<T *>(ERR_PTR(err));
}

void devm_phy_release(struct device *, void *res)
{
	phy_put(*static_cast<struct phy **>(res));
}

void devm_phy_provider_release(struct device *, void *res)
{
	of_phy_provider_unregister(*static_cast<struct phy_provider **>(res));
}

void devm_phy_consume(struct device *, void *res)
{
	phy_destroy(*static_cast<struct phy **>(res));
}

// Compares the pointer stored in the record with the one sought and reads nothing behind it. That
// is why release_record can use it for provider records too, although the cast names a PHY.
int devm_phy_match(struct device *, void *res, void *match_data)
{
	auto **phy = static_cast<struct phy **>(res);
	return *phy == match_data;
}

// Runs when the last device reference is dropped, whether by phy_put, phy_destroy or the error
// path of phy_create. The id is read from the PHY, so it has to go back before the memory does.
void phy_release(struct device *dev)
{
	struct phy *phy = to_phy(dev);
	ida_simple_remove(&phy_ida, (unsigned int)phy->id);
	kfree(phy);
}

struct phy *phy_find(struct device *dev, const char *con_id)
{
	const char *dev_id = dev_name(dev);
	struct phy_lookup *p, *pl = nullptr;
	struct phy *phy = err_ptr<struct phy>(-ENODEV);

	/*
	 * The entry and the PHY are read, and the PHY held, under the table's
	 * mutex: a provider removes its entries before it destroys the PHY, so
	 * once the mutex is let go neither may be freed under the caller.
	 */
	mutex_lock(&phy_provider_mutex);
	// Both names must match exactly. Entries are appended, so when two entries carry the same pair
	// the one added first wins.
	list_for_each_entry(p, &phys, node)
		if (!strcmp(p->dev_id, dev_id) && !strcmp(p->con_id, con_id)) {
			pl = p;
			break;
		}
	if (pl) {
		phy = pl->phy;
		get_device(&phy->dev);
	}
	mutex_unlock(&phy_provider_mutex);
	return phy;
}

/* A managed form: the record first, the call, then the record kept or freed. */
template <typename T, typename Get>
T *devm_get(struct device *dev, dr_release_t release, Get get)
{
	// Allocating first means that running out of memory is noticed before anything is acquired.
	// With the order reversed, a failure here would need the matching undo for each kind of get.
	auto **ptr = static_cast<T **>(devres_alloc(release, sizeof(T *), GFP_KERNEL));
	if (!ptr)
		return err_ptr<T>(-ENOMEM);
	T *got = get();
	if (!IS_ERR_OR_NULL(got)) {
		*ptr = got;
		// The pointer is stored before the record is attached, so a release function never meets a
		// record without its object.
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return got;
}

/*
 * Runs a managed record's action now and frees the record: 0, or -ENOENT
 * when there is none. Dropping the record without its action would keep
 * the references a put gave up, or leave registered what a destroy or
 * unregister was asked to remove, for as long as the device lives.
 */
int release_record(struct device *dev, dr_release_t release, void *match)
{
	return devres_release(dev, release, devm_phy_match, match);
}

/*
 * The first init (count 0) or the last exit (count 1) reaches the driver,
 * with the PHY resumed for it; the count changes only on success.
 */
int init_or_exit(struct phy *phy, bool init)
{
	if (!phy)
		return 0;
	int ret = phy_pm_runtime_get_sync(phy);
	// -ENOTSUPP means runtime power management is off for this PHY: no reference was taken and the
	// work goes on. Other errors have already dropped their reference inside
	// phy_pm_runtime_get_sync, so returning here leaves nothing held.
	if (ret < 0 && ret != -ENOTSUPP)
		return ret;
	// The get can leave 1 (already active) or -ENOTSUPP in ret, and neither may reach the caller
	// as the result of the init or exit.
	ret = 0;
	mutex_lock(&phy->mutex);
	int (*op)(struct phy *) = init ? phy->ops->init : phy->ops->exit;
	// With two users, the first init sees 0, calls the driver and makes the count 1; the second
	// only makes it 2. The first exit sees 2 and only lowers it to 1; the second sees 1 and calls
	// the driver. A driver without the callback still has its users counted.
	if (phy->init_count == (init ? 0 : 1) && op) {
		ret = op(phy);
		if (ret < 0) {
			dev_err(&phy->dev, init ? "phy init failed --> %d\n" : "phy exit failed --> %d\n", ret);
			goto out;
		}
	}
	// The failure path jumps past this line. After a failed first init the count is still 0, so
	// the next caller tries the driver again; after a failed last exit it is still 1.
	phy->init_count += init ? 1 : -1;
out:
	mutex_unlock(&phy->mutex);
	// The PHY is kept resumed only for the length of the callback. Unlike phy_power_on, an init
	// leaves no runtime reference behind.
	phy_pm_runtime_put(phy);
	return ret;
}

int __init phy_core_init(void)
{
	phy_class = class_create(THIS_MODULE, "phy");
	if (IS_ERR(phy_class)) {
		pr_err("failed to create phy class --> %ld\n", PTR_ERR(phy_class));
		return (int)PTR_ERR(phy_class);
	}
	// Every PHY device belongs to this class and sets no release function of its own, so this hook
	// is what frees it.
	phy_class->dev_release = phy_release;
	return 0;
}

} // namespace

device_initcall(phy_core_init);

/* The class goes with the core: built in, nothing calls this. */
extern "C" void phy_core_exit(void);
extern "C" void phy_core_exit(void)
{
	class_destroy(phy_class);
}

extern "C" {

// Adds an entry without taking a reference on the PHY. The provider must therefore call
// phy_remove_lookup before it destroys the PHY, or phy_find would hand out freed memory.
int phy_create_lookup(struct phy *phy, const char *con_id, const char *dev_id)
{
	if (!phy || !dev_id || !con_id)
		return -EINVAL;
	auto *pl = static_cast<struct phy_lookup *>(kzalloc(sizeof(struct phy_lookup), GFP_KERNEL));
	if (!pl)
		return -ENOMEM;
	// Only the pointers are kept, so both strings must stay valid until the entry is removed.
	pl->dev_id = dev_id;
	pl->con_id = con_id;
	pl->phy = phy;
	mutex_lock(&phy_provider_mutex);
	list_add_tail(&pl->node, &phys);
	mutex_unlock(&phy_provider_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(phy_create_lookup);

void phy_remove_lookup(struct phy *phy, const char *con_id, const char *dev_id)
{
	struct phy_lookup *pl;

	if (!phy || !dev_id || !con_id)
		return;
	mutex_lock(&phy_provider_mutex);
	// Names are compared by content, so the caller need not pass the same pointers it registered.
	// One entry goes per call, and the loop must stop after the kfree because its next step would
	// read the freed node.
	list_for_each_entry(pl, &phys, node)
		if (pl->phy == phy && !strcmp(pl->dev_id, dev_id) && !strcmp(pl->con_id, con_id)) {
			list_del(&pl->node);
			kfree(pl);
			break;
		}
	mutex_unlock(&phy_provider_mutex);
}
EXPORT_SYMBOL_GPL(phy_remove_lookup);

int phy_pm_runtime_get(struct phy *phy)
{
	if (!pm_runtime_enabled(&phy->dev))
		return -ENOTSUPP;
	int ret = pm_runtime_get(&phy->dev);
	// A failed get still raises the usage count, so it is lowered again here. -EINPROGRESS is no
	// failure: the resume is under way and the caller keeps its reference.
	if (ret < 0 && ret != -EINPROGRESS)
		pm_runtime_put_noidle(&phy->dev);
	return ret;
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_get);

// Returns 0 or 1 with a reference held, or a negative error with none held, so callers owe a put
// only after success.
int phy_pm_runtime_get_sync(struct phy *phy)
{
	if (!pm_runtime_enabled(&phy->dev))
		return -ENOTSUPP;
	int ret = pm_runtime_get_sync(&phy->dev);
	if (ret < 0)
		pm_runtime_put_sync(&phy->dev);
	return ret;
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_get_sync);

// Tests the same condition as the gets. Where those returned -ENOTSUPP without taking a reference,
// this drops none, which lets callers pair them without remembering the outcome.
int phy_pm_runtime_put(struct phy *phy)
{
	if (!pm_runtime_enabled(&phy->dev))
		return -ENOTSUPP;
	return pm_runtime_put(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_put);

int phy_pm_runtime_put_sync(struct phy *phy)
{
	if (!pm_runtime_enabled(&phy->dev))
		return -ENOTSUPP;
	return pm_runtime_put_sync(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_put_sync);

void phy_pm_runtime_allow(struct phy *phy)
{
	if (pm_runtime_enabled(&phy->dev))
		pm_runtime_allow(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_allow);

void phy_pm_runtime_forbid(struct phy *phy)
{
	if (pm_runtime_enabled(&phy->dev))
		pm_runtime_forbid(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_pm_runtime_forbid);

int phy_init(struct phy *phy)
{
	return init_or_exit(phy, true);
}
EXPORT_SYMBOL_GPL(phy_init);

int phy_exit(struct phy *phy)
{
	return init_or_exit(phy, false);
}
EXPORT_SYMBOL_GPL(phy_exit);

int phy_power_on(struct phy *phy)
{
	if (!phy)
		return 0;
	int ret = phy_pm_runtime_get_sync(phy);
	if (ret < 0 && ret != -ENOTSUPP)
		return ret;
	mutex_lock(&phy->mutex);
	// Only the step from 0 to 1 reaches the driver. The count and the callback share the mutex, so
	// a second caller waits until the PHY is really on before it returns.
	if (phy->power_count == 0 && phy->ops->power_on) {
		ret = phy->ops->power_on(phy);
		if (ret < 0) {
			dev_err(&phy->dev, "phy poweron failed --> %d\n", ret);
			mutex_unlock(&phy->mutex);
			// The reference taken above is given back because a failed power-on must leave nothing
			// for phy_power_off to undo.
			phy_pm_runtime_put_sync(phy);
			return ret;
		}
	}
	++phy->power_count;
	mutex_unlock(&phy->mutex);
	/* The runtime reference stays while powered. */
	return 0;
}
EXPORT_SYMBOL_GPL(phy_power_on);

int phy_power_off(struct phy *phy)
{
	if (!phy)
		return 0;
	mutex_lock(&phy->mutex);
	if (phy->power_count == 1 && phy->ops->power_off) {
		int ret = phy->ops->power_off(phy);
		// On failure both the count and the runtime reference stay as they were, so the PHY still
		// counts as powered and the caller may try again.
		if (ret < 0) {
			dev_err(&phy->dev, "phy poweroff failed --> %d\n", ret);
			mutex_unlock(&phy->mutex);
			return ret;
		}
	}
	--phy->power_count;
	mutex_unlock(&phy->mutex);
	// Balances the reference that one phy_power_on left behind, and comes after the driver's
	// power_off so that the callback still runs on a resumed PHY.
	phy_pm_runtime_put(phy);
	return 0;
}
EXPORT_SYMBOL_GPL(phy_power_off);

int phy_set_mode(struct phy *phy, enum phy_mode mode)
{
	// A null PHY and a driver without the callback both count as success, so callers cannot tell
	// from 0 that a mode was really set.
	if (!phy || !phy->ops->set_mode)
		return 0;
	mutex_lock(&phy->mutex);
	int ret = phy->ops->set_mode(phy, mode);
	mutex_unlock(&phy->mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(phy_set_mode);

int phy_reset(struct phy *phy)
{
	if (!phy || !phy->ops->reset)
		return 0;
	mutex_lock(&phy->mutex);
	int ret = phy->ops->reset(phy);
	mutex_unlock(&phy->mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(phy_reset);

struct phy *of_phy_get(struct fwnode_handle *, const char *)
{
	return err_ptr<struct phy>(-ENODEV);
}
EXPORT_SYMBOL_GPL(of_phy_get);

void phy_put(struct phy *phy)
{
	if (IS_ERR_OR_NULL(phy))
		return;
	// The module is found through the PHY, and put_device may free the PHY, so the order of these
	// two lines matters.
	module_put(phy->ops->owner);
	put_device(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_put);

void devm_phy_put(struct device *dev, struct phy *phy)
{
	if (!phy)
		return;
	int r = release_record(dev, devm_phy_release, phy);
	dev_WARN_ONCE(dev, r, "couldn't find PHY resource\n");
}
EXPORT_SYMBOL_GPL(devm_phy_put);

struct phy *of_phy_simple_xlate(struct device *, struct of_phandle_args *)
{
	/* No device tree: no node to match a PHY by. */
	return err_ptr<struct phy>(-ENODEV);
}
EXPORT_SYMBOL_GPL(of_phy_simple_xlate);

struct phy *phy_get(struct device *dev, const char *string)
{
	if (!string) {
		dev_WARN(dev, "missing string\n");
		return err_ptr<struct phy>(-EINVAL);
	}
	struct phy *phy = dev->of_node ? err_ptr<struct phy>(-ENODEV) : phy_find(dev, string);
	if (IS_ERR(phy))
		return phy;
	/* phy_find holds the device already. */
	if (!try_module_get(phy->ops->owner)) {
		// The driver's module is on its way out, so the reference from phy_find is dropped and the
		// consumer is told to probe again later.
		put_device(&phy->dev);
		return err_ptr<struct phy>(-EPROBE_DEFER);
	}
	return phy;
}
EXPORT_SYMBOL_GPL(phy_get);

struct phy *phy_optional_get(struct device *dev, const char *string)
{
	struct phy *phy = phy_get(dev, string);
	// Only "no such PHY" turns into null; -EPROBE_DEFER and the rest still reach the caller.
	// phy_init, phy_exit, phy_power_on and phy_power_off return 0 for null, so a consumer can use
	// the result without testing for it.
	if (IS_ERR(phy) && PTR_ERR(phy) == -ENODEV)
		phy = nullptr;
	return phy;
}
EXPORT_SYMBOL_GPL(phy_optional_get);

struct phy *devm_phy_get(struct device *dev, const char *string)
{
	return devm_get<struct phy>(dev, devm_phy_release, [&] { return phy_get(dev, string); });
}
EXPORT_SYMBOL_GPL(devm_phy_get);

struct phy *devm_phy_optional_get(struct device *dev, const char *string)
{
	struct phy *phy = devm_phy_get(dev, string);
	if (IS_ERR(phy) && PTR_ERR(phy) == -ENODEV)
		phy = nullptr;
	return phy;
}
EXPORT_SYMBOL_GPL(devm_phy_optional_get);

struct phy *devm_of_phy_get(struct device *dev, struct fwnode_handle *np, const char *con_id)
{
	return devm_get<struct phy>(dev, devm_phy_release, [&] { return of_phy_get(np, con_id); });
}
EXPORT_SYMBOL_GPL(devm_of_phy_get);

struct phy *devm_of_phy_get_by_index(struct device *dev, struct fwnode_handle *np, int)
{
	return devm_get<struct phy>(dev, devm_phy_release, [&] { return of_phy_get(np, nullptr); });
}
EXPORT_SYMBOL_GPL(devm_of_phy_get_by_index);

struct phy *phy_create(struct device *dev, struct fwnode_handle *node, const struct phy_ops *ops)
{
	if (WARN_ON(!dev))
		return err_ptr<struct phy>(-EINVAL);
	auto *phy = static_cast<struct phy *>(kzalloc(sizeof(struct phy), GFP_KERNEL));
	if (!phy)
		return err_ptr<struct phy>(-ENOMEM);
	// An upper bound of 0 means no limit, so any free id from 0 upwards can come back.
	int id = ida_simple_get(&phy_ida, 0, 0, GFP_KERNEL);
	if (id < 0) {
		dev_err(dev, "unable to get id\n");
		kfree(phy);
		return err_ptr<struct phy>(id);
	}

	// From here on the device is reference counted. Errors above free the memory directly, while
	// those below must go through put_device and so through phy_release.
	device_initialize(&phy->dev);
	mutex_init(&phy->mutex);
	phy->dev.class_ = phy_class;
	phy->dev.parent = dev;
	phy->dev.fwnode = node ? node : dev->fwnode;
	// Set before the first step that can fail, because phy_release returns whatever id it finds
	// here.
	phy->id = id;
	phy->ops = ops;
	// A provider named "usb" that is given id 3 yields "phy-usb.3".
	int ret = dev_set_name(&phy->dev, "phy-%s.%d", dev_name(dev), id);
	if (ret)
		goto put_dev;
	ret = device_add(&phy->dev);
	if (ret)
		goto put_dev;
	/* Its power state follows its users and children. */
	if (pm_runtime_enabled(dev)) {
		pm_runtime_enable(&phy->dev);
		pm_runtime_no_callbacks(&phy->dev);
	}
	return phy;

put_dev:
	put_device(&phy->dev); /* frees the id and the PHY */
	return err_ptr<struct phy>(ret);
}
EXPORT_SYMBOL_GPL(phy_create);

struct phy *devm_phy_create(struct device *dev, struct fwnode_handle *node, const struct phy_ops *ops)
{
	return devm_get<struct phy>(dev, devm_phy_consume, [&] { return phy_create(dev, node, ops); });
}
EXPORT_SYMBOL_GPL(devm_phy_create);

void phy_destroy(struct phy *phy)
{
	// Runtime power management stops before the device leaves the system. device_unregister then
	// drops the creator's reference, but the memory lasts until the last consumer has called
	// phy_put.
	pm_runtime_disable(&phy->dev);
	device_unregister(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_destroy);

void devm_phy_destroy(struct device *dev, struct phy *phy)
{
	int r = release_record(dev, devm_phy_consume, phy);
	dev_WARN_ONCE(dev, r, "couldn't find PHY resource\n");
}
EXPORT_SYMBOL_GPL(devm_phy_destroy);

struct phy_provider *__of_phy_provider_register(struct device *dev, struct fwnode_handle *children,
						struct module *owner,
						struct phy *(*of_xlate)(struct device *dev,
									struct of_phandle_args *args))
{
	/* Without a device tree only the device's own node is known. */
	if (children && children != dev->fwnode)
		return err_ptr<struct phy_provider>(-EINVAL);
	if (!children)
		children = dev->fwnode;
	auto *phy_provider = static_cast<struct phy_provider *>(kzalloc(sizeof(struct phy_provider), GFP_KERNEL));
	if (!phy_provider)
		return err_ptr<struct phy_provider>(-ENOMEM);
	phy_provider->dev = dev;
	phy_provider->children = children;
	phy_provider->owner = owner;
	phy_provider->of_xlate = of_xlate;
	mutex_lock(&phy_provider_mutex);
	list_add_tail(&phy_provider->list, &phy_provider_list);
	mutex_unlock(&phy_provider_mutex);
	return phy_provider;
}
EXPORT_SYMBOL_GPL(__of_phy_provider_register);

struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct fwnode_handle *children,
						     struct module *owner,
						     struct phy *(*of_xlate)(struct device *dev,
									     struct of_phandle_args *args))
{
	return devm_get<struct phy_provider>(dev, devm_phy_provider_release, [&] {
		return __of_phy_provider_register(dev, children, owner, of_xlate);
	});
}
EXPORT_SYMBOL_GPL(__devm_of_phy_provider_register);

void of_phy_provider_unregister(struct phy_provider *phy_provider)
{
	// Accepts the error pointer of a failed registration, so a caller may pass on what it got
	// without checking.
	if (IS_ERR(phy_provider))
		return;
	mutex_lock(&phy_provider_mutex);
	list_del(&phy_provider->list);
	kfree(phy_provider);
	mutex_unlock(&phy_provider_mutex);
}
EXPORT_SYMBOL_GPL(of_phy_provider_unregister);

void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *phy_provider)
{
	int r = release_record(dev, devm_phy_provider_release, phy_provider);
	dev_WARN_ONCE(dev, r, "couldn't find PHY provider device resource\n");
}
EXPORT_SYMBOL_GPL(devm_of_phy_provider_unregister);

} // extern "C"
