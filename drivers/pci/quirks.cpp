/*
 * PCI fix-ups: the per-phase tables the linker gathers from every
 * DECLARE_PCI_FIXUP_* and the dispatcher that runs them for a device,
 * the boot-time final pass that also settles the system's cache line
 * size, the per-device ACS answers, and the chipset and device
 * corrections that live with the PCI core.
 */
#include "pci.h"
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/timekeeping.h>
#include <varno/errno.h>
#include <varno/io.h>
#include <varno/vgaarb.h>
#include <varno/acpi.h>
#include <asm/io.h>
#include <varno/iomap.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/dmi.h>

extern "C" {
extern const struct pci_fixup __start_pci_fixups_early[], __end_pci_fixups_early[];
extern const struct pci_fixup __start_pci_fixups_header[], __end_pci_fixups_header[];
extern const struct pci_fixup __start_pci_fixups_final[], __end_pci_fixups_final[];
extern const struct pci_fixup __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern const struct pci_fixup __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern const struct pci_fixup __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];
extern const struct pci_fixup __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
extern const struct pci_fixup __start_pci_fixups_suspend_late[], __end_pci_fixups_suspend_late[];

constinit bool pci_apply_fixup_final_quirks = false;
constinit u8 pci_cache_line_size = 0;
constinit u8 pci_dfl_cache_line_size = 16; /* 64 bytes */
}

namespace {

bool fixup_matches(const struct pci_fixup *f, const struct pci_dev *dev)
{
	return (f->class_ == static_cast<u32>(dev->class_ >> f->class_shift) || f->class_ == PCI_ANY_ID) &&
	       (f->vendor == dev->vendor || f->vendor == 0xffff) && (f->device == dev->device || f->device == 0xffff);
}

void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end)
{
	for (; f < end; f++) {
		if (!fixup_matches(f, dev))
			continue;
		dev_dbg(&dev->dev, "calling %pF\n", f->hook);
		if (!initcall_debug) {
			f->hook(dev);
			continue;
		}
		pr_debug("calling  %pF @ %i for %s\n", f->hook, task_pid_nr(current), pci_name(dev));
		ktime_t start = ktime_get();
		f->hook(dev);
		long long ns = ktime_get() - start;
		pr_debug("pci fixup %pF returned after %lld usecs for %s\n", f->hook, ns >> 10, pci_name(dev));
	}
}

} // namespace

extern "C" void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	const struct pci_fixup *start, *end;
	switch (pass) {
	case pci_fixup_early:
		start = __start_pci_fixups_early;
		end = __end_pci_fixups_early;
		break;
	case pci_fixup_header:
		start = __start_pci_fixups_header;
		end = __end_pci_fixups_header;
		break;
	case pci_fixup_final:
		if (!pci_apply_fixup_final_quirks)
			return;
		start = __start_pci_fixups_final;
		end = __end_pci_fixups_final;
		break;
	case pci_fixup_enable:
		start = __start_pci_fixups_enable;
		end = __end_pci_fixups_enable;
		break;
	case pci_fixup_resume:
		start = __start_pci_fixups_resume;
		end = __end_pci_fixups_resume;
		break;
	case pci_fixup_suspend:
		start = __start_pci_fixups_suspend;
		end = __end_pci_fixups_suspend;
		break;
	case pci_fixup_resume_early:
		start = __start_pci_fixups_resume_early;
		end = __end_pci_fixups_resume_early;
		break;
	case pci_fixup_suspend_late:
		start = __start_pci_fixups_suspend_late;
		end = __end_pci_fixups_suspend_late;
		break;
	default:
		return;
	}
	pci_do_fixups(dev, start, end);
}

/*
 * Runs the final fix-ups of the devices found before they were allowed,
 * and settles the cache line size: the one value every device agrees on,
 * else the default.
 */
namespace {

int pci_apply_final_quirks(void)
{
	u8 tmp, cls = 0;
	if (pci_cache_line_size)
		pr_debug("PCI: CLS %u bytes\n", pci_cache_line_size << 2);
	pci_apply_fixup_final_quirks = true;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		pci_fixup_device(pci_fixup_final, dev);
		if (pci_cache_line_size)
			continue;
		pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
		if (!cls)
			cls = tmp;
		if (!tmp || cls == tmp)
			continue;
		pr_debug("PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
			 pci_dfl_cache_line_size << 2);
		pci_cache_line_size = pci_dfl_cache_line_size;
	}
	if (!pci_cache_line_size) {
		pr_debug("PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
		pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
	}
	return 0;
}

} // namespace

fs_initcall_sync(pci_apply_final_quirks);

/* ACS: which isolation a device gives although it does not say so. */


