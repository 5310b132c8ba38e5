/*
 * Intel processors with architectural performance monitoring: leaf 10 of
 * CPUID says how many general and fixed counters there are and how wide;
 * version 2 and later add the global control, status and overflow
 * registers, through which all counters start and stop at once and the
 * overflow interrupt learns which counters overflowed. Version 1 has
 * neither and is served by the generic handler ("core").
 *
 * Beyond that description each processor model has tables of its own:
 * which counters an event may use, which events need an extra register
 * (off-core response, load latency, front end) and the values that
 * register's users agreed on, named events for the "events" directory,
 * and errata worked around at start-up.
 */
#include "../perf_event.h"
#include <asm/intel_pt.h>
#include <varno/bitops.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/nmi.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/capability.h>
#include <varno/topology.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <asm/topology.h>

namespace {

// Bits 55 and up of the global status register report conditions of the unit, not counter
// overflows. The handler takes each of them out of its status copy before it walks what is left as
// counter indexes; a bit left in would be counted as handled and looked up as a counter of that
// number.
constexpr u64 GLOBAL_STATUS_TRACE_TOPAPMI = 1ULL << 55;
constexpr u64 GLOBAL_STATUS_LBRS_FROZEN = 1ULL << 58;
constexpr u64 GLOBAL_STATUS_ASIF = 1ULL << 60;
constexpr u64 GLOBAL_STATUS_BUFFER_OVF = 1ULL << 62;
constexpr u64 GLOBAL_STATUS_COND_CHG = 1ULL << 63;

/* Generic events, in perf_hw_id order. */
constexpr u64 intel_perfmon_event_map_template[PERF_COUNT_HW_MAX] = {
	0x003c, /* cycles */
	0x00c0, /* instructions */
	0x4f2e, /* last-level cache references */
	0x412e, /* last-level cache misses */
	0x00c4, /* branch instructions retired */
	0x00c5, /* branch misses retired */
	0x013c, /* bus cycles */
	0,      /* stalled cycles, front end: model-specific */
	0,      /* stalled cycles, back end: model-specific */
	0x0300, /* reference cycles: only fixed counter 2 counts them */
};
// The working copy of the template. Start-up refills it first, then the model switch adds
// stalled-cycle encodings and the quirks zero or replace entries, so a second start does not
// inherit the edits of the first. An entry of 0 means the event has no encoding here.
constinit u64 intel_perfmon_event_map[PERF_COUNT_HW_MAX] = {};

/* Leaf 10's EBX: bit i set means architectural event i is not available. */
struct arch_event {
	// An index into the generic event map, which differs from the entry's own position in the
	// table below.
	int id;
	const char *name;
};
// The position in this table is the bit number in leaf 10's EBX, so the order must not change. Bit
// 2, for example, is bus cycles, although that event sits at index 6 of the generic map; the id
// field does the translation.
constexpr arch_event intel_arch_events_map[] = {
	{ PERF_COUNT_HW_CPU_CYCLES, "cpu cycles" },
	{ PERF_COUNT_HW_INSTRUCTIONS, "instructions" },
	{ PERF_COUNT_HW_BUS_CYCLES, "bus cycles" },
	{ PERF_COUNT_HW_CACHE_REFERENCES, "cache references" },
	{ PERF_COUNT_HW_CACHE_MISSES, "cache misses" },
	{ PERF_COUNT_HW_BRANCH_INSTRUCTIONS, "branch instructions" },
	{ PERF_COUNT_HW_BRANCH_MISSES, "branch misses" },
};

// Serves as x86_pmu.event_map. It does not check the index: the caller has to stay below
// max_events, which the templates set to PERF_COUNT_HW_MAX.
u64 intel_pmu_event_map(int hw_event) { return intel_perfmon_event_map[hw_event]; }

constexpr u32 MSR_OFFCORE_RSP_0 = 0x1a6;
constexpr u32 MSR_OFFCORE_RSP_1 = 0x1a7;
constexpr u32 MSR_PEBS_LD_LAT_THRESHOLD = 0x3f6;
constexpr u32 MSR_PEBS_FRONTEND = 0x3f7;
constexpr u32 MSR_IA32_PERF_CAPABILITIES = 0x345;
// The full-width alias of the general counters. Start-up makes it the counter base when the
// capability register offers full-width writes, and raises the longest period to match.
constexpr u32 MSR_IA32_PMC0_FULL = 0x4c1;
/* Transactional-memory qualifiers of an event select: inside a transaction, inside a checkpointed one. */
constexpr u64 HSW_IN_TX = 1ULL << 32;
// This is also the 1ULL << 33 tested when an event is enabled and when its counter is restarted.
constexpr u64 HSW_IN_TX_CHECKPOINTED = 1ULL << 33;
constexpr u64 GP_ANY = 0xf; /* general counters 0-3 */

// Each entry starts with its fixed counter alone. The loop at the end of start-up adds the general
// counters to the first two; 0x0300 stays on fixed counter 2, because no general counter can count
// it.
#define INTEL_FIXED_CONSTRAINTS                                                                                    \
	FIXED_EVENT_CONSTRAINT(0x00c0, 0), FIXED_EVENT_CONSTRAINT(0x003c, 1), FIXED_EVENT_CONSTRAINT(0x0300, 2)

/* Counter constraints of each model family; the fixed-counter entries get the general counters at start-up. */
constexpr struct event_constraint intel_core_event_constraints[] = {
	INTEL_EVENT_CONSTRAINT(0x11, 0x2), INTEL_EVENT_CONSTRAINT(0x12, 0x2), INTEL_EVENT_CONSTRAINT(0x13, 0x2),
	INTEL_EVENT_CONSTRAINT(0x14, 0x1), INTEL_EVENT_CONSTRAINT(0x19, 0x2), INTEL_EVENT_CONSTRAINT(0xc1, 0x1),
	EVENT_CONSTRAINT_END,
};

// The second argument is a bit mask of counters: 0x1 is counter 0 only, 0x2 counter 1 only, 0x3
// either of them. Each table must finish with EVENT_CONSTRAINT_END, which is where the walk over
// it stops.
constexpr struct event_constraint intel_core2_event_constraints[] = {
	INTEL_FIXED_CONSTRAINTS,
	INTEL_EVENT_CONSTRAINT(0x10, 0x1), INTEL_EVENT_CONSTRAINT(0x11, 0x2), INTEL_EVENT_CONSTRAINT(0x12, 0x2),
	INTEL_EVENT_CONSTRAINT(0x13, 0x2), INTEL_EVENT_CONSTRAINT(0x14, 0x1), INTEL_EVENT_CONSTRAINT(0x18, 0x1),
	INTEL_EVENT_CONSTRAINT(0x19, 0x2), INTEL_EVENT_CONSTRAINT(0xa1, 0x1), INTEL_EVENT_CONSTRAINT(0xc9, 0x1),
	INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
	EVENT_CONSTRAINT_END,
};

constexpr struct event_constraint intel_nehalem_event_constraints[] = {
	INTEL_FIXED_CONSTRAINTS,
	INTEL_EVENT_CONSTRAINT(0x40, 0x3), INTEL_EVENT_CONSTRAINT(0x41, 0x3), INTEL_EVENT_CONSTRAINT(0x42, 0x3),
	INTEL_EVENT_CONSTRAINT(0x43, 0x3), INTEL_EVENT_CONSTRAINT(0x48, 0x3), INTEL_EVENT_CONSTRAINT(0x4e, 0x3),
	INTEL_EVENT_CONSTRAINT(0x51, 0x3), INTEL_EVENT_CONSTRAINT(0x63, 0x3),
	EVENT_CONSTRAINT_END,
};

constexpr struct event_constraint intel_westmere_event_constraints[] = {
	INTEL_FIXED_CONSTRAINTS,
	INTEL_EVENT_CONSTRAINT(0x51, 0x3), INTEL_EVENT_CONSTRAINT(0x60, 0x1), INTEL_EVENT_CONSTRAINT(0x63, 0x3),
	INTEL_EVENT_CONSTRAINT(0xb3, 0x1),
	EVENT_CONSTRAINT_END,
};

constexpr struct event_constraint intel_snb_event_constraints[] = {
	INTEL_FIXED_CONSTRAINTS,
	INTEL_UEVENT_CONSTRAINT(0x04a3, GP_ANY), INTEL_UEVENT_CONSTRAINT(0x05a3, GP_ANY),
	INTEL_UEVENT_CONSTRAINT(0x02a3, 0x4), INTEL_UEVENT_CONSTRAINT(0x06a3, 0x4),
	INTEL_EVENT_CONSTRAINT(0x48, 0x4), INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
	INTEL_EVENT_CONSTRAINT(0xcd, 0x8), INTEL_UEVENT_CONSTRAINT(0x04a3, GP_ANY),
	INTEL_UEVENT_CONSTRAINT(0x02a3, 0x4),
	INTEL_EXCLEVT_CONSTRAINT(0xd0, GP_ANY), INTEL_EXCLEVT_CONSTRAINT(0xd1, GP_ANY),
	INTEL_EXCLEVT_CONSTRAINT(0xd2, GP_ANY), INTEL_EXCLEVT_CONSTRAINT(0xd3, GP_ANY),
	EVENT_CONSTRAINT_END,
};

constexpr struct event_constraint intel_ivb_event_constraints[] = {
	INTEL_FIXED_CONSTRAINTS,
	INTEL_UEVENT_CONSTRAINT(0x0148, 0x4), INTEL_UEVENT_CONSTRAINT(0x0279, GP_ANY),
	INTEL_UEVENT_CONSTRAINT(0x019c, GP_ANY), INTEL_UEVENT_CONSTRAINT(0x02a3, GP_ANY),
	INTEL_UEVENT_CONSTRAINT(0x04a3, GP_ANY), INTEL_UEVENT_CONSTRAINT(0x05a3, GP_ANY),
	INTEL_UEVENT_CONSTRAINT(0x06a3, GP_ANY), INTEL_UEVENT_CONSTRAINT(0x08a3, 0x4),
	INTEL_UEVENT_CONSTRAINT(0x0ca3, 0x4), INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
	INTEL_EXCLEVT_CONSTRAINT(0xd0, GP_ANY), INTEL_EXCLEVT_CONSTRAINT(0xd1, GP_ANY),
	INTEL_EXCLEVT_CONSTRAINT(0xd2, GP_ANY), INTEL_EXCLEVT_CONSTRAINT(0xd3, GP_ANY),
	EVENT_CONSTRAINT_END,
};

constexpr struct event_constraint intel_hsw_event_constraints[] = {
	INTEL_FIXED_CONSTRAINTS,
	INTEL_UEVENT_CONSTRAINT(0x0148, 0x4), INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
	INTEL_EVENT_CONSTRAINT(0xcd, 0x8), INTEL_UEVENT_CONSTRAINT(0x08a3, 0x4),
	INTEL_UEVENT_CONSTRAINT(0x0ca3, 0x4), INTEL_UEVENT_CONSTRAINT(0x04a3, GP_ANY),
	INTEL_EXCLEVT_CONSTRAINT(0xd0, GP_ANY), INTEL_EXCLEVT_CONSTRAINT(0xd1, GP_ANY),
	INTEL_EXCLEVT_CONSTRAINT(0xd2, GP_ANY), INTEL_EXCLEVT_CONSTRAINT(0xd3, GP_ANY),
	EVENT_CONSTRAINT_END,
};

// The 0x08a3 entry compares only the bits in 0x08ff, that is the event code and one umask bit. So
// 0x0ca3 matches too (0x0ca3 & 0x08ff is 0x08a3) and is held to counter 2, while 0x04a3 gives
// 0x00a3 and does not.
constexpr struct event_constraint intel_bdw_event_constraints[] = {
	INTEL_FIXED_CONSTRAINTS,
	INTEL_UEVENT_CONSTRAINT(0x0148, 0x4), EVENT_CONSTRAINT(0x08a3, 0x4, 0x08ff),
	INTEL_EVENT_CONSTRAINT(0xd0, GP_ANY), INTEL_EVENT_CONSTRAINT(0xd1, GP_ANY),
	INTEL_EVENT_CONSTRAINT(0xd2, GP_ANY), INTEL_EVENT_CONSTRAINT(0xcd, GP_ANY),
	EVENT_CONSTRAINT_END,
};

constexpr struct event_constraint intel_skl_event_constraints[] = {
	INTEL_FIXED_CONSTRAINTS,
	INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
	INTEL_EVENT_CONSTRAINT(0xd0, GP_ANY), INTEL_EVENT_CONSTRAINT(0xd1, GP_ANY),
	INTEL_EVENT_CONSTRAINT(0xd2, GP_ANY), INTEL_EVENT_CONSTRAINT(0xcd, GP_ANY),
	INTEL_EVENT_CONSTRAINT(0xc6, GP_ANY),
	EVENT_CONSTRAINT_END,
};

// Only the architectural fixed counters are described here; other events are left to whatever the
// generic look-up allows.
constexpr struct event_constraint intel_gen_event_constraints[] = { INTEL_FIXED_CONSTRAINTS, EVENT_CONSTRAINT_END };
constexpr struct event_constraint intel_slm_event_constraints[] = { INTEL_FIXED_CONSTRAINTS, EVENT_CONSTRAINT_END };
constexpr struct event_constraint intel_v1_event_constraints[] = { EVENT_CONSTRAINT_END };

// Code and mask are 0 because this entry is handed out directly by hsw_get_event_constraints and
// is never found by a table look-up.
constinit struct event_constraint counter2_constraint = EVENT_CONSTRAINT(0, 0x4, 0);
// The branch-trace store is treated as a counter with an index of its own. An event given this
// constraint occupies that index in active_mask and events[], which is how the enable, disable and
// interrupt paths recognise it.
constinit struct event_constraint bts_constraint = EVENT_CONSTRAINT(0, 1ULL << X86_IDX_FIXED_BTS, 0);

/*
 * The chosen model's constraints, copied so that start-up can widen the
 * fixed-counter entries to this unit's general counters and cut them to
 * its fixed counters without touching the model's own table.
 */
constexpr unsigned int MODEL_CONSTRAINTS_MAX = 24;
// Shared by all CPUs and written only during start-up. The copied end marker stops every walk, so
// entries left behind by an earlier, longer table are never reached.
constinit struct event_constraint model_constraints[MODEL_CONSTRAINTS_MAX] = {};

template <size_t N> void use_constraints(const struct event_constraint (&table)[N])
{
	// N includes the end marker. A model table that outgrows the array fails to build here and
	// cannot overrun it at run time; raise MODEL_CONSTRAINTS_MAX in that case.
	static_assert(N <= MODEL_CONSTRAINTS_MAX);
	for (size_t i = 0; i < N; i++)
		model_constraints[i] = table[i];
	x86_pmu.event_constraints = model_constraints;
}

/* Extra registers: the event that needs one, the register, and what config1 may set in it. */
#define INTEL_EVENT_EXTRA_REG(event, msr, vm, idx) EVENT_EXTRA_REG(event, msr, ARCH_PERFMON_EVENTSEL_EVENT, vm, idx)
// Matches event code and umask together, where the form above matches the event code alone. The vm
// argument is the set of bits a user may put into the register; intel_alt_er tests values against
// it as well.
#define INTEL_UEVENT_EXTRA_REG(event, msr, vm, idx) EVENT_EXTRA_REG(event, msr, INTEL_ARCH_EVENT_MASK, vm, idx)

// These tables are not const because start-up records in each entry whether its register can be
// accessed. The walks stop at the first entry whose msr is 0.
constinit struct extra_reg intel_nehalem_extra_regs[] = {
	INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, RSP_0),
	INTEL_UEVENT_EXTRA_REG(0x100b, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
	EVENT_EXTRA_END,
};

constinit struct extra_reg intel_westmere_extra_regs[] = {
	INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, RSP_0),
	INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0xffff, RSP_1),
	INTEL_UEVENT_EXTRA_REG(0x100b, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
	EVENT_EXTRA_END,
};

