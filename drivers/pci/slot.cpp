/*
 * Physical PCI slots: /sys/bus/pci/slots/<name>, one per device number
 * on a bus that a hotplug driver (or firmware) knows as a slot, with its
 * address and bus speeds. A slot lives while its makers hold references;
 * the devices in it point at it.
 */
#include "pci.h"
#include <varno/pci_hotplug.h>
#include <varno/device/bus.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/lock_guard.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

struct kset *pci_slots_kset;

namespace {

DEFINE_MUTEX(pci_slot_mutex);

#define to_pci_slot(s) container_of(s, struct pci_slot, kobj)
#define to_pci_slot_attr(s) container_of(s, struct pci_slot_attribute, attr)

ssize_t pci_slot_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	struct pci_slot_attribute *attribute = to_pci_slot_attr(attr);
	return attribute->show ? attribute->show(slot, buf) : -EIO;
}

ssize_t pci_slot_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	struct pci_slot_attribute *attribute = to_pci_slot_attr(attr);
	return attribute->store ? attribute->store(slot, buf, len) : -EIO;
}

ssize_t address_read_file(struct pci_slot *slot, char *buf)
{
	if (slot->number == 0xff)
		return sprintf(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
	return sprintf(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

/* By speed code; codes without a name are never used. */
const char *const pci_bus_speed_strings[] = {
	"33 MHz PCI",
	"66 MHz PCI",
	"66 MHz PCI-X",
	"100 MHz PCI-X",
	"133 MHz PCI-X",
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	"66 MHz PCI-X 266",
	"100 MHz PCI-X 266",
	"133 MHz PCI-X 266",
	"Unknown AGP",
	"1x AGP",
	"2x AGP",
	"4x AGP",
	"8x AGP",
	"66 MHz PCI-X 533",
	"100 MHz PCI-X 533",
	"133 MHz PCI-X 533",
	"2.5 GT/s PCIe",
	"5.0 GT/s PCIe",
	"8.0 GT/s PCIe",
};

ssize_t bus_speed_read(unsigned int speed, char *buf)
{
	const char *speed_string;
	if (speed < sizeof(pci_bus_speed_strings) / sizeof(pci_bus_speed_strings[0]) && pci_bus_speed_strings[speed])
		speed_string = pci_bus_speed_strings[speed];
	else
		speed_string = "Unknown";
	return sprintf(buf, "%s\n", speed_string);
}

ssize_t max_speed_read_file(struct pci_slot *slot, char *buf)
{
	return bus_speed_read(slot->bus->max_bus_speed, buf);
}

ssize_t cur_speed_read_file(struct pci_slot *slot, char *buf)
{
	return bus_speed_read(slot->bus->cur_bus_speed, buf);
}

void pci_slot_release(struct kobject *kobj)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	dev_printk(KERN_DEBUG, &slot->bus->dev, "dev %02x, released physical slot %s\n", slot->number,
		   pci_slot_name(slot));
	{
		RwSemReadGuard guard(pci_bus_sem);
		struct pci_dev *dev;
		list_for_each_entry(dev, &slot->bus->devices, bus_list)
			if (PCI_SLOT(dev->devfn) == slot->number)
				dev->slot = nullptr;
	}
	list_del(&slot->list);
	kfree(slot);
}

struct pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
struct pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
struct pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};

struct attribute *pci_slot_default_attrs[] = {
	&pci_slot_attr_address.attr,
	&pci_slot_attr_max_speed.attr,
	&pci_slot_attr_cur_speed.attr,
	nullptr,
};

const struct sysfs_ops pci_slot_sysfs_ops = {
	.show = pci_slot_attr_show,
	.store = pci_slot_attr_store,
};

const struct kobj_type pci_slot_ktype = {
	.release = pci_slot_release,
	.sysfs_ops = &pci_slot_sysfs_ops,
	.default_attrs = pci_slot_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

/* name, or name-1, name-2, ... for the first that no slot has yet. */
char *make_slot_name(const char *name)
{
	size_t len = strlen(name) + 2;
	int dup = 1;
	char *new_name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!new_name)
		return nullptr;
	strscpy(new_name, name, len);
	for (;;) {
		struct kobject *dup_slot = kset_find_obj(pci_slots_kset, new_name);
		if (!dup_slot)
			break;
		kobject_put(dup_slot);
		/* Room for "-" and each further digit of the suffix. */
		if (dup == 1 || dup == 10 || dup == 100 || dup == 1000 || dup == 10000) {
			len++;
			char *grown = static_cast<char *>(krealloc(new_name, len, GFP_KERNEL));
			if (!grown) {
				kfree(new_name);
				return nullptr;
			}
			new_name = grown;
		}
		snprintf(new_name, len, "%s-%d", name, dup++);
	}
	return new_name;
}

int rename_slot(struct pci_slot *slot, const char *name)
{
	if (strcmp(pci_slot_name(slot), name) == 0)
		return 0;
	char *slot_name = make_slot_name(name);
	if (!slot_name)
		return -ENOMEM;
	int result = kobject_rename(&slot->kobj, slot_name);
	kfree(slot_name);
	return result;
}

struct pci_slot *get_slot(struct pci_bus *parent, int slot_nr)
{
	struct pci_slot *slot;
	list_for_each_entry(slot, &parent->slots, list)
		if (slot->number == slot_nr) {
			kobject_get(&slot->kobj);
			return slot;
		}
	return nullptr;
}

int pci_slot_init(void)
{
	struct kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
	pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
	if (!pci_slots_kset) {
		pr_err("PCI: Slot initialization failure\n");
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(pci_slot_init);

} // namespace

extern "C" {

void pci_dev_assign_slot(struct pci_dev *dev)
{
	MutexGuard guard(pci_slot_mutex);
	struct pci_slot *slot;
	list_for_each_entry(slot, &dev->bus->slots, list)
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = slot;
}

struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name, struct hotplug_slot *hotplug)
{
	struct pci_slot *slot;
	int err = 0;
	char *slot_name = nullptr;
	MutexGuard guard(pci_slot_mutex);
	if (!pci_slots_kset)
		return static_cast<struct pci_slot *>(ERR_PTR(-ENODEV));
	if (slot_nr != -1) {
		slot = get_slot(parent, slot_nr);
		if (slot) {
			if (hotplug) {
				/* Another hotplug driver has it already. */
				if (slot->hotplug) {
					kobject_put(&slot->kobj);
					return static_cast<struct pci_slot *>(ERR_PTR(-EBUSY));
				}
				err = rename_slot(slot, name);
				if (err) {
					kobject_put(&slot->kobj);
					return static_cast<struct pci_slot *>(ERR_PTR(err));
				}
			}
			return slot;
		}
	}
	slot = static_cast<struct pci_slot *>(kzalloc(sizeof(*slot), GFP_KERNEL));
	if (!slot)
		return static_cast<struct pci_slot *>(ERR_PTR(-ENOMEM));
	slot->bus = parent;
	slot->number = static_cast<unsigned char>(slot_nr);
	slot->kobj.kset = pci_slots_kset;
	slot_name = make_slot_name(name);
	if (!slot_name) {
		kfree(slot);
		return static_cast<struct pci_slot *>(ERR_PTR(-ENOMEM));
	}
	err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
	kfree(slot_name);
	if (err) {
		/* The object's release frees the slot once it has been initialised. */
		INIT_LIST_HEAD(&slot->list);
		kobject_put(&slot->kobj);
		return static_cast<struct pci_slot *>(ERR_PTR(err));
	}
	list_add(&slot->list, &parent->slots);
	{
		RwSemReadGuard bus_guard(pci_bus_sem);
		struct pci_dev *dev;
		list_for_each_entry(dev, &parent->devices, bus_list)
			if (static_cast<int>(PCI_SLOT(dev->devfn)) == slot_nr)
				dev->slot = slot;
	}
	dev_printk(KERN_DEBUG, &parent->dev, "dev %02x, created physical slot %s\n", slot_nr, pci_slot_name(slot));
	return slot;
}
EXPORT_SYMBOL_GPL(pci_create_slot);

void pci_destroy_slot(struct pci_slot *slot)
{
	dev_printk(KERN_DEBUG, &slot->bus->dev, "dev %02x, dec refcount to %d\n", slot->number,
		   kref_read(&slot->kobj.kref) - 1);
	MutexGuard guard(pci_slot_mutex);
	kobject_put(&slot->kobj);
}
EXPORT_SYMBOL_GPL(pci_destroy_slot);

void pci_hp_create_module_link(struct pci_slot *pci_slot)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	if (!slot || !slot->ops)
		return;
	struct module *owner = slot->ops->owner;
	/* A driver built into the kernel has no module object to link to. */
	if (!owner)
		return;
	int ret = sysfs_create_link(&pci_slot->kobj, &owner->mkobj.kobj, "module");
	if (ret)
		dev_err(&pci_slot->bus->dev, "Error creating sysfs link (%d)\n", ret);
}
EXPORT_SYMBOL_GPL(pci_hp_create_module_link);

void pci_hp_remove_module_link(struct pci_slot *pci_slot)
{
	sysfs_remove_link(&pci_slot->kobj, "module");
}
EXPORT_SYMBOL_GPL(pci_hp_remove_module_link);

} // extern "C"
