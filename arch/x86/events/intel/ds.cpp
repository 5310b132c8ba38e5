/*
 * Precise event-based sampling: a counter with PEBS on makes the
 * processor write a record (the registers at the retiring instruction,
 * and on later formats the data address, load latency, data source and
 * transaction state) into this CPU's debug-store buffer when it
 * overflows, and raise the counter interrupt once the buffer reaches its
 * threshold. The interrupt turns each record into a sample of the event
 * whose counter wrote it; a record several counters claim at once cannot
 * be told apart and is reported as a lost sample of each.
 */
#include "../perf_event.h"
#include <varno/cpu.h>
#include <varno/fcntl.h>
#include <varno/rcupdate.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <asm/kaiser.h>
#include <asm/ptrace.h>
#include <asm/insn.h>
#include <asm/tsc.h>
#include <asm/uaccess.h>
#include <varno/sched.h>

namespace {

constexpr u32 MSR_IA32_DS_AREA = 0x600;
constexpr u32 MSR_IA32_PEBS_ENABLE = 0x3f1;
constexpr u32 MSR_IA32_MISC_ENABLE = 0x1a0;
constexpr u64 MISC_ENABLE_BTS_UNAVAIL = 1ULL << 11;
constexpr u64 MISC_ENABLE_PEBS_UNAVAIL = 1ULL << 12;
constexpr int PEBS_BUFFER_SIZE = 64 * 1024;
constexpr unsigned long EFLAGS_EXACT = 1UL << 3;
/* Nothing known of the access. */
constexpr u64 P_NA = PERF_MEM_S(OP, NA) | PERF_MEM_S(LVL, NA) | PERF_MEM_S(SNOOP, NA) | PERF_MEM_S(LOCK, NA) |
		     PERF_MEM_S(TLB, NA);
static_assert(P_NA == 0x5080021);
/* A load's level and snoop answer, by the record's encoding. */
constexpr u64 OP_LH = PERF_MEM_S(OP, LOAD) | PERF_MEM_S(LVL, HIT);
constexpr u64 SNOOP_NONE_MISS = PERF_MEM_S(SNOOP, NONE) | PERF_MEM_S(SNOOP, MISS);

DEFINE_PER_CPU(struct debug_store, cpu_debug_store);
DEFINE_PER_CPU(void *, pebs_buffer);
DEFINE_PER_CPU(void *, ds_bts_buffer);

/* The branch-trace store: one record per taken branch, the interrupt with a sixteenth of the buffer left. */
constexpr int BTS_BUFFER_SIZE = 16 * 4096;
constexpr int BTS_RECORD_SIZE = 24;
constexpr u64 BTS_USABLE = BTS_BUFFER_SIZE / BTS_RECORD_SIZE * BTS_RECORD_SIZE;
constexpr u64 BTS_THRESHOLD_ROOM = BTS_BUFFER_SIZE / BTS_RECORD_SIZE / 16 * BTS_RECORD_SIZE;
/* Debug-control bits: trace messages, the store, its interrupt, and the levels it leaves out. */
constexpr u64 DEBUGCTL_TR = 1ULL << 6;
constexpr u64 DEBUGCTL_BTS = 1ULL << 7;
constexpr u64 DEBUGCTL_BTINT = 1ULL << 8;
constexpr u64 DEBUGCTL_BTS_OFF_OS = 1ULL << 9;
constexpr u64 DEBUGCTL_BTS_OFF_USR = 1ULL << 10;
constexpr u32 MSR_DEBUGCTL = 0x1d9;

struct bts_record {
	u64 from, to, flags;
};

constinit unsigned int ds_model;

/* Load data sources by the record's encoding (bits 0-3 of dse). */
constexpr u64 pebs_data_source_template[16] = {
	PERF_MEM_S(OP, LOAD) | PERF_MEM_S(LVL, MISS) | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, NA), /* unknown */
	OP_LH | PERF_MEM_S(LVL, L1) | PERF_MEM_S(SNOOP, NONE),       /* L1 hit */
	OP_LH | PERF_MEM_S(LVL, LFB) | PERF_MEM_S(SNOOP, NONE),      /* line-fill buffer hit */
	OP_LH | PERF_MEM_S(LVL, L2) | PERF_MEM_S(SNOOP, NONE),       /* L2 hit */
	OP_LH | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, NONE),       /* L3 hit */
	OP_LH | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, MISS),       /* L3 hit, snoop miss */
	OP_LH | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, HIT),        /* L3 hit, snoop hit */
	OP_LH | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, HITM),       /* L3 hit, snoop hit modified */
	OP_LH | PERF_MEM_S(LVL, REM_CCE1) | PERF_MEM_S(SNOOP, HIT),  /* remote cache, snoop hit */
	OP_LH | PERF_MEM_S(LVL, REM_CCE1) | PERF_MEM_S(SNOOP, HITM), /* remote cache, snoop hit modified */
	OP_LH | PERF_MEM_S(LVL, LOC_RAM) | PERF_MEM_S(SNOOP, HIT),   /* local memory, snoop hit */
	OP_LH | PERF_MEM_S(LVL, REM_RAM1) | PERF_MEM_S(SNOOP, HIT),  /* remote memory, snoop hit */
	OP_LH | PERF_MEM_S(LVL, LOC_RAM) | SNOOP_NONE_MISS,          /* local memory, snoop miss */
	OP_LH | PERF_MEM_S(LVL, REM_RAM1) | SNOOP_NONE_MISS,         /* remote memory, snoop miss */
	OP_LH | PERF_MEM_S(LVL, IO) | PERF_MEM_S(SNOOP, NONE),       /* I/O */
	OP_LH | PERF_MEM_S(LVL, UNC) | PERF_MEM_S(SNOOP, NONE),      /* uncached */
};
static_assert(pebs_data_source_template[0] == 0x80882 && pebs_data_source_template[3] == 0x100442 &&
	      pebs_data_source_template[5] == 0x400842 && pebs_data_source_template[12] == 0x501042 &&
	      pebs_data_source_template[15] == 0x140042);
