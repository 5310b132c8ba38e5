/*
 * The hardware-monitoring class: numbering of "hwmon%d" devices, their
 * "name" file, and the files generated from a chip description, whose
 * reads and writes go to the driver's three operations.
 */
#include <varno/hwmon.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

// One device of the class, allocated by __hwmon_device_register and freed by hwmon_dev_release
// when the last reference to dev goes. Because dev is embedded, the callbacks can get from the
// struct device they are handed back to this structure.
struct hwmon_device {
	// The caller's pointer, kept without a copy, so the string has to outlive the device. Null is
	// allowed and hides the "name" file.
	const char *name;
	struct device dev;
	const struct hwmon_chip_info *chip;
	struct attribute_group group;
	// Null-terminated list holding the generated group and then the caller's own. It is managed
	// memory of the parent, so hwmon_dev_release leaves it alone. It stays null when no files are
	// generated.
	const struct attribute_group **groups;
};

// One generated file. sysfs hands the callbacks just dev_attr, and container_of recovers the rest:
// the driver's operations and the type, attribute and channel to pass to them.
struct hwmon_device_attribute {
	struct device_attribute dev_attr;
	const struct hwmon_ops *ops;
	enum hwmon_sensor_types type;
	u32 attr;
	// Channel counted from 0, as the driver sees it; the number in the file name can be one
	// higher.
	int index;
};

DEFINE_IDA(hwmon_ida);

// Valid just for a struct device embedded in a hwmon_device. For any other device container_of
// would yield a pointer into unrelated memory.
struct hwmon_device *to_hwmon_device(struct device *dev)
{
	return container_of(dev, struct hwmon_device, dev);
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_hwmon_device(dev)->name);
}

DEVICE_ATTR_RO(name);

constinit struct attribute *hwmon_dev_attrs[] = {
	&dev_attr_name.attr,
	nullptr,
};

// Mode 0 keeps the file from being created. A device registered through hwmon_device_register has
// no name, and without this test name_show would format a null pointer.
umode_t hwmon_dev_name_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct device *dev = container_of(kobj, struct device, kobj);

	return to_hwmon_device(dev)->name ? attr->mode : 0;
}

constinit const struct attribute_group hwmon_dev_attr_group = {
	.is_visible = hwmon_dev_name_is_visible,
	.attrs = hwmon_dev_attrs,
};

constinit const struct attribute_group *hwmon_dev_attr_groups[] = {
	&hwmon_dev_attr_group,
	nullptr,
};

void hwmon_dev_release(struct device *dev)
{
	kfree(to_hwmon_device(dev));
}

constinit struct class_ hwmon_class = {
	.name = "hwmon",
	.dev_groups = hwmon_dev_attr_groups,
	.dev_release = hwmon_dev_release,
};

/* ---- generated files ---- */

