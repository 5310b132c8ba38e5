/*
 * Busy-wait delays, cache write-back on processors and decoding of a
 * processor signature.
 *
 * A delay is measured in loops of the current method: a count-down loop
 * until the time-stamp counter is known to be usable, then counter cycles
 * (or AMD's MWAITX timer, which lets the core idle while it waits).
 */
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/smp.h>


static void delay_loop(unsigned long loops);
static void delay_tsc(unsigned long cycles);
static void delay_mwaitx(unsigned long cycles);

using delay_method = void (*)(unsigned long);
static constinit delay_method delay_fn = delay_loop;

/* Entry and body on 16-byte boundaries so that every iteration costs the same. */
static void delay_loop(unsigned long loops)
{
	asm volatile("	test %0, %0\n"
		     "	jz 3f\n"
		     "	jmp 1f\n"
		     ".p2align 4\n"
		     "1:	jmp 2f\n"
		     ".p2align 4\n"
		     "2:	dec %0\n"
		     "	jnz 2b\n"
		     "3:	dec %0\n"
		     : "+a"(loops)
		     :);
}

/*
 * RDTSC ordered after earlier loads: the processor's own serialising fence
 * is patched in at boot (none where neither is known to order it).
 */
static __always_inline u64 rdtsc_ordered(void)
{
	alternative_2("", "mfence", X86_FEATURE_MFENCE_RDTSC, "lfence", X86_FEATURE_LFENCE_RDTSC);
	return rdtsc();
}

static void delay_tsc(unsigned long cycles)
{
	u64 bclock, now;
	int cpu;

	preempt_disable();
	cpu = smp_processor_id();
	bclock = rdtsc_ordered();
	for (;;) {
		now = rdtsc_ordered();
		if ((now - bclock) >= cycles)
			break;

		/* A real-time task may preempt the wait here. */
		preempt_enable();
		cpu_relax();
		preempt_disable();

		/*
		 * On another processor the counter may differ: keep what was
		 * already waited and measure the rest from there.
		 */
		if (unlikely(cpu != smp_processor_id())) {
			cycles -= (unsigned long)(now - bclock);
			cpu = smp_processor_id();
			bclock = rdtsc_ordered();
		}
	}
	preempt_enable();
}

static void delay_mwaitx(unsigned long cycles)
{
	u64 start, end, delay;

	if (!cycles)
		return;
	start = rdtsc_ordered();
	for (;;) {
		delay = cycles < 0xffffffffUL ? cycles : 0xffffffffUL;

		/* MONITORX on the line; then MWAITX, timer on (ECX=2), no deeper C-state (EAX=0xf). */
		asm volatile(".byte 0x0f, 0x01, 0xfa" : : "a"(this_cpu_ptr(&cpu_tss)), "c"(0), "d"(0));
		asm volatile(".byte 0x0f, 0x01, 0xfb" : : "a"(0xf), "b"((u32)delay), "c"(2));

		end = rdtsc_ordered();
		if (cycles <= end - start)
			break;
		cycles -= (unsigned long)(end - start);
		start = end;
	}
}

void use_tsc_delay(void)
{
	if (delay_fn == delay_loop)
		delay_fn = delay_tsc;
}

void use_mwaitx_delay(void)
{
	delay_fn = delay_mwaitx;
}

int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = rdtsc();
		return 0;
	}
	return -1;
}

void __delay(unsigned long loops)
{
	delay_fn(loops);
}
EXPORT_SYMBOL(__delay);

void __const_udelay(unsigned long xloops)
{
	/* Until this processor is identified its record holds no count: use the boot value. */
	unsigned long lpj = this_cpu_read(cpu_info.loops_per_jiffy) ?: loops_per_jiffy;
	u64 loops;

	/*
	 * 62 = HZ / 4: the count is the top half of xloops * 4 times lpj * 62
	 * (32 bits). xloops * 4 is kept whole: cut to 32 bits it would wrap
	 * from a quarter of a second on and turn a long delay into a short one.
	 */
	loops = (u64)(((unsigned __int128)((u64)xloops * 4) * (u32)(lpj * (HZ / 4))) >> 32);
	__delay((unsigned long)loops + 1);
}
EXPORT_SYMBOL(__const_udelay);

void __udelay(unsigned long usecs)
{
	__const_udelay(usecs * 0x10c7); /* 2^32 / 10^6, rounded up */
}
EXPORT_SYMBOL(__udelay);

void __ndelay(unsigned long nsecs)
{
	__const_udelay(nsecs * 5); /* 2^32 / 10^9, rounded up */
}
EXPORT_SYMBOL(__ndelay);

static void __wbinvd(void *dummy)
{
	asm volatile("wbinvd" ::: "memory");
}

void wbinvd_on_cpu(int cpu)
{
	(void)smp_call_function_single(cpu, __wbinvd, nullptr, 1);
}
EXPORT_SYMBOL(wbinvd_on_cpu);

int wbinvd_on_all_cpus(void)
{
	on_each_cpu(__wbinvd, nullptr, 1);
	return 0;
}
EXPORT_SYMBOL(wbinvd_on_all_cpus);

unsigned int x86_family(unsigned int sig)
{
	unsigned int x86 = (sig >> 8) & 0xf;

	if (x86 == 0xf)
		x86 += (sig >> 20) & 0xff;
	return x86;
}
EXPORT_SYMBOL(x86_family);

unsigned int x86_model(unsigned int sig)
{
	unsigned int fam = x86_family(sig);
	unsigned int model = (sig >> 4) & 0xf;

	if (fam >= 0x6)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}
EXPORT_SYMBOL(x86_model);

unsigned int x86_stepping(unsigned int sig)
{
	return sig & 0xf;
}
EXPORT_SYMBOL(x86_stepping);
