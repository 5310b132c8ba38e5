/*
 * The stack tracer: a function-tracing client that looks at the depth of
 * the kernel stack at every traced function's entry and keeps the deepest
 * call chain seen, with the depth of each of its frames.
 *
 * The common case, no new maximum, is a subtraction and a comparison;
 * the chain is only saved and located on the stack when the maximum
 * grows, under a raw lock with interrupts off (never from an NMI).
 */
#include "trace.h"
#include <asm/stacktrace.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcutree.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/tracefs.h>

namespace {

constexpr int STACK_TRACE_ENTRIES = 500;
constexpr unsigned long STACK_EMPTY = ULONG_MAX;
constexpr int MCOUNT_INSN_SIZE = 5;

/* One more than the listing holds, so the list always ends with an empty marker. */
constinit unsigned long stack_dump_trace[STACK_TRACE_ENTRIES + 1];
// Runs parallel to stack_dump_trace: entry i is the depth in bytes, measured from the top of the
// stack, at which return address i was found.
constinit unsigned stack_trace_index[STACK_TRACE_ENTRIES];
// max_entries is one below STACK_TRACE_ENTRIES, so a saved chain has at most 499 addresses and its
// indexes stay inside both arrays.
constinit struct stack_trace stack_trace_max = {
	.nr_entries = 0,
	.max_entries = STACK_TRACE_ENTRIES - 1,
	.entries = &stack_dump_trace[0],
	.skip = 0,
};
// Both the threshold a new measurement must exceed and the value behind the "stack_max_size" file,
// so a write there changes what is recorded next.
constinit unsigned long stack_trace_max_size;
// Guards the chain, its depths and the maximum. An arch_spinlock_t does not disable interrupts
// itself, so every holder does that first.
constinit arch_spinlock_t stack_trace_max_lock = __ARCH_SPIN_LOCK_UNLOCKED;

/* What the callback's own frame adds below the traced function's: measured once, then subtracted. */
constinit int tracer_frame;

// Nesting count for this CPU. The callback measures only when its own increment brings it to 1, so
// whoever raises it beforehand suppresses measurement here.
DEFINE_PER_CPU(int, trace_active);

// The value the sysctl reads and writes; last_stack_tracer_enabled holds the state last acted on,
// so that only a real change registers or unregisters the callback.
constinit int stack_tracer_enabled;
constinit int last_stack_tracer_enabled;
constinit DEFINE_MUTEX(stack_sysctl_mutex);

constinit char stack_trace_filter_buf[COMMAND_LINE_SIZE + 1] __initdata;

void stack_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *regs);

constinit struct ftrace_ops trace_ops = {
	.func = stack_trace_call,
	.next = nullptr,
	.flags = FTRACE_OPS_FL_RECURSION_SAFE,
	.private_data = nullptr,
	.saved_func = nullptr,
	.local_hash = {},
	.func_hash = nullptr,
	.old_hash = {},
	.trampoline = 0,
	.trampoline_size = 0,
};

} // namespace

void stack_trace_print(void)
{
	long i;
	int size;

	pr_emerg("        Depth    Size   Location    (%d entries)\n"
		 "        -----    ----   --------\n",
		 stack_trace_max.nr_entries);
	for (i = 0; i < (long)stack_trace_max.nr_entries; i++) {
		if (stack_dump_trace[i] == STACK_EMPTY)
			break;
		// A frame's size is its depth less that of its caller, the next entry. Depths 400, 300 and
		// 100 give sizes 100, 200 and 100; the last entry has no caller listed and takes its whole
		// depth.
		if (i + 1 == (long)stack_trace_max.nr_entries || stack_dump_trace[i + 1] == STACK_EMPTY)
			size = (int)stack_trace_index[i];
		else
			size = (int)(stack_trace_index[i] - stack_trace_index[i + 1]);
		pr_emerg("%3ld) %8d   %5d   %pS\n", i, stack_trace_index[i], size, (void *)stack_dump_trace[i]);
	}
}

namespace {

bool on_task_stack(const void *p)
{
	// Checks the address against the current task's own stack, which the masking arithmetic in
	// check_stack cannot do: an interrupt stack's address would give a plausible but meaningless
	// depth.
	auto base = (unsigned long)task_stack_page(current);
	return (unsigned long)p >= base && (unsigned long)p < base + THREAD_SIZE;
}

} // namespace

