/*
 * Bridge windows and the resources behind them. Depth first, each
 * bridge window is sized to hold everything below it; then, top down,
 * resources are placed inside their parents' windows and the bridges are
 * programmed. Optional extras (hotplug reserves, VF BARs) wait on a
 * realloc list and get space only after what is required. When things do
 * not fit, the windows above the failures are released and the pass runs
 * again.
 */
#include "pci.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/ioport.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/rwsem.h>

// Turns the BARs and bridge windows of a bus tree into placed resources and programs the bridges
// to match. __pci_bus_size_bridges computes the windows, then __pci_bus_assign_resources places
// each bus's requests sorted by alignment. The two passes share lists of pci_dev_resource: one of
// optional extras, filled while sizing and emptied while assigning, and one of failures that
// drives release and retry. Sizing has to come first, because an unplaced window carries its
// alignment in its start. A separate path, pci_bus_claim_resources, keeps the addresses the
// firmware programmed.
unsigned long pci_hotplug_io_size = 256;
// 2 MiB of memory, which with the 256 bytes of I/O above is reserved behind a hotplug bridge so
// that a device added later finds room.
unsigned long pci_hotplug_mem_size = 0x200000;
// The CardBus sizes, 256 bytes of I/O and 64 MiB of memory per window, also serve as the
// alignments that pci_cardbus_resource_alignment reports.
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 0x4000000;

namespace {

// An entry of the request, extras, saved and failure lists. It belongs to its list and is freed
// when unlinked; res is only borrowed, points into dev's resource array and is the key for
// lookups. Entries made by __dev_sort_resources fill in just res and dev.
struct pci_dev_resource {
	struct list_head list;
	struct resource *res;
	struct pci_dev *dev;
	// Range of the resource at the time it was queued, kept with flags so that a failed attempt
	// can be undone.
	resource_size_t start, end;
	// Bytes wanted beyond the required size.
	resource_size_t add_size;
	// Alignment wanted once the extra is included; pbus_size_mem queues VF BARs with 0 here.
	resource_size_t min_align;
	unsigned long flags;
};

// leaf_only gives up just the windows of bridges with no bus below them; whole_subtree gives up
// the windows at every level under the bus, then its own.
enum release_type { leaf_only, whole_subtree };
// The order counts: values from user_enabled up switch the retries on. undefined means the user
// said nothing, and only then may pci_realloc_detect decide.
enum enable_type { undefined = -1, user_disabled, auto_disabled, user_enabled, auto_enabled };
enum enable_type pci_realloc_enable = undefined;

// Leaves the head empty and ready for reuse. The resources the entries point to are not touched.
void free_list(struct list_head *head)
{
	struct pci_dev_resource *dev_res, *tmp;
	list_for_each_entry_safe(dev_res, tmp, head, list) {
		list_del(&dev_res->list);
		kfree(dev_res);
	}
}

// Queues at the front, so these lists run newest first. The range and flags are copied now, which
// is why callers queue a resource before they reset it. Without memory nothing is queued and
// -ENOMEM comes back.
int add_to_list(struct list_head *head, struct pci_dev *dev, struct resource *res, resource_size_t add_size,
		resource_size_t min_align)
{
	auto *tmp = static_cast<struct pci_dev_resource *>(kzalloc(sizeof(struct pci_dev_resource), GFP_KERNEL));
	if (!tmp) {
		pr_warn("add_to_list: kmalloc() failed!\n");
		return -ENOMEM;
	}
	tmp->res = res;
	tmp->dev = dev;
	tmp->start = res->start;
	tmp->end = res->end;
	tmp->flags = res->flags;
	tmp->add_size = add_size;
	tmp->min_align = min_align;
	list_add(&tmp->list, head);
	return 0;
}

// Drops the first entry for res; finding none is not an error.
void remove_from_list(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res, *tmp;
	list_for_each_entry_safe(dev_res, tmp, head, list)
		if (dev_res->res == res) {
			list_del(&dev_res->list);
			kfree(dev_res);
			break;
		}
}

int resno_of(const struct pci_dev *dev, const struct resource *r);

struct pci_dev_resource *res_to_dev_res(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res;
	list_for_each_entry(dev_res, head, list)
		if (dev_res->res == res) {
			dev_dbg(&dev_res->dev->dev, "res[%d]=%pR res_to_dev_res add_size %llx min_align %llx\n",
				resno_of(dev_res->dev, res), res, static_cast<unsigned long long>(dev_res->add_size),
				static_cast<unsigned long long>(dev_res->min_align));
			return dev_res;
		}
	return nullptr;
}

// 0 when nothing is queued for res, so the sizing code can add the result without a test.
resource_size_t get_res_add_size(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res = res_to_dev_res(head, res);
	return dev_res ? dev_res->add_size : 0;
}

resource_size_t get_res_add_align(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res = res_to_dev_res(head, res);
	return dev_res ? dev_res->min_align : 0;
}

bool is_iov_resource(int i)
{
	return i >= PCI_IOV_RESOURCES && i < PCI_IOV_RESOURCES + PCI_SRIOV_NUM_BARS;
}

// The index comes from pointer arithmetic, so r must lie in dev's own resource array.
int resno_of(const struct pci_dev *dev, const struct resource *r)
{
	return static_cast<int>(r - &dev->resource[0]);
}

/* Largest first: big alignments leave the fewest holes. */
void __dev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
	// Drops the programming interface byte, so class 0x060400 compares as 0x0604. Host bridges and
	// unclassified devices are left as they are.
	u16 klass = static_cast<u16>(dev->class_ >> 8);
	if (klass == PCI_CLASS_NOT_DEFINED || klass == PCI_CLASS_BRIDGE_HOST)
		return;
	/* An I/O APIC the firmware switched on is in use already. */
	if (klass == PCI_CLASS_SYSTEM_PIC) {
		u16 command;
		pci_read_config_word(dev, PCI_COMMAND, &command);
		if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			return;
	}
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		// A parent means the resource is already placed, flags of 0 mean the slot is unused, and
		// fixed resources are handled by pdev_assign_fixed_resources.
		if ((r->flags & IORESOURCE_PCI_FIXED) || !r->flags || r->parent)
			continue;
		resource_size_t r_align = pci_resource_alignment(dev, r);
		if (!r_align) {
			dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
			continue;
		}
		auto *tmp = static_cast<struct pci_dev_resource *>(kzalloc(sizeof(struct pci_dev_resource), GFP_KERNEL));
		if (!tmp)
			panic("pdev_sort_resources(): kmalloc() failed!\n");
		tmp->res = r;
		tmp->dev = dev;
		// If no entry has a smaller alignment, n stays at the head and the new entry goes to the
		// end. With 1 MiB and 64 KiB queued, 256 KiB lands between them; an equal alignment goes
		// behind its peers.
		struct list_head *n = head;
		struct pci_dev_resource *dev_res;
		list_for_each_entry(dev_res, head, list) {
			if (r_align > pci_resource_alignment(dev_res->dev, dev_res->res)) {
				n = &dev_res->list;
				break;
			}
		}
		list_add_tail(&tmp->list, n);
	}
}

