/*
 * Uprobe events: trace events defined at run time through the tracefs
 * file "uprobe_events", each recording the probed user address and the
 * values of its fetch arguments whenever a task runs the probed
 * instruction of the file.
 *
 *   p[:[GRP/]EVENT] PATH:OFFSET [[NAME=]FETCHARG[:TYPE]]...
 *   r[:[GRP/]EVENT] PATH:OFFSET [[NAME=]FETCHARG[:TYPE]]...   (on return; $retval)
 *   -:[GRP/]EVENT
 *
 * FETCHARG: %REG, $stack, $stackN (user stack words), $retval, @ADDR (user
 * memory), @+OFFSET (the file's bytes as mapped in the probed process),
 * +|-OFFS(FETCHARG). The probe is in place only while the event is
 * enabled somewhere. "uprobe_profile" shows each event's hits.
 */
#include "trace.h"
#include <varno/bpf.h>
#include <varno/perf_event.h>
#include <varno/ctype.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/mutex.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/topology.h>
#include <varno/namei.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tracefs.h>
#include <varno/uaccess.h>
#include "trace_probe.h"
#include <varno/uprobes.h>

namespace {

using namespace trace_probe;

const char UPROBE_EVENT_SYSTEM[] = "uprobes";


/* --- fetching, all from the probed task's user side --- */

struct trace_uprobe;

/*
 * What a hit publishes in the task's uprobe state while its arguments are
 * fetched: the event, and the user address of the hit (the probed
 * instruction, or the function for a return).
 */
struct uprobe_dispatch_data {
	struct trace_uprobe *tu;
	unsigned long bp_addr;
};

unsigned long translate_user_vaddr(long file_offset);

#define DEFINE_USER_FETCH_WIDTH(type)                                                                  \
	/* The word at stack pointer + 8n of the user stack; 0 after a fault. */                       \
	void fetch_stack_##type(struct pt_regs *regs, void *offset, void *dest)                        \
	{                                                                                              \
		unsigned long addr = regs->sp + (unsigned long)offset * sizeof(unsigned long);         \
		unsigned long v = 0;                                                                   \
		if (copy_from_user(&v, reinterpret_cast<const void __user *>(addr), sizeof(v)))        \
			v = 0;                                                                         \
		*static_cast<type *>(dest) = (type)v;                                                  \
	}                                                                                              \
	void fetch_memory_##type(struct pt_regs *, void *addr, void *dest)                             \
	{                                                                                              \
		type retval;                                                                           \
		if (copy_from_user(&retval, static_cast<const void __user *>(addr), sizeof(type)))     \
			retval = 0;                                                                    \
		*static_cast<type *>(dest) = retval;                                                   \
	}                                                                                              \
	/* The probed file's bytes at this offset, where the probing process maps them. */            \
	void fetch_file_offset_##type(struct pt_regs *regs, void *offset, void *dest)                  \
	{                                                                                              \
		void *addr = reinterpret_cast<void *>(translate_user_vaddr((long)offset));             \
		fetch_memory_##type(regs, addr, dest);                                                 \
	}

DEFINE_USER_FETCH_WIDTH(u8)
DEFINE_USER_FETCH_WIDTH(u16)
DEFINE_USER_FETCH_WIDTH(u32)
DEFINE_USER_FETCH_WIDTH(u64)
#undef DEFINE_USER_FETCH_WIDTH

/*
 * A user string into the room of the location word dest: the bytes before
 * its terminator (or the room) become the length; a fault leaves an empty
 * string of length 0.
 */
void fetch_memory_string(struct pt_regs *, void *addr, void *dest)
{
	u32 *loc = static_cast<u32 *>(dest);
	int maxlen = (int)(*loc >> 16);
	char *dst = reinterpret_cast<char *>(loc) + (*loc & 0xffff);

	if (!maxlen)
		return;
	long ret = strncpy_from_user(dst, static_cast<const char __user *>(addr), maxlen);
	if (ret < 0) {
		dst[0] = '\0';
		*loc &= 0xffff;
	} else {
		*loc = ((u32)ret << 16) | (*loc & 0xffff);
	}
}

/* The user string's bytes with its terminator; 0 after a fault or beyond MAX_STRING_SIZE. */
void fetch_memory_string_size(struct pt_regs *, void *addr, void *dest)
{
	long len = strnlen_user(static_cast<const char __user *>(addr), MAX_STRING_SIZE);

	*static_cast<u32 *>(dest) = (len <= 0 || len > MAX_STRING_SIZE) ? 0 : (u32)len;
}

void fetch_file_offset_string(struct pt_regs *regs, void *offset, void *dest)
{
	fetch_memory_string(regs, reinterpret_cast<void *>(translate_user_vaddr((long)offset)), dest);
}

void fetch_file_offset_string_size(struct pt_regs *regs, void *offset, void *dest)
{
	fetch_memory_string_size(regs, reinterpret_cast<void *>(translate_user_vaddr((long)offset)), dest);
}

#define UPROBE_TYPE(ptype, ftype, fmttype, sign, fmt)                                           \
	ASSIGN_FETCH_TYPE(ptype, ftype, fmttype, sign, fmt, fetch_stack_##ftype, fetch_memory_##ftype, \
			  fetch_file_offset_##ftype)

/* The types of user probe arguments, with user reads of the stack and of memory, and file offsets. */
const struct fetch_type uprobes_fetch_type_table[] = {
	{ "string", sizeof(u32), 1, print_type_string, "\\\"%s\\\"", "__data_loc char[]",
	  { nullptr, nullptr, nullptr, fetch_comm_string, fetch_memory_string, fetch_symbol_string,
	    fetch_deref_string, nullptr, fetch_file_offset_string } },
	{ "string_size", sizeof(u32), 0, print_type_u32, "%u", "u32",
	  { nullptr, nullptr, nullptr, fetch_comm_string_size, fetch_memory_string_size, fetch_symbol_string_size,
	    fetch_deref_string_size, nullptr, fetch_file_offset_string_size } },
	UPROBE_TYPE(u8, u8, "u8", 0, "%u"),
	UPROBE_TYPE(u16, u16, "u16", 0, "%u"),
	UPROBE_TYPE(u32, u32, "u32", 0, "%u"),
	UPROBE_TYPE(u64, u64, "u64", 0, "%Lu"),
	UPROBE_TYPE(s8, u8, "s8", 1, "%d"),
	UPROBE_TYPE(s16, u16, "s16", 1, "%d"),
	UPROBE_TYPE(s32, u32, "s32", 1, "%d"),
	UPROBE_TYPE(s64, u64, "s64", 1, "%Ld"),
	UPROBE_TYPE(x8, u8, "u8", 0, "0x%x"),
	UPROBE_TYPE(x16, u16, "u16", 0, "0x%x"),
	UPROBE_TYPE(x32, u32, "u32", 0, "0x%x"),
	UPROBE_TYPE(x64, u64, "u64", 0, "0x%Lx"),
	{ nullptr, 0, 0, nullptr, nullptr, nullptr, {} },
};
#undef UPROBE_TYPE

/* --- the events --- */

struct event_file_link {
	struct trace_event_file *file;
	struct list_head list;
};

/*
 * The processes perf wants the breakpoint in: every one while a perf event
 * not bound to a task uses the event, else those whose address space is
 * the one of a listed perf event's task.
 */
struct trace_uprobe_filter {
	rwlock_t rwlock;
	int nr_systemwide;
	struct list_head perf_events;
};

struct trace_uprobe {
	struct list_head list;
	struct trace_uprobe_filter filter;
	struct uprobe_consumer consumer;
	struct path path;
	struct inode *inode;
	char *filename;
	unsigned long offset;
	bool is_return;
	unsigned long *nhit; /* per CPU */
	struct trace_event_class class_;
	struct trace_event_call call;
	char *event;
	char *group;
	bool registered; /* the uprobe is */
	struct list_head files;
	unsigned size;
	struct ftrace_event_field *fields;
	int nr_fields;
	int nr_args;
	struct probe_arg args[];
};

struct uprobe_trace_entry_head {
	struct trace_entry ent;
	unsigned long vaddr[];
};
static_assert(sizeof(struct uprobe_trace_entry_head) == 16);

inline unsigned head_size(const struct trace_uprobe *tu)
{
	return sizeof(struct uprobe_trace_entry_head) + (tu->is_return ? 2 : 1) * sizeof(unsigned long);
}

constinit LIST_HEAD(uprobe_list);
constinit DEFINE_MUTEX(uprobe_lock);
/* The probes of perf's "uprobe" events, one per event, under uprobe_lock. */
constinit LIST_HEAD(local_list);

/*
 * Where the probed file's offset is mapped in the current task, or 0. The
 * mapping that holds it is looked up: the file's segments need not share
 * one displacement, so the hit's address alone does not tell.
 */
unsigned long translate_user_vaddr(long file_offset)
{
	struct uprobe_task *utask = current->utask;
	struct mm_struct *mm = current->mm;
	unsigned long addr = 0;

	if (!utask || !utask->vaddr || !mm || file_offset < 0)
		return 0;
	auto *udd = reinterpret_cast<struct uprobe_dispatch_data *>(utask->vaddr);
	unsigned long off = (unsigned long)file_offset;
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (!vma->vm_file || file_inode(vma->vm_file) != udd->tu->inode)
			continue;
		unsigned long start = vma->vm_pgoff << PAGE_SHIFT;
		if (off >= start && off - start < vma->vm_end - vma->vm_start) {
			addr = vma->vm_start + (off - start);
			break;
		}
	}
	up_read(&mm->mmap_sem);
	return addr;
}

struct trace_uprobe *find_probe_event(const char *event, const char *group)
{
	struct trace_uprobe *tu;

