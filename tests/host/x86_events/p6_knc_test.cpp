/* The P6 and Knights Corner models: start-up by model, counter control, the cache tables and the interrupt. */
#include <gtest/gtest.h>
#include <cstdint>
#include <string>

#include "legacy_env.h"
#include "common/printk_host.h"
#include "host_prefix.h"
#include "../../../arch/x86/events/perf_event.h"
#include "host_unprefix.h"

namespace {

constexpr uint64_t EN = ARCH_PERFMON_EVENTSEL_ENABLE;

struct cpu_hw_events *cpuc() { return this_cpu_ptr(&cpu_hw_events); }

// Kept apart from p6_pmu_init so that a test can set x86_pmu fields between init and the quirks.
void run_quirks()
{
	for (x86_pmu_quirk *q = x86_pmu.quirks; q; q = q->next)
		q->func();
}

// One processor and its expected outcome; rdpmc_broken matters only when ret is 0, because a
// refused model ends the test early.
struct P6ModelCase {
	const char *name;
	unsigned int model, stepping;
	int ret;
	bool rdpmc_broken;
};

void PrintTo(const P6ModelCase &c, std::ostream *os) { *os << c.name; }

class P6Models : public ::testing::TestWithParam<P6ModelCase> {};

TEST_P(P6Models, StartOrRefuse)
{
	const P6ModelCase &c = GetParam();
	legacy_reset();
	legacy_env().signature = cpu_signature(6, c.model, c.stepping);
	host_log_reset();
	ASSERT_EQ(p6_pmu_init(), c.ret);
	if (c.ret) {
		ASSERT_FALSE(host_log_texts().empty());
		// The expected text ends in a space, for example "unsupported p6 CPU model 2 ".
		EXPECT_EQ(host_log_texts().back(), "unsupported p6 CPU model " + std::to_string(c.model) + " ");
		return;
	}
	EXPECT_STREQ(x86_pmu.name, "p6");
	EXPECT_EQ(x86_pmu.num_counters, 2);
	EXPECT_EQ(x86_pmu.cntval_mask, 0xFFFFFFFFULL);
	// legacy_reset left this at 0. Starting from 1 shows that the quirk itself turns it off, and
	// that it stays on where the quirk does not apply.
	x86_pmu.attr_rdpmc = 1;
	run_quirks();
	EXPECT_EQ(x86_pmu.attr_rdpmc_broken, c.rdpmc_broken ? 1 : 0);
	EXPECT_EQ(x86_pmu.attr_rdpmc, c.rdpmc_broken ? 0 : 1);
	bool warned = false;
	// The warning may stand anywhere in the log, so all lines are searched; the comparison below
	// also fails if a model without the erratum prints it.
	for (const std::string &t : host_log_texts())
		warned |= t == "Userspace RDPMC support disabled due to a CPU erratum";
	EXPECT_EQ(warned, c.rdpmc_broken);
}

// Model 1 appears with steppings 8 and 9 to pin both sides of the erratum's limit; stepping 8 has
// the signature 0x618.
const P6ModelCase p6_models[] = {
	{ "pentium_pro_stepping8", 1, 8, 0, true },
	{ "pentium_pro_stepping9", 1, 9, 0, false },
	{ "klamath", 3, 1, 0, false },
	{ "tualatin", 11, 1, 0, false },
	{ "dothan", 13, 6, 0, false },
	{ "model2", 2, 1, -ENODEV, false },
	{ "model4", 4, 1, -ENODEV, false },
	{ "model12", 12, 1, -ENODEV, false },
	{ "model14", 14, 1, -ENODEV, false },
};

INSTANTIATE_TEST_SUITE_P(Cases, P6Models, ::testing::ValuesIn(p6_models),
			 [](const ::testing::TestParamInfo<P6ModelCase> &i) { return std::string(i.param.name); });

TEST(P6Control, OneGlobalEnableForBothCounters)
{
	legacy_reset();
	legacy_env().signature = cpu_signature(6, 8, 1);
	ASSERT_EQ(p6_pmu_init(), 0);
	LegacyEnv &env = legacy_env();
	perf_event *a = legacy_event(PERF_TYPE_HARDWARE, 0), *b = legacy_event(PERF_TYPE_HARDWARE, 1);
	// Set directly, without the generic set-up, so the register values expected below follow from
	// these two numbers alone.
	a->hw.config = 0x130079; /* cycles, both levels, interrupt */
	b->hw.config = 0x1300c0;
	legacy_place(a, 0);
	legacy_place(b, 1);
	p6_pmu_enable_event(a);
	p6_pmu_enable_event(b);
	// While the unit is off, enabling a counter writes its event select but must not start
	// counting.
	EXPECT_EQ(env.msrs[0x186] & EN, 0u);
	p6_pmu_enable_all(0);
	// The enable bit, 0x400000, lives in counter 0's select only and governs both counters: 0x186
	// becomes 0x530079, while 0x187 holds the bare configuration.
	EXPECT_EQ(env.msrs[0x186], 0x130079u | EN);
	EXPECT_EQ(env.msrs[0x187], 0x1300c0u);

	/* Counter 1 stopped alone: the no-op event; the global enable stays, so counter 0 counts on. */
	p6_pmu_disable_event(b);
	EXPECT_EQ(env.msrs[0x187], 0x2eu);
	EXPECT_EQ(env.msrs[0x186], 0x130079u | EN);
	/* Counter 0 stopped alone keeps the enable for counter 1, and programmed again it counts at once. */
	p6_pmu_enable_event(b);
	p6_pmu_disable_event(a);
	EXPECT_EQ(env.msrs[0x186], 0x2eu | EN);
	p6_pmu_enable_event(a);
	// The same call left the enable bit clear at the start, when the unit was off. Now the unit is
	// on, so the write has to carry the bit, or both counters would stop.
	EXPECT_EQ(env.msrs[0x186], 0x130079u | EN);
	p6_pmu_disable_all();
	// Stopping the unit drops only the enable bit; the event select stays programmed for the next
	// p6_pmu_enable_all.
	EXPECT_EQ(env.msrs[0x186], 0x130079u);
}

TEST(P6Tables, MapsAndConstraints)
{
	legacy_reset();
	legacy_env().signature = cpu_signature(6, 8, 1);
	ASSERT_EQ(p6_pmu_init(), 0);
	// Indexed by generic event number; in 0x0f2e the event code is 0x2e and the unit mask 0x0f.
	const uint64_t want[] = { 0x0079, 0x00c0, 0x0f2e, 0x012e, 0x00c4, 0x00c5, 0x0062, 0x00a2 };
	ASSERT_EQ(x86_pmu.max_events, 8);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(p6_pmu_event_map(i), want[i]) << i;
	// Rows follow the order of the model's list. Mask 0x1 ties an event to counter 0, 0x2 to
	// counter 1.
	struct {
		uint64_t code, mask;
	} rows[] = { { 0xc1, 0x1 }, { 0x10, 0x1 }, { 0x11, 0x2 }, { 0x12, 0x2 }, { 0x13, 0x2 }, { 0x14, 0x1 } };
	int n = 0;
	// A weight of -1 marks the end of the list; n then shows that no row was left out.
	for (struct event_constraint *c = x86_pmu.event_constraints; c->weight != -1; c++, n++) {
		EXPECT_EQ(c->code, rows[n].code);
		EXPECT_EQ(c->idxmsk64, rows[n].mask);
	}
	EXPECT_EQ(n, 6);
	EXPECT_EQ(hw_cache_event_ids[PERF_COUNT_HW_CACHE_L1D][PERF_COUNT_HW_CACHE_OP_WRITE][PERF_COUNT_HW_CACHE_RESULT_MISS],
		  0xf29u);
	// All ones marks a combination the model does not support, which x86_setup_perfctr turns into
	// -EINVAL.
	EXPECT_EQ(hw_cache_event_ids[PERF_COUNT_HW_CACHE_ITLB][PERF_COUNT_HW_CACHE_OP_PREFETCH][0], ~0ULL);
}

// ASSERT_EQ needs a void function and leaves only this helper on failure, so the calling test
// would carry on.
void start_knc()
{
	legacy_reset();
	legacy_env().signature = cpu_signature(11, 1, 1);
	host_log_reset();
	ASSERT_EQ(knc_pmu_init(), 0);
}

TEST(KncControl, EventSelectsAndGlobalControl)
{
	start_knc();
	LegacyEnv &env = legacy_env();
	EXPECT_STREQ(x86_pmu.name, "knc");
	// Counters are 40 bits wide and the longest period is 39 bits, half the range.
	EXPECT_EQ(x86_pmu.cntval_mask, 0xFFFFFFFFFFULL);
	EXPECT_EQ(x86_pmu.max_period, 0x7FFFFFFFFFULL);
	perf_event *e = legacy_event(PERF_TYPE_HARDWARE, 0);
	e->hw.config = 0x13002a;
	legacy_place(e, 1);
	/* The second counter's own select. */
	EXPECT_EQ(e->hw.config_base, 0x29u);
	knc_pmu_enable_event(e);
	// Each select has its own enable bit here, unlike on P6, so stopping this counter clears that
	// bit and keeps the event.
	EXPECT_EQ(env.msrs[0x29], 0x13002au | EN);
	knc_pmu_disable_event(e);
	EXPECT_EQ(env.msrs[0x29], 0x13002au);
	// A bit outside the two counter enables is set beforehand to show that the global control is
	// changed by read and modify: 0x100, then 0x103, then 0x100 again.
	env.msrs[0x2f] = 0x100;
	knc_pmu_enable_all(0);
	EXPECT_EQ(env.msrs[0x2f], 0x103u);
	knc_pmu_disable_all();
	EXPECT_EQ(env.msrs[0x2f], 0x100u);
}

TEST(KncTables, DataReadIsEventZero)
{
	start_knc();
	/* Event code 0 is real here: written with the interrupt bit, so the table does not read it as unsupported. */
	EXPECT_EQ(hw_cache_event_ids[PERF_COUNT_HW_CACHE_L1D][PERF_COUNT_HW_CACHE_OP_READ][PERF_COUNT_HW_CACHE_RESULT_ACCESS],
		  0x100000u);
	EXPECT_EQ(hw_cache_event_ids[PERF_COUNT_HW_CACHE_LL][PERF_COUNT_HW_CACHE_OP_PREFETCH][1], 0x10feu);
	const uint64_t want[] = { 0x002a, 0x0016, 0x0028, 0x0029, 0x0012, 0x002b };
	ASSERT_EQ(x86_pmu.max_events, 6);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(knc_pmu_event_map(i), want[i]) << i;
	int n = 0;
	for (struct event_constraint *c = x86_pmu.event_constraints; c->weight != -1; c++, n++)
		EXPECT_EQ(c->idxmsk64, 0x1u) << std::hex << c->code;
	EXPECT_EQ(n, 21);
}

// Each set bit in status stands for one overflowed counter. handled counts those bits, while
// overflows counts only the ones whose counter has an event.
struct KncIrqCase {
	const char *name;
	uint64_t status;
	bool ack_clears;
	bool unit_enabled; /* the core's state of the unit when the handler ends */
	int handled, overflows;
};

void PrintTo(const KncIrqCase &c, std::ostream *os) { *os << c.name; }

class KncInterrupt : public ::testing::TestWithParam<KncIrqCase> {};

TEST_P(KncInterrupt, ServesTheStatus)
{
	const KncIrqCase &c = GetParam();
	start_knc();
	LegacyEnv &env = legacy_env();
	env.status_ack_clears = c.ack_clears;
	perf_event *e = legacy_event(PERF_TYPE_HARDWARE, 0);
	// Only counter 1 gets an event, so status bit 0 has no owner: status 0x3 is handled as 2 but
	// gives one overflow.
	legacy_place(e, 1);
	cpuc()->enabled = c.unit_enabled;
	env.msrs[0x2d] = c.status;
	// The unit starts on, so a final 0 shows that the handler left it off because the core had
	// disabled it.
	env.msrs[0x2f] = 0x3;
	host_log_reset();
	EXPECT_EQ(knc_pmu_handle_irq(nullptr), c.handled);
	EXPECT_EQ(env.overflows, c.overflows);
	EXPECT_EQ(env.debug_dumps, 0);
	/* An empty status leaves the unit on; afterwards it is on only if the core still has it on. */
	EXPECT_EQ(env.msrs[0x2f] & 0x3, (!c.status || c.unit_enabled) ? 0x3u : 0u);
}

const KncIrqCase knc_irq_cases[] = {
	{ "nothing_pending", 0, true, true, 0, 0 },
	{ "counter1", 0x2, true, true, 1, 1 },
	/* Counter 0 has no event: acknowledged and counted, no sample. */
	{ "counter0_idle", 0x3, true, true, 2, 1 },
	{ "unit_disabled_meanwhile", 0x2, true, false, 1, 1 },
};

INSTANTIATE_TEST_SUITE_P(Cases, KncInterrupt, ::testing::ValuesIn(knc_irq_cases),
			 [](const ::testing::TestParamInfo<KncIrqCase> &i) { return std::string(i.param.name); });

TEST(KncInterrupt, StuckStatusEnds)
{
	start_knc();
	LegacyEnv &env = legacy_env();
	// The acknowledgement is still accepted and recorded, but the status register keeps its bit,
	// so every pass finds counter 1 pending again.
	env.status_ack_clears = false;
	perf_event *e = legacy_event(PERF_TYPE_HARDWARE, 0);
	legacy_place(e, 1);
	cpuc()->enabled = 1;
	env.msrs[0x2d] = 0x2;
	host_log_reset();
	/* A status that never clears: each interrupt ends after 100 passes; the warning and the dump come once. */
	EXPECT_EQ(knc_pmu_handle_irq(nullptr), 100);
	EXPECT_EQ(knc_pmu_handle_irq(nullptr), 100);
	// One overflow per pass: 100 passes in each of the two interrupts.
	EXPECT_EQ(env.overflows, 200);
	EXPECT_EQ(env.debug_dumps, 1);
	int warned = 0;
	// Matches part of the text, so anything printed around the message does not matter; each match
	// adds 1.
	for (const std::string &w : host_warnings())
		warned += w.find("perf: irq loop stuck!") != std::string::npos;
	EXPECT_EQ(warned, 1);
}

} // namespace
