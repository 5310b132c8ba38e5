/*
 * The x86-64 compiler of the bytecode machine: a verified program becomes
 * machine code that runs through its bpf_func exactly as the interpreter
 * would run it.
 *
 * The code is generated pass after pass, each from the previous pass's
 * offsets of every instruction's end (first estimated at 64 bytes per
 * instruction), until two passes give the same length: jumps then have
 * their final short or near forms. A last pass writes the code into pages
 * allocated for exactly that length, at a random offset among 0xcc
 * fillers, which are then made read-only. Anything that goes wrong leaves
 * the program on the interpreter, unblinded.
 *
 * BPF registers live in machine registers (reg2hex): r0-r5 in the
 * caller-saved rax, rdi, rsi, rdx, rcx, r8 (so helper arguments are already
 * in place), r6-r9 in the callee-saved rbx, r13, r14, r15, r10 in rbp, the
 * blinding register AX in r10; r11 is the compiler's scratch. r9 and r10
 * also cache the packet's linear length and data for packet loads.
 */
#include <varno/bpf.h>
#include <varno/filter.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/mm.h>
#include <varno/moduleloader.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/set_memory.h>
#include "bpf_jit.h"

namespace {

/* The compiler's own register numbers beyond the machine's eleven and AX. */
constexpr int AUX_REG = MAX_BPF_REG + 2;	/* r11, the scratch */
constexpr int NR_JIT_REGS = AUX_REG + 1;

struct JitReg {
	u8 hex;		/* the low three bits of the x86 register number */
	bool ext;	/* r8-r15: the REX extension bit */
};

constexpr JitReg reg2hex[NR_JIT_REGS] = {
	{ 0, false },	/* rax */
	{ 7, false },	/* rdi */
	{ 6, false },	/* rsi */
	{ 2, false },	/* rdx */
	{ 1, false },	/* rcx */
	{ 0, true },	/* r8 */
	{ 3, false },	/* rbx */
	{ 5, true },	/* r13 */
	{ 6, true },	/* r14 */
	{ 7, true },	/* r15 */
	{ 5, false },	/* rbp */
	{ 2, true },	/* r10 */
	{ 0, false },	/* unused */
	{ 3, true },	/* r11 */
};

constexpr bool is_ereg(int reg) { return reg2hex[reg].ext; }
constexpr u8 hex(int reg) { return reg2hex[reg].hex; }
constexpr bool is_imm8(long v) { return v <= 127 && v >= -128; }
constexpr bool is_simm32(long v) { return v == (long)(s32)v; }

/* REX for one register in the r/m field. */
constexpr u8 add_1mod(u8 byte, int reg) { return is_ereg(reg) ? (u8)(byte | 1) : byte; }
/* REX for r1 in the r/m field and r2 in the reg field. */
constexpr u8 add_2mod(u8 byte, int r1, int r2)
{
	if (is_ereg(r1))
		byte |= 1;
	if (is_ereg(r2))
		byte |= 4;
	return byte;
}
constexpr u8 add_1reg(u8 byte, int dst) { return (u8)(byte + hex(dst)); }
constexpr u8 add_2reg(u8 byte, int dst, int src) { return (u8)(byte + hex(dst) + (hex(src) << 3)); }

/* One instruction's code never exceeds this; the buffer has room for the worst overrun. */
constexpr unsigned int BPF_MAX_INSN_SIZE = 128;
constexpr unsigned int BPF_INSN_SAFETY = 64;

constexpr unsigned int PROLOGUE_SIZE = 48;	/* where tail calls enter */
constexpr unsigned int EPILOGUE_SIZE = 30;
constexpr unsigned int TAIL_CALL_SIZE = 50;

/* The tail call's fixed offsets: short forms are encoded in its bytes. */
constexpr long ARRAY_MAX_ENTRIES_OFF = offsetof(struct bpf_array, map) + offsetof(struct bpf_map, max_entries);
constexpr long ARRAY_PTRS_OFF = offsetof(struct bpf_array, ptrs);
constexpr long PROG_BPF_FUNC_OFF = offsetof(struct bpf_prog, bpf_func);
static_assert(is_imm8(ARRAY_MAX_ENTRIES_OFF) && is_imm8(PROG_BPF_FUNC_OFF) && is_simm32(ARRAY_PTRS_OFF));

/* At most this many tail calls in one run, as in the interpreter. */
constexpr u32 MAX_TAIL_CALL_CNT = 32;

/* The bytes of one instruction (or of the prologue). */
class Emitter {
public:
	void b(u8 x) { put(x); }
	void b2(u8 x, u8 y) { put(x); put(y); }
	void b3(u8 x, u8 y, u8 z) { put(x); put(y); put(z); }
	void b4(u8 w, u8 x, u8 y, u8 z) { put(w); put(x); put(y); put(z); }
	void imm16(u16 v) { put((u8)v); put((u8)(v >> 8)); }
	void imm32(u32 v) { imm16((u16)v); imm16((u16)(v >> 16)); }
	void imm64(u64 v) { imm32((u32)v); imm32((u32)(v >> 32)); }
	void bytes(const u8 *p, unsigned int n) { for (unsigned int i = 0; i < n; i++) put(p[i]); }