	list_for_each_entry(tu, &uprobe_list, list)
		if (!strcmp(tu->event, event) && !strcmp(tu->group, group))
			return tu;
	return nullptr;
}

/*
 * Per-CPU pages the records of hits are built in (the arguments are read
 * from the task's memory, which may sleep): they exist while any uprobe
 * event is enabled. A task takes the page of the CPU it runs on under the
 * page's mutex and keeps it if it migrates meanwhile.
 */
struct uprobe_cpu_buffer {
	struct mutex mutex;
	void *buf;
};
constinit struct uprobe_cpu_buffer *uprobe_cpu_buffer; /* per CPU */
constinit int uprobe_buffer_refcnt;                    /* enabled events; under event_mutex */

void uprobe_buffer_free(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		free_pages((unsigned long)per_cpu_ptr(uprobe_cpu_buffer, cpu)->buf, 0);
	free_percpu(uprobe_cpu_buffer);
	uprobe_cpu_buffer = nullptr;
}

int uprobe_buffer_init(void)
{
	int cpu;

	uprobe_cpu_buffer = static_cast<struct uprobe_cpu_buffer *>(
		__alloc_percpu(sizeof(struct uprobe_cpu_buffer), alignof(struct uprobe_cpu_buffer)));
	if (!uprobe_cpu_buffer)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct uprobe_cpu_buffer *ucb = per_cpu_ptr(uprobe_cpu_buffer, cpu);
		struct page *page = alloc_pages_node(cpu_to_node(cpu), GFP_KERNEL, 0);

		mutex_init(&ucb->mutex);
		ucb->buf = page ? page_address(page) : nullptr;
		if (!page) {
			uprobe_buffer_free();
			return -ENOMEM;
		}
	}
	return 0;
}

