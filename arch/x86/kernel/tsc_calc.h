/*
 * The arithmetic of the TSC code: frequency measurements against the PIT
 * and a reference counter, the frequency tables and CPUID leaves, the
 * per-CPU scaling records. The measurements are templates over the
 * hardware they touch (port I/O, the TSC, the reference counters), so the
 * same code runs against real devices in the kernel and against modelled
 * ones in the host tests.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <asm/tsc.h>
#include <asm/msr-index.h>

namespace tsc_calc {

constexpr u32 PIT_TICK_RATE = 1193182;          /* PIT input clock, Hz */
constexpr u32 PM_TIMER_HZ = 3579545;            /* ACPI PM timer, Hz */
constexpr unsigned long FAILED = ~0UL;          /* a measurement that did not work */
constexpr u64 SMI_THRESHOLD = 50000;            /* TSC cycles a reference read may take */
constexpr int REF_READ_RETRIES = 5;
constexpr int QUICK_PIT_ITERATIONS = 233;       /* high-byte steps of the quick calibration */
constexpr int QUICK_PIT_READS = 50000;
constexpr u32 CAL_LATCH = PIT_TICK_RATE / (1000 / 10);  /* 10 ms */
constexpr u32 CAL2_LATCH = PIT_TICK_RATE / (1000 / 50); /* 50 ms */

/* Model-specific registers read here. */

/* Step 2 of the start-up: trust the TSC figure when the two disagree by more than 10 %. */
inline void reconcile_khz(unsigned int *cpu_khz, unsigned int *tsc_khz)
{
	if (!*tsc_khz) {
		*tsc_khz = *cpu_khz;
		return;
	}
	unsigned int diff = *cpu_khz > *tsc_khz ? *cpu_khz - *tsc_khz : *tsc_khz - *cpu_khz;
	if ((u64)diff * 10 > *tsc_khz)
		*cpu_khz = *tsc_khz;
}

/* Crystal frequency of models that report 0 in CPUID 0x15 ECX, kHz. */
inline unsigned long crystal_khz_by_model(u8 model)
{
	switch (model) {
	case 0x4e: case 0x5e: case 0x8e: case 0x9e:
		return 24000;
	case 0x5f:
		return 25000;
	case 0x5c:
		return 19200;
	default:
		return 0;
	}
}

/* TSC kHz from CPUID 0x15 (eax denominator, ebx numerator, ecx crystal Hz); 0 unknown. */
inline unsigned long khz_from_cpuid15(u32 eax_den, u32 ebx_num, u32 ecx_hz, u8 model)
{
	if (!eax_den || !ebx_num)
		return 0;
	u32 crystal_khz = ecx_hz / 1000;
	if (!crystal_khz)
		crystal_khz = (u32)crystal_khz_by_model(model);
	/* 32-bit arithmetic, as the processor's own figures are meant. */
	return (u32)(crystal_khz * ebx_num / eax_den);
}

/* Bus frequencies by model, for processors whose TSC runs at bus × ratio. */
struct freq_desc {
	u8 x86_family;
	u8 x86_model;
	u8 msr_plat; /* 1: ratio from the platform-info register, 0: from performance status */
	u32 freqs[9];
};

inline constexpr freq_desc freq_desc_tables[] = {
	{ 6, 0x27, 0, { 0, 0, 0, 0, 0, 99840, 0, 83200 } },
	{ 6, 0x35, 0, { 0, 133200, 0, 0, 0, 99840, 0, 83200 } },
	{ 6, 0x4a, 1, { 0, 100000, 133300, 0, 0, 0, 0, 0 } },
	{ 6, 0x37, 1, { 83300, 100000, 133300, 116700, 80000, 0, 0, 0 } },
	{ 6, 0x5a, 1, { 83300, 100000, 133300, 100000, 0, 0, 0, 0 } },
	{ 6, 0x4c, 1, { 83300, 100000, 133300, 116700, 80000, 93300, 90000, 88900 } },
};

