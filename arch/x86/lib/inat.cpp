/*
 * Opcode attribute tables of the instruction decoder, following the
 * processor manual's one-, two- and three-byte opcode maps, the ModRM
 * group extensions and the VEX/EVEX-encoded instructions.
 *
 * The tables are computed at compile time from the rows below. An
 * opcode that has an entry in a 0x66/0xf3/0xf2 table gets the variant
 * flag in its base table automatically, so a row is written once, in
 * the table where the manual lists it.
 */
#include <asm/inat.h>

namespace {

constexpr insn_attr_t PFX(int id) { return INAT_MAKE_PREFIX(id); }
constexpr insn_attr_t ESC(int id) { return INAT_MAKE_ESCAPE(id); }
constexpr insn_attr_t GRP(int id) { return INAT_MAKE_GROUP(id); }

constexpr insn_attr_t M = INAT_MODRM;
constexpr insn_attr_t Ib = INAT_MAKE_IMM(INAT_IMM_BYTE);
constexpr insn_attr_t Iw = INAT_MAKE_IMM(INAT_IMM_WORD);
constexpr insn_attr_t Ap = INAT_MAKE_IMM(INAT_IMM_PTR);
constexpr insn_attr_t Iz = INAT_MAKE_IMM(INAT_IMM_VWORD32);
constexpr insn_attr_t Iv = INAT_MAKE_IMM(INAT_IMM_VWORD);
constexpr insn_attr_t F64 = INAT_FORCE64;
constexpr insn_attr_t I2 = INAT_SCNDIMM;
constexpr insn_attr_t MOFS = INAT_MOFFSET;
constexpr insn_attr_t V = INAT_VEXOK;			/* legacy and VEX forms */
constexpr insn_attr_t VO = INAT_VEXOK | INAT_VEXONLY;	/* VEX (and EVEX) only */
constexpr insn_attr_t EO = INAT_VEXOK | INAT_EVONLY;	/* EVEX only */

template <int N>
struct Tab {
	insn_attr_t e[N] = {};

	constexpr void set(int lo, int hi, insn_attr_t a)
	{
		for (int i = lo; i <= hi; i++)
			e[i] = a;
	}
	constexpr void set(int op, insn_attr_t a) { e[op] = a; }
	constexpr void add(int op, insn_attr_t a) { e[op] |= a; }
	constexpr void add(int lo, int hi, insn_attr_t a)
	{
		for (int i = lo; i <= hi; i++)
			e[i] |= a;
	}
};

using Op = Tab<256>;
using Grp = Tab<8>;

/* A base table and its 0x66, 0xf3 and 0xf2 variants. */
template <int N>
struct Family {
	Tab<N> t[4];