int uprobe_buffer_enable(void)
{
	lockdep_assert_held(&event_mutex);
	if (uprobe_buffer_refcnt++ == 0 && uprobe_buffer_init()) {
		uprobe_buffer_refcnt--;
		return -ENOMEM;
	}
	return 0;
}

void uprobe_buffer_disable(void)
{
	lockdep_assert_held(&event_mutex);
	if (WARN_ON_ONCE(uprobe_buffer_refcnt <= 0))
		return;
	if (--uprobe_buffer_refcnt == 0)
		uprobe_buffer_free();
}

struct uprobe_cpu_buffer *uprobe_buffer_get(void)
{
	struct uprobe_cpu_buffer *ucb = per_cpu_ptr(uprobe_cpu_buffer, raw_smp_processor_id());

	mutex_lock(&ucb->mutex);
	return ucb;
}

void uprobe_buffer_put(struct uprobe_cpu_buffer *ucb) { mutex_unlock(&ucb->mutex); }

/* The record of one hit in entry: the head, then the arguments fetched in the task. */
void build_record(struct trace_uprobe *tu, struct pt_regs *regs, unsigned long func, u8 *entry, unsigned size,
		  unsigned dsize)
{
	memset(entry, 0, size);
	auto *head = reinterpret_cast<struct uprobe_trace_entry_head *>(entry);
	if (tu->is_return) {
		head->vaddr[0] = func;
		head->vaddr[1] = instruction_pointer(regs);
	} else {
		head->vaddr[0] = instruction_pointer(regs);
	}
	store_trace_args((int)head_size(tu), tu->args, tu->nr_args, tu->size, regs, entry + head_size(tu), (int)dsize);
}

void uprobe_trace_func(struct trace_uprobe *tu, const u8 *rec, unsigned size, struct trace_event_file *file)
{
	struct trace_event_buffer fbuffer;

	if (trace_trigger_soft_disabled(file))
		return;
	u8 *entry = static_cast<u8 *>(trace_event_buffer_reserve(&fbuffer, file, size));
	if (!entry)
		return;
	/* The common header is the reservation's own. */
	memcpy(entry + sizeof(struct trace_entry), rec + sizeof(struct trace_entry), size - sizeof(struct trace_entry));
	trace_event_buffer_commit(&fbuffer);
}

