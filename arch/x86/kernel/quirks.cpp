/*
 * x86 fix-ups of PCI chipsets: an HPET that firmware left disabled or
 * did not announce is switched on through the chipset (and again on
 * resume), chipsets that balance interrupts in hardware keep software
 * out of it, AMD northbridge functions learn their node, an AMD
 * scrubber setting that hangs the machine is undone, and Xeons that
 * recover from poisoned reads get the machine-check-safe copies.
 */
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/interrupt.h>
#include <varno/jump_label.h>
#include <varno/nodemask.h>
#include <varno/numa.h>
#include <varno/device.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/mce.h>
#include <asm/pci_x86.h>

enum {
	NONE_FORCE_HPET_RESUME = 0,
	OLD_ICH_FORCE_HPET_RESUME = 1,
	ICH_FORCE_HPET_RESUME = 2,
	VT8237_FORCE_HPET_RESUME = 3,
	NVIDIA_FORCE_HPET_RESUME = 4,
	ATI_FORCE_HPET_RESUME = 5,
};

extern "C" {
/* The HPET a chipset fix-up found or switched on; 0: none. */
constinit unsigned long force_hpet_address = 0;
constinit int force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
}

namespace {

/*
 * Set by the header fix-ups and cleared when the device is removed, both
 * under the rescan and remove lock; read on resume, with the tasks frozen.
 */
constinit struct pci_dev *cached_dev = nullptr;
constinit u8 *rcba_base = nullptr;

/* A removed bridge (sysfs "remove") is freed: resume must not reprogram it through the cache. */
int hpet_dev_notify(struct notifier_block *, unsigned long action, void *data)
{
	if (action == PCI_NOTIFY_DEL_DEVICE && data == cached_dev)
		cached_dev = nullptr;
	return NOTIFIER_RESULT_DONE;
}

struct notifier_block hpet_dev_nb = {
	.notifier_call = hpet_dev_notify,
};

int __init hpet_dev_notifier_init()
{
	return pci_bus_register_notifier(&hpet_dev_nb);
}
arch_initcall(hpet_dev_notifier_init);

#define HPET_BASE 0xfed00000UL

bool hpet_already_known()
{
	return hpet_address || force_hpet_address;
}

/* ICH6 and later: the HPET enable bit lives in the root-complex register block. */
void ich_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_already_known())
		return;
	u32 rcba;
	pci_read_config_dword(dev, 0xf0, &rcba);
	rcba &= 0xffffc000;
	if (!rcba) {
		dev_dbg(&dev->dev, "RCBA disabled; cannot force enable HPET\n");
		return;
	}
	rcba_base = static_cast<u8 *>(ioremap_nocache(rcba, 0x4000));
	if (!rcba_base) {
		dev_dbg(&dev->dev, "ioremap failed; cannot force enable HPET\n");
		return;
	}
	u32 val = readl(rcba_base + 0x3404);
	if (val & 0x80) {
		force_hpet_address = HPET_BASE | ((val & 0x3) << 12);
		dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
		iounmap(rcba_base);
		rcba_base = nullptr;
		return;
	}
	writel(val | 0x80, rcba_base + 0x3404);
	val = readl(rcba_base + 0x3404);
	if (!(val & 0x80)) {
		force_hpet_address = 0;
		iounmap(rcba_base);
		rcba_base = nullptr;
		dev_dbg(&dev->dev, "Failed to force enable HPET\n");
		return;
	}
	force_hpet_address = HPET_BASE | ((val & 0x3) << 12);
	force_hpet_resume_type = ICH_FORCE_HPET_RESUME;
	dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2640, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2670, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b8, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b9, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bd, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2811, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2815, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2916, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3a16, ich_force_enable_hpet);

/* Older ICHs: bit 17 of register 0xd0 enables it, bits 16:15 place it. */
#define OLD_ICH_HPET_ENABLE (1u << 17)
#define OLD_ICH_HPET_SELECT (3u << 15)

