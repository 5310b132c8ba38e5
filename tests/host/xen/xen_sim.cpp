/*
 * The simulated hypervisor, xenstore daemon and the guest-side services the
 * Xen code calls (IRQ descriptors, the scheduler's sleep) — see xen_sim.h.
 */
#include "xen_sim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>
#include <cstdarg>

#include "common/percpu_host.h"
#include "common/physmem_host.h"
#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/events.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/page.h>
#include <varno/timer.h>
#include <asm/io.h>
#include <asm/bootparam.h>
#include <varno/console.h>
#include <asm/page.h>
#include <varno/irq.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/slab.h>
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/notifier.h>
#include <varno/workqueue.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/vmalloc.h>
#include <varno/sysfs.h>
#include <varno/kobject.h>
#include <varno/device/class.h>
#include <asm/hardirq.h>
#include "../../../drivers/xen/xenbus/xenbus.h"
#include <varno/msi.h>
#include <varno/xen/mca.h>
#include <varno/xen/xen_pmu.h>
#include <asm/e820.h>
#include "host_unprefix.h"

namespace xensim {

// reset() replaces this object with a fresh Hypervisor, so hooks, forced errors and recorded calls
// from one test do not reach the next; set them after reset(), not before it.
Hypervisor hv;
Store store;
// Null while no store is attached. step() serves the store, the reader and the watch callbacks
// only when it is set, and reset() points it at the shared page only for a caller that asks for a
// store.
xenstore_domain_interface *ring;
struct shared_info *shared;
std::vector<IrqHit> hits;
// While set, step() leaves queued watch callbacks unrun, though messages are still read from the
// ring. reset() does not touch this flag.
bool hold_watches;
static std::vector<std::function<bool()>> backends;
static uint32_t store_port;
// Guards against re-entry: a message handler or watch callback run by step() may itself sleep,
// which calls step() again. Without them the same reader or callback loop would start a second
// time inside itself.
static bool in_reader, in_watch;
static long idle_steps;

std::map<std::pair<uint16_t, uint32_t>, ForeignGrant> foreign_grants;
// Live mappings by handle. An unmap erases its entry, so unmapping the same handle twice answers
// GNTST_bad_handle the second time.
std::map<uint32_t, std::pair<uint16_t, uint32_t>> grant_handles;
std::map<unsigned int, unsigned int> grant_ops;
std::vector<unsigned int> sleeps;
std::map<unsigned long, uint64_t *> area_ptes;
std::map<std::string, struct ::attribute *> sysfs_files;
// Names the group whose next creation fails. sysfs_create_group() clears it when it fails, so a
// second attempt succeeds.
std::string sysfs_fail_group;
std::vector<std::string> ipi_calls;
} // namespace xensim

using namespace xensim;

/* Guest-side services: the running task, interrupt accounting, sleeping. */

static struct task_struct sim_task;
/* The "xenwatch" thread's own task, current while a watch callback runs. */
static struct task_struct sim_watch_task;

extern "C" {

struct task_struct *current_task = &sim_task;
unsigned int num_processors = xensim::NR_VCPUS;
irq_cpustat_t irq_stat;
struct pt_regs *irq_regs;
int nr_irqs = 256;
int cpu_number;
unsigned long volatile jiffies;
int reset_devices;

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key) {}

/* Nothing in the simulation waits on a completion; the tests look at the count. */
void complete(struct completion *x)
{
	x->done++;
}

/* No second thread completes anything while the guest waits: only what is done already counts. */
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	// Everything that can happen without time passing happens first, replies from the store
	// included. The count then decides: a completion already done returns the whole timeout,
	// otherwise the wait counts as expired at once and jiffies does not move.
	settle();
	return x->done ? (x->done--, timeout) : 0;
}

bool completion_done(struct completion *x)
{
	return x->done != 0;
}

unsigned int get_random_int(void)
{
	// A fixed value keeps each run the same.
	return 4;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	return kstrdup(s, gfp);
}

/* The store's threads are the simulation's steps here, never real threads. */
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	return static_cast<struct task_struct *>(ERR_PTR(-ENOSYS));
}

void irq_enter(void) {}

void scheduler_ipi(void)
{
	// The suffix is the vCPU that took the interrupt, because deliver() switches host_cpu around
	// the upcall: on vCPU 1 this records "resched@1".
	ipi_calls.push_back("resched@" + std::to_string(host_cpu));
}

void generic_smp_call_function_single_interrupt(void)
{
	ipi_calls.push_back("callfunc@" + std::to_string(host_cpu));
}

void irq_work_run(void)
{
	ipi_calls.push_back("irqwork@" + std::to_string(host_cpu));
}
void irq_exit(void) {}
void exit_idle(void) {}

/*
 * How deep the guest is in sleeps. The "xenwatch" thread only runs while the
 * guest's other work is idle (depth 0): run from inside a sleep, a callback
 * would wait for the request mutex its own caller holds, which a real second
 * thread would simply wait out.
 */
static int sleep_depth;

// One sleep of the guest is one step() of the simulation. The raised depth keeps that step from
// running watch callbacks. Any progress clears the idle count; 100001 sleeps in a row without
// progress abort the run, so a lost event shows up as a message instead of a hang.
static void sim_wait(void)
{
	sleep_depth++;
	bool moved = step();
	sleep_depth--;
	if (moved) {
		idle_steps = 0;
		return;
	}
	if (++idle_steps > 100000) {
		fprintf(stderr, "xen simulation: the guest waits for something that never comes\n");
		abort();
	}
}

void schedule(void)
{
	sim_wait();
	// The sleeper is made runnable whether or not anything woke it, so callers must test their
	// condition again after each return, as with a spurious wakeup.
	__atomic_store_n(&sim_task.state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
}

long schedule_timeout(long timeout)
{
	schedule();
	// Each call uses up one tick whatever happened, so a loop that passes the result back in ends:
	// 3 gives 2, then 1, then 0. jiffies is not advanced here.
	return timeout > 1 ? timeout - 1 : 0;
}

/* A timed sleep lets the simulated time pass as well. */
long schedule_timeout_interruptible(long timeout)
{
	jiffies += (unsigned long)timeout;
	schedule();
	return 0;
}

long io_schedule_timeout(long timeout)
{
	return schedule_timeout(timeout);
}

int wake_up_process(struct task_struct *p)
{
	__atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
	return 1;
}

int try_to_wake_up(struct task_struct *p, unsigned int, int)
{
	return wake_up_process(p);
}

int default_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	return try_to_wake_up(static_cast<struct task_struct *>(wait->private_data), mode, sync);
}

bool kthread_should_stop(void)
{
	return false;
}

} // extern "C"

/* IRQ descriptors: enough of the generic layer for the event-channel code. */

namespace {
// One descriptor slot. data.common points at the common member of the same element, so a slot must
// be filled in place: a copy in another slot would still point at the first one.
struct FakeIrq {
	bool used;
	struct irq_data data;
	struct irq_common_data common;
	struct irq_chip *chip;
	irq_handler_t handler;
	void *dev_id;
	irq_flow_handler_t flow;
	const char *name;
	struct msi_desc *msi;
};
FakeIrq irqs[256];

// Chip callbacks are run with interrupts disabled. The saved flags are restored rather than
// interrupts simply enabled, so a caller that already had them off keeps them off.
void with_irqs_off(const std::function<void()> &fn)
{
	unsigned long flags = arch_local_irq_save();
	fn();
	arch_local_irq_restore(flags);
}
} // namespace

extern "C" {

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct cpumask *affinity)
{
	/* A number asked for is given exactly, when free. */
	if (irq >= 0) {
		// Checked before the table is indexed: 8 descriptors from 250 would end at 258, beyond the
		// 256 slots, and are refused.
		if ((unsigned int)irq + cnt > 256)
			return -EINVAL;
		for (unsigned int i = 0; i < cnt; i++)
			if (irqs[irq + i].used)
				return -EEXIST;
		from = (unsigned int)irq;
	}
	// For an exact request the first pass succeeds, since the range was just found free. Otherwise
	// the search never starts below 16. With only 18 in use, a request for 4 from 0 fails at 16,
	// 17 and 18 and returns 19.
	for (unsigned int start = irq >= 0 ? from : (from < 16 ? 16 : from); start + cnt <= 256; start++) {
		bool free = true;
		for (unsigned int i = 0; i < cnt; i++)
			free = free && !irqs[start + i].used;
		if (!free)
			continue;
		for (unsigned int i = 0; i < cnt; i++) {
			FakeIrq &f = irqs[start + i];
			// The whole slot is wiped first, so nothing of an earlier user remains; the used mark
			// and the pointer to the common part must be set after that.
			f = FakeIrq{};
			f.used = true;
			f.data.irq = start + i;
			f.data.common = &f.common;
		}
		return (int)start;
	}
	return -ENOMEM;
}

void irq_free_descs(unsigned int irq, unsigned int cnt)
{
	for (unsigned int i = 0; i < cnt; i++)
		irqs[irq + i] = FakeIrq{};
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	// Also serves the functions below as their validity test: null for a number out of range or
	// not allocated.
	return irq < 256 && irqs[irq].used ? &irqs[irq].data : nullptr;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	if (!irq_get_irq_data(irq))
		return -EINVAL;
	irqs[irq].common.handler_data = data;
	return 0;
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	// The chip is kept twice: the slot's own pointer is what the request, mask and handle
	// functions here call through, the one in irq_data is what chip code can read. The number must
	// be an allocated one, as it is not checked.
	irqs[irq].chip = chip;
	irqs[irq].data.chip = chip;
	irqs[irq].flow = handle;
	irqs[irq].name = name;
}

void handle_fasteoi_irq(struct irq_desc *desc) {}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry)
{
	if (!irq_get_irq_data(irq) || hv.msi_desc_refused)
		return -EINVAL;
	irqs[irq].msi = entry;
	if (entry)
		entry->irq = irq;
	return 0;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set) {}
void handle_edge_irq(struct irq_desc *desc) {}
void handle_percpu_irq(struct irq_desc *desc) {}
void irq_move_masked_irq(struct irq_data *data) {}