	constexpr void finish()
	{
		for (int i = 0; i < N; i++)
			if (t[1].e[i] || t[2].e[i] || t[3].e[i])
				t[0].e[i] |= INAT_VARIANT;
	}
};

constexpr Op build_primary()
{
	Op t;
	/* The eight arithmetic rows: Eb,Gb Ev,Gv Gb,Eb Gv,Ev AL,Ib rAX,Iz. */
	for (int row = 0x00; row < 0x40; row += 8) {
		t.set(row, row + 3, M);
		t.set(row + 4, Ib);
		t.set(row + 5, Iz);
	}
	t.set(0x0f, ESC(1));
	t.set(0x26, PFX(INAT_PFX_ES));
	t.set(0x2e, PFX(INAT_PFX_CS));
	t.set(0x36, PFX(INAT_PFX_SS));
	t.set(0x3e, PFX(INAT_PFX_DS));
	t.set(0x40, 0x4f, PFX(INAT_PFX_REX));
	t.set(0x50, 0x5f, F64);
	t.set(0x62, PFX(INAT_PFX_EVEX) | M);
	t.set(0x63, M);
	t.set(0x64, PFX(INAT_PFX_FS));
	t.set(0x65, PFX(INAT_PFX_GS));
	t.set(0x66, PFX(INAT_PFX_OPNDSZ));
	t.set(0x67, PFX(INAT_PFX_ADDRSZ));
	t.set(0x68, Iz | F64);
	t.set(0x69, Iz | M);
	t.set(0x6a, Ib | F64);
	t.set(0x6b, Ib | M);
	t.set(0x70, 0x7f, Ib | F64);
	t.set(0x80, GRP(1) | Ib);
	t.set(0x81, GRP(1) | Iz);
	t.set(0x82, GRP(1) | Ib);
	t.set(0x83, GRP(1) | Ib);
	t.set(0x84, 0x8e, M);
	t.set(0x8f, GRP(2) | F64);
	t.set(0x9a, Ap);
	t.set(0x9c, F64);
	t.set(0x9d, F64);
	t.set(0xa0, 0xa3, MOFS);
	t.set(0xa8, Ib);
	t.set(0xa9, Iz);
	t.set(0xb0, 0xb7, Ib);
	t.set(0xb8, 0xbf, Iv);
	t.set(0xc0, GRP(3) | Ib);
	t.set(0xc1, GRP(3) | Ib);
	t.set(0xc2, Iw | F64);
	t.set(0xc3, F64);
	t.set(0xc4, PFX(INAT_PFX_VEX3) | M);
	t.set(0xc5, PFX(INAT_PFX_VEX2) | M);
	t.set(0xc6, GRP(4));
	t.set(0xc7, GRP(5));
	t.set(0xc8, Iw | I2);
	t.set(0xc9, F64);
	t.set(0xca, Iw);
	t.set(0xcd, Ib);
	t.set(0xd0, 0xd3, GRP(3));
	t.set(0xd4, Ib);
	t.set(0xd5, Ib);
	t.set(0xd8, 0xdf, M);
	t.set(0xe0, 0xe3, Ib | F64);
	t.set(0xe4, 0xe7, Ib);
	t.set(0xe8, Iz | F64);
	t.set(0xe9, Iz | F64);
	t.set(0xea, Ap);
	t.set(0xeb, Ib | F64);
	t.set(0xf0, PFX(INAT_PFX_LOCK));
	t.set(0xf2, PFX(INAT_PFX_REPNE));
	t.set(0xf3, PFX(INAT_PFX_REPE));
	t.set(0xf6, GRP(6));
	t.set(0xf7, GRP(7));
	t.set(0xfe, GRP(8));
	t.set(0xff, GRP(9));
	return t;
}

/* Legacy MMX form in the base table, SSE/AVX form under 0x66. */
constexpr void mmx_sse(Family<256> &f, int lo, int hi, insn_attr_t extra = 0)
{
	f.t[0].set(lo, hi, M | extra);
	f.t[1].set(lo, hi, M | V | extra);
}

/* Packed single in the base table, double under 0x66, scalars under 0xf3/0xf2. */
constexpr void sse_all(Family<256> &f, int op, insn_attr_t extra = 0)
{
	for (int p = 0; p < 4; p++)
		f.t[p].set(op, M | V | extra);
}

constexpr Family<256> build_escape1()
{
	Family<256> f;
	Op &b = f.t[0], &p66 = f.t[1], &pf3 = f.t[2], &pf2 = f.t[3];

	b.set(0x00, GRP(10));
	b.set(0x01, GRP(11));
	b.set(0x02, 0x03, M);
	b.set(0x0d, GRP(12));
	b.set(0x0f, M | Ib);			/* 3DNow!: the suffix is an immediate */
	sse_all(f, 0x10);
	sse_all(f, 0x11);
	b.set(0x12, M | V);
	p66.set(0x12, M | V);
	pf3.set(0x12, M | V);
	pf2.set(0x12, M | V);
	b.set(0x13, 0x15, M | V);
	p66.set(0x13, 0x15, M | V);
	b.set(0x16, M | V);
	p66.set(0x16, M | V);
	pf3.set(0x16, M | V);
	b.set(0x17, M | V);
	p66.set(0x17, M | V);
	b.set(0x18, GRP(13));
	b.set(0x19, 0x1f, M);			/* hint NOPs, ENDBR */
	b.set(0x20, 0x23, M);
	b.set(0x28, 0x29, M | V);
	p66.set(0x28, 0x29, M | V);
	b.set(0x2a, M);
	p66.set(0x2a, M);
	pf3.set(0x2a, M | V);
	pf2.set(0x2a, M | V);
	b.set(0x2b, M | V);
	p66.set(0x2b, M | V);
	b.set(0x2c, 0x2d, M);
	p66.set(0x2c, 0x2d, M);
	pf3.set(0x2c, 0x2d, M | V);
	pf2.set(0x2c, 0x2d, M | V);
	b.set(0x2e, 0x2f, M | V);
	p66.set(0x2e, 0x2f, M | V);
	b.set(0x38, ESC(2));
	b.set(0x3a, ESC(3));
	b.set(0x40, 0x4f, M);			/* CMOVcc */
	/* Mask-register instructions share rows with CMOVcc and SETcc under VEX. */
	for (int op = 0x41; op <= 0x4b; op++) {
		if (op == 0x43 || op == 0x48 || op == 0x49)
			continue;
		b.add(op, V);
		p66.set(op, M | V);
	}
	b.set(0x50, M | V);
	p66.set(0x50, M | V);
	sse_all(f, 0x51);
	b.set(0x52, 0x53, M | V);
	pf3.set(0x52, 0x53, M | V);
	b.set(0x54, 0x57, M | V);
	p66.set(0x54, 0x57, M | V);
	sse_all(f, 0x58);
	sse_all(f, 0x59);
	sse_all(f, 0x5a);
	b.set(0x5b, M | V);
	p66.set(0x5b, M | V);
	pf3.set(0x5b, M | V);
	for (int op = 0x5c; op <= 0x5f; op++)
		sse_all(f, op);
	mmx_sse(f, 0x60, 0x6b);
	p66.set(0x6c, 0x6d, M | V);
	mmx_sse(f, 0x6e, 0x6f);
	pf3.set(0x6f, M | V);
	pf2.set(0x6f, M | EO);			/* VMOVDQU8/16 */
	b.set(0x70, M | Ib);
	p66.set(0x70, M | Ib | V);
	pf3.set(0x70, M | Ib | V);
	pf2.set(0x70, M | Ib | V);
	b.set(0x71, GRP(14));
	b.set(0x72, GRP(15));
	b.set(0x73, GRP(16));
	mmx_sse(f, 0x74, 0x76);
	b.set(0x77, V);				/* EMMS, VZEROUPPER/VZEROALL */
	b.set(0x78, 0x79, M);			/* VMREAD, VMWRITE */
	p66.set(0x78, 0x79, M | EO);		/* VCVTT/VCVT..2UQQ */
	pf3.set(0x7a, M | EO);
	pf2.set(0x7a, M | EO);
	pf3.set(0x7b, M | EO);
	pf2.set(0x7b, M | EO);
	p66.set(0x7a, 0x7b, M | EO);
	p66.set(0x7c, 0x7d, M | V);
	pf2.set(0x7c, 0x7d, M | V);
	mmx_sse(f, 0x7e, 0x7f);
	pf3.set(0x7e, 0x7f, M | V);
	pf2.set(0x7f, M | EO);
	b.set(0x80, 0x8f, Iz | F64);		/* Jcc rel32 */
	b.set(0x90, 0x9f, M);			/* SETcc */
	b.add(0x90, 0x93, V);			/* KMOV */
	p66.set(0x90, 0x93, M | V);
	pf2.set(0x90, 0x93, M | V);
	b.add(0x98, 0x99, V);			/* KORTEST, KTEST */
	p66.set(0x98, 0x99, M | V);
	b.set(0xa0, 0xa1, F64);
	b.set(0xa3, M);
	b.set(0xa4, M | Ib);
	b.set(0xa5, M);
	b.set(0xa6, GRP(17));
	b.set(0xa7, GRP(18));
	b.set(0xa8, 0xa9, F64);
	b.set(0xab, M);
	b.set(0xac, M | Ib);
	b.set(0xad, M);
	b.set(0xae, GRP(19));
	b.set(0xaf, M);
	b.set(0xb0, 0xb7, M);
	pf3.set(0xb8, M);			/* POPCNT */
	b.set(0xb9, GRP(20));
	b.set(0xba, GRP(21) | Ib);
	b.set(0xbb, M);
	b.set(0xbc, 0xbd, M);
	p66.set(0xbc, 0xbd, M);			/* BSF/BSR with a word operand */
	pf3.set(0xbc, 0xbd, M);			/* TZCNT, LZCNT */
	b.set(0xbe, 0xbf, M);
	b.set(0xc0, 0xc1, M);
	sse_all(f, 0xc2, Ib);
	b.set(0xc3, M);
	mmx_sse(f, 0xc4, 0xc5, Ib);
	b.set(0xc6, M | Ib | V);
	p66.set(0xc6, M | Ib | V);
	b.set(0xc7, GRP(22));
	p66.set(0xd0, M | V);
	pf2.set(0xd0, M | V);
	mmx_sse(f, 0xd1, 0xd5);
	p66.set(0xd6, M | V);
	pf3.set(0xd6, M);
	pf2.set(0xd6, M);
	mmx_sse(f, 0xd7, 0xe5);
	p66.set(0xe6, M | V);
	pf3.set(0xe6, M | V);
	pf2.set(0xe6, M | V);
	mmx_sse(f, 0xe7, 0xef);
	pf2.set(0xf0, M | V);			/* LDDQU */
	mmx_sse(f, 0xf1, 0xfe);
	b.set(0xff, M);				/* UD0 */
	f.finish();
	return f;
}

constexpr Family<256> build_escape2()
{
	Family<256> f;
	Op &b = f.t[0], &p66 = f.t[1], &pf3 = f.t[2], &pf2 = f.t[3];

	mmx_sse(f, 0x00, 0x0b);			/* PSHUFB ... PMULHRSW */
	p66.set(0x0c, 0x0f, M | VO);		/* VPERMILPS/PD, VTESTPS/PD */
	p66.set(0x10, M | V);			/* PBLENDVB, EVEX VPSRLVW */
	p66.set(0x11, M | EO);
	p66.set(0x12, M | EO);
	p66.set(0x13, M | VO);			/* VCVTPH2PS */
	p66.set(0x14, 0x15, M | V);		/* BLENDVPS/PD, EVEX VPRORV/VPROLV */
	p66.set(0x16, M | VO);
	p66.set(0x17, M | V);			/* PTEST */
	p66.set(0x18, 0x1a, M | VO);		/* VBROADCAST */
	p66.set(0x1b, M | EO);
	mmx_sse(f, 0x1c, 0x1e);			/* PABS */
	p66.set(0x1f, M | EO);
	pf3.set(0x10, 0x15, M | EO);		/* VPMOVUS.. */
	p66.set(0x20, 0x25, M | V);		/* PMOVSX */
	pf3.set(0x20, 0x25, M | EO);		/* VPMOVS.. */
	p66.set(0x26, 0x27, M | EO);		/* VPTESTM */
	pf3.set(0x26, 0x27, M | EO);		/* VPTESTNM */
	p66.set(0x28, 0x29, M | V);
	pf3.set(0x28, 0x2a, M | EO);
	p66.set(0x2a, 0x2b, M | V);
	p66.set(0x2c, 0x2f, M | VO);		/* VMASKMOV */
	p66.set(0x30, 0x35, M | V);		/* PMOVZX */
	pf3.set(0x30, 0x35, M | EO);		/* VPMOV.. */
	p66.set(0x36, M | VO);			/* VPERMD */
	p66.set(0x37, 0x41, M | V);
	pf3.set(0x38, 0x3a, M | EO);
	p66.set(0x42, 0x44, M | EO);
	p66.set(0x45, 0x47, M | VO);		/* VPSRLV, VPSRAV, VPSLLV */
	p66.set(0x4c, 0x4f, M | EO);
	p66.set(0x50, 0x53, M | VO);		/* VNNI */
	p66.set(0x54, 0x55, M | EO);
	p66.set(0x58, 0x5a, M | VO);		/* VPBROADCAST */
	p66.set(0x5b, M | EO);
	p66.set(0x62, 0x63, M | EO);
	p66.set(0x64, 0x66, M | EO);		/* VPBLENDM */
	p66.set(0x70, 0x73, M | EO);
	p66.set(0x75, 0x77, M | EO);		/* VPERMI2 */
	p66.set(0x78, 0x79, M | VO);
	p66.set(0x7a, 0x7c, M | EO);
	p66.set(0x7d, 0x7f, M | EO);		/* VPERMT2 */
	p66.set(0x80, 0x82, M);			/* INVEPT, INVVPID, INVPCID */
	p66.set(0x83, M | EO);
	p66.set(0x88, 0x8b, M | EO);		/* VEXPAND, VPCOMPRESS */
	p66.set(0x8c, M | VO);
	p66.set(0x8d, M | EO);
	p66.set(0x8e, M | VO);
	p66.set(0x8f, M | EO);
	p66.set(0x90, 0x93, M | VO);		/* VGATHER */
	p66.set(0x96, 0x9f, M | VO);		/* FMA */
	p66.set(0xa0, 0xa3, M | EO);		/* VSCATTER */
	p66.set(0xa6, 0xaf, M | VO);
	p66.set(0xb4, 0xb5, M | EO);
	p66.set(0xb6, 0xbf, M | VO);
	p66.set(0xc4, M | EO);
	b.set(0xc6, GRP(23));
	b.set(0xc7, GRP(24));
	b.set(0xc8, 0xcd, M);			/* SHA */
	p66.set(0xc8, M | EO);
	p66.set(0xca, 0xcd, M | EO);
	p66.set(0xcf, M | V);			/* GF2P8MULB */
	p66.set(0xdb, 0xdf, M | V);		/* AES */
	b.set(0xf0, 0xf1, M);			/* MOVBE */
	p66.set(0xf0, 0xf1, M);
	pf2.set(0xf0, 0xf1, M);			/* CRC32 */
	b.set(0xf2, M | VO);			/* ANDN */
	b.set(0xf3, GRP(25));
	b.set(0xf5, M | VO);			/* BZHI */
	p66.set(0xf5, M);			/* WRUSS */
	pf3.set(0xf5, M | VO);			/* PEXT */
	pf2.set(0xf5, M | VO);			/* PDEP */
	b.set(0xf6, M);				/* WRSS */
	p66.set(0xf6, M);			/* ADCX */
	pf3.set(0xf6, M);			/* ADOX */
	pf2.set(0xf6, M | VO);			/* MULX */
	b.set(0xf7, M | VO);			/* BEXTR */
	p66.set(0xf7, M | VO);			/* SHLX */
	pf3.set(0xf7, M | VO);			/* SARX */
	pf2.set(0xf7, M | VO);			/* SHRX */
	f.finish();
	return f;
}

constexpr Family<256> build_escape3()
{
	Family<256> f;
	Op &b = f.t[0], &p66 = f.t[1], &pf2 = f.t[3];
	constexpr insn_attr_t MI = M | Ib;

	p66.set(0x00, 0x02, MI | VO);		/* VPERMQ, VPERMPD, VPBLENDD */
	p66.set(0x03, MI | EO);
	p66.set(0x04, 0x06, MI | VO);
	p66.set(0x08, 0x0e, MI | V);		/* ROUND, BLEND */
	b.set(0x0f, MI);			/* PALIGNR */
	p66.set(0x0f, MI | V);
	p66.set(0x14, 0x17, MI | V);		/* PEXTR, EXTRACTPS */
	p66.set(0x18, 0x19, MI | VO);		/* VINSERTF128, VEXTRACTF128 */
	p66.set(0x1a, 0x1b, MI | EO);
	p66.set(0x1d, MI | VO);			/* VCVTPS2PH */
	p66.set(0x1e, 0x1f, MI | EO);
	p66.set(0x20, 0x22, MI | V);		/* PINSR, INSERTPS */
	p66.set(0x23, MI | EO);
	p66.set(0x25, 0x27, MI | EO);
	p66.set(0x30, 0x33, MI | VO);		/* KSHIFT */
	p66.set(0x38, 0x39, MI | VO);
	p66.set(0x3a, 0x3b, MI | EO);
	p66.set(0x3e, 0x3f, MI | EO);
	p66.set(0x40, 0x42, MI | V);		/* DPPS, DPPD, MPSADBW */
	p66.set(0x43, MI | EO);
	p66.set(0x44, MI | V);			/* PCLMULQDQ */
	p66.set(0x46, MI | VO);
	p66.set(0x4a, 0x4c, MI | VO);		/* VBLENDV */
	p66.set(0x50, 0x51, MI | EO);
	p66.set(0x54, 0x57, MI | EO);
	p66.set(0x60, 0x63, MI | V);		/* PCMPESTR, PCMPISTR */
	p66.set(0x66, 0x67, MI | EO);
	p66.set(0x70, 0x73, MI | EO);		/* VPSHLD, VPSHRD */
	b.set(0xcc, MI);			/* SHA1RNDS4 */
	p66.set(0xce, 0xcf, MI | V);		/* GF2P8AFFINE */
	p66.set(0xdf, MI | V);			/* AESKEYGENASSIST */
	pf2.set(0xf0, MI | VO);			/* RORX */
	f.finish();
	return f;
}

/* Group tables: base and 0x66/0xf3 variants where they exist. */
struct Groups {
	Family<8> g[26];
};

constexpr Groups build_groups()
{
	Groups G;
	G.g[4].t[0].set(0, M | Ib);		/* MOV Eb,Ib */
	G.g[4].t[0].set(7, Ib);			/* XABORT */
	G.g[5].t[0].set(0, M | Iz);		/* MOV Ev,Iz */
	G.g[5].t[0].set(7, Iz);			/* XBEGIN */
	G.g[6].t[0].set(0, 1, Ib);		/* TEST Eb,Ib */
	G.g[7].t[0].set(0, 1, Iz);		/* TEST Ev,Iz */
	G.g[8].t[0].set(0, 1, M);		/* INC, DEC Eb */
	G.g[9].t[0].set(0, 1, M);
	G.g[9].t[0].set(2, M | F64);		/* CALL Ev */
	G.g[9].t[0].set(3, M);
	G.g[9].t[0].set(4, M | F64);		/* JMP Ev */
	G.g[9].t[0].set(5, M);
	G.g[9].t[0].set(6, M | F64);		/* PUSH Ev */
	G.g[10].t[0].set(0, 5, M);
	G.g[11].t[0].set(0, 7, M);
	G.g[13].t[0].set(0, 3, M);		/* PREFETCH hints */
	/* Shifts by an immediate: MMX in the base table, SSE/AVX under 0x66. */
	for (int e = 2; e <= 6; e += 2) {
		G.g[14].t[0].set(e, M | Ib);
		G.g[14].t[1].set(e, M | Ib | V);
		G.g[15].t[0].set(e, M | Ib);
		G.g[15].t[1].set(e, M | Ib | V);
	}
	G.g[15].t[1].set(0, 1, M | Ib | EO);	/* VPRORD, VPROLD */
	for (int e = 2; e <= 6; e += 4) {
		G.g[16].t[0].set(e, M | Ib);
		G.g[16].t[1].set(e, M | Ib | V);
	}
	for (int e = 3; e <= 7; e += 4)
		G.g[16].t[1].set(e, M | Ib | V);	/* PSRLDQ, PSLLDQ */
	G.g[19].t[0].set(0, 1, M);		/* FXSAVE, FXRSTOR */
	G.g[19].t[0].set(2, 3, M | V);		/* LDMXCSR, STMXCSR */
	G.g[19].t[0].set(4, 7, M);		/* XSAVE ... CLFLUSH, fences */
	G.g[19].t[2].set(0, 6, M);		/* RD/WRFSBASE ... */
	G.g[22].t[0].set(1, M);			/* CMPXCHG8B/16B */
	G.g[22].t[0].set(3, 7, M);
	G.g[22].t[1].set(6, 7, M);		/* VMCLEAR, RDRAND/RDSEED with 0x66 */
	G.g[22].t[2].set(6, 7, M);		/* VMXON, RDPID */
	for (int e = 1; e <= 6; e++) {		/* gather/scatter prefetches: 1, 2, 5, 6 */
		if (e == 3 || e == 4)
			continue;
		G.g[23].t[1].set(e, M | EO);
		G.g[24].t[1].set(e, M | EO);
	}
	G.g[25].t[0].set(1, 3, M | VO);		/* BLSR, BLSMSK, BLSI */
	for (auto &fam : G.g)
		fam.finish();
	return G;
}

constexpr Op k_primary = build_primary();
constexpr Family<256> k_esc1 = build_escape1();
constexpr Family<256> k_esc2 = build_escape2();
constexpr Family<256> k_esc3 = build_escape3();
constexpr Groups k_grp = build_groups();

} // namespace