constinit struct extra_reg intel_snb_extra_regs[] = {
	INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x3f807f8fffULL, RSP_0),
	INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0x3f807f8fffULL, RSP_1),
	INTEL_UEVENT_EXTRA_REG(0x01cd, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
	EVENT_EXTRA_END,
};

constinit struct extra_reg intel_snbep_extra_regs[] = {
	INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x3fffff8fffULL, RSP_0),
	INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0x3fffff8fffULL, RSP_1),
	INTEL_UEVENT_EXTRA_REG(0x01cd, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
	EVENT_EXTRA_END,
};

// The two registers do not accept the same values: bit 38 is in the first mask (0x76...) but not
// in the second (0x36...). A request with that bit set therefore cannot be moved from RSP_0 to
// RSP_1.
constinit struct extra_reg intel_slm_extra_regs[] = {
	INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x768005ffffULL, RSP_0),
	INTEL_UEVENT_EXTRA_REG(0x02b7, MSR_OFFCORE_RSP_1, 0x368005ffffULL, RSP_1),
	EVENT_EXTRA_END,
};

constinit struct extra_reg intel_glm_extra_regs[] = {
	INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x760005ffbfULL, RSP_0),
	INTEL_UEVENT_EXTRA_REG(0x02b7, MSR_OFFCORE_RSP_1, 0x360005ffbfULL, RSP_1),
	EVENT_EXTRA_END,
};

constinit struct extra_reg intel_knl_extra_regs[] = {
	INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x799ffbb6e7ULL, RSP_0),
	INTEL_UEVENT_EXTRA_REG(0x02b7, MSR_OFFCORE_RSP_1, 0x399ffbffe7ULL, RSP_1),
	EVENT_EXTRA_END,
};

constinit struct extra_reg intel_skl_extra_regs[] = {
	INTEL_UEVENT_EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0x3fffff8fffULL, RSP_0),
	INTEL_UEVENT_EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0x3fffff8fffULL, RSP_1),
	INTEL_UEVENT_EXTRA_REG(0x01cd, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, LDLAT),
	INTEL_UEVENT_EXTRA_REG(0x01c6, MSR_PEBS_FRONTEND, 0x7fff17, FE),
	EVENT_EXTRA_END,
};

/* Cache events of Skylake: [cache][operation][result], 0 unsupported, all ones invalid. */
constexpr u64 NA = ~0ULL;
// Copied over the cleared global table when the model is a Skylake. Entries of 0x1b7 are off-core
// response events: the code alone does not say what to count, and the register value comes from
// the same position in the table that follows.
constexpr u64 skl_hw_cache_event_ids[7][3][2] = {
	{ { 0x81d0, 0x151 }, { 0x82d0, 0 }, { 0, 0 } },       /* L1D */
	{ { 0, 0x283 }, { NA, NA }, { 0, 0 } },               /* L1I */
	{ { 0x1b7, 0x1b7 }, { 0x1b7, 0x1b7 }, { 0, 0 } },     /* LL */
	{ { 0x81d0, 0xe08 }, { 0x82d0, 0xe49 }, { 0, 0 } },   /* DTLB */
	{ { 0x2085, 0xe85 }, { NA, NA }, { NA, NA } },        /* ITLB */
	{ { 0xc4, 0xc5 }, { NA, NA }, { NA, NA } },           /* BPU */
	{ { 0x1b7, 0x1b7 }, { 0x1b7, 0x1b7 }, { 0, 0 } },     /* NODE */
};
// Indexed exactly like the event table above, so the two must be edited together. Only the rows
// whose event is 0x1b7 have values; the other rows are zero because their events use no extra
// register.
constexpr u64 skl_hw_cache_extra_regs[7][3][2] = {
	{},
	{},
	{ { 0x3fc0010001ULL, 0x3ffc020001ULL }, { 0x3fc0010002ULL, 0x3ffc020002ULL }, { 0, 0 } },
	{},
	{},
	{},
	{ { 0x1fc4000001ULL, 0x1ff8000001ULL }, { 0x1fc4000002ULL, 0x1ff8000002ULL }, { 0, 0 } },
};

/* Precise events: which counters can write PEBS records for them. */
constexpr u64 PEBS_CMASK_A = 0x3ffacffffULL; /* event, umask and every qualifier */
// With code 0 this mask asks that no qualifier is set, and ignores event code and umask. 0x01c2
// matches, but 0x108001c2 does not, because its invert and counter-mask bits survive the mask;
// such an encoding needs an entry of its own.
constexpr u64 PEBS_CMASK_B = 0x3ffac0000ULL; /* the qualifiers only: code 0 matches any plain event */
constexpr u64 PEBS_CMASK_C = 0x3ffac00ffULL; /* event without umask */
#define PEBS_C(code, n, cm) EVENT_CONSTRAINT(code, n, cm)
#define PEBS_F(code, n, cm, f) __EVENT_CONSTRAINT(code, n, cm, __builtin_popcountll(n), 0, f)
// Must come last in a table. The look-up takes the first match, and this entry matches nearly
// everything, so it would hide the tighter entries placed after it, along with their flags.
#define PEBS_ANY_EVENT(n) PEBS_C(0, n, PEBS_CMASK_B)

constexpr struct event_constraint intel_core2_pebs_event_constraints[] = {
	PEBS_C(0x00c0, 0x1, PEBS_CMASK_A), PEBS_C(0xfec1, 0x1, PEBS_CMASK_A), PEBS_C(0x00c5, 0x1, PEBS_CMASK_A),
	PEBS_C(0x1fc7, 0x1, PEBS_CMASK_A), PEBS_C(0x00cb, 0x1, PEBS_CMASK_A), PEBS_C(0x108000c0, 0x1, PEBS_CMASK_A),
	EVENT_CONSTRAINT_END,
};
constexpr struct event_constraint intel_atom_pebs_event_constraints[] = {
	PEBS_C(0x00c0, 0x1, PEBS_CMASK_A), PEBS_C(0x00c5, 0x1, PEBS_CMASK_A), PEBS_C(0x00cb, 0x1, PEBS_CMASK_A),
	PEBS_C(0x108000c0, 0x1, PEBS_CMASK_A), PEBS_ANY_EVENT(0x1), EVENT_CONSTRAINT_END,
};
constexpr struct event_constraint intel_slm_pebs_event_constraints[] = {
	PEBS_C(0x108000c0, 0x1, PEBS_CMASK_A), PEBS_ANY_EVENT(0x1), EVENT_CONSTRAINT_END,
};
constexpr struct event_constraint intel_glm_pebs_event_constraints[] = { PEBS_ANY_EVENT(0x1), EVENT_CONSTRAINT_END };
constexpr struct event_constraint intel_nehalem_pebs_event_constraints[] = {
	PEBS_F(0x100b, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LDLAT), PEBS_C(0x000f, GP_ANY, PEBS_CMASK_A),
	PEBS_C(0x010c, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00c0, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00c2, GP_ANY, 0xff),
	PEBS_C(0x00c4, GP_ANY, PEBS_CMASK_A), PEBS_C(0x02c5, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00c7, GP_ANY, PEBS_CMASK_A),
	PEBS_C(0x20c8, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00cb, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00f7, GP_ANY, PEBS_CMASK_A),
	PEBS_C(0x108000c0, GP_ANY, PEBS_CMASK_A), EVENT_CONSTRAINT_END,
};
constexpr struct event_constraint intel_westmere_pebs_event_constraints[] = {
	PEBS_F(0x100b, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LDLAT), PEBS_C(0x000f, GP_ANY, PEBS_CMASK_A),
	PEBS_C(0x010c, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00c0, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00c2, GP_ANY, 0xff),
	PEBS_C(0x00c4, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00c5, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00c7, GP_ANY, PEBS_CMASK_A),
	PEBS_C(0x20c8, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00cb, GP_ANY, PEBS_CMASK_A), PEBS_C(0x00f7, GP_ANY, PEBS_CMASK_A),
	PEBS_C(0x108000c0, GP_ANY, PEBS_CMASK_A), EVENT_CONSTRAINT_END,
};
#define SNB_PEBS_COMMON                                                                                            \
	PEBS_C(0x01c0, 0x2, PEBS_CMASK_A), PEBS_F(0x01cd, 0x8, PEBS_CMASK_A, X86_EVF_PEBS_LDLAT),                  \
		PEBS_F(0x02cd, 0x8, PEBS_CMASK_A, X86_EVF_PEBS_ST), PEBS_C(0x108001c2, GP_ANY, PEBS_CMASK_A)
#define SNB_PEBS_TAIL                                                                                              \
	PEBS_F(0xd0, GP_ANY, 0xff, X86_EVF_EXCL), PEBS_F(0xd1, GP_ANY, 0xff, X86_EVF_EXCL),                        \
		PEBS_F(0xd2, GP_ANY, 0xff, X86_EVF_EXCL), PEBS_F(0xd3, GP_ANY, 0xff, X86_EVF_EXCL), PEBS_ANY_EVENT(GP_ANY)
constexpr struct event_constraint intel_snb_pebs_event_constraints[] = { SNB_PEBS_COMMON, SNB_PEBS_TAIL,
									   EVENT_CONSTRAINT_END };
constexpr struct event_constraint intel_ivb_pebs_event_constraints[] = {
	SNB_PEBS_COMMON, PEBS_C(0x108001c0, 0x2, PEBS_CMASK_A), SNB_PEBS_TAIL, EVENT_CONSTRAINT_END,
};
// Haswell and Broadwell differ only in the argument: Haswell passes X86_EVF_EXCL so that the load
// and store events need their counter kept from the sibling thread, and Broadwell passes 0. The
// counters and the data-source flags are the same for both.
#define HSW_PEBS(excl)                                                                                             \
	PEBS_C(0x01c0, 0x2, PEBS_CMASK_A), PEBS_F(0x01cd, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LDLAT),               \
		PEBS_C(0x108001c2, GP_ANY, PEBS_CMASK_A), PEBS_C(0x108001c0, 0x2, PEBS_CMASK_A),                   \
		PEBS_F(0x01c2, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_NA_HSW),                                          \
		PEBS_F(0x11d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LD_HSW | (excl)),                                 \
		PEBS_F(0x21d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LD_HSW | (excl)),                                 \
		PEBS_F(0x41d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LD_HSW | (excl)),                                 \
		PEBS_F(0x81d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LD_HSW | (excl)),                                 \
		PEBS_F(0x12d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_ST_HSW | (excl)),                                 \
		PEBS_F(0x42d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_ST_HSW | (excl)),                                 \
		PEBS_F(0x82d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_ST_HSW | (excl)),                                 \
		PEBS_F(0xd1, GP_ANY, PEBS_CMASK_C, X86_EVF_PEBS_LD_HSW | (excl)),                                   \
		PEBS_F(0xd2, GP_ANY, PEBS_CMASK_C, X86_EVF_PEBS_LD_HSW | (excl)),                                   \
		PEBS_F(0xd3, GP_ANY, PEBS_CMASK_C, X86_EVF_PEBS_LD_HSW | (excl)), PEBS_ANY_EVENT(GP_ANY)
