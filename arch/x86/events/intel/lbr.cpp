/*
 * Last-branch records: the processor keeps its last taken branches in a
 * ring of "from" and "to" registers with a top-of-stack index. An event
 * that samples the branch stack turns recording on while it is on this
 * CPU; the stack freezes at the counter interrupt, which copies it into
 * the sample newest first. Which branch kinds are recorded is chosen in
 * the select register where the model has one (its value shared by the
 * threads of a core like an extra register).
 */
#include "../perf_event.h"
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/extable.h>
#include <varno/sched.h>
#include <asm/insn.h>
#include <asm/msr-index.h>
#include <asm/uaccess.h>

namespace {

constexpr u32 MSR_LBR_SELECT = 0x1c8;
constexpr u32 MSR_LBR_TOS = 0x1c9;
constexpr u32 MSR_LBR_CORE_FROM = 0x40;
constexpr u32 MSR_LBR_CORE_TO = 0x60;
constexpr u32 MSR_LBR_NHM_FROM = 0x680;
constexpr u32 MSR_LBR_NHM_TO = 0x6c0;
constexpr u32 MSR_LBR_INFO_0 = 0xdc0;

constexpr u64 DEBUGCTL_LBR = 1ULL << 0;
constexpr u64 DEBUGCTL_FREEZE_LBRS_ON_PMI = 1ULL << 11;

enum {
	LBR_FORMAT_32 = 0,
	LBR_FORMAT_LIP = 1,
	LBR_FORMAT_EIP = 2,
	LBR_FORMAT_EIP_FLAGS = 3,
	LBR_FORMAT_EIP_FLAGS2 = 4,
	LBR_FORMAT_INFO = 5,
	LBR_FORMAT_TIME = 6,
	LBR_FORMAT_MAX_KNOWN = LBR_FORMAT_TIME,
};

constexpr int LBR_EIP_FLAGS = 1;
constexpr int LBR_TSX = 2;
constexpr int lbr_desc[LBR_FORMAT_MAX_KNOWN + 1] = { 0, 0, 0, LBR_EIP_FLAGS, LBR_EIP_FLAGS | LBR_TSX, 0, 0 };

/* Select-register bits: bits 0-8 suppress branch kinds, bit 9 is call-stack mode. */
constexpr u64 LBR_CALL_STACK = 1 << 9;
constexpr u64 LBR_SEL_MASK = 0x3ff;
constexpr u64 LBR_NO_INFO = 1ULL << 63;

/* Branch kinds of the software mask an event keeps in branch_reg.reg. */
constexpr u64 X86_BR_NONE = 0, X86_BR_USER = 0x1, X86_BR_KERNEL = 0x2, X86_BR_CALL = 0x4, X86_BR_RET = 0x8,
	      X86_BR_SYSCALL = 0x10, X86_BR_SYSRET = 0x20, X86_BR_INT = 0x40, X86_BR_IRET = 0x80, X86_BR_JCC = 0x100,
	      X86_BR_JMP = 0x200, X86_BR_IRQ = 0x400,
	      X86_BR_IND_CALL = 0x800, X86_BR_ABORT = 0x1000, X86_BR_IN_TX = 0x2000, X86_BR_NO_TX = 0x4000,
	      X86_BR_ZERO_CALL = 0x8000, X86_BR_CALL_STACK = 0x10000, X86_BR_IND_JMP = 0x20000;
constexpr u64 X86_BR_ANY = 0x29ffc;
constexpr u64 X86_BR_ALL = X86_BR_ANY | X86_BR_USER | X86_BR_KERNEL;
constexpr u64 X86_BR_ANY_CALL =
	X86_BR_CALL | X86_BR_IND_CALL | X86_BR_ZERO_CALL | X86_BR_SYSCALL | X86_BR_IRQ | X86_BR_INT;

/*
 * Select bits each branch-sample bit (by its shift) wants; 0 needs nothing
 * of the register, -1 is not supported. Shifts: user, kernel, hv, any,
 * any call, any return, indirect call, abort, in transaction, not in
 * transaction, conditional, call stack, indirect jump, call, no flags, no
 * cycles.
 */
constexpr int LBR_NOT_SUPP = -1;
constexpr int nhm_lbr_sel_map[PERF_SAMPLE_BRANCH_MAX_SHIFT] = { 0x2, 0x1, 0, 0x1fc, 0x1d8, 0x1e0, 0x50, 0, 0, 0, 0x4, 0, 0x40, 0, 0, 0 };
constexpr int snb_lbr_sel_map[PERF_SAMPLE_BRANCH_MAX_SHIFT] = { 0x2, 0x1, 0, 0x1fc, 0x118, 0x120, 0x10, 0, 0, 0, 0x4, 0, 0x40, 0x8, 0, 0 };
constexpr int hsw_lbr_sel_map[PERF_SAMPLE_BRANCH_MAX_SHIFT] = { 0x2, 0x1, 0, 0x1fc, 0x118, 0x120, 0x10, 0, 0, 0, 0x4, 0x238, 0x40, 0x8, 0, 0 };

int lbr_format() { return (int)x86_pmu.intel_cap.lbr_format; }

/* Bits 61-62 of a "from" value are sign-extension on write but read as 0 where transactions are absent. */
bool lbr_from_quirk_key;

u64 lbr_from_signext_quirk_rd(u64 val)
{
	if (lbr_from_quirk_key)
		val &= ~(3ULL << 61);
	return val;
}

/* A saved "from" value written back: bits 61-62 extend the sign as bits 59-60 do. */
u64 lbr_from_signext_quirk_wr(u64 val)
{
	if (lbr_from_quirk_key)
		val |= (val & (3ULL << 59)) << 2;
	return val;
}

/* The event asks for the user-space call stack: its task keeps the stack across switches. */
inline bool wants_task_callstack(u64 br_sel)
{
	return (br_sel & X86_BR_USER) && (br_sel & X86_BR_CALL_STACK);
}

inline struct x86_perf_task_context *event_task_ctx(struct perf_event *event)
{
	return event->ctx ? static_cast<struct x86_perf_task_context *>(event->ctx->task_ctx_data) : nullptr;
}

void __intel_pmu_lbr_restore(struct x86_perf_task_context *task_ctx)
{
	unsigned int mask = (unsigned int)x86_pmu.lbr_nr - 1;
	unsigned int tos = (unsigned int)task_ctx->tos;

	for (unsigned int i = 0; i < tos && i < (unsigned int)x86_pmu.lbr_nr; i++) {
		unsigned int idx = (tos - i) & mask;
		x86_pmu_wrmsr((u32)x86_pmu.lbr_from + idx, lbr_from_signext_quirk_wr(task_ctx->lbr_from[i]));
		x86_pmu_wrmsr((u32)x86_pmu.lbr_to + idx, task_ctx->lbr_to[i]);
		if (lbr_format() == LBR_FORMAT_INFO)
			x86_pmu_wrmsr(MSR_LBR_INFO_0 + idx, task_ctx->lbr_info[i]);
	}
	x86_pmu_wrmsr((u32)x86_pmu.lbr_tos, tos);
	task_ctx->lbr_stack_state = LBR_NONE;
}

void __intel_pmu_lbr_save(struct x86_perf_task_context *task_ctx)
{
	unsigned int mask = (unsigned int)x86_pmu.lbr_nr - 1;
	unsigned int tos = (unsigned int)x86_pmu_rdmsr((u32)x86_pmu.lbr_tos);

	for (unsigned int i = 0; i < tos && i < (unsigned int)x86_pmu.lbr_nr; i++) {
		unsigned int idx = (tos - i) & mask;
		task_ctx->lbr_from[i] = lbr_from_signext_quirk_rd(x86_pmu_rdmsr((u32)x86_pmu.lbr_from + idx));
		task_ctx->lbr_to[i] = x86_pmu_rdmsr((u32)x86_pmu.lbr_to + idx);
		if (lbr_format() == LBR_FORMAT_INFO)
			task_ctx->lbr_info[i] = x86_pmu_rdmsr(MSR_LBR_INFO_0 + idx);
	}
	task_ctx->tos = (int)tos;
	task_ctx->lbr_stack_state = LBR_VALID;
}

void lbr_setup(int nr, u32 from, u32 to, u64 sel_mask, const int *map)
{
	x86_pmu.lbr_nr = nr;
	x86_pmu.lbr_tos = MSR_LBR_TOS;
	x86_pmu.lbr_from = from;
	x86_pmu.lbr_to = to;
	x86_pmu.lbr_sel_mask = sel_mask;
	x86_pmu.lbr_sel_map = map;
	lbr_from_quirk_key = false;
}

void intel_pmu_lbr_disable_all_regs()
{
	u64 debugctl = x86_pmu_rdmsr(MSR_IA32_DEBUGCTLMSR);
	x86_pmu_wrmsr(MSR_IA32_DEBUGCTLMSR, debugctl & ~(DEBUGCTL_LBR | DEBUGCTL_FREEZE_LBRS_ON_PMI));
}

} // namespace

