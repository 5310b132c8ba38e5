/* The NetBurst model: ESCR and counter binding, aliases, thread bits, raw-event checks, programming and the interrupt. */
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>

#include "legacy_env.h"
#include "common/printk_host.h"
#include "host_prefix.h"
#include "../../../arch/x86/events/perf_event.h"
#include "../../../arch/x86/events/intel/p4.h"
#include <asm/apicdef.h>
#include "host_unprefix.h"

namespace {

constexpr uint64_t raw(unsigned int event, uint32_t emask, uint32_t cccr = 0)
{
	return p4_config_pack_escr(P4_ESCR_EVENT(event) | P4_ESCR_EMASK(emask)) | cccr;
}

struct cpu_hw_events *cpuc() { return this_cpu_ptr(&cpu_hw_events); }

/* A started NetBurst model on a fresh processor. */
void start_p4(int cpu = 0, int siblings = 1, unsigned int model = 2)
{
	legacy_reset(cpu, siblings);
	legacy_env().signature = cpu_signature(15, model, 1);
	host_log_reset();
	ASSERT_EQ(p4_pmu_init(), 0);
}

perf_event *configured(uint32_t type, uint64_t config, int created_on)
{
	perf_event *e = legacy_event(type, config);
	legacy_set_cpu(created_on);
	EXPECT_EQ(p4_hw_config(e), 0);
	return e;
}

struct SchedEvent {
	uint32_t type;
	uint64_t config;
	int created_on; /* the processor whose thread the event was configured for */
	int prior_idx;  /* a counter from an earlier pass, or -1 */
};

struct SchedCase {
	const char *name;
	int siblings, cpu;
	std::vector<SchedEvent> events;
	int ret;
	std::vector<int> assign;         /* when ret is 0 */
	std::vector<unsigned int> binds; /* each event's bind index afterwards */
	std::vector<bool> ht;            /* each event's thread bit afterwards */
};

void PrintTo(const SchedCase &c, std::ostream *os) { *os << c.name; }

class P4Schedule : public ::testing::TestWithParam<SchedCase> {};

TEST_P(P4Schedule, BindsEscrsAndCounters)
{
	const SchedCase &c = GetParam();
	start_p4(0, c.siblings);
	std::vector<perf_event *> evs;
	for (const SchedEvent &se : c.events) {
		perf_event *e = configured(se.type, se.config, se.created_on);
		e->hw.idx = se.prior_idx;
		cpuc()->event_list[evs.size()] = e;
		evs.push_back(e);
	}
	legacy_set_cpu(c.cpu);
	std::vector<int> assign(evs.size(), -2);
	EXPECT_EQ(p4_pmu_schedule_events(cpuc(), (int)evs.size(), assign.data()), c.ret);
	if (c.ret)
		return;
	EXPECT_EQ(assign, c.assign);
	for (size_t i = 0; i < evs.size(); i++) {
		uint64_t cfg = evs[i]->hw.config;
		EXPECT_EQ(p4_config_unpack_event(cfg), c.binds[i]) << i;
		EXPECT_EQ((cfg & P4_CONFIG_HT) != 0, (bool)c.ht[i]) << i;
		/* The thread bits agree with the thread bit: overflow interrupt and privilege levels of one thread. */
		uint32_t escr = p4_config_unpack_escr(cfg), cccr = p4_config_unpack_cccr(cfg);
		if (c.ht[i]) {
			EXPECT_TRUE(cccr & P4_CCCR_OVF_PMI_T1) << i;
			EXPECT_FALSE(cccr & P4_CCCR_OVF_PMI_T0) << i;
			EXPECT_EQ(escr & (P4_ESCR_T0_OS | P4_ESCR_T0_USR), 0u) << i;
			EXPECT_EQ(escr & (P4_ESCR_T1_OS | P4_ESCR_T1_USR), P4_ESCR_T1_OS | P4_ESCR_T1_USR) << i;
		} else {
			EXPECT_TRUE(cccr & P4_CCCR_OVF_PMI_T0) << i;
			EXPECT_FALSE(cccr & P4_CCCR_OVF_PMI_T1) << i;
			EXPECT_EQ(escr & (P4_ESCR_T1_OS | P4_ESCR_T1_USR), 0u) << i;
			EXPECT_EQ(escr & (P4_ESCR_T0_OS | P4_ESCR_T0_USR), P4_ESCR_T0_OS | P4_ESCR_T0_USR) << i;
		}
	}
}

constexpr uint32_t HW = PERF_TYPE_HARDWARE, RAW = PERF_TYPE_RAW;
constexpr uint64_t CYCLES = PERF_COUNT_HW_CPU_CYCLES, INSNS = PERF_COUNT_HW_INSTRUCTIONS;
constexpr uint64_t CACHE_REFS = PERF_COUNT_HW_CACHE_REFERENCES, BR_MISSES = PERF_COUNT_HW_BRANCH_MISSES;
constexpr unsigned int GPE = P4_EVENT_GLOBAL_POWER_EVENTS, EXEC = P4_EVENT_EXECUTION_EVENT;

const SchedCase sched_cases[] = {
	{ "cycles_alone", 1, 0, { { HW, CYCLES, 0, -1 } }, 0, { 0 }, { GPE }, { false } },
	/* The second cycles event finds counter 0 taken and counts as not-sleeping cycles instead. */
	{ "second_cycles_aliased", 1, 0, { { HW, CYCLES, 0, -1 }, { HW, CYCLES, 0, -1 } }, 0, { 0, 12 }, { GPE, EXEC },
	  { false, false } },
	/* The third finds both members' ESCRs taken: alias, back, and out after three passes. */
	{ "third_cycles_fails", 1, 0, { { HW, CYCLES, 0, -1 }, { HW, CYCLES, 0, -1 }, { HW, CYCLES, 0, -1 } }, -EINVAL,
	  {}, {}, {} },
	{ "distinct_escrs", 1, 0, { { HW, INSNS, 0, -1 }, { HW, CACHE_REFS, 0, -1 } }, 0, { 12, 0 },
	  { P4_EVENT_INSTR_RETIRED, P4_EVENT_BSQ_CACHE_REFERENCE }, { false, false } },
	/* Instructions and branch misses share ESCR 0x3b8 and neither has an alias. */
	{ "shared_escr_refused", 1, 0, { { HW, INSNS, 0, -1 }, { HW, BR_MISSES, 0, -1 } }, -EINVAL, {}, {}, {} },
	/* A counter found in an earlier pass stands while the event stays on its thread. */
	{ "earlier_counter_kept", 1, 0, { { HW, CYCLES, 0, 0 } }, 0, { 0 }, { GPE }, { false } },
	/* Made for thread 0, run on thread 1: thread 1's bits and its row of counters. */
	{ "moves_to_thread1", 2, 1, { { HW, CYCLES, 0, 0 } }, 0, { 2 }, { GPE }, { true } },
	{ "moves_to_thread0", 2, 0, { { HW, CYCLES, 1, 2 } }, 0, { 0 }, { GPE }, { false } },
	{ "thread1_alias_row", 2, 1, { { HW, CYCLES, 1, -1 }, { HW, CYCLES, 1, -1 } }, 0, { 2, 14 }, { GPE, EXEC },
	  { true, true } },
	{ "raw_event_binds", 1, 0, { { RAW, raw(P4_EVENT_RESOURCE_STALL, 0x20), 0, -1 } }, 0, { 12 },
	  { P4_EVENT_RESOURCE_STALL }, { false } },
};

INSTANTIATE_TEST_SUITE_P(Cases, P4Schedule, ::testing::ValuesIn(sched_cases),
			 [](const ::testing::TestParamInfo<SchedCase> &i) { return std::string(i.param.name); });

TEST(P4Schedule, MovedEventForgetsItsCounter)
{
	start_p4(0, 2);
	perf_event *e = configured(HW, CYCLES, 0);
	e->hw.idx = 0;
	cpuc()->event_list[0] = e;
	legacy_set_cpu(1);
	int assign = -2;
	ASSERT_EQ(p4_pmu_schedule_events(cpuc(), 1, &assign), 0);
	EXPECT_EQ(assign, 2);
	/* A trial run of the same group looks the counter up again. */
	EXPECT_EQ(e->hw.idx, -1);
}

struct RawCase {
	const char *name;
	unsigned int model;
	int siblings;
	bool admin;
	int paranoid;
	uint64_t config;
	int err;
};

void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }

