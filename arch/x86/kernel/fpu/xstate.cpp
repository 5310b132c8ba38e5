/*
 * The extended processor state: enabling XSAVE, the layout of the kernel's
 * image (standard, or compacted with XSAVES), the initial image, and the
 * conversions between the kernel's image and the standard layout that user
 * space and the ptrace views see.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/uaccess.h>
#include <varno/sched.h>
#include <asm/fpu/internal.h>
#include <asm/tlbflush.h>
#include <asm/fpu/signal.h>

extern "C" {

// Picks the extended-state components the kernel enables, programs XCR0 with them, and converts
// register images between the kernel's layout and the standard one. The boot processor settles
// xfeatures_mask, the two sizes and the offset tables once in fpu__init_system_xstate; the
// accessors and conversions below then only look them up. xstate_layout.cpp does the arithmetic on
// the CPUID answers, while the privileged instructions stay here. Per-processor setup and resume
// load the same mask into XCR0, so images have one layout on all processors. If a component set or
// size cannot be handled, the mask becomes zero and the legacy FXSAVE image is used.
u64 xfeatures_mask;
unsigned int fpu_kernel_xstate_size = FXSAVE_SIZE;
EXPORT_SYMBOL_GPL(fpu_kernel_xstate_size);
unsigned int fpu_user_xstate_size = FXSAVE_SIZE;
// An entry stays -1 while its component is not enabled, so test xfeatures_mask before using an
// offset or size from these tables.
int xstate_offsets[XSTATE_NR_FEATURES] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
int xstate_sizes[XSTATE_NR_FEATURES] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
// Offsets in the image the kernel itself saves. They equal xstate_offsets in the standard format
// and differ from them only when XSAVES compacts the image.
int xstate_comp_offsets[XSTATE_NR_FEATURES];


} // extern "C"

namespace {

constexpr unsigned int xcr_xfeature_enabled_mask = 0;

// The value goes in as two halves, EDX:EAX, with the register number in ECX. The instruction
// raises #UD unless CR4.OSXSAVE is already set.
inline void xsetbv(u32 index, u64 value)
{
	asm volatile("xsetbv" : : "a"((u32)value), "d"((u32)(value >> 32)), "c"(index) : "memory");
}

void cpuid_0xd(u32 subleaf, struct xstate_cpuid_regs *r)
{
	cpuid_count(XSTATE_CPUID, subleaf, &r->eax, &r->ebx, &r->ecx, &r->edx);
}

inline bool xfeature_enabled(int nr)
{
	return xfeatures_mask & (1ULL << nr);
}

/* The constant names the size check prints, for components with a structure. */
const char *const xfeature_constant_names[XSTATE_NR_FEATURES] = {
	"XFEATURE_FP", "XFEATURE_SSE", "XFEATURE_YMM", "XFEATURE_BNDREGS", "XFEATURE_BNDCSR",
	"XFEATURE_OPMASK", "XFEATURE_ZMM_Hi256", "XFEATURE_Hi16_ZMM", nullptr, "XFEATURE_PKRU",
};

void __init xstate_dump_leaves()
{
	static bool should_dump = true;

	// Several checks can fail in one boot; the flag keeps the twenty-line dump from being printed
	// for each of them.
	if (!should_dump)
		return;
	should_dump = false;
	for (u32 i = 0; i < 20; i++) {
		struct xstate_cpuid_regs r;

		cpuid_0xd(i, &r);
		pr_warn("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", XSTATE_CPUID, i, r.eax, r.ebx,
			r.ecx, r.edx);
	}
}

#define XSTATE_WARN_ON(x)                                                       \
	do {                                                                    \
		if (WARN_ONCE(x, "XSAVE consistency problem, dumping leaves")) \
			xstate_dump_leaves();                                   \
	} while (0)

