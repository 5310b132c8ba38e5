/*
 * /sys/class/dmi/id: the machine identity strings the boot scan saved, one
 * read-only file per field that has a value, and the "dmi" module alias
 * (also sent as MODALIAS in the device's uevent) that drivers declaring
 * machine aliases are loaded by.
 */
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

/* A field file: the device attribute and the dmi_field it shows. */
struct dmi_device_attribute {
	struct device_attribute dev_attr;
	int field;
};

ssize_t sys_dmi_field_show(struct device *, struct device_attribute *attr, char *page)
{
	int field = container_of(attr, struct dmi_device_attribute, dev_attr)->field;
	ssize_t len = scnprintf(page, PAGE_SIZE, "%s\n", dmi_get_system_info(field));
	/* A value cut at the page's end still ends in a newline. */
	if (len > 0)
		page[len - 1] = '\n';
	return len;
}

#define DEFINE_DMI_ATTR_WITH_SHOW(_name, _mode, _field)                                        \
	constinit struct dmi_device_attribute sys_dmi_##_name##_attr = {                      \
		.dev_attr = { .attr = { .name = #_name, .mode = _mode }, .show = sys_dmi_field_show, \
			      .store = nullptr },                                             \
		.field = _field,                                                              \
	}

DEFINE_DMI_ATTR_WITH_SHOW(bios_vendor, 0444, DMI_BIOS_VENDOR);
DEFINE_DMI_ATTR_WITH_SHOW(bios_version, 0444, DMI_BIOS_VERSION);
DEFINE_DMI_ATTR_WITH_SHOW(bios_date, 0444, DMI_BIOS_DATE);
DEFINE_DMI_ATTR_WITH_SHOW(sys_vendor, 0444, DMI_SYS_VENDOR);
DEFINE_DMI_ATTR_WITH_SHOW(product_name, 0444, DMI_PRODUCT_NAME);
DEFINE_DMI_ATTR_WITH_SHOW(product_version, 0444, DMI_PRODUCT_VERSION);
DEFINE_DMI_ATTR_WITH_SHOW(product_serial, 0400, DMI_PRODUCT_SERIAL);
DEFINE_DMI_ATTR_WITH_SHOW(product_uuid, 0400, DMI_PRODUCT_UUID);
DEFINE_DMI_ATTR_WITH_SHOW(product_family, 0400, DMI_PRODUCT_FAMILY);
DEFINE_DMI_ATTR_WITH_SHOW(board_vendor, 0444, DMI_BOARD_VENDOR);
DEFINE_DMI_ATTR_WITH_SHOW(board_name, 0444, DMI_BOARD_NAME);
DEFINE_DMI_ATTR_WITH_SHOW(board_version, 0444, DMI_BOARD_VERSION);
DEFINE_DMI_ATTR_WITH_SHOW(board_serial, 0400, DMI_BOARD_SERIAL);
DEFINE_DMI_ATTR_WITH_SHOW(board_asset_tag, 0444, DMI_BOARD_ASSET_TAG);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_vendor, 0444, DMI_CHASSIS_VENDOR);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_type, 0444, DMI_CHASSIS_TYPE);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_version, 0444, DMI_CHASSIS_VERSION);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_serial, 0400, DMI_CHASSIS_SERIAL);
DEFINE_DMI_ATTR_WITH_SHOW(chassis_asset_tag, 0444, DMI_CHASSIS_ASSET_TAG);

/* The field files in the order they are listed. */
struct dmi_device_attribute *const field_attrs[] = {
	&sys_dmi_bios_vendor_attr,    &sys_dmi_bios_version_attr,    &sys_dmi_bios_date_attr,
	&sys_dmi_sys_vendor_attr,     &sys_dmi_product_name_attr,    &sys_dmi_product_version_attr,
	&sys_dmi_product_serial_attr, &sys_dmi_product_uuid_attr,    &sys_dmi_product_family_attr,
	&sys_dmi_board_vendor_attr,   &sys_dmi_board_name_attr,      &sys_dmi_board_version_attr,
	&sys_dmi_board_serial_attr,   &sys_dmi_board_asset_tag_attr, &sys_dmi_chassis_vendor_attr,
	&sys_dmi_chassis_type_attr,   &sys_dmi_chassis_version_attr, &sys_dmi_chassis_serial_attr,
	&sys_dmi_chassis_asset_tag_attr,
};

/* The alias's fields, each ":" + key + value with blanks, colons and non-graphic bytes dropped. */
struct alias_field {
	const char *prefix;
	int field;
};