class P4RawEvents : public ::testing::TestWithParam<RawCase> {};

TEST_P(P4RawEvents, AreChecked)
{
	const RawCase &c = GetParam();
	start_p4(0, c.siblings, c.model);
	legacy_env().admin = c.admin;
	sysctl_perf_event_paranoid = c.paranoid;
	perf_event *e = legacy_event(RAW, c.config);
	EXPECT_EQ(p4_hw_config(e), c.err);
}

constexpr uint32_t NBOGUS = 0x1;

const RawCase raw_cases[] = {
	{ "valid", 2, 1, false, 2, raw(P4_EVENT_REPLAY_EVENT, NBOGUS), 0 },
	{ "index_beyond_table", 2, 1, true, 2, raw(P4_EVENT_MAX, 0), -EINVAL },
	{ "instr_completed_model2", 2, 1, true, 2, raw(P4_EVENT_INSTR_COMPLETED, 0x1), -EINVAL },
	{ "instr_completed_model3", 3, 1, true, 2, raw(P4_EVENT_INSTR_COMPLETED, 0x1), 0 },
	{ "instr_completed_model6", 6, 1, true, 2, raw(P4_EVENT_INSTR_COMPLETED, 0x1), 0 },
	{ "mask_outside_event", 2, 1, true, 2, raw(P4_EVENT_GLOBAL_POWER_EVENTS, 0x2), -EINVAL },
	{ "pebs_enable_bit", 2, 1, true, 2, raw(P4_EVENT_REPLAY_EVENT, NBOGUS, P4_CCCR_PEBS_ENABLE), -EINVAL },
	{ "metric_beyond_table", 2, 1, true, 2, raw(P4_EVENT_REPLAY_EVENT, NBOGUS, P4_PEBS_METRIC_MAX), -EINVAL },
	{ "last_metric", 2, 1, true, 2, raw(P4_EVENT_REPLAY_EVENT, NBOGUS, P4_PEBS_METRIC_MAX - 1), 0 },
	/* A shared event shows the sibling thread's work: as much as a processor-wide event. */
	{ "shared_ht_unprivileged", 2, 2, false, 1, raw(P4_EVENT_TC_DELIVER_MODE, 0x1), -EACCES },
	{ "shared_ht_admin", 2, 2, true, 1, raw(P4_EVENT_TC_DELIVER_MODE, 0x1), 0 },
	{ "shared_ht_paranoid_off", 2, 2, false, 0, raw(P4_EVENT_TC_DELIVER_MODE, 0x1), 0 },
	{ "shared_without_ht", 2, 1, false, 2, raw(P4_EVENT_TC_DELIVER_MODE, 0x1), 0 },
};