// Compares the present depth with the maximum and, if it is larger, saves the call chain and finds
// each return address on the stack. ip must be in the form the saved chain uses, and stack must
// point into the callback's frame.
void check_stack(unsigned long ip, unsigned long *stack)
{
	unsigned long this_size, flags;
	unsigned long *p, *top, *start;
	// Read without the lock, so it may still be 0 while another CPU is taking the first
	// measurement; the test is made good once the lock is held.
	int frame_size = READ_ONCE(tracer_frame);
	unsigned int i, x;

	// Stacks grow down and are aligned to THREAD_SIZE, so the low bits give the offset from the
	// base. If THREAD_SIZE is 16384 and the offset 12288, 4096 bytes are in use, from which the
	// tracer's own frame is then taken.
	this_size = ((unsigned long)stack) & (THREAD_SIZE - 1);
	this_size = THREAD_SIZE - this_size;
	this_size -= (unsigned long)frame_size;
	// This unlocked test is only a quick filter for the common case; it is repeated under the lock
	// before anything is stored.
	if (this_size <= stack_trace_max_size)
		return;
	/* Interrupt stacks are not measured, nor is anything from an NMI, which must not take the lock. */
	if (!on_task_stack(stack) || in_nmi())
		return;

	local_irq_save(flags);
	arch_spin_lock(&stack_trace_max_lock);
	/* The stack walker needs RCU watching this processor. */
	rcu_irq_enter();
	// frame_size was 0 at the first read. If another CPU has measured tracer_frame since, it is
	// subtracted now; if not, this subtracts 0 and the search below measures it.
	if (unlikely(!frame_size))
		this_size -= (unsigned long)tracer_frame;
	// Another CPU may have recorded a deeper stack while this one waited for the lock.
	if (this_size <= stack_trace_max_size)
		goto out;
	stack_trace_max_size = this_size;
	stack_trace_max.nr_entries = 0;
	stack_trace_max.skip = 3;
	save_stack_trace(&stack_trace_max);

	/* The tracer's own frames come first: start at the traced function. */
	for (i = 0; i < stack_trace_max.nr_entries; i++) {
		if (stack_dump_trace[i] == ip)
			break;
	}
	// The traced function is not in the chain, so keep the whole chain rather than lose the
	// record.
	if (i == stack_trace_max.nr_entries)
		i = 0;

	// i reads the saved chain and x writes the kept entries. x never passes i, so the list can be
	// compacted in place.
	x = 0;
	start = stack;
	// One past the last word of this stack: the base from the mask, plus THREAD_SIZE.
	top = (unsigned long *)(((unsigned long)start & ~(THREAD_SIZE - 1)) + THREAD_SIZE);
	while (i < stack_trace_max.nr_entries) {
		int found = 0;

		stack_trace_index[x] = (unsigned)this_size;
		p = start;
		// Scans upwards for the next return address. Callers lie at higher addresses, so after a
		// match the scan goes on from there and never has to turn back.
		for (; p < top && i < stack_trace_max.nr_entries; p++) {
			if (stack_dump_trace[i] == STACK_EMPTY)
				break;
			if (*p == stack_dump_trace[i]) {
				stack_dump_trace[x] = stack_dump_trace[i++];
				// The distance from the matching word to the top is the depth: a word 50 slots
				// below top gives 400 bytes with 8-byte longs.
				this_size = stack_trace_index[x++] = (unsigned)((top - p) * sizeof(unsigned long));
				found = 1;
				start = p + 1;
				/* The first frame found above the callback's is its size. */
				if (unlikely(!tracer_frame)) {
					tracer_frame = (int)((p - stack) * sizeof(unsigned long));
					stack_trace_max_size -= (unsigned long)tracer_frame;
				}
			}
		}
		// An address not found between start and top is dropped, and the next is looked for from
		// the same start. Without this step the outer loop would never end.
		if (!found)
			i++;
	}
	// Only the x located entries count. The slots between x and i still hold addresses from before
	// compaction, so they are overwritten with the marker.
	stack_trace_max.nr_entries = x;
	for (; x < i; x++)
		stack_dump_trace[x] = STACK_EMPTY;

	// The end-of-stack marker has been overwritten, so the stack has overrun. The chain just
	// recorded is printed first because BUG() does not return.
	if (task_stack_end_corrupted(current)) {
		stack_trace_print();
		BUG();
	}
out:
	// Undoes the entry steps in reverse order; interrupts come back only after the lock is
	// released, or an interrupt's traced function could spin on it.
	rcu_irq_exit();
	arch_spin_unlock(&stack_trace_max_lock);
	local_irq_restore(flags);
}

