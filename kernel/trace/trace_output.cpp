/*
 * Output types of records: the registry that maps a record's type number
 * to its printers, the numbers handed out to events and other dynamic
 * record kinds, and the formatting helpers event printers use (flag
 * names, symbolic values, hexadecimal dumps, arrays and bitmaps).
 *
 * Readers print records with trace_event_sem held for reading, so an
 * output type (and the event behind it) cannot go while one of its
 * records is being formatted.
 */
#include "trace.h"
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mmdebug.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/string.h>

// Guards event_hash, ftrace_event_list and next_event_type. Registering and unregistering take it
// for writing; readers hold it from the lookup until the record is printed.
constinit DECLARE_RWSEM(trace_event_sem);

namespace {

constexpr int EVENT_HASHSIZE = 128;

// Holds every registered type, built-in and dynamic alike, whereas ftrace_event_list has the
// dynamic ones alone. Types 3 and 131 share a bucket, since both leave 3 when divided by 128.
constinit struct hlist_head event_hash[EVENT_HASHSIZE];
/* The dynamically numbered types, in increasing type order. */
constinit LIST_HEAD(ftrace_event_list);
// Only ever grows. Numbers given back are not reused until it has passed TRACE_EVENT_TYPE_MAX;
// from then on trace_search_list looks for gaps.
constinit int next_event_type = __TRACE_LAST_TYPE + 1;

// An overflow stays recorded in the sequence, so printers can write piece after piece unchecked
// and ask once at the end. A partial line tells the reader that the record did not fit.
inline enum print_line_t seq_result(struct trace_seq *s)
{
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

/*
 * Once every number was handed out, the lowest one given back; the event
 * goes into the list before the entry that follows the gap.
 */
int trace_search_list(struct list_head **list)
{
	struct trace_event *e;
	int next = __TRACE_LAST_TYPE + 1;

	if (list_empty(&ftrace_event_list)) {
		*list = &ftrace_event_list;
		return next;
	}
	// Relies on the list being sorted. With the first three numbers taken as n, n+1 and n+3, the
	// walk stops at n+3 with next equal to n+2, and *list names the n+3 entry. Without a gap the
	// cursor ends on the list head, so the event would be appended.
	list_for_each_entry(e, &ftrace_event_list, list) {
		if (e->type != next)
			break;
		next++;
	}
	// A walk that used up every number gives 0, which register_trace_event treats as failure.
	if (next > TRACE_EVENT_TYPE_MAX)
		return 0;
	*list = &e->list;
	return next;
}

} // namespace

/* Under trace_event_sem. */
struct trace_event *ftrace_find_event(int type)
{
	struct trace_event *event;

