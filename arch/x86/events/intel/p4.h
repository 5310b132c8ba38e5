/*
 * NetBurst's event configuration: the layout of the CCCR and ESCR images
 * an event's config carries, the event binding table and the PEBS metrics.
 */
#pragma once
#include <varno/types.h>

/* Packs a NetBurst event into one 64-bit config and declares the tables and functions that work on
   it. The low half is a CCCR image whose bits 0-11 hold software flags, and the high half is an
   ESCR image whose event field holds an index from enum P4_EVENTS instead of the hardware code.
   That index selects a p4_event_bind, which supplies the hardware code, the ESCR select, the ESCR
   for each thread and the counters that ESCR feeds. Two further lookups start from the same
   config: the metric number in the low six bits leads to the PEBS register values, and the alias
   masks lead to an equivalent event on other counters. */
struct cpu_hw_events;
struct hw_perf_event;
struct perf_event;
struct pt_regs;

#define P4_CNTRS_MAX		18
#define P4_CNTR_LIMIT		3	/* counters one ESCR can feed, per thread */
#define P4_CNTR_BITS		40
/* Bit 39, the top bit of a counter. A counter started at minus its period, cut to 40 bits, keeps
   this bit set until it wraps past zero, so a clear bit tells that it has overflowed. This holds
   only for periods up to 2^39. */
#define P4_CNTR_SIGN_BIT	(1ULL << (P4_CNTR_BITS - 1))
#define P4_GENERAL_EVENTS	10

#define MSR_P4_BPU_PERFCTR0	0x300
/* Counters and their CCCRs run in parallel, 0x60 apart: counter 17, the last, is at 0x311 and its
   CCCR at 0x371. */
#define MSR_P4_BPU_CCCR0	0x360
#define MSR_IA32_PEBS_ENABLE	0x3f1
#define MSR_P4_PEBS_MATRIX_VERT	0x3f2
#define MSR_MISC_ENABLE_EMON	(1ULL << 7)	/* performance monitoring available */

#define P4_ESCR_MSR_BASE	0x3a0
/* With the base above, 66 entries span MSRs 0x3a0 to 0x3e1, so an ESCR's offset from the base is 0
   to 65. */
#define P4_ESCR_MSR_TABLE_SIZE	66

/* ESCR bits. */
#define P4_ESCR_T1_USR		0x00000001U
#define P4_ESCR_T1_OS		0x00000002U
/* The thread 0 pair is the thread 1 pair shifted left by two. All four privilege bits lie outside
   P4_CONFIG_MASK, so a raw config filtered by it cannot choose the privilege level or the thread. */
#define P4_ESCR_T0_USR		0x00000004U
#define P4_ESCR_T0_OS		0x00000008U
#define P4_ESCR_TAG_ENABLE	0x00000010U
#define P4_ESCR_TAG_MASK	0x000001e0U
#define P4_ESCR_EMASK_MASK	0x01fffe00U
#define P4_ESCR_EVENT_MASK	0x7e000000U
/* The field is six bits wide and larger values are cut silently. In a config v is a P4_EVENTS
   index; in the register it has to be the hardware code from the binding's opcode. */
#define P4_ESCR_EVENT(v)	(((u32)(v) & 0x3fU) << 25)
#define P4_ESCR_EMASK(v)	(((u32)(v) & 0xffffU) << 9)
/* Bit numbers run from 0 to 15. Bit 15 gives 0x01000000, the top of the mask field; bit 16 is
   masked away and gives 0. */
#define P4_ESCR_EMASK_BIT(b)	P4_ESCR_EMASK(1U << (b))

/* CCCR bits; bits 0-11 are reserved in the hardware and carry the model's own flags. */
#define P4_CCCR_PEBS_METRIC_MASK 0x0000003fU
/* A software flag like the metric number and P4_CCCR_ALIASABLE, not a hardware enable. */
#define P4_CCCR_PEBS_ENABLE	0x00000080U
#define P4_CCCR_ALIASABLE	0x00000200U
/* Covers the metric number and both software flags. They have meaning only in the config, so this
   mask has to take them out of a CCCR image before it is written to the register. */
#define P4_CCCR_RESERVED	0x00000fffU
#define P4_CCCR_ENABLE		0x00001000U
/* The select belongs to the binding, not to the user: it lies outside P4_CONFIG_MASK, as do the
   enable, cascade and overflow bits, and comes from P4_OPCODE_ESEL. */
