/*
 * What users see: flag names, the processor information record and the
 * one-line description with the MSR dump.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/printk_host.h"
#include "fake_cpu_hw.h"
#include <varno/seq_file.h>

namespace {

// Checks the text built from processor data: the flag name tables, the multi-line processor
// record, the one-line description and the MSR dump. The record tests start from a hand-filled
// structure and compare the string that cpuinfo_text returns, while the last two tests print to
// the host log and read it back. Values that don't come from the structure, such as the clock
// rate, are set through hw(), which is reset around each test so nothing carries over to the next.
class Output : public ::testing::Test {
protected:
	void SetUp() override { fake_reset(); }
	void TearDown() override { fake_reset(); }
};

TEST_F(Output, FlagNames)
{
	const struct {
		unsigned int bit;
		const char *name; /* nullptr: never shown */
	} cases[] = {
		{ X86_FEATURE_FPU, "fpu" },           { X86_FEATURE_XMM4_1, "sse4_1" },
		{ X86_FEATURE_DS, "dts" },            { X86_FEATURE_3DNOW, "3dnow" },
		{ X86_FEATURE_SMEP, "smep" },         { X86_FEATURE_SMAP, "smap" },
		{ X86_FEATURE_PCID, "pcid" },         { X86_FEATURE_KAISER, "kaiser" },
		{ X86_FEATURE_IBRS, "ibrs" },         { X86_FEATURE_ARCH_CAPABILITIES, "arch_capabilities" },
		{ X86_FEATURE_ALWAYS, nullptr },      { X86_FEATURE_SPEC_CTRL, nullptr },
		{ X86_FEATURE_SYSENTER32, nullptr },  { X86_FEATURE_RETPOLINE, nullptr },
		{ X86_FEATURE_OSXSAVE, nullptr },
	};
	for (const auto &tc : cases) {
		if (tc.name)
			EXPECT_STREQ(x86_cap_flags[tc.bit], tc.name) << tc.bit;
		else
			EXPECT_EQ(x86_cap_flags[tc.bit], nullptr) << tc.bit;
	}
	// Bug bits are numbered from X86_BUG(0) upwards, but their name table starts at 0, so the base
	// has to be subtracted.
	EXPECT_STREQ(x86_bug_flags[X86_BUG_NULL_SEG - X86_BUG(0)], "null_seg");
	EXPECT_STREQ(x86_bug_flags[16], "spectre_v2");
	EXPECT_EQ(x86_bug_flags[9], nullptr);
	// An empty name differs from a missing one: bit 8 is known but prints nothing, while a set bit
	// without an entry is printed as its number.
	EXPECT_STREQ(x86_power_flags[8], "");
	EXPECT_STREQ(x86_power_flags[12], "acc_power");
	EXPECT_EQ(x86_power_flags[13], nullptr);

	/* Names are unique and printable as one word. */
	std::set<std::string> seen;
	for (unsigned int i = 0; i < NCAPINTS * 32; i++) {
		// Must come first, because a std::string cannot be built from a null pointer.
		if (!x86_cap_flags[i])
			continue;
		std::string n = x86_cap_flags[i];
		EXPECT_FALSE(n.empty()) << i;
		// The flags line separates names with spaces, so a name containing one would read as two
		// flags.
		EXPECT_EQ(n.find(' '), std::string::npos) << i;
		EXPECT_TRUE(seen.insert(n).second) << n;
	}
}

