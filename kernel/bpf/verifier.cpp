/*
 * The verifier: decides whether a program may run in the kernel.
 *
 * It resolves the program's map references, proves the control-flow graph
 * acyclic with every instruction reachable, then walks every path with an
 * abstract state of the registers and the stack, applying the rules of each
 * instruction. States met again at pruning points end a path early. An
 * accepted program has its dead code turned into no-ops, its context
 * accesses rewritten for the kernel's structure and its helper calls bound.
 *
 * One check runs at a time: the log and the control-flow arrays are this
 * file's globals, under bpf_verifier_lock.
 */
#include "verifier.h"
#include <varno/bpf.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <stdarg.h>

namespace {

// Bounds the instructions do_check walks over all paths together, not the program's length: a
// block of 10 instructions walked on 5 paths costs 50. Going past it fails the check with -E2BIG.
constexpr int BPF_COMPLEXITY_LIMIT_INSNS = 98304;
// Bounds the branches waiting in the queue at one time. The push that makes them 1025 fails and
// empties the queue.
constexpr int BPF_COMPLEXITY_LIMIT_STACK = 1024;
// Both log limits are inclusive: a buffer of 128 bytes is accepted, one of 127 gives -EINVAL.
constexpr u32 BPF_LOG_MIN = 128;
constexpr u32 BPF_LOG_MAX = 0xffffff;

// Ends each list in explored_states and also flags a pruning point. A null entry means states are
// neither compared nor recorded at that instruction; the mark alone means a pruning point with
// nothing recorded yet. It points to no memory, so a loop over a list must stop on the mark, not
// on null.
struct bpf_verifier_state_list *const STATE_LIST_MARK = reinterpret_cast<struct bpf_verifier_state_list *>(-1L);

// Tells check_reg_arg how a register is used. A source must have been written before. DST_OP turns
// the register into an unknown value at once, while DST_OP_NO_MARK leaves its state for
// instructions that still need it, such as r1 += 4 or r1 = *(u32 *)(r1 + 0).
enum reg_arg_type {
	SRC_OP,
	DST_OP,
	DST_OP_NO_MARK,
};

// Carries facts from one argument of a call to the later ones: the map gives the size of the key
// or value that follows, and a buffer waits for the length in the next register. check_call clears
// it before looking at R1.
struct bpf_call_arg_meta {
	struct bpf_map *map_ptr;
	// Holds for the latest buffer argument. When set, the helper fills the buffer, so
	// check_stack_boundary skips the test for initialised bytes and notes regno and access_size
	// instead.
	bool raw_mode;
	// Copied from the helper's prototype. A packet pointer is accepted as an argument only if this
	// is set and the program type passes may_access_direct_pkt_data.
	bool pkt_access;
	int regno;
	// Stays 0 unless a stack buffer to be filled was noted, so the loop in check_call that marks
	// the bytes as written then does nothing.
	int access_size;
};

DEFINE_MUTEX(bpf_verifier_lock);

/* The log: only this check's caller sees it. */
u32 log_level, log_size, log_len;
// Valid only while log_level is non-zero: bpf_check frees the buffer without clearing the pointer,
// so log_level has to be tested first.
char *log_buf;

__printf(1, 2) void verbose(const char *fmt, ...)
{
	va_list args;

	// The last byte is kept for the terminating zero. vscnprintf returns what it stored, not what
	// it wanted to store, so log_len stops at log_size - 1, and bpf_check recognises a cut log by
	// that value: with 128 bytes it ends at 127.
	if (log_level == 0 || log_len >= log_size - 1)
		return;
	va_start(args, fmt);
	log_len += (u32)vscnprintf(log_buf + log_len, log_size - log_len, fmt, args);
	va_end(args);
}

// Indexed by enum bpf_reg_type, so the order must follow that enum and a new type needs an entry
// here.
constexpr const char *reg_type_str[] = {
	"?", "inv", "ctx", "map_ptr", "map_value", "map_value_or_null", "fp", "fp", "imm", "pkt", "pkt_end",
	"map_value_adj",
};

constexpr const char *bpf_class_string[] = { "ld", "ldx", "st", "stx", "alu", "jmp", "BUG", "alu64" };

// Indexed by the operation's upper four bits. It has 16 places because instructions are printed
// before they are checked, so an undefined operation must still index inside the array.
constexpr const char *bpf_alu_string[16] = {
	"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian",
};

// Indexed by the size code shifted right by 3: BPF_DW is 0x18 and gives entry 3, "u64".
constexpr const char *bpf_ldst_string[] = { "u32", "u16", "u8", "u64" };

constexpr const char *bpf_jmp_string[16] = {
	"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=", "call", "exit",
};

// Whatever is not a plain number counts as a pointer, NOT_INIT included, so callers reject
// unwritten registers before they ask.
bool is_pointer_kind(enum bpf_reg_type t)
{
	return t != UNKNOWN_VALUE && t != CONST_IMM;
}

/* Leaking a pointer matters only to a loader that may not see kernel addresses. */
bool __is_pointer_value(bool allow_ptr_leaks, const struct bpf_reg_state *reg)
{
	return !allow_ptr_leaks && is_pointer_kind(reg->type);
}

// These are the types for which print_verifier_state follows map_ptr to show the key and value
// sizes.
bool is_map_kind(enum bpf_reg_type t)
{
	return t == CONST_PTR_TO_MAP || t == PTR_TO_MAP_VALUE || t == PTR_TO_MAP_VALUE_OR_NULL ||
	       t == PTR_TO_MAP_VALUE_ADJ;
}

void print_verifier_state(const struct bpf_verifier_state *state)
{
	for (int i = 0; i < MAX_BPF_REG; i++) {
		const struct bpf_reg_state *reg = &state->regs[i];
		enum bpf_reg_type t = reg->type;

		if (t == NOT_INIT)
			continue;
		verbose(" R%d=%s", i, reg_type_str[t]);
		if (t == CONST_IMM || t == PTR_TO_STACK)
			verbose("%lld", (long long)reg->imm);
		else if (t == PTR_TO_PACKET)
			verbose("(id=%d,off=%d,r=%d)", reg->id, reg->off, reg->range);
		else if (t == UNKNOWN_VALUE && reg->imm)
			verbose("%lld", (long long)reg->imm);
		else if (is_map_kind(t))
			verbose("(ks=%d,vs=%d,id=%u)", reg->map_ptr->key_size, reg->map_ptr->value_size, reg->id);
		// A bound equal to its limit means that nothing is known on that side, so it is left out
		// of the log.
		if (reg->min_value != BPF_REGISTER_MIN_RANGE)
			verbose(",min_value=%lld", (long long)reg->min_value);
		if (reg->max_value != BPF_REGISTER_MAX_RANGE)
			verbose(",max_value=%llu", (unsigned long long)reg->max_value);
	}
	// Testing the first byte of each eight-byte slot is enough, since a spill marks all eight
	// bytes together. With a stack of 512 bytes, i = 504 prints as fp-8.
	for (int i = 0; i < MAX_BPF_STACK; i += BPF_REG_SIZE) {
		if (state->stack_slot_type[i] == STACK_SPILL)
			verbose(" fp%d=%s", -MAX_BPF_STACK + i, reg_type_str[state->spilled_regs[i / BPF_REG_SIZE].type]);
	}
	verbose("\n");
}

// Runs before the instruction's rules have been applied, so encodings that will be refused must
// print too; those come out as BUG lines.
void print_bpf_insn(const struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	u8 cls = BPF_CLASS(insn->code);

	if (cls == BPF_ALU || cls == BPF_ALU64) {
		const char *prefix = cls == BPF_ALU ? "(u32) " : "";

		if (BPF_SRC(insn->code) == BPF_X)
			verbose("(%02x) %sr%d %s %sr%d\n", insn->code, prefix, insn->dst_reg,
				bpf_alu_string[BPF_OP(insn->code) >> 4], prefix, insn->src_reg);
		else
			verbose("(%02x) %sr%d %s %s%d\n", insn->code, prefix, insn->dst_reg,
				bpf_alu_string[BPF_OP(insn->code) >> 4], prefix, insn->imm);
	} else if (cls == BPF_STX) {
		if (BPF_MODE(insn->code) == BPF_MEM)
			verbose("(%02x) *(%s *)(r%d %+d) = r%d\n", insn->code, bpf_ldst_string[BPF_SIZE(insn->code) >> 3],
				insn->dst_reg, insn->off, insn->src_reg);
		else if (BPF_MODE(insn->code) == BPF_XADD)
			verbose("(%02x) lock *(%s *)(r%d %+d) += r%d\n", insn->code,
				bpf_ldst_string[BPF_SIZE(insn->code) >> 3], insn->dst_reg, insn->off, insn->src_reg);
		else
			verbose("BUG_%02x\n", insn->code);
	} else if (cls == BPF_ST) {
		if (BPF_MODE(insn->code) != BPF_MEM) {
			verbose("BUG_st_%02x\n", insn->code);
			return;
		}
		verbose("(%02x) *(%s *)(r%d %+d) = %d\n", insn->code, bpf_ldst_string[BPF_SIZE(insn->code) >> 3],
			insn->dst_reg, insn->off, insn->imm);
	} else if (cls == BPF_LDX) {
		if (BPF_MODE(insn->code) != BPF_MEM) {
			verbose("BUG_ldx_%02x\n", insn->code);
			return;
		}
		verbose("(%02x) r%d = *(%s *)(r%d %+d)\n", insn->code, insn->dst_reg,
			bpf_ldst_string[BPF_SIZE(insn->code) >> 3], insn->src_reg, insn->off);
	} else if (cls == BPF_LD) {
		if (BPF_MODE(insn->code) == BPF_ABS) {
			verbose("(%02x) r0 = *(%s *)skb[%d]\n", insn->code, bpf_ldst_string[BPF_SIZE(insn->code) >> 3],
				insn->imm);
		} else if (BPF_MODE(insn->code) == BPF_IND) {
			verbose("(%02x) r0 = *(%s *)skb[r%d + %d]\n", insn->code,
				bpf_ldst_string[BPF_SIZE(insn->code) >> 3], insn->src_reg, insn->imm);
		} else if (BPF_MODE(insn->code) == BPF_IMM) {
			// A 64-bit load spans two instructions: the low half is in this one and the high half
			// in the next. The u32 cast stops a negative low half from spreading ones into the
			// high half.
			u64 imm = ((u64)(insn + 1)->imm << 32) | (u32)insn->imm;
			bool map_ptr = insn->src_reg == BPF_PSEUDO_MAP_FD;

			// The descriptor has already been replaced by the map's kernel address, which a loader
			// without allow_ptr_leaks must not read in the log.
			if (map_ptr && !env->allow_ptr_leaks)
				imm = 0;
			verbose("(%02x) r%d = 0x%llx\n", insn->code, insn->dst_reg, (unsigned long long)imm);
		} else {
			verbose("BUG_ld_%02x\n", insn->code);
		}
	} else if (cls == BPF_JMP) {
		u8 opcode = BPF_OP(insn->code);

		if (opcode == BPF_CALL)
			verbose("(%02x) call %d\n", insn->code, insn->imm);
		else if (insn->code == (BPF_JMP | BPF_JA))
			verbose("(%02x) goto pc%+d\n", insn->code, insn->off);
		else if (insn->code == (BPF_JMP | BPF_EXIT))
			verbose("(%02x) exit\n", insn->code);
		else if (BPF_SRC(insn->code) == BPF_X)
			verbose("(%02x) if r%d %s r%d goto pc%+d\n", insn->code, insn->dst_reg,
				bpf_jmp_string[opcode >> 4], insn->src_reg, insn->off);
		else
			verbose("(%02x) if r%d %s 0x%x goto pc%+d\n", insn->code, insn->dst_reg,
				bpf_jmp_string[opcode >> 4], insn->imm, insn->off);
	} else {
		verbose("(%02x) %s\n", insn->code, bpf_class_string[cls]);
	}
}

/* ---- pending paths ---- */

} // namespace

// One branch still to be walked, with a full copy of the registers and the stack as they were at
// the jump. The list at env->head owns it from push_stack until pop_stack frees it.
struct bpf_verifier_stack_elem {
	struct bpf_verifier_state st;
	int insn_idx;
	// The jump that queued the branch. It appears in the "from x to y" log lines and is handed to
	// an analyzer's hook.
	int prev_insn_idx;
	struct bpf_verifier_stack_elem *next;
};

namespace {

// Makes the newest queued branch the current state and frees its record. Taking the newest first
// gives a depth-first walk, which pruning depends on. The queue is empty when -1 comes back; a
// real index is never negative, because check_cfg has bounded the jump targets, so callers may
// loop while the result is >= 0.
int pop_stack(struct bpf_verifier_env *env, int *prev_insn_idx)
{
	struct bpf_verifier_stack_elem *elem = env->head;
	int insn_idx;

	if (!elem)
		return -1;
	memcpy(&env->cur_state, &elem->st, sizeof(env->cur_state));
	insn_idx = elem->insn_idx;
	if (prev_insn_idx)
		*prev_insn_idx = elem->prev_insn_idx;
	env->head = elem->next;
	kfree(elem);
	env->stack_size--;
	return insn_idx;
}

// Queues a copy of the current state to be resumed at insn_idx. The returned pointer refers to the
// queued copy, so that the caller can refine what the taken branch knows; it is good only until
// that branch is popped.
struct bpf_verifier_state *push_stack(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx)
{
	auto *elem = static_cast<struct bpf_verifier_stack_elem *>(kmalloc(sizeof(struct bpf_verifier_stack_elem), GFP_KERNEL));