inline const freq_desc *find_freq_desc(u8 family, u8 model)
{
	for (const freq_desc &d : freq_desc_tables)
		if (d.x86_family == family && d.x86_model == model)
			return &d;
	return nullptr;
}

/* Register values the MSR method reads. */
struct msr_freq_regs {
	u64 platform_info; /* MSR 0xce */
	u64 perf_status;   /* MSR 0x198 */
	u64 fsb_freq;      /* MSR 0xcd */
};

inline u32 ratio_from_msrs(const freq_desc &d, const msr_freq_regs &r)
{
	if (d.msr_plat)
		return (u32)((r.platform_info >> 8) & 0xff);
	return (u32)((r.perf_status >> 40) & 0x1f);
}

inline u32 bus_khz_from_msrs(const freq_desc &d, const msr_freq_regs &r)
{
	return d.freqs[r.fsb_freq & 0x7];
}

/* ART → TSC cycles, split so that neither product overflows. */
inline u64 art_to_tsc(u64 art, u32 num, u32 den, u64 offset)
{
	u64 rem = art % den;
	u64 res = (art / den) * num;
	res += rem * num / den;
	return res + offset;
}

/*
 * Reference frequency from a TSC difference and HPET readings (femtosecond
 * period), kHz. deltatsc is the TSC difference × 1,000,000.
 */
inline unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2, u32 period_fs)
{
	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	u64 ns = hpet2 * period_fs / 1000000;
	if (!ns)
		return FAILED;
	return (unsigned long)(deltatsc / ns);
}

/* As calc_hpet_ref for the 24-bit ACPI PM timer; both readings 0 means there is none. */
inline unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	if (!pm1 && !pm2)
		return FAILED;
	if (pm2 < pm1)
		pm2 += 1ULL << 24;
	pm2 -= pm1;
	u64 ns = pm2 * 1000000000ULL / PM_TIMER_HZ;
	if (!ns)
		return FAILED;
	return (unsigned long)(deltatsc / ns);
}

/*
 * The hardware a calibration uses. Hw provides:
 *   u8 inb(u16 port); void outb(u8 v, u16 port); u64 rdtsc();
 *   bool hpet();           the HPET is the reference (else the PM timer)
 *   u32 hpet_counter();    u32 hpet_period();   u32 pm_timer();  (0 without one)
 *   unsigned long irq_save(); void irq_restore(unsigned long);
 */

/* Read the PIT channel 2 count, low byte then high; true when the high byte is val. */
template <class Hw>
inline bool pit_verify_msb(Hw &hw, u8 val)
{
	hw.inb(0x42);
	return hw.inb(0x42) == val;
}

template <class Hw>
inline bool pit_expect_msb(Hw &hw, u8 val, u64 *tscp, u64 *deltap)
{
	int count;
	u64 tsc = 0, prev_tsc = 0;

	for (count = 0; count < QUICK_PIT_READS; count++) {
		if (!pit_verify_msb(hw, val))
			break;
		prev_tsc = tsc;
		tsc = hw.rdtsc();
	}
	*deltap = hw.rdtsc() - prev_tsc;
	*tscp = tsc;
	/* Too few reads: the high byte was not stable long enough to trust the edge. */
	return count > 5;
}

enum class quick_pit : int { ok, gave_up, failed };

struct quick_pit_result {
	quick_pit outcome;
	unsigned long khz;
	int steps;
};

/*
 * Follow the high byte of PIT channel 2 counting down from 0xffff until the
 * TSC time between two edges is known to 500 ppm. Interrupts must be off.
 */