	// The type is compared as well because a bucket may hold several types. The unsigned cast
	// keeps the index from becoming negative.
	hlist_for_each_entry(event, &event_hash[(unsigned)type % EVENT_HASHSIZE], node)
		if (event->type == type)
			return event;
	return nullptr;
}

void trace_event_read_lock(void)
{
	down_read(&trace_event_sem);
}

void trace_event_read_unlock(void)
{
	up_read(&trace_event_sem);
}

// Fills in for output formats an event does not offer; register_trace_event installs it, and the
// record then shows only its type number.
enum print_line_t trace_nop_print(struct trace_iterator *iter, int, struct trace_event *)
{
	trace_seq_printf(&iter->seq, "type: %d\n", iter->ent->type);
	return seq_result(&iter->seq);
}

/* The type number given to event, or 0 when it could not be registered. */
int register_trace_event(struct trace_event *event)
{
	down_write(&trace_event_sem);
	int ret = 0;

	// The function table is required because missing printers are written into it below.
	if (WARN_ON(!event) || WARN_ON(!event->funcs))
		goto out;
	INIT_LIST_HEAD(&event->list);
	// Type 0 asks for a dynamic number. A number above __TRACE_LAST_TYPE is refused, since that
	// range belongs to the dynamic ones, and the remaining case is a fixed built-in number,
	// accepted if still unused.
	if (!event->type) {
		struct list_head *list = nullptr;

		if (next_event_type > TRACE_EVENT_TYPE_MAX) {
			event->type = trace_search_list(&list);
			if (!event->type)
				goto out;
		} else {
			event->type = next_event_type++;
			list = &ftrace_event_list;
		}
		// The event is not in the hash yet, so a hit means another event owns the number. Type
		// goes back to 0, leaving the event marked as unnumbered.
		if (WARN_ON(ftrace_find_event(event->type))) {
			event->type = 0;
			goto out;
		}
		// Adding before the given position keeps the list in increasing order: at the end when it
		// is the list head, or just ahead of the entry after a gap.
		list_add_tail(&event->list, list);
	} else if (event->type > __TRACE_LAST_TYPE) {
		pr_warn("Need to add type to trace.h\n");
		WARN_ON(1);
		goto out;
	} else if (ftrace_find_event(event->type)) {
		goto out;
	}
	// With defaults in all four slots, users of a registered event can call any printer without
	// testing for null. The table itself is changed, so events sharing one share the defaults too.
	if (!event->funcs->trace)
		event->funcs->trace = trace_nop_print;
	if (!event->funcs->raw)
		event->funcs->raw = trace_nop_print;
	if (!event->funcs->hex)
		event->funcs->hex = trace_nop_print;
	if (!event->funcs->binary)
		event->funcs->binary = trace_nop_print;
	// Done last, when the number is settled and the printers are complete. Failed registrations
	// leave through the label without ever entering the hash.
	hlist_add_head(&event->node, &event_hash[(unsigned)event->type % EVENT_HASHSIZE]);
	ret = event->type;
out:
	up_write(&trace_event_sem);
	return ret;
}

// The caller holds trace_event_sem for writing. A built-in event was never put on the sorted list,
// but its list head was initialised at registration, so removing it there is harmless. Leaving the
// list is what frees a dynamic number.
int __unregister_trace_event(struct trace_event *event)
{
	hlist_del(&event->node);
	list_del_init(&event->list);
	return 0;
}

int unregister_trace_event(struct trace_event *event)
{
	// Taking the semaphore for writing waits for readers that may still be formatting a record of
	// this type.
	down_write(&trace_event_sem);
	__unregister_trace_event(event);
	up_write(&trace_event_sem);
	return 0;
}

/* --- helpers of event printers --- */

const char *trace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				  const struct trace_print_flags *flag_array)
{
	// The text is built in place at the current end of the sequence, and this pointer is returned
	// so that the caller can use it as a string. The other trace_print_*_seq helpers work the same
	// way.
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));
	bool first = true;

	for (int i = 0; flag_array && flag_array[i].name && flags; i++) {
		unsigned long mask = flag_array[i].mask;

		// An entry counts only when all its bits are set, and its bits are then removed so that a
		// later overlapping entry cannot claim them. Flags 0x13 with names A for 1 and B for 2 and
		// the delimiter "|" give "A|B|0x10"; flags 0 give an empty string.
		if ((flags & mask) != mask)
			continue;
		flags &= ~mask;
		if (!first && delim)
			trace_seq_puts(p, delim);
		else
			first = false;
		trace_seq_puts(p, flag_array[i].name);
	}
	/* Bits no name covers. */
	if (flags) {
		if (!first && delim)
			trace_seq_puts(p, delim);
		trace_seq_printf(p, "0x%lx", flags);
	}
	// The terminating zero goes into the sequence itself, so the next string built there starts
	// behind it.
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				    const struct trace_print_flags *symbol_array)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));
	unsigned int before = trace_seq_used(p);

	for (int i = 0; symbol_array && symbol_array[i].name; i++) {
		// The whole value must be equal, unlike the bit test for flags, and the first matching
		// entry wins.
		if (val != symbol_array[i].mask)
			continue;
		trace_seq_puts(p, symbol_array[i].name);
		break;
	}
	// Nothing written means no name was found, so a value of 3 missing from the table prints as
	// 0x3. A match with an empty name takes this path as well.
	if (trace_seq_used(p) == before)
		trace_seq_printf(p, "0x%lx", val);
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_bitmask_seq(struct trace_seq *p, void *bitmask_ptr, unsigned int bitmask_size)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));

	// The size comes in bytes and is passed on in bits: 8 bytes become 64 bits.
	trace_seq_bitmask(p, static_cast<const unsigned long *>(bitmask_ptr), (int)(bitmask_size * 8));
	trace_seq_putc(p, 0);
	return ret;
}

