/*
 * The High Precision Event Timer: its main counter as the clock source
 * "hpet", channel 0 in legacy-replacement routing as the system-wide clock
 * event device (the legacy timer interrupt), on machines whose local APIC
 * timers stop in deep idle one MSI-signalled channel per CPU as that CPU's
 * clock event device, and the restoring of the firmware's configuration
 * before shutdown or kexec.
 */
#include <varno/types.h>
#include <varno/bitops.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/completion.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdomain.h>
#include <varno/msi.h>
#include <varno/percpu.h>
#include <varno/workqueue.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/mc146818rtc.h>
#include <varno/ratelimit.h>
#include <varno/rtc.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <varno/hpet.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/time.h>
#include <varno/atomic.h>

extern "C" {
constinit unsigned long hpet_address;
constinit void *hpet_virt_address;
constinit bool boot_hpet_disable;
constinit u8 hpet_blockid;
constinit int hpet_force_user;
constinit u8 hpet_msi_disable;
constinit bool hpet_verbose;
constinit bool hpet_legacy_int_enabled;
constinit unsigned long hpet_freq;
constinit struct hpet_dev *hpet_devs;
constinit unsigned int hpet_num_timers;
constinit struct irq_domain *hpet_domain;
DEFINE_PER_CPU(struct hpet_dev *, cpu_hpet_dev);
}

