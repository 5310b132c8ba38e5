/*
 * Running as a KVM guest: find the hypervisor, then switch on the
 * paravirtual features it offers -- asynchronous page faults (a task whose
 * page the host is swapping in sleeps instead of the whole virtual CPU),
 * steal-time accounting, paravirtual end-of-interrupt, a port delay that
 * does nothing, and halting lock waiters that the lock holder kicks awake.
 */
#include <varno/lockdep.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/preempt.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/cpuhotplug.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/reboot.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/swait.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/rcutree.h>
#include <asm/desc.h>
#include <asm/idle.h>
#include <asm/traps.h>
#include <asm/x86_init.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/special_insns.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/hypervisor.h>
#include <asm/paravirt.h>
#include <asm/qspinlock.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/smp.h>
#include "kvm_internal.h"
#include <varno/kprobes.h>

/* -1 not yet probed, 0 not a KVM guest, else the leaf base. */
static constinit long kvm_cpuid_base_cache = -1;

static constinit int kvmapf = 1;
static constinit int steal_acc = 1;
static constinit int kvmclock_vsyscall = 1;
static constinit int has_steal_clock;

DEFINE_PER_CPU(struct kvm_vcpu_pv_apf_data, apf_reason) __attribute__((aligned(64)));
DEFINE_PER_CPU(struct kvm_steal_time, steal_time) __attribute__((aligned(64)));
DEFINE_PER_CPU(unsigned long, kvm_apic_eoi);

static int __init parse_no_kvmapf(char *arg)
{
	kvmapf = 0;
	return 0;
}
early_param("no-kvmapf", parse_no_kvmapf);

static int __init parse_no_stealacc(char *arg)
{
	steal_acc = 0;
	return 0;
}
early_param("no-steal-acc", parse_no_stealacc);

static int __init parse_no_kvmclock_vsyscall(char *arg)
{
	kvmclock_vsyscall = 0;
	return 0;
}
early_param("no-kvmclock-vsyscall", parse_no_kvmclock_vsyscall);

