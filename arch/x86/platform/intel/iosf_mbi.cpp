/*
 * The IOSF sideband mailbox in the host bridge's configuration space: a
 * unit's register is reached by writing its address and an opcode, then
 * moving the value through the data register. One lock keeps the
 * register writes of different callers from interleaving.
 */
#include <asm/iosf_mbi.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/spinlock.h>

namespace {

DEFINE_SPINLOCK(iosf_mbi_lock);
struct pci_dev *mbi_pdev;

constexpr u32 iosf_mbi_form_mcr(u8 op, u8 port, u32 offset)
{
	return ((u32)op << 24) | ((u32)port << 16) | ((offset & 0xFF) << 8) | 0xF0;
}

constexpr u32 iosf_mbi_form_mcrx(u32 offset)
{
	return offset & 0xFFFFFF00;
}

/* One configuration write of a transaction: 0, or the access's error (reported). */
int mbi_write_cfg(int where, u32 value)
{
	int result = pci_write_config_dword(mbi_pdev, where, value);

	if (result)
		dev_err(&mbi_pdev->dev, "PCI config access failed with %d\n", result);
	return result;
}

int iosf_mbi_pci_read_mdr(u32 mcrx, u32 mcr, u32 *mdr)
{
	int result;

	if (!mbi_pdev)
		return -ENODEV;
	/* An offset below 0x100 leaves the extended register as it was. */
	if (mcrx) {
		result = mbi_write_cfg(MBI_MCRX_OFFSET, mcrx);
		if (result)
			return result;
	}
	result = mbi_write_cfg(MBI_MCR_OFFSET, mcr);
	if (result)
		return result;
	result = pci_read_config_dword(mbi_pdev, MBI_MDR_OFFSET, mdr);
	if (result)
		dev_err(&mbi_pdev->dev, "PCI config access failed with %d\n", result);
	return result;
}

int iosf_mbi_pci_write_mdr(u32 mcrx, u32 mcr, u32 mdr)
{
	int result;

	if (!mbi_pdev)
		return -ENODEV;
	result = mbi_write_cfg(MBI_MDR_OFFSET, mdr);
	if (result)
		return result;
	if (mcrx) {
		result = mbi_write_cfg(MBI_MCRX_OFFSET, mcrx);
		if (result)
			return result;
	}
	/* This write starts the transaction. */
	return mbi_write_cfg(MBI_MCR_OFFSET, mcr);
}

int iosf_mbi_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	int ret = pci_enable_device(pdev);

	if (ret < 0) {
		dev_err(&pdev->dev, "error: could not enable device\n");
		return ret;
	}
	/* Published under the lock: a transaction sees the device before or after, never in between. */
	SpinLockIrqSave guard(iosf_mbi_lock);
	mbi_pdev = pci_dev_get(pdev);
	return 0;
}

constinit const struct pci_device_id iosf_mbi_pci_ids[] = {
	{ PCI_DEVICE(0x8086, 0x0F00) },
	{ PCI_DEVICE(0x8086, 0x2280) },
	{ PCI_DEVICE(0x8086, 0x0958) },
	{ PCI_DEVICE(0x8086, 0x1170) },
	{},
};

int iosf_mbi_init()
{
	return pci_register_driver(&iosf_mbi_pci_driver);
}

} // namespace

device_initcall(iosf_mbi_init);

extern "C" {

constinit struct pci_driver iosf_mbi_pci_driver = {
	.name = "iosf_mbi_pci",
	.id_table = iosf_mbi_pci_ids,
	.probe = iosf_mbi_probe,
};

int iosf_mbi_read(u8 port, u8 opcode, u32 offset, u32 *mdr)
{
	if (WARN_ON(port == BT_MBI_UNIT_GFX))
		return -EPERM;
	SpinLockIrqSave guard(iosf_mbi_lock);
	return iosf_mbi_pci_read_mdr(iosf_mbi_form_mcrx(offset), iosf_mbi_form_mcr(opcode, port, offset), mdr);
}
EXPORT_SYMBOL(iosf_mbi_read);

int iosf_mbi_write(u8 port, u8 opcode, u32 offset, u32 mdr)
{
	if (WARN_ON(port == BT_MBI_UNIT_GFX))
		return -EPERM;
	SpinLockIrqSave guard(iosf_mbi_lock);
	return iosf_mbi_pci_write_mdr(iosf_mbi_form_mcrx(offset), iosf_mbi_form_mcr(opcode, port, offset), mdr);
}
EXPORT_SYMBOL(iosf_mbi_write);

int iosf_mbi_modify(u8 port, u8 opcode, u32 offset, u32 mdr, u32 mask)
{
	u32 mcr, mcrx = iosf_mbi_form_mcrx(offset);
	u32 value;
	int ret;

	if (WARN_ON(port == BT_MBI_UNIT_GFX))
		return -EPERM;
	SpinLockIrqSave guard(iosf_mbi_lock);
	mcr = iosf_mbi_form_mcr((u8)(opcode & ~1U), port, offset);
	ret = iosf_mbi_pci_read_mdr(mcrx, mcr, &value);
	if (ret)
		return ret;
	value = (value & ~mask) | (mdr & mask);
	mcr = iosf_mbi_form_mcr((u8)(opcode | 1U), port, offset);
	return iosf_mbi_pci_write_mdr(mcrx, mcr, value);
}
EXPORT_SYMBOL(iosf_mbi_modify);

bool iosf_mbi_available(void)
{
	return mbi_pdev != nullptr;
}
EXPORT_SYMBOL(iosf_mbi_available);

void iosf_mbi_exit(void)
{
	struct pci_dev *pdev;

	pci_unregister_driver(&iosf_mbi_pci_driver);
	/*
	 * Cleared under the lock and put after it: a transaction in flight
	 * finishes on the device it checked, and no later one finds it.
	 */
	{
		SpinLockIrqSave guard(iosf_mbi_lock);
		pdev = mbi_pdev;
		mbi_pdev = nullptr;
	}
	pci_dev_put(pdev);
}

} // extern "C"
