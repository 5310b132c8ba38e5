/*
 * The FIFO event-channel ABI: one 32-bit event word per port in pages the
 * guest donates, and per-vCPU queues of 16 priorities that the hypervisor
 * links pending ports into, so that up to 2^17 ports can be used and the
 * urgent ones (the timer) overtake bulk traffic. The hypervisor updates the
 * same words concurrently: every change is a locked atomic operation, and
 * the link is taken out with compare-and-exchange.
 */
#include "events_internal.h"
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen:events: " fmt

constexpr unsigned int EVENT_WORDS_PER_PAGE = 4096 / sizeof(event_word_t);
constexpr unsigned int MAX_EVENT_ARRAY_PAGES = EVTCHN_FIFO_NR_CHANNELS / EVENT_WORDS_PER_PAGE;

/* The guest's own cursor per queue: the port to consume next, 0 at a queue's tail. */
struct evtchn_fifo_queue {
	u32 head[EVTCHN_FIFO_MAX_QUEUES];
};

DEFINE_PER_CPU(struct evtchn_fifo_control_block *, cpu_control_block);
DEFINE_PER_CPU(struct evtchn_fifo_queue, cpu_queue);
/* Pages from the first up to event_array_pages were accepted; later ones are kept for a resume. */
static event_word_t *event_array[MAX_EVENT_ARRAY_PAGES];
static unsigned int event_array_pages;

static inline event_word_t *event_word_from_port(evtchn_port_t port)
{
	return event_array[port / EVENT_WORDS_PER_PAGE] + port % EVENT_WORDS_PER_PAGE;
}

/*
 * Bit operations on an event word go through the aligned 64-bit unit that
 * holds it: a word in the upper half has its bits 32 higher.
 */
static inline unsigned long *word_unit(event_word_t *word, unsigned int *bit)
{
	unsigned long addr = (unsigned long)word;
	if (addr & 4)
		*bit += 32;
	return reinterpret_cast<unsigned long *>(addr & ~7UL);
}

static inline void word_set(evtchn_port_t port, unsigned int bit)
{
	unsigned long *unit = word_unit(event_word_from_port(port), &bit);
	AtomicRef(*unit).fetch_or(1UL << bit, MemoryOrder::SeqCst);
}

static inline void word_clear(evtchn_port_t port, unsigned int bit)
{
	unsigned long *unit = word_unit(event_word_from_port(port), &bit);
	AtomicRef(*unit).fetch_and(~(1UL << bit), MemoryOrder::SeqCst);
}

static inline bool word_test_and_set(evtchn_port_t port, unsigned int bit)
{
	unsigned long *unit = word_unit(event_word_from_port(port), &bit);
	return AtomicRef(*unit).fetch_or(1UL << bit, MemoryOrder::SeqCst) & (1UL << bit);
}

static inline bool word_test(evtchn_port_t port, unsigned int bit)
{
	return (READ_ONCE(*event_word_from_port(port)) >> bit) & 1;
}

static unsigned int evtchn_fifo_max_channels(void)
{
	return EVTCHN_FIFO_NR_CHANNELS;
}

static unsigned int evtchn_fifo_nr_channels(void)
{
	return event_array_pages * EVENT_WORDS_PER_PAGE;
}

static void free_unused_array_pages(void)
{
	for (unsigned int i = event_array_pages; i < MAX_EVENT_ARRAY_PAGES; i++) {
		if (!event_array[i])
			break;
		__free_page(virt_to_page(event_array[i]));
		event_array[i] = nullptr;
	}
}

static int evtchn_fifo_setup(struct irq_info *info)
{
	unsigned int pages_needed = info->evtchn / EVENT_WORDS_PER_PAGE + 1;
	int ret;

	if (pages_needed > MAX_EVENT_ARRAY_PAGES)
		return -EINVAL;

	while (event_array_pages < pages_needed) {
		event_word_t *array = event_array[event_array_pages];
		if (!array) {
			struct page *page = alloc_page(GFP_KERNEL);
			if (!page) {
				ret = -ENOMEM;
				goto error;
			}
			array = static_cast<event_word_t *>(page_address(page));
			event_array[event_array_pages] = array;
		}
		/* A fresh page: every port masked, nothing pending or linked. */
		for (unsigned int i = 0; i < EVENT_WORDS_PER_PAGE; i++)
			array[i] = 1u << EVTCHN_FIFO_MASKED;

		struct evtchn_expand_array expand = { .array_gfn = pfn_to_gfn(virt_to_pfn(array)) };
		ret = (int)xen_evtchn_op(EVTCHNOP_expand_array, &expand);
		if (ret < 0)
			goto error;
		event_array_pages++;
	}
	return 0;

error:
	if (event_array_pages == 0)
		panic("xen: unable to expand event array with initial page (%d)\n", ret);
	pr_err("unable to expand event array (%d)\n", ret);
	free_unused_array_pages();
	return ret;
}

