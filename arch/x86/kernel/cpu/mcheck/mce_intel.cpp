/*
 * Intel corrected-error interrupt (CMCI): each CPU claims the banks it can
 * be interrupted for (a bank shared by several CPUs goes to the first),
 * stops polling them, and polls them when the interrupt comes. Too many
 * interrupts in a second switch the CPU to polling until the storm is
 * over. Also local machine-check delivery and the Intel vendor set-up.
 */
#include "mce-internal.h"
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/irq_vectors.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

namespace {

enum { CMCI_STORM_NONE, CMCI_STORM_ACTIVE, CMCI_STORM_SUBSIDED };

constexpr unsigned long CMCI_THRESHOLD = 1;
constexpr unsigned long CMCI_STORM_INTERVAL = HZ;      /* one second window */
constexpr unsigned int CMCI_STORM_THRESHOLD = 15;
constexpr unsigned long CMCI_POLL_INTERVAL = HZ;       /* poll every second in a storm */
constexpr unsigned long CMCI_STORM_SUBSIDED_INTERVAL = 30 * HZ;
constexpr int INITIAL_CHECK_INTERVAL = 5 * 60;         /* quiet polls before a storm ends */

DEFINE_PER_CPU(mce_banks_t, mce_banks_owned);
DEFINE_PER_CPU(unsigned int, cmci_storm_state);
DEFINE_PER_CPU(unsigned int, cmci_storm_cnt);
DEFINE_PER_CPU(unsigned long, cmci_time_stamp);
DEFINE_PER_CPU(int, cmci_backoff_cnt);

DEFINE_RAW_SPINLOCK(cmci_discover_lock);
atomic_t cmci_storm_on_cpus;

unsigned long *owned_mask_ptr() { return (unsigned long *)this_cpu_ptr(&mce_banks_owned); }
unsigned long *poll_mask() { return (unsigned long *)this_cpu_ptr(&mce_poll_banks); }

} // namespace

bool cmci_supported(int *banks)
{
	u64 cap;

	if (mca_cfg.cmci_disabled || mca_cfg.ignore_ce)
		return false;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return false;
	if (!boot_cpu_has(X86_FEATURE_APIC) || lapic_get_maxlvt() < 6)
		return false;
	rdmsrl(MSR_IA32_MCG_CAP, cap);
	*banks = (int)min(cap & MCG_BANKCNT_MASK, (u64)MAX_NR_BANKS);
	return !!(cap & MCG_CMCI_P);
}

bool lmce_supported(void)
{
	u64 tmp;

	if (mca_cfg.lmce_disabled)
		return false;
	rdmsrl(MSR_IA32_MCG_CAP, tmp);
	if ((tmp & (MCG_SER_P | MCG_LMCE_P)) != (MCG_SER_P | MCG_LMCE_P))
		return false;
	rdmsrl(MSR_IA32_FEATURE_CONTROL, tmp);
	return (tmp & (FEATURE_CONTROL_LOCKED | FEATURE_CONTROL_LMCE)) ==
	       (FEATURE_CONTROL_LOCKED | FEATURE_CONTROL_LMCE);
}

bool mce_intel_cmci_poll(void)
{
	if (__this_cpu_read(cmci_storm_state) == CMCI_STORM_NONE)
		return false;

	if (machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned)))
		this_cpu_write(cmci_backoff_cnt, INITIAL_CHECK_INTERVAL);
	else
		this_cpu_dec(cmci_backoff_cnt);
	return true;
}

void mce_intel_hcpu_update(unsigned long cpu)
{
	if (per_cpu(cmci_storm_state, cpu) == CMCI_STORM_ACTIVE)
		atomic_dec(&cmci_storm_on_cpus);
	per_cpu(cmci_storm_state, cpu) = CMCI_STORM_NONE;
}