constexpr struct event_constraint intel_hsw_pebs_event_constraints[] = { HSW_PEBS(X86_EVF_EXCL), EVENT_CONSTRAINT_END };
constexpr struct event_constraint intel_bdw_pebs_event_constraints[] = { HSW_PEBS(0), EVENT_CONSTRAINT_END };
constexpr struct event_constraint intel_skl_pebs_event_constraints[] = {
	PEBS_C(0x01c0, 0x2, PEBS_CMASK_A), PEBS_C(0x108001c0, 0x2, PEBS_CMASK_A),
	PEBS_C(0x108000c0, GP_ANY, PEBS_CMASK_A), PEBS_F(0x01cd, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LDLAT),
	PEBS_F(0x11d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LD_HSW), PEBS_F(0x12d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_ST_HSW),
	PEBS_F(0x21d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LD_HSW), PEBS_F(0x22d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_ST_HSW),
	PEBS_F(0x41d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LD_HSW), PEBS_F(0x42d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_ST_HSW),
	PEBS_F(0x81d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_LD_HSW), PEBS_F(0x82d0, GP_ANY, PEBS_CMASK_A, X86_EVF_PEBS_ST_HSW),
	PEBS_F(0xd1, GP_ANY, PEBS_CMASK_C, X86_EVF_PEBS_LD_HSW), PEBS_F(0xd2, GP_ANY, PEBS_CMASK_C, X86_EVF_PEBS_LD_HSW),
	PEBS_F(0xd3, GP_ANY, PEBS_CMASK_C, X86_EVF_PEBS_LD_HSW), PEBS_ANY_EVENT(GP_ANY), EVENT_CONSTRAINT_END,
};

/* The model's PEBS table; the constraint look-up hands its entries out, so they must be writable. */
constexpr unsigned int PEBS_CONSTRAINTS_MAX = 24;
constinit struct event_constraint model_pebs_constraints[PEBS_CONSTRAINTS_MAX] = {};

template <size_t N> void use_pebs_constraints(const struct event_constraint (&table)[N])
{
	// As with the counter constraints, N counts the end marker, so a table that is too long fails
	// to build.
	static_assert(N <= PEBS_CONSTRAINTS_MAX);
	for (size_t i = 0; i < N; i++)
		model_pebs_constraints[i] = table[i];
	x86_pmu.pebs_constraints = model_pebs_constraints;
}

/* ---- Shared extra registers ---- */

struct extra_reg *extra_reg_of(int idx)
{
	// Tolerates a model without extra registers, where the pointer is null, and stops at the entry
	// whose msr is 0. A null result means the model has no register with that index.
	for (struct extra_reg *er = x86_pmu.extra_regs; er && er->msr; er++)
		if (er->idx == idx)
			return er;
	return nullptr;
}

/* The other off-core response register, when the model has two and the value fits it. */
int intel_alt_er(int idx, u64 config)
{
	int alt = idx;
	// Returning the index unchanged is how this function says there is nowhere else to go; the
	// caller compares the result with the index the event started from.
	if (!(x86_pmu.flags & X86_PMUF_HAS_RSP_1))
		return idx;
	if (idx == EXTRA_REG_RSP_0)
		alt = EXTRA_REG_RSP_1;
	else if (idx == EXTRA_REG_RSP_1)
		alt = EXTRA_REG_RSP_0;
	// The value must fit the other register's mask, since the two can differ. On Silvermont a
	// value with bit 38 set stays on RSP_0 because the mask of RSP_1 lacks that bit.
	struct extra_reg *er = extra_reg_of(alt);
	if (!er || (config & ~er->valid_mask))
		return idx;
	return alt;
}

/* The event moves to the other off-core response register: its code and register follow. */
void intel_fixup_er(struct perf_event *event, int idx)
{
	// The table supplies the event code that belongs to the new register, so the select and the
	// register cannot disagree. On Westmere a move from RSP_0 to RSP_1 turns 0x01b7 into 0x01bb;
	// on Silvermont the same move gives 0x02b7.
	struct extra_reg *er = extra_reg_of(idx);
	event->hw.extra_reg.idx = idx;
	if (!er || (idx != EXTRA_REG_RSP_0 && idx != EXTRA_REG_RSP_1))
		return;
	// Only event code and umask are replaced. Privilege bits, edge, invert and counter mask are
	// the user's and stay as they were.
	event->hw.config = (event->hw.config & ~INTEL_ARCH_EVENT_MASK) | er->event;
	event->hw.extra_reg.reg = idx == EXTRA_REG_RSP_0 ? MSR_OFFCORE_RSP_0 : MSR_OFFCORE_RSP_1;
}

/*
 * Takes the register for the event when it is free or already holds the
 * event's value; otherwise the other off-core register is tried, and the
 * event cannot run now (emptyconstraint). On a scratch state nothing of
 * the event changes.
 */
struct event_constraint *__intel_shared_reg_get_constraints(struct cpu_hw_events *cpuc, struct perf_event *event,
							    struct hw_perf_event_extra *reg)
{
	// Pessimistic start: the result turns to null, meaning no objection, only on the path that
	// takes a reference.
	struct event_constraint *c = &emptyconstraint;
	unsigned long flags;
	int idx = reg->idx;

	// The event still holds its reference from an earlier pass. Taking another would leave the
	// count too high after the single put. A scratch state ignores the mark, because alloc belongs
	// to the real state and not to this one.
	if (reg->alloc && !cpuc->is_fake)
		return nullptr;
again:
	struct er_account *era = &cpuc->shared_regs->regs[idx];
	raw_spin_lock_irqsave(&era->lock, flags);
	// A register nobody refers to may be given a new value; one in use can be joined only with an
	// identical value. The reference count, not the value, decides whether it is free, so a stale
	// config left by the last user does no harm.
	if (!atomic_read(&era->ref) || era->config == reg->config) {
		if (!cpuc->is_fake) {
			// The event is rewritten only once the other register has really been obtained, and
			// before its reg field is copied into the account below.
			if (idx != reg->idx)
				intel_fixup_er(event, idx);
			reg->alloc = 1;
		}
		era->config = reg->config;
		era->reg = reg->reg;
		atomic_inc(&era->ref);
		c = nullptr;
	} else {
		// With both registers busy the second round leads back to the index the event started
		// from, the test below fails and the loop ends with emptyconstraint. For example, RSP_0
		// holds A, the event wants B and RSP_1 is free: the first round moves on to RSP_1 and the
		// second takes it.
		idx = intel_alt_er(idx, reg->config);
		if (idx != reg->idx) {
			// Each register has its own lock, and era is looked up afresh after the jump. The old
			// lock has to be dropped here, while era still points at it.
			raw_spin_unlock_irqrestore(&era->lock, flags);
			goto again;
		}
	}
	raw_spin_unlock_irqrestore(&era->lock, flags);
	return c;
}

void __intel_shared_reg_put_constraints(struct cpu_hw_events *cpuc, struct hw_perf_event_extra *reg)
{
	// The mark makes the put idempotent: an event that never obtained the register, or has already
	// returned it, changes nothing. A scratch state never set the mark, so it must not drop a
	// reference that the real state holds.
	if (!reg->alloc || cpuc->is_fake)
		return;
	atomic_dec(&cpuc->shared_regs->regs[reg->idx].ref);
	reg->alloc = 0;
}

struct event_constraint *intel_shared_regs_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	struct event_constraint *c = nullptr, *d;

	if (!cpuc->shared_regs)
		return nullptr;
	// An event may need two registers at once, the off-core style one and the branch-record
	// filter. It gets both or neither.
	if (event->hw.extra_reg.idx != EXTRA_REG_NONE) {
		c = __intel_shared_reg_get_constraints(cpuc, event, &event->hw.extra_reg);
		if (c == &emptyconstraint)
			return c;
	}
	if (event->hw.branch_reg.idx != EXTRA_REG_NONE) {
		d = __intel_shared_reg_get_constraints(cpuc, event, &event->hw.branch_reg);
		if (d == &emptyconstraint) {
			// The first register goes back when the second cannot be had. Otherwise an event that
			// does not run would keep the register from events of this core that could use it.
			__intel_shared_reg_put_constraints(cpuc, &event->hw.extra_reg);
			c = d;
		}
	}
	return c;
}

void intel_put_shared_regs_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	if (!cpuc->shared_regs)
		return;
	if (event->hw.extra_reg.idx != EXTRA_REG_NONE)
		__intel_shared_reg_put_constraints(cpuc, &event->hw.extra_reg);
	if (event->hw.branch_reg.idx != EXTRA_REG_NONE)
		__intel_shared_reg_put_constraints(cpuc, &event->hw.branch_reg);
}

/* ---- Constraints ---- */

bool intel_pmu_has_bts(struct perf_event *event)
{
	// In frequency mode the period is adjusted while the event runs, so a period that happens to
	// be 1 at this moment does not make it a branch-trace event.
	if (event->attr.freq)
		return false;
	u64 bts = x86_pmu.event_map(PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
	// Only event code and umask are compared, with whatever the map currently holds. If the quirks
	// removed the branch event from the map, the comparison is made against 0.
	return (event->hw.config & INTEL_ARCH_EVENT_MASK) == bts && event->hw.sample_period == 1;
}

struct event_constraint *intel_pebs_constraints(struct perf_event *event)
{
	struct event_constraint *c;

	// Null means this step has no say. The emptyconstraint at the end means something quite
	// different: a precise event that no table entry covers cannot be scheduled at all.
	if (!event->attr.precise_ip)
		return nullptr;
	if (x86_pmu.pebs_constraints) {
		for_each_event_constraint(c, x86_pmu.pebs_constraints) {
			// The first match wins. On Skylake 0x01c0 hits its own entry and is tied to counter 1,
			// although the catch-all at the end of the table would have allowed counters 0 to 3.
			if ((event->hw.config & c->cmask) == c->code) {
				// The flags tell the code that reads the records how to interpret them, for
				// instance as load latency or as stores. They are ORed in, so flags set when the
				// event was opened survive.
				event->hw.flags |= c->flags;
				return c;
			}
		}
	}
	return &emptyconstraint;
}

/*
 * The store only for an event that met its conditions at open: one whose
 * period became 1 later (the period ioctl) stays on a counter instead of
 * tracing without buffers, in kernel mode or beside other exclusive users.
 */
bool intel_bts_set_up(struct perf_event *event)
{
	return x86_pmu.bts_active && event->attr.exclude_kernel && event->destroy == hw_perf_lbr_event_destroy;
}

struct event_constraint *__intel_get_event_constraints(struct cpu_hw_events *cpuc, int idx, struct perf_event *event)
{
	struct event_constraint *c;

	// The trace store comes first because it uses no general counter and no extra register; asking
	// for those first would take a reference the event has no use for.
	if (intel_pmu_has_bts(event) && intel_bts_set_up(event))
		return &bts_constraint;
	// Each step may end the search: null passes on to the next one, anything else is the answer.
	// The generic table look-up comes last, for events that nothing more specific claims.
	c = intel_shared_regs_constraints(cpuc, event);
	if (c)
		return c;
	c = intel_pebs_constraints(event);
	if (c)
		return c;
	return x86_get_event_constraints(cpuc, idx, event);
}

/*
 * Counters the sibling thread holds are taken out of the event's mask:
 * those it holds exclusively always, and for an event that needs its
 * counter to itself also those it merely uses.
 */
struct event_constraint *intel_get_excl_constraints(struct cpu_hw_events *cpuc, struct perf_event *event, int idx,
						    struct event_constraint *c)
{
	struct intel_excl_cntrs *excl = cpuc->excl_cntrs;

	// With a negative idx there is no slot in constraint_list to hold a private copy, so the
	// constraint goes back without looking at the sibling.
	if (cpuc->is_fake || !(x86_pmu.flags & X86_PMUF_EXCL_ENABLED) || idx < 0)
		return c;
	if (WARN_ON_ONCE(!excl))
		return c;
	// The entries in the model tables are shared by all CPUs, so the mask is cut in a copy that
	// belongs to this CPU and to this position in the event list. The DYNAMIC flag marks the copy,
	// so that later passes reuse it instead of copying again.
	if (!(c->flags & X86_EVF_DYNAMIC)) {
		struct event_constraint *cx = &cpuc->constraint_list[idx];
		*cx = *c;
		cx->flags |= X86_EVF_DYNAMIC;
		c = cx;
	}
	int tid = cpuc->excl_thread_id;
	// Thread numbers are 0 and 1, so the XOR yields the sibling. Only its states are read here;
	// this thread's own states are written when a choice is committed.
	struct intel_excl_states *xo = &excl->states[tid ^ 1];
	bool is_excl = c->flags & X86_EVF_EXCL;
	// The per-event flag keeps one event from being counted twice when several passes ask for its
	// constraint. The first exclusive event of the thread raises has_exclusive, and the put side
	// clears it with the last one.
	if (is_excl && !(event->hw.flags & X86_EVF_EXCL_ACCT)) {
		event->hw.flags |= X86_EVF_EXCL_ACCT;
		if (!cpuc->n_excl++)
			WRITE_ONCE(excl->has_exclusive[tid], 1);
	}
	// Say the event allows counters 0 to 3 (0xf) and the sibling holds 0 exclusively and 2 shared.
	// An exclusive event is left with 0xa and weight 2, an ordinary one with 0xe and weight 3.
	for (int i = 0; i < X86_IDX_MAX; i++) {
		if (!(c->idxmsk64 & (1ULL << i)))
			continue;
		if (xo->state[i] == INTEL_EXCL_EXCLUSIVE || (is_excl && xo->state[i] == INTEL_EXCL_SHARED))
			c->idxmsk64 &= ~(1ULL << i);
	}
	// The weight must always match the mask, since the scheduler goes by it. When nothing is left
	// the event gets emptyconstraint and cannot be placed in this pass.
	c->weight = __builtin_popcountll(c->idxmsk64);
	if (!c->weight)
		return &emptyconstraint;
	return c;
}

void intel_put_excl_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	struct intel_excl_cntrs *excl = cpuc->excl_cntrs;

	if (cpuc->is_fake)
		return;
	if (WARN_ON_ONCE(!excl))
		return;
	int tid = cpuc->excl_thread_id;
	// Undoes the accounting exactly once per event, however often the put runs, because the flag
	// is cleared together with the count.
	if (hwc->flags & X86_EVF_EXCL_ACCT) {
		hwc->flags &= ~X86_EVF_EXCL_ACCT;
		if (!--cpuc->n_excl)
			WRITE_ONCE(excl->has_exclusive[tid], 0);
	}
	/*
	 * The counter goes back when the event leaves it. Inside a scheduling
	 * pass only events that failed to be placed are released: they hold
	 * no counter, and the index they keep from an earlier pass may now be
	 * another event's of this thread, whose state must stay.
	 */
	struct intel_excl_states *xl = &excl->states[tid];
	if (hwc->idx >= 0 && !xl->sched_started) {
		// Outside a pass the lock is free and has to be taken. Inside one intel_start_scheduling
		// already holds it, so locking again here would deadlock; the sched_started test excludes
		// that case as well.
		raw_spin_lock(&excl->lock);
		xl->state[hwc->idx] = INTEL_EXCL_UNUSED;
		raw_spin_unlock(&excl->lock);
	}
}