// Each byte takes two digits with a space between bytes: 0x0a and 0xff give "0a ff". A length of 0
// gives an empty string.
const char *trace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int buf_len)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));

	for (int i = 0; i < buf_len; i++)
		trace_seq_printf(p, "%s%2.2x", i == 0 ? "" : " ", buf[i]);
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_array_seq(struct trace_seq *p, const void *buf, int count, size_t el_size)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));
	const unsigned char *ptr = static_cast<const unsigned char *>(buf);
	// The end is fixed from the original element size, so it stays right when the loop changes
	// el_size. A count or element size of 0 prints "{}".
	const unsigned char *end = ptr + (size_t)count * el_size;
	const char *prefix = "";

	trace_seq_putc(p, '{');
	while (ptr < end) {
		switch (el_size) {
		case 1:
			trace_seq_printf(p, "%s0x%x", prefix, *ptr);
			break;
		case 2: {
			u16 v;
			// Elements are copied out rather than read through a typed pointer, because buf need
			// not be aligned for them. Two such values 1 and 0x20 print as {0x1,0x20}.
			memcpy(&v, ptr, sizeof(v));
			trace_seq_printf(p, "%s0x%x", prefix, v);
			break;
		}
		case 4: {
			u32 v;
			memcpy(&v, ptr, sizeof(v));
			trace_seq_printf(p, "%s0x%x", prefix, v);
			break;
		}
		case 8: {
			u64 v;
			memcpy(&v, ptr, sizeof(v));
			trace_seq_printf(p, "%s0x%llx", prefix, (unsigned long long)v);
			break;
		}
		default:
			/* The rest is shown byte by byte. */
			trace_seq_printf(p, "BAD SIZE:%zu 0x%x", el_size, *ptr);
			// From here on the loop steps by one byte, so this case is reached at most once, on
			// the first element. Two elements of size 3 show the message with the first byte and
			// then the other five bytes.
			el_size = 1;
		}
		prefix = ",";
		ptr += el_size;
	}
	trace_seq_putc(p, '}');
	trace_seq_putc(p, 0);
	return ret;
}

/* The start of an event's line: its name; the scratch text is set up afresh. */
enum print_line_t trace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event)
{
	// Works only for events embedded in a trace_event_call, which is where the name comes from.
	struct trace_event_call *call = container_of(trace_event, struct trace_event_call, event);

	// A record of another type would be read with the wrong layout, so the event's printer gets no
	// prepared line and the record is reported as unhandled.
	if (iter->ent->type != trace_event->type) {
		WARN_ON_ONCE(1);
		return TRACE_TYPE_UNHANDLED;
	}
	trace_seq_init(&iter->tmp_seq);
	trace_seq_printf(&iter->seq, "%s: ", trace_event_name(call));
	return seq_result(&iter->seq);
}

enum print_line_t trace_output_call(struct trace_iterator *iter, const char *name, const char *fmt, ...)
{
	struct trace_seq *s = &iter->seq;
	va_list ap;

	trace_seq_printf(s, "%s: ", name);
	va_start(ap, fmt);
	trace_seq_vprintf(s, fmt, ap);
	va_end(ap);
	return seq_result(s);
}

// Gives the stored message without address or prefix; trace_print_bputs_msg_only and
// trace_print_bprintk_msg_only do the same for the other two message kinds.
enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter)
{
	const auto *field = reinterpret_cast<const struct print_entry *>(iter->ent);

	trace_seq_printf(&iter->seq, "%s", field->buf);
	return seq_result(&iter->seq);
}

/* --- symbols and line prefixes --- */

int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags)
{
	char str[KSYM_SYMBOL_LEN];

	// Address 0 stands for no known caller, as in the records of mmio_trace_printk. The result is
	// nonzero as long as the sequence has not overflowed.
	if (!ip) {
		trace_seq_putc(s, '0');
		return !trace_seq_has_overflowed(s);
	}
	if (sym_flags & TRACE_ITER_SYM_OFFSET) {
		sprint_symbol(str, ip);
	} else {
		unsigned long size, offset;
		char *modname;
		// The name may come back as a pointer outside str, so it is copied in for the common code
		// below. Without a symbol str is made empty, and only the optional address is printed.
		const char *name = kallsyms_lookup(ip, &size, &offset, &modname, str);

		if (!name)
			str[0] = 0;
		else if (name != str)
			strscpy(str, name, sizeof(str));
	}
	// A return probe replaces the return address on the stack with its trampoline, so the real
	// caller cannot be told from this address.
	if (!strcmp(str, "kretprobe_trampoline"))
		trace_seq_puts(s, "[unknown/kretprobe'd]");
	else
		trace_seq_puts(s, str);
	if (sym_flags & TRACE_ITER_SYM_ADDR)
		trace_seq_printf(s, " <%016lx>", ip);
	return !trace_seq_has_overflowed(s);
}