struct cpuinfo_x86 sample_record()
{
	struct cpuinfo_x86 c = {};
	c.cpu_index = 1;
	strcpy(c.x86_vendor_id, "GenuineIntel");
	strcpy(c.x86_model_id, "Intel Core Processor (Haswell)");
	c.x86 = 6;
	c.x86_model = 60;
	c.x86_mask = 1;
	c.cpuid_level = 13;
	c.microcode = 0x1;
	c.x86_cache_size = 4096;
	c.phys_proc_id = 0;
	c.cpu_core_id = 1;
	c.booted_cores = 2;
	c.apicid = 2;
	c.initial_apicid = 2;
	// Gives the bogomips line: at 250 ticks per second, 9976000 * 250 * 2 / 1000000 = 4988.00.
	c.loops_per_jiffy = 9976000;
	c.x86_clflush_size = 64;
	c.x86_cache_alignment = 64;
	c.x86_phys_bits = 40;
	c.x86_virt_bits = 48;
	// Bit 0 prints "ts"; bit 8 has an empty name and adds nothing to the line.
	c.x86_power = 0x100 | 0x1;
	set_cpu_cap(&c, X86_FEATURE_FPU);
	set_cpu_cap(&c, X86_FEATURE_TSC);
	set_cpu_cap(&c, X86_FEATURE_ALWAYS); /* no name: not shown */
	set_cpu_cap(&c, X86_FEATURE_SMEP);
	set_cpu_bug(&c, X86_BUG_SPECTRE_V1);
	set_cpu_bug(&c, X86_BUG(9)); /* no name: not shown */
	return c;
}

TEST_F(Output, CpuinfoRecord)
{
	// Supplies the "siblings" line; "cpu cores" comes from booted_cores in the structure.
	hw().cpus_in_core_map = 2;
	struct cpuinfo_x86 c = sample_record();
	// The whole text is compared, so line order, tabs and the closing blank line are all fixed. No
	// TLB size line appears because the sample leaves that field at zero.
	EXPECT_EQ(cpuinfo_text(&c),
		  "processor\t: 1\n"
		  "vendor_id\t: GenuineIntel\n"
		  "cpu family\t: 6\n"
		  "model\t\t: 60\n"
		  "model name\t: Intel Core Processor (Haswell)\n"
		  "stepping\t: 1\n"
		  "microcode\t: 0x1\n"
		  "cpu MHz\t\t: 2095.987\n"
		  "cache size\t: 4096 KB\n"
		  "physical id\t: 0\n"
		  "siblings\t: 2\n"
		  "core id\t\t: 1\n"
		  "cpu cores\t: 2\n"
		  "apicid\t\t: 2\n"
		  "initial apicid\t: 2\n"
		  "fpu\t\t: yes\n"
		  "fpu_exception\t: yes\n"
		  "cpuid level\t: 13\n"
		  "wp\t\t: yes\n"
		  "flags\t\t: fpu tsc smep\n"
		  "bugs\t\t: spectre_v1\n"
		  "bogomips\t: 4988.00\n"
		  "clflush size\t: 64\n"
		  "cache_alignment\t: 64\n"
		  "address sizes\t: 40 bits physical, 48 bits virtual\n"
		  "power management: ts\n"
		  "\n");
}

TEST_F(Output, CpuinfoRecordVariants)
{
	struct cpuinfo_x86 c = sample_record();
	c.x86_vendor_id[0] = '\0';
	c.x86_model_id[0] = '\0';
	c.x86_mask = 0;
	// Stepping 0 is a real value when a CPUID level exists; together with a negative level it
	// becomes "unknown".
	c.cpuid_level = -1;
	c.microcode = 0;
	c.x86_cache_size = -1;
	c.x86_tlbsize = 1536;
	// Only bit 15 is set, which is past the named entries, hence "[15]".
	c.x86_power = 0x8000;
	// Without a TSC the "cpu MHz" line is left out altogether.
	clear_cpu_cap(&c, X86_FEATURE_TSC);
	std::string t = cpuinfo_text(&c);
	EXPECT_NE(t.find("vendor_id\t: unknown\n"), std::string::npos);
	EXPECT_NE(t.find("model name\t: unknown\n"), std::string::npos);
	EXPECT_NE(t.find("stepping\t: unknown\n"), std::string::npos);
	EXPECT_NE(t.find("TLB size\t: 1536 4K pages\n"), std::string::npos);
	EXPECT_NE(t.find("power management: [15]\n\n"), std::string::npos);
	for (const char *absent : { "microcode", "cpu MHz", "cache size" })
		EXPECT_EQ(t.find(absent), std::string::npos) << absent;
}

TEST_F(Output, CpuinfoFrequencyFromTheScalingDriver)
{
	struct cpuinfo_x86 c = sample_record();
	hw().cpufreq_khz = 1600000;
	EXPECT_NE(cpuinfo_text(&c).find("cpu MHz\t\t: 1600.000\n"), std::string::npos);
	// A rate of 0 means the scaling driver has no answer, so the TSC rate is shown again.
	hw().cpufreq_khz = 0;
	EXPECT_NE(cpuinfo_text(&c).find("cpu MHz\t\t: 2095.987\n"), std::string::npos);
}