	/* mov dst, src (64-bit); nothing for the same register. */
	void mov(int dst, int src)
	{
		if (dst != src)
			b3(add_2mod(0x48, dst, src), 0x89, add_2reg(0xC0, dst, src));
	}
	/* A memory operand [base + off] with reg in the reg field. */
	void mem(int base, int reg, s16 off)
	{
		if (is_imm8(off)) {
			b2(add_2reg(0x40, base, reg), (u8)off);
		} else {
			b(add_2reg(0x80, base, reg));
			imm32((u32)(s32)off);
		}
	}

	unsigned int len() const { return n_ > BPF_MAX_INSN_SIZE ? BPF_MAX_INSN_SIZE + 1 : n_; }
	const u8 *data() const { return buf_; }
	void reset() { n_ = 0; }

private:
	void put(u8 x)
	{
		if (n_ < sizeof(buf_))
			buf_[n_] = x;
		n_++;
	}

	u8 buf_[BPF_MAX_INSN_SIZE + BPF_INSN_SAFETY];
	unsigned int n_ = 0;
};

struct jit_context {
	int cleanup_addr;	/* the epilogue's offset */
	bool seen_ld_abs;
	bool seen_ax_reg;
};

/* One pass's view of the program: where instruction ends were last time, and the image if any. */
struct JitPass {
	const struct bpf_prog *prog;
	int *addrs;
	u8 *image;
	struct jit_context *ctx;
	bool ld_abs;	/* packet loads assumed in this pass */
	bool ax_reg;	/* AX assumed in this pass */
	bool seen_exit;	/* the epilogue is written */
	int prologue_len;
};

/* The offset just past instruction k's code (k == -1: the end of the prologue). */
int addr_of(const JitPass &p, int k)
{
	return k < 0 ? p.prologue_len : p.addrs[k];
}

void emit_prologue(Emitter &e)
{
	static constexpr u8 prologue[PROLOGUE_SIZE] = {
		0x55,					/* push rbp */
		0x48, 0x89, 0xE5,			/* mov rbp, rsp */
		0x48, 0x81, 0xEC, 0x28, 0x02, 0x00, 0x00,	/* sub rsp, 552 */
		0x48, 0x89, 0x9D, 0xD8, 0xFD, 0xFF, 0xFF,	/* mov [rbp-552], rbx */
		0x4C, 0x89, 0xAD, 0xE0, 0xFD, 0xFF, 0xFF,	/* mov [rbp-544], r13 */
		0x4C, 0x89, 0xB5, 0xE8, 0xFD, 0xFF, 0xFF,	/* mov [rbp-536], r14 */
		0x4C, 0x89, 0xBD, 0xF0, 0xFD, 0xFF, 0xFF,	/* mov [rbp-528], r15 */
		0x31, 0xC0,				/* xor eax, eax */
		0x48, 0x89, 0x85, 0xF8, 0xFD, 0xFF, 0xFF,	/* mov [rbp-520], rax: scratch and tail-call count */
	};
	static_assert(-BPF_JIT_STACKSIZE == BPF_JIT_RBX_OFF && BPF_JIT_SCRATCH_OFF == -520);
	e.bytes(prologue, sizeof(prologue));
}

/* r9d = len - data_len, r10 = data, from the buffer in base (rdi at entry, rbx later). */
void emit_load_skb_data_hlen(Emitter &e, u8 modrm_base)
{
	e.b3(0x44, 0x8B, (u8)(0x88 | modrm_base));	/* mov r9d, [base + len] */
	e.imm32(offsetof(struct sk_buff, len));
	e.b3(0x44, 0x2B, (u8)(0x88 | modrm_base));	/* sub r9d, [base + data_len] */
	e.imm32(offsetof(struct sk_buff, data_len));
	e.b3(0x4C, 0x8B, (u8)(0x90 | modrm_base));	/* mov r10, [base + data] */
	e.imm32(offsetof(struct sk_buff, data));
}

void emit_epilogue(Emitter &e)
{
	static constexpr u8 epilogue[EPILOGUE_SIZE] = {
		0x48, 0x8B, 0x9D, 0xD8, 0xFD, 0xFF, 0xFF,	/* mov rbx, [rbp-552] */
		0x4C, 0x8B, 0xAD, 0xE0, 0xFD, 0xFF, 0xFF,	/* mov r13, [rbp-544] */
		0x4C, 0x8B, 0xB5, 0xE8, 0xFD, 0xFF, 0xFF,	/* mov r14, [rbp-536] */
		0x4C, 0x8B, 0xBD, 0xF0, 0xFD, 0xFF, 0xFF,	/* mov r15, [rbp-528] */
		0xC9,					/* leave */
		0xC3,					/* ret */
	};
	e.bytes(epilogue, sizeof(epilogue));
}

/*
 * rdi = context, rsi = program array, rdx = index. Jumps into the target's
 * code just past its prologue, so the frame (and the count) carry over.
 */
void emit_bpf_tail_call(Emitter &e)
{
	e.b2(0x89, 0xD2);					/* mov edx, edx */
	e.b3(0x39, 0x56, (u8)ARRAY_MAX_ENTRIES_OFF);		/* cmp [rsi + max_entries], edx */
	e.b2(0x76, 0x2B);					/* jbe out */
	e.b2(0x8B, 0x85);					/* mov eax, [rbp-516] */
	e.imm32((u32)BPF_JIT_TAIL_CNT_OFF);
	e.b3(0x83, 0xF8, (u8)MAX_TAIL_CALL_CNT);			/* cmp eax, 32 */
	e.b2(0x77, 0x20);					/* ja out */
	e.b3(0x83, 0xC0, 0x01);					/* add eax, 1 */
	e.b2(0x89, 0x85);					/* mov [rbp-516], eax */
	e.imm32((u32)BPF_JIT_TAIL_CNT_OFF);
	e.b4(0x48, 0x8B, 0x84, 0xD6);				/* mov rax, [rsi + rdx * 8 + ptrs] */
	e.imm32((u32)ARRAY_PTRS_OFF);
	e.b3(0x48, 0x85, 0xC0);					/* test rax, rax */
	e.b2(0x74, 0x0A);					/* je out */
	e.b4(0x48, 0x8B, 0x40, (u8)PROG_BPF_FUNC_OFF);		/* mov rax, [rax + bpf_func] */
	e.b4(0x48, 0x83, 0xC0, PROLOGUE_SIZE);			/* add rax, 48 */
	e.b2(0xFF, 0xE0);					/* jmp rax */
	/* out: */
}

/* A short or near jump (opcode 0xEB / 0xE9, or a condition code 0x7x). */
void emit_jump(Emitter &e, u8 short_op, long jmp_offset)
{
	if (is_imm8(jmp_offset)) {
		e.b2(short_op, (u8)jmp_offset);
	} else if (short_op == 0xEB) {
		e.b(0xE9);
		e.imm32((u32)jmp_offset);
	} else {
		e.b2(0x0F, (u8)(short_op + 0x10));
		e.imm32((u32)jmp_offset);
	}
}

/*
 * The code of instruction i, which starts at offset start, into e: 0 or a
 * negative error. Advances i over a 64-bit immediate's second slot.
 */
int emit_insn(JitPass &p, Emitter &e, int &i, int start)
{
	const struct bpf_insn *insn = &p.prog->insnsi[i];
	const int dst = insn->dst_reg, src = insn->src_reg;
	const s32 imm32 = insn->imm;
	const u8 code = insn->code;
	u8 b2 = 0, b3 = 0;
	long jmp_offset;
	u8 jmp_cond;

	if (dst == BPF_REG_AX || src == BPF_REG_AX)
		p.ctx->seen_ax_reg = true;
	if (dst > BPF_REG_AX || src > BPF_REG_AX) {
		pr_err("bpf_jit: unknown opcode %02x\n", code);
		return -EINVAL;
	}

	switch (code) {
	/* ALU with a register: dst op= src */
	case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_SUB | BPF_X:
	case BPF_ALU | BPF_AND | BPF_X: case BPF_ALU | BPF_OR | BPF_X:
	case BPF_ALU | BPF_XOR | BPF_X:
	case BPF_ALU64 | BPF_ADD | BPF_X: case BPF_ALU64 | BPF_SUB | BPF_X:
	case BPF_ALU64 | BPF_AND | BPF_X: case BPF_ALU64 | BPF_OR | BPF_X:
	case BPF_ALU64 | BPF_XOR | BPF_X:
		switch (BPF_OP(code)) {
		case BPF_ADD: b2 = 0x01; break;
		case BPF_SUB: b2 = 0x29; break;
		case BPF_AND: b2 = 0x21; break;
		case BPF_OR: b2 = 0x09; break;
		default: b2 = 0x31; break;
		}
		if (BPF_CLASS(code) == BPF_ALU64)
			e.b(add_2mod(0x48, dst, src));
		else if (is_ereg(dst) || is_ereg(src))
			e.b(add_2mod(0x40, dst, src));
		e.b2(b2, add_2reg(0xC0, dst, src));
		break;

	case BPF_ALU64 | BPF_MOV | BPF_X:
		e.mov(dst, src);
		break;

	case BPF_ALU | BPF_MOV | BPF_X:
		/* A 32-bit move zero-extends, also onto the same register. */
		if (is_ereg(dst) || is_ereg(src))
			e.b(add_2mod(0x40, dst, src));
		e.b2(0x89, add_2reg(0xC0, dst, src));
		break;

	case BPF_ALU | BPF_NEG:
	case BPF_ALU64 | BPF_NEG:
		if (BPF_CLASS(code) == BPF_ALU64)
			e.b(add_1mod(0x48, dst));
		else if (is_ereg(dst))
			e.b(add_1mod(0x40, dst));
		e.b2(0xF7, add_1reg(0xD8, dst));
		break;

	/* ALU with an immediate */
	case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_K: case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU64 | BPF_ADD | BPF_K: case BPF_ALU64 | BPF_SUB | BPF_K:
	case BPF_ALU64 | BPF_AND | BPF_K: case BPF_ALU64 | BPF_OR | BPF_K:
	case BPF_ALU64 | BPF_XOR | BPF_K:
		if (BPF_CLASS(code) == BPF_ALU64)
			e.b(add_1mod(0x48, dst));
		else if (is_ereg(dst))
			e.b(add_1mod(0x40, dst));
		switch (BPF_OP(code)) {
		case BPF_ADD: b3 = 0xC0; break;
		case BPF_SUB: b3 = 0xE8; break;
		case BPF_AND: b3 = 0xE0; break;
		case BPF_OR: b3 = 0xC8; break;
		default: b3 = 0xF0; break;
		}
		if (is_imm8(imm32)) {
			e.b3(0x83, add_1reg(b3, dst), (u8)imm32);
		} else {
			e.b2(0x81, add_1reg(b3, dst));
			e.imm32((u32)imm32);
		}
		break;

	case BPF_ALU64 | BPF_MOV | BPF_K:
		if (imm32 < 0) {
			/* The sign-extending form: 7 bytes. */
			e.b3(add_1mod(0x48, dst), 0xC7, add_1reg(0xC0, dst));
			e.imm32((u32)imm32);
			break;
		}
		[[fallthrough]];
	case BPF_ALU | BPF_MOV | BPF_K:
		if (imm32 == 0) {
			if (is_ereg(dst))
				e.b(add_2mod(0x40, dst, dst));
			e.b2(0x31, add_2reg(0xC0, dst, dst));	/* xor dst32, dst32 */
		} else {
			if (is_ereg(dst))
				e.b(add_1mod(0x40, dst));
			e.b(add_1reg(0xB8, dst));		/* mov dst32, imm32 */
			e.imm32((u32)imm32);
		}
		break;

	case BPF_LD | BPF_IMM | BPF_DW: {
		if (i + 1 >= (int)p.prog->len || insn[1].code != 0 || insn[1].dst_reg != 0 ||
		    insn[1].src_reg != 0 || insn[1].off != 0) {
			pr_err("invalid BPF_LD_IMM64 insn\n");
			return -EINVAL;
		}
		const u64 value = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);

		if (value == 0) {
			e.b3(add_2mod(0x48, dst, dst), 0x31, add_2reg(0xC0, dst, dst));
		} else {
			e.b2(add_1mod(0x48, dst), add_1reg(0xB8, dst));	/* movabs dst, imm64 */
			e.imm64(value);
		}
		/* The second slot gets the offset; no valid jump lands on the first's. */
		i++;
		break;
	}

	/* dst = dst * src (or imm): through rax and rdx, kept around it */
	case BPF_ALU | BPF_MUL | BPF_K: case BPF_ALU | BPF_MUL | BPF_X:
	case BPF_ALU64 | BPF_MUL | BPF_K: case BPF_ALU64 | BPF_MUL | BPF_X:
		e.b2(0x50, 0x52);				/* push rax, push rdx */
		e.mov(AUX_REG, dst);				/* mov r11, dst */
		if (BPF_SRC(code) == BPF_X) {
			e.mov(BPF_REG_0, src);			/* mov rax, src */
		} else {
			e.b3(0x48, 0xC7, 0xC0);			/* mov rax, imm32 */
			e.imm32((u32)imm32);
		}
		if (BPF_CLASS(code) == BPF_ALU64)
			e.b(add_1mod(0x48, AUX_REG));
		else if (is_ereg(AUX_REG))
			e.b(add_1mod(0x40, AUX_REG));
		e.b2(0xF7, add_1reg(0xE0, AUX_REG));		/* mul r11 */
		e.mov(AUX_REG, BPF_REG_0);			/* mov r11, rax */
		e.b2(0x5A, 0x58);				/* pop rdx, pop rax */
		e.mov(dst, AUX_REG);
		break;

	/* dst = dst / src or dst % src; a zero register divisor ends the program with 0 */
	case BPF_ALU | BPF_MOD | BPF_X: case BPF_ALU | BPF_DIV | BPF_X:
	case BPF_ALU | BPF_MOD | BPF_K: case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU64 | BPF_MOD | BPF_X: case BPF_ALU64 | BPF_DIV | BPF_X:
	case BPF_ALU64 | BPF_MOD | BPF_K: case BPF_ALU64 | BPF_DIV | BPF_K:
		e.b2(0x50, 0x52);				/* push rax, push rdx */
		if (BPF_SRC(code) == BPF_X) {
			e.mov(AUX_REG, src);			/* mov r11, src */
		} else {
			e.b3(0x49, 0xC7, 0xC3);			/* mov r11, imm32 */
			e.imm32((u32)imm32);
		}
		e.mov(BPF_REG_0, dst);				/* mov rax, dst */
		e.b2(0x31, 0xD2);				/* xor edx, edx */
		if (BPF_SRC(code) == BPF_X) {
			e.b4(0x49, 0x83, 0xFB, 0x00);		/* cmp r11, 0 */
			e.b2(0x75, 0x09);			/* jne over the exit */
			e.b2(0x5A, 0x58);			/* pop rdx, pop rax */
			e.b2(0x31, 0xC0);			/* xor eax, eax */
			e.b(0xE9);				/* jmp to the epilogue */
			e.imm32((u32)(p.ctx->cleanup_addr - (start + (int)e.len() + 4)));
		}
		if (BPF_CLASS(code) == BPF_ALU64)
			e.b(add_1mod(0x48, AUX_REG));
		else if (is_ereg(AUX_REG))
			e.b(add_1mod(0x40, AUX_REG));
		e.b2(0xF7, add_1reg(0xF0, AUX_REG));		/* div r11 */
		if (BPF_OP(code) == BPF_MOD)
			e.b3(0x49, 0x89, 0xD3);			/* mov r11, rdx */
		else
			e.b3(0x49, 0x89, 0xC3);			/* mov r11, rax */
		e.b2(0x5A, 0x58);				/* pop rdx, pop rax */
		e.mov(dst, AUX_REG);
		break;

	case BPF_ALU | BPF_LSH | BPF_K: case BPF_ALU | BPF_RSH | BPF_K:
	case BPF_ALU | BPF_ARSH | BPF_K:
	case BPF_ALU64 | BPF_LSH | BPF_K: case BPF_ALU64 | BPF_RSH | BPF_K:
	case BPF_ALU64 | BPF_ARSH | BPF_K:
		if (BPF_CLASS(code) == BPF_ALU64)
			e.b(add_1mod(0x48, dst));
		else if (is_ereg(dst))
			e.b(add_1mod(0x40, dst));
		switch (BPF_OP(code)) {
		case BPF_LSH: b3 = 0xE0; break;
		case BPF_RSH: b3 = 0xE8; break;
		default: b3 = 0xF8; break;
		}
		e.b3(0xC1, add_1reg(b3, dst), (u8)imm32);
		break;

	case BPF_ALU | BPF_LSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_X:
	case BPF_ALU | BPF_ARSH | BPF_X:
	case BPF_ALU64 | BPF_LSH | BPF_X: case BPF_ALU64 | BPF_RSH | BPF_X:
	case BPF_ALU64 | BPF_ARSH | BPF_X: {
		/* The count must be in cl: r4's own value moves to r11 when r4 is shifted. */
		int shifted = dst;

		if (dst == BPF_REG_4) {
			e.mov(AUX_REG, BPF_REG_4);
			shifted = AUX_REG;
		}
		if (src != BPF_REG_4) {
			e.b(0x51);				/* push rcx */
			e.mov(BPF_REG_4, src);			/* mov rcx, src */
		}
		if (BPF_CLASS(code) == BPF_ALU64)
			e.b(add_1mod(0x48, shifted));
		else if (is_ereg(shifted))
			e.b(add_1mod(0x40, shifted));
		switch (BPF_OP(code)) {
		case BPF_LSH: b3 = 0xE0; break;
		case BPF_RSH: b3 = 0xE8; break;
		default: b3 = 0xF8; break;
		}
		e.b2(0xD3, add_1reg(b3, shifted));
		if (src != BPF_REG_4)
			e.b(0x59);				/* pop rcx */
		if (dst == BPF_REG_4)
			e.mov(BPF_REG_4, AUX_REG);
		break;
	}

	case BPF_ALU | BPF_END | BPF_TO_BE:
		switch (imm32) {
		case 16:
			e.b(0x66);				/* ror dst16, 8 */
			if (is_ereg(dst))
				e.b(0x41);
			e.b3(0xC1, add_1reg(0xC8, dst), 8);
			/* then zero-extend the 16 bits */
			if (is_ereg(dst))
				e.b(0x45);
			e.b3(0x0F, 0xB7, add_2reg(0xC0, dst, dst));
			break;
		case 32:
			if (is_ereg(dst))
				e.b(0x41);
			e.b2(0x0F, add_1reg(0xC8, dst));	/* bswap dst32 */
			break;
		case 64:
			e.b3(add_1mod(0x48, dst), 0x0F, add_1reg(0xC8, dst));
			break;
		default:
			pr_err("bpf_jit: unknown opcode %02x\n", code);
			return -EINVAL;
		}
		break;

	case BPF_ALU | BPF_END | BPF_TO_LE:
		switch (imm32) {
		case 16:
			if (is_ereg(dst))
				e.b(0x45);
			e.b3(0x0F, 0xB7, add_2reg(0xC0, dst, dst));	/* movzx dst32, dst16 */
			break;
		case 32:
			if (is_ereg(dst))
				e.b(0x45);
			e.b2(0x89, add_2reg(0xC0, dst, dst));	/* mov dst32, dst32 */
			break;
		case 64:
			break;
		default:
			pr_err("bpf_jit: unknown opcode %02x\n", code);
			return -EINVAL;
		}
		break;

	/* *(size *)(dst + off) = imm */
	case BPF_ST | BPF_MEM | BPF_B:
		if (is_ereg(dst))
			e.b2(0x41, 0xC6);
		else
			e.b(0xC6);
		e.mem(dst, 0, insn->off);
		e.b((u8)imm32);
		break;
	case BPF_ST | BPF_MEM | BPF_H:
		if (is_ereg(dst))
			e.b3(0x66, 0x41, 0xC7);
		else
			e.b2(0x66, 0xC7);
		e.mem(dst, 0, insn->off);
		e.imm16((u16)imm32);
		break;
	case BPF_ST | BPF_MEM | BPF_W:
		if (is_ereg(dst))
			e.b2(0x41, 0xC7);
		else
			e.b(0xC7);
		e.mem(dst, 0, insn->off);
		e.imm32((u32)imm32);
		break;
	case BPF_ST | BPF_MEM | BPF_DW:
		e.b2(add_1mod(0x48, dst), 0xC7);
		e.mem(dst, 0, insn->off);
		e.imm32((u32)imm32);
		break;

	/* *(size *)(dst + off) = src */
	case BPF_STX | BPF_MEM | BPF_B:
		/*
		 * Without REX, byte registers 5-7 are ch, dh and bh: rdi, rsi and
		 * rbp (r1, r2, r10) need it to store their own low byte.
		 */
		if (is_ereg(dst) || is_ereg(src) || src == BPF_REG_1 || src == BPF_REG_2 || src == BPF_REG_10)
			e.b2(add_2mod(0x40, dst, src), 0x88);
		else
			e.b(0x88);
		e.mem(dst, src, insn->off);
		break;
	case BPF_STX | BPF_MEM | BPF_H:
		if (is_ereg(dst) || is_ereg(src))
			e.b3(0x66, add_2mod(0x40, dst, src), 0x89);
		else
			e.b2(0x66, 0x89);
		e.mem(dst, src, insn->off);
		break;
	case BPF_STX | BPF_MEM | BPF_W:
		if (is_ereg(dst) || is_ereg(src))
			e.b2(add_2mod(0x40, dst, src), 0x89);
		else
			e.b(0x89);
		e.mem(dst, src, insn->off);
		break;
	case BPF_STX | BPF_MEM | BPF_DW:
		e.b2(add_2mod(0x48, dst, src), 0x89);
		e.mem(dst, src, insn->off);
		break;

	/* dst = *(size *)(src + off), zero-extended */
	case BPF_LDX | BPF_MEM | BPF_B:
		e.b3(add_2mod(0x48, src, dst), 0x0F, 0xB6);	/* movzx dst, byte */
		e.mem(src, dst, insn->off);
		break;
	case BPF_LDX | BPF_MEM | BPF_H:
		e.b3(add_2mod(0x48, src, dst), 0x0F, 0xB7);	/* movzx dst, word */
		e.mem(src, dst, insn->off);
		break;
	case BPF_LDX | BPF_MEM | BPF_W:
		if (is_ereg(dst) || is_ereg(src))
			e.b2(add_2mod(0x40, src, dst), 0x8B);
		else
			e.b(0x8B);
		e.mem(src, dst, insn->off);
		break;
	case BPF_LDX | BPF_MEM | BPF_DW:
		e.b2(add_2mod(0x48, src, dst), 0x8B);
		e.mem(src, dst, insn->off);
		break;

	/* lock *(size *)(dst + off) += src */
	case BPF_STX | BPF_XADD | BPF_W:
		e.b(0xF0);
		if (is_ereg(dst) || is_ereg(src))
			e.b2(add_2mod(0x40, dst, src), 0x01);
		else
			e.b(0x01);
		e.mem(dst, src, insn->off);
		break;
	case BPF_STX | BPF_XADD | BPF_DW:
		e.b3(0xF0, add_2mod(0x48, dst, src), 0x01);
		e.mem(dst, src, insn->off);
		break;

	case BPF_JMP | BPF_CALL: {
		const unsigned long func = reinterpret_cast<unsigned long>(__bpf_call_base) + (long)imm32;
		const bool changes_data = p.ld_abs && bpf_helper_changes_skb_data(reinterpret_cast<void *>(func));

		if (p.ld_abs) {
			if (changes_data)
				e.b(0x57);			/* push rdi: the buffer, to reload from */
			else
				e.b4(0x41, 0x52, 0x41, 0x51);	/* push r10, push r9 */
		}
		const long call_end = (long)start + (long)e.len() + 5;
		jmp_offset = (long)func - (long)(reinterpret_cast<unsigned long>(p.image) + call_end);
		if (!imm32 || (p.image && !is_simm32(jmp_offset))) {
			pr_err("unsupported bpf func %d addr %p image %p\n", imm32, reinterpret_cast<void *>(func),
			       p.image);
			return -EINVAL;
		}
		e.b(0xE8);
		e.imm32((u32)jmp_offset);
		if (p.ld_abs) {
			if (changes_data) {
				e.b(0x5F);			/* pop rdi */
				emit_load_skb_data_hlen(e, 0x07);
			} else {
				e.b4(0x41, 0x59, 0x41, 0x5A);	/* pop r9, pop r10 */
			}
		}
		break;
	}

	case BPF_JMP | BPF_CALL | BPF_X:
		emit_bpf_tail_call(e);
		break;

	/* conditional jumps */
	case BPF_JMP | BPF_JEQ | BPF_X: case BPF_JMP | BPF_JNE | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_X: case BPF_JMP | BPF_JGE | BPF_X:
	case BPF_JMP | BPF_JSGT | BPF_X: case BPF_JMP | BPF_JSGE | BPF_X:
		e.b3(add_2mod(0x48, dst, src), 0x39, add_2reg(0xC0, dst, src));	/* cmp dst, src */
		goto emit_cond_jmp;

	case BPF_JMP | BPF_JSET | BPF_X:
		e.b3(add_2mod(0x48, dst, src), 0x85, add_2reg(0xC0, dst, src));	/* test dst, src */
		goto emit_cond_jmp;

	case BPF_JMP | BPF_JSET | BPF_K:
		e.b3(add_1mod(0x48, dst), 0xF7, add_1reg(0xC0, dst));		/* test dst, imm32 */
		e.imm32((u32)imm32);
		goto emit_cond_jmp;

	case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JNE | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JSGT | BPF_K: case BPF_JMP | BPF_JSGE | BPF_K:
		e.b(add_1mod(0x48, dst));					/* cmp dst, imm */
		if (is_imm8(imm32)) {
			e.b3(0x83, add_1reg(0xF8, dst), (u8)imm32);
		} else {
			e.b2(0x81, add_1reg(0xF8, dst));
			e.imm32((u32)imm32);
		}

emit_cond_jmp:
		switch (BPF_OP(code)) {
		case BPF_JEQ: jmp_cond = 0x74; break;		/* je */
		case BPF_JSET:
		case BPF_JNE: jmp_cond = 0x75; break;		/* jne */
		case BPF_JGT: jmp_cond = 0x77; break;		/* ja */
		case BPF_JGE: jmp_cond = 0x73; break;		/* jae */
		case BPF_JSGT: jmp_cond = 0x7F; break;		/* jg */
		default: jmp_cond = 0x7D; break;		/* jge */
		}
		jmp_offset = (long)addr_of(p, i + insn->off) - (long)addr_of(p, i);
		emit_jump(e, jmp_cond, jmp_offset);
		break;

	case BPF_JMP | BPF_JA:
		jmp_offset = (long)addr_of(p, i + insn->off) - (long)addr_of(p, i);
		if (!jmp_offset)
			break;	/* a jump to the next instruction */
		emit_jump(e, 0xEB, jmp_offset);
		break;

	case BPF_LD | BPF_IND | BPF_W: case BPF_LD | BPF_IND | BPF_H:
	case BPF_LD | BPF_IND | BPF_B:
	case BPF_LD | BPF_ABS | BPF_W: case BPF_LD | BPF_ABS | BPF_H:
	case BPF_LD | BPF_ABS | BPF_B: {
		const bool word = BPF_SIZE(code) == BPF_W, half = BPF_SIZE(code) == BPF_H;
		const char *func;

		p.ctx->seen_ld_abs = true;
		if (BPF_MODE(code) == BPF_IND)
			func = word ? sk_load_word : half ? sk_load_half : sk_load_byte;
		else if (imm32 >= 0)
			func = word ? sk_load_word_positive_offset
			     : half ? sk_load_half_positive_offset : sk_load_byte_positive_offset;
		else if (imm32 >= BPF_JIT_MAX_NEG_OFF)
			func = word ? sk_load_word_negative_offset
			     : half ? sk_load_half_negative_offset : sk_load_byte_negative_offset;
		else
			func = word ? sk_load_word : half ? sk_load_half : sk_load_byte;

		if (BPF_MODE(code) == BPF_ABS) {
			e.b(0xBE);				/* mov esi, imm32 */
			e.imm32((u32)imm32);
		} else {
			e.mov(BPF_REG_2, src);			/* mov rsi, src */
			if (imm32) {
				if (is_imm8(imm32)) {
					e.b3(0x83, 0xC6, (u8)imm32);	/* add esi, imm8 */
				} else {
					e.b2(0x81, 0xC6);
					e.imm32((u32)imm32);
				}
			}
		}
		/* AX shares r10 with the cached data pointer: take it again from the buffer. */
		if (p.ax_reg) {
			e.b3(0x4C, 0x8B, 0x93);			/* mov r10, [rbx + data] */
			e.imm32(offsetof(struct sk_buff, data));
		}
		const long call_end = (long)start + (long)e.len() + 5;
		jmp_offset = reinterpret_cast<long>(func) - (long)(reinterpret_cast<unsigned long>(p.image) + call_end);
		if (p.image && !is_simm32(jmp_offset)) {
			pr_err("unsupported bpf func %d addr %p image %p\n", imm32, func, p.image);
			return -EINVAL;
		}
		e.b(0xE8);
		e.imm32((u32)jmp_offset);
		break;
	}

	case BPF_JMP | BPF_EXIT:
		if (p.seen_exit) {
			/* Every later exit jumps to the first one's epilogue. */
			emit_jump(e, 0xEB, (long)p.ctx->cleanup_addr - (long)addr_of(p, i));
			break;
		}
		p.seen_exit = true;
		p.ctx->cleanup_addr = start;
		emit_epilogue(e);
		break;

	default:
		pr_err("bpf_jit: unknown opcode %02x\n", code);
		return -EINVAL;
	}
	return 0;
}

} // namespace

