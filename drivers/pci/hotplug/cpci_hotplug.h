/*
 * CompactPCI hot swap: a board controller driver registers how it sees
 * ENUM# and switches slot power, and the bus whose device numbers are
 * hot-swap slots; the core watches them and configures the boards.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct pci_bus;
struct pci_dev;
struct hotplug_slot;

struct slot {
	u8 number;
	unsigned int devfn;
	struct pci_bus *bus;
	struct pci_dev *dev;
	unsigned int extracting;
	struct hotplug_slot *hotplug_slot;
	struct list_head slot_list;
};

struct cpci_hp_controller_ops {
	int (*query_enum)(void);
	int (*enable_irq)(void);
	int (*disable_irq)(void);
	int (*check_irq)(void *dev_id);
	int (*hardware_test)(struct slot *slot, u32 value);
	u8 (*get_power)(struct slot *slot);
	int (*set_power)(struct slot *slot, int value);
};

struct cpci_hp_controller {
	unsigned int irq;
	unsigned long irq_flags;
	char *devname;
	void *dev_id;
	char *name;
	struct cpci_hp_controller_ops *ops;
};

#ifdef __cplusplus
extern "C" {
#endif
int cpci_hp_register_controller(struct cpci_hp_controller *controller);
int cpci_hp_unregister_controller(struct cpci_hp_controller *controller);
int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last);
int cpci_hp_unregister_bus(struct pci_bus *bus);
int cpci_hp_start(void);
int cpci_hp_stop(void);
int cpci_hotplug_init(int debug);
/* One pass over the slots, as the thread makes: the extractions seen, 0, or -1 when nothing explains ENUM#. */
int check_slots(void);

/* The board's hot-swap register (cpci_hotplug_pci.cpp). */
u16 cpci_get_hs_csr(struct slot *slot);
u8 cpci_get_attention_status(struct slot *slot);
int cpci_set_attention_status(struct slot *slot, int status);
int cpci_check_and_clear_ins(struct slot *slot);
int cpci_check_ext(struct slot *slot);
int cpci_clear_ext(struct slot *slot);
int cpci_led_on(struct slot *slot);
int cpci_led_off(struct slot *slot);
int cpci_configure_slot(struct slot *slot);
int cpci_unconfigure_slot(struct slot *slot);
#ifdef __cplusplus
}
#endif