constexpr const char *const hwmon_chip_attr_templates[] = {
	"temp_reset_history", "in_reset_history", "curr_reset_history", "power_reset_history", nullptr,
	"update_interval",    "alarms",
};
// A name's position is its bit number in a channel's config word, so the order is fixed by the
// attribute enum: bit 0 is "temp%d_input", bit 6 is "temp%d_max". A name inserted in the middle
// would shift every later file to the wrong attribute. A nullptr, as in the chip table, keeps the
// place of a bit that has no file.
constexpr const char *const hwmon_temp_attr_templates[] = {
	"temp%d_input",	       "temp%d_type",	      "temp%d_lcrit",	     "temp%d_lcrit_hyst",
	"temp%d_min",	       "temp%d_min_hyst",     "temp%d_max",	     "temp%d_max_hyst",
	"temp%d_crit",	       "temp%d_crit_hyst",    "temp%d_emergency",    "temp%d_emergency_hyst",
	"temp%d_alarm",	       "temp%d_lcrit_alarm",  "temp%d_min_alarm",    "temp%d_max_alarm",
	"temp%d_crit_alarm",   "temp%d_emergency_alarm", "temp%d_fault",     "temp%d_offset",
	"temp%d_label",	       "temp%d_lowest",	      "temp%d_highest",	     "temp%d_reset_history",
};
constexpr const char *const hwmon_in_attr_templates[] = {
	"in%d_input",	  "in%d_min",	     "in%d_max",	   "in%d_lcrit",      "in%d_crit",
	"in%d_average",	  "in%d_lowest",     "in%d_highest",	   "in%d_reset_history", "in%d_label",
	"in%d_alarm",	  "in%d_min_alarm",  "in%d_max_alarm",	   "in%d_lcrit_alarm", "in%d_crit_alarm",
};
constexpr const char *const hwmon_curr_attr_templates[] = {
	"curr%d_input",	    "curr%d_min",	"curr%d_max",	      "curr%d_lcrit",	   "curr%d_crit",
	"curr%d_average",   "curr%d_lowest",	"curr%d_highest",     "curr%d_reset_history", "curr%d_label",
	"curr%d_alarm",	    "curr%d_min_alarm", "curr%d_max_alarm",   "curr%d_lcrit_alarm", "curr%d_crit_alarm",
};
constexpr const char *const hwmon_power_attr_templates[] = {
	"power%d_average",	   "power%d_average_interval", "power%d_interval_max",   "power%d_interval_min",
	"power%d_average_highest", "power%d_average_lowest",   "power%d_average_max",    "power%d_average_min",
	"power%d_input",	   "power%d_input_highest",    "power%d_input_lowest",   "power%d_reset_history",
	"power%d_accuracy",	   "power%d_cap",	       "power%d_cap_hyst",	 "power%d_cap_max",
	"power%d_cap_min",	   "power%d_max",	       "power%d_crit",		 "power%d_label",
	"power%d_alarm",	   "power%d_cap_alarm",	       "power%d_max_alarm",	 "power%d_crit_alarm",
};
constexpr const char *const hwmon_energy_attr_templates[] = { "energy%d_input", "energy%d_label" };
constexpr const char *const hwmon_humidity_attr_templates[] = {
	"humidity%d_input", "humidity%d_label", "humidity%d_min",   "humidity%d_min_hyst",
	"humidity%d_max",   "humidity%d_max_hyst", "humidity%d_alarm", "humidity%d_fault",
};
constexpr const char *const hwmon_fan_attr_templates[] = {
	"fan%d_input",	 "fan%d_label",	    "fan%d_min",       "fan%d_max",	  "fan%d_div",	 "fan%d_pulses",
	"fan%d_target",	 "fan%d_alarm",	    "fan%d_min_alarm", "fan%d_max_alarm", "fan%d_fault",
};
constexpr const char *const hwmon_pwm_attr_templates[] = { "pwm%d", "pwm%d_enable", "pwm%d_mode", "pwm%d_freq" };

struct Templates {
	const char *const *names;
	size_t n;
};

// Indexed directly by the sensor type, so the rows have to stand in the order of the values of
// hwmon_sensor_types.
constexpr Templates templates[] = {
	{ hwmon_chip_attr_templates, ARRAY_SIZE(hwmon_chip_attr_templates) },
	{ hwmon_temp_attr_templates, ARRAY_SIZE(hwmon_temp_attr_templates) },
	{ hwmon_in_attr_templates, ARRAY_SIZE(hwmon_in_attr_templates) },
	{ hwmon_curr_attr_templates, ARRAY_SIZE(hwmon_curr_attr_templates) },
	{ hwmon_power_attr_templates, ARRAY_SIZE(hwmon_power_attr_templates) },
	{ hwmon_energy_attr_templates, ARRAY_SIZE(hwmon_energy_attr_templates) },
	{ hwmon_humidity_attr_templates, ARRAY_SIZE(hwmon_humidity_attr_templates) },
	{ hwmon_fan_attr_templates, ARRAY_SIZE(hwmon_fan_attr_templates) },
	{ hwmon_pwm_attr_templates, ARRAY_SIZE(hwmon_pwm_attr_templates) },
};

