#include <gtest/gtest.h>
#include <map>
#include <vector>

#include "host_prefix.h"
#include <asm/fpu/xstate.h>
#include "host_unprefix.h"

namespace {

/* Recorded answers of CPUID(0xD, subleaf) for one processor. */
using Leaves = std::map<u32, xstate_cpuid_regs>;

const Leaves *answers;
std::vector<u32> asked;

void fake_cpuid(u32 subleaf, struct xstate_cpuid_regs *out)
{
	asked.push_back(subleaf);
	auto it = answers->find(subleaf);
	*out = it == answers->end() ? xstate_cpuid_regs{0, 0, 0, 0} : it->second;
}

/* AVX only (a Haswell desktop part). */
const Leaves haswell = {
	{2, {256, 576, 0, 0}},
};

/* AVX, MPX, AVX-512 and protection keys (a server part); 8 is the supervisor trace state. */
const Leaves server = {
	{2, {256, 576, 0, 0}},   {3, {64, 960, 0, 0}},    {4, {64, 1024, 0, 0}},
	{5, {64, 1088, 0, 0}},   {6, {512, 1152, 0, 0}},  {7, {1024, 1664, 0, 0}},
	{8, {128, 0, 1, 0}},     {9, {8, 2688, 0, 0}},
};

/*
 * Invented answers that exercise the compaction rules: component 3 is
 * absent (takes no room), component 4 has an odd size, component 5 wants
 * 64-byte alignment.
 */
const Leaves aligned = {
	{2, {256, 576, 0, 0}},
	{4, {72, 1024, 0, 0}},
	{5, {64, 1152, 2, 0}},
};

/* Offsets that go backwards. */
const Leaves misordered = {
	{2, {256, 832, 0, 0}},
	{3, {64, 576, 0, 0}},
};

struct LayoutCase {
	const char *name;
	const Leaves *leaves;
	u64 mask;
	bool compacted;
	std::vector<int> offsets;       /* standard, per component 0..9 */
	std::vector<int> sizes;
	std::vector<int> comp_offsets;  /* kernel image */
	unsigned int expected_size;
};

const std::vector<int> none = {};

class XstateLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(XstateLayout, OffsetsSizesAndImageSize)
{
	const LayoutCase &c = GetParam();
	struct xstate_layout l;