/* Layout and size checks: warnings only, start-up goes on. */
void __init do_extra_xstate_size_checks()
{
	const bool compacted = boot_cpu_has(X86_FEATURE_XSAVES);

	// x87 and SSE are left out because their places in the legacy area are fixed and need no CPUID
	// sub-leaf.
	for (int i = XFEATURE_YMM; i < XSTATE_NR_FEATURES; i++) {
		struct xstate_cpuid_regs r;

		if (!xfeature_enabled(i))
			continue;
		cpuid_0xd((u32)i, &r);
		const int expected = xfeature_expected_size(i);
		// A negative size means the component was enabled without a structure to describe it, so
		// there is nothing to compare EAX with.
		if (expected < 0) {
			WARN_ONCE(1, "no structure for xstate: %d\n", i);
			XSTATE_WARN_ON(1);
			continue;
		}
		if ((int)r.eax != expected) {
			WARN_ONCE(1, "%s: struct is %zu bytes, cpu state %d bytes\n", xfeature_constant_names[i],
				  (size_t)expected, (int)r.eax);
			XSTATE_WARN_ON(1);
		}
		if (!compacted) {
			/* Supervisor components have no standard offset: they cannot be in a user image. */
			XSTATE_WARN_ON(r.ecx & 1);
		}
	}
	// Adds up the image size from the per-component sub-leaves and compares it with the total the
	// processor reported, so fpu_kernel_xstate_size must be set before this function runs.
	XSTATE_WARN_ON(xstate_expected_size(cpuid_0xd, xfeatures_mask, compacted) != fpu_kernel_xstate_size);
}

/* Components we cannot handle: run with the legacy image. */
void __init fpu__disable_xsave()
{
	// With an empty mask xfeature_enabled is false for every component, and fpu__init_cpu_xstate
	// returns early. Both image sizes still hold FXSAVE_SIZE here, as they are raised only after
	// the last caller has passed its check.
	xfeatures_mask = 0;
	cr4_clear_bits(X86_CR4_OSXSAVE);
	fpu__xstate_clear_all_cpu_caps();
}

void __init print_xstate_features()
{
	static constexpr u64 order[] = { XFEATURE_MASK_FP,      XFEATURE_MASK_SSE,    XFEATURE_MASK_YMM,
					 XFEATURE_MASK_BNDREGS, XFEATURE_MASK_BNDCSR, XFEATURE_MASK_OPMASK,
					 XFEATURE_MASK_ZMM_Hi256, XFEATURE_MASK_Hi16_ZMM, XFEATURE_MASK_PKRU };

	for (u64 m : order) {
		if (!(xfeatures_mask & m))
			continue;
		// Each mask has a single bit, so counting its trailing zeros gives the component number:
		// 0x4 gives 2, the AVX registers.
		pr_info("x86/fpu: Supporting XSAVE feature 0x%03Lx: '%s'\n", (unsigned long long)m,
			xfeature_name(__builtin_ctzll(m)));
	}
}

/*
 * Record the processor's initial values: load an image whose header says
 * "everything in initial state" and save it back, so components whose
 * initial value is not all zeros are captured.
 */
void __init setup_init_fpu_buf()
{
	static bool on_boot_cpu __initdata = true;

	WARN_ON_ONCE(!on_boot_cpu);
	on_boot_cpu = false;

	// XRSTORS faults on an image whose compacted-format bit is clear, so the header has to be
	// prepared before the first load.
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		init_fpstate.xsave.header.xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | xfeatures_mask;
	copy_kernel_to_xregs_booting(&init_fpstate.xsave);
	copy_xregs_to_kernel_booting(&init_fpstate.xsave);
}

void __init print_xstate_offset_size()
{
	for (int i = XFEATURE_YMM; i < XSTATE_NR_FEATURES; i++) {
		if (!xfeature_enabled(i))
			continue;
		pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i, xstate_comp_offsets[i], i,
			xstate_sizes[i]);
	}
}

