/* Cache leaves from crafted CPUID values: leaf 4, leaf-2 descriptors and AMD's extended leaves. */
#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "cpu_host.h"

#include "host_prefix.h"
#include <varno/pci.h>
#include <varno/smp.h>
#include <asm/amd_nb.h>
#include "host_unprefix.h"

/* One node's northbridge, its L3 configuration register (0x1c4) set by the case. */
namespace {
struct pci_dev nb_misc;
u32 l3_config;
int config_reads;
struct amd_northbridge one_nb[1];
u16 node_of_cpu;
} // namespace

extern "C" {
DEFINE_PER_CPU(int, cpu_number);
struct amd_northbridge_info amd_northbridges;
u16 amd_get_nb_id(int) { return node_of_cpu; }
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	config_reads++;
	*val = dev == &nb_misc && where == 0x1c4 ? l3_config : 0;
	return 0;
}
}

namespace {

/* Leaf-4 registers from the real quantities (each stored minus 1). */
cpuid_regs leaf4(u32 type, u32 level, u32 sharing, u32 line, u32 ways, u32 sets, u32 parts = 1)
{
	cpuid_regs r = {};
	r.eax = type | (level << 5) | (1U << 8) | ((sharing - 1) << 14);
	r.ebx = (line - 1) | ((parts - 1) << 12) | ((ways - 1) << 22);
	r.ecx = sets - 1;
	return r;
}

void intel_cpu(int family, int cpuid_level)
{
	host_cpu_reset(X86_VENDOR_INTEL, family, 0x3c);
	boot_cpu_data.cpuid_level = cpuid_level;
	num_cache_leaves = 0;
}

/* L1d 32K, L1i 32K, L2 256K shared by 2 threads, L3 8M shared by 16, then the end. */
void skylake_like_leaves(u32 leaf)
{
	host_set_cpuid(leaf, 0, leaf4(CTYPE_DATA, 1, 2, 64, 8, 64));
	host_set_cpuid(leaf, 1, leaf4(CTYPE_INST, 1, 2, 64, 8, 64));
	host_set_cpuid(leaf, 2, leaf4(CTYPE_UNIFIED, 2, 2, 64, 4, 1024));
	host_set_cpuid(leaf, 3, leaf4(CTYPE_UNIFIED, 3, 16, 64, 16, 8192));
}

TEST(IntelCacheinfo, DeterministicLeaves)
{
	intel_cpu(6, 0xd);
	skylake_like_leaves(4);
	boot_cpu_data.apicid = 0x13;
	boot_cpu_data.cpu_index = 0;

	EXPECT_EQ(init_intel_cacheinfo(&boot_cpu_data), 256u);
	EXPECT_EQ(num_cache_leaves, 4);
	EXPECT_EQ(boot_cpu_data.x86_cache_size, 8192);
	EXPECT_EQ(cpu_llc_id, 0x10); /* the L3 id: apicid without its 4 sharing bits */
}

TEST(IntelCacheinfo, LlcIdFromL2WithoutL3)
{
	intel_cpu(6, 0xd);
	host_set_cpuid(4, 0, leaf4(CTYPE_DATA, 1, 2, 64, 8, 64));
	host_set_cpuid(4, 1, leaf4(CTYPE_UNIFIED, 2, 3, 64, 8, 512)); /* 3 threads: 2 bits */
	boot_cpu_data.apicid = 0x17;

	EXPECT_EQ(init_intel_cacheinfo(&boot_cpu_data), 256u);
	EXPECT_EQ(boot_cpu_data.x86_cache_size, 256);
	EXPECT_EQ(cpu_llc_id, 0x14);
}

TEST(IntelCacheinfo, OnlyL1GivesTheirSum)
{
	intel_cpu(6, 0xd);
	host_set_cpuid(4, 0, leaf4(CTYPE_DATA, 1, 1, 64, 8, 64));
	host_set_cpuid(4, 1, leaf4(CTYPE_INST, 1, 1, 64, 4, 64));
	boot_cpu_data.phys_proc_id = 5;

	EXPECT_EQ(init_intel_cacheinfo(&boot_cpu_data), 0u);
	EXPECT_EQ(boot_cpu_data.x86_cache_size, 32 + 16);
	EXPECT_EQ(cpu_llc_id, 5);
}

TEST(IntelCacheinfo, CountedOnceForAllProcessors)
{
	intel_cpu(6, 0xd);
	skylake_like_leaves(4);
	ASSERT_EQ(init_intel_cacheinfo(&boot_cpu_data), 256u);

	/* A later processor reporting a fifth leaf still reads four. */
	host_set_cpuid(4, 4, leaf4(CTYPE_UNIFIED, 4, 1, 64, 16, 65536));
	struct cpuinfo_x86 ap = boot_cpu_data;
	EXPECT_EQ(init_intel_cacheinfo(&ap), 256u);
	EXPECT_EQ(num_cache_leaves, 4);
	EXPECT_EQ(ap.x86_cache_size, 8192);
}

struct Leaf2Case {
	const char *name;
	int family, cpuid_level;
	std::vector<std::pair<u32, cpuid_regs>> leaf4s; /* sub-leaf, registers */
	cpuid_regs leaf2;
	unsigned int l2;
	int cache_size;
};

/* Failures name the case rather than dump its bytes. */
void PrintTo(const Leaf2Case &c, std::ostream *os) { *os << c.name; }

const std::vector<Leaf2Case> leaf2_cases = {
	/* AL = 1 round; descriptors 0x2c (L1d 32K), 0x30 (L1i 32K), 0x7d (L2 2M). */
	{ "descriptors", 6, 2, {}, { 0x7d302c01, 0, 0, 0 }, 2048, 2048 },
	/* Descriptors in every register; 0x49 is L3 4M. */
	{ "all_registers", 6, 2, {}, { 0x00000001, 0x0000002c, 0x00000030, 0x00490000 }, 0, 4096 },
	/* Bit 31 marks a register without descriptors, EDX included. */
	{ "bit31_register_ignored", 6, 2, {}, { 0x00302c01, 0, 0, 0x8000007d }, 0, 64 },
	/* Two rounds add the same descriptors twice. */
	{ "two_rounds", 6, 2, {}, { 0x7d302c02, 0, 0, 0 }, 4096, 4096 },
	/* Unknown and trace descriptors add nothing visible. */
	{ "unknown_and_trace", 6, 2, {}, { 0x70ff0101, 0, 0, 0 }, 0, 0 },
	/* Without leaf 2 either, nothing is known. */
	{ "no_leaf2", 6, 1, {}, { 0x7d302c01, 0, 0, 0 }, 0, 0 },
	/* Family 0xF with leaf 4: leaf-2 sizes (other than trace) are not counted. */
	{ "p4_leaf4_wins", 0xf, 5,
	  { { 0, leaf4(CTYPE_DATA, 1, 1, 64, 4, 64) }, { 1, leaf4(CTYPE_UNIFIED, 2, 1, 64, 8, 2048) } },
	  { 0x7d702c01, 0, 0, 0 }, 1024, 1024 },
	{ "p4_leaf4_without_l2", 0xf, 5, { { 0, leaf4(CTYPE_DATA, 1, 1, 64, 4, 64) } },
	  { 0x7d702c01, 0, 0, 0 }, 0, 16 },
	/* Other families with leaf 4 do not read leaf 2 at all. */
	{ "leaf4_supersedes", 6, 5, { { 0, leaf4(CTYPE_DATA, 1, 1, 64, 4, 64) } },
	  { 0x7d302c01, 0, 0, 0 }, 0, 16 },
};

class Leaf2Test : public ::testing::TestWithParam<Leaf2Case> {};

TEST_P(Leaf2Test, Sizes)
{
	const Leaf2Case &c = GetParam();
	intel_cpu(c.family, c.cpuid_level);
	host_set_cpuid(2, 0, c.leaf2);
	for (const auto &[sub, regs] : c.leaf4s)
		host_set_cpuid(4, sub, regs);
	boot_cpu_data.phys_proc_id = 2;

	EXPECT_EQ(init_intel_cacheinfo(&boot_cpu_data), c.l2);
	EXPECT_EQ(boot_cpu_data.x86_cache_size, c.cache_size);
	if (c.l2 == 0 && c.leaf4s.size() < 2)
		EXPECT_EQ(cpu_llc_id, 2);
}

INSTANTIATE_TEST_SUITE_P(IntelCacheinfo, Leaf2Test, ::testing::ValuesIn(leaf2_cases),
			 [](const auto &info) { return std::string(info.param.name); });

void amd_cpu(std::vector<unsigned int> bits = {})
{
	host_cpu_reset(X86_VENDOR_AMD, 0x10, 2, bits);
	boot_cpu_data.extended_cpuid_level = 0x8000001e;
	num_cache_leaves = 0;
}

TEST(AmdCacheinfo, LeafCount)
{
	struct {
		std::vector<unsigned int> bits;
		u32 ext_level;
		u32 l3_edx;
		u16 leaves;
	} cases[] = {
		{ {}, 0x8000001e, 0x0040a140, 4 },
		{ {}, 0x8000001e, 0x00000140, 3 }, /* no L3 ways code: no L3 */
		{ {}, 0x80000005, 0x0040a140, 0 }, /* 0x80000006 missing: left alone */
		{ { X86_FEATURE_TOPOEXT }, 0x8000001e, 0, 2 },
	};
	for (const auto &c : cases) {
		amd_cpu(c.bits);
		boot_cpu_data.extended_cpuid_level = c.ext_level;
		host_set_cpuid(0x80000006, 0, { 0, 0, 0x02006140, c.l3_edx });
		host_set_cpuid(0x8000001d, 0, leaf4(CTYPE_DATA, 1, 2, 64, 8, 64));
		host_set_cpuid(0x8000001d, 1, leaf4(CTYPE_UNIFIED, 2, 2, 64, 8, 1024));
		init_amd_cacheinfo(&boot_cpu_data);
		EXPECT_EQ(num_cache_leaves, c.leaves) << std::hex << c.l3_edx;
	}
}

struct SynthCase {
	const char *name;
	int index;
	std::vector<unsigned int> bits;
	u32 l1_ecx, l1_edx, l2_ecx, l3_edx;
	/* Expected leaf-4 fields (as stored, minus 1 where the format says so). */
	u32 type, level, line, parts, ways, sets;
	bool fully;
};

/* Failures name the case rather than dump its bytes. */
void PrintTo(const SynthCase &c, std::ostream *os) { *os << c.name; }

const std::vector<SynthCase> synth_cases = {
	/* 32K, 16 ways (L1 codes are the whole byte: 0x08), 64-byte lines. */
	{ "l1d", 0, {}, 0x20080140, 0, 0, 0, CTYPE_DATA, 1, 63, 0, 15, 31, false },
	{ "l1i", 1, {}, 0, 0x40020140, 0, 0, CTYPE_INST, 1, 63, 0, 1, 511, false },
	/* L1 codes beyond the table mean 0 ways: the field wraps to 1024. */
	{ "l1_code_beyond_table", 0, {}, 0x40ff0140, 0, 0, 0, CTYPE_DATA, 1, 63, 0, 0x3ff, 0, false },
	/* L2 size from the running processor's record (512K), code 6 = 8 ways. */
	{ "l2", 2, {}, 0, 0, 0x02006140, 0, CTYPE_UNIFIED, 2, 63, 0, 7, 1023, false },
	/* 16 * 512K = 8M, code 0xa = 32 ways, 2 lines per tag. */
	{ "l3", 3, {}, 0, 0, 0, 0x0040a240, CTYPE_UNIFIED, 3, 63, 1, 31, 4095, false },
	/* Two dies: half the size and half the ways. */
	{ "l3_dcm", 3, { X86_FEATURE_AMD_DCM }, 0, 0, 0, 0x0040a140, CTYPE_UNIFIED, 3, 63, 0, 15, 4095,
	  false },
	/* Code 0xf is fully associative: 0xffff ways, stored in ten bits. */
	{ "l3_fully_assoc", 3, {}, 0, 0, 0, 0x0040f140, CTYPE_UNIFIED, 3, 63, 0, 0x3fe,
	  8192 * 1024 / 64 / 0x3ff - 1, true },
};

class SynthTest : public ::testing::TestWithParam<SynthCase> {};

TEST_P(SynthTest, Leaf4Shape)
{
	const SynthCase &c = GetParam();
	amd_cpu(c.bits);
	cpu_info.x86_cache_size = 512;
	cpu_info.x86_max_cores = 4;
	host_set_cpuid(0x80000005, 0, { 0, 0, c.l1_ecx, c.l1_edx });
	host_set_cpuid(0x80000006, 0, { 0, 0, c.l2_ecx, c.l3_edx });

	cpuid4_regs r = amd_cpuid4(c.index);
	EXPECT_EQ(r.type(), c.type);
	EXPECT_EQ(r.level(), c.level);
	EXPECT_TRUE(r.self_init());
	EXPECT_EQ(r.fully_assoc(), c.fully);
	EXPECT_EQ(r.threads_sharing(), 0u);
	EXPECT_EQ(r.cores_on_die(), 3u);
	EXPECT_EQ(r.line_size(), c.line);
	EXPECT_EQ(r.partitions(), c.parts);
	EXPECT_EQ(r.ways(), c.ways);
	EXPECT_EQ(r.sets(), c.sets);

	/* The leaf reader takes the synthesis when topoext is absent. */
	struct cpuid4_info_regs leaf = {};
	ASSERT_EQ(cpuid4_cache_lookup_regs(c.index, &leaf), 0);
	EXPECT_EQ(leaf.regs.eax, r.eax);
	EXPECT_EQ(leaf.size, r.size());
	EXPECT_EQ(leaf.nb, nullptr);
}

INSTANTIATE_TEST_SUITE_P(AmdCacheinfo, SynthTest, ::testing::ValuesIn(synth_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(AmdCacheinfo, MissingLeavesHaveNoCache)
{
	amd_cpu();
	cpu_info.x86_max_cores = 1;
	/* Nothing reported, an index past L3, and an L1 without a line size. */
	host_set_cpuid(0x80000005, 0, { 0, 0, 0x20080100, 0 });
	for (int index : { 0, 1, 2, 3, 4, 7 }) {
		EXPECT_EQ(amd_cpuid4(index).type(), (u32)CTYPE_NULL) << index;
		struct cpuid4_info_regs leaf = {};
		EXPECT_EQ(cpuid4_cache_lookup_regs(index, &leaf), -5) << index;
	}
}

TEST(Cacheinfo, LookupBySource)
{
	cpuid_regs l1d = leaf4(CTYPE_DATA, 1, 2, 64, 8, 64);
	cpuid_regs l2 = leaf4(CTYPE_UNIFIED, 2, 2, 64, 8, 1024, 2);

	/* AMD with topoext reads 0x8000001d; Intel reads leaf 4. */
	amd_cpu({ X86_FEATURE_TOPOEXT });
	host_set_cpuid(0x8000001d, 1, l2);
	host_set_cpuid(4, 1, l1d);
	struct cpuid4_info_regs leaf = {};
	ASSERT_EQ(cpuid4_cache_lookup_regs(1, &leaf), 0);
	EXPECT_EQ(leaf.regs.eax, l2.eax);
	EXPECT_EQ(leaf.size, 1024ul * 64 * 8 * 2);
	EXPECT_EQ(cpuid4_cache_lookup_regs(2, &leaf), -5);

	intel_cpu(6, 0xd);
	host_set_cpuid(4, 1, l1d);
	host_set_cpuid(0x8000001d, 1, l2);
	ASSERT_EQ(cpuid4_cache_lookup_regs(1, &leaf), 0);
	EXPECT_EQ(leaf.regs.eax, l1d.eax);
	EXPECT_EQ(leaf.size, 32768ul);
	EXPECT_EQ(find_num_cache_leaves(&boot_cpu_data), 0); /* sub-leaf 0 is empty */
}

/* A processor that never reports the empty leaf gets the capped count, not an endless walk. */
TEST(Cacheinfo, CountWithoutTerminatingLeaf)
{
	for (u32 leaf : { 4u, 0x8000001du }) {
		if (leaf == 4)
			intel_cpu(6, 0xd);
		else
			amd_cpu({ X86_FEATURE_TOPOEXT });
		for (u32 sub = 0; sub < 100; sub++)
			host_set_cpuid(leaf, sub, leaf4(CTYPE_DATA, 1, 1, 64, 8, 64));
		EXPECT_EQ(find_num_cache_leaves(&boot_cpu_data), MAX_CACHE_LEAVES) << std::hex << leaf;
	}
	intel_cpu(6, 0xd);
	for (u32 sub = 0; sub < 100; sub++)
		host_set_cpuid(4, sub, leaf4(CTYPE_DATA, 1, 1, 64, 8, 64));
	init_intel_cacheinfo(&boot_cpu_data);
	EXPECT_EQ(num_cache_leaves, MAX_CACHE_LEAVES);
}

/* AMD L3 leaves carry their node's northbridge, whose subcaches and disable range are read once. */
TEST(Cacheinfo, AmdL3NorthbridgeState)
{
	cpuid_regs l2 = leaf4(CTYPE_UNIFIED, 2, 2, 64, 8, 1024);
	cpuid_regs l3 = leaf4(CTYPE_UNIFIED, 3, 8, 64, 16, 4096);
	struct Case {
		int family;
		u32 config;
		u8 subcaches[4];
		unsigned int indices;
	} const cases[] = {
		{ 0x10, 0, { 1, 1, 2, 2 }, 2047 },
		{ 0x15, 0, { 2, 2, 2, 2 }, 2047 },
		{ 0x15, 0x3333, { 0, 0, 0, 0 }, 0xffffffffu }, /* every subcache off */
		{ 0x10, 0x3301, { 0, 1, 0, 0 }, 1023 },
	};
	for (const Case &c : cases) {
		amd_cpu({ X86_FEATURE_TOPOEXT });
		boot_cpu_data.x86 = static_cast<u8>(c.family);
		host_set_cpuid(0x8000001d, 2, l2);
		host_set_cpuid(0x8000001d, 3, l3);
		one_nb[0] = {};
		one_nb[0].misc = &nb_misc;
		amd_northbridges.num = 1;
		amd_northbridges.nb = one_nb;
		node_of_cpu = 0;
		l3_config = c.config;
		config_reads = 0;

		struct cpuid4_info_regs leaf = {};
		ASSERT_EQ(cpuid4_cache_lookup_regs(2, &leaf), 0);
		EXPECT_EQ(leaf.nb, nullptr) << "below L3";
		ASSERT_EQ(cpuid4_cache_lookup_regs(3, &leaf), 0);
		EXPECT_EQ(leaf.nb, &one_nb[0]);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(one_nb[0].l3_cache.subcaches[i], c.subcaches[i]) << std::hex << c.config << " " << i;
		EXPECT_EQ(one_nb[0].l3_cache.indices, c.indices) << std::hex << c.config;
		/* Computed on the first lookup only (while the range is still 0). */
		const int reads = config_reads;
		ASSERT_EQ(cpuid4_cache_lookup_regs(3, &leaf), 0);
		EXPECT_EQ(config_reads, c.indices ? reads : reads + 1);
	}
	/* A node beyond the northbridges has none. */
	node_of_cpu = 1;
	struct cpuid4_info_regs leaf = {};
	ASSERT_EQ(cpuid4_cache_lookup_regs(3, &leaf), 0);
	EXPECT_EQ(leaf.nb, nullptr);
	amd_northbridges = {};
}

} // namespace
