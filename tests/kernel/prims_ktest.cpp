/*
 * The x86 memory, checksum, MSR and delay primitives as the kernel runs
 * them: real string instructions, exception-table fix-ups, the
 * time-stamp counter.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kallsyms.h>
#include <varno/printk.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/alternative.h>
#include <asm/checksum_64.h>
#include <asm/cpufeature.h>
#include <asm/delay.h>
#include <asm/insn.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/string_64.h>

namespace {

constexpr size_t BUF = 1200;
constexpr u8 GUARD = 0xa5;

/* The reference never becomes a call of the routine under test. */
void ref_move(u8 *dst, const u8 *src, size_t n)
{
	volatile u8 tmp[BUF];

	for (size_t i = 0; i < n; i++)
		tmp[i] = src[i];
	for (size_t i = 0; i < n; i++)
		dst[i] = tmp[i];
}

void fill_pattern(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		((volatile u8 *)p)[i] = (u8)(seed + i * 7 + (i >> 8));
}

bool same(const u8 *a, const u8 *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (((const volatile u8 *)a)[i] != ((const volatile u8 *)b)[i])
			return false;
	return true;
}

u8 g_src[BUF] __aligned(64);
/* Room for a 1000-byte move shifted by up to 256 bytes either way. */
u8 g_dst[BUF + 400] __aligned(64);
u8 g_ref[BUF + 400] __aligned(64);

using copy_fn = void *(*)(void *, const void *, size_t);

/* Exactly len bytes land at the destination and nothing around them changes. */
void copies_exact_lengths(struct ktest *t)
{
	static const size_t lens[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 33, 63, 64, 100, 255, 1000};
	static const struct {
		const char *name;
		copy_fn fn;
	} fns[] = {{"memcpy_orig", memcpy_orig}, {"memcpy_rep", memcpy_rep}, {"memcpy_erms", memcpy_erms},
		   {"__memcpy", __memcpy},       {"__memmove", __memmove}};

	fill_pattern(g_src, BUF, 3);
	for (auto &f : fns)
		for (size_t soff = 0; soff < 9; soff += 3)
			for (size_t doff = 0; doff < 9; doff += 4)
				for (size_t len : lens) {
					for (size_t i = 0; i < sizeof(g_dst); i++)
						((volatile u8 *)g_dst)[i] = GUARD;
					for (size_t i = 0; i < sizeof(g_ref); i++)
						((volatile u8 *)g_ref)[i] = GUARD;
					ref_move(g_ref + 8 + doff, g_src + soff, len);
					void *r = f.fn(g_dst + 8 + doff, g_src + soff, len);
					if (r != g_dst + 8 + doff || !same(g_dst, g_ref, sizeof(g_dst)))
						ktest_fail(t, __FILE__, __LINE__, "%s soff %zu doff %zu len %zu",
							   f.name, soff, doff, len);
				}
}

/* Overlapping moves both ways, including the string-move paths from 680 bytes. */
void memmove_overlaps(struct ktest *t)
{
	static const struct {
		long shift; /* dst - src */
		size_t len;
	} cases[] = {
		{1, 1000},  {-8, 1000}, {8, 1000},  {-1, 1000}, {64, 700}, {-64, 700},
		{3, 31},    {-3, 31},   {1, 2},     {-1, 3},    {5, 17},   {-13, 100},
		{256, 900}, {-256, 900}, {0, 500},
	};
	for (auto &c : cases) {
		u8 *base = g_dst + 32;
		u8 *src = base + 300;
		KTEST_ASSERT(t, src + c.shift + c.len <= g_dst + sizeof(g_dst) && src + c.len <= g_dst + sizeof(g_dst));
		u8 *dst = src + c.shift;

		fill_pattern(g_dst, sizeof(g_dst), 11);
		fill_pattern(g_ref, sizeof(g_ref), 11);
		ref_move(g_ref + (dst - g_dst), g_ref + (src - g_dst), c.len);
		void *r = __memmove(dst, src, c.len);
		if (r != dst || !same(g_dst, g_ref, sizeof(g_dst)))
			ktest_fail(t, __FILE__, __LINE__, "shift %ld len %zu", c.shift, c.len);
	}
}