static void evtchn_fifo_bind_to_cpu(struct irq_info *info, unsigned int cpu)
{
	/* The hypervisor queues a port on the vCPU it is bound to: nothing to keep here. */
}

static void evtchn_fifo_clear_pending(evtchn_port_t port)
{
	word_clear(port, EVTCHN_FIFO_PENDING);
}

static void evtchn_fifo_set_pending(evtchn_port_t port)
{
	word_set(port, EVTCHN_FIFO_PENDING);
}

static bool evtchn_fifo_is_pending(evtchn_port_t port)
{
	return word_test(port, EVTCHN_FIFO_PENDING);
}

static bool evtchn_fifo_test_and_set_mask(evtchn_port_t port)
{
	return word_test_and_set(port, EVTCHN_FIFO_MASKED);
}

static void evtchn_fifo_mask(evtchn_port_t port)
{
	word_set(port, EVTCHN_FIFO_MASKED);
}

static void evtchn_fifo_unmask(evtchn_port_t port)
{
	event_word_t *word = event_word_from_port(port);

	BUG_ON(!irqs_disabled());

	/*
	 * Only while the hypervisor is not updating the word: the expected
	 * value has BUSY clear, so the exchange fails until it is.
	 */
	event_word_t cur = READ_ONCE(*word);
	for (;;) {
		event_word_t expected = cur & ~(1u << EVTCHN_FIFO_BUSY);
		if (AtomicRef(*word).compare_exchange(expected, expected & ~(1u << EVTCHN_FIFO_MASKED)))
			break;
		cur = expected;
	}

	/* An event that came while masked was not linked: the hypervisor does that now. */
	if (word_test(port, EVTCHN_FIFO_PENDING)) {
		struct evtchn_unmask unmask = { .port = port };
		(void)xen_evtchn_op(EVTCHNOP_unmask, &unmask);
	}
}

/* Takes LINKED and the link out of the word; returns the old link (the queue's next port). */
static u32 clear_linked(event_word_t *word)
{
	event_word_t old = READ_ONCE(*word), w;
	do {
		w = old & ~((1u << EVTCHN_FIFO_LINKED) | EVTCHN_FIFO_LINK_MASK);
	} while (!AtomicRef(*word).compare_exchange(old, w));
	return old & EVTCHN_FIFO_LINK_MASK;
}

static void consume_one_event(unsigned int cpu, struct evtchn_fifo_control_block *control_block,
			      unsigned int priority, unsigned long *ready, bool drop)
{
	struct evtchn_fifo_queue *q = &per_cpu(cpu_queue, cpu);
	u32 head = q->head[priority];

	/* The previous pass reached the tail: the hypervisor may have started a new list. */
	if (head == 0)
		head = READ_ONCE(control_block->head[priority]);

	evtchn_port_t port = head;
	/* A port beyond the accepted pages cannot be ours: the queue is dropped. */
	if (port == 0 || port >= evtchn_fifo_nr_channels()) {
		*ready &= ~(1UL << priority);
		q->head[priority] = 0;
		return;
	}
	head = clear_linked(event_word_from_port(port));
	if (head == 0)
		*ready &= ~(1UL << priority);

	if (evtchn_fifo_is_pending(port) && !word_test(port, EVTCHN_FIFO_MASKED)) {
		if (drop) {
			pr_warn("Dropping pending event for port %u\n", port);
		} else {
			int irq = get_evtchn_to_irq(port);
			if (irq != -1)
				generic_handle_irq((unsigned int)irq);
		}
	}
	q->head[priority] = head;
}

