/*
 * The interrupt core on the running kernel: descriptors, the level, edge
 * and fast-EOI flows over a software chip that counts its operations,
 * forced and oneshot interrupt threads, request errors, disable depth and
 * the /proc/irq affinity files.
 * Interrupts are raised by calling the flow handler as the vector code
 * would, with interrupts disabled.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/numa.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <uapi/varno/sched.h>
#include <varno/kstrtox.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/wait.h>
#include "ktest_procfs.h"
#include "ktest_sysfs_files.h"
#include "ktest_threads.h"

namespace {

struct SoftChip {
	struct irq_chip chip;
	int ack, mask, unmask, eoi;
};

SoftChip *soft(struct irq_data *d)
{
	return container_of(d->chip, SoftChip, chip);
}

void sc_ack(struct irq_data *d) { soft(d)->ack++; }
void sc_mask(struct irq_data *d) { soft(d)->mask++; }
void sc_unmask(struct irq_data *d) { soft(d)->unmask++; }
void sc_eoi(struct irq_data *d) { soft(d)->eoi++; }

void soft_init(SoftChip *c, unsigned long flags)
{
	memset(c, 0, sizeof(*c));
	c->chip.name = "ktest-soft";
	c->chip.irq_ack = sc_ack;
	c->chip.irq_mask = sc_mask;
	c->chip.irq_unmask = sc_unmask;
	c->chip.irq_eoi = sc_eoi;
	c->chip.flags = flags;
}

void soft_zero(SoftChip *c)
{
	c->ack = c->mask = c->unmask = c->eoi = 0;
}

struct Dev {
	int calls;
	int thread_calls;
	irqreturn_t ret;
	bool raise_again;
};

irqreturn_t dev_handler(int irq, void *dev_id)
{
	auto *d = static_cast<Dev *>(dev_id);
	d->calls++;
	if (d->raise_again) {
		d->raise_again = false;
		generic_handle_irq((unsigned int)irq);
	}
	return d->ret;
}

irqreturn_t dev_thread(int irq, void *dev_id)
{
	static_cast<Dev *>(dev_id)->thread_calls++;
	return IRQ_HANDLED;
}

void raise(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(irq);
	local_irq_restore(flags);
}

/* A fresh line driven by chip c through flow; 0 when none could be had. */
unsigned int new_line(SoftChip *c, irq_flow_handler_t flow)
{
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	if (irq < 0)
		return 0;
	irq_set_chip_and_handler((unsigned int)irq, &c->chip, flow);
	return (unsigned int)irq;
}

bool line_masked(unsigned int irq)
{
	return irqd_irq_masked(irq_get_irq_data(irq));
}

void descriptors(struct ktest *t)
{
	int irq = irq_alloc_descs(-1, 64, 2, NUMA_NO_NODE);
	KTEST_ASSERT(t, irq >= 64);
	KTEST_EXPECT_EQ(t, irq_alloc_descs(irq, irq, 1, NUMA_NO_NODE), -EEXIST);
	KTEST_EXPECT_EQ(t, irq_alloc_descs(irq + 5, irq + 6, 1, NUMA_NO_NODE), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_alloc_descs(-1, 64, 0, NUMA_NO_NODE), -EINVAL);

	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	KTEST_ASSERT(t, desc);
	KTEST_EXPECT_EQ(t, desc->depth, 1);
	KTEST_EXPECT(t, irqd_irq_disabled(&desc->irq_data));
	KTEST_EXPECT(t, desc->irq_data.chip == &no_irq_chip);
	irq_free_descs((unsigned int)irq, 2);
	KTEST_EXPECT(t, !irq_to_desc((unsigned int)irq));
	KTEST_EXPECT_EQ(t, generic_handle_irq((unsigned int)irq), -EINVAL);
	/* The legacy lines exist from boot on. */
	KTEST_EXPECT(t, irq_to_desc(0) != nullptr);
}