static u32 kvm_cpuid_base(void)
{
	if (kvm_cpuid_base_cache < 0)
		kvm_cpuid_base_cache = kvm_detail::find_kvm_base(
			boot_cpu_has(X86_FEATURE_HYPERVISOR), boot_cpu_data.cpuid_level, [](u32 leaf) {
				kvm_detail::cpuid_out r;
				cpuid(leaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
				return r;
			});
	return (u32)kvm_cpuid_base_cache;
}

/* Port delays only slow a guest down: the host's emulated devices need none. */
static void kvm_io_delay(void)
{
}

extern "C" {

u32 kvm_detect(void)
{
	return kvm_cpuid_base();
}

bool kvm_para_available(void)
{
	return kvm_cpuid_base() != 0;
}
EXPORT_SYMBOL_GPL(kvm_para_available);

unsigned int kvm_arch_para_features(void)
{
	return cpuid_eax(kvm_cpuid_base() | KVM_CPUID_FEATURES);
}

u32 kvm_read_and_reset_pf_reason(void)
{
	u32 reason = 0;
	if (this_cpu_read(apf_reason.enabled)) {
		reason = this_cpu_read(apf_reason.reason);
		this_cpu_write(apf_reason.reason, 0);
	}
	return reason;
}
EXPORT_SYMBOL_GPL(kvm_read_and_reset_pf_reason);

/* Nanoseconds cpu was runnable while the host ran something else. */
u64 kvm_steal_clock(int cpu)
{
	struct kvm_steal_time *src = &per_cpu(steal_time, cpu);
	u32 version;
	u64 steal;

	do {
		version = READ_ONCE(src->version);
		__asm__ __volatile__("" ::: "memory");
		steal = READ_ONCE(src->steal);
		__asm__ __volatile__("" ::: "memory");
	} while ((version & 1) || version != READ_ONCE(src->version));
	return steal;
}

void kvm_disable_steal_time(void)
{
	if (!has_steal_clock)
		return;
	wrmsrl(MSR_KVM_STEAL_TIME, 0);
}

} // extern "C"

/* ---- Asynchronous page faults ---- */

/*
 * A task waiting for a page the host is bringing in. The node lives on the
 * waiter's stack; a wake-up that comes before its fault leaves a dummy node
 * from the allocator, which the later fault frees.
 */
struct kvm_task_sleep_node {
	struct hlist_node link;
	struct swait_queue_head wq;
	u32 token;
	int cpu;
	bool halted;  /* the waiter halts the CPU instead of sleeping */
	bool dummy;   /* allocated by an early wake-up: freed by whoever unlinks it */
};

/* All zero is an unlocked, empty bucket. */
struct kvm_task_sleep_head {
	raw_spinlock_t lock;
	struct hlist_head list;
};

static constexpr unsigned int KVM_TASK_SLEEP_HASHBITS = 8;
static constexpr unsigned int KVM_TASK_SLEEP_HASHSIZE = 1u << KVM_TASK_SLEEP_HASHBITS;
static constexpr u32 KVM_APF_WAKE_ALL = 0xffffffffu;

static struct kvm_task_sleep_head async_pf_sleepers[KVM_TASK_SLEEP_HASHSIZE];

static struct kvm_task_sleep_head *apf_bucket(u32 token)
{
	return &async_pf_sleepers[(u32)(token * 0x61C88647u) >> (32 - KVM_TASK_SLEEP_HASHBITS)];
}

static struct kvm_task_sleep_node *_find_apf_task(struct kvm_task_sleep_head *b, u32 token)
{
	struct kvm_task_sleep_node *n;
	hlist_for_each_entry(n, &b->list, link)
		if (n->token == token)
			return n;
	return nullptr;
}

/*
 * Called with the bucket locked and interrupts off. A waiter's node lives on
 * its stack, but the waiter sees itself unlinked only under this same lock,
 * so the node stays valid until the caller unlocks.
 */
static void apf_task_wake_one(struct kvm_task_sleep_node *n)
{
	lockdep_assert_held(&apf_bucket(n->token)->lock);
	hlist_del_init(&n->link);
	if (n->dummy) {
		kfree(n);
	} else if (n->halted) {
		/*
		 * A halting waiter keeps its CPU with preemption off, so that CPU
		 * cannot be taken down under it; with interrupts off here, none
		 * goes down between the test and the kick either.
		 */
		if (cpu_online(n->cpu))
			smp_send_reschedule(n->cpu);
	} else if (swait_active(&n->wq)) {
		swake_up(&n->wq);
	}
}

static void apf_task_wake_all(void)
{
	int cpu = (int)smp_processor_id();

	for (struct kvm_task_sleep_head &b : async_pf_sleepers) {
		struct kvm_task_sleep_node *n;
		struct hlist_node *next;

		RawSpinLockIrqSave guard(b.lock);
		hlist_for_each_entry_safe(n, next, &b.list, link)
			if (n->cpu == cpu)
				apf_task_wake_one(n);
	}
}

/*
 * Whether the waiter's node has been taken off its bucket. Looked at under
 * the bucket lock: a waker unlinks and kicks under it, so once this says
 * yes the waker is done with the node and the waiter may let it go.
 */
static bool apf_node_woken(struct kvm_task_sleep_head *b, struct kvm_task_sleep_node *n)
{
	RawSpinLock guard(b->lock);
	return hlist_unhashed(&n->link);
}

extern "C" {

/* Called from the fault entry, interrupts off. */
void kvm_async_pf_task_wait(u32 token)
{
	struct kvm_task_sleep_head *b = apf_bucket(token);
	struct kvm_task_sleep_node n, *e;
	DECLARE_SWAITQUEUE(wait);

	rcu_irq_enter();
	{
		RawSpinLock guard(b->lock);
		e = _find_apf_task(b, token);
		if (e && e->dummy) {
			/* The page arrived before the fault reached us. */
			hlist_del(&e->link);
			kfree(e);
			guard.unlock();
			rcu_irq_exit();
			return;
		}

		n.token = token;
		n.cpu = (int)smp_processor_id();
		n.dummy = false;
		/* A task that must not sleep here keeps the CPU and halts it instead. */
		n.halted = is_idle_task(current) || preempt_count() > 1 || current->rcu_read_lock_nesting;
		init_swait_queue_head(&n.wq);
		hlist_add_head(&n.link, &b->list);
	}

	/*
	 * A halting waiter stays on the CPU its node names until it is woken:
	 * even one in an RCU read-side section, which could otherwise be
	 * preempted at the end of an interrupt and move away from the kick.
	 */
	if (n.halted)
		preempt_disable();
	for (;;) {
		if (!n.halted)
			prepare_to_swait(&n.wq, &wait, TASK_UNINTERRUPTIBLE);
		if (apf_node_woken(b, &n))
			break;
		rcu_irq_exit();
		if (!n.halted) {
			local_irq_enable();
			schedule();
			local_irq_disable();
		} else {
			/* The reschedule interrupt of the wake-up ends the halt. */
			native_safe_halt();
			local_irq_disable();
		}
		rcu_irq_enter();
	}
	if (n.halted)
		preempt_enable();
	else
		finish_swait(&n.wq, &wait);
	rcu_irq_exit();
}
EXPORT_SYMBOL_GPL(kvm_async_pf_task_wait);

void kvm_async_pf_task_wake(u32 token)
{
	if (token == KVM_APF_WAKE_ALL) {
		apf_task_wake_all();
		return;
	}

	struct kvm_task_sleep_head *b = apf_bucket(token);
	for (;;) {
		{
			RawSpinLockIrqSave guard(b->lock);
			struct kvm_task_sleep_node *n = _find_apf_task(b, token);
			if (n) {
				apf_task_wake_one(n);
				return;
			}
			/* The wake-up came first: leave a mark for the fault to find. */
			n = (struct kvm_task_sleep_node *)kzalloc(sizeof(*n), GFP_ATOMIC);
			if (n) {
				n->token = token;
				n->cpu = (int)smp_processor_id();
				n->dummy = true;
				init_swait_queue_head(&n->wq);
				hlist_add_head(&n->link, &b->list);
				return;
			}
		}
		cpu_relax();
	}
}
EXPORT_SYMBOL_GPL(kvm_async_pf_task_wake);

/* The page-fault entry of a KVM guest: the host's events arrive as page faults. */
void do_async_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	switch (kvm_read_and_reset_pf_reason()) {
	case KVM_PV_REASON_PAGE_NOT_PRESENT:
		exit_idle();
		kvm_async_pf_task_wait((u32)read_cr2());
		break;
	case KVM_PV_REASON_PAGE_READY:
		rcu_irq_enter();
		exit_idle();
		kvm_async_pf_task_wake((u32)read_cr2());
		rcu_irq_exit();
		break;
	default:
		do_page_fault(regs, error_code);
		break;
	}
}

void __init kvm_apf_trap_init(void)
{
	set_intr_gate(X86_TRAP_PF, (const void *)async_page_fault);
	set_trace_intr_gate(X86_TRAP_PF, (const void *)async_page_fault);
}

/* Nodes queued under token; the fault-handling tests look at the buckets through it. */
int kvm_apf_queued(u32 token)
{
	struct kvm_task_sleep_head *b = apf_bucket(token);
	struct kvm_task_sleep_node *n;
	int count = 0;

	RawSpinLockIrqSave guard(b->lock);
	hlist_for_each_entry(n, &b->list, link)
		count += n->token == token;
	return count;
}

} // extern "C"