template <class Hw>
inline quick_pit_result quick_pit_calibrate(Hw &hw)
{
	u64 tsc, delta;
	u64 d1, d2;

	/* Gate on, speaker off. */
	hw.outb((u8)((hw.inb(0x61) & ~0x03) | 0x01), 0x61);
	/* Channel 2, mode 0 (count once), binary, low then high byte: 0xffff. */
	hw.outb(0xb0, 0x43);
	hw.outb(0xff, 0x42);
	hw.outb(0xff, 0x42);
	/* The count is only loaded on the next PIT clock: one read lets it settle. */
	pit_verify_msb(hw, 0);

	if (pit_expect_msb(hw, 0xff, &tsc, &d1)) {
		for (int i = 1; i <= QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb(hw, (u8)(0xff - i), &delta, &d2))
				break;
			delta -= tsc;
			/* The first step already too uncertain for the whole run: not a real PIT. */
			if (i == 1 && d1 + d2 >= (delta * QUICK_PIT_ITERATIONS) >> 11)
				return { quick_pit::gave_up, 0, i };
			/* Error still 500 ppm or more: wait for a later edge. */
			if (d1 + d2 >= delta >> 11)
				continue;
			/* The edge must have been a real one: the next value has to follow. */
			if (!pit_verify_msb(hw, (u8)(0xfe - i)))
				break;
			return { quick_pit::ok, (unsigned long)(delta * PIT_TICK_RATE / ((u64)i * 256 * 1000)), i };
		}
	}
	return { quick_pit::failed, 0, 0 };
}

inline void pit_track_interval(u64 delta, unsigned long *tscmin, unsigned long *tscmax)
{
	if ((unsigned long)delta < *tscmin)
		*tscmin = (unsigned long)delta;
	if ((unsigned long)delta > *tscmax)
		*tscmax = (unsigned long)delta;
}

/*
 * Count TSC cycles across ms milliseconds of PIT channel 2 (latch counts).
 * FAILED when there were fewer than loopmin reads (an SMI or a slow virtual
 * machine) or one interval between reads was more than ten times the smallest.
 *
 * The two edges of the window are intervals too. The count starts with the
 * write of its high byte, the measurement with the first TSC read after it;
 * and it ends at the last TSC read before the read of port 0x61 that sees
 * the output high. A machine stopped (an SMI, a host that deschedules a
 * virtual processor) right after the write, or inside that last port read,
 * loses the stopped time from the measured window without lengthening any
 * interval inside the loop: the result would come out too low, and as the
 * smallest of the rounds it would win. So the write is bracketed by TSC
 * reads and the TSC is read once more after the loop, and both stretches
 * are held to the same rule.
 */
template <class Hw>
inline unsigned long pit_calibrate_tsc(Hw &hw, u32 latch, unsigned long ms, int loopmin)
{
	u64 tsc, t0, t1, t2;
	unsigned long tscmin = FAILED, tscmax = 0;
	int pitcnt = 0;

	hw.outb((u8)((hw.inb(0x61) & ~0x03) | 0x01), 0x61);
	hw.outb(0xb0, 0x43);
	hw.outb((u8)(latch & 0xff), 0x42);
	t0 = hw.rdtsc();
	hw.outb((u8)(latch >> 8), 0x42);

	tsc = t1 = t2 = hw.rdtsc();
	pit_track_interval(t1 - t0, &tscmin, &tscmax);
	while ((hw.inb(0x61) & 0x20) == 0) {
		t2 = hw.rdtsc();
		pit_track_interval(t2 - tsc, &tscmin, &tscmax);
		tsc = t2;
		pitcnt++;
	}
	pit_track_interval(hw.rdtsc() - t2, &tscmin, &tscmax);
	if (pitcnt < loopmin || tscmax > 10 * tscmin)
		return FAILED;
	return (unsigned long)((t2 - t1) / ms);
}

/* TSC with a reference reading taken between two TSC reads; ~0 when every try was too slow. */
template <class Hw>
inline u64 tsc_read_refs(Hw &hw, u64 *p, bool hpet)
{
	for (int i = 0; i < REF_READ_RETRIES; i++) {
		u64 t1 = hw.rdtsc();
		*p = hpet ? (u64)hw.hpet_counter() : (u64)hw.pm_timer();
		u64 t2 = hw.rdtsc();
		if (t2 - t1 < SMI_THRESHOLD)
			return t2;
	}
	return ~0ULL;
}

