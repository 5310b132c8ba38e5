/* Counter and event-select reservation bitmaps across vendors and families. */
#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "cpu_host.h"

namespace {

/* Gives back every managed bit a test may have taken, through the public calls. */
void release_all(unsigned int ctr_base, unsigned int sel_base, unsigned int stride)
{
	for (unsigned int i = 0; i < 67; i++) {
		release_perfctr_nmi(ctr_base + i * stride);
		release_evntsel_nmi(sel_base + i * stride);
	}
}

struct MapCase {
	const char *name;
	int vendor, family;
	bool arch_perfmon;
	unsigned int ctr0, sel0; /* registers of bit 0 */
	unsigned int stride;     /* register distance between bits */
};

/* Failures name the case rather than dump its bytes. */
void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

const MapCase map_cases[] = {
	{ "amd_legacy", X86_VENDOR_AMD, 0x10, false, 0xc0010004, 0xc0010000, 1 },
	{ "amd_fam15h", X86_VENDOR_AMD, 0x15, false, 0xc0010201, 0xc0010200, 2 },
	{ "intel_arch_perfmon", X86_VENDOR_INTEL, 6, true, 0xc1, 0x186, 1 },
	{ "intel_p6", X86_VENDOR_INTEL, 6, false, 0xc1, 0x186, 1 },
	{ "intel_fam11", X86_VENDOR_INTEL, 11, false, 0x20, 0x28, 1 },
	{ "intel_p4", X86_VENDOR_INTEL, 15, false, 0x300, 0x3a0, 1 },
	{ "intel_arch_perfmon_overrides_family", X86_VENDOR_INTEL, 15, true, 0xc1, 0x186, 1 },
};

class MapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapTest, RegistersMapToTheirBits)
{
	const MapCase &c = GetParam();
	host_cpu_reset(c.vendor, c.family, 1,
		       c.arch_perfmon ? std::vector<unsigned int>{ X86_FEATURE_ARCH_PERFMON }
				      : std::vector<unsigned int>{});

	/* Bits 0, 1 and the last managed one, 66. */
	for (unsigned int bit : { 0u, 1u, 66u }) {
		unsigned int ctr = c.ctr0 + bit * c.stride;
		unsigned int sel = c.sel0 + bit * c.stride;

		EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(bit)) << bit;
		EXPECT_EQ(reserve_perfctr_nmi(ctr), 1) << bit;
		EXPECT_FALSE(avail_to_resrv_perfctr_nmi_bit(bit)) << bit;
		EXPECT_EQ(reserve_perfctr_nmi(ctr), 0) << bit;
		/* The event selects are a bitmap of their own. */
		EXPECT_EQ(reserve_evntsel_nmi(sel), 1) << bit;
		EXPECT_EQ(reserve_evntsel_nmi(sel), 0) << bit;
	}
	/* Bit 67 and registers below the base are not managed: always granted. */
	for (unsigned int ctr : { c.ctr0 + 67 * c.stride, c.ctr0 - 1 }) {
		EXPECT_EQ(reserve_perfctr_nmi(ctr), 1) << std::hex << ctr;
		EXPECT_EQ(reserve_perfctr_nmi(ctr), 1) << std::hex << ctr;
		release_perfctr_nmi(ctr);
	}
	for (unsigned int sel : { c.sel0 + 67 * c.stride, c.sel0 - 1 }) {
		EXPECT_EQ(reserve_evntsel_nmi(sel), 1) << std::hex << sel;
		EXPECT_EQ(reserve_evntsel_nmi(sel), 1) << std::hex << sel;
	}

	release_perfctr_nmi(c.ctr0 + c.stride);
	EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(1));
	EXPECT_FALSE(avail_to_resrv_perfctr_nmi_bit(0));
	EXPECT_EQ(reserve_perfctr_nmi(c.ctr0 + c.stride), 1);

	release_all(c.ctr0, c.sel0, c.stride);
	for (unsigned int bit = 0; bit < 67; bit++)
		EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(bit)) << bit;
}

INSTANTIATE_TEST_SUITE_P(Perfctr, MapTest, ::testing::ValuesIn(map_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(Perfctr, OtherVendorsShareBitZero)
{
	for (int vendor : { X86_VENDOR_CENTAUR, X86_VENDOR_UNKNOWN }) {
		host_cpu_reset(vendor, 6, 1);
		EXPECT_EQ(reserve_perfctr_nmi(0xc1), 1);
		EXPECT_EQ(reserve_perfctr_nmi(0x4242), 0);
		EXPECT_EQ(reserve_evntsel_nmi(0x186), 1);
		EXPECT_EQ(reserve_evntsel_nmi(0x1), 0);
		release_perfctr_nmi(0x1);
		release_evntsel_nmi(0x2);
		EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(0));
	}
}

TEST(Perfctr, IntelWithoutPerfmonInOtherFamilies)
{
	host_cpu_reset(X86_VENDOR_INTEL, 5, 1);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1), 1);
	EXPECT_EQ(reserve_perfctr_nmi(0x300), 0);
	release_perfctr_nmi(0xc2);
	EXPECT_TRUE(avail_to_resrv_perfctr_nmi_bit(0));
}

TEST(PerfctrDeathTest, CounterBitBeyondTheManagedRange)
{
	host_cpu_reset(X86_VENDOR_INTEL, 6, 1);
	EXPECT_DEATH(avail_to_resrv_perfctr_nmi_bit(67), "");
}

} // namespace