#define X4(t, b)	t.e[(b)], t.e[(b) + 1], t.e[(b) + 2], t.e[(b) + 3]
#define X8(t, b)	X4(t, b), X4(t, (b) + 4)
#define X32(t, b)	X8(t, b), X8(t, (b) + 8), X8(t, (b) + 16), X8(t, (b) + 24)
#define X128(t, b)	X32(t, b), X32(t, (b) + 32), X32(t, (b) + 64), X32(t, (b) + 96)
#define X256(t)		X128(t, 0), X128(t, 128)

#define OPTABLE(name, src) extern "C" const insn_attr_t name[INAT_OPCODE_TABLE_SIZE] = { X256(src) }
#define GRPTABLE(name, src) extern "C" const insn_attr_t name[INAT_GROUP_TABLE_SIZE] = { X8(src, 0) }

OPTABLE(inat_primary_table, k_primary);
OPTABLE(inat_escape_table_1, k_esc1.t[0]);
OPTABLE(inat_escape_table_1_1, k_esc1.t[1]);
OPTABLE(inat_escape_table_1_2, k_esc1.t[2]);
OPTABLE(inat_escape_table_1_3, k_esc1.t[3]);
OPTABLE(inat_escape_table_2, k_esc2.t[0]);
OPTABLE(inat_escape_table_2_1, k_esc2.t[1]);
OPTABLE(inat_escape_table_2_2, k_esc2.t[2]);
OPTABLE(inat_escape_table_2_3, k_esc2.t[3]);
OPTABLE(inat_escape_table_3, k_esc3.t[0]);
OPTABLE(inat_escape_table_3_1, k_esc3.t[1]);
OPTABLE(inat_escape_table_3_3, k_esc3.t[3]);