namespace {

void stack_trace_call(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	unsigned long stack;

	// The notrace forms keep this from calling the tracer again, and staying on one CPU makes the
	// increment and decrement hit the same counter.
	preempt_disable_notrace();
	/* The measurement calls traced functions itself; the readers of the files keep it off their CPU. */
	__this_cpu_inc(trace_active);
	// ip is the address of the call at the function's entry, while the stack holds the address
	// after it; adding the instruction's length makes the comparison in check_stack match.
	if (__this_cpu_read(trace_active) == 1)
		check_stack(ip + MCOUNT_INSN_SIZE, &stack);
	__this_cpu_dec(trace_active);
	preempt_enable_notrace();
}

/* ---- "stack_max_size" ---- */

int stack_max_size_open(struct inode *inode, struct file *filp)
{
	if (tracing_is_disabled())
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

ssize_t stack_max_size_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	auto *ptr = static_cast<unsigned long *>(filp->private_data);
	char buf[64];
	int r = snprintf(buf, sizeof(buf), "%ld\n", *ptr);

	if (r > (int)sizeof(buf))
		r = sizeof(buf);
	return simple_read_from_buffer(ubuf, count, ppos, buf, (size_t)r);
}

ssize_t stack_max_size_write(struct file *filp, const char __user *ubuf, size_t count, loff_t *ppos)
{
	auto *ptr = static_cast<unsigned long *>(filp->private_data);
	unsigned long val, flags;
	// Parsed before interrupts go off, since copying from user space may fault and sleep.
	int ret = kstrtoul_from_user(ubuf, count, 10, &val);

	if (ret)
		return ret;
	// Writing 0 makes the next measured call a new maximum. The saved chain is not cleared here;
	// it stays until that record replaces it.
	local_irq_save(flags);
	/* A measurement on this CPU while the lock is held here would spin on it for ever. */
	__this_cpu_inc(trace_active);
	arch_spin_lock(&stack_trace_max_lock);
	*ptr = val;
	arch_spin_unlock(&stack_trace_max_lock);
	__this_cpu_dec(trace_active);
	local_irq_restore(flags);
	return (ssize_t)count;
}

// Any seek rewinds to the start, whatever offset and origin were asked for.
loff_t stack_max_size_lseek(struct file *file, loff_t, int)
{
	file->f_pos = 0;
	return 0;
}

constinit const struct file_operations stack_max_size_fops = {
	.llseek = stack_max_size_lseek,
	.read = stack_max_size_read,
	.write = stack_max_size_write,
	.open = stack_max_size_open,
};

/* ---- "stack_trace" ---- */

void *__next(struct seq_file *, loff_t *pos)
{
	// Position 0 is the header, so position 1 is entry 0. t_start handles 0 itself, which keeps n
	// from being negative here.
	long n = *pos - 1;

	if (n >= (long)stack_trace_max.nr_entries || stack_dump_trace[n] == STACK_EMPTY)
		return nullptr;
	return &stack_dump_trace[n];
}

void *t_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return __next(m, pos);
}

// Leaves interrupts off and the lock held until t_stop, so the chain cannot change between lines
// and nothing called in between may sleep. trace_active is raised before locking because a traced
// function called meanwhile would otherwise try to take the same lock.
void *t_start(struct seq_file *m, loff_t *pos)
{
	local_irq_disable();
	__this_cpu_inc(trace_active);
	arch_spin_lock(&stack_trace_max_lock);
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return __next(m, pos);
}

void t_stop(struct seq_file *, void *)
{
	arch_spin_unlock(&stack_trace_max_lock);
	__this_cpu_dec(trace_active);
	local_irq_enable();
}

void trace_lookup_stack(struct seq_file *m, long i)
{
	seq_printf(m, "%pS\n", (void *)stack_dump_trace[i]);
}

void print_disabled(struct seq_file *m)
{
	seq_puts(m, "#\n"
		    "#  Stack tracer disabled\n"
		    "#\n"
		    "# To enable the stack tracer, either add 'stacktrace' to the\n"
		    "# kernel command line\n"
		    "# or 'echo 1 > /proc/sys/kernel/stack_tracer_enabled'\n"
		    "#\n");
}