INSTANTIATE_TEST_SUITE_P(Cases, P4RawEvents, ::testing::ValuesIn(raw_cases),
			 [](const ::testing::TestParamInfo<RawCase> &i) { return std::string(i.param.name); });

TEST(P4RawEvents, ModelBitsAreNotTheUsers)
{
	start_p4();
	/* Enable, overflow, cascade and the interrupt routing are the model's to set. */
	uint64_t cfg = raw(P4_EVENT_REPLAY_EVENT, NBOGUS, P4_CCCR_ENABLE | P4_CCCR_OVF | P4_CCCR_CASCADE) | P4_CONFIG_HT |
		       p4_config_pack_escr(P4_ESCR_T1_OS);
	perf_event *e = legacy_event(RAW, cfg);
	ASSERT_EQ(p4_hw_config(e), 0);
	uint32_t cccr = p4_config_unpack_cccr(e->hw.config);
	EXPECT_EQ(cccr & (P4_CCCR_ENABLE | P4_CCCR_OVF | P4_CCCR_CASCADE), 0u);
	EXPECT_FALSE(e->hw.config & P4_CONFIG_HT);
	EXPECT_EQ(p4_config_unpack_escr(e->hw.config) & P4_ESCR_T1_OS, 0u);
	/* The ESCR select of the event's binding (REPLAY_EVENT: 5). */
	EXPECT_EQ((cccr & P4_CCCR_ESCR_SELECT_MASK) >> 13, 5u);
}