namespace {

/* Whether the ACPI tables describe an AMD IOMMU. */
bool amd_iommu_described()
{
	struct acpi_table_header *header = nullptr;
	return !acpi_disabled && ACPI_SUCCESS(acpi_get_table("IVRS", 0, &header)) && header;
}

int pci_quirk_amd_sb_acs(struct pci_dev *dev, u16 acs_flags)
{
	if (!dev->multifunction || !pci_is_root_bus(dev->bus))
		return -ENODEV;
	if (!amd_iommu_described())
		return -ENODEV;
	acs_flags &= (PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC | PCI_ACS_DT);
	return acs_flags & (PCI_ACS_EC | PCI_ACS_DT) ? 0 : 1;
}

/* Multi-function endpoints that do no peer-to-peer between their functions. */
int pci_quirk_mf_endpoint_acs(struct pci_dev *, u16 acs_flags)
{
	return acs_flags & 0xffa0 ? 0 : 1;
}

int pci_quirk_cavium_acs(struct pci_dev *, u16 acs_flags)
{
	return acs_flags & 0xffe2 ? 0 : 1;
}

int pci_quirk_qcom_rp_acs(struct pci_dev *dev, u16 acs_flags)
{
	int ret = acs_flags & 0xffe2 ? 0 : 1;
	dev_info(&dev->dev, "Using QCOM ACS Quirk (%d)\n", ret);
	return ret;
}

/* The PCH root ports whose ACS controls sit elsewhere, as ranges of device IDs (vendor Intel). */
constexpr u16 pci_quirk_intel_pch_acs_ids[][2] = {
	{0x3b42, 0x3b51}, {0x1c10, 0x1c1f}, {0x1e10, 0x1e1f}, {0x8c10, 0x8c1f}, {0x9c10, 0x9c1b},
	{0x9c90, 0x9c9b}, {0x1d10, 0x1d10}, {0x1d12, 0x1d12}, {0x1d14, 0x1d14}, {0x1d16, 0x1d16},
	{0x1d18, 0x1d18}, {0x1d1a, 0x1d1a}, {0x1d1c, 0x1d1c}, {0x1d1e, 0x1d1e}, {0x8d10, 0x8d1e},
	{0x8c90, 0x8c90}, {0x8c92, 0x8c92}, {0x8c94, 0x8c94}, {0x8c96, 0x8c96}, {0x8c98, 0x8c98},
	{0x8c9a, 0x8c9a}, {0x8c9c, 0x8c9c}, {0x8c9e, 0x8c9e},
};

bool pci_quirk_intel_pch_acs_match(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		return false;
	for (const auto &r : pci_quirk_intel_pch_acs_ids)
		if (dev->device >= r[0] && dev->device <= r[1])
			return true;
	return false;
}

int pci_quirk_intel_pch_acs(struct pci_dev *dev, u16 acs_flags)
{
	if (!pci_quirk_intel_pch_acs_match(dev))
		return -ENOTTY;
	u16 flags = dev->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK ? (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF)
								      : 0;
	return acs_flags & ~flags ? 0 : 1;
}

bool pci_quirk_intel_spt_pch_acs_match(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		return false;
	unsigned int d = dev->device;
	return (d >= 0xa110 && d <= 0xa11f) || (d >= 0xa167 && d <= 0xa16a) || (d >= 0xa290 && d <= 0xa29f) ||
	       (d >= 0xa2e7 && d <= 0xa2ee);
}

/* These ports keep ACS control in a dword at capability + 8. */
#define INTEL_SPT_ACS_CTRL (PCI_ACS_CAP + 4)

int pci_quirk_intel_spt_pch_acs(struct pci_dev *dev, u16 acs_flags)
{
	if (!pci_quirk_intel_spt_pch_acs_match(dev))
		return -ENOTTY;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	if (!pos)
		return -ENOTTY;
	u32 cap, ctrl;
	pci_read_config_dword(dev, pos + PCI_ACS_CAP, &cap);
	pci_read_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, &ctrl);
	acs_flags &= static_cast<u16>(cap | PCI_ACS_EC);
	return (ctrl & acs_flags) == acs_flags ? 1 : 0;
}

#define INTEL_LPC_RCBA_REG 0xf0
#define INTEL_LPC_RCBA_MASK 0xffffc000
#define INTEL_LPC_RCBA_ENABLE 0x1
#define INTEL_BSPR_REG 0x1104
#define INTEL_BSPR_REG_BPNPD (1 << 8)
#define INTEL_BSPR_REG_BPPD (1 << 9)
#define INTEL_UPDCR_REG 0x1114
#define INTEL_UPDCR_REG_MASK 0x3f
#define INTEL_MPC_REG 0xd8
#define INTEL_MPC_REG_IRBNCE (1 << 26)

int pch_acs_disable_peer_decodes(struct pci_dev *dev)
{
	struct pci_dev *lpc = pci_get_slot(dev->bus, PCI_DEVFN(31, 0));
	if (!lpc)
		return -EINVAL;
	u32 rcba;
	pci_read_config_dword(lpc, INTEL_LPC_RCBA_REG, &rcba);
	pci_dev_put(lpc);
	if (!(rcba & INTEL_LPC_RCBA_ENABLE))
		return -EINVAL;
	auto *base = static_cast<u8 *>(ioremap(rcba & INTEL_LPC_RCBA_MASK, 0x2000));
	if (!base)
		return -ENOMEM;
	u32 bspr = readl(base + INTEL_BSPR_REG);
	u32 mask = INTEL_BSPR_REG_BPNPD | INTEL_BSPR_REG_BPPD;
	if ((bspr & mask) != mask) {
		u32 updcr = readl(base + INTEL_UPDCR_REG);
		if (updcr & INTEL_UPDCR_REG_MASK) {
			dev_info(&dev->dev, "Disabling UPDCR peer decodes\n");
			writel(updcr & ~INTEL_UPDCR_REG_MASK, base + INTEL_UPDCR_REG);
		}
	}
	iounmap(base);
	return 0;
}

int pci_quirk_enable_intel_pch_acs(struct pci_dev *dev)
{
	if (!pci_quirk_intel_pch_acs_match(dev))
		return -ENOTTY;
	if (pch_acs_disable_peer_decodes(dev)) {
		dev_warn(&dev->dev, "Failed to enable Intel PCH ACS quirk\n");
		return 0;
	}
	u32 mpc;
	pci_read_config_dword(dev, INTEL_MPC_REG, &mpc);
	if (!(mpc & INTEL_MPC_REG_IRBNCE)) {
		dev_info(&dev->dev, "Enabling MPC IRBNCE\n");
		pci_write_config_dword(dev, INTEL_MPC_REG, mpc | INTEL_MPC_REG_IRBNCE);
	}
	dev->dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
	dev_info(&dev->dev, "Intel PCH root port ACS workaround enabled\n");
	return 0;
}

int pci_quirk_enable_intel_spt_pch_acs(struct pci_dev *dev)
{
	if (!pci_quirk_intel_spt_pch_acs_match(dev))
		return -ENOTTY;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	if (!pos)
		return -ENOTTY;
	u32 cap, ctrl;
	pci_read_config_dword(dev, pos + PCI_ACS_CAP, &cap);
	pci_read_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, &ctrl);
	ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
	pci_write_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, ctrl);
	dev_info(&dev->dev, "Intel SPT PCH root port ACS workaround enabled\n");
	return 0;
}

struct acs_quirk {
	u16 vendor, device;
	int (*acs_enabled)(struct pci_dev *dev, u16 acs_flags);
};

#define MF_ACS(v, d) {v, d, pci_quirk_mf_endpoint_acs}
#define INTEL_MF_ACS(d) MF_ACS(0x8086, d)

