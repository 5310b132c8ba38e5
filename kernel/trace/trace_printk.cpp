/*
 * trace_printk: kernel text into the top-level trace. Formatted text is
 * built in a per-CPU scratch buffer (four nesting levels: task, softirq,
 * interrupt, NMI) and copied into a print record; the binary form keeps
 * only the format's address and the encoded arguments and is formatted
 * when read; constant strings are copied or kept by address. The formats
 * such records may point at (the image's, and kept copies of the modules')
 * are listed in "printk_formats".
 */
#include "trace.h"
#include <varno/bug.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/tracefs.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/percpu_alloc.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_printk.h>

namespace {

constexpr int TRACE_BUF_SIZE = 1024;
constexpr int TRACE_BUF_NESTING = 4;
constexpr int TRACE_BPRINT_WORDS = TRACE_BUF_SIZE / 4;

struct trace_buffer_struct {
	int nesting;
	char buffer[TRACE_BUF_NESTING][TRACE_BUF_SIZE];
};

constinit struct trace_buffer_struct *trace_percpu_buffer;
constinit bool buffers_allocated;
/* Serialises the first allocation: the verifier and a module's load may ask for the buffers at once. */
constinit DEFINE_MUTEX(buffers_mutex);
constinit bool trace_printk_enabled = true;

char *get_trace_buf(void)
{
	struct trace_buffer_struct *buffer = trace_percpu_buffer;

	if (!buffer)
		return nullptr;
	buffer = this_cpu_ptr(buffer);
	if (buffer->nesting >= TRACE_BUF_NESTING)
		return nullptr;
	buffer->nesting++;
	barrier();
	return buffer->buffer[buffer->nesting - 1];
}

void put_trace_buf(void)
{
	barrier();
	this_cpu_ptr(trace_percpu_buffer)->nesting--;
}

bool printk_allowed(void)
{
	return !tracing_is_disabled() && !READ_ONCE(tracing_selftest_running);
}

/*
 * A formatted record passes the filter of its "ftrace" event; a kept one is
 * followed by the writer's kernel stack under the top-level "stacktrace".
 */
void printk_commit(struct trace_event_call *call, void *entry, struct ring_buffer *buffer,
		   struct ring_buffer_event *event, unsigned long flags, int pc)
{
	if (call_filter_check_discard(call, entry, buffer, event))
		return;
	__buffer_unlock_commit(buffer, event);
	if (global_trace.trace_flags & TRACE_ITER_STACKTRACE)
		__ftrace_trace_stack(buffer, flags, 6, pc, nullptr);
}

/* The constant-string records are not filtered; their stack skips fewer frames. */
void puts_commit(struct ring_buffer *buffer, struct ring_buffer_event *event, unsigned long flags, int pc)
{
	__buffer_unlock_commit(buffer, event);
	if (global_trace.trace_flags & TRACE_ITER_STACKTRACE)
		__ftrace_trace_stack(buffer, flags, 4, pc, nullptr);
}

} // namespace

extern "C" void trace_printk_init_buffers(void)
{
	static const char *const banner[] = {
		"",
		"**********************************************************",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
		"**                                                      **",
		"** trace_printk() being used. Allocating extra memory.  **",
		"**                                                      **",
		"** This means that this is a DEBUG kernel and it is     **",
		"** unsafe for production use.                           **",
		"**                                                      **",
		"** If you see this message and you are not debugging    **",
		"** the kernel, report this immediately to your vendor!  **",
		"**                                                      **",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
		"**********************************************************",
	};

	/*
	 * Two first callers would each install buffers: the first set would
	 * leak, and a print that took its scratch buffer from it would give
	 * it back to the second set's nesting count.
	 */
	MutexGuard guard(buffers_mutex);
	if (buffers_allocated)
		return;
	struct trace_buffer_struct *buffers = alloc_percpu(struct trace_buffer_struct);
	if (!buffers) {
		pr_warn("Could not allocate percpu trace_printk buffer\n");
		return;
	}
	for (const char *line : banner)
		pr_warn("%s\n", line);
	tracing_update_buffers();
	trace_percpu_buffer = buffers;
	buffers_allocated = true;
	/*
	 * A late user (a module): the writers' names are saved from now on.
	 * Before the top-level buffer exists, event start-up does it.
	 */
	if (global_trace.trace_buffer.buffer)
		tracing_start_cmdline_record();
}