// The chip must have been set before, because the request ends by calling its irq_unmask. The
// handler and its argument are stored first, so an event let through by the unmask finds them in
// place. The flags, the name and the thread function are not used.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long flags, const char *name, void *dev_id)
{
	if (!irq_get_irq_data(irq))
		return -EINVAL;
	irqs[irq].handler = handler;
	irqs[irq].dev_id = dev_id;
	with_irqs_off([&] { irqs[irq].chip->irq_unmask(&irqs[irq].data); });
	return 0;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

void free_irq(unsigned int irq, void *dev_id)
{
	if (!irq_get_irq_data(irq))
		return;
	// Masked first, so that no further event is let through to a handler about to go. The
	// descriptor and its chip stay, and the number can be requested again without a new
	// allocation.
	with_irqs_off([&] { irqs[irq].chip->irq_mask(&irqs[irq].data); });
	irqs[irq].handler = nullptr;
}

void disable_irq(unsigned int irq)
{
	with_irqs_off([&] { irqs[irq].chip->irq_disable(&irqs[irq].data); });
}

void enable_irq(unsigned int irq)
{
	with_irqs_off([&] { irqs[irq].chip->irq_unmask(&irqs[irq].data); });
}

// Stands in for the flow handler, which is stored but not run. The hit is recorded even if no
// handler is installed. The ack comes before the handler, so that an event arriving while the
// handler works is seen as a new one and not wiped by a late ack.
int generic_handle_irq(unsigned int irq)
{
	if (!irq_get_irq_data(irq))
		return -EINVAL;
	FakeIrq &f = irqs[irq];
	hits.push_back({ irq, host_cpu });
	if (f.chip && f.chip->irq_ack)
		f.chip->irq_ack(&f.data);
	if (f.handler)
		f.handler((int)irq, f.dev_id);
	return 0;
}

} // extern "C"

/* The hypervisor. */

uint32_t Hypervisor::alloc_port(Port::Kind kind)
{
	// Port 0 is never handed out; reset() creates its slot so that real ports start at 1. The
	// lowest closed port is reused first: with 1 to 3 allocated and 2 closed, the next two calls
	// give 2 and 4. Growing the vector may move it, so a Port reference must not be kept across
	// this call.
	for (uint32_t p = 1; p < ports.size(); p++) {
		if (ports[p].kind == Port::FREE) {
			ports[p] = Port{};
			ports[p].kind = kind;
			return p;
		}
	}
	ports.push_back(Port{});
	ports.back().kind = kind;
	return (uint32_t)ports.size() - 1;
}

// Returns whether the bit was set before. Bit 70 is bit 6 of word 1. The access is atomic because
// the guest changes the same words.
static bool test_and_set(unsigned long *words, unsigned int bit)
{
	unsigned long m = 1UL << (bit % 64);
	return __atomic_fetch_or(&words[bit / 64], m, __ATOMIC_SEQ_CST) & m;
}

// Decides whether EVTCHNOP_init_control is accepted. It lives outside hv, so the fresh Hypervisor
// made by reset() leaves it unchanged.
bool xensim::offer_fifo;

// Each page the guest added holds 1024 event words, so port 2050 is word 2 of page 2. Null means
// that the guest has not expanded its array that far.
uint32_t *Hypervisor::fifo_word(uint32_t port)
{
	if (port / 1024 >= fifo_pages.size())
		return nullptr;
	return fifo_pages[port / 1024] + port % 1024;
}