	if (!elem)
		goto err;
	memcpy(&elem->st, &env->cur_state, sizeof(env->cur_state));
	elem->insn_idx = insn_idx;
	elem->prev_insn_idx = prev_insn_idx;
	elem->next = env->head;
	env->head = elem;
	env->stack_size++;
	// Tested after the element is linked in, so the cleanup below frees the new element along with
	// the others.
	if (env->stack_size > BPF_COMPLEXITY_LIMIT_STACK) {
		verbose("BPF program is too complex\n");
		goto err;
	}
	return &elem->st;
err:
	// A failed push drops the whole queue, and each pop overwrites env->cur_state. After a nullptr
	// the current state has no meaning and the check has to end.
	while (pop_stack(env, nullptr) >= 0)
		;
	return nullptr;
}

/* ---- register states ---- */

constexpr int caller_saved[] = { BPF_REG_0, BPF_REG_1, BPF_REG_2, BPF_REG_3, BPF_REG_4, BPF_REG_5 };

// Takes an array and an index, so a single register state can be passed as an array of one with
// index 0. The two limits stand for "no bound known".
void reset_reg_range_values(struct bpf_reg_state *regs, u32 regno)
{
	regs[regno].min_value = BPF_REGISTER_MIN_RANGE;
	regs[regno].max_value = BPF_REGISTER_MAX_RANGE;
	regs[regno].value_from_signed = false;
}

void init_reg_state(struct bpf_reg_state *regs)
{
	for (int i = 0; i < MAX_BPF_REG; i++) {
		// Clears the whole record, including bytes between fields, because states_equal compares
		// registers with memcmp and stray bytes would make equal states differ.
		memset(&regs[i], 0, sizeof(regs[i]));
		regs[i].type = NOT_INIT;
		regs[i].imm = 0;
		reset_reg_range_values(regs, (u32)i);
	}
	// On entry the program may read just the context pointer in R1 and the frame pointer in R10;
	// the other registers fail as sources until they are written.
	regs[BPF_REG_10].type = FRAME_PTR;
	regs[BPF_REG_1].type = PTR_TO_CTX;
}

// Leaves min_value and max_value alone. check_alu_op needs that, since the result's bounds have
// been computed by the time it calls this. Where the value is entirely new, the bounds must be
// reset as well.
void __mark_reg_unknown_value(struct bpf_reg_state *regs, u32 regno)
{
	regs[regno].type = UNKNOWN_VALUE;
	regs[regno].id = 0;
	// For an unknown value, imm counts the upper bits known to be zero: 0 claims nothing, while 56
	// says that the value fits in one byte.
	regs[regno].imm = 0;
}

void mark_reg_unknown_value(struct bpf_reg_state *regs, u32 regno)
{
	__mark_reg_unknown_value(regs, regno);
}

void mark_reg_unknown_value_and_range(struct bpf_reg_state *regs, u32 regno)
{
	mark_reg_unknown_value(regs, regno);
	reset_reg_range_values(regs, regno);
}

// Turns a bound outside the tracked range into "unknown". max_value is unsigned, so a difference
// below zero shows up as a huge number and is caught by the first test: 3 - 5 becomes 2^64 - 2.
void check_reg_overflow(struct bpf_reg_state *reg)
{
	if (reg->max_value > BPF_REGISTER_MAX_RANGE)
		reg->max_value = BPF_REGISTER_MAX_RANGE;
	if (reg->min_value < BPF_REGISTER_MIN_RANGE || reg->min_value > BPF_REGISTER_MAX_RANGE)
		reg->min_value = BPF_REGISTER_MIN_RANGE;
}

int check_reg_arg(struct bpf_reg_state *regs, u32 regno, enum reg_arg_type t)
{
	// The register fields of an instruction are four bits wide and can therefore name registers
	// beyond R10.
	if (regno >= MAX_BPF_REG) {
		verbose("R%d is invalid\n", regno);
		return -EINVAL;
	}
	if (t == SRC_OP) {
		if (regs[regno].type == NOT_INIT) {
			verbose("R%d !read_ok\n", regno);
			return -EACCES;
		}
	} else {
		if (regno == BPF_REG_10) {
			verbose("frame pointer is read only\n");
			return -EACCES;
		}
		// The type, id and imm are replaced but the bounds survive, so callers that write a new
		// value reset the bounds themselves.
		if (t == DST_OP)
			mark_reg_unknown_value(regs, regno);
	}
	return 0;
}

int bpf_size_to_bytes(int bpf_size)
{
	switch (bpf_size) {
	case BPF_W: return 4;
	case BPF_H: return 2;
	case BPF_B: return 1;
	case BPF_DW: return 8;
	default: return -EINVAL;
	}
}

// Lists the types whose full state is kept across a store to the stack and a load back. Other
// types, PTR_TO_MAP_VALUE_ADJ among them, are stored as plain data and come back as unknown
// values.
bool is_spillable_regtype(enum bpf_reg_type type)
{
	switch (type) {
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MAP_VALUE_OR_NULL:
	case PTR_TO_STACK:
	case PTR_TO_CTX:
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_END:
	case FRAME_PTR:
	case CONST_PTR_TO_MAP:
		return true;
	default:
		return false;
	}
}

/* ---- memory ---- */

int check_stack_write(struct bpf_verifier_state *state, int off, int size, int value_regno)
{
	// The offset is negative, counted from the frame pointer: with a stack of 512 bytes, off = -16
	// is byte 496 and slot 62.
	int slot = (MAX_BPF_STACK + off) / BPF_REG_SIZE;

	if (value_regno >= 0 && is_spillable_regtype(state->regs[value_regno].type)) {
		// A pointer stored in part could not be restored later, so a spill must cover its whole
		// slot. The alignment test in check_mem_access has already made off a multiple of 8 for
		// this size.
		if (size != BPF_REG_SIZE) {
			verbose("invalid size of register spill\n");
			return -EACCES;
		}
		memcpy(&state->spilled_regs[slot], &state->regs[value_regno], sizeof(struct bpf_reg_state));
		for (int i = 0; i < BPF_REG_SIZE; i++)
			state->stack_slot_type[MAX_BPF_STACK + off + i] = STACK_SPILL;
	} else {
		u8 *slot_type = &state->stack_slot_type[slot * BPF_REG_SIZE];

		/* Part of a spilled register overwritten leaves its other bytes as plain data too. */
		if (slot_type[0] == STACK_SPILL) {
			for (int i = 0; i < BPF_REG_SIZE; i++)
				slot_type[i] = STACK_MISC;
		}
		// states_equal compares the saved registers of slots in use, so a leftover from an earlier
		// spill would keep matching states from being recognised.
		memset(&state->spilled_regs[slot], 0, sizeof(struct bpf_reg_state));
		for (int i = 0; i < size; i++)
			state->stack_slot_type[MAX_BPF_STACK + off + i] = STACK_MISC;
	}
	return 0;
}

int check_stack_read(struct bpf_verifier_state *state, int off, int size, int value_regno)
{
	u8 *slot_type = &state->stack_slot_type[MAX_BPF_STACK + off];

	// The first byte read decides the case. A narrow load that starts inside a spilled register
	// also comes here and is refused because of its size.
	if (slot_type[0] == STACK_SPILL) {
		if (size != BPF_REG_SIZE) {
			verbose("invalid size of register spill\n");
			return -EACCES;
		}
		for (int i = 1; i < BPF_REG_SIZE; i++) {
			if (slot_type[i] != STACK_SPILL) {
				verbose("corrupted spill memory\n");
				return -EACCES;
			}
		}
		// A fill restores the type, the id and the packet or map details of the saved register. A
		// value_regno of -1 means that no register receives the data, as in an atomic add.
		if (value_regno >= 0)
			memcpy(&state->regs[value_regno], &state->spilled_regs[(MAX_BPF_STACK + off) / BPF_REG_SIZE],
			       sizeof(struct bpf_reg_state));
		return 0;
	}
	// Each byte must have been written as plain data on this path: after a four-byte store at
	// fp-8, an eight-byte load from fp-8 fails at i = 4.
	for (int i = 0; i < size; i++) {
		if (slot_type[i] != STACK_MISC) {
			verbose("invalid read from stack off %d+%d size %d\n", off, i, size);
			return -EACCES;
		}
	}
	if (value_regno >= 0)
		mark_reg_unknown_value_and_range(state->regs, (u32)value_regno);
	return 0;
}

int check_map_access(struct bpf_verifier_env *env, u32 regno, int off, int size)
{
	const struct bpf_map *map = env->cur_state.regs[regno].map_ptr;

	// The sum is formed in 64 bits so that two large ints cannot wrap. For a value_size of 16, off
	// 12 with size 4 passes and off 13 fails.
	if (off < 0 || size <= 0 || (u64)off + (u64)size > map->value_size) {
		verbose("invalid access to map value, value_size=%d off=%d size=%d\n", map->value_size, off, size);
		return -EACCES;
	}
	return 0;
}

// Tests the access at the smallest and at the largest offset the register may hold, which covers
// those between. With a value_size of 64 and bounds 0 to 60, a four-byte load at off 0 ends at 4
// and at 64 and passes; an upper bound of 61 fails.
int check_map_access_adj(struct bpf_verifier_env *env, u32 regno, int off, int size)
{
	struct bpf_verifier_state *state = &env->cur_state;
	struct bpf_reg_state *reg = &state->regs[regno];
	int err;

	if (log_level)
		print_verifier_state(state);
	// Acceptance now rests on register bounds, so from here on states_equal may no longer treat
	// states that differ in their bounds as the same.
	env->varlen_map_value_access = true;
	if (reg->min_value < 0) {
		verbose("R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
			regno);
		return -EACCES;
	}
	err = check_map_access(env, regno, (int)(reg->min_value + off), size);
	if (err) {
		verbose("R%d min value is outside of the array range\n", regno);
		return err;
	}
	// The limit means "no upper bound", so it has to be refused here before it is used as a real
	// offset below.
	if (reg->max_value == BPF_REGISTER_MAX_RANGE) {
		verbose("R%d unbounded memory access, make sure to bounds check any array access into a map\n",
			regno);
		return -EACCES;
	}
	return check_map_access(env, regno, (int)(reg->max_value + off), size);
}

// These program types may write to the packet and may pass packet pointers to helpers. Loads
// through a packet pointer do not depend on this test.
bool may_access_direct_pkt_data(const struct bpf_verifier_env *env)
{
	switch (env->prog->type) {
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
	case BPF_PROG_TYPE_XDP:
		return true;
	default:
		return false;
	}
}

int check_packet_access(struct bpf_verifier_env *env, u32 regno, int off, int size)
{
	const struct bpf_reg_state *reg = &env->cur_state.regs[regno];
	/* A helper's size is any int: the end is summed wide so that it cannot wrap below the range. */
	s64 start = (s64)off + reg->off;

	// range is how far the packet is proven to reach, counted from the same origin as reg->off,
	// and stays 0 until a comparison with the packet end raises it. With reg->off 14 and range 34,
	// a four-byte load at off 16 ends at 34 and passes; at off 17 it fails.
	if (start < 0 || size <= 0 || start + size > reg->range) {
		verbose("invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", (int)start, size, regno,
			reg->id, reg->off, reg->range);
		return -EACCES;
	}
	return 0;
}

int check_ctx_access(struct bpf_verifier_env *env, int off, int size, enum bpf_access_type t,
		     enum bpf_reg_type *reg_type)
{
	const struct bpf_verifier_ops *ops = env->prog->aux->ops;