/* At the end of event start-up: names of the tasks that write with trace_printk are saved. */
void trace_printk_start_comm(void)
{
	if (!buffers_allocated)
		return;
	tracing_start_cmdline_record();
}

namespace {

int __trace_array_vprintk(struct ring_buffer *buffer, unsigned long ip, const char *fmt, va_list args)
{
	struct ring_buffer_event *event;
	struct print_entry *entry;
	unsigned long flags;
	int len = 0, size, pc;
	char *tbuffer;

	if (!printk_allowed())
		return 0;
	pc = preempt_count();
	preempt_disable_notrace();
	tbuffer = get_trace_buf();
	if (!tbuffer)
		goto out_nobuffer;
	len = vscnprintf(tbuffer, TRACE_BUF_SIZE, fmt, args);
	local_save_flags(flags);
	size = (int)sizeof(*entry) + len + 1;
	event = trace_buffer_lock_reserve(buffer, TRACE_PRINT, (unsigned long)size, flags, pc);
	if (!event)
		goto out;
	entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
	entry->ip = ip;
	memcpy(&entry->buf, tbuffer, (size_t)len + 1);
	printk_commit(&event_print, entry, buffer, event, flags, pc);
out:
	put_trace_buf();
out_nobuffer:
	preempt_enable_notrace();
	return len;
}

} // namespace

extern "C" int trace_array_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt, va_list args)
{
	return __trace_array_vprintk(tr->trace_buffer.buffer, ip, fmt, args);
}

/* Into a given array or ring buffer; nothing while the top-level "trace_printk" option is off. */
extern "C" int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...)
{
	va_list ap;

	if (!(global_trace.trace_flags & TRACE_ITER_PRINTK))
		return 0;
	va_start(ap, fmt);
	int ret = trace_array_vprintk(tr, ip, fmt, ap);
	va_end(ap);
	return ret;
}

extern "C" int trace_array_printk_buf(struct ring_buffer *buffer, unsigned long ip, const char *fmt, ...)
{
	va_list ap;

	if (!(global_trace.trace_flags & TRACE_ITER_PRINTK))
		return 0;
	va_start(ap, fmt);
	int ret = __trace_array_vprintk(buffer, ip, fmt, ap);
	va_end(ap);
	return ret;
}

extern "C" int trace_vprintk(unsigned long ip, const char *fmt, va_list args)
{
	return trace_array_vprintk(&global_trace, ip, fmt, args);
}
EXPORT_SYMBOL_GPL(trace_vprintk);

extern "C" int trace_vbprintk(unsigned long ip, const char *fmt, va_list args)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	struct ring_buffer_event *event;
	struct bprint_entry *entry;
	unsigned long flags;
	u32 *tbuffer;
	int len = 0, size, pc;

	if (!printk_allowed())
		return 0;
	pc = preempt_count();
	preempt_disable_notrace();
	tbuffer = reinterpret_cast<u32 *>(get_trace_buf());
	if (!tbuffer) {
		len = 0;
		goto out_nobuffer;
	}
	len = vbin_printf(tbuffer, TRACE_BPRINT_WORDS, fmt, args);
	if (len > TRACE_BPRINT_WORDS || len < 0)
		goto out;
	local_save_flags(flags);
	size = (int)sizeof(*entry) + (int)sizeof(u32) * len;
	event = trace_buffer_lock_reserve(buffer, TRACE_BPRINT, (unsigned long)size, flags, pc);
	if (!event)
		goto out;
	entry = static_cast<struct bprint_entry *>(ring_buffer_event_data(event));
	entry->ip = ip;
	entry->fmt = fmt;
	memcpy(entry->buf, tbuffer, sizeof(u32) * (size_t)len);
	printk_commit(&event_bprint, entry, buffer, event, flags, pc);
out:
	put_trace_buf();
out_nobuffer:
	preempt_enable_notrace();
	return len;
}
EXPORT_SYMBOL_GPL(trace_vbprintk);

