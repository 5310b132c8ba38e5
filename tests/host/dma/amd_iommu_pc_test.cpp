/*
 * AMD IOMMU performance counters over a simulated register window: the
 * probe (a write and read-back of bank 0 counter 0, then the limits from
 * the configuration register), 64-bit registers as two 32-bit halves, the
 * register and limit checks, and the per-device-id accessors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "host_prefix.h"
#include <varno/amd-iommu.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/printk_host.h"

extern "C" {
u16 amd_iommu_last_bdf;
struct amd_iommu **amd_iommu_rlookup_table;
}

namespace {

/*
 * An IOMMU with the large window as plain memory and the counters
 * announced; mapped is how much of it the IOMMU's set-up mapped.
 */
struct SimIommu {
	std::vector<uint8_t> window = std::vector<uint8_t>(MMIO_REGION_LENGTH_LARGE);
	struct amd_iommu iommu = {};

	SimIommu(unsigned int banks, unsigned int counters, bool has_pc = true, u64 mapped = MMIO_REGION_LENGTH_LARGE)
	{
		iommu.mmio_base = window.data();
		iommu.mmio_phys_end = mapped;
		iommu.cap = 1u << IOMMU_CAP_EFR;
		iommu.features = has_pc ? FEATURE_PC : 0;
		put32(MMIO_CNTR_CONF_OFFSET, (banks << 12) | (counters << 7));
	}
	void put32(uint32_t off, uint32_t v) { memcpy(&window[off], &v, 4); }
	uint32_t get32(uint32_t off) const
	{
		uint32_t v;
		memcpy(&v, &window[off], 4);
		return v;
	}
};

class AmdIommuPc : public ::testing::Test {
protected:
	struct amd_iommu *lookup[0x100] = {};
	void SetUp() override
	{
		amd_iommu_last_bdf = 0xff;
		amd_iommu_rlookup_table = lookup;
		amd_iommu_pc_present = false;
		host_log_reset();
	}
	void TearDown() override { amd_iommu_rlookup_table = nullptr; }
};

TEST_F(AmdIommuPc, ProbeReadsTheLimitsAndLeavesItsValue)
{
	SimIommu sim(2, 4);
	init_iommu_perf_ctr(&sim.iommu);
	EXPECT_TRUE(amd_iommu_pc_supported());
	EXPECT_EQ(sim.iommu.max_banks, 2);
	EXPECT_EQ(sim.iommu.max_counters, 4);
	EXPECT_EQ(sim.get32(MMIO_CNTR_REG_OFFSET), 0xabcdu);
	EXPECT_EQ(sim.get32(MMIO_CNTR_REG_OFFSET + 4), 0u);
	const std::vector<std::string> want = { "AMD-Vi: IOMMU performance counters supported" };
	EXPECT_EQ(host_log_texts(), want);
}

TEST_F(AmdIommuPc, NoProbeWithoutTheFeature)
{
	SimIommu sim(2, 4, false);
	init_iommu_perf_ctr(&sim.iommu);
	EXPECT_FALSE(amd_iommu_pc_supported());
	EXPECT_EQ(sim.iommu.max_banks, 0);
	EXPECT_EQ(sim.get32(MMIO_CNTR_REG_OFFSET), 0u);
}

TEST_F(AmdIommuPc, RegistersAreTwoHalves)
{
	SimIommu sim(1, 3);
	init_iommu_perf_ctr(&sim.iommu);
	/* Bank 1, counter 2, register 0x10. */
	const uint32_t off = ((0x40u | 1) << 12) | (2u << 8) | 0x10;
	sim.put32(off, 0x89abcdefu);
	sim.put32(off + 4, 0x01234567u);
	u64 v = 0;
	ASSERT_EQ(iommu_pc_get_set_reg_val(&sim.iommu, 1, 2, 0x10, &v, false), 0);
	EXPECT_EQ(v, 0x0123456789abcdefULL);

	v = 0xfedcba9876543210ULL;
	ASSERT_EQ(iommu_pc_get_set_reg_val(&sim.iommu, 1, 2, 0x18, &v, true), 0);
	EXPECT_EQ(sim.get32(off + 8), 0x76543210u);
	EXPECT_EQ(sim.get32(off + 12), 0xfedcba98u);
}