void memset_exact(struct ktest *t)
{
	static const size_t lens[] = {0, 1, 7, 8, 9, 63, 64, 65, 130, 1000};
	using set_fn = void *(*)(void *, int, size_t);
	static const set_fn fns[] = {memset_orig, memset_rep, memset_erms, __memset};

	for (set_fn fn : fns)
		for (size_t off = 0; off < 8; off++)
			for (size_t len : lens) {
				for (size_t i = 0; i < sizeof(g_dst); i++)
					((volatile u8 *)g_dst)[i] = GUARD;
				void *r = fn(g_dst + 8 + off, 0x1c3, len);
				bool ok = r == g_dst + 8 + off;
				for (size_t i = 0; i < sizeof(g_dst); i++) {
					bool inside = i >= 8 + off && i < 8 + off + len;
					ok &= ((volatile u8 *)g_dst)[i] == (inside ? 0xc3 : GUARD);
				}
				if (!ok)
					ktest_fail(t, __FILE__, __LINE__, "%ps off %zu len %zu", (void *)fn, off, len);
			}
}

/*
 * Where execution from p lands: patched-in jumps followed, NOP padding
 * stepped over.
 */
const u8 *landing(const u8 *p)
{
	for (int steps = 0; steps < 16; steps++) {
		struct insn insn;

		insn_init(&insn, p, MAX_INSN_SIZE, 1);
		insn_get_length(&insn);
		const u8 op = insn.opcode.bytes[0];
		if (op == 0xe9)
			p += insn.length + (s32)insn.immediate.value;
		else if (op == 0xeb)
			p += insn.length + (s8)insn.immediate.value;
		else if (op == 0x90 || (op == 0x0f && insn.opcode.bytes[1] == 0x1f))
			p += insn.length;
		else
			return p;
	}
	return nullptr;
}

/* Each patched entry reaches the variant this processor's features pick. */
void variants_selected(struct ktest *t)
{
	const bool erms = boot_cpu_has(X86_FEATURE_ERMS), rep_good = boot_cpu_has(X86_FEATURE_REP_GOOD);
	static const struct {
		const char *entry;
		const void *fn, *orig, *rep, *erms;
	} sites[] = {
		{"memcpy", (void *)__memcpy, (void *)memcpy_orig, (void *)memcpy_rep, (void *)memcpy_erms},
		{"memset", (void *)__memset, (void *)memset_orig, (void *)memset_rep, (void *)memset_erms},
		{"copy_page", (void *)copy_page, (void *)copy_page_regs, (void *)copy_page_rep, nullptr},
		{"clear_page", (void *)clear_page, (void *)clear_page_orig, (void *)clear_page_rep,
		 (void *)clear_page_c_e},
	};

	pr_info("prims: rep_good %d erms %d\n", rep_good, erms);
	for (auto &s : sites) {
		const void *want = erms && s.erms ? s.erms : rep_good ? s.rep : s.orig;
		const u8 *got = landing((const u8 *)s.fn);
		pr_info("prims: %s runs %ps\n", s.entry, got);
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s reaches %ps, want %ps", s.entry, got, want);
	}

	/* memmove's one site: the byte string move on the forward path, or nothing. */
	unsigned long size = 0, off = 0;
	KTEST_ASSERT(t, kallsyms_lookup_size_offset((unsigned long)__memmove, &size, &off));
	const u8 *lo = (const u8 *)__memmove, *hi = lo + size;
	int found = 0;
	for (struct alt_instr *a = __alt_instructions; a < __alt_instructions_end; a++) {
		const u8 *site = (const u8 *)&a->instr_offset + a->instr_offset;
		const u8 *repl = (const u8 *)&a->repl_offset + a->repl_offset;
		if (site < lo || site >= hi)
			continue;
		found++;
		KTEST_EXPECT_EQ(t, a->cpuid, X86_FEATURE_ERMS);
		if (erms)
			KTEST_EXPECT(t, a->replacementlen > 0 && same(site, repl, a->replacementlen));
		else
			KTEST_EXPECT(t, landing(site) == site + a->instrlen);
	}
	KTEST_EXPECT_EQ(t, found, 1);
}