static void __evtchn_fifo_handle_events(unsigned int cpu, bool drop)
{
	struct evtchn_fifo_control_block *control_block = per_cpu(cpu_control_block, cpu);
	if (!control_block)
		return;

	unsigned long ready = AtomicRef(control_block->ready).exchange(0);
	while (ready) {
		unsigned int q = (unsigned int)__builtin_ctzl(ready);
		if (q >= EVTCHN_FIFO_MAX_QUEUES) {
			/* Bits the hypervisor has no queues for. */
			ready &= (1UL << EVTCHN_FIFO_MAX_QUEUES) - 1;
			continue;
		}
		consume_one_event(cpu, control_block, q, &ready, drop);
		ready |= AtomicRef(control_block->ready).exchange(0);
	}
}

static void evtchn_fifo_handle_events(unsigned int cpu)
{
	__evtchn_fifo_handle_events(cpu, false);
}

static int init_control_block(unsigned int cpu, struct evtchn_fifo_control_block *control_block)
{
	struct evtchn_fifo_queue *q = &per_cpu(cpu_queue, cpu);
	for (u32 &head : q->head)
		head = 0;
	memset(control_block, 0, 4096);

	struct evtchn_init_control init = {};
	init.control_gfn = pfn_to_gfn(virt_to_pfn(control_block));
	init.offset = 0;
	init.vcpu = xen_vcpu_nr((int)cpu);
	return (int)xen_evtchn_op(EVTCHNOP_init_control, &init);
}

static void evtchn_fifo_resume(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct evtchn_fifo_control_block *control_block = per_cpu(cpu_control_block, cpu);
		if (!control_block)
			continue;
		/* A CPU that stayed down gets a fresh block when it comes back. */
		if (!cpu_online(cpu)) {
			__free_page(virt_to_page(control_block));
			per_cpu(cpu_control_block, cpu) = nullptr;
			continue;
		}
		/* Every online CPU must have its queues: without them its events are lost. */
		BUG_ON(init_control_block(cpu, control_block) < 0);
	}
	/* The array grows again as ports are bound, reusing the pages held. */
	event_array_pages = 0;
}

static const struct evtchn_ops evtchn_ops_fifo = {
	.max_channels = evtchn_fifo_max_channels,
	.nr_channels = evtchn_fifo_nr_channels,
	.setup = evtchn_fifo_setup,
	.bind_to_cpu = evtchn_fifo_bind_to_cpu,
	.clear_pending = evtchn_fifo_clear_pending,
	.set_pending = evtchn_fifo_set_pending,
	.is_pending = evtchn_fifo_is_pending,
	.test_and_set_mask = evtchn_fifo_test_and_set_mask,
	.mask = evtchn_fifo_mask,
	.unmask = evtchn_fifo_unmask,
	.handle_events = evtchn_fifo_handle_events,
	.resume = evtchn_fifo_resume,
};

static int evtchn_fifo_alloc_control_block(unsigned int cpu)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	auto *control_block = static_cast<struct evtchn_fifo_control_block *>(page_address(page));
	int ret = init_control_block(cpu, control_block);
	if (ret < 0) {
		__free_page(page);
		return ret;
	}
	per_cpu(cpu_control_block, cpu) = control_block;
	return 0;
}

extern "C" int xen_evtchn_cpu_prepare(unsigned int cpu)
{
	if (!per_cpu(cpu_control_block, cpu))
		return evtchn_fifo_alloc_control_block(cpu);
	return 0;
}

extern "C" int xen_evtchn_cpu_dead(unsigned int cpu)
{
	__evtchn_fifo_handle_events(cpu, true);
	return 0;
}

extern "C" int __init xen_evtchn_fifo_init(void)
{
	/*
	 * Start-up runs on the boot CPU with no other CPU up, so the number
	 * stays right; the page allocation may sleep.
	 */
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	preempt_enable();
	int ret = evtchn_fifo_alloc_control_block(cpu);
	if (ret < 0)
		goto out;

	pr_info("Using FIFO-based ABI\n");
	evtchn_ops = &evtchn_ops_fifo;
	cpuhp_setup_state_nocalls(CPUHP_XEN_EVTCHN_PREPARE, "CPUHP_XEN_EVTCHN_PREPARE",
				  xen_evtchn_cpu_prepare, xen_evtchn_cpu_dead);
out:
	return ret;
}