// Writes seven columns: interrupts, reschedule, lazy reschedule, context, and the preemption, lazy
// preemption and migration counts. With only TRACE_FLAG_IRQS_OFF set and a preemption count of 1
// the result is "d...1..".
int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry)
{
	char hardsoft_irq, need_resched, irqs_off;
	int nmi = entry->flags & TRACE_FLAG_NMI;
	int hardirq = entry->flags & TRACE_FLAG_HARDIRQ;
	int softirq = entry->flags & TRACE_FLAG_SOFTIRQ;

	irqs_off = (entry->flags & TRACE_FLAG_IRQS_OFF) ? 'd' :
		   (entry->flags & TRACE_FLAG_IRQS_NOSUPPORT) ? 'X' : '.';
	switch (entry->flags & (TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED)) {
	case TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED:
		need_resched = 'N';
		break;
	case TRACE_FLAG_NEED_RESCHED:
		need_resched = 'n';
		break;
	case TRACE_FLAG_PREEMPT_RESCHED:
		need_resched = 'p';
		break;
	default:
		need_resched = '.';
		break;
	}
	// The order of the tests matters: NMI outranks the others, with a capital Z when it hit a hard
	// interrupt, and H marks a hard interrupt that arrived during soft interrupt work.
	hardsoft_irq = (nmi && hardirq) ? 'Z' : nmi ? 'z' : (hardirq && softirq) ? 'H' :
		       hardirq ? 'h' : softirq ? 's' : '.';
	trace_seq_printf(s, "%c%c%c%c", irqs_off, need_resched,
			 (entry->flags & TRACE_FLAG_NEED_RESCHED_LAZY) ? 'L' : '.', hardsoft_irq);
	// A dot replaces a zero count, and hexadecimal keeps counts up to 15 in one column.
	if (entry->preempt_count)
		trace_seq_printf(s, "%x", entry->preempt_count);
	else
		trace_seq_putc(s, '.');
	if (entry->preempt_lazy_count)
		trace_seq_printf(s, "%x", entry->preempt_lazy_count);
	else
		trace_seq_putc(s, '.');
	if (entry->migrate_disable)
		trace_seq_printf(s, "%x", entry->migrate_disable);
	else
		trace_seq_putc(s, '.');
	return !trace_seq_has_overflowed(s);
}

int trace_print_context(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	unsigned long long t;
	char comm[TASK_COMM_LEN];

	trace_find_cmdline(entry->pid, comm);
	trace_seq_printf(s, "%16s-%-5d [%03d] ", comm, entry->pid, iter->cpu);
	if (iter->tr->trace_flags & TRACE_ITER_IRQ_INFO)
		trace_print_lat_fmt(s, entry);
	if (iter->iter_flags & TRACE_FILE_TIME_IN_NS) {
		// Rounds to the nearest microsecond before splitting: 1234567890 ns becomes 1234568 us and
		// prints as 1.234568. Clocks that do not count in nanoseconds have their raw value printed
		// instead.
		t = (iter->ts + 500) / 1000;
		trace_seq_printf(s, " %5lu.%06lu: ", (unsigned long)(t / 1000000), (unsigned long)(t % 1000000));
	} else {
		trace_seq_printf(s, " %12llu: ", (unsigned long long)iter->ts);
	}
	return !trace_seq_has_overflowed(s);
}

/* The mark of a delay in nanoseconds: the larger the delay, the louder. */
char trace_find_mark(unsigned long long d)
{
	// Sorted from the largest limit down, because the first one exceeded decides. The comparison
	// is strict: 10000 ns gets a blank, 10001 ns a '+', and 150000 ns a '!'.
	static const struct {
		unsigned long long limit;
		char mark;
	} marks[] = { { 1000000000ULL, '$' }, { 100000000ULL, '@' }, { 10000000ULL, '*' },
		      { 1000000ULL, '#' },    { 100000ULL, '!' },     { 10000ULL, '+' } };

	for (const auto &m : marks)
		if (d > m.limit)
			return m.mark;
	return ' ';
}

int trace_print_lat_context(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	char comm[TASK_COMM_LEN];
	u64 next_ts;
	// Peeking at the next record can change iter->ent_size, so the current size is saved here and
	// put back. Printers such as trace_stack_print need it to find the end of their own record.
	int ent_size = iter->ent_size;
	struct trace_entry *next = trace_find_next_entry(iter, nullptr, &next_ts);

	iter->ent_size = ent_size;
	// The last record has no successor; using its own time makes the delay 0.
	if (!next)
		next_ts = iter->ts;
	bool in_ns = iter->iter_flags & TRACE_FILE_TIME_IN_NS;
	// Times are shown relative to the start of this trace buffer, and the delay is the distance to
	// the next record.
	unsigned long long abs_ts = iter->ts - iter->trace_buffer->time_start;
	unsigned long long rel_ts = next_ts - iter->ts;

	trace_find_cmdline(entry->pid, comm);
	if (iter->tr->trace_flags & TRACE_ITER_VERBOSE) {
		trace_seq_printf(s, "%16s %5d %3d %d %08x %08lx ", comm, entry->pid, iter->cpu, entry->flags,
				 entry->preempt_count, (unsigned long)iter->idx);
		if (in_ns) {
			// Rounded to microseconds, then printed as milliseconds with three decimals: 1234567
			// ns becomes 1235 us and shows as 1.235ms.
			abs_ts = (abs_ts + 500) / 1000;
			rel_ts = (rel_ts + 500) / 1000;
			trace_seq_printf(s, "[%08llx] %ld.%03ldms (+%ld.%03ldms): ",
					 (unsigned long long)((iter->ts + 500) / 1000), (long)(abs_ts / 1000),
					 (long)(abs_ts % 1000), (long)(rel_ts / 1000), (long)(rel_ts % 1000));
		} else {
			trace_seq_printf(s, "[%016llx] %lld (+%lld): ", (unsigned long long)iter->ts, abs_ts, rel_ts);
		}
	} else {
		trace_seq_printf(s, "%8.8s-%-5d %3d", comm, entry->pid, iter->cpu);
		trace_print_lat_fmt(s, entry);
		// The mark's limits are in nanoseconds, so it is given the unrounded delay and is left out
		// for other clocks.
		if (in_ns)
			trace_seq_printf(s, " %4lldus%c: ", (abs_ts + 500) / 1000, trace_find_mark(rel_ts));
		else
			trace_seq_printf(s, " %4lld: ", abs_ts);
	}
	return !trace_seq_has_overflowed(s);
}