#define P4_CCCR_ESCR_SELECT_MASK 0x0000e000U
#define P4_CCCR_ESCR_SELECT(v)	(((u32)(v) & 0x7U) << 13)
#define P4_CCCR_THREAD_ANY	0x00030000U
/* Threshold, complement and edge take effect only while this is set. With complement, a cycle
   passes when its event count is at or below the threshold, so a threshold of 15 lets every cycle
   through and turns an event into a clock. */
#define P4_CCCR_COMPARE		0x00040000U
#define P4_CCCR_COMPLEMENT	0x00080000U
#define P4_CCCR_THRESHOLD_MASK	0x00f00000U
#define P4_CCCR_THRESHOLD(v)	(((u32)(v) & 0xfU) << 20)
#define P4_CCCR_EDGE		0x01000000U
#define P4_CCCR_FORCE_OVF	0x02000000U
/* Each logical processor has its own interrupt bit, so an event has to set the one for the thread
   it runs on. */
#define P4_CCCR_OVF_PMI_T0	0x04000000U
#define P4_CCCR_OVF_PMI_T1	0x08000000U
#define P4_CCCR_CASCADE		0x40000000U
#define P4_CCCR_OVF		0x80000000U

/* The config: CCCR in bits 0-31, ESCR in 32-62, and the thread bit. */
#define P4_CONFIG_HT_SHIFT	63
/* The ESCR fields end at bit 30, which leaves bit 63 of the config free for the thread. */
#define P4_CONFIG_HT		(1ULL << P4_CONFIG_HT_SHIFT)

/* The cast comes before the shift because shifting a 32-bit value by 32 is undefined. */
static constexpr u64 p4_config_pack_escr(u32 escr) { return (u64)escr << 32; }
static constexpr u64 p4_config_pack_cccr(u32 cccr) { return (u64)cccr; }
/* If P4_CONFIG_HT is set it appears here as bit 31, which is no ESCR field, so mask it off before
   using the result as a register value. */
static constexpr u32 p4_config_unpack_escr(u64 config) { return (u32)(config >> 32); }
static constexpr u32 p4_config_unpack_cccr(u64 config) { return (u32)config; }
/* The event's index in p4_event_bind_map. */
static constexpr unsigned int p4_config_unpack_event(u64 config)
{
	/* The mask also drops the thread bit. For GLOBAL_POWER_EVENTS with RUNNING the ESCR half is
	   0x30000200: masking leaves 0x30000000, and the shift by 25 gives index 24. The field can
	   hold up to 63 but the table ends at 45, so compare the result with P4_EVENT_MAX before
	   indexing. */
	return (p4_config_unpack_escr(config) & P4_ESCR_EVENT_MASK) >> 25;
}
/* The double negation is needed because bit 63 would be lost if the masked value were narrowed
   straight to int. */
static constexpr int p4_ht_config_thread(u64 config) { return !!(config & P4_CONFIG_HT); }

/* What a raw event may carry: ESCR event, event mask, tag; CCCR edge, threshold, complement, compare,
 * thread mode and the model's low 12 bits. */
#define P4_CONFIG_MASK		0x7FFFFFF001FF0FFFULL

/* What an alias keeps of the event it replaces, and what is compared to find the alias. */
#define P4_CONFIG_EVENT_ALIAS_IMMUTABLE_BITS                                                          \
	(P4_CONFIG_HT |                                                                               \
	 p4_config_pack_escr(P4_ESCR_T0_OS | P4_ESCR_T0_USR | P4_ESCR_T1_OS | P4_ESCR_T1_USR) |       \
	 p4_config_pack_cccr(P4_CCCR_OVF | P4_CCCR_CASCADE | P4_CCCR_FORCE_OVF | P4_CCCR_THREAD_ANY | \
			     P4_CCCR_OVF_PMI_T0 | P4_CCCR_OVF_PMI_T1 | P4_CCCR_ALIASABLE))
/* Shares no bit with the immutable set above, so an alias can take its counting setup from one
   config and its privilege, thread and interrupt bits from another. Edge, tag and the PEBS metric
   are in neither mask, so configs that differ only there compare equal. */