// Flags of 0 mark the resource as unused, so sizing and sorting skip it until restore_failed or a
// saved copy brings it back.
void reset_resource(struct resource *res)
{
	res->start = 0;
	res->end = 0;
	res->flags = 0;
}

/* Grows each resource by its queued extra where the parent still has room. */
void reassign_resources_sorted(struct list_head *realloc_head, struct list_head *head)
{
	struct pci_dev_resource *add_res, *tmp;
	list_for_each_entry_safe(add_res, tmp, realloc_head, list) {
		struct resource *res = add_res->res;
		// The required part failed and was reset, so there is nothing left to grow and the entry
		// is dropped.
		if (!res->flags)
			goto out;
		{
			bool found = false;
			struct pci_dev_resource *dev_res;
			list_for_each_entry(dev_res, head, list)
				if (dev_res->res == res) {
					found = true;
					break;
				}
			// The resource belongs to a bus that is assigned later in the walk; its entry has to
			// stay queued until then.
			if (!found)
				continue;
		}
		{
			int idx = resno_of(add_res->dev, res);
			resource_size_t add_size = add_res->add_size;
			resource_size_t align = add_res->min_align;
			// Size 0 means the whole resource is optional, as with a VF BAR or a CardBus window.
			// It is built from the entry: align 0x100 and add_size 0x100 give 0x100 to 0x1ff,
			// which is then placed.
			if (!resource_size(res)) {
				res->start = align;
				res->end = res->start + add_size - 1;
				if (pci_assign_resource(add_res->dev, idx))
					reset_resource(res);
			} else {
				// The required part has its place already, so a failure to grow it is only logged
				// and does not reach the fail list.
				res->flags |= add_res->flags & (IORES_F_STARTALIGN | IORESOURCE_SIZEALIGN);
				if (pci_reassign_resource(add_res->dev, idx, add_size, align))
					dev_dbg(&add_res->dev->dev, "failed to add %llx res[%d]=%pR\n",
						static_cast<unsigned long long>(add_size), idx, res);
			}
		}
	out:
		list_del(&add_res->list);
		kfree(add_res);
	}
}