TEST_F(Output, CpuinfoWalkVisitsOnlineProcessors)
{
	loff_t pos = 0;
	EXPECT_EQ(cpuinfo_op.start(nullptr, &pos), &per_cpu(cpu_info, 0));
	EXPECT_EQ(pos, 0);
	// Processor 0 is the only one online here, so advancing from it ends the walk.
	EXPECT_EQ(cpuinfo_op.next(nullptr, nullptr, &pos), nullptr);
	pos = 5;
	EXPECT_EQ(cpuinfo_op.start(nullptr, &pos), nullptr);
}

TEST_F(Output, PrintCpuInfo)
{
	// The vendor name is put in front unless the model name already contains it: "AMD EPYC
	// Processor", but not "Intel Intel Core". An unknown vendor shows its raw id, and an empty
	// model name becomes "686", from family 6. Stepping is dropped only in the last case, where
	// the level is -1.
	const struct {
		const char *vendor_id;
		const char *model_id;
		int vendor;
		int level;
		unsigned int stepping;
		const char *line;
	} cases[] = {
		{ "GenuineIntel", "Intel Core Processor (Haswell)", X86_VENDOR_INTEL, 13, 1,
		  "Intel Core Processor (Haswell) (family: 0x6, model: 0x3c, stepping: 0x1)" },
		{ "AuthenticAMD", "EPYC Processor", X86_VENDOR_AMD, 13, 2,
		  "AMD EPYC Processor (family: 0x6, model: 0x3c, stepping: 0x2)" },
		{ "WeirdVendor!", "", X86_VENDOR_UNKNOWN, 1, 0,
		  "WeirdVendor! 686 (family: 0x6, model: 0x3c, stepping: 0x0)" },
		{ "", "", X86_VENDOR_UNKNOWN, -1, 0, "686 (family: 0x6, model: 0x3c)" },
	};
	make_intel_haswell();
	early_cpu_init(); /* fills the driver table */
	for (const auto &tc : cases) {
		host_log_reset();
		struct cpuinfo_x86 c = {};
		strcpy(c.x86_vendor_id, tc.vendor_id);
		strcpy(c.x86_model_id, tc.model_id);
		c.x86_vendor = (u8)tc.vendor;
		c.cpuid_level = tc.level;
		c.x86 = 6;
		c.x86_model = 0x3c;
		c.x86_mask = (u8)tc.stepping;
		// The octal escape ends after three digits, so this is byte 1 followed by the level
		// character '6'. There is no newline, so print_cpu_info continues the same line.
		varno_printk("\0016CPU0: ");
		print_cpu_info(&c);
		EXPECT_TRUE(log_has(std::string("CPU0: ") + tc.line)) << tc.line;
	}
}

TEST_F(Output, MsrDumpForTheFirstProcessors)
{
	hw().msrs[0x10] = 0x1234;
	/* Only a handful of readable registers: the rest fault. */
	for (uint32_t m = 0; m < 0x418; m++)
		if (m != 0x10 && m != 0x1b)
			hw().faulting.insert(m);
	for (uint32_t base : { 0xc0000000u, 0xc0010000u, 0xc0011000u })
		for (uint32_t m = base; m < base + 0x410; m++)
			hw().faulting.insert(m);
	// The option is a count of processors, not an index: with 2, processors 0 and 1 are dumped and
	// processor 2 prints nothing.
	EXPECT_EQ(run_option("show_msr=", "2"), 1);

	for (u16 cpu : { 0, 1, 2 }) {
		host_log_reset();
		struct cpuinfo_x86 c = {};
		c.cpu_index = cpu;
		print_cpu_msr(&c);
		if (cpu < 2)
			EXPECT_EQ(log_texts(), (std::vector<std::string>{ " MSR00000010: 0000000000001234",
									  " MSR0000001b: 0000000000000000" }));
		else
			EXPECT_TRUE(log_texts().empty());
	}
}

} // namespace