#define P4_CONFIG_EVENT_ALIAS_MASK                                                                    \
	(p4_config_pack_escr(P4_ESCR_EVENT_MASK | P4_ESCR_EMASK_MASK) |                               \
	 p4_config_pack_cccr(P4_CCCR_ESCR_SELECT_MASK | P4_CCCR_THRESHOLD_MASK | P4_CCCR_COMPLEMENT | \
			     P4_CCCR_COMPARE))

/* The opcode of a binding: hardware event code << 8 | ESCR select. */
#define P4_OPCODE_EVNT(op)	(((op) >> 8) & 0xff)
/* An opcode of 0x1306 splits into event code 0x13 and select 6, which P4_CCCR_ESCR_SELECT turns
   into 0xc000. That field keeps three bits, so a select above 7 would be cut. */
#define P4_OPCODE_ESEL(op)	((op) & 0xff)

/* The values are indexes into p4_event_bind_map and are stored in configs, so the order here and
   the order of the table must change together. */
enum P4_EVENTS {
	P4_EVENT_TC_DELIVER_MODE,
	P4_EVENT_BPU_FETCH_REQUEST,
	P4_EVENT_ITLB_REFERENCE,
	P4_EVENT_MEMORY_CANCEL,
	P4_EVENT_MEMORY_COMPLETE,
	P4_EVENT_LOAD_PORT_REPLAY,
	P4_EVENT_STORE_PORT_REPLAY,
	P4_EVENT_MOB_LOAD_REPLAY,
	P4_EVENT_PAGE_WALK_TYPE,
	P4_EVENT_BSQ_CACHE_REFERENCE,
	P4_EVENT_IOQ_ALLOCATION,
	P4_EVENT_IOQ_ACTIVE_ENTRIES,
	P4_EVENT_FSB_DATA_ACTIVITY,
	P4_EVENT_BSQ_ALLOCATION,
	P4_EVENT_BSQ_ACTIVE_ENTRIES,
	P4_EVENT_SSE_INPUT_ASSIST,
	P4_EVENT_PACKED_SP_UOP,
	P4_EVENT_PACKED_DP_UOP,
	P4_EVENT_SCALAR_SP_UOP,
	P4_EVENT_SCALAR_DP_UOP,
	P4_EVENT_64BIT_MMX_UOP,
	P4_EVENT_128BIT_MMX_UOP,
	P4_EVENT_X87_FP_UOP,
	P4_EVENT_TC_MISC,
	P4_EVENT_GLOBAL_POWER_EVENTS,
	P4_EVENT_TC_MS_XFER,
	P4_EVENT_UOP_QUEUE_WRITES,
	P4_EVENT_RETIRED_MISPRED_BRANCH_TYPE,
	P4_EVENT_RETIRED_BRANCH_TYPE,
	P4_EVENT_RESOURCE_STALL,
	P4_EVENT_WC_BUFFER,
	P4_EVENT_B2B_CYCLES,
	P4_EVENT_BNR,
	P4_EVENT_SNOOP,
	P4_EVENT_RESPONSE,
	P4_EVENT_FRONT_END_EVENT,
	P4_EVENT_EXECUTION_EVENT,
	P4_EVENT_REPLAY_EVENT,
	P4_EVENT_INSTR_RETIRED,
	P4_EVENT_UOPS_RETIRED,
	P4_EVENT_UOP_TYPE,
	P4_EVENT_BRANCH_RETIRED,
	P4_EVENT_MISPRED_BRANCH_RETIRED,
	P4_EVENT_X87_ASSIST,
	P4_EVENT_MACHINE_CLEAR,
	P4_EVENT_INSTR_COMPLETED,
	/* Now 46. The config's event field has six bits, so this must not grow beyond 64. */
	P4_EVENT_MAX
};

/*
 * The event-mask bits of each event: X(event, bit name, bit number within
 * the mask). Every bit an event's binding allows has its name here, and
 * only those.
 */