extern "C" {

void intel_pmu_lbr_init_core(void) { lbr_setup(4, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO, 0, nullptr); }

void intel_pmu_lbr_init_atom(unsigned int model, unsigned int stepping)
{
	if (model == 28 && stepping < 10) {
		pr_cont("LBR disabled due to erratum");
		return;
	}
	lbr_setup(8, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO, 0, nullptr);
}

void intel_pmu_lbr_init_slm(void)
{
	lbr_setup(8, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO, LBR_SEL_MASK, nhm_lbr_sel_map);
	pr_cont("8-deep LBR, ");
}

void intel_pmu_lbr_init_nhm(void) { lbr_setup(16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, LBR_SEL_MASK, nhm_lbr_sel_map); }
void intel_pmu_lbr_init_snb(void) { lbr_setup(16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, LBR_SEL_MASK, snb_lbr_sel_map); }

void intel_pmu_lbr_init_hsw(bool tsx)
{
	lbr_setup(16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, LBR_SEL_MASK, hsw_lbr_sel_map);
	int fmt = lbr_format();
	lbr_from_quirk_key = fmt <= LBR_FORMAT_MAX_KNOWN && (lbr_desc[fmt] & LBR_TSX) && !tsx;
}

void intel_pmu_lbr_init_knl(void) { lbr_setup(8, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, LBR_SEL_MASK, snb_lbr_sel_map); }
void intel_pmu_lbr_init_skl(void) { lbr_setup(32, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, LBR_SEL_MASK, hsw_lbr_sel_map); }

/*
 * The start-up probe of a "from" register: the value written and the one
 * put back go through the sign-extension quirk, and the read is compared
 * as the quirk reads it, so a processor that faults on unextended bits
 * 61-62 keeps its stack.
 */
bool intel_pmu_lbr_check_from(unsigned long msr, u64 mask)
{
	u64 old, back;

	if (x86_pmu_hw->read_msr((u32)msr, &old))
		return false;
	u64 val = lbr_from_signext_quirk_wr(old ^ mask);
	if (x86_pmu_hw->write_msr((u32)msr, val) || x86_pmu_hw->read_msr((u32)msr, &back))
		return false;
	bool same = back == lbr_from_signext_quirk_rd(val);
	(void)x86_pmu_hw->write_msr((u32)msr, lbr_from_signext_quirk_wr(old));
	return same;
}

void intel_pmu_lbr_reset(void)
{
	if (!x86_pmu.lbr_nr)
		return;
	for (int i = 0; i < x86_pmu.lbr_nr; i++) {
		x86_pmu_wrmsr((u32)x86_pmu.lbr_from + (u32)i, 0);
		if (lbr_format() != LBR_FORMAT_32)
			x86_pmu_wrmsr((u32)x86_pmu.lbr_to + (u32)i, 0);
		if (lbr_format() == LBR_FORMAT_INFO)
			x86_pmu_wrmsr(MSR_LBR_INFO_0 + (u32)i, 0);
	}
}

void intel_pmu_lbr_add(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	if (!x86_pmu.lbr_nr)
		return;
	cpuc->br_sel = event->hw.branch_reg.reg;
	struct x86_perf_task_context *task_ctx = event_task_ctx(event);
	if (wants_task_callstack(cpuc->br_sel) && task_ctx)
		task_ctx->lbr_callstack_users++;
	/* The stack is saved, restored or reset at context switches while this event is on. */
	perf_sched_cb_inc(event->pmu);
	/* A stack of another task's branches is no use to this event. */
	if (cpuc->lbr_users++ == 0 && !event->total_time_running)
		intel_pmu_lbr_reset();
}

void intel_pmu_lbr_del(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	if (!x86_pmu.lbr_nr)
		return;
	struct x86_perf_task_context *task_ctx = event_task_ctx(event);
	if (wants_task_callstack(cpuc->br_sel) && task_ctx)
		task_ctx->lbr_callstack_users--;
	cpuc->lbr_users--;
	WARN_ON_ONCE(cpuc->lbr_users < 0);
	perf_sched_cb_dec(event->pmu);
}

void intel_pmu_lbr_enable_all(bool pmi)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	if (!cpuc->lbr_users)
		return;
	/* From version 4 on the interrupt's end unfreezes the stack by itself. */
	if (pmi && x86_pmu.version >= 4)
		return;
	u64 select = 0;
	if (cpuc->lbr_sel) {
		select = cpuc->lbr_sel->config & x86_pmu.lbr_sel_mask;
		if (!pmi)
			x86_pmu_wrmsr(MSR_LBR_SELECT, select);
	}
	u64 orig = x86_pmu_rdmsr(MSR_IA32_DEBUGCTLMSR), debugctl = orig | DEBUGCTL_LBR;
	/* In call-stack mode a frozen stack would lose the returns: it keeps recording. */
	if (!(select & LBR_CALL_STACK))
		debugctl |= DEBUGCTL_FREEZE_LBRS_ON_PMI;
	if (debugctl != orig)
		x86_pmu_wrmsr(MSR_IA32_DEBUGCTLMSR, debugctl);
}