ssize_t hwmon_attr_show(struct device *dev, struct device_attribute *devattr, char *buf)
{
	auto *hattr = container_of(devattr, struct hwmon_device_attribute, dev_attr);
	long val;
	// val has no value until the driver sets it, so a negative result is returned before val is
	// formatted.
	const int ret = hattr->ops->read(dev, hattr->type, hattr->attr, hattr->index, &val);

	return ret < 0 ? ret : sprintf(buf, "%ld\n", val);
}

ssize_t hwmon_attr_store(struct device *dev, struct device_attribute *devattr, const char *buf, size_t count)
{
	auto *hattr = container_of(devattr, struct hwmon_device_attribute, dev_attr);
	long val;
	// The text is converted as a decimal number before the driver is called. Malformed input, or a
	// value that does not fit a long, returns the error and the write operation is not reached.
	int ret = kstrtol(buf, 10, &val);

	if (ret < 0)
		return ret;
	ret = hattr->ops->write(dev, hattr->type, hattr->attr, hattr->index, val);
	// Returning the full count tells the writer that everything was consumed; a smaller figure
	// would invite it to send the rest again.
	return ret < 0 ? ret : (ssize_t)count;
}

/* One generated file, or nullptr when there is none; an error value for a bad description. */
struct attribute *hwmon_genattr(struct device *dev, const void *drvdata, enum hwmon_sensor_types type, u32 attr,
				int index, const char *tmpl, const struct hwmon_ops *ops)
{
	if (!tmpl)
		return nullptr;
	// The driver decides for each attribute and channel, and mode 0 drops the file. It is given
	// drvdata and not a device, because the hwmon device is not registered yet.
	const umode_t mode = ops->is_visible(drvdata, type, attr, index);
	if (!mode)
		return nullptr;
	// A file that could be opened but not served fails the whole registration: mode 0444 needs a
	// read operation, 0644 needs read and write. This is why show and store can both be installed
	// below without a test.
	if (((mode & 0444) && !ops->read) || ((mode & 0222) && !ops->write))
		return static_cast<struct attribute *>(ERR_PTR(-EINVAL));
	// Managed memory of dev, the parent, so it is released with the parent's resources and not
	// with the hwmon device.
	auto *hattr = static_cast<struct hwmon_device_attribute *>(
		devm_kzalloc(dev, sizeof(struct hwmon_device_attribute), GFP_KERNEL));
	if (!hattr)
		return static_cast<struct attribute *>(ERR_PTR(-ENOMEM));
	const char *name;

	if (type == hwmon_chip) {
		name = tmpl;
	} else {
		// The number replaces the two characters of "%d" and takes at most eleven, so 16 extra
		// bytes cover the growth and the terminator.
		const size_t len = strlen(tmpl) + 16;
		auto *buf = static_cast<char *>(devm_kzalloc(dev, len, GFP_KERNEL));

		if (!buf)
			return static_cast<struct attribute *>(ERR_PTR(-ENOMEM));
		/* Voltages count from 0, everything else from 1. */
		const int base = type == hwmon_in ? 0 : 1;
		char fmt[48];

		strscpy(fmt, tmpl, sizeof(fmt));
		// The number is spliced between the text on either side of "%d", so the table string
		// itself is not used as a format. For "temp%d_max" and index 1 the prefix is "temp", pct +
		// 2 points at "_max", and the name becomes "temp2_max". With the same index "in%d_min"
		// becomes "in1_min", and "pwm%d" has an empty tail.
		char *pct = strstr(fmt, "%d");
		char prefix[48];
		const size_t at = pct ? (size_t)(pct - fmt) : strlen(fmt);

		memcpy(prefix, fmt, at);
		prefix[at] = '\0';
		snprintf(buf, len, "%s%d%s", prefix, index + base, pct ? pct + 2 : "");
		name = buf;
	}
	hattr->type = type;
	hattr->attr = attr;
	hattr->index = index;
	hattr->ops = ops;
	struct device_attribute *dattr = &hattr->dev_attr;

	dattr->show = hwmon_attr_show;
	dattr->store = hwmon_attr_store;
	dattr->attr.name = name;
	dattr->attr.mode = mode;
	return &dattr->attr;
}

