/*
 * Processor identification on the processor we booted on: the record agrees
 * with CPUID, the boot options that hide features took effect in the record
 * and in CR4, and the one-line description and information record print.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/printk.h>
#include <varno/seq_buf.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/cpufeature.h>
#include <asm/cpu_device_id.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include "../../arch/x86/kernel/cpu/cpu.h"

/* A whole word of the command line, as an option is written. */
static bool cmdline_has(const char *word)
{
	// Finds each occurrence with strstr and accepts it only when both neighbours are a space or an
	// end of the line. A rejected match is skipped whole: for "nosmep" in "nosmepx nosmep", the
	// match at 0 fails on the 'x', the search resumes at 6 and the match at 8 succeeds.
	size_t n = strlen(word);
	for (const char *p = boot_command_line; (p = strstr(p, word)) != nullptr; p += n) {
		// The start test comes first so that p[-1] is not read before the buffer.
		bool starts = p == boot_command_line || p[-1] == ' ';
		// Keeps "clearcpuid=0" from matching inside "clearcpuid=0x10", where p[12] is 'x'.
		bool ends = p[n] == '\0' || p[n] == ' ';
		if (starts && ends)
			return true;
	}
	return false;
}

static void record_matches_cpuid(struct ktest *t)
{
	u32 eax, ebx, ecx, edx;
	char vendor[13] = {};

	cpuid(0, &eax, &ebx, &ecx, &edx);
	// The vendor string comes in the order EBX, EDX, ECX. Its 12 bytes leave the zeroed thirteenth
	// as terminator.
	memcpy(vendor, &ebx, 4);
	memcpy(vendor + 4, &edx, 4);
	memcpy(vendor + 8, &ecx, 4);
	KTEST_EXPECT_STREQ(t, boot_cpu_data.x86_vendor_id, vendor);
	KTEST_EXPECT_EQ(t, boot_cpu_data.cpuid_level, (int)eax);
	if (!strcmp(vendor, "GenuineIntel"))
		KTEST_EXPECT_EQ(t, boot_cpu_data.x86_vendor, X86_VENDOR_INTEL);
	else if (!strcmp(vendor, "AuthenticAMD"))
		KTEST_EXPECT_EQ(t, boot_cpu_data.x86_vendor, X86_VENDOR_AMD);

	u32 sig = cpuid_eax(1);
	KTEST_EXPECT_EQ(t, boot_cpu_data.x86, x86_family(sig));
	KTEST_EXPECT_EQ(t, boot_cpu_data.x86_model, x86_model(sig));
	KTEST_EXPECT_EQ(t, boot_cpu_data.x86_mask, x86_stepping(sig));
	KTEST_EXPECT_EQ(t, boot_cpu_data.initial_apicid, cpuid_ebx(1) >> 24);

	/* Kernel-defined bits every processor has. */
	KTEST_EXPECT(t, boot_cpu_has(X86_FEATURE_ALWAYS));
	KTEST_EXPECT(t, boot_cpu_has(X86_FEATURE_NOPL));
	// FPU is feature number 0, so that option value is the one that hides it.
	KTEST_EXPECT(t, boot_cpu_has(X86_FEATURE_FPU) == !cmdline_has("clearcpuid=0"));
	KTEST_EXPECT(t, boot_cpu_has(X86_FEATURE_LM));
	KTEST_EXPECT(t, boot_cpu_data.x86_model_id[0] != '\0');

	// The empty entry ends the table. 42 is an arbitrary marker showing that the match handed back
	// is this entry.
	const struct x86_cpu_id mine[] = {
		{ boot_cpu_data.x86_vendor, boot_cpu_data.x86, boot_cpu_data.x86_model, 0, 42 }, {}
	};
	const struct x86_cpu_id *m = x86_match_cpu(mine);
	KTEST_ASSERT(t, m != nullptr);
	KTEST_EXPECT_EQ(t, m->driver_data, 42UL);
}

/* A feature the processor reports (CPUID 7 EBX bit) is on unless an option hid it. */
static void check_protection(struct ktest *t, unsigned int feature, const char *option,
			     unsigned long cr4_bit)
{
	u32 a, b, c, d;
	cpuid_count(7, 0, &a, &b, &c, &d);
	// The remainder is the bit's place in EBX: SMEP is bit 7 there. The level is tested because a
	// processor asked for a leaf beyond its highest may answer with another leaf's data.
	bool reported = boot_cpu_data.cpuid_level >= 7 && (b & (1U << (feature % 32)));
	bool hidden = cmdline_has(option);

	KTEST_EXPECT_EQ(t, boot_cpu_has(feature), reported && !hidden);
	// The software copy and the register itself are compared separately, so a change to just one
	// of them shows.
	KTEST_EXPECT_EQ(t, !!(cr4_read_shadow() & cr4_bit), reported && !hidden);
	KTEST_EXPECT_EQ(t, !!(__read_cr4() & cr4_bit), reported && !hidden);
	/* Hidden on every processor identified later, too. */
	KTEST_EXPECT_EQ(t, !!(cpu_caps_cleared[feature / 32] & (1U << (feature % 32))), hidden);
}

static void smep_follows_cpuid_and_options(struct ktest *t)
{
	check_protection(t, X86_FEATURE_SMEP, "nosmep", X86_CR4_SMEP);
}

static void smap_follows_cpuid_and_options(struct ktest *t)
{
	check_protection(t, X86_FEATURE_SMAP, "nosmap", X86_CR4_SMAP);
}