void Hypervisor::fifo_link(uint32_t port)
{
	uint32_t *w = fifo_word(port);
	if (!w || port >= ports.size())
		return;
	uint32_t old = __atomic_fetch_or(w, 1u << EVTCHN_FIFO_PENDING, __ATOMIC_SEQ_CST);
	// PENDING is already recorded at this point. A masked port is not queued; EVTCHNOP_unmask
	// comes back here for it later. A linked port already sits in a queue, and linking it twice
	// would break the chain.
	if (old & ((1u << EVTCHN_FIFO_MASKED) | (1u << EVTCHN_FIFO_LINKED)))
		return;
	__atomic_fetch_or(w, 1u << EVTCHN_FIFO_LINKED, __ATOMIC_SEQ_CST);
	unsigned int vcpu = ports[port].vcpu, q = ports[port].priority;
	::evtchn_fifo_control_block *cb = fifo_cb[vcpu];
	if (!cb)
		return;
	uint32_t tail = fifo_tail[vcpu][q];
	uint32_t *tw = tail ? fifo_word(tail) : nullptr;
	// A tail that is still LINKED has not been consumed, so the new port goes behind it; otherwise
	// the queue is empty and the port becomes its head. Port 5 on an empty queue sets head and
	// tail to 5; port 9 then goes into the link field of word 5. The compare-and-exchange loop
	// keeps flag bits that the guest may change meanwhile.
	if (tw && (__atomic_load_n(tw, __ATOMIC_SEQ_CST) & (1u << EVTCHN_FIFO_LINKED))) {
		uint32_t cur = __atomic_load_n(tw, __ATOMIC_SEQ_CST), want;
		do
			want = (cur & ~EVTCHN_FIFO_LINK_MASK) | port;
		while (!__atomic_compare_exchange_n(tw, &cur, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	} else {
		cb->head[q] = port;
	}
	fifo_tail[vcpu][q] = port;
	// Set only after the port is linked, so a guest that sees the ready bit also finds the queue
	// filled. The upcall flag comes last for the same reason.
	__atomic_fetch_or(&cb->ready, 1u << q, __ATOMIC_SEQ_CST);
	shared->vcpu_info[vcpu].evtchn_upcall_pending = 1;
}

void Hypervisor::raise(uint32_t port)
{
	if (fifo_active) {
		fifo_link(port);
		return;
	}
	// The pending bit is set even for a masked port, and the function then stops: the event is not
	// lost, since EVTCHNOP_unmask finds the bit and raises the port again.
	test_and_set(shared->evtchn_pending, port);
	if ((shared->evtchn_mask[port / 64] >> (port % 64)) & 1)
		return;
	// The selector tells the vCPU which pending word to look at: port 70 bound to vCPU 1 sets bit
	// 1 in that vCPU's selector. deliver() acts only on the upcall flag.
	struct vcpu_info *v = &shared->vcpu_info[ports[port].vcpu];
	if (!test_and_set(&v->evtchn_pending_sel, port / 64))
		v->evtchn_upcall_pending = 1;
	else
		v->evtchn_upcall_pending = 1;
}

static long evtchn_op(int cmd, void *arg)
{
	if (hv.on_evtchn_op)
		hv.on_evtchn_op(cmd);
	// A forced result is returned before anything is changed, so a failed operation leaves the
	// ports as they were. The hook above runs even then.
	auto forced = hv.fail_evtchn.find(cmd);
	if (forced != hv.fail_evtchn.end())
		return forced->second;

	switch (cmd) {
	case EVTCHNOP_alloc_unbound: {
		auto *a = static_cast<struct evtchn_alloc_unbound *>(arg);
		a->port = hv.alloc_port(Port::UNBOUND);
		hv.ports[a->port].remote_dom = a->remote_dom;
		return 0;
	}
	case EVTCHNOP_bind_interdomain: {
		auto *a = static_cast<struct evtchn_bind_interdomain *>(arg);
		a->local_port = hv.alloc_port(Port::INTERDOMAIN);
		hv.ports[a->local_port].remote_dom = a->remote_dom;
		hv.ports[a->local_port].remote_port = a->remote_port;
		return 0;
	}
	case EVTCHNOP_bind_virq: {
		auto *a = static_cast<struct evtchn_bind_virq *>(arg);
		// A virtual interrupt can be bound once per vCPU; the same one on another vCPU gets a port
		// of its own.
		for (const Port &p : hv.ports)
			if (p.kind == Port::VIRQ && p.virq == a->virq && p.vcpu == a->vcpu)
				return -EEXIST;
		a->port = hv.alloc_port(Port::VIRQ);
		hv.ports[a->port].virq = a->virq;
		hv.ports[a->port].vcpu = a->vcpu;
		return 0;
	}
	case EVTCHNOP_status: {
		/* What one of the domain's own ports is bound to; ports never allocated are not valid. */
		auto *a = static_cast<struct evtchn_status *>(arg);
		hv.status_queries++;
		if (a->dom != DOMID_SELF)
			return -ESRCH;
		if (a->port >= hv.ports.size())
			return -EINVAL;
		const Port &p = hv.ports[a->port];
		// Indexed by the port's kind, so the order here must follow the Port::Kind enumeration.
		// Port 0 has a slot but is reported as closed without looking at it.
		static constexpr uint32_t stat[] = { EVTCHNSTAT_closed, EVTCHNSTAT_unbound, EVTCHNSTAT_interdomain,
						     EVTCHNSTAT_virq, EVTCHNSTAT_ipi, EVTCHNSTAT_pirq };
		a->status = a->port == 0 ? EVTCHNSTAT_closed : stat[p.kind];
		a->vcpu = p.vcpu;
		a->u = {};
		if (p.kind == Port::VIRQ)
			a->u.virq = p.virq;
		else if (p.kind == Port::INTERDOMAIN) {
			a->u.interdomain.dom = p.remote_dom;
			a->u.interdomain.port = p.remote_port;
		} else if (p.kind == Port::UNBOUND)
			a->u.unbound.dom = p.remote_dom;
		return 0;
	}
	case EVTCHNOP_bind_pirq: {
		auto *a = static_cast<struct evtchn_bind_pirq *>(arg);
		hv.pirq_binds.emplace_back(a->pirq, a->flags);
		a->port = hv.alloc_port(Port::PIRQ);
		return 0;
	}
	case EVTCHNOP_bind_ipi: {
		auto *a = static_cast<struct evtchn_bind_ipi *>(arg);
		a->port = hv.alloc_port(Port::IPI);
		hv.ports[a->port].vcpu = a->vcpu;
		return 0;
	}
	case EVTCHNOP_close: {
		auto *a = static_cast<struct evtchn_close *>(arg);
		if (a->port == 0 || a->port >= hv.ports.size() || hv.ports[a->port].kind == Port::FREE)
			return -EINVAL;
		// The slot becomes free for reuse by alloc_port(). The pending bit is cleared with it, or
		// the next owner of this number would receive an event meant for the old one.
		hv.ports[a->port] = Port{};
		__atomic_fetch_and(&shared->evtchn_pending[a->port / 64], ~(1UL << (a->port % 64)),
				   __ATOMIC_SEQ_CST);
		return 0;
	}
	case EVTCHNOP_send: {
		auto *a = static_cast<struct evtchn_send *>(arg);
		if (a->port == 0 || a->port >= hv.ports.size() || hv.ports[a->port].kind == Port::FREE)
			return -EINVAL;
		Port &p = hv.ports[a->port];
		p.sends++;
		// An IPI comes straight back to this domain as an event. For the other kinds on_send plays
		// the remote end, if the test installed it; the send is counted in each case.
		if (p.kind == Port::IPI)
			hv.raise(a->port);
		else if (p.on_send)
			p.on_send();
		return 0;
	}
	case EVTCHNOP_init_control: {
		auto *a = static_cast<struct evtchn_init_control *>(arg);
		if (!xensim::offer_fifo)
			return -ENOSYS;
		if (a->vcpu >= (unsigned int)NR_VCPUS || a->offset != 0)
			return -EINVAL;
		// The guest passes a frame number: 0x120 is the block at guest physical address 0x120000.
		// From here on fifo_link() writes queue heads and ready bits there, and raise() takes the
		// FIFO path for all ports.
		hv.fifo_cb[a->vcpu] = static_cast<::evtchn_fifo_control_block *>(
			__va((unsigned long)a->control_gfn << 12));
		memset(hv.fifo_tail[a->vcpu], 0, sizeof(hv.fifo_tail[a->vcpu]));
		a->link_bits = EVTCHN_FIFO_LINK_BITS;
		hv.fifo_active = true;
		return 0;
	}
	case EVTCHNOP_expand_array: {
		auto *a = static_cast<struct evtchn_expand_array *>(arg);
		if (!hv.fifo_active)
			return -ENOSYS;
		// The limit counts pages already added: with 2, two expansions succeed and the third and
		// later ones return the chosen error. A negative value turns this off.
		if (hv.expand_fail_at >= 0 && hv.fifo_pages.size() >= (size_t)hv.expand_fail_at)
			return hv.expand_error;
		if (hv.fifo_pages.size() >= 128)
			return ENOSPC_SIM;
		hv.fifo_pages.push_back(static_cast<uint32_t *>(__va((unsigned long)a->array_gfn << 12)));
		hv.fifo_gfns.push_back((unsigned long)a->array_gfn);
		return 0;
	}
	case EVTCHNOP_set_priority: {
		auto *a = static_cast<struct evtchn_set_priority *>(arg);
		if (a->port == 0 || a->port >= hv.ports.size() || a->priority >= 16)
			return -EINVAL;
		hv.ports[a->port].priority = a->priority;
		return 0;
	}
	case EVTCHNOP_unmask: {
		auto *a = static_cast<struct evtchn_unmask *>(arg);
		hv.unmask_calls++;
		if (hv.fifo_active) {
			uint32_t *w = hv.fifo_word(a->port);
			// The guest clears MASKED itself before this call; a word still masked is left alone.
			// An event that came in while the port was masked was only marked pending, so it is
			// queued now.
			if (w && (*w & (1u << EVTCHN_FIFO_PENDING)) && !(*w & (1u << EVTCHN_FIFO_MASKED))) {
				__atomic_fetch_and(w, ~(1u << EVTCHN_FIFO_PENDING), __ATOMIC_SEQ_CST);
				hv.fifo_link(a->port);
			}
			return 0;
		}
		__atomic_fetch_and(&shared->evtchn_mask[a->port / 64], ~(1UL << (a->port % 64)),
				   __ATOMIC_SEQ_CST);
		// Here the hypervisor clears the mask bit itself, and an event held back by it is raised
		// now. Without this, a port that became pending while masked would stay silent until the
		// next send.
		if ((shared->evtchn_pending[a->port / 64] >> (a->port % 64)) & 1)
			hv.raise(a->port);
		return 0;
	}
	case EVTCHNOP_bind_vcpu: {
		auto *a = static_cast<struct evtchn_bind_vcpu *>(arg);
		if (a->vcpu >= (unsigned int)NR_VCPUS)
			return -ENOENT;
		// Only events raised from now on go to the new vCPU; one already signalled stays with the
		// old one.
		hv.ports[a->port].vcpu = a->vcpu;
		return 0;
	}
	default:
		return -ENOSYS;
	}
}

extern "C" {

long HYPERVISOR_event_channel_op(int cmd, void *arg)
{
	return evtchn_op(cmd, arg);
}

long HYPERVISOR_event_channel_op_compat(struct evtchn_op *op)
{
	hv.compat_calls++;
	if (!hv.compat_supported)
		return -ENOSYS;
	long saved = 0;
	// A forced failure is lifted for this call and put back afterwards. A test can thus make the
	// current hypercall fail, for instance with -ENOSYS, while the old form of the same command
	// works, and the next call of the current form fails again.
	bool had = hv.fail_evtchn.count((int)op->cmd) != 0;
	if (had) {
		saved = hv.fail_evtchn[(int)op->cmd];
		hv.fail_evtchn.erase((int)op->cmd);
	}
	long rc = evtchn_op((int)op->cmd, &op->u);
	if (had)
		hv.fail_evtchn[(int)op->cmd] = saved;
	return rc;
}

long HYPERVISOR_xen_version(int cmd, void *arg)
{
	if (cmd == XENVER_version) {
		hv.version_calls++;
		return hv.version;
	}
	if (cmd == XENVER_extraversion) {
		strcpy(static_cast<char *>(arg), ".0");
		return 0;
	}
	if (cmd == XENVER_get_features) {
		auto *fi = static_cast<uint32_t *>(arg);
		// The first word names the group of 32 feature bits asked for, the second takes the
		// answer. Only group 0 has features; the others read as zero.
		fi[1] = fi[0] == 0 ? hv.features : 0;
		return 0;
	}
	// Shared by the string queries. An empty setting means that this hypervisor does not know the
	// query. The buffer is zeroed first and the text is cut to its size, so text that fills the
	// buffer has no terminator.
	auto put = [arg](const std::string &v, size_t size) {
		if (v.empty())
			return -ENOSYS;
		memset(arg, 0, size);
		memcpy(arg, v.data(), std::min(v.size(), size));
		return 0;
	};
	switch (cmd) {
	case XENVER_compile_info: {
		auto *ci = static_cast<struct xen_compile_info *>(arg);
		if (hv.compiler.empty())
			return -ENOSYS;
		memset(ci, 0, sizeof(*ci));
		strncpy(ci->compiler, hv.compiler.c_str(), sizeof(ci->compiler));
		strncpy(ci->compile_by, hv.compile_by.c_str(), sizeof(ci->compile_by));
		strncpy(ci->compile_date, hv.compile_date.c_str(), sizeof(ci->compile_date));
		return 0;
	}
	case XENVER_capabilities:
		return put(hv.capabilities, sizeof(xen_capabilities_info_t));
	case XENVER_changeset:
		return put(hv.changeset, sizeof(xen_changeset_info_t));
	case XENVER_platform_parameters:
		static_cast<struct xen_platform_parameters *>(arg)->virt_start = hv.virt_start;
		return 0;
	case XENVER_pagesize:
		return hv.pagesize;
	case XENVER_guest_handle:
		if (!hv.has_guest_handle)
			return -ENOSYS;
		memcpy(arg, hv.guest_handle, 16);
		return 0;
	}
	return -ENOSYS;
}

long HYPERVISOR_xenpmu_op(unsigned int op, void *arg)
{
	auto *xp = static_cast<struct xen_pmu_params *>(arg);
	hv.pmu_ops.push_back(op);
	/* lvtpc_set and flush carry nothing: they act on the calling vCPU's page. */
	if (op == XENPMU_lvtpc_set)
		return 0;
	if (op == XENPMU_flush)
		return hv.pmu_flush_error;
	// Must stay below the two operations that return early: they carry no parameters, so their
	// argument must not be read.
	hv.pmu_versions.emplace_back(xp->version.maj, xp->version.min);
	switch (op) {
	case XENPMU_init:
		if (hv.pmu_init_error)
			return hv.pmu_init_error;
		hv.pmu_pages[xp->vcpu] = xp->val;
		return 0;
	case XENPMU_finish:
		hv.pmu_pages.erase(xp->vcpu);
		return 0;
	case XENPMU_mode_get:
		xp->val = hv.pmu_mode;
		return 0;
	case XENPMU_mode_set:
		hv.pmu_mode = xp->val;
		return 0;
	case XENPMU_feature_get:
		xp->val = hv.pmu_features;
		return 0;
	case XENPMU_feature_set:
		hv.pmu_features = xp->val;
		return 0;
	}
	return -EINVAL;
}

static struct kobject sim_hypervisor_kobj;
struct kobject *hypervisor_kobj = &sim_hypervisor_kobj;

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	sysfs_files[attr->name] = const_cast<struct attribute *>(attr);
	return 0;
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	sysfs_files.erase(attr->name);
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	// The failure leaves no file of the group behind and is used up here.
	if (sysfs_fail_group == grp->name) {
		sysfs_fail_group.clear();
		return -ENOMEM;
	}
	for (struct attribute **a = grp->attrs; *a; a++)
		sysfs_files[std::string(grp->name) + "/" + (*a)->name] = *a;
	return 0;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	for (struct attribute **a = grp->attrs; *a; a++)
		sysfs_files.erase(std::string(grp->name) + "/" + (*a)->name);
}

int (*oldmem_pfn_is_ram)(unsigned long pfn);
int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn))
{
	oldmem_pfn_is_ram = fn;
	return 0;
}