int t_show(struct seq_file *m, void *v)
{
	long i;
	int size;

	if (v == SEQ_START_TOKEN) {
		seq_printf(m, "        Depth    Size   Location    (%d entries)\n"
			      "        -----    ----   --------\n",
			   stack_trace_max.nr_entries);
		// The hint appears only when there is nothing to show; a tracer switched off after
		// recording still lists its last maximum.
		if (!stack_tracer_enabled && !stack_trace_max_size)
			print_disabled(m);
		return 0;
	}
	// The iterator hands over a pointer into stack_dump_trace, and the difference gives back the
	// index that stack_trace_index needs.
	i = static_cast<unsigned long *>(v) - stack_dump_trace;
	if (i >= (long)stack_trace_max.nr_entries || stack_dump_trace[i] == STACK_EMPTY)
		return 0;
	if (i + 1 == (long)stack_trace_max.nr_entries || stack_dump_trace[i + 1] == STACK_EMPTY)
		size = (int)stack_trace_index[i];
	else
		size = (int)(stack_trace_index[i] - stack_trace_index[i + 1]);
	seq_printf(m, "%3ld) %8d   %5d   ", i, stack_trace_index[i], size);
	trace_lookup_stack(m, i);
	return 0;
}

constinit const struct seq_operations stack_trace_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

int stack_trace_open(struct inode *, struct file *file) { return seq_open(file, &stack_trace_seq_ops); }

constinit const struct file_operations stack_trace_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stack_trace_open,
	.release = seq_release,
};

/* ---- "stack_trace_filter" ---- */

int stack_trace_filter_open(struct inode *, struct file *file)
{
	return ftrace_regex_open(&trace_ops, FTRACE_ITER_FILTER, file);
}

constinit const struct file_operations stack_trace_filter_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_filter_write,
	.open = stack_trace_filter_open,
	.release = ftrace_regex_release,
};

/* ---- the sysctl and the boot option ---- */

int stack_trace_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int ret;

	mutex_lock(&stack_sysctl_mutex);
	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// Reads, failed writes and writes that leave the on/off state alone stop here. The !! makes 1
	// followed by 2 no change, so the callback is not registered twice.
	if (ret || !write || last_stack_tracer_enabled == !!stack_tracer_enabled)
		goto out;
	last_stack_tracer_enabled = !!stack_tracer_enabled;
	if (stack_tracer_enabled)
		register_ftrace_function(&trace_ops);
	else
		unregister_ftrace_function(&trace_ops);
out:
	mutex_unlock(&stack_sysctl_mutex);
	return ret;
}

struct ctl_table stack_sysctl_table[] = {
	{ .procname = "stack_tracer_enabled", .data = &stack_tracer_enabled, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = stack_trace_sysctl },
	{},
};

/* "stacktrace", or "stacktrace_filter=<globs>" to measure only those functions from the start. */
int __init enable_stacktrace(char *str)
{
	// The option is matched by prefix, so str is what follows "stacktrace": "_filter=foo" for
	// "stacktrace_filter=foo", of which the first 8 characters are skipped.
	if (strncmp(str, "_filter=", 8) == 0)
		strscpy(stack_trace_filter_buf, str + 8, sizeof(stack_trace_filter_buf));
	stack_tracer_enabled = 1;
	// Set together with the enabled flag, so a later write of 0 to the sysctl counts as a change;
	// the callback itself is registered by stack_trace_init.
	last_stack_tracer_enabled = 1;
	return 1;
}
__setup("stacktrace", enable_stacktrace);

int __init stack_trace_init(void)
{
	// Zero would pass for an address, so every slot needs the marker before anything can read the
	// list.
	for (auto &e : stack_dump_trace)
		e = STACK_EMPTY;
	register_sysctl("kernel", stack_sysctl_table);
	if (!tracefs_initialized())
		return 0;
	trace_create_file("stack_max_size", 0644, nullptr, &stack_trace_max_size, &stack_max_size_fops);
	trace_create_file("stack_trace", 0444, nullptr, nullptr, &stack_trace_fops);
	trace_create_file("stack_trace_filter", 0444, nullptr, &trace_ops, &stack_trace_filter_fops);
	// The filter goes in before registration, so functions outside it are not measured even
	// briefly.
	if (stack_trace_filter_buf[0])
		ftrace_set_early_filter(&trace_ops, stack_trace_filter_buf, 1);
	if (stack_tracer_enabled)
		register_ftrace_function(&trace_ops);
	return 0;
}
device_initcall(stack_trace_init);

} // namespace
