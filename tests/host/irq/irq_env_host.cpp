/*
 * Host environment of the interrupt core: what it calls in the softirq,
 * spurious-detection, domain, affinity and architecture code, recorded for
 * the tests, and kernel threads the test runs itself: a thread runs when
 * the test says so, until it would sleep (its schedule() jumps back to the
 * test), and starts its function afresh the next time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "irq/irq_env_host.h"

#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/workqueue.h>
#include <varno/sched.h>
#include <varno/task_work.h>
#include <varno/nodemask.h>
#include <varno/bottom_half.h>
#include <varno/radix-tree.h>
#include <varno/kobject.h>
#include <varno/kref.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include "host_unprefix.h"

namespace {
IrqHostCalls calls;

/* A kernel thread of the host: its function, data and stop request. */
struct HostThread {
	struct task_struct *task;
	int (*fn)(void *);
	void *data;
	bool stop;
	int exit_code;
};

std::vector<HostThread *> &threads()
{
	static std::vector<HostThread *> list;
	return list;
}

HostThread *running;
std::jmp_buf sleep_point;

HostThread *host_thread_of(struct task_struct *p)
{
	for (HostThread *h : threads())
		if (h->task == p)
			return h;
	return nullptr;
}

/* Runs the thread until it sleeps (false) or returns (true, exit code kept). */
bool run_thread(HostThread *h)
{
	struct task_struct *saved = current_task;
	bool ended = false;

	running = h;
	current_task = h->task;
	if (setjmp(sleep_point) == 0) {
		h->exit_code = h->fn(h->data);
		ended = true;
	}
	current_task = saved;
	running = nullptr;
	return ended;
}

/* Interrupt threads with a pass due (their action's IRQTF_RUNTHREAD set). */
HostThread *first_due()
{
	for (HostThread *h : threads()) {
		auto *action = static_cast<struct irqaction *>(h->data);
		if (test_bit(IRQTF_RUNTHREAD, &action->thread_flags))
			return h;
	}
	return nullptr;
}

std::vector<work_struct *> &queued()
{
	static std::vector<work_struct *> list;
	return list;
}

FakeChip *fake(irq_data *d)
{
	return reinterpret_cast<FakeChip *>(d->chip);
}

unsigned int f_startup(irq_data *d)
{
	fake(d)->startup++;
	fake(d)->hw_masked = false;
	return 0;
}
void f_shutdown(irq_data *d) { fake(d)->shutdown++; fake(d)->hw_masked = true; }
void f_enable(irq_data *d) { fake(d)->enable++; fake(d)->hw_masked = false; }
void f_disable(irq_data *d) { fake(d)->disable++; fake(d)->hw_masked = true; }
void f_ack(irq_data *d) { fake(d)->ack++; }
void f_mask(irq_data *d) { fake(d)->mask++; fake(d)->hw_masked = true; }
void f_mask_ack(irq_data *d) { fake(d)->mask_ack++; fake(d)->hw_masked = true; }
void f_unmask(irq_data *d) { fake(d)->unmask++; fake(d)->hw_masked = false; }
void f_eoi(irq_data *d) { fake(d)->eoi++; }
int f_set_type(irq_data *d, unsigned int type)
{
	fake(d)->set_type++;
	return fake(d)->set_type_ret;
}
int f_set_wake(irq_data *d, unsigned int on)
{
	fake(d)->set_wake++;
	return fake(d)->set_wake_ret;
}
int f_request_res(irq_data *d)
{
	fake(d)->request_res++;
	return fake(d)->request_res_ret;
}
void f_release_res(irq_data *d) { fake(d)->release_res++; }
} // namespace

static_assert(offsetof(FakeChip, chip) == 0, "the chip pointer is the FakeChip pointer");

FakeChip::FakeChip(unsigned long flags, bool with_disable, bool with_mask_ack)
{
	chip.name = "fake";
	chip.irq_shutdown = f_shutdown;
	chip.irq_ack = f_ack;
	chip.irq_mask = f_mask;
	chip.irq_unmask = f_unmask;
	chip.irq_eoi = f_eoi;
	chip.irq_set_type = f_set_type;
	chip.irq_set_wake = f_set_wake;
	chip.irq_request_resources = f_request_res;
	chip.irq_release_resources = f_release_res;
	if (with_disable)
		chip.irq_disable = f_disable;
	if (with_mask_ack)
		chip.irq_mask_ack = f_mask_ack;
	chip.flags = flags;
	(void)f_startup;
	(void)f_enable;
}

void FakeChip::reset_counts()
{
	startup = shutdown = enable = disable = ack = mask = mask_ack = unmask = eoi = 0;
	set_type = set_wake = request_res = release_res = 0;
}

namespace {
/* The descriptor map needs the radix tree's node cache. */
class IrqHostEnvironment : public ::testing::Environment {
public:
	void SetUp() override
	{
		radix_tree_init();
		/* The test itself runs as a task, so that it can wait for the threads. */
		static struct task_struct test_task;
		current_task = &test_task;
	}
};
[[maybe_unused]] ::testing::Environment *const irq_env =
	::testing::AddGlobalTestEnvironment(new IrqHostEnvironment);
} // namespace

IrqHostCalls &irq_host_calls() { return calls; }

void irq_host_reset()
{
	calls = IrqHostCalls{};
	queued().clear();
}

size_t irq_host_work_pending()
{
	size_t n = 0;
	for (HostThread *h : threads())
		n += test_bit(IRQTF_RUNTHREAD, &static_cast<struct irqaction *>(h->data)->thread_flags);
	return n;
}

bool irq_host_run_one()
{
	HostThread *h = first_due();
	if (!h)
		return false;
	run_thread(h);
	return true;
}

