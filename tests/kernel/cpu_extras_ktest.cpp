/*
 * Processor extras on the processor we booted on: the chosen speculation
 * mitigation agrees with the bits it forced and with its status file,
 * counter registers are reserved once, the cache leaves were counted, and
 * the calibrated delay loop waits as long as the clock says.
 */
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/sched/clock.h>
#include <varno/string.h>
#include <asm/cacheinfo.h>
#include <asm/delay.h>
#include <asm/cpufeature.h>
#include <asm/nmi.h>
#include <asm/speculation.h>
#include <asm/processor.h>

static void mitigation_matches_forced_bits(struct ktest *t)
{
	char buf[128] = {};

	KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_RETPOLINE), spectre_v2_enabled != SPECTRE_V2_NONE);
	KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_RETPOLINE_AMD),
			spectre_v2_enabled == SPECTRE_V2_RETPOLINE_AMD);
	KTEST_EXPECT(t, spectre_v2_enabled != SPECTRE_V2_RETPOLINE_MINIMAL &&
				spectre_v2_enabled != SPECTRE_V2_RETPOLINE_MINIMAL_AMD);

	ssize_t n = cpu_show_spectre_v2(nullptr, nullptr, buf);
	KTEST_EXPECT_EQ(t, (size_t)n, strlen(buf));
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		KTEST_EXPECT_STREQ(t, buf, "Not affected\n");
	else if (spectre_v2_enabled == SPECTRE_V2_RETPOLINE_AMD)
		KTEST_EXPECT(t, !strncmp(buf, "Mitigation: Full AMD retpoline", 30));
	else if (spectre_v2_enabled == SPECTRE_V2_RETPOLINE_GENERIC)
		KTEST_EXPECT(t, !strncmp(buf, "Mitigation: Full generic retpoline", 34));
	else
		KTEST_EXPECT_STREQ(t, buf, "Vulnerable\n");
	/* A module with retpolines never weakens anything. */
	KTEST_EXPECT(t, retpoline_module_ok(true));
}

/* Without options an affected AMD processor gets the AMD retpoline exactly when LFENCE serialises. */
static void amd_choice_follows_lfence(struct ktest *t)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || !boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		KTEST_SKIP(t, "not an affected AMD processor");
	if (strstr(boot_command_line, "spectre_v2"))
		KTEST_SKIP(t, "mitigation chosen on the command line");
	KTEST_EXPECT_EQ(t, spectre_v2_enabled,
			boot_cpu_has(X86_FEATURE_LFENCE_RDTSC) ? SPECTRE_V2_RETPOLINE_AMD
							       : SPECTRE_V2_RETPOLINE_GENERIC);
}

static void counter_reserved_once(struct ktest *t)
{
	unsigned int ctr, sel;

	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		ctr = 0xc0010004;
		sel = 0xc0010000;
	} else if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL) {
		ctr = 0xc1;
		sel = 0x186;
	} else {
		KTEST_SKIP(t, "no known counter registers");
	}
	if (!avail_to_resrv_perfctr_nmi_bit(0))
		KTEST_SKIP(t, "counter 0 already in use");

	KTEST_EXPECT_EQ(t, reserve_perfctr_nmi(ctr), 1);
	KTEST_EXPECT_EQ(t, reserve_perfctr_nmi(ctr), 0);
	KTEST_EXPECT(t, !avail_to_resrv_perfctr_nmi_bit(0));
	KTEST_EXPECT_EQ(t, reserve_evntsel_nmi(sel), 1);
	KTEST_EXPECT_EQ(t, reserve_evntsel_nmi(sel), 0);
	release_evntsel_nmi(sel);
	release_perfctr_nmi(ctr);
	KTEST_EXPECT(t, avail_to_resrv_perfctr_nmi_bit(0));
	KTEST_EXPECT_EQ(t, reserve_evntsel_nmi(sel), 1);
	release_evntsel_nmi(sel);
}

static void cache_leaves_counted(struct ktest *t)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		KTEST_SKIP(t, "vendor without cache leaves");
	KTEST_EXPECT(t, num_cache_leaves >= 3);
	/* The size users see comes from the leaves on Intel, from the extended leaves on AMD. */
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL) {
		KTEST_EXPECT(t, boot_cpu_data.x86_cache_size > 0);
		/* Set from a shared leaf, or from the package without one. */
		KTEST_EXPECT(t, per_cpu(cpu_llc_id, 0) != 0xffff);
	}
}

static void delay_matches_the_clock(struct ktest *t)
{
	if (preset_lpj)
		KTEST_SKIP(t, "loops per tick preset by hand");
	if (!local_clock())
		KTEST_SKIP(t, "no clock to compare with");
	KTEST_EXPECT(t, loops_per_jiffy > 0);
	/* Every processor calibrates at start-up; the global value is the last one's. */
	bool from_a_cpu = false;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		from_a_cpu |= loops_per_jiffy == per_cpu(cpu_loops_per_jiffy, cpu);
	KTEST_EXPECT(t, from_a_cpu);

	/*
	 * A delay is never shorter than asked. It may be longer by whatever a
	 * busy host steals from the virtual processor, so the shortest of a
	 * few tries is held to a bound.
	 */
	u64 best = ~0ULL;
	for (int i = 0; i < 8; i++) {
		/*
		 * The raw clock: an unstable scheduler clock's filtered form holds
		 * still past a late tick and would make the delay look short.
		 */
		u64 start = sched_clock();
		mdelay(5);
		u64 took = sched_clock() - start;
		KTEST_EXPECT(t, took >= 4900000ULL);
		if (took < best)
			best = took;
	}
	KTEST_EXPECT(t, best < 40 * 1000000ULL);
}

KTEST_SUITE(cpu_extras, KTEST_CASE(mitigation_matches_forced_bits),
	    KTEST_CASE(amd_choice_follows_lfence),
	    KTEST_CASE(counter_reserved_once), KTEST_CASE(cache_leaves_counted),
	    KTEST_CASE(delay_matches_the_clock));