template <class Hw>
inline unsigned long calc_ref_khz(Hw &hw, bool hpet, u64 tsc1, u64 tsc2, u64 ref1, u64 ref2)
{
	u64 delta = (tsc2 - tsc1) * 1000000ULL;
	if (hpet)
		return calc_hpet_ref(delta, ref1, ref2, hw.hpet_period());
	return calc_pmtimer_ref(delta, ref1, ref2);
}

enum class slow_cal : int {
	matches,         /* PIT and reference agree: the reference value */
	ref_only,        /* PIT failed, reference used */
	no_reference,    /* PIT failed, no reference: 0 */
	ref_failed,      /* PIT failed, reference failed: 0 */
	pit_only,        /* no reference: the PIT value */
	pit_ref_failed,  /* reference failed: the PIT value */
	pit_deviates,    /* both worked but disagree: the PIT value */
};

struct slow_cal_result {
	slow_cal outcome;
	unsigned long khz;
	int rounds;                 /* rounds run (the matching round for `matches`) */
	unsigned long pit_min, ref_min;
	bool hpet;
};

/* Up to three rounds of PIT against the HPET or PM timer. */
template <class Hw>
inline slow_cal_result slow_calibrate(Hw &hw)
{
	u64 tsc1, tsc2, ref1 = 0, ref2 = 0;
	unsigned long tsc_pit_min = FAILED, tsc_ref_min = FAILED;
	u32 latch = CAL_LATCH;
	unsigned long ms = 10;
	int loopmin = 1000;
	bool hpet = hw.hpet();
	int i;

	for (i = 0; i < 3; i++) {
		unsigned long flags = hw.irq_save();
		tsc1 = tsc_read_refs(hw, &ref1, hpet);
		unsigned long tsc_pit_khz = pit_calibrate_tsc(hw, latch, ms, loopmin);
		tsc2 = tsc_read_refs(hw, &ref2, hpet);
		hw.irq_restore(flags);

		if (tsc_pit_khz < tsc_pit_min)
			tsc_pit_min = tsc_pit_khz;

		/*
		 * Two failed PIT rounds: a virtual machine may need a longer
		 * window to get enough reads in (with or without a reference).
		 */
		if (i == 1 && tsc_pit_min == FAILED) {
			latch = CAL2_LATCH;
			ms = 50;
			loopmin = 5000;
		}

		if (ref1 == ref2)
			continue;
		if (tsc1 == ~0ULL || tsc2 == ~0ULL)
			continue;

		unsigned long ref_khz = calc_ref_khz(hw, hpet, tsc1, tsc2, ref1, ref2);
		if (ref_khz < tsc_ref_min)
			tsc_ref_min = ref_khz;

		/* Within 10 %: the reference, read over a known window, is the better figure. */
		if (tsc_pit_min != FAILED && tsc_ref_min != FAILED && tsc_ref_min) {
			u64 pct = (u64)tsc_pit_min * 100 / tsc_ref_min;
			if (pct >= 90 && pct <= 110)
				return { slow_cal::matches, tsc_ref_min, i + 1, tsc_pit_min, tsc_ref_min, hpet };
		}

	}

	bool no_ref = !hpet && !ref1 && !ref2;
	if (tsc_pit_min == FAILED) {
		if (no_ref)
			return { slow_cal::no_reference, 0, i, tsc_pit_min, tsc_ref_min, hpet };
		if (tsc_ref_min == FAILED)
			return { slow_cal::ref_failed, 0, i, tsc_pit_min, tsc_ref_min, hpet };
		return { slow_cal::ref_only, tsc_ref_min, i, tsc_pit_min, tsc_ref_min, hpet };
	}
	if (no_ref)
		return { slow_cal::pit_only, tsc_pit_min, i, tsc_pit_min, tsc_ref_min, hpet };
	if (tsc_ref_min == FAILED)
		return { slow_cal::pit_ref_failed, tsc_pit_min, i, tsc_pit_min, tsc_ref_min, hpet };
	return { slow_cal::pit_deviates, tsc_pit_min, i, tsc_pit_min, tsc_ref_min, hpet };
}