void old_ich_force_hpet_resume()
{
	if (!force_hpet_address || !cached_dev)
		return;
	u32 gen_cntl;
	pci_read_config_dword(cached_dev, 0xd0, &gen_cntl);
	gen_cntl &= ~(7u << 15);
	gen_cntl |= 4u << 15;
	pci_write_config_dword(cached_dev, 0xd0, gen_cntl);
	pci_read_config_dword(cached_dev, 0xd0, &gen_cntl);
	if (gen_cntl & OLD_ICH_HPET_ENABLE)
		pr_debug("Force enabled HPET at resume\n");
}

void old_ich_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_already_known())
		return;
	u32 gen_cntl;
	pci_read_config_dword(dev, 0xd0, &gen_cntl);
	u32 select = (gen_cntl & OLD_ICH_HPET_SELECT) >> 15;
	if (gen_cntl & OLD_ICH_HPET_ENABLE) {
		force_hpet_address = HPET_BASE | (select << 12);
		dev_dbg(&dev->dev, "HPET at 0x%lx\n", force_hpet_address);
		return;
	}
	gen_cntl &= ~(7u << 15);
	gen_cntl |= 4u << 15; /* enabled, at the first address */
	pci_write_config_dword(dev, 0xd0, gen_cntl);
	pci_read_config_dword(dev, 0xd0, &gen_cntl);
	if (gen_cntl & OLD_ICH_HPET_ENABLE) {
		select = (gen_cntl & OLD_ICH_HPET_SELECT) >> 15;
		force_hpet_address = HPET_BASE | (select << 12);
		dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
		cached_dev = dev;
		force_hpet_resume_type = OLD_ICH_FORCE_HPET_RESUME;
		return;
	}
	dev_dbg(&dev->dev, "Failed to force enable HPET\n");
}

/* These may have an HPET the firmware knows nothing of: only on request. */
void old_ich_force_enable_hpet_user(struct pci_dev *dev)
{
	if (hpet_force_user)
		old_ich_force_enable_hpet(dev);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2480, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x248c, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24cc, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25a1, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24d0, old_ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24dc, old_ich_force_enable_hpet);

bool need_force_option(struct pci_dev *dev)
{
	if (hpet_force_user)
		return false;
	dev_info(&dev->dev, "HPET not enabled in BIOS. You might try hpet=force boot option\n");
	return true;
}

void vt8237_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_already_known() || need_force_option(dev))
		return;
	u32 val;
	pci_read_config_dword(dev, 0x68, &val);
	if (val & 0x80) {
		force_hpet_address = val & ~0x3ffu;
		dev_dbg(&dev->dev, "HPET at 0x%lx\n", force_hpet_address);
		return;
	}
	pci_write_config_dword(dev, 0x68, 0xfed00080);
	pci_read_config_dword(dev, 0x68, &val);
	if (val & 0x80) {
		force_hpet_address = val & ~0x3ffu;
		dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
		cached_dev = dev;
		force_hpet_resume_type = VT8237_FORCE_HPET_RESUME;
		return;
	}
	dev_dbg(&dev->dev, "Failed to force enable HPET\n");
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x8324, vt8237_force_enable_hpet);

void nvidia_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_already_known() || need_force_option(dev))
		return;
	pci_write_config_dword(dev, 0x44, 0xfed00001);
	u32 val;
	pci_read_config_dword(dev, 0x44, &val);
	force_hpet_address = val & 0xfffffffe;
	force_hpet_resume_type = NVIDIA_FORCE_HPET_RESUME;
	dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	cached_dev = dev;
}
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0050, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0051, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0260, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0360, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0361, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0362, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0363, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0364, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0365, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0366, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x0367, nvidia_force_enable_hpet);

/*
 * The IXP400's revision, read with its SMBus function's revision
 * register unlocked (bit 5 of 0xac off, bit 8 of 0x70 on).
 */