long HYPERVISOR_hvm_op(int op, void *arg)
{
	if (op == HVMOP_pagetable_dying) {
		if (!hv.pagetable_dying_supported)
			return -ENOSYS;
		hv.dying_tables.push_back(static_cast<struct xen_hvm_pagetable_dying *>(arg)->gpa);
		return hv.pagetable_dying_result;
	}
	if (op == HVMOP_get_mem_type) {
		auto *m = static_cast<struct xen_hvm_get_mem_type *>(arg);
		auto it = hv.mem_types.find(m->pfn);
		if (it == hv.mem_types.end())
			return -EINVAL;
		m->mem_type = it->second;
		return 0;
	}
	// If setting is not supported, the call falls through to the test below and gets -ENOSYS. A
	// parameter that was never set answers -EINVAL when read, not zero.
	if (op == HVMOP_set_param && hv.set_param_supported) {
		auto *p = static_cast<struct xen_hvm_param *>(arg);
		hv.hvm_params[p->index] = p->value;
		return 0;
	}
	if (op != HVMOP_get_param)
		return -ENOSYS;
	auto *p = static_cast<struct xen_hvm_param *>(arg);
	auto it = hv.hvm_params.find(p->index);
	if (it == hv.hvm_params.end())
		return -EINVAL;
	p->value = it->second;
	return 0;
}

long HYPERVISOR_console_io(int cmd, int count, const char *str)
{
	if (!hv.console_io_supported)
		return -ENOSYS;
	hv.console.append(str, (size_t)count);
	return 0;
}

u32 host_port_in(u16 port, int width)
{
	if (port_in_hook)
		return port_in_hook(port, width);
	// All ones is what an x86 guest reads from a port that no device answers.
	return ~0u;
}

void host_port_out(u16 port, u32 value, int width)
{
	// Port 0xe9 never reaches the hook; its bytes are gathered as text in hv.debug_port instead.
	if (port_out_hook && port != 0xe9) {
		port_out_hook(port, value, width);
		return;
	}
	if (port == 0xe9)
		hv.debug_port += (char)value;
}

struct boot_params boot_params;
unsigned long totalram_pages;

static std::vector<struct page *> free_pool;

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	// Only single pages are served. Freed pages are reused first, the last one freed soonest, and
	// keep their old contents unless __GFP_ZERO is given; a page from guest_page() is zeroed
	// anyway.
	if (order != 0 || hv.alloc_fails)
		return nullptr;
	if (!free_pool.empty()) {
		struct page *p = free_pool.back();
		free_pool.pop_back();
		if (gfp_mask & __GFP_ZERO)
			memset(page_address(p), 0, 4096);
		return p;
	}
	unsigned long pfn;
	guest_page(&pfn);
	return pfn_to_page(pfn);
}

void __free_pages(struct page *page, unsigned int order)
{
	free_pool.push_back(page);
}

void adjust_managed_page_count(struct page *page, long count)
{
	managed_pages += count;
	totalram_pages += (unsigned long)count;
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay)
{
	// Work already queued is refused and keeps its first delay, as in the kernel. The identity is
	// the delayed_work itself, not its function.
	for (const Delayed &d : delayed)
		if (d.dwork == dwork)
			return false;
	delayed.push_back({ dwork, delay });
	return true;
}

/* Delayed work never goes through a timer here: run_delayed() runs it. */
void delayed_work_timer_fn(unsigned long data) {}

/*
 * Kernel areas whose entries a PV domain's hypervisor writes: the entries
 * live in a guest page (so they have machine addresses), one per page of
 * an address range that nothing else uses.
 */
struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes)
{
	static unsigned long next_area = 0xffffc90000000000UL;
	const unsigned long pages = (size + 4095) / 4096;
	// One table page has room for 512 entries of 8 bytes.
	BUG_ON(pages > 512);
	unsigned long table_pfn;
	auto *table = static_cast<uint64_t *>(guest_page(&table_pfn));
	auto *area = static_cast<struct vm_struct *>(calloc(1, sizeof(struct vm_struct)));
	area->addr = reinterpret_cast<void *>(next_area);
	area->size = pages * 4096;
	for (unsigned long i = 0; i < pages; i++) {
		area_ptes[next_area + i * 4096] = &table[i];
		if (ptes)
			ptes[i] = reinterpret_cast<pte_t *>(&table[i]);
	}
	// Addresses are never reused, and one page is left out after each area: two pages at B take B
	// and B+0x1000, and the next area starts at B+0x3000. The gap is not part of area->size, so
	// free_vm_area() erases exactly the entries made here.
	next_area += (pages + 1) * 4096;
	return area;
}

void free_vm_area(struct vm_struct *area)
{
	const unsigned long base = reinterpret_cast<unsigned long>(area->addr);
	for (unsigned long a = base; a < base + area->size; a += 4096)
		area_ptes.erase(a);
	free(area);
}

/* The guest's direct map stands in for a contiguous mapping: only frames in a row can be mapped. */
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	// Frames 0x200 and 0x201 can be mapped; 0x200 and 0x202 cannot, and the caller gets null.
	// Nothing is created, which is why vunmap() has nothing to undo.
	for (unsigned int i = 1; i < count; i++)
		if (page_to_pfn(pages[i]) != page_to_pfn(pages[0]) + i)
			return nullptr;
	return __va((uint64_t)page_to_pfn(pages[0]) << 12);
}

void vunmap(const void *addr) {}

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name)
{
	// A null pprev is what timer_pending() reads as not armed, and mod_timer() depends on it to
	// list a timer only once.
	timer->entry.pprev = nullptr;
	timer->flags = flags;
}

bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(0, wq, dwork, delay);
}

int add_preferred_console(char *name, int idx, char *options)
{
	hv.preferred_consoles.push_back(name);
	return 0;
}

void x86_64_start_reservations(char *real_mode_data)
{
	hv.started_with = real_mode_data;
}

long HYPERVISOR_mca(struct xen_mc *mc)
{
	if (mc->cmd == XEN_MC_physcpuinfo) {
		auto &p = mc->u.mc_physcpuinfo;
		// Without a buffer only the number of CPUs is returned, so the caller can size one and ask
		// again. With a buffer no more than ncpus entries are filled, yet ncpus still comes back
		// as the full number.
		if (p.info) {
			for (uint32_t i = 0; i < p.ncpus && i < hv.mca_cpus.size(); i++) {
				const auto &c = hv.mca_cpus[i];
				p.info[i] = {};
				p.info[i].mc_apicid = c.apicid;
				p.info[i].mc_cpunr = c.cpunr;
				p.info[i].mc_chipid = c.chipid;
				p.info[i].mc_vendor = c.vendor;
				p.info[i].mc_nmsrvals = 1;
				p.info[i].mc_msrvalues[0] = { 0x179, c.mcgcap };
			}
		}
		p.ncpus = (uint32_t)hv.mca_cpus.size();
		return 0;
	}
	if (mc->cmd != XEN_MC_fetch)
		return -ENOSYS;
	auto &f = mc->u.mc_fetch;
	const int q = (f.flags & XEN_MC_URGENT) ? 0 : 1;
	// An acknowledgement removes the oldest record of the queue; a fetch only copies it. Fetching
	// twice without an acknowledgement gives the same record twice. Urgent records are in queue 0,
	// the others in queue 1.
	if (f.flags & XEN_MC_ACK) {
		hv.mca_acks.push_back(f.flags & (XEN_MC_URGENT | XEN_MC_NONURGENT));
		if (!hv.mca_queue[q].empty())
			hv.mca_queue[q].erase(hv.mca_queue[q].begin());
		return 0;
	}
	if (hv.mca_fetch_error)
		return hv.mca_fetch_error;
	if (hv.mca_queue[q].empty()) {
		f.flags = XEN_MC_NODATA;
		return 0;
	}
	memset(f.data, 0, sizeof(*f.data));
	// A record shorter than the guest's structure is padded by the zeroes written just before; a
	// longer one is cut.
	memcpy(f.data, hv.mca_queue[q].front().data(), std::min(hv.mca_queue[q].front().size(), sizeof(*f.data)));
	f.flags = 0;
	return 0;
}

