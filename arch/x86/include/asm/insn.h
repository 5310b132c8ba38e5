/*
 * x86 and x86-64 instruction decoder. Decoding is lazy: each insn_get_*
 * step runs the steps before it when they have not run yet, and a step
 * that would read past end_kaddr stops with its field's got left clear.
 */
#pragma once

#include <asm/inat.h>

struct insn_field {
	union {
		insn_value_t value;
		insn_byte_t bytes[4];
	};
	unsigned char got;	/* the field has been decoded */
	unsigned char nbytes;	/* its length in the instruction, 0 when absent */
};

struct insn {
	struct insn_field prefixes;	/* bytes[3] holds the last legacy prefix */
	struct insn_field rex_prefix;
	struct insn_field vex_prefix;	/* VEX (2 or 3 bytes) or EVEX (4 bytes) */
	struct insn_field opcode;
	struct insn_field modrm;
	struct insn_field sib;
	struct insn_field displacement;
	union {
		struct insn_field immediate;
		struct insn_field moffset1;
		struct insn_field immediate1;
	};
	union {
		struct insn_field moffset2;
		struct insn_field immediate2;
	};

	insn_attr_t attr;
	unsigned char opnd_bytes;
	unsigned char addr_bytes;
	unsigned char length;
	unsigned char x86_64;
	/* 5 when a hypervisor's forced-emulation prefix (UD2 and "xen" or "kvm") leads the instruction. */
	unsigned char emulate_prefix_size;

	const insn_byte_t *kaddr;
	const insn_byte_t *end_kaddr;
	const insn_byte_t *next_byte;
};

#define MAX_INSN_SIZE	15

#define X86_MODRM_MOD(modrm)	(((modrm) & 0xc0) >> 6)
#define X86_MODRM_REG(modrm)	(((modrm) & 0x38) >> 3)
#define X86_MODRM_RM(modrm)	((modrm) & 0x07)

#define X86_SIB_SCALE(sib)	(((sib) & 0xc0) >> 6)
#define X86_SIB_INDEX(sib)	(((sib) & 0x38) >> 3)
#define X86_SIB_BASE(sib)	((sib) & 0x07)

#define X86_REX_W(rex)	((rex) & 8)
#define X86_REX_R(rex)	((rex) & 4)
#define X86_REX_X(rex)	((rex) & 2)
#define X86_REX_B(rex)	((rex) & 1)

#define X86_VEX_W(vex)		((vex) & 0x80)	/* third byte of VEX3 and EVEX */
#define X86_VEX_P(vex)		((vex) & 0x03)
#define X86_VEX3_M(vex)		((vex) & 0x1f)	/* second byte of VEX3 */
#define X86_EVEX_M(vex)		((vex) & 0x03)	/* second byte of EVEX */
#define X86_VEX_M_MAX		0x1f

extern "C" {
void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64);
void insn_get_prefixes(struct insn *insn);
void insn_get_opcode(struct insn *insn);
void insn_get_modrm(struct insn *insn);
void insn_get_sib(struct insn *insn);
void insn_get_displacement(struct insn *insn);
void insn_get_immediate(struct insn *insn);
void insn_get_length(struct insn *insn);
int insn_rip_relative(struct insn *insn);
}

static inline void insn_get_attribute(struct insn *insn)
{
	insn_get_modrm(insn);
}

static inline int insn_is_avx(const struct insn *insn)
{
	return insn->vex_prefix.nbytes != 0;
}

static inline int insn_is_evex(const struct insn *insn)
{
	return insn->vex_prefix.nbytes == 4;
}

/* The map number of a VEX or EVEX instruction; two-byte VEX implies map 1. */
static inline insn_byte_t insn_vex_m_bits(const struct insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)
		return 1;
	if (insn->vex_prefix.nbytes == 4)
		return X86_EVEX_M(insn->vex_prefix.bytes[1]);
	return X86_VEX3_M(insn->vex_prefix.bytes[1]);
}

static inline insn_byte_t insn_vex_p_bits(const struct insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)
		return X86_VEX_P(insn->vex_prefix.bytes[1]);
	return X86_VEX_P(insn->vex_prefix.bytes[2]);
}

/* The prefix that picks a variant table: VEX pp, else the last 0x66/0xf3/0xf2. */
static inline int insn_last_prefix_id(const struct insn *insn)
{
	if (insn_is_avx(insn))
		return insn_vex_p_bits(insn);
	if (insn->prefixes.bytes[3])
		return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
	return 0;
}

static inline int insn_complete(const struct insn *insn)
{
	return insn->opcode.got && insn->modrm.got && insn->sib.got &&
	       insn->displacement.got && insn->immediate.got;
}