namespace {

/* The firmware's configuration: general configuration, then one word per channel. */
constinit u32 *hpet_boot_cfg;

/*
 * Readers that find another CPU reading the counter take its result instead
 * of queueing on the slow register: the lock word and the last value read
 * change together in one 64-bit word.
 */
union hpet_lock {
	struct {
		u32 lock;
		u32 value;
	};
	u64 lockval;
};
static_assert(sizeof(union hpet_lock) == 8);
constinit union hpet_lock hpet __attribute__((aligned(8)));

inline bool is_hpet_capable(void)
{
	return !boot_hpet_disable && hpet_address;
}

void hpet_set_mapping(void)
{
	hpet_virt_address = ioremap_nocache(hpet_address, HPET_MMAP_SIZE);
}

void hpet_clear_mapping(void)
{
	iounmap(hpet_virt_address);
	hpet_virt_address = nullptr;
}

void _hpet_print_config(const char *function, int line)
{
	u32 i, timers, l, h;

	pr_info("hpet: %s(%d):\n", function, line);
	l = hpet_readl(HPET_ID);
	h = hpet_readl(HPET_PERIOD);
	timers = ((l & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	pr_info("hpet: ID: 0x%x, PERIOD: 0x%x\n", l, h);
	l = hpet_readl(HPET_CFG);
	h = hpet_readl(HPET_STATUS);
	pr_info("hpet: CFG: 0x%x, STATUS: 0x%x\n", l, h);
	l = hpet_readl(HPET_COUNTER);
	h = hpet_readl(HPET_COUNTER + 4);
	pr_info("hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);

	for (i = 0; i < timers; i++) {
		l = hpet_readl(HPET_Tn_CFG(i));
		h = hpet_readl(HPET_Tn_CFG(i) + 4);
		pr_info("hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_CMP(i));
		h = hpet_readl(HPET_Tn_CMP(i) + 4);
		pr_info("hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_ROUTE(i));
		h = hpet_readl(HPET_Tn_ROUTE(i) + 4);
		pr_info("hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
	}
}

#define hpet_print_config()                                             \
	do {                                                            \
		if (hpet_verbose)                                       \
			_hpet_print_config(__func__, __LINE__);         \
	} while (0)

void hpet_stop_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);

	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

void hpet_start_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);

	cfg |= HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

void hpet_enable_legacy_int(void)
{
	u32 cfg = hpet_readl(HPET_CFG);

	cfg |= HPET_CFG_LEGACY;
	hpet_writel(cfg, HPET_CFG);
	hpet_legacy_int_enabled = true;
}

/* ---- clock event operations, shared by channel number ---- */

void hpet_set_periodic(struct clock_event_device *evt, int timer)
{
	u32 cfg, cmp, now;
	u64 delta;

	hpet_stop_counter();
	delta = ((u64)(NSEC_PER_SEC / HZ)) * evt->mult;
	delta >>= evt->shift;
	now = hpet_readl(HPET_COUNTER);
	cmp = now + (u32)delta;
	cfg = hpet_readl(HPET_Tn_CFG(timer));
	cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(timer));
	hpet_writel(cmp, HPET_Tn_CMP(timer));
	udelay(1);
	/* Some chipsets take the period only from this second write. */
	hpet_writel((u32)delta, HPET_Tn_CMP(timer));
	hpet_start_counter();
	hpet_print_config();
}

void hpet_set_oneshot(struct clock_event_device *evt, int timer)
{
	u32 cfg = hpet_readl(HPET_Tn_CFG(timer));

	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(timer));
}

void hpet_shutdown(struct clock_event_device *evt, int timer)
{
	u32 cfg = hpet_readl(HPET_Tn_CFG(timer));

	cfg &= ~HPET_TN_ENABLE;
	hpet_writel(cfg, HPET_Tn_CFG(timer));
}

void hpet_resume(struct clock_event_device *evt, int timer)
{
	if (!timer) {
		hpet_enable_legacy_int();
	} else {
		struct hpet_dev *hdev = container_of(evt, struct hpet_dev, evt);
		struct irq_data *data = irq_get_irq_data(hdev->irq);

		/* The channel forgot its message during suspend: write it again. */
		irq_domain_deactivate_irq(data);
		irq_domain_activate_irq(data);
		disable_hardirq(hdev->irq);
		irq_set_affinity(hdev->irq, cpumask_of(hdev->cpu));
		enable_irq(hdev->irq);
	}
	hpet_print_config();
}

/*
 * The comparator matches only on equality and the write may land a few
 * ticks late: an event closer than HPET_MIN_CYCLES, or already passed, is
 * reported as missed.
 */
int hpet_next_event(unsigned long delta, struct clock_event_device *evt, int timer)
{
	u32 cnt;
	s32 res;

	cnt = hpet_readl(HPET_COUNTER);
	cnt += (u32)delta;
	hpet_writel(cnt, HPET_Tn_CMP(timer));

	res = (s32)(cnt - hpet_readl(HPET_COUNTER));
	return res < HPET_MIN_CYCLES ? -ETIME : 0;
}

int hpet_legacy_shutdown(struct clock_event_device *evt)
{
	hpet_shutdown(evt, 0);
	return 0;
}

int hpet_legacy_set_oneshot(struct clock_event_device *evt)
{
	hpet_set_oneshot(evt, 0);
	return 0;
}

int hpet_legacy_set_periodic(struct clock_event_device *evt)
{
	hpet_set_periodic(evt, 0);
	return 0;
}

int hpet_legacy_resume(struct clock_event_device *evt)
{
	hpet_resume(evt, 0);
	return 0;
}

int hpet_legacy_next_event(unsigned long delta, struct clock_event_device *evt)
{
	return hpet_next_event(delta, evt, 0);
}

/* ---- per-CPU channels signalling by MSI ---- */

inline struct hpet_dev *evt_to_hpet_dev(struct clock_event_device *evt)
{
	return container_of(evt, struct hpet_dev, evt);
}

int hpet_msi_shutdown(struct clock_event_device *evt)
{
	hpet_shutdown(evt, (int)evt_to_hpet_dev(evt)->num);
	return 0;
}

int hpet_msi_set_oneshot(struct clock_event_device *evt)
{
	hpet_set_oneshot(evt, (int)evt_to_hpet_dev(evt)->num);
	return 0;
}

int hpet_msi_set_periodic(struct clock_event_device *evt)
{
	hpet_set_periodic(evt, (int)evt_to_hpet_dev(evt)->num);
	return 0;
}

int hpet_msi_resume(struct clock_event_device *evt)
{
	hpet_resume(evt, (int)evt_to_hpet_dev(evt)->num);
	return 0;
}

int hpet_msi_next_event(unsigned long delta, struct clock_event_device *evt)
{
	return hpet_next_event(delta, evt, (int)evt_to_hpet_dev(evt)->num);
}

/* A free valid channel, claimed atomically: CPUs coming online in parallel never share one. */
struct hpet_dev *hpet_get_unused_timer(void)
{
	if (!hpet_devs)
		return nullptr;
	for (unsigned int i = 0; i < hpet_num_timers; i++) {
		struct hpet_dev *hdev = &hpet_devs[i];

		if (!(hdev->flags & HPET_DEV_VALID))
			continue;
		if (AtomicRef(hdev->flags).fetch_or(HPET_DEV_USED) & HPET_DEV_USED)
			continue;
		return hdev;
	}
	return nullptr;
}

int hpet_setup_irq(struct hpet_dev *dev)
{
	/* A timer: never threaded, never suspended, never moved by balancing. */
	const unsigned long flags = IRQ_REQ_TIMER | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD | IRQ_REQ_NOBALANCING;

	if (request_irq(dev->irq, hpet_interrupt_handler, flags, dev->name, dev))
		return -1;

	disable_irq(dev->irq);
	irq_set_affinity(dev->irq, cpumask_of(dev->cpu));
	enable_irq(dev->irq);
	printk(KERN_DEBUG "hpet: %s irq %d for MSI\n", dev->name, dev->irq);
	return 0;
}

void init_one_hpet_msi_clockevent(struct hpet_dev *hdev, int cpu)
{
	struct clock_event_device *evt = &hdev->evt;

	if (WARN_ON(cpu != smp_processor_id()))
		return;
	if (!(hdev->flags & HPET_DEV_VALID))
		return;

	hdev->cpu = cpu;
	per_cpu(cpu_hpet_dev, cpu) = hdev;
	evt->name = hdev->name;
	/* The device serves its CPU even without its interrupt: the tick layer picks the better one. */
	hpet_setup_irq(hdev);
	evt->irq = (int)hdev->irq;

	evt->rating = 110;
	evt->features = CLOCK_EVT_FEAT_ONESHOT;
	if (hdev->flags & HPET_DEV_PERI_CAP) {
		evt->features |= CLOCK_EVT_FEAT_PERIODIC;
		evt->set_state_periodic = hpet_msi_set_periodic;
	}
	evt->set_state_shutdown = hpet_msi_shutdown;
	evt->set_state_oneshot = hpet_msi_set_oneshot;
	evt->tick_resume = hpet_msi_resume;
	evt->set_next_event = hpet_msi_next_event;
	evt->cpumask = cpumask_of(hdev->cpu);

	clockevents_config_and_register(evt, (u32)hpet_freq, HPET_MIN_PROG_DELTA, 0x7FFFFFFF);
}

struct hpet_work_struct {
	struct work_struct work;
	struct completion complete;
};

void hpet_work(struct work_struct *w)
{
	struct hpet_work_struct *hpet_work = container_of(w, struct hpet_work_struct, work);
	int cpu = smp_processor_id();
	struct hpet_dev *hdev = hpet_get_unused_timer();

	if (hdev)
		init_one_hpet_msi_clockevent(hdev, cpu);
	complete(&hpet_work->complete);
}

int hpet_cpuhp_online(unsigned int cpu)
{
	struct hpet_work_struct work;

	INIT_WORK_ONSTACK(&work.work, hpet_work);
	init_completion(&work.complete);
	/* The channel's registers and its clock event belong to the CPU it serves: set them up there. */
	schedule_work_on((int)cpu, &work.work);
	wait_for_completion(&work.complete);
	destroy_work_on_stack(&work.work);
	return 0;
}

int hpet_cpuhp_dead(unsigned int cpu)
{
	struct hpet_dev *hdev = per_cpu(cpu_hpet_dev, cpu);

	if (!hdev)
		return 0;
	free_irq(hdev->irq, hdev);
	AtomicRef(hdev->flags).fetch_and(~(unsigned int)HPET_DEV_USED);
	per_cpu(cpu_hpet_dev, cpu) = nullptr;
	return 0;
}

/* Local APIC timers that keep running in deep idle never need a channel's help. */
bool hpet_msi_unneeded(void)
{
	return hpet_msi_disable || boot_cpu_has(X86_FEATURE_ARAT);
}

void hpet_msi_capability_lookup(unsigned int start_timer)
{
	unsigned int num_timers, num_timers_used = 0;
	u32 id;

	if (hpet_msi_unneeded())
		return;

	hpet_print_config();

	hpet_domain = hpet_create_irq_domain(hpet_blockid);
	if (!hpet_domain)
		return;

	id = hpet_readl(HPET_ID);
	num_timers = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;

	hpet_devs = static_cast<struct hpet_dev *>(kcalloc(num_timers, sizeof(struct hpet_dev), GFP_KERNEL));
	if (!hpet_devs)
		return;
	hpet_num_timers = num_timers;

	/* The last channel is left to the HPET device's users. */
	for (unsigned int i = start_timer; i + 1 < num_timers; i++) {
		struct hpet_dev *hdev = &hpet_devs[num_timers_used];
		u32 cfg = hpet_readl(HPET_Tn_CFG(i));

		if (!(cfg & HPET_TN_FSB_CAP))
			continue;

		hdev->flags = 0;
		if (cfg & HPET_TN_PERIODIC_CAP)
			hdev->flags |= HPET_DEV_PERI_CAP;
		snprintf(hdev->name, sizeof(hdev->name), "hpet%d", i);
		hdev->num = i;

		int irq = hpet_assign_irq(hpet_domain, hdev, (int)hdev->num);
		if (irq <= 0)
			continue;

		hdev->irq = (unsigned int)irq;
		hdev->flags |= HPET_DEV_FSB_CAP;
		hdev->flags |= HPET_DEV_VALID;
		num_timers_used++;
		if (num_timers_used == num_possible_cpus())
			break;
	}

	pr_info("HPET: %d timers in total, %d timers will be used for per-cpu timer\n", num_timers,
		num_timers_used);
}

/* ---- the counter as clock source ---- */

u64 read_hpet(struct clocksource *cs)
{
	unsigned long flags;
	union hpet_lock old, cur;

	if (in_nmi())
		return (u64)hpet_readl(HPET_COUNTER);

	old.lockval = AtomicRef(hpet.lockval).load(MemoryOrder::Acquire);
	if (!old.lock) {
		u32 unlocked = 0;

		local_irq_save(flags);
		if (AtomicRef(hpet.lock).compare_exchange(unlocked, 1u,
							  MemoryOrder::Acquire, MemoryOrder::Relaxed)) {
			cur.value = hpet_readl(HPET_COUNTER);
			AtomicRef(hpet.value).store(cur.value, MemoryOrder::Relaxed);
			AtomicRef(hpet.lock).store(0u, MemoryOrder::Release);
			local_irq_restore(flags);
			return (u64)cur.value;
		}
		local_irq_restore(flags);
	}

	/* Another reader is at the register: its value is as fresh as ours would be. */
	do {
		cpu_relax();
		cur.lockval = AtomicRef(hpet.lockval).load(MemoryOrder::Acquire);
	} while (cur.value == old.value && cur.lock);

	return (u64)cur.value;
}

void hpet_resume_counter(struct clocksource *cs)
{
	force_hpet_resume();
	hpet_restart_counter();
}

constinit struct clocksource clocksource_hpet = {
	.read = read_hpet,
	.mask = 0xffffffffULL,
	.name = "hpet",
	.rating = 250,
	.flags = CS_FLAG_CONTINUOUS,
	.resume = hpet_resume_counter,
};

int hpet_clocksource_register(void)
{
	u64 start, now;
	u32 t1;

	hpet_restart_counter();

	/* A counter that does not move is an emulation without a clock behind it. */
	t1 = hpet_readl(HPET_COUNTER);
	start = rdtsc();
	do {
		cpu_relax();
		now = rdtsc();
	} while ((now - start) < 200000UL);

	if (t1 == hpet_readl(HPET_COUNTER)) {
		pr_warn("HPET counter not counting. HPET disabled\n");
		return -ENODEV;
	}

	clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);
	return 0;
}

void hpet_legacy_clockevent_register(void)
{
	hpet_enable_legacy_int();
	hpet_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&hpet_clockevent, (u32)hpet_freq, HPET_MIN_PROG_DELTA,
					0x7FFFFFFF);
	global_clock_event = &hpet_clockevent;
	printk(KERN_DEBUG "hpet clockevent registered\n");
}

/* ---- boot options ---- */

int __init hpet_setup(char *str)
{
	while (str) {
		char *next = strchr(str, ',');

		if (next)
			*next++ = 0;
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = true;
		if (!strncmp("force", str, 5))
			hpet_force_user = 1;
		if (!strncmp("verbose", str, 7))
			hpet_verbose = true;
		str = next;
	}
	return 1;
}
__setup("hpet=", hpet_setup);

int __init disable_hpet(char *str)
{
	boot_hpet_disable = true;
	return 1;
}
__setup("nohpet", disable_hpet);

} // namespace

