/*
 * /sys/firmware/dmi and its "tables": the raw entry point and structure
 * table the boot scan accepted, readable by the administrator.
 */
#include "dmi_scan_internal.h"
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/memremap.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/device/class.h>

extern "C" {
constinit struct kobject *dmi_kobj;
}

namespace {

constinit struct kobject *tables_kobj;
constinit u8 *dmi_table;

ssize_t raw_table_read(struct file *, struct kobject *, struct bin_attribute *attr, char *buf, loff_t pos,
		       size_t count)
{
	/* The binary-file layer keeps pos and count within the file's size. */
	memcpy(buf, static_cast<const u8 *>(attr->private_) + pos, count);
	return count;
}

constinit struct bin_attribute bin_attr_smbios_entry_point = {
	.attr = { .name = "smbios_entry_point", .mode = 0400 },
	.size = 0,
	.private_ = nullptr,
	.read = raw_table_read,
	.write = nullptr,
	.mmap = nullptr,
};

constinit struct bin_attribute bin_attr_DMI = {
	.attr = { .name = "DMI", .mode = 0400 },
	.size = 0,
	.private_ = nullptr,
	.read = raw_table_read,
	.write = nullptr,
	.mmap = nullptr,
};

int __init dmi_init(void)
{
	int ret = -ENOMEM;

	if (!dmi_available)
		return -ENODATA;

	dmi_kobj = kobject_create_and_add("dmi", firmware_kobj);
	if (!dmi_kobj)
		goto err;
	tables_kobj = kobject_create_and_add("tables", dmi_kobj);
	if (!tables_kobj)
		goto err;

	/* Mapped for the rest of the run: the "DMI" file reads straight from it. */
	dmi_table = static_cast<u8 *>(memremap(dmi_base, dmi_len, MEMREMAP_WB));
	if (!dmi_table)
		goto err_tables;

	bin_attr_smbios_entry_point.size = smbios_entry_point_size;
	bin_attr_smbios_entry_point.private_ = smbios_entry_point;
	ret = sysfs_create_bin_file(tables_kobj, &bin_attr_smbios_entry_point);
	if (ret)
		goto err_unmap;

	bin_attr_DMI.size = dmi_len;
	bin_attr_DMI.private_ = dmi_table;
	ret = sysfs_create_bin_file(tables_kobj, &bin_attr_DMI);
	if (!ret)
		return 0;

	sysfs_remove_bin_file(tables_kobj, &bin_attr_smbios_entry_point);
err_unmap:
	memunmap(dmi_table);
	dmi_table = nullptr;
err_tables:
	kobject_del(tables_kobj);
	kobject_put(tables_kobj);
	tables_kobj = nullptr;
err:
	pr_err("dmi: Firmware registration failed.\n");
	return ret;
}
subsys_initcall(dmi_init);

} // namespace
