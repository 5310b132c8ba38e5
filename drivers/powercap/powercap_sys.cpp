/*
 * The power-capping class: the driver's callbacks turned into the files of
 * class "powercap", with the parsing of what user space writes, and the
 * life cycle of control types and zones (a zone's id goes back to its
 * parent's id space when the zone's last reference goes).
 */
#include <varno/powercap.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/string_helpers.h>

namespace {

struct powercap_constraint_attr {
	struct device_attribute power_limit_attr;
	struct device_attribute time_window_attr;
	struct device_attribute max_power_attr;
	struct device_attribute min_power_attr;
	struct device_attribute max_time_window_attr;
	struct device_attribute min_time_window_attr;
	struct device_attribute name_attr;
};

constinit struct powercap_constraint_attr constraint_attrs[POWERCAP_CONSTRAINTS_MAX];

LIST_HEAD(powercap_cntrl_list);
DEFINE_MUTEX(powercap_cntrl_list_lock);

struct powercap_zone *to_powercap_zone(struct device *dev)
{
	return container_of(dev, struct powercap_zone, dev);
}

struct powercap_control_type *to_powercap_control_type(struct device *dev)
{
	return container_of(dev, struct powercap_control_type, dev);
}

/* ---- zone files ---- */

ssize_t show_u64(struct device *dev, char *buf, int (*get)(struct powercap_zone *, u64 *))
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	u64 value;

	if (!get || get(zone, &value))
		return -EINVAL;
	return sprintf(buf, "%lld\n", (long long)value);
}

ssize_t max_energy_range_uj_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_u64(dev, buf, to_powercap_zone(dev)->ops->get_max_energy_range_uj);
}

ssize_t energy_uj_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_u64(dev, buf, to_powercap_zone(dev)->ops->get_energy_uj);
}

ssize_t power_uw_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_u64(dev, buf, to_powercap_zone(dev)->ops->get_power_uw);
}

ssize_t max_power_range_uw_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_u64(dev, buf, to_powercap_zone(dev)->ops->get_max_power_range_uw);
}

ssize_t energy_uj_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	unsigned long long value;

	if (kstrtoull(buf, 10, &value))
		return -EINVAL;
	/* Only 0 means something: start counting again. */
	if (!value && (!zone->ops->reset_energy_uj || zone->ops->reset_energy_uj(zone)))
		return -EINVAL;
	return (ssize_t)count;
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_powercap_zone(dev)->name);
}

DEVICE_ATTR_RO(name);
DEVICE_ATTR_RO(max_energy_range_uj);
DEVICE_ATTR(energy_uj, 0444, energy_uj_show, energy_uj_store);
DEVICE_ATTR_RO(power_uw);
DEVICE_ATTR_RO(max_power_range_uw);

/* ---- constraint files ---- */

/* The constraint index from the file's own name, checked against the zone's count. */
int constraint_of(struct device *dev, struct device_attribute *attr, int *id)
{
	constexpr char prefix[] = "constraint_";
	const char *p = attr->attr.name;
	int n = 0, digits = 0;

	if (strncmp(p, prefix, sizeof(prefix) - 1))
		return -EINVAL;
	for (p += sizeof(prefix) - 1; *p >= '0' && *p <= '9' && digits < 3; p++, digits++)
		n = n * 10 + (*p - '0');
	if (!digits || *p != '_' || n >= to_powercap_zone(dev)->const_id_cnt)
		return -EINVAL;
	*id = n;
	return 0;
}

using constraint_get = int (*)(struct powercap_zone *, int, u64 *);
using constraint_set = int (*)(struct powercap_zone *, int, u64);

ssize_t show_constraint(struct device *dev, struct device_attribute *attr, char *buf,
			constraint_get (*pick)(const struct powercap_zone_constraint_ops *))
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	int id;
	u64 value;

	if (constraint_of(dev, attr, &id))
		return -EINVAL;
	const constraint_get get = pick(zone->constraints[id].ops);
	if (!get || get(zone, id, &value))
		return -ENODATA;
	return sprintf(buf, "%lld\n", (long long)value);
}