void level_flow(struct ktest *t)
{
	SoftChip c;
	Dev d = { 0, 0, IRQ_HANDLED, false };
	soft_init(&c, 0);
	unsigned int irq = new_line(&c, handle_level_irq);
	KTEST_ASSERT(t, irq);
	KTEST_ASSERT(t, request_irq(irq, dev_handler, IRQ_REQ_NO_THREAD, "ktest-level", &d) == 0);
	soft_zero(&c);

	raise(irq);
	KTEST_EXPECT_EQ(t, d.calls, 1);
	KTEST_EXPECT_EQ(t, c.mask, 1);
	KTEST_EXPECT_EQ(t, c.ack, 1);
	KTEST_EXPECT_EQ(t, c.unmask, 1);
	KTEST_EXPECT_EQ(t, kstat_irqs(irq), 1);

	/* Lazy disable: the next interrupt finds the line disabled and masks it. */
	disable_irq(irq);
	raise(irq);
	KTEST_EXPECT_EQ(t, d.calls, 1);
	KTEST_EXPECT(t, line_masked(irq));
	free_irq(irq, &d);
	irq_free_desc(irq);
}

void edge_replay(struct ktest *t)
{
	SoftChip c;
	Dev d = { 0, 0, IRQ_HANDLED, true };
	soft_init(&c, 0);
	unsigned int irq = new_line(&c, handle_edge_irq);
	KTEST_ASSERT(t, irq);
	KTEST_ASSERT(t, request_irq(irq, dev_handler, IRQ_REQ_NO_THREAD, "ktest-edge", &d) == 0);
	soft_zero(&c);

	raise(irq);
	KTEST_EXPECT_EQ(t, d.calls, 2);
	KTEST_EXPECT_EQ(t, c.mask, 1);
	KTEST_EXPECT_EQ(t, c.unmask, 1);
	KTEST_EXPECT(t, !line_masked(irq));
	free_irq(irq, &d);
	irq_free_desc(irq);
}

void fasteoi_threaded_eoi(struct ktest *t)
{
	SoftChip c;
	Dev d = { 0, 0, IRQ_HANDLED, false };
	soft_init(&c, IRQCHIP_EOI_THREADED);
	unsigned int irq = new_line(&c, handle_fasteoi_irq);
	KTEST_ASSERT(t, irq);
	KTEST_ASSERT(t, request_threaded_irq(irq, nullptr, dev_thread, IRQ_REQ_ONESHOT, "ktest-eoi", &d) == 0);
	soft_zero(&c);

	/*
	 * The interrupt thread may not run before the checks of its line: on one
	 * processor; with others idle it runs there at once.
	 */
	bool one_cpu = num_online_cpus() == 1;
	preempt_disable();
	raise(irq);
	if (one_cpu) {
		KTEST_EXPECT(t, line_masked(irq));
		KTEST_EXPECT_EQ(t, c.eoi, 0);
	}
	preempt_enable();
	synchronize_irq(irq);
	KTEST_EXPECT_EQ(t, d.thread_calls, 1);
	KTEST_EXPECT_EQ(t, c.eoi, 1);
	KTEST_EXPECT(t, !line_masked(irq));
	free_irq(irq, &d);
	irq_free_desc(irq);
}

void forced_thread(struct ktest *t)
{
	/* With other processors idle the thread runs at once, before the second interrupt. */
	if (num_online_cpus() > 1)
		KTEST_SKIP(t, "the thread shares this processor only when it is the only one");
	SoftChip c;
	Dev d = { 0, 0, IRQ_HANDLED, false };
	soft_init(&c, 0);
	unsigned int irq = new_line(&c, handle_level_irq);
	KTEST_ASSERT(t, irq);
	KTEST_ASSERT(t, request_irq(irq, dev_handler, 0, "ktest-forced", &d) == 0);

	/* Both interrupts come before the thread can run: it handles them once. */
	preempt_disable();
	raise(irq);
	raise(irq);
	KTEST_EXPECT_EQ(t, d.calls, 0);
	KTEST_EXPECT(t, line_masked(irq));
	preempt_enable();
	synchronize_irq(irq);
	KTEST_EXPECT_EQ(t, d.calls, 1);
	KTEST_EXPECT(t, !line_masked(irq));
	free_irq(irq, &d);
	irq_free_desc(irq);
}