constexpr struct acs_quirk pci_dev_acs_enabled[] = {
	{0x1002, 0x4385, pci_quirk_amd_sb_acs}, {0x1002, 0x439c, pci_quirk_amd_sb_acs},
	{0x1002, 0x4383, pci_quirk_amd_sb_acs}, {0x1002, 0x439d, pci_quirk_amd_sb_acs},
	{0x1002, 0x4384, pci_quirk_amd_sb_acs}, {0x1002, 0x4399, pci_quirk_amd_sb_acs},
	{0x1022, 0x780f, pci_quirk_amd_sb_acs}, {0x1022, 0x7809, pci_quirk_amd_sb_acs},
	MF_ACS(0x1924, 0x0903), MF_ACS(0x1924, 0x0923), MF_ACS(0x1924, 0x0a03),
	INTEL_MF_ACS(0x10c6), INTEL_MF_ACS(0x10db), INTEL_MF_ACS(0x10dd), INTEL_MF_ACS(0x10e1),
	INTEL_MF_ACS(0x10f1), INTEL_MF_ACS(0x10f7), INTEL_MF_ACS(0x10f8), INTEL_MF_ACS(0x10f9),
	INTEL_MF_ACS(0x10fa), INTEL_MF_ACS(0x10fb), INTEL_MF_ACS(0x10fc), INTEL_MF_ACS(0x1507),
	INTEL_MF_ACS(0x1514), INTEL_MF_ACS(0x151c), INTEL_MF_ACS(0x1529), INTEL_MF_ACS(0x152a),
	INTEL_MF_ACS(0x154d), INTEL_MF_ACS(0x154f), INTEL_MF_ACS(0x1551), INTEL_MF_ACS(0x1558),
	INTEL_MF_ACS(0x1509), INTEL_MF_ACS(0x150e), INTEL_MF_ACS(0x150f), INTEL_MF_ACS(0x1510),
	INTEL_MF_ACS(0x1511), INTEL_MF_ACS(0x1516), INTEL_MF_ACS(0x1527), INTEL_MF_ACS(0x10c9),
	INTEL_MF_ACS(0x10e6), INTEL_MF_ACS(0x10e7), INTEL_MF_ACS(0x10e8), INTEL_MF_ACS(0x150a),
	INTEL_MF_ACS(0x150d), INTEL_MF_ACS(0x1518), INTEL_MF_ACS(0x1526), INTEL_MF_ACS(0x10a7),
	INTEL_MF_ACS(0x10a9), INTEL_MF_ACS(0x10d6), INTEL_MF_ACS(0x1521), INTEL_MF_ACS(0x1522),
	INTEL_MF_ACS(0x1523), INTEL_MF_ACS(0x1524), INTEL_MF_ACS(0x105e), INTEL_MF_ACS(0x105f),
	INTEL_MF_ACS(0x1060), INTEL_MF_ACS(0x10d9), INTEL_MF_ACS(0x15b7), INTEL_MF_ACS(0x15b8),
	{0x17cb, 0x0400, pci_quirk_qcom_rp_acs}, {0x17cb, 0x0401, pci_quirk_qcom_rp_acs},
	{0x8086, 0xffff, pci_quirk_intel_pch_acs}, {0x8086, 0xffff, pci_quirk_intel_spt_pch_acs},
	MF_ACS(0x19a2, 0x0710), MF_ACS(0x10df, 0x0720),
	{0x177d, 0xffff, pci_quirk_cavium_acs},
	{0, 0, nullptr},
};

struct enable_acs_quirk {
	u16 vendor, device;
	int (*enable_acs)(struct pci_dev *dev);
};

constexpr struct enable_acs_quirk pci_dev_enable_acs[] = {
	{0x8086, 0xffff, pci_quirk_enable_intel_pch_acs},
	{0x8086, 0xffff, pci_quirk_enable_intel_spt_pch_acs},
	{0, 0, nullptr},
};

template <typename Q>
bool quirk_matches(const Q &q, const struct pci_dev *dev)
{
	return (q.vendor == dev->vendor || q.vendor == 0xffff) && (q.device == dev->device || q.device == 0xffff);
}

} // namespace

extern "C" int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags)
{
	for (const struct acs_quirk *q = pci_dev_acs_enabled; q->acs_enabled; q++) {
		if (!quirk_matches(*q, dev))
			continue;
		int ret = q->acs_enabled(dev, acs_flags);
		if (ret >= 0)
			return ret;
	}
	return -ENOTTY;
}

namespace {

/* Intel 82599 virtual functions: a function level reset without the capability that advertises it. */
int reset_intel_82599_sfp_virtfn(struct pci_dev *dev, int probe)
{
	if (probe)
		return 0;
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
	pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
	msleep(100);
	return 0;
}

/* Ivy Bridge graphics: the display engine stopped through its own registers. */
int reset_ivb_igd(struct pci_dev *dev, int probe)
{
	if (probe)
		return 0;
	char *mmio_base = static_cast<char *>(pci_iomap(dev, 0, 0));
	if (!mmio_base)
		return -ENOMEM;
	iowrite32(0x00000002, mmio_base + 0x45010); /* north display reset */
	iowrite32(0x00000005, mmio_base + 0xc2004); /* hot-plug interrupt off */
	u32 val = ioread32(mmio_base + 0xc7204) & ~0x1u;
	iowrite32(val, mmio_base + 0xc7204); /* panel power off */
	unsigned long timeout = jiffies + msecs_to_jiffies(10000);
	while (ioread32(mmio_base + 0xc7200) & 0xb0000000) {
		if (time_after(jiffies, timeout)) {
			dev_warn(&dev->dev, "timeout during reset\n");
			break;
		}
		msleep(10);
	}
	iowrite32(0x00000002, mmio_base + 0xd0100); /* south display reset */
	pci_iounmap(dev, mmio_base);
	return 0;
}

/*
 * Chelsio T4: a function level reset after which the firmware must not
 * see INTx, so MSI-X is held on (masked) across it; bus mastering on so
 * the pending transactions can drain.
 */
int reset_chelsio_generic_dev(struct pci_dev *dev, int probe)
{
	if ((dev->device & 0xf000) != 0x4000)
		return -ENOTTY;
	if (probe)
		return 0;
	u16 old_command;
	pci_read_config_word(dev, PCI_COMMAND, &old_command);
	pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
	pci_save_state(dev);
	u16 msix_flags;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &msix_flags);
	if (!(msix_flags & PCI_MSIX_FLAGS_ENABLE))
		pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, msix_flags | PCI_MSIX_FLAGS_ENABLE | 0x4000);
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
	pcie_flr(dev);
	msleep(100);
	pci_restore_state(dev);
	pci_write_config_word(dev, PCI_COMMAND, old_command);
	return 0;
}