bool excl_applies(struct cpu_hw_events *cpuc)
{
	// All three scheduling callbacks ask this question, so that the lock taken at the start of a
	// pass is released at its end. The answer must not change while a pass is running, which is
	// why fixup_ht_bug stops the lockup detector before it clears the flags.
	if (cpuc->is_fake || !(x86_pmu.flags & X86_PMUF_EXCL_ENABLED))
		return false;
	return !WARN_ON_ONCE(!cpuc->excl_cntrs);
}

void intel_start_scheduling(struct cpu_hw_events *cpuc)
{
	if (!excl_applies(cpuc))
		return;
	struct intel_excl_cntrs *excl = cpuc->excl_cntrs;
	// Set for this thread's own put path, which would otherwise try to take the lock again during
	// the pass.
	excl->states[cpuc->excl_thread_id].sched_started = true;
	/* Held for the whole pass: the sibling sees this thread's choices only when they are made. */
	raw_spin_lock(&excl->lock);
}

void intel_commit_scheduling(struct cpu_hw_events *cpuc, int idx, int cntr)
{
	struct event_constraint *c = cpuc->event_constraint[idx];
	// Only constraints that went through the exclusion step carry DYNAMIC. A static one, such as
	// the branch-trace store's, is not recorded as holding a counter against the sibling.
	if (!excl_applies(cpuc) || !c || !(c->flags & X86_EVF_DYNAMIC))
		return;
	// Runs with the lock held from the start of the pass. The sibling reads this entry the next
	// time it works out its own masks: EXCLUSIVE bars the counter to it altogether, SHARED only to
	// its exclusive events.
	cpuc->excl_cntrs->states[cpuc->excl_thread_id].state[cntr] =
		(c->flags & X86_EVF_EXCL) ? INTEL_EXCL_EXCLUSIVE : INTEL_EXCL_SHARED;
}

void intel_stop_scheduling(struct cpu_hw_events *cpuc)
{
	if (!excl_applies(cpuc))
		return;
	struct intel_excl_cntrs *excl = cpuc->excl_cntrs;
	excl->states[cpuc->excl_thread_id].sched_started = false;
	raw_spin_unlock(&excl->lock);
}

/* Checkpointed-transaction counting works on counter 2 only. */
struct event_constraint *hsw_get_event_constraints(struct cpu_hw_events *cpuc, int idx, struct perf_event *event)
{
	// The normal constraint is worked out first, so shared registers and the sibling's claims are
	// still respected. Counter 2 is handed out only if it survived in that mask; otherwise the
	// event cannot run in this pass.
	struct event_constraint *c = intel_get_event_constraints(cpuc, idx, event);
	if (event->hw.config & HSW_IN_TX_CHECKPOINTED) {
		if (c->idxmsk64 & (1ULL << 2))
			return &counter2_constraint;
		return &emptyconstraint;
	}
	return c;
}

/* ---- Event configuration ---- */

/* Precise cycles: the PEBS-capable encodings that count cycles on the models' PEBS counters. */
constexpr u64 CYCLES_EVENT = 0x003c;

void pebs_alias(struct perf_event *event, u64 alt)
{
	// The whole raw encoding has to be plain cycles. Cycles with a counter mask, an edge or an
	// invert bit mean something else and are left alone. Bits outside the raw mask, such as the
	// privilege levels, are kept.
	if ((event->hw.config & X86_RAW_EVENT_MASK) == CYCLES_EVENT)
		event->hw.config = (event->hw.config & ~X86_RAW_EVENT_MASK) | alt;
}

// The replacement is event 0xc0 with invert set and a counter mask of 16. The condition "fewer
// than 16 in this cycle" holds in every cycle, so an event that PEBS can record ends up counting
// cycles.
void intel_pebs_aliases_core2(struct perf_event *event) { pebs_alias(event, 0x108000c0); }
void intel_pebs_aliases_snb(struct perf_event *event) { pebs_alias(event, 0x108001c2); }
void intel_pebs_aliases_ivb(struct perf_event *event)
{
	// Precision level 3 asks for the variant 0x108001c0, which the PEBS table ties to counter 1;
	// lower levels may use any of counters 0 to 3.
	pebs_alias(event, event->attr.precise_ip == 3 ? 0x108001c0 : 0x108001c2);
}
void intel_pebs_aliases_skl(struct perf_event *event)
{
	pebs_alias(event, event->attr.precise_ip == 3 ? 0x108001c0 : 0x108000c0);
}

/*
 * The generic set-up; and a raw or cache encoding of branch instructions
 * one at a time is given the branch-trace store as well (the constraint
 * goes by the encoding), so it meets the store's conditions like the
 * generic event does.
 */
int core_pmu_hw_config(struct perf_event *event)
{
	int ret = x86_pmu_hw_config(event);
	if (ret)
		return ret;
	if (event->attr.type != PERF_TYPE_HARDWARE && intel_pmu_has_bts(event))
		return x86_pmu_bts_config(event);
	return 0;
}

int intel_pmu_hw_config(struct perf_event *event)
{
	int ret = core_pmu_hw_config(event);
	if (ret)
		return ret;
	if (event->attr.precise_ip) {
		if (!event->attr.freq) {
			// With a fixed period the hardware can reload the counter by itself. In frequency mode
			// the next period is not known in advance, so neither this flag nor the one below is
			// set.
			event->hw.flags |= X86_EVF_AUTO_RELOAD;
			u64 flags = x86_pmu.free_running_flags;
			// The time in a hardware record is not taken from the clock the user chose, so with
			// use_clockid a request for time rules out free running.
			if (event->attr.use_clockid)
				flags &= ~(u64)PERF_SAMPLE_TIME;
			// Free running means that records gather without an interrupt for each sample. That
			// works only if everything asked for is among the fields listed in free_running_flags;
			// a single other field brings the interrupts back.
			if (!(event->attr.sample_type & ~flags))
				event->hw.flags |= X86_EVF_FREERUNNING;
		}
		// After the flags, and only for precise events: an ordinary cycles event keeps its
		// encoding and with it the fixed counter.
		if (x86_pmu.pebs_aliases)
			x86_pmu.pebs_aliases(event);
	}
	if (event->attr.branch_sample_type) {
		ret = intel_pmu_setup_lbr_filter(event);
		if (ret)
			return ret;
		/* The branch-trace store takes the stack's place; every other user shares the records. */
		if (!intel_pmu_has_bts(event)) {
			// Claims the branch records against the other exclusive users. The destroy callback is
			// set only after the claim succeeded, so it never gives back something that was not
			// taken.
			if (x86_add_exclusive(X86_EXCL_LBR))
				return -EBUSY;
			event->destroy = hw_perf_lbr_event_destroy;
		}
	}
	/* Any-thread counting sees the other thread's work: only for those allowed to watch the machine. */
	if (event->attr.type == PERF_TYPE_RAW && (event->attr.config & ARCH_PERFMON_EVENTSEL_ANY)) {
		// Version 2 and older have no such bit, so the request is refused as invalid before any
		// permission is looked at.
		if (x86_pmu.version < 3)
			return -EINVAL;
		if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
			return -EACCES;
		event->hw.config |= ARCH_PERFMON_EVENTSEL_ANY;
	}
	return 0;
}

constinit bool tsx_present;

int hsw_hw_config(struct perf_event *event)
{
	int ret = intel_pmu_hw_config(event);
	if (ret)
		return ret;
	if (!tsx_present)
		return 0;
	// Without transactional memory the function has already returned, and the two qualifier bits
	// of the user's config are not copied.
	event->hw.config |= event->attr.config & (HSW_IN_TX | HSW_IN_TX_CHECKPOINTED);
	/* The transaction qualifiers work neither with any-thread counting nor with PEBS. */
	if ((event->hw.config & (HSW_IN_TX | HSW_IN_TX_CHECKPOINTED)) &&
	    ((event->hw.config & ARCH_PERFMON_EVENTSEL_ANY) || event->attr.precise_ip > 0))
		return -EOPNOTSUPP;
	/*
	 * A checkpointed counter is rolled back when a transaction aborts, so a
	 * sampling period that can overflow inside one would interrupt forever.
	 */
	if ((event->hw.config & HSW_IN_TX_CHECKPOINTED) && event->attr.sample_period > 0 &&
	    event->attr.sample_period < 0x7fffffff)
		return -EOPNOTSUPP;
	return 0;
}

unsigned bdw_limit_period(struct perf_event *event, unsigned left)
{
	// This one event needs a period of at least 128 with the low six bits clear. 100 becomes 128
	// and 200 becomes 192. Because 128 is itself a multiple of 64, rounding down afterwards cannot
	// fall below the minimum.
	if ((event->hw.config & INTEL_ARCH_EVENT_MASK) == 0x01c0) {
		if (left < 128)
			left = 128;
		left &= ~0x3fU;
	}
	return left;
}

void __intel_pmu_disable_all(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	// One write stops every counter at the same moment, before anything else is touched. Branch
	// tracing and PEBS have switches of their own and are turned off after it.
	x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, 0);
	if (test_bit(X86_IDX_FIXED_BTS, cpuc->active_mask))
		intel_pmu_disable_bts();
	intel_pmu_pebs_disable_all();
}

void intel_pmu_disable_all(void)
{
	__intel_pmu_disable_all();
	// The interrupt handler uses the inner function instead and leaves the branch records alone,
	// since it still has to read them.
	intel_pmu_lbr_disable_all();
	intel_bts_disable_local();
}

bool bts_event_missing_warned;

void __intel_pmu_enable_all(bool pmi)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	intel_pmu_pebs_enable_all();
	intel_pmu_lbr_enable_all(pmi);
	intel_bts_enable_local();
	// Written last, so that PEBS, the branch records and branch tracing are ready when the
	// counters begin to run. Counters that count only in a guest are left out while the host runs.
	x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask);
	// The store is not part of the global control, so it is switched on by hand if an event
	// occupies its index. The missing-event warning is given once and tracing then stays off,
	// since there is no config to use.
	if (test_bit(X86_IDX_FIXED_BTS, cpuc->active_mask)) {
		struct perf_event *event = cpuc->events[X86_IDX_FIXED_BTS];
		if (!event) {
			if (!bts_event_missing_warned) {
				bts_event_missing_warned = true;
				WARN(1, "perfevents: branch tracing on without its event\n");
			}
			return;
		}
		intel_pmu_enable_bts(event->hw.config);
	}
}

void intel_pmu_enable_all(int) { __intel_pmu_enable_all(false); }

void intel_pmu_add_event(struct perf_event *event)
{
	// The counterparts run in the opposite order when the event is removed.
	if (event->attr.precise_ip)
		intel_pmu_pebs_add(event);
	if (event->attr.branch_sample_type)
		intel_pmu_lbr_add(event);
}

void intel_pmu_del_event(struct perf_event *event)
{
	if (event->attr.branch_sample_type)
		intel_pmu_lbr_del(event);
	if (event->attr.precise_ip)
		intel_pmu_pebs_del(event);
}

void intel_pmu_sched_task(struct perf_event_context *ctx, bool sched_in)
{
	if (x86_pmu.pebs_active)
		intel_pmu_pebs_sched_task(ctx, sched_in);
	if (x86_pmu.lbr_nr)
		intel_pmu_lbr_sched_task(ctx, sched_in);
}

void intel_pmu_enable_fixed(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	int idx = hwc->idx - X86_IDX_FIXED;
	// Each fixed counter has four control bits: 0x8 asks for an interrupt on overflow, 0x4 counts
	// any thread, 0x2 user mode and 0x1 the kernel.
	u64 bits = 0x8;

	if (hwc->config & ARCH_PERFMON_EVENTSEL_USR)
		bits |= 0x2;
	if (hwc->config & ARCH_PERFMON_EVENTSEL_OS)
		bits |= 0x1;
	if (x86_pmu.version > 2 && (hwc->config & ARCH_PERFMON_EVENTSEL_ANY))
		bits |= 0x4;
	// One register holds the fields of all fixed counters, so it is read, changed and written
	// back. Counter 1 counting user mode only gives bits 0xa and mask 0xf0: 0xa0 goes in and the
	// neighbouring fields keep their values.
	u64 mask = 0xfULL << (idx * 4);
	u64 ctrl = x86_pmu_rdmsr((u32)hwc->config_base);
	ctrl = (ctrl & ~mask) | (bits << (idx * 4));
	x86_pmu_wrmsr((u32)hwc->config_base, ctrl);
}

void intel_pmu_disable_fixed(struct hw_perf_event *hwc)
{
	int idx = hwc->idx - X86_IDX_FIXED;
	u64 ctrl = x86_pmu_rdmsr((u32)hwc->config_base);
	x86_pmu_wrmsr((u32)hwc->config_base, ctrl & ~(0xfULL << (idx * 4)));
}

