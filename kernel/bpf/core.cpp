/*
 * The bytecode machine's core: program allocation, runtime selection and
 * the interpreter.
 *
 * The interpreter trusts its program: converted classic filters are safe by
 * construction (their conversion emits only bounded stack accesses, checked
 * jumps and the listed calls), so it does no checks of its own beyond the
 * packet bounds and division by zero, both of which end the program with 0.
 */
#include <varno/bpf.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/once.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/prandom.h>
#include <varno/random.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>
#include <varno/ratelimit.h>
#include <asm/set_memory.h>

u64 __bpf_call_base(u64, u64, u64, u64, u64)
{
	return 0;
}
EXPORT_SYMBOL_GPL(__bpf_call_base);

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags)
{
	(void)gfp_extra_flags;
	size = (unsigned int)PAGE_ALIGN(size);
	auto *fp = static_cast<struct bpf_prog *>(vzalloc(size));
	if (!fp)
		return nullptr;
	fp->aux = static_cast<struct bpf_prog_aux *>(kzalloc(sizeof(*fp->aux), GFP_KERNEL));
	if (!fp->aux) {
		vfree(fp);
		return nullptr;
	}
	fp->pages = (u16)(size >> PAGE_SHIFT);
	fp->aux->prog = fp;
	return fp;
}
EXPORT_SYMBOL_GPL(bpf_prog_alloc);

/* A program with room for size bytes; the old one is freed only when a copy was made. */
struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags)
{
	(void)gfp_extra_flags;
	size = (unsigned int)PAGE_ALIGN(size);
	if (fp_old->pages >= (size >> PAGE_SHIFT))
		return fp_old;
	auto *fp = static_cast<struct bpf_prog *>(vzalloc(size));
	if (!fp)
		return nullptr;
	memcpy(fp, fp_old, (size_t)fp_old->pages * PAGE_SIZE);
	fp->pages = (u16)(size >> PAGE_SHIFT);
	/* The aux record now belongs to the copy. */
	fp->aux->prog = fp;
	fp_old->aux = nullptr;
	vfree(fp_old);
	return fp;
}
EXPORT_SYMBOL_GPL(bpf_prog_realloc);

void __bpf_prog_free(struct bpf_prog *fp)
{
	kfree(fp->aux);
	vfree(fp);
}

namespace {

void bpf_prog_free_deferred(struct work_struct *work)
{
	struct bpf_prog_aux *aux = container_of(work, struct bpf_prog_aux, work);

	bpf_jit_free(aux->prog);
}

} // namespace

/* Never sleeps: callers may be RCU callbacks. */
void bpf_prog_free(struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;

	if (!aux) {
		vfree(fp);
		return;
	}
	INIT_WORK(&aux->work, bpf_prog_free_deferred);
	schedule_work(&aux->work);
}
EXPORT_SYMBOL_GPL(bpf_prog_free);

/* A temporary copy goes; its side record stays with the program kept. */
void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other)
{
	fp->aux->prog = fp;
	fp_other->aux = nullptr;
	vfree(fp_other);
}

namespace {

/*
 * Two programs stored into a fresh program array at once, or stored while a
 * program using the array is loaded, would otherwise both find no owner and
 * both be taken, and a tail call would then run a program of another type
 * on the caller's context.
 */
constinit DEFINE_RAW_SPINLOCK(prog_array_owner_lock);

} // namespace

bool bpf_prog_array_compatible(struct bpf_array *array, const struct bpf_prog *fp)
{
	RawSpinLock guard(prog_array_owner_lock);

	if (!array->owner_prog_type) {
		/* The first program fixes what every program of the array must be. */
		array->owner_prog_type = fp->type;
		array->owner_jited = fp->jited;
		return true;
	}
	return array->owner_prog_type == fp->type && array->owner_jited == fp->jited;
}

struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err)
{
	fp->bpf_func = __bpf_prog_run;
	/* Always a usable program: the compiled (maybe blinded) copy or this one on the interpreter. */
	fp = bpf_int_jit_compile(fp);
	/* From here on nothing writes the program: it may run on any processor at once. */
	set_memory_ro((unsigned long)fp, fp->pages);
	*err = 0;
	for (u32 i = 0; fp->aux && i < fp->aux->used_map_cnt; i++) {
		struct bpf_map *map = fp->aux->used_maps[i];

		if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY)
			continue;
		if (!bpf_prog_array_compatible(container_of(map, struct bpf_array, map), fp)) {
			*err = -EINVAL;
			break;
		}
	}
	return fp;
}
EXPORT_SYMBOL_GPL(bpf_prog_select_runtime);

struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len)
{
	u32 i, insn_adj_cnt, insn_rest, insn_delta = len - 1;
	struct bpf_prog *prog_adj;

	if (insn_delta == 0) {
		memcpy(prog->insnsi + off, patch, sizeof(*patch));
		return prog;
	}
	/*
	 * A jump across the patch point that would no longer reach its target
	 * with a 16-bit offset refuses the patch (the program is left as it
	 * was) rather than wrap round to some other instruction.
	 */
	for (i = 0; i < prog->len; i++) {
		const struct bpf_insn *insn = &prog->insnsi[i];
		u8 op = BPF_OP(insn->code);
		long t = (long)i + insn->off + 1, adjusted = insn->off;

		if (i == off || BPF_CLASS(insn->code) != BPF_JMP || op == BPF_CALL || op == BPF_EXIT)
			continue;
		if (i < off && t > (long)off)
			adjusted += insn_delta;
		else if (i > off && t <= (long)off)
			adjusted -= insn_delta;
		if (adjusted > S16_MAX || adjusted < -S16_MAX - 1)
			return nullptr;
	}
	insn_adj_cnt = prog->len + insn_delta;
	prog_adj = bpf_prog_realloc(prog, bpf_prog_size(insn_adj_cnt), GFP_USER);
	if (!prog_adj)
		return nullptr;
	prog_adj->len = insn_adj_cnt;
	insn_rest = insn_adj_cnt - off - len;
	memmove(prog_adj->insnsi + off + len, prog_adj->insnsi + off + 1, sizeof(*patch) * insn_rest);
	memcpy(prog_adj->insnsi + off, patch, sizeof(*patch) * len);

	/* Jumps across the patch point keep their targets. */
	for (i = 0; i < insn_adj_cnt; i++) {
		struct bpf_insn *insn = &prog_adj->insnsi[i];
		u8 op = BPF_OP(insn->code);
		int t;

		if (BPF_CLASS(insn->code) != BPF_JMP || op == BPF_CALL || op == BPF_EXIT)
			continue;
		if (i >= off && i < off + len)
			continue;
		t = (int)i + insn->off + 1;
		if (i < off && t > (int)off)
			insn->off = (s16)(insn->off + (int)insn_delta);
		else if (i > off + insn_delta && t <= (int)(off + insn_delta))
			insn->off = (s16)(insn->off - (int)insn_delta);
	}
	return prog_adj;
}

/* ---- constant blinding ---- */

/* net.core.bpf_jit_enable and net.core.bpf_jit_harden. */
int bpf_jit_enable;
int bpf_jit_harden;