struct pci_dev_reset_method {
	u16 vendor, device; /* 0xffff: any */
	int (*reset)(struct pci_dev *dev, int probe);
};

constexpr struct pci_dev_reset_method pci_dev_reset_methods[] = {
	{0x8086, 0x10ed, reset_intel_82599_sfp_virtfn},
	{0x8086, 0x0156, reset_ivb_igd},
	{0x8086, 0x0166, reset_ivb_igd},
	{0x1425, 0xffff, reset_chelsio_generic_dev},
	{0, 0, nullptr},
};

} // namespace

/* The first matching method decides, failure included; -ENOTTY lets the generic methods try. */
extern "C" int pci_dev_specific_reset(struct pci_dev *dev, int probe)
{
	for (const struct pci_dev_reset_method *m = pci_dev_reset_methods; m->reset; m++)
		if (quirk_matches(*m, dev))
			return m->reset(dev, probe);
	return -ENOTTY;
}

extern "C" int pci_dev_specific_enable_acs(struct pci_dev *dev)
{
	for (const struct enable_acs_quirk *q = pci_dev_enable_acs; q->enable_acs; q++) {
		if (!quirk_matches(*q, dev))
			continue;
		int ret = q->enable_acs(dev);
		if (ret >= 0)
			return ret;
	}
	return -ENOTTY;
}

/* Chipset and device corrections. */

extern "C" {
constinit unsigned int pcibios_max_latency = 255;
}

namespace {

void fixup_ti816x_class(struct pci_dev *dev)
{
	u32 class_ = dev->class_;
	dev->class_ = 0x040000; /* multimedia video */
	dev_info(&dev->dev, "PCI class overridden (%#08x -> %#08x)\n", class_, dev->class_);
}
DECLARE_PCI_FIXUP_CLASS_EARLY(0x104c, 0xb800, 0, 8, fixup_ti816x_class);

/* Revision 1 of this SCSI chip reports no class at all. */
void fixup_rev1_53c810(struct pci_dev *dev)
{
	u32 class_ = dev->class_;
	if (class_)
		return;
	dev->class_ = 0x010000; /* SCSI storage */
	dev_info(&dev->dev, "NCR 53c810 rev 1 PCI class overridden (%#08x -> %#08x)\n", class_, dev->class_);
}
DECLARE_PCI_FIXUP_HEADER(0x1000, 0x0001, fixup_rev1_53c810);

void fixup_mpss_256(struct pci_dev *dev)
{
	dev->pcie_mpss = 1; /* 256 bytes */
}
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x0703, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x6703, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x0710, fixup_mpss_256);

/* These functions' BARs hold something else: read none. */
void pci_invalid_bar(struct pci_dev *dev)
{
	dev->non_compliant_bars = true;
}
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2fc0, pci_invalid_bar);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x6f60, pci_invalid_bar);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x6fa0, pci_invalid_bar);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x6fc0, pci_invalid_bar);

/* Intel 82801 hub-to-PCI bridges decode subtractively without saying so. */
void pci_fixup_transparent_bridge(struct pci_dev *dev)
{
	if ((dev->device & 0xff00) == 0x2400)
		dev->transparent = true;
}
DECLARE_PCI_FIXUP_CLASS_HEADER(0x8086, 0xffff, PCI_CLASS_BRIDGE_PCI, 8, pci_fixup_transparent_bridge);

/* The PIIX4 power-management function's SCI is always line 9. */
void pci_fixup_piix4_acpi(struct pci_dev *dev)
{
	dev->irq = 9;
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x7113, pci_fixup_piix4_acpi);

void pci_fixup_umc_ide(struct pci_dev *dev)
{
	dev_warn(&dev->dev, "Fixing base address flags\n");
	for (int i = 0; i < 4; i++)
		dev->resource[i].flags |= PCI_BASE_ADDRESS_SPACE_IO;
}
DECLARE_PCI_FIXUP_HEADER(0x1060, 0x673a, pci_fixup_umc_ide);

void pci_fixup_latency(struct pci_dev *dev)
{
	dev_dbg(&dev->dev, "Setting max latency to 32\n");
	pcibios_max_latency = 32;
}
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x5597, pci_fixup_latency);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x5598, pci_fixup_latency);

/* VIA northbridges whose memory write queue corrupts data. */
void pci_fixup_via_northbridge_bug(struct pci_dev *dev)
{
	int where = 0x55;
	u8 mask = 0x1f;
	if (dev->device == 0x3099) {
		pci_write_config_byte(dev, PCI_LATENCY_TIMER, 0);
		where = 0x95;
	}
	if (dev->device == 0x0305 && (dev->revision == 0x81 || dev->revision == 0x84))
		mask = 0x3f;
	u8 v;
	pci_read_config_byte(dev, where, &v);
	if (v & ~mask) {
		dev_warn(&dev->dev,
			 "Disabling VIA memory write queue (PCI ID %04x, rev %02x): [%02x] %02x & %02x -> %02x\n",
			 dev->device, dev->revision, where, v, mask, v & mask);
		pci_write_config_byte(dev, where, v & mask);
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x0305, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3102, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3112, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3099, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x0305, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3102, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3112, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3099, pci_fixup_via_northbridge_bug);

/* nForce2: without C1 halt disconnect set right the system hangs. */
void pci_fixup_nforce2(struct pci_dev *dev)
{
	u32 v;
	pci_read_config_dword(dev, 0x6c, &v);
	if ((v & 0x00ff0000) != 0x00010000) {
		dev_warn(&dev->dev, "nForce2 C1 Halt Disconnect fixup\n");
		pci_write_config_dword(dev, 0x6c, (v & 0xff00ffff) | 0x00010000);
	}
}
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x01e0, pci_fixup_nforce2);
DECLARE_PCI_FIXUP_RESUME(0x10de, 0x01e0, pci_fixup_nforce2);