constinit u64 pebs_data_source[16] = {};

int pebs_format() { return (int)x86_pmu.intel_cap.pebs_format; }

/* Which counter a record belongs to, by its status and the counters running PEBS. */
bool record_is_for(const struct pebs_record_skl *p, int bit, u64 enabled)
{
	if (pebs_format() >= 3)
		return p->status & (1ULL << bit);
	/* Older formats leave the status empty now and then: with one PEBS counter the record is its. */
	if (!p->status)
		return __builtin_popcountll(enabled & 0xff) == 1 && (enabled & (1ULL << bit));
	/*
	 * As the drain counts them: the bits of counters not running PEBS
	 * leave the record its PEBS counter's; two PEBS counters' bits make
	 * it lost to both, and a sample of neither.
	 */
	return p->status == (1ULL << bit) || (p->status & enabled & 0xff) == (1ULL << bit);
}

const struct pebs_record_skl *next_record_for(u64 at, u64 top, int bit, u64 enabled)
{
	for (; at < top; at += (u64)x86_pmu.pebs_record_size) {
		auto *p = (const struct pebs_record_skl *)at;
		if (record_is_for(p, bit, enabled))
			return p;
	}
	return nullptr;
}

void set_linear_ip(struct pt_regs *regs, unsigned long ip)
{
	regs->cs = (long)ip < 0 ? 0x10 : 0x33;
	regs->ip = ip;
}

u64 load_latency_data(u64 status)
{
	union intel_x86_pebs_dse dse;
	dse.val = status;
	u64 val = pebs_data_source[dse.ld_dse];
	/* Nehalem and Westmere (up to model 46) report nothing of the TLB and of locks. */
	if (ds_model == 26 || ds_model == 30 || ds_model == 31 || ds_model == 46)
		return val | PERF_MEM_S(TLB, NA) | PERF_MEM_S(LOCK, NA);
	if (dse.ld_stlb_miss)
		val |= PERF_MEM_S(TLB, MISS) | PERF_MEM_S(TLB, L2);
	else
		val |= PERF_MEM_S(TLB, HIT) | PERF_MEM_S(TLB, L1) | PERF_MEM_S(TLB, L2);
	if (dse.ld_locked)
		val |= PERF_MEM_S(LOCK, LOCKED);
	return val;
}

u64 precise_store_data(u64 status)
{
	union intel_x86_pebs_dse dse;
	dse.val = status;
	u64 val = PERF_MEM_S(OP, STORE) | PERF_MEM_S(SNOOP, NA) | PERF_MEM_S(LVL, L1) | PERF_MEM_S(TLB, L2);
	val |= dse.st_stlb_miss ? PERF_MEM_S(TLB, MISS) : PERF_MEM_S(TLB, HIT);
	val |= dse.st_l1d_hit ? PERF_MEM_S(LVL, HIT) : PERF_MEM_S(LVL, MISS);
	if (dse.st_locked)
		val |= PERF_MEM_S(LOCK, LOCKED);
	return val;
}