// Counts the set bits of the config words up to the terminating 0: words 0x3 and 0x41 give 2 + 2 =
// 4. This is an upper bound, since hwmon_genattr may yield no file for a bit.
int hwmon_num_channel_attrs(const struct hwmon_channel_info *info)
{
	int n = 0;

	for (int i = 0; info->config[i]; i++)
		n += __builtin_popcount(info->config[i]);
	return n;
}

// Fills attrs from the front and returns how many entries it wrote. Skipped files leave no gap,
// which matters because a reader of the list stops at the first null. The caller has to provide
// room for hwmon_num_channel_attrs entries.
int hwmon_genattrs(struct device *dev, const void *drvdata, struct attribute **attrs,
		   const struct hwmon_ops *ops, const struct hwmon_channel_info *info)
{
	// The cast turns a negative type into a large number, so one comparison covers both ends of
	// the table.
	if ((unsigned int)info->type >= ARRAY_SIZE(templates))
		return -EINVAL;
	const Templates &t = templates[info->type];
	int aindex = 0;

	for (int i = 0; info->config[i]; i++) {
		u32 attr_mask = info->config[i];

		while (attr_mask) {
			// Takes the lowest set bit first, so 0x41 yields attribute 0 and then 6. The loop
			// condition matters here: __builtin_ctz is undefined for 0.
			const u32 attr = (u32)__builtin_ctz(attr_mask);

			attr_mask &= ~(1U << attr);
			if (attr >= t.n)
				return -EINVAL;
			struct attribute *a = hwmon_genattr(dev, drvdata, info->type, attr, i, t.names[attr], ops);
			if (IS_ERR(a))
				return (int)PTR_ERR(a);
			if (a)
				attrs[aindex++] = a;
		}
	}
	return aindex;
}

struct attribute **__hwmon_create_attrs(struct device *dev, const void *drvdata, const struct hwmon_chip_info *chip)
{
	int nattrs = 0;

	for (int i = 0; chip->info[i]; i++)
		nattrs += hwmon_num_channel_attrs(chip->info[i]);
	// A description that lists no attributes is refused. One whose files are all hidden by
	// is_visible is accepted and gives an empty list.
	if (nattrs == 0)
		return static_cast<struct attribute **>(ERR_PTR(-EINVAL));
	// The extra slot and the zeroed memory guarantee the terminating null, however many of the
	// counted files turn out hidden.
	auto **attrs = static_cast<struct attribute **>(
		devm_kcalloc(dev, (size_t)nattrs + 1, sizeof(struct attribute *), GFP_KERNEL));
	if (!attrs)
		return static_cast<struct attribute **>(ERR_PTR(-ENOMEM));
	for (int i = 0, aindex = 0; chip->info[i]; i++) {
		const int ret = hwmon_genattrs(dev, drvdata, &attrs[aindex], chip->ops, chip->info[i]);

		if (ret < 0)
			return static_cast<struct attribute **>(ERR_PTR(ret));
		aindex += ret;
	}
	return attrs;
}

struct device *ERR_DEV(long err)
{
	return static_cast<struct device *>(ERR_PTR(err));
}