/* Cyrix 5530: write posting must be off. */
void pci_early_fixup_cyrix_5530(struct pci_dev *dev)
{
	u8 r;
	pci_read_config_byte(dev, 0x42, &r);
	pci_write_config_byte(dev, 0x42, r & ~0x02);
}
DECLARE_PCI_FIXUP_EARLY(0x1078, 0x0100, pci_early_fixup_cyrix_5530);
DECLARE_PCI_FIXUP_RESUME(0x1078, 0x0100, pci_early_fixup_cyrix_5530);

/* MCP55 bridges that route interrupts the old way behind firmware's back. */
void nvbridge_check_legacy_irq_routing(struct pci_dev *dev)
{
	if (!pci_find_capability(dev, PCI_CAP_ID_HT))
		return;
	u32 cfg;
	pci_read_config_dword(dev, 0x74, &cfg);
	if (cfg & ((1 << 2) | (1 << 15))) {
		dev_info(&dev->dev, "Rewriting irq routing register on MCP55\n");
		cfg &= ~((1u << 2) | (1u << 15));
		pci_write_config_dword(dev, 0x74, cfg);
	}
}
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0360, nvbridge_check_legacy_irq_routing);
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0364, nvbridge_check_legacy_irq_routing);

#define HT_MSI_FLAGS 0x02
#define HT_MSI_FLAGS_ENABLE 0x1

/* The next HyperTransport capability of type ht_cap after pos, at most 48 looked at. */
int pci_find_next_ht_msi_mapping(struct pci_dev *dev, int pos)
{
	int ttl = 48;
	pos = pos ? pci_find_next_capability(dev, static_cast<u8>(pos), PCI_CAP_ID_HT)
		  : pci_find_capability(dev, PCI_CAP_ID_HT);
	while (pos && ttl--) {
		u8 cap;
		if (pci_read_config_byte(dev, pos + 3, &cap) == PCIBIOS_SUCCESSFUL &&
		    (cap & 0xf8) == HT_CAPTYPE_MSI_MAPPING)
			return pos;
		pos = pci_find_next_capability(dev, static_cast<u8>(pos), PCI_CAP_ID_HT);
	}
	return 0;
}

void ht_enable_msi_mapping(struct pci_dev *dev)
{
	for (int pos = pci_find_next_ht_msi_mapping(dev, 0); pos; pos = pci_find_next_ht_msi_mapping(dev, pos)) {
		u8 flags;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL) {
			dev_info(&dev->dev, "Enabling HT MSI Mapping\n");
			pci_write_config_byte(dev, pos + HT_MSI_FLAGS, flags | HT_MSI_FLAGS_ENABLE);
		}
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1166, 0x0036, ht_enable_msi_mapping);
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x7458, ht_enable_msi_mapping);

/* Mellanox parts whose INTx masking bit does not mask. */
constexpr u16 mellanox_broken_intx_devs[] = {
	0x6340, 0x634a, 0x6354, 0x6732, 0x673c, 0x6368, 0x6750, 0x6372, 0x675a, 0x6764, 0x6746, 0x676e, 0x1003, 0x1007,
};

/*
 * ConnectX-4 (0x1013) and ConnectX-4 Lx (0x1015) mask INTx only from
 * firmware 12.14 and 14.14 on: the version is in the initialization
 * segment at the start of BAR 0.
 */
void mellanox_check_broken_intx_masking(struct pci_dev *dev)
{
	for (u16 id : mellanox_broken_intx_devs)
		if (dev->device == id) {
			dev->broken_intx_masking = true;
			return;
		}
	if (dev->device != 0x1013 && dev->device != 0x1015)
		return;
	if (pci_enable_device_mem(dev)) {
		dev_warn(&dev->dev, "Can't enable device memory\n");
		return;
	}
	char *fw_ver = static_cast<char *>(ioremap_nocache(pci_resource_start(dev, 0), 8));
	if (!fw_ver) {
		dev_warn(&dev->dev, "Can't map ConnectX-4 initialization segment\n");
	} else {
		u32 w0 = __builtin_bswap32(readl(fw_ver)), w1 = __builtin_bswap32(readl(fw_ver + 4));
		u16 fw_major = static_cast<u16>(w0 & 0xffff), fw_minor = static_cast<u16>(w0 >> 16);
		u16 fw_subminor = static_cast<u16>(w1 & 0xffff);
		if (fw_minor > 99 || fw_minor < 14) {
			dev_warn(&dev->dev, "ConnectX-4: FW %u.%u.%u doesn't support INTx masking, disabling. Please upgrade FW to %d.14.1100 and up for INTx support\n",
				 fw_major, fw_minor, fw_subminor, dev->device == 0x1013 ? 12 : 14);
			dev->broken_intx_masking = true;
		}
		iounmap(fw_ver);
	}
	pci_disable_device(dev);
}
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0xffff, mellanox_check_broken_intx_masking);

/* ---- SMBus and AC'97 functions some boards' firmware hides ---- */

/* The host bridge tells the board: (subsystem vendor, host bridge, subsystem device). */
struct asus_board {
	u16 ssvid, device, ssdid;
};
constexpr struct asus_board asus_smbus_boards[] = {
	{0x1043, 0x1a30, 0x8025}, {0x1043, 0x1a30, 0x8070}, {0x1043, 0x1a30, 0x8088}, {0x1043, 0x1a30, 0x1626},
	{0x1043, 0x2560, 0x80b1}, {0x1043, 0x2560, 0x80b2}, {0x1043, 0x2560, 0x8093}, {0x1043, 0x2530, 0x8030},
	{0x1043, 0x255d, 0x8070}, {0x1043, 0x254c, 0x80c9}, {0x1043, 0x3580, 0x1751}, {0x1043, 0x3580, 0x1821},
	{0x1043, 0x3580, 0x1897}, {0x1043, 0x3340, 0x184b}, {0x1043, 0x3340, 0x186a}, {0x1043, 0x2570, 0x80f2},
	{0x1043, 0x2590, 0x1882}, {0x1043, 0x2590, 0x1977}, {0x103c, 0x3340, 0x088c}, {0x103c, 0x3340, 0x0890},
	{0x103c, 0x2570, 0x12bc}, {0x103c, 0x2570, 0x12bd}, {0x103c, 0x2570, 0x006a}, {0x103c, 0x2578, 0x12bf},
	{0x144d, 0x3340, 0xc00c}, {0x0e11, 0x3340, 0x0058}, {0x0e11, 0x7123, 0xb16c}, {0x0e11, 0x24c2, 0x00b8},
	{0x0e11, 0x24c2, 0x00b9}, {0x0e11, 0x24c2, 0x00ba}, {0x0e11, 0x1132, 0x001a},
};

} // namespace

