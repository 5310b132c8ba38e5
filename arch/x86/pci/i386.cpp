/*
 * Mapping PCI memory into user space (the sysfs resource files and
 * /proc/bus/pci): uncached, or write-combining where PAT gives that.
 */
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <asm/pat.h>
#include <asm/pgtable_types.h>
#include <asm/processor.h>

namespace {

constinit const struct vm_operations_struct pci_mmap_ops = {
	.access = generic_access_phys,
};

} // namespace

extern "C" int pci_mmap_page_range(struct pci_dev *, struct vm_area_struct *vma, enum pci_mmap_state mmap_state,
				   int write_combine)
{
	/* Ports cannot be mapped on this architecture. */
	if (mmap_state == pci_mmap_io)
		return -EINVAL;
	pgprot_t prot = vma->vm_page_prot;
	if (write_combine && !pat_enabled())
		return -EINVAL;
	if (pat_enabled() && write_combine)
		prot = pgprot_writecombine(prot);
	else if (pat_enabled() || boot_cpu_data.x86 > 3)
		prot = pgprot_noncached(prot);
	vma->vm_page_prot = prot;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot))
		return -EAGAIN;
	vma->vm_ops = &pci_mmap_ops;
	return 0;
}

/*
 * The resource survey: what firmware programmed into bridges and devices
 * stays where it is when it fits, and only what is missing or broken is
 * left to the allocator. Bridge windows first, then the BARs of enabled
 * devices, then those of disabled ones; ROMs last, at "fs" time.
 */
#include <asm/pci_x86.h>
#include <asm/e820.h>
#include <asm/io_apic.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include "../../../drivers/pci/pci.h"

namespace {

/* The firmware's addresses of BARs that could not be claimed, offered back to the allocator once. */
struct pcibios_fwaddrmap {
	struct list_head list;
	struct pci_dev *dev;
	resource_size_t fw_addr[PCI_NUM_RESOURCES];
};

LIST_HEAD(pcibios_fwaddrmappings);
DEFINE_SPINLOCK(pcibios_fwaddrmap_lock);
bool pcibios_fw_addr_done;

struct pcibios_fwaddrmap *pcibios_fwaddrmap_lookup(struct pci_dev *dev)
{
	WARN_ON_ONCE(!spin_is_locked(&pcibios_fwaddrmap_lock));
	struct pcibios_fwaddrmap *map;
	list_for_each_entry(map, &pcibios_fwaddrmappings, list)
		if (map->dev == dev)
			return map;
	return nullptr;
}

void pcibios_save_fw_addr(struct pci_dev *dev, int idx, resource_size_t fw_addr)
{
	if (pcibios_fw_addr_done)
		return;
	unsigned long flags;
	spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
	struct pcibios_fwaddrmap *map = pcibios_fwaddrmap_lookup(dev);
	if (!map) {
		spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
		map = static_cast<struct pcibios_fwaddrmap *>(kzalloc(sizeof(*map), GFP_KERNEL));
		if (!map)
			return;
		map->dev = pci_dev_get(dev);
		map->fw_addr[idx] = fw_addr;
		INIT_LIST_HEAD(&map->list);
		spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
		/*
		 * While the lock was dropped the list may have been given up (a
		 * map added now would keep its device forever) or another saver
		 * may have added this device's map (a second one would hide it).
		 */
		struct pcibios_fwaddrmap *other = pcibios_fw_addr_done ? nullptr : pcibios_fwaddrmap_lookup(dev);
		if (!pcibios_fw_addr_done && !other) {
			list_add_tail(&map->list, &pcibios_fwaddrmappings);
			map = nullptr;
		} else if (other) {
			other->fw_addr[idx] = fw_addr;
		}
		spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
		if (map) {
			pci_dev_put(map->dev);
			kfree(map);
		}
		return;
	}
	map->fw_addr[idx] = fw_addr;
	spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
}

void pcibios_fw_addr_list_del(void)
{
	LIST_HEAD(gone);
	{
		unsigned long flags;
		spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
		list_splice_init(&pcibios_fwaddrmappings, &gone);
		pcibios_fw_addr_done = true;
		spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
	}
	struct pcibios_fwaddrmap *map, *n;
	list_for_each_entry_safe(map, n, &gone, list) {
		list_del(&map->list);
		pci_dev_put(map->dev);
		kfree(map);
	}
}

/* Windows top down: one that cannot be claimed is erased, so nothing is placed inside it. */
void pcibios_allocate_bus_resources(struct pci_bus *bus)
{
	if (bus->self) {
		for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
			struct resource *r = &bus->self->resource[idx];
			if (!r->flags || r->parent)
				continue;
			if (!r->start || pci_claim_bridge_resource(bus->self, idx)) {
				r->start = r->end = 0;
				r->flags = 0;
			}
		}
	}
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		pcibios_allocate_bus_resources(child);
}

