/*
 * The extended-state layout chosen at start-up: which components are
 * enabled, their sizes and offsets in the standard and the kernel's
 * (possibly compacted) image.
 */
#pragma once
#include <varno/types.h>
#include <asm/fpu/types.h>

#define XSTATE_CPUID 0x0000000d

/* The legacy FXSAVE area and the header in front of the extended components. */
#define FXSAVE_SIZE     512
#define XSAVE_HDR_SIZE  64
#define XSAVE_HDR_OFFSET FXSAVE_SIZE
#define XSAVE_YMM_SIZE  256
#define XSAVE_YMM_OFFSET (XSAVE_HDR_SIZE + XSAVE_HDR_OFFSET)

/* Components this kernel supports, those that need eager switching, and supervisor ones. */
#define XFEATURE_MASK_SUPPORTED  0x2FFULL
#define XFEATURE_MASK_EAGER      (XFEATURE_MASK_BNDREGS | XFEATURE_MASK_BNDCSR | XFEATURE_MASK_PKRU)
#define XFEATURE_MASK_SUPERVISOR XFEATURE_MASK_PT

/* Number of components the layout tables describe. */
#define XSTATE_NR_FEATURES 10

#ifdef __cplusplus
extern "C" {
#endif

extern u64 xfeatures_mask;
extern unsigned int fpu_kernel_xstate_size;
extern unsigned int fpu_user_xstate_size;
extern int xstate_offsets[XSTATE_NR_FEATURES];
extern int xstate_sizes[XSTATE_NR_FEATURES];
extern int xstate_comp_offsets[XSTATE_NR_FEATURES];
/* The 48 software bytes the ptrace views put at offset 464 (filled by the ptrace code). */
extern u64 xstate_fx_sw_bytes[6];
/* The extended-state register sets learn their size (and the mask) at start-up. */
void update_regset_xstate_info(unsigned int size, u64 xstate_mask);

struct fpu;
struct task_struct;

void fpu__xstate_clear_all_cpu_caps(void);
int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name);
int using_compacted_format(void);
void *get_xsave_addr(struct xregs_state *xsave, u64 xfeature_mask);
const void *get_xsave_field_ptr(u64 xfeature_mask);
void fpstate_sanitize_xstate(struct fpu *fpu);
int copyout_from_xsaves(unsigned int pos, unsigned int count, void *kbuf, void *ubuf,
			struct xregs_state *xsave);
int copyin_to_xsaves(const void *kbuf, const void *ubuf, struct xregs_state *xsave);
int arch_set_user_pkey_access(struct task_struct *tsk, int pkey, unsigned long init_val);

#ifdef __cplusplus
}
#endif

/*
 * The layout computation from the processor's answers to CPUID leaf 0xD,
 * kept apart from the instructions so that it can be checked against
 * recorded answers.
 */
struct xstate_cpuid_regs {
	u32 eax, ebx, ecx, edx;
};

/* Reads CPUID(0xD, subleaf). */
typedef void (*xstate_cpuid_fn)(u32 subleaf, struct xstate_cpuid_regs *out);

struct xstate_layout {
	int offsets[XSTATE_NR_FEATURES];       /* standard offset, -1 when not enabled */
	int sizes[XSTATE_NR_FEATURES];         /* size, -1 when not enabled */
	int comp_offsets[XSTATE_NR_FEATURES];  /* offset in the kernel's image */
	bool misordered;                       /* an offset below 576 or below its predecessor's */
	int misordered_nr;                     /* the first such component */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Components enabled from CPUID's mask; *dropped gets the eager-only ones removed in lazy mode. */
u64 xstate_select_features(u64 cpuid_mask, bool eager, u64 *dropped);
/* Offsets and sizes of the enabled components, standard and (when compacted) compacted. */
void xstate_compute_layout(xstate_cpuid_fn cpuid, u64 mask, bool compacted, struct xstate_layout *out);
/* The image size the layout implies: 576 plus each component, as the consistency check adds them. */
unsigned int xstate_expected_size(xstate_cpuid_fn cpuid, u64 mask, bool compacted);
/* Bytes the named component should have, or -1 for components without a fixed structure. */
int xfeature_expected_size(int nr);
/* Printed name of a component. */
const char *xfeature_name(int nr);

#ifdef __cplusplus
}
#endif