/* Address of a component in an image, or null (with a warning) if it is not enabled. */
void *__raw_xsave_addr(struct xregs_state *xsave, int xfeature_nr)
{
	if (WARN_ON_ONCE(xfeature_nr < 0 || xfeature_nr >= XSTATE_NR_FEATURES || !xfeature_enabled(xfeature_nr)))
		return nullptr;
	// Uses the kernel-image offset, so the result is only right for images the kernel saved, not
	// for a buffer in the standard layout when XSAVES is in use.
	return (u8 *)xsave + xstate_comp_offsets[xfeature_nr];
}

inline int highest_bit(u64 mask)
{
	// The mask must not be zero, for which the builtin is undefined; callers test for that first.
	// For 0x300 there are 54 leading zeros, giving 63 - 54 = 9.
	return 63 - __builtin_clzll(mask);
}

/* One piece of the standard image: [offset, offset+size) cut at count. */
int copy_part(unsigned int offset, unsigned int size, const void *data, void **kbuf, void __user **ubuf,
	      unsigned int count, unsigned int base)
{
	// This test also keeps count - offset below from wrapping. With offset 576, size 256 and count
	// 700, the size is cut to 124 bytes.
	if (offset >= count)
		return 0;
	if (size > count - offset)
		size = count - offset;
	// A non-null kernel buffer wins; otherwise the piece goes to user space, where the copy may
	// fault.
	if (*kbuf) {
		memcpy((u8 *)*kbuf + offset - base, data, size);
	} else {
		if (copy_to_user((u8 __user *)*ubuf + offset - base, data, size))
			return -EFAULT;
	}
	return 0;
}

} // namespace

extern "C" {

void fpu__xstate_clear_all_cpu_caps(void)
{
	// These features depend on XSAVE-managed state, so they are withdrawn along with it; leaving
	// AVX advertised, for instance, would invite use of registers that are no longer saved.
	static constexpr unsigned int caps[] = {
		X86_FEATURE_XSAVE,    X86_FEATURE_XSAVEOPT,      X86_FEATURE_XSAVEC,        X86_FEATURE_XSAVES,
		X86_FEATURE_AVX,      X86_FEATURE_AVX2,          X86_FEATURE_AVX512F,       X86_FEATURE_AVX512PF,
		X86_FEATURE_AVX512ER, X86_FEATURE_AVX512CD,      X86_FEATURE_AVX512DQ,      X86_FEATURE_AVX512BW,
		X86_FEATURE_AVX512VL, X86_FEATURE_MPX,           X86_FEATURE_XGETBV1,       X86_FEATURE_PKU,
		X86_FEATURE_AVX512_4VNNIW, X86_FEATURE_AVX512_4FMAPS,
	};

	for (unsigned int c : caps)
		setup_clear_cpu_cap(c);
}

int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name)
{
	u64 xfeatures_missing = xfeatures_needed & ~xfeatures_mask;

	// The name reported is that of the highest missing component, or of the highest requested one
	// if none is missing. Needing 0x6 with 0x3 enabled leaves 0x4 missing: the name is "AVX
	// registers" and the result 0.
	if (unlikely(feature_name)) {
		int nr;

		if (xfeatures_missing)
			nr = highest_bit(xfeatures_missing);
		else
			nr = xfeatures_needed ? highest_bit(xfeatures_needed) : 0;
		// xfeature_name answers any number from XSTATE_NR_FEATURES up with its "unknown" entry.
		if (nr > XSTATE_NR_FEATURES)
			nr = XSTATE_NR_FEATURES;
		*feature_name = xfeature_name(nr);
	}
	return xfeatures_missing ? 0 : 1;
}
EXPORT_SYMBOL_GPL(cpu_has_xfeatures);

int using_compacted_format(void)
{
	return boot_cpu_has(X86_FEATURE_XSAVES);
}