/*
 * Scaling records. A scale for khz: mul/shift from the caller (the
 * clocksource helper), kept to a shift of at most 31 because user space
 * reads the shift as a signed 32-bit value.
 */
inline void cyc2ns_clamp_shift(u32 *mul, u32 *shift)
{
	if (*shift == 32) {
		*shift = 31;
		*mul >>= 1;
	}
}

/*
 * The shift of a record is at most 31 (cyc2ns_fill clamps it, a reset
 * record has 0): the product's low 64 bits after the shift are one double
 * shift of its two halves, as mul leaves them.
 */
inline u64 cyc2ns_convert(const struct cyc2ns_data *d, u64 tsc)
{
#ifdef __x86_64__
	u64 lo = tsc, hi;

	asm("mulq %[mul]\n\tshrdq %%cl, %%rdx, %%rax"
	    : "+a"(lo), "=d"(hi)
	    : [mul] "rm"((u64)d->cyc2ns_mul), "c"(d->cyc2ns_shift)
	    : "cc");
	return d->cyc2ns_offset + lo;
#else
	return d->cyc2ns_offset + (u64)(((unsigned __int128)tsc * d->cyc2ns_mul) >> d->cyc2ns_shift);
#endif
}

/* Fill d so that it converts tsc_now to ns_now: the clock stays continuous at a change. */
inline void cyc2ns_fill(struct cyc2ns_data *d, u32 mul, u32 shift, u64 tsc_now, u64 ns_now)
{
	cyc2ns_clamp_shift(&mul, &shift);
	d->cyc2ns_mul = mul;
	d->cyc2ns_shift = shift;
	d->cyc2ns_offset = ns_now - (u64)(((unsigned __int128)tsc_now * mul) >> shift);
}

inline void cyc2ns_reset(struct cyc2ns *c)
{
	for (struct cyc2ns_data &d : c->data)
		d = cyc2ns_data{};
	c->head = c->data;
	c->tail = c->data;
}

/* The entry of c that is not head: the one a writer fills next. */
inline struct cyc2ns_data *cyc2ns_write_begin(struct cyc2ns *c)
{
	struct cyc2ns_data *data = c->data;
	if (data == READ_ONCE(c->head))
		data++;
	/* A reader of the old data may still be inside it: wait for it to leave. */
	while (data == READ_ONCE(c->tail))
		__builtin_ia32_pause();
	return data;
}

inline void cyc2ns_write_end(struct cyc2ns *c, struct cyc2ns_data *data)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(c->head, data);
}

/* Reader halves, for readers that need mul, shift and offset together; preemption off. */
inline struct cyc2ns_data *cyc2ns_reader_begin(struct cyc2ns *c)
{
	struct cyc2ns_data *head = READ_ONCE(c->head);
	__atomic_fetch_add(&head->__count, 1, __ATOMIC_ACQUIRE);
	return head;
}

inline void cyc2ns_reader_end(struct cyc2ns *c, struct cyc2ns_data *head)
{
	if (__atomic_sub_fetch(&head->__count, 1, __ATOMIC_RELEASE) == 0)
		WRITE_ONCE(c->tail, head);
}

/* A whole conversion: uncounted while no writer has published a new entry. */
inline u64 cyc2ns_read(struct cyc2ns *c, u64 tsc)
{
	struct cyc2ns_data *head = READ_ONCE(c->head);
	if (likely(head == READ_ONCE(c->tail)))
		return cyc2ns_convert(head, tsc);
	__atomic_fetch_add(&head->__count, 1, __ATOMIC_ACQUIRE);
	u64 ns = cyc2ns_convert(head, tsc);
	if (__atomic_sub_fetch(&head->__count, 1, __ATOMIC_RELEASE) == 0)
		WRITE_ONCE(c->tail, head);
	return ns;
}

} // namespace tsc_calc