GRPTABLE(inat_group_table_4, k_grp.g[4].t[0]);
GRPTABLE(inat_group_table_5, k_grp.g[5].t[0]);
GRPTABLE(inat_group_table_6, k_grp.g[6].t[0]);
GRPTABLE(inat_group_table_7, k_grp.g[7].t[0]);
GRPTABLE(inat_group_table_8, k_grp.g[8].t[0]);
GRPTABLE(inat_group_table_9, k_grp.g[9].t[0]);
GRPTABLE(inat_group_table_10, k_grp.g[10].t[0]);
GRPTABLE(inat_group_table_11, k_grp.g[11].t[0]);
GRPTABLE(inat_group_table_13, k_grp.g[13].t[0]);
GRPTABLE(inat_group_table_14, k_grp.g[14].t[0]);
GRPTABLE(inat_group_table_14_1, k_grp.g[14].t[1]);
GRPTABLE(inat_group_table_15, k_grp.g[15].t[0]);
GRPTABLE(inat_group_table_15_1, k_grp.g[15].t[1]);
GRPTABLE(inat_group_table_16, k_grp.g[16].t[0]);
GRPTABLE(inat_group_table_16_1, k_grp.g[16].t[1]);
GRPTABLE(inat_group_table_19, k_grp.g[19].t[0]);
GRPTABLE(inat_group_table_19_2, k_grp.g[19].t[2]);
GRPTABLE(inat_group_table_22, k_grp.g[22].t[0]);
GRPTABLE(inat_group_table_22_1, k_grp.g[22].t[1]);
GRPTABLE(inat_group_table_22_2, k_grp.g[22].t[2]);
GRPTABLE(inat_group_table_23, k_grp.g[23].t[0]);
GRPTABLE(inat_group_table_23_1, k_grp.g[23].t[1]);
GRPTABLE(inat_group_table_24, k_grp.g[24].t[0]);
GRPTABLE(inat_group_table_24_1, k_grp.g[24].t[1]);
GRPTABLE(inat_group_table_25, k_grp.g[25].t[0]);