void fpu__init_cpu_xstate(void)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE) || !xfeatures_mask)
		return;
	// XCR0 takes user components only, and setting a supervisor bit in it would fault, so such
	// bits are dropped from the shared mask before the write.
	if (WARN_ONCE(xfeatures_mask & XFEATURE_MASK_SUPERVISOR,
		      "x86/fpu: XSAVES supervisor states are not yet implemented.\n"))
		xfeatures_mask &= ~XFEATURE_MASK_SUPERVISOR;
	// Must come before xsetbv, which is an invalid opcode until OSXSAVE is set.
	cr4_set_bits(X86_CR4_OSXSAVE);
	xsetbv(xcr_xfeature_enabled_mask, xfeatures_mask);
}

void fpu__resume_cpu(void)
{
	// Only XCR0 is loaded again; CR4.OSXSAVE has to be restored before this is called.
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		xsetbv(xcr_xfeature_enabled_mask, xfeatures_mask);
}

void __init fpu__init_system_xstate(void)
{
	static bool on_boot_cpu __initdata = true;
	struct xstate_cpuid_regs r;
	struct xstate_layout layout;
	u64 dropped;

	WARN_ON_ONCE(!on_boot_cpu);
	on_boot_cpu = false;

	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		pr_info("x86/fpu: Legacy x87 FPU detected.\n");
		return;
	}
	if (boot_cpu_data.cpuid_level < (int)XSTATE_CPUID) {
		WARN_ON_ONCE(1);
		return;
	}

	cpuid_0xd(0, &r);
	xfeatures_mask = r.eax + ((u64)r.edx << 32);
	// Both bits are required, since the legacy part of every image holds these two components. A
	// mask of 0x1 fails the test and turns XSAVE off.
	if ((xfeatures_mask & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n",
		       (unsigned long long)xfeatures_mask);
		fpu__disable_xsave();
		return;
	}

	xfeatures_mask = xstate_select_features(xfeatures_mask, !fpu__eagerfpu_disabled(), &dropped);
	if (dropped)
		pr_err("x86/fpu: eagerfpu switching disabled, disabling the following xstate features: 0x%llx.\n",
		       (unsigned long long)dropped);

	// Has to precede the size queries, because CPUID computes those sizes from the current XCR0.
	fpu__init_cpu_xstate();

	/* Sizes: EBX of sub-leaf 0 is the standard size for what XCR0 now enables. */
	cpuid_0xd(0, &r);
	const unsigned int user_size = r.ebx;
	unsigned int kernel_size = user_size;
	if (boot_cpu_has(X86_FEATURE_XSAVES)) {
		// EBX of sub-leaf 1 is the size of the compacted image, which is what XSAVES will write.
		cpuid_0xd(1, &r);
		kernel_size = r.ebx;
	}
	// The image is stored inside union fpregs_state, so a larger one would overrun it; the test
	// comes before either size is published.
	if (kernel_size > sizeof(union fpregs_state)) {
		pr_info("x86/fpu: xstate buffer too small (%zu < %d), disabling xsave\n",
			sizeof(union fpregs_state), (int)kernel_size);
		fpu__disable_xsave();
		return;
	}
	fpu_kernel_xstate_size = kernel_size;
	do_extra_xstate_size_checks();

	fpu_user_xstate_size = user_size;
	update_regset_xstate_info(fpu_user_xstate_size, xfeatures_mask & ~XFEATURE_MASK_SUPERVISOR);
	fpu__init_prepare_fx_sw_frame();

	// With x87, SSE, AVX and PKRU enabled and compaction on, AVX lies at 512 + 64 = 576 and PKRU
	// at 576 + 256 = 832, as the disabled components between them take no room.
	xstate_compute_layout(cpuid_0xd, xfeatures_mask, boot_cpu_has(X86_FEATURE_XSAVES), &layout);
	WARN_ONCE(layout.misordered, "x86/fpu: misordered xstate at %d\n", layout.misordered_nr);
	for (int i = 0; i < XSTATE_NR_FEATURES; i++) {
		xstate_offsets[i] = layout.offsets[i];
		xstate_sizes[i] = layout.sizes[i];
		xstate_comp_offsets[i] = layout.comp_offsets[i];
	}
	print_xstate_features();
	setup_init_fpu_buf();
	print_xstate_offset_size();

	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
		(unsigned long long)xfeatures_mask, (int)fpu_kernel_xstate_size,
		boot_cpu_has(X86_FEATURE_XSAVES) ? "compacted" : "standard");
}