/* Where each handler ran: the tasks of the primary and the secondary thread. */
struct ThreadDev {
	struct task_struct *handler_in, *thread_fn_in;
};

irqreturn_t note_handler(int irq, void *dev_id)
{
	static_cast<ThreadDev *>(dev_id)->handler_in = current;
	return IRQ_WAKE_THREAD;
}

irqreturn_t note_thread_fn(int irq, void *dev_id)
{
	static_cast<ThreadDev *>(dev_id)->thread_fn_in = current;
	return IRQ_HANDLED;
}

bool is_fifo(const struct task_struct *p, unsigned int prio)
{
	return p && p->policy == SCHED_FIFO && p->rt_priority == prio;
}

int sc_set_affinity(struct irq_data *, const struct cpumask *, bool) { return IRQ_SET_MASK_OK; }

/* An affinity change reaches both threads of a forced action, the secondary one too. */
void both_threads_follow_the_line_affinity(struct ktest *t)
{
	SoftChip c;
	ThreadDev d = {};
	soft_init(&c, 0);
	c.chip.irq_set_affinity = sc_set_affinity;
	unsigned int irq = new_line(&c, handle_level_irq);
	KTEST_ASSERT(t, irq);
	irq_set_status_flags(irq, IRQ_MOVE_PCNTXT);
	KTEST_ASSERT(t, request_threaded_irq(irq, note_handler, note_thread_fn, 0, "kt-aff", &d) == 0);
	struct irqaction *action = irq_to_desc(irq)->action;
	KTEST_ASSERT(t, action && action->thread && action->secondary && action->secondary->thread);
	struct irqaction *secondary = action->secondary;

	/* Each thread took the line's mask when it started. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
		return !test_bit(IRQTF_AFFINITY, &action->thread_flags) &&
		       !test_bit(IRQTF_AFFINITY, &secondary->thread_flags);
	}));
	KTEST_ASSERT(t, irq_set_affinity(irq, cpumask_of(0)) == 0);
	KTEST_EXPECT(t, test_bit(IRQTF_AFFINITY, &action->thread_flags));
	KTEST_EXPECT(t, test_bit(IRQTF_AFFINITY, &secondary->thread_flags));

	/* Their next passes apply it. */
	raise(irq);
	synchronize_irq(irq);
	KTEST_EXPECT(t, d.handler_in == action->thread);
	KTEST_EXPECT(t, d.thread_fn_in == secondary->thread);
	KTEST_EXPECT(t, !test_bit(IRQTF_AFFINITY, &secondary->thread_flags));
	KTEST_EXPECT(t, cpumask_equal(&secondary->thread->cpus_allowed, cpumask_of(0)));
	free_irq(irq, &d);
	irq_free_desc(irq);
}

void threads_are_named_fifo_threads(struct ktest *t)
{
	SoftChip c;
	ThreadDev d = {};
	char want[TASK_COMM_LEN];
	soft_init(&c, 0);
	unsigned int irq = new_line(&c, handle_level_irq);
	KTEST_ASSERT(t, irq);
	/* Both handlers: the primary one moves to "irq/N-name", the thread function to "irq/N-s-name". */
	KTEST_ASSERT(t, request_threaded_irq(irq, note_handler, note_thread_fn, 0, "kt", &d) == 0);
	struct irqaction *action = irq_to_desc(irq)->action;
	KTEST_ASSERT(t, action && action->thread && action->secondary && action->secondary->thread);
	struct task_struct *primary = action->thread, *secondary = action->secondary->thread;

	snprintf(want, sizeof(want), "irq/%u-kt", irq);
	KTEST_EXPECT_STREQ(t, primary->comm, want);
	KTEST_EXPECT(t, is_fifo(primary, 50));
	snprintf(want, sizeof(want), "irq/%u-s-kt", irq);
	KTEST_EXPECT_STREQ(t, secondary->comm, want);
	KTEST_EXPECT(t, is_fifo(secondary, 49));

	raise(irq);
	synchronize_irq(irq);
	KTEST_EXPECT(t, d.handler_in == primary);
	KTEST_EXPECT(t, d.thread_fn_in == secondary);
	KTEST_EXPECT(t, !line_masked(irq));

	/* Freeing the action stops both threads. */
	get_task_struct(primary);
	get_task_struct(secondary);
	free_irq(irq, &d);
	KTEST_EXPECT(t, primary->flags & PF_EXITING);
	KTEST_EXPECT(t, secondary->flags & PF_EXITING);
	put_task_struct(primary);
	put_task_struct(secondary);
	irq_free_desc(irq);
}