	// In an analyzer run the program type's access rule is not consulted, and reg_type keeps the
	// value the caller gave it.
	if (env->analyzer_ops)
		return 0;
	if (ops->is_valid_access && ops->is_valid_access(off, size, t, reg_type)) {
		// Keeps the highest end of any accepted context access: four bytes at offset 8 raise it to
		// at least 12.
		if (env->prog->aux->max_ctx_offset < (u32)(off + size))
			env->prog->aux->max_ctx_offset = (u32)(off + size);
		return 0;
	}
	verbose("invalid bpf_context access off=%d size=%d\n", off, size);
	return -EACCES;
}

// Applies the rules of the kind of memory that regno points to. It serves loads, stores, both
// halves of an atomic add and the buffers helpers fill. value_regno is the register loaded or
// stored, or -1 when there is none to mark or to test for a leaked pointer.
int check_mem_access(struct bpf_verifier_env *env, u32 regno, int off, int bpf_size, enum bpf_access_type t,
		     int value_regno)
{
	struct bpf_verifier_state *state = &env->cur_state;
	struct bpf_reg_state *reg = &state->regs[regno];
	int size, err = 0;

	// Folds in the pointer's own offset, so that below, off counts from the frame pointer for both
	// stack pointer types.
	if (reg->type == PTR_TO_STACK)
		off += (int)reg->imm;
	size = bpf_size_to_bytes(bpf_size);
	if (size < 0)
		return size;
	// For the two exempt types, off alone is not the final offset. On the stack this test also
	// keeps an access within one slot: -4 % 8 is -4, so an eight-byte access at fp-4 is refused.
	if (reg->type != PTR_TO_PACKET && reg->type != PTR_TO_MAP_VALUE_ADJ && off % size != 0) {
		verbose("misaligned access off %d size %d\n", off, size);
		return -EACCES;
	}

	if (reg->type == PTR_TO_MAP_VALUE || reg->type == PTR_TO_MAP_VALUE_ADJ) {
		// Map contents can be read outside the program, so a stored pointer would hand out a
		// kernel address.
		if (t == BPF_WRITE && value_regno >= 0 &&
		    __is_pointer_value(env->allow_ptr_leaks, &state->regs[value_regno])) {
			verbose("R%d leaks addr into map\n", value_regno);
			return -EACCES;
		}
		if (reg->type == PTR_TO_MAP_VALUE_ADJ) {
			err = check_map_access_adj(env, regno, off, size);
		} else {
			err = check_map_access(env, regno, off, size);
		}
		if (!err && t == BPF_READ && value_regno >= 0)
			mark_reg_unknown_value_and_range(state->regs, (u32)value_regno);
	} else if (reg->type == PTR_TO_CTX) {
		enum bpf_reg_type reg_type = UNKNOWN_VALUE;

		if (t == BPF_WRITE && value_regno >= 0 &&
		    __is_pointer_value(env->allow_ptr_leaks, &state->regs[value_regno])) {
			verbose("R%d leaks addr into ctx\n", value_regno);
			return -EACCES;
		}
		err = check_ctx_access(env, off, size, t, &reg_type);
		if (!err && t == BPF_READ && value_regno >= 0) {
			mark_reg_unknown_value_and_range(state->regs, (u32)value_regno);
			// Set after the marking, which would overwrite it: is_valid_access may have named a
			// pointer type for this field.
			state->regs[value_regno].type = reg_type;
		}
	} else if (reg->type == FRAME_PTR || reg->type == PTR_TO_STACK) {
		// The end needs no test of its own. off is a negative multiple of size here, so off + size
		// is at most 0.
		if (off >= 0 || off < -MAX_BPF_STACK) {
			verbose("invalid stack off=%d size=%d\n", off, size);
			return -EACCES;
		}
		if (t == BPF_WRITE) {
			// A partial store would turn the rest of the spilled pointer into readable data, as
			// check_stack_write shows. A store of all eight bytes leaves nothing of the pointer
			// behind and is allowed.
			if (!env->allow_ptr_leaks && state->stack_slot_type[MAX_BPF_STACK + off] == STACK_SPILL &&
			    size != BPF_REG_SIZE) {
				verbose("attempt to corrupt spilled pointer on stack\n");
				return -EACCES;
			}
			err = check_stack_write(state, off, size, value_regno);
		} else {
			err = check_stack_read(state, off, size, value_regno);
		}
	} else if (reg->type == PTR_TO_PACKET) {
		if (t == BPF_WRITE && !may_access_direct_pkt_data(env)) {
			verbose("cannot write into packet\n");
			return -EACCES;
		}
		if (t == BPF_WRITE) {
			// Remembered for the whole program, because convert_ctx_accesses passes it to
			// gen_prologue.
			env->seen_direct_write = true;
			if (value_regno >= 0 && __is_pointer_value(env->allow_ptr_leaks, &state->regs[value_regno])) {
				verbose("R%d leaks addr into packet\n", value_regno);
				return -EACCES;
			}
		}
		err = check_packet_access(env, regno, off, size);
		if (!err && t == BPF_READ && value_regno >= 0)
			mark_reg_unknown_value_and_range(state->regs, (u32)value_regno);
	} else {
		verbose("R%d invalid mem access '%s'\n", regno, reg_type_str[reg->type]);
		return -EACCES;
	}

	if (!err && size <= 2 && value_regno >= 0 && env->allow_ptr_leaks &&
	    state->regs[value_regno].type == UNKNOWN_VALUE) {
		/* A one- or two-byte load leaves the upper bits zero. */
		state->regs[value_regno].imm = 64 - size * 8;
	}
	return err;
}

int check_xadd(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = env->cur_state.regs;
	const struct bpf_reg_state *dst;
	int err;

	// Atomic adds exist for four and eight bytes only.
	if ((BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) || insn->imm != 0) {
		verbose("BPF_XADD uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_arg(regs, insn->src_reg, SRC_OP);
	if (err)
		return err;
	err = check_reg_arg(regs, insn->dst_reg, SRC_OP);
	if (err)
		return err;
	if (__is_pointer_value(env->allow_ptr_leaks, &regs[insn->src_reg])) {
		verbose("R%d leaks addr into mem\n", insn->src_reg);
		return -EACCES;
	}
	// convert_ctx_accesses rewrites plain loads and stores, so an atomic add on the context would
	// keep an offset that was never translated.
	if (regs[insn->dst_reg].type == PTR_TO_CTX) {
		verbose("BPF_XADD stores into R%d context is not allowed\n", insn->dst_reg);
		return -EACCES;
	}
	// An atomic add reads its target and then writes it, so both rule sets apply. With -1 the read
	// marks no register as loaded.
	err = check_mem_access(env, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_READ, -1);
	if (err)
		return err;
	dst = &regs[insn->dst_reg];
	if (!env->allow_ptr_leaks && (dst->type == FRAME_PTR || dst->type == PTR_TO_STACK)) {
		/*
		 * The add turns a spilled register into plain data holding its
		 * value plus the addend: for a pointer, its address handed out.
		 */
		int off = insn->off + (dst->type == PTR_TO_STACK ? (int)dst->imm : 0);

		// The read check above has already bounded this offset, so the index lies within the stack
		// array.
		if (env->cur_state.stack_slot_type[MAX_BPF_STACK + off] == STACK_SPILL) {
			verbose("attempt to corrupt spilled pointer on stack\n");
			return -EACCES;
		}
	}
	return check_mem_access(env, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1);
}

/* Memory a helper reads or fills must lie inside the stack and, unless it fills it, be initialised. */
int check_stack_boundary(struct bpf_verifier_env *env, int regno, int access_size, bool zero_size_allowed,
			 struct bpf_call_arg_meta *meta)
{
	struct bpf_verifier_state *state = &env->cur_state;
	struct bpf_reg_state *regs = state->regs;
	int off;

	if (regs[regno].type != PTR_TO_STACK) {
		// A constant 0 with length 0 is how a program passes no buffer at all. Any other value
		// that is not a stack pointer is refused.
		if (zero_size_allowed && access_size == 0 && regs[regno].type == CONST_IMM && regs[regno].imm == 0)
			return 0;
		verbose("R%d type=%s expected=%s\n", regno, reg_type_str[regs[regno].type], reg_type_str[PTR_TO_STACK]);
		return -EACCES;
	}
	off = (int)regs[regno].imm;
	// With off = -16, an access_size of 16 ends exactly at the frame pointer and passes, while 17
	// fails.
	if (off >= 0 || off < -MAX_BPF_STACK || off + access_size > 0 || access_size <= 0) {
		verbose("invalid stack type R%d off=%d access_size=%d\n", regno, off, access_size);
		return -EACCES;
	}
	// The helper writes these bytes, so their present content does not matter. They are noted here
	// and marked as written by check_call once the remaining arguments have passed.
	if (meta && meta->raw_mode) {
		meta->access_size = access_size;
		meta->regno = regno;
		return 0;
	}
	for (int i = 0; i < access_size; i++) {
		// Bytes of a spilled register fail here as well as unwritten ones, so a helper is not
		// handed a saved pointer as plain data.
		if (state->stack_slot_type[MAX_BPF_STACK + off + i] != STACK_MISC) {
			verbose("invalid indirect read from stack off %d+%d size %d\n", off, i, access_size);
			return -EACCES;
		}
	}
	return 0;
}

// Must be called for R1 to R5 in that order with the same meta: a key or value needs the map from
// an earlier argument, and a length describes the register just before it.
int check_func_arg(struct bpf_verifier_env *env, u32 regno, enum bpf_arg_type arg_type,
		   struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *regs = env->cur_state.regs;
	struct bpf_reg_state *reg = &regs[regno];
	enum bpf_reg_type expected_type, type = reg->type;
	int err = 0;

	if (arg_type == ARG_DONTCARE)
		return 0;
	if (type == NOT_INIT) {
		verbose("R%d !read_ok\n", regno);
		return -EACCES;
	}
	// Any initialised number will do, but a pointer passed this way would reach the helper as a
	// plain value.
	if (arg_type == ARG_ANYTHING) {
		if (__is_pointer_value(env->allow_ptr_leaks, reg)) {
			verbose("R%d leaks addr into helper function\n", regno);
			return -EACCES;
		}
		return 0;
	}
	if (type == PTR_TO_PACKET && !(may_access_direct_pkt_data(env) && meta->pkt_access)) {
		verbose("helper access to the packet is not allowed\n");
		return -EACCES;
	}

	if (arg_type == ARG_PTR_TO_MAP_KEY || arg_type == ARG_PTR_TO_MAP_VALUE) {
		expected_type = PTR_TO_STACK;
		// A packet pointer may stand in for a stack pointer here, having passed the packet test
		// above; its proven range is then checked instead of the stack.
		if (type != PTR_TO_PACKET && type != expected_type)
			goto err_type;
	} else if (arg_type == ARG_CONST_STACK_SIZE || arg_type == ARG_CONST_STACK_SIZE_OR_ZERO) {
		expected_type = CONST_IMM;
		if (type != expected_type)
			goto err_type;
	} else if (arg_type == ARG_CONST_MAP_PTR) {
		expected_type = CONST_PTR_TO_MAP;
		if (type != expected_type)
			goto err_type;
	} else if (arg_type == ARG_PTR_TO_CTX) {
		expected_type = PTR_TO_CTX;
		if (type != expected_type)
			goto err_type;
	} else if (arg_type == ARG_PTR_TO_STACK || arg_type == ARG_PTR_TO_RAW_STACK) {
		expected_type = PTR_TO_STACK;
		/* A null buffer of length zero is allowed where the size may be zero. */
		if (type == CONST_IMM && reg->imm == 0)
			expected_type = CONST_IMM;
		if (type != PTR_TO_PACKET && type != expected_type)
			goto err_type;
		meta->raw_mode = arg_type == ARG_PTR_TO_RAW_STACK;
	} else {
		verbose("unsupported arg_type %d\n", arg_type);
		return -EFAULT;
	}

	if (arg_type == ARG_CONST_MAP_PTR) {
		meta->map_ptr = reg->map_ptr;
	} else if (arg_type == ARG_PTR_TO_MAP_KEY) {
		// The number of bytes to check comes from the map, so a prototype has to place the map
		// before the key.
		if (!meta->map_ptr) {
			verbose("invalid map_ptr to access map->key\n");
			return -EACCES;
		}
		if (type == PTR_TO_PACKET)
			err = check_packet_access(env, regno, 0, (int)meta->map_ptr->key_size);
		else
			err = check_stack_boundary(env, (int)regno, (int)meta->map_ptr->key_size, false, nullptr);
	} else if (arg_type == ARG_PTR_TO_MAP_VALUE) {
		if (!meta->map_ptr) {
			verbose("invalid map_ptr to access map->value\n");
			return -EACCES;
		}
		if (type == PTR_TO_PACKET)
			err = check_packet_access(env, regno, 0, (int)meta->map_ptr->value_size);
		else
			err = check_stack_boundary(env, (int)regno, (int)meta->map_ptr->value_size, false, nullptr);
	} else if (arg_type == ARG_CONST_STACK_SIZE || arg_type == ARG_CONST_STACK_SIZE_OR_ZERO) {
		bool zero_size_allowed = arg_type == ARG_CONST_STACK_SIZE_OR_ZERO;
		/*
		 * The helper gets the whole register: a constant no int holds must
		 * fail the bounds below, not pass them with its low half.
		 */
		int size = reg->imm == (s64)(int)reg->imm ? (int)reg->imm : -1;

		// A length describes the buffer in the register before it, and R1 has no argument before
		// it.
		if (regno == 0 || regno == BPF_REG_1) {
			verbose("ARG_CONST_STACK_SIZE cannot be first argument\n");
			return -EACCES;
		}
		// The buffer is checked here rather than at its own argument, because its length is not
		// known until now.
		if (regs[regno - 1].type == PTR_TO_PACKET)
			err = check_packet_access(env, regno - 1, 0, size);
		else
			err = check_stack_boundary(env, (int)regno - 1, size, zero_size_allowed, meta);
	}
	return err;
err_type:
	verbose("R%d type=%s expected=%s\n", regno, reg_type_str[type], reg_type_str[expected_type]);
	return -EACCES;
}

// A call that passed no map has nothing to match and is accepted.
bool check_map_func_compatibility(const struct bpf_map *map, int func_id)
{
	if (!map)
		return true;
	/* Each of these map kinds goes with its own helpers only, and those helpers with it only. */
	switch (map->map_type) {
	case BPF_MAP_TYPE_PROG_ARRAY:
		if (func_id != BPF_FUNC_tail_call)
			goto error;
		break;
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
		if (func_id != BPF_FUNC_perf_event_read && func_id != BPF_FUNC_perf_event_output)
			goto error;
		break;
	case BPF_MAP_TYPE_STACK_TRACE:
		if (func_id != BPF_FUNC_get_stackid)
			goto error;
		break;
	case BPF_MAP_TYPE_CGROUP_ARRAY:
		if (func_id != BPF_FUNC_skb_under_cgroup && func_id != BPF_FUNC_current_task_under_cgroup)
			goto error;
		break;
	default:
		break;
	}
	// The first switch lets ordinary map kinds through by its default, so the helper's side needs
	// its own test: a hash map passed to the tail call helper is refused here.
	switch (func_id) {
	case BPF_FUNC_tail_call:
		if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY)
			goto error;
		break;
	case BPF_FUNC_perf_event_read:
	case BPF_FUNC_perf_event_output:
		if (map->map_type != BPF_MAP_TYPE_PERF_EVENT_ARRAY)
			goto error;
		break;
	case BPF_FUNC_get_stackid:
		if (map->map_type != BPF_MAP_TYPE_STACK_TRACE)
			goto error;
		break;
	case BPF_FUNC_current_task_under_cgroup:
	case BPF_FUNC_skb_under_cgroup:
		if (map->map_type != BPF_MAP_TYPE_CGROUP_ARRAY)
			goto error;
		break;
	default:
		break;
	}
	return true;
error:
	verbose("cannot pass map_type %d into func %d\n", map->map_type, func_id);
	return false;
}

// bpf_call_arg_meta has room for one buffer to be filled. With two in a prototype, the bytes of
// one would never be marked as written.
bool check_raw_mode(const struct bpf_func_proto *fn)
{
	int count = 0;

	count += fn->arg1_type == ARG_PTR_TO_RAW_STACK;
	count += fn->arg2_type == ARG_PTR_TO_RAW_STACK;
	count += fn->arg3_type == ARG_PTR_TO_RAW_STACK;
	count += fn->arg4_type == ARG_PTR_TO_RAW_STACK;
	count += fn->arg5_type == ARG_PTR_TO_RAW_STACK;
	return count <= 1;
}

// After a helper that may change the packet, earlier pointers and the ranges proven for them no
// longer hold. The registers and the spilled copies both become unknown values, and the program
// has to load and check packet pointers afresh.
void clear_all_pkt_pointers(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *state = &env->cur_state;

	for (int i = 0; i < MAX_BPF_REG; i++) {
		if (state->regs[i].type == PTR_TO_PACKET || state->regs[i].type == PTR_TO_PACKET_END)
			mark_reg_unknown_value(state->regs, (u32)i);
	}
	for (int i = 0; i < MAX_BPF_STACK; i += BPF_REG_SIZE) {
		struct bpf_reg_state *reg = &state->spilled_regs[i / BPF_REG_SIZE];

		if (state->stack_slot_type[i] != STACK_SPILL)
			continue;
		if (reg->type == PTR_TO_PACKET || reg->type == PTR_TO_PACKET_END) {
			// The slot keeps its STACK_SPILL marks, so an eight-byte load still works and yields
			// an unknown value.
			reg->type = UNKNOWN_VALUE;
			reg->imm = 0;
		}
	}
}

// The order matters: prototype, arguments, the buffer the helper fills, then the loss of R0 to R5,
// then the result. The buffer has to be marked before the registers are cleared, because
// check_mem_access finds it through an argument register.
int check_call(struct bpf_verifier_env *env, int func_id, int insn_idx)
{
	struct bpf_verifier_state *state = &env->cur_state;
	struct bpf_reg_state *regs = state->regs;
	const struct bpf_func_proto *fn = nullptr;
	struct bpf_call_arg_meta meta;
	bool changes_data;
	int err;

	// func_id is the raw immediate of the instruction, so it is bounded before it is used as an
	// enum value.
	if (func_id < 0 || func_id >= __BPF_FUNC_MAX_ID) {
		verbose("invalid func %d\n", func_id);
		return -EINVAL;
	}
	if (env->prog->aux->ops->get_func_proto)
		fn = env->prog->aux->ops->get_func_proto(static_cast<enum bpf_func_id>(func_id));
	if (!fn) {
		verbose("unknown func %d\n", func_id);
		return -EINVAL;
	}
	changes_data = bpf_helper_changes_skb_data(reinterpret_cast<void *>(fn->func));

	memset(&meta, 0, sizeof(meta));
	meta.pkt_access = fn->pkt_access;
	// A failure here concerns the helper's prototype, not the program being checked.
	if (!check_raw_mode(fn)) {
		verbose("kernel subsystem misconfigured func %d\n", func_id);
		return -EINVAL;
	}

	err = check_func_arg(env, BPF_REG_1, fn->arg1_type, &meta);
	if (err)
		return err;
	err = check_func_arg(env, BPF_REG_2, fn->arg2_type, &meta);
	if (err)
		return err;
	if (func_id == BPF_FUNC_tail_call) {
		if (!meta.map_ptr) {
			verbose("verifier bug\n");
			return -EINVAL;
		}
		env->insn_aux_data[insn_idx].map_ptr = meta.map_ptr;
	}
	err = check_func_arg(env, BPF_REG_3, fn->arg3_type, &meta);
	if (err)
		return err;
	err = check_func_arg(env, BPF_REG_4, fn->arg4_type, &meta);
	if (err)
		return err;
	err = check_func_arg(env, BPF_REG_5, fn->arg5_type, &meta);
	if (err)
		return err;

	/* The buffer the helper fills counts as written from here on. */
	for (int i = 0; i < meta.access_size; i++) {
		// Going byte by byte avoids the alignment rule, and it applies the store rules to each
		// byte: a loader without allow_ptr_leaks cannot have a spilled pointer overwritten this
		// way.
		err = check_mem_access(env, (u32)meta.regno, i, BPF_B, BPF_WRITE, -1);
		if (err)
			return err;
	}

	/* The bounds go as well: a helper's integer result is not what R0 held before the call. */
	for (int r : caller_saved) {
		regs[r].type = NOT_INIT;
		regs[r].imm = 0;
		reset_reg_range_values(regs, (u32)r);
	}

	if (fn->ret_type == RET_INTEGER) {
		regs[BPF_REG_0].type = UNKNOWN_VALUE;
	} else if (fn->ret_type == RET_VOID) {
		regs[BPF_REG_0].type = NOT_INIT;
	} else if (fn->ret_type == RET_PTR_TO_MAP_VALUE_OR_NULL) {
		regs[BPF_REG_0].type = PTR_TO_MAP_VALUE_OR_NULL;
		// Zero fits both outcomes: a null result is the number 0, and a found value is pointed to
		// at offset 0, from which later additions compute their bounds.
		regs[BPF_REG_0].max_value = regs[BPF_REG_0].min_value = 0;
		if (!meta.map_ptr) {
			verbose("kernel subsystem misconfigured verifier\n");
			return -EINVAL;
		}
		regs[BPF_REG_0].map_ptr = meta.map_ptr;
		// Counting before use makes ids start at 1, which leaves 0 to mean "no id". Copies of R0
		// carry the same id, so one null test settles them together.
		regs[BPF_REG_0].id = ++env->id_gen;
	} else {
		verbose("unknown return type %d of func %d\n", fn->ret_type, func_id);
		return -EINVAL;
	}

	if (!check_map_func_compatibility(meta.map_ptr, func_id))
		return -EINVAL;
	// Done last, when R0 to R5 are already cleared; it matters for packet pointers in the other
	// registers and on the stack.
	if (changes_data)
		clear_all_pkt_pointers(env);
	return 0;
}

/* ---- arithmetic ---- */

int check_packet_ptr_add(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = env->cur_state.regs;
	struct bpf_reg_state *dst_reg = &regs[insn->dst_reg];
	struct bpf_reg_state *src_reg = &regs[insn->src_reg];
	struct bpf_reg_state tmp_reg;
	/* The whole addend: the program adds all 64 bits of a constant register. */
	s64 imm;

	if (BPF_SRC(insn->code) == BPF_K) {
		imm = insn->imm;
add_imm:
		if (imm <= 0) {
			verbose("addition of negative constant to packet pointer is not allowed\n");
			return -EACCES;
		}
		// off is stored in 16 bits, and the limit keeps the sum from wrapping. Adding 20 to a
		// pointer at off 14 gives off 34; range stays as proven, so the new place is readable only
		// as far as that allows.
		if (imm >= 0xffff || imm + dst_reg->off >= 0xffff) {
			verbose("constant %lld is too large to add to packet pointer\n", (long long)imm);
			return -EACCES;
		}
		dst_reg->off = (u16)(dst_reg->off + imm);
	} else {
		if (src_reg->type == PTR_TO_PACKET) {
			/* The packet pointer is the source: the old destination is the addend. */
			memcpy(&tmp_reg, dst_reg, sizeof(tmp_reg));
			// The destination takes over the pointer's id, off and range, while the number it held
			// lives on in tmp_reg and is treated as the source below.
			memcpy(dst_reg, src_reg, sizeof(tmp_reg));
			src_reg = &tmp_reg;
		}
		if (src_reg->type == CONST_IMM) {
			imm = src_reg->imm;
			goto add_imm;
		}
		if (src_reg->type != UNKNOWN_VALUE) {
			verbose("cannot add '%s' to ptr_to_packet\n", reg_type_str[src_reg->type]);
			return -EACCES;
		}
		// With 48 upper bits known to be zero the addend is at most 65535, as after a two-byte
		// load. A wider addend could carry the pointer far away or wrap it.
		if (src_reg->imm < 48) {
			verbose("cannot add integer value with %lld upper zero bits to ptr_to_packet\n",
				(long long)src_reg->imm);
			return -EACCES;
		}
		// The distance added is unknown, so the old proof no longer applies. The fresh id sets
		// this pointer and its later copies apart, and a range of 0 makes it unreadable until it
		// is compared with the packet end.
		dst_reg->id = ++env->id_gen;
		dst_reg->off = 0;
		dst_reg->range = 0;
	}
	return 0;
}

// Gives the position of the highest set bit: 1 gives 0, 255 gives 7, and 0 gives -1. A negative
// immediate, widened to 64 bits, gives 63, so that 63 minus the result claims no zero bits.
int log2_u64(u64 v)
{
	return v ? 63 - __builtin_clzll(v) : -1;
}

// Tracks how many upper bits of an unknown value stay zero through 64-bit arithmetic. The count
// may be too low but must not be too high, since check_packet_ptr_add accepts an addend on the
// strength of it.
int evaluate_reg_alu(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = env->cur_state.regs;
	struct bpf_reg_state *dst_reg = &regs[insn->dst_reg];
	u8 opcode = BPF_OP(insn->code);
	s64 imm_log2;

	if (BPF_SRC(insn->code) == BPF_X) {
		struct bpf_reg_state *src_reg = &regs[insn->src_reg];

		if (opcode == BPF_ADD) {
			if (src_reg->type == UNKNOWN_VALUE && src_reg->imm > 0 && dst_reg->imm) {
				// A sum can carry into one more bit: two bytes, each with 56 zero bits, add up to
				// at most 510, which leaves 55.
				dst_reg->imm = min(src_reg->imm, dst_reg->imm) - 1;
			} else if (src_reg->type == CONST_IMM && src_reg->imm > 0 && dst_reg->imm) {
				imm_log2 = log2_u64((u64)src_reg->imm);
				dst_reg->imm = min(dst_reg->imm, 63 - imm_log2) - 1;
			} else {
				dst_reg->imm = 0;
			}
		} else {
			dst_reg->imm = 0;
		}
	} else {
		s64 k = insn->imm;

		imm_log2 = log2_u64((u64)k);
		if (dst_reg->imm && opcode == BPF_LSH) {
			dst_reg->imm -= k;
		} else if (dst_reg->imm && opcode == BPF_MUL) {
			// A factor k can widen the value by log2(k) + 1 bits: 255 * 7 is 1785, and the count
			// goes from 56 to 56 - 3 = 53.
			dst_reg->imm -= imm_log2 + 1;
		} else if (opcode == BPF_AND) {
			// The mask alone limits the result, whatever was known before: an and with 255 gives
			// 63 - 7 = 56, and with 0 it gives 64.
			dst_reg->imm = 63 - imm_log2;
		} else if (dst_reg->imm && opcode == BPF_ADD) {
			dst_reg->imm = min(dst_reg->imm, 63 - imm_log2) - 1;
		} else if (opcode == BPF_RSH) {
			// A right shift brings in zeros even when nothing was known: shifting by 48 gives a
			// count of 48.
			dst_reg->imm += k;
			if (dst_reg->imm > 64)
				dst_reg->imm = 64;
		} else {
			dst_reg->imm = 0;
		}
	}
	// A shift or a product can use up more bits than were known to be zero, as 56 - 60 = -4 does;
	// then nothing is known.
	if (dst_reg->imm < 0)
		dst_reg->imm = 0;
	return 0;
}

// Adding a constant to a constant is folded. Combined with an unknown value, add, and and or keep
// a count of zero upper bits. Other operations turn the constant into an unknown value.
int evaluate_reg_imm_alu(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = env->cur_state.regs;
	struct bpf_reg_state *dst_reg = &regs[insn->dst_reg];
	struct bpf_reg_state *src_reg = &regs[insn->src_reg];
	u8 opcode = BPF_OP(insn->code);
	u64 dst_imm = (u64)dst_reg->imm;

	if (BPF_SRC(insn->code) == BPF_X && src_reg->type == CONST_IMM && opcode == BPF_ADD) {
		dst_imm += (u64)src_reg->imm;
	} else if (BPF_SRC(insn->code) == BPF_K && opcode == BPF_ADD) {
		dst_imm += (u64)(s64)insn->imm;
	} else if (BPF_SRC(insn->code) == BPF_X && src_reg->type == UNKNOWN_VALUE) {
		/* The known zero bits of the sum follow from both operands. */
		s64 c = dst_reg->imm;

		if (src_reg->imm > 0 && c != 0) {
			// Example with the constant 20 and a source with 56 zero bits: the highest bit of 20
			// is bit 4, so bits is 59. An add leaves min(56, 59) - 1 = 55, an and leaves 59 and an
			// or leaves 56.
			s64 bits = 63 - log2_u64((u64)c);

			if (opcode == BPF_ADD)
				dst_reg->imm = min(src_reg->imm, bits) - 1;
			else if (opcode == BPF_AND)
				dst_reg->imm = max(src_reg->imm, bits);
			else if (opcode == BPF_OR)
				dst_reg->imm = min(src_reg->imm, bits);
			else
				dst_reg->imm = 0;
			if (dst_reg->imm < 0)
				dst_reg->imm = 0;
			dst_reg->type = UNKNOWN_VALUE;
			dst_reg->id = 0;
		} else {
			mark_reg_unknown_value(regs, insn->dst_reg);
		}
		return 0;
	} else {
		mark_reg_unknown_value(regs, insn->dst_reg);
		return 0;
	}
	dst_reg->imm = (s64)dst_imm;
	return 0;
}

// Computes the bounds of the result from those of both operands. It runs before check_alu_op
// changes the destination's type and leaves the type alone. For a pointer into a map value the
// bounds describe the offset, which check_map_access_adj later tests.
void adjust_reg_min_max_vals(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = env->cur_state.regs, *dst_reg;
	s64 min_val = BPF_REGISTER_MIN_RANGE;
	u64 max_val = BPF_REGISTER_MAX_RANGE;
	u8 opcode = BPF_OP(insn->code);
	bool min_set = false, max_set = false;

	dst_reg = &regs[insn->dst_reg];
	if (BPF_SRC(insn->code) == BPF_X) {
		check_reg_overflow(&regs[insn->src_reg]);
		min_val = regs[insn->src_reg].min_value;
		max_val = regs[insn->src_reg].max_value;
		/* A pointer operand tells nothing of the result's range. */
		if (regs[insn->src_reg].type != CONST_IMM && regs[insn->src_reg].type != UNKNOWN_VALUE) {
			min_val = BPF_REGISTER_MIN_RANGE;
			max_val = BPF_REGISTER_MAX_RANGE;
		}
	} else if (insn->imm < BPF_REGISTER_MAX_RANGE && (s64)insn->imm > BPF_REGISTER_MIN_RANGE) {
		// An immediate is its own lower and upper bound. One outside the tracked range leaves both
		// unknown, and the destination is then reset just below.
		min_val = max_val = (u64)insn->imm;
		min_set = max_set = true;
	}

	if (min_val == BPF_REGISTER_MIN_RANGE && max_val == BPF_REGISTER_MAX_RANGE) {
		reset_reg_range_values(regs, insn->dst_reg);
		return;
	}
	if (BPF_SRC(insn->code) == BPF_X) {
		bool src_half = (min_val == BPF_REGISTER_MIN_RANGE) != (max_val == BPF_REGISTER_MAX_RANGE);
		bool dst_half = (dst_reg->min_value == BPF_REGISTER_MIN_RANGE) !=
				(dst_reg->max_value == BPF_REGISTER_MAX_RANGE);

		// A single bound learnt from a signed compare cannot be combined with one from an unsigned
		// compare: "at most 10" means different sets of values in the two orders.
		if ((src_half || dst_half) && regs[insn->src_reg].value_from_signed != dst_reg->value_from_signed) {
			reset_reg_range_values(regs, insn->dst_reg);
			return;
		}
	}
	(void)min_set;
	(void)max_set;

	// A bound missing in the source is missing on the same side of the result. Subtraction is left
	// out because its bounds cross over; its own case deals with that.
	if (opcode != BPF_SUB) {
		if (min_val == BPF_REGISTER_MIN_RANGE)
			dst_reg->min_value = BPF_REGISTER_MIN_RANGE;
		if (max_val == BPF_REGISTER_MAX_RANGE)
			dst_reg->max_value = BPF_REGISTER_MAX_RANGE;
	}

	switch (opcode) {
	case BPF_ADD:
		if (dst_reg->min_value != BPF_REGISTER_MIN_RANGE)
			dst_reg->min_value += min_val;
		if (dst_reg->max_value != BPF_REGISTER_MAX_RANGE)
			dst_reg->max_value += max_val;
		break;
	case BPF_SUB:
		// The smallest result takes away the largest source and the largest result the smallest:
		// 10..20 minus 2..5 gives 5..18. A missing lower bound of the source therefore removes the
		// upper bound here.
		if (min_val == BPF_REGISTER_MIN_RANGE)
			dst_reg->max_value = BPF_REGISTER_MAX_RANGE;
		if (max_val == BPF_REGISTER_MAX_RANGE)
			dst_reg->min_value = BPF_REGISTER_MIN_RANGE;
		if (dst_reg->min_value != BPF_REGISTER_MIN_RANGE)
			dst_reg->min_value -= (s64)max_val;
		if (dst_reg->max_value != BPF_REGISTER_MAX_RANGE)
			dst_reg->max_value -= (u64)min_val;
		break;
	case BPF_MUL:
		// Multiplying bound by bound is valid because known bounds are not negative: 2..3 times
		// 4..5 gives 8..15.
		if (dst_reg->min_value != BPF_REGISTER_MIN_RANGE)
			dst_reg->min_value *= min_val;
		if (dst_reg->max_value != BPF_REGISTER_MAX_RANGE)
			dst_reg->max_value *= max_val;
		break;
	case BPF_AND:
		/* An AND with a non-negative mask cannot go below zero nor above the mask. */
		if (min_val < 0)
			dst_reg->min_value = BPF_REGISTER_MIN_RANGE;
		else
			dst_reg->min_value = 0;
		// This holds even if nothing was known of the destination: an and with 15 always gives
		// 0..15, which is how a program can bound an index without a compare.
		dst_reg->max_value = max_val;
		break;
	case BPF_LSH:
		// A shift count above 30 moves any set bit out of the tracked range, so the bound is given
		// up instead of being computed with a count that might exceed the type's width.
		if (min_val > 30)
			dst_reg->min_value = BPF_REGISTER_MIN_RANGE;
		else if (dst_reg->min_value != BPF_REGISTER_MIN_RANGE)
			dst_reg->min_value <<= min_val;
		if (max_val > 30)
			dst_reg->max_value = BPF_REGISTER_MAX_RANGE;
		else if (dst_reg->max_value != BPF_REGISTER_MAX_RANGE)
			dst_reg->max_value <<= max_val;
		break;
	case BPF_RSH: {
		/*
		 * The largest count gives the smallest result and the smallest
		 * count the largest. The engines mask the count to the width, so
		 * a count that may reach it can leave anything from 0 to the value
		 * itself. A value that may be negative has its top bits set and
		 * shifts down to anything.
		 */
		u64 width = BPF_CLASS(insn->code) == BPF_ALU64 ? 64 : 32;

		if (min_val < 0 || dst_reg->min_value < 0) {
			dst_reg->min_value = BPF_REGISTER_MIN_RANGE;
			dst_reg->max_value = BPF_REGISTER_MAX_RANGE;
			break;
		}
		if (max_val >= width)
			dst_reg->min_value = 0;
		else
			dst_reg->min_value = (s64)((u64)dst_reg->min_value >> max_val);
		// With a value of 16..64 and a count of 1..2, the lower bound is 16 >> 2 = 4 and the upper
		// bound 64 >> 1 = 32.
		if (dst_reg->max_value != BPF_REGISTER_MAX_RANGE && (u64)min_val < width)
			dst_reg->max_value >>= min_val;
		break;
	}
	default:
		// Operations without a case here, such as or, xor, division and modulo, lose the bounds
		// altogether.
		reset_reg_range_values(regs, insn->dst_reg);
		break;
	}
	check_reg_overflow(dst_reg);
	/*
	 * One bound alone no longer holds once the value may have wrapped: with
	 * no upper bound an add, mul or lsh can pass 2^64 and come out small,
	 * with no lower bound a sub can go below 0 and come out huge, and an and
	 * with a possibly negative mask keeps all of the other bits. So a result
	 * left with one bound loses both. A result with both bounds lies in
	 * [0, 2^30) and came from operands that did, so its 32-bit form is the
	 * same value and the bounds hold for the alu class too.
	 */
	if ((dst_reg->min_value == BPF_REGISTER_MIN_RANGE) != (dst_reg->max_value == BPF_REGISTER_MAX_RANGE))
		reset_reg_range_values(regs, insn->dst_reg);
}

/*
 * The source of a two-operand instruction: a register source leaves the
 * immediate unused, a constant one the source register, and neither has an
 * offset. A source register must hold something before it is read.
 */
int check_alu_src(struct bpf_reg_state *regs, const struct bpf_insn *insn, const char *what)
{
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm != 0 || insn->off != 0) {
			verbose("%s uses reserved fields\n", what);
			return -EINVAL;
		}
		return check_reg_arg(regs, insn->src_reg, SRC_OP);
	}
	if (insn->src_reg != BPF_REG_0 || insn->off != 0) {
		verbose("%s uses reserved fields\n", what);
		return -EINVAL;
	}
	return 0;
}