void *get_xsave_addr(struct xregs_state *xsave, u64 xstate_feature)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE) || !xstate_feature)
		return nullptr;
	// Pass a mask with one bit: the address is that of the highest bit, while the presence test
	// below accepts any bit of the mask.
	const int nr = highest_bit(xstate_feature);
	if (nr >= XSTATE_NR_FEATURES || !xfeature_enabled(nr)) {
		WARN_ONCE(1, "get of unsupported state");
		return nullptr;
	}
	/* A clear bit in xfeatures: the component is in its initial state, not in the image. */
	if (!(xsave->header.xfeatures & xstate_feature))
		return nullptr;
	return __raw_xsave_addr(xsave, nr);
}
EXPORT_SYMBOL_GPL(get_xsave_addr);

const void *get_xsave_field_ptr(u64 xsave_state)
{
	struct fpu *fpu = &current->thread.fpu;

	if (!fpu->fpstate_active)
		return nullptr;
	// The live registers may be newer than the memory image, so they are saved before the image is
	// read. The result points into the task's own image and is null for a component in its initial
	// state.
	fpu__save(fpu);
	return get_xsave_addr(&fpu->state.xsave, xsave_state);
}

/*
 * XSAVEOPT leaves components in their initial state out of the image: fill
 * them in so that the image can be read by itself.
 */
void fpstate_sanitize_xstate(struct fpu *fpu)
{
	struct fxregs_state *fx = &fpu->state.fxsave;
	u64 xfeatures;

	if (!use_xsaveopt())
		return;
	xfeatures = fpu->state.xsave.header.xfeatures;
	// Every enabled component was written, so there is nothing to fill in.
	if ((xfeatures & xfeatures_mask) == xfeatures_mask)
		return;

	// The x87 control word does not start as zero, hence the separate store. The header's
	// xfeatures is left alone here and below, so it still tells which components were really
	// saved.
	if (!(xfeatures & XFEATURE_MASK_FP)) {
		fx->cwd = FPU_INIT_CWD;
		fx->swd = 0;
		fx->twd = 0;
		fx->fop = 0;
		fx->rip = 0;
		fx->rdp = 0;
		memset(&fx->st_space[0], 0, 128);
	}
	if (!(xfeatures & XFEATURE_MASK_SSE))
		memset(&fx->xmm_space[0], 0, 256);

	for (int i = XFEATURE_YMM; i < XSTATE_NR_FEATURES; i++) {
		if (!xfeature_enabled(i) || (xfeatures & (1ULL << i)))
			continue;
		// Initial values come from the image setup_init_fpu_buf recorded. With mask 0x7 and
		// xfeatures 0x3, only the 256 AVX bytes at 576 are copied.
		memcpy((u8 *)&fpu->state + xstate_comp_offsets[i], (u8 *)&init_fpstate + xstate_comp_offsets[i],
		       (size_t)xstate_sizes[i]);
	}
}

int copyout_from_xsaves(unsigned int pos, unsigned int count, void *kbuf, void __user *ubuf,
			struct xregs_state *xsave)
{
	struct xstate_header header;
	void *kb = kbuf;
	void __user *ub = ubuf;
	int ret;

	/* Only whole images from the start are converted. */
	if (unlikely(pos != 0))
		return -EFAULT;

	memset(&header, 0, sizeof(header));
	// The rest of the header stays zero, including xcomp_bv, so the reader sees a standard-format
	// image with no supervisor components.
	header.xfeatures = xsave->header.xfeatures & ~XFEATURE_MASK_SUPERVISOR;
	ret = copy_part(XSAVE_HDR_OFFSET, XSAVE_HDR_SIZE, &header, &kb, &ub, count, pos);
	if (ret)
		return ret;