// Zero-sized entries are passed over here; they are pure extras and wait for
// reassign_resources_sorted. A null fail_head means failures are reset without being reported.
void assign_requested_resources_sorted(struct list_head *head, struct list_head *fail_head)
{
	struct pci_dev_resource *dev_res;
	list_for_each_entry(dev_res, head, list) {
		struct resource *res = dev_res->res;
		int idx = resno_of(dev_res->dev, res);
		if (resource_size(res) && pci_assign_resource(dev_res->dev, idx)) {
			/* A ROM nobody enabled is not worth a retry. */
			if (fail_head && !(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
				add_to_list(fail_head, dev_res->dev, res, 0, 0);
			// Must follow add_to_list, which copies the range and flags that this clears.
			reset_resource(res);
		}
	}
}

// The union of the resource kinds that failed, used to decide which placed resources are worth
// giving up.
unsigned long pci_fail_res_type_mask(struct list_head *fail_head)
{
	unsigned long mask = 0;
	struct pci_dev_resource *fail_res;
	list_for_each_entry(fail_res, fail_head, list)
		mask |= fail_res->flags;
	return mask & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

// Tells whether giving up res could help the failed kinds in mask. A prefetchable resource inside
// a non-prefetchable window competes with plain memory, so a memory failure releases it as well.
// Such a resource must be placed, since its parent is read.
bool pci_need_to_release(unsigned long mask, struct resource *res)
{
	if (res->flags & IORESOURCE_IO)
		return !!(mask & IORESOURCE_IO);
	if (res->flags & IORESOURCE_PREFETCH) {
		if (mask & IORESOURCE_PREFETCH)
			return true;
		if ((mask & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH))
			return true;
		return false;
	}
	if (res->flags & IORESOURCE_MEM)
		return !!(mask & IORESOURCE_MEM);
	return false;
}

// Makes up to two attempts: every request enlarged by its extra, then, if something failed,
// required sizes first and extras where room is left. head is emptied on every path; entries of
// realloc_head for other buses stay queued.
void __assign_resources_sorted(struct list_head *head, struct list_head *realloc_head, struct list_head *fail_head)
{
	LIST_HEAD(save_head);
	LIST_HEAD(local_fail_head);
	struct pci_dev_resource *save_res, *dev_res, *tmp_res, *dev_res2;
	unsigned long fail_type;

	if (!realloc_head || list_empty(realloc_head))
		goto requested_and_reassign;

	// Without a complete copy of the original ranges the first attempt could not be undone, so a
	// failed allocation skips it.
	list_for_each_entry(dev_res, head, list)
		if (add_to_list(&save_head, dev_res->dev, dev_res->res, 0, 0)) {
			free_list(&save_head);
			goto requested_and_reassign;
		}

	/* With their extras first: if everything fits so, nothing needs a second pass. */
	list_for_each_entry_safe(dev_res, tmp_res, head, list) {
		// Grown in place: a 1 MiB request with a queued extra of 2 MiB now asks for 3 MiB.
		dev_res->res->end += get_res_add_size(realloc_head, dev_res->res);
		if (!(dev_res->res->flags & IORES_F_STARTALIGN))
			continue;
		resource_size_t add_align = get_res_add_align(realloc_head, dev_res->res);
		if (add_align > dev_res->res->start) {
			resource_size_t r_size = resource_size(dev_res->res);
			dev_res->res->start = add_align;
			dev_res->res->end = add_align + r_size - 1;
			list_for_each_entry(dev_res2, head, list) {
				if (dev_res2->res->start < add_align) {
					list_move_tail(&dev_res->list, &dev_res2->list);
					break;
				}
			}
		}
	}

	assign_requested_resources_sorted(head, &local_fail_head);

	if (list_empty(&local_fail_head)) {
		// The extras are part of the placed sizes now; entries left behind would make a later pass
		// add them again.
		list_for_each_entry(dev_res, head, list)
			remove_from_list(realloc_head, dev_res->res);
		free_list(&save_head);
		free_list(head);
		return;
	}

	// What is placed and cannot help the failed kinds is taken off the lists, so it is neither
	// released nor restored. If only I/O failed, for example, placed memory BARs keep their
	// addresses and their extras.
	fail_type = pci_fail_res_type_mask(&local_fail_head);
	list_for_each_entry_safe(dev_res, tmp_res, head, list) {
		struct resource *res = dev_res->res;
		if (res->parent && !pci_need_to_release(fail_type, res)) {
			remove_from_list(realloc_head, res);
			remove_from_list(&save_head, res);
			list_del(&dev_res->list);
			kfree(dev_res);
		}
	}
	free_list(&local_fail_head);
	// Release comes before the old ranges are written back: changing a range still linked into the
	// resource tree would upset the tree's order.
	list_for_each_entry(dev_res, head, list)
		if (dev_res->res->parent)
			release_resource(dev_res->res);
	list_for_each_entry(save_res, &save_head, list) {
		struct resource *res = save_res->res;
		res->start = save_res->start;
		res->end = save_res->end;
		res->flags = save_res->flags;
	}
	free_list(&save_head);

requested_and_reassign:
	assign_requested_resources_sorted(head, fail_head);
	if (realloc_head)
		reassign_resources_sorted(realloc_head, head);
	free_list(head);
}

// Sorts and places a single device's resources; used for a bridge's own windows before anything
// behind it is placed.
void pdev_assign_resources_sorted(struct pci_dev *dev, struct list_head *add_head, struct list_head *fail_head)
{
	LIST_HEAD(head);
	__dev_sort_resources(dev, &head);
	__assign_resources_sorted(&head, add_head, fail_head);
}

// All devices of the bus go into one list, so the alignment order holds across devices and not
// just within each.
void pbus_assign_resources_sorted(const struct pci_bus *bus, struct list_head *realloc_head,
				  struct list_head *fail_head)
{
	LIST_HEAD(head);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		__dev_sort_resources(dev, &head);
	__assign_resources_sorted(&head, realloc_head, fail_head);
}

/* Window registers of a bridge, from its resources 13..15. */
void pci_setup_bridge_io(struct pci_dev *bridge)
{
	struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
	// The I/O base and limit bytes hold address bits 15 to 12, or bits 15 to 10 when the bridge
	// supports 1 KiB windows.
	unsigned long io_mask = bridge->io_window_1k ? 0xfc : 0xf0;
	unsigned long io_upper16 = 0;
	u32 l = 0;
	if (res->flags & IORESOURCE_IO) {
		/* The registers hold bus addresses. */
		struct pci_bus_region region;
		pcibios_resource_to_bus(bridge->bus, &region, res);
		u64 start = region.start, end = region.end;
		// Base goes in the low byte and limit in the high byte: 0x2000 to 0x3fff gives 0x20 and
		// 0x3000, so 0x3020 is written. Address bits 16 and up go to the upper register.
		l = (static_cast<u32>(start >> 8) & io_mask) | ((static_cast<u32>(end) & io_mask << 8) & 0xff00);
		io_upper16 = (end & 0xffff0000) | (start >> 16);
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		l = 0x00f0; /* base above limit: nothing forwarded */
	}
	/* The upper halves are written around the lower ones so no wrong range opens meanwhile. */
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
	pci_write_config_word(bridge, PCI_IO_BASE, static_cast<u16>(l));
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, static_cast<u32>(io_upper16));
}

// Base and limit share one dword with 1 MiB granularity: 0xe0000000 to 0xe01fffff gives 0xe000 and
// 0xe0100000, written as 0xe010e000. The low 20 bits of the limit count as ones.
void pci_setup_bridge_mmio(struct pci_dev *bridge)
{
	struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
	u32 l;
	if (res->flags & IORESOURCE_MEM) {
		struct pci_bus_region region;
		pcibios_resource_to_bus(bridge->bus, &region, res);
		l = (static_cast<u32>(region.start) >> 16) & 0xfff0;
		l |= static_cast<u32>(region.end) & 0xfff00000;
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		// Base 0xfff00000 lies above limit 0x000fffff, which closes the window.
		l = 0x0000fff0;
	}
	pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(struct pci_dev *bridge)
{
	struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
	u32 l, bu = 0, lu = 0;
	/* The upper halves first cleared: a half-written 64-bit range could catch other devices' addresses. */
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
	if (res->flags & IORESOURCE_PREFETCH) {
		struct pci_bus_region region;
		pcibios_resource_to_bus(bridge->bus, &region, res);
		l = (static_cast<u32>(region.start) >> 16) & 0xfff0;
		l |= static_cast<u32>(region.end) & 0xfff00000;
		// For a 32-bit window both upper halves stay 0.
		if (res->flags & IORESOURCE_MEM_64) {
			bu = static_cast<u32>(static_cast<u64>(region.start) >> 32);
			lu = static_cast<u32>(static_cast<u64>(region.end) >> 32);
		}
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		l = 0x0000fff0;
	}
	pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
	pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, bu);
	// With the upper base in place, a window above 4 GiB has its base above its limit and stays
	// closed until this last write.
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, lu);
}

// type picks the window registers to rewrite, so one window can be changed while the others stay
// as they are. Bridge control is written each time from the value cached in the bus.
void __pci_setup_bridge(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *bridge = bus->self;
	dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
	if (type & IORESOURCE_IO)
		pci_setup_bridge_io(bridge);
	if (type & IORESOURCE_MEM)
		pci_setup_bridge_mmio(bridge);
	if (type & IORESOURCE_PREFETCH)
		pci_setup_bridge_mmio_pref(bridge);
	pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

void pcibios_setup_bridge(struct pci_bus *, unsigned long) {}

void pci_setup_bridge(struct pci_bus *bus)
{
	unsigned long type = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
	pcibios_setup_bridge(bus, type);
	__pci_setup_bridge(bus, type);
}

/* Which windows the bridge has: the memory one always, I/O and prefetchable when they read back. */
void pci_bridge_check_ranges(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	b_res[1].flags |= IORESOURCE_MEM;

	// A register reading 0 may be missing or merely cleared. A test value is written to tell them
	// apart: a missing window still reads 0. The register is then put back to 0.
	u16 io;
	pci_read_config_word(bridge, PCI_IO_BASE, &io);
	if (!io) {
		pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
		pci_read_config_word(bridge, PCI_IO_BASE, &io);
		pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
	}
	if (io)
		b_res[0].flags |= IORESOURCE_IO;

	/* A DEC 21050 has a prefetchable window that must not be used. */
	if (bridge->vendor == 0x1011 && bridge->device == 0x0001)
		return;

	u32 pmem;
	pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
	if (!pmem) {
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
		pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
	}
	if (pmem) {
		b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
		// The type bits in the low part of the register say whether the window decodes 64-bit
		// addresses.
		if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
			b_res[2].flags |= IORESOURCE_MEM_64;
			b_res[2].flags |= PCI_PREF_RANGE_TYPE_64;
		}
	}
	/* The upper base of a 64-bit window must be writable, or it is a 32-bit one. */
	if (b_res[2].flags & IORESOURCE_MEM_64) {
		u32 mem_base_hi, tmp;
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
		if (!tmp)
			b_res[2].flags &= ~IORESOURCE_MEM_64;
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
	}
}

// Finds an unplaced window of the bus. type_mask says which flags must match: with memory and
// prefetch in the mask and only memory in type, a prefetchable window is rejected. The two root
// resources are skipped since they are whole address spaces, not windows to size.
struct resource *find_free_bus_resource(struct pci_bus *bus, unsigned long type_mask, unsigned long type)
{
	int i;
	struct resource *r;
	pci_bus_for_each_resource(bus, r, i) {
		if (r == &ioport_resource || r == &iomem_resource)
			continue;
		if (r && (r->flags & type_mask) == type && !r->parent)
			return r;
	}
	return nullptr;
}

// size holds the small requests and size1 the large ones plus any extra; min_size is applied to
// the small part only. With size 0x100, size1 0x1000 and align 0x1000 the sum 0x1100 becomes
// 0x2000. The old size is a floor for the result.
resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
				 resource_size_t old_size, resource_size_t align)
{
	if (size < min_size)
		size = min_size;
	// A cleared resource, with start and end 0, has a resource_size of 1; it counts as no old
	// size.
	if (old_size == 1)
		old_size = 0;
	size = ALIGN(size + size1, align);
	if (size < old_size)
		size = old_size;
	return size;
}