u64 hsw_data_source(struct perf_event *event, u64 status)
{
	union perf_mem_data_src dse;
	int fl = event->hw.flags;

	dse.val = P_NA;
	if (fl & X86_EVF_PEBS_ST_HSW) {
		dse.mem_op = PERF_MEM_OP_STORE;
		dse.mem_lvl = PERF_MEM_LVL_L1 | ((status & 1) ? PERF_MEM_LVL_HIT : PERF_MEM_LVL_MISS);
	} else if (fl & X86_EVF_PEBS_LD_HSW) {
		dse.mem_op = PERF_MEM_OP_LOAD;
	}
	return dse.val;
}

/*
 * Trap-style records hold the address after the instruction. Where the
 * newest branch ends exactly there the branch itself was the instruction;
 * any other case would need the code between the branch target and the
 * address decoded, which is not done: the sample then is not exact.
 */
/* User code of a fix-up is decoded from a copy: at most a page, taken in the PMU interrupt. */
DEFINE_PER_CPU(u8[PAGE_SIZE], insn_buffer);

} // namespace

/*
 * A trap-style record holds the address after the sampled instruction:
 * the newest branch record tells where the straight run of code leading
 * to it began, and decoding from there finds the instruction before the
 * recorded address.
 */
bool intel_pmu_pebs_fixup_ip(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	unsigned long from = cpuc->lbr_stack.entries[0].from;
	unsigned long old_to, to = cpuc->lbr_stack.entries[0].to;
	unsigned long ip = regs->ip;

	if (!x86_pmu.intel_cap.pebs_trap)
		return true;
	if (!cpuc->lbr_stack.nr || !from || !to)
		return false;
	/* Both on one side of the kernel boundary, and no more than a page apart. */
	if (((long)ip < 0) != ((long)to < 0) || ip < to || ip - to > PAGE_SIZE)
		return false;
	if (ip == to) {
		set_linear_ip(regs, from);
		return true;
	}
	const bool user = (long)to >= 0;
	const u8 *code = reinterpret_cast<const u8 *>(to);
	unsigned long size = ip - to;
	if (user) {
		u8 *buf = *this_cpu_ptr(&insn_buffer);

		if (copy_from_user_nmi(buf, reinterpret_cast<const void __user *>(to), size))
			return false;
		code = buf;
	}
	bool is64 = !user || !test_thread_flag(TIF_IA32);
	do {
		struct insn insn;
		unsigned long left = ip - to;

		old_to = to;
		insn_init(&insn, code, left < MAX_INSN_SIZE ? (int)left : MAX_INSN_SIZE, is64);
		insn_get_length(&insn);
		/* Undecodable or cut short by the recorded address: no exact address from here. */
		if (!insn.length || !insn_complete(&insn))
			break;
		to += insn.length;
		code += insn.length;
	} while (to < ip);
	if (to == ip) {
		set_linear_ip(regs, old_to);
		return true;
	}
	return false;
}