TEST(P4Events, GenericMapCarriesEscrSelect)
{
	start_p4();
	struct {
		int id;
		unsigned int select;
	} rows[] = { { PERF_COUNT_HW_CPU_CYCLES, 6 }, { PERF_COUNT_HW_INSTRUCTIONS, 4 },
		     { PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 2 }, { PERF_COUNT_HW_BUS_CYCLES, 6 } };
	for (auto &r : rows) {
		uint64_t cfg = p4_pmu_event_map(r.id);
		EXPECT_EQ((p4_config_unpack_cccr(cfg) & P4_CCCR_ESCR_SELECT_MASK) >> 13, r.select) << r.id;
		EXPECT_EQ(cfg & ~(uint64_t)P4_CCCR_ESCR_SELECT_MASK, p4_general_events[r.id]) << r.id;
	}
	/* No NetBurst event for reference cycles: only bind entry 0's select. */
	EXPECT_EQ(p4_pmu_event_map(PERF_COUNT_HW_REF_CPU_CYCLES), 0x2000u);
}

TEST(P4Events, AliasPairBothWays)
{
	start_p4();
	perf_event *e = configured(HW, CYCLES, 0);
	uint64_t alt = p4_get_alias_event(e->hw.config);
	ASSERT_NE(alt, 0u);
	EXPECT_EQ(p4_config_unpack_event(alt), (unsigned int)EXEC);
	EXPECT_EQ(p4_config_unpack_cccr(alt) & P4_CCCR_THRESHOLD_MASK, P4_CCCR_THRESHOLD(15));
	/* The privilege and interrupt bits stay with the event. */
	EXPECT_EQ(alt & P4_CONFIG_EVENT_ALIAS_IMMUTABLE_BITS, e->hw.config & P4_CONFIG_EVENT_ALIAS_IMMUTABLE_BITS);
	EXPECT_EQ(p4_get_alias_event(alt), e->hw.config);
	/* Instructions are not aliasable. */
	perf_event *i = configured(HW, INSNS, 0);
	EXPECT_EQ(p4_get_alias_event(i->hw.config), 0u);
}

TEST(P4Program, EnableWritesEscrCccrAndMetric)
{
	start_p4();
	perf_event *e = configured(RAW, raw(P4_EVENT_REPLAY_EVENT, NBOGUS, P4_PEBS_METRIC_1STL_CACHE_LOAD_MISS_RETIRED), 0);
	legacy_place(e, 12);
	p4_pmu_enable_event(e);
	LegacyEnv &env = legacy_env();
	EXPECT_EQ(env.msrs[0x3f1], 0x1000001u);
	EXPECT_EQ(env.msrs[0x3f2], 0x1u);
	uint64_t escr = env.msrs[0x3cc];
	/* The hardware code (9), not the table index, with the mask and this thread's levels. */
	EXPECT_EQ((escr & P4_ESCR_EVENT_MASK) >> 25, 9u);
	EXPECT_EQ(escr & P4_ESCR_EMASK_MASK, P4_ESCR_EMASK(NBOGUS));
	EXPECT_EQ(escr & 0xf, (uint64_t)(P4_ESCR_T0_OS | P4_ESCR_T0_USR));
	uint64_t cccr = env.msrs[0x360 + 12];
	EXPECT_TRUE(cccr & P4_CCCR_ENABLE);
	EXPECT_EQ(cccr & P4_CCCR_RESERVED, 0u);
	EXPECT_EQ((cccr & P4_CCCR_ESCR_SELECT_MASK) >> 13, 5u);

	env.msrs[0x360 + 12] |= P4_CCCR_OVF;
	p4_pmu_disable_event(e);
	EXPECT_EQ(env.msrs[0x360 + 12] & (P4_CCCR_ENABLE | P4_CCCR_OVF | P4_CCCR_RESERVED), 0u);
}

