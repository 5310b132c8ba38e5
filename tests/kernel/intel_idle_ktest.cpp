/*
 * The Intel MWAIT idle driver's tables and state selection, apart from the
 * processor (QEMU offers no MWAIT sub-states, so the driver never loads
 * here): the model table, what the driver keeps of a table for a given
 * sub-state word and max_cstate, disabled entries, the TSC warning, the
 * Broxton response-time registers and the Ivy Town socket tables.
 */
#include "../../drivers/idle/intel_idle.h"
#include <varno/ktest.h>
#include <varno/string.h>

namespace {

int tsc_warnings;

void count_tsc(const char *reason)
{
	if (!strcmp(reason, "TSC halts in idle states deeper than C2"))
		tsc_warnings++;
}

void model_table(struct ktest *t)
{
	const struct idle_cpu *hsw = intel_idle_model(0x3c);
	KTEST_ASSERT(t, hsw);
	KTEST_EXPECT_STREQ(t, hsw->state_table[0].name, "C1-HSW");
	KTEST_EXPECT_STREQ(t, hsw->state_table[2].name, "C3-HSW");
	KTEST_EXPECT_STREQ(t, hsw->state_table[4].desc, "MWAIT 0x32");
	KTEST_EXPECT_EQ(t, flg2MWAIT(hsw->state_table[4].flags), 0x32U);
	KTEST_EXPECT_EQ(t, hsw->state_table[1].flags & CPUIDLE_STATE_TLB_FLUSHED, 0U);
	KTEST_EXPECT(t, hsw->state_table[2].flags & CPUIDLE_STATE_TLB_FLUSHED);
	KTEST_EXPECT_EQ(t, hsw->state_table[7].exit_latency, 2600U);
	KTEST_EXPECT_EQ(t, hsw->state_table[7].target_residency, 7700U);
	/* The terminator after C10. */
	KTEST_EXPECT(t, !hsw->state_table[8].enter && !hsw->state_table[8].enter_freeze);
	KTEST_EXPECT(t, hsw->disable_promotion_to_c1e);

	const struct idle_cpu *lincroft = intel_idle_model(0x26), *atom = intel_idle_model(0x1c);
	KTEST_ASSERT(t, lincroft && atom);
	KTEST_EXPECT(t, lincroft->state_table == atom->state_table);
	KTEST_EXPECT_EQ(t, lincroft->auto_demotion_disable_flags, 0x2000000UL);
	KTEST_EXPECT(t, intel_idle_model(0x37)->byt_auto_demotion_disable_flag);
	KTEST_EXPECT_EQ(t, intel_idle_model(0x99), nullptr);
}

void states_kept(struct ktest *t)
{
	const struct cpuidle_state *hsw = intel_idle_model(0x3c)->state_table;
	struct Row {
		const char *name;
		int max_cstate;
		unsigned int substates;
		bool nonstop_tsc;
		const char *want[CPUIDLE_STATE_MAX]; /* states 1.. */
		int want_tsc;
	};
	static constexpr Row rows[] = {
		/* C0..C2 have sub-states (C1: 2, C3: 2, C6: 2), C7 and deeper none. */
		{ "substates", 9, 0x2220, false, { "C1-HSW", "C1E-HSW", "C3-HSW", "C6-HSW" }, 1 },
		{ "nonstop TSC", 9, 0x2220, true, { "C1-HSW", "C1E-HSW", "C3-HSW", "C6-HSW" }, 0 },
		{ "max_cstate 1", 1, 0x2220, true, { "C1-HSW" }, 0 },
		/* The limit counts table positions, skipped ones too. */
		{ "max_cstate 5 over a skipped entry", 5, 0x2020, true, { "C1-HSW", "C1E-HSW", "C6-HSW" }, 0 },
		{ "every state", 9, 0x11112220, true,
		  { "C1-HSW", "C1E-HSW", "C3-HSW", "C6-HSW", "C7s-HSW", "C8-HSW", "C9-HSW", "C10-HSW" }, 0 },
	};
	for (const Row &r : rows) {
		struct cpuidle_driver drv = {};
		tsc_warnings = 0;
		intel_idle_fill_states(&drv, hsw, r.max_cstate, r.substates, r.nonstop_tsc, count_tsc);
		int n = 0;
		while (n < CPUIDLE_STATE_MAX && r.want[n])
			n++;
		KTEST_CASE_EQ(t, r.name, drv.state_count, n + 1);
		for (int i = 0; i < n && i + 1 < drv.state_count; i++)
			KTEST_CASE_EQ(t, r.name, strcmp(drv.states[i + 1].name, r.want[i]), 0);
		KTEST_CASE_EQ(t, r.name, tsc_warnings, r.want_tsc);
	}

	/* A disabled entry is left out. */
	struct cpuidle_state copy[9];
	memcpy(copy, hsw, sizeof(copy));
	copy[1].disabled = true;
	struct cpuidle_driver drv = {};
	intel_idle_fill_states(&drv, copy, 9, 0x2220, true, count_tsc);
	KTEST_EXPECT_EQ(t, drv.state_count, 4);
	KTEST_EXPECT_STREQ(t, drv.states[2].name, "C3-HSW");
}

void firmware_times_and_sockets(struct ktest *t)
{
	struct Row {
		unsigned long long irtl, usec;
	};
	static constexpr Row rows[] = {
		{ 0, 0 },
		{ (2ULL << 10) | 100, 102 },    /* 100 units of 1024 ns */
		{ (0ULL << 10) | 500, 0 },      /* 500 ns: under a microsecond */
		{ (5ULL << 10) | 1, 33554 },    /* one unit of 33554432 ns */
		{ (6ULL << 10) | 1023, 0 },     /* reserved unit */
		{ (1ULL << 10) | 0x3ff, 32 },   /* 1023 x 32 ns */
	};
	for (const Row &r : rows)
		KTEST_EXPECT_EQ(t, irtl_2_usec(r.irtl), r.usec);

	KTEST_EXPECT_STREQ(t, ivt_table_for_sockets(2)[0].name, "C1-IVT");
	KTEST_EXPECT_STREQ(t, ivt_table_for_sockets(3)[0].name, "C1-IVT-4S");
	KTEST_EXPECT_STREQ(t, ivt_table_for_sockets(5)[0].name, "C1-IVT-8S");
	KTEST_EXPECT_EQ(t, ivt_table_for_sockets(5)[3].exit_latency, 88U);
}

} // namespace

KTEST_SUITE(intel_idle, KTEST_CASE(model_table), KTEST_CASE(states_kept), KTEST_CASE(firmware_times_and_sockets));