extern "C" const insn_attr_t *const inat_escape_tables[INAT_ESC_TABLES][INAT_LSTPFX_MAX + 1] = {
	/*  0 */ {},
	/*  1 */ { inat_escape_table_1, inat_escape_table_1_1, inat_escape_table_1_2,
		inat_escape_table_1_3 },
	/*  2 */ { inat_escape_table_2, inat_escape_table_2_1, inat_escape_table_2_2,
		inat_escape_table_2_3 },
	/*  3 */ { inat_escape_table_3, inat_escape_table_3_1, nullptr, inat_escape_table_3_3 },
};

extern "C" const insn_attr_t *const inat_group_tables[INAT_GRP_TABLES][INAT_LSTPFX_MAX + 1] = {
	/*  0 */ {},
	/*  1 */ {},
	/*  2 */ {},
	/*  3 */ {},
	/*  4 */ { inat_group_table_4 },
	/*  5 */ { inat_group_table_5 },
	/*  6 */ { inat_group_table_6 },
	/*  7 */ { inat_group_table_7 },
	/*  8 */ { inat_group_table_8 },
	/*  9 */ { inat_group_table_9 },
	/* 10 */ { inat_group_table_10 },
	/* 11 */ { inat_group_table_11 },
	/* 12 */ {},
	/* 13 */ { inat_group_table_13 },
	/* 14 */ { inat_group_table_14, inat_group_table_14_1 },
	/* 15 */ { inat_group_table_15, inat_group_table_15_1 },
	/* 16 */ { inat_group_table_16, inat_group_table_16_1 },
	/* 17 */ {},
	/* 18 */ {},
	/* 19 */ { inat_group_table_19, nullptr, inat_group_table_19_2 },
	/* 20 */ {},
	/* 21 */ {},
	/* 22 */ { inat_group_table_22, inat_group_table_22_1, inat_group_table_22_2 },
	/* 23 */ { inat_group_table_23, inat_group_table_23_1 },
	/* 24 */ { inat_group_table_24, inat_group_table_24_1 },
	/* 25 */ { inat_group_table_25 },
	/* 26 */ {},
	/* 27 */ {},
	/* 28 */ {},
	/* 29 */ {},
	/* 30 */ {},
	/* 31 */ {},
};

