/*
 * Kprobe events: trace events defined at run time through the tracefs file
 * "kprobe_events", each recording the probed address and the values of its
 * fetch arguments (registers, stack words, memory at an address or symbol,
 * values reached through pointers) whenever its kprobe fires.
 *
 *   p[:[GRP/]EVENT] [MOD:]SYM[+OFFS]|ADDR [[NAME=]FETCHARG[:TYPE]]...
 *   r[:[GRP/]EVENT] [MOD:]SYM [[NAME=]FETCHARG[:TYPE]]...    (on return; $retval)
 *   -:[GRP/]EVENT
 *
 * An event on a symbol of a module that is not loaded is kept unarmed and
 * armed when the module arrives, again each time it is loaded anew.
 *
 * A TYPE of the form bWIDTH@OFFSET/CONTAINER records a bit field of the
 * fetched value; "string" (and "string_size", its length) a string from
 * memory or the task name ($comm), stored after the fixed values.
 * "kprobe_profile" shows each event's hits and misses.
 */
#include "trace.h"
#include <varno/bpf.h>
#include <varno/perf_event.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/kprobes.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/tracefs.h>
#include <varno/uaccess.h>
#include "trace_probe.h"

namespace {

using namespace trace_probe;

// The stack fetchers use this as a mask, so it has to be a power of two, and stacks must be
// aligned to it. With sp ending in 0x3ff8, word 1 lies at 0x4000: the masked addresses differ
// (0x0000 against 0x4000) and the fetch gives 0 rather than read a neighbouring stack.
constexpr unsigned long KERNEL_STACK_SIZE = 16384;
const char KPROBE_EVENT_SYSTEM[] = "kprobes";


/* --- fetching: kernel memory and the kernel stack --- */

#define DEFINE_KERNEL_FETCH_WIDTH(type)                                                                     \
	/* The word at stack pointer + 8n, if it lies in the same kernel stack; 0 otherwise. */             \
	void fetch_stack_##type(struct pt_regs *regs, void *offset, void *dest)                             \
	{                                                                                                   \
		unsigned long addr = regs->sp + (unsigned long)offset * sizeof(unsigned long);              \
		bool same = (addr & ~(KERNEL_STACK_SIZE - 1)) == (regs->sp & ~(KERNEL_STACK_SIZE - 1));     \
		*static_cast<type *>(dest) = same ? (type)*reinterpret_cast<unsigned long *>(addr) : 0;     \
	}                                                                                                   \
	void fetch_memory_##type(struct pt_regs *, void *addr, void *dest)                                  \
	{                                                                                                   \
		type retval;                                                                                \
		if (probe_kernel_read(&retval, addr, sizeof(type)))                                         \
			*static_cast<type *>(dest) = 0;                                                     \
		else                                                                                        \
			*static_cast<type *>(dest) = retval;                                                \
	}

// Each line makes a stack and a memory fetcher for one width. The stack one reads a full word and
// narrows it, so the u8 form keeps the low byte. The memory one reads just its own width through
// probe_kernel_read and stores 0 on a fault.
DEFINE_KERNEL_FETCH_WIDTH(u8)
DEFINE_KERNEL_FETCH_WIDTH(u16)
DEFINE_KERNEL_FETCH_WIDTH(u32)
DEFINE_KERNEL_FETCH_WIDTH(u64)
#undef DEFINE_KERNEL_FETCH_WIDTH

/*
 * A string at addr into the room of the location word dest: its bytes
 * with the terminator become the length; a fault leaves an empty string
 * of length 0.
 */
void fetch_memory_string(struct pt_regs *, void *addr, void *dest)
{
	// The location word packs two halves: the room (later the length) in the high 16 bits and the
	// distance from the word itself to the bytes in the low 16. 0x00400010 means 64 bytes of room
	// starting 16 bytes on; after "hi" is stored it reads 0x00030010.
	u32 *loc = static_cast<u32 *>(dest);
	int maxlen = (int)(*loc >> 16);
	char *dst = reinterpret_cast<char *>(loc) + (*loc & 0xffff);

	// Without room not even the terminator may be written, so the word stays as it is.
	if (!maxlen)
		return;
	long ret = strncpy_from_unsafe(dst, addr, maxlen);
	// A fault keeps the offset half and clears the length. The terminator fits because the room is
	// at least one byte here.
	if (ret < 0) {
		dst[0] = '\0';
		*loc &= 0xffff;
	} else {
		*loc = ((u32)ret << 16) | (*loc & 0xffff);
	}
}

/* The string's bytes with its terminator, at most MAX_STRING_SIZE; 0 when it cannot be read. */
void fetch_memory_string_size(struct pt_regs *, void *addr, void *dest)
{
	const char *src = static_cast<const char *>(addr);
	u32 len = 0;

	// Read byte by byte, so that a string ending just before an unreadable page is still measured.
	// "abc" gives 4; a fault before the terminator leaves the length at 0.
	for (u32 n = 0; n < (u32)MAX_STRING_SIZE; n++) {
		char c;

		if (probe_kernel_read(&c, src + n, 1))
			break;
		if (!c) {
			len = n + 1;
			break;
		}
		// No terminator within the limit: the length is capped, which also bounds the space a
		// record asks for.
		if (n + 1 == (u32)MAX_STRING_SIZE)
			len = MAX_STRING_SIZE;
	}
	*static_cast<u32 *>(dest) = len;
}

// ptype is the name users write, ftype the unsigned width that picks the fetchers. s8 and x8
// therefore both read through the u8 functions and differ from u8 only in the sign flag or the
// print format.
#define KPROBE_TYPE(ptype, ftype, fmttype, sign, fmt) \
	ASSIGN_FETCH_TYPE(ptype, ftype, fmttype, sign, fmt, fetch_stack_##ftype, fetch_memory_##ftype, nullptr)

/* The types of kernel probe arguments, with kernel reads of the stack and of memory. */
const struct fetch_type kprobes_fetch_type_table[] = {
	{ "string", sizeof(u32), 1, print_type_string, "\\\"%s\\\"", "__data_loc char[]",
	  { nullptr, nullptr, nullptr, fetch_comm_string, fetch_memory_string, fetch_symbol_string,
	    fetch_deref_string, nullptr, nullptr } },
	{ "string_size", sizeof(u32), 0, print_type_u32, "%u", "u32",
	  { nullptr, nullptr, nullptr, fetch_comm_string_size, fetch_memory_string_size, fetch_symbol_string_size,
	    fetch_deref_string_size, nullptr, nullptr } },
	KPROBE_TYPE(u8, u8, "u8", 0, "%u"),
	KPROBE_TYPE(u16, u16, "u16", 0, "%u"),
	KPROBE_TYPE(u32, u32, "u32", 0, "%u"),
	KPROBE_TYPE(u64, u64, "u64", 0, "%Lu"),
	KPROBE_TYPE(s8, u8, "s8", 1, "%d"),
	KPROBE_TYPE(s16, u16, "s16", 1, "%d"),
	KPROBE_TYPE(s32, u32, "s32", 1, "%d"),
	KPROBE_TYPE(s64, u64, "s64", 1, "%Ld"),
	KPROBE_TYPE(x8, u8, "u8", 0, "0x%x"),
	KPROBE_TYPE(x16, u16, "u16", 0, "0x%x"),
	KPROBE_TYPE(x32, u32, "u32", 0, "0x%x"),
	KPROBE_TYPE(x64, u64, "u64", 0, "0x%Lx"),
	{ nullptr, 0, 0, nullptr, nullptr, nullptr, {} },
};
#undef KPROBE_TYPE

/* --- the events --- */

struct event_file_link {
	// Borrowed: kprobe_register() frees the link, not the file.
	struct trace_event_file *file;
	struct list_head list;
};

// One probe event: the kprobe, the trace event built on it and its arguments, in a single
// allocation. The handlers get back here from the embedded kprobe with container_of(), so the
// object must outlive the registration; free_trace_kprobe() releases it and all the strings it
// owns.
struct trace_kprobe {
	struct list_head list;
	struct kretprobe rp; /* entry events use its kprobe only */
	bool is_return;
	// A hit raises only its own processor's counter, so no atomic is needed; "kprobe_profile" adds
	// them up.
	unsigned long *nhit; /* per CPU */
	// Null for a probe given by address. The kprobe's symbol_name points at this copy, so it may
	// be freed only after the kprobe is unregistered.
	char *symbol;
	struct trace_event_class class_;
	struct trace_event_call call;
	char *event;
	char *group;
	// Stays false for an event that waits for its module, although the event itself exists and can
	// be enabled.
	bool registered; /* the kprobe is */
	// True while the files list has entries. The hit path reads it without a lock.
	bool traced;
	struct list_head files; /* event_file_link, the files that record */
	unsigned size;          /* of the argument block */
	struct ftrace_event_field *fields;
	int nr_fields;
	int nr_args;
	// Sized at allocation by the number of arguments on the command line; has to stay the last
	// member.
	struct probe_arg args[];
};

// The fixed start of an entry event's record; the argument block follows directly after it.
struct kprobe_trace_entry_head {
	struct trace_entry ent;
	unsigned long ip;
};
// The argument block starts at head_size(), so a change of layout would move every field after the
// head. 24 is the 16 bytes up to ip plus ip itself.
static_assert(sizeof(struct kprobe_trace_entry_head) == 24);

struct kretprobe_trace_entry_head {
	struct trace_entry ent;
	unsigned long func;
	unsigned long ret_ip;
};
static_assert(sizeof(struct kretprobe_trace_entry_head) == 32);

// The one place that tells the two record layouts apart by size. Reserving, storing, the field
// offsets and printing all rely on it, so they agree only while is_return stays fixed after
// allocation.
inline unsigned head_size(const struct trace_kprobe *tk)
{
	return tk->is_return ? sizeof(struct kretprobe_trace_entry_head) : sizeof(struct kprobe_trace_entry_head);
}

constinit LIST_HEAD(probe_list);
// Guards probe_list and the registration state of its events: the module callback, listing,
// commands and truncation all use it. The hit path never takes it.
constinit DEFINE_MUTEX(probe_lock);

// Both names must match, so the same event name may exist in two groups. The result is borrowed
// from the list and is good only while the list cannot change.
struct trace_kprobe *find_trace_kprobe(const char *event, const char *group)
{
	struct trace_kprobe *tk;

	list_for_each_entry(tk, &probe_list, list)
		if (!strcmp(tk->event, event) && !strcmp(tk->group, group))
			return tk;
	return nullptr;
}

// The bytes this hit's strings need beyond the fixed block. It depends on the registers and on
// memory at this moment, so it is worked out anew for each hit.
unsigned dynamic_size(struct trace_kprobe *tk, struct pt_regs *regs)
{
	return (unsigned)__get_data_size(tk->args, tk->nr_args, regs);
}

/* The arguments into the record rec, strings within room bytes after the fixed block. */
void store_args(struct trace_kprobe *tk, struct pt_regs *regs, u8 *rec, unsigned room)
{
	store_trace_args((int)head_size(tk), tk->args, tk->nr_args, tk->size, regs, rec + head_size(tk), (int)room);
}

/* ret_ip is the caller's address for a return event, 0 for an entry event. */
void __kprobe_trace_func(struct trace_kprobe *tk, struct pt_regs *regs, struct trace_event_file *file,
			 unsigned long ret_ip)
{
	struct trace_event_buffer fbuffer;

	// Tested first, so that a soft-disabled file costs neither the measuring of strings nor buffer
	// space.
	if (trace_trigger_soft_disabled(file))
		return;
	// The strings are measured here and copied later, and may change in between. The copy is
	// therefore limited to dsize rather than to what the string has become.
	unsigned dsize = dynamic_size(tk, regs);
	// Head, fixed block and strings in one reservation: an entry event with a 4-byte block and the
	// string "abc" takes 24 + 4 + 4 = 32 bytes.
	u8 *entry = static_cast<u8 *>(trace_event_buffer_reserve(&fbuffer, file, head_size(tk) + tk->size + dsize));
	if (!entry)
		return;
	if (tk->is_return) {
		auto *head = reinterpret_cast<struct kretprobe_trace_entry_head *>(entry);
		head->func = (unsigned long)tk->rp.kp.addr;
		head->ret_ip = ret_ip;
	} else {
		reinterpret_cast<struct kprobe_trace_entry_head *>(entry)->ip = (unsigned long)tk->rp.kp.addr;
	}
	store_args(tk, regs, entry, dsize);
	trace_event_buffer_commit(&fbuffer);
}

/* The largest record: every argument a whole word after the return head, and one string of the largest size. */
constexpr unsigned KPROBE_PERF_RECORD_MAX =
	sizeof(struct kretprobe_trace_entry_head) + 8 * MAX_TRACE_ARGS + MAX_STRING_SIZE;

/* Records are built here, not on the probed task's stack; a probe hit inside another one records nothing. */
struct kprobe_perf_buf {
	// Nesting depth on this processor; only the hit that finds 0 may write to data.
	int busy;
	// An array of u64 so that the record head, which holds 8-byte words, is aligned.
	u64 data[KPROBE_PERF_RECORD_MAX / 8];
};
DEFINE_PER_CPU(struct kprobe_perf_buf, kprobe_perf_bufs);

/*
 * The perf side of a hit: the event's program (if any) sees the probed
 * registers and decides whether perf gets the record.
 */
void kprobe_perf_func(struct trace_kprobe *tk, struct pt_regs *regs, unsigned long ret_ip)
{
	// Read once, so the test and the call see the same program even if it is changed meanwhile.
	struct bpf_prog *prog = READ_ONCE(tk->call.prog);

	if (prog && !trace_call_bpf(prog, regs))
		return;
	unsigned dsize = dynamic_size(tk, regs);
	unsigned size = head_size(tk) + tk->size + dsize;
	// Several long strings can add up to more than the buffer holds. Such a hit is left out of
	// perf, while files that record to the ring buffer still get it.
	if (size > KPROBE_PERF_RECORD_MAX)
		return;
	// The buffer belongs to this processor: the task must not move between raising busy and
	// lowering it. The notrace form keeps the tracers out of the probe path.
	preempt_disable_notrace();
	struct kprobe_perf_buf *buf = this_cpu_ptr(&kprobe_perf_bufs);
	// A first hit finds 0 and builds its record. A hit nested inside it finds 1, skips the work
	// and lowers the count back to 1, so the outer record is not overwritten.
	if (buf->busy++ == 0) {
		u8 *entry = reinterpret_cast<u8 *>(buf->data);
		unsigned long irq_flags;

		// The buffer is reused: without clearing, padding and unused bytes would carry parts of an
		// earlier record to perf.
		memset(entry, 0, size);
		local_save_flags(irq_flags);
		tracing_generic_entry_update(reinterpret_cast<struct trace_entry *>(entry), irq_flags, preempt_count());
		// The head is filled by hand because no ring buffer reservation does it here; the type is
		// what lets a reader find the event's format.
		reinterpret_cast<struct trace_entry *>(entry)->type = (unsigned short)tk->call.event.type;
		if (tk->is_return) {
			auto *head = reinterpret_cast<struct kretprobe_trace_entry_head *>(entry);
			head->func = (unsigned long)tk->rp.kp.addr;
			head->ret_ip = ret_ip;
		} else {
			reinterpret_cast<struct kprobe_trace_entry_head *>(entry)->ip = (unsigned long)tk->rp.kp.addr;
		}
		store_args(tk, regs, entry, dsize);
		perf_tp_event(tk->call.event.type, 1, entry, (int)size, tk->call.perf_events, nullptr);
	}
	// Lowered on both paths, since the test above raised it on both.
	buf->busy--;
	preempt_enable_notrace();
}

// Common to entry and return hits. The hit is counted before anything can drop the record, so the
// profile may show more hits than there are records. Each file on the list is then served in turn,
// by perf or by its ring buffer, and the arguments are fetched again for each.
void trace_kprobe_hit(struct trace_kprobe *tk, struct pt_regs *regs, unsigned long ret_ip)
{
	struct event_file_link *link;

	(*this_cpu_ptr(tk->nhit))++;
	if (READ_ONCE(tk->traced)) {
		// Walked without probe_lock. kprobe_register() waits with synchronize_sched() before it
		// frees a link, so a link met here stays valid until the handler is done.
		list_for_each_entry_rcu(link, &tk->files, list) {
			if (READ_ONCE(link->file->flags) & EVENT_FILE_FL_PERF)
				kprobe_perf_func(tk, regs, ret_ip);
			else
				__kprobe_trace_func(tk, regs, link->file, ret_ip);
		}
	}
}

// The pre-handler of entry events; there is no return address, hence the 0.
int kprobe_dispatcher(struct kprobe *kp, struct pt_regs *regs)
{
	trace_kprobe_hit(container_of(kp, struct trace_kprobe, rp.kp), regs, 0);
	// Zero lets the kprobe core go on with the probed instruction as usual.
	return 0;
}

int kretprobe_dispatcher(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	// The instance leads to its kretprobe, and that to the event. ret_addr is the caller's real
	// return address, which the kretprobe replaced on the stack with its own.
	trace_kprobe_hit(container_of(ri->rp, struct trace_kprobe, rp), regs, (unsigned long)ri->ret_addr);
	return 0;
}

/* The event framework's switch for one file of one trace array. */
int kprobe_register(struct trace_event_call *call, enum trace_reg type, void *data)
{
	// Only the four register and unregister requests, tracing and perf, need work; later values
	// are accepted and ignored.
	if (type > TRACE_REG_PERF_UNREGISTER)
		return 0;
	const bool on = type == TRACE_REG_REGISTER || type == TRACE_REG_PERF_REGISTER;
	auto *file = static_cast<struct trace_event_file *>(data);
	struct trace_kprobe *tk = static_cast<struct trace_kprobe *>(call->data);
	struct event_file_link *link;

	if (on) {
		link = static_cast<struct event_file_link *>(kmalloc(sizeof(*link), GFP_KERNEL));
		if (!link)
			return -ENOMEM;
		// Filled in before it is published, as a hit on another processor may follow the link as
		// soon as it is on the list.
		link->file = file;
		list_add_tail_rcu(&link->list, &tk->files);
		WRITE_ONCE(tk->traced, true);
		// A probe still waiting for its module, or whose text is gone, cannot be armed now. It is
		// enough that traced is set: __register_trace_kprobe() looks at it and arms the probe when
		// the module comes.
		if (tk->registered && !(tk->rp.kp.flags & KPROBE_FLAG_GONE))
			return enable_kprobe(&tk->rp.kp);
		return 0;
	}
	bool found = false;
	list_for_each_entry(link, &tk->files, list) {
		if (link->file == file) {
			found = true;
			break;
		}
	}
	if (!found)
		return -EINVAL;
	list_del_rcu(&link->list);
	// Other files may still record this event, so the kprobe is disarmed only with the last of
	// them.
	if (list_empty(&tk->files)) {
		WRITE_ONCE(tk->traced, false);
		if (tk->registered)
			disable_kprobe(&tk->rp.kp);
	}
	// Handlers that found the link before it was taken off may still use it. The wait has to stand
	// between the removal and the kfree().
	synchronize_sched();
	kfree(link);
	return 0;
}

enum print_line_t print_kprobe_event(struct trace_iterator *iter, int, struct trace_event *event)
{
	struct trace_event_call *call = container_of(event, struct trace_event_call, event);
	struct trace_kprobe *tk = static_cast<struct trace_kprobe *>(call->data);
	// ent is the first member of the head, so the record can be read as the head type.
	auto *field = reinterpret_cast<struct kprobe_trace_entry_head *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	trace_seq_printf(s, "%s: (", trace_event_name(call));
	// A full sequence buffer ends the line early; the return value then reports a partial line so
	// that the caller can retry.
	if (!seq_print_ip_sym(s, field->ip, TRACE_ITER_SYM_OFFSET))
		goto out;
	trace_seq_putc(s, ')');
	// The record's start is passed besides the argument block.
	print_args(s, tk->args, tk->nr_args, reinterpret_cast<const u8 *>(iter->ent) + head_size(tk),
		   reinterpret_cast<const u8 *>(iter->ent));
	trace_seq_putc(s, '\n');
out:
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

enum print_line_t print_kretprobe_event(struct trace_iterator *iter, int, struct trace_event *event)
{
	struct trace_event_call *call = container_of(event, struct trace_event_call, event);
	struct trace_kprobe *tk = static_cast<struct trace_kprobe *>(call->data);
	auto *field = reinterpret_cast<struct kretprobe_trace_entry_head *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	trace_seq_printf(s, "%s: (", trace_event_name(call));
	if (!seq_print_ip_sym(s, field->ret_ip, TRACE_ITER_SYM_OFFSET))
		goto out;
	trace_seq_puts(s, " <- ");
	// Printed without an offset, unlike the return address before it: a return probe sits at the
	// start of its function, so the line reads "caller+offset <- function".
	if (!seq_print_ip_sym(s, field->func, 0))
		goto out;
	trace_seq_putc(s, ')');
	print_args(s, tk->args, tk->nr_args, reinterpret_cast<const u8 *>(iter->ent) + head_size(tk),
		   reinterpret_cast<const u8 *>(iter->ent));
	trace_seq_putc(s, '\n');
out:
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

constinit struct trace_event_functions kprobe_funcs = {
	.trace = print_kprobe_event, .raw = nullptr, .hex = nullptr, .binary = nullptr,
};
constinit struct trace_event_functions kretprobe_funcs = {
	.trace = print_kretprobe_event, .raw = nullptr, .hex = nullptr, .binary = nullptr,
};

/* "\"(%lx) a=%u\", REC->__probe_ip, REC->a" */
int set_print_fmt(struct trace_kprobe *tk)
{
	// Describes the record to tools that parse the event's format. The fields named here must
	// match the order of the head: function then return address, or the address alone.
	return tk->is_return ? probe_set_print_fmt(tk, "(%lx <- %lx)", ", REC->__probe_func, REC->__probe_ret_ip")
				: probe_set_print_fmt(tk, "(%lx)", ", REC->__probe_ip");
}

/* The fields after the head: the probed address, or the function and the return address. */
int kprobe_event_define_fields(struct trace_event_call *call)
{
	return probe_event_define_fields<struct trace_kprobe>(call);
}

int kretprobe_event_define_fields(struct trace_event_call *call)
{
	return probe_event_define_fields<struct trace_kprobe>(call);
}

// Also used on half-built events: the allocation is zeroed, so nr_args is 0 and pointers not yet
// set are null. The event must be unregistered and off the list by now.
void free_trace_kprobe(struct trace_kprobe *tk)
{
	for (int i = 0; i < tk->nr_args; i++)
		traceprobe_free_probe_arg(&tk->args[i]);
	kfree(const_cast<char *>(tk->call.print_fmt));
	kfree(tk->fields);
	kfree(tk->event);
	kfree(tk->group);
	kfree(tk->symbol);
	free_percpu(tk->nhit);
	kfree(tk);
}

// Returns the event or an ERR_PTR, never null. The strings passed in are copied, so the caller may
// give parts of the command line or a buffer on its stack. Nothing is registered yet.
struct trace_kprobe *alloc_trace_kprobe(const char *group, const char *event, void *addr, const char *symbol,
					unsigned long offs, int nargs, bool is_return)
{
	auto *tk = static_cast<struct trace_kprobe *>(
		kzalloc(sizeof(struct trace_kprobe) + sizeof(struct probe_arg) * (size_t)nargs, GFP_KERNEL));
	int ret = -ENOMEM;

	if (!tk)
		return static_cast<struct trace_kprobe *>(ERR_PTR(ret));
	INIT_LIST_HEAD(&tk->list);
	INIT_LIST_HEAD(&tk->files);
	tk->nhit = alloc_percpu(unsigned long);
	if (!tk->nhit)
		goto error;
	// A symbol is left for the kprobe core to resolve at registration, which is what allows a
	// module that is not loaded yet; an address is used as given.
	if (symbol) {
		tk->symbol = kstrdup(symbol, GFP_KERNEL);
		if (!tk->symbol)
			goto error;
		tk->rp.kp.symbol_name = tk->symbol;
		tk->rp.kp.offset = (unsigned int)offs;
	} else {
		tk->rp.kp.addr = static_cast<kprobe_opcode_t *>(addr);
	}
	tk->is_return = is_return;
	// Only one of the two handlers is set, matching the choice between register_kretprobe() and
	// register_kprobe() later.
	if (is_return)
		tk->rp.handler = kretprobe_dispatcher;
	else
		tk->rp.kp.pre_handler = kprobe_dispatcher;
	if (!event || !is_good_name(event) || !group || !is_good_name(group)) {
		ret = -EINVAL;
		goto error;
	}
	tk->event = kstrdup(event, GFP_KERNEL);
	tk->group = kstrdup(group, GFP_KERNEL);
	if (!tk->event || !tk->group)
		goto error;
	return tk;
error:
	free_trace_kprobe(tk);
	return static_cast<struct trace_kprobe *>(ERR_PTR(ret));
}

bool trace_kprobe_busy(struct trace_kprobe *tk)
{
	return READ_ONCE(tk->traced);
}

/* MOD:SYM: the probe point lies in a module (loaded or not). */
bool trace_kprobe_is_on_module(const struct trace_kprobe *tk)
{
	return tk->symbol && strchr(tk->symbol, ':');
}

bool trace_kprobe_within_module(const struct trace_kprobe *tk, const struct module *mod)
{
	size_t len = strlen(mod->name);

	// The colon test keeps one module's name from matching a longer one: for "ext4:foo", module
	// "ext4" matches, but "ext" finds '4' where the colon should be. Reading symbol[len] is within
	// the string because the len characters before it matched.
	return tk->symbol && strncmp(mod->name, tk->symbol, len) == 0 && tk->symbol[len] == ':';
}

/* The probe side: the kprobe (or kretprobe) at the probe point, armed only while recorded. */
int __register_trace_kprobe(struct trace_kprobe *tk)
{
	// Registering twice is refused, which is why the module callback unregisters first.
	if (tk->registered)
		return -EINVAL;
	// Done at every registration, not once at creation, because a module loaded again may have its
	// symbols elsewhere.
	for (int i = 0; i < tk->nr_args; i++)
		traceprobe_update_arg(&tk->args[i]);
	// Carries the enabled state into the registration: an event switched on while its module was
	// absent is armed at once, the others are placed but disarmed.
	if (READ_ONCE(tk->traced))
		tk->rp.kp.flags &= ~KPROBE_FLAG_DISABLED;
	else
		tk->rp.kp.flags |= KPROBE_FLAG_DISABLED;
	int ret = tk->is_return ? register_kretprobe(&tk->rp) : register_kprobe(&tk->rp.kp);
	if (ret == 0) {
		tk->registered = true;
		return 0;
	}
	pr_warn("Could not insert probe at %s+%lu: %d\n", tk->symbol ? tk->symbol : "unknown",
		(unsigned long)tk->rp.kp.offset, ret);
	/* The address is looked up again at the next try. */
	if (tk->symbol)
		tk->rp.kp.addr = nullptr;
	// A missing module is no error: the result becomes 0 with registered still false, so the event
	// is kept and the module callback tries again.
	if (ret == -ENOENT && trace_kprobe_is_on_module(tk)) {
		pr_warn("This probe might be able to register after target module is loaded. Continue.\n");
		ret = 0;
	} else if (ret == -EILSEQ) {
		pr_warn("Probing address(0x%p) is not an instruction boundary.\n", tk->rp.kp.addr);
		ret = -EINVAL;
	}
	return ret;
}

void __unregister_trace_kprobe(struct trace_kprobe *tk)
{
	// Nothing to undo for an event whose module never came, so callers need not check.
	if (!tk->registered)
		return;
	if (tk->is_return)
		unregister_kretprobe(&tk->rp);
	else
		unregister_kprobe(&tk->rp.kp);
	tk->registered = false;
	/* A symbol probe resolves its address again when it registers again. */
	if (tk->symbol)
		tk->rp.kp.addr = nullptr;
}

// Fails with -EBUSY while a file records the event, leaving everything as it was. The event call
// goes first, since that step can still refuse; only then are the kprobe removed and the list
// entry dropped. The caller frees the event.
int unregister_trace_kprobe(struct trace_kprobe *tk)
{
	if (trace_kprobe_busy(tk))
		return -EBUSY;
	if (trace_remove_event_call(&tk->call))
		return -EBUSY;
	__unregister_trace_kprobe(tk);
	list_del(&tk->list);
	return 0;
}

int register_trace_kprobe(struct trace_kprobe *tk)
{
	struct trace_kprobe *old = find_trace_kprobe(tk->event, tk->group);
	int ret;

	// A definition with an existing group and name replaces the old event, unless that one is in
	// use.
	if (old) {
		ret = unregister_trace_kprobe(old);
		if (ret < 0)
			return ret;
		free_trace_kprobe(old);
	}
	probe_init_class(tk, kprobe_register, tk->is_return ? kretprobe_event_define_fields : kprobe_event_define_fields);
	tk->call.name = tk->event;
	tk->call.event.funcs = tk->is_return ? &kretprobe_funcs : &kprobe_funcs;
	tk->call.flags = TRACE_EVENT_FL_KPROBE;
	// The field offsets start after the head, so the size passed here must be that of the layout
	// the handlers write.
	ret = probe_build_fields(tk, head_size(tk));
	if (!ret)
		ret = set_print_fmt(tk);
	if (!ret) {
		ret = trace_add_event_call(&tk->call);
		if (ret)
			pr_info("Failed to register kprobe event: %s\n", tk->event);
	}
	if (ret) {
		pr_warn("Failed to register probe event(%d)\n", ret);
		return ret;
	}
	ret = __register_trace_kprobe(tk);
	if (ret) {
		// The event was already visible and is taken back. It is not on the list yet, and the
		// caller frees it.
		trace_remove_event_call(&tk->call);
		return ret;
	}
	list_add_tail(&tk->list, &probe_list);
	return 0;
}

/* A module arrives: the events on its symbols are armed (again) on its new text. */
int trace_kprobe_module_callback(struct notifier_block *, unsigned long val, void *data)
{
	struct module *mod = static_cast<struct module *>(data);
	struct trace_kprobe *tk;

	// Only arrival matters here; an event on a departing module stays on the list for the next
	// load.
	if (val != MODULE_STATE_COMING)
		return NOTIFIER_RESULT_DONE;
	MutexGuard guard(probe_lock);
	list_for_each_entry(tk, &probe_list, list) {
		if (!trace_kprobe_within_module(tk, mod))
			continue;
		// The kprobe from an earlier load may still count as registered. Removing it clears the
		// old address, so the symbol is looked up in the new text.
		__unregister_trace_kprobe(tk);
		int ret = __register_trace_kprobe(tk);
		if (ret)
			pr_warn("Failed to re-register probe %s on %s: %d\n", trace_event_name(&tk->call), mod->name,
				ret);
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block trace_kprobe_module_nb = {
	.notifier_call = trace_kprobe_module_callback,
	.priority = 1,
};

// Handles one command already split into words: the head, then the probe point, then the
// arguments. Deletion needs only the head. Everything taken from argv is copied before the
// function returns.
int create_trace_kprobe(int argc, char **argv)
{
	char *symbol = nullptr;
	void *addr = nullptr;
	long offset = 0;
	char buf[MAX_EVENT_NAME_LEN];
	struct probe_head head;
	int ret = traceprobe_parse_head(argv[0], KPROBE_EVENT_SYSTEM, &head);

	if (ret)
		return ret;
	bool is_return = head.is_return;
	char *event = head.event, *group = head.group;
	if (head.is_delete) {
		if (!event) {
			pr_info("Delete command needs an event name.\n");
			return -EINVAL;
		}
		struct trace_kprobe *tk = find_trace_kprobe(event, group);
		if (!tk) {
			pr_info("Event %s/%s doesn't exist.\n", group, event);
			return -ENOENT;
		}
		ret = unregister_trace_kprobe(tk);
		if (!ret)
			free_trace_kprobe(tk);
		return ret;
	}
	if (argc < 2) {
		pr_info("Probe point is not specified.\n");
		return -EINVAL;
	}
	unsigned long number;
	// Tried as a number first, in any base kstrtoul() detects, with one leading '+' skipped;
	// whatever does not parse is taken as a symbol.
	if (kstrtoul(argv[1][0] == '+' ? argv[1] + 1 : argv[1], 0, &number) == 0) {
		if (is_return) {
			pr_info("Return probe point must be a symbol.\n");
			return -EINVAL;
		}
		addr = reinterpret_cast<void *>(number);
	} else {
		symbol = argv[1];
		ret = traceprobe_split_symbol_offset(symbol, &offset);
		/* The kprobe keeps a 32-bit offset: a larger one must not be cut to another place. */
		if (!ret && (unsigned long)offset > UINT_MAX)
			ret = -EINVAL;
		if (ret) {
			pr_info("Failed to parse either an address or a symbol.\n");
			return ret;
		}
		// A return probe catches the function as a whole, through its entry, so an offset into it
		// has no meaning.
		if (offset && is_return) {
			pr_info("Return probe must be used without offset.\n");
			return -EINVAL;
		}
	}
	argc -= 2;
	argv += 2;
	// A name is made from the probe point: "vfs_read" without offset gives "p_vfs_read_0", or
	// "r_vfs_read_0" on return. buf may live on the stack since alloc_trace_kprobe() copies it.
	if (!event) {
		if (symbol)
			snprintf(buf, MAX_EVENT_NAME_LEN, "%c_%s_%ld", is_return ? 'r' : 'p', symbol, offset);
		else
			snprintf(buf, MAX_EVENT_NAME_LEN, "%c_0x%p", is_return ? 'r' : 'p', addr);
		event = buf;
	}
	// Arguments beyond the limit are ignored. The clamp comes before the allocation because argc
	// sizes the args array.
	if (argc > MAX_TRACE_ARGS)
		argc = MAX_TRACE_ARGS;
	struct trace_kprobe *tk = alloc_trace_kprobe(group, event, addr, symbol, (unsigned long)offset, argc, is_return);
	if (IS_ERR(tk)) {
		pr_info("Failed to allocate trace_probe.(%d)\n", (int)PTR_ERR(tk));
		return (int)PTR_ERR(tk);
	}
	ret = traceprobe_parse_probe_args(tk->args, &tk->nr_args, &tk->size, argc, argv, is_return, true,
					  kprobes_fetch_type_table);
	if (!ret)
		ret = register_trace_kprobe(tk);
	// Covers both a parse error and a failed registration; after success the list owns the event.
	if (ret)
		free_trace_kprobe(tk);
	return ret;
}

int traceprobe_command(char *line)
{
	return run_command(line, &probe_lock, create_trace_kprobe);
}

ssize_t probes_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	return traceprobe_probes_write(buffer, count, ppos, traceprobe_command);
}

void *probes_seq_start(struct seq_file *m, loff_t *pos)
{
	// Held across the whole run of entries, not per entry, so none can be freed while shown. The
	// seq_file core calls the stop method after every start, even at the end of the list, and that
	// is where it is released.
	mutex_lock(&probe_lock);
	return seq_list_start(&probe_list, *pos);
}

void *probes_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	return seq_list_next(v, &probe_list, pos);
}

void probes_seq_stop(struct seq_file *m, void *v)
{
	mutex_unlock(&probe_lock);
}

int probes_seq_show(struct seq_file *m, void *v)
{
	struct trace_kprobe *tk = list_entry(static_cast<struct list_head *>(v), struct trace_kprobe, list);

	// Written in the syntax the file accepts, so a line read here can be written back to define
	// the same event.
	seq_printf(m, "%c:%s/%s", tk->is_return ? 'r' : 'p', tk->group, tk->event);
	if (!tk->symbol)
		seq_printf(m, " 0x%p", tk->rp.kp.addr);
	else if (tk->rp.kp.offset)
		seq_printf(m, " %s+%u", tk->symbol, tk->rp.kp.offset);
	else
		seq_printf(m, " %s", tk->symbol);
	// comm is the argument as text, not a fetched value; values appear only in the records.
	for (int i = 0; i < tk->nr_args; i++)
		seq_printf(m, " %s=%s", tk->args[i].name, tk->args[i].comm);
	seq_putc(m, '\n');
	return 0;
}

constinit const struct seq_operations probes_seq_op = {
	.start = probes_seq_start,
	.stop = probes_seq_stop,
	.next = probes_seq_next,
	.show = probes_seq_show,
};

/* Truncation deletes every event, or none when one is in use. */
int release_all_trace_kprobes(void)
{
	// Works on the whole list under probe_lock, with the same busy test and removal as a single
	// delete.
	return release_all_probes<struct trace_kprobe>(&probe_list, &probe_lock, trace_kprobe_busy,
							unregister_trace_kprobe, free_trace_kprobe);
}

int probes_open(struct inode *inode, struct file *file)
{
	return probe_events_open(file, &probes_seq_op, release_all_trace_kprobes);
}

constinit const struct file_operations kprobe_events_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = probes_write,
	.open = probes_open,
	.release = seq_release,
};

int probes_profile_seq_show(struct seq_file *m, void *v)
{
	struct trace_kprobe *tk = list_entry(static_cast<struct list_head *>(v), struct trace_kprobe, list);
	unsigned long nhit = 0;
	int cpu;

	// Every possible processor, not just the online ones, or the hits of one since taken offline
	// would be lost. Hits go on during the sum, so it is a close figure rather than an exact one.
	for_each_possible_cpu(cpu)
		nhit += *per_cpu_ptr(tk->nhit, cpu);
	seq_printf(m, "  %-44s %15lu %15lu\n", tk->event, nhit, tk->rp.kp.nmissed);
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

constinit const struct file_operations kprobe_profile_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = profile_open,
	.release = seq_release,
};

int __init init_kprobe_trace(void)
{
	// Set up before the files, so that no event can be defined whose module's arrival would go
	// unnoticed.
	if (register_module_notifier(&trace_kprobe_module_nb))
		return -EINVAL;
	// A missing file only brings a warning; the rest still starts.
	if (!tracefs_create_file("kprobe_events", 0644, nullptr, nullptr, &kprobe_events_ops))
		pr_warn("Could not create tracefs 'kprobe_events' entry\n");
	if (!tracefs_create_file("kprobe_profile", 0444, nullptr, nullptr, &kprobe_profile_ops))
		pr_warn("Could not create tracefs 'kprobe_profile' entry\n");
	return 0;
}
fs_initcall(init_kprobe_trace);

} // namespace

/* On the way of a probe hit: never probed. */
NOKPROBE_SYMBOL(kprobe_dispatcher);
// A probe on a handler would fire while that handler runs and enter it again.
NOKPROBE_SYMBOL(kretprobe_dispatcher);