u32 ati_ixp4x0_rev(struct pci_dev *dev)
{
	int err = 0;
	u8 b = 0;
	u32 d = 0;
	err |= pci_read_config_byte(dev, 0xac, &b);
	b &= static_cast<u8>(~(1u << 5));
	err |= pci_write_config_byte(dev, 0xac, b);
	err |= pci_read_config_dword(dev, 0x70, &d);
	d |= 1u << 8;
	err |= pci_write_config_dword(dev, 0x70, d);
	err |= pci_read_config_dword(dev, 0x08, &d);
	d &= 0xff;
	dev_dbg(&dev->dev, "SB4X0 revision 0x%x\n", d);
	WARN_ON_ONCE(err);
	return d;
}

/* Power-management register 0x72 of the southbridge, behind index port 0xcd6. */
u8 ati_pm_reg72()
{
	outb(0x72, 0xcd6);
	return inb(0xcd7);
}

void ati_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_already_known() || need_force_option(dev))
		return;
	if (ati_ixp4x0_rev(dev) < 0x82)
		return;
	/* The HPET's base, then its decode and its enable. */
	pci_write_config_dword(dev, 0x14, 0xfed00000);
	u32 val;
	pci_read_config_dword(dev, 0x14, &val);
	u8 b = ati_pm_reg72();
	outb(0x72, 0xcd6);
	outb(b | 0x1, 0xcd7);
	if (!(ati_pm_reg72() & 0x1))
		return;
	u32 d;
	pci_read_config_dword(dev, 0x64, &d);
	d |= 1u << 10;
	pci_write_config_dword(dev, 0x64, d);
	pci_read_config_dword(dev, 0x64, &d);
	if (!(d & (1u << 10)))
		return;
	force_hpet_address = val;
	force_hpet_resume_type = ATI_FORCE_HPET_RESUME;
	dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	cached_dev = dev;
}
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4372, ati_force_enable_hpet);

/* The E6xx always has its HPET at the usual place. */
void e6xx_force_enable_hpet(struct pci_dev *dev)
{
	if (hpet_already_known())
		return;
	force_hpet_address = HPET_BASE;
	force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
	dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x8183, e6xx_force_enable_hpet);

/* SB700-era ATI chipsets lose HPET interrupts delivered as messages. */
void force_disable_hpet_msi(struct pci_dev *)
{
	hpet_msi_disable = 1;
}
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4385, force_disable_hpet_msi);

/*
 * E7520, E7320 and E7525 of early steppings route interrupts themselves:
 * when device 8's register says so, software balancing and affinity
 * changes would fight the chipset.
 */
void quirk_intel_irqbalance(struct pci_dev *dev)
{
	if (dev->revision > 0x09)
		return;
	/* Device 8, hidden unless bit 1 of 0xf4 shows it, holds the setting. */
	u8 config;
	pci_read_config_byte(dev, 0xf4, &config);
	pci_write_config_byte(dev, 0xf4, config | 0x2);
	u16 word = 0;
	pci_bus_read_config_word(dev->bus, PCI_DEVFN(8, 0), 0x4c, &word);
	if (!(word & (1u << 13))) {
		dev_info(&dev->dev, "Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n");
		noirqdebug_setup(const_cast<char *>(""));
		no_irq_affinity = 1;
	}
	if (!(config & 0x2))
		pci_write_config_byte(dev, 0xf4, config);
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3590, quirk_intel_irqbalance);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3592, quirk_intel_irqbalance);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x359e, quirk_intel_irqbalance);