void request_errors(struct ktest *t)
{
	SoftChip c;
	Dev a = { 0, 0, IRQ_HANDLED, false }, b = a;
	soft_init(&c, 0);
	unsigned int irq = new_line(&c, handle_level_irq);
	KTEST_ASSERT(t, irq);

	KTEST_EXPECT_EQ(t, request_irq(IRQ_NOT_CONNECTED, dev_handler, 0, "x", &a), -ENOTCONN);
	KTEST_EXPECT_EQ(t, request_irq(irq, dev_handler, IRQ_REQ_SHARED, "x", nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, request_threaded_irq(irq, nullptr, nullptr, 0, "x", &a), -EINVAL);
	KTEST_EXPECT_EQ(t, request_irq(irq, dev_handler, IRQ_REQ_COND_SUSPEND, "x", &a), -EINVAL);

	KTEST_ASSERT(t, request_irq(irq, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD | IRQ_REQ_PROBE_SHARED,
				    "a", &a) == 0);
	KTEST_EXPECT_EQ(t, request_irq(irq, dev_handler, IRQ_REQ_NO_THREAD | IRQ_REQ_PROBE_SHARED, "b", &b),
			-EBUSY);
	KTEST_EXPECT_EQ(t, request_irq(irq, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED, "b", &b),
			-EBUSY); /* oneshot (forced threading) differs */
	KTEST_ASSERT(t, request_irq(irq, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "b", &b) == 0);

	a.ret = IRQ_NONE;
	raise(irq);
	KTEST_EXPECT_EQ(t, a.calls, 1);
	KTEST_EXPECT_EQ(t, b.calls, 1);
	free_irq(irq, &a);
	free_irq(irq, &b);
	KTEST_EXPECT(t, irqd_irq_disabled(irq_get_irq_data(irq)));
	irq_free_desc(irq);
}

/*
 * A free_irq() of a line's last action waits for the action's running
 * thread; a driver requesting the line meanwhile gets it once the free is
 * done, with the line's oneshot state the old thread left behind cleared.
 * Static: a free_irq() that is never woken keeps using them.
 */
struct FreeWhileRunning {
	unsigned int irq;
	bool release, in_thread, freed, requested;
	int request_ret;
	Dev a, b;
};
FreeWhileRunning fwr;

irqreturn_t blocking_thread(int irq, void *dev_id)
{
	WRITE_ONCE(fwr.in_thread, true);
	while (!READ_ONCE(fwr.release))
		msleep(1);
	return IRQ_HANDLED;
}

int free_first_action(void *)
{
	free_irq(fwr.irq, &fwr.a);
	ktest_threads::set_done(fwr.freed);
	return ktest_threads::park_until_stopped();
}

int request_second_action(void *)
{
	fwr.request_ret = request_irq(fwr.irq, dev_handler, IRQ_REQ_NO_THREAD, "kt-b", &fwr.b);
	ktest_threads::set_done(fwr.requested);
	return ktest_threads::park_until_stopped();
}

void request_during_free_of_running_thread(struct ktest *t)
{
	static SoftChip c;
	soft_init(&c, 0);
	fwr = {};
	fwr.b.ret = IRQ_HANDLED;
	fwr.irq = new_line(&c, handle_level_irq);
	KTEST_ASSERT(t, fwr.irq);
	struct irq_desc *desc = irq_to_desc(fwr.irq);
	KTEST_ASSERT(t, request_threaded_irq(fwr.irq, nullptr, blocking_thread, IRQ_REQ_ONESHOT, "kt-a",
					     &fwr.a) == 0);
	raise(fwr.irq);
	KTEST_ASSERT(t, ktest_threads::yield_until([] { return READ_ONCE(fwr.in_thread); }));

	/* The free unlinks the action and sleeps until the thread is done. */
	struct task_struct *freer = kthread_run(free_first_action, nullptr, "kt-irq-free");
	KTEST_ASSERT(t, !IS_ERR(freer));
	KTEST_ASSERT(t, ktest_threads::yield_until([&] { return waitqueue_active(&desc->wait_for_threads) != 0; }));
	KTEST_EXPECT(t, !desc->action);

	/* Another driver requests the line meanwhile; its request may finish first. */
	struct task_struct *requester = kthread_run(request_second_action, nullptr, "kt-irq-req");
	KTEST_ASSERT(t, !IS_ERR(requester));
	ktest_threads::yield_until([] { return ktest_threads::is_done(fwr.requested); }, 100000000ULL);
	WRITE_ONCE(fwr.release, true);
	/* A free that sleeps for good fails here and leaves its thread and the line alone. */
	KTEST_ASSERT(t, ktest_threads::yield_until([] {
		return ktest_threads::is_done(fwr.freed) && ktest_threads::is_done(fwr.requested);
	}));
	KTEST_EXPECT_EQ(t, fwr.request_ret, 0);
	KTEST_EXPECT_EQ(t, desc->threads_oneshot, 0UL);
	raise(fwr.irq);
	KTEST_EXPECT_EQ(t, fwr.b.calls, 1);
	KTEST_EXPECT(t, !line_masked(fwr.irq));
	kthread_stop(freer);
	kthread_stop(requester);
	free_irq(fwr.irq, &fwr.b);
	irq_free_desc(fwr.irq);
}

void disable_depth(struct ktest *t)
{
	SoftChip c;
	Dev d = { 0, 0, IRQ_HANDLED, false };
	soft_init(&c, 0);
	unsigned int irq = new_line(&c, handle_level_irq);
	KTEST_ASSERT(t, irq);
	KTEST_ASSERT(t, request_irq(irq, dev_handler, IRQ_REQ_NO_THREAD, "ktest-depth", &d) == 0);
	struct irq_desc *desc = irq_to_desc(irq);

	disable_irq(irq);
	disable_irq_nosync(irq);
	KTEST_EXPECT_EQ(t, desc->depth, 2);
	enable_irq(irq);
	KTEST_EXPECT(t, irqd_irq_disabled(&desc->irq_data));
	enable_irq(irq);
	KTEST_EXPECT_EQ(t, desc->depth, 0);
	KTEST_EXPECT(t, !irqd_irq_disabled(&desc->irq_data));
	raise(irq);
	KTEST_EXPECT_EQ(t, d.calls, 1);
	free_irq(irq, &d);
	irq_free_desc(irq);
}

void unbalanced_enable(struct ktest *t)
{
	if (!ktest_named("irq_core_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	SoftChip c;
	Dev d = { 0, 0, IRQ_HANDLED, false };
	soft_init(&c, 0);
	unsigned int irq = new_line(&c, handle_level_irq);
	KTEST_ASSERT(t, irq);
	KTEST_ASSERT(t, request_irq(irq, dev_handler, IRQ_REQ_NO_THREAD, "ktest-unbal", &d) == 0);
	struct irq_desc *desc = irq_to_desc(irq);

	/* Warns "Unbalanced enable for IRQ %d" and leaves the line as it was. */
	enable_irq(irq);
	KTEST_EXPECT_EQ(t, desc->depth, 0);
	KTEST_EXPECT(t, !irqd_irq_disabled(&desc->irq_data));
	free_irq(irq, &d);
	irq_free_desc(irq);
}

/* A chip that routes only from interrupt context: it records each mask it is given. */
struct RouteChip {
	SoftChip soft;
	int routed;
	struct cpumask last;
};

int rc_set_affinity(struct irq_data *d, const struct cpumask *mask, bool force)
{
	auto *r = container_of(d->chip, RouteChip, soft.chip);
	r->routed++;
	cpumask_copy(&r->last, mask);
	return IRQ_SET_MASK_OK;
}

/* The acknowledge path of such a chip carries out a pending move. */
void apply_pending_move(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	irq_move_masked_irq(&desc->irq_data);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

/* The affinity files of /proc/irq/<n>: parsing, the deferred move and who may write. */
void proc_affinity_files(struct ktest *t)
{
	static RouteChip r;
	soft_init(&r.soft, 0);
	r.soft.chip.irq_set_affinity = rc_set_affinity;
	r.routed = 0;
	unsigned int irq = new_line(&r.soft, handle_level_irq);
	KTEST_ASSERT(t, irq);
	Dev d = { 0, 0, IRQ_HANDLED, false };
	KTEST_ASSERT(t, request_irq(irq, dev_handler, IRQ_REQ_NO_THREAD, "ktest-route", &d) == 0);
	struct irq_desc *desc = irq_to_desc(irq);
	char hex[48], list[48], buf[64];
	snprintf(hex, sizeof(hex), "irq/%u/smp_affinity", irq);
	snprintf(list, sizeof(list), "irq/%u/smp_affinity_list", irq);

	/* Moved at the next interrupt; until then the files show the pending mask. */
	int routed = r.routed;
	KTEST_EXPECT_EQ(t, ktest_procfs::write(hex, "1\n"), 2L);
	KTEST_EXPECT_EQ(t, r.routed, routed);
	KTEST_EXPECT_STREQ(t, ktest_procfs::read(list, buf, sizeof(buf), true), "0");
	apply_pending_move(irq);
	KTEST_EXPECT_EQ(t, r.routed, routed + 1);
	KTEST_EXPECT(t, cpumask_equal(&r.last, cpumask_of(0)));
	KTEST_EXPECT(t, cpumask_equal(desc->irq_common_data.affinity, cpumask_of(0)));

	struct {
		const char *file, *text;
		long want;
	} writes[] = {
		{ list, "0\n", 2 },	     /* a list naming CPU 0 */
		{ hex, "0", 1 },	     /* no online CPU: the kernel chooses */
		{ hex, "zz", -EINVAL },	     /* not a mask */
		{ list, "0-", -EINVAL },     /* a range without end */
		{ list, "600", -ERANGE },    /* beyond every CPU */
	};
	for (const auto &w : writes)
		KTEST_EXPECT_EQ(t, ktest_procfs::write(w.file, w.text), w.want);

	/* The kernel manages the affinity: user space may not change it. */
	__irqd_to_state(&desc->irq_data) |= IRQD_AFFINITY_MANAGED;
	KTEST_EXPECT_EQ(t, ktest_procfs::write(hex, "1"), (long)-EIO);
	KTEST_EXPECT_EQ(t, ktest_procfs::write(list, "0"), (long)-EIO);
	__irqd_to_state(&desc->irq_data) &= ~IRQD_AFFINITY_MANAGED;

	free_irq(irq, &d);
	irq_free_desc(irq);
}

/* The text of /sys/kernel/irq/<irq>/<file>, or "<error>" when it cannot be read. */
const char *irq_file(unsigned int irq, const char *file, char *buf, size_t len)
{
	char path[64];
	snprintf(path, sizeof(path), "kernel/irq/%u/%s", irq, file);
	if (ktest_sysfs::read_at(path, buf, len) < 0)
		snprintf(buf, len, "<error>");
	return buf;
}

/* Each line has a read-only directory describing it, from allocation to free. */
void sysfs_directory(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	KTEST_EXPECT(t, ktest_sysfs::exists("kernel/irq/0"));
	SoftChip c;
	soft_init(&c, 0);
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	KTEST_ASSERT(t, irq > 0);
	const unsigned int line = (unsigned int)irq;
	irq_set_chip_and_handler_name(line, &c.chip, handle_level_irq, "ktest-flow");

	static char buf[512];
	struct {
		const char *file, *want;
	} fresh[] = { { "chip_name", "ktest-soft\n" }, { "hwirq", "" },	   { "type", "edge\n" },
		      { "name", "ktest-flow\n" },	 { "actions", "" } };
	for (const auto &f : fresh)
		KTEST_EXPECT_STREQ(t, irq_file(line, f.file, buf, sizeof(buf)), f.want);

	/* Two shared actions, the level type and one interrupt. */
	Dev a = { 0, 0, IRQ_HANDLED, false }, b = { 0, 0, IRQ_NONE, false };
	KTEST_ASSERT(t, request_irq(line, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "ktest-a", &a) == 0);
	KTEST_ASSERT(t, request_irq(line, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "ktest-b", &b) == 0);
	irq_set_status_flags(line, IRQ_LEVEL);
	raise(line);
	KTEST_EXPECT_STREQ(t, irq_file(line, "actions", buf, sizeof(buf)), "ktest-a,ktest-b\n");
	KTEST_EXPECT_STREQ(t, irq_file(line, "type", buf, sizeof(buf)), "level\n");

	/* One count per possible CPU, separated by commas; together they make the one interrupt. */
	irq_file(line, "per_cpu_count", buf, sizeof(buf));
	unsigned int fields = 0, total = 0;
	const char *p = buf;
	for (;;) {
		char *end;
		unsigned long v = simple_strtoul(p, &end, 10);
		if (end == p)
			break;
		total += (unsigned int)v;
		fields++;
		p = end;
		if (*p != ',')
			break;
		p++;
	}
	KTEST_EXPECT_EQ(t, fields, num_possible_cpus());
	KTEST_EXPECT_EQ(t, total, 1u);
	KTEST_EXPECT_EQ(t, *p, '\n');

	free_irq(line, &b);
	free_irq(line, &a);
	char path[64];
	snprintf(path, sizeof(path), "kernel/irq/%u", line);
	KTEST_EXPECT(t, ktest_sysfs::exists(path));
	irq_free_desc(line);
	KTEST_EXPECT(t, !ktest_sysfs::exists(path));
}

/* The accounting's switches are the "spurious" parameters, writable by root. */
void spurious_parameters(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	const bool saved = noirqdebug;
	char buf[8];
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("module/spurious/parameters/noirqdebug", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, noirqdebug ? "Y\n" : "N\n");
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("module/spurious/parameters/irqfixup", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at("module/spurious/parameters/noirqdebug", "Y", 1), 1);
	KTEST_EXPECT(t, noirqdebug);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at("module/spurious/parameters/noirqdebug", "N", 1), 1);
	KTEST_EXPECT(t, !noirqdebug);
	noirqdebug = saved;
}

} // namespace

KTEST_SUITE(irq_core, KTEST_CASE(descriptors), KTEST_CASE(level_flow), KTEST_CASE(edge_replay),
	    KTEST_CASE(fasteoi_threaded_eoi), KTEST_CASE(forced_thread), KTEST_CASE(threads_are_named_fifo_threads),
	    KTEST_CASE(both_threads_follow_the_line_affinity),
	    KTEST_CASE(request_errors), KTEST_CASE(request_during_free_of_running_thread),
	    KTEST_CASE(disable_depth), KTEST_CASE(proc_affinity_files), KTEST_CASE(sysfs_directory),
	    KTEST_CASE(spurious_parameters));

/* Separate: its warning would fail a suite run that rejects warnings. */
KTEST_SUITE(irq_core_warn, KTEST_CASE(unbalanced_enable));