extern "C" {

constinit struct clock_event_device hpet_clockevent = {
	.set_next_event = hpet_legacy_next_event,
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT,
	.set_state_periodic = hpet_legacy_set_periodic,
	.set_state_oneshot = hpet_legacy_set_oneshot,
	.set_state_shutdown = hpet_legacy_shutdown,
	.tick_resume = hpet_legacy_resume,
	.name = "hpet",
	.rating = 50,
	.irq = 0,
};

unsigned int hpet_readl(unsigned int a)
{
	return readl((const volatile u8 *)hpet_virt_address + a);
}

void hpet_writel(unsigned int d, unsigned int a)
{
	writel(d, (volatile u8 *)hpet_virt_address + a);
}

void hpet_msi_unmask(struct irq_data *data)
{
	struct hpet_dev *hdev = static_cast<struct hpet_dev *>(irq_data_get_irq_handler_data(data));
	u32 cfg = hpet_readl(HPET_Tn_CFG(hdev->num));

	cfg |= HPET_TN_ENABLE | HPET_TN_FSB;
	hpet_writel(cfg, HPET_Tn_CFG(hdev->num));
}

void hpet_msi_mask(struct irq_data *data)
{
	struct hpet_dev *hdev = static_cast<struct hpet_dev *>(irq_data_get_irq_handler_data(data));
	u32 cfg = hpet_readl(HPET_Tn_CFG(hdev->num));

	cfg &= ~(HPET_TN_ENABLE | HPET_TN_FSB);
	hpet_writel(cfg, HPET_Tn_CFG(hdev->num));
}

void hpet_msi_write(struct hpet_dev *hdev, struct msi_msg *msg)
{
	hpet_writel(msg->data, HPET_Tn_ROUTE(hdev->num));
	hpet_writel(msg->address_lo, HPET_Tn_ROUTE(hdev->num) + 4);
}

void hpet_msi_read(struct hpet_dev *hdev, struct msi_msg *msg)
{
	msg->data = hpet_readl(HPET_Tn_ROUTE(hdev->num));
	msg->address_lo = hpet_readl(HPET_Tn_ROUTE(hdev->num) + 4);
	msg->address_hi = 0;
}

irqreturn_t hpet_interrupt_handler(int irq, void *data)
{
	struct hpet_dev *dev = static_cast<struct hpet_dev *>(data);
	struct clock_event_device *hevt = &dev->evt;

	if (!hevt->event_handler) {
		pr_info("Spurious HPET timer interrupt on HPET timer %d\n", dev->num);
		return IRQ_HANDLED;
	}
	hevt->event_handler(hevt);
	return IRQ_HANDLED;
}

int is_hpet_enabled(void)
{
	return is_hpet_capable() && hpet_legacy_int_enabled;
}

int __init hpet_enable(void)
{
	u32 hpet_period, cfg, id;
	unsigned int i, last;

	if (!is_hpet_capable())
		return 0;

	hpet_set_mapping();
	if (!hpet_virt_address)
		return 0;

	/*
	 * Firmware that emulates the block may need a while after the first
	 * access before the configuration reads as anything but all ones.
	 */
	hpet_period = hpet_readl(HPET_PERIOD);
	for (i = 0; hpet_readl(HPET_CFG) == 0xFFFFFFFF; i++) {
		if (i == 1000) {
			pr_warn("HPET config register value = 0xFFFFFFFF. Disabling HPET\n");
			goto out_nohpet;
		}
	}

	if (hpet_period < HPET_MIN_PERIOD || hpet_period > HPET_MAX_PERIOD)
		goto out_nohpet;

	hpet_freq = (unsigned long)(FSEC_PER_SEC / hpet_period);

	id = hpet_readl(HPET_ID);
	hpet_print_config();

	/* Legacy routing needs channel 0 for the tick and channel 1 for the RTC emulation. */
	last = (id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
	if (!last)
		goto out_nohpet;

	cfg = hpet_readl(HPET_CFG);
	/* A second enabling (a block found late) saves afresh. */
	kfree(hpet_boot_cfg);
	hpet_boot_cfg = static_cast<u32 *>(kmalloc((last + 2) * sizeof(*hpet_boot_cfg), GFP_KERNEL));
	if (hpet_boot_cfg)
		*hpet_boot_cfg = cfg;
	else
		pr_warn("HPET initial state will not be saved\n");
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		pr_warn("HPET: Unrecognized bits %#x set in global cfg\n", cfg);

	for (i = 0; i <= last; ++i) {
		cfg = hpet_readl(HPET_Tn_CFG(i));
		if (hpet_boot_cfg)
			hpet_boot_cfg[i + 1] = cfg;
		cfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(cfg, HPET_Tn_CFG(i));
		cfg &= ~(HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP | HPET_TN_64BIT_CAP | HPET_TN_32BIT |
			 HPET_TN_ROUTE | HPET_TN_FSB | HPET_TN_FSB_CAP);
		if (cfg)
			pr_warn("HPET: Unrecognized bits %#x set in cfg#%u\n", cfg, i);
	}
	hpet_print_config();

	if (hpet_clocksource_register())
		goto out_nohpet;

	if (id & HPET_ID_LEGSUP) {
		hpet_legacy_clockevent_register();
		return 1;
	}
	return 0;

out_nohpet:
	kfree(hpet_boot_cfg);
	hpet_boot_cfg = nullptr;
	hpet_clear_mapping();
	hpet_address = 0;
	return 0;
}

/*
 * Hands the block to the HPET character device with the channels the
 * platform keeps: 0 and 1 (the legacy routes of the PIT and RTC) and every
 * channel serving a processor through MSI.
 */
static void __init hpet_reserve_platform_timers(unsigned int id)
{
	struct hpet_data hd;
	unsigned int nrtimers = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;

	memset(&hd, 0, sizeof(hd));
	hd.hd_phys_address = hpet_address;
	hd.hd_address = hpet_virt_address;
	hd.hd_nirqs = (unsigned short)nrtimers;
	hpet_reserve_timer(&hd, 0);
	hpet_reserve_timer(&hd, 1);
	hd.hd_irq[0] = HPET_LEGACY_8254;
	hd.hd_irq[1] = HPET_LEGACY_RTC;
	for (unsigned int i = 2; i < nrtimers && i < HPET_MAX_TIMERS; i++)
		hd.hd_irq[i] = (hpet_readl(HPET_Tn_CFG(i)) & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;

	for (unsigned int i = 0; hpet_devs && i < hpet_num_timers; i++) {
		struct hpet_dev *hdev = &hpet_devs[i];
		if (!(hdev->flags & HPET_DEV_VALID))
			continue;
		hd.hd_irq[hdev->num] = hdev->irq;
		hpet_reserve_timer(&hd, (int)hdev->num);
	}

	hpet_alloc(&hd);
}

/*
 * Prepares the channels legacy routing leaves free as per-CPU clock event
 * devices; each CPU coming online takes one until they run out.
 */
int __init hpet_late_init(void)
{
	int ret;

	if (boot_hpet_disable)
		return -ENODEV;
	/* An HPET the firmware did not announce but a chipset fix-up switched on. */
	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		hpet_enable();
	}
	if (!hpet_virt_address)
		return -ENODEV;

	if (hpet_readl(HPET_ID) & HPET_ID_LEGSUP)
		hpet_msi_capability_lookup(2);
	else
		hpet_msi_capability_lookup(0);

	hpet_reserve_platform_timers(hpet_readl(HPET_ID));
	hpet_print_config();

	if (hpet_msi_unneeded())
		return 0;

	ret = cpuhp_setup_state(CPUHP_AP_X86_HPET_ONLINE, "AP_X86_HPET_ONLINE", hpet_cpuhp_online, nullptr);
	if (ret)
		return ret;
	ret = cpuhp_setup_state(CPUHP_X86_HPET_DEAD, "X86_HPET_DEAD", nullptr, hpet_cpuhp_dead);
	if (ret)
		goto err_cpuhp;
	return 0;

err_cpuhp:
	cpuhp_remove_state(CPUHP_AP_X86_HPET_ONLINE);
	return ret;
}
fs_initcall(hpet_late_init);

void hpet_disable(void)
{
	if (!is_hpet_capable() || !hpet_virt_address)
		return;

	u32 cfg = hpet_readl(HPET_CFG);

	if (hpet_boot_cfg) {
		cfg = *hpet_boot_cfg;
	} else if (hpet_legacy_int_enabled) {
		cfg &= ~HPET_CFG_LEGACY;
		hpet_legacy_int_enabled = false;
	}
	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);

	if (!hpet_boot_cfg)
		return;

	u32 id = hpet_readl(HPET_ID);
	u32 last = (id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;

	for (id = 0; id <= last; ++id)
		hpet_writel(hpet_boot_cfg[id + 1], HPET_Tn_CFG(id));

	if (*hpet_boot_cfg & HPET_CFG_ENABLE)
		hpet_writel(*hpet_boot_cfg, HPET_CFG);
}

} // extern "C"

/* ---- CMOS clock interrupts emulated on channel 1 ---- */

namespace {

/* Interrupts are counted at 64 Hz when the periodic rate is that low. */
constexpr unsigned long DEFAULT_RTC_INT_FREQ = 64;
constexpr unsigned int DEFAULT_RTC_SHIFT = 6;
constexpr unsigned long RTC_NUM_INTS = 1;

constinit unsigned long hpet_rtc_flags;
constinit int hpet_prev_update_sec;
constinit struct rtc_time hpet_alarm_time;
constinit unsigned long hpet_pie_count;
constinit u32 hpet_t1_cmp;
constinit u32 hpet_default_delta;
constinit u32 hpet_pie_delta;
constinit unsigned long hpet_pie_limit;
constinit rtc_irq_handler irq_handler;

/* c1 is ahead of c2 on the wrapping 32-bit counter. */
inline bool hpet_cnt_ahead(u32 c1, u32 c2)
{
	return (s32)(c2 - c1) < 0;
}

void hpet_disable_rtc_channel(void)
{
	u32 cfg = hpet_readl(HPET_T1_CFG);

	cfg &= ~HPET_TN_ENABLE;
	hpet_writel(cfg, HPET_T1_CFG);
}

u32 hpet_rtc_delta(void)
{
	if (!(hpet_rtc_flags & RTC_PIE) || hpet_pie_limit)
		return hpet_default_delta;
	return hpet_pie_delta;
}

/* Each comparator step the counter already passed is an interrupt lost. */
void hpet_rtc_timer_reinit(void)
{
	u32 delta;
	int lost_ints = -1;

	if (!hpet_rtc_flags)
		hpet_disable_rtc_channel();

	delta = hpet_rtc_delta();
	do {
		hpet_t1_cmp += delta;
		hpet_writel(hpet_t1_cmp, HPET_T1_CMP);
		lost_ints++;
	} while (!hpet_cnt_ahead(hpet_t1_cmp, hpet_readl(HPET_COUNTER)));

	if (lost_ints) {
		if (hpet_rtc_flags & RTC_PIE)
			hpet_pie_count += (unsigned long)lost_ints;
		if (printk_ratelimit())
			pr_warn("hpet1: lost %d rtc interrupts\n", lost_ints);
	}
}

} // namespace

extern "C" {

int hpet_register_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	if (irq_handler)
		return -EBUSY;
	irq_handler = handler;
	return 0;
}

void hpet_unregister_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return;
	irq_handler = nullptr;
	hpet_rtc_flags = 0;
}

