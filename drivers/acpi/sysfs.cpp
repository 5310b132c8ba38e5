/*
 * /sys/firmware/acpi: the firmware's tables byte for byte (tables/, and
 * tables/dynamic/ for tables installed after start-up) and the platform's
 * preferred power-management profile (pm_profile).
 */
#include <varno/acpi.h>
#include <varno/acpi_osl.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

/* One table file. */
struct acpi_table_attr {
	struct bin_attribute attr;
	char name[4];
	int instance;
	char filename[8];
	struct list_head node;
};

constinit LIST_HEAD(acpi_table_attr_list);
constinit struct kobject *tables_kobj;
constinit struct kobject *dynamic_tables_kobj;

/* FADT byte holding the preferred power-management profile. */
constexpr u32 FADT_PREFERRED_PROFILE = 45;

constexpr int MAX_TABLE_INSTANCES = 999;

ssize_t acpi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr, char *buf,
			loff_t offset, size_t count)
{
	auto *ta = container_of(bin_attr, struct acpi_table_attr, attr);
	struct acpi_table_header *table = nullptr;
	acpi_size size = 0;
	char sig[5];

	memcpy(sig, ta->name, 4);
	sig[4] = '\0';
	if (ACPI_FAILURE(acpi_get_table_with_size(sig, (u32)ta->instance, &table, &size)) || !table)
		return -ENODEV;
	ssize_t n = 0;
	u32 len = table->length;
	if (offset >= 0 && (u64)offset < len) {
		n = (ssize_t)min_t(u64, count, len - (u64)offset);
		memcpy(buf, reinterpret_cast<const u8 *>(table) + offset, (size_t)n);
	}
	acpi_os_unmap_memory(table, size);
	return n;
}

/* Whether the table manager holds a second table with this signature. */
bool has_second_instance(const char sig[4])
{
	struct acpi_table_header *t = nullptr;
	acpi_size size = 0;
	char s[5];

	memcpy(s, sig, 4);
	s[4] = '\0';
	if (ACPI_FAILURE(acpi_get_table_with_size(s, 2, &t, &size)) || !t)
		return false;
	acpi_os_unmap_memory(t, size);
	return true;
}

int acpi_table_attr_init(struct kobject *dir, struct acpi_table_attr *ta,
			 const struct acpi_table_header *table)
{
	struct acpi_table_attr *other;
	int highest = 0;

	memcpy(ta->name, table->signature, 4);
	list_for_each_entry(other, &acpi_table_attr_list, node)
		if (!memcmp(other->name, ta->name, 4) && other->instance > highest)
			highest = other->instance;
	ta->instance = highest + 1;
	if (ta->instance > MAX_TABLE_INSTANCES) {
		pr_warn("%4.4s: too many table instances\n", ta->name);
		return -ERANGE;
	}
	acpi_table_file_name(ta->filename, ta->name, ta->instance,
			     ta->instance > 1 || has_second_instance(ta->name));
	ta->attr.attr.name = ta->filename;
	ta->attr.attr.mode = 0400;
	ta->attr.size = table->length;
	ta->attr.read = acpi_table_show;
	return sysfs_create_bin_file(dir, &ta->attr);
}

ssize_t pm_profile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	struct acpi_table_header *fadt = nullptr;
	acpi_size size = 0;
	int profile = 0;

	if (ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_FADT, 1, &fadt, &size)) || !fadt)
		return -ENODEV;
	if (fadt->length > FADT_PREFERRED_PROFILE)
		profile = reinterpret_cast<const u8 *>(fadt)[FADT_PREFERRED_PROFILE];
	acpi_os_unmap_memory(fadt, size);
	return sprintf(buf, "%d\n", profile);
}

constinit struct kobj_attribute pm_profile_attr = __ATTR_RO(pm_profile);

int acpi_tables_sysfs_init(void)
{
	tables_kobj = kobject_create_and_add("tables", acpi_kobj);
	if (!tables_kobj)
		return -ENOMEM;
	dynamic_tables_kobj = kobject_create_and_add("dynamic", tables_kobj);
	if (!dynamic_tables_kobj) {
		kobject_put(tables_kobj);
		tables_kobj = nullptr;
		return -ENOMEM;
	}
	for (u32 i = 0;; i++) {
		struct acpi_table_header *table = nullptr;
		acpi_status st = acpi_get_table_by_index(i, &table);
		if (st == AE_BAD_PARAMETER)
			break;
		if (ACPI_FAILURE(st) || !table)
			continue;
		u32 len = table->length;
		auto *ta = static_cast<struct acpi_table_attr *>(kzalloc(sizeof(acpi_table_attr), GFP_KERNEL));
		if (!ta) {
			acpi_os_unmap_memory(table, len);
			return -ENOMEM;
		}
		int ret = acpi_table_attr_init(tables_kobj, ta, table);
		acpi_os_unmap_memory(table, len);
		if (ret) {
			kfree(ta);
			return ret;
		}
		list_add_tail(&ta->node, &acpi_table_attr_list);
	}
	kobject_uevent(tables_kobj, KOBJ_ADD);
	kobject_uevent(dynamic_tables_kobj, KOBJ_ADD);
	return 0;
}

} // namespace

extern "C" {

/* SCIs the interrupt routine handled and did not handle. */
constinit u32 acpi_irq_handled;
constinit u32 acpi_irq_not_handled;

void acpi_table_file_name(char out[8], const char sig[4], int instance, bool several)
{
	memcpy(out, sig, 4);
	out[4] = '\0';
	if (several && instance > 0 && instance <= MAX_TABLE_INSTANCES)
		snprintf(out + 4, 4, "%d", instance);
}

int acpi_sysfs_init(void)
{
	/* Without the "acpi" directory there is nowhere to put the files. */
	if (!acpi_kobj)
		return -ENODEV;
	int ret = acpi_tables_sysfs_init();
	if (ret)
		return ret;
	return sysfs_create_file(acpi_kobj, &pm_profile_attr.attr);
}

} // extern "C"