/*
 * The host sets bit 0 when this end-of-interrupt may be skipped. It touches
 * the word only while this CPU is stopped, so a plain test-and-clear does.
 */
static void kvm_guest_apic_eoi_write(u32 reg, u32 val)
{
	unsigned long *eoi = this_cpu_ptr(&kvm_apic_eoi);
	if (*eoi & (1UL << KVM_PV_EOI_BIT)) {
		*eoi &= ~(1UL << KVM_PV_EOI_BIT);
		return;
	}
	apic->write(APIC_EOI, APIC_EOI_ACK);
}

static void kvm_register_steal_time(void)
{
	int cpu = (int)smp_processor_id();
	struct kvm_steal_time *st = &per_cpu(steal_time, cpu);

	if (!has_steal_clock)
		return;
	wrmsrl(MSR_KVM_STEAL_TIME, (__pa(st) | KVM_MSR_ENABLED));
	pr_info("kvm-stealtime: cpu %d, msr %llx\n", cpu, (unsigned long long)__pa(st));
}

static void kvm_guest_cpu_init(void)
{
	if (!kvm_para_available())
		return;

	if (kvm_para_has_feature(KVM_FEATURE_ASYNC_PF) && kvmapf) {
		/* Events also in kernel mode: this kernel is preemptible. */
		u64 pa = __pa(this_cpu_ptr(&apf_reason));
		wrmsrl(MSR_KVM_ASYNC_PF_EN, pa | KVM_ASYNC_PF_ENABLED | KVM_ASYNC_PF_SEND_ALWAYS);
		__this_cpu_write(apf_reason.enabled, 1);
		pr_info("KVM setup async PF for cpu %d\n", (int)smp_processor_id());
	}

	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI)) {
		unsigned long *eoi = this_cpu_ptr(&kvm_apic_eoi);
		*eoi = 0;
		wrmsrl(MSR_KVM_PV_EOI_EN, __pa(eoi) | KVM_MSR_ENABLED);
	}

	if (has_steal_clock)
		kvm_register_steal_time();
}

