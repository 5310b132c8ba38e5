/*
 * The extended-state layout as a function of the processor's answers to
 * CPUID leaf 0xD: which components we enable, where each lies in the
 * standard image and in the compacted image XSAVES writes, and how large
 * the image must be. No instructions here, only arithmetic on the answers.
 */
#include <asm/fpu/xstate.h>

namespace {

constexpr int legacy_x87_size = 160;
constexpr int legacy_sse_offset = 160;
constexpr int legacy_sse_size = 256;
constexpr int first_extended_offset = FXSAVE_SIZE + XSAVE_HDR_SIZE;

/* Bits of CPUID(0xD, i) ECX. */
constexpr u32 cpuid_ecx_supervisor = 1U << 0;
constexpr u32 cpuid_ecx_aligned = 1U << 1;

constexpr const char *names[] = {
	"x87 floating point registers",
	"SSE registers",
	"AVX registers",
	"MPX bounds registers",
	"MPX CSR",
	"AVX-512 opmask",
	"AVX-512 Hi256",
	"AVX-512 ZMM_Hi256",
	"Processor Trace (unused)",
	"Protection Keys User registers",
	"unknown xstate feature",
};

/* The structures we would use for each component, by size; -1: none. */
constexpr int expected_sizes[XSTATE_NR_FEATURES] = {
	legacy_x87_size,
	legacy_sse_size,
	(int)sizeof(struct ymmh_struct),
	(int)sizeof(struct mpx_bndreg_state),
	(int)sizeof(struct mpx_bndcsr_state),
	(int)sizeof(struct avx_512_opmask_state),
	(int)sizeof(struct avx_512_zmm_uppers_state),
	(int)sizeof(struct avx_512_hi16_state),
	-1,
	(int)sizeof(struct pkru_state),
};

static_assert(sizeof(struct ymmh_struct) == 256);
static_assert(sizeof(struct mpx_bndreg_state) == 64);
static_assert(sizeof(struct mpx_bndcsr_state) == 64);
static_assert(sizeof(struct avx_512_opmask_state) == 64);
static_assert(sizeof(struct avx_512_zmm_uppers_state) == 512);
static_assert(sizeof(struct avx_512_hi16_state) == 1024);
static_assert(sizeof(struct pkru_state) == 8);

inline bool enabled(u64 mask, int nr)
{
	return mask & (1ULL << nr);
}

inline int align64(int v)
{
	return (v + 63) & ~63;
}

} // namespace

extern "C" {

u64 xstate_select_features(u64 cpuid_mask, bool eager, u64 *dropped)
{
	u64 supported = XFEATURE_MASK_SUPPORTED;

	*dropped = 0;
	if (!eager) {
		/*
		 * Only components we know, and none whose state must be live
		 * at every switch: an unknown component would have no entry in
		 * the layout tables.
		 */
		*dropped = cpuid_mask & XFEATURE_MASK_EAGER;
		supported &= ~XFEATURE_MASK_EAGER;
	}
	return cpuid_mask & supported;
}

void xstate_compute_layout(xstate_cpuid_fn cpuid, u64 mask, bool compacted, struct xstate_layout *out)
{
	int last_good_offset = first_extended_offset;
	struct xstate_cpuid_regs r;

	for (int i = 0; i < XSTATE_NR_FEATURES; i++) {
		out->offsets[i] = -1;
		out->sizes[i] = -1;
		out->comp_offsets[i] = -1;
	}
	out->misordered = false;
	out->misordered_nr = -1;

	out->offsets[XFEATURE_FP] = 0;
	out->sizes[XFEATURE_FP] = legacy_x87_size;
	out->offsets[XFEATURE_SSE] = legacy_sse_offset;
	out->sizes[XFEATURE_SSE] = legacy_sse_size;

	for (int i = XFEATURE_YMM; i < XSTATE_NR_FEATURES; i++) {
		if (!enabled(mask, i))
			continue;
		cpuid((u32)i, &r);
		out->sizes[i] = (int)r.eax;
		/* Supervisor components have no place in the standard layout. */
		if (r.ecx & cpuid_ecx_supervisor)
			continue;
		out->offsets[i] = (int)r.ebx;
		if (out->offsets[i] < last_good_offset && !out->misordered) {
			out->misordered = true;
			out->misordered_nr = i;
		}
		last_good_offset = out->offsets[i];
	}

	out->comp_offsets[XFEATURE_FP] = 0;
	out->comp_offsets[XFEATURE_SSE] = legacy_sse_offset;
	if (!compacted) {
		for (int i = XFEATURE_YMM; i < XSTATE_NR_FEATURES; i++)
			if (enabled(mask, i))
				out->comp_offsets[i] = out->offsets[i];
		return;
	}

	/* Compacted: components follow each other in bit order, disabled ones take no room. */
	out->comp_offsets[XFEATURE_YMM] = first_extended_offset;
	for (int i = XFEATURE_YMM + 1; i < XSTATE_NR_FEATURES; i++) {
		int next = out->comp_offsets[i - 1] + (enabled(mask, i - 1) ? out->sizes[i - 1] : 0);

		cpuid((u32)i, &r);
		if (r.ecx & cpuid_ecx_aligned)
			next = align64(next);
		out->comp_offsets[i] = next;
	}
}

unsigned int xstate_expected_size(xstate_cpuid_fn cpuid, u64 mask, bool compacted)
{
	int size = first_extended_offset;
	struct xstate_cpuid_regs r;

	for (int i = XFEATURE_YMM; i < XSTATE_NR_FEATURES; i++) {
		if (!enabled(mask, i))
			continue;
		cpuid((u32)i, &r);
		if (!compacted)
			size = (int)r.ebx;
		if (r.ecx & cpuid_ecx_aligned)
			size = align64(size);
		size += (int)r.eax;
	}
	return (unsigned int)size;
}

int xfeature_expected_size(int nr)
{
	if (nr < 0 || nr >= XSTATE_NR_FEATURES)
		return -1;
	return expected_sizes[nr];
}

const char *xfeature_name(int nr)
{
	if (nr < 0 || nr >= XSTATE_NR_FEATURES)
		return names[XSTATE_NR_FEATURES];
	return names[nr];
}

} // extern "C"