namespace {

void setup_pebs_sample_data(struct perf_event *event, struct pt_regs *iregs, const struct pebs_record_skl *p,
			    struct perf_sample_data *data, struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	u64 sample_type = event->attr.sample_type;
	int fl = event->hw.flags;
	int fmt = pebs_format();

	perf_sample_data_init(data, 0, event->hw.last_period);
	if (fmt >= 1 && (fl & X86_EVF_PEBS_LDLAT) && (sample_type & PERF_SAMPLE_WEIGHT))
		data->weight = p->lat;
	if (fmt >= 1 && (sample_type & PERF_SAMPLE_DATA_SRC)) {
		if (fl & X86_EVF_PEBS_LDLAT)
			data->data_src = load_latency_data(p->dse);
		else if (fl & (X86_EVF_PEBS_ST_HSW | X86_EVF_PEBS_LD_HSW | X86_EVF_PEBS_NA_HSW))
			data->data_src = hsw_data_source(event, p->dse);
		else if (fl & X86_EVF_PEBS_ST)
			data->data_src = precise_store_data(p->dse);
		else
			data->data_src = P_NA;
	}
	*regs = *iregs;
	regs->flags = p->flags;
	set_linear_ip(regs, p->ip);
	if (sample_type & PERF_SAMPLE_REGS_INTR) {
		regs->ax = p->ax, regs->bx = p->bx, regs->cx = p->cx, regs->dx = p->dx;
		regs->si = p->si, regs->di = p->di;
		regs->r8 = p->r8, regs->r9 = p->r9, regs->r10 = p->r10, regs->r11 = p->r11;
		regs->r12 = p->r12, regs->r13 = p->r13, regs->r14 = p->r14, regs->r15 = p->r15;
		/* The frame registers only where no call chain is walked from them. */
		if (!(sample_type & PERF_SAMPLE_CALLCHAIN)) {
			regs->bp = p->bp;
			regs->sp = p->sp;
		}
		/* Bit 5 is the interrupted context's virtual-8086 marker: set, it would end the user call chain. */
		regs->flags = p->flags | (iregs->flags & (1UL << 5));
	}
	if (event->attr.precise_ip > 1) {
		if (fmt >= 2) {
			set_linear_ip(regs, p->real_ip);
			regs->flags |= EFLAGS_EXACT;
		} else if (intel_pmu_pebs_fixup_ip(regs)) {
			regs->flags |= EFLAGS_EXACT;
		} else {
			regs->flags &= ~EFLAGS_EXACT;
		}
	} else {
		regs->flags &= ~EFLAGS_EXACT;
	}
	if ((sample_type & PERF_SAMPLE_ADDR) && fmt >= 1)
		data->addr = p->dla;
	if (fmt >= 2) {
		union hsw_tsx_tuning tsx;
		tsx.value = p->tsx_tuning;
		if ((sample_type & PERF_SAMPLE_WEIGHT) && !(fl & X86_EVF_PEBS_LDLAT))
			data->weight = tsx.cycles_last_block;
		if (sample_type & PERF_SAMPLE_TRANSACTION) {
			u64 txn = (tsx.value >> 32) & 0xff;
			/* An abort the program asked for (XABORT) carries its code in ax. */
			if (tsx.rtm_abort && (p->ax & 1))
				txn |= ((p->ax >> 24) & 0xff) << 32;
			data->txn = txn;
		}
	}
	/* Format 3 stamps the record: the sample is dated when the event happened, not when it was drained. */
	if (fmt >= 3 && !event->attr.use_clockid) {
		data->time = native_sched_clock_from_tsc(p->tsc);
		data->time_from_pmu = true;
	}
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		data->br_stack = reinterpret_cast<struct perf_branch_stack *>(&cpuc->lbr_stack);
}

/* The event's n records: all but the last written at once, the last through the overflow path. */
void __intel_pmu_pebs_event(struct perf_event *event, struct pt_regs *iregs, u64 base, u64 top, int bit, int count)
{
	struct perf_sample_data data;
	struct pt_regs regs;
	u64 enabled = this_cpu_ptr(&cpu_hw_events)->pebs_enabled;
	const struct pebs_record_skl *at = next_record_for(base, top, bit, enabled);

	if (!intel_pmu_save_and_restart(event) && !(event->hw.flags & X86_EVF_AUTO_RELOAD))
		return;
	while (count > 1 && at) {
		setup_pebs_sample_data(event, iregs, at, &data, &regs);
		perf_event_output(event, &data, &regs);
		at = next_record_for((u64)at + (u64)x86_pmu.pebs_record_size, top, bit, enabled);
		count--;
	}
	if (!at)
		return;
	setup_pebs_sample_data(event, iregs, at, &data, &regs);
	if (perf_event_overflow(event, &data, &regs))
		x86_pmu_stop(event, 0);
}

void intel_pmu_drain_pebs_core(struct pt_regs *iregs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct debug_store *ds = cpuc->ds;

	if (!x86_pmu.pebs_active || !ds)
		return;
	u64 base = ds->pebs_buffer_base, top = ds->pebs_index;
	ds->pebs_index = base;
	/* Only counter 0 can record. */
	if (!test_bit(0, cpuc->active_mask))
		return;
	struct perf_event *event = cpuc->events[0];
	if (WARN_ON_ONCE(!event) || !event->attr.precise_ip)
		return;
	int n = (int)((top - base) / (u64)x86_pmu.pebs_record_size);
	if (n <= 0)
		return;
	struct perf_sample_data data;
	struct pt_regs regs;
	if (!intel_pmu_save_and_restart(event) && !(event->hw.flags & X86_EVF_AUTO_RELOAD))
		return;
	/* Every record is counter 0's; the newest goes through the overflow path. */
	for (int i = 0; i < n; i++) {
		auto *p = (const struct pebs_record_skl *)(base + (u64)i * (u64)x86_pmu.pebs_record_size);
		setup_pebs_sample_data(event, iregs, p, &data, &regs);
		if (i < n - 1) {
			perf_event_output(event, &data, &regs);
		} else if (perf_event_overflow(event, &data, &regs)) {
			x86_pmu_stop(event, 0);
		}
	}
}

void intel_pmu_drain_pebs_nhm(struct pt_regs *iregs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct debug_store *ds = cpuc->ds;
	u16 counts[MAX_PEBS_EVENTS] = {}, errors[MAX_PEBS_EVENTS] = {};

	if (!x86_pmu.pebs_active || !ds)
		return;
	u64 base = ds->pebs_buffer_base, top = ds->pebs_index;
	ds->pebs_index = base;
	if (base >= top)
		return;
	const u64 mask = (1ULL << x86_pmu.max_pebs_events) - 1;
	const u64 enabled = cpuc->pebs_enabled & mask;
	for (u64 at = base; at < top; at += (u64)x86_pmu.pebs_record_size) {
		auto *p = (const struct pebs_record_skl *)at;
		u64 s = p->status & enabled;
		if (pebs_format() >= 3) {
			for (int bit = 0; bit < x86_pmu.max_pebs_events; bit++)
				if (s & (1ULL << bit))
					counts[bit]++;
			continue;
		}
		if (!s && __builtin_popcountll(enabled) == 1)
			s = enabled;
		if (!s)
			continue;
		int bit = __builtin_ctzll(s);
		/*
		 * Several PEBS counters claim the record: whose it is cannot be
		 * told. A bit of a counter not running PEBS (one that overflowed
		 * at the same time) takes nothing from the record's owner.
		 */
		if (s != (1ULL << bit)) {
			for (int b = 0; b < x86_pmu.max_pebs_events; b++)
				if (s & (1ULL << b))
					errors[b]++;
			continue;
		}
		counts[bit]++;
	}
	for (int bit = 0; bit < x86_pmu.max_pebs_events; bit++) {
		if (!counts[bit] && !errors[bit])
			continue;
		struct perf_event *event = cpuc->events[bit];
		if (WARN_ON_ONCE(!event) || WARN_ON_ONCE(!event->attr.precise_ip))
			continue;
		/* Lost records were interrupts of the event all the same: they count against its rate. */
		if (errors[bit]) {
			perf_log_lost_samples(event, errors[bit]);
			if (perf_event_account_interrupt(event))
				x86_pmu_stop(event, 0);
		}
		if (counts[bit])
			__intel_pmu_pebs_event(event, iregs, base, top, bit, counts[bit]);
	}
}

bool pebs_all_free_running(struct cpu_hw_events *cpuc) { return cpuc->n_pebs && cpuc->n_pebs == cpuc->n_large_pebs; }

/* Free-running events interrupt only when the buffer is nearly full; any other after each record. */
void pebs_update_threshold(struct cpu_hw_events *cpuc)
{
	struct debug_store *ds = cpuc->ds;
	if (!ds)
		return;
	if (pebs_all_free_running(cpuc))
		ds->pebs_interrupt_threshold =
			ds->pebs_absolute_maximum - (u64)x86_pmu.max_pebs_events * (u64)x86_pmu.pebs_record_size;
	else
		ds->pebs_interrupt_threshold = ds->pebs_buffer_base + (u64)x86_pmu.pebs_record_size;
}

void write_ds_area(void *on)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	x86_pmu_wrmsr(MSR_IA32_DS_AREA, on && cpuc->ds ? (u64)(unsigned long)cpuc->ds : 0);
}

} // namespace