static void kvm_pv_disable_apf(void)
{
	if (!this_cpu_read(apf_reason.enabled))
		return;
	wrmsrl(MSR_KVM_ASYNC_PF_EN, 0);
	this_cpu_write(apf_reason.enabled, 0);
	pr_info("Unregister pv shared memory for cpu %d\n", (int)smp_processor_id());
}

static void kvm_pv_disable_eoi(void)
{
	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI))
		wrmsrl(MSR_KVM_PV_EOI_EN, 0);
}

static void kvm_pv_guest_cpu_reboot(void *unused)
{
	kvm_pv_disable_eoi();
	kvm_pv_disable_apf();
	kvm_disable_steal_time();
}

/* The host must stop writing into guest memory before the next kernel owns it. */
static int kvm_pv_reboot_notify(struct notifier_block *nb, unsigned long code, void *unused)
{
	if (code == REBOOT_EVENT_RESTART)
		on_each_cpu(kvm_pv_guest_cpu_reboot, nullptr, 1);
	return NOTIFIER_RESULT_DONE;
}

static struct notifier_block kvm_pv_reboot_nb = {
	.notifier_call = kvm_pv_reboot_notify,
	.next = nullptr,
	.priority = 0,
};

/* Each secondary processor registers its own shared areas as it comes online. */
static int kvm_cpu_online(unsigned int cpu)
{
	local_irq_disable();
	kvm_guest_cpu_init();
	local_irq_enable();
	return 0;
}

/*
 * The areas of a processor going down are withdrawn from the host; the tasks
 * it queued for pages would never hear of them now, so they retry the access.
 */
static int kvm_cpu_down_prepare(unsigned int cpu)
{
	local_irq_disable();
	kvm_disable_steal_time();
	kvm_pv_disable_eoi();
	kvm_pv_disable_apf();
	apf_task_wake_all();
	local_irq_enable();
	return 0;
}

/* ---- Halting lock waiters ---- */

/* Wake the CPU halted in kvm_wait. */
static void kvm_kick_cpu(int cpu)
{
	unsigned long flags = 0;
	unsigned long apicid = per_cpu(x86_cpu_to_apicid, cpu);
	kvm_hypercall2(KVM_HC_KICK_CPU, flags, apicid);
}

/* Halt while *ptr still holds val; the holder's kick ends the halt. */
static void kvm_wait(u8 *ptr, u8 val)
{
	unsigned long flags;

	if (in_nmi())
		return;

	local_irq_save(flags);
	if (READ_ONCE(*ptr) != val)
		goto out;
	/* Interrupts come back on only if they were: a kick must not be lost in between. */
	if (arch_irqs_disabled_flags(flags))
		native_halt();
	else
		native_safe_halt();
out:
	local_irq_restore(flags);
}