namespace {

/* One pass over the whole program: the code's length, or a negative error. */
int do_jit(const struct bpf_prog *prog, int *addrs, u8 *image, int oldproglen, struct jit_context *ctx)
{
	JitPass p = {
		.prog = prog,
		.addrs = addrs,
		.image = image,
		.ctx = ctx,
		/* The first pass assumes both, so that it over-estimates. */
		.ld_abs = ctx->seen_ld_abs || oldproglen == 0,
		.ax_reg = ctx->seen_ax_reg || oldproglen == 0,
		.seen_exit = false,
		.prologue_len = 0,
	};
	Emitter e;
	int proglen = 0;

	emit_prologue(e);
	/* Tail calls enter past the first 48 bytes, so a called program loads its own packet view. */
	if (p.ld_abs)
		emit_load_skb_data_hlen(e, 0x07);
	if (image)
		memcpy(image, e.data(), e.len());
	proglen = (int)e.len();
	p.prologue_len = proglen;

	for (int i = 0; i < (int)prog->len; i++) {
		e.reset();
		int err = emit_insn(p, e, i, proglen);
		if (err)
			return err;

		const unsigned int ilen = e.len();
		if (ilen > BPF_MAX_INSN_SIZE) {
			pr_err("bpf_jit_compile fatal insn size error\n");
			return -EFAULT;
		}
		if (image) {
			/*
			 * The jumps of this pass were measured with the last pass's
			 * ends: each instruction must end where it did then, not
			 * only the whole code have its length, or a jump lands
			 * inside another instruction.
			 */
			if (proglen + (int)ilen > oldproglen || proglen + (int)ilen != addrs[i]) {
				pr_err("bpf_jit_compile fatal error\n");
				return -EFAULT;
			}
			memcpy(image + proglen, e.data(), ilen);
		}
		proglen += (int)ilen;
		addrs[i] = proglen;
	}
	return proglen;
}

} // namespace