static void clearcpuid_clears_the_bit(struct ktest *t)
{
	// Without the option there is nothing to compare, and the case ends with no expectation made.
	const char *p = strstr(boot_command_line, "clearcpuid=");
	if (!p)
		return;
	int bit = (int)simple_strtol(p + strlen("clearcpuid="), nullptr, 0);
	// Must precede the array access: it bounds the word index below NCAPINTS. Bit 295, for
	// example, is word 9, bit 7.
	KTEST_ASSERT(t, bit >= 0 && bit < NCAPINTS * 32);
	KTEST_EXPECT(t, !boot_cpu_has((unsigned int)bit));
	KTEST_EXPECT(t, cpu_caps_cleared[bit / 32] & (1U << (bit % 32)));
}

static void description_and_record(struct ktest *t)
{
	/* The line the boot tests look for. */
	pr_info("CPU0: ");
	print_cpu_info(&boot_cpu_data);

	const size_t size = 8192;
	char *buf = (char *)kmalloc(size, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);
	struct seq_buf s = { buf, size, 0, 0 };
	cpuinfo_print(&s, &boot_cpu_data);
	// Strictly less, because the terminator needs a byte too: a length of 8191 puts it in the last
	// one.
	KTEST_ASSERT(t, s.len < size);
	buf[s.len] = '\0';

	char want[64];
	snprintf(want, sizeof(want), "vendor_id\t: %s\n", boot_cpu_data.x86_vendor_id);
	KTEST_EXPECT(t, strstr(buf, want) != nullptr);
	snprintf(want, sizeof(want), "cpu family\t: %d\n", boot_cpu_data.x86);
	KTEST_EXPECT(t, strstr(buf, want) != nullptr);
	KTEST_EXPECT(t, strstr(buf, " nopl") != nullptr);
	KTEST_EXPECT(t, (strstr(buf, "flags\t\t: fpu ") != nullptr) == boot_cpu_has(X86_FEATURE_FPU));
	KTEST_EXPECT(t, (strstr(buf, " smap") != nullptr) == boot_cpu_has(X86_FEATURE_SMAP));
	// strstr gives the first blank line, so this holds only if the record ends with one and has
	// none earlier.
	KTEST_EXPECT(t, strstr(buf, "\n\n") == buf + s.len - 2);
	kfree(buf);
}

static unsigned long read_dr7(void)
{
	unsigned long v;
	asm volatile("mov %%db7, %0" : "=r"(v));
	return v;
}

static u16 read_tr(void)
{
	u16 sel;
	asm volatile("str %0" : "=r"(sel));
	return sel;
}

/* The boot processor's own state: TSS with exception stacks, system-call registers. */
static void cpu_init_state(struct ktest *t)
{
	/* Trap set-up runs it at start-up; without that, run it here once. */
	if (!this_cpu_read(orig_ist[0]))
		cpu_init();

	struct tss_struct *tss = &per_cpu(cpu_tss, 0);
	// A selector is the descriptor's index times its 8 bytes, with table and privilege bits zero.
	KTEST_EXPECT_EQ(t, read_tr(), GDT_ENTRY_TSS * 8);
	KTEST_EXPECT_EQ(t, tss->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET);
	KTEST_EXPECT_EQ(t, (unsigned long)((char *)tss->io_bitmap - (char *)tss), (unsigned long)IO_BITMAP_OFFSET);
	KTEST_EXPECT_EQ(t, tss->io_bitmap[0], ~0UL);
	// The extra word after the bitmap must be all ones, since the processor may read one byte past
	// the one holding the port's bit.
	KTEST_EXPECT_EQ(t, tss->io_bitmap[IO_BITMAP_LONGS], ~0UL);

	unsigned long base = (unsigned long)&per_cpu(exception_stacks, 0);
	// Stacks grow down, so each entry is a stack's end. The differences give sizes of 4096, 4096,
	// 8192 and 4096 bytes, the third being the debug stack.
	const unsigned long tops[] = { 4096, 8192, 16384, 20480 };
	for (int v = 0; v < N_EXCEPTION_STACKS; v++) {
		KTEST_EXPECT_EQ(t, per_cpu(orig_ist, 0)[v], base + tops[v]);
		KTEST_EXPECT_EQ(t, tss->x86_tss.ist[v], base + tops[v]);
	}
	KTEST_EXPECT_EQ(t, per_cpu(debug_stack_addr, 0), base + 16384);
	KTEST_EXPECT(t, is_debug_stack(base + 16384 - 8));
	// The boundary address is the top of the second stack, so it must not count as the debug
	// stack's.
	KTEST_EXPECT(t, !is_debug_stack(base + 8192));

	KTEST_EXPECT_EQ(t, __read_cr4() & (X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE), 0UL);
	// The low eight bits of DR7 enable the four hardware breakpoints, two bits each.
	KTEST_EXPECT_EQ(t, read_dr7() & 0xff, 0UL);
	KTEST_EXPECT_EQ(t, native_read_msr(0xc0000081), 0x0023001000000000ULL);
	KTEST_EXPECT_EQ(t, native_read_msr(0xc0000084), 0x47700ULL);
}

KTEST_SUITE(cpu_ident, KTEST_CASE(cpu_init_state), KTEST_CASE(record_matches_cpuid), KTEST_CASE(smep_follows_cpuid_and_options),
	    KTEST_CASE(smap_follows_cpuid_and_options), KTEST_CASE(clearcpuid_clears_the_bit),
	    KTEST_CASE(description_and_record));