	answers = c.leaves;
	xstate_compute_layout(fake_cpuid, c.mask, c.compacted, &l);
	for (int i = 0; i < XSTATE_NR_FEATURES; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(c.offsets[i], l.offsets[i]);
		EXPECT_EQ(c.sizes[i], l.sizes[i]);
		EXPECT_EQ(c.comp_offsets[i], l.comp_offsets[i]);
	}
	EXPECT_FALSE(l.misordered);
	EXPECT_EQ(c.expected_size, xstate_expected_size(fake_cpuid, c.mask, c.compacted));
}

INSTANTIATE_TEST_SUITE_P(
	Processors, XstateLayout,
	::testing::Values(
		LayoutCase{"haswell_standard", &haswell, 0x7, false,
			   {0, 160, 576, -1, -1, -1, -1, -1, -1, -1},
			   {160, 256, 256, -1, -1, -1, -1, -1, -1, -1},
			   {0, 160, 576, -1, -1, -1, -1, -1, -1, -1}, 832},
		/* XSAVES with x87, SSE and AVX only: AVX right behind the header. */
		LayoutCase{"haswell_compacted", &haswell, 0x7, true,
			   {0, 160, 576, -1, -1, -1, -1, -1, -1, -1},
			   {160, 256, 256, -1, -1, -1, -1, -1, -1, -1},
			   {0, 160, 576, 832, 832, 832, 832, 832, 832, 832}, 832},
		LayoutCase{"server_standard", &server, 0x2FF, false,
			   {0, 160, 576, 960, 1024, 1088, 1152, 1664, -1, 2688},
			   {160, 256, 256, 64, 64, 64, 512, 1024, -1, 8},
			   {0, 160, 576, 960, 1024, 1088, 1152, 1664, -1, 2688}, 2696},
		/* The disabled supervisor component 8 takes no room before PKRU. */
		LayoutCase{"server_compacted", &server, 0x2FF, true,
			   {0, 160, 576, 960, 1024, 1088, 1152, 1664, -1, 2688},
			   {160, 256, 256, 64, 64, 64, 512, 1024, -1, 8},
			   {0, 160, 576, 832, 896, 960, 1024, 1536, 2560, 2560}, 2568},
		/* Lazy switching on the server part: MPX and PKRU are off. */
		LayoutCase{"server_lazy_compacted", &server, 0x0E7, true,
			   {0, 160, 576, -1, -1, 1088, 1152, 1664, -1, -1},
			   {160, 256, 256, -1, -1, 64, 512, 1024, -1, -1},
			   {0, 160, 576, 832, 832, 832, 896, 1408, 2432, 2432}, 2432},
		LayoutCase{"aligned_compacted", &aligned, 0x37, true,
			   {0, 160, 576, -1, 1024, 1152, -1, -1, -1, -1},
			   {160, 256, 256, -1, 72, 64, -1, -1, -1, -1},
			   {0, 160, 576, 832, 832, 960, 1024, 1024, 1024, 1024}, 1024},
		/* The standard size follows the offsets; alignment of an aligned offset changes nothing. */
		LayoutCase{"aligned_standard", &aligned, 0x37, false,
			   {0, 160, 576, -1, 1024, 1152, -1, -1, -1, -1},
			   {160, 256, 256, -1, 72, 64, -1, -1, -1, -1},
			   {0, 160, 576, -1, 1024, 1152, -1, -1, -1, -1}, 1216}),
	[](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

TEST(XstateLayoutChecks, SupervisorComponentHasNoStandardOffset)
{
	struct xstate_layout l;

	answers = &server;
	xstate_compute_layout(fake_cpuid, 0x3FF, false, &l);
	EXPECT_EQ(-1, l.offsets[8]);
	EXPECT_EQ(128, l.sizes[8]);
	EXPECT_EQ(2688, l.offsets[9]);
	EXPECT_FALSE(l.misordered);
}

TEST(XstateLayoutChecks, MisorderedOffsetIsReported)
{
	struct xstate_layout l;

	answers = &misordered;
	xstate_compute_layout(fake_cpuid, 0xF, false, &l);
	EXPECT_TRUE(l.misordered);
	EXPECT_EQ(3, l.misordered_nr);
}

TEST(XstateLayoutChecks, DisabledComponentsAreNotAskedInStandardLayout)
{
	struct xstate_layout l;

	answers = &server;
	asked.clear();
	xstate_compute_layout(fake_cpuid, 0x7, false, &l);
	EXPECT_EQ(std::vector<u32>{2}, asked);
}

struct SelectCase {
	u64 cpuid_mask;
	bool eager;
	u64 enabled;
	u64 dropped;
};

TEST(XstateSelect, SupportedAndEagerOnlyComponents)
{
	const SelectCase cases[] = {
		{0x2FF, true, 0x2FF, 0},
		{0x2FF, false, 0x0E7, 0x218},
		{0x007, false, 0x007, 0},
		{0x007, true, 0x007, 0},
		/* Components this kernel does not know are never enabled, in either mode. */
		{0x6FF, true, 0x2FF, 0},
		{0x6FF, false, 0x0E7, 0x218},
		{0x207, false, 0x007, 0x200},
	};

	for (const auto &c : cases) {
		u64 dropped = ~0ULL;

		SCOPED_TRACE(testing::Message() << std::hex << c.cpuid_mask << " eager " << c.eager);
		EXPECT_EQ(c.enabled, xstate_select_features(c.cpuid_mask, c.eager, &dropped));
		EXPECT_EQ(c.dropped, dropped);
	}
}

} // namespace
