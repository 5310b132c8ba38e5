/*
 * The last step of the boot processor's set-up before any other processor or
 * user program runs: complete identification, choose the indirect-branch
 * speculation mitigation, force the feature bits that select its code paths
 * and patch the text accordingly.
 */
#define pr_fmt(fmt) "Spectre V2 : " fmt

#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/alternative.h>
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/speculation.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/set_memory.h>

extern "C" {
int spectre_v2_enabled = SPECTRE_V2_NONE;
bool spectre_v2_bad_module;
}

namespace {

const char *const spectre_v2_strings[] = {
	[SPECTRE_V2_NONE] = "Vulnerable",
	[SPECTRE_V2_RETPOLINE_MINIMAL] = "Vulnerable: Minimal generic ASM retpoline",
	[SPECTRE_V2_RETPOLINE_MINIMAL_AMD] = "Vulnerable: Minimal AMD ASM retpoline",
	[SPECTRE_V2_RETPOLINE_GENERIC] = "Mitigation: Full generic retpoline",
	[SPECTRE_V2_RETPOLINE_AMD] = "Mitigation: Full AMD retpoline",
};

struct mitigation_option {
	const char *option;
	enum spectre_v2_mitigation_cmd cmd;
	bool secure;
};

const struct mitigation_option mitigation_options[] = {
	{ "off", SPECTRE_V2_CMD_NONE, false },
	{ "on", SPECTRE_V2_CMD_FORCE, true },
	{ "retpoline", SPECTRE_V2_CMD_RETPOLINE, false },
	{ "retpoline,amd", SPECTRE_V2_CMD_RETPOLINE_AMD, false },
	{ "retpoline,generic", SPECTRE_V2_CMD_RETPOLINE_GENERIC, false },
	{ "auto", SPECTRE_V2_CMD_AUTO, false },
};

/* At most this many characters of the option's value are looked at. */
constexpr int OPTION_VALUE_MAX = 19;

enum spectre_v2_mitigation_cmd __init spectre_v2_parse_cmdline(void)
{
	char arg[OPTION_VALUE_MAX + 1];
	int len;

	if (cmdline_find_option_bool(boot_command_line, "nospectre_v2"))
		return SPECTRE_V2_CMD_NONE;

	len = cmdline_find_option(boot_command_line, "spectre_v2", arg, sizeof(arg));
	if (len < 0)
		return SPECTRE_V2_CMD_AUTO;

	const struct mitigation_option *match = nullptr;
	for (const auto &o : mitigation_options) {
		if ((size_t)len == strlen(o.option) && !strncmp(arg, o.option, (size_t)len)) {
			match = &o;
			break;
		}
	}
	if (!match) {
		pr_err("unknown option (%s). Switching to AUTO select\n", arg);
		return SPECTRE_V2_CMD_AUTO;
	}

	if (match->cmd == SPECTRE_V2_CMD_RETPOLINE_AMD &&
	    boot_cpu_data.x86_vendor != X86_VENDOR_AMD) {
		pr_err("retpoline,amd selected but CPU is not AMD. Switching to AUTO select\n");
		return SPECTRE_V2_CMD_AUTO;
	}

	/* Say so when the choice differs from what the processor would get anyway. */
	if (match->secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		pr_info("%s selected on command line.\n", match->option);
	return match->cmd;
}

/*
 * Skylake-era cores predict returns from other predictors once their return
 * stack buffer underflows, so it is refilled on every context switch there.
 */
bool __init is_skylake_era(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86 != 6)
		return false;
	switch (boot_cpu_data.x86_model) {
	case 0x4e: /* Skylake mobile */
	case 0x55: /* Skylake server */
	case 0x5e: /* Skylake desktop */
	case 0x8e: /* Kaby Lake mobile */
	case 0x9e: /* Kaby Lake desktop */
		return true;
	}
	return false;
}

void __init spectre_v2_select_mitigation(void)
{
	enum spectre_v2_mitigation_cmd cmd = spectre_v2_parse_cmdline();
	enum spectre_v2_mitigation mode;
	bool amd;

	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2) &&
	    (cmd == SPECTRE_V2_CMD_NONE || cmd == SPECTRE_V2_CMD_AUTO))
		return;

	switch (cmd) {
	case SPECTRE_V2_CMD_NONE:
		return;
	case SPECTRE_V2_CMD_RETPOLINE_AMD:
		amd = true;
		break;
	case SPECTRE_V2_CMD_RETPOLINE_GENERIC:
		amd = false;
		break;
	default: /* auto, force, retpoline */
		amd = boot_cpu_data.x86_vendor == X86_VENDOR_AMD;
		break;
	}

	if (amd && !boot_cpu_has(X86_FEATURE_LFENCE_RDTSC)) {
		pr_err("LFENCE not serializing. Switching to generic retpoline\n");
		amd = false;
	}
	if (amd) {
		mode = SPECTRE_V2_RETPOLINE_AMD;
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE_AMD);
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
	} else {
		mode = SPECTRE_V2_RETPOLINE_GENERIC;
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
	}

	spectre_v2_enabled = mode;
	pr_info("%s\n", spectre_v2_strings[mode]);

	/*
	 * Without page-table isolation or SMEP a user program could plant
	 * return targets the kernel then consumes; Skylake-era cores fall
	 * back to the indirect predictor on underflow. Refill on switch.
	 */
	if ((!boot_cpu_has(X86_FEATURE_KAISER) && !boot_cpu_has(X86_FEATURE_SMEP)) ||
	    is_skylake_era()) {
		setup_force_cpu_cap(X86_FEATURE_RSB_CTXSW);
		pr_info("Filling RSB on context switch\n");
	}

	if (boot_cpu_has(X86_FEATURE_IBPB)) {
		setup_force_cpu_cap(X86_FEATURE_USE_IBPB);
		pr_info("Enabling Indirect Branch Prediction Barrier\n");
	}
}

} // namespace

extern "C" {

void __init check_bugs(void)
{
	identify_boot_cpu();

	spectre_v2_select_mitigation();

	/* Patch the retpoline and barrier sites now that the forced bits say how. */
	alternative_instructions();

	/*
	 * Without 1 GiB pages the first 2 MiB is mapped by one large page that
	 * spans MTRR ranges of differing cache types; map it with 4 KiB pages.
	 */
	if (!direct_gbpages)
		set_memory_4k((unsigned long)__va(0), 1);
}

bool retpoline_module_ok(bool has_retpoline)
{
	if (spectre_v2_enabled == SPECTRE_V2_NONE || has_retpoline)
		return true;

	pr_err("System may be vulnerable to spectre v2\n");
	spectre_v2_bad_module = true;
	return false;
}

ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))
		return sprintf(buf, "Not affected\n");
	if (boot_cpu_has(X86_FEATURE_KAISER))
		return sprintf(buf, "Mitigation: PTI\n");
	return sprintf(buf, "Vulnerable\n");
}

ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V1))
		return sprintf(buf, "Not affected\n");
	return sprintf(buf, "Mitigation: __user pointer sanitization\n");
}

ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		return sprintf(buf, "Not affected\n");
	return sprintf(buf, "%s%s%s\n", spectre_v2_strings[spectre_v2_enabled],
		       boot_cpu_has(X86_FEATURE_USE_IBPB) ? ", IBPB" : "",
		       spectre_v2_bad_module ? " - vulnerable module loaded" : "");
}

} // extern "C"