/* VEX maps 1 to 3 are the escape maps; the others hold no instructions. */
extern "C" const insn_attr_t *const inat_avx_tables[INAT_AVX_MAPS][INAT_LSTPFX_MAX + 1] = {
	/*  0 */ {},
	/*  1 */ { inat_escape_table_1, inat_escape_table_1_1, inat_escape_table_1_2,
		inat_escape_table_1_3 },
	/*  2 */ { inat_escape_table_2, inat_escape_table_2_1, inat_escape_table_2_2,
		inat_escape_table_2_3 },
	/*  3 */ { inat_escape_table_3, inat_escape_table_3_1, nullptr, inat_escape_table_3_3 },
	/*  4 */ {},
	/*  5 */ {},
	/*  6 */ {},
	/*  7 */ {},
	/*  8 */ {},
	/*  9 */ {},
	/* 10 */ {},
	/* 11 */ {},
	/* 12 */ {},
	/* 13 */ {},
	/* 14 */ {},
	/* 15 */ {},
	/* 16 */ {},
	/* 17 */ {},
	/* 18 */ {},
	/* 19 */ {},
	/* 20 */ {},
	/* 21 */ {},
	/* 22 */ {},
	/* 23 */ {},
	/* 24 */ {},
	/* 25 */ {},
	/* 26 */ {},
	/* 27 */ {},
	/* 28 */ {},
	/* 29 */ {},
	/* 30 */ {},
	/* 31 */ {},
};

