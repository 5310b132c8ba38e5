/*
 * What a device offers an IOMMU: Address Translation Services (it caches
 * translations of a smallest unit the IOMMU chooses), the Page Request
 * Interface (it asks for pages to be faulted in) and PASIDs (its
 * requests carry an address-space number). Virtual functions share their
 * physical function's translation unit: it is set up on the physical
 * function first and stays on while any of its virtual functions uses it.
 */
#include "pci.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/atomic.h>

namespace {

// Register offsets here and below are relative to the start of the capability, so each is added to
// ats_cap or to a looked-up pos before a config access.
constexpr int PCI_ATS_CAP = 0x04;
constexpr u16 PCI_ATS_CAP_QDEP_MASK = 0x1f;
constexpr int PCI_ATS_MAX_QDEP = 32;
constexpr int PCI_ATS_CTRL = 0x06;
constexpr u16 PCI_ATS_CTRL_ENABLE = 0x8000;
constexpr int PCI_ATS_MIN_STU = 12;

constexpr int PCI_PRI_CTRL = 0x04;
constexpr u16 PCI_PRI_CTRL_ENABLE = 0x0001;
constexpr u16 PCI_PRI_CTRL_RESET = 0x0002;
constexpr int PCI_PRI_STATUS = 0x06;
constexpr u16 PCI_PRI_STATUS_STOPPED = 0x0100;
constexpr int PCI_PRI_MAX_REQ = 0x08;
constexpr int PCI_PRI_ALLOC_REQ = 0x0c;

constexpr int PCI_PASID_CAP = 0x04;
constexpr int PCI_PASID_CTRL = 0x06;
constexpr u16 PCI_PASID_CTRL_ENABLE = 0x0001;
constexpr u16 PCI_PASID_FEATURES = 0x0006; /* execute, privileged */

/* A virtual function has no translation-unit field of its own. */
u16 ats_control(struct pci_dev *dev)
{
	// Only the enable bit is written for a virtual function; the unit stays whatever the physical
	// function was given.
	if (dev->is_virtfn)
		return PCI_ATS_CTRL_ENABLE;
	// The field holds the unit as a power of two above 4 KiB: ats_stu 12 gives 0x8000, 21 gives
	// 0x8009.
	return static_cast<u16>(PCI_ATS_CTRL_ENABLE | ((dev->ats_stu - PCI_ATS_MIN_STU) & 0x1f));
}

} // namespace

extern "C" {

void pci_ats_init(struct pci_dev *dev)
{
	// The offset is cached once, and 0 records that the capability is absent; enabling and the
	// depth query test it, so this must run before them.
	dev->ats_cap = static_cast<u16>(pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS));
}

// ps is the log2 of the smallest translation unit, so 12 means 4 KiB.
int pci_enable_ats(struct pci_dev *dev, int ps)
{
	if (!dev->ats_cap)
		return -EINVAL;
	// A second enable of a virtual function would count it twice on its physical function, while
	// one disable drops a single count.
	if (WARN_ON(dev->ats_enabled))
		return -EBUSY;
	if (ps < PCI_ATS_MIN_STU)
		return -EINVAL;
	if (dev->is_virtfn) {
		struct pci_dev *pdev = dev->physfn;
		// The unit is shared, so a virtual function must ask for exactly the one recorded on its
		// physical function.
		if (!pdev || pdev->ats_stu != ps)
			return -EINVAL;
		// This count makes pci_disable_ats on the physical function return early, until each
		// virtual function has dropped its own.
		atomic_inc(&pdev->ats_ref_cnt);
	} else {
		// Must be stored before the write below, since ats_control builds the register value from
		// it.
		dev->ats_stu = static_cast<u8>(ps);
	}
	pci_write_config_word(dev, dev->ats_cap + PCI_ATS_CTRL, ats_control(dev));
	dev->ats_enabled = true;
	return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_ats);

void pci_disable_ats(struct pci_dev *dev)
{
	if (WARN_ON(!dev->ats_enabled))
		return;
	/* Virtual functions still translating through it. */
	if (atomic_read(&dev->ats_ref_cnt))
		return;
	// Pairs with the increment in pci_enable_ats.
	if (dev->is_virtfn && dev->physfn)
		atomic_dec(&dev->physfn->ats_ref_cnt);
	u16 ctrl;
	pci_read_config_word(dev, dev->ats_cap + PCI_ATS_CTRL, &ctrl);
	pci_write_config_word(dev, dev->ats_cap + PCI_ATS_CTRL, ctrl & ~PCI_ATS_CTRL_ENABLE);
	dev->ats_enabled = false;
}
EXPORT_SYMBOL_GPL(pci_disable_ats);