/* --- the built-in record kinds --- */

namespace {

/* A record that reached the wrong printer is still printed, after a warning. */
inline void check_type(struct trace_iterator *iter, int type)
{
	WARN_ON_ONCE(iter->ent->type != type);
}

/* State 0 is running; otherwise the lowest set bit names the state. */
char task_state_char(unsigned long state)
{
	static const char state_to_char[] = "RSDTtXZxKWPNn";

	if (!state)
		return 'R';
	// The letter sits one place after the bit number because place 0 belongs to running: state 2
	// has bit 1 set and yields 'D'. State 0 is handled before, since __builtin_ctzl has no defined
	// result for it.
	unsigned bit = (unsigned)__builtin_ctzl(state) + 1;
	// The array size includes the terminating zero, hence the -1; bits past the last letter show
	// as '?'.
	return bit < sizeof(state_to_char) - 1 ? state_to_char[bit] : '?';
}

enum print_line_t trace_fn_trace(struct trace_iterator *iter, int flags, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct ftrace_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	check_type(iter, TRACE_FN);
	seq_print_ip_sym(s, field->ip, (unsigned long)flags);
	// The parent, the function's caller, follows an arrow when the option asks for it and an
	// address was recorded.
	if ((flags & TRACE_ITER_PRINT_PARENT) && field->parent_ip) {
		trace_seq_puts(s, " <-");
		seq_print_ip_sym(s, field->parent_ip, (unsigned long)flags);
	}
	trace_seq_putc(s, '\n');
	return seq_result(s);
}

enum print_line_t trace_fn_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct ftrace_entry *>(iter->ent);

	check_type(iter, TRACE_FN);
	trace_seq_printf(&iter->seq, "%lx %lx\n", field->ip, field->parent_ip);
	return seq_result(&iter->seq);
}

enum print_line_t trace_fn_hex(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct ftrace_entry *>(iter->ent);

	check_type(iter, TRACE_FN);
	// The hex and binary printers write fields back to back without a line end, so whoever decodes
	// them must know the order and width of each field.
	trace_seq_putmem_hex(&iter->seq, &field->ip, sizeof(field->ip));
	trace_seq_putmem_hex(&iter->seq, &field->parent_ip, sizeof(field->parent_ip));
	return seq_result(&iter->seq);
}

enum print_line_t trace_fn_bin(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct ftrace_entry *>(iter->ent);

	check_type(iter, TRACE_FN);
	trace_seq_putmem(&iter->seq, &field->ip, sizeof(field->ip));
	trace_seq_putmem(&iter->seq, &field->parent_ip, sizeof(field->parent_ip));
	return seq_result(&iter->seq);
}

/* Switches and wake-ups share one layout; only the delimiter and the raw state of the waker differ. */
enum print_line_t trace_ctxwake_print(struct trace_iterator *iter, const char *delim)
{
	const auto *field = reinterpret_cast<const struct ctx_switch_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;
	char comm[TASK_COMM_LEN];

	// Only the next task's name is looked up; the previous task appears by pid alone.
	trace_find_cmdline((int)field->next_pid, comm);
	trace_seq_printf(s, " %5d:%3d:%c %s [%03d] %5d:%3d:%c %s\n", (int)field->prev_pid, field->prev_prio,
			 task_state_char(field->prev_state), delim, (int)field->next_cpu, (int)field->next_pid,
			 field->next_prio, task_state_char(field->next_state), comm);
	return seq_result(s);
}

enum print_line_t trace_ctxwake_raw(struct trace_iterator *iter, char state)
{
	const auto *field = reinterpret_cast<const struct ctx_switch_entry *>(iter->ent);