void pages_copy_and_clear(struct ktest *t)
{
	u8 *a = (u8 *)__get_free_pages(GFP_KERNEL, 1);
	KTEST_ASSERT(t, a);
	u8 *b = a + 4096;
	using copy_page_fn = void (*)(void *, void *);
	using clear_page_fn = void (*)(void *);
	static const copy_page_fn copies[] = {copy_page_regs, copy_page_rep, copy_page};
	static const clear_page_fn clears[] = {clear_page_orig, clear_page_rep, clear_page_c_e, clear_page};

	for (copy_page_fn cp : copies) {
		fill_pattern(a, 4096, 5);
		fill_pattern(b, 4096, 99);
		cp(b, a);
		KTEST_EXPECT(t, same(a, b, 4096));
	}
	for (clear_page_fn cl : clears) {
		fill_pattern(b, 4096, 42);
		cl(b);
		bool zero = true;
		for (size_t i = 0; i < 4096; i++)
			zero &= ((volatile u8 *)b)[i] == 0;
		KTEST_EXPECT(t, zero);
	}
	free_pages((unsigned long)a, 1);
}

/* An address that faults on any access (non-canonical). */
const void *bad_address() { return (const void *)0x8000000000001000UL; }

void mcsafe_copy(struct ktest *t)
{
	fill_pattern(g_src, BUF, 77);
	static const size_t lens[] = {0, 5, 8, 100, 1000};
	for (size_t len : lens) {
		memset(g_dst, 0, sizeof(g_dst));
		KTEST_EXPECT_EQ(t, memcpy_mcsafe_unrolled(g_dst + 1, g_src + 3, (unsigned int)len), 0);
		KTEST_EXPECT(t, same(g_dst + 1, g_src + 3, len));
	}
	KTEST_EXPECT_EQ(t, memcpy_mcsafe_unrolled(g_dst, bad_address(), 64), -EFAULT);
}

void checksum_copy(struct ktest *t)
{
	fill_pattern(g_src, BUF, 21);
	static const size_t lens[] = {0, 1, 2, 7, 63, 64, 65, 200, 1100};
	for (size_t len : lens) {
		int serr = 0, derr = 0;

		memset(g_dst, 0, sizeof(g_dst));
		__wsum s = csum_partial_copy_generic(g_src + 1, g_dst, (int)len, 0x1234, &serr, &derr);
		KTEST_EXPECT_EQ(t, serr, 0);
		KTEST_EXPECT_EQ(t, derr, 0);
		KTEST_EXPECT(t, same(g_dst, g_src + 1, len));
		KTEST_EXPECT_EQ(t, csum_fold(s), csum_fold(csum_partial(g_src + 1, (int)len, 0x1234)));
		KTEST_EXPECT_EQ(t, csum_fold(csum_partial_copy_nocheck(g_src, g_dst, (int)len, 0)),
				ip_compute_csum(g_src, (int)len));
	}
	int serr = 0, derr = 0;
	(void)csum_partial_copy_generic(bad_address(), g_dst, 128, 0, &serr, &derr);
	KTEST_EXPECT_EQ(t, serr, -EFAULT);
	KTEST_EXPECT_EQ(t, derr, 0);
	serr = derr = 0;
	(void)csum_partial_copy_generic(g_src, (void *)bad_address(), 128, 0, &serr, &derr);
	KTEST_EXPECT_EQ(t, serr, 0);
	KTEST_EXPECT_EQ(t, derr, -EFAULT);
}