void jit_fill_hole(void *area, unsigned int size)
{
	/* int3 everywhere: a jump into the filler traps. */
	memset(area, 0xcc, size);
}

struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
	struct bpf_binary_header *hdr;
	unsigned int size, hole, start;

	/* At least 128 bytes of filler, so that the start can move. */
	size = (unsigned int)roundup(proglen + sizeof(*hdr) + 128, PAGE_SIZE);
	hdr = static_cast<struct bpf_binary_header *>(module_alloc(size));
	if (!hdr)
		return nullptr;
	bpf_fill_ill_insns(hdr, size);
	hdr->pages = size / PAGE_SIZE;
	hole = min_t(unsigned int, size - (proglen + (unsigned int)sizeof(*hdr)), PAGE_SIZE - sizeof(*hdr));
	start = (get_random_int() % hole) & ~(alignment - 1);
	/* Within the first page: rounding the code address down finds the header. */
	*image_ptr = &hdr->image[start];
	return hdr;
}

void bpf_jit_binary_free(struct bpf_binary_header *hdr)
{
	module_memfree(hdr);
}

void bpf_jit_compile(struct bpf_prog *fp)
{
	/* Classic programs are converted and compiled as internal ones. */
	(void)fp;
}

struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog)
{
	struct bpf_binary_header *header = nullptr;
	struct bpf_prog *tmp, *orig_prog = prog;
	int proglen, oldproglen = 0;
	struct jit_context ctx = {};
	bool tmp_blinded = false;
	u8 *image = nullptr;
	int *addrs;
	int pass;

	if (!bpf_jit_enable)
		return orig_prog;

	tmp = bpf_jit_blind_constants(prog);
	/* Where it cannot be blinded (no memory, a jump stretched out of reach) the program runs interpreted, as it came. */
	if (IS_ERR(tmp))
		return orig_prog;
	if (tmp != prog) {
		tmp_blinded = true;
		prog = tmp;
	}

	addrs = static_cast<int *>(kmalloc_array(prog->len, sizeof(*addrs), GFP_KERNEL));
	if (!addrs) {
		prog = orig_prog;
		goto out;
	}
	/* A generous first estimate: the passes then shrink jumps to their real forms. */
	proglen = 0;
	for (u32 i = 0; i < prog->len; i++) {
		proglen += 64;
		addrs[i] = proglen;
	}
	ctx.cleanup_addr = proglen;

	/* Two equal lengths in a row converge; the pass after that writes the image. */
	for (pass = 0; pass < 10 || image; pass++) {
		proglen = do_jit(prog, addrs, image, oldproglen, &ctx);
		if (proglen <= 0) {
			image = nullptr;
			if (header)
				bpf_jit_binary_free(header);
			prog = orig_prog;
			goto out_addrs;
		}
		if (image) {
			if (proglen != oldproglen) {
				pr_err("bpf_jit: proglen=%d != oldproglen=%d\n", proglen, oldproglen);
				goto out_image;
			}
			break;
		}
		if (proglen == oldproglen) {
			header = bpf_jit_binary_alloc((unsigned int)proglen, &image, 1, jit_fill_hole);
			if (!header) {
				prog = orig_prog;
				goto out_addrs;
			}
		}
		oldproglen = proglen;
	}

	if (bpf_jit_enable > 1) {
		pr_err("flen=%u proglen=%u pass=%u image=%pK from=%s pid=%d\n", prog->len, (unsigned int)proglen,
		       (unsigned int)(pass + 1), image, current->comm, task_pid_nr(current));
		if (image)
			print_hex_dump(KERN_ERR, "JIT code: ", DUMP_PREFIX_OFFSET, 16, 1, image, (size_t)proglen,
				       false);
	}

	if (image) {
		set_memory_ro((unsigned long)header, (int)header->pages);
		prog->bpf_func = reinterpret_cast<unsigned int (*)(const void *, const struct bpf_insn *)>(image);
		prog->jited = 1;
	} else {
		prog = orig_prog;
	}

out_addrs:
	kfree(addrs);
out:
	if (tmp_blinded)
		bpf_jit_prog_release_other(prog, prog == orig_prog ? tmp : orig_prog);
	return prog;

out_image:
	bpf_jit_binary_free(header);
	prog = orig_prog;
	goto out_addrs;
}

void bpf_jit_free(struct bpf_prog *fp)
{
	if (fp->jited) {
		auto *hdr = reinterpret_cast<struct bpf_binary_header *>(
			reinterpret_cast<unsigned long>(fp->bpf_func) & PAGE_MASK);

		set_memory_rw((unsigned long)hdr, (int)hdr->pages);
		bpf_jit_binary_free(hdr);
	}
	set_memory_rw((unsigned long)fp, fp->pages);
	__bpf_prog_free(fp);
}