extern "C" int __trace_puts(unsigned long ip, const char *str, int size)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	struct ring_buffer_event *event;
	struct print_entry *entry;
	unsigned long irq_flags;
	int alloc, pc;

	if (!(global_trace.trace_flags & TRACE_ITER_PRINTK) || !printk_allowed())
		return 0;
	alloc = (int)sizeof(*entry) + size + 2;
	local_save_flags(irq_flags);
	pc = preempt_count();
	event = trace_buffer_lock_reserve(buffer, TRACE_PRINT, (unsigned long)alloc, irq_flags, pc);
	if (!event)
		return 0;
	entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
	entry->ip = ip;
	trace_copy_line(entry->buf, str, (size_t)size);
	puts_commit(buffer, event, irq_flags, pc);
	return size;
}
EXPORT_SYMBOL_GPL(__trace_puts);

extern "C" int __trace_bputs(unsigned long ip, const char *str)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	struct ring_buffer_event *event;
	struct bputs_entry *entry;
	unsigned long irq_flags;
	int pc;

	if (!(global_trace.trace_flags & TRACE_ITER_PRINTK) || !printk_allowed())
		return 0;
	local_save_flags(irq_flags);
	pc = preempt_count();
	event = trace_buffer_lock_reserve(buffer, TRACE_BPUTS, sizeof(*entry), irq_flags, pc);
	if (!event)
		return 0;
	entry = static_cast<struct bputs_entry *>(ring_buffer_event_data(event));
	entry->ip = ip;
	entry->str = str;
	puts_commit(buffer, event, irq_flags, pc);
	return 1;
}
EXPORT_SYMBOL_GPL(__trace_bputs);

extern "C" int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list args)
{
	if (!trace_printk_enabled)
		return 0;
	return trace_vprintk(ip, fmt, args);
}
EXPORT_SYMBOL_GPL(__ftrace_vprintk);

extern "C" int __trace_printk(unsigned long ip, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int ret = __ftrace_vprintk(ip, fmt, ap);
	va_end(ap);
	return ret;
}
EXPORT_SYMBOL_GPL(__trace_printk);

/* A missing format (a module's that could not be kept) records nothing. */
extern "C" int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list args)
{
	if (unlikely(!fmt) || !trace_printk_enabled)
		return 0;
	return trace_vbprintk(ip, fmt, args);
}
EXPORT_SYMBOL_GPL(__ftrace_vbprintk);

extern "C" int __trace_bprintk(unsigned long ip, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int ret = __ftrace_vbprintk(ip, fmt, ap);
	va_end(ap);
	return ret;
}
EXPORT_SYMBOL_GPL(__trace_bprintk);

/* A trace_bprintk site: the format its table entry holds now. */
extern "C" int __trace_bprintk_entry(unsigned long ip, const char *const *fmt_entry, ...)
{
	va_list ap;

	va_start(ap, fmt_entry);
	int ret = __ftrace_vbprintk(ip, READ_ONCE(*fmt_entry), ap);
	va_end(ap);
	return ret;
}
EXPORT_SYMBOL_GPL(__trace_bprintk_entry);

/* --- the formats binary records may point at: the image's, and kept copies of the modules' --- */

extern "C" const char *__start___trace_bprintk_fmt[];
extern "C" const char *__stop___trace_bprintk_fmt[];
extern "C" const char *__start___tracepoint_str[];
extern "C" const char *__stop___tracepoint_str[];

namespace {

struct trace_bprintk_fmt {
	struct list_head list;
	const char *fmt;
};

constinit LIST_HEAD(trace_bprintk_fmt_list);
constinit DEFINE_MUTEX(btrace_mutex);

struct trace_bprintk_fmt *lookup_format(const char *fmt)
{
	struct trace_bprintk_fmt *pos;