namespace {

void cmci_toggle_interrupt_mode(bool on)
{
	RawSpinLockIrqSave guard(cmci_discover_lock);
	for (int bank = 0; bank < MAX_NR_BANKS; bank++) {
		if (!test_bit(bank, owned_mask_ptr()))
			continue;
		u64 val;
		rdmsrl(MSR_IA32_MCx_CTL2(bank), val);
		if (on)
			val |= MCI_CTL2_CMCI_EN;
		else
			val &= ~MCI_CTL2_CMCI_EN;
		wrmsrl(MSR_IA32_MCx_CTL2(bank), val);
	}
}

} // namespace

unsigned long cmci_intel_adjust_timer(unsigned long interval)
{
	if (__this_cpu_read(cmci_backoff_cnt) > 0 &&
	    __this_cpu_read(cmci_storm_state) == CMCI_STORM_ACTIVE) {
		mce_notify_irq();
		return CMCI_STORM_INTERVAL;
	}

	switch (__this_cpu_read(cmci_storm_state)) {
	case CMCI_STORM_ACTIVE:
		/* 300 quiet polls: this CPU's storm is over. */
		__this_cpu_write(cmci_storm_state, CMCI_STORM_SUBSIDED);
		if (atomic_dec_and_test(&cmci_storm_on_cpus))
			pr_notice("CMCI storm subsided: switching to interrupt mode\n");
		[[fallthrough]];
	case CMCI_STORM_SUBSIDED:
		/* The interrupt comes back only when no CPU is in a storm. */
		if (!atomic_read(&cmci_storm_on_cpus)) {
			__this_cpu_write(cmci_storm_state, CMCI_STORM_NONE);
			cmci_toggle_interrupt_mode(true);
			cmci_recheck();
		}
		return CMCI_STORM_SUBSIDED_INTERVAL;
	default:
		return interval;
	}
}

namespace {

/* True when this interrupt started a storm (the banks are then not polled). */
bool cmci_storm_detect()
{
	unsigned int cnt = __this_cpu_read(cmci_storm_cnt);
	unsigned long ts = __this_cpu_read(cmci_time_stamp);
	unsigned long now = jiffies;

	if (__this_cpu_read(cmci_storm_state) != CMCI_STORM_NONE)
		return true;

	if (time_before_eq(now, ts + CMCI_STORM_INTERVAL)) {
		cnt++;
	} else {
		cnt = 1;
		__this_cpu_write(cmci_time_stamp, now);
	}
	__this_cpu_write(cmci_storm_cnt, cnt);

	if (cnt <= CMCI_STORM_THRESHOLD)
		return false;

	cmci_toggle_interrupt_mode(false);
	__this_cpu_write(cmci_storm_state, CMCI_STORM_ACTIVE);
	int r = atomic_add_return(1, &cmci_storm_on_cpus);
	mce_timer_kick(CMCI_POLL_INTERVAL);
	this_cpu_write(cmci_backoff_cnt, INITIAL_CHECK_INTERVAL);

	if (r == 1)
		pr_notice("CMCI storm detected: switching to poll mode\n");
	return true;
}

void intel_threshold_interrupt()
{
	if (cmci_storm_detect())
		return;
	machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
}

void cmci_discover(int banks)
{
	unsigned long *owned = owned_mask_ptr();
	unsigned long flags;
	bool bios_wrong_thresh = false;

	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	for (int i = 0; i < banks; i++) {
		u64 val;
		bool bios_zero_thresh = false;

		if (test_bit(i, owned))
			continue;
		/* Firmware handles this bank's corrected errors first. */
		if (test_bit(i, (unsigned long *)&mce_banks_ce_disabled))
			continue;

		rdmsrl(MSR_IA32_MCx_CTL2(i), val);

		/* Another CPU owns it: neither interrupt nor poll here. */
		if (val & MCI_CTL2_CMCI_EN) {
			clear_bit(i, owned);
			__clear_bit(i, poll_mask());
			continue;
		}

		if (!mca_cfg.bios_cmci_threshold) {
			val &= ~MCI_CTL2_CMCI_THRESHOLD_MASK;
			val |= CMCI_THRESHOLD;
		} else if (!(val & MCI_CTL2_CMCI_THRESHOLD_MASK)) {
			/* Firmware left no threshold: use ours and remember it. */
			val |= CMCI_THRESHOLD;
			bios_zero_thresh = true;
		}

		val |= MCI_CTL2_CMCI_EN;
		wrmsrl(MSR_IA32_MCx_CTL2(i), val);
		rdmsrl(MSR_IA32_MCx_CTL2(i), val);

		if (val & MCI_CTL2_CMCI_EN) {
			set_bit(i, owned);
			__clear_bit(i, poll_mask());
			if (mca_cfg.bios_cmci_threshold && bios_zero_thresh &&
			    (val & MCI_CTL2_CMCI_THRESHOLD_MASK))
				bios_wrong_thresh = true;
		} else {
			WARN_ON(!test_bit(i, poll_mask()));
		}
	}
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);