void uprobe_perf_func(struct trace_uprobe *tu, u8 *rec, unsigned size, struct pt_regs *regs)
{
	struct bpf_prog *prog = READ_ONCE(tu->call.prog);

	if (prog && !trace_call_bpf(prog, regs))
		return;
	unsigned long irq_flags;

	preempt_disable_notrace();
	local_save_flags(irq_flags);
	tracing_generic_entry_update(reinterpret_cast<struct trace_entry *>(rec), irq_flags, preempt_count());
	reinterpret_cast<struct trace_entry *>(rec)->type = (unsigned short)tu->call.event.type;
	perf_uprobe_tp_event(tu->call.event.type, rec, (int)size, tu->call.perf_events);
	preempt_enable_notrace();
}

bool uprobe_filter_is_empty(struct trace_uprobe_filter *filter)
{
	return !filter->nr_systemwide && list_empty(&filter->perf_events);
}

/* The filter's lock is held. */
bool __uprobe_perf_filter(struct trace_uprobe_filter *filter, struct mm_struct *mm)
{
	struct perf_event *event;

	if (filter->nr_systemwide)
		return true;
	list_for_each_entry(event, &filter->perf_events, hw.tp_list)
		if (event->hw.target->mm == mm)
			return true;
	return false;
}

/* Is the address space of this task event's task wanted already (the filter's lock held)? */
bool uprobe_filter_event(struct trace_uprobe *tu, struct perf_event *event)
{
	/* A task past its exit has no address space to put breakpoints into or take them from. */
	struct mm_struct *mm = READ_ONCE(event->hw.target->mm);
	return !mm || __uprobe_perf_filter(&tu->filter, mm);
}

/* The uprobes core asks, for each address space mapping the file, whether perf wants the breakpoint there. */
bool uprobe_perf_filter(struct uprobe_consumer *uc, enum uprobe_filter_ctx, struct mm_struct *mm)
{
	struct trace_uprobe *tu = container_of(uc, struct trace_uprobe, consumer);

	read_lock(&tu->filter.rwlock);
	bool ret = __uprobe_perf_filter(&tu->filter, mm);
	read_unlock(&tu->filter.rwlock);
	return ret;
}

/* A perf event left the event: the breakpoints leave the processes nothing wants any more. */
int uprobe_perf_close(struct trace_uprobe *tu, struct perf_event *event)
{
	bool done;

	write_lock(&tu->filter.rwlock);
	if (event->hw.target) {
		list_del(&event->hw.tp_list);
		done = tu->filter.nr_systemwide || (event->hw.target->flags & PF_EXITING) ||
		       uprobe_filter_event(tu, event);
	} else {
		tu->filter.nr_systemwide--;
		done = tu->filter.nr_systemwide;
	}
	write_unlock(&tu->filter.rwlock);
	if (!done)
		return uprobe_apply(tu->inode, (loff_t)tu->offset, &tu->consumer, false);
	return 0;
}

/*
 * A perf event joined the event: the breakpoints go into its task's
 * process, or into every process. An inherited event's process has them
 * from its parent's, and one armed at exec gets them when the new image
 * is mapped.
 */
int uprobe_perf_open(struct trace_uprobe *tu, struct perf_event *event)
{
	bool done;

	write_lock(&tu->filter.rwlock);
	if (event->hw.target) {
		done = tu->filter.nr_systemwide || event->parent || event->attr.enable_on_exec ||
		       uprobe_filter_event(tu, event);
		list_add(&event->hw.tp_list, &tu->filter.perf_events);
	} else {
		done = tu->filter.nr_systemwide;
		tu->filter.nr_systemwide++;
	}
	write_unlock(&tu->filter.rwlock);
	int err = 0;
	if (!done) {
		err = uprobe_apply(tu->inode, (loff_t)tu->offset, &tu->consumer, true);
		if (err)
			uprobe_perf_close(tu, event);
	}
	return err;
}