ssize_t store_constraint(struct device *dev, struct device_attribute *attr, const char *buf, size_t count,
			 constraint_set (*pick)(const struct powercap_zone_constraint_ops *))
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	int id;
	unsigned long long value;

	if (kstrtoull(buf, 10, &value))
		return -EINVAL;
	if (constraint_of(dev, attr, &id))
		return -EINVAL;
	const constraint_set set = pick(zone->constraints[id].ops);
	if (!set || set(zone, id, value))
		return -ENODATA;
	return (ssize_t)count;
}

#define CONSTRAINT_SHOW(_attr, _op)                                                               \
	ssize_t show_constraint_##_attr(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                         \
		return show_constraint(dev, attr, buf, [](const struct powercap_zone_constraint_ops *o) { \
			return o->_op;                                                            \
		});                                                                               \
	}

CONSTRAINT_SHOW(power_limit_uw, get_power_limit_uw)
CONSTRAINT_SHOW(time_window_us, get_time_window_us)
CONSTRAINT_SHOW(max_power_uw, get_max_power_uw)
CONSTRAINT_SHOW(min_power_uw, get_min_power_uw)
CONSTRAINT_SHOW(max_time_window_us, get_max_time_window_us)
CONSTRAINT_SHOW(min_time_window_us, get_min_time_window_us)

ssize_t store_constraint_power_limit_uw(struct device *dev, struct device_attribute *attr, const char *buf,
					size_t count)
{
	return store_constraint(dev, attr, buf, count,
				[](const struct powercap_zone_constraint_ops *o) { return o->set_power_limit_uw; });
}

ssize_t store_constraint_time_window_us(struct device *dev, struct device_attribute *attr, const char *buf,
					size_t count)
{
	return store_constraint(dev, attr, buf, count,
				[](const struct powercap_zone_constraint_ops *o) { return o->set_time_window_us; });
}

ssize_t show_constraint_name(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	int id;

	if (constraint_of(dev, attr, &id))
		return -EINVAL;
	const char *name = zone->constraints[id].ops->get_name ? zone->constraints[id].ops->get_name(zone, id)
							      : nullptr;
	if (!name)
		return -ENODATA;
	/* At most 30 bytes with the terminator: a long name loses its newline. */
	snprintf(buf, 30, "%s\n", name);
	return (ssize_t)strlen(buf);
}

void free_constraint_attributes(void)
{
	for (struct powercap_constraint_attr &c : constraint_attrs) {
		kfree(c.power_limit_attr.attr.name);
		kfree(c.time_window_attr.attr.name);
		kfree(c.name_attr.attr.name);
		kfree(c.max_power_attr.attr.name);
		kfree(c.min_power_attr.attr.name);
		kfree(c.max_time_window_attr.attr.name);
		kfree(c.min_time_window_attr.attr.name);
	}
}

int create_constraint_attribute(int id, const char *name, umode_t mode, struct device_attribute *dev_attr,
				ssize_t (*show)(struct device *, struct device_attribute *, char *),
				ssize_t (*store)(struct device *, struct device_attribute *, const char *, size_t))
{
	dev_attr->attr.name = kasprintf(GFP_KERNEL, "constraint_%d_%s", id, name);
	if (!dev_attr->attr.name)
		return -ENOMEM;
	dev_attr->attr.mode = mode;
	dev_attr->show = show;
	dev_attr->store = store;
	return 0;
}

int seed_constraint_attributes(void)
{
	for (int i = 0; i < POWERCAP_CONSTRAINTS_MAX; i++) {
		struct powercap_constraint_attr &c = constraint_attrs[i];

		if (create_constraint_attribute(i, "power_limit_uw", 0644, &c.power_limit_attr,
						show_constraint_power_limit_uw, store_constraint_power_limit_uw) ||
		    create_constraint_attribute(i, "time_window_us", 0644, &c.time_window_attr,
						show_constraint_time_window_us, store_constraint_time_window_us) ||
		    create_constraint_attribute(i, "name", 0444, &c.name_attr, show_constraint_name, nullptr) ||
		    create_constraint_attribute(i, "max_power_uw", 0444, &c.max_power_attr,
						show_constraint_max_power_uw, nullptr) ||
		    create_constraint_attribute(i, "min_power_uw", 0444, &c.min_power_attr,
						show_constraint_min_power_uw, nullptr) ||
		    create_constraint_attribute(i, "max_time_window_us", 0444, &c.max_time_window_attr,
						show_constraint_max_time_window_us, nullptr) ||
		    create_constraint_attribute(i, "min_time_window_us", 0444, &c.min_time_window_attr,
						show_constraint_min_time_window_us, nullptr)) {
			free_constraint_attributes();
			return -ENOMEM;
		}
	}
	return 0;
}