void irq_host_run_work()
{
	while (irq_host_run_one()) {
	}
}

struct task_struct *irq_host_thread_task(size_t i)
{
	return i < threads().size() ? threads()[i]->task : nullptr;
}

/* The kernel threads' calls (their headers' sched_param would clash with the C library's). */
extern "C" {
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	auto *p = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
	va_list args;

	va_start(args, namefmt);
	vsnprintf(p->comm, sizeof(p->comm), namefmt, args);
	va_end(args);
	atomic_set(&p->usage, 1);
	p->flags = PF_KTHREAD;
	p->state = TASK_UNINTERRUPTIBLE;
	threads().push_back(new HostThread{ p, threadfn, data, false, 0 });
	return p;
}

int kthread_stop(struct task_struct *p)
{
	HostThread *h = host_thread_of(p);
	if (!h)
		return -EINVAL;
	h->stop = true;
	p->flags |= PF_EXITING;
	EXPECT_TRUE(run_thread(h)) << "a stopped thread ends";
	threads().erase(std::find(threads().begin(), threads().end(), h));
	int ret = h->exit_code;
	delete h;
	/* The thread's own reference. */
	put_task_struct(p);
	return ret;
}

bool kthread_should_stop(void)
{
	return running && running->stop;
}

void schedule(void)
{
	/* A host thread sleeps: back to whoever ran it. */
	if (running)
		std::longjmp(sleep_point, 1);
	/* The test sleeps (synchronize_irq): the threads with a pass due run meanwhile. */
	irq_host_run_work();
}

int wake_up_process(struct task_struct *p)
{
	p->state = TASK_RUNNING;
	return 1;
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	p->policy = (unsigned int)policy;
	p->rt_priority = (unsigned int)param->sched_priority;
	return 0;
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	return 0;
}

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
	return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
	return nullptr;
}

void __put_task_struct_cb(struct callback_head *rhp)
{
	free(container_of(rhp, struct task_struct, put_rcu));
}

DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
nodemask_t node_states[NR_NODE_STATES];

/* Never dereferenced: only its identity is passed around. */
struct workqueue_struct *system_wq = (struct workqueue_struct *)0x1;

bool queue_work(struct workqueue_struct *, struct work_struct *work)
{
	if (std::find(queued().begin(), queued().end(), work) != queued().end())
		return false;
	queued().push_back(work);
	return true;
}

bool flush_work(struct work_struct *work)
{
	auto it = std::find(queued().begin(), queued().end(), work);
	if (it == queued().end())
		return false;
	queued().erase(it);
	work->func(work);
	return true;
}

bool cancel_work_sync(struct work_struct *work)
{
	auto it = std::find(queued().begin(), queued().end(), work);
	if (it == queued().end())
		return false;
	queued().erase(it);
	return true;
}

int cpu_to_node(int cpu) { return 0; }

unsigned int irq_host_dynirq_base;
unsigned int arch_dynirq_lower_bound(unsigned int from) { return irq_host_dynirq_base; }

bool noirqdebug;

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	calls.note_interrupt++;
	calls.last_note_ret = action_ret;
}

bool irq_wait_for_poll(struct irq_desc *desc) { return false; }

void check_irq_resend(struct irq_desc *desc) { calls.check_irq_resend++; }

int setup_affinity(struct irq_desc *desc, struct cpumask *mask)
{
	calls.setup_affinity++;
	return 0;
}

void irq_domain_activate_irq(struct irq_data *d) { calls.activate++; }
void irq_domain_deactivate_irq(struct irq_data *d) { calls.deactivate++; }

void ack_bad_irq(unsigned int irq) { calls.ack_bad_irq++; }

/* The architecture's boot sizing: the 16 legacy lines, no vector domain. */
int arch_probe_nr_irqs(void) { return 16; }
int arch_early_irq_init(void) { return 0; }

void __local_bh_disable(void) { calls.bh_disable++; }
void __local_bh_enable(void) { calls.bh_enable++; }
void _local_bh_enable(void) { calls.bh_enable_nosoftirq++; }

/* The /proc/irq directories: no proc here. */
void register_irq_proc(unsigned int irq, struct irq_desc *desc) {}
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc) {}
void register_handler_proc(unsigned int irq, struct irqaction *action) {}
void unregister_handler_proc(unsigned int irq, struct irqaction *action) {}
/* The interrupt threads feed the entropy pool and pin themselves for it. */
void add_interrupt_randomness(int irq, int irq_flags, unsigned long ip) {}
void migrate_disable(void) {}
void migrate_enable(void) {}
/* Power management: no chip here has a parent device; wakeups and syscore ops are noted. */
int __pm_runtime_resume(struct device *dev, int rpmflags) { return 0; }
int __pm_runtime_idle(struct device *dev, int rpmflags) { return 0; }
void pm_system_irq_wakeup(unsigned int irq) { calls.system_wakeups++; }
void register_syscore_ops(struct syscore_ops *ops) {}
} // extern "C"

/*
 * Kobjects without sysfs: /sys/kernel/irq is never made here (its initcall
 * does not run), so descriptors only live and die by their reference.
 */
namespace {
void host_kobject_release(struct kref *kref)
{
	struct kobject *kobj = container_of(kref, struct kobject, kref);
	kobj->ktype->release(kobj);
}
} // namespace

extern "C" {
struct kobject *kernel_kobj;
const struct sysfs_ops kobj_sysfs_ops = {};

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	kref_init(&kobj->kref);
	kobj->ktype = ktype;
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	ADD_FAILURE() << "no sysfs on the host";
	return -1;
}

void kobject_del(struct kobject *kobj) {}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	return nullptr;
}

void kobject_put(struct kobject *kobj)
{
	kref_put(&kobj->kref, host_kobject_release);
}
}