/* Runs in the probed task on its way back to user mode: it may sleep and read its own memory. */
void trace_uprobe_hit(struct trace_uprobe *tu, struct pt_regs *regs, unsigned long func)
{
	struct event_file_link *link;
	unsigned size;

	/* The consumer is only registered while the pages exist. */
	if (WARN_ON_ONCE(!READ_ONCE(uprobe_cpu_buffer)))
		return;
	/* Measured before the page is taken: the strings are read from the task's memory. */
	unsigned dsize = (unsigned)__get_data_size(tu->args, tu->nr_args, regs);
	size = head_size(tu) + tu->size + dsize;
	if (WARN_ON_ONCE(size > PAGE_SIZE))
		return;
	struct uprobe_cpu_buffer *ucb = uprobe_buffer_get();
	u8 *rec = static_cast<u8 *>(ucb->buf);
	build_record(tu, regs, func, rec, size, dsize);
	rcu_read_lock();
	list_for_each_entry_rcu(link, &tu->files, list) {
		/* Neither side sleeps: the record was built, and the user memory read, before. */
		if (READ_ONCE(link->file->flags) & EVENT_FILE_FL_PERF) {
			uprobe_perf_func(tu, rec, size, regs);
		} else {
			preempt_disable();
			uprobe_trace_func(tu, rec, size, link->file);
			preempt_enable();
		}
	}
	rcu_read_unlock();
	uprobe_buffer_put(ucb);
}

int uprobe_dispatcher(struct uprobe_consumer *con, struct pt_regs *regs)
{
	struct trace_uprobe *tu = container_of(con, struct trace_uprobe, consumer);

	struct uprobe_dispatch_data udd = { tu, instruction_pointer(regs) };

	preempt_disable();
	(*this_cpu_ptr(tu->nhit))++;
	preempt_enable();
	/* A process perf does not want (any more): the breakpoint leaves it. */
	if (tu->consumer.filter && !uprobe_perf_filter(&tu->consumer, UPROBE_FILTER_MMAP, current->mm))
		return UPROBE_HANDLER_REMOVE;
	/* A return event's entry only arms the return. */
	if (tu->is_return)
		return 0;
	current->utask->vaddr = (unsigned long)&udd;
	trace_uprobe_hit(tu, regs, 0);
	current->utask->vaddr = 0;
	return 0;
}

int uretprobe_dispatcher(struct uprobe_consumer *con, unsigned long func, struct pt_regs *regs)
{
	struct trace_uprobe *tu = container_of(con, struct trace_uprobe, consumer);
	struct uprobe_dispatch_data udd = { tu, func };

	current->utask->vaddr = (unsigned long)&udd;
	trace_uprobe_hit(tu, regs, func);
	current->utask->vaddr = 0;
	return 0;
}

/* The event framework's switch: the breakpoint is in place while any file records the event. */
int trace_uprobe_register(struct trace_event_call *call, enum trace_reg type, void *data)
{
	if (type > TRACE_REG_PERF_UNREGISTER)
		return 0;
	const bool on = type == TRACE_REG_REGISTER || type == TRACE_REG_PERF_REGISTER;
	auto *file = static_cast<struct trace_event_file *>(data);
	struct trace_uprobe *tu = static_cast<struct trace_uprobe *>(call->data);
	struct event_file_link *link;

	if (on) {
		bool perf = file->flags & EVENT_FILE_FL_PERF;
		bool first = list_empty(&tu->files);
		/* Trace instances and perf exclude each other: perf's filter would keep the breakpoints from theirs. */
		if (!first && (tu->consumer.filter != nullptr) != perf)
			return -EINTR;
		link = static_cast<struct event_file_link *>(kmalloc(sizeof(*link), GFP_KERNEL));
		if (!link)
			return -ENOMEM;
		link->file = file;
		list_add_tail_rcu(&link->list, &tu->files);
		if (first) {
			WARN_ON(!uprobe_filter_is_empty(&tu->filter));
			/* For perf the breakpoints go only where its events' filter wants them (none yet). */
			tu->consumer.filter = perf ? uprobe_perf_filter : nullptr;
			int ret = uprobe_buffer_enable();
			if (!ret) {
				ret = uprobe_register(tu->inode, (loff_t)tu->offset, &tu->consumer);
				if (ret)
					uprobe_buffer_disable();
			}
			if (ret) {
				list_del_rcu(&link->list);
				tu->consumer.filter = nullptr;
				synchronize_rcu();
				kfree(link);
				return ret;
			}
			tu->registered = true;
		}
		return 0;
	}
	bool found = false;
	list_for_each_entry(link, &tu->files, list) {
		if (link->file == file) {
			found = true;
			break;
		}
	}
	if (!found)
		return -EINVAL;
	list_del_rcu(&link->list);
	if (list_empty(&tu->files) && tu->registered) {
		/* No hit of this event runs once the consumer is off: the pages can go. */
		WARN_ON(!uprobe_filter_is_empty(&tu->filter));
		uprobe_unregister(tu->inode, (loff_t)tu->offset, &tu->consumer);
		tu->consumer.filter = nullptr;
		tu->registered = false;
		uprobe_buffer_disable();
	}
	synchronize_rcu();
	kfree(link);
	return 0;
}

