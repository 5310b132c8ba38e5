/*
 * The bus glue of the TIS driver: finds the TPM's register window (a PnP
 * device, or the platform device at the standard address that
 * "tpm_tis.force" creates), maps it and hands it to the TIS core with the
 * memory-mapped register access below.
 */
#define MODULE_PARAM_PREFIX "tpm_tis."
#include "tpm_tis_core.h"
#include <varno/acpi_bus.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/moduleparam.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/io.h>

namespace {

// Module parameters, readable but not writable through sysfs (0444). init_tis() uses force and
// hid, tpm_tis_init() the other two; tpm_tis_pnp_init() can also switch itpm on.
constinit bool force = false;
constinit bool interrupts = true;
constinit bool itpm = false;
constinit char hid[8] = {};

constexpr resource_size_t TIS_MEM_BASE = 0xFED40000;

struct tpm_info {
	struct resource res;
	int irq; /* a line; 0: probe for one; -1: no interrupts */
};

// The TIS core sees only priv and hands it back to the access functions, which find iobase through
// container_of. So the core must be given the priv embedded here, not a copy.
struct tpm_tis_tcg_phy {
	struct tpm_tis_data priv;
	u8 *iobase;
};

tpm_tis_tcg_phy *to_tpm_tis_tcg_phy(struct tpm_tis_data *data)
{
	return container_of(data, struct tpm_tis_tcg_phy, priv);
}

/* Writes are posted: a read of the access register makes sure each has reached the TPM. */
void flush_posted(tpm_tis_tcg_phy *phy) { (void)readb(phy->iobase); }

// addr does not advance: all len bytes come from the same register, which is how the data FIFO is
// drained.
int tpm_tcg_read_bytes(struct tpm_tis_data *data, u32 addr, u16 len, u8 *result)
{
	tpm_tis_tcg_phy *phy = to_tpm_tis_tcg_phy(data);
	while (len--)
		*result++ = readb(phy->iobase + addr);
	return 0;
}

int tpm_tcg_write_bytes(struct tpm_tis_data *data, u32 addr, u16 len, const u8 *value)
{
	tpm_tis_tcg_phy *phy = to_tpm_tis_tcg_phy(data);
	while (len--) {
		writeb(*value++, phy->iobase + addr);
		flush_posted(phy);
	}
	return 0;
}

int tpm_tcg_read16(struct tpm_tis_data *data, u32 addr, u16 *result)
{
	*result = readw(to_tpm_tis_tcg_phy(data)->iobase + addr);
	return 0;
}

int tpm_tcg_read32(struct tpm_tis_data *data, u32 addr, u32 *result)
{
	*result = readl(to_tpm_tis_tcg_phy(data)->iobase + addr);
	return 0;
}

int tpm_tcg_write32(struct tpm_tis_data *data, u32 addr, u32 value)
{
	tpm_tis_tcg_phy *phy = to_tpm_tis_tcg_phy(data);
	writel(value, phy->iobase + addr);
	flush_posted(phy);
	return 0;
}

constinit const struct tpm_tis_phy_ops tpm_tcg = {
	.read_bytes = tpm_tcg_read_bytes,
	.write_bytes = tpm_tcg_write_bytes,
	.read16 = tpm_tcg_read16,
	.read32 = tpm_tcg_read32,
	.write32 = tpm_tcg_write32,
};

// The common end of both probe functions. The structure and the mapping are device-managed, so the
// error returns have nothing to undo.
int tpm_tis_init(struct device *dev, struct tpm_info *tpm_info, void *acpi_dev_handle)
{
	auto *phy = static_cast<tpm_tis_tcg_phy *>(devm_kzalloc(dev, sizeof(tpm_tis_tcg_phy), GFP_KERNEL));
	if (phy == nullptr)
		return -ENOMEM;

	void *base = devm_ioremap_resource(dev, &tpm_info->res);
	if (IS_ERR(base))
		return (int)PTR_ERR(base);
	phy->iobase = static_cast<u8 *>(base);

	// Overrides the line that the bus reported. The core then neither requests an interrupt nor
	// probes for one.
	if (!interrupts)
		tpm_info->irq = -1;
	if (itpm)
		phy->priv.flags |= TPM_TIS_ITPM_POSSIBLE;

	return tpm_tis_core_init(dev, &phy->priv, tpm_info->irq, &tpm_tcg, acpi_dev_handle);
}

int tpm_pm_suspend_cb(struct device *dev) { return tpm_pm_suspend(dev); }

constinit const struct dev_pm_ops tpm_tis_pm = {
	.suspend = tpm_pm_suspend_cb,
	.resume = tpm_tis_resume,
	.freeze = tpm_pm_suspend_cb,
	.thaw = tpm_tis_resume,
	.poweroff = tpm_pm_suspend_cb,
	.restore = tpm_tis_resume,
};

void tpm_tis_remove_dev(struct device *dev)
{
	auto *chip = static_cast<struct tpm_chip *>(dev_get_drvdata(dev));

	// The chip is unregistered while its registers are still in working order; only then does
	// tpm_tis_remove() mask the interrupts and give up the locality that commands need.
	tpm_chip_unregister(chip);
	tpm_tis_remove(chip);
}

/* Platform devices: the forced one, and any a platform describes itself. */
struct platform_device *force_pdev;

int tpm_tis_plat_probe(struct platform_device *pdev)
{
	struct tpm_info tpm_info = {};

	struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (res == nullptr) {
		dev_err(&pdev->dev, "no memory resource defined\n");
		return -ENODEV;
	}
	tpm_info.res = *res;

	const int irq = platform_get_irq(pdev, 0);
	// Zero and errors both count as no line. An ordinary device then gets 0, which makes the core
	// look for a line itself, while the forced device gets -1 and is polled.
	if (irq > 0)
		tpm_info.irq = irq;
	else
		tpm_info.irq = pdev == force_pdev ? -1 : 0;

	return tpm_tis_init(&pdev->dev, &tpm_info, nullptr);
}

int tpm_tis_plat_remove(struct platform_device *pdev)
{
	tpm_tis_remove_dev(&pdev->dev);
	return 0;
}

struct platform_driver tis_drv = {
	.probe = tpm_tis_plat_probe,
	.remove = tpm_tis_plat_remove,
	.driver = {.name = "tpm_tis", .pm = &tpm_tis_pm},
};

/* PnP devices. The last entry before the end is the "tpm_tis.hid" parameter's. */
struct pnp_device_id tpm_pnp_tbl[] = {
	{"PNP0C31", 0}, {"ATM1200", 0}, {"IFX0102", 0}, {"BCM0101", 0}, {"BCM0102", 0},
	{"NSC1200", 0}, {"ICO0102", 0}, {"", 0}, {"", 0},
};
// Nine entries less two gives index 7, the slot before the end entry. New ids belong ahead of that
// slot, or the parameter would overwrite one of them.
constexpr size_t TPM_PNP_HID_SLOT = sizeof(tpm_pnp_tbl) / sizeof(tpm_pnp_tbl[0]) - 2;

int tpm_tis_pnp_init(struct pnp_dev *pnp_dev, const struct pnp_device_id *pnp_id)
{
	struct tpm_info tpm_info = {};
	void *acpi_dev_handle = nullptr;

	if (!pnp_mem_valid(pnp_dev, 0))
		return -ENODEV;
	tpm_info.res = pnp_dev->mem[0];
	// Without a valid line a PnP device is polled; unlike a platform device it never gets 0, so no
	// lines are probed.
	tpm_info.irq = pnp_irq_valid(pnp_dev, 0) ? (int)pnp_irq(pnp_dev, 0) : -1;

	struct acpi_device *adev = ACPI_COMPANION(&pnp_dev->dev);
	if (adev) {
		// This has to come before tpm_tis_init(), which turns itpm into the chip's flag.
		if (adev->hid && !strcmp(adev->hid, "INTC0102"))
			itpm = true;
		acpi_dev_handle = adev;
	}
	return tpm_tis_init(&pnp_dev->dev, &tpm_info, acpi_dev_handle);
}

void tpm_tis_pnp_remove(struct pnp_dev *dev) { tpm_tis_remove_dev(&dev->dev); }

struct pnp_driver tis_pnp_driver = {
	.name = "tpm_tis",
	.id_table = tpm_pnp_tbl,
	.probe = tpm_tis_pnp_init,
	.remove = tpm_tis_pnp_remove,
	.driver = {.pm = &tpm_tis_pm},
};

int tpm_tis_force_device(void)
{
	// A resource's end address is inclusive, hence the - 1.
	static const struct resource x86_resources[] = {
		{.start = TIS_MEM_BASE, .end = TIS_MEM_BASE + TIS_MEM_LEN - 1, .flags = IORESOURCE_MEM},
	};

	if (!force)
		return 0;
	/* The standard address, whatever firmware says (or does not say). */
	struct platform_device *pdev = platform_device_register_simple("tpm_tis", -1, x86_resources, 1);
	if (IS_ERR(pdev))
		return (int)PTR_ERR(pdev);
	force_pdev = pdev;
	return 0;
}

int __init init_tis(void)
{
	// The forced device is created before its driver is registered, so force_pdev is set by the
	// time tpm_tis_plat_probe() compares against it. In the other order the probe could run first
	// and take it for an ordinary device.
	int rc = tpm_tis_force_device();
	if (rc)
		return rc;

	// Filled in before pnp_register_driver(), because matching against the table starts there.
	if (hid[0])
		strlcpy(reinterpret_cast<char *>(tpm_pnp_tbl[TPM_PNP_HID_SLOT].id), hid, PNP_ID_LEN);

	rc = platform_driver_register(&tis_drv);
	if (rc)
		goto err_platform;
	/* FIXME: the "MSFT0101" ACPI driver waits for the enumeration of ACPI devices. */
	rc = pnp_register_driver(&tis_pnp_driver);
	if (rc)
		goto err_pnp;
	return 0;

// The labels fall through, so a failed PnP registration also takes back the platform driver and
// the forced device.
err_pnp:
	platform_driver_unregister(&tis_drv);
err_platform:
	if (force_pdev)
		platform_device_unregister(force_pdev);
	force_pdev = nullptr;
	return rc;
}
device_initcall(init_tis);

} // namespace

module_param(force, bool, 0444);
module_param(interrupts, bool, 0444);
module_param(itpm, bool, 0444);
module_param_string(hid, hid, sizeof(hid), 0444);
