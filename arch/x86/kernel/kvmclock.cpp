/*
 * KVM's paravirtual clock: the host publishes per virtual CPU a record that
 * converts the TSC into host-maintained nanoseconds, and a wall-clock record
 * for system time 0. On them rest the "kvm-clock" clocksource, the guest's
 * scheduler clock, its TSC frequency and its wall-clock reading.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/smp.h>
#include <varno/preempt.h>
#include <varno/memblock.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/clocksource.h>
#include <varno/sched/clock.h>
#include <varno/time64.h>
#include <asm/page.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/x86_init.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/pvclock.h>
#include <asm/reboot.h>

/* One record slot per possible CPU number. */
constexpr unsigned HV_CLOCK_SLOTS = 512;
constexpr unsigned long HV_CLOCK_BYTES = HV_CLOCK_SLOTS * sizeof(struct pvclock_vsyscall_time_info);
static_assert(HV_CLOCK_BYTES == 32768, "one 64-byte slot per CPU");

static constinit int kvmclock = 1;
static constinit u32 msr_kvm_system_time = MSR_KVM_SYSTEM_TIME;
static constinit u32 msr_kvm_wall_clock = MSR_KVM_WALL_CLOCK;
static constinit u64 kvm_sched_clock_offset;
/* The records; none when allocation or registration failed. */
static constinit struct pvclock_vsyscall_time_info *hv_clock;
static constinit struct pvclock_wall_clock wall_clock;

static int __init parse_no_kvmclock(char *arg)
{
	kvmclock = 0;
	return 0;
}
early_param("no-kvmclock", parse_no_kvmclock);

static struct pvclock_vcpu_time_info *this_cpu_pvti(void)
{
	return &hv_clock[smp_processor_id()].pvti;
}

static u64 kvm_clock_read(void)
{
	preempt_disable_notrace();
	u64 ret = pvclock_clocksource_read(this_cpu_pvti());
	preempt_enable_no_resched_notrace();
	return ret;
}

static u64 kvm_clock_get_cycles(struct clocksource *cs)
{
	return kvm_clock_read();
}

/* Starts near 0, like the native scheduler clock. */
static u64 kvm_sched_clock_read(void)
{
	return kvm_clock_read() - kvm_sched_clock_offset;
}

static constinit struct clocksource kvm_clock = {
	.read = kvm_clock_get_cycles,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "kvm-clock",
	.rating = 400,
	.flags = CS_FLAG_CONTINUOUS,
};

/* The TSC rate the host's record implies: the guest cannot measure it reliably. */
static unsigned long kvm_get_tsc_khz(void)
{
	preempt_disable();
	unsigned long khz = pvclock_tsc_khz(this_cpu_pvti());
	preempt_enable();
	return khz;
}

static void kvm_get_wallclock(struct timespec64 *now)
{
	u64 pa = __pa_symbol(&wall_clock);

	/* The host fills the record at the write. */
	native_write_msr(msr_kvm_wall_clock, (u32)pa, (u32)(pa >> 32));
	preempt_disable();
	pvclock_read_wallclock(&wall_clock, this_cpu_pvti(), now);
	preempt_enable();
}

/* The host's clock is not ours to set. */
static int kvm_set_wallclock(const struct timespec64 *now)
{
	return -1;
}

static int kvm_register_clock(const char *txt)
{
	if (!hv_clock)
		return 0;
	int cpu = (int)smp_processor_id();
	u64 pa = __pa(&hv_clock[cpu].pvti);
	u32 low = (u32)pa | 1;
	u32 high = (u32)(pa >> 32);
	int ret = native_write_msr_safe(msr_kvm_system_time, low, high) ? -EIO : 0;
	pr_info("kvm-clock: cpu %d, msr %x:%x, %s\n", cpu, high, low, txt);
	return ret;
}

static void kvm_save_sched_clock_state(void)
{
}

static void kvm_restore_sched_clock_state(void)
{
	kvm_register_clock("primary cpu clock, resume");
}

/* Each secondary CPU registers its own record while it starts. */
static void kvm_setup_secondary_clock(void)
{
	WARN_ON(kvm_register_clock("secondary cpu clock"));
}