constexpr alias_field alias_fields[] = {
	{ "bvn", DMI_BIOS_VENDOR },     { "bvr", DMI_BIOS_VERSION },   { "bd", DMI_BIOS_DATE },
	{ "svn", DMI_SYS_VENDOR },      { "pn", DMI_PRODUCT_NAME },    { "pvr", DMI_PRODUCT_VERSION },
	{ "rvn", DMI_BOARD_VENDOR },    { "rn", DMI_BOARD_NAME },      { "rvr", DMI_BOARD_VERSION },
	{ "cvn", DMI_CHASSIS_VENDOR },  { "ct", DMI_CHASSIS_TYPE },    { "cvr", DMI_CHASSIS_VERSION },
};

/* Copies t keeping only graphic ASCII other than ':'. */
void ascii_filter(char *d, const char *s)
{
	for (; *s; s++)
		if (*s > ' ' && *s < 127 && *s != ':')
			*d++ = *s;
	*d = '\0';
}

/* The alias in p (l bytes); its length, including the final ':'. */
ssize_t get_modalias(char *p, int l)
{
	char *const start = p;
	p += scnprintf(p, l, "dmi");
	l -= 4;
	for (const alias_field &f : alias_fields) {
		if (l <= 0)
			break;
		const char *value = dmi_get_system_info(f.field);
		if (!value)
			continue;
		char *t = static_cast<char *>(kmalloc(strlen(value) + 1, GFP_KERNEL));
		if (!t)
			break;
		ascii_filter(t, value);
		int c = scnprintf(p, l, ":%s%s", f.prefix, t);
		kfree(t);
		p += c;
		l -= c;
	}
	/* l was reduced by one more than the prefix took: the final ':' has its room. */
	p[0] = ':';
	p[1] = '\0';
	return p - start + 1;
}

ssize_t sys_dmi_modalias_show(struct device *, struct device_attribute *, char *page)
{
	ssize_t r = get_modalias(page, PAGE_SIZE - 1);
	page[r] = '\n';
	page[r + 1] = '\0';
	return r + 1;
}

constinit struct device_attribute sys_dmi_modalias_attr = {
	.attr = { .name = "modalias", .mode = 0444 },
	.show = sys_dmi_modalias_show,
	.store = nullptr,
};

/* Up to every field file, "modalias" and the terminator. */
constinit struct attribute *sys_dmi_attributes[ARRAY_SIZE(field_attrs) + 2];

constinit struct attribute_group sys_dmi_attribute_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = sys_dmi_attributes,
	.bin_attrs = nullptr,
};

constinit const struct attribute_group *sys_dmi_attribute_groups[] = { &sys_dmi_attribute_group, nullptr };

int dmi_dev_uevent(struct device *, struct kobj_uevent_env *env)
{
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	/* Write the alias over the variable's terminating zero. */
	ssize_t len = get_modalias(&env->buf[env->buflen - 1], sizeof(env->buf) - env->buflen);
	if (len >= static_cast<ssize_t>(sizeof(env->buf) - env->buflen))
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

void dmi_dev_release(struct device *dev)
{
	kfree(dev);
}

constinit struct class_ dmi_class = {
	.name = "dmi",
	.dev_uevent = dmi_dev_uevent,
	.dev_release = dmi_dev_release,
};

constinit struct device *dmi_dev;

int __init dmi_id_init(void)
{
	if (!dmi_available)
		return -ENODEV;

	int i = 0;
	for (struct dmi_device_attribute *a : field_attrs)
		if (dmi_get_system_info(a->field))
			sys_dmi_attributes[i++] = &a->dev_attr.attr;
	sys_dmi_attributes[i++] = &sys_dmi_modalias_attr.attr;
	sys_dmi_attributes[i] = nullptr;

	int ret = class_register(&dmi_class);
	if (ret)
		return ret;

	dmi_dev = static_cast<struct device *>(kzalloc(sizeof(*dmi_dev), GFP_KERNEL));
	if (!dmi_dev) {
		ret = -ENOMEM;
		goto fail_class_unregister;
	}
	dmi_dev->class_ = &dmi_class;
	dev_set_name(dmi_dev, "id");
	dmi_dev->groups = sys_dmi_attribute_groups;

	ret = device_register(dmi_dev);
	if (ret)
		goto fail_put_dmi_dev;
	return 0;

fail_put_dmi_dev:
	put_device(dmi_dev);
	dmi_dev = nullptr;
fail_class_unregister:
	class_unregister(&dmi_class);
	return ret;
}

} // namespace

arch_initcall(dmi_id_init);
