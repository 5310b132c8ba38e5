/* Spectre variant 2 selection over crafted processors and command lines, and the vulnerability files. */
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "common/printk_host.h"
#include "cpu_host.h"

namespace {

constexpr int INTEL = X86_VENDOR_INTEL;
constexpr int AMD = X86_VENDOR_AMD;
// Kernel log levels: 3 is KERN_ERR and 6 is KERN_INFO.
constexpr int ERR = 3, INFO = 6;

// Calls a sysfs show function the way a read of its file would, with null for the device and
// attribute. It also checks that the returned length equals the length of the text, since that
// count is what a reader of the file would get.
std::string show(ssize_t (*fn)(struct device *, struct device_attribute *, char *))
{
	char buf[128] = {};
	ssize_t n = fn(nullptr, nullptr, buf);
	EXPECT_EQ((size_t)n, strlen(buf));
	return buf;
}

// One processor and command line together with all that check_bugs should leave behind: the mode,
// the log, the forced feature bits and the text of the spectre_v2 file.
struct SelectCase {
	const char *name;
	int vendor, family, model;
	// Bug bits and feature bits share this list. X86_BUG_SPECTRE_V2 marks the processor as
	// affected, and the feature bits steer the choice of mitigation.
	std::vector<unsigned int> bits;
	// A value that is unknown, empty or meant for another vendor falls back to automatic selection
	// after an error line. The option text is cut to 19 characters, so retpoline,genericXXXXX is
	// reported as retpoline,genericXX and not taken for the generic option.
	const char *cmdline;
	// In these cases 0 means nothing was selected, 3 the generic retpoline and 4 the AMD one.
	int mode;
	std::vector<HostLogLine> log; /* every line check_bugs prints */
	// Compared as a sequence, so the bits must be listed in the order they are forced: the AMD
	// retpoline bit comes before the common one.
	std::vector<unsigned int> forced;
	// Follows the bug bit before the mode: with spectre_v2=on on an unaffected processor the mode
	// is 3, yet the file reads Not affected.
	const char *v2_file;
};

/* Failures name the case rather than dump its bytes. */
void PrintTo(const SelectCase &c, std::ostream *os) { *os << c.name; }

// The cases with intel in their names pin the RSB rule: filling is forced when SMEP and KAISER are
// both absent, and dropped when SMEP is present. Intel model 0x5e fills in spite of both features,
// but the same model number under AMD does not, so the vendor counts too. The ibpb case has KAISER
// without SMEP and shows that KAISER alone is enough to drop the filling. AMD processors get mode
// 4 automatically only with LFENCE_RDTSC; without it they fall back to mode 3 with an error line.
const std::vector<SelectCase> select_cases = {
	{ "intel_auto", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2 }, "", 3,
	  { { INFO, "Spectre V2 : Mitigation: Full generic retpoline" },
	    { INFO, "Spectre V2 : Filling RSB on context switch" } },
	  { X86_FEATURE_RETPOLINE, X86_FEATURE_RSB_CTXSW },
	  "Mitigation: Full generic retpoline\n" },
	{ "intel_smep_no_rsb", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP }, "", 3,
	  { { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "skylake_rsb_despite_smep", INTEL, 6, 0x5e,
	  { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP, X86_FEATURE_KAISER }, "", 3,
	  { { INFO, "Spectre V2 : Mitigation: Full generic retpoline" },
	    { INFO, "Spectre V2 : Filling RSB on context switch" } },
	  { X86_FEATURE_RETPOLINE, X86_FEATURE_RSB_CTXSW },
	  "Mitigation: Full generic retpoline\n" },
	{ "skylake_model_on_amd_no_rsb", AMD, 6, 0x5e,
	  { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP, X86_FEATURE_LFENCE_RDTSC }, "", 4,
	  { { INFO, "Spectre V2 : Mitigation: Full AMD retpoline" } },
	  { X86_FEATURE_RETPOLINE_AMD, X86_FEATURE_RETPOLINE }, "Mitigation: Full AMD retpoline\n" },
	{ "amd_auto", AMD, 0x17, 1, { X86_BUG_SPECTRE_V2, X86_FEATURE_LFENCE_RDTSC, X86_FEATURE_SMEP },
	  "", 4, { { INFO, "Spectre V2 : Mitigation: Full AMD retpoline" } },
	  { X86_FEATURE_RETPOLINE_AMD, X86_FEATURE_RETPOLINE }, "Mitigation: Full AMD retpoline\n" },
	{ "amd_lfence_not_serializing", AMD, 0x17, 1, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP }, "", 3,
	  { { ERR, "Spectre V2 : LFENCE not serializing. Switching to generic retpoline" },
	    { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "amd_option_on_intel", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP },
	  "spectre_v2=retpoline,amd", 3,
	  { { ERR, "Spectre V2 : retpoline,amd selected but CPU is not AMD. Switching to AUTO select" },
	    { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "amd_option_on_amd", AMD, 0x17, 1,
	  { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP, X86_FEATURE_LFENCE_RDTSC }, "spectre_v2=retpoline,amd", 4,
	  { { INFO, "Spectre V2 : retpoline,amd selected on command line." },
	    { INFO, "Spectre V2 : Mitigation: Full AMD retpoline" } },
	  { X86_FEATURE_RETPOLINE_AMD, X86_FEATURE_RETPOLINE }, "Mitigation: Full AMD retpoline\n" },
	{ "generic_option_on_amd", AMD, 0x17, 1,
	  { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP, X86_FEATURE_LFENCE_RDTSC },
	  "quiet spectre_v2=retpoline,generic", 3,
	  { { INFO, "Spectre V2 : retpoline,generic selected on command line." },
	    { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "unknown_value", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP }, "spectre_v2=offx", 3,
	  { { ERR, "Spectre V2 : unknown option (offx). Switching to AUTO select" },
	    { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "empty_value", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP }, "spectre_v2=", 3,
	  { { ERR, "Spectre V2 : unknown option (). Switching to AUTO select" },
	    { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "long_value_cut_to_19", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP },
	  "spectre_v2=retpoline,genericXXXXX", 3,
	  { { ERR, "Spectre V2 : unknown option (retpoline,genericXX). Switching to AUTO select" },
	    { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "off_on_affected", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2 }, "spectre_v2=off", 0,
	  { { INFO, "Spectre V2 : off selected on command line." } }, {}, "Vulnerable\n" },
	{ "nospectre_v2", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2 }, "nospectre_v2 spectre_v2=on", 0, {},
	  {}, "Vulnerable\n" },
	{ "nospectre_v2_prefix_is_not_the_flag", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP },
	  "nospectre_v2x", 3, { { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "not_affected", INTEL, 6, 0x3c, {}, "", 0, {}, {}, "Not affected\n" },
	{ "not_affected_auto", INTEL, 6, 0x3c, {}, "spectre_v2=auto", 0, {}, {}, "Not affected\n" },
	{ "on_when_not_affected", INTEL, 6, 0x3c, { X86_FEATURE_SMEP }, "spectre_v2=on", 3,
	  { { INFO, "Spectre V2 : on selected on command line." },
	    { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Not affected\n" },
	{ "on_when_affected", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP }, "spectre_v2=on", 3,
	  { { INFO, "Spectre V2 : Mitigation: Full generic retpoline" } },
	  { X86_FEATURE_RETPOLINE }, "Mitigation: Full generic retpoline\n" },
	{ "retpoline_when_not_affected", AMD, 0x17, 1, { X86_FEATURE_SMEP, X86_FEATURE_LFENCE_RDTSC },
	  "spectre_v2=retpoline", 4, { { INFO, "Spectre V2 : Mitigation: Full AMD retpoline" } },
	  { X86_FEATURE_RETPOLINE_AMD, X86_FEATURE_RETPOLINE }, "Not affected\n" },
	{ "ibpb", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_KAISER, X86_FEATURE_IBPB }, "", 3,
	  { { INFO, "Spectre V2 : Mitigation: Full generic retpoline" },
	    { INFO, "Spectre V2 : Enabling Indirect Branch Prediction Barrier" } },
	  { X86_FEATURE_RETPOLINE, X86_FEATURE_USE_IBPB }, "Mitigation: Full generic retpoline, IBPB\n" },
	{ "ibpb_unused_when_off", INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_IBPB }, "nospectre_v2",
	  0, {}, {}, "Vulnerable\n" },
};

class SelectTest : public ::testing::TestWithParam<SelectCase> {};

// Runs check_bugs once for each row of select_cases and compares every recorded effect with the
// row.
TEST_P(SelectTest, ModeMessagesAndForcedBits)
{
	const SelectCase &c = GetParam();
	// The processor and command line must be in place before check_bugs, which makes its selection
	// from both.
	host_cpu_reset(c.vendor, c.family, c.model, c.bits);
	host_set_cmdline(c.cmdline);

	check_bugs();

	EXPECT_EQ(spectre_v2_enabled, c.mode);
	EXPECT_EQ(host_log().lines(), c.log);
	EXPECT_EQ(host_cpu_fake().forced, c.forced);
	// Being recorded as forced is not enough: each bit must also be visible through boot_cpu_has,
	// the query other code makes.
	for (unsigned int bit : c.forced)
		EXPECT_TRUE(boot_cpu_has(bit)) << bit;
	EXPECT_EQ(show(cpu_show_spectre_v2), c.v2_file);
	/* The sites are patched after the bits are forced, and only then. */
	std::vector<std::string> calls = { "identify_boot_cpu", "alternative_instructions" };
	// The exact list also proves that set_memory_4k was not called, which the test with
	// direct_gbpages at 0 expects as a third call.
	EXPECT_EQ(host_cpu_fake().calls, calls);
	// Holds the state of the retpoline bit at the moment of patching. Modes 3 and 4 both force
	// X86_FEATURE_RETPOLINE, so a non-zero mode must find it already set.
	EXPECT_EQ(host_cpu_fake().retpoline_at_patch, c.mode != 0);
}

// Names each instance after its row, giving for example
// Bugs/SelectTest.ModeMessagesAndForcedBits/intel_auto. GoogleTest needs these names to be unique
// and made of letters, digits and underscores, so new rows have to follow that.
INSTANTIATE_TEST_SUITE_P(Bugs, SelectTest, ::testing::ValuesIn(select_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(Bugs, FirstTwoMegabytesSplitWithoutGigabytePages)
{
	host_cpu_reset(INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2 });
	// Set after the reset and before check_bugs, so that the run sees a direct map without
	// gigabyte pages.
	direct_gbpages = 0;
	check_bugs();
	std::vector<std::string> calls = { "identify_boot_cpu", "alternative_instructions",
					   "set_memory_4k" };
	EXPECT_EQ(host_cpu_fake().calls, calls);
	// The split has to begin at the start of the direct map, where physical address 0 is mapped.
	EXPECT_EQ(host_cpu_fake().set_memory_4k_addr, page_offset_base);
}

TEST(Bugs, ModuleWithoutRetpolines)
{
	host_cpu_reset(INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2, X86_FEATURE_SMEP });
	check_bugs();
	// Drops the selection messages, so the log checks below see only what retpoline_module_ok
	// prints.
	host_log_reset();

	// The good module goes first, to show that the file text is unchanged before the other module
	// alters it.
	EXPECT_TRUE(retpoline_module_ok(true));
	EXPECT_TRUE(host_log().lines().empty());
	EXPECT_EQ(show(cpu_show_spectre_v2), "Mitigation: Full generic retpoline\n");

	// A module built without retpolines while one is selected has three effects: a false result,
	// one error line and a suffix in the file.
	EXPECT_FALSE(retpoline_module_ok(false));
	std::vector<HostLogLine> want = { { ERR, "Spectre V2 : System may be vulnerable to spectre v2" } };
	EXPECT_EQ(host_log().lines(), want);
	EXPECT_EQ(show(cpu_show_spectre_v2),
		  "Mitigation: Full generic retpoline - vulnerable module loaded\n");
}

TEST(Bugs, ModuleWithoutRetpolinesWhenNothingSelected)
{
	host_cpu_reset(INTEL, 6, 0x3c, { X86_BUG_SPECTRE_V2 });
	host_set_cmdline("spectre_v2=off");
	check_bugs();
	host_log_reset();

	// With the mitigation off there is no protection for the module to weaken, so it is accepted
	// silently and the file gets no suffix.
	EXPECT_TRUE(retpoline_module_ok(false));
	EXPECT_TRUE(host_log().lines().empty());
	EXPECT_EQ(show(cpu_show_spectre_v2), "Vulnerable\n");
}

TEST(Bugs, MeltdownAndSpectreV1Files)
{
	// The last row has KAISER without the bug bit and reads Not affected, so the bug bit is
	// decisive. Isolation shows as a mitigation only on an affected processor, as in the third
	// row.
	struct {
		std::vector<unsigned int> bits;
		const char *meltdown, *v1;
	} cases[] = {
		{ {}, "Not affected\n", "Not affected\n" },
		{ { X86_BUG_CPU_MELTDOWN }, "Vulnerable\n", "Not affected\n" },
		{ { X86_BUG_CPU_MELTDOWN, X86_FEATURE_KAISER, X86_BUG_SPECTRE_V1 }, "Mitigation: PTI\n",
		  "Mitigation: __user pointer sanitization\n" },
		{ { X86_FEATURE_KAISER }, "Not affected\n", "Not affected\n" },
	};
	for (const auto &c : cases) {
		// No check_bugs call is needed, as these two files are derived from the processor's bits
		// and not from a selected mode.
		host_cpu_reset(INTEL, 6, 0x3c, c.bits);
		EXPECT_EQ(show(cpu_show_meltdown), c.meltdown);
		EXPECT_EQ(show(cpu_show_spectre_v1), c.v1);
	}
}

} // namespace