TEST(P4Program, WithoutMetricPebsUntouched)
{
	start_p4();
	perf_event *e = configured(HW, CYCLES, 0);
	legacy_place(e, 0);
	p4_pmu_enable_event(e);
	EXPECT_EQ(legacy_env().last_written(0x3f1), ~0ULL);
	EXPECT_EQ((legacy_env().msrs[0x3a2] & P4_ESCR_EVENT_MASK) >> 25, 0x13u);
}

struct IrqCase {
	const char *name;
	uint64_t cccr;    /* the counter's CCCR at the interrupt */
	uint64_t counter; /* and its count */
	bool active;      /* an event on it, or only left running */
	int handled, overflows;
};

void PrintTo(const IrqCase &c, std::ostream *os) { *os << c.name; }

class P4Interrupt : public ::testing::TestWithParam<IrqCase> {};

TEST_P(P4Interrupt, FindsOverflowedCounters)
{
	const IrqCase &c = GetParam();
	start_p4();
	LegacyEnv &env = legacy_env();
	perf_event *e = configured(HW, INSNS, 0);
	legacy_place(e, 12);
	if (!c.active) {
		__clear_bit(12, cpuc()->active_mask);
		__set_bit(12, cpuc()->running);
	}
	env.msrs[0x360 + 12] = c.cccr;
	env.msrs[0x300 + 12] = c.counter;
	EXPECT_EQ(p4_pmu_handle_irq(nullptr), c.handled);
	EXPECT_EQ(env.overflows, c.overflows);
	EXPECT_EQ(env.msrs[0x360 + 12] & P4_CCCR_OVF, 0u);
	EXPECT_FALSE(test_bit(12, cpuc()->running));
	/* Unmasked at the end, as an NMI. */
	EXPECT_EQ(env.lvtpc, (uint32_t)APIC_DM_NMI);
}

const IrqCase irq_cases[] = {
	{ "overflow_flag", P4_CCCR_ENABLE | P4_CCCR_OVF, 0x10, true, 1, 1 },
	/* Passed zero without flagging: bit 39 clear. */
	{ "passed_zero_unflagged", P4_CCCR_ENABLE, 0x10, true, 1, 1 },
	{ "still_counting_up", P4_CCCR_ENABLE, P4_CNTR_SIGN_BIT | 0x10, true, 0, 0 },
	/* A counter just stopped may still interrupt once. */
	{ "stopped_in_flight", 0, 0, false, 1, 0 },
};

INSTANTIATE_TEST_SUITE_P(Cases, P4Interrupt, ::testing::ValuesIn(irq_cases),
			 [](const ::testing::TestParamInfo<IrqCase> &i) { return std::string(i.param.name); });

TEST(P4Init, NeedsPerformanceMonitoring)
{
	legacy_reset();
	LegacyEnv &env = legacy_env();
	env.signature = cpu_signature(15, 2, 7);
	env.msrs[0x1a0] = 0;
	host_log_reset();
	EXPECT_EQ(p4_pmu_init(), -ENODEV);
	ASSERT_FALSE(host_log_texts().empty());
	EXPECT_EQ(host_log_texts().back(), "unsupported Netburst CPU model 2 ");
}