#define P4_ESCR_EMASK_LIST(X)                                                    \
	X(TC_DELIVER_MODE, DD, 0) X(TC_DELIVER_MODE, DB, 1)                      \
	X(TC_DELIVER_MODE, DI, 2) X(TC_DELIVER_MODE, BD, 3)                      \
	X(TC_DELIVER_MODE, BB, 4) X(TC_DELIVER_MODE, BI, 5)                      \
	X(TC_DELIVER_MODE, ID, 6)                                                \
	X(BPU_FETCH_REQUEST, TCMISS, 0)                                          \
	X(ITLB_REFERENCE, HIT, 0) X(ITLB_REFERENCE, MISS, 1)                     \
	X(ITLB_REFERENCE, HIT_UK, 2)                                             \
	X(MEMORY_CANCEL, ST_RB_FULL, 2) X(MEMORY_CANCEL, 64K_CONF, 3)            \
	X(MEMORY_COMPLETE, LSC, 0) X(MEMORY_COMPLETE, SSC, 1)                    \
	X(LOAD_PORT_REPLAY, SPLIT_LD, 1)                                         \
	X(STORE_PORT_REPLAY, SPLIT_ST, 1)                                        \
	X(MOB_LOAD_REPLAY, NO_STA, 1) X(MOB_LOAD_REPLAY, NO_STD, 3)              \
	X(MOB_LOAD_REPLAY, PARTIAL_DATA, 4) X(MOB_LOAD_REPLAY, UNALGN_ADDR, 5)   \
	X(PAGE_WALK_TYPE, DTMISS, 0) X(PAGE_WALK_TYPE, ITMISS, 1)                \
	X(BSQ_CACHE_REFERENCE, RD_2ndL_HITS, 0)                                  \
	X(BSQ_CACHE_REFERENCE, RD_2ndL_HITE, 1)                                  \
	X(BSQ_CACHE_REFERENCE, RD_2ndL_HITM, 2)                                  \
	X(BSQ_CACHE_REFERENCE, RD_3rdL_HITS, 3)                                  \
	X(BSQ_CACHE_REFERENCE, RD_3rdL_HITE, 4)                                  \
	X(BSQ_CACHE_REFERENCE, RD_3rdL_HITM, 5)                                  \
	X(BSQ_CACHE_REFERENCE, RD_2ndL_MISS, 8)                                  \
	X(BSQ_CACHE_REFERENCE, RD_3rdL_MISS, 9)                                  \
	X(BSQ_CACHE_REFERENCE, WR_2ndL_MISS, 10)                                 \
	P4_IOQ_EMASKS(X, IOQ_ALLOCATION) P4_IOQ_EMASKS(X, IOQ_ACTIVE_ENTRIES)    \
	X(FSB_DATA_ACTIVITY, DRDY_DRV, 0) X(FSB_DATA_ACTIVITY, DRDY_OWN, 1)      \
	X(FSB_DATA_ACTIVITY, DRDY_OTHER, 2) X(FSB_DATA_ACTIVITY, DBSY_DRV, 3)    \
	X(FSB_DATA_ACTIVITY, DBSY_OWN, 4) X(FSB_DATA_ACTIVITY, DBSY_OTHER, 5)    \
	P4_BSQ_EMASKS(X, BSQ_ALLOCATION) P4_BSQ_EMASKS(X, BSQ_ACTIVE_ENTRIES)    \
	X(SSE_INPUT_ASSIST, ALL, 15) X(PACKED_SP_UOP, ALL, 15)                   \
	X(PACKED_DP_UOP, ALL, 15) X(SCALAR_SP_UOP, ALL, 15)                      \
	X(SCALAR_DP_UOP, ALL, 15) X(64BIT_MMX_UOP, ALL, 15)                      \
	X(128BIT_MMX_UOP, ALL, 15) X(X87_FP_UOP, ALL, 15)                        \
	X(TC_MISC, FLUSH, 4)                                                     \
	X(GLOBAL_POWER_EVENTS, RUNNING, 0)                                       \
	X(TC_MS_XFER, CISC, 0)                                                   \
	X(UOP_QUEUE_WRITES, FROM_TC_BUILD, 0)                                    \
	X(UOP_QUEUE_WRITES, FROM_TC_DELIVER, 1)                                  \
	X(UOP_QUEUE_WRITES, FROM_ROM, 2)                                         \
	P4_BRANCH_TYPE_EMASKS(X, RETIRED_MISPRED_BRANCH_TYPE)                    \
	P4_BRANCH_TYPE_EMASKS(X, RETIRED_BRANCH_TYPE)                            \
	X(RESOURCE_STALL, SBFULL, 5)                                             \
	X(WC_BUFFER, WCB_EVICTS, 0) X(WC_BUFFER, WCB_FULL_EVICTS, 1)             \
	X(FRONT_END_EVENT, NBOGUS, 0) X(FRONT_END_EVENT, BOGUS, 1)               \
	X(EXECUTION_EVENT, NBOGUS0, 0) X(EXECUTION_EVENT, NBOGUS1, 1)            \
	X(EXECUTION_EVENT, NBOGUS2, 2) X(EXECUTION_EVENT, NBOGUS3, 3)            \
	X(EXECUTION_EVENT, BOGUS0, 4) X(EXECUTION_EVENT, BOGUS1, 5)              \
	X(EXECUTION_EVENT, BOGUS2, 6) X(EXECUTION_EVENT, BOGUS3, 7)              \
	X(REPLAY_EVENT, NBOGUS, 0) X(REPLAY_EVENT, BOGUS, 1)                     \
	X(INSTR_RETIRED, NBOGUSNTAG, 0) X(INSTR_RETIRED, NBOGUSTAG, 1)           \
	X(INSTR_RETIRED, BOGUSNTAG, 2) X(INSTR_RETIRED, BOGUSTAG, 3)             \
	X(UOPS_RETIRED, NBOGUS, 0) X(UOPS_RETIRED, BOGUS, 1)                     \
	X(UOP_TYPE, TAGLOADS, 1) X(UOP_TYPE, TAGSTORES, 2)                       \
	X(BRANCH_RETIRED, MMNP, 0) X(BRANCH_RETIRED, MMNM, 1)                    \
	X(BRANCH_RETIRED, MMTP, 2) X(BRANCH_RETIRED, MMTM, 3)                    \
	X(MISPRED_BRANCH_RETIRED, NBOGUS, 0)                                     \
	X(X87_ASSIST, FPSU, 0) X(X87_ASSIST, FPSO, 1) X(X87_ASSIST, POAO, 2)     \
	X(X87_ASSIST, POAU, 3) X(X87_ASSIST, PREA, 4)                            \
	X(MACHINE_CLEAR, CLEAR, 0) X(MACHINE_CLEAR, MOCLEAR, 1)                  \
	X(MACHINE_CLEAR, SMCLEAR, 2)                                             \
	X(INSTR_COMPLETED, NBOGUS, 0) X(INSTR_COMPLETED, BOGUS, 1)

