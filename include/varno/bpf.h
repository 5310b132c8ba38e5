/*
 * Programs of the in-kernel bytecode machine: the internal instruction,
 * the program record, and the allocation, runtime selection and
 * interpreter every program (converted classic filters included) runs on.
 *
 * The register file: r0 is the return value, r1-r5 carry call arguments,
 * r6-r9 survive calls, r10 is the read-only frame pointer of a
 * MAX_BPF_STACK-byte stack.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <uapi/varno/filter.h>

struct sk_buff;
struct sock_fprog_kern;

/* Classes and operations the internal set adds to the classic ones. */
#define BPF_ALU64 0x07
#define BPF_DW    0x18
#define BPF_XADD  0xc0
#define BPF_MOV   0xb0
#define BPF_ARSH  0xc0
#define BPF_END   0xd0
#define BPF_TO_LE 0x00
#define BPF_TO_BE 0x08
#define BPF_JNE   0x50
#define BPF_JSGT  0x60
#define BPF_JSGE  0x70
#define BPF_CALL  0x80
#define BPF_EXIT  0x90

enum {
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	BPF_REG_10,
	MAX_BPF_REG,
};

#define MAX_BPF_STACK 512

struct bpf_insn {
	u8 code;
	u8 dst_reg : 4;
	u8 src_reg : 4;
	s16 off;
	s32 imm;
};
static_assert(sizeof(struct bpf_insn) == 8);

enum bpf_prog_type {
	BPF_PROG_TYPE_UNSPEC = 0,
	BPF_PROG_TYPE_SOCKET_FILTER = 1,
};

/* What the loader and verifier keep beside a program; grows with them. */
struct bpf_prog_aux {
	u32 stack_depth;
};

struct bpf_prog {
	u16 pages;
	u16 jited : 1, cb_access : 1, dst_needed : 1;
	u32 len;
	enum bpf_prog_type type;
	struct bpf_prog_aux *aux;
	struct sock_fprog_kern *orig_prog;
	unsigned int (*bpf_func)(const void *ctx, const struct bpf_insn *insn);
	union {
		struct sock_filter insns[0];
		struct bpf_insn insnsi[0];
	};
};

/* The accounted size of a program of len instructions of either set. */
static inline unsigned int bpf_prog_size(unsigned int len)
{
	return (unsigned int)(offsetof(struct bpf_prog, insns) + len * sizeof(struct bpf_insn));
}

static inline unsigned int bpf_prog_run(const struct bpf_prog *prog, const void *ctx)
{
	return prog->bpf_func(ctx, prog->insnsi);
}

#ifdef __cplusplus
extern "C" {
#endif
/* The origin call instructions encode their target against. */
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(struct bpf_prog *fp);
void bpf_prog_free(struct bpf_prog *fp);
struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err);
void bpf_jit_compile(struct bpf_prog *fp);
unsigned int __bpf_prog_run(const void *ctx, const struct bpf_insn *insn);

/* The programs' per-processor pseudo-random generator. */
void bpf_user_rnd_init_once(void);
u64 bpf_user_rnd_u32(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

/*
 * Where a packet load of size bytes at offset k reads: inside the buffer's
 * linear part, or copied into buf; null when out of range.
 */
const void *bpf_skb_load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buf);
#ifdef __cplusplus
}
#endif

/* ---- building internal instructions ---- */

static inline constexpr struct bpf_insn bpf_insn_make(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn insn = {};

	insn.code = code;
	insn.dst_reg = dst & 0xf;
	insn.src_reg = src & 0xf;
	insn.off = off;
	insn.imm = imm;
	return insn;
}

static inline constexpr struct bpf_insn BPF_ALU64_REG(u8 op, u8 dst, u8 src)
{
	return bpf_insn_make((u8)(BPF_ALU64 | op | BPF_X), dst, src, 0, 0);
}
static inline constexpr struct bpf_insn BPF_ALU32_REG(u8 op, u8 dst, u8 src)
{
	return bpf_insn_make((u8)(BPF_ALU | op | BPF_X), dst, src, 0, 0);
}
static inline constexpr struct bpf_insn BPF_ALU32_IMM(u8 op, u8 dst, s32 imm)
{
	return bpf_insn_make((u8)(BPF_ALU | op | BPF_K), dst, 0, 0, imm);
}
static inline constexpr struct bpf_insn BPF_MOV64_REG(u8 dst, u8 src)
{
	return BPF_ALU64_REG(BPF_MOV, dst, src);
}
static inline constexpr struct bpf_insn BPF_MOV32_REG(u8 dst, u8 src)
{
	return BPF_ALU32_REG(BPF_MOV, dst, src);
}
static inline constexpr struct bpf_insn BPF_MOV32_IMM(u8 dst, s32 imm)
{
	return BPF_ALU32_IMM(BPF_MOV, dst, imm);
}
static inline constexpr struct bpf_insn BPF_ENDIAN(u8 type, u8 dst, s32 bits)
{
	return bpf_insn_make((u8)(BPF_ALU | BPF_END | type), dst, 0, 0, bits);
}
static inline constexpr struct bpf_insn BPF_LDX_MEM(u8 size, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make((u8)(BPF_LDX | size | BPF_MEM), dst, src, off, 0);
}
static inline constexpr struct bpf_insn BPF_STX_MEM(u8 size, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make((u8)(BPF_STX | size | BPF_MEM), dst, src, off, 0);
}
static inline constexpr struct bpf_insn BPF_JMP_IMM(u8 op, u8 dst, s32 imm, s16 off)
{
	return bpf_insn_make((u8)(BPF_JMP | op | BPF_K), dst, 0, off, imm);
}
static inline constexpr struct bpf_insn BPF_EXIT_INSN()
{
	return bpf_insn_make(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}