extern "C" {

void intel_ds_init(unsigned int model)
{
	u32 r[4];

	x86_pmu.bts = 0;
	x86_pmu.pebs = 0;
	x86_pmu_hw->cpuid(1, 0, r);
	bool ds = r[3] & (1U << 21), dtes64 = r[2] & (1U << 2);
	if (!ds || !dtes64)
		return;
	u64 misc = 0;
	if (x86_pmu_hw->read_msr(MSR_IA32_MISC_ENABLE, &misc))
		return;
	ds_model = model;
	memcpy(pebs_data_source, pebs_data_source_template, sizeof(pebs_data_source));
	x86_pmu.bts = !(misc & MISC_ENABLE_BTS_UNAVAIL);
	x86_pmu.pebs = !(misc & MISC_ENABLE_PEBS_UNAVAIL);
	x86_pmu.pebs_buffer_size = PEBS_BUFFER_SIZE;
	if (!x86_pmu.pebs)
		return;
	char pebs_type = x86_pmu.intel_cap.pebs_trap ? '+' : '-';
	int format = pebs_format();
	switch (format) {
	case 0:
		pr_cont("PEBS fmt0%c, ", pebs_type);
		x86_pmu.pebs_record_size = 144;
		x86_pmu.pebs_buffer_size = 4096;
		x86_pmu.drain_pebs = intel_pmu_drain_pebs_core;
		break;
	case 1:
	case 2:
	case 3:
		pr_cont("PEBS fmt%d%c, ", format, pebs_type);
		x86_pmu.pebs_record_size = format == 1 ? 176 : format == 2 ? 192 : 200;
		x86_pmu.drain_pebs = intel_pmu_drain_pebs_nhm;
		if (format == 3)
			x86_pmu.free_running_flags |= PERF_SAMPLE_TIME;
		break;
	default:
		pr_cont("no PEBS fmt%d%c, ", format, pebs_type);
		x86_pmu.pebs = 0;
	}
}

/* Nehalem and Westmere report some L3 hits differently. */
void intel_pmu_pebs_data_source_nhm(void)
{
	pebs_data_source[5] = 0x200842;
	pebs_data_source[6] = 0x800842;
	pebs_data_source[7] = 0x800842;
}

/*
 * A zeroed debug-store buffer of whole pages on the node. The processor
 * writes it while user code runs, so it is in the user-mode page tables
 * too (as kernel data, global, not executable).
 */
void *dsalloc(size_t size, gfp_t flags, int node)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	struct page *page = __alloc_pages_node(node, flags | __GFP_ZERO, order);
	if (!page)
		return nullptr;
	void *addr = page_address(page);
	if (kaiser_add_mapping((unsigned long)addr, PAGE_SIZE << order, KAISER_KERNEL_DATA)) {
		__free_pages(page, order);
		return nullptr;
	}
	return addr;
}