int create_constraints(struct powercap_zone *power_zone, int nr_constraints,
		       const struct powercap_zone_constraint_ops *const_ops)
{
	if (!const_ops || !const_ops->get_power_limit_uw || !const_ops->set_power_limit_uw ||
	    !const_ops->get_time_window_us || !const_ops->set_time_window_us)
		return -EINVAL;
	int count = power_zone->zone_attr_count;

	for (int i = 0; i < nr_constraints; i++) {
		struct powercap_zone_constraint *pconst = &power_zone->constraints[i];
		struct powercap_constraint_attr &c = constraint_attrs[i];

		pconst->ops = const_ops;
		pconst->id = power_zone->const_id_cnt++;
		pconst->power_zone = power_zone;
		power_zone->zone_dev_attrs[count++] = &c.power_limit_attr.attr;
		power_zone->zone_dev_attrs[count++] = &c.time_window_attr.attr;
		if (const_ops->get_name)
			power_zone->zone_dev_attrs[count++] = &c.name_attr.attr;
		if (const_ops->get_max_power_uw)
			power_zone->zone_dev_attrs[count++] = &c.max_power_attr.attr;
		if (const_ops->get_min_power_uw)
			power_zone->zone_dev_attrs[count++] = &c.min_power_attr.attr;
		if (const_ops->get_max_time_window_us)
			power_zone->zone_dev_attrs[count++] = &c.max_time_window_attr.attr;
		if (const_ops->get_min_time_window_us)
			power_zone->zone_dev_attrs[count++] = &c.min_time_window_attr.attr;
	}
	power_zone->zone_attr_count = count;
	return 0;
}

void create_power_zone_common_attributes(struct powercap_zone *power_zone)
{
	int count = 0;

	power_zone->zone_dev_attrs[count++] = &dev_attr_name.attr;
	if (power_zone->ops->get_max_energy_range_uj)
		power_zone->zone_dev_attrs[count++] = &dev_attr_max_energy_range_uj.attr;
	if (power_zone->ops->get_energy_uj) {
		/* Writable only where 0 can reset the count; the attribute is shared by every zone. */
		dev_attr_energy_uj.attr.mode = power_zone->ops->reset_energy_uj ? 0644 : 0444;
		power_zone->zone_dev_attrs[count++] = &dev_attr_energy_uj.attr;
	}
	if (power_zone->ops->get_power_uw)
		power_zone->zone_dev_attrs[count++] = &dev_attr_power_uw.attr;
	if (power_zone->ops->get_max_power_range_uw)
		power_zone->zone_dev_attrs[count++] = &dev_attr_max_power_range_uw.attr;
	power_zone->zone_dev_attrs[count] = nullptr;
	power_zone->zone_attr_count = count;
}

/* ---- the "enabled" file of every class device ---- */

ssize_t enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
	bool mode = true;

	if (dev->parent) {
		struct powercap_zone *power_zone = to_powercap_zone(dev);

		if (power_zone->ops->get_enable && power_zone->ops->get_enable(power_zone, &mode))
			mode = false;
	} else {
		struct powercap_control_type *control_type = to_powercap_control_type(dev);

		if (control_type->ops && control_type->ops->get_enable &&
		    control_type->ops->get_enable(control_type, &mode))
			mode = false;
	}
	return sprintf(buf, "%d\n", mode);
}

ssize_t enabled_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	bool mode;

	if (kstrtobool(buf, &mode))
		return -EINVAL;
	if (dev->parent) {
		struct powercap_zone *power_zone = to_powercap_zone(dev);

		if (power_zone->ops->set_enable && !power_zone->ops->set_enable(power_zone, mode))
			return (ssize_t)len;
	} else {
		struct powercap_control_type *control_type = to_powercap_control_type(dev);

		if (control_type->ops && control_type->ops->set_enable &&
		    !control_type->ops->set_enable(control_type, mode))
			return (ssize_t)len;
	}
	return -ENOSYS;
}

DEVICE_ATTR_RW(enabled);

constinit struct attribute *powercap_attrs[] = {
	&dev_attr_enabled.attr,
	nullptr,
};