// Takes a number, builds the device and its groups, then registers it. Until device_register is
// called, hwdev is freed by hand on failure; afterwards it belongs to the reference count.
// Failures come back as error pointers, not as null.
struct device *__hwmon_device_register(struct device *dev, const char *name, void *drvdata,
				       const struct hwmon_chip_info *chip, const struct attribute_group **groups)
{
	struct hwmon_device *hwdev;
	struct device *hdev;
	int id, err;

	// A null name passes, but an empty one, or one with a dash, star, blank, tab or newline, does
	// not: "cpu_temp" is accepted, "cpu-temp" gets -EINVAL.
	if (name && (!strlen(name) || strpbrk(name, "-* \t\n")))
		return ERR_DEV(-EINVAL);
	/* Generated files are managed memory of the parent: no parent, no generated files. */
	if (chip && chip->ops->is_visible && !dev)
		return ERR_DEV(-EINVAL);
	id = ida_simple_get(&hwmon_ida, 0, 0, GFP_KERNEL);
	if (id < 0)
		return ERR_DEV(id);
	hwdev = static_cast<struct hwmon_device *>(kzalloc(sizeof(struct hwmon_device), GFP_KERNEL));
	if (!hwdev) {
		err = -ENOMEM;
		goto ida_remove;
	}
	hdev = &hwdev->dev;
	if (chip && chip->ops->is_visible) {
		// Two slots are fixed, the generated group and the terminating null. Three extra groups
		// make five slots: the generated one at 0, the extras at 1 to 3, null at 4.
		size_t ngroups = 2;

		if (groups)
			for (int i = 0; groups[i]; i++)
				ngroups++;
		hwdev->groups = static_cast<const struct attribute_group **>(
			devm_kcalloc(dev, ngroups, sizeof(*groups), GFP_KERNEL));
		if (!hwdev->groups) {
			err = -ENOMEM;
			goto free_hwmon;
		}
		struct attribute **attrs = __hwmon_create_attrs(dev, drvdata, chip);
		if (IS_ERR(attrs)) {
			err = (int)PTR_ERR(attrs);
			goto free_hwmon;
		}
		hwdev->group.attrs = attrs;
		ngroups = 0;
		hwdev->groups[ngroups++] = &hwdev->group;
		if (groups)
			for (int i = 0; groups[i]; i++)
				hwdev->groups[ngroups++] = groups[i];
		hdev->groups = hwdev->groups;
	} else {
		hdev->groups = groups;
	}
	hwdev->name = name;
	hdev->class_ = &hwmon_class;
	hdev->parent = dev;
	hwdev->chip = chip;
	// Set before registration, because the files can be read as soon as device_register has
	// created them and the driver's operations are given this device.
	dev_set_drvdata(hdev, drvdata);
	dev_set_name(hdev, "hwmon%d", id);
	err = device_register(hdev);
	if (err) {
		// Dropping the last reference runs hwmon_dev_release, which frees hwdev. The jump
		// therefore goes past free_hwmon, where a second kfree would follow.
		put_device(hdev);
		goto ida_remove;
	}
	/* A chip that asks for thermal zones of its inputs: none is made in this system. */
	if (chip && chip->ops->is_visible && chip->ops->read && chip->info[0] && chip->info[0]->type == hwmon_chip &&
	    (chip->info[0]->config[0] & HWMON_C_REGISTER_TZ)) {
		for (int i = 1; chip->info[i]; i++) {
			if (chip->info[i]->type != hwmon_temp)
				continue;
			for (int j = 0; chip->info[i]->config[j]; j++)
				(void)chip->ops->is_visible(drvdata, hwmon_temp, hwmon_temp_input, j);
		}
	}
	return hdev;

free_hwmon:
	kfree(hwdev);
ida_remove:
	ida_simple_remove(&hwmon_ida, (unsigned int)id);
	return ERR_DEV(err);
}

void devm_hwmon_release(struct device *, void *res)
{
	hwmon_device_unregister(*static_cast<struct device **>(res));
}

int devm_hwmon_match(struct device *, void *res, void *data)
{
	return *static_cast<struct device **>(res) == data;
}

} // namespace

extern "C" struct device *hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
							    const struct attribute_group **groups)
{
	return __hwmon_device_register(dev, name, drvdata, nullptr, groups);
}
EXPORT_SYMBOL_GPL(hwmon_device_register_with_groups);

extern "C" struct device *hwmon_device_register_with_info(struct device *dev, const char *name, void *drvdata,
							  const struct hwmon_chip_info *chip,
							  const struct attribute_group **extra_groups)
{
	// Both pointers are followed without a test further on, so they are checked here. A null chip
	// is allowed and leaves just the caller's groups.
	if (chip && (!chip->ops || !chip->info))
		return ERR_DEV(-EINVAL);
	return __hwmon_device_register(dev, name, drvdata, chip, extra_groups);
}
EXPORT_SYMBOL_GPL(hwmon_device_register_with_info);

