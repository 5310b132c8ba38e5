/*
 * Thermal throttling on Intel processors.
 *
 * The local APIC's thermal entry interrupts when a core or the package
 * starts or stops throttling its clock (PROCHOT), hits a power limit, or
 * passes a programmable temperature threshold. Every interrupt is counted;
 * a change is reported at most once per event in a 300-second quiet period,
 * and a reported core throttling start is logged as a machine-check record
 * of the thermal pseudo-bank. Threshold events go to a platform thermal
 * driver when one has set its hooks. The counters are in sysfs under each
 * CPU's "thermal_throttle" directory.
 */
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/therm_throt.h>
#include <varno/trace_events_irq_vectors.h>

/* How long a reported event keeps quiet: 300 seconds. */
#define CHECK_INTERVAL (300 * HZ)

DEFINE_PER_CPU(struct thermal_state, thermal_state);

extern "C" void unexpected_thermal_interrupt(void)
{
	pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
}

extern "C" {
int (*platform_thermal_notify)(u64 msr_val);
int (*platform_thermal_package_notify)(u64 msr_val);
bool (*platform_thermal_package_rate_control)(void);
void (*smp_thermal_vector)(void) = unexpected_thermal_interrupt;
}
EXPORT_SYMBOL(platform_thermal_notify);
EXPORT_SYMBOL(platform_thermal_package_notify);
EXPORT_SYMBOL(platform_thermal_package_rate_control);

namespace {

constinit atomic_t therm_throt_en = ATOMIC_INIT(0);
/* The boot CPU's thermal entry as firmware left it. */
constinit u32 lvtthmr_init;
constinit bool int_pln_enable;

bool intel_thermal_supported(const struct cpuinfo_x86 *c)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return false;
	return cpu_has(c, X86_FEATURE_ACPI) && cpu_has(c, X86_FEATURE_ACC);
}

/* A threshold event is passed on when its quiet period is over; passing it starts a new one. */
bool thresh_event_valid(struct _thermal_state *state)
{
	u64 now = get_jiffies_64();

	if (time_before64(now, state->next_check))
		return false;
	state->next_check = now + CHECK_INTERVAL;
	return true;
}

int __init int_pln_enable_setup(char *)
{
	int_pln_enable = true;
	return 1;
}

void notify_package_thresholds(u64 msr_val)
{
	struct thermal_state *ts = this_cpu_ptr(&thermal_state);

	if (!platform_thermal_package_notify)
		return;
	if (!(msr_val & (THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1)))
		return;

	/* A driver that limits its own rate hears of every interrupt, once. */
	if (platform_thermal_package_rate_control && platform_thermal_package_rate_control()) {
		platform_thermal_package_notify(msr_val);
		return;
	}
	if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_valid(&ts->pkg_thresh0))
		platform_thermal_package_notify(msr_val);
	if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_valid(&ts->pkg_thresh1))
		platform_thermal_package_notify(msr_val);
}

void notify_core_thresholds(u64 msr_val)
{
	struct thermal_state *ts = this_cpu_ptr(&thermal_state);

	if (!platform_thermal_notify)
		return;
	if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_valid(&ts->core_thresh0))
		platform_thermal_notify(msr_val);
	if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_valid(&ts->core_thresh1))
		platform_thermal_notify(msr_val);
}

void intel_thermal_interrupt(void)
{
	const struct cpuinfo_x86 *c = this_cpu_ptr(&cpu_info);
	u64 msr_val;

	if (cpu_has(c, X86_FEATURE_HWP))
		wrmsrl_safe(MSR_HWP_STATUS, 0);

	rdmsrl(MSR_IA32_THERM_STATUS, msr_val);
	notify_core_thresholds(msr_val);

	if (therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, CORE_LEVEL))
		mce_log_therm_throt_event(msr_val);

	if (cpu_has(c, X86_FEATURE_PLN) && int_pln_enable)
		therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, CORE_LEVEL);

	if (cpu_has(c, X86_FEATURE_PTS)) {
		rdmsrl(MSR_IA32_PACKAGE_THERM_STATUS, msr_val);
		notify_package_thresholds(msr_val);
		therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT,
				    PACKAGE_LEVEL);
		if (cpu_has(c, X86_FEATURE_PLN) && int_pln_enable)
			therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT,
					    PACKAGE_LEVEL);
	}
}