namespace {

/*
 * A program-chosen constant would otherwise sit as such in executable
 * memory: each one is loaded into AX as r ^ K and un-masked with r at run
 * time, r drawn afresh for every instruction. Returns the number of
 * replacement instructions, 0 to keep the instruction.
 */
int bpf_jit_blind_insn(const struct bpf_insn *from, const struct bpf_insn *aux, struct bpf_insn *to)
{
	const u32 imm_rnd = get_random_int();
	struct bpf_insn *start = to;
	const u8 code = from->code;

	/* Nothing to hide in a mov of 0, and no AX either: xor the register with itself. */
	if ((code == (BPF_ALU64 | BPF_MOV | BPF_K) || code == (BPF_ALU | BPF_MOV | BPF_K)) && from->imm == 0) {
		*to++ = BPF_ALU64_REG(BPF_XOR, from->dst_reg, from->dst_reg);
		return (int)(to - start);
	}
	switch (code) {
	case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_K: case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_K: case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_MOV | BPF_K: case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_K:
		*to++ = BPF_ALU32_IMM(BPF_MOV, BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = BPF_ALU32_IMM(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = BPF_ALU32_REG(BPF_OP(code), from->dst_reg, BPF_REG_AX);
		break;
	case BPF_ALU64 | BPF_ADD | BPF_K: case BPF_ALU64 | BPF_SUB | BPF_K:
	case BPF_ALU64 | BPF_AND | BPF_K: case BPF_ALU64 | BPF_OR | BPF_K:
	case BPF_ALU64 | BPF_XOR | BPF_K: case BPF_ALU64 | BPF_MUL | BPF_K:
	case BPF_ALU64 | BPF_MOV | BPF_K: case BPF_ALU64 | BPF_DIV | BPF_K:
	case BPF_ALU64 | BPF_MOD | BPF_K:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = BPF_ALU64_REG(BPF_OP(code), from->dst_reg, BPF_REG_AX);
		break;
	case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JNE | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JSGT | BPF_K: case BPF_JMP | BPF_JSGE | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_K: {
		/* The jump moves two slots down: a target behind it is two further away. */
		s16 off = from->off;

		if (off < 0)
			off = (s16)(off - 2);
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = BPF_JMP_REG(BPF_OP(code), from->dst_reg, BPF_REG_AX, off);
		break;
	}
	case BPF_LD | BPF_ABS | BPF_W: case BPF_LD | BPF_ABS | BPF_H:
	case BPF_LD | BPF_ABS | BPF_B:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = bpf_insn_make((u8)(BPF_LD | BPF_IND | BPF_SIZE(code)), 0, BPF_REG_AX, 0, 0);
		break;
	case BPF_LD | BPF_IND | BPF_W: case BPF_LD | BPF_IND | BPF_H:
	case BPF_LD | BPF_IND | BPF_B:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = BPF_ALU32_REG(BPF_ADD, BPF_REG_AX, from->src_reg);
		*to++ = bpf_insn_make((u8)(BPF_LD | BPF_IND | BPF_SIZE(code)), 0, BPF_REG_AX, 0, 0);
		break;
	case BPF_LD | BPF_IMM | BPF_DW:
		/* The upper half first; the second slot ORs in the lower one. */
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, (s32)(imm_rnd ^ (u32)aux[1].imm));
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = BPF_ALU64_IMM(BPF_LSH, BPF_REG_AX, 32);
		*to++ = BPF_MOV64_REG(aux[0].dst_reg, BPF_REG_AX);
		break;
	case 0: /* the second slot of a 64-bit immediate */
		*to++ = BPF_ALU32_IMM(BPF_MOV, BPF_REG_AX, (s32)(imm_rnd ^ (u32)aux[0].imm));
		*to++ = BPF_ALU32_IMM(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = BPF_ALU64_REG(BPF_OR, aux[0].dst_reg, BPF_REG_AX);
		break;
	case BPF_ST | BPF_MEM | BPF_DW: case BPF_ST | BPF_MEM | BPF_W:
	case BPF_ST | BPF_MEM | BPF_H: case BPF_ST | BPF_MEM | BPF_B:
		*to++ = BPF_ALU64_IMM(BPF_MOV, BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = BPF_ALU64_IMM(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = BPF_STX_MEM(BPF_SIZE(code), from->dst_reg, BPF_REG_AX, from->off);
		break;
	default:
		break;
	}
	return (int)(to - start);
}

/* A copy sharing the side record; the side record's prog is left alone. */
struct bpf_prog *bpf_prog_clone_create(struct bpf_prog *fp_other)
{
	const size_t size = (size_t)fp_other->pages * PAGE_SIZE;
	auto *fp = static_cast<struct bpf_prog *>(vzalloc(size));

	if (fp)
		memcpy(fp, fp_other, size);
	return fp;
}

} // namespace

struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *prog)
{
	struct bpf_insn insn_buff[16], aux[2];
	struct bpf_prog *clone, *tmp;

	if (!bpf_jit_enable || !bpf_jit_harden || (bpf_jit_harden == 1 && capable(CAP_SYS_ADMIN)))
		return prog;
	clone = bpf_prog_clone_create(prog);
	if (!clone)
		return static_cast<struct bpf_prog *>(ERR_PTR(-ENOMEM));

	u32 insn_cnt = clone->len;
	struct bpf_insn *insn = clone->insnsi;

	bool second_slot_next = false;

	for (u32 i = 0; i < insn_cnt; i++, insn++) {
		/*
		 * The first slot's rewrite overwrites the pair: keep it for the
		 * second slot's. A malformed pair stays as it is (the compiler
		 * refuses it).
		 */
		if (insn[0].code == (BPF_LD | BPF_IMM | BPF_DW)) {
			if (i + 1 >= insn_cnt || insn[1].code != 0)
				continue;
			memcpy(aux, insn, sizeof(aux));
			second_slot_next = true;
		} else if (insn[0].code == 0) {
			if (!second_slot_next)
				continue;
			second_slot_next = false;
		}

		int rewritten = bpf_jit_blind_insn(insn, aux, insn_buff);
		if (!rewritten)
			continue;
		tmp = bpf_patch_insn_single(clone, i, insn_buff, (u32)rewritten);
		if (!tmp) {
			/* The clone is what the side record names after a reallocation: give it back. */
			bpf_jit_prog_release_other(prog, clone);
			return static_cast<struct bpf_prog *>(ERR_PTR(-ENOMEM));
		}
		clone = tmp;
		const u32 delta = (u32)rewritten - 1;
		insn_cnt += delta;
		insn = clone->insnsi + i + delta;
		i += delta;
	}
	return clone;
}
EXPORT_SYMBOL_GPL(bpf_jit_blind_constants);

/* ---- the programs' pseudo-random generator ---- */

namespace {

DEFINE_PER_CPU(struct rnd_state, bpf_user_rnd_state);

void bpf_user_rnd_init(void)
{
	prandom_seed_full_state(&bpf_user_rnd_state);
}

} // namespace

void bpf_user_rnd_init_once(void)
{
	DO_ONCE(bpf_user_rnd_init);
}

u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64)
{
	u32 res;

	/* Not every caller holds preemption off: two tasks must never step one processor's state at once. */
	preempt_disable();
	res = prandom_u32_state(this_cpu_ptr(&bpf_user_rnd_state));
	preempt_enable();
	return res;
}

/* ---- the interpreter ---- */

namespace {

using bpf_helper = u64 (*)(u64, u64, u64, u64, u64);

/* An arithmetic operation at the given width; false for a division by zero. */
bool bpf_alu(u8 op, u64 &dst, u64 src, bool is64)
{
	if (!is64)
		src = (u32)src;
	switch (op) {
	case BPF_ADD: dst += src; break;
	case BPF_SUB: dst -= src; break;
	case BPF_MUL: dst *= src; break;
	case BPF_OR: dst |= src; break;
	case BPF_AND: dst &= src; break;
	case BPF_XOR: dst ^= src; break;
	case BPF_MOV: dst = src; break;
	case BPF_NEG: dst = -dst; break;
	case BPF_LSH: dst <<= (src & (is64 ? 63 : 31)); break;
	case BPF_RSH:
		dst = is64 ? dst >> (src & 63) : (u32)dst >> (src & 31);
		break;
	case BPF_ARSH:
		dst = is64 ? (u64)((s64)dst >> (src & 63)) : (u32)((s32)dst >> (src & 31));
		break;
	case BPF_DIV:
	case BPF_MOD:
		if (!src)
			return false;
		if (is64)
			dst = op == BPF_DIV ? dst / src : dst % src;
		else
			dst = op == BPF_DIV ? (u32)dst / (u32)src : (u32)dst % (u32)src;
		break;
	default:
		break;
	}
	if (!is64)
		dst = (u32)dst;
	return true;
}

u64 bpf_swap(u64 v, s32 bits, bool to_be)
{
	switch (bits) {
	case 16: return to_be ? __builtin_bswap16((u16)v) : (u16)v;
	case 32: return to_be ? __builtin_bswap32((u32)v) : (u32)v;
	case 64: return to_be ? __builtin_bswap64(v) : v;
	/* Only programs the compiler refused reach here with another width. */
	default: return v;
	}
}

bool bpf_cond(u8 op, u64 dst, u64 src)
{
	switch (op) {
	case BPF_JA: return true;
	case BPF_JEQ: return dst == src;
	case BPF_JNE: return dst != src;
	case BPF_JGT: return dst > src;
	case BPF_JGE: return dst >= src;
	case BPF_JSGT: return (s64)dst > (s64)src;
	case BPF_JSGE: return (s64)dst >= (s64)src;
	case BPF_JSET: return (dst & src) != 0;
	default: return false;
	}
}

u64 bpf_load(unsigned long addr, u8 size)
{
	switch (size) {
	case BPF_B: return *reinterpret_cast<const u8 *>(addr);
	case BPF_H: return *reinterpret_cast<const u16 *>(addr);
	case BPF_W: return *reinterpret_cast<const u32 *>(addr);
	default: return *reinterpret_cast<const u64 *>(addr);
	}
}

void bpf_store(unsigned long addr, u8 size, u64 v)
{
	switch (size) {
	case BPF_B: *reinterpret_cast<u8 *>(addr) = (u8)v; break;
	case BPF_H: *reinterpret_cast<u16 *>(addr) = (u16)v; break;
	case BPF_W: *reinterpret_cast<u32 *>(addr) = (u32)v; break;
	default: *reinterpret_cast<u64 *>(addr) = v; break;
	}
}

/* A packet load in network byte order; false when out of range. */
bool bpf_load_packet(const struct sk_buff *skb, int k, u8 size, u64 &out)
{
	unsigned int bytes = size == BPF_W ? 4 : size == BPF_H ? 2 : 1;
	u8 buf[4];
	auto *p = static_cast<const u8 *>(bpf_skb_load_pointer(skb, k, bytes, buf));

	if (!p)
		return false;
	u32 v = 0;
	for (unsigned int i = 0; i < bytes; i++)
		v = (v << 8) | p[i];
	out = v;
	return true;
}

/* The 89 codes the machine executes; the verifier admits no other. */
constexpr bool bpf_code_valid(unsigned int code)
{
	unsigned int cls = code & 7, op = code & 0xf0;

	switch (cls) {
	case BPF_ALU:
		if (op == BPF_NEG || op == BPF_END)
			return op == BPF_NEG ? code == 0x84 : (code == 0xd4 || code == 0xdc);
		return op <= 0xb0 && op != 0x80;
	case BPF_ALU64:
		if (op == BPF_NEG)
			return code == 0x87;
		return op <= 0xc0 && op != 0x80;
	case BPF_JMP:
		if (op == BPF_JA)
			return code == 0x05;
		if (op == BPF_CALL)
			return true;
		if (op == BPF_EXIT)
			return code == 0x95;
		return op <= 0x70;
	case BPF_LDX:
		return (code & 0xe0) == BPF_MEM;
	case BPF_ST:
		return (code & 0xe0) == BPF_MEM;
	case BPF_STX:
		return (code & 0xe0) == BPF_MEM || code == 0xc3 || code == 0xdb;
	case BPF_LD:
		return code == 0x18 || code == 0x20 || code == 0x28 || code == 0x30 || code == 0x40 ||
		       code == 0x48 || code == 0x50;
	default:
		return false;
	}
}

constexpr int bpf_count_valid()
{
	int n = 0;

	for (unsigned int c = 0; c < 256; c++)
		n += bpf_code_valid(c);
	return n;
}
static_assert(bpf_count_valid() == 89);

struct BpfCodeTable {
	bool valid[256];
	constexpr BpfCodeTable() : valid()
	{
		for (unsigned int c = 0; c < 256; c++)
			valid[c] = bpf_code_valid(c);
	}
};
constexpr BpfCodeTable bpf_codes;

/* A tail call never returns; more than this many in one run fall through. */
constexpr u32 MAX_TAIL_CALL_CNT = 32;

} // namespace

unsigned int __bpf_prog_run(const void *ctx, const struct bpf_insn *insn)
{
	u64 stack[MAX_BPF_STACK / sizeof(u64)];
	/* AX too: blinded copies run here when a test compares them. */
	u64 regs[MAX_BPF_REG + 1] = {};
	u32 tail_call_cnt = 0;

	regs[BPF_REG_10] = (u64)(unsigned long)&stack[ARRAY_SIZE(stack)];
	regs[BPF_REG_1] = (u64)(unsigned long)ctx;
	for (;; insn++) {
		u64 &dst = regs[insn->dst_reg];
		const u64 src = regs[insn->src_reg];
		const u64 imm = (u64)(s64)insn->imm;
		const u8 code = insn->code;

		if (unlikely(!bpf_codes.valid[code])) {
			pr_warn_ratelimited("unknown opcode %02x\n", code);
			return 0;
		}
		switch (BPF_CLASS(code)) {
		case BPF_ALU:
		case BPF_ALU64: {
			bool is64 = BPF_CLASS(code) == BPF_ALU64;

			if (BPF_OP(code) == BPF_END) {
				dst = bpf_swap(dst, insn->imm, BPF_SRC(code) == BPF_TO_BE);
				break;
			}
			if (!bpf_alu(BPF_OP(code), dst, BPF_SRC(code) == BPF_X ? src : imm, is64))
				return 0;
			break;
		}
		case BPF_JMP:
			if (BPF_OP(code) == BPF_EXIT)
				return (unsigned int)regs[BPF_REG_0];
			if (code == (BPF_JMP | BPF_CALL | BPF_X)) {
				auto *array = reinterpret_cast<struct bpf_array *>(regs[BPF_REG_2]);
				u32 index = (u32)regs[BPF_REG_3];
				struct bpf_prog *prog;

				if (unlikely(index >= array->map.max_entries))
					break;
				if (unlikely(tail_call_cnt > MAX_TAIL_CALL_CNT))
					break;
				tail_call_cnt++;
				prog = READ_ONCE(reinterpret_cast<struct bpf_prog **>(array->ptrs)[index]);
				if (!prog)
					break;
				/* The same registers and stack go on in the other program. */
				insn = prog->insnsi - 1;
				break;
			}
			if (BPF_OP(code) == BPF_CALL) {
				auto fn = reinterpret_cast<bpf_helper>(
					reinterpret_cast<unsigned long>(__bpf_call_base) + (unsigned long)imm);
				regs[BPF_REG_0] = fn(regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3],
						     regs[BPF_REG_4], regs[BPF_REG_5]);
				break;
			}
			if (bpf_cond(BPF_OP(code), dst, BPF_SRC(code) == BPF_X ? src : imm))
				insn += insn->off;
			break;
		case BPF_LDX:
			dst = bpf_load((unsigned long)(src + (u64)(s64)insn->off), BPF_SIZE(code));
			break;
		case BPF_STX:
			if (BPF_MODE(code) == BPF_XADD) {
				unsigned long addr = (unsigned long)(dst + (u64)(s64)insn->off);

				if (BPF_SIZE(code) == BPF_W)
					AtomicRef(*reinterpret_cast<u32 *>(addr)).fetch_add((u32)src);
				else
					AtomicRef(*reinterpret_cast<u64 *>(addr)).fetch_add(src);
				break;
			}
			bpf_store((unsigned long)(dst + (u64)(s64)insn->off), BPF_SIZE(code), src);
			break;
		case BPF_ST:
			bpf_store((unsigned long)(dst + (u64)(s64)insn->off), BPF_SIZE(code), imm);
			break;
		case BPF_LD: {
			if (code == (BPF_LD | BPF_IMM | BPF_DW)) {
				dst = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm) << 32;
				insn++;
				break;
			}
			/* Packet loads from the buffer in r6 into r0. */
			auto *skb = reinterpret_cast<const struct sk_buff *>(regs[BPF_REG_6]);
			int k = insn->imm;

			if (BPF_MODE(code) == BPF_IND)
				k = (int)((u32)src + (u32)insn->imm);
			if (!bpf_load_packet(skb, k, BPF_SIZE(code), regs[BPF_REG_0]))
				return 0;
			break;
		}
		default:
			return 0;
		}
	}
}
EXPORT_SYMBOL_GPL(__bpf_prog_run);