TEST_F(AmdIommuPc, RegisterAndLimitChecks)
{
	SimIommu sim(1, 3);
	init_iommu_perf_ctr(&sim.iommu);
	struct Case {
		u8 bank, cntr, fxn;
		int want;
		size_t warnings;
	} const cases[] = {
		{ 0, 0, 0x30, -ENODEV, 1 },   /* past the sixth register */
		{ 0, 0, 0x0c, -ENODEV, 1 },   /* not a register's start */
		{ 1, 3, 0x28, 0, 0 },	      /* the last register of the last counter */
		{ 1, 4, 0x00, -EINVAL, 0 },   /* offset 0x41400: past the counters */
		{ 2, 0, 0x00, -EINVAL, 0 },   /* past the banks */
		{ 0, 15, 0x28, 0, 0 },	      /* within the limit as an offset */
		{ 0, 16, 0x00, -EINVAL, 0 },  /* wider than the counter field: bank 1's counter 0 */
		{ 64, 0, 0x00, -EINVAL, 0 },  /* wider than the bank field: bank 0 */
		{ 65, 3, 0x28, -EINVAL, 0 },  /* bank 1 again */
	};
	for (const Case &c : cases) {
		host_log_reset();
		u64 v = 0;
		EXPECT_EQ(iommu_pc_get_set_reg_val(&sim.iommu, c.bank, c.cntr, c.fxn, &v, false), c.want)
			<< int(c.bank) << "/" << int(c.cntr) << "/" << int(c.fxn);
		EXPECT_EQ(host_warnings().size(), c.warnings) << int(c.fxn);
	}
}

TEST_F(AmdIommuPc, AccessByDeviceId)
{
	SimIommu sim(3, 5);
	lookup[0x20] = &sim.iommu;
	u64 v = 7;
	/* Before the probe nothing is offered. */
	EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0x20, 0, 0, 0, &v, true), -ENODEV);
	init_iommu_perf_ctr(&sim.iommu);
	EXPECT_EQ(amd_iommu_pc_get_max_banks(0x20), 3);
	EXPECT_EQ(amd_iommu_pc_get_max_counters(0x20), 5);
	EXPECT_EQ(amd_iommu_pc_get_max_banks(0x21), 0);
	EXPECT_EQ(amd_iommu_pc_get_max_counters(0x121), 0);
	EXPECT_EQ(amd_iommu_pc_get_set_reg_val(0x21, 0, 0, 0, &v, true), -ENODEV);
	ASSERT_EQ(amd_iommu_pc_get_set_reg_val(0x20, 3, 5, 0x28, &v, true), 0);
	EXPECT_EQ(sim.get32(((0x40u | 3) << 12) | (5u << 8) | 0x28), 7u);
}

/*
 * The feature bit without the counters announced: only the small window is
 * mapped, the counters are not in it. Last: a failed probe withdraws the
 * counters for the rest of the run.
 */
TEST_F(AmdIommuPc, NoCountersOutsideTheMappedWindow)
{
	SimIommu sim(2, 4, true, MMIO_REGION_LENGTH);
	init_iommu_perf_ctr(&sim.iommu);
	EXPECT_FALSE(amd_iommu_pc_supported());
	EXPECT_EQ(sim.get32(MMIO_CNTR_REG_OFFSET), 0u);
	const std::vector<std::string> want = { "AMD-Vi: Unable to write to IOMMU perf counter." };
	EXPECT_EQ(host_log_texts(), want);
	u64 v = 1;
	EXPECT_EQ(iommu_pc_get_set_reg_val(&sim.iommu, 0, 0, 0, &v, true), -EINVAL);
	EXPECT_EQ(sim.get32(MMIO_CNTR_REG_OFFSET), 0u);
}

} // namespace
