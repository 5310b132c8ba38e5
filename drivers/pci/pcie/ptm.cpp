/*
 * Precision Time Measurement: switch and root ports join the time
 * hierarchy when they are added (a root-capable port with none above
 * becomes its root); endpoints join when their drivers ask.
 */
#include "../pci.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

namespace {

// Enables time measurement from the top down: pci_ptm_init handles ports as they are added,
// pci_enable_ptm handles endpoints on request. Both consult the port above through ptm_upstream,
// so that port has to be set up first. Granularity is in nanoseconds, with 0 for unknown and 255
// for more than 254.
void pci_ptm_info(struct pci_dev *dev)
{
	// "unknown" with its terminator fills all eight bytes.
	char clock_desc[8];
	switch (dev->ptm_granularity) {
	case 0:
		snprintf(clock_desc, sizeof(clock_desc), "unknown");
		break;
	case 255:
		snprintf(clock_desc, sizeof(clock_desc), ">254ns");
		break;
	default:
		snprintf(clock_desc, sizeof(clock_desc), "%udns", dev->ptm_granularity);
		break;
	}
	dev_info(&dev->dev, "PTM enabled%s, %s granularity\n", dev->ptm_root ? " (root)" : "", clock_desc);
}

struct pci_dev *ptm_upstream(struct pci_dev *dev)
{
	// A virtual function takes its place in the hierarchy from its physical function.
	struct pci_dev *fn = dev->is_virtfn ? dev->physfn : dev;
	return pci_is_root_bus(fn->bus) ? nullptr : fn->bus->self;
}

} // namespace

extern "C" {

void pci_ptm_init(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_PTM);
	if (!pos)
		return;
	/* Endpoints are enabled by their drivers, which know whether they use it. */
	if (pci_pcie_type(dev) == PCI_EXP_TYPE_ENDPOINT || pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END)
		return;

	u32 cap;
	pci_read_config_dword(dev, pos + PCI_PTM_CAP, &cap);
	u8 local_clock = static_cast<u8>((cap & PCI_PTM_GRANULARITY_MASK) >> 8);

	u32 ctrl;
	struct pci_dev *ups = ptm_upstream(dev);
	if (ups && ups->ptm_enabled) {
		ctrl = PCI_PTM_CTRL_ENABLE;
		// An unknown clock above makes the granularity unknown here too.
		if (ups->ptm_granularity == 0)
			dev->ptm_granularity = 0;
		else if (ups->ptm_granularity > local_clock)
			dev->ptm_granularity = ups->ptm_granularity;
	} else if (cap & PCI_PTM_CAP_ROOT) {
		ctrl = PCI_PTM_CTRL_ENABLE | PCI_PTM_CTRL_ROOT;
		dev->ptm_root = 1;
		dev->ptm_granularity = local_clock;
	} else {
		// With no time source above and no root ability, the port stays disabled, and endpoints
		// directly below it get -EINVAL.
		return;
	}
	// Granularity sits in bits 8 to 15, so 10 ns is written as 0x0A00.
	ctrl |= static_cast<u32>(dev->ptm_granularity) << 8;
	pci_write_config_dword(dev, pos + PCI_PTM_CTRL, ctrl);
	dev->ptm_enabled = 1;
	pci_ptm_info(dev);
}

int pci_enable_ptm(struct pci_dev *dev, u8 *granularity)
{
	if (!pci_is_pcie(dev))
		return -EINVAL;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_PTM);
	if (!pos)
		return -EINVAL;
	u32 cap;
	pci_read_config_dword(dev, pos + PCI_PTM_CAP, &cap);
	if (!(cap & PCI_PTM_CAP_REQ))
		return -EINVAL;

	if (pci_pcie_type(dev) == PCI_EXP_TYPE_ENDPOINT) {
		struct pci_dev *ups = ptm_upstream(dev);
		if (!ups || !ups->ptm_enabled)
			return -EINVAL;
		dev->ptm_granularity = ups->ptm_granularity;
	} else if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END) {
		// An endpoint integrated in the root complex has no port above to ask.
		dev->ptm_granularity = 0;
	} else {
		return -EINVAL;
	}
	u32 ctrl = PCI_PTM_CTRL_ENABLE | static_cast<u32>(dev->ptm_granularity) << 8;
	pci_write_config_dword(dev, pos + PCI_PTM_CTRL, ctrl);
	dev->ptm_enabled = 1;
	pci_ptm_info(dev);
	// The pointer is optional, and on failure its target is left untouched.
	if (granularity)
		*granularity = dev->ptm_granularity;
	return 0;
}

} // extern "C"

EXPORT_SYMBOL(pci_enable_ptm);