// Unlike the I/O version, the old size replaces a smaller size before the extra is added, so the
// extra comes on top of it. A size of 3 MiB with an extra of 2 MiB and 4 MiB alignment gives 8
// MiB.
resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
				  resource_size_t old_size, resource_size_t align)
{
	if (size < min_size)
		size = min_size;
	if (old_size == 1)
		old_size = 0;
	if (size < old_size)
		size = old_size;
	return ALIGN(size + size1, align);
}

// The larger of what the bridge registers can express and what the platform asks for. Memory
// windows move in 1 MiB steps, I/O windows in 4 KiB steps, or 1 KiB where the bridge allows it.
resource_size_t window_alignment(struct pci_bus *bus, unsigned long type)
{
	resource_size_t align = 1, arch_align;
	if (type & IORESOURCE_MEM)
		align = 1024 * 1024;
	else if (type & IORESOURCE_IO)
		align = bus->self && bus->self->io_window_1k ? 1024 : 4 * 1024;
	arch_align = pcibios_window_alignment(bus, type);
	return align > arch_align ? align : arch_align;
}

// Sizes the bus's I/O window from the unplaced I/O requests on it, which include the already sized
// windows of bridges one level down. A bus whose window is placed already is left alone.
void pbus_size_io(struct pci_bus *bus, resource_size_t min_size, resource_size_t add_size,
		  struct list_head *realloc_head)
{
	struct resource *b_res = find_free_bus_resource(bus, IORESOURCE_IO, IORESOURCE_IO);
	if (!b_res)
		return;
	resource_size_t min_align = window_alignment(bus, IORESOURCE_IO);
	resource_size_t size = 0, size0 = 0, size1 = 0, children_add_size = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->parent || !(r->flags & IORESOURCE_IO))
				continue;
			resource_size_t r_size = resource_size(r);
			if (r_size < 0x400)
				size += r_size; /* may share a 1 KiB block with others */
			else
				size1 += r_size;
			resource_size_t align = pci_resource_alignment(dev, r);
			// The window has to be aligned at least as strictly as its strictest member.
			if (align > min_align)
				min_align = align;
			if (realloc_head)
				children_add_size += get_res_add_size(realloc_head, r);
		}
	}
	// size0 is the required size. Up to here size1 holds the sum of the large requests; below it
	// is reused for the size with extras.
	size0 = calculate_iosize(size, min_size, size1, resource_size(b_res), min_align);
	// The bridge's own reserve and the extras of its children may overlap, so the larger of the
	// two is taken and not their sum.
	if (children_add_size > add_size)
		add_size = children_add_size;
	size1 = (!realloc_head || !add_size) ? size0
					     : calculate_iosize(size, min_size, add_size + size1, resource_size(b_res),
								min_align);
	// Nothing behind the bridge needs I/O: with flags 0 the window is not placed, and programming
	// the bridge closes it.
	if (!size0 && !size1) {
		if (b_res->start || b_res->end)
			dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res,
				 &bus->busn_res);
		b_res->flags = 0;
		return;
	}
	// Until placement, start carries the alignment: min_align 0x1000 and size0 0x2000 give 0x1000
	// to 0x2fff. IORES_F_STARTALIGN marks this.
	b_res->start = min_align;
	b_res->end = b_res->start + size0 - 1;
	b_res->flags |= IORES_F_STARTALIGN;
	// Only the difference is queued, since size0 is already in the resource itself.
	if (size1 > size0 && realloc_head) {
		add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
		dev_dbg(&bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
			static_cast<unsigned long long>(size1 - size0));
	}
}

// Finds a window alignment smaller than the largest BAR's where smaller BARs can fill the gap. For
// one BAR of 1 MiB and one of 8 MiB it goes from 1 to 2 to 4 MiB: a window at 4 MiB holds the
// small BAR first and the large one at 8 MiB.
resource_size_t calculate_mem_align(const resource_size_t *aligns, int max_order)
{
	resource_size_t align = 0, min_align = 0, align1;
	for (int order = 0; order <= max_order; order++) {
		align1 = 1;
		align1 <<= (order + 20);
		if (!align)
			min_align = align1;
		else if (ALIGN(align + min_align, min_align) < align1)
			min_align = align1 >> 1;
		align += aligns[order];
	}
	return min_align;
}

