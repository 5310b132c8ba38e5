/* Centaur (VIA) processors: the PadLock crypto and random-number units. */
#include <varno/printk.h>
#include "cpu.h"
#include <asm/msr-index.h>


// Sets the capability bits and cache sizes of these processors and registers their driver, with
// most of the work reserved for family 6.
#define ACE_PRESENT (1U << 6)
#define ACE_ENABLED (1U << 7)
#define RNG_PRESENT (1U << 2)
#define RNG_ENABLED (1U << 3)

extern "C" void early_init_centaur(struct cpuinfo_x86 *c)
{
	if (c->x86 == 6 && c->x86_model > 14)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
}

/* Switch on the units the firmware left present but off, then read the flags again. */
static void init_c3(struct cpuinfo_x86 *c)
{
	if (cpu_cpuid(0xc0000000).eax >= 0xc0000001) {
		u32 edx = cpu_cpuid(0xc0000001).edx;

		// Matches only a unit that is present and still off: 0x40 in these two bits passes, 0xc0
		// does not.
		if ((edx & (ACE_PRESENT | ACE_ENABLED)) == ACE_PRESENT) {
			cpu_wrmsr(MSR_VIA_FCR, cpu_rdmsr(MSR_VIA_FCR) | (1ULL << 28));
			pr_info("CPU: Enabled ACE h/w crypto\n");
		}
		if ((edx & (RNG_PRESENT | RNG_ENABLED)) == RNG_PRESENT) {
			cpu_wrmsr(MSR_VIA_RNG, cpu_rdmsr(MSR_VIA_RNG) | (1ULL << 6));
			pr_info("CPU: Enabled h/w RNG\n");
		}
		c->x86_capability[5] = cpu_cpuid(0xc0000001).edx;
	}

	if (c->x86_model >= 0xf) {
		// Data is aligned to two flush lines on these models, so a 64-byte line gives 128.
		c->x86_cache_alignment = c->x86_clflush_size * 2;
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	cpu_detect_cache_sizes(c);
}

extern "C" void init_centaur(struct cpuinfo_x86 *c)
{
	// Needed again because identify_cpu zeroes the capability words that the early pass filled.
	early_init_centaur(c);
	if (c->x86 == 6)
		init_c3(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
}

constinit const struct cpu_dev centaur_cpu_dev = {
	.c_vendor = "Centaur",
	.c_ident = { "CentaurHauls", nullptr },
	.c_early_init = early_init_centaur,
	.c_bsp_init = nullptr,
	.c_init = init_centaur,
	.c_identify = nullptr,
	.c_detect_tlb = nullptr,
	.c_bsp_resume = nullptr,
	.c_x86_vendor = X86_VENDOR_CENTAUR,
};
cpu_dev_register(centaur_cpu_dev, 3);
