/*
 * The registry of hotplug slots: a controller driver publishes each slot
 * it controls, which appears as /sys/bus/pci/slots/<name> with a control
 * file for each operation the driver offers.
 */
#pragma once
#include <varno/list.h>
#include <varno/types.h>

struct module;
struct pci_bus;
struct pci_dev;
struct pci_slot;
struct hotplug_slot;

struct hotplug_slot_ops {
	struct module *owner;
	const char *mod_name;
	int (*enable_slot)(struct hotplug_slot *slot);
	int (*disable_slot)(struct hotplug_slot *slot);
	int (*set_attention_status)(struct hotplug_slot *slot, u8 value);
	int (*hardware_test)(struct hotplug_slot *slot, u32 value);
	int (*get_power_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_attention_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_latch_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_adapter_status)(struct hotplug_slot *slot, u8 *value);
	int (*reset_slot)(struct hotplug_slot *slot, int probe);
};

/* What the files show when the driver has no operation to ask. */
struct hotplug_slot_info {
	u8 power_status;
	u8 attention_status;
	u8 latch_status;
	u8 adapter_status;
};

struct hotplug_slot {
	struct hotplug_slot_ops *ops;
	struct hotplug_slot_info *info;
	void (*release)(struct hotplug_slot *slot);
	void *private_;
	struct list_head slot_list;
	struct pci_slot *pci_slot;
};

static inline const char *hotplug_slot_name(const struct hotplug_slot *slot);

#ifdef __cplusplus
extern "C" {
#endif
int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *pbus, int nr, const char *name,
		      struct module *owner, const char *mod_name);
int pci_hp_deregister(struct hotplug_slot *slot);
int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info);
/* Gives a hot-added bridge a secondary bus and scans behind it: 0, or -1 without a free bus number. */
int pci_hp_add_bridge(struct pci_dev *dev);
void pci_hp_create_module_link(struct pci_slot *pci_slot);
void pci_hp_remove_module_link(struct pci_slot *pci_slot);
#ifdef __cplusplus
}
#endif

#define pci_hp_register(slot, pbus, devnr, name) __pci_hp_register(slot, pbus, devnr, name, THIS_MODULE, KBUILD_MODNAME)

#include <varno/pci.h>
static inline const char *hotplug_slot_name(const struct hotplug_slot *slot)
{
	return pci_slot_name(slot->pci_slot);
}