	if (mca_cfg.bios_cmci_threshold && bios_wrong_thresh) {
		static bool told;
		if (!told) {
			told = true;
			pr_info("bios_cmci_threshold: Some banks do not have valid thresholds set\n");
			pr_info("bios_cmci_threshold: Make sure your BIOS supports this boot option\n");
		}
	}
}

void __cmci_disable_bank_locked(int bank)
{
	u64 val;

	lockdep_assert_held(&cmci_discover_lock);
	if (!test_bit(bank, owned_mask_ptr()))
		return;
	rdmsrl(MSR_IA32_MCx_CTL2(bank), val);
	val &= ~MCI_CTL2_CMCI_EN;
	wrmsrl(MSR_IA32_MCx_CTL2(bank), val);
	__clear_bit(bank, owned_mask_ptr());
}

void cmci_rediscover_work_func(void *arg)
{
	(void)arg;
	int banks;

	if (cmci_supported(&banks))
		cmci_discover(banks);
}

void intel_init_cmci()
{
	int banks;

	if (!cmci_supported(&banks))
		return;

	mce_threshold_vector = intel_threshold_interrupt;
	cmci_discover(banks);
	apic_write(APIC_LVTCMCI, THRESHOLD_APIC_VECTOR | APIC_DM_FIXED);
	cmci_recheck();
}

void intel_init_lmce()
{
	u64 val;

	if (!lmce_supported())
		return;
	rdmsrl(MSR_IA32_MCG_EXT_CTL, val);
	if (!(val & MCG_EXT_CTL_LMCE_EN))
		wrmsrl(MSR_IA32_MCG_EXT_CTL, val | MCG_EXT_CTL_LMCE_EN);
}

void intel_clear_lmce()
{
	u64 val;

	if (!lmce_supported())
		return;
	rdmsrl(MSR_IA32_MCG_EXT_CTL, val);
	val &= ~MCG_EXT_CTL_LMCE_EN;
	wrmsrl(MSR_IA32_MCG_EXT_CTL, val);
}

} // namespace

void cmci_recheck(void)
{
	unsigned long flags;
	int banks;

	if (!mce_available(this_cpu_ptr(&cpu_info)) || !cmci_supported(&banks))
		return;
	local_irq_save(flags);
	machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
	local_irq_restore(flags);
}

void cmci_clear(void)
{
	int banks;

	if (!cmci_supported(&banks))
		return;
	RawSpinLockIrqSave guard(cmci_discover_lock);
	for (int i = 0; i < banks; i++)
		__cmci_disable_bank_locked(i);
}

void cmci_disable_bank(int bank)
{
	int banks;

	if (!cmci_supported(&banks))
		return;
	RawSpinLockIrqSave guard(cmci_discover_lock);
	__cmci_disable_bank_locked(bank);
}

void cmci_rediscover(void)
{
	int banks;

	if (!cmci_supported(&banks))
		return;
	on_each_cpu(cmci_rediscover_work_func, nullptr, 1);
}

void cmci_reenable(void)
{
	int banks;

	if (cmci_supported(&banks))
		cmci_discover(banks);
}

void mce_intel_feature_init(struct cpuinfo_x86 *c)
{
	intel_init_thermal(c);
	intel_init_cmci();
	intel_init_lmce();
}

void mce_intel_feature_clear(struct cpuinfo_x86 *c)
{
	(void)c;
	intel_clear_lmce();
}