extern "C" insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode)
{
	return inat_primary_table[opcode];
}

extern "C" int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
	return inat_last_prefix_id(inat_get_opcode_attribute(last_pfx));
}

extern "C" insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id,
						 insn_attr_t esc_attr)
{
	int n = inat_escape_id(esc_attr);
	const insn_attr_t *table;
	insn_attr_t attr;

	if (lpfx_id < 0 || lpfx_id > INAT_LSTPFX_MAX)
		return 0;
	table = inat_escape_tables[n][0];
	if (!table)
		return 0;
	attr = table[opcode];
	if (inat_has_variant(attr) && lpfx_id) {
		table = inat_escape_tables[n][lpfx_id];
		if (!table)
			return 0;
		attr = table[opcode];
	}
	return attr;
}

extern "C" insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id,
						insn_attr_t grp_attr)
{
	int n = inat_group_id(grp_attr);
	insn_attr_t common = inat_group_common_attribute(grp_attr);
	const insn_attr_t *table;
	insn_attr_t attr;

	if (lpfx_id < 0 || lpfx_id > INAT_LSTPFX_MAX)
		return common;
	table = inat_group_tables[n][0];
	if (!table)
		return common;
	attr = table[(modrm >> 3) & 7];
	if (inat_has_variant(attr) && lpfx_id) {
		table = inat_group_tables[n][lpfx_id];
		if (!table)
			return common;
		attr = table[(modrm >> 3) & 7];
	}
	return attr | common;
}

extern "C" insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m,
					      insn_byte_t vex_pp)
{
	const insn_attr_t *table;

	if (vex_m > INAT_AVX_MAPS - 1 || vex_pp > INAT_LSTPFX_MAX)
		return 0;
	table = inat_avx_tables[vex_m][0];
	if (!table)
		return 0;
	if (!inat_is_group(table[opcode]) && vex_pp) {
		table = inat_avx_tables[vex_m][vex_pp];
		if (!table)
			return 0;
	}
	return table[opcode];
}