void intel_pmu_enable_event(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	if (hwc->idx == X86_IDX_FIXED_BTS) {
		// While the unit is disabled the store stays off; __intel_pmu_enable_all turns it on
		// later, because the index is set in active_mask.
		if (cpuc->enabled)
			intel_pmu_enable_bts(hwc->config);
		return;
	}
	// The names cross over on purpose: an event that excludes the host goes into the guest mask,
	// and that mask is what gets removed from the host's control value. The host mask works the
	// same way for the guest's value.
	if (event->attr.exclude_host)
		cpuc->intel_ctrl_guest_mask |= 1ULL << hwc->idx;
	if (event->attr.exclude_guest)
		cpuc->intel_ctrl_host_mask |= 1ULL << hwc->idx;
	// Remembers counters whose events are checkpointed, so that the interrupt handler can look at
	// them even when their status bit is clear.
	if (hwc->config & (1ULL << 33))
		cpuc->intel_cp_status |= 1ULL << hwc->idx;
	if (hwc->config_base == MSR_ARCH_PERFMON_FIXED_CTR_CTRL) {
		intel_pmu_enable_fixed(event);
		return;
	}
	if (event->attr.precise_ip)
		intel_pmu_pebs_enable(event);
	if (hwc->extra_reg.reg)
		x86_pmu_wrmsr(hwc->extra_reg.reg, hwc->extra_reg.config);
	// This write starts the counter, so it comes after PEBS and the extra register are set up; the
	// other way round the first events would be counted with the register's old value.
	x86_pmu_wrmsr((u32)hwc->config_base, (hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~cpuc->perf_ctr_virt_mask);
}

void intel_pmu_disable_event(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	if (hwc->idx == X86_IDX_FIXED_BTS) {
		intel_pmu_disable_bts();
		// Drained after the store is off, so no further records arrive and those already written
		// still reach the event before it goes.
		intel_pmu_drain_bts_buffer();
		return;
	}
	// Cleared for fixed counters too, hence before the early return. A stale bit would keep the
	// next event on this counter from running on one side.
	cpuc->intel_ctrl_guest_mask &= ~(1ULL << hwc->idx);
	cpuc->intel_ctrl_host_mask &= ~(1ULL << hwc->idx);
	cpuc->intel_cp_status &= ~(1ULL << hwc->idx);
	if (hwc->config_base == MSR_ARCH_PERFMON_FIXED_CTR_CTRL) {
		intel_pmu_disable_fixed(hwc);
		return;
	}
	x86_pmu_disable_event(event);
	if (event->attr.precise_ip)
		intel_pmu_pebs_disable(event);
}

} // namespace

extern "C" int intel_pmu_save_and_restart(struct perf_event *event)
{
	x86_perf_event_update(event);
	/* A checkpointed-transaction counter restarts from zero. */
	if (event->hw.config & (1ULL << 33)) {
		x86_pmu_wrmsr((u32)event->hw.event_base, 0);
		event->hw.prev_count = 0;
	}
	// Returns 0 when the period is not over yet. The interrupt handler then produces no sample,
	// which also covers checkpointed counters it looked at without an overflow.
	return x86_perf_event_set_period(event);
}

namespace {

bool stuck_warned;

void intel_pmu_reset(void)
{
	unsigned long flags;

	// Nothing to reset if the unit was never set up.
	if (!x86_pmu.num_counters)
		return;
	local_irq_save(flags);
	pr_info("core: clearing PMU state on CPU#%d\n", smp_processor_id());
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		(void)x86_pmu_hw->write_msr((u32)x86_pmu_config_addr(idx), 0);
		(void)x86_pmu_hw->write_msr((u32)x86_pmu_event_addr(idx), 0);
	}
	for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++)
		(void)x86_pmu_hw->write_msr(MSR_ARCH_PERFMON_FIXED_CTR0 + (u32)idx, 0);
	struct debug_store *ds = this_cpu_ptr(&cpu_hw_events)->ds;
	// The records still in the store are dropped by moving the index back to the base.
	if (ds)
		ds->bts_index = ds->bts_buffer_base;
	if (x86_pmu.version >= 2) {
		// Writing the status back acknowledges exactly the bits that were set, before the global
		// control turns all counters off.
		x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_OVF_CTRL, x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS));
		x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, 0);
	}
	if (x86_pmu.lbr_nr) {
		u64 debugctl = x86_pmu_rdmsr(MSR_IA32_DEBUGCTLMSR);
		x86_pmu_wrmsr(MSR_IA32_DEBUGCTLMSR, debugctl & ~((1ULL << 0) | (1ULL << 11)));
	}
	local_irq_restore(flags);
}

int intel_pmu_handle_irq(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_sample_data data;
	int loops = 0, handled = 0;

	// Most models unmask the interrupt here; those with late_ack do it as the last step, after the
	// counters have been handled. Exactly one of the two writes happens for each interrupt.
	if (!x86_pmu.late_ack)
		x86_pmu_hw->write_lvtpc(APIC_DM_NMI);
	/* The counters, branch tracing and PEBS stop; the branch records are frozen by the interrupt itself. */
	__intel_pmu_disable_all();
	intel_bts_disable_local();
	/* The branch-trace buffer reached its threshold: its records are samples now. */
	handled += intel_pmu_drain_bts_buffer();
	/* Or the "intel_bts" PMU's AUX chunk did: the written part is handed over. */
	handled += intel_bts_interrupt();
	u64 status = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS);
	// With no status bit there is no counter to serve, but the two branch-trace drains above may
	// already have handled something, so their count is still returned.
	if (!status)
		goto done;
again:
	intel_pmu_lbr_read();
	// Acknowledged before the work is done. A counter that overflows again in the meantime sets
	// its bit anew and is found when the status is read once more at the bottom of the loop.
	x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_OVF_CTRL, status);
	if (++loops > 100) {
		/* Whatever keeps the status set is not a counter we run: start the unit afresh. */
		if (!stuck_warned) {
			stuck_warned = true;
			WARN(1, "perfevents: irq loop stuck!\n");
			perf_event_print_debug();
		}
		intel_pmu_reset();
		goto done;
	}
	inc_irq_stat(apic_perf_irqs);
	// These bits only report conditions and need no work. If nothing else was set, the interrupt
	// is finished.
	status &= ~(GLOBAL_STATUS_COND_CHG | GLOBAL_STATUS_ASIF | GLOBAL_STATUS_LBRS_FROZEN);
	if (!status)
		goto done;
	/* The PEBS buffer reached its threshold: its records are the samples of the counters that wrote them. */
	if (status & GLOBAL_STATUS_BUFFER_OVF) {
		status &= ~GLOBAL_STATUS_BUFFER_OVF;
		handled++;
		if (x86_pmu.drain_pebs)
			x86_pmu.drain_pebs(regs);
		/* Its bits 32 and up flag load latency: in status they are the fixed counters' overflows. */
		status &= ~(cpuc->pebs_enabled & ((1ULL << x86_pmu.max_pebs_events) - 1));
		// Keeps the bits of counters the unit really has, plus the trace bit, which the next test
		// still needs.
		status &= x86_pmu.intel_ctrl | GLOBAL_STATUS_TRACE_TOPAPMI;
	}
	/* A processor-trace region filled. */
	if (status & GLOBAL_STATUS_TRACE_TOPAPMI) {
		status &= ~GLOBAL_STATUS_TRACE_TOPAPMI;
		handled++;
		intel_pt_interrupt();
	}
	// An aborted transaction rolls a checkpointed counter back and its overflow bit may be lost
	// with it, so these counters are checked on every interrupt that gets this far.
	status |= cpuc->intel_cp_status;
	for (int bit = 0; bit < X86_IDX_MAX; bit++) {
		if (!(status & (1ULL << bit)))
			continue;
		handled++;
		// The overflow of a counter stopped a moment ago can still arrive. It counts as handled,
		// so the interrupt is not reported as unknown, but there is no event left to serve.
		if (!test_bit(bit, cpuc->active_mask))
			continue;
		struct perf_event *event = cpuc->events[bit];
		if (!intel_pmu_save_and_restart(event))
			continue;
		perf_sample_data_init(&data, 0, event->hw.last_period);
		if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
			data.br_stack = reinterpret_cast<struct perf_branch_stack *>(&cpuc->lbr_stack);
		// A non-zero result asks for the event to be stopped, for example when it is being
		// throttled or has used up its limit.
		if (perf_event_overflow(event, &data, regs))
			x86_pmu_stop(event, 0);
	}
	status = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS);
	if (status)
		goto again;
done:
	// The interrupt can arrive while the unit is disabled for a change of its events. In that case
	// the counters stay off, and whoever disabled them turns them on again.
	if (cpuc->enabled)
		__intel_pmu_enable_all(true);
	if (x86_pmu.late_ack)
		x86_pmu_hw->write_lvtpc(APIC_DM_NMI);
	return handled;
}

} // namespace

extern "C" ssize_t intel_event_sysfs_show(char *page, u64 config)
{
	return x86_event_sysfs_show(page, config, config & ARCH_PERFMON_EVENTSEL_EVENT);
}

namespace {

/* The "format" directory: how a raw config is built. */
PMU_FORMAT_ATTR(event, "config:0-7");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(pc, "config:19");
PMU_FORMAT_ATTR(any, "config:21");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");
PMU_FORMAT_ATTR(in_tx, "config:32");
PMU_FORMAT_ATTR(in_tx_cp, "config:33");
PMU_FORMAT_ATTR(offcore_rsp, "config1:0-63");
PMU_FORMAT_ATTR(ldlat, "config1:0-15");
PMU_FORMAT_ATTR(frontend, "config1:0-23");

// Used with version 1. It has no "any", no transaction bits and nothing that goes into config1.
constinit struct attribute *intel_arch_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_pc.attr.attr, &format_attr_inv.attr.attr, &format_attr_cmask.attr.attr, nullptr,
};
constinit struct attribute *intel_arch3_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_pc.attr.attr, &format_attr_any.attr.attr, &format_attr_inv.attr.attr,
	&format_attr_cmask.attr.attr, &format_attr_in_tx.attr.attr, &format_attr_in_tx_cp.attr.attr,
	&format_attr_offcore_rsp.attr.attr, &format_attr_ldlat.attr.attr, nullptr,
};
constinit struct attribute *skl_format_attr[] = { &format_attr_frontend.attr.attr, nullptr };
/* The Skylake list (the common one and "frontend"), kept to be freed when the unit starts again. */
constinit struct attribute **skl_formats = nullptr;

/* Named events of the models for the "events" directory. */
#define EVENT_ATTR_STR(var, fname, str) \
	constinit perf_pmu_events_attr event_attr_##var = { __ATTR(fname, 0444, events_sysfs_show, nullptr), 0, str }
// Two texts for one name: ht is for machines whose cores run two threads, noht for the others.
// Slots belong to the whole core, so with two threads the event counts any thread and the scale is
// 2 instead of 4.
#define EVENT_ATTR_STR_HT(var, fname, ht, noht) \
	constinit perf_pmu_events_ht_attr event_attr_##var = { __ATTR(fname, 0444, events_ht_sysfs_show, nullptr), 0, ht, noht }

EVENT_ATTR_STR(mem_ld_nhm, mem-loads, "event=0x0b,umask=0x10,ldlat=3");
EVENT_ATTR_STR(mem_ld_snb, mem-loads, "event=0xcd,umask=0x1,ldlat=3");
EVENT_ATTR_STR(mem_st_snb, mem-stores, "event=0xcd,umask=0x2");
EVENT_ATTR_STR(mem_ld_hsw, mem-loads, "event=0xcd,umask=0x1,ldlat=3");
EVENT_ATTR_STR(mem_st_hsw, mem-stores, "event=0xd0,umask=0x82");
EVENT_ATTR_STR(tx_start, tx-start, "event=0xc9,umask=0x1");
EVENT_ATTR_STR(tx_commit, tx-commit, "event=0xc9,umask=0x2");
EVENT_ATTR_STR(tx_abort, tx-abort, "event=0xc9,umask=0x4");
EVENT_ATTR_STR(tx_capacity, tx-capacity, "event=0x54,umask=0x2");
EVENT_ATTR_STR(tx_conflict, tx-conflict, "event=0x54,umask=0x1");
EVENT_ATTR_STR(el_start, el-start, "event=0xc8,umask=0x1");
EVENT_ATTR_STR(el_commit, el-commit, "event=0xc8,umask=0x2");
EVENT_ATTR_STR(el_abort, el-abort, "event=0xc8,umask=0x4");
EVENT_ATTR_STR(el_capacity, el-capacity, "event=0x54,umask=0x2");
EVENT_ATTR_STR(el_conflict, el-conflict, "event=0x54,umask=0x1");
EVENT_ATTR_STR(cycles_t, cycles-t, "event=0x3c,in_tx=1");
EVENT_ATTR_STR(cycles_ct, cycles-ct, "event=0x3c,in_tx=1,in_tx_cp=1");
EVENT_ATTR_STR(td_slots_issued, topdown-slots-issued, "event=0xe,umask=0x1");
EVENT_ATTR_STR(td_slots_retired, topdown-slots-retired, "event=0xc2,umask=0x2");
EVENT_ATTR_STR(td_fetch_bubbles, topdown-fetch-bubbles, "event=0x9c,umask=0x1");
EVENT_ATTR_STR_HT(td_total_slots, topdown-total-slots, "event=0x3c,umask=0x0,any=1", "event=0x3c,umask=0x0");
EVENT_ATTR_STR_HT(td_total_slots_scale, topdown-total-slots.scale, "2", "4");
// Start-up writes both strings of this attribute again, because Skylake needs another umask than
// the rest.
EVENT_ATTR_STR_HT(td_recovery_bubbles, topdown-recovery-bubbles, "event=0xd,umask=0x3,cmask=1,any=1",
		  "event=0xd,umask=0x3,cmask=1");
