/*
 * The hotplug slot registry: controller drivers register their slots,
 * each becomes a physical slot directory with the control files its
 * driver's operations allow ("power", "attention", "latch", "adapter",
 * "test"). File accesses hold the driver module while they call it.
 */
#define MODULE_PARAM_PREFIX "pci_hotplug."

#include "../pci.h"
#include <varno/pci_hotplug.h>
#include "cpci_hotplug.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/lock_guard.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

namespace {

bool debug;
module_param(debug, bool, 0644);

#define dbg(fmt, ...)                                                                    \
	do {                                                                             \
		if (debug)                                                               \
			printk(KERN_DEBUG "%s: %s: " fmt, "pci_hotplug", __func__, ##__VA_ARGS__); \
	} while (0)

LIST_HEAD(pci_hotplug_slot_list);
DEFINE_MUTEX(pci_hp_mutex);

/* The operation of a slot, called with its module held. */
template <typename F>
int with_module(struct pci_slot *pci_slot, F f)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	int retval = f(slot);
	module_put(slot->ops->owner);
	return retval;
}

int get_power_status(struct hotplug_slot *slot, u8 *value)
{
	if (!slot->ops->get_power_status) {
		*value = slot->info->power_status;
		return 0;
	}
	return slot->ops->get_power_status(slot, value);
}

int get_attention_status(struct hotplug_slot *slot, u8 *value)
{
	if (!slot->ops->get_attention_status) {
		*value = slot->info->attention_status;
		return 0;
	}
	return slot->ops->get_attention_status(slot, value);
}

int get_latch_status(struct hotplug_slot *slot, u8 *value)
{
	if (!slot->ops->get_latch_status) {
		*value = slot->info->latch_status;
		return 0;
	}
	return slot->ops->get_latch_status(slot, value);
}

int get_adapter_status(struct hotplug_slot *slot, u8 *value)
{
	if (!slot->ops->get_adapter_status) {
		*value = slot->info->adapter_status;
		return 0;
	}
	return slot->ops->get_adapter_status(slot, value);
}

ssize_t show_u8(struct pci_slot *pci_slot, char *buf, int (*get)(struct hotplug_slot *, u8 *))
{
	u8 value = 0;
	int retval = with_module(pci_slot, [&](struct hotplug_slot *slot) { return get(slot, &value); });
	return retval ? retval : sprintf(buf, "%d\n", value);
}

ssize_t power_read_file(struct pci_slot *pci_slot, char *buf)
{
	return show_u8(pci_slot, buf, get_power_status);
}

ssize_t power_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	unsigned long lpower = simple_strtoul(buf, nullptr, 10);
	u8 power = static_cast<u8>(lpower & 0xff);
	dbg("power = %d\n", power);
	int retval = with_module(pci_slot, [&](struct hotplug_slot *slot) {
		switch (power) {
		case 0:
			return slot->ops->disable_slot ? slot->ops->disable_slot(slot) : 0;
		case 1:
			return slot->ops->enable_slot ? slot->ops->enable_slot(slot) : 0;
		default:
			pr_err("%s: Illegal value specified for power\n", "pci_hotplug");
			return -EINVAL;
		}
	});
	return retval ? retval : static_cast<ssize_t>(count);
}

ssize_t attention_read_file(struct pci_slot *pci_slot, char *buf)
{
	return show_u8(pci_slot, buf, get_attention_status);
}

ssize_t attention_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	unsigned long lattention = simple_strtoul(buf, nullptr, 10);
	u8 attention = static_cast<u8>(lattention & 0xff);
	dbg(" - attention = %d\n", attention);
	int retval = with_module(pci_slot, [&](struct hotplug_slot *slot) {
		return slot->ops->set_attention_status ? slot->ops->set_attention_status(slot, attention) : 0;
	});
	return retval ? retval : static_cast<ssize_t>(count);
}

ssize_t latch_read_file(struct pci_slot *pci_slot, char *buf)
{
	return show_u8(pci_slot, buf, get_latch_status);
}