// Sizes one memory window. A request counts if its flags under mask equal type, type2 or type3.
// Returns -ENOSPC if the bus has no unplaced window of that type, so that the caller can send the
// requests elsewhere; an unused window that gets disabled still returns 0.
int pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2,
		  unsigned long type3, resource_size_t min_size, resource_size_t add_size,
		  struct list_head *realloc_head)
{
	struct resource *b_res = find_free_bus_resource(bus, mask | IORESOURCE_PREFETCH, type);
	if (!b_res)
		return -ENOSPC;
	// Bytes per alignment, one slot for each power of two from 1 MiB (index 0) to 128 GiB (index
	// 17).
	resource_size_t aligns[18] = {};
	resource_size_t size = 0, size0, size1, min_align, add_align = 0, children_add_size = 0;
	int max_order = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->parent || (r->flags & IORESOURCE_PCI_FIXED) ||
			    ((r->flags & mask) != type && (r->flags & mask) != type2 && (r->flags & mask) != type3))
				continue;
			resource_size_t r_size = resource_size(r);
			/* VF BARs are extras: VFs appear only when a driver asks. */
			if (realloc_head && is_iov_resource(i)) {
				add_align = pci_resource_alignment(dev, r) > add_align ? pci_resource_alignment(dev, r)
										     : add_align;
				// An end just below start makes the size 0, so the required pass sees nothing;
				// reassign_resources_sorted rebuilds the BAR from the queued r_size.
				r->end = r->start - 1;
				add_to_list(realloc_head, dev, r, r_size, 0);
				children_add_size += r_size;
				continue;
			}
			resource_size_t align = pci_resource_alignment(dev, r);
			// The lowest set bit gives the power of two: 8 MiB is bit 23, so order 3. Anything
			// below 1 MiB is counted as order 0.
			int order = align ? __builtin_ctzll(align) - 20 : 0;
			if (order < 0)
				order = 0;
			if (order >= static_cast<int>(ARRAY_SIZE(aligns))) {
				dev_warn(&dev->dev, "disabling BAR %d: %pR (bad alignment %#llx)\n", i, r,
					 static_cast<unsigned long long>(align));
				r->flags = 0;
				continue;
			}
			size += r_size;
			/* Exclude ranges with size > align from calculation of the alignment. */
			if (r_size == align)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;
			if (realloc_head) {
				// Extras queued while the buses below were sized are passed up, so this window can
				// reserve room for them too.
				children_add_size += get_res_add_size(realloc_head, r);
				resource_size_t a = get_res_add_align(realloc_head, r);
				if (a > add_align)
					add_align = a;
			}
		}
	}
	min_align = calculate_mem_align(aligns, max_order);
	resource_size_t walign = window_alignment(bus, b_res->flags);
	if (walign > min_align)
		min_align = walign;
	size0 = calculate_memsize(size, min_size, 0, resource_size(b_res), min_align);
	// The window with extras must still satisfy the required part, so its alignment is not allowed
	// below min_align.
	if (min_align > add_align)
		add_align = min_align;
	if (children_add_size > add_size)
		add_size = children_add_size;
	size1 = (!realloc_head || !add_size) ? size0
					     : calculate_memsize(size, min_size, add_size, resource_size(b_res),
								 add_align);
	if (!size0 && !size1) {
		if (b_res->start || b_res->end)
			dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res,
				 &bus->busn_res);
		b_res->flags = 0;
		return 0;
	}
	b_res->start = min_align;
	b_res->end = size0 + min_align - 1;
	b_res->flags |= IORES_F_STARTALIGN;
	if (size1 > size0 && realloc_head) {
		// add_align is queued along with the size, because the extras may need a stricter
		// alignment than the start set above.
		add_to_list(realloc_head, bus->self, b_res, size1 - size0, add_align);
		dev_dbg(&bus->self->dev, "bridge window %pR to %pR add_size %llx add_align %llx\n", b_res,
			&bus->busn_res, static_cast<unsigned long long>(size1 - size0),
			static_cast<unsigned long long>(add_align));
	}
	return 0;
}

/*
 * The default windows of a CardBus bridge not yet placed: two I/O windows,
 * a prefetchable memory window where the bridge can make memory 0
 * prefetchable, and a memory window, twice as large when it is the only one.
 * With a realloc list they are requested as optional extras.
 */
void pci_bus_size_cardbus(struct pci_bus *bus, struct list_head *realloc_head)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	// Twice the default, cut back to one share below if memory 0 becomes a prefetchable window.
	resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;
	u16 ctrl;

	for (int i = 0; i < 2; i++) {
		if (b_res[i].parent)
			continue;
		b_res[i].start = pci_cardbus_io_size;
		b_res[i].end = b_res[i].start + pci_cardbus_io_size - 1;
		b_res[i].flags |= IORESOURCE_IO | IORES_F_STARTALIGN;
		if (realloc_head) {
			// Brings the size to 0 and queues all of it, so the window exists only if room is left
			// after the required requests.
			b_res[i].end -= pci_cardbus_io_size;
			add_to_list(realloc_head, bridge, &b_res[i], pci_cardbus_io_size, pci_cardbus_io_size);
		}
	}

	/* Memory 1 must not be prefetchable; memory 0 is made so where the bridge allows. */
	pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	// Each change is read back, because a bridge may not implement the bit; the test for memory 0
	// below goes by what the bridge actually holds.
	if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
		ctrl &= static_cast<u16>(~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1);
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}
	if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}
	if (!b_res[2].parent && (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		b_res[2].start = pci_cardbus_mem_size;
		b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
		b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORES_F_STARTALIGN;
		if (realloc_head) {
			b_res[2].end -= pci_cardbus_mem_size;
			add_to_list(realloc_head, bridge, &b_res[2], pci_cardbus_mem_size, pci_cardbus_mem_size);
		}
		b_res_3_size = pci_cardbus_mem_size;
	}
	if (!b_res[3].parent) {
		b_res[3].start = pci_cardbus_mem_size;
		b_res[3].end = b_res[3].start + b_res_3_size - 1;
		b_res[3].flags |= IORESOURCE_MEM | IORES_F_STARTALIGN;
		if (realloc_head) {
			b_res[3].end -= b_res_3_size;
			add_to_list(realloc_head, bridge, &b_res[3], b_res_3_size, pci_cardbus_mem_size);
		}
	}
}

/* Writes a CardBus bridge's windows: full 32-bit bases and limits. */
void pci_setup_cardbus(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	// One row per window, in the order of the bridge's resources from PCI_BRIDGE_RESOURCES on.
	static constexpr struct {
		int base, limit;
		unsigned long type;
	} regs[4] = {
		{PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0, IORESOURCE_IO},
		{PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1, IORESOURCE_IO},
		{PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0, IORESOURCE_MEM},
		{PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1, IORESOURCE_MEM},
	};
	dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
	for (int i = 0; i < 4; i++) {
		struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
		// A window without the expected type is not in use, and its registers are left as they
		// are.
		if (!(res->flags & regs[i].type))
			continue;
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
		struct pci_bus_region region;
		pcibios_resource_to_bus(bridge->bus, &region, res);
		pci_write_config_dword(bridge, regs[i].base, static_cast<u32>(region.start));
		pci_write_config_dword(bridge, regs[i].limit, static_cast<u32>(region.end));
	}
}