int hpet_rtc_timer_init(void)
{
	unsigned long flags;
	u32 cfg, cnt, delta;

	if (!is_hpet_enabled())
		return 0;

	if (!hpet_default_delta) {
		u64 clc = (u64)hpet_clockevent.mult * NSEC_PER_SEC;

		clc >>= hpet_clockevent.shift + DEFAULT_RTC_SHIFT;
		hpet_default_delta = (u32)clc;
	}
	delta = hpet_rtc_delta();

	local_irq_save(flags);
	cnt = delta + hpet_readl(HPET_COUNTER);
	hpet_writel(cnt, HPET_T1_CMP);
	hpet_t1_cmp = cnt;
	cfg = hpet_readl(HPET_T1_CFG);
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_T1_CFG);
	local_irq_restore(flags);
	return 1;
}

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags &= ~bit_mask;
	if (!hpet_rtc_flags)
		hpet_disable_rtc_channel();
	return 1;
}

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	unsigned long oldbits = hpet_rtc_flags;

	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags |= bit_mask;
	/* The first update interrupt only records the second. */
	if ((bit_mask & RTC_UIE) && !(oldbits & RTC_UIE))
		hpet_prev_update_sec = -1;
	if (!oldbits)
		hpet_rtc_timer_init();
	return 1;
}

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_alarm_time.tm_hour = hrs;
	hpet_alarm_time.tm_min = min;
	hpet_alarm_time.tm_sec = sec;
	return 1;
}