TEST(P4Init, StopsCountersLeftRunning)
{
	legacy_reset();
	LegacyEnv &env = legacy_env();
	env.signature = cpu_signature(15, 4, 1);
	for (uint32_t m = 0x360; m < 0x372; m++)
		env.msrs[m] = P4_CCCR_ENABLE;
	ASSERT_EQ(p4_pmu_init(), 0);
	EXPECT_STREQ(x86_pmu.name, "Netburst P4/Xeon");
	EXPECT_EQ(x86_pmu.num_counters, 18);
	EXPECT_EQ(x86_pmu.cntval_mask, 0xFFFFFFFFFFULL);
	EXPECT_EQ(x86_pmu.max_period, 0x7FFFFFFFFFULL);
	for (uint32_t m = 0x360; m < 0x372; m++)
		EXPECT_EQ(env.msrs[m], 0u) << std::hex << m;
	/* The cache table: data-cache read misses are replay events with metric 1. */
	EXPECT_EQ(p4_config_unpack_cccr(hw_cache_event_ids[PERF_COUNT_HW_CACHE_L1D][0][1]) & P4_CCCR_PEBS_METRIC_MASK,
		  (uint32_t)P4_PEBS_METRIC_1STL_CACHE_LOAD_MISS_RETIRED);
	EXPECT_EQ(hw_cache_event_ids[PERF_COUNT_HW_CACHE_NODE][0][0], ~0ULL);
}

TEST(P4Tables, EscrTableHoles)
{
	/* Every binding's ESCRs are in the table; the holes are 0x3c6, 0x3c7, 0x3ce-0x3df. */
	for (int i = 0; i < P4_EVENT_MAX; i++)
		for (int t = 0; t < 2; t++) {
			unsigned int a = p4_event_bind_map[i].escr_msr[t];
			ASSERT_GE(a, 0x3a0u);
			EXPECT_EQ(p4_escr_table[a - 0x3a0], a) << i;
		}
	for (unsigned int a : { 0x3c6u, 0x3c7u, 0x3ceu, 0x3dfu })
		EXPECT_EQ(p4_escr_table[a - 0x3a0], 0u) << std::hex << a;
	EXPECT_EQ(p4_escr_table[0x3e1 - 0x3a0], 0x3e1u);
}

TEST(P4Tables, MaskNamesCoverEachBindingsMask)
{
	/* The named bits of each event, OR-ed, are exactly the mask its binding allows. */
	uint32_t named[P4_EVENT_MAX] = {};
	uint32_t dup[P4_EVENT_MAX] = {};
#define P4_NAMED_BIT(ev, name, bit)                                  \
	dup[P4_EVENT_##ev] |= named[P4_EVENT_##ev] & P4_ESCR_EMASK_BIT(bit); \
	named[P4_EVENT_##ev] |= (uint32_t)P4_EVENT_##ev##__##name;
	P4_ESCR_EMASK_LIST(P4_NAMED_BIT)
#undef P4_NAMED_BIT
	for (int i = 0; i < P4_EVENT_MAX; i++) {
		EXPECT_EQ(named[i], p4_event_bind_map[i].escr_emask) << "event " << i;
		EXPECT_EQ(dup[i], 0u) << "a bit named twice, event " << i;
	}
	/* The generic events' masks pass the raw-event check of their own events. */
	for (int id = 0; id < P4_GENERAL_EVENTS; id++) {
		uint64_t cfg = p4_general_events[id];
		if (!cfg)
			continue;
		uint32_t emask = p4_config_unpack_escr(cfg) & P4_ESCR_EMASK_MASK;
		EXPECT_NE(emask, 0u) << id;
		EXPECT_EQ(emask & ~p4_event_bind_map[p4_config_unpack_event(cfg)].escr_emask, 0u) << id;
	}
	EXPECT_EQ((uint32_t)P4_EVENT_GLOBAL_POWER_EVENTS__RUNNING, 0x200u);
	EXPECT_EQ((uint32_t)P4_EVENT_SSE_INPUT_ASSIST__ALL, 0x1000000u);
}

} // namespace