	// A zero state means a switch, whose letter comes from the record. Wake-ups pass '+' instead,
	// because the waking task has not changed state. The hex printer follows the same convention.
	if (!state)
		state = task_state_char(field->prev_state);
	trace_seq_printf(&iter->seq, "%d %d %c %d %d %d %c\n", (int)field->prev_pid, field->prev_prio, state,
			 (int)field->next_cpu, (int)field->next_pid, field->next_prio,
			 task_state_char(field->next_state));
	return seq_result(&iter->seq);
}

enum print_line_t trace_ctxwake_hex(struct trace_iterator *iter, char state)
{
	const auto *field = reinterpret_cast<const struct ctx_switch_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	if (!state)
		state = task_state_char(field->prev_state);
	// The letter is widened so that it goes out as four bytes, while the previous state goes out
	// as a single byte; decoders have to expect the difference.
	u32 next_state = (u32)(unsigned char)task_state_char(field->next_state);

	trace_seq_putmem_hex(s, &field->prev_pid, sizeof(field->prev_pid));
	trace_seq_putmem_hex(s, &field->prev_prio, sizeof(field->prev_prio));
	trace_seq_putmem_hex(s, &state, sizeof(state));
	trace_seq_putmem_hex(s, &field->next_cpu, sizeof(field->next_cpu));
	trace_seq_putmem_hex(s, &field->next_pid, sizeof(field->next_pid));
	trace_seq_putmem_hex(s, &field->next_prio, sizeof(field->next_prio));
	trace_seq_putmem_hex(s, &next_state, sizeof(next_state));
	return seq_result(s);
}

enum print_line_t trace_ctx_print(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_print(iter, "==>");
}

enum print_line_t trace_wake_print(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_print(iter, "  +");
}

enum print_line_t trace_ctx_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_raw(iter, 0);
}

enum print_line_t trace_wake_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_raw(iter, '+');
}

enum print_line_t trace_ctx_hex(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_hex(iter, 0);
}

enum print_line_t trace_wake_hex(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_hex(iter, '+');
}

// Shared by switches and wake-ups. It writes the stored state values rather than letters, so the
// '+' that sets wake-ups apart in the other formats does not appear.
enum print_line_t trace_ctxwake_bin(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct ctx_switch_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	trace_seq_putmem(s, &field->prev_pid, sizeof(field->prev_pid));
	trace_seq_putmem(s, &field->prev_prio, sizeof(field->prev_prio));
	trace_seq_putmem(s, &field->prev_state, sizeof(field->prev_state));
	trace_seq_putmem(s, &field->next_cpu, sizeof(field->next_cpu));
	trace_seq_putmem(s, &field->next_pid, sizeof(field->next_pid));
	trace_seq_putmem(s, &field->next_prio, sizeof(field->next_prio));
	trace_seq_putmem(s, &field->next_state, sizeof(field->next_state));
	return seq_result(s);
}

/* A kernel stack, innermost call first. */
enum print_line_t trace_stack_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct stack_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;
	// The end of the record as the ring buffer delivered it, kept as a bound in addition to the
	// stored size.
	const u64 *end = reinterpret_cast<const u64 *>(reinterpret_cast<const char *>(iter->ent) + iter->ent_size);

	check_type(iter, TRACE_STACK);
	trace_seq_puts(s, "<stack trace>\n");
	// Stops at whichever comes first: the end of the record, the stored number of entries, or an
	// all-ones entry that closes the list early.
	for (const u64 *p = field->caller; p < end && p < field->caller + field->size && *p != ~0ULL; p++) {
		if (trace_seq_has_overflowed(s))
			break;
		trace_seq_puts(s, " => ");
		seq_print_ip_sym(s, (unsigned long)*p, (unsigned long)flags);
		trace_seq_putc(s, '\n');
	}
	return seq_result(s);
}

/* One user address: the mapped file and offset with "sym-userobj", the address itself with "sym-addr" or no file. */
void seq_print_user_ip(struct trace_seq *s, struct mm_struct *mm, unsigned long ip, unsigned long sym_flags)
{
	bool found = false;

	if (trace_seq_has_overflowed(s))
		return;
	if (mm) {
		// The area and its file may be unmapped at any time, so the lock is held until the path
		// has been written.
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, ip);
		// find_vma returns the first area that ends above the address, which may start above it
		// too; hence the comparison with vm_start. Areas without a file fall through to the plain
		// address.
		if (vma && ip >= vma->vm_start && vma->vm_file) {
			trace_seq_path(s, &vma->vm_file->f_path);
			// The offset counts from the start of the mapping, not of the file: address 0x401234
			// in an area starting at 0x401000 gives [+0x234].
			trace_seq_printf(s, "[+0x%lx]", ip - vma->vm_start);
			found = true;
		}
		up_read(&mm->mmap_sem);
	}
	if ((sym_flags & TRACE_ITER_SYM_ADDR) || !found)
		trace_seq_printf(s, " <%016lx>", ip);
}

