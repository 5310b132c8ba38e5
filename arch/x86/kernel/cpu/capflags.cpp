/*
 * User-visible names of the capability, bug and power-management bits, in
 * bit order (nullptr: the bit has no name and is never shown).
 */
#include <asm/cpufeature.h>

extern "C" {

// Gives the text shown for each processor flag, with position as the only link between a bit and
// its name. In this table the index is word * 32 + bit, and each word takes four rows of eight:
// "lm" sits at bit 29 of word 1, so its index is 32 + 29 = 61. Adding or dropping an entry moves
// every later name in the table onto the wrong bit, so a new name replaces the nullptr at its own
// position. The bug and power tables follow the same rule, each counting from 0.
const char *const x86_cap_flags[NCAPINTS * 32] = {
	/* word 0 */
	"fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce",
	"cx8", "apic", nullptr, "sep", "mtrr", "pge", "mca", "cmov",
	"pat", "pse36", "pn", "clflush", nullptr, "dts", "acpi", "mmx",
	"fxsr", "sse", "sse2", "ss", "ht", "tm", "ia64", "pbe",
	/* word 1 */
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, "syscall", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, "mp", "nx", nullptr, "mmxext", nullptr,
	nullptr, "fxsr_opt", "pdpe1gb", "rdtscp", nullptr, "lm", "3dnowext", "3dnow",
	/* word 2 */
	"recovery", "longrun", nullptr, "lrti", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 3 */
	"cxmmx", "k6_mtrr", "cyrix_arr", "centaur_mcr", nullptr, nullptr, nullptr, nullptr,
	"constant_tsc", "up", "art", "arch_perfmon", "pebs", "bts", nullptr, nullptr,
	"rep_good", nullptr, nullptr, "acc_power", "nopl", nullptr, "xtopology", "tsc_reliable",
	"nonstop_tsc", nullptr, "extd_apicid", "amd_dcm", "aperfmperf", "eagerfpu", "nonstop_tsc_s3", nullptr,
	/* word 4 */
	"pni", "pclmulqdq", "dtes64", "monitor", "ds_cpl", "vmx", "smx", "est",
	"tm2", "ssse3", "cid", "sdbg", "fma", "cx16", "xtpr", "pdcm",
	nullptr, "pcid", "dca", "sse4_1", "sse4_2", "x2apic", "movbe", "popcnt",
	"tsc_deadline_timer", "aes", "xsave", nullptr, "avx", "f16c", "rdrand", "hypervisor",
	/* word 5 */
	nullptr, nullptr, "rng", "rng_en", nullptr, nullptr, "ace", "ace_en",
	"ace2", "ace2_en", "phe", "phe_en", "pmm", "pmm_en", nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 6 */
	"lahf_lm", "cmp_legacy", "svm", "extapic", "cr8_legacy", "abm", "sse4a", "misalignsse",
	"3dnowprefetch", "osvw", "ibs", "xop", "skinit", "wdt", nullptr, "lwp",
	"fma4", "tce", nullptr, "nodeid_msr", nullptr, "tbm", "topoext", "perfctr_core",
	"perfctr_nb", nullptr, "bpext", "ptsc", "perfctr_l2", "mwaitx", nullptr, nullptr,
	/* word 7 */
	nullptr, nullptr, "cpb", "epb", "invpcid_single", nullptr, nullptr, nullptr,
	"hw_pstate", "proc_feedback", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "kaiser",
	/* word 8 */
	"tpr_shadow", "vnmi", "flexpriority", "ept", "vpid", nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "vmmcall",
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 9 */
	"fsgsbase", "tsc_adjust", nullptr, "bmi1", "hle", "avx2", nullptr, "smep",
	"bmi2", "erms", "invpcid", "rtm", "cqm", nullptr, "mpx", nullptr,
	"avx512f", "avx512dq", "rdseed", "adx", "smap", nullptr, nullptr, "clflushopt",
	"clwb", "intel_pt", "avx512pf", "avx512er", "avx512cd", "sha_ni", "avx512bw", "avx512vl",
	/* word 10 */
	"xsaveopt", "xsavec", "xgetbv1", "xsaves", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 11 */
	nullptr, "cqm_llc", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 12 */
	"cqm_occup_llc", "cqm_mbm_total", "cqm_mbm_local", nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 13 */
	"clzero", "irperf", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, "ibpb", nullptr, "ibrs", "stibp",
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 14 */
	"dtherm", "ida", "arat", nullptr, "pln", nullptr, "pts", "hwp",
	"hwp_notify", "hwp_act_window", "hwp_epp", "hwp_pkg_req", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 15 */
	"npt", "lbrv", "svm_lock", "nrip_save", "tsc_scale", "vmcb_clean", "flushbyasid", "decodeassists",
	nullptr, nullptr, "pausefilter", nullptr, "pfthreshold", "avic", nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 16 */
	nullptr, nullptr, nullptr, "pku", "ospke", nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 17 */
	"overflow_recov", "succor", nullptr, "smca", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* word 18 */
	nullptr, nullptr, "avx512_4vnniw", "avx512_4fmaps", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, "arch_capabilities", nullptr, nullptr,
};

// The index is the bug number within the bug words, not the bit's position in x86_capability,
// where those words follow the NCAPINTS feature words. So "cpu_meltdown" is entry 14 here but bit
// NCAPINTS * 32 + 14 of the full array, and "spectre_v1" and "spectre_v2" are entries 15 and 16. A
// reader of this table has to subtract the feature words first. The gaps must stay as nullptr to
// keep the later names in place, and if NBUGINTS grows, entries without an initialiser become
// nullptr by themselves.
const char *const x86_bug_flags[NBUGINTS * 32] = {
	"f00f", "fdiv", "coma", "tlb_mmatch", "apic_c1e", "11ap", "fxsave_leak", "clflush_monitor",
	"sysret_ss_attrs", nullptr, "null_seg", "swapgs_fence", "monitor", "amd_e400", "cpu_meltdown", "spectre_v1",
	"spectre_v2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The index is the bit number in x86_power, which get_cpu_cap copies from EDX of CPUID leaf
// 0x80000007; one register gives the fixed 32 entries. Bit 7 is "hwpstate" and bit 12 is
// "acc_power". Some names also stand in x86_cap_flags, where they belong to other bits:
// "acc_power" is there at word 3, bit 19, index 3 * 32 + 19 = 115. The two tables are therefore
// indexed separately, and a change to a name in one does not carry over to the other.
const char *const x86_power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate",
	"", "cpb", "eff_freq_ro", "proc_feedback", "acc_power", nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}