// Checks fields and registers first, then updates the bounds, then goes by the destination's type.
// The order of the type cases matters: additions to stack and packet pointers are allowed to any
// loader, so they must return before the general refusal of pointer arithmetic near the end.
int check_alu_op(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = env->cur_state.regs, *dst_reg;
	u8 opcode = BPF_OP(insn->code);
	int err;

	if (opcode == BPF_END || opcode == BPF_NEG) {
		if (opcode == BPF_NEG) {
			if (BPF_SRC(insn->code) != 0 || insn->src_reg != BPF_REG_0 || insn->off != 0 || insn->imm != 0) {
				verbose("BPF_NEG uses reserved fields\n");
				return -EINVAL;
			}
		} else {
			if (insn->src_reg != BPF_REG_0 || insn->off != 0 ||
			    (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) ||
			    BPF_CLASS(insn->code) == BPF_ALU64) {
				verbose("BPF_END uses reserved fields\n");
				return -EINVAL;
			}
		}
		// Negation and byte swap read and write one register, so it is checked as a source before
		// it is marked as a destination.
		err = check_reg_arg(regs, insn->dst_reg, SRC_OP);
		if (err)
			return err;
		if (__is_pointer_value(env->allow_ptr_leaks, &regs[insn->dst_reg])) {
			verbose("R%d pointer arithmetic prohibited\n", insn->dst_reg);
			return -EACCES;
		}
		err = check_reg_arg(regs, insn->dst_reg, DST_OP);
		if (err)
			return err;
		/* A negated or byte-swapped value keeps nothing of its old range. */
		reset_reg_range_values(regs, insn->dst_reg);
		return 0;
	}

	if (opcode == BPF_MOV) {
		err = check_alu_src(regs, insn, "BPF_MOV");
		if (err)
			return err;
		err = check_reg_arg(regs, insn->dst_reg, DST_OP);
		if (err)
			return err;
		reset_reg_range_values(regs, insn->dst_reg);

		if (BPF_SRC(insn->code) == BPF_X) {
			if (BPF_CLASS(insn->code) == BPF_ALU64) {
				// A 64-bit move copies the entire state, id included, so that a later null test or
				// packet bounds check on one copy also reaches the other.
				memcpy(&regs[insn->dst_reg], &regs[insn->src_reg], sizeof(struct bpf_reg_state));
			} else if (__is_pointer_value(env->allow_ptr_leaks, &regs[insn->src_reg])) {
				verbose("R%d partial copy of pointer\n", insn->src_reg);
				return -EACCES;
			}
		} else {
			regs[insn->dst_reg].type = CONST_IMM;
			// The 64-bit form widens the immediate with its sign and the 32-bit form with zeros:
			// -1 becomes all ones in the first and 0xffffffff in the second.
			if (BPF_CLASS(insn->code) == BPF_ALU64)
				regs[insn->dst_reg].imm = insn->imm;
			else
				regs[insn->dst_reg].imm = (u32)insn->imm;
			regs[insn->dst_reg].max_value = (u64)regs[insn->dst_reg].imm;
			regs[insn->dst_reg].min_value = regs[insn->dst_reg].imm;
		}
		return 0;
	}

	if (opcode > BPF_END) {
		verbose("invalid BPF_ALU opcode %x\n", opcode);
		return -EINVAL;
	}
	err = check_alu_src(regs, insn, "BPF_ALU");
	if (err)
		return err;
	err = check_reg_arg(regs, insn->dst_reg, SRC_OP);
	if (err)
		return err;
	// Only an immediate divisor can be judged here; the value of a divisor register is in general
	// unknown.
	if ((opcode == BPF_MOD || opcode == BPF_DIV) && BPF_SRC(insn->code) == BPF_K && insn->imm == 0) {
		verbose("div by zero\n");
		return -EINVAL;
	}
	if (opcode == BPF_ARSH && BPF_CLASS(insn->code) != BPF_ALU64) {
		verbose("BPF_ARSH not supported for 32 bit ALU\n");
		return -EINVAL;
	}
	if ((opcode == BPF_LSH || opcode == BPF_RSH || opcode == BPF_ARSH) && BPF_SRC(insn->code) == BPF_K) {
		int size = BPF_CLASS(insn->code) == BPF_ALU64 ? 64 : 32;

		// An immediate count must be below the operand's width. Counts in registers are not
		// refused, which is why adjust_reg_min_max_vals allows for counts past the width.
		if (insn->imm < 0 || insn->imm >= size) {
			verbose("invalid shift %d\n", insn->imm);
			return -EINVAL;
		}
	}
	// Refuses R10 as destination but keeps the register's state, which the cases below still need.
	err = check_reg_arg(regs, insn->dst_reg, DST_OP_NO_MARK);
	if (err)
		return err;

	dst_reg = &regs[insn->dst_reg];
	adjust_reg_min_max_vals(env, insn);

	if (BPF_CLASS(insn->code) == BPF_ALU64 && opcode == BPF_ADD && BPF_SRC(insn->code) == BPF_K &&
	    dst_reg->type == FRAME_PTR) {
		// The destination is a copy of R10, since R10 itself was refused above. The offset is
		// judged when it is used: r2 = r10 followed by r2 += -16 gives a stack pointer with imm
		// -16.
		dst_reg->type = PTR_TO_STACK;
		dst_reg->imm = insn->imm;
		return 0;
	}
	if (BPF_CLASS(insn->code) == BPF_ALU64 && opcode == BPF_ADD && dst_reg->type == PTR_TO_STACK &&
	    (BPF_SRC(insn->code) == BPF_K || regs[insn->src_reg].type == CONST_IMM)) {
		s64 addend = BPF_SRC(insn->code) == BPF_K ? insn->imm : regs[insn->src_reg].imm;

		// A constant in a register can be any 64-bit number. Bounding it before the addition keeps
		// the sum from wrapping past the test below.
		if (BPF_SRC(insn->code) == BPF_X && (addend < -MAX_BPF_STACK || addend > MAX_BPF_STACK)) {
			verbose("R%d value too big in R%d pointer arithmetic\n", insn->src_reg, insn->dst_reg);
			return -EACCES;
		}
		dst_reg->imm += addend;
		if (dst_reg->imm > 0 || dst_reg->imm < -MAX_BPF_STACK) {
			verbose("R%d out-of-bounds pointer arithmetic\n", insn->dst_reg);
			return -EACCES;
		}
		return 0;
	}
	if (BPF_CLASS(insn->code) == BPF_ALU64 && opcode == BPF_ADD &&
	    (dst_reg->type == PTR_TO_PACKET ||
	     (BPF_SRC(insn->code) == BPF_X && regs[insn->src_reg].type == PTR_TO_PACKET)))
		return check_packet_ptr_add(env, insn);
	if (BPF_CLASS(insn->code) == BPF_ALU64 && dst_reg->type == UNKNOWN_VALUE && env->allow_ptr_leaks)
		return evaluate_reg_alu(env, insn);
	if (BPF_CLASS(insn->code) == BPF_ALU64 && dst_reg->type == CONST_IMM && env->allow_ptr_leaks)
		return evaluate_reg_imm_alu(env, insn);
	// The additions that a loader without allow_ptr_leaks may do on a pointer have returned by
	// now. Any other result could reveal an address.
	if (is_pointer_kind(dst_reg->type) && !env->allow_ptr_leaks) {
		verbose("R%d pointer arithmetic prohibited\n", insn->dst_reg);
		return -EACCES;
	}
	if (BPF_SRC(insn->code) == BPF_X && is_pointer_kind(regs[insn->src_reg].type) && !env->allow_ptr_leaks) {
		verbose("R%d pointer arithmetic prohibited\n", insn->src_reg);
		return -EACCES;
	}
	if (env->allow_ptr_leaks && BPF_CLASS(insn->code) == BPF_ALU64 && opcode == BPF_ADD &&
	    (dst_reg->type == PTR_TO_MAP_VALUE || dst_reg->type == PTR_TO_MAP_VALUE_ADJ)) {
		// The offset's new bounds are already in place, and a bad offset is not refused here but
		// when the pointer is used for an access.
		dst_reg->type = PTR_TO_MAP_VALUE_ADJ;
		return 0;
	}
	/* A pointer's bounds are those of its offset, not of the address it now is as plain data. */
	if (is_pointer_kind(dst_reg->type))
		reset_reg_range_values(regs, insn->dst_reg);
	mark_reg_unknown_value(regs, insn->dst_reg);
	return 0;
}

