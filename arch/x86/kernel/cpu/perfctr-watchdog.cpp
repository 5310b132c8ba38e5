/*
 * Ownership of the performance-counter and event-select registers: one bit
 * per register, so that two users (the performance-event core, an NMI
 * watchdog) never program the same counter. Every change is a single locked
 * bit operation; concurrent reservations of one register give exactly one
 * success.
 */
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <asm/cpufeature.h>
#include <asm/nmi.h>
#include <asm/processor.h>

namespace {

/* Bits 0..MAX_COUNTER_BITS-1 are managed; registers beyond are left to their users. */
constexpr unsigned int MAX_COUNTER_BITS = 67;
constexpr unsigned int BITMAP_BITS = 128;

constinit unsigned long perfctr_nmi_owner[BITS_TO_LONGS(BITMAP_BITS)];
constinit unsigned long evntsel_nmi_owner[BITS_TO_LONGS(BITMAP_BITS)];

/* Where one kind of register (counters or event selectors) starts, per vendor and family. */
struct msr_bases {
	unsigned int amd_f15h;	/* AMD family 15h: every second register from here */
	unsigned int amd;
	unsigned int p6;	/* Intel family 6 and architectural perfmon */
	unsigned int f11;
	unsigned int p4;
};

constexpr msr_bases PERFCTR_BASES = { 0xc0010201u, 0xc0010004u, 0xc1u, 0x20u, 0x300u };
constexpr msr_bases EVNTSEL_BASES = { 0xc0010200u, 0xc0010000u, 0x186u, 0x28u, 0x3a0u };

/*
 * Register number to bit number for this vendor and family. Unsigned 32-bit
 * arithmetic on purpose: a register below its base wraps to a huge bit
 * number and is then simply not managed.
 */
unsigned int msr_to_bit(unsigned int msr, const msr_bases &b)
{
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_AMD:
		if (msr >= b.amd_f15h)
			return (msr - b.amd_f15h) / 2;
		return msr - b.amd;
	case X86_VENDOR_INTEL:
		if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON))
			return msr - b.p6;
		switch (boot_cpu_data.x86) {
		case 6:
			return msr - b.p6;
		case 11:
			return msr - b.f11;
		case 15:
			return msr - b.p4;
		}
		return 0;
	}
	return 0;
}

unsigned int nmi_perfctr_msr_to_bit(unsigned int msr)
{
	return msr_to_bit(msr, PERFCTR_BASES);
}

unsigned int nmi_evntsel_msr_to_bit(unsigned int msr)
{
	return msr_to_bit(msr, EVNTSEL_BASES);
}

int reserve_bit(unsigned long *owner, unsigned int bit)
{
	if (bit >= MAX_COUNTER_BITS)
		return 1;
	return !test_and_set_bit(bit, owner);
}

void release_bit(unsigned long *owner, unsigned int bit)
{
	if (bit >= MAX_COUNTER_BITS)
		return;
	clear_bit(bit, owner);
}

} // namespace

extern "C" {

int avail_to_resrv_perfctr_nmi_bit(unsigned int counter)
{
	BUG_ON(counter >= MAX_COUNTER_BITS);
	return !test_bit(counter, perfctr_nmi_owner);
}
EXPORT_SYMBOL(avail_to_resrv_perfctr_nmi_bit);

int reserve_perfctr_nmi(unsigned int msr)
{
	return reserve_bit(perfctr_nmi_owner, nmi_perfctr_msr_to_bit(msr));
}
EXPORT_SYMBOL(reserve_perfctr_nmi);

void release_perfctr_nmi(unsigned int msr)
{
	release_bit(perfctr_nmi_owner, nmi_perfctr_msr_to_bit(msr));
}
EXPORT_SYMBOL(release_perfctr_nmi);

int reserve_evntsel_nmi(unsigned int msr)
{
	return reserve_bit(evntsel_nmi_owner, nmi_evntsel_msr_to_bit(msr));
}
EXPORT_SYMBOL(reserve_evntsel_nmi);

void release_evntsel_nmi(unsigned int msr)
{
	release_bit(evntsel_nmi_owner, nmi_evntsel_msr_to_bit(msr));
}
EXPORT_SYMBOL(release_evntsel_nmi);

} // extern "C"
