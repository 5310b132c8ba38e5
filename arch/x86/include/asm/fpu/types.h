/*
 * The in-memory images of the FPU, SSE and extended processor state, and
 * the per-task record that says whether the image or the registers hold the
 * live copy.
 */
#pragma once
#include <varno/types.h>

/* The FNSAVE layout: kept for completeness of the union, never produced here. */
struct fregs_state {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
	u32 status;
};

/* The FXSAVE layout (512 bytes). */
struct fxregs_state {
	u16 cwd;
	u16 swd;
	u16 twd;  /* abridged: one bit per register, 1 = not empty */
	u16 fop;
	union {
		struct {
			u64 rip;
			u64 rdp;
		};
		struct {
			u32 fip;
			u32 fcs;
			u32 foo;
			u32 fos;
		};
	};
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];   /* 8 registers, 16 bytes each, 10 used */
	u32 xmm_space[64];  /* 16 registers, 16 bytes each */
	u32 padding[12];
	union {
		u32 padding1[12];
		u32 sw_reserved[12];  /* ignored by the processor: the signal-frame marker lives here */
	};
} __attribute__((aligned(16)));

/* The software emulator's layout: part of the union only. */
struct swregs_state {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
	u8 ftop;
	u8 changed;
	u8 lookahead;
	u8 no_update;
	u8 rm;
	u8 alimit;
	struct math_emu_info *info;
	u32 entry_eip;
};

/* Component numbers of the XSAVE area (bit numbers in every mask). */
enum xfeature {
	XFEATURE_FP,
	XFEATURE_SSE,
	XFEATURE_YMM,
	XFEATURE_BNDREGS,
	XFEATURE_BNDCSR,
	XFEATURE_OPMASK,
	XFEATURE_ZMM_Hi256,
	XFEATURE_Hi16_ZMM,
	XFEATURE_PT_UNIMPLEMENTED_SO_FAR,
	XFEATURE_PKRU,

	XFEATURE_MAX,
};

#define XFEATURE_MASK_FP        (1ULL << XFEATURE_FP)
#define XFEATURE_MASK_SSE       (1ULL << XFEATURE_SSE)
#define XFEATURE_MASK_YMM       (1ULL << XFEATURE_YMM)
#define XFEATURE_MASK_BNDREGS   (1ULL << XFEATURE_BNDREGS)
#define XFEATURE_MASK_BNDCSR    (1ULL << XFEATURE_BNDCSR)
#define XFEATURE_MASK_OPMASK    (1ULL << XFEATURE_OPMASK)
#define XFEATURE_MASK_ZMM_Hi256 (1ULL << XFEATURE_ZMM_Hi256)
#define XFEATURE_MASK_Hi16_ZMM  (1ULL << XFEATURE_Hi16_ZMM)
#define XFEATURE_MASK_PT        (1ULL << XFEATURE_PT_UNIMPLEMENTED_SO_FAR)
#define XFEATURE_MASK_PKRU      (1ULL << XFEATURE_PKRU)

#define XFEATURE_MASK_FPSSE     (XFEATURE_MASK_FP | XFEATURE_MASK_SSE)
#define XFEATURE_MASK_AVX512    (XFEATURE_MASK_OPMASK | XFEATURE_MASK_ZMM_Hi256 | XFEATURE_MASK_Hi16_ZMM)

/* Bit 63 of xcomp_bv: the image uses the compacted layout. */
#define XCOMP_BV_COMPACTED_FORMAT (1ULL << 63)

/* The 64-byte header at offset 512 of an XSAVE image. */
struct xstate_header {
	u64 xfeatures;
	u64 xcomp_bv;
	u64 reserved[6];
} __attribute__((packed));

/* Layouts of the extended components, for size checks and direct access. */
struct ymmh_struct {
	u32 ymmh_space[64];
} __attribute__((packed));

struct mpx_bndreg {
	u64 lower_bound;
	u64 upper_bound;
} __attribute__((packed));

struct mpx_bndreg_state {
	struct mpx_bndreg bndreg[4];
} __attribute__((packed));

struct mpx_bndcsr {
	u64 bndcfgu;
	u64 bndstatus;
} __attribute__((packed));

struct mpx_bndcsr_state {
	union {
		struct mpx_bndcsr bndcsr;
		u8 pad_to_64_bytes[64];
	};
} __attribute__((packed));

struct avx_512_opmask_state {
	u64 opmask_reg[8];
} __attribute__((packed));

struct avx_512_zmm_uppers_state {
	u64 zmm_upper[16 * 4];
} __attribute__((packed));

struct avx_512_hi16_state {
	u64 hi16_zmm[16 * 8];
} __attribute__((packed));

struct pkru_state {
	u32 pkru;
	u32 pad;
} __attribute__((packed));

/* The XSAVE layout: legacy area, header, extended components. */
struct xregs_state {
	struct fxregs_state i387;
	struct xstate_header header;
	u8 extended_state_area[0];
} __attribute__((packed, aligned(64)));

/*
 * Only the first fpu_kernel_xstate_size bytes are used: task records are
 * allocated with arch_task_struct_size bytes, cutting the union there.
 */
union fpregs_state {
	struct fregs_state fsave;
	struct fxregs_state fxsave;
	struct swregs_state soft;
	struct xregs_state xsave;
	u8 __padding[4096];
};

struct fpu {
	/* Processor whose registers last held this state, or -1 when none can be trusted. */
	unsigned int last_cpu;
	/* The image in state is valid; when clear it is initialised on first use. */
	unsigned char fpstate_active;
	/* The registers of the processor we run on hold the live state. */
	unsigned char fpregs_active;
	/* Consecutive switch-ins with FPU use, for the lazy-mode preload heuristic. */
	unsigned char counter;
	union fpregs_state state __attribute__((aligned(64)));
} __attribute__((aligned(64)));

static_assert(sizeof(struct fregs_state) == 112);
static_assert(sizeof(struct fxregs_state) == 512);
static_assert(sizeof(struct xstate_header) == 64);
static_assert(sizeof(struct xregs_state) == 576);
static_assert(sizeof(union fpregs_state) == 4096);
static_assert(__builtin_offsetof(struct fpu, state) == 64);