enum print_line_t trace_user_stack_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct userstack_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;
	struct mm_struct *mm = nullptr;

	check_type(iter, TRACE_USER_STACK);
	if (iter->tr->trace_flags & TRACE_ITER_SYM_USEROBJ) {
		// The task pointer is valid only inside the RCU section, while get_task_mm takes a
		// reference that outlives it. If the task is gone or has no address space, mm stays null
		// and the addresses are printed bare.
		rcu_read_lock();
		struct task_struct *task = find_task_by_vpid((pid_t)field->tgid);
		if (task)
			mm = get_task_mm(task);
		rcu_read_unlock();
	}
	trace_seq_puts(s, "<user stack trace>\n");
	for (int i = 0; i < FTRACE_USER_STACK_SLOTS; i++) {
		unsigned long ip = (unsigned long)field->caller[i];

		// ULONG_MAX marks the end of a stack with fewer entries than slots.
		if (ip == ULONG_MAX || trace_seq_has_overflowed(s))
			break;
		trace_seq_puts(s, " => ");
		// A zero entry is shown as unknown and does not end the list.
		if (!ip)
			trace_seq_puts(s, "??");
		else
			seq_print_user_ip(s, mm, ip, (unsigned long)flags);
		trace_seq_putc(s, '\n');
	}
	// Gives back the reference from get_task_mm; both ways out of the loop lead here.
	if (mm)
		mmput(mm);
	return seq_result(s);
}

enum print_line_t trace_bputs_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct bputs_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	check_type(iter, TRACE_BPUTS);
	seq_print_ip_sym(s, field->ip, (unsigned long)flags);
	trace_seq_puts(s, ": ");
	trace_seq_puts(s, field->str);
	return seq_result(s);
}

enum print_line_t trace_bputs_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct bputs_entry *>(iter->ent);

	check_type(iter, TRACE_BPUTS);
	trace_seq_printf(&iter->seq, ": %lx : ", field->ip);
	trace_seq_puts(&iter->seq, field->str);
	return seq_result(&iter->seq);
}

enum print_line_t trace_bprint_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct bprint_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	check_type(iter, TRACE_BPRINT);
	seq_print_ip_sym(s, field->ip, (unsigned long)flags);
	trace_seq_puts(s, ": ");
	// The record holds a format and packed arguments, and the text is only put together now, when
	// it is read.
	trace_seq_bprintf(s, field->fmt, field->buf);
	return seq_result(s);
}

enum print_line_t trace_bprint_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct bprint_entry *>(iter->ent);

	check_type(iter, TRACE_BPRINT);
	trace_seq_printf(&iter->seq, ": %lx : ", field->ip);
	trace_seq_bprintf(&iter->seq, field->fmt, field->buf);
	return seq_result(&iter->seq);
}

enum print_line_t trace_print_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct print_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	check_type(iter, TRACE_PRINT);
	// Messages stored by mmio_trace_printk have address 0, so in this format their line starts
	// with "0: ".
	seq_print_ip_sym(s, field->ip, (unsigned long)flags);
	trace_seq_printf(s, ": %s", field->buf);
	return seq_result(s);
}

enum print_line_t trace_print_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct print_entry *>(iter->ent);

	check_type(iter, TRACE_PRINT);
	trace_seq_printf(&iter->seq, "# %lx %s", field->ip, field->buf);
	return seq_result(&iter->seq);
}

enum print_line_t trace_hwlat_print(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct hwlat_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;

	check_type(iter, TRACE_HWLAT);
	trace_seq_printf(s, "#%-5u inner/outer(us): %4llu/%-5llu ts:%lld.%09ld", field->seqnum,
			 (unsigned long long)field->duration, (unsigned long long)field->outer_duration,
			 (long long)field->timestamp.tv_sec, field->timestamp.tv_nsec);
	// The NMI fields are appended only if an NMI hit during the sample, so the usual line ends
	// after the timestamp.
	if (field->nmi_count) {
		trace_seq_printf(s, " nmi-total:%llu", (unsigned long long)field->nmi_total_ts);
		trace_seq_printf(s, " nmi-count:%u", field->nmi_count);
	}
	trace_seq_putc(s, '\n');
	return seq_result(s);
}