// Recurses before sizing its own bus, because the windows of child bridges are requests on this
// one. With a null realloc_head extras become part of the required sizes; otherwise they are
// queued.
void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head)
{
	struct pci_dev *dev;
	resource_size_t additional_mem_size = 0, additional_io_size = 0;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
			pci_bus_size_cardbus(b, realloc_head);
		else
			__pci_bus_size_bridges(b, realloc_head);
	}

	// A root bus has no bridge above it, hence no window to size.
	if (pci_is_root_bus(bus))
		return;
	if ((bus->self->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
		return;
	if ((bus->self->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
		pci_bridge_check_ranges(bus);
		if (bus->self->is_hotplug_bridge) {
			additional_io_size = pci_hotplug_io_size;
			additional_mem_size = pci_hotplug_mem_size;
		}
	}

	// Without a realloc list the reserve is passed as the minimum size, which makes it required;
	// with one the minimum is 0 and the reserve is queued.
	pbus_size_io(bus, realloc_head ? 0 : additional_io_size, additional_io_size, realloc_head);

	unsigned long mask = IORESOURCE_MEM, prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
	unsigned long type2 = 0, type3 = 0;
	struct resource *b_res = &bus->self->resource[PCI_BRIDGE_RESOURCES];
	// With a 64-bit prefetchable window, only requests that are both 64-bit and prefetchable may
	// go there, as that window can end up above 4 GiB where a 32-bit BAR cannot be placed.
	if (b_res[2].flags & IORESOURCE_MEM_64) {
		prefmask |= IORESOURCE_MEM_64;
		int ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask,
					realloc_head ? 0 : additional_mem_size, additional_mem_size, realloc_head);
		if (ret == 0) {
			/* Whatever is not 64-bit prefetchable goes to the non-prefetchable window. */
			mask = prefmask;
			type2 = prefmask & ~IORESOURCE_MEM_64;
			type3 = prefmask & ~IORESOURCE_PREFETCH;
		}
	}
	// No 64-bit window was sized. With the 64-bit flag out of the mask, a 32-bit prefetchable
	// window takes all prefetchable requests, 64-bit ones included.
	if (!type2) {
		prefmask &= ~IORESOURCE_MEM_64;
		int ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask,
					realloc_head ? 0 : additional_mem_size, additional_mem_size, realloc_head);
		if (ret == 0) {
			mask = prefmask;
		} else {
			/* No prefetchable window: the non-prefetchable one carries its reserve too. */
			additional_mem_size += additional_mem_size;
		}
		type2 = type3 = IORESOURCE_MEM;
	}
	// Here mask decides what is left over: if no prefetchable window was sized it is
	// IORESOURCE_MEM alone, so prefetchable requests match as well.
	pbus_size_mem(bus, mask, IORESOURCE_MEM, type2, type3, realloc_head ? 0 : additional_mem_size,
		      additional_mem_size, realloc_head);
}

// A fixed resource cannot move, so this looks for a window that already contains it, from the
// device's own bus upwards. I/O, memory and prefetch flags must all agree. If no window accepts
// it, the resource stays without a parent.
void pdev_assign_fixed_resources(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if (r->parent || !(r->flags & IORESOURCE_PCI_FIXED) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
			continue;
		for (struct pci_bus *b = dev->bus; b; b = b->parent) {
			struct resource *parent_r;
			int j;
			bool placed = false;
			pci_bus_for_each_resource(b, parent_r, j) {
				if (!parent_r)
					continue;
				if (((parent_r->flags ^ r->flags) & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH)) ==
					    0 &&
				    r->start >= parent_r->start && r->end <= parent_r->end && !request_resource(parent_r, r)) {
					placed = true;
					break;
				}
			}
			if (placed)
				break;
		}
	}
}

// Places the requests of this bus first, which gives the bridges on it their windows, then
// recurses. A bridge's registers are written after its subtree is done, when the windows have
// their final ranges.
void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
				struct list_head *fail_head)
{
	pbus_assign_resources_sorted(bus, realloc_head, fail_head);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pdev_assign_fixed_resources(dev);
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		__pci_bus_assign_resources(b, realloc_head, fail_head);
		switch (dev->class_ >> 8) {
		case PCI_CLASS_BRIDGE_PCI:
			// A bridge that is already enabled may be forwarding traffic, so its windows are not
			// rewritten under it.
			if (!pci_is_enabled(dev))
				pci_setup_bridge(b);
			break;
		case PCI_CLASS_BRIDGE_CARDBUS:
			pci_setup_cardbus(b);
			break;
		default:
			dev_info(&dev->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
			break;
		}
	}
}

// Gives up the one window of the bus that a failed request of this type would have used, so that
// the next round can size it larger. Does nothing if that window is not placed.
void pci_bridge_release_resources(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *dev = bus->self;
	struct resource *b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
	unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
	int idx = 1;
	// A prefetchable failure maps to the prefetchable window only if that window could have held
	// it; otherwise idx stays 1, the non-prefetchable window. A 32-bit prefetchable request behind
	// a 64-bit window is such a case.
	if (type & IORESOURCE_IO)
		idx = 0;
	else if (!(type & IORESOURCE_PREFETCH))
		idx = 1;
	else if ((type & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_MEM_64))
		idx = 2;
	else if (!(b_res[2].flags & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_PREFETCH))
		idx = 2;
	struct resource *r = &b_res[idx];
	if (!r->parent)
		return;
	/* The children go with it: they were placed inside. */
	release_child_resources(r);
	if (!release_resource(r)) {
		unsigned long old_flags = r->flags;
		dev_dbg(&dev->dev, "resource %d %pR released\n", PCI_BRIDGE_RESOURCES + idx, r);
		// The size is kept with start at 0: the next sizing reads it as the old size and does not
		// go below it.
		r->end = resource_size(r) - 1;
		r->start = 0;
		// Cleared for the call below, which then closes the window in the bridge; the type flags
		// come back afterwards so that sizing finds the window again.
		r->flags = 0;
		// A prefetchable window carries the memory flag too, so only the prefetch flag is passed
		// on; otherwise the non-prefetchable window would be rewritten as well.
		__pci_setup_bridge(bus, (old_flags & IORESOURCE_PREFETCH) ? IORESOURCE_PREFETCH : (old_flags & type_mask));
		r->flags = old_flags & (type_mask | IORESOURCE_MEM_64);
	}
}