/* Set by the host bridge of a board whose firmware hides the i801 SMBus function. */
int asus_hides_smbus;
/* The ICH6 root-complex registers, mapped from suspend to resume. */
void *asus_rcba_base;

namespace {

void asus_hides_smbus_hostbridge(struct pci_dev *dev)
{
	for (const auto &b : asus_smbus_boards)
		if (dev->subsystem_vendor == b.ssvid && dev->device == b.device && dev->subsystem_device == b.ssdid) {
			asus_hides_smbus = 1;
			return;
		}
}
#define ASUS_HOST(d) DECLARE_PCI_FIXUP_HEADER(0x8086, d, asus_hides_smbus_hostbridge)
ASUS_HOST(0x1a30);
ASUS_HOST(0x2560);
ASUS_HOST(0x2530);
ASUS_HOST(0x255d);
ASUS_HOST(0x254c);
ASUS_HOST(0x3580);
ASUS_HOST(0x3340);
ASUS_HOST(0x2570);
ASUS_HOST(0x2590);
ASUS_HOST(0x2578);
ASUS_HOST(0x7123);
ASUS_HOST(0x24c2);
ASUS_HOST(0x1132);

void asus_hides_smbus_lpc(struct pci_dev *dev)
{
	if (!asus_hides_smbus)
		return;
	u16 val;
	pci_read_config_word(dev, 0xf2, &val);
	if (val & 0x8) {
		pci_write_config_word(dev, 0xf2, val & ~0x8);
		pci_read_config_word(dev, 0xf2, &val);
		if (val & 0x8)
			dev_info(&dev->dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
		else
			dev_info(&dev->dev, "Enabled i801 SMBus device\n");
	}
}
#define ASUS_LPC(d)                                             \
	DECLARE_PCI_FIXUP_HEADER(0x8086, d, asus_hides_smbus_lpc); \
	DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, d, asus_hides_smbus_lpc)
ASUS_LPC(0x2410);
ASUS_LPC(0x24c0);
ASUS_LPC(0x2440);
ASUS_LPC(0x2480);
ASUS_LPC(0x248c);
ASUS_LPC(0x24cc);
ASUS_LPC(0x24d0);

/* ICH6: the SMBus function's hide bit is in the root-complex block, mapped across suspend. */
void asus_hides_smbus_lpc_ich6_suspend(struct pci_dev *dev)
{
	if (!asus_hides_smbus)
		return;
	WARN_ON(asus_rcba_base);
	u32 rcba;
	pci_read_config_dword(dev, 0xf0, &rcba);
	asus_rcba_base = ioremap_nocache(rcba & 0xffffc000, 0x4000);
}
DECLARE_PCI_FIXUP_SUSPEND(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_suspend);

void asus_hides_smbus_lpc_ich6_resume_early(struct pci_dev *)
{
	if (!asus_hides_smbus || !asus_rcba_base)
		return;
	char *reg = static_cast<char *>(asus_rcba_base) + 0x3418;
	writel(readl(reg) & 0xfffffff7, reg);
}
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_resume_early);

void asus_hides_smbus_lpc_ich6_resume(struct pci_dev *dev)
{
	if (!asus_hides_smbus || !asus_rcba_base)
		return;
	iounmap(asus_rcba_base);
	asus_rcba_base = nullptr;
	dev_info(&dev->dev, "Enabled ICH6/i801 SMBus device\n");
}
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_resume);

void asus_hides_smbus_lpc_ich6(struct pci_dev *dev)
{
	asus_hides_smbus_lpc_ich6_suspend(dev);
	asus_hides_smbus_lpc_ich6_resume_early(dev);
	asus_hides_smbus_lpc_ich6_resume(dev);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, asus_hides_smbus_lpc_ich6);

void asus_hides_ac97_lpc(struct pci_dev *dev)
{
	if (dev->subsystem_vendor != 0x1043 || dev->device != 0x3227)
		return;
	u8 val;
	pci_read_config_byte(dev, 0x50, &val);
	if (val & 0xc0) {
		pci_write_config_byte(dev, 0x50, val & ~0xc0);
		pci_read_config_byte(dev, 0x50, &val);
		if (val & 0xc0)
			dev_info(&dev->dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
		else
			dev_info(&dev->dev, "Enabled onboard AC97/MC97 devices\n");
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, asus_hides_ac97_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x3227, asus_hides_ac97_lpc);

/* MSI K8T Neo2-FIR: its firmware hides the on-board sound function. */
const struct dmi_system_id k8t_sound_dmi[] = {
	{
		.callback = nullptr,
		.ident = "MSI-K8T-Neo2Fir",
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, "MSI"), DMI_MATCH(DMI_PRODUCT_NAME, "MS-6702E")},
		.driver_data = nullptr,
	},
	{},
};