/* Kernel memory stands for user memory: the address limit is lifted meanwhile. */
void checksum_user_copies(struct ktest *t)
{
	mm_segment_t old = get_fs();
	u8 *area = (u8 *)vmalloc(4096); /* the page after it is an unmapped guard */
	KTEST_ASSERT(t, area);
	set_fs(KERNEL_DS);

	fill_pattern(area, 4096, 9);
	static const size_t offs[] = {0, 1, 2, 6};
	for (size_t off : offs) {
		int err = 1;
		memset(g_dst, 0xee, sizeof(g_dst));
		__wsum s = csum_partial_copy_from_user(area + off, g_dst, 300, 0, &err);
		KTEST_EXPECT_EQ(t, err, 0);
		KTEST_EXPECT(t, same(g_dst, area + off, 300));
		KTEST_EXPECT_EQ(t, csum_fold(s), ip_compute_csum(area + off, 300));

		err = 1;
		s = csum_partial_copy_to_user(g_src, area + off, 300, 0, &err);
		KTEST_EXPECT_EQ(t, err, 0);
		KTEST_EXPECT(t, same(area + off, g_src, 300));
		KTEST_EXPECT_EQ(t, csum_fold(s), ip_compute_csum(g_src, 300));
	}

	/* Aligned source whose second half is past the mapping: all of dst zeroed. */
	int err = 0;
	memset(g_dst, 0xee, sizeof(g_dst));
	fill_pattern(area, 4096, 9);
	(void)csum_partial_copy_from_user(area + 4096 - 64, g_dst, 128, 0, &err);
	KTEST_EXPECT_EQ(t, err, -EFAULT);
	bool zero = true;
	for (size_t i = 0; i < 128; i++)
		zero &= ((volatile u8 *)g_dst)[i] == 0;
	KTEST_EXPECT(t, zero);
	KTEST_EXPECT_EQ(t, g_dst[128], 0xee);

	/* Fault in the 16-bit alignment steps: zeroed from the faulting word on. */
	err = 0;
	memset(g_dst, 0xee, sizeof(g_dst));
	(void)csum_partial_copy_from_user(area + 4096 - 2, g_dst, 8, 0, &err);
	KTEST_EXPECT_EQ(t, err, -EFAULT);
	KTEST_EXPECT_EQ(t, g_dst[0], area[4094]);
	KTEST_EXPECT_EQ(t, g_dst[1], area[4095]);
	for (size_t i = 2; i < 8; i++)
		KTEST_EXPECT_EQ(t, g_dst[i], 0);

	/* Outside the address limit nothing is read and dst is cleared. */
	set_fs(USER_DS);
	err = 0;
	memset(g_dst, 0xee, 16);
	(void)csum_partial_copy_from_user(area, g_dst, 16, 0, &err);
	KTEST_EXPECT_EQ(t, err, -EFAULT);
	KTEST_EXPECT_EQ(t, g_dst[0], 0);
	KTEST_EXPECT_EQ(t, g_dst[15], 0);
	err = 0;
	KTEST_EXPECT_EQ(t, csum_partial_copy_to_user(g_src, area, 16, 5, &err), 0);
	KTEST_EXPECT_EQ(t, err, -EFAULT);

	set_fs(old);
	vfree(area);
}

void small_routines(struct ktest *t)
{
	static const struct {
		int val;
		int digits;
	} digits[] = {{0, 1}, {9, 1}, {10, 2}, {-5, 2}, {99, 2}, {1000000, 7}, {-1000000, 8},
		      {2147483647, 10}, {-2147483647 - 1, 11}};
	for (auto &d : digits)
		KTEST_EXPECT_EQ(t, num_digits(d.val), d.digits);

	u32 from[5] = {1, 2, 3, 0xdeadbeef, 5}, to[6] = {};
	__iowrite32_copy(to, from, 5);
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, to[i], from[i]);
	KTEST_EXPECT_EQ(t, to[5], 0);

	/* The return predictor fill must come back with the stack intact. */
	volatile unsigned long marker = 0x5a5a;
	__fill_rsb();
	KTEST_EXPECT_EQ(t, marker, 0x5a5a);
}

struct pair {
	u64 lo, hi;
} __aligned(16);
DEFINE_PER_CPU(struct pair, cmpxchg_pair);

bool cmpxchg16_emu(struct pair *pcp, u64 old_lo, u64 old_hi, u64 new_lo, u64 new_hi)
{
	bool ok;
	register struct pair *addr asm("r11") = pcp;

	/* The emulation answers in ZF, as the instruction does. */
	asm volatile("call this_cpu_cmpxchg16b_emu"
		     : "=@ccz"(ok), "+a"(old_lo), "+d"(old_hi)
		     : "r"(addr), "b"(new_lo), "c"(new_hi)
		     : "memory");
	return ok;
}