enum print_line_t print_uprobe_event(struct trace_iterator *iter, int, struct trace_event *event)
{
	struct trace_event_call *call = container_of(event, struct trace_event_call, event);
	struct trace_uprobe *tu = static_cast<struct trace_uprobe *>(call->data);
	struct trace_seq *s = &iter->seq;
	auto *head = reinterpret_cast<struct uprobe_trace_entry_head *>(iter->ent);
	const u8 *data = reinterpret_cast<const u8 *>(iter->ent) + head_size(tu);

	if (tu->is_return)
		trace_seq_printf(s, "%s: (0x%lx <- 0x%lx)", trace_event_name(call), head->vaddr[1], head->vaddr[0]);
	else
		trace_seq_printf(s, "%s: (0x%lx)", trace_event_name(call), head->vaddr[0]);
	print_args(s, tu->args, tu->nr_args, data, reinterpret_cast<const u8 *>(iter->ent));
	trace_seq_putc(s, '\n');
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

constinit struct trace_event_functions uprobe_funcs = {
	.trace = print_uprobe_event, .raw = nullptr, .hex = nullptr, .binary = nullptr,
};

/* "\"(0x%lx) a=%u\", REC->__probe_ip, REC->a" */
int set_print_fmt(struct trace_uprobe *tu)
{
	return tu->is_return ? probe_set_print_fmt(tu, "(0x%lx <- 0x%lx)", ", REC->__probe_ret_ip, REC->__probe_func")
				: probe_set_print_fmt(tu, "(0x%lx)", ", REC->__probe_ip");
}

int uprobe_event_define_fields(struct trace_event_call *call)
{
	return probe_event_define_fields<struct trace_uprobe>(call);
}

void free_trace_uprobe(struct trace_uprobe *tu)
{
	for (int i = 0; i < tu->nr_args; i++) {
		traceprobe_free_probe_arg(&tu->args[i]);
	}
	if (tu->inode)
		path_put(&tu->path);
	kfree(const_cast<char *>(tu->call.print_fmt));
	kfree(tu->fields);
	kfree(tu->event);
	kfree(tu->group);
	kfree(tu->filename);
	free_percpu(tu->nhit);
	kfree(tu);
}

struct trace_uprobe *alloc_trace_uprobe(const char *group, const char *event, int nargs, bool is_return)
{
	auto *tu = static_cast<struct trace_uprobe *>(
		kzalloc(sizeof(struct trace_uprobe) + sizeof(struct probe_arg) * (size_t)nargs, GFP_KERNEL));
	int ret = -ENOMEM;