void dsfree(const void *buffer, size_t size)
{
	if (!buffer)
		return;
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	kaiser_remove_mapping((unsigned long)buffer, PAGE_SIZE << order);
	free_pages((unsigned long)buffer, order);
}

} // extern "C"

namespace {

/* The CPU's branch-trace buffer; false when it could not be had. */
bool alloc_bts_buffer(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	void *buf = dsalloc(BTS_BUFFER_SIZE, GFP_KERNEL | __GFP_NOWARN, cpu_to_node(cpu));
	if (!buf) {
		WARN_ONCE(1, "%s: BTS buffer allocation failure\n", "alloc_bts_buffer");
		return false;
	}
	per_cpu(ds_bts_buffer, cpu) = buf;
	ds->bts_buffer_base = ds->bts_index = (u64)(unsigned long)buf;
	ds->bts_absolute_maximum = ds->bts_buffer_base + BTS_USABLE;
	ds->bts_interrupt_threshold = ds->bts_absolute_maximum - BTS_THRESHOLD_ROOM;
	return true;
}

bool alloc_pebs_buffer(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	void *buf = dsalloc((size_t)x86_pmu.pebs_buffer_size, GFP_KERNEL | __GFP_NOWARN, cpu_to_node(cpu));
	if (!buf) {
		WARN_ONCE(1, "%s: PEBS buffer allocation failure\n", "alloc_pebs_buffer");
		return false;
	}
	per_cpu(pebs_buffer, cpu) = buf;
	int max = x86_pmu.pebs_buffer_size / x86_pmu.pebs_record_size;
	ds->pebs_buffer_base = ds->pebs_index = (u64)(unsigned long)buf;
	ds->pebs_absolute_maximum = ds->pebs_buffer_base + (u64)max * (u64)x86_pmu.pebs_record_size;
	ds->pebs_interrupt_threshold = ds->pebs_buffer_base + (u64)x86_pmu.pebs_record_size;
	return true;
}

} // namespace