/* Events with the same mask layout. */
#define P4_IOQ_EMASKS(X, ev)                                                     \
	X(ev, DEFAULT, 0) X(ev, ALL_READ, 5) X(ev, ALL_WRITE, 6) X(ev, MEM_UC, 7) \
	X(ev, MEM_WC, 8) X(ev, MEM_WT, 9) X(ev, MEM_WP, 10) X(ev, MEM_WB, 11)      \
	X(ev, OWN, 13) X(ev, OTHER, 14) X(ev, PREFETCH, 15)
/* X is passed down as an argument, so one layout yields separately named bits for both BSQ events,
   and a change here alters both. */
#define P4_BSQ_EMASKS(X, ev)                                                     \
	X(ev, REQ_TYPE0, 0) X(ev, REQ_TYPE1, 1) X(ev, REQ_LEN0, 2)                \
	X(ev, REQ_LEN1, 3) X(ev, REQ_IO_TYPE, 5) X(ev, REQ_LOCK_TYPE, 6)          \
	X(ev, REQ_CACHE_TYPE, 7) X(ev, REQ_SPLIT_TYPE, 8) X(ev, REQ_DEM_TYPE, 9)  \
	X(ev, REQ_ORD_TYPE, 10) X(ev, MEM_TYPE0, 11) X(ev, MEM_TYPE1, 12)         \
	X(ev, MEM_TYPE2, 13)
#define P4_BRANCH_TYPE_EMASKS(X, ev)                                             \
	X(ev, CONDITIONAL, 1) X(ev, CALL, 2) X(ev, RETURN, 3) X(ev, INDIRECT, 4)

/*
 * The mask bits by name, at their ESCR position: P4_EVENT_<event>__<bit>,
 * e.g. P4_EVENT_GLOBAL_POWER_EVENTS__RUNNING.
 */