ssize_t presence_read_file(struct pci_slot *pci_slot, char *buf)
{
	return show_u8(pci_slot, buf, get_adapter_status);
}

ssize_t test_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	u32 test = static_cast<u32>(simple_strtoul(buf, nullptr, 10));
	dbg("test = %d\n", test);
	int retval = with_module(pci_slot, [&](struct hotplug_slot *slot) {
		return slot->ops->hardware_test ? slot->ops->hardware_test(slot, test) : 0;
	});
	return retval ? retval : static_cast<ssize_t>(count);
}

struct pci_slot_attribute hotplug_slot_attr_power = {{"power", 0644}, power_read_file, power_write_file};
struct pci_slot_attribute hotplug_slot_attr_attention = {{"attention", 0644}, attention_read_file,
							  attention_write_file};
struct pci_slot_attribute hotplug_slot_attr_latch = {{"latch", 0444}, latch_read_file, nullptr};
struct pci_slot_attribute hotplug_slot_attr_presence = {{"adapter", 0444}, presence_read_file, nullptr};
struct pci_slot_attribute hotplug_slot_attr_test = {{"test", 0644}, nullptr, test_write_file};

bool has_power_file(struct pci_slot *pci_slot)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	return slot->ops->enable_slot || slot->ops->disable_slot || slot->ops->get_power_status;
}
bool has_attention_file(struct pci_slot *pci_slot)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	return slot->ops->set_attention_status || slot->ops->get_attention_status;
}
bool has_latch_file(struct pci_slot *pci_slot)
{
	return pci_slot->hotplug->ops->get_latch_status != nullptr;
}
bool has_adapter_file(struct pci_slot *pci_slot)
{
	return pci_slot->hotplug->ops->get_adapter_status != nullptr;
}
bool has_test_file(struct pci_slot *pci_slot)
{
	return pci_slot->hotplug->ops->hardware_test != nullptr;
}

/* The control files in the order they are made; removal goes backwards. */
struct slot_file {
	struct pci_slot_attribute *attr;
	bool (*present)(struct pci_slot *);
};
const struct slot_file slot_files[] = {
	{&hotplug_slot_attr_power, has_power_file},
	{&hotplug_slot_attr_attention, has_attention_file},
	{&hotplug_slot_attr_latch, has_latch_file},
	{&hotplug_slot_attr_presence, has_adapter_file},
	{&hotplug_slot_attr_test, has_test_file},
};
constexpr int NR_SLOT_FILES = sizeof(slot_files) / sizeof(slot_files[0]);

void fs_remove_slot_files(struct pci_slot *pci_slot, int upto)
{
	for (int i = upto - 1; i >= 0; i--)
		if (slot_files[i].present(pci_slot))
			sysfs_remove_file(&pci_slot->kobj, &slot_files[i].attr->attr);
}

int fs_add_slot(struct pci_slot *pci_slot)
{
	pci_hp_create_module_link(pci_slot);
	for (int i = 0; i < NR_SLOT_FILES; i++) {
		if (!slot_files[i].present(pci_slot))
			continue;
		int retval = sysfs_create_file(&pci_slot->kobj, &slot_files[i].attr->attr);
		if (retval) {
			fs_remove_slot_files(pci_slot, i);
			pci_hp_remove_module_link(pci_slot);
			return retval;
		}
	}
	return 0;
}

void fs_remove_slot(struct pci_slot *pci_slot)
{
	fs_remove_slot_files(pci_slot, NR_SLOT_FILES);
	pci_hp_remove_module_link(pci_slot);
}

struct hotplug_slot *get_slot_from_name(const char *name)
{
	struct hotplug_slot *slot;
	list_for_each_entry(slot, &pci_hotplug_slot_list, slot_list)
		if (strcmp(hotplug_slot_name(slot), name) == 0)
			return slot;
	return nullptr;
}

} // namespace