// Releases from the bottom up. A child bus of any kind, CardBus included, means the bridge is not
// a leaf, though the recursion enters PCI bridges only.
void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type, enum release_type rel_type)
{
	bool is_leaf_bridge = true;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		is_leaf_bridge = false;
		if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
			continue;
		if (rel_type == whole_subtree)
			pci_bus_release_bridge_resources(b, type, whole_subtree);
	}
	if (pci_is_root_bus(bus))
		return;
	if ((bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
		return;
	if (rel_type == whole_subtree || is_leaf_bridge)
		pci_bridge_release_resources(bus, type);
}

void pci_bus_dump_res(struct pci_bus *bus)
{
	struct resource *res;
	int i;
	pci_bus_for_each_resource(bus, res, i) {
		if (!res || !res->end || !res->flags)
			continue;
		dev_dbg(&bus->dev, "resource %d %pR\n", i, res);
	}
}

void pci_bus_dump_resources(struct pci_bus *bus)
{
	pci_bus_dump_res(bus);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->subordinate)
			pci_bus_dump_resources(dev->subordinate);
}

// Levels of buses below this one: 0 for a bus without children, 2 for a bus with a bridge behind a
// bridge.
int pci_bus_get_depth(struct pci_bus *bus)
{
	int depth = 0;
	struct pci_bus *child_bus;
	list_for_each_entry(child_bus, &bus->children, node) {
		int ret = pci_bus_get_depth(child_bus);
		if (ret + 1 > depth)
			depth = ret + 1;
	}
	return depth;
}

// An explicit setting wins. Otherwise a VF BAR with flags but start 0, one left without an
// address, turns the retries on. The callback returns 1 to end the walk at the first such BAR.
enum enable_type pci_realloc_detect(struct pci_bus *bus, enum enable_type enable_local)
{
	if (enable_local != undefined)
		return enable_local;
	bool unassigned = false;
	pci_walk_bus(
		bus,
		[](struct pci_dev *dev, void *data) -> int {
			for (int i = PCI_IOV_RESOURCES; i < PCI_IOV_RESOURCES + PCI_SRIOV_NUM_BARS; i++) {
				struct resource *r = &dev->resource[i];
				/* Bus and processor addresses are the same on this platform. */
				if (r->flags && r->start == 0) {
					*static_cast<bool *>(data) = true;
					return 1;
				}
			}
			return 0;
		},
		&unassigned);
	return unassigned ? auto_enabled : enable_local;
}

/* Restores what failed, so that the next try sizes it again; bridges' windows are resized anyway. */
void restore_failed(struct list_head *fail_head)
{
	struct pci_dev_resource *fail_res;
	list_for_each_entry(fail_res, fail_head, list) {
		struct resource *res = fail_res->res;
		// These values were copied before reset_resource cleared the resource, so the request is
		// back at the size that failed.
		res->start = fail_res->start;
		res->end = fail_res->end;
		res->flags = fail_res->flags;
		if (fail_res->dev->subordinate)
			res->flags = 0;
	}
}

/*
 * Functions a rescan or a hot-add finds may hold addresses already (the
 * firmware's, or their own from before a removal). The root windows of
 * this platform are the whole address spaces, so a fresh placement could
 * land anywhere free, legacy ranges included: what sits at a usable
 * address is kept there, and only the rest is placed.
 */
void claim_placed_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			// Start 0 or IORESOURCE_UNSET means there is no usable address; such BARs are left for
			// placement.
			if (r->flags && !r->parent && !(r->flags & IORESOURCE_UNSET) && r->start)
				pci_claim_resource(dev, i);
		}
		if (!dev->subordinate)
			continue;
		// The windows are claimed before the recursion, because what lies behind the bridge has to
		// be claimed inside them. One that cannot be claimed loses its flags, and
		// pci_bridge_check_ranges finds its type again.
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->flags && !r->parent && r->start && pci_claim_resource(dev, i))
				r->flags = 0;
		}
		claim_placed_resources(dev->subordinate);
	}
}

} // namespace

extern "C" {

// An alignment of 1 adds no constraint, so window_alignment falls back to the bridge's own
// granularity.
resource_size_t pcibios_window_alignment(struct pci_bus *, unsigned long)
{
	return 1;
}

resource_size_t pci_cardbus_resource_alignment(struct resource *res)
{
	if (res->flags & IORESOURCE_IO)
		return pci_cardbus_io_size;
	if (res->flags & IORESOURCE_MEM)
		return pci_cardbus_mem_size;
	return 0;
}

// Three sources: VF BARs ask the SR-IOV code, the resources of a CardBus bridge use the fixed
// defaults, and everything else follows from the resource's own size or start flags.
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res)
{
	int resno = resno_of(dev, res);
	if (resno >= 0 && is_iov_resource(resno))
		return pci_sriov_resource_alignment(dev, resno);
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
		return pci_cardbus_resource_alignment(res);
	return resource_alignment(res);
}

// Compares prefixes only, and any other string leaves the setting unchanged.
void pci_realloc_get_opt(char *str)
{
	if (!strncmp(str, "off", 3))
		pci_realloc_enable = user_disabled;
	else if (!strncmp(str, "on", 2))
		pci_realloc_enable = user_enabled;
}

// With no realloc list, hotplug reserves and VF BARs are sized as required.
void pci_bus_size_bridges(struct pci_bus *bus)
{
	__pci_bus_size_bridges(bus, nullptr);
}

void pci_bus_assign_resources(const struct pci_bus *bus)
{
	__pci_bus_assign_resources(bus, nullptr, nullptr);
}

// Returns 0 when the window is claimed, but also for an index that is not a bridge window and for
// a bridge of another class whose claim failed.
int pci_claim_bridge_resource(struct pci_dev *bridge, int i)
{
	if (i < PCI_BRIDGE_RESOURCES || i > PCI_BRIDGE_RESOURCES + PCI_BRIDGE_RESOURCE_NUM - 1)
		return 0;
	if (pci_claim_resource(bridge, i) == 0)
		return 0;
	if ((bridge->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
		return 0;
	// The window did not fit as programmed. If clipping it to the parent changes nothing there is
	// no point in a second claim; if it does, the registers are rewritten first so that bridge and
	// resource agree.
	if (!pci_bus_clip_resource(bridge, i))
		return -EINVAL;
	switch (i - PCI_BRIDGE_RESOURCES) {
	case 0:
		pci_setup_bridge_io(bridge);
		break;
	case 1:
		pci_setup_bridge_mmio(bridge);
		break;
	case 2:
		pci_setup_bridge_mmio_pref(bridge);
		break;
	default:
		return -EINVAL;
	}
	return pci_claim_resource(bridge, i) ? -EINVAL : 0;
}

/* The windows the firmware programmed, top down, so that what lies inside them finds them. */
static void pci_bus_allocate_resources(struct pci_bus *bus)
{
	if (bus->self) {
		pci_read_bridge_bases(bus);
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &bus->self->resource[i];
			if (!r->flags || r->parent)
				continue;
			pci_claim_bridge_resource(bus->self, i);
		}
	}
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		pci_bus_allocate_resources(child);
}

/* Then every device's BARs below the bus. */
static void pci_bus_allocate_dev_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (!r->flags || r->parent)
				continue;
			pci_claim_resource(dev, i);
		}
		if (dev->subordinate)
			pci_bus_allocate_dev_resources(dev->subordinate);
	}
}