extern "C" {

/*
 * Every CPU's store with its buffers. A kind whose buffers cannot all be
 * had is given up everywhere; the other kind stays.
 */
void reserve_ds_buffers(void)
{
	unsigned int cpu;

	x86_pmu.bts_active = 0;
	x86_pmu.pebs_active = 0;
	if (!x86_pmu.bts && !x86_pmu.pebs)
		return;
	bool bts_err = !x86_pmu.bts, pebs_err = !x86_pmu.pebs;
	get_online_cpus();
	for_each_possible_cpu(cpu) {
		struct debug_store *ds = per_cpu_ptr(&cpu_debug_store, cpu);
		*ds = {};
		per_cpu(cpu_hw_events, cpu).ds = ds;
		if (!bts_err && !alloc_bts_buffer((int)cpu))
			bts_err = true;
		if (!pebs_err && !alloc_pebs_buffer((int)cpu))
			pebs_err = true;
		if (bts_err && pebs_err)
			break;
	}
	if (bts_err)
		for_each_possible_cpu(cpu)
			release_bts_buffer((int)cpu);
	if (pebs_err)
		for_each_possible_cpu(cpu)
			release_pebs_buffer((int)cpu);
	if (bts_err && pebs_err) {
		for_each_possible_cpu(cpu)
			per_cpu(cpu_hw_events, cpu).ds = nullptr;
	} else {
		x86_pmu.bts_active = x86_pmu.bts && !bts_err;
		x86_pmu.pebs_active = x86_pmu.pebs && !pebs_err;
		on_each_cpu(write_ds_area, (void *)1, 1);
	}
	put_online_cpus();
}

/* The CPU's PEBS buffer goes; its store no longer points at one. */
void release_pebs_buffer(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;

	if (!ds || !x86_pmu.pebs)
		return;
	dsfree(per_cpu(pebs_buffer, cpu), (size_t)x86_pmu.pebs_buffer_size);
	per_cpu(pebs_buffer, cpu) = nullptr;
	ds->pebs_buffer_base = 0;
}

void release_bts_buffer(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;

	if (!ds || !x86_pmu.bts)
		return;
	dsfree(per_cpu(ds_bts_buffer, cpu), BTS_BUFFER_SIZE);
	per_cpu(ds_bts_buffer, cpu) = nullptr;
	ds->bts_buffer_base = 0;
}

void release_ds_buffers(void)
{
	unsigned int cpu;

	if (!x86_pmu.bts && !x86_pmu.pebs)
		return;
	get_online_cpus();
	on_each_cpu(write_ds_area, nullptr, 1);
	for_each_possible_cpu(cpu) {
		release_pebs_buffer((int)cpu);
		release_bts_buffer((int)cpu);
		per_cpu(cpu_hw_events, cpu).ds = nullptr;
	}
	x86_pmu.pebs_active = 0;
	x86_pmu.bts_active = 0;
	put_online_cpus();
}

/* Branch tracing on, for the levels the event's config counts, with the buffer interrupt if it asks. */
void intel_pmu_enable_bts(u64 config)
{
	u64 debugctl = x86_pmu_rdmsr(MSR_DEBUGCTL);

	debugctl |= DEBUGCTL_TR | DEBUGCTL_BTS;
	if (config & ARCH_PERFMON_EVENTSEL_INT)
		debugctl |= DEBUGCTL_BTINT;
	if (!(config & ARCH_PERFMON_EVENTSEL_OS))
		debugctl |= DEBUGCTL_BTS_OFF_OS;
	if (!(config & ARCH_PERFMON_EVENTSEL_USR))
		debugctl |= DEBUGCTL_BTS_OFF_USR;
	x86_pmu_wrmsr(MSR_DEBUGCTL, debugctl);
}

void intel_pmu_disable_bts(void)
{
	if (!this_cpu_ptr(&cpu_hw_events)->ds)
		return;
	u64 debugctl = x86_pmu_rdmsr(MSR_DEBUGCTL);
	debugctl &= ~(DEBUGCTL_TR | DEBUGCTL_BTS | DEBUGCTL_BTINT | DEBUGCTL_BTS_OFF_OS | DEBUGCTL_BTS_OFF_USR);
	x86_pmu_wrmsr(MSR_DEBUGCTL, debugctl);
}

/*
 * The branch records since the last drain become samples of the
 * branch-tracing event (ip = from, addr = to). An event that leaves the
 * kernel out gets none of the branches that touch it. 1 when there were
 * records, else 0.
 */
int intel_pmu_drain_bts_buffer(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct debug_store *ds = cpuc->ds;
	struct perf_event *event = cpuc->events[X86_IDX_FIXED_BTS];

	if (!event || !x86_pmu.bts_active || !ds)
		return 0;
	auto *base = (struct bts_record *)(unsigned long)ds->bts_buffer_base;
	auto *top = (struct bts_record *)(unsigned long)ds->bts_index;
	if (top <= base)
		return 0;
	ds->bts_index = ds->bts_buffer_base;

	bool skip_kernel = event->attr.exclude_kernel;
	auto is_kernel = [](u64 addr) { return (s64)addr < 0; };
	unsigned int skip = 0;
	if (skip_kernel)
		for (struct bts_record *at = base; at < top; at++)
			if (is_kernel(at->from) || is_kernel(at->to))
				skip++;

	struct perf_sample_data data;
	struct pt_regs regs = {};
	struct perf_event_header header;
	struct perf_output_handle handle;
	rcu_read_lock();
	perf_sample_data_init(&data, 0, event->hw.last_period);
	perf_prepare_sample(&header, &data, event, &regs);
	unsigned int n = (unsigned int)(top - base) - skip;
	if (perf_output_begin(&handle, event, header.size * n)) {
		rcu_read_unlock();
		return 1;
	}
	for (struct bts_record *at = base; at < top; at++) {
		if (skip_kernel && (is_kernel(at->from) || is_kernel(at->to)))
			continue;
		data.ip = at->from;
		data.addr = at->to;
		perf_output_sample(&handle, &header, &data, event);
	}
	perf_output_end(&handle);
	event->hw.interrupts++;
	event->pending_kill = FASYNC_POLL_IN;
	rcu_read_unlock();
	return 1;
}

void perf_restore_debug_store(void)
{
	if (!x86_pmu.bts && !x86_pmu.pebs)
		return;
	write_ds_area((void *)1);
}

void init_debug_store_on_cpu(int cpu)
{
	if (!per_cpu(cpu_hw_events, cpu).ds)
		return;
	if (cpu == (int)raw_smp_processor_id())
		write_ds_area((void *)1);
	else
		(void)smp_call_function_single(cpu, write_ds_area, (void *)1, 1);
}

void fini_debug_store_on_cpu(int cpu)
{
	if (!per_cpu(cpu_hw_events, cpu).ds)
		return;
	if (cpu == (int)raw_smp_processor_id())
		write_ds_area(nullptr);
	else
		(void)smp_call_function_single(cpu, write_ds_area, nullptr, 1);
}

} // extern "C"