int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled())
		return 0;
	if (freq <= DEFAULT_RTC_INT_FREQ) {
		hpet_pie_limit = DEFAULT_RTC_INT_FREQ / freq;
	} else {
		u64 clc = (u64)hpet_clockevent.mult * NSEC_PER_SEC / freq;

		hpet_pie_delta = (u32)(clc >> hpet_clockevent.shift);
		hpet_pie_limit = 0;
	}
	return 1;
}

int hpet_rtc_dropped_irq(void)
{
	return is_hpet_enabled();
}

irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id)
{
	struct rtc_time curr_time;
	unsigned long rtc_int_flag = 0;

	hpet_rtc_timer_reinit();
	memset(&curr_time, 0, sizeof(curr_time));

	if (hpet_rtc_flags & (RTC_UIE | RTC_AIE))
		mc146818_get_time(&curr_time);

	if ((hpet_rtc_flags & RTC_UIE) && curr_time.tm_sec != hpet_prev_update_sec) {
		if (hpet_prev_update_sec >= 0)
			rtc_int_flag = RTC_UF;
		hpet_prev_update_sec = curr_time.tm_sec;
	}

	if ((hpet_rtc_flags & RTC_PIE) && ++hpet_pie_count >= hpet_pie_limit) {
		rtc_int_flag |= RTC_PF;
		hpet_pie_count = 0;
	}

	if ((hpet_rtc_flags & RTC_AIE) && curr_time.tm_sec == hpet_alarm_time.tm_sec &&
	    curr_time.tm_min == hpet_alarm_time.tm_min && curr_time.tm_hour == hpet_alarm_time.tm_hour)
		rtc_int_flag |= RTC_AF;

	if (rtc_int_flag) {
		rtc_int_flag |= RTC_IRQF | (RTC_NUM_INTS << 8);
		if (irq_handler)
			irq_handler((int)rtc_int_flag, dev_id);
	}
	return IRQ_HANDLED;
}

} // extern "C"