long HYPERVISOR_memory_op(unsigned int cmd, void *arg)
{
	if (cmd == XENMEM_memory_map || cmd == XENMEM_machine_memory_map) {
		hv.memory_map_asked.push_back((int)cmd);
		if (hv.memory_map_result)
			return hv.memory_map_result;
		auto *m = static_cast<struct xen_memory_map *>(arg);
		// The caller says how many entries its buffer holds and gets back how many were written;
		// further entries are dropped without an error.
		const size_t n = std::min<size_t>(m->nr_entries, hv.memory_map.size());
		auto *out = static_cast<struct e820entry *>(m->buffer);
		for (size_t i = 0; i < n; i++)
			out[i] = { hv.memory_map[i].addr, hv.memory_map[i].size, hv.memory_map[i].type };
		m->nr_entries = (unsigned int)n;
		return 0;
	}
	if (cmd == XENMEM_maximum_reservation)
		return hv.maximum_reservation;
	if (cmd == XENMEM_decrease_reservation || cmd == XENMEM_populate_physmap) {
		auto *r = static_cast<struct xen_memory_reservation *>(arg);
		if (r->domid != DOMID_SELF || r->extent_order != 0)
			return -EINVAL;
		if (cmd == XENMEM_decrease_reservation) {
			// Frames given back form the pool from which populate and exchange take theirs.
			for (unsigned long i = 0; i < r->nr_extents; i++)
				hv.released.insert(r->extent_start[i]);
			return (long)r->nr_extents;
		}
		hv.populate_calls.push_back(r->nr_extents);
		if (hv.populate_fails)
			return 0;
		if (!xen_feature(XENFEAT_auto_translated_physmap)) {
			/* A PV guest names its frames and is told the machine frames it got. */
			for (unsigned long i = 0; i < r->nr_extents; i++) {
				if (hv.released.empty())
					return (long)i;
				// Frames are handed out from the start of the pool. If it runs dry, the count so
				// far is the answer: 3 asked for with 2 in the pool returns 2, and the caller has
				// to compare.
				r->extent_start[i] = *hv.released.begin();
				hv.released.erase(hv.released.begin());
			}
			return (long)r->nr_extents;
		}
		for (unsigned long i = 0; i < r->nr_extents; i++)
			if (!hv.released.erase(r->extent_start[i]))
				return -EINVAL;	/* only frames given back can come back */
		return (long)r->nr_extents;
	}
	if (cmd == XENMEM_exchange) {
		/*
		 * The output extents come from the lowest aligned runs of free
		 * frames under the width; their frames take the pseudo-physical
		 * numbers the guest wrote into the list. All or nothing.
		 */
		auto *x = static_cast<struct xen_memory_exchange *>(arg);
		hv.exchange_widths.push_back(x->out.address_bits);
		// Both sides must cover the same number of frames: 512 single frames can be exchanged for
		// one extent of order 9, not for one of order 8.
		if ((x->in.nr_extents << x->in.extent_order) != (x->out.nr_extents << x->out.extent_order))
			return -EINVAL;
		if (x->out.address_bits && x->out.address_bits < hv.exchange_min_bits)
			return -ENOMEM;
		// The permitted calls are counted down first, then the refusals. With 2 and 1, the first
		// two calls go on, the third gets -ENOMEM and the fourth goes on again.
		if (hv.exchange_ok_left)
			hv.exchange_ok_left--;
		else if (hv.exchange_refusals) {
			hv.exchange_refusals--;
			return -ENOMEM;
		}
		const unsigned long run = 1UL << x->out.extent_order;
		// A width of 32 bits allows frames below 1 << 20, that is the first 4 GiB; a width of 0
		// sets no limit.
		const unsigned long limit = x->out.address_bits ? 1UL << (x->out.address_bits - 12) : ~0UL;
		std::vector<unsigned long> firsts;
		// Runs chosen for earlier extents are still in the pool while the search goes on, so they
		// are remembered here to keep two extents from sharing a frame. Nothing has been changed
		// yet when the search fails.
		std::set<unsigned long> taken;
		for (unsigned long e = 0; e < x->out.nr_extents; e++) {
			bool found = false;
			for (unsigned long m : hv.released) {
				if (m % run || m + run > limit)
					continue;
				bool all = true;
				for (unsigned long j = 0; j < run && all; j++)
					all = hv.released.count(m + j) && !taken.count(m + j);
				if (!all)
					continue;
				for (unsigned long j = 0; j < run; j++)
					taken.insert(m + j);
				firsts.push_back(m);
				found = true;
				break;
			}
			if (!found)
				return -ENOMEM;
		}
		// The guest's own frames enter the pool only after the search, so an exchange cannot be
		// met with the frames it gives up. Their reverse entries become ~0, which guest_frame()
		// and map_grant() read as not belonging to the guest.
		const unsigned long in_run = 1UL << x->in.extent_order;
		for (unsigned long e = 0; e < x->in.nr_extents; e++)
			for (unsigned long j = 0; j < in_run; j++) {
				const unsigned long m = x->in.extent_start[e] + j;
				hv.released.insert(m);
				if (m < mmu.m2p.size())
					mmu.m2p[m] = ~0UL;
			}
		for (unsigned long e = 0; e < x->out.nr_extents; e++) {
			const unsigned long gpfn = x->out.extent_start[e];
			for (unsigned long j = 0; j < run; j++) {
				hv.released.erase(firsts[e] + j);
				if (firsts[e] + j < mmu.m2p.size())
					mmu.m2p[firsts[e] + j] = gpfn + j;
			}
			x->out.extent_start[e] = firsts[e];
		}
		x->nr_exchanged = x->in.nr_extents;
		return 0;
	}
	if (cmd == XENMEM_add_to_physmap_range) {
		auto *x = static_cast<struct xen_add_to_physmap_range *>(arg);
		if (x->domid != DOMID_SELF || x->space != XENMAPSPACE_gmfn_foreign)
			return -EINVAL;
		// An error for the whole call comes back before any frame is recorded. Errors for single
		// frames go into errs while the call itself returns 0, so the guest has to look at both.
		if (hv.foreign_call_error)
			return hv.foreign_call_error;
		for (unsigned int i = 0; i < x->size; i++) {
			hv.foreign_added.emplace_back(x->foreign_domid, x->idxs[i], x->gpfns[i]);
			auto it = hv.foreign_frame_error.find(x->idxs[i]);
			x->errs[i] = it == hv.foreign_frame_error.end() ? 0 : it->second;
		}
		return 0;
	}
	if (cmd == XENMEM_remove_from_physmap) {
		hv.removed_from_physmap.push_back(static_cast<struct xen_remove_from_physmap *>(arg)->gpfn);
		return 0;
	}
	if (cmd == XENMEM_machphys_mapping) {
		if (mmu.m2p.empty())
			return -ENOSYS;
		auto *m = static_cast<struct xen_machphys_mapping *>(arg);
		m->v_start = (unsigned long)mmu.m2p.data();
		m->v_end = m->v_start + mmu.m2p.size() * sizeof(unsigned long);
		m->max_mfn = mmu.m2p.size() - 1;
		return 0;
	}
	if (cmd != XENMEM_add_to_physmap)
		return -ENOSYS;
	auto *x = static_cast<struct xen_add_to_physmap *>(arg);
	if (x->space == XENMAPSPACE_shared_info) {
		if (hv.shared_info_refused || x->domid != DOMID_SELF || x->idx != 0)
			return -EINVAL;
		hv.shared_info_gpfn = x->gpfn;
		return 0;
	}
	// Table frames must be placed in a row from the start of the grant area, which lies at frame
	// 0x100: index 3 is accepted only at 0x103.
	if (x->space != XENMAPSPACE_grant_table || x->idx >= GNT_MAX_FRAMES ||
	    x->gpfn != (grant_area_phys() >> 12) + x->idx)
		return -EINVAL;
	// Keeps the highest index mapped so far plus one, so repeating or reordering the calls does
	// not lower it. map_grant() uses it to bound references.
	if (x->idx + 1 > gnt_frames_mapped)
		gnt_frames_mapped = (unsigned int)x->idx + 1;
	return 0;
}

static uint32_t next_grant_handle = 1;

void msleep(unsigned int msecs)
{
	// Only recorded: no time passes and no other work runs.
	sleeps.push_back(msecs);
}

/* The simulation's work runs until the waited-for completion is done (a bounded number of rounds). */
void wait_for_completion(struct completion *x)
{
	// Each round advances one tick and runs the queued delayed work; only when there was none is
	// the rest of the simulation settled. A completion still not done after 10000 rounds stops the
	// run. At the end one count is consumed, as in the kernel.
	for (int i = 0; i < 10000 && !x->done; i++) {
		jiffies += 1;
		if (run_delayed().empty())
			settle();
	}
	BUG_ON(!x->done);
	x->done--;
}

/* A foreign grant as the hypervisor serves it: null with the status to answer when it would not. */
static ForeignGrant *serve_grant(uint16_t dom, uint32_t ref, bool write, s16 *status)
{
	auto it = foreign_grants.find({ dom, ref });
	if (it == foreign_grants.end()) {
		*status = GNTST_bad_gntref;
		return nullptr;
	}
	// Each attempt uses up one refusal: with 2, the first two attempts answer GNTST_eagain and the
	// third is served. This comes before the read-only test, so a forbidden write is also told to
	// retry first.
	if (it->second.eagain > 0) {
		it->second.eagain--;
		*status = GNTST_eagain;
		return nullptr;
	}
	if (write && it->second.readonly) {
		*status = GNTST_general_error;
		return nullptr;
	}
	*status = GNTST_okay;
	return &it->second;
}

/* The guest's own frame of a copy: a guest frame (auto-translated) or a machine frame. */
static char *guest_frame(unsigned long gmfn)
{
	unsigned long pfn = gmfn;
	// A PV guest names machine frames, which are translated through the reverse table; a frame
	// beyond the table or without an owner becomes ~0. The result must also lie in guest memory,
	// otherwise the answer is null.
	if (!xen_feature(XENFEAT_auto_translated_physmap) && !mmu.m2p.empty())
		pfn = gmfn < mmu.m2p.size() ? mmu.m2p[gmfn] : ~0UL;
	if (pfn == ~0UL || !physmem_host_contains(__va(pfn << 12), 4096))
		return nullptr;
	return static_cast<char *>(__va(pfn << 12));
}

static void grant_copy(struct gnttab_copy *op)
{
	char *side[2];
	const bool gref[2] = { (op->flags & GNTCOPY_source_gref) != 0, (op->flags & GNTCOPY_dest_gref) != 0 };
	const decltype(op->source) *ends[2] = { &op->source, &op->dest };
	// Side 0 is the source and side 1 the destination, so write access is asked for the second
	// only. Both sides are checked before any byte moves; the first failure sets the status and
	// leaves the destination unchanged.
	for (int i = 0; i < 2; i++) {
		if (gref[i]) {
			ForeignGrant *g = serve_grant(ends[i]->domid, ends[i]->u.ref, i == 1, &op->status);
			if (!g)
				return;
			side[i] = g->page.data();
		} else {
			side[i] = guest_frame(ends[i]->u.gmfn);
			if (!side[i]) {
				op->status = GNTST_bad_page;
				return;
			}
		}
		// A copy may not leave its page: offset 4000 with length 96 ends exactly at 4096 and is
		// accepted, length 97 is not.
		if (ends[i]->offset + op->len > 4096) {
			op->status = GNTST_general_error;
			return;
		}
	}
	memcpy(side[1] + op->dest.offset, side[0] + op->source.offset, op->len);
	op->status = GNTST_okay;
}