enum print_line_t trace_hwlat_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	const auto *field = reinterpret_cast<const struct hwlat_entry *>(iter->ent);

	check_type(iter, TRACE_HWLAT);
	trace_seq_printf(&iter->seq, "%llu %lld %lld %09ld %u\n", (unsigned long long)field->duration,
			 (long long)field->outer_duration, (long long)field->timestamp.tv_sec,
			 field->timestamp.tv_nsec, field->seqnum);
	return seq_result(&iter->seq);
}

// These tables are not const because register_trace_event fills their null slots with
// trace_nop_print.
constinit struct trace_event_functions trace_fn_funcs = {
	.trace = trace_fn_trace, .raw = trace_fn_raw, .hex = trace_fn_hex, .binary = trace_fn_bin,
};
constinit struct trace_event_functions trace_ctx_funcs = {
	.trace = trace_ctx_print, .raw = trace_ctx_raw, .hex = trace_ctx_hex, .binary = trace_ctxwake_bin,
};
constinit struct trace_event_functions trace_wake_funcs = {
	.trace = trace_wake_print, .raw = trace_wake_raw, .hex = trace_wake_hex, .binary = trace_ctxwake_bin,
};
constinit struct trace_event_functions trace_stack_funcs = {
	.trace = trace_stack_print, .raw = nullptr, .hex = nullptr, .binary = nullptr,
};
constinit struct trace_event_functions trace_user_stack_funcs = {
	.trace = trace_user_stack_print, .raw = nullptr, .hex = nullptr, .binary = nullptr,
};
constinit struct trace_event_functions trace_bputs_funcs = {
	.trace = trace_bputs_print, .raw = trace_bputs_raw, .hex = nullptr, .binary = nullptr,
};
constinit struct trace_event_functions trace_bprint_funcs = {
	.trace = trace_bprint_print, .raw = trace_bprint_raw, .hex = nullptr, .binary = nullptr,
};
constinit struct trace_event_functions trace_print_funcs = {
	.trace = trace_print_print, .raw = trace_print_raw, .hex = nullptr, .binary = nullptr,
};
constinit struct trace_event_functions trace_hwlat_funcs = {
	.trace = trace_hwlat_print, .raw = trace_hwlat_raw, .hex = nullptr, .binary = nullptr,
};

// The two empty initialisers are the links used by the hash and the sorted list. The fixed type
// number makes registration take the built-in path, so these events never use up a dynamic number.
constinit struct trace_event trace_fn_event = { {}, {}, TRACE_FN, &trace_fn_funcs };
constinit struct trace_event trace_ctx_event = { {}, {}, TRACE_CTX, &trace_ctx_funcs };
constinit struct trace_event trace_wake_event = { {}, {}, TRACE_WAKE, &trace_wake_funcs };
constinit struct trace_event trace_stack_event = { {}, {}, TRACE_STACK, &trace_stack_funcs };
constinit struct trace_event trace_user_stack_event = { {}, {}, TRACE_USER_STACK, &trace_user_stack_funcs };
constinit struct trace_event trace_bputs_event = { {}, {}, TRACE_BPUTS, &trace_bputs_funcs };
constinit struct trace_event trace_bprint_event = { {}, {}, TRACE_BPRINT, &trace_bprint_funcs };
constinit struct trace_event trace_print_event = { {}, {}, TRACE_PRINT, &trace_print_funcs };
constinit struct trace_event trace_hwlat_event = { {}, {}, TRACE_HWLAT, &trace_hwlat_funcs };

struct trace_event *const builtin_events[] = {
	&trace_fn_event,    &trace_ctx_event,   &trace_wake_event,  &trace_stack_event, &trace_user_stack_event,
	&trace_bputs_event, &trace_bprint_event, &trace_print_event, &trace_hwlat_event,
};

int __init init_events(void)
{
	for (struct trace_event *event : builtin_events) {
		// One failure is reported but does not keep the remaining kinds from being registered;
		// records of the failed kind would have no printer of their own.
		if (!register_trace_event(event)) {
			pr_warn("event %d failed to register\n", event->type);
			WARN_ON_ONCE(1);
		}
	}
	return 0;
}
early_initcall(init_events);

} // namespace

/* "printk-msg-only": the messages of the trace_printk records alone. */
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter)
{
	// The record is read as a bputs_entry without a type check, so the caller must have looked at
	// the type already.
	const auto *field = reinterpret_cast<const struct bputs_entry *>(iter->ent);

	trace_seq_puts(&iter->seq, field->str);
	return seq_result(&iter->seq);
}

enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter)
{
	const auto *field = reinterpret_cast<const struct bprint_entry *>(iter->ent);

	// Expands the stored format as trace_bprint_print does, but leaves out the address in front.
	trace_seq_bprintf(&iter->seq, field->fmt, field->buf);
	return seq_result(&iter->seq);
}
