/* RDRAND sanity check, and the option that hides the hardware random number instructions. */
#include <varno/init.h>
#include <varno/printk.h>
#include "cpu.h"

#define SANITY_CHECK_LOOPS 8
#define RDRAND_RETRY_LOOPS 10

static int __init x86_rdrand_setup(char *s)
{
	setup_clear_cpu_cap(X86_FEATURE_RDRAND);
	setup_clear_cpu_cap(X86_FEATURE_RDSEED);
	return 1;
}
__setup("nordrand", x86_rdrand_setup);

static bool rdrand_long(unsigned long *v)
{
	for (int retry = RDRAND_RETRY_LOOPS; retry; retry--)
		if (cpu_rdrand_long(v))
			return true;
	return false;
}

/* Some processors advertise RDRAND but never deliver a number: believe only one that works. */
extern "C" void x86_init_rdrand(struct cpuinfo_x86 *c)
{
	static bool warned;
	unsigned long tmp;

	if (!cpu_has(c, X86_FEATURE_RDRAND))
		return;

	for (int i = 0; i < SANITY_CHECK_LOOPS; i++) {
		if (!rdrand_long(&tmp)) {
			clear_cpu_cap(c, X86_FEATURE_RDRAND);
			if (!warned) {
				warned = true;
				pr_warn("rdrand: disabled\n");
			}
			return;
		}
	}
}
