/*
 * A random value for layout randomisation, early in boot before the
 * random pool exists: the image's own relocation offset mixed with RDRAND,
 * the time-stamp counter, or as a last resort the legacy timer's count,
 * whichever the processor offers. Not cryptographic; it only has to differ
 * between boots.
 */
#include <varno/printk.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/kaslr.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/special_insns.h>

namespace {

constexpr u16 I8254_PORT_CONTROL = 0x43;
constexpr u16 I8254_PORT_COUNTER0 = 0x40;
constexpr u8 I8254_CMD_READBACK = 0xc0;
constexpr u8 I8254_SELECT_COUNTER0 = 0x02;
constexpr u8 I8254_STATUS_NOTREADY = 0x40;
constexpr int RDRAND_RETRY_LOOPS = 10;

bool rdrand_long(unsigned long *v)
{
	for (int i = 0; i < RDRAND_RETRY_LOOPS; i++) {
		bool ok;
		asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

u16 i8254(void)
{
	u16 status, timer;

	do {
		outb(I8254_CMD_READBACK | I8254_SELECT_COUNTER0, I8254_PORT_CONTROL);
		status = inb(I8254_PORT_COUNTER0);
		timer = inb(I8254_PORT_COUNTER0);
		timer |= (u16)(inb(I8254_PORT_COUNTER0) << 8);
	} while (status & I8254_STATUS_NOTREADY);

	return timer;
}

} // namespace

extern "C" unsigned long kaslr_get_random_long(const char *purpose)
{
	const unsigned long mix_const = 0x5d6008cbf3848dd3UL;
	unsigned long random = (unsigned long)_text - __START_KERNEL;
	bool use_i8254 = true;

	early_printk("%s KASLR using", purpose);

	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		unsigned long raw;
		early_printk(" RDRAND");
		if (rdrand_long(&raw)) {
			random ^= raw;
			use_i8254 = false;
		}
	}

	if (boot_cpu_has(X86_FEATURE_TSC)) {
		early_printk(" RDTSC");
		random ^= rdtsc();
		use_i8254 = false;
	}

	if (use_i8254) {
		early_printk(" i8254");
		random ^= i8254();
	}

	/* Spread the few varying bits over the whole word: low plus high half of the product. */
	unsigned __int128 product = (unsigned __int128)random * mix_const;
	random = (unsigned long)product + (unsigned long)(product >> 64);

	early_printk("...\n");
	return random;
}