	if (!tu)
		return static_cast<struct trace_uprobe *>(ERR_PTR(ret));
	INIT_LIST_HEAD(&tu->list);
	INIT_LIST_HEAD(&tu->files);
	rwlock_init(&tu->filter.rwlock);
	INIT_LIST_HEAD(&tu->filter.perf_events);
	tu->nhit = alloc_percpu(unsigned long);
	if (!tu->nhit)
		goto error;
	tu->is_return = is_return;
	tu->consumer.handler = uprobe_dispatcher;
	if (is_return)
		tu->consumer.ret_handler = uretprobe_dispatcher;
	if (!event || !is_good_name(event) || !group || !is_good_name(group)) {
		ret = -EINVAL;
		goto error;
	}
	tu->event = kstrdup(event, GFP_KERNEL);
	tu->group = kstrdup(group, GFP_KERNEL);
	if (!tu->event || !tu->group)
		goto error;
	return tu;
error:
	free_trace_uprobe(tu);
	return static_cast<struct trace_uprobe *>(ERR_PTR(ret));
}

int unregister_trace_uprobe(struct trace_uprobe *tu)
{
	if (!list_empty(&tu->files))
		return -EBUSY;
	if (trace_remove_event_call(&tu->call))
		return -EBUSY;
	list_del(&tu->list);
	return 0;
}

int register_trace_uprobe(struct trace_uprobe *tu)
{
	struct trace_uprobe *old = find_probe_event(tu->event, tu->group);
	int ret;

	if (old) {
		ret = unregister_trace_uprobe(old);
		if (ret < 0)
			return ret;
		free_trace_uprobe(old);
	}
	probe_init_class(tu, trace_uprobe_register, uprobe_event_define_fields);
	tu->call.name = tu->event;
	tu->call.event.funcs = &uprobe_funcs;
	tu->call.flags = TRACE_EVENT_FL_UPROBE;
	ret = probe_build_fields(tu, head_size(tu));
	if (!ret)
		ret = set_print_fmt(tu);
	if (!ret)
		ret = trace_add_event_call(&tu->call);
	if (ret) {
		pr_warn("Failed to register probe event(%d)\n", ret);
		return ret;
	}
	list_add_tail(&tu->list, &uprobe_list);
	return 0;
}

int create_trace_uprobe(int argc, char **argv)
{
	char buf[MAX_EVENT_NAME_LEN];
	struct probe_head head;
	int ret = traceprobe_parse_head(argv[0], UPROBE_EVENT_SYSTEM, &head);

	if (ret)
		return ret;
	/* Nothing but ":EVENT" may follow the kind. */
	if (!head.event && argv[0][1] != '\0')
		return -EINVAL;
	bool is_return = head.is_return;
	char *event = head.event, *group = head.group;
	if (head.is_delete) {
		if (!event) {
			pr_info("Delete command needs an event name.\n");
			return -EINVAL;
		}
		struct trace_uprobe *tu = find_probe_event(event, group);
		if (!tu) {
			pr_info("Event %s/%s doesn't exist.\n", group, event);
			return -ENOENT;
		}
		ret = unregister_trace_uprobe(tu);
		if (!ret)
			free_trace_uprobe(tu);
		return ret;
	}
	if (argc < 2) {
		pr_info("Probe point is not specified.\n");
		return -EINVAL;
	}
	/* PATH:OFFSET, cut at the last ':' */
	char *colon = strrchr(argv[1], ':');
	if (!colon || colon == argv[1])
		return -EINVAL;
	*colon = '\0';
	unsigned long offset;
	ret = kstrtoul(colon + 1, 0, &offset);
	if (ret)
		return ret;
	struct path path;
	ret = kern_path(argv[1], LK_FOLLOW, &path);
	if (ret)
		return ret;
	struct inode *inode = d_inode(path.dentry);
	if (!inode || !S_ISREG(inode->i_mode)) {
		path_put(&path);
		return -EINVAL;
	}
	if (!event) {
		const char *base = strrchr(argv[1], '/');
		char tail[MAX_EVENT_NAME_LEN];

		strscpy(tail, base ? base + 1 : argv[1], sizeof(tail));
		/* Up to the first '.', '-' or '_': the rest would not make a good name. */
		for (char *p = tail; *p; p++)
			if (*p == '.' || *p == '-' || *p == '_') {
				*p = '\0';
				break;
			}
		/* 'p' for a return probe too: both kinds at one place share the name, the later replacing the earlier. */
		snprintf(buf, MAX_EVENT_NAME_LEN, "p_%s_0x%lx", tail, offset);
		event = buf;
	}
	argc -= 2;
	argv += 2;
	if (argc > MAX_TRACE_ARGS) {
		path_put(&path);
		return -E2BIG;
	}
	struct trace_uprobe *tu = alloc_trace_uprobe(group, event, argc, is_return);
	if (IS_ERR(tu)) {
		path_put(&path);
		return (int)PTR_ERR(tu);
	}
	tu->path = path;
	tu->inode = inode;
	tu->offset = offset;
	tu->filename = kstrdup(argv[-1], GFP_KERNEL);
	if (!tu->filename) {
		free_trace_uprobe(tu);
		return -ENOMEM;
	}
	ret = traceprobe_parse_probe_args(tu->args, &tu->nr_args, &tu->size, argc, argv, is_return, false,
					  uprobes_fetch_type_table);
	if (!ret)
		ret = register_trace_uprobe(tu);
	if (ret)
		free_trace_uprobe(tu);
	return ret;
}

int uprobe_command(char *line)
{
	return run_command(line, &uprobe_lock, create_trace_uprobe);
}

ssize_t probes_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	return traceprobe_probes_write(buffer, count, ppos, uprobe_command);
}

void *probes_seq_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&uprobe_lock);
	return seq_list_start(&uprobe_list, *pos);
}

void *probes_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	return seq_list_next(v, &uprobe_list, pos);
}

void probes_seq_stop(struct seq_file *m, void *v)
{
	mutex_unlock(&uprobe_lock);
}

int probes_seq_show(struct seq_file *m, void *v)
{
	struct trace_uprobe *tu = list_entry(static_cast<struct list_head *>(v), struct trace_uprobe, list);

	seq_printf(m, "%c:%s/%s %s:0x%0*lx", tu->is_return ? 'r' : 'p', tu->group, tu->event, tu->filename,
		   (int)(sizeof(void *) * 2), tu->offset);
	for (int i = 0; i < tu->nr_args; i++)
		seq_printf(m, " %s=%s", tu->args[i].name, tu->args[i].comm);
	seq_putc(m, '\n');
	return 0;
}

constinit const struct seq_operations probes_seq_op = {
	.start = probes_seq_start,
	.stop = probes_seq_stop,
	.next = probes_seq_next,
	.show = probes_seq_show,
};