/* sysfs: one counter file per event; an offline CPU's file reads empty. */
ssize_t show_count(struct device *dev, char *buf, struct _thermal_state thermal_state::*event)
{
	unsigned int cpu = dev->id;
	ssize_t ret = 0;

	preempt_disable();
	if (cpu_online(cpu))
		ret = sprintf(buf, "%lu\n", (per_cpu(thermal_state, cpu).*event).count);
	preempt_enable();
	return ret;
}

ssize_t core_throttle_count_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_count(dev, buf, &thermal_state::core_throttle);
}

ssize_t core_power_limit_count_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_count(dev, buf, &thermal_state::core_power_limit);
}

ssize_t package_throttle_count_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_count(dev, buf, &thermal_state::package_throttle);
}

ssize_t package_power_limit_count_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_count(dev, buf, &thermal_state::package_power_limit);
}

DEVICE_ATTR_RO(core_throttle_count);
DEVICE_ATTR_RO(core_power_limit_count);
DEVICE_ATTR_RO(package_throttle_count);
DEVICE_ATTR_RO(package_power_limit_count);

struct attribute *thermal_throttle_attrs[] = {
	&dev_attr_core_throttle_count.attr,
	&dev_attr_core_power_limit_count.attr,
	&dev_attr_package_throttle_count.attr,
	&dev_attr_package_power_limit_count.attr,
	nullptr,
};

/* The core count always; power limits with PLN and "int_pln_enable"; package ones with PTS. */
umode_t thermal_throttle_visible(struct kobject *kobj, struct attribute *attr, int)
{
	const struct cpuinfo_x86 *c = &cpu_data(kobj_to_dev(kobj)->id);
	bool pln = cpu_has(c, X86_FEATURE_PLN) && int_pln_enable;
	bool pts = cpu_has(c, X86_FEATURE_PTS);

	if (attr == &dev_attr_core_power_limit_count.attr)
		return pln ? attr->mode : 0;
	if (attr == &dev_attr_package_throttle_count.attr)
		return pts ? attr->mode : 0;
	if (attr == &dev_attr_package_power_limit_count.attr)
		return pts && pln ? attr->mode : 0;
	return attr->mode;
}

const struct attribute_group thermal_attr_group = {
	.name = "thermal_throttle",
	.is_visible = thermal_throttle_visible,
	.attrs = thermal_throttle_attrs,
};

int thermal_throttle_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	struct device *dev = get_cpu_device(cpu);
	int err = 0;

	if (!dev)
		return NOTIFIER_RESULT_OK;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		err = thermal_throttle_add_dev(dev, cpu);
		WARN_ON(err);
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		thermal_throttle_remove_dev(dev);
		break;
	}
	return notifier_from_errno(err);
}

constinit struct notifier_block thermal_throttle_cpu_notifier = {
	.notifier_call = thermal_throttle_cpu_callback,
};

int __init thermal_throttle_init_device(void)
{
	unsigned int cpu;

	if (!atomic_read(&therm_throt_en))
		return 0;

	get_online_cpus();
	for_each_online_cpu(cpu) {
		int err = thermal_throttle_add_dev(get_cpu_device(cpu), cpu);
		WARN_ON(err);
	}
	__register_cpu_notifier(&thermal_throttle_cpu_notifier);
	put_online_cpus();
	return 0;
}
device_initcall(thermal_throttle_init_device);

} // namespace

__setup("int_pln_enable", int_pln_enable_setup);

