/*
 * NetBurst (Pentium 4 and its Xeons, family 15). Events are picked by 45
 * event-selection registers (ESCRs) and counted by 18 counters, each with
 * a configuration register (CCCR) that chooses which of a few ESCRs feeds
 * it. An event can be counted only through particular ESCRs and an ESCR
 * only feeds particular counters, so the model schedules its events
 * itself. The two threads of a core share all of it and are told apart by
 * per-thread bits.
 *
 * An event's config is a CCCR image (bits 0-31), an ESCR image (32-62) and
 * the thread bit (63, set for thread 1). The ESCR's event field holds the
 * event's index in p4_event_bind_map; its hardware code is put in only
 * when the ESCR is written.
 */
#include "../perf_event.h"
#include "p4.h"
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <asm/processor.h>

namespace {

#define P4_BIND(ev, op, esc0, esc1, em, sh, c00, c01, c02, c10, c11, c12)                         \
	[P4_EVENT_##ev] = { (op), { (esc0), (esc1) }, (em), (sh), { { (c00), (c01), (c02) }, { (c10), (c11), (c12) } } }

} // namespace

extern "C" {

/* Indexed by enum P4_EVENTS: opcode, ESCRs of threads 0 and 1, valid event mask, shared, counters. */
constinit const struct p4_event_bind p4_event_bind_map[P4_EVENT_MAX] = {
	P4_BIND(TC_DELIVER_MODE, 0x0101, 0x3c4, 0x3c5, 0xfe00, 1, 4, 5, -1, 6, 7, -1),
	P4_BIND(BPU_FETCH_REQUEST, 0x0300, 0x3b2, 0x3b3, 0x200, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(ITLB_REFERENCE, 0x1803, 0x3b6, 0x3b7, 0xe00, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(MEMORY_CANCEL, 0x0205, 0x3a8, 0x3a9, 0x1800, 0, 8, 9, -1, 10, 11, -1),
	P4_BIND(MEMORY_COMPLETE, 0x0802, 0x3ae, 0x3af, 0x600, 0, 8, 9, -1, 10, 11, -1),
	P4_BIND(LOAD_PORT_REPLAY, 0x0402, 0x3ae, 0x3af, 0x400, 0, 8, 9, -1, 10, 11, -1),
	P4_BIND(STORE_PORT_REPLAY, 0x0502, 0x3ae, 0x3af, 0x400, 0, 8, 9, -1, 10, 11, -1),
	P4_BIND(MOB_LOAD_REPLAY, 0x0302, 0x3aa, 0x3ab, 0x7400, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(PAGE_WALK_TYPE, 0x0104, 0x3ac, 0x3ad, 0x600, 1, 0, -1, -1, 2, -1, -1),
	P4_BIND(BSQ_CACHE_REFERENCE, 0x0c07, 0x3a0, 0x3a1, 0xe7e00, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(IOQ_ALLOCATION, 0x0306, 0x3a2, 0x3a3, 0x1dfc200, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(IOQ_ACTIVE_ENTRIES, 0x1a06, 0x3a3, 0x3a3, 0x1dfc200, 0, 2, -1, -1, 3, -1, -1),
	P4_BIND(FSB_DATA_ACTIVITY, 0x1706, 0x3a2, 0x3a3, 0x7e00, 1, 0, -1, -1, 2, -1, -1),
	P4_BIND(BSQ_ALLOCATION, 0x0507, 0x3a0, 0x3a0, 0x7fde00, 0, 0, -1, -1, 1, -1, -1),
	P4_BIND(BSQ_ACTIVE_ENTRIES, 0x0607, 0x3a1, 0x3a1, 0x7fde00, 0, 2, -1, -1, 3, -1, -1),
	P4_BIND(SSE_INPUT_ASSIST, 0x3401, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(PACKED_SP_UOP, 0x0801, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(PACKED_DP_UOP, 0x0c01, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(SCALAR_SP_UOP, 0x0a01, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(SCALAR_DP_UOP, 0x0e01, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(64BIT_MMX_UOP, 0x0201, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(128BIT_MMX_UOP, 0x1a01, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(X87_FP_UOP, 0x0401, 0x3a4, 0x3a5, 0x1000000, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(TC_MISC, 0x0601, 0x3c4, 0x3c5, 0x2000, 0, 4, 5, -1, 6, 7, -1),
	P4_BIND(GLOBAL_POWER_EVENTS, 0x1306, 0x3a2, 0x3a3, 0x200, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(TC_MS_XFER, 0x0500, 0x3c0, 0x3c1, 0x200, 0, 4, 5, -1, 6, 7, -1),
	P4_BIND(UOP_QUEUE_WRITES, 0x0900, 0x3c0, 0x3c1, 0xe00, 0, 4, 5, -1, 6, 7, -1),
	P4_BIND(RETIRED_MISPRED_BRANCH_TYPE, 0x0502, 0x3c2, 0x3c2, 0x3c00, 0, 4, 5, -1, 6, 7, -1),
	P4_BIND(RETIRED_BRANCH_TYPE, 0x0402, 0x3c2, 0x3c3, 0x3c00, 0, 4, 5, -1, 6, 7, -1),
	P4_BIND(RESOURCE_STALL, 0x0101, 0x3ca, 0x3cb, 0x4000, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(WC_BUFFER, 0x0505, 0x3a8, 0x3a9, 0x600, 1, 8, 9, -1, 10, 11, -1),
	P4_BIND(B2B_CYCLES, 0x1603, 0x3a2, 0x3a3, 0, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(BNR, 0x0803, 0x3a2, 0x3a3, 0, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(SNOOP, 0x0603, 0x3a2, 0x3a3, 0, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(RESPONSE, 0x0403, 0x3a2, 0x3a3, 0, 0, 0, -1, -1, 2, -1, -1),
	P4_BIND(FRONT_END_EVENT, 0x0805, 0x3cc, 0x3cd, 0x600, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(EXECUTION_EVENT, 0x0c05, 0x3cc, 0x3cd, 0x1fe00, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(REPLAY_EVENT, 0x0905, 0x3cc, 0x3cd, 0x600, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(INSTR_RETIRED, 0x0204, 0x3b8, 0x3b9, 0x1e00, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(UOPS_RETIRED, 0x0104, 0x3b8, 0x3b9, 0x600, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(UOP_TYPE, 0x0202, 0x3bc, 0x3bd, 0xc00, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(BRANCH_RETIRED, 0x0605, 0x3cc, 0x3cd, 0x1e00, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(MISPRED_BRANCH_RETIRED, 0x0304, 0x3b8, 0x3b9, 0x200, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(X87_ASSIST, 0x0305, 0x3cc, 0x3cd, 0x3e00, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(MACHINE_CLEAR, 0x0205, 0x3cc, 0x3cd, 0xe00, 0, 12, 13, 16, 14, 15, 17),
	P4_BIND(INSTR_COMPLETED, 0x0704, 0x3b8, 0x3b9, 0x600, 0, 12, 13, 16, 14, 15, 17),
};

/* The values of IA32_PEBS_ENABLE and the PEBS matrix register for each metric (enum P4_PEBS_METRIC). */
constinit const struct p4_pebs_bind p4_pebs_bind_map[P4_PEBS_METRIC_MAX] = {
	[P4_PEBS_METRIC_NONE] = { 0, 0 },
	[P4_PEBS_METRIC_1STL_CACHE_LOAD_MISS_RETIRED] = { 0x1000001, 0x1 },
	[P4_PEBS_METRIC_2NDL_CACHE_LOAD_MISS_RETIRED] = { 0x1000002, 0x1 },
	[P4_PEBS_METRIC_DTLB_LOAD_MISS_RETIRED] = { 0x1000004, 0x1 },
	[P4_PEBS_METRIC_DTLB_STORE_MISS_RETIRED] = { 0x1000004, 0x2 },
	[P4_PEBS_METRIC_DTLB_ALL_MISS_RETIRED] = { 0x1000004, 0x3 },
	[P4_PEBS_METRIC_TAGGED_MISPRED_BRANCH] = { 0x1018000, 0x10 },
	[P4_PEBS_METRIC_MOB_LOAD_REPLAY_RETIRED] = { 0x1000200, 0x1 },
	[P4_PEBS_METRIC_SPLIT_LOAD_RETIRED] = { 0x1000400, 0x1 },
	[P4_PEBS_METRIC_SPLIT_STORE_RETIRED] = { 0x1000400, 0x2 },
};

/* The generic hardware events, by generic id; 0 where NetBurst has none. */
constinit const u64 p4_general_events[P4_GENERAL_EVENTS] = {
	[PERF_COUNT_HW_CPU_CYCLES] = p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_GLOBAL_POWER_EVENTS) |
							 P4_EVENT_GLOBAL_POWER_EVENTS__RUNNING) |
				     P4_CCCR_ALIASABLE,
	[PERF_COUNT_HW_INSTRUCTIONS] = p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_INSTR_RETIRED) |
							   P4_EVENT_INSTR_RETIRED__NBOGUSNTAG |
							   P4_EVENT_INSTR_RETIRED__BOGUSNTAG),
	/* Second- and third-level hits in any state. */
	[PERF_COUNT_HW_CACHE_REFERENCES] = p4_config_pack_escr(
		P4_ESCR_EVENT(P4_EVENT_BSQ_CACHE_REFERENCE) | P4_EVENT_BSQ_CACHE_REFERENCE__RD_2ndL_HITS |
		P4_EVENT_BSQ_CACHE_REFERENCE__RD_2ndL_HITE | P4_EVENT_BSQ_CACHE_REFERENCE__RD_2ndL_HITM |
		P4_EVENT_BSQ_CACHE_REFERENCE__RD_3rdL_HITS | P4_EVENT_BSQ_CACHE_REFERENCE__RD_3rdL_HITE |
		P4_EVENT_BSQ_CACHE_REFERENCE__RD_3rdL_HITM),
	/* Second- and third-level misses, write-data misses. */
	[PERF_COUNT_HW_CACHE_MISSES] = p4_config_pack_escr(
		P4_ESCR_EVENT(P4_EVENT_BSQ_CACHE_REFERENCE) | P4_EVENT_BSQ_CACHE_REFERENCE__RD_2ndL_MISS |
		P4_EVENT_BSQ_CACHE_REFERENCE__RD_3rdL_MISS | P4_EVENT_BSQ_CACHE_REFERENCE__WR_2ndL_MISS),
	[PERF_COUNT_HW_BRANCH_INSTRUCTIONS] = p4_config_pack_escr(
		P4_ESCR_EVENT(P4_EVENT_RETIRED_BRANCH_TYPE) | P4_EVENT_RETIRED_BRANCH_TYPE__CONDITIONAL |
		P4_EVENT_RETIRED_BRANCH_TYPE__CALL | P4_EVENT_RETIRED_BRANCH_TYPE__RETURN |
		P4_EVENT_RETIRED_BRANCH_TYPE__INDIRECT),
	[PERF_COUNT_HW_BRANCH_MISSES] = p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_MISPRED_BRANCH_RETIRED) |
							    P4_EVENT_MISPRED_BRANCH_RETIRED__NBOGUS),
	/* The bus driven by this agent or another, counted on its edges. */
	[PERF_COUNT_HW_BUS_CYCLES] = p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_FSB_DATA_ACTIVITY) |
							 P4_EVENT_FSB_DATA_ACTIVITY__DRDY_DRV |
							 P4_EVENT_FSB_DATA_ACTIVITY__DRDY_OWN) |
				     P4_CCCR_EDGE | P4_CCCR_COMPARE,
};

/*
 * Non-halted cycles, counted either as GLOBAL_POWER_EVENTS running or as
 * not-sleeping cycles of EXECUTION_EVENT with every mask bit on another
 * counter set. Both members carry their ESCR select.
 */
constinit const struct p4_event_alias p4_event_aliases[] = {
	{
		p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_GLOBAL_POWER_EVENTS) |
				    P4_EVENT_GLOBAL_POWER_EVENTS__RUNNING) |
			P4_CCCR_ESCR_SELECT(0x06),
		p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_EXECUTION_EVENT) | P4_EVENT_EXECUTION_EVENT__NBOGUS0 |
				    P4_EVENT_EXECUTION_EVENT__NBOGUS1 | P4_EVENT_EXECUTION_EVENT__NBOGUS2 |
				    P4_EVENT_EXECUTION_EVENT__NBOGUS3 | P4_EVENT_EXECUTION_EVENT__BOGUS0 |
				    P4_EVENT_EXECUTION_EVENT__BOGUS1 | P4_EVENT_EXECUTION_EVENT__BOGUS2 |
				    P4_EVENT_EXECUTION_EVENT__BOGUS3) |
			P4_CCCR_THRESHOLD(15) | P4_CCCR_COMPLEMENT | P4_CCCR_COMPARE | P4_CCCR_ESCR_SELECT(0x05),
	},
};

/* The valid ESCR addresses by address - 0x3a0; 0 marks a hole. */
constinit const unsigned int p4_escr_table[P4_ESCR_MSR_TABLE_SIZE] = {
	0x3a0, 0x3a1, 0x3a2, 0x3a3, 0x3a4, 0x3a5, 0x3a6, 0x3a7, 0x3a8, 0x3a9, 0x3aa, 0x3ab,
	0x3ac, 0x3ad, 0x3ae, 0x3af, 0x3b0, 0x3b1, 0x3b2, 0x3b3, 0x3b4, 0x3b5, 0x3b6, 0x3b7,
	0x3b8, 0x3b9, 0x3ba, 0x3bb, 0x3bc, 0x3bd, 0x3be, 0x3bf, 0x3c0, 0x3c1, 0x3c2, 0x3c3,
	0x3c4, 0x3c5, 0,     0,     0x3c8, 0x3c9, 0x3ca, 0x3cb, 0x3cc, 0x3cd, 0,     0,
	0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
	0,     0,     0,     0,     0x3e0, 0x3e1,
};

} // extern "C"

namespace {

/* Replay events by the metric that tags the micro-operations they count. */
constexpr u64 p4_replay(unsigned int metric)
{
	return p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_REPLAY_EVENT) | P4_EVENT_REPLAY_EVENT__NBOGUS) |
	       P4_CCCR_ESCR_SELECT(0x05) | metric;
}

constexpr u64 p4_itlb(u32 mask)
{
	return p4_config_pack_escr(P4_ESCR_EVENT(P4_EVENT_ITLB_REFERENCE) | mask) |
	       P4_CCCR_ESCR_SELECT(0x03);
}

constexpr u64 BAD = (u64)-1;

/* [type][op][result]: -1 invalid, 0 not supported. */
constinit const u64 p4_hw_cache_event_ids[7][3][2] = {
	[PERF_COUNT_HW_CACHE_L1D] = { { 0, p4_replay(P4_PEBS_METRIC_1STL_CACHE_LOAD_MISS_RETIRED) }, {}, {} },
	[PERF_COUNT_HW_CACHE_L1I] = {},
	[PERF_COUNT_HW_CACHE_LL] = { { 0, p4_replay(P4_PEBS_METRIC_2NDL_CACHE_LOAD_MISS_RETIRED) }, {}, {} },
	[PERF_COUNT_HW_CACHE_DTLB] = { { 0, p4_replay(P4_PEBS_METRIC_DTLB_LOAD_MISS_RETIRED) },
				       { 0, p4_replay(P4_PEBS_METRIC_DTLB_STORE_MISS_RETIRED) },
				       {} },
	[PERF_COUNT_HW_CACHE_ITLB] = { { p4_itlb(P4_EVENT_ITLB_REFERENCE__HIT), p4_itlb(P4_EVENT_ITLB_REFERENCE__MISS) }, { BAD, BAD }, { BAD, BAD } },
	[PERF_COUNT_HW_CACHE_BPU] = {},
	[PERF_COUNT_HW_CACHE_NODE] = { { BAD, BAD }, { BAD, BAD }, { BAD, BAD } },
};

PMU_FORMAT_ATTR(cccr, "config:0-31");
PMU_FORMAT_ATTR(escr, "config:32-62");
PMU_FORMAT_ATTR(ht, "config:63");

constinit struct attribute *intel_p4_formats_attr[] = {
	&format_attr_cccr.attr.attr,
	&format_attr_escr.attr.attr,
	&format_attr_ht.attr.attr,
	nullptr,
};

/* The processor's model, for the events only some models count. */
constinit unsigned int p4_model;

bool p4_is_event_cascaded(u64 config) { return p4_config_unpack_cccr(config) & P4_CCCR_CASCADE; }

unsigned int p4_config_unpack_metric(u64 config) { return p4_config_unpack_cccr(config) & P4_CCCR_PEBS_METRIC_MASK; }

/* Whether an event made for one thread now runs on the other. */
bool p4_should_swap_ts(u64 config, int cpu) { return !!(config & P4_CONFIG_HT) ^ (p4_ht_thread(cpu) != 0); }

u32 p4_default_cccr_conf(int cpu)
{
	u32 cccr = P4_CCCR_THREAD_ANY;
	cccr |= p4_ht_thread(cpu) ? P4_CCCR_OVF_PMI_T1 : P4_CCCR_OVF_PMI_T0;
	return cccr;
}

u32 p4_default_escr_conf(int cpu, int exclude_os, int exclude_usr)
{
	u32 escr = 0;
	bool t1 = p4_ht_thread(cpu);
	if (!exclude_os)
		escr |= t1 ? P4_ESCR_T1_OS : P4_ESCR_T0_OS;
	if (!exclude_usr)
		escr |= t1 ? P4_ESCR_T1_USR : P4_ESCR_T0_USR;
	return escr;
}

int p4_validate_raw_event(struct perf_event *event)
{
	u64 config = event->attr.config;
	unsigned int v = p4_config_unpack_event(config);

	if (v >= P4_EVENT_MAX)
		return -EINVAL;
	/* Counted by models 3, 4 and 6 only. */
	if (v == P4_EVENT_INSTR_COMPLETED && p4_model != 3 && p4_model != 4 && p4_model != 6)
		return -EINVAL;
	/* A shared event counts the sibling thread's work too: that is as much as a processor-wide event. */
	if (p4_ht_active() && p4_event_bind_map[v].shared) {
		if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
			return -EACCES;
	}
	u32 emask = p4_config_unpack_escr(config) & P4_ESCR_EMASK_MASK;
	if (emask & ~p4_event_bind_map[v].escr_emask)
		return -EINVAL;
	/* PEBS is switched on by the metric alone, and only the metrics of the table exist. */
	if (p4_config_unpack_cccr(config) & P4_CCCR_PEBS_ENABLE)
		return -EINVAL;
	if (p4_config_unpack_metric(config) >= P4_PEBS_METRIC_MAX)
		return -EINVAL;
	return 0;
}

/* The thread-specific bits follow the event to the thread of the processor it is scheduled on. */
void p4_pmu_swap_config_ts(struct hw_perf_event *hwc, int cpu)
{
	if (!p4_should_swap_ts(hwc->config, cpu))
		return;
	u32 escr = p4_config_unpack_escr(hwc->config & ~P4_CONFIG_HT);
	u32 cccr = p4_config_unpack_cccr(hwc->config);
	if (p4_ht_thread(cpu)) {
		cccr &= ~P4_CCCR_OVF_PMI_T0;
		cccr |= P4_CCCR_OVF_PMI_T1;
		if (escr & P4_ESCR_T0_OS) {
			escr &= ~P4_ESCR_T0_OS;
			escr |= P4_ESCR_T1_OS;
		}
		if (escr & P4_ESCR_T0_USR) {
			escr &= ~P4_ESCR_T0_USR;
			escr |= P4_ESCR_T1_USR;
		}
		hwc->config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr) | P4_CONFIG_HT;
	} else {
		cccr &= ~P4_CCCR_OVF_PMI_T1;
		cccr |= P4_CCCR_OVF_PMI_T0;
		if (escr & P4_ESCR_T1_OS) {
			escr &= ~P4_ESCR_T1_OS;
			escr |= P4_ESCR_T0_OS;
		}
		if (escr & P4_ESCR_T1_USR) {
			escr &= ~P4_ESCR_T1_USR;
			escr |= P4_ESCR_T0_USR;
		}
		hwc->config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr);
	}
}

/* The index of an ESCR in p4_escr_table, or -1 (with a warning) for an address that is none. */
bool p4_wrong_address_warned;

int p4_get_escr_idx(unsigned int addr)
{
	unsigned int idx = addr - P4_ESCR_MSR_BASE;
	if (idx >= P4_ESCR_MSR_TABLE_SIZE || !p4_escr_table[idx]) {
		if (!p4_wrong_address_warned) {
			p4_wrong_address_warned = true;
			WARN(1, "P4 PMU: Wrong address passed: %x\n", addr);
		}
		return -1;
	}
	return (int)idx;
}

/* The first counter of the thread's row the ESCR feeds that is still free, or -1. */
int p4_next_cntr(int thread, const unsigned long *used_mask, const struct p4_event_bind *bind)
{
	for (int i = 0; i < P4_CNTR_LIMIT; i++) {
		int j = bind->cntr[thread][i];
		if (j != -1 && !test_bit(j, used_mask))
			return j;
	}
	return -1;
}

/* The counters and ESCRs a scheduling pass has handed out. */
constexpr int P4_LONGS = (X86_IDX_MAX + 8 * (int)sizeof(unsigned long) - 1) / (8 * (int)sizeof(unsigned long));
constexpr int P4_ESCR_LONGS =
	(P4_ESCR_MSR_TABLE_SIZE + 8 * (int)sizeof(unsigned long) - 1) / (8 * (int)sizeof(unsigned long));

void p4_pmu_enable_pebs(unsigned int metric)
{
	const struct p4_pebs_bind *bind = &p4_pebs_bind_map[metric];
	x86_pmu_wrmsr(MSR_IA32_PEBS_ENABLE, bind->metric_pebs);
	x86_pmu_wrmsr(MSR_P4_PEBS_MATRIX_VERT, bind->metric_vert);
}

/*
 * Whether the counter of an active event overflowed: its CCCR's flag
 * (cleared here, so that the interrupt does not assert again), or, where
 * the flag stayed clear, a counter that passed zero.
 */
int p4_pmu_clear_cccr_ovf(struct hw_perf_event *hwc)
{
	u64 v = x86_pmu_rdmsr((u32)hwc->config_base);
	if (v & P4_CCCR_OVF) {
		x86_pmu_wrmsr((u32)hwc->config_base, v & ~P4_CCCR_OVF);
		return 1;
	}
	v = x86_pmu_rdmsr((u32)hwc->event_base);
	return !(v & P4_CNTR_SIGN_BIT);
}

constinit bool p4_cascade_warned, p4_counter1_warned;

} // namespace

extern "C" {

bool p4_ht_active(void) { return smp_num_siblings > 1; }

int p4_ht_thread(int cpu)
{
	if (smp_num_siblings == 2)
		return cpu != (int)cpumask_first(topology_sibling_cpumask((unsigned int)cpu));
	return 0;
}

/* The alias of an aliasable event (the other member of its pair), or 0. */
u64 p4_get_alias_event(u64 config)
{
	if (!(config & P4_CCCR_ALIASABLE))
		return 0;
	u64 config_match = config & P4_CONFIG_EVENT_ALIAS_MASK;
	for (const struct p4_event_alias &a : p4_event_aliases) {
		u64 other;
		if (config_match == a.original)
			other = a.alternative;
		else if (config_match == a.alternative)
			other = a.original;
		else
			continue;
		return other | (config & P4_CONFIG_EVENT_ALIAS_IMMUTABLE_BITS);
	}
	return 0;
}

u64 p4_pmu_event_map(int hw_event)
{
	u64 config = p4_general_events[hw_event];
	unsigned int bind = p4_config_unpack_event(config);
	return config | P4_CCCR_ESCR_SELECT(P4_OPCODE_ESEL(p4_event_bind_map[bind].opcode));
}

int p4_hw_config(struct perf_event *event)
{
	preempt_disable();
	int cpu = smp_processor_id();
	int rc = 0;

	u32 cccr = p4_default_cccr_conf(cpu);
	u32 escr = p4_default_escr_conf(cpu, event->attr.exclude_kernel, event->attr.exclude_user);
	event->hw.config = p4_config_pack_escr(escr) | p4_config_pack_cccr(cccr);
	if (p4_ht_active() && p4_ht_thread(cpu))
		event->hw.config |= P4_CONFIG_HT;
	if (event->attr.type == PERF_TYPE_RAW) {
		/* Only the bits a user may choose: the rest is the model's. */
		event->attr.config &= P4_CONFIG_MASK;
		rc = p4_validate_raw_event(event);
		if (rc)
			goto out;
		event->hw.config |= event->attr.config;
		unsigned int bind = p4_config_unpack_event(event->attr.config);
		event->hw.config |= P4_CCCR_ESCR_SELECT(P4_OPCODE_ESEL(p4_event_bind_map[bind].opcode));
	}
	rc = x86_setup_perfctr(event);
out:
	preempt_enable();
	return rc;
}

/*
 * Places the n events of the processor's list: each needs a free counter
 * of its thread's row and its ESCR unused by the others. An aliasable
 * event that finds neither is tried as its alias, and back (three passes
 * at most). 0 when all were placed, -EINVAL otherwise.
 */
int p4_pmu_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign)
{
	unsigned long used_mask[P4_LONGS] = {};
	unsigned long escr_mask[P4_ESCR_LONGS] = {};
	int cpu = smp_processor_id();

	for (int i = 0; i < n; i++) {
		struct hw_perf_event *hwc = &cpuc->event_list[i]->hw;
		int thread = p4_ht_thread(cpu);
		int pass = 0, cntr_idx, escr_idx;

		for (;;) {
			if (pass > 2)
				return -EINVAL;
			const struct p4_event_bind *bind = &p4_event_bind_map[p4_config_unpack_event(hwc->config)];
			escr_idx = p4_get_escr_idx(bind->escr_msr[thread]);
			if (escr_idx == -1)
				return -EINVAL;
			if (hwc->idx != -1 && !p4_should_swap_ts(hwc->config, cpu)) {
				cntr_idx = hwc->idx;
				if (assign)
					assign[i] = hwc->idx;
				break;
			}
			cntr_idx = p4_next_cntr(thread, used_mask, bind);
			if (cntr_idx == -1 || test_bit(escr_idx, escr_mask)) {
				u64 alt = p4_get_alias_event(hwc->config);
				if (!alt)
					return -EINVAL;
				hwc->config = alt;
				pass++;
				continue;
			}
			/* A later trial of the same group looks the counter up again, for this thread. */
			if (p4_should_swap_ts(hwc->config, cpu))
				hwc->idx = -1;
			p4_pmu_swap_config_ts(hwc, cpu);
			if (assign)
				assign[i] = cntr_idx;
			break;
		}
		set_bit(cntr_idx, used_mask);
		set_bit(escr_idx, escr_mask);
	}
	return 0;
}

void p4_pmu_disable_event(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	/* Without the overflow flag too: a flag left set would assert the interrupt again. */
	x86_pmu_wrmsr((u32)hwc->config_base,
		      p4_config_unpack_cccr(hwc->config) & ~P4_CCCR_ENABLE & ~P4_CCCR_OVF & ~P4_CCCR_RESERVED);
}

void p4_pmu_enable_event(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	int thread = p4_ht_config_thread(hwc->config);
	u32 escr_conf = p4_config_unpack_escr(hwc->config & ~P4_CONFIG_HT);
	const struct p4_event_bind *bind = &p4_event_bind_map[p4_config_unpack_event(hwc->config)];
	unsigned int escr_addr = bind->escr_msr[thread];

	if (p4_is_event_cascaded(hwc->config) && !p4_cascade_warned) {
		p4_cascade_warned = true;
		WARN(1, "P4 PMU: cascaded counters are not supported\n");
	}
	/* An erratum leaves counter 1 unusable: the tables never hand it out. */
	if (hwc->idx == 1 && !p4_counter1_warned) {
		p4_counter1_warned = true;
		WARN(1, "P4 PMU: counter 1 is in use\n");
	}
	escr_conf &= ~P4_ESCR_EVENT_MASK;
	escr_conf |= P4_ESCR_EVENT(P4_OPCODE_EVNT(bind->opcode));
	unsigned int metric = p4_config_unpack_metric(hwc->config);
	if (metric)
		p4_pmu_enable_pebs(metric);
	x86_pmu_wrmsr(escr_addr, escr_conf);
	x86_pmu_wrmsr((u32)hwc->config_base,
		      (p4_config_unpack_cccr(hwc->config) & ~P4_CCCR_RESERVED) | P4_CCCR_ENABLE);
}

void p4_pmu_disable_all(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++)
		if (test_bit(idx, cpuc->active_mask))
			p4_pmu_disable_event(cpuc->events[idx]);
}

void p4_pmu_enable_all(int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++)
		if (test_bit(idx, cpuc->active_mask))
			p4_pmu_enable_event(cpuc->events[idx]);
}

int p4_pmu_handle_irq(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_sample_data data;
	int handled = 0;

	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		if (!test_bit(idx, cpuc->active_mask)) {
			/* A counter just stopped may still interrupt once: that one is ours. */
			if (__test_and_clear_bit(idx, cpuc->running))
				handled++;
			continue;
		}
		struct perf_event *event = cpuc->events[idx];
		struct hw_perf_event *hwc = &event->hw;
		WARN_ON_ONCE(hwc->idx != idx);
		int overflow = p4_pmu_clear_cccr_ovf(hwc);
		u64 val = x86_perf_event_update(event);
		if (!overflow && (val & (1ULL << (x86_pmu.cntval_bits - 1))))
			continue;
		handled++;
		perf_sample_data_init(&data, 0, hwc->last_period);
		if (!x86_perf_event_set_period(event))
			continue;
		if (perf_event_overflow(event, &data, regs))
			x86_pmu_stop(event, 0);
	}
	if (handled)
		inc_irq_stat(apic_perf_irqs);
	/* Unmasked only now that the overflow flags are clear. */
	x86_pmu_hw->write_lvtpc(APIC_DM_NMI);
	return handled;
}

int p4_pmu_init(void)
{
	u32 r[4];
	x86_pmu_hw->cpuid(1, 0, r);
	p4_model = ((r[0] >> 4) & 0xf) | (((r[0] >> 16) & 0xf) << 4);

	u64 misc = 0;
	if (x86_pmu_hw->read_msr(MSR_MISC_ENABLE, &misc) || !(misc & MSR_MISC_ENABLE_EMON)) {
		pr_cont("unsupported Netburst CPU model %d ", p4_model);
		return -ENODEV;
	}
	memcpy(hw_cache_event_ids, p4_hw_cache_event_ids, sizeof(hw_cache_event_ids));
	pr_cont("Netburst events, ");

	struct x86_pmu p = {};
	p.name = "Netburst P4/Xeon";
	p.handle_irq = p4_pmu_handle_irq;
	p.disable_all = p4_pmu_disable_all;
	p.enable_all = p4_pmu_enable_all;
	p.enable = p4_pmu_enable_event;
	p.disable = p4_pmu_disable_event;
	p.hw_config = p4_hw_config;
	p.schedule_events = p4_pmu_schedule_events;
	p.eventsel = MSR_P4_BPU_CCCR0;
	p.perfctr = MSR_P4_BPU_PERFCTR0;
	p.event_map = p4_pmu_event_map;
	p.max_events = P4_GENERAL_EVENTS;
	p.get_event_constraints = x86_get_event_constraints;
	p.num_counters = P4_CNTRS_MAX;
	p.cntval_bits = P4_CNTR_BITS;
	p.cntval_mask = (1ULL << P4_CNTR_BITS) - 1;
	p.max_period = (1ULL << (P4_CNTR_BITS - 1)) - 1;
	p.apic = 1;
	/* Writing a counter takes effect only with a second write. */
	p.perfctr_second_write = 1;
	p.format_attrs = intel_p4_formats_attr;
	x86_pmu = p;

	/* A counter the other thread (or a crashed kernel before us) left running is stopped. */
	for (int i = 0; i < x86_pmu.num_counters; i++)
		(void)x86_pmu_hw->write_msr((u32)x86_pmu_config_addr(i), 0);
	return 0;
}

} // extern "C"