void intel_pmu_lbr_disable_all(void)
{
	if (this_cpu_ptr(&cpu_hw_events)->lbr_users)
		intel_pmu_lbr_disable_all_regs();
}

} // extern "C"

namespace {

inline u64 br_privilege(u64 addr) { return (addr >> 63) ? X86_BR_KERNEL : X86_BR_USER; }

} // namespace

/*
 * The kind of one recorded branch, decoded from its source instruction,
 * with the privilege of its target. User code is read without faulting;
 * kernel bytes only from kernel text (a user-chosen source could point
 * anywhere else).
 */
u64 branch_type(unsigned long from, unsigned long to, int abort)
{
	u8 buf[MAX_INSN_SIZE];
	struct insn insn;
	u64 type;
	int bytes = MAX_INSN_SIZE;

	if (!from || !to)
		return X86_BR_NONE;
	u64 from_plm = br_privilege(from), to_plm = br_privilege(to);
	if (abort)
		return X86_BR_ABORT | to_plm;
	const void *src = reinterpret_cast<const void *>(from);
	bool is64 = true;
	if (from_plm == X86_BR_USER) {
		if (!current->mm)
			return X86_BR_NONE;
		bytes = MAX_INSN_SIZE - (int)copy_from_user_nmi(buf, reinterpret_cast<const void __user *>(from),
								 MAX_INSN_SIZE);
		if (bytes <= 0)
			return X86_BR_NONE;
		src = buf;
		is64 = !test_thread_flag(TIF_IA32);
	} else if (!kernel_text_address(from)) {
		return X86_BR_NONE;
	}
	insn_init(&insn, src, bytes, is64);
	insn_get_opcode(&insn);
	if (!insn.opcode.got || !insn.opcode.nbytes)
		return X86_BR_ABORT;
	const u8 op = insn.opcode.bytes[0];
	switch (op) {
	case 0x0f:
		switch (insn.opcode.bytes[1]) {
		case 0x05: case 0x34:
			type = X86_BR_SYSCALL;
			break;
		case 0x07: case 0x35:
			type = X86_BR_SYSRET;
			break;
		default:
			type = (insn.opcode.bytes[1] >= 0x80 && insn.opcode.bytes[1] <= 0x8f) ? X86_BR_JCC : X86_BR_NONE;
			break;
		}
		break;
	case 0x70 ... 0x7f:
	case 0xe0 ... 0xe3:
		type = X86_BR_JCC;
		break;
	case 0xc2: case 0xc3: case 0xca: case 0xcb:
		type = X86_BR_RET;
		break;
	case 0xcf:
		type = X86_BR_IRET;
		break;
	case 0xcc ... 0xce:
		type = X86_BR_INT;
		break;
	case 0xe8:
		insn_get_immediate(&insn);
		type = insn.immediate.value ? X86_BR_CALL : X86_BR_ZERO_CALL;
		break;
	case 0x9a:
		type = X86_BR_CALL;
		break;
	case 0xe9 ... 0xeb:
		type = X86_BR_JMP;
		break;
	case 0xff:
		insn_get_modrm(&insn);
		switch ((insn.modrm.bytes[0] >> 3) & 7) {
		case 2: case 3:
			type = X86_BR_IND_CALL;
			break;
		case 4: case 5:
			type = X86_BR_IND_JMP;
			break;
		default:
			type = X86_BR_NONE;
			break;
		}
		break;
	default:
		type = X86_BR_NONE;
		break;
	}
	/* From user code into the kernel other than by a system call or a trap instruction: an interrupt. */
	if (from_plm == X86_BR_USER && to_plm == X86_BR_KERNEL && type != X86_BR_SYSCALL && type != X86_BR_INT)
		type = X86_BR_IRQ;
	if (type != X86_BR_NONE)
		type |= to_plm;
	return type;
}