void pci_fixup_msi_k8t_onboard_sound(struct pci_dev *dev)
{
	if (!dmi_check_system(k8t_sound_dmi))
		return;
	u8 val;
	pci_read_config_byte(dev, 0x50, &val);
	if (val & 0x40) {
		pci_write_config_byte(dev, 0x50, val & ~0x40);
		pci_read_config_byte(dev, 0x50, &val);
		if (val & 0x40)
			dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!\n");
		else
			dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; enabled onboard soundcard\n");
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound);

/* The firmware leaves Intel graphics interrupts enabled: nothing handles them yet. */
void disable_igfx_irq(struct pci_dev *dev)
{
	char *regs = static_cast<char *>(pci_iomap(dev, 0, 0));
	if (!regs) {
		dev_warn(&dev->dev, "igfx quirk: Can't iomap PCI device\n");
		return;
	}
	if (readl(regs + 0x4400c)) {
		dev_warn(&dev->dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
		writel(0, regs + 0x4400c);
	}
	pci_iounmap(dev, regs);
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0102, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x010a, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0152, disable_igfx_irq);

/* The MCP55 NIC of two ASUS boards loses MSI. */
const struct dmi_system_id p5n32_dmi[] = {
	{.callback = nullptr, .ident = "P5N32-SLI PREMIUM", .matches = {DMI_MATCH(DMI_BOARD_NAME, "P5N32-SLI PREMIUM")},
	 .driver_data = nullptr},
	{.callback = nullptr, .ident = "P5N32-E SLI", .matches = {DMI_MATCH(DMI_BOARD_NAME, "P5N32-E SLI")},
	 .driver_data = nullptr},
	{},
};

void nvenet_msi_disable(struct pci_dev *dev)
{
	if (dmi_check_system(p5n32_dmi)) {
		dev_info(&dev->dev, "Disabling msi for MCP55 NIC on P5N32-SLI\n");
		dev->no_msi = true;
	}
}
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0373, nvenet_msi_disable);

/* ---- HyperTransport MSI mappings of NVIDIA and ULi chipsets ---- */

/* The flags of the slave capability's link that says whether this is the chain's end. */
bool ht_link_is_end_of_chain(struct pci_dev *dev, int pos)
{
	u16 cmd;
	pci_read_config_word(dev, pos + 2, &cmd); /* the capability's command word */
	int ctrl_off = (cmd & (1 << 10)) ? 4 : 8;
	u16 ctrl;
	pci_read_config_word(dev, pos + ctrl_off, &ctrl);
	return ctrl & (1 << 6);
}

/*
 * A leaf device enables its mapping unless it ends its chain and a later
 * device on its bus, before the next chain, maps MSI already.
 */
void nv_ht_enable_msi_mapping(struct pci_dev *dev)
{
	struct pci_dev *host_bridge = nullptr;
	int slot = static_cast<int>(PCI_SLOT(dev->devfn));
	/* The nearest function 0 at or before this slot with an HT slave capability. */
	for (int i = slot; i >= 0; i--) {
		struct pci_dev *d = pci_get_slot(dev->bus, PCI_DEVFN(i, 0));
		if (!d)
			continue;
		if (pci_find_ht_capability(d, HT_CAPTYPE_SLAVE)) {
			host_bridge = d;
			break;
		}
		pci_dev_put(d);
	}
	if (!host_bridge)
		return;
	int pos = pci_find_ht_capability(host_bridge, HT_CAPTYPE_SLAVE);
	if (host_bridge == dev && pos && ht_link_is_end_of_chain(dev, pos)) {
		for (int i = slot + 1; i < 0x20; i++) {
			struct pci_dev *d = pci_get_slot(dev->bus, PCI_DEVFN(i, 0));
			if (!d)
				continue;
			bool slave = pci_find_ht_capability(d, HT_CAPTYPE_SLAVE) != 0;
			bool maps = pci_find_ht_capability(d, HT_CAPTYPE_MSI_MAPPING) != 0;
			pci_dev_put(d);
			if (slave)
				break;
			if (maps) {
				pci_dev_put(host_bridge);
				return;
			}
		}
	}
	if (!msi_ht_cap_enabled(host_bridge))
		ht_enable_msi_mapping(dev);
	pci_dev_put(host_bridge);
}

void __nv_msi_ht_cap_quirk(struct pci_dev *dev, int all)
{
	if (!pci_msi_enabled())
		return;
	int found = ht_check_msi_mapping(dev);
	if (found == 0)
		return;
	struct pci_dev *host_bridge = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
	if (!host_bridge) {
		dev_warn(&dev->dev, "nv_msi_ht_cap_quirk didn't locate host bridge\n");
		return;
	}
	if (pci_find_ht_capability(host_bridge, HT_CAPTYPE_SLAVE)) {
		if (found == 1) {
			if (all)
				ht_enable_msi_mapping(dev);
			else
				nv_ht_enable_msi_mapping(dev);
		}
	} else if (found == 2) {
		for (int pos = pci_find_next_ht_msi_mapping(dev, 0); pos; pos = pci_find_next_ht_msi_mapping(dev, pos)) {
			u8 flags;
			if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL) {
				dev_info(&dev->dev, "Disabling HT MSI Mapping\n");
				pci_write_config_byte(dev, pos + HT_MSI_FLAGS, flags & ~HT_MSI_FLAGS_ENABLE);
			}
		}
	}
	pci_dev_put(host_bridge);
}

void nv_msi_ht_cap_quirk_all(struct pci_dev *dev)
{
	__nv_msi_ht_cap_quirk(dev, 1);
}
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0xffff, nv_msi_ht_cap_quirk_all);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10b9, 0xffff, nv_msi_ht_cap_quirk_all);

void nv_msi_ht_cap_quirk_leaf(struct pci_dev *dev)
{
	__nv_msi_ht_cap_quirk(dev, 0);
}
DECLARE_PCI_FIXUP_FINAL(0x10de, 0xffff, nv_msi_ht_cap_quirk_leaf);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10de, 0xffff, nv_msi_ht_cap_quirk_leaf);

/*
 * The boot display's ROM: the firmware copied it to 0xC0000 and that copy
 * is what it ran; a display behind a bridge that does not forward the
 * VGA ranges cannot be it.
 */
} // namespace

/* Whether one of its HT MSI mappings is enabled (the first readable one decides); 0 when it has none. */
extern "C" int msi_ht_cap_enabled(struct pci_dev *dev)
{
	for (int pos = pci_find_next_ht_msi_mapping(dev, 0); pos; pos = pci_find_next_ht_msi_mapping(dev, pos)) {
		u8 flags;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL) {
			dev_info(&dev->dev, "Found %s HT MSI Mapping\n",
				 (flags & HT_MSI_FLAGS_ENABLE) ? "enabled" : "disabled");
			return flags & HT_MSI_FLAGS_ENABLE;
		}
	}
	return 0;
}

/* 0: no HT MSI mapping; 1: present but none enabled; 2: one is enabled. */
extern "C" int ht_check_msi_mapping(struct pci_dev *dev)
{
	int found = 0;
	for (int pos = pci_find_next_ht_msi_mapping(dev, 0); pos; pos = pci_find_next_ht_msi_mapping(dev, pos)) {
		u8 flags;
		if (found < 1)
			found = 1;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL &&
		    (flags & HT_MSI_FLAGS_ENABLE)) {
			found = 2;
			break;
		}
	}
	return found;
}

/* ---- I/O blocks the firmware hid in southbridges ---- */