/* The host must stop writing into guest memory before the next kernel owns it. */
static void kvm_crash_shutdown(struct pt_regs *regs)
{
	native_write_msr(msr_kvm_system_time, 0, 0);
	kvm_disable_steal_time();
	native_machine_crash_shutdown(regs);
}

static void kvm_shutdown(void)
{
	native_write_msr(msr_kvm_system_time, 0, 0);
	kvm_disable_steal_time();
	native_machine_shutdown();
}

static void __init kvm_sched_clock_init(bool stable)
{
	if (!stable) {
		pv_time_ops.sched_clock = kvm_clock_read;
		return;
	}
	kvm_sched_clock_offset = kvm_clock_read();
	pv_time_ops.sched_clock = kvm_sched_clock_read;
	set_sched_clock_stable();
	pr_info("kvm-clock: using sched offset of %llu cycles\n", (unsigned long long)kvm_sched_clock_offset);
}

extern "C" {

struct pvclock_vsyscall_time_info *pvclock_pvti_cpu0_va(void)
{
	return hv_clock;
}

int kvm_setup_vsyscall_timeinfo(void)
{
	if (!hv_clock)
		return 0;
	preempt_disable();
	u8 flags = pvclock_read_flags(this_cpu_pvti());
	preempt_enable();
	if (!(flags & PVCLOCK_TSC_STABLE_BIT))
		return 1;
	kvm_clock.archdata.vclock_mode = VCLOCK_PVCLOCK;
	return 0;
}

bool kvm_check_and_clear_guest_paused(void)
{
	if (!hv_clock)
		return false;
	struct pvclock_vcpu_time_info *src = this_cpu_pvti();
	if (!(src->flags & PVCLOCK_GUEST_STOPPED))
		return false;
	src->flags &= (u8)~PVCLOCK_GUEST_STOPPED;
	pvclock_touch_watchdogs();
	return true;
}

void __init kvmclock_init(void)
{
	if (!kvm_para_available())
		return;

	if (kvmclock && kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE2)) {
		msr_kvm_system_time = MSR_KVM_SYSTEM_TIME_NEW;
		msr_kvm_wall_clock = MSR_KVM_WALL_CLOCK_NEW;
	} else if (!(kvmclock && kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE))) {
		return;
	}
	pr_info("kvm-clock: Using msrs %x and %x\n", msr_kvm_system_time, msr_kvm_wall_clock);

	phys_addr_t mem = memblock_alloc(HV_CLOCK_BYTES, PAGE_SIZE);
	if (!mem)
		return;
	hv_clock = (struct pvclock_vsyscall_time_info *)__va(mem);
	memset(hv_clock, 0, HV_CLOCK_BYTES);

	if (kvm_register_clock("primary cpu clock")) {
		hv_clock = nullptr;
		memblock_free(mem, HV_CLOCK_BYTES);
		return;
	}

	if (kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE_STABLE_BIT))
		pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);

	preempt_disable();
	u8 flags = pvclock_read_flags(this_cpu_pvti());
	preempt_enable();
	kvm_sched_clock_init(flags & PVCLOCK_TSC_STABLE_BIT);

	x86_platform.calibrate_tsc = kvm_get_tsc_khz;
	x86_platform.calibrate_cpu = kvm_get_tsc_khz;
	x86_platform.get_wallclock = kvm_get_wallclock;
	x86_platform.set_wallclock = kvm_set_wallclock;
	x86_cpuinit.early_percpu_clock_init = kvm_setup_secondary_clock;
	x86_platform.save_sched_clock_state = kvm_save_sched_clock_state;
	x86_platform.restore_sched_clock_state = kvm_restore_sched_clock_state;
	machine_ops.shutdown = kvm_shutdown;
	machine_ops.crash_shutdown = kvm_crash_shutdown;
	preset_lpj = kvm_get_tsc_khz() * 1000 / HZ;
	clocksource_register_hz(&kvm_clock, 1000000000);
	pv_info.name = "KVM";
}

} // extern "C"