constinit const struct attribute_group powercap_group = {
	.attrs = powercap_attrs,
};

constinit const struct attribute_group *powercap_groups[] = {
	&powercap_group,
	nullptr,
};

void powercap_release(struct device *dev)
{
	bool allocated;

	if (dev->parent) {
		struct powercap_zone *power_zone = to_powercap_zone(dev);

		allocated = power_zone->allocated;
		/*
		 * The last reference may go at any time: the id space is shared
		 * with registrations of the same control type, which hold its lock.
		 */
		{
			MutexGuard guard(static_cast<struct powercap_control_type *>(power_zone->control_type_inst)->lock);
			idr_remove(power_zone->parent_idr, power_zone->id);
		}
		idr_destroy(&power_zone->idr);
		kfree(power_zone->name);
		kfree(power_zone->zone_dev_attrs);
		kfree(power_zone->constraints);
		if (power_zone->ops->release)
			power_zone->ops->release(power_zone);
		if (allocated)
			kfree(power_zone);
	} else {
		struct powercap_control_type *control_type = to_powercap_control_type(dev);

		allocated = control_type->allocated;
		idr_destroy(&control_type->idr);
		if (control_type->ops && control_type->ops->release)
			control_type->ops->release(control_type);
		if (allocated)
			kfree(control_type);
	}
}

constinit struct class_ powercap_class = {
	.name = "powercap",
	.dev_groups = powercap_groups,
	.dev_release = powercap_release,
};

bool control_type_valid(void *control_type)
{
	struct powercap_control_type *pos;

	MutexGuard guard(powercap_cntrl_list_lock);
	list_for_each_entry(pos, &powercap_cntrl_list, node)
		if (pos == control_type)
			return true;
	return false;
}

struct powercap_zone *ERR_ZONE(long err)
{
	return static_cast<struct powercap_zone *>(ERR_PTR(err));
}

} // namespace

extern "C" struct powercap_zone *powercap_register_zone(struct powercap_zone *power_zone,
							struct powercap_control_type *control_type,
							const char *name, struct powercap_zone *parent,
							const struct powercap_zone_ops *ops, int nr_constraints,
							const struct powercap_zone_constraint_ops *const_ops)
{
	int result;
	int nr_attrs;

	if (!name || !control_type || !ops || nr_constraints < 0 || nr_constraints > POWERCAP_CONSTRAINTS_MAX ||
	    (!ops->get_energy_uj && !ops->get_power_uw) || !control_type_valid(control_type))
		return ERR_ZONE(-EINVAL);
	if (power_zone) {
		if (!ops->release)
			return ERR_ZONE(-EINVAL);
		memset(power_zone, 0, sizeof(*power_zone));
	} else {
		power_zone = static_cast<struct powercap_zone *>(kzalloc(sizeof(struct powercap_zone), GFP_KERNEL));
		if (!power_zone)
			return ERR_ZONE(-ENOMEM);
		power_zone->allocated = true;
	}
	power_zone->ops = ops;
	power_zone->control_type_inst = control_type;
	if (!parent) {
		power_zone->dev.parent = &control_type->dev;
		power_zone->parent_idr = &control_type->idr;
	} else {
		power_zone->dev.parent = &parent->dev;
		power_zone->parent_idr = &parent->idr;
	}
	power_zone->dev.class_ = &powercap_class;

	mutex_lock(&control_type->lock);
	result = idr_alloc(power_zone->parent_idr, nullptr, 0, 0, GFP_KERNEL);
	if (result < 0)
		goto err_idr_alloc;
	power_zone->id = result;
	idr_init(&power_zone->idr);
	result = -ENOMEM;
	power_zone->name = kstrdup(name, GFP_KERNEL);
	if (!power_zone->name)
		goto err_name_alloc;
	dev_set_name(&power_zone->dev, "%s:%x", dev_name(power_zone->dev.parent), power_zone->id);
	power_zone->constraints = static_cast<struct powercap_zone_constraint *>(
		kcalloc((size_t)nr_constraints, sizeof(struct powercap_zone_constraint), GFP_KERNEL));
	if (!power_zone->constraints)
		goto err_const_alloc;
	nr_attrs = nr_constraints * 8 + 7;
	power_zone->zone_dev_attrs = static_cast<struct attribute **>(
		kcalloc((size_t)nr_attrs, sizeof(void *), GFP_KERNEL));
	if (!power_zone->zone_dev_attrs)
		goto err_attr_alloc;
	create_power_zone_common_attributes(power_zone);
	result = create_constraints(power_zone, nr_constraints, const_ops);
	if (result)
		goto err_dev_ret;
	power_zone->zone_dev_attrs[power_zone->zone_attr_count] = nullptr;
	power_zone->dev_zone_attr_group.attrs = power_zone->zone_dev_attrs;
	power_zone->dev_attr_groups[0] = &power_zone->dev_zone_attr_group;
	power_zone->dev_attr_groups[1] = nullptr;
	power_zone->dev.groups = power_zone->dev_attr_groups;
	result = device_register(&power_zone->dev);
	if (result) {
		/* The release frees what the zone holds, and the zone itself when allocated. */
		mutex_unlock(&control_type->lock);
		put_device(&power_zone->dev);
		return ERR_ZONE(result);
	}
	control_type->nr_zones++;
	mutex_unlock(&control_type->lock);
	return power_zone;

err_dev_ret:
	kfree(power_zone->zone_dev_attrs);
err_attr_alloc:
	kfree(power_zone->constraints);
err_const_alloc:
	kfree(power_zone->name);
err_name_alloc:
	idr_remove(power_zone->parent_idr, power_zone->id);
err_idr_alloc:
	if (power_zone->allocated)
		kfree(power_zone);
	mutex_unlock(&control_type->lock);
	return ERR_ZONE(result);
}
EXPORT_SYMBOL_GPL(powercap_register_zone);