namespace {

/*
 * While every precise event runs free, records wait in the buffer: they
 * are drained at context switches (the callback), and the buffer
 * interrupts only when nearly full.
 */
void pebs_update_state(bool was_free, struct cpu_hw_events *cpuc, struct pmu *pmu, bool add)
{
	bool now_free = pebs_all_free_running(cpuc);

	if (was_free != now_free) {
		if (now_free)
			perf_sched_cb_inc(pmu);
		else
			perf_sched_cb_dec(pmu);
	}
	if (cpuc->n_pebs && (was_free != now_free || (add && cpuc->n_pebs == 1)))
		pebs_update_threshold(cpuc);
}

} // namespace

extern "C" {

void intel_pmu_pebs_add(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	bool was_free = pebs_all_free_running(cpuc);

	cpuc->n_pebs++;
	if (event->hw.flags & X86_EVF_FREERUNNING)
		cpuc->n_large_pebs++;
	pebs_update_state(was_free, cpuc, event->pmu, true);
}

void intel_pmu_pebs_del(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	bool was_free = pebs_all_free_running(cpuc);

	cpuc->n_pebs--;
	if (event->hw.flags & X86_EVF_FREERUNNING)
		cpuc->n_large_pebs--;
	pebs_update_state(was_free, cpuc, event->pmu, false);
}

/* Records of the task switched out are delivered before the next one runs. */
void intel_pmu_pebs_sched_task(struct perf_event_context *, bool sched_in)
{
	if (!sched_in)
		intel_pmu_drain_pebs_buffer();
}

void intel_pmu_pebs_enable(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	/* The buffer's threshold raises the interrupt, not the counter. */
	hwc->config &= ~ARCH_PERFMON_EVENTSEL_INT;
	cpuc->pebs_enabled |= 1ULL << hwc->idx;
	if (hwc->flags & X86_EVF_PEBS_LDLAT)
		cpuc->pebs_enabled |= 1ULL << (hwc->idx + 32);
	else if (hwc->flags & X86_EVF_PEBS_ST)
		cpuc->pebs_enabled |= 1ULL << 63;
	if ((hwc->flags & X86_EVF_AUTO_RELOAD) && cpuc->ds)
		cpuc->ds->pebs_event_reset[hwc->idx] = (u64)(-(s64)hwc->sample_period) & x86_pmu.cntval_mask;
}

void intel_pmu_pebs_disable(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	/* Free-running records still in the buffer are this event's: they go out first. */
	if (pebs_all_free_running(cpuc))
		intel_pmu_drain_pebs_buffer();
	cpuc->pebs_enabled &= ~(1ULL << hwc->idx);
	if (hwc->flags & X86_EVF_PEBS_LDLAT)
		cpuc->pebs_enabled &= ~(1ULL << (hwc->idx + 32));
	else if (hwc->flags & X86_EVF_PEBS_ST)
		cpuc->pebs_enabled &= ~(1ULL << 63);
	if (cpuc->enabled)
		x86_pmu_wrmsr(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
	hwc->config |= ARCH_PERFMON_EVENTSEL_INT;
}

void intel_pmu_pebs_enable_all(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (cpuc->pebs_enabled)
		x86_pmu_wrmsr(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
}

void intel_pmu_pebs_disable_all(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (cpuc->pebs_enabled)
		x86_pmu_wrmsr(MSR_IA32_PEBS_ENABLE, 0);
}

void intel_pmu_drain_pebs_buffer(void)
{
	struct pt_regs regs = {};
	if (x86_pmu.drain_pebs)
		x86_pmu.drain_pebs(&regs);
}

} // extern "C"
