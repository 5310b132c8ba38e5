/*
 * Processor extras on the processor we booted on: the chosen speculation
 * mitigation agrees with the bits it forced and with its status file, the
 * indirect-branch thunks were patched to it and still reach their targets,
 * counter registers are reserved once, the cache leaves were counted, and
 * the calibrated delay loop waits as long as the clock says, long delays
 * included.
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
#include <asm/alternative.h>
#include <asm/indirect_thunk.h>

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
	/* Without a mitigation there is nothing for a module to weaken. */
	if (spectre_v2_enabled == SPECTRE_V2_NONE) {
		KTEST_EXPECT(t, retpoline_module_ok(false));
		KTEST_EXPECT(t, !spectre_v2_bad_module);
	}
}

/* Each thunk with the hardware number of its register (rsp, 4, has none). */
static const struct {
	const char *name;
	void (*thunk)(void);
	unsigned int reg;
} thunks[] = {
	{ "rax", __x86_indirect_thunk_rax, 0 },	 { "rcx", __x86_indirect_thunk_rcx, 1 },
	{ "rdx", __x86_indirect_thunk_rdx, 2 },	 { "rbx", __x86_indirect_thunk_rbx, 3 },
	{ "rbp", __x86_indirect_thunk_rbp, 5 },	 { "rsi", __x86_indirect_thunk_rsi, 6 },
	{ "rdi", __x86_indirect_thunk_rdi, 7 },	 { "r8", __x86_indirect_thunk_r8, 8 },
	{ "r9", __x86_indirect_thunk_r9, 9 },	 { "r10", __x86_indirect_thunk_r10, 10 },
	{ "r11", __x86_indirect_thunk_r11, 11 }, { "r12", __x86_indirect_thunk_r12, 12 },
	{ "r13", __x86_indirect_thunk_r13, 13 }, { "r14", __x86_indirect_thunk_r14, 14 },
	{ "r15", __x86_indirect_thunk_r15, 15 },
};

/* A thunk's body: the capture loop, the longest of its three forms. */
constexpr unsigned int THUNK_SITE_LEN = 17;

/*
 * The bytes a thunk must hold once patched: the capture loop (call; pause;
 * lfence; jmp back; mov %reg,(%rsp); ret) for the generic retpoline, else
 * an optionally fenced jmp *%reg followed by the kernel's NOPs.
 */
static void expected_thunk(u8 *want, unsigned int reg, bool retpoline, bool amd)
{
	unsigned int n = 0;

	if (retpoline && !amd) {
		static const u8 loop[] = { 0xe8, 0x07, 0x00, 0x00, 0x00, 0xf3, 0x90,
					   0x0f, 0xae, 0xe8, 0xeb, 0xf9 };
		memcpy(want, loop, sizeof(loop));
		n = sizeof(loop);
		want[n++] = reg >= 8 ? 0x4c : 0x48;
		want[n++] = 0x89;
		want[n++] = (u8)(0x04 | (reg & 7) << 3);
		want[n++] = 0x24;
		want[n++] = 0xc3;
		return;
	}
	if (amd) {
		want[n++] = 0x0f;
		want[n++] = 0xae;
		want[n++] = 0xe8;
	}
	if (reg >= 8)
		want[n++] = 0x41;
	want[n++] = 0xff;
	want[n++] = (u8)(0xe0 | (reg & 7));
	add_nops(want + n, THUNK_SITE_LEN - n);
}

/* The thunks' bodies are what the forced bits selected, byte for byte. */
static void thunks_patched_to_the_mode(struct ktest *t)
{
	bool retpoline = boot_cpu_has(X86_FEATURE_RETPOLINE);
	bool amd = boot_cpu_has(X86_FEATURE_RETPOLINE_AMD);

	KTEST_EXPECT_EQ(t, retpoline, spectre_v2_enabled != SPECTRE_V2_NONE);
	for (const auto &th : thunks) {
		u8 want[THUNK_SITE_LEN];
		expected_thunk(want, th.reg, retpoline, amd);
		KTEST_CASE_EQ(t, th.name, memcmp((const void *)th.thunk, want, sizeof(want)), 0);
	}
}

extern "C" {
unsigned long cpu_extras_call_through(unsigned long reg, unsigned long (*fn)(void));
unsigned long cpu_extras_thunk_target(void);
}

static unsigned int thunk_target_calls;

unsigned long cpu_extras_thunk_target(void)
{
	thunk_target_calls++;
	return 0x7e57a11;
}

/* A call through every thunk lands in its target and returns to the caller. */
static void thunks_reach_their_targets(struct ktest *t)
{
	unsigned int before = thunk_target_calls;

	for (const auto &th : thunks)
		KTEST_CASE_EQ(t, th.name, cpu_extras_call_through(th.reg, cpu_extras_thunk_target),
			      0x7e57a11UL);
	KTEST_EXPECT_EQ(t, thunk_target_calls - before, (unsigned int)ARRAY_SIZE(thunks));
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

/*
 * Delays of a quarter of a second and more: their scaled length does not
 * fit 32 bits, and must not wrap into a wait of a few microseconds.
 */
static void long_delays_last_as_asked(struct ktest *t)
{
	if (!local_clock())
		KTEST_SKIP(t, "no clock to compare with");
	static const struct {
		const char *what;
		bool nsecs;
		unsigned long n;
	} rows[] = {
		{ "udelay 300 ms", false, 300000 },
		{ "udelay 1.1 s", false, 1100000 },
		{ "ndelay 300 ms", true, 300000000 },
	};
	for (const auto &row : rows) {
		u64 want = row.nsecs ? row.n : row.n * 1000ULL;
		u64 start = sched_clock();
		if (row.nsecs)
			ndelay(row.n);
		else
			udelay(row.n);
		u64 took = sched_clock() - start;
		KTEST_CASE_EQ(t, row.what, took >= want - want / 50, true);
	}
}

KTEST_SUITE(cpu_extras, KTEST_CASE(mitigation_matches_forced_bits),
	    KTEST_CASE(thunks_patched_to_the_mode), KTEST_CASE(thunks_reach_their_targets),
	    KTEST_CASE(amd_choice_follows_lfence),
	    KTEST_CASE(counter_reserved_once), KTEST_CASE(cache_leaves_counted),
	    KTEST_CASE(delay_matches_the_clock), KTEST_CASE(long_delays_last_as_asked));