/* A BAR whose header lies about it: an I/O range of the given size at the register's base, never moved. */
extern "C" void quirk_io(struct pci_dev *dev, int pos, unsigned int size, const char *name)
{
	u32 region;
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + (pos << 2), &region);
	if (!region)
		return;
	struct resource *res = &dev->resource[pos];
	res->name = pci_name(dev);
	res->flags = (region & 3) | IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN;
	region &= ~(size - 1);
	struct pci_bus_region bus_region = {region, region + size - 1};
	pcibios_bus_to_resource(dev->bus, res, &bus_region);
	dev_info(&dev->dev, "[Firmware Bug]: %s quirk: reg 0x%x: %pR\n", name, PCI_BASE_ADDRESS_0 + (pos << 2), res);
}

/* A range given by a 16-bit base outside the BARs, kept in one of the spare slots and claimed. */
extern "C" void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr, const char *name)
{
	u16 region;
	pci_read_config_word(dev, port, &region);
	region = static_cast<u16>(region & ~(size - 1));
	if (!region)
		return;
	struct resource *res = &dev->resource[nr];
	res->name = pci_name(dev);
	res->flags = IORESOURCE_IO;
	struct pci_bus_region bus_region = {region, region + size - 1u};
	pcibios_bus_to_resource(dev->bus, res, &bus_region);
	if (!pci_claim_resource(dev, nr))
		dev_info(&dev->dev, "quirk: %pR claimed by %s\n", res, name);
}

/* The size is the largest power of two, from 16 down, that the mask leaves whole; only reported. */
extern "C" void piix4_io_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable)
{
	u32 devres;
	pci_read_config_dword(dev, static_cast<int>(port), &devres);
	if ((devres & enable) != enable)
		return;
	u32 mask = (devres >> 16) & 15;
	u32 base = devres & 0xffff;
	u32 size = 16;
	for (;;) {
		u32 bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	base &= -size;
	dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

extern "C" void piix4_mem_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable)
{
	u32 devres;
	pci_read_config_dword(dev, static_cast<int>(port), &devres);
	if ((devres & enable) != enable)
		return;
	u32 base = devres & 0xffff0000;
	u32 mask = (devres & 0x3f) << 16;
	u32 size = 128 << 16;
	for (;;) {
		u32 bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	base &= -size;
	dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

namespace {

void quirk_piix4_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
	u32 res_a;
	pci_read_config_dword(dev, 0x5c, &res_a);
	piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
	piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
	if (res_a & (1 << 29)) {
		piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
	}
	if (res_a & (1 << 30)) {
		piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
	}
	piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
	piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x7113, quirk_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x719b, quirk_piix4_acpi);

void quirk_ali7101_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
	quirk_io_region(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}
DECLARE_PCI_FIXUP_HEADER(0x10b9, 0x7101, quirk_ali7101_acpi);

void quirk_ich4_lpc_acpi(struct pci_dev *dev)
{
	u8 enable;
	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x5c, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2410, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2420, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2440, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x244c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2480, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x248c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24cc, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24d0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25a1, quirk_ich4_lpc_acpi);

void ich6_lpc_acpi_gpio(struct pci_dev *dev)
{
	u8 enable;
	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x80)
		quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x4c, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

/* The generic LPC decode windows are only reported: what sits behind them is the platform's business. */
void ich6_lpc_generic_decode(struct pci_dev *dev, int reg, const char *name, int dynsize)
{
	u32 val;
	pci_read_config_dword(dev, reg, &val);
	if (!(val & 1))
		return;
	u32 size = dynsize ? 16 : 128;
	u32 base = (val & 0xfffc) & ~(size - 1);
	dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void quirk_ich6_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 0);
	ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 1);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2640, quirk_ich6_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, quirk_ich6_lpc);

void ich7_lpc_generic_decode(struct pci_dev *dev, int reg, const char *name)
{
	u32 val;
	pci_read_config_dword(dev, reg, &val);
	if (!(val & 1))
		return;
	u32 base = val & 0xfffc;
	u32 mask = ((val >> 16) & 0xfc) | 3;
	dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

void quirk_ich7_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
	ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
	ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
	ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b8, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b9, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bd, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2810, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2811, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2812, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2814, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2815, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2912, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2914, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2916, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2918, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3a16, quirk_ich7_lpc);

void quirk_vt82c586_acpi(struct pci_dev *dev)
{
	if (dev->revision & 0x10)
		quirk_io_region(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3040, quirk_vt82c586_acpi);

void quirk_vt82c686_acpi(struct pci_dev *dev)
{
	quirk_vt82c586_acpi(dev);
	quirk_io_region(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
	quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3057, quirk_vt82c686_acpi);

void quirk_vt8235_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
	quirk_io_region(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, quirk_vt8235_acpi);

/* This ISA bridge's header gives wrong BAR sizes unless BAR 0 is 8 ports long. */
void quirk_cs5536_vsa(struct pci_dev *dev)
{
	if (pci_resource_len(dev, 0) != 8) {
		quirk_io(dev, 0, 8, "CS5536 ISA bridge");
		quirk_io(dev, 1, 256, "CS5536 ISA bridge");
		quirk_io(dev, 2, 64, "CS5536 ISA bridge");
		dev_info(&dev->dev, "%s bug detected (incorrect header); workaround applied\n", "CS5536 ISA bridge");
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x2090, quirk_cs5536_vsa);

void pci_fixup_video(struct pci_dev *pdev)
{
	for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (bridge && pci_is_bridge(bridge)) {
			u16 config;
			pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &config);
			if (!(config & PCI_BRIDGE_CTL_VGA))
				return;
		}
	}
	struct pci_dev *vga = vga_default_device();
	if (vga && vga != pdev)
		return;
	u16 cmd;
	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	if (!(cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
		return;
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	pci_disable_rom(pdev);
	if (res->parent)
		release_resource(res);
	res->start = 0xc0000;
	res->end = res->start + 0x20000 - 1;
	res->flags = IORESOURCE_MEM | IORESOURCE_ROM_SHADOW | IORESOURCE_PCI_FIXED;
	dev_info(&pdev->dev, "Video device with shadowed ROM at %pR\n", res);
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0xffff, 0xffff, PCI_CLASS_DISPLAY_VGA, 8, pci_fixup_video);

} // namespace
