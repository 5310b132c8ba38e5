/*
 * The initial domain tells the hypervisor about the machine's PCI set-up:
 * the MMCONFIG regions it reserved, so that Xen may use them too.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/pci.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <asm/pci_x86.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen: " fmt

constexpr int PHYSDEVOP_pci_mmcfg_reserved = 24;
constexpr u32 XEN_PCI_MMCFG_RESERVED = 1;

struct physdev_pci_mmcfg_reserved {
	u64 address;
	u16 segment;
	u8 start_bus;
	u8 end_bus;
	u32 flags;
};
static_assert(sizeof(struct physdev_pci_mmcfg_reserved) == 16);

extern "C" int xen_mcfg_late(void)
{
	if (!xen_initial_domain())
		return 0;
	if ((pci_probe & PCI_PROBE_MMCONF) == 0)
		return 0;
	if (list_empty(&pci_mmcfg_list))
		return 0;

	/* Report each region's reservation, best effort. */
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		struct physdev_pci_mmcfg_reserved r = {};
		r.address = cfg->address;
		r.segment = cfg->segment;
		r.start_bus = cfg->start_bus;
		r.end_bus = cfg->end_bus;
		r.flags = XEN_PCI_MMCFG_RESERVED;
		long rc = xen_physdev(PHYSDEVOP_pci_mmcfg_reserved, &r);
		switch (rc) {
		case 0:
		case -ENOSYS:
			continue;
		default:
			pr_warn("Failed to report MMCONFIG reservation state for %s to hypervisor (%ld)\n",
				cfg->name, rc);
		}
	}
	return 0;
}
/* After ACPI has reserved the regions. */
subsys_initcall_sync(xen_mcfg_late);