extern "C" {

int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *bus, int devnr, const char *name,
		      struct module *owner, const char *mod_name)
{
	if (!slot)
		return -ENODEV;
	if (!slot->info || !slot->ops)
		return -EINVAL;
	if (!slot->release) {
		dbg("Why are you trying to register a hotplug slot without a proper release function?\n");
		return -EINVAL;
	}
	slot->ops->owner = owner;
	slot->ops->mod_name = mod_name;
	int result;
	struct pci_slot *pci_slot;
	{
		MutexGuard guard(pci_hp_mutex);
		/* An existing slot of this number on the bus is claimed (and renamed) rather than made anew. */
		pci_slot = pci_create_slot(bus, devnr, name, slot);
		if (IS_ERR(pci_slot))
			return static_cast<int>(PTR_ERR(pci_slot));
		slot->pci_slot = pci_slot;
		pci_slot->hotplug = slot;
		list_add(&slot->slot_list, &pci_hotplug_slot_list);
		result = fs_add_slot(pci_slot);
		if (result) {
			/*
			 * Callers free a slot whose registration failed: it must
			 * not stay on the list or behind the slot directory.
			 */
			list_del(&slot->slot_list);
			pci_slot->hotplug = nullptr;
			slot->pci_slot = nullptr;
			pci_destroy_slot(pci_slot);
			return result;
		}
	}
	kobject_uevent(&pci_slot->kobj, KOBJ_ADD);
	dbg("Added slot %s to the list\n", name);
	return 0;
}
EXPORT_SYMBOL_GPL(__pci_hp_register);

int pci_hp_deregister(struct hotplug_slot *slot)
{
	/* A slot never registered (or whose registration failed) has no directory to name it. */
	if (!slot || !slot->pci_slot)
		return -ENODEV;
	MutexGuard guard(pci_hp_mutex);
	struct hotplug_slot *temp = get_slot_from_name(hotplug_slot_name(slot));
	if (temp != slot)
		return -ENODEV;
	list_del(&slot->slot_list);
	struct pci_slot *pci_slot = slot->pci_slot;
	fs_remove_slot(pci_slot);
	dbg("Removed slot %s from the list\n", hotplug_slot_name(slot));
	/* The directory goes below: a second deregistration must not name the slot through it. */
	slot->pci_slot = nullptr;
	slot->release(slot);
	pci_slot->hotplug = nullptr;
	pci_destroy_slot(pci_slot);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_hp_deregister);

int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info)
{
	if (!slot || !info)
		return -ENODEV;
	*slot->info = *info;
	return 0;
}
EXPORT_SYMBOL_GPL(pci_hp_change_slot_info);

/* A bridge that came with a hot-added card: the lowest free bus number of its parent's range, then a scan. */
int pci_hp_add_bridge(struct pci_dev *dev)
{
	struct pci_bus *parent = dev->bus;
	int busnr, start = static_cast<int>(parent->busn_res.start), end = static_cast<int>(parent->busn_res.end);
	for (busnr = start; busnr <= end; busnr++)
		if (!pci_find_bus(pci_domain_nr(parent), busnr))
			break;
	if (busnr > end) {
		dev_err(&dev->dev, "No bus number available for hot-added bridge %s\n", pci_name(dev));
		return -1;
	}
	/* Numbers firmware gave are kept (pass 0); otherwise new ones are handed out (pass 1). */
	for (int pass = 0; pass < 2; pass++)
		busnr = pci_scan_bridge(parent, dev, busnr - (pass ? 0 : 1), pass);
	if (!dev->subordinate)
		return -1;
	return 0;
}
EXPORT_SYMBOL_GPL(pci_hp_add_bridge);

} // extern "C"

static int pci_hotplug_init(void)
{
	int result = cpci_hotplug_init(debug);
	if (result) {
		pr_err("%s: cpci_hotplug_init with error %d\n", "pci_hotplug", result);
		return result;
	}
	pr_info("%s: PCI Hot Plug PCI Core version: 0.5\n", "pci_hotplug");
	return 0;
}
device_initcall(pci_hotplug_init);