/* ---- conditional jumps ---- */

void find_good_pkt_pointers(struct bpf_verifier_state *state, const struct bpf_reg_state *dst_reg)
{
	for (int i = 0; i < MAX_BPF_REG; i++) {
		struct bpf_reg_state *reg = &state->regs[i];

		// Pointers with one id differ by constant offsets only, so a proof that the packet reaches
		// dst_reg->off serves them all. If r2 is the start plus 14 and r2 > end is false, the
		// start pointer gets a range of 14 too. Taking the maximum keeps a longer earlier proof.
		if (reg->type == PTR_TO_PACKET && reg->id == dst_reg->id)
			reg->range = max(reg->range, dst_reg->off);
	}
	for (int i = 0; i < MAX_BPF_STACK; i += BPF_REG_SIZE) {
		struct bpf_reg_state *reg = &state->spilled_regs[i / BPF_REG_SIZE];

		if (state->stack_slot_type[i] != STACK_SPILL)
			continue;
		if (reg->type == PTR_TO_PACKET && reg->id == dst_reg->id)
			reg->range = max(reg->range, dst_reg->off);
	}
}

void clamp_pair(struct bpf_reg_state *true_reg, struct bpf_reg_state *false_reg, bool range_cmp)
{
	check_reg_overflow(false_reg);
	check_reg_overflow(true_reg);
	if (range_cmp) {
		/* Bounds are kept for scalars only. */
		if (__is_pointer_value(false, false_reg))
			reset_reg_range_values(false_reg, 0);
		// Passing false asks for a pointer of any kind, whatever the loader may see, and index 0
		// addresses the single register.
		if (__is_pointer_value(false, true_reg))
			reset_reg_range_values(true_reg, 0);
	}
}

/*
 * What a compare of a register with a constant teaches each branch. An order
 * compare splits the range: the branch where the register lies below the
 * constant learns an upper bound, the other a lower bound one past it. With
 * the constant on the left the branches trade sides, and the strict and the
 * inclusive compare trade which side keeps the constant itself.
 */
void reg_set_bounds_from_const(struct bpf_reg_state *true_reg, struct bpf_reg_state *false_reg, u64 val, u8 opcode,
			       bool const_on_left)
{
	// Example: for r1 > 15 the taken branch gets a lower bound of 16 and the other gets 0..15.
	// With the constant on the left, 15 > r1 gives 0..14 when taken and a lower bound of 15
	// otherwise.
	struct bpf_reg_state *below = const_on_left ? true_reg : false_reg;
	struct bpf_reg_state *above = const_on_left ? false_reg : true_reg;
	bool value_from_signed = true;
	bool strict;

	switch (opcode) {
	case BPF_JEQ:
		// Equality fixes the value in the branch where it holds and teaches the other branch
		// nothing.
		true_reg->max_value = val;
		true_reg->min_value = (s64)val;
		clamp_pair(true_reg, false_reg, false);
		return;
	case BPF_JNE:
		false_reg->max_value = val;
		false_reg->min_value = (s64)val;
		clamp_pair(true_reg, false_reg, false);
		return;
	case BPF_JGT:
		value_from_signed = false;
		[[fallthrough]];
	case BPF_JSGT:
		strict = true;
		break;
	case BPF_JGE:
		value_from_signed = false;
		[[fallthrough]];
	case BPF_JSGE:
		strict = false;
		break;
	default:
		return;
	}

	/* Bounds kept with the other signedness say nothing about this compare. */
	if (true_reg->value_from_signed != value_from_signed)
		reset_reg_range_values(true_reg, 0);
	if (false_reg->value_from_signed != value_from_signed)
		reset_reg_range_values(false_reg, 0);
	// In unsigned order nothing lies below 0, so one compare bounds an index on both sides. A
	// signed compare leaves the lower side open, since the index may be negative.
	if (!value_from_signed)
		below->min_value = 0;
	false_reg->value_from_signed = value_from_signed;
	true_reg->value_from_signed = value_from_signed;
	if (strict != const_on_left) {
		below->max_value = val;
		above->min_value = (s64)(val + 1);
	} else {
		// For a constant of 0 this wraps to the largest u64, which clamp_pair turns back into "no
		// bound".
		below->max_value = val - 1;
		above->min_value = (s64)val;
	}
	clamp_pair(true_reg, false_reg, true);
}

void reg_set_min_max(struct bpf_reg_state *true_reg, struct bpf_reg_state *false_reg, u64 val, u8 opcode)
{
	reg_set_bounds_from_const(true_reg, false_reg, val, opcode, false);
}

/* The same with the constant on the left: v op register. */
void reg_set_min_max_inv(struct bpf_reg_state *true_reg, struct bpf_reg_state *false_reg, u64 val, u8 opcode)
{
	reg_set_bounds_from_const(true_reg, false_reg, val, opcode, true);
}

void mark_map_reg(struct bpf_reg_state *regs, u32 regno, u32 id, enum bpf_reg_type type)
{
	struct bpf_reg_state *reg = &regs[regno];

	// regs may also be the array of spilled registers, with regno as the slot number. The type
	// test keeps unrelated registers with the same id untouched.
	if (reg->type == PTR_TO_MAP_VALUE_OR_NULL && reg->id == id) {
		reg->type = type;
		reg->id = 0;
		if (type == UNKNOWN_VALUE)
			__mark_reg_unknown_value(regs, regno);
	}
}

void mark_map_regs(struct bpf_verifier_state *state, u32 regno, enum bpf_reg_type type)
{
	struct bpf_reg_state *regs = state->regs;
	// Read before the loops, because mark_map_reg clears the id of the tested register itself when
	// its turn comes, and later copies would no longer match.
	u32 id = regs[regno].id;

	for (u32 i = 0; i < MAX_BPF_REG; i++)
		mark_map_reg(regs, i, id, type);
	for (u32 i = 0; i < MAX_BPF_STACK; i += BPF_REG_SIZE) {
		if (state->stack_slot_type[i] != STACK_SPILL)
			continue;
		mark_map_reg(state->spilled_regs, i / BPF_REG_SIZE, id, type);
	}
}