extern "C" {

int therm_throt_process(bool new_event, int event, int level)
{
	struct thermal_state *pstate = this_cpu_ptr(&thermal_state);
	struct _thermal_state *state;
	unsigned int this_cpu = smp_processor_id();
	bool old_event;
	u64 now = get_jiffies_64();

	if (level == CORE_LEVEL && event == THERMAL_THROTTLING_EVENT)
		state = &pstate->core_throttle;
	else if (level == CORE_LEVEL && event == POWER_LIMIT_EVENT)
		state = &pstate->core_power_limit;
	else if (level == PACKAGE_LEVEL && event == THERMAL_THROTTLING_EVENT)
		state = &pstate->package_throttle;
	else if (level == PACKAGE_LEVEL && event == POWER_LIMIT_EVENT)
		state = &pstate->package_power_limit;
	else
		return 0;

	old_event = state->new_event;
	state->new_event = new_event;

	if (new_event)
		state->count++;

	if (time_before64(now, state->next_check) && state->count != state->last_count)
		return 0;

	state->next_check = now + CHECK_INTERVAL;
	state->last_count = state->count;

	const char *where = level == CORE_LEVEL ? "Core" : "Package";
	if (new_event) {
		if (event == THERMAL_THROTTLING_EVENT)
			pr_crit("CPU%d: %s temperature above threshold, cpu clock throttled (total events = %lu)\n",
				this_cpu, where, state->count);
		return 1;
	}
	if (old_event) {
		if (event == THERMAL_THROTTLING_EVENT)
			pr_info("CPU%d: %s temperature/speed normal\n", this_cpu, where);
		return 1;
	}
	return 0;
}

int thermal_throttle_add_dev(struct device *dev, unsigned int cpu)
{
	if (!dev)
		return -ENODEV;
	return sysfs_create_group(&dev->kobj, &thermal_attr_group);
}

void thermal_throttle_remove_dev(struct device *dev)
{
	sysfs_remove_group(&dev->kobj, &thermal_attr_group);
}

void __init mcheck_intel_therm_init(void)
{
	/* INIT resets the entry of the other CPUs: keep what firmware set on the boot CPU. */
	if (intel_thermal_supported(&boot_cpu_data))
		lvtthmr_init = apic_read(APIC_LVTTHMR);
}

/* Both thresholds interrupt; power-limit notices only when "int_pln_enable" asked for them. */
static void thermal_interrupt_enable(struct cpuinfo_x86 *c, u32 msr)
{
	u32 l, h;

	rdmsr(msr, l, h);
	l |= THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;
	if (cpu_has(c, X86_FEATURE_PLN)) {
		if (int_pln_enable)
			l |= THERM_INT_PLN_ENABLE;
		else
			l &= ~THERM_INT_PLN_ENABLE;
	}
	wrmsr(msr, l, h);
}

void intel_init_thermal(struct cpuinfo_x86 *c)
{
	unsigned int cpu = smp_processor_id();
	int tm2 = 0;
	u32 l, h;

	if (!intel_thermal_supported(c))
		return;

	rdmsr(MSR_MISC_ENABLE, l, h);

	/* Firmware's routing (an SMI) wins over the reset value of a CPU started by INIT. */
	h = lvtthmr_init;
	if ((h & APIC_MODE_MASK) != APIC_DM_FIXED)
		apic_write(APIC_LVTTHMR, h);

	if ((l & MSR_MISC_ENABLE_TM1) && (h & APIC_MODE_MASK) == APIC_DM_SMI) {
		if (system_state == SYSTEM_BOOTING)
			pr_debug("CPU%d: Thermal monitoring handled by SMI\n", cpu);
		return;
	}

	if (cpu_has(c, X86_FEATURE_TM2)) {
		if (c->x86 == 6 && (c->x86_model == 9 || c->x86_model == 13)) {
			u64 ctl;

			rdmsrl(MSR_THERM2_CTL, ctl);
			if (ctl & MSR_THERM2_CTL_TM_SELECT)
				tm2 = 1;
		} else if (l & MSR_MISC_ENABLE_TM2) {
			tm2 = 1;
		}
	}

	/* The vector first, masked, until the handler is in place. */
	h = THERMAL_APIC_VECTOR | APIC_DM_FIXED | APIC_LVT_MASKED;
	apic_write(APIC_LVTTHMR, h);

	thermal_interrupt_enable(c, MSR_IA32_THERM_INTERRUPT);
	if (cpu_has(c, X86_FEATURE_PTS))
		thermal_interrupt_enable(c, MSR_IA32_PACKAGE_THERM_INTERRUPT);

	smp_thermal_vector = intel_thermal_interrupt;

	rdmsr(MSR_MISC_ENABLE, l, h);
	wrmsr(MSR_MISC_ENABLE, l | MSR_MISC_ENABLE_TM1, h);

	l = apic_read(APIC_LVTTHMR);
	apic_write(APIC_LVTTHMR, l & ~APIC_LVT_MASKED);

	static bool announced;
	if (!announced) {
		announced = true;
		pr_info("CPU%d: Thermal monitoring enabled (%s)\n", cpu, tm2 ? "TM2" : "TM1");
	}

	atomic_set(&therm_throt_en, 1);
}

void smp_thermal_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	inc_irq_stat(irq_thermal_count);
	smp_thermal_vector();
	ack_APIC_irq();
	irq_exit();
}

void smp_trace_thermal_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	trace_thermal_apic_entry(THERMAL_APIC_VECTOR);
	inc_irq_stat(irq_thermal_count);
	smp_thermal_vector();
	trace_thermal_apic_exit(THERMAL_APIC_VECTOR);
	ack_APIC_irq();
	irq_exit();
}

} // extern "C"