long HYPERVISOR_grant_table_op(unsigned int cmd, void *uop, unsigned int count)
{
	// Counts hypercalls, not the operations in them: one call with 32 mappings adds 1.
	grant_ops[cmd]++;
	if (cmd == GNTTABOP_map_grant_ref) {
		auto *ops = static_cast<struct gnttab_map_grant_ref *>(uop);
		for (unsigned int i = 0; i < count; i++) {
			// Each operation has its own status. A refused one gets no handle and the rest still
			// proceed; the call returns 0 either way, so success is known only from the status
			// fields.
			ForeignGrant *g = serve_grant(ops[i].dom, ops[i].ref, !(ops[i].flags & GNTMAP_readonly), &ops[i].status);
			if (!g)
				continue;
			ops[i].handle = next_grant_handle++;
			grant_handles[ops[i].handle] = { ops[i].dom, ops[i].ref };
			ops[i].dev_bus_addr = (uint64_t)g->mfn << 12;
			if (ops[i].flags & GNTMAP_contains_pte) {
				/* Xen writes the entry at that machine address: a present mapping of the frame. */
				char *table = guest_frame(ops[i].host_addr >> 12);
				BUG_ON(!table);
				*reinterpret_cast<uint64_t *>(table + (ops[i].host_addr & 0xfff)) =
					((uint64_t)g->mfn << 12) | 0x67;
			} else if (ops[i].host_addr && xen_feature(XENFEAT_auto_translated_physmap)) {
				/* The frame appears at the guest frame: what the guest reads there is the peer's page. */
				char *at = guest_frame(ops[i].host_addr >> 12);
				BUG_ON(!at);
				// The contents are copied when the grant is mapped, so later changes to the peer's
				// page or to the guest's frame are not seen on the other side.
				memcpy(at, g->page.data(), 4096);
			}
		}
		return 0;
	}
	if (cmd == GNTTABOP_unmap_grant_ref) {
		auto *ops = static_cast<struct gnttab_unmap_grant_ref *>(uop);
		for (unsigned int i = 0; i < count; i++) {
			ops[i].status = grant_handles.erase(ops[i].handle) ? GNTST_okay : GNTST_bad_handle;
			/* An entry Xen wrote is cleared again (a PV domain passes its machine address). */
			if (ops[i].status == GNTST_okay && !xen_feature(XENFEAT_auto_translated_physmap) && ops[i].host_addr) {
				char *table = guest_frame(ops[i].host_addr >> 12);
				if (table)
					*reinterpret_cast<uint64_t *>(table + (ops[i].host_addr & 0xfff)) = 0;
			}
		}
		return 0;
	}
	if (cmd == GNTTABOP_copy) {
		auto *ops = static_cast<struct gnttab_copy *>(uop);
		for (unsigned int i = 0; i < count; i++)
			grant_copy(&ops[i]);
		return 0;
	}
	if (cmd == GNTTABOP_query_size) {
		auto *q = static_cast<struct gnttab_query_size *>(uop);
		q->nr_frames = gnt_frames_mapped;
		q->max_nr_frames = GNT_MAX_FRAMES;
		q->status = GNTST_okay;
		return 0;
	}
	return -ENOSYS;
}

/* The guest maps its table frames here; they are the hypervisor's view too. */
void *ioremap_nocache(resource_size_t offset, unsigned long size)
{
	// Only the grant area can be mapped, and no more than its largest size. The address returned
	// is the one guest_table() uses, so guest and hypervisor see the same entries.
	if (offset != grant_area_phys() || size > GNT_MAX_FRAMES * 4096UL)
		return nullptr;
	return __va(offset);
}

void iounmap(volatile void *addr) {}

static std::vector<struct timer_list *> armed;

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	bool was = timer_pending(timer);
	timer->expires = expires;
	// Only being non-null matters here: it marks the timer as armed. The pointer is not a list
	// link and must not be followed.
	timer->entry.pprev = reinterpret_cast<struct hlist_node **>(timer);
	// A timer already armed just gets its new expiry; listed twice, it would run twice in
	// run_timers().
	if (!was)
		armed.push_back(timer);
	return was;
}

long HYPERVISOR_sched_op(int cmd, void *arg)
{
	if (cmd == 7) {	/* SCHEDOP_pin_override */
		hv.pins.push_back(*static_cast<int *>(arg));
		return hv.pin_result;
	}
	if (cmd == SCHEDOP_block) {
		hv.blocks++;
		return hv.block_result;
	}
	if (cmd == SCHEDOP_poll) {
		auto *p = static_cast<struct sched_poll *>(arg);
		// The hook is taken out before it runs, so it works once and may install a successor. It
		// runs before the pending bit is sampled below, so an event it raises shows in
		// polled_pending.
		if (hv.on_poll)
			std::exchange(hv.on_poll, nullptr)();
		hv.polls.push_back(p->nr_ports == 1 ? p->ports[0] : 0);
		hv.polled_pending.push_back(p->nr_ports == 1 &&
					    ((xensim::shared->evtchn_pending[p->ports[0] / 64] >> (p->ports[0] % 64)) & 1));
		return 0;
	}
	if (cmd == SCHEDOP_shutdown) {
		hv.shutdowns.push_back(static_cast<struct sched_shutdown *>(arg)->reason);
		return hv.shutdown_result;
	}
	if (cmd == SCHEDOP_yield) {
		hv.yields++;
		if (hv.on_yield)
			hv.on_yield();
	}
	return 0;
}

long HYPERVISOR_vcpu_op(int cmd, int vcpu, void *arg)
{
	hv.vcpu_ops.emplace_back(cmd, vcpu);
	if (cmd == 0 && arg) {	/* VCPUOP_initialise: the context as Xen read it */
		// The bytes are copied at the time of the call, so the caller may change or free its
		// buffer afterwards.
		auto *b = static_cast<const unsigned char *>(arg);
		hv.vcpu_contexts[vcpu].assign(b, b + 5168);
	}
	long hooked;
	// A hook that returns true supplies the result and skips everything below; the call and the
	// context have been recorded by then.
	if (hv.vcpu_op_hook && hv.vcpu_op_hook(cmd, vcpu, arg, &hooked))
		return hooked;
	if (cmd == VCPUOP_set_singleshot_timer) {
		auto *t = static_cast<::vcpu_set_singleshot_timer *>(arg);
		tsim.singleshot.push_back({ vcpu, t->timeout_abs_ns, t->flags });
		// With a forced result for this command the expiry is not looked at: no event is raised
		// and the forced value is returned.
		if (!hv.vcpu_op_result.count(cmd)) {
			/* Past expiries: refused when only the future is asked for, else raised at once. */
			if (vcpu >= 0 && vcpu < NR_VCPUS && t->timeout_abs_ns <= shared->vcpu_info[vcpu].time.system_time) {
				if (t->flags & 1)
					return -62;	/* -ETIME */
				time_timer_expired(vcpu);
			}
		}
	}
	if (cmd == VCPUOP_register_runstate_memory_area && vcpu >= 0 && vcpu < NR_VCPUS)
		tsim.runstate_area[vcpu] = static_cast<::vcpu_register_runstate_memory_area *>(arg)->addr.v;
	if (cmd == VCPUOP_register_vcpu_info) {
		// Kept in static storage so that the pointer in hv stays valid after the caller's
		// structure is gone. There is one copy, overwritten by each call.
		static ::vcpu_register_vcpu_info copy;
		copy = *static_cast<::vcpu_register_vcpu_info *>(arg);
		hv.last_vcpu_info = &copy;
	}
	auto it = hv.vcpu_op_result.find(cmd);
	return it == hv.vcpu_op_result.end() ? 0 : it->second;
}

} // extern "C"

/* The store daemon. */

static struct task_struct *current_task_of_this_cpu()
{
	return this_cpu_read(current_task);
}

static void set_current_task(struct task_struct *t)
{
	this_cpu_write(current_task, t);
}

namespace xensim {

std::string message(uint32_t type, const std::string &payload, uint32_t len_override)
{
	// An override of ~0 means the true payload size. Any other value goes into the header as it
	// is, which lets a test build a message whose length does not match its payload.
	struct xsd_sockmsg h = { type, 0, 0, len_override == ~0u ? (uint32_t)payload.size() : len_override };
	std::string m(reinterpret_cast<const char *>(&h), sizeof(h));
	return m + payload;
}

static bool valid_path(const std::string &p)
{
	// Paths are relative and have no empty component: "device/vbd/0" is accepted; "/device",
	// "device/" and "device//vbd" are not.
	if (p.empty() || p.size() > 3072 || p.back() == '/' || p.front() == '/' ||
	    p.find("//") != std::string::npos)
		return false;
	for (char c : p)
		if (!isalnum((unsigned char)c) && !strchr("/_@-", c))
			return false;
	return true;
}

static bool below(const std::string &path, const std::string &top)
{
	// A path counts as below itself. The test for the slash keeps "device/vbd1" from passing as a
	// child of "device/vbd".
	return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
			       path[top.size()] == '/');
}

// A change made from outside the guest. Missing parents are created empty and existing ones keep
// their value: writing "a/b/c" adds "a" and "a/b" if needed. Raising the generation makes the
// commit of any transaction now open fail with EAGAIN.
void Store::write(const std::string &path, const std::string &value)
{
	for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
		nodes.emplace(path.substr(0, i), "");
	nodes[path] = value;
	generation++;
	fire(path);
}

bool Store::exists(const std::string &path) const
{
	return nodes.count(path) != 0;
}

std::string Store::read(const std::string &path) const
{
	auto it = nodes.find(path);
	return it == nodes.end() ? std::string() : it->second;
}

void Store::remove(const std::string &path)
{
	// The whole subtree goes, but watches are told of the top path only. The generation rises even
	// if nothing was there.
	for (auto it = nodes.begin(); it != nodes.end();)
		it = below(it->first, path) ? nodes.erase(it) : std::next(it);
	generation++;
	fire(path);
}

void Store::fire(const std::string &path)
{
	// A watch fires for its own path and everything under it, and the event carries the path that
	// changed, not the watched one. The events only queue in out; push() moves them to the guest.
	for (const Watch &w : watches)
		if (below(path, w.path))
			out += message(XS_WATCH_EVENT, path + '\0' + w.token + '\0');
}