EVENT_ATTR_STR_HT(td_recovery_bubbles_scale, topdown-recovery-bubbles.scale, "2", "4");
EVENT_ATTR_STR(td_total_slots_slm, topdown-total-slots, "event=0x3c");
EVENT_ATTR_STR(td_total_slots_scale_slm, topdown-total-slots.scale, "2");
EVENT_ATTR_STR(td_fetch_bubbles_slm, topdown-fetch-bubbles, "event=0xca,umask=0x50");
EVENT_ATTR_STR(td_fetch_bubbles_scale_slm, topdown-fetch-bubbles.scale, "2");
EVENT_ATTR_STR(td_slots_issued_slm, topdown-slots-issued, "event=0xc2,umask=0x10");
EVENT_ATTR_STR(td_slots_retired_slm, topdown-slots-retired, "event=0xc2,umask=0x10");

#define TOPDOWN_ATTRS                                                                                              \
	&event_attr_td_slots_issued.attr.attr, &event_attr_td_slots_retired.attr.attr,                             \
		&event_attr_td_fetch_bubbles.attr.attr, &event_attr_td_total_slots.attr.attr,                      \
		&event_attr_td_total_slots_scale.attr.attr, &event_attr_td_recovery_bubbles.attr.attr,             \
		&event_attr_td_recovery_bubbles_scale.attr.attr

constinit struct attribute *nhm_events_attrs[] = { &event_attr_mem_ld_nhm.attr.attr, nullptr };
constinit struct attribute *snb_events_attrs[] = { &event_attr_mem_ld_snb.attr.attr, &event_attr_mem_st_snb.attr.attr,
						    TOPDOWN_ATTRS, nullptr };
constinit struct attribute *hsw_events_attrs[] = {
	&event_attr_tx_start.attr.attr,	  &event_attr_tx_commit.attr.attr,   &event_attr_tx_abort.attr.attr,
	&event_attr_tx_capacity.attr.attr, &event_attr_tx_conflict.attr.attr, &event_attr_el_start.attr.attr,
	&event_attr_el_commit.attr.attr,   &event_attr_el_abort.attr.attr,   &event_attr_el_capacity.attr.attr,
	&event_attr_el_conflict.attr.attr, &event_attr_cycles_t.attr.attr,   &event_attr_cycles_ct.attr.attr,
	&event_attr_mem_ld_hsw.attr.attr,  &event_attr_mem_st_hsw.attr.attr, TOPDOWN_ATTRS,
	nullptr,
};
constinit struct attribute *slm_events_attrs[] = {
	&event_attr_td_total_slots_slm.attr.attr, &event_attr_td_total_slots_scale_slm.attr.attr,
	&event_attr_td_fetch_bubbles_slm.attr.attr, &event_attr_td_fetch_bubbles_scale_slm.attr.attr,
	&event_attr_td_slots_issued_slm.attr.attr, &event_attr_td_slots_retired_slm.attr.attr, nullptr,
};

/* ---- Version 1 and Nehalem enabling ---- */

/* Version 1 has no guest/host switch: an event that counts only the host's work runs never here. */
void core_pmu_enable_event(struct perf_event *event)
{
	// An event that excludes the host is left disabled here; its enable bit appears only in the
	// guest value built by core_guest_get_msrs.
	if (!event->attr.exclude_host)
		x86_pmu_enable_event(event);
}

void core_pmu_enable_all(int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		// active_mask is tested first, since events[idx] is meaningful only for counters in use.
		if (!test_bit(idx, cpuc->active_mask) || cpuc->events[idx]->attr.exclude_host)
			continue;
		struct hw_perf_event *hwc = &cpuc->events[idx]->hw;
		// The register is written before the select that starts the counter.
		if (hwc->extra_reg.reg)
			x86_pmu_wrmsr(hwc->extra_reg.reg, hwc->extra_reg.config);
		x86_pmu_wrmsr((u32)hwc->config_base,
			      (hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~cpuc->perf_ctr_virt_mask);
	}
}

/*
 * Nehalem and Westmere can corrupt a counter when a new event is added
 * while others run (errata AAK100, AAP53, BD53): the first four counters
 * are run once with known events before the real ones are set up again.
 */
void intel_pmu_nhm_enable_all(int added)
{
	// Without a new event there is nothing to work around, and the normal enabling at the end is
	// enough.
	if (added) {
		struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
		constexpr u64 workaround[4] = { 0x4300b5, 0x4300d2, 0x4300b1, 0x4300b1 };
		// The counts are folded into the events first, because the next loop overwrites the
		// counters with 0.
		for (int i = 0; i < 4; i++)
			if (cpuc->events[i])
				x86_perf_event_update(cpuc->events[i]);
		for (int i = 0; i < 4; i++) {
			x86_pmu_wrmsr(MSR_ARCH_PERFMON_EVENTSEL0 + (u32)i, workaround[i]);
			x86_pmu_wrmsr(MSR_ARCH_PERFMON_PERFCTR0 + (u32)i, 0);
		}
		// Runs the four counters for an instant and stops them again, which is the whole purpose
		// of the known events written above.
		x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, 0xf);
		x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, 0);
		for (int i = 0; i < 4; i++) {
			struct perf_event *event = cpuc->events[i];
			if (event) {
				// Programs the counter again with what is left of the period, since its value was
				// lost. A counter without an event has its select cleared, or the known event
				// would stay in it.
				x86_perf_event_set_period(event);
				if (event->hw.extra_reg.reg)
					x86_pmu_wrmsr(event->hw.extra_reg.reg, event->hw.extra_reg.config);
				x86_pmu_wrmsr((u32)event->hw.config_base,
					      (event->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~cpuc->perf_ctr_virt_mask);
			} else {
				x86_pmu_wrmsr(MSR_ARCH_PERFMON_EVENTSEL0 + (u32)i, 0);
			}
		}
	}
	intel_pmu_enable_all(added);
}

/* ---- Guest entry and exit ---- */

/* Version 1 has no global control: each counter's select is switched, without what a side excludes. */
struct perf_guest_switch_msr *core_guest_get_msrs(int *nr)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_guest_switch_msr *arr = cpuc->guest_switch_msrs;

	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		struct perf_event *event = cpuc->events[idx];
		// An entry is filled for every counter, used or not; an unused one gets 0 on both sides,
		// so that neither the host nor the guest runs a stale select.
		arr[idx].msr = (unsigned int)x86_pmu_config_addr(idx);
		arr[idx].host = arr[idx].guest = 0;
		if (!test_bit(idx, cpuc->active_mask) || !event)
			continue;
		arr[idx].host = arr[idx].guest = event->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE;
		// An event that excludes neither side has the same value in both fields. One that excludes
		// the host keeps its full select but loses the enable bit on the host side only.
		if (event->attr.exclude_host)
			arr[idx].host &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
		if (event->attr.exclude_guest)
			arr[idx].guest &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
	}
	*nr = x86_pmu.num_counters;
	return arr;
}

/* The global control without the other side's counters; PEBS stays off in a guest. */
struct perf_guest_switch_msr *intel_guest_get_msrs(int *nr)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_guest_switch_msr *arr = cpuc->guest_switch_msrs;

	arr[0].msr = MSR_CORE_PERF_GLOBAL_CTRL;
	// The host value equals what __intel_pmu_enable_all writes, so leaving the guest restores the
	// state the host had. An event without exclusions is in both values.
	arr[0].host = x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask;
	arr[0].guest = x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_host_mask;
	arr[1].msr = 0x3f1;
	arr[1].host = cpuc->pebs_enabled;
	arr[1].guest = 0;
	*nr = 2;
	return arr;
}

/* ---- Per-CPU state ---- */

int intel_pmu_cpu_prepare(int cpu)
{
	struct cpu_hw_events *cpuc = per_cpu_ptr(&cpu_hw_events, cpu);

	// The registers are shared structures as soon as the model has any extra register or a
	// branch-record filter; other models do without and the pointer stays null.
	if (x86_pmu.extra_regs || x86_pmu.lbr_sel_map) {
		cpuc->shared_regs = allocate_shared_regs(cpu);
		if (!cpuc->shared_regs)
			goto err;
	}
	if (x86_pmu.flags & X86_PMUF_EXCL_CNTRS) {
		// One slot for each event position; these are the private copies that
		// intel_get_excl_constraints edits.
		cpuc->constraint_list = (struct event_constraint *)kzalloc(
			sizeof(struct event_constraint) * X86_IDX_MAX, GFP_KERNEL);
		if (!cpuc->constraint_list)
			goto err_shared;
		cpuc->excl_cntrs = (struct intel_excl_cntrs *)kzalloc_node(sizeof(struct intel_excl_cntrs), GFP_KERNEL,
									   cpu_to_node(cpu));
		if (!cpuc->excl_cntrs)
			goto err_list;
		raw_spin_lock_init(&cpuc->excl_cntrs->lock);
		// Stays -1 until the CPU really starts. The code that frees the record takes -1 to mean
		// that nobody shares it and ignores the reference count.
		cpuc->excl_cntrs->core_id = -1;
		cpuc->excl_thread_id = 0;
	}
	return 0;
err_list:
	// The labels undo the allocations in reverse order. The pointers are cleared as well, so a
	// later free of this CPU's state does not free them a second time.
	kfree(cpuc->constraint_list);
	cpuc->constraint_list = nullptr;
err_shared:
	kfree(cpuc->shared_regs);
	cpuc->shared_regs = nullptr;
err:
	return -ENOMEM;
}

/* On the CPU: the two threads of a core share its extra registers and its exclusion record. */
void intel_pmu_cpu_starting(int cpu)
{
	struct cpu_hw_events *cpuc = per_cpu_ptr(&cpu_hw_events, cpu);
	int core_id = topology_core_id(cpu);
	unsigned int i;

	init_debug_store_on_cpu(cpu);
	intel_pmu_lbr_reset();
	cpuc->lbr_sel = nullptr;
	if (!cpuc->shared_regs)
		return;
	if (!(x86_pmu.flags & X86_PMUF_NO_HT_SHARING)) {
		// Each CPU arrives with a structure of its own. The first thread of a core to start finds
		// no sibling with the same core_id and keeps its own; the second one adopts that.
		for_each_cpu(i, topology_sibling_cpumask(cpu)) {
			struct intel_shared_regs *pc = per_cpu(cpu_hw_events, i).shared_regs;
			if (i != (unsigned int)cpu && pc && pc->core_id == core_id) {
				// The copy that is no longer needed is not freed here but parked in
				// kfree_on_online.
				cpuc->kfree_on_online[0] = cpuc->shared_regs;
				cpuc->shared_regs = pc;
				break;
			}
		}
	}
	// Setting core_id is what lets the sibling find this structure, and the count rises for each
	// thread using it, to 2 when both threads run.
	cpuc->shared_regs->core_id = core_id;
	cpuc->shared_regs->refcnt++;
	if (x86_pmu.lbr_sel_map)
		cpuc->lbr_sel = &cpuc->shared_regs->regs[EXTRA_REG_LBR];
	if (x86_pmu.flags & X86_PMUF_EXCL_CNTRS) {
		for_each_cpu(i, topology_sibling_cpumask(cpu)) {
			struct cpu_hw_events *sib = per_cpu_ptr(&cpu_hw_events, i);
			struct intel_excl_cntrs *c = sib->excl_cntrs;
			if (i != (unsigned int)cpu && c && c->core_id == core_id) {
				cpuc->kfree_on_online[1] = cpuc->excl_cntrs;
				cpuc->excl_cntrs = c;
				// The threads need different numbers, 0 and 1, to index the states array. If the
				// sibling kept 0 this thread takes 1. If the sibling is 1, because thread 0 went
				// down and came back, the number prepare set, 0, is already right.
				if (!sib->excl_thread_id)
					cpuc->excl_thread_id = 1;
				break;
			}
		}
		cpuc->excl_cntrs->core_id = core_id;
		cpuc->excl_cntrs->refcnt++;
	}
}

/* Gives back this CPU's share of the extra registers and of the exclusion record. */
void intel_pmu_free_cpu_state(int cpu)
{
	struct cpu_hw_events *cpuc = per_cpu_ptr(&cpu_hw_events, cpu);
	struct intel_shared_regs *pc = cpuc->shared_regs;

	if (pc) {
		// With core_id still -1 the structure never got past prepare and has no references, so it
		// is freed without counting. Otherwise the last thread of the core frees it.
		if (pc->core_id == -1 || --pc->refcnt == 0)
			kfree(pc);
		cpuc->shared_regs = nullptr;
	}
	free_excl_cntrs(cpu);
}

void intel_pmu_cpu_dying(int cpu)
{
	// Leaves the pointers null, so the second call from intel_pmu_cpu_dead finds nothing more to
	// free.
	intel_pmu_free_cpu_state(cpu);
	fini_debug_store_on_cpu(cpu);
}

/*
 * After the CPU is gone: a CPU that went down freed its state while dying,
 * one whose bring-up stopped before it started still holds what prepare
 * allocated (the next prepare would allocate again over it).
 */
void intel_pmu_cpu_dead(int cpu) { intel_pmu_free_cpu_state(cpu); }

/* ---- Errata ---- */

void intel_arch_events_quirk(void)
{
	for (unsigned int bit = 0; bit < ARRAY_SIZE(intel_arch_events_map); bit++) {
		// A set bit means unavailable. If EBX is 0x4, only bus cycles loses its encoding.
		if (!(x86_pmu.events_maskl & (1UL << bit)))
			continue;
		intel_perfmon_event_map[intel_arch_events_map[bit].id] = 0;
		pr_warn("core: CPUID marked event: '%s' unavailable\n", intel_arch_events_map[bit].name);
	}
}

void intel_clovertown_quirk(void)
{
	pr_warn("core: PEBS disabled due to CPU errata\n");
	// The constraint table is dropped too, so intel_pebs_constraints answers emptyconstraint for
	// any precise event.
	x86_pmu.pebs = 0;
	x86_pmu.pebs_constraints = nullptr;
}

