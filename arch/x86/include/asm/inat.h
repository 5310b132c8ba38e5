/*
 * Opcode attributes for the instruction decoder: one 32-bit word per
 * opcode says which fields follow it (ModRM, immediates, memory offset),
 * whether it is a prefix or an escape, and how prefixes change its meaning.
 */
#pragma once

#include <varno/types.h>

/* Bits 0-3 hold the prefix id, 4-5 the escape id, 6-10 the group id, 11-13 the immediate kind and
   14-21 single flags. Zero in a field means "none", so real ids start at 1. */
typedef u32 insn_attr_t;
typedef u8 insn_byte_t;
typedef s32 insn_value_t;

/* Prefix ids (bits 0-3). */
#define INAT_PFX_OPNDSZ	1	/* 0x66 */
/* Ids 1 to 3 double as the column index of the variant tables, column 0 being "no such prefix",
   and they equal the pp values of a VEX prefix. Renumbering them would pick wrong columns. */
#define INAT_PFX_REPE	2	/* 0xf3 */
#define INAT_PFX_REPNE	3	/* 0xf2 */
#define INAT_PFX_LOCK	4	/* 0xf0 */
#define INAT_PFX_CS	5	/* 0x2e */
#define INAT_PFX_DS	6	/* 0x3e */
#define INAT_PFX_ES	7	/* 0x26 */
#define INAT_PFX_FS	8	/* 0x64 */
#define INAT_PFX_GS	9	/* 0x65 */
#define INAT_PFX_SS	10	/* 0x36 */
/* Upper bound of inat_is_legacy_prefix: an id above this one, such as REX, is not taken as a
   legacy prefix. */
#define INAT_PFX_ADDRSZ	11	/* 0x67 */
#define INAT_PFX_REX	12	/* 0x40-0x4f */
#define INAT_PFX_VEX2	13	/* 0xc5 */
#define INAT_PFX_VEX3	14	/* 0xc4 */
/* The largest id four bits can hold; one more kind of prefix would need a wider field and a shift
   of all the fields above it. */
#define INAT_PFX_EVEX	15	/* 0x62 */
#define INAT_LSTPFX_MAX	3

/* Immediate kinds (bits 11-13). */
#define INAT_IMM_BYTE		1
#define INAT_IMM_WORD		2
#define INAT_IMM_DWORD		3
#define INAT_IMM_QWORD		4
#define INAT_IMM_PTR		5
#define INAT_IMM_VWORD32	6
#define INAT_IMM_VWORD		7

#define INAT_PFX_OFFS	0
#define INAT_PFX_BITS	4
#define INAT_PFX_MAX	((1 << INAT_PFX_BITS) - 1)
#define INAT_PFX_MASK	(INAT_PFX_MAX << INAT_PFX_OFFS)
#define INAT_ESC_OFFS	4
#define INAT_ESC_BITS	2
#define INAT_ESC_MAX	((1 << INAT_ESC_BITS) - 1)
#define INAT_ESC_MASK	(INAT_ESC_MAX << INAT_ESC_OFFS)
#define INAT_GRP_OFFS	6
#define INAT_GRP_BITS	5
#define INAT_GRP_MAX	((1 << INAT_GRP_BITS) - 1)
#define INAT_GRP_MASK	(INAT_GRP_MAX << INAT_GRP_OFFS)
#define INAT_IMM_OFFS	11
#define INAT_IMM_BITS	3
#define INAT_IMM_MASK	(((1 << INAT_IMM_BITS) - 1) << INAT_IMM_OFFS)

#define INAT_MODRM	(1u << 14)
#define INAT_FORCE64	(1u << 15)
#define INAT_SCNDIMM	(1u << 16)
#define INAT_MOFFSET	(1u << 17)
#define INAT_VARIANT	(1u << 18)
#define INAT_VEXOK	(1u << 19)
#define INAT_VEXONLY	(1u << 20)
#define INAT_EVONLY	(1u << 21)

/* The MAKE macros do not mask their argument, so a value too large spills into the next field:
   INAT_MAKE_IMM(8) is 0x4000, which reads as INAT_MODRM. */
#define INAT_MAKE_PREFIX(pfx)	((insn_attr_t)(pfx) << INAT_PFX_OFFS)
#define INAT_MAKE_ESCAPE(esc)	((insn_attr_t)(esc) << INAT_ESC_OFFS)
/* A group member is picked by the reg field of the ModRM byte, hence INAT_MODRM is set along with
   the id: group 1 gives 0x4040. */
#define INAT_MAKE_GROUP(grp)	(((insn_attr_t)(grp) << INAT_GRP_OFFS) | INAT_MODRM)
#define INAT_MAKE_IMM(imm)	((insn_attr_t)(imm) << INAT_IMM_OFFS)

#define INAT_OPCODE_TABLE_SIZE	256
/* One row for each value of ModRM's three-bit reg field. */
#define INAT_GROUP_TABLE_SIZE	8
#define INAT_ESC_TABLES		4
#define INAT_GRP_TABLES		32
#define INAT_AVX_MAPS		32

