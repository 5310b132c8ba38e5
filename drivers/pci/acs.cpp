/*
 * Access control services and DMA aliases: which devices can be kept from
 * talking to each other behind an IOMMU's back, and which requester ids a
 * device's DMA may reach the IOMMU under.
 */
#include <varno/pci.h>
#include <varno/bitops.h>
#include <varno/export.h>
#include <varno/slab.h>

#define PCI_EXP_TYPE_ENDPOINT 0x0
#define PCI_EXP_TYPE_LEG_END 0x1
#define PCI_EXP_TYPE_PCI_BRIDGE 0x7
#define PCI_EXP_TYPE_RC_END 0x9

extern "C" {

bool pci_acs_enable;

void pci_request_acs(void)
{
	pci_acs_enable = true;
}

} // extern "C"

namespace {

bool pci_acs_flags_enabled(struct pci_dev *pdev, u16 acs_flags)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
	if (!pos)
		return false;

	u16 cap, ctrl;
	pci_read_config_word(pdev, pos + PCI_ACS_CAP, &cap);
	/* Controls the device does not implement cannot be wanted of it, except egress control. */
	acs_flags &= (cap | PCI_ACS_EC);
	pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
	return (ctrl & acs_flags) == acs_flags;
}

struct pci_dev *pci_upstream_bridge(struct pci_dev *dev)
{
	return dev->bus->self;
}

} // namespace

extern "C" {

/* Turns on the isolating controls a device offers, when an IOMMU asked for it. */
void pci_enable_acs(struct pci_dev *dev)
{
	if (!pci_acs_enable)
		return;
	if (pci_dev_specific_enable_acs(dev) >= 0)
		return;
	pci_std_enable_acs(dev);
}

/* The standard controls: source validation, request and completion redirection, upstream forwarding. */
void pci_std_enable_acs(struct pci_dev *dev)
{
	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return;
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	if (!pos)
		return;

	u16 cap, ctrl;
	pci_read_config_word(dev, pos + PCI_ACS_CAP, &cap);
	pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
	ctrl |= (cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF));
	pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
}

bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags)
{
	const int ret = pci_dev_specific_acs_enabled(pdev, acs_flags);
	if (ret >= 0)
		return ret > 0;

	/* Conventional PCI has no way to keep peers apart. */
	if (!pci_is_pcie(pdev))
		return false;

	switch (pci_pcie_type(pdev)) {
	case PCI_EXP_TYPE_PCIE_BRIDGE:
	case PCI_EXP_TYPE_PCI_BRIDGE:
	case PCI_EXP_TYPE_RC_EC:
		return false;
	case PCI_EXP_TYPE_DOWNSTREAM:
	case PCI_EXP_TYPE_ROOT_PORT:
		return pci_acs_flags_enabled(pdev, acs_flags);
	}

	/* Functions of one device may talk inside it unless ACS says they cannot. */
	if (pdev->multifunction) {
		switch (pci_pcie_type(pdev)) {
		case PCI_EXP_TYPE_ENDPOINT:
		case PCI_EXP_TYPE_LEG_END:
		case PCI_EXP_TYPE_UPSTREAM:
		case PCI_EXP_TYPE_RC_END:
			return pci_acs_flags_enabled(pdev, acs_flags);
		}
	}

	/* Single-function endpoints and upstream ports have no peers to redirect. */
	return true;
}
EXPORT_SYMBOL_GPL(pci_acs_enabled);

bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags)
{
	/* Every device from start up to and including end must isolate. */
	for (struct pci_dev *pdev = start;;) {
		if (!pci_acs_enabled(pdev, acs_flags))
			return false;
		if (pci_is_root_bus(pdev->bus))
			return end == nullptr;
		if (pdev == end)
			return true;
		pdev = pci_upstream_bridge(pdev);
	}
}
EXPORT_SYMBOL_GPL(pci_acs_path_enabled);

void pci_add_dma_alias(struct pci_dev *dev, u8 devfn)
{
	if (!dev->dma_alias_mask)
		dev->dma_alias_mask = static_cast<unsigned long *>(
			kcalloc(BITS_TO_LONGS(256), sizeof(long), GFP_KERNEL));
	if (!dev->dma_alias_mask) {
		pr_warn("PCI: %s: Unable to allocate DMA alias mask\n", dev_name(&dev->dev));
		return;
	}
	set_bit(devfn, dev->dma_alias_mask);
	pr_info("PCI: %s: Enabling fixed DMA alias to %02x.%d\n", dev_name(&dev->dev),
		PCI_SLOT(devfn), PCI_FUNC(devfn));
}

bool pci_devs_are_dma_aliases(struct pci_dev *dev1, struct pci_dev *dev2)
{
	return (dev1->dma_alias_mask && test_bit(dev2->devfn, dev1->dma_alias_mask)) ||
	       (dev2->dma_alias_mask && test_bit(dev1->devfn, dev2->dma_alias_mask));
}

int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data),
			   void *data)
{
	int ret = fn(pdev, static_cast<u16>(pdev->bus->number << 8 | pdev->devfn), data);
	if (ret)
		return ret;

	if (pdev->dma_alias_mask) {
		for (unsigned int devfn = 0; devfn < 256; devfn++) {
			if (!test_bit(devfn, pdev->dma_alias_mask))
				continue;
			ret = fn(pdev, static_cast<u16>(pdev->bus->number << 8 | devfn), data);
			if (ret)
				return ret;
		}
	}

	for (struct pci_bus *bus = pdev->bus; !pci_is_root_bus(bus); bus = bus->parent) {
		struct pci_dev *tmp = bus->self;
		if (!tmp)
			continue;

		/*
		 * PCIe-to-PCI bridges take ownership of the requests of
		 * everything below with their secondary bus number; a
		 * PCI-to-PCIe bridge forwards them under its own ID.
		 */
		if (pci_is_pcie(tmp)) {
			if (pci_pcie_type(tmp) == PCI_EXP_TYPE_PCI_BRIDGE) {
				ret = fn(tmp, static_cast<u16>(tmp->subordinate->number << 8), data);
				if (ret)
					return ret;
			} else if (pci_pcie_type(tmp) == PCI_EXP_TYPE_PCIE_BRIDGE) {
				ret = fn(tmp, static_cast<u16>(tmp->bus->number << 8 | tmp->devfn), data);
				if (ret)
					return ret;
			}
			continue;
		}
		if (tmp->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS)
			ret = fn(tmp, static_cast<u16>(tmp->subordinate->number << 8), data);
		else
			ret = fn(tmp, static_cast<u16>(tmp->bus->number << 8 | tmp->devfn), data);
		if (ret)
			return ret;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(pci_for_each_dma_alias);

} // extern "C"