void intel_nehalem_quirk(void)
{
	union cpuid10_ebx ebx;
	ebx.full = (unsigned int)x86_pmu.events_maskl;
	/* Branch misses retired is not counted right: mispredicted branches at execution stand in. */
	if (ebx.split.no_branch_misses_retired) {
		intel_perfmon_event_map[PERF_COUNT_HW_BRANCH_MISSES] = 0x7f89;
		// The bit is cleared because intel_arch_events_quirk runs after this one and would
		// otherwise set the replacement encoding back to 0. The order follows from quirks running
		// newest first: the general one is added before the model's.
		ebx.split.no_branch_misses_retired = 0;
		x86_pmu.events_maskl = ebx.full;
		pr_info("core: CPU erratum AAJ80 worked around\n");
	}
}

/* The microcode revision below which PEBS corrupts data on SandyBridge; all ones: no revision is good. */
u32 snb_min_microcode(unsigned int model, unsigned int stepping)
{
	if (model == 42)
		return 0x28;
	if (model == 45 && stepping == 6)
		return 0x618;
	if (model == 45 && stepping == 7)
		return 0x70c;
	return ~0U;
}

constinit unsigned int boot_model, boot_stepping;

void intel_snb_check_microcode(void)
{
	bool broken = false;
	unsigned int cpu;

	// Holds the set of online CPUs still during the walk. One CPU with an old revision is enough
	// to count the whole machine as broken, since an event can move to any CPU.
	get_online_cpus();
	for_each_online_cpu(cpu) {
		if (cpu_data(cpu).microcode < snb_min_microcode(boot_model, boot_stepping)) {
			broken = true;
			break;
		}
	}
	put_online_cpus();
	// Nothing changed since the last check, so no message and no write. The check also runs after
	// a microcode update and can switch PEBS in either direction.
	if (broken == (bool)x86_pmu.pebs_broken)
		return;
	if (x86_pmu.pebs_broken) {
		pr_info("core: PEBS enabled due to microcode update\n");
		x86_pmu.pebs_broken = 0;
	} else {
		pr_info("core: PEBS disabled due to CPU errata, please upgrade microcode\n");
		x86_pmu.pebs_broken = 1;
	}
}

void intel_sandybridge_quirk(void)
{
	// Stored so that the check can be repeated after an update, and run once now for the revision
	// present at start-up.
	x86_pmu.check_microcode = intel_snb_check_microcode;
	intel_snb_check_microcode();
}

void intel_ht_bug(void)
{
	// EXCL_CNTRS makes prepare allocate the exclusion records, EXCL_ENABLED makes the constraint
	// code use them. Both are needed from the start, because at this point it is not known whether
	// the second threads will come up.
	x86_pmu.flags |= X86_PMUF_EXCL_CNTRS | X86_PMUF_EXCL_ENABLED;
	x86_pmu.start_scheduling = intel_start_scheduling;
	x86_pmu.commit_scheduling = intel_commit_scheduling;
	x86_pmu.stop_scheduling = intel_stop_scheduling;
}

// The list runs through the next field of these objects, so a quirk can be on it only once in a
// start-up.
constinit x86_pmu_quirk quirk_arch_events = { nullptr, intel_arch_events_quirk };
constinit x86_pmu_quirk quirk_clovertown = { nullptr, intel_clovertown_quirk };
constinit x86_pmu_quirk quirk_nehalem = { nullptr, intel_nehalem_quirk };
constinit x86_pmu_quirk quirk_sandybridge = { nullptr, intel_sandybridge_quirk };
constinit x86_pmu_quirk quirk_ht_bug = { nullptr, intel_ht_bug };

} // namespace

/* Quirks run newest first. */
extern "C" void x86_add_quirk(x86_pmu_quirk *q)
{
	// Start-up replaces x86_pmu as a whole before it adds the first quirk, which empties the list,
	// so entries of an earlier start do not carry over.
	q->next = x86_pmu.quirks;
	x86_pmu.quirks = q;
}

namespace {

/* Version 1: no global registers; the generic handler polls every counter. */
struct x86_pmu core_pmu_template()
{
	struct x86_pmu p = {};
	p.name = "core";
	p.handle_irq = x86_pmu_handle_irq;
	p.disable_all = x86_pmu_disable_all;
	p.enable_all = core_pmu_enable_all;
	p.enable = core_pmu_enable_event;
	p.disable = x86_pmu_disable_event;
	p.hw_config = core_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_ARCH_PERFMON_EVENTSEL0;
	p.perfctr = MSR_ARCH_PERFMON_PERFCTR0;
	p.event_map = intel_pmu_event_map;
	p.max_events = PERF_COUNT_HW_MAX;
	p.apic = 1;
	// A write to the counter's normal address is sign-extended from bit 31, so a start value can
	// reach back no further than this. Full-width writes lift the limit at the end of start-up.
	p.max_period = (1ULL << 31) - 1;
	p.get_event_constraints = intel_get_event_constraints;
	p.put_event_constraints = intel_put_event_constraints;
	p.event_constraints = nullptr; /* set by intel_pmu_init */
	p.events_sysfs_show = intel_event_sysfs_show;
	p.format_attrs = intel_arch_formats_attr;
	p.cpu_prepare = intel_pmu_cpu_prepare;
	p.cpu_starting = intel_pmu_cpu_starting;
	p.cpu_dying = intel_pmu_cpu_dying;
	p.cpu_dead = intel_pmu_cpu_dead;
	p.free_running_flags = 0x382cb;
	p.guest_get_msrs = core_guest_get_msrs;
	return p;
}

struct x86_pmu intel_pmu_template()
{
	// Takes over the version 1 set and replaces what the global registers change. Fields not named
	// here, such as the per-CPU callbacks and the event map, stay the same for both.
	struct x86_pmu p = core_pmu_template();
	p.name = "Intel";
	p.handle_irq = intel_pmu_handle_irq;
	p.disable_all = intel_pmu_disable_all;
	p.enable_all = intel_pmu_enable_all;
	p.enable = intel_pmu_enable_event;
	p.disable = intel_pmu_disable_event;
	p.hw_config = intel_pmu_hw_config;
	p.format_attrs = intel_arch3_formats_attr;
	p.pebs_aliases = intel_pebs_aliases_core2;
	p.add = intel_pmu_add_event;
	p.del = intel_pmu_del_event;
	p.sched_task = intel_pmu_sched_task;
	p.guest_get_msrs = intel_guest_get_msrs;
	return p;
}

} // namespace

extern "C" {

struct event_constraint *intel_get_event_constraints(struct cpu_hw_events *cpuc, int idx, struct perf_event *event)
{
	// The constraint of this position from the last pass. Callers outside a pass give a negative
	// idx and have none.
	struct event_constraint *c1 = idx >= 0 ? cpuc->event_constraint[idx] : nullptr;
	struct event_constraint *c2 = __intel_get_event_constraints(cpuc, idx, event);

	/* A modifiable copy from the last pass takes the new mask, so the exclusion step starts afresh. */
	if (c1 && (c1->flags & X86_EVF_DYNAMIC)) {
		// The copy still carries the mask cut down by what the sibling held last time. Without the
		// reset, a counter the sibling has since released would never come back.
		c1->idxmsk64 = c2->idxmsk64;
		c1->weight = c2->weight;
		c2 = c1;
	}
	// The pointer is null on models without the quirk and after fixup_ht_bug, so the exclusion
	// step then costs one test.
	if (cpuc->excl_cntrs)
		return intel_get_excl_constraints(cpuc, event, idx, c2);
	return c2;
}

void intel_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	// Both steps return only what the event is marked as holding, so this may also be called for
	// an event that could not be placed.
	intel_put_shared_regs_event_constraints(cpuc, event);
	if (cpuc->excl_cntrs)
		intel_put_excl_constraints(cpuc, event);
}

void free_excl_cntrs(int cpu)
{
	struct cpu_hw_events *cpuc = per_cpu_ptr(&cpu_hw_events, cpu);
	struct intel_excl_cntrs *c = cpuc->excl_cntrs;

	if (c) {
		// The record may be shared by two threads: the last one frees it, or its owner alone while
		// core_id is -1.
		if (c->core_id == -1 || --c->refcnt == 0)
			kfree(c);
		cpuc->excl_cntrs = nullptr;
	}
	// The list is never shared between threads, so it is freed in every case, whether or not a
	// record existed.
	kfree(cpuc->constraint_list);
	cpuc->constraint_list = nullptr;
}

namespace {

/* What Haswell and Broadwell share besides their constraint tables. */
void hsw_family_setup(bool tsx_present)
{
	x86_pmu.late_ack = true;
	intel_pmu_lbr_init_hsw(tsx_present);
	x86_pmu.pebs_aliases = intel_pebs_aliases_ivb;
	x86_pmu.pebs_prec_dist = 1;
	x86_pmu.extra_regs = intel_snbep_extra_regs;
	x86_pmu.flags |= X86_PMUF_HAS_RSP_1 | X86_PMUF_NO_HT_SHARING;
	x86_pmu.hw_config = hsw_hw_config;
	x86_pmu.get_event_constraints = hsw_get_event_constraints;
	x86_pmu.cpu_events = hsw_events_attrs;
}

} // namespace

/*
 * Start-up for Intel: the architectural description first, then the
 * tables of the processor's model (family 6; models not listed are driven
 * by their architectural description alone).
 */
