/*
 * NMI-safe printing: while a processor is inside an NMI its messages go to
 * a buffer of its own, without any lock, and are copied into the log later
 * from a safer context.
 *
 * The writer (the NMI on its own processor) and a flusher (any processor)
 * agree only through compare-and-exchange of the buffer's length: the writer
 * publishes text by raising the length, the flusher empties the buffer by
 * setting it back to 0, and each starts again when the other got there first.
 */
#include <varno/printk.h>
#include <varno/atomic.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/spinlock.h>
#include <varno/irq_work.h>
#include <varno/cpumask.h>
#include <varno/debug_locks.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <varno/export.h>
#include "internal.h"

#define NMI_LOG_BUF_LEN 8164

struct nmi_seq_buf {
	atomic_t len; /* bytes held, without a terminating NUL */
	struct irq_work work;
	unsigned char buffer[NMI_LOG_BUF_LEN];
};
static_assert(sizeof(struct nmi_seq_buf) == 8200);

DEFINE_PER_CPU(struct nmi_seq_buf, nmi_print_seq);
DECLARE_PER_CPU(printk_func_t, printk_func);
extern "C" void __printk_nmi_flush(struct irq_work *work);

namespace {
int printk_nmi_irq_ready;
/* One flusher at a time, so lines of different processors do not interleave. */
constinit DEFINE_RAW_SPINLOCK(read_lock);

void printk_nmi_flush_line(const char *text, int len)
{
	/* Inside an NMI no console may be called: leave the output to later. */
	if (in_nmi())
		printk_deferred("%.*s", len, text);
	else
		printk("%.*s", len, text);
}
} // namespace

int vprintk_nmi(const char *fmt, va_list args)
{
	struct nmi_seq_buf *s = this_cpu_ptr(&nmi_print_seq);
	va_list ap;
	int add, len;

again:
	len = atomic_read(&s->len);
	if (len >= NMI_LOG_BUF_LEN) {
		atomic_inc(&nmi_message_lost);
		return 0;
	}
	/* A buffer just emptied must be read completely before it is reused. */
	if (!len)
		smp_rmb();

	/* A retry formats again: each attempt needs its own copy of the arguments. */
	va_copy(ap, args);
	add = vsnprintf(reinterpret_cast<char *>(s->buffer) + len, NMI_LOG_BUF_LEN - len, fmt, ap);
	va_end(ap);

	/*
	 * A continuation of a line already in the buffer: its marker would be
	 * printed as text in the middle of that line when the buffer is flushed.
	 */
	if (len > 0 && s->buffer[len - 1] != '\n' && add >= 2 && s->buffer[len] == KERN_SOH_ASCII &&
	    s->buffer[len + 1] == 'c') {
		int written = min(add, NMI_LOG_BUF_LEN - len - 1);

		memmove(s->buffer + len, s->buffer + len + 2, (size_t)(written - 2));
		add -= 2;
	}

	if (atomic_cmpxchg(&s->len, len, len + add) != len)
		goto again;

	if (add && AtomicRef(printk_nmi_irq_ready).load(MemoryOrder::Acquire))
		irq_work_queue(&s->work);
	return add;
}

void __printk_nmi_flush(struct irq_work *work)
{
	static const char restart[] = "printk_nmi_flush: internal error\n";
	struct nmi_seq_buf *s = container_of(work, struct nmi_seq_buf, work);
	const char *text = reinterpret_cast<const char *>(s->buffer);
	unsigned long flags;
	int len, size, i, last_i;

	raw_spin_lock_irqsave(&read_lock, flags);
	i = 0;
more:
	len = atomic_read(&s->len);
	/* Text already emitted must still be there; anything else is a bug. */
	if (i && i >= len)
		printk_nmi_flush_line(restart, sizeof(restart) - 1);
	if (!len)
		goto out;

	/* The length was published after the text: read the text only now. */
	smp_rmb();
	size = min(len, NMI_LOG_BUF_LEN);
	for (last_i = i; i < size; i++) {
		if (text[i] == '\n') {
			printk_nmi_flush_line(text + last_i, i - last_i + 1);
			last_i = i + 1;
		}
	}
	if (last_i < size) {
		printk_nmi_flush_line(text + last_i, size - last_i);
		printk_nmi_flush_line("\n", 1);
	}

	/* More was appended meanwhile: emit only the new text. */
	if (atomic_cmpxchg(&s->len, len, 0) != len)
		goto more;
out:
	raw_spin_unlock_irqrestore(&read_lock, flags);
}

void printk_nmi_flush(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		__printk_nmi_flush(&per_cpu(nmi_print_seq, cpu).work);
}
EXPORT_SYMBOL_GPL(printk_nmi_flush);

void printk_nmi_flush_on_panic(void)
{
	/*
	 * An NMI that interrupted the log writer would wait forever for the
	 * ring lock. With other processors alive one of them may still release
	 * it; alone, break it.
	 */
	if (in_nmi() && raw_spin_is_locked(&logbuf_lock)) {
		if (num_online_cpus() > 1)
			return;
		debug_locks_off();
		raw_spin_lock_init(&logbuf_lock);
	}
	printk_nmi_flush();
}

void printk_nmi_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		init_irq_work(&per_cpu(nmi_print_seq, cpu).work, __printk_nmi_flush);

	AtomicRef(printk_nmi_irq_ready).store(1, MemoryOrder::Release);
	/* What NMIs buffered before the work items could be queued. */
	printk_nmi_flush();
}

void printk_nmi_enter(void)
{
	this_cpu_write(printk_func, vprintk_nmi);
}

void printk_nmi_exit(void)
{
	this_cpu_write(printk_func, vprintk_default);
}