#define P4_EMASK_ENUMERATOR(ev, name, bit) P4_EVENT_##ev##__##name = (int)P4_ESCR_EMASK_BIT(bit),
/* The list names helper macros defined after it, which works because nothing is expanded until
   this line. Values are unique only within one event: BPU_FETCH_REQUEST's TCMISS and
   GLOBAL_POWER_EVENTS' RUNNING are both 0x200, so a bit means something only together with its
   event. */
enum P4_ESCR_EMASKS { P4_ESCR_EMASK_LIST(P4_EMASK_ENUMERATOR) };
#undef P4_EMASK_ENUMERATOR

enum P4_PEBS_METRIC {
	P4_PEBS_METRIC_NONE,
	P4_PEBS_METRIC_1STL_CACHE_LOAD_MISS_RETIRED,
	P4_PEBS_METRIC_2NDL_CACHE_LOAD_MISS_RETIRED,
	P4_PEBS_METRIC_DTLB_LOAD_MISS_RETIRED,
	P4_PEBS_METRIC_DTLB_STORE_MISS_RETIRED,
	P4_PEBS_METRIC_DTLB_ALL_MISS_RETIRED,
	P4_PEBS_METRIC_TAGGED_MISPRED_BRANCH,
	P4_PEBS_METRIC_MOB_LOAD_REPLAY_RETIRED,
	P4_PEBS_METRIC_SPLIT_LOAD_RETIRED,
	P4_PEBS_METRIC_SPLIT_STORE_RETIRED,
	/* Now 10, while the config's metric field can hold up to 63, so a metric number needs checking
	   against this before it indexes p4_pebs_bind_map. */
	P4_PEBS_METRIC_MAX
};

/* Which ESCRs and counters an event may use. */
struct p4_event_bind {
	unsigned int opcode;		/* hardware event code << 8 | ESCR select */
	unsigned int escr_msr[2];	/* the ESCR of thread 0 and of thread 1 */
	/* Mask bits outside this set are not valid for the event. It has to agree with
	   P4_ESCR_EMASK_LIST, which names exactly the allowed bits. */
	unsigned int escr_emask;	/* valid event-mask bits, at their ESCR position */
	unsigned int shared;		/* counts for both threads */
	/* Unused slots must be written as -1, since an omitted initializer becomes 0 and 0 is a real
	   counter. The type is explicitly signed so that -1 survives whatever the default for plain
	   char is. */
	signed char cntr[2][P4_CNTR_LIMIT]; /* per thread, the counters the ESCR feeds; -1 none */
};

struct p4_pebs_bind {
	unsigned int metric_pebs;	/* IA32_PEBS_ENABLE */
	unsigned int metric_vert;	/* the PEBS matrix register */
};

/* Two configs that count the same, on different counter sets. */
struct p4_event_alias {
	u64 original;
	u64 alternative;
};

#ifdef __cplusplus
extern "C" {
#endif
/* A const object in C++ has internal linkage unless it was declared extern first, so the source
   that defines these tables has to include this header. */
extern const struct p4_event_bind p4_event_bind_map[P4_EVENT_MAX];
extern const struct p4_pebs_bind p4_pebs_bind_map[P4_PEBS_METRIC_MAX];
/* Ten entries, so only generic event numbers 0 to 9 may index it. */
extern const u64 p4_general_events[P4_GENERAL_EVENTS];
extern const struct p4_event_alias p4_event_aliases[1];
extern const unsigned int p4_escr_table[P4_ESCR_MSR_TABLE_SIZE];

/* Hyper-Threading: whether it is on, and which thread of its core a processor is. */
bool p4_ht_active(void);
/* The thread number selects between the two entries of escr_msr and cntr in a binding, so it has
   to be 0 or 1. */
int p4_ht_thread(int cpu);
u64 p4_get_alias_event(u64 config);
/* The event map and the enable and disable functions below have the same signatures as the P6
   functions that p6_pmu_init stores in struct x86_pmu, so a change to one of them has to fit those
   callbacks. */
u64 p4_pmu_event_map(int hw_event);
int p4_hw_config(struct perf_event *event);
int p4_pmu_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign);
void p4_pmu_enable_event(struct perf_event *event);
void p4_pmu_disable_event(struct perf_event *event);
void p4_pmu_enable_all(int added);
void p4_pmu_disable_all(void);
int p4_pmu_handle_irq(struct pt_regs *regs);
#ifdef __cplusplus
}
#endif