static std::string reply_for(const Store::Request &r)
{
	Store &s = store;
	const std::string &pl = r.payload;
	// The first NUL separates the path from the rest, which is the value or the token. Without
	// one, the whole payload is the path and the rest is empty.
	std::string arg0 = pl.substr(0, pl.find('\0'));
	std::string rest = pl.find('\0') == std::string::npos ? "" : pl.substr(pl.find('\0') + 1);
	auto error = [](const char *e) { return message(XS_ERROR, std::string(e) + '\0'); };
	auto ok = [&](uint32_t type) { return message(type, std::string("OK") + '\0'); };

	// Inside a transaction the requests read and change a private copy of the tree; outside, the
	// live one.
	std::map<std::string, std::string> *tree = &s.nodes;
	if (r.tx_id) {
		auto t = s.txns.find(r.tx_id);
		if (t == s.txns.end())
			return error("ENOENT");
		tree = &t->second.nodes;
	}

	switch (r.type) {
	case XS_DIRECTORY: {
		if (!valid_path(arg0))
			return error("EINVAL");
		if (!tree->count(arg0))
			return error("ENOENT");
		std::string names;
		// Only direct children are listed: for "device" the node "device/vbd" gives "vbd", while
		// "device/vbd/0" has a further slash and is left out.
		for (const auto &n : *tree)
			if (below(n.first, arg0) && n.first != arg0 &&
			    n.first.find('/', arg0.size() + 1) == std::string::npos)
				names += n.first.substr(arg0.size() + 1) + '\0';
		return message(XS_DIRECTORY, names);
	}
	case XS_READ:
		if (!valid_path(arg0))
			return error("EINVAL");
		if (!tree->count(arg0))
			return error("ENOENT");
		return message(XS_READ, (*tree)[arg0]);
	case XS_WRITE:
	case XS_MKDIR: {
		if (!valid_path(arg0))
			return error("EINVAL");
		if (s.read_only.count(arg0))
			return error("EACCES");
		if (r.type == XS_WRITE && rest.size() > s.max_value)
			return error("ENOSPC");
		if (!tree->count(arg0) && tree->size() >= s.max_nodes)
			return error("ENOSPC");
		// Creating a node that exists succeeds without touching its value and without firing a
		// watch.
		if (r.type == XS_MKDIR && tree->count(arg0))
			return ok(r.type);
		for (size_t i = arg0.find('/'); i != std::string::npos; i = arg0.find('/', i + 1))
			tree->emplace(arg0.substr(0, i), "");
		(*tree)[arg0] = r.type == XS_WRITE ? rest : "";
		// Changes in a transaction stay unseen until it commits: no generation step and no watch
		// event before then.
		if (!r.tx_id) {
			s.generation++;
			s.fire(arg0);
		}
		return ok(r.type);
	}
	case XS_RM:
		if (!valid_path(arg0))
			return error("EINVAL");
		if (!tree->count(arg0))
			return error("ENOENT");
		for (auto it = tree->begin(); it != tree->end();)
			it = below(it->first, arg0) ? tree->erase(it) : std::next(it);
		if (!r.tx_id) {
			s.generation++;
			s.fire(arg0);
		}
		return ok(r.type);
	case XS_WATCH: {
		std::string token = rest.substr(0, rest.find('\0'));
		if (!valid_path(arg0))
			return error("EINVAL");
		if (s.watches.size() >= s.max_watches)
			return error("ENOSPC");
		s.watches.push_back({ arg0, token });
		/* As the real daemon does, a new watch fires once at once. */
		return ok(r.type) + message(XS_WATCH_EVENT, arg0 + '\0' + token + '\0');
	}
	case XS_UNWATCH: {
		std::string token = rest.substr(0, rest.find('\0'));
		for (auto it = s.watches.begin(); it != s.watches.end(); ++it)
			if (it->path == arg0 && it->token == token) {
				s.watches.erase(it);
				return ok(r.type);
			}
		return error("ENOENT");
	}
	case XS_TRANSACTION_START: {
		uint32_t id = s.next_txn++;
		// The copy of the tree and the generation it was taken at belong together: comparing the
		// generation at the end shows whether the live tree has moved on.
		s.txns[id] = Store::Txn{ s.nodes, s.generation };
		return message(XS_TRANSACTION_START, std::to_string(id) + '\0');
	}
	case XS_TRANSACTION_END: {
		auto t = s.txns.find(r.tx_id);
		if (t == s.txns.end())
			return error("ENOENT");
		// Copied out because the entry is erased next. The id is spent whatever the outcome, so
		// after EAGAIN the guest has to start a new transaction.
		Store::Txn txn = t->second;
		s.txns.erase(t);
		if (arg0 == "F")
			return ok(r.type);
		if (s.conflicts > 0) {
			// Makes that many commits fail whatever was changed: with 2, the third attempt is the
			// first one judged on its merits.
			s.conflicts--;
			return error("EAGAIN");
		}
		// A change anywhere in the live tree since the start counts as a conflict, even on a path
		// this transaction never used.
		if (txn.generation != s.generation)
			return error("EAGAIN");
		std::vector<std::string> changed;
		// New and altered nodes are collected while the old tree is still there to compare with.
		// They are fired only after the new tree is in place.
		for (const auto &n : txn.nodes)
			if (!s.nodes.count(n.first) || s.nodes[n.first] != n.second)
				changed.push_back(n.first);
		s.nodes = txn.nodes;
		s.generation++;
		for (const std::string &c : changed)
			s.fire(c);
		return ok(r.type);
	}
	case XS_RESET_WATCHES:
		s.watches.clear();
		return ok(r.type);
	default:
		return error("EINVAL");
	}
}

void Store::serve()
{
	// The ring indices run freely and are reduced only when used as an index, so producer and
	// consumer being equal means empty.
	while (ring->req_cons != ring->req_prod) {
		in += ring->req[ring->req_cons % XENSTORE_RING_SIZE];
		ring->req_cons++;
	}
	while (in.size() >= sizeof(struct xsd_sockmsg)) {
		struct xsd_sockmsg h;
		memcpy(&h, in.data(), sizeof(h));
		// A message that has not fully arrived stays in the buffer until a later call brings the
		// rest.
		if (in.size() < sizeof(h) + h.len)
			break;
		Request r{ h.type, h.tx_id, in.substr(sizeof(h), h.len), h.req_id };
		in.erase(0, sizeof(h) + h.len);
		requests.push_back(r);
		// Watch events caused by the request are put into out while the reply is being made, so
		// the guest receives them ahead of the reply.
		std::string reply = reply_for(r);
		// An injected reply takes the place of the real one, one per request, but the request has
		// already had its effect on the store.
		if (!inject.empty()) {
			reply = inject.front();
			inject.erase(inject.begin());
		}
		out += reply;
	}
}

void Store::push()
{
	// What does not fit waits in out for a later step, after the guest has read some. The byte is
	// stored before the producer index moves, so the guest never reads a place that is not yet
	// filled.
	while (!out.empty() && ring->rsp_prod - ring->rsp_cons < XENSTORE_RING_SIZE) {
		ring->rsp[ring->rsp_prod % XENSTORE_RING_SIZE] = out[0];
		out.erase(0, 1);
		__atomic_store_n(&ring->rsp_prod, ring->rsp_prod + 1, __ATOMIC_SEQ_CST);
	}
}

alignas(4096) static char shared_page[4096];
alignas(4096) static char store_page[4096];

unsigned int gnt_frames_mapped;
std::vector<Delayed> delayed;
long managed_pages;

std::vector<unsigned long> run_delayed()
{
	std::vector<unsigned long> delays;
	std::vector<Delayed> due;
	// The list is emptied before any work runs. Work that queues itself again is therefore
	// accepted and waits for the next call instead of running in this one. The result holds the
	// delays asked for, in queue order.
	due.swap(delayed);
	for (const Delayed &d : due) {
		delays.push_back(d.delay);
		d.dwork->work.func(&d.dwork->work);
	}
	return delays;
}

/* The first frames of guest RAM hold the grant table, the rest are handed out as pages. */
uint64_t grant_area_phys()
{
	physmem_host_init();
	return 0x100000;
}

void *guest_page(unsigned long *pfn)
{
	// Frames follow the grant area and are counted up for the whole life of the process; reset()
	// does not hand them out again.
	static unsigned long next = (0x100000 >> 12) + GNT_MAX_FRAMES;
	physmem_host_init();
	*pfn = next++;
	void *p = __va(*pfn << 12);
	memset(p, 0, 4096);
	return p;
}

static struct grant_entry_v1 *guest_table()
{
	return static_cast<struct grant_entry_v1 *>(__va(grant_area_phys()));
}

void *map_grant(uint32_t ref, uint16_t domid, bool write, std::string *why)
{
	// A frame holds 512 entries, so with one frame mapped the references 0 to 511 are accepted.
	if (ref >= gnt_frames_mapped * 512u) {
		*why = "bad gntref";
		return nullptr;
	}
	struct grant_entry_v1 *e = &guest_table()[ref];
	// The flags are read first, with acquire order: the guest writes them last, so once access is
	// permitted the frame and domain in the entry are complete.
	uint16_t flags = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
	if (!(flags & GTF_permit_access) || e->domid != domid) {
		*why = "not granted to this domain";
		return nullptr;
	}
	if (write && (flags & GTF_readonly)) {
		*why = "read-only grant";
		return nullptr;
	}
	/* A PV guest grants machine frames: the hypervisor's own table says whose page it is. */
	unsigned long frame = e->frame;
	if (!xen_feature(XENFEAT_auto_translated_physmap) && !mmu.m2p.empty()) {
		frame = frame < mmu.m2p.size() ? mmu.m2p[frame] : ~0UL;
		if (frame == ~0UL) {
			*why = "machine frame not the guest's";
			return nullptr;
		}
	}
	if (!physmem_host_contains(__va(frame << 12), 4096)) {
		*why = "frame outside the guest";
		return nullptr;
	}
	// Marks the grant as in use, which keeps the guest from ending access until unmap_grant()
	// clears the mark. Uses are not counted: one unmap ends all of them.
	__atomic_fetch_or(&e->flags, (uint16_t)(write ? GTF_writing : GTF_reading), __ATOMIC_SEQ_CST);
	return __va(frame << 12);
}

void grant_table_once()
{
	static bool ready;
	if (ready)
		return;
	// The feature must be set before the grant code starts, because that code chooses its way of
	// mapping the table by it. The area must be set up before gnttab_init(). The guest's grant
	// state lasts for the whole process, so this runs once.
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	BUG_ON(gnttab_setup_auto_xlat_frames(grant_area_phys()) != 0);
	BUG_ON(gnttab_init() != 0);
	ready = true;
}

void unmap_grant(uint32_t ref)
{
	__atomic_fetch_and(&guest_table()[ref].flags, (uint16_t)~(GTF_reading | GTF_writing),
			   __ATOMIC_SEQ_CST);
}

void run_timers()
{
	std::vector<struct timer_list *> due;
	// All armed timers run, whatever their expiry. Each is marked as not armed before its function
	// is called, so the function can arm it again through mod_timer(); it then waits for the next
	// call.
	due.swap(armed);
	for (struct timer_list *t : due) {
		t->entry.pprev = nullptr;
		t->function(t->data);
	}
}

void add_backend(std::function<bool()> fn)
{
	backends.push_back(std::move(fn));
}