void cmpxchg16b_emulation(struct ktest *t)
{
	struct pair *mine = this_cpu_ptr(&cmpxchg_pair);
	mine->lo = 1;
	mine->hi = 2;
	KTEST_EXPECT(t, !cmpxchg16_emu(&cmpxchg_pair, 1, 3, 7, 8));
	KTEST_EXPECT(t, !cmpxchg16_emu(&cmpxchg_pair, 0, 2, 7, 8));
	KTEST_EXPECT(t, mine->lo == 1 && mine->hi == 2);
	KTEST_EXPECT(t, cmpxchg16_emu(&cmpxchg_pair, 1, 2, 7, 8));
	KTEST_EXPECT(t, mine->lo == 7 && mine->hi == 8);
}

/*
 * A register that faults here: an unimplemented one, or (for emulators that
 * read unknown registers as 0) the x2APIC ID while the APIC is in xAPIC mode.
 */
u32 faulting_msr()
{
	static const u32 candidates[] = {0x4b564d99, 0x802};

	for (u32 msr : candidates) {
		int err;

		(void)native_read_msr_safe(msr, &err);
		if (err)
			return msr;
	}
	return 0;
}

void msr_faults(struct ktest *t)
{
	const unsigned int cpu = (unsigned int)raw_smp_processor_id();
	u32 l = 1, h = 1;
	u64 q = 0;

	/* A register that exists: the per-CPU base. */
	KTEST_EXPECT_EQ(t, rdmsrl_on_cpu(cpu, MSR_GS_BASE, &q), 0);
	KTEST_EXPECT_EQ(t, q, per_cpu_offset(cpu));
	KTEST_EXPECT_EQ(t, rdmsrl_safe_on_cpu(cpu, MSR_GS_BASE, &q), 0);
	KTEST_EXPECT_EQ(t, q, per_cpu_offset(cpu));

	u32 regs[8] = {0, MSR_GS_BASE, 0, 0, 0, 0, 0, 0};
	KTEST_EXPECT_EQ(t, rdmsr_safe_regs(regs), 0);
	KTEST_EXPECT_EQ(t, ((u64)regs[2] << 32 | regs[0]), per_cpu_offset(cpu));

	/* No other processor runs: the call itself fails. */
	KTEST_EXPECT_EQ(t, rdmsr_safe_on_cpu(nr_cpu_ids, MSR_GS_BASE, &l, &h), -ENXIO);

	const u32 NO_SUCH_MSR = faulting_msr();
	if (!NO_SUCH_MSR)
		KTEST_SKIP(t, "no register faults on reading here");
	KTEST_EXPECT_EQ(t, rdmsr_safe_on_cpu(cpu, NO_SUCH_MSR, &l, &h), -EIO);
	KTEST_EXPECT_EQ(t, msr_set_bit(NO_SUCH_MSR, 3), -EIO);
	u32 bad[8] = {0, NO_SUCH_MSR, 0, 0, 0, 0, 0, 0};
	KTEST_EXPECT_EQ(t, rdmsr_safe_regs(bad), -EIO);
	KTEST_EXPECT_EQ(t, rdmsr_safe_regs_on_cpu(cpu, bad), -EIO);
}

void msr_on_cpus_self(struct ktest *t)
{
	struct msr *msrs = msrs_alloc();
	KTEST_ASSERT(t, msrs);
	struct cpumask mask = {};
	preempt_disable();
	const int cpu = raw_smp_processor_id();
	cpumask_set_cpu(cpu, &mask);
	rdmsr_on_cpus(&mask, MSR_GS_BASE, msrs);
	KTEST_EXPECT_EQ(t, per_cpu_ptr(msrs, cpu)->q, per_cpu_offset(cpu));
	preempt_enable();
	msrs_free(msrs);
}

/* Every online processor reads its own register: its GS base is its per-CPU offset. */
void msr_on_every_online_cpu(struct ktest *t)
{
	struct msr *msrs = msrs_alloc();
	KTEST_ASSERT(t, msrs);
	int cpu;

	rdmsr_on_cpus(cpu_online_mask, MSR_GS_BASE, msrs);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, per_cpu_ptr(msrs, cpu)->q, per_cpu_offset(cpu));
	msrs_free(msrs);
}