extern "C" int powercap_unregister_zone(struct powercap_control_type *control_type, struct powercap_zone *power_zone)
{
	if (!power_zone || !control_type)
		return -EINVAL;
	{
		MutexGuard guard(control_type->lock);
		control_type->nr_zones--;
	}
	device_unregister(&power_zone->dev);
	return 0;
}
EXPORT_SYMBOL_GPL(powercap_unregister_zone);

extern "C" struct powercap_control_type *powercap_register_control_type(struct powercap_control_type *control_type,
									const char *name,
									const struct powercap_control_type_ops *ops)
{
	int result;

	if (!name)
		return static_cast<struct powercap_control_type *>(ERR_PTR(-EINVAL));
	if (control_type) {
		if (!ops || !ops->release)
			return static_cast<struct powercap_control_type *>(ERR_PTR(-EINVAL));
		memset(control_type, 0, sizeof(*control_type));
	} else {
		control_type = static_cast<struct powercap_control_type *>(
			kzalloc(sizeof(struct powercap_control_type), GFP_KERNEL));
		if (!control_type)
			return static_cast<struct powercap_control_type *>(ERR_PTR(-ENOMEM));
		control_type->allocated = true;
	}
	mutex_init(&control_type->lock);
	control_type->ops = ops;
	INIT_LIST_HEAD(&control_type->node);
	control_type->dev.class_ = &powercap_class;
	dev_set_name(&control_type->dev, "%s", name);
	result = device_register(&control_type->dev);
	if (result) {
		if (control_type->allocated)
			kfree(control_type);
		return static_cast<struct powercap_control_type *>(ERR_PTR(result));
	}
	idr_init(&control_type->idr);
	MutexGuard guard(powercap_cntrl_list_lock);
	list_add_tail(&control_type->node, &powercap_cntrl_list);
	return control_type;
}
EXPORT_SYMBOL_GPL(powercap_register_control_type);

extern "C" int powercap_unregister_control_type(struct powercap_control_type *control_type)
{
	struct powercap_control_type *pos;

	if (control_type->nr_zones) {
		dev_err(&control_type->dev, "Zones of this type still not freed\n");
		return -EINVAL;
	}
	MutexGuard guard(powercap_cntrl_list_lock);
	list_for_each_entry(pos, &powercap_cntrl_list, node) {
		if (pos == control_type) {
			list_del(&control_type->node);
			device_unregister(&control_type->dev);
			return 0;
		}
	}
	return -ENODEV;
}
EXPORT_SYMBOL_GPL(powercap_unregister_control_type);

namespace {

int __init powercap_init(void)
{
	const int result = seed_constraint_attributes();

	if (result)
		return result;
	return class_register(&powercap_class);
}
device_initcall(powercap_init);

} // namespace