extern "C" struct device *hwmon_device_register(struct device *dev)
{
	return hwmon_device_register_with_groups(dev, nullptr, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(hwmon_device_register);

extern "C" void hwmon_device_unregister(struct device *dev)
{
	int id;

	// The number is read back from the device name, and this has to come before device_unregister,
	// which may free the device together with its name.
	if (likely(sscanf(dev_name(dev), "hwmon%d", &id) == 1)) {
		device_unregister(dev);
		// Given back last, so that a new device cannot be assigned the same "hwmon%d" while the
		// old one is still registered.
		ida_simple_remove(&hwmon_ida, (unsigned int)id);
	} else {
		dev_dbg(dev->parent, "hwmon_device_unregister() failed: bad class ID!\n");
	}
}
EXPORT_SYMBOL_GPL(hwmon_device_unregister);

namespace {

struct device *devm_register(struct device *dev, const char *name, void *drvdata, const struct hwmon_chip_info *chip,
			     const struct attribute_group **groups)
{
	if (!dev)
		return ERR_DEV(-EINVAL);
	// Allocated before the registration, so that once the device exists no step is left that can
	// fail and would need it undone.
	auto **ptr = static_cast<struct device **>(devres_alloc(devm_hwmon_release, sizeof(struct device *), GFP_KERNEL));
	if (!ptr)
		return ERR_DEV(-ENOMEM);
	struct device *hwdev = hwmon_device_register_with_info(dev, name, drvdata, chip, groups);
	if (IS_ERR(hwdev)) {
		devres_free(ptr);
		return hwdev;
	}
	*ptr = hwdev;
	// Added after the registration, and so after the memory of the generated files. Managed
	// resources are released in reverse order, which unregisters the device before the attributes
	// its files use are freed.
	devres_add(dev, ptr);
	return hwdev;
}

} // namespace

extern "C" struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name,
								 void *drvdata, const struct attribute_group **groups)
{
	return devm_register(dev, name, drvdata, nullptr, groups);
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_register_with_groups);

extern "C" struct device *devm_hwmon_device_register_with_info(struct device *dev, const char *name,
							       void *drvdata, const struct hwmon_chip_info *chip,
							       const struct attribute_group **groups)
{
	return devm_register(dev, name, drvdata, chip, groups);
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_register_with_info);

extern "C" void devm_hwmon_device_unregister(struct device *dev)
{
	WARN_ON(devres_release(dev, devm_hwmon_release, devm_hwmon_match, dev));
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_unregister);

namespace {

/* A board whose SMBus hides the sensor chip's port until it is opened here. */
void hwmon_pci_quirks(void)
{
	struct pci_dev *sb = pci_get_device(0x1002, 0x436c, nullptr);
	u8 enable;
	u16 base;

	if (!sb)
		return;
	if (sb->subsystem_vendor == 0x1462 && sb->subsystem_device == 0x0031) {
		pci_read_config_byte(sb, 0x48, &enable);
		pci_read_config_word(sb, 0x64, &base);
		// Acts just when no base address is set and the enable bit is clear, so a port that was
		// already configured keeps its settings.
		if (base == 0 && !(enable & (1 << 2))) {
			dev_info(&sb->dev, "Opening wide generic port at 0x295\n");
			// The address goes in before the enable bit, so the port is not opened while its base
			// is still 0. The OR keeps the other bits of the enable byte as they were read.
			pci_write_config_word(sb, 0x64, 0x295);
			pci_write_config_byte(sb, 0x48, (u8)(enable | (1 << 2)));
		}
	}
	pci_dev_put(sb);
}

int __init hwmon_init(void)
{
	hwmon_pci_quirks();
	const int err = class_register(&hwmon_class);
	if (err) {
		pr_err("hwmon: couldn't register hwmon sysfs class\n");
		return err;
	}
	return 0;
}
subsys_initcall(hwmon_init);

} // namespace