void signature_decoding(struct ktest *t)
{
	static const struct {
		unsigned int sig, family, model, stepping;
	} sigs[] = {
		{0x00000f41, 15, 4, 1},   {0x00100f22, 16, 2, 2}, {0x000306c3, 6, 0x3c, 3},
		{0x000f0552, 5, 5, 2}, /* family 5: extended model bits ignored */
		{0x00800f82, 0x17, 8, 2},
	};
	for (auto &s : sigs) {
		KTEST_EXPECT_EQ(t, x86_family(s.sig), s.family);
		KTEST_EXPECT_EQ(t, x86_model(s.sig), s.model);
		KTEST_EXPECT_EQ(t, x86_stepping(s.sig), s.stepping);
	}
}

/* Busy-waits last at least what they promise, measured on the time-stamp counter. */
void delays_against_tsc(struct ktest *t)
{
	unsigned long now;

	if (read_current_timer(&now))
		KTEST_SKIP(t, "the time-stamp counter delay is not in use");
	/* The figure the delay uses: this processor's own, else the global one. */
	preempt_disable();
	const unsigned long lpj = this_cpu_read(cpu_info.loops_per_jiffy) ?: loops_per_jiffy;
	const u64 cycles_per_usec = (u64)lpj * 250 / 1000000;

	__delay(0);
	use_tsc_delay(); /* already chosen: no change */
	KTEST_EXPECT_EQ(t, read_current_timer(&now), 0);

	static const unsigned long usecs[] = {1, 10, 1000};
	for (unsigned long us : usecs) {
		/* The tick-based conversion: 62 = HZ / 4 rounds 62.5 down, so it waits 0.8% short. */
		const u64 want = (((u64)(u32)(us * 0x10c7 * 4) * (u32)(lpj * 62)) >> 32) + 1;
		/*
		 * Never short; and not grossly long either, judged on the
		 * quickest of a few runs: an emulator stalled by its host
		 * stretches one run, a wrong conversion stretches them all.
		 */
		u64 quickest = ~0ULL;
		for (int run = 0; run < 3; run++) {
			u64 start = rdtsc();
			__udelay(us);
			u64 spent = rdtsc() - start;
			if (spent < want)
				ktest_fail(t, __FILE__, __LINE__, "udelay(%lu) took %llu cycles, want %llu", us,
					   (unsigned long long)spent, (unsigned long long)want);
			quickest = min(quickest, spent);
		}
		KTEST_EXPECT(t, quickest < 100 * want + 100000);
	}
	u64 start = rdtsc();
	__ndelay(50000);
	KTEST_EXPECT(t, rdtsc() - start >= 50 * cycles_per_usec * 62 / 63);
	preempt_enable();

	/* The conversion: udelay(1) at 4,000,000 loops a tick is 992 + 1 cycles. */
	loops_per_jiffy = 4000000;
	start = rdtsc();
	__udelay(1);
	u64 spent = rdtsc() - start;
	loops_per_jiffy = lpj;
	KTEST_EXPECT(t, spent >= 993);
}

} // namespace

KTEST_SUITE(prims_mem, KTEST_CASE(copies_exact_lengths), KTEST_CASE(memmove_overlaps),
	    KTEST_CASE(memset_exact), KTEST_CASE(pages_copy_and_clear), KTEST_CASE(variants_selected), KTEST_CASE(mcsafe_copy),
	    KTEST_CASE(small_routines), KTEST_CASE(cmpxchg16b_emulation));
KTEST_SUITE(prims_csum, KTEST_CASE(checksum_copy), KTEST_CASE(checksum_user_copies));
KTEST_SUITE(prims_msr, KTEST_CASE(msr_faults), KTEST_CASE(msr_on_cpus_self),
	    KTEST_CASE(msr_on_every_online_cpu));
KTEST_SUITE(prims_delay, KTEST_CASE(signature_decoding), KTEST_CASE(delays_against_tsc));
