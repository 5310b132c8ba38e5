/*
 * What the files of the PCI core share and nothing outside it needs.
 */
#pragma once
#include <varno/pci.h>
#include <varno/rwsem.h>
#include <varno/sprintf.h>
#include <varno/device.h>
#include <varno/spinlock_types_raw.h>
#include <varno/spinlock_types.h>

extern raw_spinlock_t pci_lock;
/*
 * Guards each device's driver_override string: matching reads it without
 * the device lock (a driver's attach and "bind" match before locking), so
 * the store swaps the string under this lock and the match compares under it.
 */
extern spinlock_t pci_driver_override_lock;

enum pci_bar_type {
	pci_bar_unknown = 0,
	pci_bar_io = 1,
	pci_bar_mem32 = 2,
	pci_bar_mem64 = 3,
};

#define IORESOURCE_PCI_FIXED 0x00000010 /* never moved */
#define IORESOURCE_PCI_EA_BEI 0x00000020 /* a range from Enhanced Allocation */

/* Sizes of the reserves behind hotplug and CardBus bridges. */
extern unsigned long pci_hotplug_io_size, pci_hotplug_mem_size, pci_cardbus_io_size, pci_cardbus_mem_size;

/* Every window of a bus: the four bridge slots, then the further ones. */
#define pci_bus_for_each_resource(bus, res, i) \
	for ((i) = 0; ((res) = pci_bus_resource_n((bus), (i))) != nullptr || (i) < PCI_BUS_NUM_RESOURCES; (i)++)

extern struct rw_semaphore pci_bus_sem;
/* The bus of that number in the domain with a reference (pci_bus_put), or NULL. */
extern "C" struct pci_bus *pci_find_bus_get(int domain, int busnr);

/* Removes every entry of a device going away from the PME poll list. */
extern "C" void pci_pme_forget(struct pci_dev *dev);
/* How many entries the device has on the PME poll list. */
extern "C" unsigned int pci_pme_poll_entries(struct pci_dev *dev);

extern const struct attribute_group *pci_dev_attr_groups[];
extern const struct attribute_group *pci_bus_attr_groups[];
extern const struct attribute_group *pci_dev_groups[];
extern const struct attribute_group *pcibus_groups[];
extern unsigned int pci_hotplug_bus_size;

extern "C" {
int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res, unsigned int reg);
void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom);
/* The flags of a BAR from its value. */
unsigned long decode_bar(struct pci_dev *dev, u32 bar);

/* Platform hooks (arch/x86/pci). */
void pcibios_fixup_bus(struct pci_bus *bus);
int pcibios_domain_nr(void *sysdata);
bool pcibios_assign_all_busses(void);
void pcibios_release_device(struct pci_dev *dev);
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_bus_add_device(struct pci_dev *dev);
void pcibios_set_master(struct pci_dev *dev);
/* The longest latency timer a conventional PCI master gets (a chipset may lower it). */
extern unsigned int pcibios_max_latency;
/* Whether dev matches one lookup or driver-table record. */
bool pci_match_one_device(const struct pci_device_id *id, const struct pci_dev *dev);

void pci_proc_attach_device(struct pci_dev *dev);
void pci_proc_detach_device(struct pci_dev *dev);
void pci_proc_detach_bus(struct pci_bus *bus);
/* Removes a bus that has no devices left (and its number range). */
void pci_remove_bus(struct pci_bus *bus);
/* The managed record of a device: what its driver's detach undoes. */
struct pci_devres {
	unsigned int enabled : 1;
	unsigned int pinned : 1;
	unsigned int orig_intx : 1;
	unsigned int restore_intx : 1;
	u32 region_mask; /* bit n: region n was requested */
};
/* The record of a device its driver enabled with pcim_enable_device, or null. */
struct pci_devres *find_pci_dr(struct pci_dev *pdev);
/* Bridge sizing and assignment (drivers/pci/setup-bus.cpp). */
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type);
resource_size_t pci_cardbus_resource_alignment(struct resource *res);
int _pci_assign_resource(struct pci_dev *dev, int resno, resource_size_t size, resource_size_t min_align);
int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align);
bool pci_bus_clip_resource(struct pci_dev *dev, int idx);
void pci_realloc_get_opt(char *str);
/* The words of "pci=" (pci.cpp). */
int pci_setup(char *str);
}

ssize_t pci_config_copy(struct pci_dev *dev, char *buf, loff_t off, size_t count, loff_t size, bool write);
extern "C" int pci_create_sysfs_dev_files(struct pci_dev *pdev);
extern "C" int pci_create_vpd_file(struct pci_dev *dev);
extern "C" void pci_remove_vpd_file(struct pci_dev *dev);
/* Every VPD access of the device fails from now on (vpd.cpp). */
extern "C" void pci_vpd_disable(struct pci_dev *dev);
extern "C" void pci_remove_sysfs_dev_files(struct pci_dev *pdev);
/* The "label" and "index" files of an on-board device the firmware names (pci-label.cpp). */
extern "C" void pci_create_firmware_label_files(struct pci_dev *pdev);
extern "C" void pci_remove_firmware_label_files(struct pci_dev *pdev);

/* A file of a slot's directory. */
struct pci_slot_attribute {
	struct attribute attr;
	ssize_t (*show)(struct pci_slot *, char *);
	ssize_t (*store)(struct pci_slot *, const char *, size_t);
};
extern struct kset *pci_slots_kset;
/* Polls a status word until mask clears, for at most 700 ms (reset.cpp). */
extern "C" bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
/* Chipset corrections shared by several entries (quirks.cpp). */
extern "C" int msi_ht_cap_enabled(struct pci_dev *dev);
extern "C" int ht_check_msi_mapping(struct pci_dev *dev);
extern "C" void quirk_io(struct pci_dev *dev, int pos, unsigned int size, const char *name);
extern "C" void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr, const char *name);
extern "C" void piix4_io_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable);
extern "C" void piix4_mem_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable);