/* An AMD northbridge function sits on the node its function 0 names. */
void quirk_amd_nb_node(struct pci_dev *dev)
{
	struct pci_dev *nb_ht = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
	if (!nb_ht)
		return;
	u32 val;
	pci_read_config_dword(nb_ht, 0x60, &val);
	auto *sd = static_cast<struct pci_sysdata *>(dev->bus->sysdata);
	int node = sd ? sd->node : NUMA_NO_NODE;
	node |= static_cast<int>(val & 7);
	if (node >= 0 && node < MAX_NUMNODES && node_online(node))
		set_dev_node(&dev->dev, node);
	pci_dev_put(nb_ht);
}
#define AMD_NB_NODE(d) DECLARE_PCI_FIXUP_FINAL(0x1022, d, quirk_amd_nb_node)
AMD_NB_NODE(0x1100);
AMD_NB_NODE(0x1101);
AMD_NB_NODE(0x1102);
AMD_NB_NODE(0x1103);
AMD_NB_NODE(0x1200);
AMD_NB_NODE(0x1201);
AMD_NB_NODE(0x1202);
AMD_NB_NODE(0x1203);
AMD_NB_NODE(0x1204);
AMD_NB_NODE(0x1600);
AMD_NB_NODE(0x1601);
AMD_NB_NODE(0x1602);
AMD_NB_NODE(0x1603);
AMD_NB_NODE(0x1604);
AMD_NB_NODE(0x1605);

/* AMD family 15h: sequential and redirect scrubbing hang the machine. */
void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev)
{
	u32 val;
	pci_read_config_dword(dev, 0x58, &val);
	if (val & 0x1f)
		pci_write_config_dword(dev, 0x58, val & ~0x1fu);
	pci_read_config_dword(dev, 0x5c, &val);
	if (val & 0x1)
		pci_write_config_dword(dev, 0x5c, val & ~0x1u);
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x1533, amd_disable_seq_and_redirect_scrub);

/* Xeons whose capability register says they recover from poisoned reads. */
void quirk_intel_brickland_xeon_ras_cap(struct pci_dev *pdev)
{
	u32 capid0;
	pci_read_config_dword(pdev, 0x84, &capid0);
	if (capid0 & 0x10)
		static_key_slow_inc(&mcsafe_key);
}
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0ec3, quirk_intel_brickland_xeon_ras_cap);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2fc0, quirk_intel_brickland_xeon_ras_cap);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x6fc0, quirk_intel_brickland_xeon_ras_cap);

void quirk_intel_purley_xeon_ras_cap(struct pci_dev *pdev)
{
	u32 capid0;
	pci_read_config_dword(pdev, 0x84, &capid0);
	if ((capid0 & 0xc0) == 0xc0)
		static_key_slow_inc(&mcsafe_key);
}
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2083, quirk_intel_purley_xeon_ras_cap);

} // namespace

/* Switches the chipset's HPET on again after a resume, as its fix-up did at boot. */
extern "C" void force_hpet_resume(void)
{
	switch (force_hpet_resume_type) {
	case ICH_FORCE_HPET_RESUME:
		if (!force_hpet_address || !rcba_base)
			return;
		{
			u32 val = readl(rcba_base + 0x3404);
			if (!(val & 0x80)) {
				writel(val | 0x80, rcba_base + 0x3404);
				val = readl(rcba_base + 0x3404);
			}
			if (val & 0x80)
				pr_debug("Force enabled HPET at resume\n");
		}
		return;
	case OLD_ICH_FORCE_HPET_RESUME:
		old_ich_force_hpet_resume();
		return;
	case VT8237_FORCE_HPET_RESUME:
		if (!force_hpet_address || !cached_dev)
			return;
		{
			u32 val;
			pci_write_config_dword(cached_dev, 0x68, 0xfed00080);
			pci_read_config_dword(cached_dev, 0x68, &val);
			if (val & 0x80)
				pr_debug("Force enabled HPET at resume\n");
		}
		return;
	case NVIDIA_FORCE_HPET_RESUME:
		if (!force_hpet_address || !cached_dev)
			return;
		pci_write_config_dword(cached_dev, 0x44, 0xfed00001);
		pr_debug("Force enabled HPET at resume\n");
		return;
	case ATI_FORCE_HPET_RESUME:
		if (!force_hpet_address || !cached_dev)
			return;
		pci_write_config_dword(cached_dev, 0x14, 0xfed00000);
		pr_debug("Force enabled HPET at resume\n");
		return;
	default:
		return;
	}
}