// Windows of the whole tree are claimed before any BAR, since a BAR is claimed inside the window
// above it.
void pci_bus_claim_resources(struct pci_bus *b)
{
	pci_bus_allocate_resources(b);
	pci_bus_allocate_dev_resources(b);
}

// Repeats sizing and assigning until nothing fails or the tries run out, releasing windows between
// rounds. Whatever is still unplaced after the last try stays so, with a hint in the log where the
// user could change the setting.
void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus)
{
	LIST_HEAD(realloc_head);
	LIST_HEAD(fail_head);
	struct list_head *add_list = nullptr;
	int tried_times = 0;
	enum release_type rel_type = leaf_only;
	unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
	int pci_try_num = 1;
	enum enable_type enable_local = pci_realloc_detect(bus, pci_realloc_enable);

	// One try per level plus one, so a failure can push growth up to the root: a depth of 2 gives
	// 3 tries. With retries off there is a single try, and its extras are optional from the start.
	if (enable_local >= user_enabled) {
		int max_depth = pci_bus_get_depth(bus);
		pci_try_num = max_depth + 1;
		dev_dbg(&bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
	}

	for (;;) {
		/* Optional extras are required until the last try, so that the windows above can grow. */
		if (tried_times + 1 == pci_try_num)
			add_list = &realloc_head;
		__pci_bus_size_bridges(bus, add_list);
		__pci_bus_assign_resources(bus, add_list, &fail_head);
		// Every extra has to be placed or dropped by now; a leftover entry would belong to a
		// resource the walk did not reach.
		if (add_list)
			BUG_ON(!list_empty(add_list));
		tried_times++;

		if (list_empty(&fail_head))
			break;
		if (tried_times >= pci_try_num) {
			if (enable_local == undefined)
				dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
			else if (enable_local == auto_enabled)
				dev_info(&bus->dev, "Automatically enabled pci realloc, if you have problem, try booting with "
						    "pci=realloc=off\n");
			free_list(&fail_head);
			break;
		}
		dev_dbg(&bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);
		// The second try gives up leaf windows only; from the third on, whole subtrees are
		// released.
		if ((tried_times + 1) > 2)
			rel_type = whole_subtree;
		struct pci_dev_resource *fail_res;
		// Works on the copied flags in the list, as the failed resources themselves were reset.
		// The window given up is the one above the failed device's bus.
		list_for_each_entry(fail_res, &fail_head, list)
			pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, rel_type);
		restore_failed(&fail_head);
		free_list(&fail_head);
	}
	pci_bus_dump_resources(bus);
}

void pci_assign_unassigned_resources(void)
{
	struct pci_bus *root_bus;
	list_for_each_entry(root_bus, &pci_root_buses, node)
		pci_assign_unassigned_root_bus_resources(root_bus);
}

// Places the windows of one bridge and everything behind it. Unlike the root bus version, extras
// are optional from the first try, there are at most two tries, and the release covers the whole
// subtree.
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge)
{
	struct pci_bus *parent = bridge->subordinate;
	LIST_HEAD(add_list);
	LIST_HEAD(fail_head);
	int tried_times = 0;
	/* With the 64-bit bit, a 64-bit prefetchable failure releases the bridge's 64-bit prefetchable window. */
	unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

	for (;;) {
		__pci_bus_size_bridges(parent, &add_list);
		// The bridge's own windows need addresses before anything can be placed inside them.
		pdev_assign_resources_sorted(bridge, &add_list, &fail_head);
		/* The extras of what lies below (bridges, VF BARs) are placed with it. */
		__pci_bus_assign_resources(parent, &add_list, &fail_head);
		BUG_ON(!list_empty(&add_list));
		switch (bridge->class_ >> 8) {
		case PCI_CLASS_BRIDGE_PCI:
			pci_setup_bridge(parent);
			break;
		case PCI_CLASS_BRIDGE_CARDBUS:
			pci_setup_cardbus(parent);
			break;
		default:
			dev_info(&bridge->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(parent),
				 parent->number);
			break;
		}
		tried_times++;
		if (list_empty(&fail_head))
			break;
		if (tried_times >= 2) {
			free_list(&fail_head);
			break;
		}
		pr_debug("PCI: No. %d try to assign unassigned res\n", tried_times + 1);
		struct pci_dev_resource *fail_res;
		list_for_each_entry(fail_res, &fail_head, list)
			pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, whole_subtree);
		restore_failed(&fail_head);
		free_list(&fail_head);
	}
	// The windows may have changed since the bridge was last enabled, so it is enabled again to
	// match; a failure is only logged. Bus mastering lets requests from the devices behind it pass
	// upstream.
	int retval = pci_reenable_device(bridge);
	if (retval)
		dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", retval);
	pci_set_master(bridge);
}

// Fills in what is new on a bus that is already running. The bus's own window is not resized, only
// those of the bridges on it, so everything new has to fit in the room there is.
void pci_assign_unassigned_bus_resources(struct pci_bus *bus)
{
	LIST_HEAD(add_list);
	claim_placed_resources(bus);
	{
		// The read lock covers the sizing walk alone and is dropped at the end of this block,
		// before assignment starts.
		RwSemReadGuard guard(pci_bus_sem);
		struct pci_dev *dev;
		list_for_each_entry(dev, &bus->devices, bus_list)
			if (dev->subordinate && pci_is_bridge(dev))
				__pci_bus_size_bridges(dev->subordinate, &add_list);
	}
	// No fail list, so there is no retry: what does not fit is reset and stays without an address.
	__pci_bus_assign_resources(bus, &add_list, nullptr);
	BUG_ON(!list_empty(&add_list));
}

} // extern "C"

EXPORT_SYMBOL(pci_bus_size_bridges);
EXPORT_SYMBOL(pci_bus_assign_resources);
EXPORT_SYMBOL(pci_bus_claim_resources);
EXPORT_SYMBOL(pci_assign_unassigned_bridge_resources);
EXPORT_SYMBOL(pci_assign_unassigned_bus_resources);