extern "C" {
extern const insn_attr_t inat_primary_table[INAT_OPCODE_TABLE_SIZE];
extern const insn_attr_t *const inat_escape_tables[INAT_ESC_TABLES][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_group_tables[INAT_GRP_TABLES][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_avx_tables[INAT_AVX_MAPS][INAT_LSTPFX_MAX + 1];

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
int inat_get_last_prefix_id(insn_byte_t last_pfx);
/* esc_attr is the attribute of the escape byte before this opcode, so lookups chain byte by byte:
   the attribute of 0x0f selects the table for the byte that follows it. */
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_pp);
}

static inline int inat_prefix_id(insn_attr_t attr)
{
	/* No shift is needed only because INAT_PFX_OFFS is 0; the other field readers do shift. */
	return (int)(attr & INAT_PFX_MASK);
}

/* Prefixes that may stand before the opcode: operand size up to address size. */
static inline int inat_is_legacy_prefix(insn_attr_t attr)
{
	int id = inat_prefix_id(attr);
	return id > 0 && id <= INAT_PFX_ADDRSZ;
}

static inline int inat_is_address_size_prefix(insn_attr_t attr)
{
	return inat_prefix_id(attr) == INAT_PFX_ADDRSZ;
}

static inline int inat_is_operand_size_prefix(insn_attr_t attr)
{
	return inat_prefix_id(attr) == INAT_PFX_OPNDSZ;
}

static inline int inat_is_rex_prefix(insn_attr_t attr)
{
	return inat_prefix_id(attr) == INAT_PFX_REX;
}

/* Only the three prefixes that select a variant table count as "last". */
static inline int inat_last_prefix_id(insn_attr_t attr)
{
	int id = inat_prefix_id(attr);
	/* 0xf3 gives 2, while a LOCK or segment prefix gives 0, so the result always fits the four
	   table columns. */
	return id > INAT_LSTPFX_MAX ? 0 : id;
}

static inline int inat_is_vex_prefix(insn_attr_t attr)
{
	int id = inat_prefix_id(attr);
	/* EVEX counts as VEX here; use inat_is_evex_prefix where the two must be told apart. */
	return id == INAT_PFX_VEX2 || id == INAT_PFX_VEX3 || id == INAT_PFX_EVEX;
}

static inline int inat_is_evex_prefix(insn_attr_t attr)
{
	return inat_prefix_id(attr) == INAT_PFX_EVEX;
}

static inline int inat_is_vex3_prefix(insn_attr_t attr)
{
	return inat_prefix_id(attr) == INAT_PFX_VEX3;
}

static inline int inat_escape_id(insn_attr_t attr)
{
	return (int)((attr & INAT_ESC_MASK) >> INAT_ESC_OFFS);
}

static inline int inat_is_escape(insn_attr_t attr)
{
	return (attr & INAT_ESC_MASK) != 0;
}

static inline int inat_group_id(insn_attr_t attr)
{
	return (int)((attr & INAT_GRP_MASK) >> INAT_GRP_OFFS);
}

static inline int inat_is_group(insn_attr_t attr)
{
	return (attr & INAT_GRP_MASK) != 0;
}

/* The group attribute's own bits, which the group table entry is added to. */
static inline insn_attr_t inat_group_common_attribute(insn_attr_t attr)
{
	/* INAT_MODRM and the other flags survive: 0x4040 becomes 0x4000. */
	return attr & ~(insn_attr_t)INAT_GRP_MASK;
}

static inline int inat_immediate_size(insn_attr_t attr)
{
	/* The result is an INAT_IMM_* kind, not a byte count: a dword immediate gives 3, not 4. */
	return (int)((attr & INAT_IMM_MASK) >> INAT_IMM_OFFS);
}

static inline int inat_has_immediate(insn_attr_t attr)
{
	return (attr & INAT_IMM_MASK) != 0;
}

static inline int inat_has_modrm(insn_attr_t attr)
{
	return (attr & INAT_MODRM) != 0;
}

static inline int inat_is_force64(insn_attr_t attr)
{
	return (attr & INAT_FORCE64) != 0;
}

static inline int inat_has_second_immediate(insn_attr_t attr)
{
	return (attr & INAT_SCNDIMM) != 0;
}

static inline int inat_has_moffset(insn_attr_t attr)
{
	return (attr & INAT_MOFFSET) != 0;
}

static inline int inat_has_variant(insn_attr_t attr)
{
	return (attr & INAT_VARIANT) != 0;
}

static inline int inat_accept_vex(insn_attr_t attr)
{
	return (attr & INAT_VEXOK) != 0;
}

static inline int inat_must_vex(insn_attr_t attr)
{
	/* Either flag is enough, so an EVEX-only opcode passes this test as well as inat_must_evex. */
	return (attr & (INAT_VEXONLY | INAT_EVONLY)) != 0;
}

static inline int inat_must_evex(insn_attr_t attr)
{
	return (attr & INAT_EVONLY) != 0;
}