// The current state goes on as the branch not taken, and a queued copy becomes the taken one. Both
// are then refined with what the compare proves. *insn_idx stays at the jump, or moves by its
// offset when the jump is certain; do_check adds the final one.
int check_cond_jmp_op(struct bpf_verifier_env *env, const struct bpf_insn *insn, int *insn_idx)
{
	struct bpf_verifier_state *other_branch, *this_branch = &env->cur_state;
	struct bpf_reg_state *regs = this_branch->regs, *dst_reg;
	u8 opcode = BPF_OP(insn->code);
	int err;

	if (opcode > BPF_EXIT) {
		verbose("invalid BPF_JMP opcode %x\n", opcode);
		return -EINVAL;
	}
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm != 0) {
			verbose("BPF_JMP uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(regs, insn->src_reg, SRC_OP);
		if (err)
			return err;
		if (__is_pointer_value(env->allow_ptr_leaks, &regs[insn->src_reg])) {
			verbose("R%d pointer comparison prohibited\n", insn->src_reg);
			return -EACCES;
		}
	} else if (insn->src_reg != BPF_REG_0) {
		verbose("BPF_JMP uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_arg(regs, insn->dst_reg, SRC_OP);
	if (err)
		return err;
	dst_reg = &regs[insn->dst_reg];

	/* A comparison of a known constant with itself goes one way only. */
	if (BPF_SRC(insn->code) == BPF_K && (opcode == BPF_JEQ || opcode == BPF_JNE) && dst_reg->type == CONST_IMM &&
	    dst_reg->imm == insn->imm) {
		// The other side is not walked from here. If no other path reaches it either,
		// sanitize_dead_code turns it into no-ops.
		if (opcode == BPF_JEQ)
			*insn_idx += insn->off;
		return 0;
	}

	// Queued before any refinement, because the two branches learn opposite facts from the same
	// compare.
	other_branch = push_stack(env, *insn_idx + insn->off + 1, *insn_idx);
	if (!other_branch)
		return -EFAULT;

	if (BPF_SRC(insn->code) == BPF_X) {
		if (regs[insn->src_reg].type == CONST_IMM)
			reg_set_min_max(&other_branch->regs[insn->dst_reg], dst_reg, (u64)regs[insn->src_reg].imm,
					opcode);
		else if (dst_reg->type == CONST_IMM)
			reg_set_min_max_inv(&other_branch->regs[insn->src_reg], &regs[insn->src_reg],
					    (u64)dst_reg->imm, opcode);
	} else {
		reg_set_min_max(&other_branch->regs[insn->dst_reg], dst_reg, (u64)(s64)insn->imm, opcode);
	}

	if (BPF_SRC(insn->code) == BPF_K && insn->imm == 0 && (opcode == BPF_JEQ || opcode == BPF_JNE) &&
	    dst_reg->type == PTR_TO_MAP_VALUE_OR_NULL) {
		// For "r0 == 0" the branch not taken has a usable pointer and the taken one has null; "!="
		// swaps them. Copies in other registers and on the stack follow through the shared id.
		mark_map_regs(this_branch, insn->dst_reg, opcode == BPF_JEQ ? PTR_TO_MAP_VALUE : UNKNOWN_VALUE);
		mark_map_regs(other_branch, insn->dst_reg, opcode == BPF_JEQ ? UNKNOWN_VALUE : PTR_TO_MAP_VALUE);
	} else if (BPF_SRC(insn->code) == BPF_X && opcode == BPF_JGT && dst_reg->type == PTR_TO_PACKET &&
		   regs[insn->src_reg].type == PTR_TO_PACKET_END) {
		// When "packet pointer > end" is false, the packet reaches at least as far as the pointer,
		// so the bytes up to its offset become readable.
		find_good_pkt_pointers(this_branch, dst_reg);
	} else if (BPF_SRC(insn->code) == BPF_X && opcode == BPF_JGE && dst_reg->type == PTR_TO_PACKET_END &&
		   regs[insn->src_reg].type == PTR_TO_PACKET) {
		// Here the proof lies in "end >= packet pointer", which holds on the taken branch, so the
		// queued state is the one that gains the range.
		find_good_pkt_pointers(other_branch, &regs[insn->src_reg]);
	} else if (__is_pointer_value(env->allow_ptr_leaks, dst_reg)) {
		verbose("R%d pointer comparison prohibited\n", insn->dst_reg);
		return -EACCES;
	}
	if (log_level)
		print_verifier_state(this_branch);
	return 0;
}

/* ---- loads ---- */

struct bpf_map *ld_imm64_to_map_ptr(const struct bpf_insn *insn)
{
	// Both halves go through u32 first; a negative low half would otherwise fill the upper 32 bits
	// with ones.
	u64 imm64 = ((u64)(u32)insn[0].imm) | ((u64)(u32)insn[1].imm) << 32;

	return reinterpret_cast<struct bpf_map *>((unsigned long)imm64);
}

int check_ld_imm(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = env->cur_state.regs;
	int err;

	// Also stops a jump into the middle of a 64-bit load: the second half has code 0, whose size
	// is BPF_W.
	if (BPF_SIZE(insn->code) != BPF_DW) {
		verbose("invalid BPF_LD_IMM insn\n");
		return -EINVAL;
	}
	if (insn->off != 0) {
		verbose("BPF_LD_IMM64 uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_arg(regs, insn->dst_reg, DST_OP);
	if (err)
		return err;
	if (insn->src_reg == 0) {
		u64 imm = ((u64)(insn + 1)->imm << 32) | (u32)insn->imm;

		// An ordinary check keeps the constant as an unknown value; an analyzer run gets the exact
		// number.
		if (env->analyzer_ops) {
			regs[insn->dst_reg].type = CONST_IMM;
			regs[insn->dst_reg].imm = (s64)imm;
		}
		return 0;
	}
	regs[insn->dst_reg].type = CONST_PTR_TO_MAP;
	// The two immediates hold the address that replace_map_fd_with_map_ptr put there, so the
	// register knows its map from here on.
	regs[insn->dst_reg].map_ptr = ld_imm64_to_map_ptr(insn);
	return 0;
}

bool may_access_skb(enum bpf_prog_type type)
{
	switch (type) {
	case BPF_PROG_TYPE_SOCKET_FILTER:
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
		return true;
	default:
		return false;
	}
}

int check_ld_abs(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = env->cur_state.regs;
	u8 mode = BPF_MODE(insn->code);
	int err;

	if (!may_access_skb(env->prog->type)) {
		verbose("BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
		return -EINVAL;
	}
	if (insn->dst_reg != BPF_REG_0 || insn->off != 0 || BPF_SIZE(insn->code) == BPF_DW ||
	    (mode == BPF_ABS && insn->src_reg != BPF_REG_0)) {
		verbose("BPF_LD_[ABS|IND] uses reserved fields\n");
		return -EINVAL;
	}
	// These loads do not name the packet; they take it from R6, which therefore has to hold the
	// context.
	err = check_reg_arg(regs, BPF_REG_6, SRC_OP);
	if (err)
		return err;
	if (regs[BPF_REG_6].type != PTR_TO_CTX) {
		verbose("at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
		return -EINVAL;
	}
	if (mode == BPF_IND) {
		err = check_reg_arg(regs, insn->src_reg, SRC_OP);
		if (err)
			return err;
	}
	/* Compiled code reaches the packet through calls, which clobber these. */
	for (int r : caller_saved) {
		regs[r].type = NOT_INIT;
		regs[r].imm = 0;
	}
	// R0 receives the loaded value. Its old bounds are reset by do_check, which does so for
	// dst_reg, and that was required to be R0 above.
	mark_reg_unknown_value(regs, BPF_REG_0);
	return 0;
}

/* ---- the control-flow check ---- */

enum {
	// The upper four bits hold the progress of an instruction and the lower four the last edge
	// followed from it. 0 means not met yet, DISCOVERED that it is on the path being followed, and
	// EXPLORED that all its successors are done.
	DISCOVERED = 0x10,
	EXPLORED = 0x20,
	FALLTHROUGH = 1,
	BRANCH = 2,
};

// Holds the path being followed, with the current instruction on top. An instruction goes on it
// only when its state leaves 0, so one place per instruction is enough.
int *insn_stack;
int cur_stack;
int *insn_state;

// Follows edge e from t to w. Returns 1 when w is new and now on top of the stack, so that the
// caller turns to it first; 0 when the edge is done or w is already explored; a negative error
// otherwise.
int push_insn(int t, int w, int e, struct bpf_verifier_env *env)
{
	// An instruction comes back to the top once a successor is finished, and its edges are then
	// tried again from the first. The state tells which are done: 0x11 skips the fall-through,
	// 0x12 skips both.
	if (e == FALLTHROUGH && insn_state[t] >= (DISCOVERED | FALLTHROUGH))
		return 0;
	if (e == BRANCH && insn_state[t] >= (DISCOVERED | BRANCH))
		return 0;
	// Also catches a program that runs off its end: from the last instruction the fall-through
	// goes to w = len.
	if (w < 0 || w >= (int)env->prog->len) {
		verbose("jump out of range from insn %d to %d\n", t, w);
		return -EINVAL;
	}
	// Different paths can meet at the target of a branch, so states are compared there.
	if (e == BRANCH)
		env->explored_states[w] = STATE_LIST_MARK;
	if (insn_state[w] == 0) {
		insn_state[t] = DISCOVERED | e;
		insn_state[w] = DISCOVERED;
		if (cur_stack >= (int)env->prog->len)
			return -E2BIG;
		insn_stack[cur_stack++] = w;
		return 1;
	} else if ((insn_state[w] & 0xF0) == DISCOVERED) {
		// w is still on the path that led to t, so this edge closes a loop, and do_check has no
		// other guard against walking round it than its instruction limit.
		verbose("back-edge from insn %d to %d\n", t, w);
		return -EINVAL;
	} else if (insn_state[w] == EXPLORED) {
		insn_state[t] = DISCOVERED | e;
	} else {
		verbose("insn state internal bug\n");
		return -EFAULT;
	}
	return 0;
}

// A depth-first walk over the jumps with an explicit stack instead of recursion, which would be
// too deep for the kernel's stack. On the way it flags the pruning points in explored_states, so
// do_check must run after it.
int check_cfg(struct bpf_verifier_env *env)
{
	const struct bpf_insn *insns = env->prog->insnsi;
	int insn_cnt = (int)env->prog->len;
	int ret = 0;

	insn_state = static_cast<int *>(kcalloc((size_t)insn_cnt, sizeof(int), GFP_KERNEL));
	if (!insn_state)
		return -ENOMEM;
	insn_stack = static_cast<int *>(kcalloc((size_t)insn_cnt, sizeof(int), GFP_KERNEL));
	if (!insn_stack) {
		kfree(insn_state);
		return -ENOMEM;
	}
	insn_state[0] = DISCOVERED;
	insn_stack[0] = 0;
	cur_stack = 1;

peek_stack:
	if (cur_stack == 0)
		goto check_state;
	{
		int t = insn_stack[cur_stack - 1];

		if (BPF_CLASS(insns[t].code) == BPF_JMP) {
			u8 opcode = BPF_OP(insns[t].code);

			if (opcode == BPF_EXIT) {
				goto mark_explored;
			} else if (opcode == BPF_CALL) {
				ret = push_insn(t, t + 1, FALLTHROUGH, env);
				if (ret == 1)
					goto peek_stack;
				else if (ret < 0)
					goto err_free;
				// The instruction after a call is a pruning point too. At instructions that are
				// not flagged, the walk spends neither time on comparing states nor memory on
				// recording them.
				if (t + 1 < insn_cnt)
					env->explored_states[t + 1] = STATE_LIST_MARK;
			} else if (opcode == BPF_JA) {
				if (BPF_SRC(insns[t].code) != BPF_K) {
					ret = -EINVAL;
					goto err_free;
				}
				ret = push_insn(t, t + insns[t].off + 1, FALLTHROUGH, env);
				if (ret == 1)
					goto peek_stack;
				else if (ret < 0)
					goto err_free;
				if (t + 1 < insn_cnt)
					env->explored_states[t + 1] = STATE_LIST_MARK;
			} else {
				// States are compared at the conditional jump itself, so a path already covered
				// ends before it forks again.
				env->explored_states[t] = STATE_LIST_MARK;
				ret = push_insn(t, t + 1, FALLTHROUGH, env);
				if (ret == 1)
					goto peek_stack;
				else if (ret < 0)
					goto err_free;
				ret = push_insn(t, t + insns[t].off + 1, BRANCH, env);
				if (ret == 1)
					goto peek_stack;
				else if (ret < 0)
					goto err_free;
			}
		} else {
			ret = push_insn(t, t + 1, FALLTHROUGH, env);
			if (ret == 1)
				goto peek_stack;
			else if (ret < 0)
				goto err_free;
		}
mark_explored:
		// Reached when no successor is left to visit: edges to instructions already explored lead
		// here as well.
		insn_state[t] = EXPLORED;
		if (cur_stack-- <= 0) {
			verbose("pop stack internal bug\n");
			ret = -EFAULT;
			goto err_free;
		}
		goto peek_stack;
	}

check_state:
	for (int i = 0; i < insn_cnt; i++) {
		// An instruction in no path at all fails the program. One that do_check skips because a
		// compare has a known outcome is a different matter and is handled by sanitize_dead_code.
		if (insn_state[i] != EXPLORED) {
			verbose("unreachable insn %d\n", i);
			ret = -EINVAL;
			goto err_free;
		}
	}
	ret = 0;
err_free:
	kfree(insn_state);
	kfree(insn_stack);
	return ret;
}

/* ---- pruning ---- */

bool compare_ptrs_to_packet(const struct bpf_reg_state *old, const struct bpf_reg_state *cur)
{
	// Different ids mean different unknown distances into the packet, so the offsets cannot be
	// compared. With equal ids and offsets, a longer range now, say 34 against 14, covers every
	// access made with the old one.
	if (old->id != cur->id)
		return false;
	/* The old path proved more of the packet readable than this one needs. */
	if (old->off == cur->off && old->range < cur->range)
		return true;
	/*
	 * Neither pointer reaches its proven range from its own offset, but an
	 * access with a negative instruction offset still reads below it: the
	 * old path may have read up to its range, so this one must have proven
	 * at least as many bytes beyond where it points.
	 */
	if (old->off <= cur->off && old->off >= old->range && cur->off >= cur->range &&
	    (old->range == 0 || (int)cur->range - (int)cur->off >= (int)old->range - (int)old->off))
		return true;
	return false;
}

/* The upper bits a scalar is known to have clear: what a packet pointer may be offset by. */
s64 known_zero_upper_bits(const struct bpf_reg_state *reg)
{
	// The constant 255 has 56 clear upper bits. Zero is handled apart because __builtin_clzll is
	// undefined for it.
	if (reg->type == CONST_IMM)
		return reg->imm ? __builtin_clzll((u64)reg->imm) : 64;
	return reg->type == UNKNOWN_VALUE ? reg->imm : 0;
}

/*
 * Lookup results share an id with their copies: a null test of one makes
 * every copy a value pointer. The old path's copies of one lookup must be
 * copies of one lookup here too, or a pointer the old path proved non-null
 * by testing its twin may be null on this one. Each old id maps to one id
 * here; two old ids may map to the same one (this path only knows more).
 */
struct bpf_id_pair {
	// 0 marks a free entry, which works because lookup ids start at 1.
	u32 old_id;
	u32 cur_id;
};

// One place for each register and each stack slot, the only holders of an id, so the table cannot
// run full.
constexpr int BPF_ID_MAP_SIZE = MAX_BPF_REG + MAX_BPF_STACK / BPF_REG_SIZE;

bool check_ids(u32 old_id, u32 cur_id, struct bpf_id_pair *idmap)
{
	for (int i = 0; i < BPF_ID_MAP_SIZE; i++) {
		if (!idmap[i].old_id) {
			idmap[i].old_id = old_id;
			idmap[i].cur_id = cur_id;
			return true;
		}
		// Example: the old state has id 3 in two registers and the current one has 7 and 8. The
		// first register records 3 with 7, and the second then fails, because testing one pointer
		// here would say nothing about the other.
		if (idmap[i].old_id == old_id)
			return idmap[i].cur_id == cur_id;
	}
	return false;
}

bool map_or_null_ids_match(const struct bpf_reg_state *rold, const struct bpf_reg_state *rcur,
			   struct bpf_id_pair *idmap)
{
	if (rold->type != PTR_TO_MAP_VALUE_OR_NULL)
		return true;
	return rcur->type == PTR_TO_MAP_VALUE_OR_NULL && check_ids(rold->id, rcur->id, idmap);
}

bool states_equal(const struct bpf_verifier_env *env, const struct bpf_verifier_state *old,
		  const struct bpf_verifier_state *cur)
{
	// The looser rules below ignore bounds, so they are switched off once an access has been
	// accepted on the strength of bounds.
	bool varlen_map_access = env->varlen_map_value_access;
	struct bpf_id_pair idmap[BPF_ID_MAP_SIZE] = {};

	for (int i = 0; i < MAX_BPF_REG; i++) {
		const struct bpf_reg_state *rold = &old->regs[i];
		const struct bpf_reg_state *rcur = &cur->regs[i];

		// Comes before the shortcuts below, so that even identical registers enter their id pair
		// in the table and later copies are held to it.
		if (!map_or_null_ids_match(rold, rcur, idmap))
			return false;
		if (memcmp(rold, rcur, sizeof(*rold)) == 0)
			continue;
		// Type, value and id agree, so the registers differ at most in details such as bounds,
		// which no access has relied on.
		if (!varlen_map_access && rold->type == rcur->type && rold->imm == rcur->imm && rold->id == rcur->id)
			continue;
		// The old path cannot have read this register before writing it, as that would have
		// failed, so its content here does not matter.
		if (rold->type == NOT_INIT)
			continue;
		// The old path was accepted with an unknown value of which some upper bits were known to
		// be zero. Any number with at least as many serves too: an old count of 48 covers the
		// constant 255 with 56. A pointer counts as such a number only if the loader may see
		// addresses.
		if (!varlen_map_access && rold->type == UNKNOWN_VALUE && rcur->type != NOT_INIT &&
		    (env->allow_ptr_leaks || !is_pointer_kind(rcur->type)) &&
		    known_zero_upper_bits(rcur) >= rold->imm)
			continue;
		if (rold->type == PTR_TO_MAP_VALUE_OR_NULL && rcur->type == PTR_TO_MAP_VALUE_OR_NULL &&
		    rold->map_ptr == rcur->map_ptr)
			continue;
		if (rold->type == PTR_TO_PACKET && rcur->type == PTR_TO_PACKET && compare_ptrs_to_packet(rold, rcur))
			continue;
		return false;
	}
	for (int i = 0; i < MAX_BPF_STACK; i++) {
		// The old path did not depend on this byte, since reading an unwritten one is refused.
		if (old->stack_slot_type[i] == STACK_INVALID)
			continue;
		if (old->stack_slot_type[i] != cur->stack_slot_type[i])
			return false;
		// The saved register belongs to the whole slot, so it is compared once, at the slot's
		// first byte.
		if (i % BPF_REG_SIZE)
			continue;
		if (memcmp(&old->spilled_regs[i / BPF_REG_SIZE], &cur->spilled_regs[i / BPF_REG_SIZE],
			   sizeof(old->spilled_regs[0])))
			return false;
		if (old->stack_slot_type[i] == STACK_SPILL &&
		    !map_or_null_ids_match(&old->spilled_regs[i / BPF_REG_SIZE], &cur->spilled_regs[i / BPF_REG_SIZE],
					   idmap))
			return false;
	}
	return true;
}

/* 1: an equivalent state was explored here already; 0: go on; negative: error. */
int is_state_visited(struct bpf_verifier_env *env, int insn_idx)
{
	struct bpf_verifier_state_list *new_sl, *sl = env->explored_states[insn_idx];

	// Not a pruning point, so nothing is compared or recorded.
	if (!sl)
		return 0;
	while (sl != STATE_LIST_MARK) {
		if (states_equal(env, &sl->state, &env->cur_state))
			return 1;
		sl = sl->next;
	}
	new_sl = static_cast<struct bpf_verifier_state_list *>(kmalloc(sizeof(*new_sl), GFP_USER));
	if (!new_sl)
		return -ENOMEM;
	// Recorded before the paths from it have been walked. That works because the graph has no
	// cycles and branches are taken newest first: when another path arrives here, everything that
	// started from this state is finished, and a failure would have ended the check.
	memcpy(&new_sl->state, &env->cur_state, sizeof(env->cur_state));
	new_sl->next = env->explored_states[insn_idx];
	env->explored_states[insn_idx] = new_sl;
	return 0;
}

void free_states(struct bpf_verifier_env *env)
{
	if (!env->explored_states)
		return;
	// May run after check_cfg has failed, when entries are still null or hold just the mark.
	for (u32 i = 0; i < env->prog->len; i++) {
		struct bpf_verifier_state_list *sl = env->explored_states[i];

		if (sl)
			while (sl != STATE_LIST_MARK) {
				struct bpf_verifier_state_list *sln = sl->next;

				kfree(sl);
				sl = sln;
			}
	}
	kfree(env->explored_states);
	env->explored_states = nullptr;
}

/* ---- the walk ---- */

int do_check(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *state = &env->cur_state;
	struct bpf_insn *insns = env->prog->insnsi;
	// Stays valid for the whole walk: pop_stack copies a queued state into the same storage
	// instead of switching pointers.
	struct bpf_reg_state *regs = state->regs;
	int insn_cnt = (int)env->prog->len;
	int insn_idx = 0, prev_insn_idx = 0;
	int insn_processed = 0;
	bool do_print_state = false;

	init_reg_state(regs);
	memset(state->stack_slot_type, STACK_INVALID, sizeof(state->stack_slot_type));
	memset(state->spilled_regs, 0, sizeof(state->spilled_regs));
	env->varlen_map_value_access = false;

	for (;;) {
		struct bpf_insn *insn;
		u8 cls;
		int err;

		if (insn_idx >= insn_cnt) {
			verbose("invalid insn idx %d insn_cnt %d\n", insn_idx, insn_cnt);
			return -EFAULT;
		}
		insn = &insns[insn_idx];
		cls = BPF_CLASS(insn->code);

		// Counted before the pruning test, so an arrival that is cut short at once still costs
		// one.
		if (++insn_processed > BPF_COMPLEXITY_LIMIT_INSNS) {
			verbose("BPF program is too large. Proccessed %d insn\n", insn_processed);
			return -E2BIG;
		}

		err = is_state_visited(env, insn_idx);
		if (err < 0)
			return err;
		if (err == 1) {
			if (log_level) {
				if (do_print_state)
					verbose("\nfrom %d to %d: safe\n", prev_insn_idx, insn_idx);
				else
					verbose("%d: safe\n", insn_idx);
			}
			// A pruned path ends just like one that reached an exit: the next queued branch is
			// taken up.
			goto process_bpf_exit;
		}

		if (log_level && do_print_state) {
			verbose("\nfrom %d to %d:", prev_insn_idx, insn_idx);
			print_verifier_state(&env->cur_state);
			do_print_state = false;
		}
		if (log_level) {
			verbose("%d: ", insn_idx);
			print_bpf_insn(env, insn);
		}

		if (env->analyzer_ops && env->analyzer_ops->insn_hook) {
			err = env->analyzer_ops->insn_hook(env, insn_idx, prev_insn_idx);
			if (err)
				return err;
		}

		// sanitize_dead_code goes by this flag. On a pruned path it is not set here, but the path
		// that recorded the matching state has set it from this point on.
		env->insn_aux_data[insn_idx].seen = true;
		if (cls == BPF_ALU || cls == BPF_ALU64) {
			err = check_alu_op(env, insn);
			if (err)
				return err;
		} else if (cls == BPF_LDX) {
			enum bpf_reg_type *prev_src_type, src_reg_type;

			err = check_reg_arg(regs, insn->src_reg, SRC_OP);
			if (err)
				return err;
			// The destination may be the same register as the base of the address, so it must not
			// be marked before the access has been checked.
			err = check_reg_arg(regs, insn->dst_reg, DST_OP_NO_MARK);
			if (err)
				return err;
			src_reg_type = regs[insn->src_reg].type;
			err = check_mem_access(env, insn->src_reg, insn->off, BPF_SIZE(insn->code), BPF_READ,
					       insn->dst_reg);
			if (err)
				return err;
			// A fill from the stack brings back the saved bounds as well; they are dropped here,
			// so a reloaded register starts without any.
			reset_reg_range_values(regs, insn->dst_reg);
			// convert_ctx_accesses looks at four- and eight-byte accesses only, so narrower ones
			// need no record of the pointer type.
			if (BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) {
				insn_idx++;
				continue;
			}
			// An instruction is rewritten once for all paths. If its base were the context on one
			// path and something else on another, no single form would suit both, so that mix is
			// refused. Two other pointer types may alternate.
			prev_src_type = &env->insn_aux_data[insn_idx].ptr_type;
			if (*prev_src_type == NOT_INIT) {
				*prev_src_type = src_reg_type;
			} else if (src_reg_type != *prev_src_type &&
				   (src_reg_type == PTR_TO_CTX || *prev_src_type == PTR_TO_CTX)) {
				verbose("same insn cannot be used with different pointers\n");
				return -EINVAL;
			}
		} else if (cls == BPF_STX) {
			enum bpf_reg_type *prev_dst_type, dst_reg_type;

			if (BPF_MODE(insn->code) == BPF_XADD) {
				err = check_xadd(env, insn);
				if (err)
					return err;
				insn_idx++;
				continue;
			}
			err = check_reg_arg(regs, insn->src_reg, SRC_OP);
			if (err)
				return err;
			err = check_reg_arg(regs, insn->dst_reg, SRC_OP);
			if (err)
				return err;
			dst_reg_type = regs[insn->dst_reg].type;
			err = check_mem_access(env, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_WRITE,
					       insn->src_reg);
			if (err)
				return err;
			prev_dst_type = &env->insn_aux_data[insn_idx].ptr_type;
			if (*prev_dst_type == NOT_INIT) {
				*prev_dst_type = dst_reg_type;
			} else if (dst_reg_type != *prev_dst_type &&
				   (dst_reg_type == PTR_TO_CTX || *prev_dst_type == PTR_TO_CTX)) {
				verbose("same insn cannot be used with different pointers\n");
				return -EINVAL;
			}
		} else if (cls == BPF_ST) {
			if (BPF_MODE(insn->code) != BPF_MEM || insn->src_reg != BPF_REG_0) {
				verbose("BPF_ST uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_arg(regs, insn->dst_reg, SRC_OP);
			if (err)
				return err;
			// The rewriting of context accesses covers stores from a register only, so storing an
			// immediate there is not accepted.
			if (regs[insn->dst_reg].type == PTR_TO_CTX) {
				verbose("BPF_ST stores into R%d context is not allowed\n", insn->dst_reg);
				return -EACCES;
			}
			err = check_mem_access(env, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1);
			if (err)
				return err;
		} else if (cls == BPF_JMP) {
			u8 opcode;

			opcode = BPF_OP(insn->code);

			if (opcode == BPF_CALL) {
				if (BPF_SRC(insn->code) != BPF_K || insn->off != 0 || insn->src_reg != BPF_REG_0 ||
				    insn->dst_reg != BPF_REG_0) {
					verbose("BPF_CALL uses reserved fields\n");
					return -EINVAL;
				}
				err = check_call(env, insn->imm, insn_idx);
				if (err)
					return err;
			} else if (opcode == BPF_JA) {
				if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->src_reg != BPF_REG_0 ||
				    insn->dst_reg != BPF_REG_0) {
					verbose("BPF_JA uses reserved fields\n");
					return -EINVAL;
				}
				// The jump has set the next index in full, so the increment at the end of the loop
				// is skipped.
				insn_idx += insn->off + 1;
				continue;
			} else if (opcode == BPF_EXIT) {
				if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->src_reg != BPF_REG_0 ||
				    insn->dst_reg != BPF_REG_0) {
					verbose("BPF_EXIT uses reserved fields\n");
					return -EINVAL;
				}
				// The exit hands R0 to the caller, so it must have been written and must not
				// reveal an address.
				err = check_reg_arg(regs, BPF_REG_0, SRC_OP);
				if (err)
					return err;
				if (__is_pointer_value(env->allow_ptr_leaks, &regs[BPF_REG_0])) {
					verbose("R0 leaks addr as return value\n");
					return -EACCES;
				}
process_bpf_exit:
				// Shared by exits and pruned paths. An empty queue means that no path is left and
				// the program has passed.
				insn_idx = pop_stack(env, &prev_insn_idx);
				if (insn_idx < 0) {
					break;
				} else {
					do_print_state = true;
					continue;
				}
			} else {
				err = check_cond_jmp_op(env, insn, &insn_idx);
				if (err)
					return err;
			}
		} else if (cls == BPF_LD) {
			u8 mode = BPF_MODE(insn->code);

			if (mode == BPF_ABS || mode == BPF_IND) {
				err = check_ld_abs(env, insn);
				if (err)
					return err;
			} else if (mode == BPF_IMM) {
				err = check_ld_imm(env, insn);
				if (err)
					return err;
				// Steps over the second half of the 64-bit load, which replace_map_fd_with_map_ptr
				// has made sure exists.
				insn_idx++;
				// Flagged as well, or sanitize_dead_code would replace half of the load with a
				// no-op.
				env->insn_aux_data[insn_idx].seen = true;
			} else {
				verbose("invalid BPF_LD mode\n");
				return -EINVAL;
			}
			reset_reg_range_values(regs, insn->dst_reg);
		} else {
			verbose("unknown insn class %d\n", cls);
			return -EINVAL;
		}
		insn_idx++;
	}
	verbose("processed %d insns\n", insn_processed);
	return 0;
}

/* ---- map references ---- */

int replace_map_fd_with_map_ptr(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insnsi;
	int insn_cnt = (int)env->prog->len;

	for (int i = 0; i < insn_cnt; i++, insn++) {
		// Tested here once for each instruction, because the walk does not look at these fields
		// for loads.
		if (BPF_CLASS(insn->code) == BPF_LDX && (BPF_MODE(insn->code) != BPF_MEM || insn->imm != 0)) {
			verbose("BPF_LDX uses reserved fields\n");
			return -EINVAL;
		}
		if (BPF_CLASS(insn->code) == BPF_STX &&
		    ((BPF_MODE(insn->code) != BPF_MEM && BPF_MODE(insn->code) != BPF_XADD) || insn->imm != 0)) {
			verbose("BPF_STX uses reserved fields\n");
			return -EINVAL;
		}
		if (insn[0].code == (BPF_LD | BPF_IMM | BPF_DW)) {
			struct bpf_map *map;
			struct fd f;

			// The position is tested first, so that insn[1] is read only if there is a next
			// instruction.
			if (i == insn_cnt - 1 || insn[1].code != 0 || insn[1].dst_reg != 0 || insn[1].src_reg != 0 ||
			    insn[1].off != 0) {
				verbose("invalid bpf_ld_imm64 insn\n");
				return -EINVAL;
			}
			// A plain 64-bit constant holds no map; just its second half has to be stepped over.
			if (insn->src_reg == 0)
				goto next_insn;
			if (insn->src_reg != BPF_PSEUDO_MAP_FD) {
				verbose("unrecognized bpf_ld_imm64 insn\n");
				return -EINVAL;
			}
			f = fdget((unsigned int)insn->imm);
			map = __bpf_map_get(f);
			if (IS_ERR(map)) {
				verbose("fd %d is not pointing to valid bpf_map\n", insn->imm);
				return (int)PTR_ERR(map);
			}
			// Such programs can run in NMI context, where memory for new elements cannot be
			// allocated.
			if (env->prog->type == BPF_PROG_TYPE_PERF_EVENT &&
			    (map->map_type == BPF_MAP_TYPE_HASH || map->map_type == BPF_MAP_TYPE_PERCPU_HASH) &&
			    (map->map_flags & BPF_F_NO_PREALLOC)) {
				verbose("perf_event programs can only use preallocated hash map\n");
				fdput(f);
				return -EINVAL;
			}
			// The map's address is split over the two immediates. ld_imm64_to_map_ptr joins them
			// again during the walk.
			insn[0].imm = (s32)(u32)(unsigned long)map;
			insn[1].imm = (s32)(u32)((u64)(unsigned long)map >> 32);

			{
				u32 j;

				// A map used by several instructions is listed once and holds one reference.
				for (j = 0; j < env->used_map_cnt; j++)
					if (env->used_maps[j] == map)
						break;
				if (j == env->used_map_cnt) {
					if (env->used_map_cnt >= MAX_USED_MAPS) {
						fdput(f);
						return -E2BIG;
					}
					map = bpf_map_inc(map, false);
					if (IS_ERR(map)) {
						fdput(f);
						return (int)PTR_ERR(map);
					}
					// The reference now belongs to the environment, until bpf_check moves it to
					// the program or release_maps drops it.
					env->used_maps[env->used_map_cnt++] = map;
				}
			}
			fdput(f);
next_insn:
			insn++;
			i++;
		}
	}
	return 0;
}

void release_maps(struct bpf_verifier_env *env)
{
	for (u32 i = 0; i < env->used_map_cnt; i++)
		bpf_map_put(env->used_maps[i]);
}

// Runs after the other passes. src_reg is what tells a map load from a constant, and once it is
// cleared the instruction is an ordinary 64-bit constant load.
void convert_pseudo_ld_imm64(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insnsi;

	for (u32 i = 0; i < env->prog->len; i++, insn++)
		if (insn->code == (BPF_LD | BPF_IMM | BPF_DW))
			insn->src_reg = 0;
}

/* ---- rewriting an accepted program ---- */

int adjust_insn_aux_data(struct bpf_verifier_env *env, u32 prog_len, u32 off, u32 cnt)
{
	struct bpf_insn_aux_data *new_data, *old_data = env->insn_aux_data;

	// One instruction replaced by one shifts nothing, so the table still lines up.
	if (cnt == 1)
		return 0;
	new_data = static_cast<struct bpf_insn_aux_data *>(vzalloc(sizeof(struct bpf_insn_aux_data) * prog_len));
	if (!new_data)
		return -ENOMEM;
	memcpy(new_data, old_data, sizeof(struct bpf_insn_aux_data) * off);
	// Example: instruction 4 of 10 is replaced by 3, so the new length is 12. Entries 0 to 3 stay,
	// old entries 4 to 9 move to 6 to 11, and the new 4 and 5 are flagged as seen. The replaced
	// instruction's entry thus goes with the last of the patch.
	memcpy(new_data + off + cnt - 1, old_data + off, sizeof(struct bpf_insn_aux_data) * (prog_len - off - cnt + 1));
	for (u32 i = off; i < off + cnt - 1; i++)
		new_data[i].seen = true;
	// Switched before the old table is freed, so the environment always points to a live one.
	env->insn_aux_data = new_data;
	vfree(old_data);
	return 0;
}

// Replaces the instruction at off by len others and keeps the side table in step. Callers must
// take the program from env->prog or the return value afterwards, since the old pointer may be
// invalid. nullptr means that either step ran out of memory.
struct bpf_prog *bpf_patch_insn_data(struct bpf_verifier_env *env, u32 off, const struct bpf_insn *patch, u32 len)
{
	struct bpf_prog *new_prog = bpf_patch_insn_single(env->prog, off, patch, len);

	if (!new_prog)
		return nullptr;
	/* The old object may be gone already: the environment keeps the patched one whatever follows. */
	env->prog = new_prog;
	if (adjust_insn_aux_data(env, new_prog->len, off, len))
		return nullptr;
	return new_prog;
}

// Instructions that no walked path reached were never checked against the rules, so they must not
// stay in the program. It runs before the passes that insert instructions; moving r0 to itself
// changes nothing and keeps the length and the jump offsets as they are.
void sanitize_dead_code(struct bpf_verifier_env *env)
{
	struct bpf_insn *insn = env->prog->insnsi;
	const struct bpf_insn nop = BPF_MOV64_REG(BPF_REG_0, BPF_REG_0);

	for (u32 i = 0; i < env->prog->len; i++) {
		if (env->insn_aux_data[i].seen)
			continue;
		insn[i] = nop;
	}
}

constexpr int BUF_INSNS = 16;

int convert_ctx_accesses(struct bpf_verifier_env *env)
{
	const struct bpf_verifier_ops *ops = env->prog->aux->ops;
	struct bpf_insn insn_buf[BUF_INSNS];
	struct bpf_prog *new_prog;
	int insn_cnt = (int)env->prog->len;
	int delta = 0;
	u32 cnt;

	if (ops->gen_prologue) {
		int n = ops->gen_prologue(insn_buf, env->seen_direct_write, env->prog);

		if (n >= BUF_INSNS || n < 0) {
			verbose("bpf verifier is misconfigured\n");
			return -EINVAL;
		} else if (n) {
			new_prog = bpf_patch_insn_data(env, 0, insn_buf, (u32)n);
			if (!new_prog)
				return -ENOMEM;
			// The n instructions take the place of instruction 0, so the rest of the program moves
			// by n - 1.
			delta += n - 1;
		}
	}
	if (!ops->convert_ctx_access)
		return 0;

	for (int i = 0; i < insn_cnt; i++) {
		// i counts positions in the program as submitted and delta the growth so far: once an
		// access has become 3 instructions, the former instruction 10 is at 12. The program is
		// read from env->prog each time, because patching may replace it.
		struct bpf_insn *insn = &env->prog->insnsi[i + delta];
		enum bpf_access_type type;

		if (insn->code == (BPF_LDX | BPF_MEM | BPF_W) || insn->code == (BPF_LDX | BPF_MEM | BPF_DW))
			type = BPF_READ;
		else if (insn->code == (BPF_STX | BPF_MEM | BPF_W) || insn->code == (BPF_STX | BPF_MEM | BPF_DW))
			type = BPF_WRITE;
		else
			continue;
		// The pointer type noted during the walk is the only sign that this access goes to the
		// context; the instruction itself looks like any other.
		if (env->insn_aux_data[i + delta].ptr_type != PTR_TO_CTX)
			continue;
		cnt = ops->convert_ctx_access(type, insn->dst_reg, insn->src_reg, insn->off, insn_buf, env->prog);
		if (cnt == 0 || cnt >= BUF_INSNS) {
			verbose("bpf verifier is misconfigured\n");
			return -EINVAL;
		}
		// cnt instructions replace one. The loop goes on after them, so the inserted ones are not
		// converted a second time.
		new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, cnt);
		if (!new_prog)
			return -ENOMEM;
		delta += (int)cnt - 1;
	}
	return 0;
}

// Binds each helper call to its function and expands 32-bit register divisions and some tail
// calls. As in convert_ctx_accesses, i + delta is the present position of the original instruction
// i.
int fixup_bpf_calls(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_insn *insn = prog->insnsi;
	const int insn_cnt = (int)prog->len;
	struct bpf_insn insn_buf[BUF_INSNS];
	int delta = 0;

	for (int i = 0; i < insn_cnt; i++, insn++) {
		const struct bpf_func_proto *fn;

		if (insn->code == (BPF_ALU | BPF_MOD | BPF_X) || insn->code == (BPF_ALU | BPF_DIV | BPF_X)) {
			/*
			 * A 32-bit division must not see the divisor's upper half
			 * (the compiled zero test is 64-bit), nor may the program's
			 * own divisor register lose it: the program reads it on as
			 * it was, and the verifier's view of it stays true. The low
			 * half goes through AX, which no submitted program names.
			 */
			struct bpf_insn patch[] = { BPF_MOV32_REG(BPF_REG_AX, insn->src_reg), *insn };

			patch[1].src_reg = BPF_REG_AX;
			struct bpf_prog *new_prog = bpf_patch_insn_data(env, (u32)(i + delta), patch, 2);

			if (!new_prog)
				return -ENOMEM;
			delta += 1;
			env->prog = prog = new_prog;
			// Points at the division inside the patch, so the loop's own step leads to the next
			// original instruction and the division is not expanded again.
			insn = new_prog->insnsi + i + delta;
			continue;
		}
		if (insn->code != (BPF_JMP | BPF_CALL))
			continue;
		if (insn->imm == BPF_FUNC_get_route_realm)
			prog->dst_needed = 1;
		if (insn->imm == BPF_FUNC_get_prandom_u32)
			bpf_user_rnd_init_once();
		if (insn->imm == BPF_FUNC_tail_call) {
			// Looked up at the shifted position, because the side table has been moved along with
			// the instructions. The walk stored the map there.
			auto *map_ptr = env->insn_aux_data[i + delta].map_ptr;

			/*
			 * The program called may use the control words, and the
			 * array's slots change at any time: the caller's run saves
			 * and clears them as if it used them itself.
			 */
			prog->cb_access = 1;
			// The tail call gets its own opcode instead of a helper address, so both ways out of
			// this block skip the binding below.
			insn->imm = 0;
			insn->code |= BPF_X;
			if (!map_ptr->unpriv_array)
				continue;
			/* A mispredicted bounds check must not index outside an unprivileged array. */
			insn_buf[0] = BPF_JMP_IMM(BPF_JGE, BPF_REG_3, (s32)map_ptr->max_entries, 2);
			// The compare placed before this jumps 2 ahead for an index at or past max_entries,
			// over this mask and the call, so that the program simply goes on. The mask limits the
			// index even if the processor runs ahead of the compare.
			insn_buf[1] = BPF_ALU32_IMM(BPF_AND, BPF_REG_3,
						    (s32)container_of(map_ptr, struct bpf_array, map)->index_mask);
			insn_buf[2] = *insn;
			{
				struct bpf_prog *new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, 3);

				if (!new_prog)
					return -ENOMEM;
				// One instruction has become three.
				delta += 2;
				env->prog = prog = new_prog;
				insn = new_prog->insnsi + i + delta;
			}
			continue;
		}
		fn = prog->aux->ops->get_func_proto(static_cast<enum bpf_func_id>(insn->imm));
		if (!fn || !fn->func) {
			verbose("kernel subsystem misconfigured func %d\n", insn->imm);
			return -EFAULT;
		}
		// A call holds a 32-bit distance from __bpf_call_base instead of an address, since the
		// immediate has no room for 64 bits.
		insn->imm = (s32)((unsigned long)fn->func - (unsigned long)__bpf_call_base);
	}
	return 0;
}

/* A cleared state for checking prog, or nullptr when memory is short. */
struct bpf_verifier_env *alloc_env(struct bpf_prog *prog)
{
	auto *env = static_cast<struct bpf_verifier_env *>(kzalloc(sizeof(struct bpf_verifier_env), GFP_KERNEL));

	if (!env)
		return nullptr;
	env->insn_aux_data = static_cast<struct bpf_insn_aux_data *>(
		vzalloc(sizeof(struct bpf_insn_aux_data) * prog->len));
	if (!env->insn_aux_data) {
		kfree(env);
		return nullptr;
	}
	env->prog = prog;
	return env;
}

// Leaves the program alone, as it belongs to the caller, and expects check_all_paths to have freed
// the queue and the recorded states.
void free_env(struct bpf_verifier_env *env)
{
	vfree(env->insn_aux_data);
	kfree(env);
}

/*
 * The graph check, then the walk of every path. Whatever the outcome, the
 * branches still queued and the states recorded for pruning go before return.
 */
int check_all_paths(struct bpf_verifier_env *env, gfp_t gfp)
{
	int ret;

	// One list head per instruction, zeroed, so that check_cfg has to flag only the pruning
	// points.
	env->explored_states = static_cast<struct bpf_verifier_state_list **>(
		kcalloc(env->prog->len, sizeof(struct bpf_verifier_state_list *), gfp));
	ret = -ENOMEM;
	if (!env->explored_states)
		goto out;
	ret = check_cfg(env);
	if (ret < 0)
		goto out;
	// Asked once and kept for the whole walk. It decides whether pointers may be stored, compared,
	// returned and used in arithmetic as plain numbers.
	env->allow_ptr_leaks = capable(CAP_SYS_ADMIN);
	ret = do_check(env);
out:
	// Empty already after a successful walk; after an error this drops the branches that were
	// never reached.
	while (pop_stack(env, nullptr) >= 0)
		;
	free_states(env);
	return ret;
}

} // namespace

// Resolves maps, walks the paths, rewrites the program and gives the log and the map references to
// their owners. Rewriting may move the program, and *prog is updated on failure as well once the
// log is set up, so the caller must go on with *prog and not with an older copy of the pointer.
int bpf_check(struct bpf_prog **prog, union bpf_attr *attr)
{
	char __user *log_ubuf = nullptr;
	struct bpf_verifier_env *env;
	int ret = -EINVAL;

	if ((*prog)->len <= 0 || (*prog)->len > BPF_MAX_INSNS)
		return -E2BIG;

	env = alloc_env(*prog);
	if (!env)
		return -ENOMEM;

	mutex_lock(&bpf_verifier_lock);

	// Setting any one of the three fields asks for a log, and then all three have to be valid.
	if (attr->log_level || attr->log_buf || attr->log_size) {
		log_level = attr->log_level;
		log_ubuf = reinterpret_cast<char __user *>((unsigned long)attr->log_buf);
		log_size = attr->log_size;
		log_len = 0;
		ret = -EINVAL;
		if (log_level == 0 || log_size < BPF_LOG_MIN || log_size > BPF_LOG_MAX || !log_ubuf)
			goto err_unlock;
		ret = -ENOMEM;
		log_buf = static_cast<char *>(vmalloc(log_size));
		if (!log_buf)
			goto err_unlock;
		log_buf[0] = 0;
	} else {
		log_level = 0;
	}

	/* Nothing is queued or recorded yet should the maps fail to resolve. */
	ret = replace_map_fd_with_map_ptr(env);
	if (ret >= 0)
		ret = check_all_paths(env, GFP_USER);

	// Each rewriting step runs only if the one before it succeeded. Dead code goes first, while
	// the side table still matches the submitted instructions one to one.
	if (ret == 0)
		sanitize_dead_code(env);
	if (ret == 0)
		ret = convert_ctx_accesses(env);
	if (ret == 0)
		ret = fixup_bpf_calls(env);

	if (log_level && log_len >= log_size - 1) {
		/* The log did not hold everything: the caller must see it was cut. */
		ret = -ENOSPC;
	}
	// Copied after a failed check too, as that is when the caller needs it. The extra byte is the
	// terminating zero.
	if (log_level && copy_to_user(log_ubuf, log_buf, log_len + 1) != 0)
		ret = -EFAULT;

	// Hands the map references to the program, which then keeps them for as long as it exists.
	if (ret == 0 && env->used_map_cnt) {
		env->prog->aux->used_maps = static_cast<struct bpf_map **>(
			kmalloc_array(env->used_map_cnt, sizeof(env->used_maps[0]), GFP_KERNEL));
		if (!env->prog->aux->used_maps) {
			ret = -ENOMEM;
			goto free_log_buf;
		}
		memcpy(env->prog->aux->used_maps, env->used_maps, sizeof(env->used_maps[0]) * env->used_map_cnt);
		env->prog->aux->used_map_cnt = env->used_map_cnt;
		convert_pseudo_ld_imm64(env);
	}
free_log_buf:
	if (log_level)
		vfree(log_buf);
	// Without an array in the program, nobody else has taken over the references, so they are
	// dropped here. This covers each failure after the maps were looked up.
	if (!env->prog->aux->used_maps)
		release_maps(env);
	*prog = env->prog;
err_unlock:
	mutex_unlock(&bpf_verifier_lock);
	free_env(env);
	return ret;
}

// Walks a program with the caller's hook called before each instruction that is not pruned. It
// neither resolves map descriptors nor rewrites anything, so the program is left as it was given.
int bpf_analyzer(struct bpf_prog *prog, const struct bpf_ext_analyzer_ops *ops, void *priv)
{
	struct bpf_verifier_env *env;
	int ret;

	env = alloc_env(prog);
	if (!env)
		return -ENOMEM;
	env->analyzer_ops = ops;
	env->analyzer_priv = priv;

	mutex_lock(&bpf_verifier_lock);
	// An earlier check may have left its level here. At 0, verbose stays silent and does not touch
	// the log buffer.
	log_level = 0;
	ret = check_all_paths(env, GFP_KERNEL);
	mutex_unlock(&bpf_verifier_lock);
	free_env(env);
	return ret;
}
EXPORT_SYMBOL_GPL(bpf_analyzer);
