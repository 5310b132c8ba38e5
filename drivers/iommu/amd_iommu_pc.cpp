/*
 * AMD IOMMU performance counters: banks of counters in the IOMMU's large
 * register window, each counter with six 64-bit registers. The counter
 * event driver reaches them only through these accessors; the counters are
 * probed once per IOMMU while it is set up.
 */
#define pr_fmt(fmt) "AMD-Vi: " fmt

#include <varno/types.h>
#include <varno/amd-iommu.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <asm/io.h>

namespace {

/* The register window offset of one counter register. */
constexpr u32 counter_offset(u8 bank, u8 cntr, u8 fxn)
{
	return (static_cast<u32>(0x40 | bank) << 12) | (static_cast<u32>(cntr) << 8) | fxn;
}

/* Once one IOMMU failed its probe, counters are not offered for any. */
constinit bool pc_probe_failed;

struct amd_iommu *iommu_of(u16 devid)
{
	return devid <= amd_iommu_last_bdf && amd_iommu_rlookup_table ? amd_iommu_rlookup_table[devid] : nullptr;
}

} // namespace

extern "C" {

bool amd_iommu_pc_present;

int iommu_pc_get_set_reg_val(struct amd_iommu *iommu, u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write)
{
	/* Six registers per counter, 8 bytes apart. */
	if (WARN_ON(fxn > 0x28 || (fxn & 7)))
		return -ENODEV;

	/* Six bits of bank and four of counter: wider values would name another counter's registers. */
	if (bank > 0x3f || cntr > 0xf)
		return -EINVAL;
	const u32 offset = counter_offset(bank, cntr, fxn);
	const u32 max_offset_lim = counter_offset(iommu->max_banks, iommu->max_counters, 0x28);
	if (offset > max_offset_lim)
		return -EINVAL;
	/* The counters lie beyond the small window, which is all an IOMMU not announcing them has mapped. */
	if (offset + sizeof(u64) > iommu->mmio_phys_end)
		return -EINVAL;

	if (is_write) {
		writel(static_cast<u32>(*value), iommu->mmio_base + offset);
		writel(static_cast<u32>(*value >> 32), iommu->mmio_base + offset + 4);
	} else {
		*value = static_cast<u64>(readl(iommu->mmio_base + offset + 4)) << 32;
		*value |= readl(iommu->mmio_base + offset);
	}
	return 0;
}

void init_iommu_perf_ctr(struct amd_iommu *iommu)
{
	if (!(iommu->cap & (1u << IOMMU_CAP_EFR)) || !(iommu->features & FEATURE_PC))
		return;

	amd_iommu_pc_present = !pc_probe_failed;

	/* The probe writes with the limits still unknown: bank 0, counter 0 is always within them. */
	u64 val = 0xabcd, val2 = 0;
	if (iommu_pc_get_set_reg_val(iommu, 0, 0, 0, &val, true) || iommu_pc_get_set_reg_val(iommu, 0, 0, 0, &val2, false) ||
	    val != val2) {
		pr_err("Unable to write to IOMMU perf counter.\n");
		amd_iommu_pc_present = false;
		pc_probe_failed = true;
		return;
	}

	pr_info("IOMMU performance counters supported\n");
	const u32 conf = readl(iommu->mmio_base + MMIO_CNTR_CONF_OFFSET);
	iommu->max_banks = static_cast<u8>((conf >> 12) & 0x3f);
	iommu->max_counters = static_cast<u8>((conf >> 7) & 0xf);
}

bool amd_iommu_pc_supported(void)
{
	return amd_iommu_pc_present;
}
EXPORT_SYMBOL(amd_iommu_pc_supported);

u8 amd_iommu_pc_get_max_banks(u16 devid)
{
	struct amd_iommu *iommu = iommu_of(devid);
	return iommu ? iommu->max_banks : 0;
}
EXPORT_SYMBOL(amd_iommu_pc_get_max_banks);

u8 amd_iommu_pc_get_max_counters(u16 devid)
{
	struct amd_iommu *iommu = iommu_of(devid);
	return iommu ? iommu->max_counters : 0;
}
EXPORT_SYMBOL(amd_iommu_pc_get_max_counters);

int amd_iommu_pc_get_set_reg_val(u16 devid, u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write)
{
	struct amd_iommu *iommu = iommu_of(devid);
	if (!amd_iommu_pc_present || !iommu)
		return -ENODEV;
	return iommu_pc_get_set_reg_val(iommu, bank, cntr, fxn, value, is_write);
}
EXPORT_SYMBOL(amd_iommu_pc_get_set_reg_val);

} // extern "C"
