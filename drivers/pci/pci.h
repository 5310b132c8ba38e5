/*
 * What the files of the PCI core share and nothing outside it needs.
 */
#pragma once
#include <varno/pci.h>
#include <varno/rwsem.h>
#include <varno/sprintf.h>
#include <varno/device.h>
#include <varno/spinlock_types_raw.h>

extern raw_spinlock_t pci_lock;

enum pci_bar_type {
	pci_bar_unknown = 0,
	pci_bar_io = 1,
	pci_bar_mem32 = 2,
	pci_bar_mem64 = 3,
};

#define IORESOURCE_PCI_FIXED 0x00000010 /* never moved */

/* Every window of a bus: the four bridge slots, then the further ones. */
#define pci_bus_for_each_resource(bus, res, i) \
	for ((i) = 0; ((res) = pci_bus_resource_n((bus), (i))) != nullptr || (i) < PCI_BUS_NUM_RESOURCES; (i)++)

extern struct rw_semaphore pci_bus_sem;
extern const struct attribute_group *pci_dev_attr_groups[];
extern const struct attribute_group *pci_bus_attr_groups[];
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

void pci_proc_attach_device(struct pci_dev *dev);
void pci_proc_detach_device(struct pci_dev *dev);
void pci_proc_detach_bus(struct pci_bus *bus);
}

ssize_t pci_config_copy(struct pci_dev *dev, char *buf, loff_t off, size_t count, loff_t size, bool write);
extern "C" int pci_create_sysfs_dev_files(struct pci_dev *pdev);
extern "C" void pci_remove_sysfs_dev_files(struct pci_dev *pdev);