void deliver(int cpu)
{
	if (!shared->vcpu_info[cpu].evtchn_upcall_pending)
		return;
	// The upcall must run as the target vCPU, since the guest finds its pending words through
	// per-CPU data. The former CPU is put back afterwards, as this may be called from within
	// another vCPU's work.
	int saved = host_cpu;
	host_cpu = cpu;
	unsigned long flags = arch_local_irq_save();
	xen_hvm_evtchn_do_upcall();
	arch_local_irq_restore(flags);
	host_cpu = saved;
}

// One round of everything outside the guest's main flow: store, backends, interrupts, ring reader,
// watch callbacks. The order lets a request be answered, signalled and read in a single round.
// Returns whether anything moved, which settle() and sim_wait() rely on to notice that nothing is
// left to do.
bool step()
{
	bool moved = false;
	if (ring) {
		XENSTORE_RING_IDX req = ring->req_cons, rsp = ring->rsp_prod;
		store.serve();
		store.push();
		// The store's event is raised only if bytes were taken or delivered; raising it each time
		// would make every step count as progress and settle() would not end.
		if (req != ring->req_cons || rsp != ring->rsp_prod) {
			hv.raise(store_port);
			moved = true;
		}
	}
	// The backend is called before the earlier result is looked at, so one that moved does not
	// keep the next from running.
	for (auto &b : backends)
		moved = b() || moved;
	for (int cpu = 0; cpu < NR_VCPUS; cpu++) {
		if (shared->vcpu_info[cpu].evtchn_upcall_pending) {
			deliver(cpu);
			moved = true;
		}
	}
	if (ring && !in_reader && xb_data_to_read()) {
		in_reader = true;
		int err = xs_process_msg();
		if (err)
			varno_printk("xenbus: error %d while reading message\n", err);
		in_reader = false;
		moved = true;
	}
	if (ring && !in_watch && !hold_watches && sleep_depth == 0) {
		in_watch = true;
		// The task and xenwatch_pid get the same pid, so guest code that compares them finds
		// itself on the watch thread and does not wait for that thread to finish.
		sim_watch_task.pid = 4242;
		xenwatch_pid = 4242;
		struct task_struct *saved = current_task_of_this_cpu();
		set_current_task(&sim_watch_task);
		while (xenwatch_run_one())
			moved = true;
		set_current_task(saved);
		in_watch = false;
	}
	return moved;
}

// Runs until a step changes nothing. False means that things were still moving after 100000 steps,
// for instance two sides answering each other endlessly.
bool settle()
{
	for (int i = 0; i < 100000; i++)
		if (!step())
			return true;
	return false;
}

void reset(bool with_store)
{
	static bool irq_layer_ready;

	/* Device nodes a test left behind go first, so that the guest's bus lets go of them. */
	if (ring) {
		// Names are collected first because removing nodes changes the map being walked. Two
		// slashes pick the device level: "device/vbd/0" is taken, its "state" node is not. This
		// must come before the store is replaced, while the guest's watches can still report the
		// loss.
		std::vector<std::string> devs;
		for (const auto &n : store.nodes)
			if (n.first.compare(0, 7, "device/") == 0 &&
			    std::count(n.first.begin(), n.first.end(), '/') == 2)
				devs.push_back(n.first);
		for (const std::string &d : devs) {
			store.remove(d);
			settle();
		}
	}

	hv = Hypervisor{};
	mmu = Mmu{};
	hvcs.clear();
	hvc_instantiated.clear();
	kernel_calls.clear();
	xen_p2m_addr = nullptr;
	xen_p2m_size = xen_max_p2m_pfn = 0;
	/* The hypervisor's reverse table is where Xen says, or at its default place until it says. */
	machine_to_phys_mapping = reinterpret_cast<unsigned long *>(0xffff800000000000UL);
	machine_to_phys_nr = 0;
	memset(xen_extra_mem, 0, sizeof(xen_extra_mem));
	// Slot 0 exists but is never allocated, so that ports start at 1.
	hv.ports.resize(1);
	store = Store{};
	hits.clear();
	backends.clear();
	foreign_grants.clear();
	grant_handles.clear();
	grant_ops.clear();
	sleeps.clear();
	area_ptes.clear();
	sysfs_files.clear();
	sysfs_fail_group.clear();
	ipi_calls.clear();
	in_reader = in_watch = false;
	idle_steps = 0;

	memset(shared_page, 0, sizeof(shared_page));
	shared = reinterpret_cast<struct shared_info *>(shared_page);
	HYPERVISOR_shared_info = shared;
	xen_domain_type = XEN_PV_DOMAIN;
	host_cpus_reset(NR_VCPUS);
	for (int cpu = 0; cpu < NR_VCPUS; cpu++) {
		// Each vCPU gets its own number and its part of the new shared page before the interrupt
		// layer runs, which uses both.
		per_cpu(cpu_number, cpu) = cpu;
		per_cpu(xen_vcpu, cpu) = &shared->vcpu_info[cpu];
		per_cpu(xen_vcpu_id, cpu) = (u32)cpu;
	}

	/* The guest's interrupt layer is set up once, as at boot; its bindings stay. */
	if (!irq_layer_ready) {
		xen_init_IRQ();
		irq_layer_ready = true;
	} else {
		/* A fresh hypervisor: what the guest had bound is gone, as after a resume. */
		xen_irq_resume();
	}

	ring = nullptr;
	if (!with_store)
		return;
	memset(store_page, 0, sizeof(store_page));
	ring = reinterpret_cast<xenstore_domain_interface *>(store_page);
	// Taken from the new hypervisor after the interrupt layer is up, and published to the guest
	// together with the ring before the guest's store code starts.
	store_port = hv.alloc_port(Port::INTERDOMAIN);
	xen_store_interface = ring;
	xen_store_evtchn = (int)store_port;
	xen_store_domain_type = XS_PV;
	xenstored_ready = 1;
	static bool store_ready;
	if (!store_ready) {
		xs_init_state();
		store_ready = true;
		xb_init_comms();
		return;
	}
	/* As after a resume: the ring is bound again and every watch re-registered. */
	xs_suspend();
	xs_resume();
	settle();
	// Requests the guest made while coming back are dropped, so a test sees only those it causes
	// itself.
	store.requests.clear();
}

} // namespace xensim

/* The device model as the xenbus buses use it: buses, drivers, devices by reference. */

namespace {
std::vector<struct device *> devices;
std::vector<struct device_driver *> drivers;
std::map<struct device *, int> refs;
std::map<struct blocking_notifier_head *, std::vector<struct notifier_block *>> chains;

bool try_bind(struct device *dev, struct device_driver *drv)
{
	if (dev->driver || dev->bus != drv->bus || !dev->bus->match(dev, drv))
		return false;
	// Set before the probe, which may need to look at its driver, and taken back if the probe
	// fails so that another driver can be tried.
	dev->driver = drv;
	if (dev->bus->probe && dev->bus->probe(dev) != 0) {
		dev->driver = nullptr;
		return false;
	}
	return true;
}

void release(struct device *dev)
{
	// The name is freed first, because the device's own release may free the structure that holds
	// it.
	free(const_cast<char *>(dev->init_name));
	dev->init_name = nullptr;
	if (dev->release)
		dev->release(dev);
}
} // namespace

namespace xensim {
size_t device_count()
{
	return devices.size();
}
struct device *find_device(const char *name)
{
	for (struct device *d : devices)
		if (strcmp(dev_name(d), name) == 0)
			return d;
	return nullptr;
}
} // namespace xensim

extern "C" {

int bus_register(struct bus_type *bus)
{
	return 0;
}

int driver_register(struct device_driver *drv)
{
	drivers.push_back(drv);
	// Walks a copy, because a probe may register or remove devices and so change the list.
	for (struct device *dev : std::vector<struct device *>(devices))
		try_bind(dev, drv);
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	for (struct device *dev : devices)
		if (dev->driver == drv) {
			dev->bus->remove(dev);
			dev->driver = nullptr;
		}
	drivers.erase(std::find(drivers.begin(), drivers.end(), drv));
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// The old name is freed only after the new text is formatted, so it may be one of the
	// arguments. Names are cut at 63 characters.
	free(const_cast<char *>(dev->init_name));
	dev->init_name = strdup(buf);
	return 0;
}

int device_register(struct device *dev)
{
	/* As the driver core does: a bus device without a name takes the bus's prefix and its id. */
	if (!dev_name(dev) && dev->bus && dev->bus->dev_name)
		dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	devices.push_back(dev);
	// This first reference belongs to the registration and is dropped by device_unregister().
	refs[dev] = 1;
	for (struct device_driver *drv : drivers)
		if (try_bind(dev, drv))
			break;
	return 0;
}

void device_unregister(struct device *dev)
{
	if (dev->driver && dev->bus->remove)
		dev->bus->remove(dev);
	dev->driver = nullptr;
	// Off the list before the reference is dropped, so a lookup cannot find a device that is about
	// to go. The memory stays while others hold references.
	devices.erase(std::find(devices.begin(), devices.end(), dev));
	put_device(dev);
}

struct device *get_device(struct device *dev)
{
	refs[dev]++;
	return dev;
}

void put_device(struct device *dev)
{
	auto it = refs.find(dev);
	if (it != refs.end() && --it->second > 0)
		return;
	// The count is erased before the release, as the address may be reused by a later device. A
	// device that was never registered has no count and is released at once.
	if (it != refs.end())
		refs.erase(it);
	release(dev);
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data))
{
	// The callback may unregister the device it is given, so the walk uses a copy. The first
	// non-zero result ends it and is returned.
	for (struct device *dev : std::vector<struct device *>(devices)) {
		if (dev->bus != bus)
			continue;
		int err = fn(dev, data);
		if (err)
			return err;
	}
	return 0;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data))
{
	// The device found comes with a reference of its own, which the caller must give back with
	// put_device().
	for (struct device *dev : devices)
		if (dev->bus == bus && match(dev, data))
			return get_device(dev);
	return nullptr;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	chains[nh].push_back(nb);
	return 0;
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	auto &v = chains[nh];
	v.erase(std::remove(v.begin(), v.end(), nb), v.end());
	return 0;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	// Called in the order of registration; priorities play no part, and a callback's result does
	// not stop the rest.
	for (struct notifier_block *nb : chains[nh])
		nb->notifier_call(nb, val, v);
	return 0;
}

} // extern "C"