	for (int i = 0; i < XSTATE_NR_FEATURES; i++) {
		if (!(header.xfeatures & (1ULL << i)))
			continue;
		const void *src = __raw_xsave_addr(xsave, i);
		if (!src)
			continue;
		const unsigned int offset = (unsigned int)xstate_offsets[i];
		const unsigned int size = (unsigned int)xstate_sizes[i];

		ret = copy_part(offset, size, src, &kb, &ub, count, pos);
		if (ret)
			return ret;
		// Stopping here relies on standard offsets rising with the component number, the order
		// whose violation start-up warns about.
		if (offset + size >= count)
			break;
	}

	// These bytes lie in the legacy area but belong to no component; they come from the kernel's
	// prepared description and are written even when the loop stopped early.
	ret = copy_part(offsetof(struct fxregs_state, sw_reserved), sizeof(xstate_fx_sw_bytes), xstate_fx_sw_bytes,
			&kb, &ub, count, pos);
	return ret;
}

int copyin_to_xsaves(const void *kbuf, const void __user *ubuf, struct xregs_state *xsave)
{
	u64 xfeatures;
	u64 allowed = xfeatures_mask & ~XFEATURE_MASK_SUPERVISOR;

	// The header is fetched and checked before any component is written, so an unknown or
	// supervisor bit is refused with the kernel's image untouched.
	if (kbuf) {
		memcpy(&xfeatures, (const u8 *)kbuf + XSAVE_HDR_OFFSET, sizeof(xfeatures));
	} else {
		if (copy_from_user(&xfeatures, (const u8 __user *)ubuf + XSAVE_HDR_OFFSET, sizeof(xfeatures)))
			return -EFAULT;
	}
	if (xfeatures & ~allowed)
		return -EINVAL;

	for (int i = 0; i < XSTATE_NR_FEATURES; i++) {
		if (!(xfeatures & (1ULL << i)))
			continue;
		void *dst = __raw_xsave_addr(xsave, i);
		if (!dst)
			continue;
		// Source positions follow the standard layout and dst the kernel's, so each component is
		// moved on its own.
		const unsigned int offset = (unsigned int)xstate_offsets[i];
		const unsigned int size = (unsigned int)xstate_sizes[i];

		if (kbuf) {
			memcpy(dst, (const u8 *)kbuf + offset, size);
		} else {
			if (copy_from_user(dst, (const u8 __user *)ubuf + offset, size))
				return -EFAULT;
		}
	}

	/* Supervisor components are the kernel's: keep them whatever user space sent. */
	xsave->header.xfeatures = xfeatures | (xsave->header.xfeatures & XFEATURE_MASK_SUPERVISOR);
	xsave->header.xcomp_bv = xsave->header.xfeatures | XCOMP_BV_COMPACTED_FORMAT;
	return 0;
}

int arch_set_user_pkey_access(struct task_struct *tsk, int pkey, unsigned long init_val)
{
	u32 old_pkru, new_pkru_bits = 0;
	// Each key owns two adjacent PKRU bits, so pkey must be 0 to 15. For key 3 the shift is 6, and
	// an init_val of 0x2 becomes 0x80.
	const int shift = pkey * 2;

	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return -EINVAL;
	/* The register is changed directly: only right with eager switching. */
	WARN_ON_ONCE(!use_eager_fpu());

	if (init_val & 0x1)
		new_pkru_bits |= 0x1;
	if (init_val & 0x2)
		new_pkru_bits |= 0x2;
	new_pkru_bits <<= shift;

	asm volatile("rdpkru" : "=a"(old_pkru) : "c"(0) : "rdx");
	// Clears just this key's pair, 0xC0 for key 3, so that the rights of the other keys survive
	// the write.
	old_pkru &= ~(3U << shift);
	// The instruction faults unless ECX and EDX are both zero.
	asm volatile("wrpkru" : : "a"(old_pkru | new_pkru_bits), "c"(0), "d"(0));
	return 0;
}

} // extern "C"