// Rewrites the control register from the remembered state alone; reference counts and ats_enabled
// stay as they are.
void pci_restore_ats_state(struct pci_dev *dev)
{
	if (dev->ats_enabled)
		pci_write_config_word(dev, dev->ats_cap + PCI_ATS_CTRL, ats_control(dev));
}
EXPORT_SYMBOL_GPL(pci_restore_ats_state);

int pci_ats_queue_depth(struct pci_dev *dev)
{
	if (!dev->ats_cap)
		return -EINVAL;
	// The capability exists but the queue is not the virtual function's own; 0 says so, apart from
	// the error for no capability.
	if (dev->is_virtfn)
		return 0;
	u16 cap;
	pci_read_config_word(dev, dev->ats_cap + PCI_ATS_CAP, &cap);
	int depth = cap & PCI_ATS_CAP_QDEP_MASK;
	// Five bits reach only 31, so a field of 0 stands for 32; a field of 5 is returned as 5.
	return depth ? depth : PCI_ATS_MAX_QDEP;
}
EXPORT_SYMBOL_GPL(pci_ats_queue_depth);

int pci_enable_pri(struct pci_dev *pdev, u32 reqs)
{
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return -EINVAL;
	u16 control, status;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	pci_read_config_word(pdev, pos + PCI_PRI_STATUS, &status);
	// A cleared enable bit is not enough: the interface must also report that it has stopped after
	// earlier use.
	if ((control & PCI_PRI_CTRL_ENABLE) || !(status & PCI_PRI_STATUS_STOPPED))
		return -EBUSY;
	u32 max_requests;
	pci_read_config_dword(pdev, pos + PCI_PRI_MAX_REQ, &max_requests);
	// The allocation is set before the enable bit, and capped: asking for 64 where the device
	// allows 32 writes 32.
	pci_write_config_dword(pdev, pos + PCI_PRI_ALLOC_REQ, reqs < max_requests ? reqs : max_requests);
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control | PCI_PRI_CTRL_ENABLE);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_pri);

void pci_disable_pri(struct pci_dev *pdev)
{
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return;
	u16 control;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	// Does not wait for the stopped status, so an immediate pci_enable_pri can still return
	// -EBUSY.
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control & ~PCI_PRI_CTRL_ENABLE);
}
EXPORT_SYMBOL_GPL(pci_disable_pri);

int pci_reset_pri(struct pci_dev *pdev)
{
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return -EINVAL;
	u16 control;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	// Reset is accepted only while disabled, so call pci_disable_pri first.
	if (control & PCI_PRI_CTRL_ENABLE)
		return -EBUSY;
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control | PCI_PRI_CTRL_RESET);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_reset_pri);

int pci_enable_pasid(struct pci_dev *pdev, int features)
{
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	u16 control, supported;
	pci_read_config_word(pdev, pos + PCI_PASID_CTRL, &control);
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	if (control & PCI_PASID_CTRL_ENABLE)
		return -EINVAL;
	supported &= PCI_PASID_FEATURES;
	/* Bit 0 is the enable itself, never a feature. */
	if ((supported & features) != features)
		return -EINVAL;
	// Replaces the whole word, so features not asked for are off: features 0x2 writes 0x3.
	pci_write_config_word(pdev, pos + PCI_PASID_CTRL, static_cast<u16>(features | PCI_PASID_CTRL_ENABLE));
	return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_pasid);

void pci_disable_pasid(struct pci_dev *pdev)
{
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (pos)
		pci_write_config_word(pdev, pos + PCI_PASID_CTRL, 0);
}
EXPORT_SYMBOL_GPL(pci_disable_pasid);

int pci_pasid_features(struct pci_dev *pdev)
{
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	u16 supported;
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	// 0 is a valid answer: PASIDs work, but with neither optional feature.
	return supported & PCI_PASID_FEATURES;
}
EXPORT_SYMBOL_GPL(pci_pasid_features);

int pci_max_pasids(struct pci_dev *pdev)
{
	int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	u16 supported;
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	// Bits 8 to 12 give the PASID width in bits, so a width of 20 yields 1048576.
	return 1 << ((supported >> 8) & 0x1f);
}
EXPORT_SYMBOL_GPL(pci_max_pasids);

} // extern "C"