int intel_pmu_init(void)
{
	u32 r[4];
	union cpuid10_eax eax;
	union cpuid10_edx edx;

	x86_pmu_hw->cpuid(0, 0, r);
	u32 max_leaf = r[0];
	x86_pmu_hw->cpuid(1, 0, r);
	u32 sig = r[0], ecx1 = r[2];
	unsigned int family = (sig >> 8) & 0xf;
	if (family == 0xf)
		family += (sig >> 20) & 0xff;
	// Families from 6 on extend the model by four bits. Signature 0x506e3 gives family 6, model
	// 0x5e, that is 94, and stepping 3, which leads to the Skylake case below.
	unsigned int model = (sig >> 4) & 0xf;
	if (family >= 6)
		model |= ((sig >> 16) & 0xf) << 4;
	unsigned int stepping = sig & 0xf;
	bool hypervisor = ecx1 & (1U << 31);
	bool pdcm = ecx1 & (1U << 15);

	eax.full = 0;
	edx.full = 0;
	union cpuid10_ebx ebx;
	ebx.full = 0;
	// Leaf 10 is read only if the processor has it. Otherwise the version stays 0 and the branch
	// for older models is taken.
	if (max_leaf >= 10) {
		x86_pmu_hw->cpuid(10, 0, r);
		eax.full = r[0];
		ebx.full = r[1];
		edx.full = r[3];
	}
	/* Without architectural monitoring the older models have drivers of their own. */
	if (eax.split.version_id < 1) {
		switch (family) {
		case 6:
			return p6_pmu_init();
		case 11:
			return knc_pmu_init();
		case 15:
			return p4_pmu_init();
		}
		return -ENODEV;
	}
	if (!eax.split.num_counters)
		return -ENODEV;
	// All seven architectural events must be described, because intel_arch_events_quirk looks at
	// the availability bits 0 to 6.
	if (eax.split.mask_length < 7)
		return -ENODEV;

	tsx_present = false;
	if (max_leaf >= 7) {
		x86_pmu_hw->cpuid(7, 0, r);
		// Either of the two bits is enough. The result is kept in a variable since hsw_hw_config
		// asks again for each event.
		tsx_present = r[1] & ((1U << 4) | (1U << 11));
	}
	boot_model = model;
	boot_stepping = stepping;

	// Assigns the whole structure, which also clears the flags, tables and quirks of an earlier
	// start. Everything that sets a field of x86_pmu must therefore come after this line.
	x86_pmu = eax.split.version_id < 2 ? core_pmu_template() : intel_pmu_template();
	x86_pmu.version = eax.split.version_id;
	x86_pmu.num_counters = eax.split.num_counters;
	x86_pmu.cntval_bits = eax.split.bit_width;
	// For a 48-bit counter this is 0xffffffffffff; differences of counter values are meaningful
	// only within these bits.
	x86_pmu.cntval_mask = (1ULL << eax.split.bit_width) - 1;
	x86_pmu.events_maskl = ebx.full;
	x86_pmu.events_mask_len = eax.split.mask_length;
	x86_pmu.max_pebs_events = min(8, (int)eax.split.num_counters);
	x86_pmu.max_period = (1ULL << 31) - 1;
	// On real hardware at least three fixed counters are assumed even if fewer are reported, but
	// under a hypervisor the reported number is believed, as counters beyond it may not exist. A
	// report of 0 gives 3 without a hypervisor and 0 with one.
	if (x86_pmu.version > 1)
		x86_pmu.num_counters_fixed = max((int)edx.split.num_counters_fixed, hypervisor ? 0 : 3);
	if (pdcm) {
		u64 cap = 0;
		// A failed read leaves the capabilities at 0, so no optional feature is assumed.
		if (!x86_pmu_hw->read_msr(MSR_IA32_PERF_CAPABILITIES, &cap))
			x86_pmu.intel_cap.capabilities = cap;
	}
	// Comes before the model switch, so a model or its quirks can still override what is found
	// here.
	intel_ds_init(model);
	x86_add_quirk(&quirk_arch_events);

	// The map and the cache tables are global and outlive x86_pmu, so they are brought back to a
	// known state before the model writes into them.
	memcpy(intel_perfmon_event_map, intel_perfmon_event_map_template, sizeof(intel_perfmon_event_map));
	memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
	memset(hw_cache_extra_regs, 0, sizeof(hw_cache_extra_regs));
	kfree(skl_formats);
	skl_formats = nullptr;
	event_attr_td_recovery_bubbles.event_str_ht = "event=0xd,umask=0x3,cmask=1,any=1";
	event_attr_td_recovery_bubbles.event_str_noht = "event=0xd,umask=0x3,cmask=1";

	// Model numbers have this meaning only in family 6; any other family is mapped to 0 and lands
	// in the default case.
	switch (family == 6 ? model : 0) {
	case 14:
		pr_cont("Core events, ");
		use_constraints(intel_core_event_constraints);
		break;
	case 15:
		// Model 15 is a Core2 with one quirk more and otherwise shares everything below.
		x86_add_quirk(&quirk_clovertown);
		[[fallthrough]];
	case 22:
	case 23:
	case 29:
		use_constraints(intel_core2_event_constraints);
		use_pebs_constraints(intel_core2_pebs_event_constraints);
		intel_pmu_lbr_init_core();
		pr_cont("Core2 events, ");
		break;
	case 26:
	case 30:
	case 46:
		use_constraints(intel_nehalem_event_constraints);
		use_pebs_constraints(intel_nehalem_pebs_event_constraints);
		// The stalled-cycle events set further down have no architectural encoding, which is why
		// the template has 0 for them.
		intel_pmu_pebs_data_source_nhm();
		intel_pmu_lbr_init_nhm();
		x86_pmu.enable_all = intel_pmu_nhm_enable_all;
		x86_pmu.extra_regs = intel_nehalem_extra_regs;
		x86_pmu.cpu_events = nhm_events_attrs;
		intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x0180010e;
		intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = 0x01803fb1;
		x86_add_quirk(&quirk_nehalem);
		pr_cont("Nehalem events, ");
		break;
	case 28:
	case 38:
	case 39:
	case 53:
	case 54:
		use_constraints(intel_gen_event_constraints);
		use_pebs_constraints(intel_atom_pebs_event_constraints);
		intel_pmu_lbr_init_atom(model, stepping);
		pr_cont("Atom events, ");
		break;
	case 55:
	case 76:
	case 77:
		use_constraints(intel_slm_event_constraints);
		use_pebs_constraints(intel_slm_pebs_event_constraints);
		intel_pmu_lbr_init_slm();
		x86_pmu.extra_regs = intel_slm_extra_regs;
		x86_pmu.flags |= X86_PMUF_HAS_RSP_1;
		x86_pmu.cpu_events = slm_events_attrs;
		pr_cont("Silvermont events, ");
		break;
	case 92:
	case 95:
		use_constraints(intel_slm_event_constraints);
		intel_pmu_lbr_init_skl();
		use_pebs_constraints(intel_glm_pebs_event_constraints);
		// The intel template installed the Core2 alias; here precise cycles are not rewritten.
		x86_pmu.pebs_aliases = nullptr;
		x86_pmu.pebs_prec_dist = 1;
		x86_pmu.lbr_pt_coexist = true;
		x86_pmu.flags |= X86_PMUF_HAS_RSP_1;
		x86_pmu.extra_regs = intel_glm_extra_regs;
		pr_cont("Goldmont events, ");
		break;
	case 37:
	case 44:
	case 47:
		use_constraints(intel_westmere_event_constraints);
		use_pebs_constraints(intel_westmere_pebs_event_constraints);
		intel_pmu_pebs_data_source_nhm();
		intel_pmu_lbr_init_nhm();
		x86_pmu.enable_all = intel_pmu_nhm_enable_all;
		x86_pmu.extra_regs = intel_westmere_extra_regs;
		x86_pmu.flags |= X86_PMUF_HAS_RSP_1;
		x86_pmu.cpu_events = nhm_events_attrs;
		intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x0180010e;
		intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = 0x01803fb1;
		pr_cont("Westmere events, ");
		break;
	case 42:
	case 45:
		x86_add_quirk(&quirk_sandybridge);
		// Sandy Bridge, Ivy Bridge and Haswell get the sibling exclusion and Broadwell does not,
		// which matches the exclusive flags in their tables.
		x86_add_quirk(&quirk_ht_bug);
		use_constraints(intel_snb_event_constraints);
		use_pebs_constraints(intel_snb_pebs_event_constraints);
		intel_pmu_lbr_init_snb();
		x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
		// The server model accepts more bits in the off-core response registers than the client
		// one, hence a table of its own.
		x86_pmu.extra_regs = model == 45 ? intel_snbep_extra_regs : intel_snb_extra_regs;
		x86_pmu.flags |= X86_PMUF_HAS_RSP_1 | X86_PMUF_NO_HT_SHARING;
		x86_pmu.cpu_events = snb_events_attrs;
		intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x0180010e;
		intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = 0x018001b1;
		pr_cont("SandyBridge events, ");
		break;
	case 58:
	case 62:
		x86_add_quirk(&quirk_ht_bug);
		use_constraints(intel_ivb_event_constraints);
		use_pebs_constraints(intel_ivb_pebs_event_constraints);
		intel_pmu_lbr_init_snb();
		x86_pmu.pebs_aliases = intel_pebs_aliases_ivb;
		x86_pmu.pebs_prec_dist = 1;
		x86_pmu.extra_regs = model == 62 ? intel_snbep_extra_regs : intel_snb_extra_regs;
		x86_pmu.flags |= X86_PMUF_HAS_RSP_1 | X86_PMUF_NO_HT_SHARING;
		x86_pmu.cpu_events = snb_events_attrs;
		intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x0180010e;
		pr_cont("IvyBridge events, ");
		break;
	case 60:
	case 63:
	case 69:
	case 70:
		x86_add_quirk(&quirk_ht_bug);
		use_constraints(intel_hsw_event_constraints);
		use_pebs_constraints(intel_hsw_pebs_event_constraints);
		hsw_family_setup(tsx_present);
		x86_pmu.lbr_double_abort = true;
		pr_cont("Haswell events, ");
		break;
	case 61:
	case 71:
	case 79:
	case 86:
		use_constraints(intel_bdw_event_constraints);
		use_pebs_constraints(intel_bdw_pebs_event_constraints);
		hsw_family_setup(tsx_present);
		x86_pmu.limit_period = bdw_limit_period;
		pr_cont("Broadwell events, ");
		break;
	case 87:
	case 133:
		use_constraints(intel_slm_event_constraints);
		use_pebs_constraints(intel_slm_pebs_event_constraints);
		intel_pmu_lbr_init_knl();
		x86_pmu.extra_regs = intel_knl_extra_regs;
		x86_pmu.flags |= X86_PMUF_HAS_RSP_1 | X86_PMUF_NO_HT_SHARING;
		pr_cont("Knights Landing/Mill events, ");
		break;
	case 78:
	case 85:
	case 94:
	case 142:
	case 158:
		// The 0x1b7 entries depend on the extra registers assigned below, so the three tables
		// belong together.
		memcpy(hw_cache_event_ids, skl_hw_cache_event_ids, sizeof(hw_cache_event_ids));
		memcpy(hw_cache_extra_regs, skl_hw_cache_extra_regs, sizeof(hw_cache_extra_regs));
		x86_pmu.late_ack = true;
		use_constraints(intel_skl_event_constraints);
		use_pebs_constraints(intel_skl_pebs_event_constraints);
		intel_pmu_lbr_init_skl();
		x86_pmu.pebs_aliases = intel_pebs_aliases_skl;
		x86_pmu.pebs_prec_dist = 1;
		x86_pmu.extra_regs = intel_skl_extra_regs;
		x86_pmu.flags |= X86_PMUF_HAS_RSP_1 | X86_PMUF_NO_HT_SHARING;
		x86_pmu.hw_config = hsw_hw_config;
		x86_pmu.get_event_constraints = hsw_get_event_constraints;
		event_attr_td_recovery_bubbles.event_str_ht = "event=0xd,umask=0x1,cmask=1,any=1";
		event_attr_td_recovery_bubbles.event_str_noht = "event=0xd,umask=0x1,cmask=1";
		// Joins the common attributes and "frontend" in a newly allocated list. If that fails the
		// common list from the template stays in use, and only the name "frontend" is missing.
		skl_formats = merge_attr(intel_arch3_formats_attr, skl_format_attr);
		WARN_ON(!skl_formats);
		if (skl_formats)
			x86_pmu.format_attrs = skl_formats;
		x86_pmu.cpu_events = hsw_events_attrs;
		pr_cont("Skylake events, ");
		break;
	default:
		// The fixed-counter entries make no sense with version 1, which has no fixed counters, so
		// it gets the empty table.
		if (x86_pmu.version == 1) {
			use_constraints(intel_v1_event_constraints);
			pr_cont("generic architected perfmon v1, ");
		} else {
			use_constraints(intel_gen_event_constraints);
			pr_cont("generic architected perfmon, ");
		}
		break;
	}

	// Clipped before the masks below are built from these numbers, so no bit can refer to a
	// counter beyond the arrays.
	if (x86_pmu.num_counters > X86_PMC_MAX_GENERIC) {
		WARN(1, "hw perf events %d > max(%d), clipping!", x86_pmu.num_counters, X86_PMC_MAX_GENERIC);
		x86_pmu.num_counters = X86_PMC_MAX_GENERIC;
	}
	// The bits of all counters the unit has. With 4 general and 3 fixed counters this is 0xf, plus
	// 0x7 shifted up by X86_IDX_FIXED.
	x86_pmu.intel_ctrl = (1ULL << x86_pmu.num_counters) - 1;
	if (x86_pmu.num_counters_fixed > X86_PMC_MAX_FIXED) {
		WARN(1, "hw perf events fixed %d > max(%d), clipping!", x86_pmu.num_counters_fixed, X86_PMC_MAX_FIXED);
		x86_pmu.num_counters_fixed = X86_PMC_MAX_FIXED;
	}
	x86_pmu.intel_ctrl |= ((1ULL << x86_pmu.num_counters_fixed) - 1) << X86_IDX_FIXED;

	/* A fixed counter's event may also use any general counter, except reference cycles. */
	struct event_constraint *c;
	// One bit past the last fixed counter; less one it is the mask of all indexes up to that
	// counter.
	u64 fixed_end = 1ULL << (X86_IDX_FIXED + x86_pmu.num_counters_fixed);
	for_each_event_constraint(c, x86_pmu.event_constraints) {
		// With 4 general counters the entry for instructions grows from its one fixed bit to that
		// bit plus 0xf, weight 5. The copy in model_constraints is changed, never the model's own
		// table.
		if (c->cmask == FIXED_EVENT_FLAGS && c->idxmsk64 != (1ULL << (X86_IDX_FIXED + 2)))
			c->idxmsk64 |= (1ULL << x86_pmu.num_counters) - 1;
		// Removes fixed counters this unit does not have. The weight is counted again afterwards
		// because both steps can change the mask.
		c->idxmsk64 &= fixed_end - 1;
		c->weight = __builtin_popcountll(c->idxmsk64);
	}

	/* A hypervisor may hide the branch records: without all of them there is no stack. */
	if (x86_pmu.lbr_nr) {
		// The position register is tried first and the loop ends at the first failure, so later
		// registers are not touched once one is known to be missing.
		bool ok = check_msr(x86_pmu.lbr_tos, 0x3UL);
		for (int i = 0; ok && i < x86_pmu.lbr_nr; i++)
			ok = intel_pmu_lbr_check_from(x86_pmu.lbr_from + (unsigned long)i, 0xffffUL) &&
			     check_msr(x86_pmu.lbr_to + (unsigned long)i, 0xffffUL);
		if (!ok)
			x86_pmu.lbr_nr = 0;
		else
			pr_cont("%d-deep LBR, ", x86_pmu.lbr_nr);
	}

	/* Registers that fault (under a hypervisor) take their events away, not the unit. */
	for (struct extra_reg *er = x86_pmu.extra_regs; er && er->msr; er++) {
		// The result is only recorded here; it is consulted when an event asks for the register.
		// Without the filter register the map goes too, so prepare and start-up of a CPU set up no
		// filter.
		er->extra_msr_access = check_msr(er->msr, 0x11UL);
		if (er->idx == EXTRA_REG_LBR && !er->extra_msr_access)
			x86_pmu.lbr_sel_map = nullptr;
	}
	if (x86_pmu.intel_cap.full_width_write) {
		// Half of the counter's range: 48 bits give 2^47 - 1. Since perfctr moves to the other
		// address as well, counter writes must go through x86_pmu's address functions to benefit.
		x86_pmu.max_period = x86_pmu.cntval_mask >> 1;
		x86_pmu.perfctr = MSR_IA32_PMC0_FULL;
		pr_cont("full-width counters, ");
	}
	return 0;
}

} // extern "C"

/*
 * The sibling-thread exclusion is needed only while both threads of a
 * core run: with one thread per core it costs half the counters for
 * nothing, so it is switched off once every processor is up.
 */
static int __init fixup_ht_bug(void)
{
	unsigned int cpu;

	// Models without the quirk have nothing to undo.
	if (!(x86_pmu.flags & X86_PMUF_EXCL_ENABLED))
		return 0;
	if (topology_max_smt_threads() > 1) {
		pr_info("core: PMU erratum BJ122, BV98, HSD29 worked around, HT is on\n");
		return 0;
	}
	// The detector's own events are scheduled through these callbacks. It is stopped while they
	// are removed, so that no pass takes the lock at its start and then finds no callback to
	// release it.
	if (lockup_detector_suspend() != 0) {
		pr_debug("core: failed to disable PMU erratum BJ122, BV98, HSD29 workaround\n");
		return 0;
	}
	// Clearing EXCL_CNTRS also keeps CPUs that come up later from allocating the records.
	x86_pmu.flags &= ~(X86_PMUF_EXCL_CNTRS | X86_PMUF_EXCL_ENABLED);
	x86_pmu.start_scheduling = nullptr;
	x86_pmu.commit_scheduling = nullptr;
	x86_pmu.stop_scheduling = nullptr;
	lockup_detector_resume();
	// CPUs must not come or go during the walk. Once a CPU's excl_cntrs is null, its constraint
	// look-ups skip the exclusion step by themselves.
	get_online_cpus();
	for_each_online_cpu(cpu)
		free_excl_cntrs((int)cpu);
	put_online_cpus();
	pr_info("core: PMU erratum BJ122, BV98, HSD29 workaround disabled, HT off\n");
	return 0;
}
// Init calls of this level run after the other processors have been brought up, so the thread
// count is known by then.
subsys_initcall(fixup_ht_bug);