void pcibios_allocate_dev_resources(struct pci_dev *dev, int pass)
{
	u16 command;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	for (int idx = 0; idx < PCI_BRIDGE_RESOURCES; idx++) {
		if (idx == PCI_ROM_RESOURCE)
			continue;
		struct resource *r = &dev->resource[idx];
		if (r->parent || !r->start || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)) ||
		    (r->flags & IORESOURCE_UNSET))
			continue;
		int disabled = (r->flags & IORESOURCE_IO) ? !(command & PCI_COMMAND_IO) : !(command & PCI_COMMAND_MEMORY);
		if (pass != disabled)
			continue;
		dev_dbg(&dev->dev, "BAR %d: reserving %pr (d=%d, p=%d)\n", idx, r, disabled, pass);
		if (pci_claim_resource(dev, idx) < 0) {
			if (r->flags & IORESOURCE_PCI_FIXED) {
				r->flags &= ~IORESOURCE_UNSET;
				dev_info(&dev->dev, "BAR %d %pR is immovable\n", idx, r);
			} else {
				/* Keep the size; the old place is offered once more when it comes to assigning. */
				pcibios_save_fw_addr(dev, idx, r->start);
				r->end -= r->start;
				r->start = 0;
			}
		}
	}
	if (!pass) {
		struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
		if (r->flags & IORESOURCE_ROM_ENABLE) {
			/* Drivers turn a ROM on when they read it; it does not decode meanwhile. */
			r->flags &= ~IORESOURCE_ROM_ENABLE;
			dev_dbg(&dev->dev, "disabling ROM %pR\n", r);
			u32 reg;
			pci_read_config_dword(dev, dev->rom_base_reg, &reg);
			pci_write_config_dword(dev, dev->rom_base_reg, reg & ~static_cast<u32>(PCI_ROM_ADDRESS_ENABLE));
		}
	}
}

void pcibios_allocate_resources(struct pci_bus *bus, int pass)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pcibios_allocate_dev_resources(dev, pass);
		if (dev->subordinate)
			pcibios_allocate_resources(dev->subordinate, pass);
	}
}

void pcibios_allocate_rom_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
		if (r->flags && r->start && !r->parent && !(r->flags & IORESOURCE_UNSET) &&
		    pci_claim_resource(dev, PCI_ROM_RESOURCE) < 0) {
			r->end -= r->start;
			r->start = 0;
		}
		if (dev->subordinate)
			pcibios_allocate_rom_resources(dev->subordinate);
	}
}

} // namespace

extern "C" {

resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx)
{
	if (pcibios_fw_addr_done)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
	struct pcibios_fwaddrmap *map = pcibios_fwaddrmap_lookup(dev);
	resource_size_t addr = map ? map->fw_addr[idx] : 0;
	spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
	return addr;
}

/*
 * New I/O ranges keep clear of the ISA aliases (only the first 256 bytes
 * of each 1 KiB block), and new memory stays out of the first megabyte.
 */
resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
				       resource_size_t align)
{
	auto *dev = static_cast<struct pci_dev *>(data);
	resource_size_t start = res->start;
	if (res->flags & IORESOURCE_IO) {
		if (pci_probe & PCI_SKIP_ISA_ALIGN) {
			u16 ctl = 0;
			if (dev && dev->bus->self)
				pci_read_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, &ctl);
			if (!(ctl & PCI_BRIDGE_CTL_ISA))
				return start;
		}
		if (start & 0x300)
			start = (start + 0x3ff) & ~static_cast<resource_size_t>(0x3ff);
	} else if (res->flags & IORESOURCE_MEM) {
		if (start < 0x100000)
			start = 0x100000;
	}
	return start;
}

void pcibios_resource_survey_bus(struct pci_bus *bus)
{
	dev_dbg(&bus->dev, "Allocating resources\n");
	pcibios_allocate_bus_resources(bus);
	pcibios_allocate_resources(bus, 0);
	pcibios_allocate_resources(bus, 1);
	if (!(pci_probe & PCI_ASSIGN_ROMS))
		pcibios_allocate_rom_resources(bus);
}

void pcibios_resource_survey(void)
{
	struct pci_bus *bus;
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_bus_resources(bus);
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_resources(bus, 0);
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_resources(bus, 1);
	/*
	 * The firmware-map ranges held back until the buses were known, and
	 * the IO-APIC registers, enter the tree before new BARs are placed.
	 */
	e820_reserve_resources_late();
	ioapic_insert_resources();
}

} // extern "C"

/* What the survey left without an address gets one; ROMs are claimed first unless they are reassigned. */
static int pcibios_assign_resources(void)
{
	if (!(pci_probe & PCI_ASSIGN_ROMS)) {
		struct pci_bus *bus;
		list_for_each_entry(bus, &pci_root_buses, node)
			pcibios_allocate_rom_resources(bus);
	}
	pci_assign_unassigned_resources();
	pcibios_fw_addr_list_del();
	return 0;
}
fs_initcall(pcibios_assign_resources);