/*
 * Truncation deletes events from the head of the list until it is empty; an
 * event in use stops it there, with the events before it gone.
 */
int cleanup_all_probes(void)
{
	return release_all_probes<struct trace_uprobe>(
		&uprobe_list, &uprobe_lock, [](struct trace_uprobe *) { return false; }, unregister_trace_uprobe,
		free_trace_uprobe);
}

int probes_open(struct inode *inode, struct file *file)
{
	return probe_events_open(file, &probes_seq_op, cleanup_all_probes);
}

constinit const struct file_operations uprobe_events_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = probes_write,
	.open = probes_open,
	.release = seq_release,
};

int probes_profile_seq_show(struct seq_file *m, void *v)
{
	struct trace_uprobe *tu = list_entry(static_cast<struct list_head *>(v), struct trace_uprobe, list);
	unsigned long nhit = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		nhit += *per_cpu_ptr(tu->nhit, cpu);
	seq_printf(m, "  %s %-44s %15lu\n", tu->filename, tu->event, nhit);
	return 0;
}

constinit const struct seq_operations profile_seq_op = {
	.start = probes_seq_start,
	.stop = probes_seq_stop,
	.next = probes_seq_next,
	.show = probes_profile_seq_show,
};

int profile_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &profile_seq_op);
}

constinit const struct file_operations uprobe_profile_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = profile_open,
	.release = seq_release,
};

} // namespace

/*
 * A probe of its own for one perf event of the "uprobe" PMU: the same
 * records as a uprobe_events probe, under a fresh event type that has no
 * tracefs files. Gives the type, or an error.
 */
extern "C" int create_local_trace_uprobe(const char *name, unsigned long offs, bool is_return)
{
	struct path path;
	int ret = kern_path(name, LK_FOLLOW, &path);

	if (ret)
		return ret;
	struct inode *inode = d_inode(path.dentry);
	if (!inode || !S_ISREG(inode->i_mode)) {
		path_put(&path);
		return -EINVAL;
	}
	struct trace_uprobe *tu = alloc_trace_uprobe(UPROBE_EVENT_SYSTEM, "perf_uprobe", 0, is_return);
	if (IS_ERR(tu)) {
		path_put(&path);
		return (int)PTR_ERR(tu);
	}
	tu->path = path;
	tu->inode = inode;
	tu->offset = offs;
	tu->filename = kstrdup(name, GFP_KERNEL);
	probe_init_class(tu, trace_uprobe_register, uprobe_event_define_fields);
	tu->call.name = tu->event;
	tu->call.event.funcs = &uprobe_funcs;
	tu->call.flags = TRACE_EVENT_FL_UPROBE | TRACE_EVENT_FL_LOCAL;
	ret = tu->filename ? probe_build_fields(tu, head_size(tu)) : -ENOMEM;
	if (!ret)
		ret = set_print_fmt(tu);
	if (!ret)
		ret = trace_add_event_call(&tu->call);
	if (ret) {
		free_trace_uprobe(tu);
		return ret;
	}
	MutexGuard guard(uprobe_lock);
	list_add_tail(&tu->list, &local_list);
	return tu->call.event.type;
}

extern "C" void destroy_local_trace_uprobe(int type)
{
	struct trace_uprobe *tu, *found = nullptr;

	{
		MutexGuard guard(uprobe_lock);
		list_for_each_entry(tu, &local_list, list) {
			if (tu->call.event.type == type) {
				found = tu;
				list_del(&tu->list);
				break;
			}
		}
	}
	if (!found)
		return;
	trace_remove_event_call(&found->call);
	free_trace_uprobe(found);
}

extern "C" int trace_uprobe_perf_open(struct trace_event_call *call, struct perf_event *event)
{
	return uprobe_perf_open(static_cast<struct trace_uprobe *>(call->data), event);
}

extern "C" void trace_uprobe_perf_close(struct trace_event_call *call, struct perf_event *event)
{
	uprobe_perf_close(static_cast<struct trace_uprobe *>(call->data), event);
}

namespace {

int __init init_uprobe_trace(void)
{
	if (!tracefs_create_file("uprobe_events", 0644, nullptr, nullptr, &uprobe_events_ops))
		pr_warn("Could not create tracefs 'uprobe_events' entry\n");
	if (!tracefs_create_file("uprobe_profile", 0444, nullptr, nullptr, &uprobe_profile_ops))
		pr_warn("Could not create tracefs 'uprobe_profile' entry\n");
	return 0;
}
fs_initcall(init_uprobe_trace);

} // namespace