namespace {

/* Keeps the entries of the kinds the event asked for, in their order; the others are dropped. */
void intel_pmu_lbr_filter(struct cpu_hw_events *cpuc)
{
	const u64 br_sel = cpuc->br_sel;
	bool compress = false;

	if ((br_sel & X86_BR_ALL) == X86_BR_ALL)
		return;
	for (u64 i = 0; i < cpuc->lbr_stack.nr; i++) {
		struct perf_branch_entry *e = &cpuc->lbr_stack.entries[i];
		u64 type = branch_type(e->from, e->to, e->abort);

		if (type != X86_BR_NONE && (br_sel & (X86_BR_IN_TX | X86_BR_NO_TX)))
			type |= e->in_tx ? X86_BR_IN_TX : X86_BR_NO_TX;
		if (type == X86_BR_NONE || (type & br_sel) != type) {
			e->from = 0;
			compress = true;
		}
	}
	if (!compress)
		return;
	u64 out = 0;
	for (u64 i = 0; i < cpuc->lbr_stack.nr; i++)
		if (cpuc->lbr_stack.entries[i].from)
			cpuc->lbr_stack.entries[out++] = cpuc->lbr_stack.entries[i];
	cpuc->lbr_stack.nr = out;
}

} // namespace

extern "C" {

/* Copies the stack into this CPU's branch stack, newest first, keeping the kinds the event asked for. */
void intel_pmu_lbr_read(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	const u64 mask = (u64)x86_pmu.lbr_nr - 1;
	const int fmt = lbr_format();

	if (!cpuc->lbr_users)
		return;
	u64 tos = x86_pmu_rdmsr((u32)x86_pmu.lbr_tos);
	int out = 0;
	if (fmt == LBR_FORMAT_32) {
		for (int i = 0; i < x86_pmu.lbr_nr; i++) {
			u64 v = x86_pmu_rdmsr((u32)(x86_pmu.lbr_from + ((tos - (u64)i) & mask)));
			struct perf_branch_entry *e = &cpuc->lbr_stack.entries[out++];
			*e = {};
			e->from = (u32)v;
			e->to = (u32)(v >> 32);
		}
		cpuc->lbr_stack.nr = (u64)out;
		intel_pmu_lbr_filter(cpuc);
		return;
	}
	u64 select = cpuc->lbr_sel ? cpuc->lbr_sel->config : 0;
	bool need_info = !(select & LBR_NO_INFO);
	bool call_stack = select & LBR_CALL_STACK;
	int num = call_stack ? (int)min(tos, (u64)x86_pmu.lbr_nr) : x86_pmu.lbr_nr;
	int desc = fmt <= LBR_FORMAT_MAX_KNOWN ? lbr_desc[fmt] : 0;
	for (int i = 0; i < num; i++) {
		u64 idx = (tos - (u64)i) & mask;
		u64 from = lbr_from_signext_quirk_rd(x86_pmu_rdmsr((u32)(x86_pmu.lbr_from + idx)));
		u64 to = x86_pmu_rdmsr((u32)(x86_pmu.lbr_to + idx));
		bool mis = false, pred = false, in_tx = false, abort = false;
		u16 cycles = 0;
		int skip = 0;
		if (fmt == LBR_FORMAT_INFO && need_info) {
			u64 info = x86_pmu_rdmsr(MSR_LBR_INFO_0 + (u32)idx);
			mis = info & (1ULL << 63);
			pred = !mis;
			in_tx = info & (1ULL << 62);
			abort = info & (1ULL << 61);
			cycles = (u16)info;
		} else if (fmt == LBR_FORMAT_TIME) {
			mis = from & (1ULL << 63);
			pred = !mis;
			skip = 1;
			cycles = (u16)(to >> 48);
			to = (u64)((s64)(to << 16) >> 16);
		} else {
			if (desc & LBR_EIP_FLAGS) {
				mis = from & (1ULL << 63);
				pred = !mis;
				skip = 1;
			}
			if (desc & LBR_TSX) {
				in_tx = from & (1ULL << 62);
				abort = from & (1ULL << 61);
				skip = 3;
			}
		}
		if (skip)
			from = (u64)((s64)(from << skip) >> skip);
		/* Some models record an abort twice: the second replaces the first. */
		if (abort && x86_pmu.lbr_double_abort && out > 0)
			out--;
		struct perf_branch_entry *e = &cpuc->lbr_stack.entries[out++];
		*e = {};
		e->from = from;
		e->to = to;
		e->mispred = mis;
		e->predicted = pred;
		e->in_tx = in_tx;
		e->abort = abort;
		e->cycles = cycles;
	}
	cpuc->lbr_stack.nr = (u64)out;
	intel_pmu_lbr_filter(cpuc);
}

/*
 * The branch kinds an event asked for: the software mask kept in
 * branch_reg.reg, and the select value (kinds to suppress) in
 * branch_reg.config, shared through the core's extra-register account.
 */
int intel_pmu_setup_lbr_filter(struct perf_event *event)
{
	u64 br_type = event->attr.branch_sample_type, mask = 0;

	if (!x86_pmu.lbr_nr)
		return -EOPNOTSUPP;
	if (br_type & PERF_SAMPLE_BRANCH_USER)
		mask |= X86_BR_USER;
	if (br_type & PERF_SAMPLE_BRANCH_KERNEL)
		mask |= X86_BR_KERNEL;
	if (br_type & PERF_SAMPLE_BRANCH_ANY)
		mask |= X86_BR_ANY;
	if (br_type & PERF_SAMPLE_BRANCH_ANY_CALL)
		mask |= X86_BR_ANY_CALL;
	if (br_type & PERF_SAMPLE_BRANCH_ANY_RETURN)
		mask |= X86_BR_RET | X86_BR_IRET | X86_BR_SYSRET;
	if (br_type & PERF_SAMPLE_BRANCH_IND_CALL)
		mask |= X86_BR_IND_CALL;
	if (br_type & PERF_SAMPLE_BRANCH_ABORT_TX)
		mask |= X86_BR_ABORT;
	if (br_type & PERF_SAMPLE_BRANCH_IN_TX)
		mask |= X86_BR_IN_TX;
	if (br_type & PERF_SAMPLE_BRANCH_NO_TX)
		mask |= X86_BR_NO_TX;
	if (br_type & PERF_SAMPLE_BRANCH_COND)
		mask |= X86_BR_JCC;
	if (br_type & PERF_SAMPLE_BRANCH_CALL_STACK) {
		if (!x86_pmu.lbr_sel_map || x86_pmu.lbr_sel_map[PERF_SAMPLE_BRANCH_CALL_STACK_SHIFT] <= 0)
			return -EOPNOTSUPP;
		if (mask & ~(X86_BR_USER | X86_BR_KERNEL))
			return -EINVAL;
		/* The stack is the task's own: it is saved and restored with the task's perf context. */
		mask |= X86_BR_CALL | X86_BR_IND_CALL | X86_BR_RET | X86_BR_CALL_STACK;
	}
	if (br_type & PERF_SAMPLE_BRANCH_IND_JUMP)
		mask |= X86_BR_IND_JMP;
	if (br_type & PERF_SAMPLE_BRANCH_CALL)
		mask |= X86_BR_CALL | X86_BR_ZERO_CALL;
	event->hw.branch_reg.reg = (unsigned int)mask;

	if (!x86_pmu.lbr_sel_map)
		return 0;
	u64 sel = 0;
	for (int shift = 0; shift < PERF_SAMPLE_BRANCH_MAX_SHIFT; shift++) {
		if (!(br_type & (1ULL << shift)))
			continue;
		int v = x86_pmu.lbr_sel_map[shift];
		if (v == LBR_NOT_SUPP)
			return -EOPNOTSUPP;
		sel |= (u64)v;
	}
	event->hw.branch_reg.idx = EXTRA_REG_LBR;
	/* The register suppresses what is set: the wanted kinds become clear bits, call-stack mode stays set. */
	event->hw.branch_reg.config = sel ^ (x86_pmu.lbr_sel_mask & ~LBR_CALL_STACK);
	if ((br_type & PERF_SAMPLE_BRANCH_NO_CYCLES) && (br_type & PERF_SAMPLE_BRANCH_NO_FLAGS) &&
	    lbr_format() == LBR_FORMAT_INFO)
		event->hw.branch_reg.config |= LBR_NO_INFO;
	return 0;
}

void intel_pmu_lbr_sched_task(struct perf_event_context *ctx, bool sched_in)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	auto *task_ctx = ctx ? static_cast<struct x86_perf_task_context *>(ctx->task_ctx_data) : nullptr;

	if (!cpuc->lbr_users)
		return;
	if (task_ctx) {
		if (sched_in) {
			if (task_ctx->lbr_callstack_users && task_ctx->lbr_stack_state == LBR_VALID)
				__intel_pmu_lbr_restore(task_ctx);
			else
				intel_pmu_lbr_reset();
		} else if (!task_ctx->lbr_callstack_users) {
			task_ctx->lbr_stack_state = LBR_NONE;
		} else {
			__intel_pmu_lbr_save(task_ctx);
		}
		return;
	}
	/* Without per-task stacks the stack a new task finds is another task's: it starts empty. */
	if (sched_in)
		intel_pmu_lbr_reset();
}

} // extern "C"