extern "C" void __init kvm_spinlock_init(void)
{
	if (!kvm_para_available())
		return;
	if (!kvm_para_has_feature(KVM_FEATURE_PV_UNHALT))
		return;

	__pv_init_lock_hash();
	pv_lock_ops.queued_spin_lock_slowpath = __pv_queued_spin_lock_slowpath;
	pv_lock_ops.queued_spin_unlock.func = (void *)__raw_callee_save___pv_queued_spin_unlock;
	pv_lock_ops.wait = kvm_wait;
	pv_lock_ops.kick = kvm_kick_cpu;
}

static int __init kvm_spinlock_init_jump(void)
{
	if (!kvm_para_available())
		return 0;
	if (!kvm_para_has_feature(KVM_FEATURE_PV_UNHALT))
		return 0;
	static_branch_inc(&paravirt_ticketlocks_enabled);
	pr_info("KVM setup paravirtual spinlock\n");
	return 0;
}
early_initcall(kvm_spinlock_init_jump);

/* The boot CPU's part of the start-up: its shared areas, then the lock operations. */
static void __init kvm_smp_prepare_boot_cpu(void)
{
	kvm_guest_cpu_init();
	native_smp_prepare_boot_cpu();
	kvm_spinlock_init();
}

extern "C" void __init kvm_guest_init(void)
{
	if (!kvm_para_available())
		return;

	pv_info.name = "KVM";
	if (kvm_para_has_feature(KVM_FEATURE_NOP_IO_DELAY))
		pv_cpu_ops.io_delay = kvm_io_delay;
	/* The host's timer interrupt routing is known good: skip the IO-APIC's timer probe. */
	no_timer_check = 1;
	register_reboot_notifier(&kvm_pv_reboot_nb);

	for (struct kvm_task_sleep_head &b : async_pf_sleepers) {
		raw_spin_lock_init(&b.lock);
		INIT_HLIST_HEAD(&b.list);
	}
	if (kvm_para_has_feature(KVM_FEATURE_ASYNC_PF))
		x86_init.irqs.trap_init = kvm_apf_trap_init;

	if (kvm_para_has_feature(KVM_FEATURE_STEAL_TIME)) {
		has_steal_clock = 1;
		pv_time_ops.steal_clock = kvm_steal_clock;
	}
	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI))
		apic_set_eoi_write(kvm_guest_apic_eoi_write);
	if (kvmclock_vsyscall)
		kvm_setup_vsyscall_timeinfo();

	smp_ops.smp_prepare_boot_cpu = kvm_smp_prepare_boot_cpu;
	if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "x86/kvm:online", kvm_cpu_online,
				      kvm_cpu_down_prepare) < 0)
		pr_err("kvm_guest: Failed to install cpu hotplug callbacks\n");
	/* An overcommitted host stalls guests long enough to look like lock-ups. */
	hardlockup_detector_disable();
}

/* Steal time counts against the run queues' clocks only when asked. */
static int __init activate_jump_labels(void)
{
	if (has_steal_clock) {
		static_branch_inc(&paravirt_steal_enabled);
		if (steal_acc)
			static_branch_inc(&paravirt_steal_rq_enabled);
	}
	return 0;
}
arch_initcall(activate_jump_labels);

static bool kvm_x2apic_available(void)
{
	return kvm_para_available();
}

extern "C" const struct hypervisor_x86 x86_hyper_kvm = {
	.name = "KVM",
	.detect = kvm_detect,
	.set_cpu_features = nullptr,
	.init_platform = nullptr,
	.x2apic_available = kvm_x2apic_available,
	.pin_vcpu = nullptr,
};
EXPORT_SYMBOL_GPL(x86_hyper_kvm);

/* The page-fault entry under KVM: never probed. */
NOKPROBE_SYMBOL(do_async_page_fault);
NOKPROBE_SYMBOL(kvm_read_and_reset_pf_reason);