	list_for_each_entry(pos, &trace_bprintk_fmt_list, list)
		if (!strcmp(pos->fmt, fmt))
			return pos;
	return nullptr;
}

/* Each entry of a module's table points at a kept copy of its text from now on (empty when none could be made). */
void hold_module_trace_bprintk_format(const char **start, const char **end)
{
	MutexGuard guard(btrace_mutex);
	for (const char **iter = start; iter < end; iter++) {
		if (!*iter)
			continue;
		struct trace_bprintk_fmt *tb_fmt = lookup_format(*iter);
		if (tb_fmt) {
			*iter = tb_fmt->fmt;
			continue;
		}
		tb_fmt = static_cast<struct trace_bprintk_fmt *>(kmalloc(sizeof(*tb_fmt), GFP_KERNEL));
		char *copy = tb_fmt ? kstrdup(*iter, GFP_KERNEL) : nullptr;
		if (!copy) {
			kfree(tb_fmt);
			*iter = nullptr;
			continue;
		}
		tb_fmt->fmt = copy;
		list_add_tail(&tb_fmt->list, &trace_bprintk_fmt_list);
		*iter = copy;
	}
}

int module_trace_bprintk_format_notify(struct notifier_block *, unsigned long val, void *data)
{
	struct module *mod = static_cast<struct module *>(data);

	if (val != MODULE_STATE_COMING || !mod->num_trace_bprintk_fmt)
		return NOTIFIER_RESULT_DONE;
	trace_printk_init_buffers();
	hold_module_trace_bprintk_format(mod->trace_bprintk_fmt_start,
					 mod->trace_bprintk_fmt_start + mod->num_trace_bprintk_fmt);
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block module_trace_bprintk_format_nb = {
	.notifier_call = module_trace_bprintk_format_notify,
	.priority = 0,
};

int __init init_trace_printk(void)
{
	return register_module_notifier(&module_trace_bprintk_format_nb);
}
early_initcall(init_trace_printk);

/* Positions: the image's trace_printk table, its tracepoint strings, then the kept module formats. */
const char **find_next(loff_t pos, struct trace_bprintk_fmt **kept)
{
	long image = __stop___trace_bprintk_fmt - __start___trace_bprintk_fmt;
	long tp_strs = __stop___tracepoint_str - __start___tracepoint_str;

	*kept = nullptr;
	if (pos < image)
		return &__start___trace_bprintk_fmt[pos];
	pos -= image;
	if (pos < tp_strs)
		return &__start___tracepoint_str[pos];
	pos -= tp_strs;
	struct trace_bprintk_fmt *p;
	list_for_each_entry(p, &trace_bprintk_fmt_list, list) {
		if (pos-- == 0) {
			*kept = p;
			return &p->fmt;
		}
	}
	return nullptr;
}

void *t_start(struct seq_file *m, loff_t *pos)
{
	struct trace_bprintk_fmt *kept;

	mutex_lock(&btrace_mutex);
	return find_next(*pos, &kept);
}

void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_bprintk_fmt *kept;

	(*pos)++;
	return find_next(*pos, &kept);
}

void t_stop(struct seq_file *, void *)
{
	mutex_unlock(&btrace_mutex);
}

/* "0x<address> : "<text>"", with newline, tab and double quote written as escapes. */
int t_show(struct seq_file *m, void *v)
{
	const char *str = *static_cast<const char **>(v);

	if (!str)
		return 0;
	seq_printf(m, "0x%lx : \"", (unsigned long)str);
	for (; *str; str++) {
		switch (*str) {
		case '\n':
			seq_puts(m, "\\n");
			break;
		case '\t':
			seq_puts(m, "\\t");
			break;
		case '"':
			seq_puts(m, "\\\"");
			break;
		default:
			seq_putc(m, *str);
			break;
		}
	}
	seq_puts(m, "\"\n");
	return 0;
}

constinit const struct seq_operations show_format_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

int ftrace_formats_open(struct inode *, struct file *file)
{
	return seq_open(file, &show_format_seq_ops);
}

constinit const struct file_operations ftrace_formats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_formats_open,
	.release = seq_release,
};

int __init init_trace_printk_function_export(void)
{
	if (!tracefs_create_file("printk_formats", 0444, nullptr, nullptr, &ftrace_formats_fops))
		pr_warn("Could not create tracefs 'printk_formats' entry\n");
	return 0;
}
fs_initcall(init_trace_printk_function_export);

} // namespace

void trace_printk_control(bool enabled)
{
	trace_printk_enabled = enabled;
}
