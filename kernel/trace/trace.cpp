/*
 * The tracing core: trace arrays (the top-level one and the instances
 * made under "instances"), their buffers and switches, tracers and option
 * bits, the record write path, the "trace" and "trace_pipe" readers, the
 * trace marker, saved command names and the tracefs file set of an array.
 */
#include "trace.h"
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/cmdline.h>
#include <varno/ctype.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/topology.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kallsyms.h>
#include <asm/stacktrace.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/pid.h>
#include <varno/rwsem.h>
#include <varno/sched/mm.h>
#include <varno/kdebug.h>
#include <varno/ftrace_dump.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/poll.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/trace_clock.h>
#include <varno/trace_printk.h>
#include <varno/tracefs.h>
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/debugfs.h>
#include <varno/mount.h>
#include <varno/uaccess.h>
#include <varno/utsname.h>

constinit struct trace_array global_trace;
constinit DEFINE_MUTEX(trace_types_lock);
constinit LIST_HEAD(ftrace_trace_arrays);
// Tracing starts out disabled and tracer_alloc_buffers clears this once the top-level array has
// its buffers and a current tracer, so an earlier open fails with -ENODEV. It goes back to 1 when
// a failed resize cannot be undone, because the main and the max buffer then no longer match.
constinit int tracing_disabled = 1;
constinit int tracepoint_printk;
constinit struct trace_iterator *tracepoint_print_iter;
constinit DEFINE_RAW_SPINLOCK(tracepoint_iter_lock);

namespace {

// Bytes per CPU, not for the whole array. Shifted right by 10, as buffer_size_kb does, 1441792
// shows as 1408.
constexpr unsigned long TRACE_BUF_SIZE_DEFAULT = 1441792UL;
constexpr unsigned MARKER_MAX = 1024;
// The highest process id whose name can be remembered. It is itself a valid index, so tables
// indexed by pid need one entry more than this value.
constexpr int PID_MAX_SAVED = 32768;
constexpr unsigned SAVED_CMDLINES_DEFAULT = 128;

// The full size of one CPU's buffer. The top-level array gets it when it is first asked to record;
// an instance is created with it straight away.
constinit unsigned long trace_buf_size = TRACE_BUF_SIZE_DEFAULT;
// While false, the top-level buffers were allocated with a request of 1 byte, the ring buffer's
// minimum. Boot options that record early set it, and so does any resize through
// __tracing_resize_ring_buffer. It does not return to false, so the growth to the default size
// happens at most once.
constinit bool ring_buffer_expanded;
} // namespace

/* The processors with trace buffers. */
constinit struct cpumask tracing_buffer_mask;

namespace {

constinit struct dentry *trace_instance_dir;
// One page per CPU in overwrite mode, used when a normal reservation fails but a trigger still has
// to look at the record. What is written here is not shown by the trace files.
constinit struct ring_buffer *temp_buffer;
// The number of "trace" readers between s_start and s_stop. While it is not zero
// tracing_record_cmdline saves nothing, so a name about to be printed is not evicted by a newer
// task.
constinit atomic_t trace_record_cmdline_disabled;
// Raised by __buffer_unlock_commit and lowered once a name has been saved. A CPU that has recorded
// nothing since its last save therefore skips the work in tracing_record_cmdline.
DEFINE_PER_CPU(bool, trace_cmdline_save);
} // namespace

/* Per-CPU staging pages of event records (see trace_event_buffer_lock_reserve). */
DEFINE_PER_CPU(struct ring_buffer_event *, trace_buffered_event);
// Nesting depth of the staging page users on this CPU. Exactly 1 after the increment means the
// caller owns the page; trace_buffered_event_disable adds one on purpose so that newcomers see at
// least 2 and stay away.
DEFINE_PER_CPU(int, trace_buffered_event_cnt);
// Users of the staging pages, counted under event_mutex. The pages exist from the first enable to
// the last disable.
constinit int trace_buffered_event_ref;

namespace {

// The list macro is expanded to its strings only, so the position of a name in trace_options is
// the bit number of its flag. Loops over the table use 1U << i and stop at the closing nullptr.
#define TRACE_ITER_NAME(n, s) s,
constinit const char *const trace_options[] = { TRACE_ITER_LIST(TRACE_ITER_NAME) nullptr };
#undef TRACE_ITER_NAME

constexpr u32 TRACE_DEFAULT_FLAGS = TRACE_ITER_PRINT_PARENT | TRACE_ITER_PRINTK | TRACE_ITER_ANNOTATE |
				     TRACE_ITER_CONTEXT_INFO | TRACE_ITER_RECORD_CMD | TRACE_ITER_OVERWRITE |
				     TRACE_ITER_IRQ_INFO | TRACE_ITER_MARKERS | TRACE_ITER_FUNCTION;
/* Options only the top-level array has. */
constexpr u32 TOP_LEVEL_TRACE_FLAGS = TRACE_ITER_PRINTK | TRACE_ITER_PRINTK_MSGONLY | TRACE_ITER_RECORD_CMD;

// A selectable clock. in_ns tells whether its values are nanoseconds: only then are times shown as
// seconds and microseconds, otherwise they are printed as plain counts.
struct trace_clock_entry {
	u64 (*func)(void);
	const char *name;
	bool in_ns;
};

u64 mono_fast(void) { return ktime_get_mono_fast_ns(); }
u64 mono_raw_fast(void) { return ktime_get_raw_fast_ns(); }

// The index into this table is what an array keeps as clock_id, so a zeroed array uses "local".
// tracing_set_clock looks names up here and tracing_clock_read prints them in this order.
constinit const struct trace_clock_entry trace_clocks[] = {
	{ trace_clock_local, "local", true },
	{ trace_clock_global, "global", true },
	{ trace_clock_counter, "counter", false },
	{ trace_clock_jiffies, "uptime", false },
	{ trace_clock, "perf", true },
	{ mono_fast, "mono", true },
	{ mono_raw_fast, "mono_raw", true },
	{ trace_clock_x86_tsc, "x86-tsc", false },
};

/* --- boot options --- */

constexpr size_t MAX_TRACER_SIZE = 100;

// This buffer belongs to the start-up memory that is released after boot. default_bootup_tracer
// points into it, which is why clear_boot_tracer drops that pointer in the last initcall level.
constinit char bootup_tracer_buf[MAX_TRACER_SIZE] __initdata;
/* The "ftrace=" tracer still waited for; forgotten once started or at the end of start-up. */
constinit char *default_bootup_tracer;
// Kept after boot, unlike the tracer name: apply_trace_boot_options reads it, is not start-up-only
// code itself, and can run a second time when the boot tracer registers.
constinit char trace_boot_options_buf[100];
constinit char trace_boot_clock_buf[100];
constinit bool trace_boot_clock_set;
constinit bool trace_boot_options_set;
constinit bool boot_snapshot;

} // namespace

/* Set when a tracer started at boot or events were switched on at boot: no start-up self-tests then. */
constinit bool tracing_selftest_disabled;

/* A boot option that records from the start asks for the full buffer at once. */
void __init trace_set_ring_buffer_expanded(void)
{
	ring_buffer_expanded = true;
}

namespace {

int __init set_cmdline_ftrace(char *str)
{
	// A longer name is cut to 99 characters and a NUL. register_tracer refuses names of 100
	// characters or more, so a name that can be registered fits uncut.
	strscpy(bootup_tracer_buf, str, sizeof(bootup_tracer_buf));
	default_bootup_tracer = bootup_tracer_buf;
	ring_buffer_expanded = true;
	return 1;
}
__setup("ftrace=", set_cmdline_ftrace);

int __init set_trace_boot_options(char *str)
{
	strscpy(trace_boot_options_buf, str, sizeof(trace_boot_options_buf));
	trace_boot_options_set = true;
	return 0;
}
__setup("trace_options=", set_trace_boot_options);

int __init set_trace_boot_clock(char *str)
{
	strscpy(trace_boot_clock_buf, str, sizeof(trace_boot_clock_buf));
	trace_boot_clock_set = true;
	return 0;
}
__setup("trace_clock=", set_trace_boot_clock);

int __init set_buf_size(char *str)
{
	unsigned long buf_size;

	if (!str)
		return 0;
	// memparse takes the usual size suffixes, so "trace_buf_size=4M" gives 4194304 bytes for each
	// CPU. Text without a leading number gives 0 and leaves the default in place.
	buf_size = memparse(str, &str);
	/* nr_entries can not be zero */
	if (buf_size == 0)
		return 0;
	trace_buf_size = buf_size;
	return 1;
}
__setup("trace_buf_size=", set_buf_size);

/* "alloc_snapshot": the top-level max buffer is allocated at start-up, at the full size. */
int __init boot_alloc_snapshot(char *)
{
	boot_snapshot = true;
	ring_buffer_expanded = true;
	return 1;
}
__setup("alloc_snapshot", boot_alloc_snapshot);

/* Microseconds, in any base kstrtoul detects; a parse error leaves the threshold alone. */
int __init set_tracing_thresh(char *str)
{
	unsigned long threshold;

	// The bound keeps the conversion to nanoseconds from wrapping. "tracing_thresh=100" stores
	// 100000.
	if (!str || kstrtoul(str, 0, &threshold) || threshold > ULONG_MAX / 1000)
		return 0;
	tracing_thresh = threshold * 1000;
	return 1;
}
__setup("tracing_thresh=", set_tracing_thresh);

/* --- saved command names --- */

struct saved_cmdlines_buffer {
	// Slot number by pid, with ~0U for a pid that has no saved name. It and map_cmdline_to_pid
	// must agree: when a slot is reused, the old pid's entry here is cleared before the new one is
	// written, otherwise the old pid would show the new task's name.
	unsigned map_pid_to_cmdline[PID_MAX_SAVED + 1];
	// The reverse map, pid by slot, also with ~0U for an unused slot. It tells which pid loses its
	// name when the slot is taken over, and it is what the saved_cmdlines file walks.
	unsigned *map_cmdline_to_pid;
	unsigned cmdline_num;
	// The slot handed out last. The next new pid gets the one after it, wrapping at cmdline_num,
	// so the slot that was assigned longest ago is reused first.
	int cmdline_idx;
	// The names, packed TASK_COMM_LEN bytes apart and indexed by slot.
	char *saved_cmdlines;
};

constinit raw_spinlock_t trace_cmdline_lock = __RAW_SPIN_LOCK_UNLOCKED(trace_cmdline_lock);
constinit struct saved_cmdlines_buffer *savedcmd;

// Builds an empty name table with val slots; val must not be 0, since slots are chosen modulo it.
// Returns nullptr with nothing left allocated on failure. The caller owns the result until it is
// published in savedcmd.
struct saved_cmdlines_buffer *allocate_cmdlines_buffer(unsigned val)
{
	struct saved_cmdlines_buffer *s =
		static_cast<struct saved_cmdlines_buffer *>(kmalloc(sizeof(*s), GFP_KERNEL));

	if (!s)
		return nullptr;
	s->map_cmdline_to_pid = static_cast<unsigned *>(kmalloc_array(val, sizeof(unsigned), GFP_KERNEL));
	s->saved_cmdlines = static_cast<char *>(kmalloc_array(val, TASK_COMM_LEN, GFP_KERNEL));
	if (!s->map_cmdline_to_pid || !s->saved_cmdlines) {
		// Either pointer may be null here, which kfree accepts, so one path covers both failed
		// allocations.
		kfree(s->map_cmdline_to_pid);
		kfree(s->saved_cmdlines);
		kfree(s);
		return nullptr;
	}
	s->cmdline_idx = 0;
	s->cmdline_num = val;
	// Filling with 0xff bytes makes every unsigned entry ~0U, the mark for "no slot" here and "no
	// pid" in the map below.
	memset(s->map_pid_to_cmdline, 0xff, sizeof(s->map_pid_to_cmdline));
	memset(s->map_cmdline_to_pid, 0xff, val * sizeof(unsigned));
	return s;
}

void free_saved_cmdlines_buffer(struct saved_cmdlines_buffer *s)
{
	if (!s)
		return;
	kfree(s->saved_cmdlines);
	kfree(s->map_cmdline_to_pid);
	kfree(s);
}

// The result points into the live table and is valid only while trace_cmdline_lock is held,
// because a write to saved_cmdlines_size replaces and frees the whole table.
char *get_saved_cmdlines(int idx)
{
	return &savedcmd->saved_cmdlines[idx * TASK_COMM_LEN];
}

// Remembers the name of a task under its pid. A false result means nothing was stored and leaves
// trace_cmdline_save raised, so the caller tries again at its next chance. Pid 0 is refused
// because the idle tasks get a fixed name on lookup.
bool trace_save_cmdline(struct task_struct *tsk)
{
	unsigned pid, idx;

	if (!tsk->pid || unlikely(tsk->pid > PID_MAX_SAVED))
		return false;
	/* Never wait: the name is saved another time (a try-lock, so no guard). */
	if (!raw_spin_trylock(&trace_cmdline_lock))
		return false;
	idx = savedcmd->map_pid_to_cmdline[tsk->pid];
	if (idx == ~0U) {
		// A pid without a slot takes the next one in the ring. With 128 slots and cmdline_idx at
		// 127, the new slot is (127 + 1) % 128 = 0, and whichever pid held slot 0 loses its name.
		idx = (savedcmd->cmdline_idx + 1) % savedcmd->cmdline_num;
		pid = savedcmd->map_cmdline_to_pid[idx];
		if (pid != ~0U)
			savedcmd->map_pid_to_cmdline[pid] = ~0U;
		savedcmd->map_cmdline_to_pid[idx] = (unsigned)tsk->pid;
		savedcmd->map_pid_to_cmdline[tsk->pid] = idx;
		savedcmd->cmdline_idx = (int)idx;
	}
	// Copied even when the pid already had a slot, so a task that changed its name, or a new task
	// with a reused pid, replaces the old text.
	memcpy(get_saved_cmdlines((int)idx), tsk->comm, TASK_COMM_LEN);
	raw_spin_unlock(&trace_cmdline_lock);
	return true;
}

// Writes a name for pid into comm, which must hold TASK_COMM_LEN bytes. The caller holds
// trace_cmdline_lock, as the saved_cmdlines file does across its walk; others go through
// trace_find_cmdline. A pid that is out of range or was evicted yields "<...>", so there is no
// error to check.
void __trace_find_cmdline_locked(int pid, char comm[])
{
	unsigned map;

	lockdep_assert_held(&trace_cmdline_lock);
	if (!pid) {
		strcpy(comm, "<idle>");
		return;
	}
	if (WARN_ON_ONCE(pid < 0)) {
		strcpy(comm, "<XXX>");
		return;
	}
	if (pid > PID_MAX_SAVED) {
		strcpy(comm, "<...>");
		return;
	}
	map = savedcmd->map_pid_to_cmdline[pid];
	if (map != ~0U)
		strscpy(comm, get_saved_cmdlines((int)map), TASK_COMM_LEN);
	else
		strcpy(comm, "<...>");
}

} // namespace

void trace_find_cmdline(int pid, char comm[])
{
	PreemptGuard preempt;
	RawSpinLock guard(trace_cmdline_lock);

	__trace_find_cmdline_locked(pid, comm);
}

// Saves the name of a task if it is worth the effort. The tests run from cheap to costly: no
// reader is printing, the top-level array records, and this CPU has committed something since the
// last save. The flag is lowered only after a successful save, so a contended lock merely delays
// the name.
void tracing_record_cmdline(struct task_struct *task)
{
	if (atomic_read(&trace_record_cmdline_disabled) || !tracer_tracing_is_on(&global_trace))
		return;
	if (!__this_cpu_read(trace_cmdline_save))
		return;
	if (trace_save_cmdline(task))
		__this_cpu_write(trace_cmdline_save, false);
}

/* --- the record write path --- */

extern "C" void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc)
{
	// Fills the header common to all records. flags and pc are passed in because they describe the
	// traced site; sampled here they could already reflect the tracing code, which may have
	// disabled preemption itself.
	struct task_struct *tsk = current;

	// Only the low byte of the count is kept, the preemption depth. The interrupt and NMI parts of
	// pc are reduced to flag bits below.
	entry->preempt_count = (unsigned char)(pc & 0xff);
	entry->pid = tsk ? tsk->pid : 0;
	entry->migrate_disable = tsk ? (unsigned short)(tsk->migrate_disable & 0xff) : 0;
	entry->padding = 0;
	entry->preempt_lazy_count = tsk ? (unsigned char)(task_thread_info(tsk)->preempt_lazy_count & 0xff) : 0;
	// The last flag is tested the other way round: PREEMPT_NEED_RESCHED is clear in the raw count
	// when a reschedule is wanted. That test and the two need-resched ones read the live state of
	// the CPU, unlike the others, which use the caller's samples.
	entry->flags = (unsigned char)((irqs_disabled_flags(flags) ? TRACE_FLAG_IRQS_OFF : 0) |
				       ((pc & NMI_MASK) ? TRACE_FLAG_NMI : 0) |
				       ((pc & HARDIRQ_MASK) ? TRACE_FLAG_HARDIRQ : 0) |
				       ((pc & SOFTIRQ_OFFSET) ? TRACE_FLAG_SOFTIRQ : 0) |
				       (tsk && test_tsk_need_resched(tsk) ? TRACE_FLAG_NEED_RESCHED : 0) |
				       (tsk && test_tsk_need_resched_lazy(tsk) ? TRACE_FLAG_NEED_RESCHED_LAZY : 0) |
				       (!(preempt_count_raw() & PREEMPT_NEED_RESCHED) ? TRACE_FLAG_PREEMPT_RESCHED : 0));
}
EXPORT_SYMBOL_GPL(tracing_generic_entry_update);

// Finds room for an event record in one of three places: this CPU's staging page, the array's ring
// buffer, or the temporary buffer. *current_rb is set to the buffer that goes with the result, and
// the caller must pass that same buffer to the commit or discard. A null result means there is
// nothing to fill or finish.
struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned long flags, int pc)
{
	struct ring_buffer_event *entry;

	*current_rb = trace_file->tr->trace_buffer.buffer;
	/*
	 * A record that is likely to be thrown away (filtered, or kept only
	 * for a trigger) is built in this CPU's staging page and copied into
	 * the ring buffer only if it is kept. The slot belongs to whoever
	 * raised its count from 0; a nested writer goes to the ring buffer.
	 * Preemption stays off until the record is committed or discarded.
	 */
	if ((READ_ONCE(trace_file->flags) & (EVENT_FILE_FL_SOFT_DISABLED | EVENT_FILE_FL_FILTERED)) &&
	    len <= TRACE_BUFFERED_EVENT_MAX) {
		// Comes before the count is touched so that the increment, the page and the later
		// decrement all concern the same CPU. On success the function returns with preemption
		// still off; trace_buffered_event_release turns it on again.
		preempt_disable_notrace();
		this_cpu_inc(trace_buffered_event_cnt);
		entry = this_cpu_read(trace_buffered_event);
		if (entry && this_cpu_read(trace_buffered_event_cnt) == 1) {
			struct trace_entry *ent = static_cast<struct trace_entry *>(ring_buffer_event_data(entry));

			tracing_generic_entry_update(ent, flags, pc);
			ent->type = (unsigned short)type;
			// The staged record keeps its length in array[0] and its data from array[1] on.
			// __buffer_unlock_commit reads both back when it copies the record into the ring
			// buffer.
			entry->array[0] = (u32)len;
			return entry;
		}
		// The page is missing or in use by an outer writer: undo the claim and reserve in the ring
		// buffer like an unfiltered event.
		this_cpu_dec(trace_buffered_event_cnt);
		preempt_enable_notrace();
	}
	entry = trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
	/* Recording off: the triggers still get to see the record. */
	if (!entry && (READ_ONCE(trace_file->flags) & EVENT_FILE_FL_TRIGGER_COND)) {
		*current_rb = trace_temp_buffer();
		entry = trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
	}
	return entry;
}

// Reserves len bytes, common header included, and fills that header. The caller writes the rest
// and then commits or discards. Null means the ring buffer gave no room, for example because
// recording is off.
struct ring_buffer_event *trace_buffer_lock_reserve(struct ring_buffer *buffer, int type, unsigned long len,
						    unsigned long flags, int pc)
{
	struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, len);

	if (event) {
		struct trace_entry *ent = static_cast<struct trace_entry *>(ring_buffer_event_data(event));

		tracing_generic_entry_update(ent, flags, pc);
		ent->type = (unsigned short)type;
	}
	return event;
}

/* Copies cnt bytes and ends them with one newline: buf holds cnt + 2 bytes. */
void trace_copy_line(char *buf, const char *text, size_t cnt)
{
	// With "hi" and cnt 2 the result is 'h', 'i', newline, NUL, which is where the cnt + 2 bytes
	// come from. Text that already ends in a newline needs one byte less, and cnt 0 gives an empty
	// line.
	memcpy(buf, text, cnt);
	if (cnt && buf[cnt - 1] == '\n') {
		buf[cnt] = '\0';
	} else {
		buf[cnt] = '\n';
		buf[cnt + 1] = '\0';
	}
}

/* The staging slot of this CPU, when event is the record built there; preemption is off. */
inline bool trace_event_is_staged(struct ring_buffer_event *event)
{
	return event == this_cpu_read(trace_buffered_event);
}

// Ends the claim made in trace_event_buffer_lock_reserve. The count goes down before preemption is
// allowed again, else the task could move and lower another CPU's count.
inline void trace_buffered_event_release(void)
{
	this_cpu_dec(trace_buffered_event_cnt);
	preempt_enable_notrace();
}

// Makes a reserved record visible to readers. A staged record is copied into the ring buffer only
// now; any other was built in place and just needs its reservation closed. The event must not be
// touched afterwards.
void __buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	// Asks for the current names to be saved: a record that carries only a pid has just been
	// written, and tracing_record_cmdline would otherwise skip the save.
	__this_cpu_write(trace_cmdline_save, true);
	if (trace_event_is_staged(event)) {
		/* A full or switched-off buffer drops the record, as a failed reservation would. */
		ring_buffer_write(buffer, event->array[0], &event->array[1]);
		trace_buffered_event_release();
		return;
	}
	ring_buffer_unlock_commit(buffer, event);
}

// The counterpart of the commit for a record nobody wants. For a staged record it only gives the
// page back, so the ring buffer is not touched at all.
void __trace_event_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	if (trace_event_is_staged(event)) {
		trace_buffered_event_release();
		return;
	}
	ring_buffer_discard_commit(buffer, event);
}

namespace {

void disable_trace_buffered_event(void *) { this_cpu_inc(trace_buffered_event_cnt); }
void enable_trace_buffered_event(void *) { this_cpu_dec(trace_buffered_event_cnt); }

} // namespace

// Gives each possible CPU a staging page on its own memory node. Only the first user allocates.
// The pages are an optimisation: where a CPU has none, the reserve path falls through to the ring
// buffer.
void trace_buffered_event_enable(void)
{
	int cpu;

	lockdep_assert_held(&event_mutex);
	if (trace_buffered_event_ref++)
		return;
	for_each_possible_cpu(cpu) {
		struct page *page = alloc_pages_node(cpu_to_node(cpu), GFP_KERNEL | __GFP_NORETRY, 0);

		if (!page) {
			trace_buffered_event_disable();
			return;
		}
		auto *event = static_cast<struct ring_buffer_event *>(page_address(page));
		// Only the event header needs clearing; the reserve path writes the length and the common
		// fields each time, and the caller fills in the record.
		memset(event, 0, sizeof(*event));
		per_cpu(trace_buffered_event, cpu) = event;
	}
}

// Drops one user and, with the last one, frees the pages in an order that writers on other CPUs
// can tolerate: block new claims, wait for current ones, clear and free, then lift the block.
void trace_buffered_event_disable(void)
{
	int cpu;

	lockdep_assert_held(&event_mutex);
	if (WARN_ON_ONCE(!trace_buffered_event_ref))
		return;
	if (--trace_buffered_event_ref)
		return;
	/* No new user can claim a slot; the ones building a record finish first. */
	on_each_cpu_mask(&tracing_buffer_mask, disable_trace_buffered_event, nullptr, true);
	// A writer holds its staged record with preemption off, so after this wait none from before
	// the counts were raised is still using a page.
	synchronize_sched();
	for_each_possible_cpu(cpu) {
		struct ring_buffer_event *event = per_cpu(trace_buffered_event, cpu);

		per_cpu(trace_buffered_event, cpu) = nullptr;
		if (event)
			free_pages((unsigned long)event, 0);
	}
	// The extra count can go now because the page pointers are null: a writer that reads a count
	// of 1 still finds no page and goes to the ring buffer.
	on_each_cpu_mask(&tracing_buffer_mask, enable_trace_buffered_event, nullptr, true);
}

/*
 * The core's own records pass the event-wide filter of their "ftrace"
 * event; a rejected one is withdrawn before anyone can read it.
 */
int call_filter_check_discard(struct trace_event_call *call, void *rec, struct ring_buffer *buffer,
			      struct ring_buffer_event *event)
{
	// Returns 1 when the record was rejected, in which case it is already discarded and must not
	// be committed or read. Callers therefore commit only on 0. A call marked as filtered but
	// without a filter attached keeps its records.
	if (!(READ_ONCE(call->flags) & TRACE_EVENT_FL_FILTERED))
		return 0;
	struct event_filter *filter = READ_ONCE(call->filter);
	if (!filter || filter_match_preds(filter, rec))
		return 0;
	__trace_event_discard_commit(buffer, event);
	return 1;
}

/* A function record: from the function tracer's callbacks and the latency tracers. */
void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags, int pc)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, TRACE_FN, sizeof(struct ftrace_entry),
								     flags, pc);

	// No room or recording off: the hit is dropped silently, since this path may run at any
	// function call and has nobody to report to.
	if (!event)
		return;
	auto *entry = static_cast<struct ftrace_entry *>(ring_buffer_event_data(event));
	entry->ip = ip;
	entry->parent_ip = parent_ip;
	if (!call_filter_check_discard(&event_function, entry, buffer, event))
		__buffer_unlock_commit(buffer, event);
}

/* --- kernel-stack records --- */

namespace {

// Return addresses kept by an outermost capture. The area is too large for the kernel stack, so it
// lives in per-CPU memory.
constexpr unsigned FTRACE_STACK_ENTRIES = 512;
// Both the capacity of a nested capture and the least number of slots a stack record has, so even
// an empty trace takes 8 slots.
constexpr unsigned FTRACE_STACK_MIN_SLOTS = 8;

struct ftrace_stack {
	unsigned long calls[FTRACE_STACK_ENTRIES];
};

DEFINE_PER_CPU(struct ftrace_stack, ftrace_stack);
// Depth of stack captures on this CPU; only depth 1 may use the per-CPU area.
DEFINE_PER_CPU(int, ftrace_stack_reserve);

} // namespace

/* Not inlined: the frames skipped below are counted as calls. */
noinline void __ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc,
				   struct pt_regs *regs)
{
	unsigned long nested[FTRACE_STACK_MIN_SLOTS];
	struct stack_trace trace = {};
	struct ring_buffer_event *event;

	/* Without registers the stack starts here: this frame and our caller's are left out. */
	if (!regs)
		skip += 2;
	preempt_disable_notrace();
	// Raised before the scratch area is chosen, so an interrupt arriving at any later point sees a
	// depth of 2 and uses its own 8 entries on the stack.
	__this_cpu_inc(ftrace_stack_reserve);
	int depth = __this_cpu_read(ftrace_stack_reserve);
	/* A nested capture (an interrupt during one) keeps off the scratch area. */
	if (depth == 1) {
		trace.entries = this_cpu_ptr(&ftrace_stack)->calls;
		trace.max_entries = FTRACE_STACK_ENTRIES;
	} else {
		trace.entries = nested;
		trace.max_entries = FTRACE_STACK_MIN_SLOTS;
	}
	trace.skip = skip;
	if (regs)
		save_stack_trace_regs(regs, &trace);
	else
		save_stack_trace(&trace);
	unsigned n = trace.nr_entries;
	/* A trace with room left ends with an all-ones mark that is no address. */
	if (n && trace.entries[n - 1] == ULONG_MAX)
		n--;
	// The record has at least 8 slots while size gives the number really used. A trace of 3
	// addresses reserves 8 slots, 5 of them zero; one of 20 reserves exactly 20, or 160 bytes
	// after the header.
	unsigned slots = n < FTRACE_STACK_MIN_SLOTS ? FTRACE_STACK_MIN_SLOTS : n;
	event = trace_buffer_lock_reserve(buffer, TRACE_STACK, sizeof(struct stack_entry) + slots * sizeof(u64), flags,
					  pc);
	if (event) {
		struct stack_entry *entry = static_cast<struct stack_entry *>(ring_buffer_event_data(event));

		// Reserved ring buffer memory still holds old records, so the slots beyond n would
		// otherwise show stale addresses.
		memset(entry->caller, 0, slots * sizeof(u64));
		for (unsigned i = 0; i < n; i++)
			entry->caller[i] = trace.entries[i];
		entry->size = (int)n;
		if (!call_filter_check_discard(&event_kernel_stack, entry, buffer, event))
			__buffer_unlock_commit(buffer, event);
	}
	// Not before this point: the addresses were copied out of the scratch area above, and an
	// earlier decrement would let an interrupt overwrite them in the middle of the copy.
	__this_cpu_dec(ftrace_stack_reserve);
	preempt_enable_notrace();
}

// Records the current kernel stack in the main buffer. It must stay a real call:
// __ftrace_trace_stack leaves out two frames, its own and this one, and inlining would make it
// drop a frame of the traced code.
noinline void __trace_stack(struct trace_array *tr, unsigned long flags, int skip, int pc)
{
	__ftrace_trace_stack(tr->trace_buffer.buffer, flags, skip, pc, nullptr);
}

namespace {

// Set while this CPU records a user stack. Walking user memory may fault, and an event traced in
// the fault handler would ask for another user stack; the count stops that recursion.
DEFINE_PER_CPU(int, user_stack_count);

} // namespace

/* Only the top level's "userstacktrace" decides, whichever array the record goes to. */
void ftrace_trace_userstack(struct ring_buffer *buffer, unsigned long flags, int pc)
{
	// The user stack lives in memory that may have to be faulted in, which an NMI handler must not
	// do.
	if (!(global_trace.trace_flags & TRACE_ITER_USERSTACKTRACE) || in_nmi())
		return;
	preempt_disable_notrace();
	if (!__this_cpu_read(user_stack_count)) {
		__this_cpu_inc(user_stack_count);
		struct ring_buffer_event *event =
			trace_buffer_lock_reserve(buffer, TRACE_USER_STACK, sizeof(struct userstack_entry), flags, pc);
		if (event) {
			auto *entry = static_cast<struct userstack_entry *>(ring_buffer_event_data(event));
			// Starts zeroed, so slots beyond the depth of the user stack are copied as 0 and mark
			// its end.
			unsigned long calls[FTRACE_USER_STACK_SLOTS] = {};
			struct stack_trace trace = { 0, FTRACE_USER_STACK_SLOTS, calls, 0 };

			entry->tgid = (unsigned int)current->tgid;
			save_stack_trace_user(&trace);
			for (int i = 0; i < FTRACE_USER_STACK_SLOTS; i++)
				entry->caller[i] = calls[i];
			if (!call_filter_check_discard(&event_user_stack, entry, buffer, event))
				__buffer_unlock_commit(buffer, event);
		}
		__this_cpu_dec(user_stack_count);
	}
	preempt_enable_notrace();
}

// Commits an event and adds the stack records the options ask for. The event goes first, so in the
// buffer its stacks directly follow it unless an interrupt writes in between. With registers the
// walk begins at the traced site itself and nothing needs skipping.
void trace_buffer_unlock_commit_regs(struct trace_array *tr, struct ring_buffer *buffer,
				     struct ring_buffer_event *event, unsigned long flags, int pc, struct pt_regs *regs)
{
	__buffer_unlock_commit(buffer, event);
	/* Without registers the commit functions between the traced site and here are left out. */
	if (tr->trace_flags & TRACE_ITER_STACKTRACE)
		__ftrace_trace_stack(buffer, flags, regs ? 0 : 4, pc, regs);
	ftrace_trace_userstack(buffer, flags, pc);
}

/* The first address recorded is that of trace_dump_stack's caller, after skip frames. */
extern "C" noinline void trace_dump_stack(int skip)
{
	unsigned long flags;

	if (tracing_disabled || READ_ONCE(tracing_selftest_running))
		return;
	local_save_flags(flags);
	__ftrace_trace_stack(global_trace.trace_buffer.buffer, flags, skip, preempt_count(), nullptr);
}
EXPORT_SYMBOL_GPL(trace_dump_stack);

/* --- switches --- */

void tracer_tracing_on(struct trace_array *tr)
{
	// The ring buffer has its own switch, and buffer_disabled mirrors it. The mirror matters in
	// two places: before the buffer exists, when it alone remembers the request that
	// tracer_alloc_buffers applies later, and in update_max_tr, which sets the incoming buffer's
	// switch from it.
	if (tr->trace_buffer.buffer)
		ring_buffer_record_on(tr->trace_buffer.buffer);
	tr->buffer_disabled = 0;
	smp_wmb();
}

void tracer_tracing_off(struct trace_array *tr)
{
	if (tr->trace_buffer.buffer)
		ring_buffer_record_off(tr->trace_buffer.buffer);
	tr->buffer_disabled = 1;
	smp_wmb();
}

// Asks the ring buffer when there is one and falls back to the mirror before that. This is the
// on/off switch only; the nested stops made by tracing_stop_tr are not reflected in
// buffer_disabled.
int tracer_tracing_is_on(struct trace_array *tr)
{
	if (tr->trace_buffer.buffer)
		return ring_buffer_record_is_on(tr->trace_buffer.buffer);
	return !tr->buffer_disabled;
}

extern "C" void tracing_on(void) { tracer_tracing_on(&global_trace); }
EXPORT_SYMBOL_GPL(tracing_on);
extern "C" void tracing_off(void) { tracer_tracing_off(&global_trace); }
EXPORT_SYMBOL_GPL(tracing_off);
extern "C" int tracing_is_on(void) { return tracer_tracing_is_on(&global_trace); }
EXPORT_SYMBOL_GPL(tracing_is_on);
extern "C" int tracing_is_enabled(void) { return !global_trace.buffer_disabled; }

// The time in the top-level array's current clock, so it compares with record timestamps. Very
// early, before the buffer is allocated, the local clock stands in.
u64 ftrace_now(int cpu)
{
	if (!global_trace.trace_buffer.buffer)
		return trace_clock_local();
	return ring_buffer_time_stamp(global_trace.trace_buffer.buffer, cpu);
}

unsigned long long ns2usecs(u64 nsec)
{
	// Rounds to the nearest microsecond: 1499 gives 1, and 1500 gives 2.
	return (nsec + 500) / 1000;
}

unsigned long nsecs_to_usecs(unsigned long nsecs)
{
	// Cuts off instead of rounding, unlike ns2usecs: 1999 gives 1.
	return nsecs / 1000;
}

// Empties the buffer for all online CPUs. Recording is held off for the duration, with a counted
// disable that nests with other stops and leaves the on/off switch alone. A missing buffer is
// simply skipped.
void tracing_reset_online_cpus(struct trace_buffer *buf)
{
	struct ring_buffer *buffer = buf->buffer;
	int cpu;

	if (!buffer)
		return;
	ring_buffer_record_disable(buffer);
	// Writers already inside a reservation run with preemption off; waiting here lets them commit
	// before their pages are reset.
	synchronize_sched();
	// The moment of the clear, in the buffer's own clock. tracing_iter_reset hides records older
	// than this, which also covers CPUs that were offline and whose pages were not reset.
	buf->time_start = ring_buffer_time_stamp(buffer, buf->cpu);
	for_each_online_cpu(cpu)
		ring_buffer_reset_cpu(buffer, cpu);
	ring_buffer_record_enable(buffer);
}

namespace {

/* A coming module's enumeration maps rewrite the formats of its events (after they were registered). */
int trace_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	struct module *mod = static_cast<struct module *>(data);

	// Done when the module is coming, before its code runs, so the formats are readable by the
	// time the first event can fire.
	if (val == MODULE_STATE_COMING && mod->num_trace_enums)
		trace_event_enum_update(reinterpret_cast<struct trace_enum_map **>(mod->trace_enums),
					(int)mod->num_trace_enums);
	return 0;
}

constinit struct notifier_block trace_module_nb = {
	.notifier_call = trace_module_notify,
	.priority = 0,
};

int __init trace_module_enum_init(void)
{
	return register_module_notifier(&trace_module_nb);
}
fs_initcall(trace_module_enum_init);

} // namespace

/* Every array's buffers emptied (under trace_types_lock, which keeps the list). */
void tracing_reset_all_online_cpus(void)
{
	struct trace_array *tr;

	lockdep_assert_held(&trace_types_lock);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		tracing_reset_online_cpus(&tr->trace_buffer);
		tracing_reset_online_cpus(&tr->max_buffer);
	}
}

// Clears one CPU only. time_start is left alone because it applies to the whole buffer: moving it
// would make readers skip the older records of all other CPUs as well.
void tracing_reset(struct trace_buffer *buf, int cpu)
{
	struct ring_buffer *buffer = buf->buffer;

	if (!buffer)
		return;
	ring_buffer_record_disable(buffer);
	synchronize_sched();
	ring_buffer_reset_cpu(buffer, cpu);
	ring_buffer_record_enable(buffer);
}

namespace {

/* An instance has no max-latency buffer of its own to stop: only the top level takes max_lock. */
void tracing_stop_tr(struct trace_array *tr)
{
	RawSpinLockIrqSave guard(tr->start_lock);

	// Only the first stop disables recording. Two readers opening "trace" take the count to 2, and
	// recording resumes when the second one closes.
	if (tr->stop_count++)
		return;
	if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL)) {
		if (tr->trace_buffer.buffer)
			ring_buffer_record_disable(tr->trace_buffer.buffer);
		return;
	}
	// update_max_tr exchanges the two buffer pointers under max_lock. Holding it here means both
	// buffers are disabled exactly once, rather than one of them twice when an exchange falls
	// between the two calls.
	RawSpinLock max_guard(tr->max_lock);
	if (tr->trace_buffer.buffer)
		ring_buffer_record_disable(tr->trace_buffer.buffer);
	if (tr->max_buffer.buffer)
		ring_buffer_record_disable(tr->max_buffer.buffer);
}

void tracing_start_tr(struct trace_array *tr)
{
	// Tracing was shut down for good: the ring buffers may be inconsistent, so they stay stopped.
	if (tracing_disabled)
		return;
	RawSpinLockIrqSave guard(tr->start_lock);

	// The reverse of the stop: recording resumes when the count reaches 0. A start without a stop
	// makes it negative; that is reported and the count is put back to 0, so the next stop works
	// normally.
	if (--tr->stop_count) {
		if (tr->stop_count < 0) {
			WARN_ON_ONCE(1);
			tr->stop_count = 0;
		}
		return;
	}
	if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL)) {
		if (tr->trace_buffer.buffer)
			ring_buffer_record_enable(tr->trace_buffer.buffer);
		return;
	}
	RawSpinLock max_guard(tr->max_lock);
	if (tr->trace_buffer.buffer)
		ring_buffer_record_enable(tr->trace_buffer.buffer);
	if (tr->max_buffer.buffer)
		ring_buffer_record_enable(tr->max_buffer.buffer);
}

} // namespace

/* Instances are added at the head: the top level is the last array. */
struct trace_array *top_trace_array(void)
{
	if (list_empty(&ftrace_trace_arrays))
		return nullptr;
	struct trace_array *tr = list_last_entry(&ftrace_trace_arrays, struct trace_array, list);
	WARN_ON(!(tr->flags & TRACE_ARRAY_FL_GLOBAL));
	return tr;
}

/* Nested suspension of the top-level array's recording (the wake-up tracers honour it). */
void tracing_stop(void)
{
	tracing_stop_tr(&global_trace);
}

void tracing_start(void)
{
	tracing_start_tr(&global_trace);
}

int is_tracing_stopped(void)
{
	// The nesting count itself, read without the lock: a nonzero value means stopped at that
	// moment, and it may change right after.
	return READ_ONCE(global_trace.stop_count);
}

/* A hold on an array (an instance): removal is refused while any is held. */
int trace_array_get(struct trace_array *this_tr)
{
	// this_tr may be a stale pointer from an inode whose instance has just been removed. It is
	// therefore only compared with the listed arrays, and not followed until it has been found.
	// Each success needs one trace_array_put.
	MutexGuard guard(trace_types_lock);
	struct trace_array *tr;

	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (tr == this_tr) {
			tr->ref++;
			return 0;
		}
	}
	return -ENODEV;
}

// Gives back a hold from trace_array_get. It takes trace_types_lock, so a caller that already has
// the lock must drop it first or lower ref directly, as tracing_release does.
void trace_array_put(struct trace_array *this_tr)
{
	MutexGuard guard(trace_types_lock);

	WARN_ON(!this_tr->ref);
	this_tr->ref--;
}

namespace {

/* --- buffers --- */

int allocate_trace_buffer(struct trace_array *tr, struct trace_buffer *buf, unsigned long size)
{
	unsigned flags = (tr->trace_flags & TRACE_ITER_OVERWRITE) ? RB_FL_OVERWRITE : 0;
	int cpu;

	buf->tr = tr;
	buf->buffer = ring_buffer_alloc(size, flags);
	if (!buf->buffer)
		return -ENOMEM;
	buf->data = static_cast<struct trace_array_cpu *>(kcalloc(nr_cpu_ids, sizeof(*buf->data), GFP_KERNEL));
	if (!buf->data) {
		ring_buffer_free(buf->buffer);
		buf->buffer = nullptr;
		return -ENOMEM;
	}
	ring_buffer_set_clock(buf->buffer, trace_clocks[tr->clock_id].func);
	// The size actually obtained is recorded, since the ring buffer may round the request. CPU 0
	// speaks for all of them because they were just created alike.
	for_each_cpu(cpu, &tracing_buffer_mask)
		buf->data[cpu].entries = ring_buffer_size(buf->buffer, 0);
	return 0;
}

// Clears the pointers as it frees, so a second call does nothing. The error path of instance_mkdir
// depends on that: it frees both buffers even when their allocation failed halfway or had already
// been undone.
void free_trace_buffer(struct trace_buffer *buf)
{
	if (buf->buffer) {
		ring_buffer_free(buf->buffer);
		buf->buffer = nullptr;
	}
	kfree(buf->data);
	buf->data = nullptr;
}

/* Both buffers of an array with their per-CPU records; either may be missing. */
void free_trace_buffers(struct trace_array *tr)
{
	free_trace_buffer(&tr->trace_buffer);
	free_trace_buffer(&tr->max_buffer);
}

/*
 * The main buffer of size bytes per CPU and the max buffer at its minimum,
 * or at the same size for the top-level array when "alloc_snapshot" asked.
 */
int allocate_trace_buffers(struct trace_array *tr, unsigned long size)
{
	const bool snapshot = boot_snapshot;
	int ret = allocate_trace_buffer(tr, &tr->trace_buffer, size);

	if (ret)
		return ret;
	// A request of 1 byte yields the smallest buffer the ring buffer can make. The max buffer thus
	// always has a valid pointer, and a snapshot only has to resize it.
	ret = allocate_trace_buffer(tr, &tr->max_buffer, snapshot ? size : 1);
	if (ret) {
		WARN(1, "tracer: failed to allocate the max buffer\n");
		free_trace_buffer(&tr->trace_buffer);
		return -ENOMEM;
	}
	/* The first allocation is the top-level array's: the request is met. */
	boot_snapshot = false;
	tr->allocated_snapshot = snapshot;
	if (!snapshot) {
		int cpu;

		// An unallocated snapshot counts as 0 entries, although the minimum pages exist.
		for_each_cpu(cpu, &tracing_buffer_mask)
			tr->max_buffer.data[cpu].entries = 0;
	}
	return 0;
}


/* The recorded size of one CPU's buffer, or of every tracing CPU's. */
void set_entries(struct trace_buffer *buf, unsigned long size, int cpu)
{
	if (cpu == -1) {
		int i;

		for_each_cpu(i, &tracing_buffer_mask)
			buf->data[i].entries = size;
	} else {
		buf->data[cpu].entries = size;
	}
}

/* A buffer put back to the sizes its records still give. */
int resize_to_entries(struct trace_buffer *buf, int cpu)
{
	// Works because set_entries runs only after a successful resize: until then the records still
	// hold the old sizes, which can differ from CPU to CPU.
	if (cpu != -1)
		return ring_buffer_resize(buf->buffer, buf->data[cpu].entries, cpu);
	int i, ret = 0;

	for_each_cpu(i, &tracing_buffer_mask) {
		ret = ring_buffer_resize(buf->buffer, buf->data[i].entries, i);
		if (ret < 0)
			break;
	}
	return ret;
}

// Resizes one CPU's buffer, or all of them when cpu is -1. The recorded sizes are updated last,
// after each step that can fail. Marking the buffers as expanded first also covers a user who
// picks a size before any tracer: the later growth to the default must not override that choice.
int __tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu)
{
	int ret;

	lockdep_assert_held(&trace_types_lock);
	ring_buffer_expanded = true;
	if (!tr->trace_buffer.buffer)
		return 0;
	ret = ring_buffer_resize(tr->trace_buffer.buffer, size, cpu);
	if (ret < 0)
		return ret;
	/* A latency tracer swaps the two buffers: the max buffer follows the main one. */
	if ((tr->flags & TRACE_ARRAY_FL_GLOBAL) && tr->current_trace && tr->current_trace->use_max_tr) {
		ret = ring_buffer_resize(tr->max_buffer.buffer, size, cpu);
		if (ret < 0) {
			if (resize_to_entries(&tr->trace_buffer, cpu) < 0) {
				WARN_ON(1);
				// The main buffer has the new size, the max buffer the old one, and neither can be
				// changed. Exchanging unequal buffers is not an option, so tracing is turned off
				// for good.
				tracing_disabled = 1;
			}
			return ret;
		}
		set_entries(&tr->max_buffer, size, cpu);
	}
	set_entries(&tr->trace_buffer, size, cpu);
	return 0;
}

} // namespace

struct ring_buffer *trace_temp_buffer(void)
{
	return temp_buffer;
}

// For callers about to record through something other than a tracer, such as a snapshot write:
// grows the top-level buffers from the boot-time minimum to trace_buf_size, once. After the first
// growth it is just a lock and a test.
int tracing_update_buffers(void)
{
	MutexGuard guard(trace_types_lock);

	if (ring_buffer_expanded)
		return 0;
	return __tracing_resize_ring_buffer(&global_trace, trace_buf_size, -1);
}

namespace {

// Takes sizes from user space. An explicit CPU must be one that has a buffer, otherwise
// data[cpu_id] would be used for nothing. Returns the size on success; any resize failure is
// reported as -ENOMEM.
ssize_t tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu_id)
{
	MutexGuard guard(trace_types_lock);

	if (cpu_id != -1 && !cpumask_test_cpu(cpu_id, &tracing_buffer_mask))
		return -EINVAL;
	if (__tracing_resize_ring_buffer(tr, size, cpu_id) < 0)
		return -ENOMEM;
	return (ssize_t)size;
}

// Switches the array to the named clock, which must match a table entry exactly. An unknown name
// returns -EINVAL before anything changes. Both buffers get the clock because an exchange can make
// either of them the main one. The contents are lost.
int tracing_set_clock(struct trace_array *tr, const char *clockstr)
{
	int i;

	for (i = 0; i < (int)ARRAY_SIZE(trace_clocks); i++)
		if (!strcmp(trace_clocks[i].name, clockstr))
			break;
	if (i == (int)ARRAY_SIZE(trace_clocks))
		return -EINVAL;
	MutexGuard guard(trace_types_lock);
	tr->clock_id = i;
	ring_buffer_set_clock(tr->trace_buffer.buffer, trace_clocks[i].func);
	/* Times of different clocks cannot be compared. */
	tracing_reset_online_cpus(&tr->trace_buffer);
	if (tr->max_buffer.buffer) {
		ring_buffer_set_clock(tr->max_buffer.buffer, trace_clocks[i].func);
		tracing_reset_online_cpus(&tr->max_buffer);
	}
	return 0;
}

/* --- tracers and options --- */

int tracing_alloc_snapshot_instance(struct trace_array *tr);
void free_snapshot_locked(struct trace_array *tr);

int nop_trace_init(struct trace_array *) { return 0; }
void nop_trace_reset(struct trace_array *) {}

/* Two options that exist only to exercise the tracer-option machinery: one is accepted, one refused. */
constexpr u32 TRACE_NOP_OPT_ACCEPT = 0x1;
constexpr u32 TRACE_NOP_OPT_REFUSE = 0x2;

constinit struct tracer_opt nop_opts[] = {
	{ "test_nop_accept", TRACE_NOP_OPT_ACCEPT },
	{ "test_nop_refuse", TRACE_NOP_OPT_REFUSE },
	{ nullptr, 0 },
};

constinit struct tracer_flags nop_flags = {
	.val = 0,
	.opts = nop_opts,
};

// A nonzero result keeps the option's bit as it was, because the callers change the bit only after
// the hook has returned 0. Writing "test_nop_refuse" to trace_options thus fails with -EINVAL and
// leaves the option off.
int nop_set_flag(struct trace_array *, u32, u32 bit, int set)
{
	if (bit == TRACE_NOP_OPT_ACCEPT) {
		pr_debug("nop_test_accept flag set to %d: we accept. Now cat trace_options to see the result\n", set);
		return 0;
	}
	if (bit == TRACE_NOP_OPT_REFUSE) {
		pr_debug("nop_test_refuse flag set to %d: we refuse. Now cat trace_options to see the result\n", set);
		return -EINVAL;
	}
	return 0;
}

} // namespace

// The tracer that does nothing, and also the resting state of an array. current_trace points here,
// not at null, between two tracers and in a new instance, so code may follow that pointer without
// a test. Comparing with this address is how the code asks whether a real tracer is active.
constinit struct tracer nop_trace = {
	.name = "nop",
	.init = nop_trace_init,
	.reset = nop_trace_reset,
	.start = nullptr,
	.stop = nullptr,
	.print_header = nullptr,
	.print_line = nullptr,
	.next = nullptr,
	.enabled = 0,
	.ref = 0,
	.print_max = false,
	.allow_instances = true,
	.use_max_tr = false,
	.flags = &nop_flags,
	.set_flag = nop_set_flag,
};

namespace {

// Head of the singly linked list of registered tracers, newest first, changed and walked under
// trace_types_lock. There is no removal, so a tracer pointer found here stays valid.
constinit struct tracer *trace_types;

} // namespace

namespace {
void create_trace_option_files(struct trace_array *tr, struct tracer *tracer);
} // namespace

namespace {

/* The options of a tracer without any, and the hook of one that takes every change. */
constinit struct tracer_opt dummy_tracer_opt[] = { { nullptr, 0 } };

int dummy_set_flag(struct trace_array *, u32, u32, int)
{
	return 0;
}

/* Tracers have no self-tests here: the flag marks registration, during which the trace writers stay silent. */
class SelftestRunning {
public:
	SelftestRunning() { WRITE_ONCE(tracing_selftest_running, true); }
	~SelftestRunning() { WRITE_ONCE(tracing_selftest_running, false); }
};

} // namespace

constinit bool tracing_selftest_running;

namespace {

/* Registry part of register_tracer: under trace_types_lock. */
int add_tracer(struct tracer *type)
{
	MutexGuard guard(trace_types_lock);
	SelftestRunning selftest;

	for (struct tracer *t = trace_types; t; t = t->next) {
		if (!strcmp(type->name, t->name)) {
			pr_info("Tracer %s already registered\n", type->name);
			return -1;
		}
	}
	// Filling in a hook and a flags structure for tracers that lack them lets the option code use
	// both without special cases.
	if (!type->set_flag)
		type->set_flag = dummy_set_flag;
	if (!type->flags) {
		auto *flags = static_cast<struct tracer_flags *>(kzalloc(sizeof(struct tracer_flags), GFP_KERNEL));
		if (!flags)
			return -ENOMEM;
		flags->opts = dummy_tracer_opt;
		type->flags = flags;
	} else if (!type->flags->opts) {
		type->flags->opts = dummy_tracer_opt;
	}
	// The way back from an option file to its tracer: trace_options_write knows only the flags and
	// calls set_flag through this pointer.
	type->flags->trace = type;
	type->next = trace_types;
	trace_types = type;
	// Arrays made before this tracer registered get its option files here; arrays made later
	// collect them through create_all_trace_option_files. Before tracefs is up the arrays have no
	// options directory and the call does nothing.
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		create_trace_option_files(tr, type);
	return 0;
}

int tracing_set_tracer(struct trace_array *tr, const char *buf);
void apply_trace_boot_options(void);

/*
 * The tracer "ftrace=" names starts as soon as it registers; tracers
 * register at several start-up levels, most after the core is up.
 */
void start_bootup_tracer(struct tracer *type)
{
	// Runs at each registration until the name matches, then forgets the request so that it acts
	// once.
	if (!default_bootup_tracer || strncmp(default_bootup_tracer, type->name, MAX_TRACER_SIZE))
		return;
	pr_info("Starting tracer '%s'\n", type->name);
	tracing_set_tracer(&global_trace, type->name);
	default_bootup_tracer = nullptr;
	// Applied again now because the list may name options of this tracer, which are only found
	// while it is the current one. Options already set are left as they are.
	apply_trace_boot_options();
	tracing_selftest_disabled = true;
}

} // namespace

/* A tracer by its name, for "current_tracer"; a taken name is -1. */
int register_tracer(struct tracer *type)
{
	if (!type->name) {
		pr_info("Tracer must have a name\n");
		return -1;
	}
	// The name must fit, with its NUL, in the buffers of MAX_TRACER_SIZE bytes; 99 characters is
	// the longest that passes.
	if (strlen(type->name) >= MAX_TRACER_SIZE) {
		pr_info("Tracer has a name longer than %d\n", (int)MAX_TRACER_SIZE);
		return -1;
	}
	int ret = add_tracer(type);

	// Done after add_tracer has released trace_types_lock, since tracing_set_tracer takes the same
	// lock. A failed registration must not be started.
	if (!ret)
		start_bootup_tracer(type);
	return ret;
}

namespace {

// Makes the named tracer current. The old one is shut down first, nop stands in during the change,
// the snapshot buffer is shrunk or grown to suit, and then the new tracer is initialised. Checks
// that can refuse the request come before the old tracer is touched.
int tracing_set_tracer(struct trace_array *tr, const char *buf)
{
	struct tracer *t;

	MutexGuard guard(trace_types_lock);
	for (t = trace_types; t; t = t->next)
		if (!strcmp(t->name, buf))
			break;
	if (!t)
		return -EINVAL;
	/*
	 * A tracer is chosen to record (the current one too): the boot-time
	 * minimum buffers grow to their full size. An unknown name changes
	 * nothing.
	 */
	if (!ring_buffer_expanded) {
		int ret = __tracing_resize_ring_buffer(tr, trace_buf_size, -1);

		if (ret < 0)
			return ret;
	}
	if (t == tr->current_trace)
		return 0;
	if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL) && !t->allow_instances)
		return -EINVAL;
	/* An open trace_pipe holds the tracer. */
	if (tr->current_trace->ref)
		return -EBUSY;
	tr->current_trace->enabled--;
	if (tr->current_trace->reset)
		tr->current_trace->reset(tr);
	// From here on a failure leaves the array on nop, not on its previous tracer: the old one has
	// been reset and is not started again.
	tr->current_trace = &nop_trace;
	if (tr->allocated_snapshot && !t->use_max_tr) {
		/* A latency probe may still be exchanging into the max buffer. */
		synchronize_sched();
		free_snapshot_locked(tr);
	}
	// A tracer that uses the max buffer needs it as large as the main one before init runs,
	// because its first latency may exchange the two immediately.
	if (t->use_max_tr && !tr->allocated_snapshot) {
		int ret = tracing_alloc_snapshot_instance(tr);

		if (ret < 0)
			return ret;
	}
	if (t->init) {
		int ret = t->init(tr);

		if (ret)
			return ret;
	}
	// Set only after init has succeeded, so a tracer is not current without being initialised.
	tr->current_trace = t;
	t->enabled++;
	return 0;
}

} // namespace

// True when an active tracer is about to lose overwrite mode, that is, when the overwrite bit is
// being cleared. Setting the bit, or changing other options, gives false.
bool trace_keep_overwrite(struct tracer *tracer, u32 mask, int set)
{
	return tracer->enabled && (mask & TRACE_ITER_OVERWRITE) && !set;
}

// Changes one option bit of an array and does what the bit implies. mask must be a single bit, as
// the comparisons below test for equality. Asking for the present state returns 0 without side
// effects, so calls need not be balanced.
int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled)
{
	lockdep_assert_held(&trace_types_lock);
	if (!!(tr->trace_flags & mask) == !!enabled)
		return 0;
	// The current tracer may refuse. It is asked before the bit changes, so a refusal leaves flags
	// and buffers exactly as they were.
	if (tr->current_trace->flag_changed && tr->current_trace->flag_changed(tr, mask, !!enabled))
		return -EINVAL;
	if (enabled)
		tr->trace_flags |= mask;
	else
		tr->trace_flags &= ~mask;
	// The ring buffers keep their own copy of this mode. Both are changed so that an exchange does
	// not bring the old mode back.
	if (mask == TRACE_ITER_OVERWRITE) {
		if (tr->trace_buffer.buffer)
			ring_buffer_change_overwrite(tr->trace_buffer.buffer, enabled);
		if (tr->max_buffer.buffer)
			ring_buffer_change_overwrite(tr->max_buffer.buffer, enabled);
	}
	if (mask == TRACE_ITER_PRINTK)
		trace_printk_control(enabled);
	if (mask == TRACE_ITER_EVENT_FORK)
		trace_event_follow_fork(tr, enabled);
	if (mask == TRACE_ITER_RECORD_CMD)
		trace_event_enable_cmd_record(enabled);
	return 0;
}

namespace {

/* An option of the array's current tracer; -EINVAL when it has none of that name. */
int set_tracer_option_locked(struct trace_array *tr, const char *cmp, int neg)
{
	struct tracer *trace = tr->current_trace;
	struct tracer_flags *tracer_flags = trace->flags;

	if (!tracer_flags)
		return -EINVAL;
	for (struct tracer_opt *opt = tracer_flags->opts; opt->name; opt++) {
		if (strcmp(cmp, opt->name))
			continue;
		// The left side is whether the bit is set, the right side whether it should be. Equal
		// means there is nothing to do and the hook is not called.
		if (!!(tracer_flags->val & opt->bit) == !neg)
			return 0;
		// The bit is changed only after the hook agrees. val belongs to the tracer and not to the
		// array, so the change shows in each array that lists the tracer's options.
		int ret = trace->set_flag ? trace->set_flag(tr, tracer_flags->val, opt->bit, !neg) : 0;
		if (ret)
			return ret;
		if (neg)
			tracer_flags->val &= ~opt->bit;
		else
			tracer_flags->val |= opt->bit;
		return 0;
	}
	return -EINVAL;
}

int trace_set_options(struct trace_array *tr, char *option)
{
	char *cmp = strim(option);
	int neg = 0;

	// "nooverwrite" becomes neg = 1 and "overwrite". The prefix is removed without looking at the
	// tables, so an option whose own name began with "no" could not be addressed; new names must
	// avoid it.
	if (!strncmp(cmp, "no", 2)) {
		neg = 1;
		cmp += 2;
	}
	MutexGuard guard(trace_types_lock);
	for (int i = 0; trace_options[i]; i++) {
		if (strcmp(cmp, trace_options[i]))
			continue;
		/* The top-level-only bits have no option files in an instance, but change here. */
		return set_tracer_flag(tr, 1U << i, !neg);
	}
	// The core names are tried first, so a tracer option with the same name as a core option would
	// be unreachable through this file.
	return set_tracer_option_locked(tr, cmp, neg);
}

void apply_trace_boot_options(void)
{
	char *buf = trace_boot_options_buf;
	char *option;

	// strsep overwrites each comma with a NUL and moves buf past it. For "a,b" it returns "a" and
	// leaves buf at "b", so buf - 1 is where the comma was. Empty pieces, as in "a,,b", are
	// skipped.
	while ((option = strsep(&buf, ","))) {
		if (*option)
			trace_set_options(&global_trace, option);
		/* Put back the comma to allow this to be called again */
		if (buf)
			*(buf - 1) = ',';
	}
}

} // namespace

/* --- reading: iterators and output --- */

namespace {

// Looks at the next record of one CPU without taking it. A private iterator walks a stopped view
// and does not report losses, so lost_events is then left as the caller set it; without one the
// live buffer is peeked and reports what was overwritten.
struct ring_buffer_event *peek_next_entry(struct trace_iterator *iter, int cpu, u64 *ts,
					  unsigned long *lost_events)
{
	struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;

	if (buf_iter)
		return ring_buffer_iter_peek(buf_iter, ts);
	return ring_buffer_peek(iter->trace_buffer->buffer, cpu, ts, lost_events);
}

struct trace_entry *__find_next_entry(struct trace_iterator *iter, int *ent_cpu,
				      unsigned long *missing_events, u64 *ent_ts)
{
	struct ring_buffer *buffer = iter->trace_buffer->buffer;
	struct trace_entry *next = nullptr;
	unsigned long lost_events = 0, next_lost = 0;
	int cpu_file = iter->cpu_file;
	u64 next_ts = 0, ts;
	int next_cpu = -1, next_size = 0;
	int cpu;

	// A per-CPU file needs no merging. Only the fields the caller asked for are filled, and a null
	// result leaves them unreliable.
	if (cpu_file > -1) {
		if (ring_buffer_empty_cpu(buffer, cpu_file))
			return nullptr;
		struct ring_buffer_event *event = peek_next_entry(iter, cpu_file, ent_ts, missing_events);
		if (!event)
			return nullptr;
		if (ent_cpu)
			*ent_cpu = cpu_file;
		iter->ent_size = (int)ring_buffer_event_length(event);
		return static_cast<struct trace_entry *>(ring_buffer_event_data(event));
	}
	// Merges the CPUs by taking the oldest head record. With heads at 100 on CPU 0 and 90 on CPUs
	// 1 and 2, CPU 1 is chosen. The loss count, the size and the time are kept together with the
	// winner, so the losses reported are those of the CPU being printed.
	for_each_cpu(cpu, &tracing_buffer_mask) {
		if (ring_buffer_empty_cpu(buffer, cpu))
			continue;
		struct ring_buffer_event *event = peek_next_entry(iter, cpu, &ts, &lost_events);
		if (!event)
			continue;
		/* Strictly earlier wins: on a tie the lower CPU stays. */
		if (!next || ts < next_ts) {
			next = static_cast<struct trace_entry *>(ring_buffer_event_data(event));
			next_cpu = cpu;
			next_ts = ts;
			next_lost = lost_events;
			next_size = (int)ring_buffer_event_length(event);
		}
	}
	iter->ent_size = next_size;
	if (ent_cpu)
		*ent_cpu = next_cpu;
	if (ent_ts)
		*ent_ts = next_ts;
	if (missing_events)
		*missing_events = next_lost;
	return next;
}

} // namespace

/* The record that follows, without consuming it or moving the iterator (output looks ahead with it). */
struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts)
{
	return __find_next_entry(iter, ent_cpu, nullptr, ent_ts);
}

// Moves to the next record and stores it in the iterator. Only a private iterator is advanced
// here. A consuming reader has none, so it must take the record itself with ring_buffer_consume,
// otherwise the next call finds the same one again.
struct trace_iterator *trace_find_next_entry_inc(struct trace_iterator *iter)
{
	iter->ent = __find_next_entry(iter, &iter->cpu, &iter->lost_events, &iter->ts);
	if (!iter->ent)
		return nullptr;
	iter->idx++;
	if (iter->buffer_iter && iter->buffer_iter[iter->cpu])
		ring_buffer_read(iter->buffer_iter[iter->cpu], nullptr);
	return iter;
}

// Tells whether anything is left to read for the CPU or CPUs of this iterator. CPUs with a private
// iterator are judged by its position and the others by the live buffer, so for trace_pipe the
// answer can change from one call to the next.
int trace_empty(struct trace_iterator *iter)
{
	int cpu;

	if (iter->cpu_file != -1) {
		int c = iter->cpu_file;
		if (iter->buffer_iter && iter->buffer_iter[c])
			return ring_buffer_iter_empty(iter->buffer_iter[c]);
		return ring_buffer_empty_cpu(iter->trace_buffer->buffer, c);
	}
	for_each_cpu(cpu, &tracing_buffer_mask) {
		if (iter->buffer_iter && iter->buffer_iter[cpu]) {
			if (!ring_buffer_iter_empty(iter->buffer_iter[cpu]))
				return 0;
		} else if (!ring_buffer_empty_cpu(iter->trace_buffer->buffer, cpu)) {
			return 0;
		}
	}
	return 1;
}

namespace {

// The human-readable form: the context columns, then the text from the event's own output
// function. An overflow gives TRACE_TYPE_PARTIAL_LINE, and the pipe reader then cuts the line off
// and prints the record again next time. A type without a registered event still gets a line with
// its number.
enum print_line_t print_default_fmt(struct trace_iterator *iter)
{
	struct trace_array *tr = iter->tr;
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;

	if (tr->trace_flags & TRACE_ITER_CONTEXT_INFO) {
		if (iter->iter_flags & TRACE_FILE_LAT_FMT)
			trace_print_lat_context(iter);
		else
			trace_print_context(iter);
	}
	if (trace_seq_has_overflowed(s))
		return TRACE_TYPE_PARTIAL_LINE;
	struct trace_event *event = ftrace_find_event(entry->type);
	if (event)
		return event->funcs->trace(iter, (int)(tr->trace_flags & TRACE_ITER_SYM_MASK), event);
	trace_seq_printf(s, "Unknown type %d\n", entry->type);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// Plain numbers instead of names: pid, CPU and unscaled time, then whatever the event's raw
// function adds. An event type nobody registered prints its number and a question mark.
enum print_line_t print_raw_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;

	if (iter->tr->trace_flags & TRACE_ITER_CONTEXT_INFO)
		trace_seq_printf(s, "%d %d %llu ", entry->pid, iter->cpu, (unsigned long long)iter->ts);
	if (trace_seq_has_overflowed(s))
		return TRACE_TYPE_PARTIAL_LINE;
	struct trace_event *event = ftrace_find_event(entry->type);
	if (event)
		return event->funcs->raw(iter, 0, event);
	trace_seq_printf(s, "%d ?\n", entry->type);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

enum print_line_t print_hex_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;

	if (iter->tr->trace_flags & TRACE_ITER_CONTEXT_INFO) {
		trace_seq_putmem_hex(s, &entry->pid, sizeof(entry->pid));
		trace_seq_putmem_hex(s, &iter->cpu, sizeof(iter->cpu));
		trace_seq_putmem_hex(s, &iter->ts, sizeof(iter->ts));
		if (trace_seq_has_overflowed(s))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	struct trace_event *event = ftrace_find_event(entry->type);
	if (event) {
		// The newline below is added only after a complete hex dump. A partial or unhandled result
		// goes straight back, so the caller can drop the line whole.
		enum print_line_t ret = event->funcs->hex(iter, 0, event);
		if (ret != TRACE_TYPE_HANDLED)
			return ret;
	}
	trace_seq_putc(s, '\n');
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// Writes the fields as they lie in memory, with no separators and no newline, so a reader of this
// format has to know the sizes. An unknown type adds nothing after the context fields.
enum print_line_t print_bin_fmt(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;

	if (iter->tr->trace_flags & TRACE_ITER_CONTEXT_INFO) {
		trace_seq_putmem(s, &entry->pid, sizeof(entry->pid));
		trace_seq_putmem(s, &iter->cpu, sizeof(iter->cpu));
		trace_seq_putmem(s, &iter->ts, sizeof(iter->ts));
		if (trace_seq_has_overflowed(s))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	struct trace_event *event = ftrace_find_event(entry->type);
	return event ? event->funcs->binary(iter, 0, event) : TRACE_TYPE_HANDLED;
}

} // namespace

// Formats the current record into iter->seq. The first matching form wins: the tracer's own line,
// message-only printk, then bin, hex, raw and finally the default. With both bin and hex set the
// output is therefore binary. A notice about lost records comes before all of them.
enum print_line_t print_trace_line(struct trace_iterator *iter)
{
	struct trace_array *tr = iter->tr;
	unsigned long trace_flags = tr->trace_flags;

	if (iter->lost_events) {
		trace_seq_printf(&iter->seq, "CPU:%d [LOST %lu EVENTS]\n", iter->cpu, iter->lost_events);
		if (trace_seq_has_overflowed(&iter->seq))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	if (iter->trace && iter->trace->print_line) {
		enum print_line_t ret = iter->trace->print_line(iter);
		// TRACE_TYPE_UNHANDLED means the tracer has no special form for this record, so the
		// generic ones follow. Anything else, a partial line included, is final.
		if (ret != TRACE_TYPE_UNHANDLED)
			return ret;
	}
	if ((trace_flags & TRACE_ITER_PRINTK) && (trace_flags & TRACE_ITER_PRINTK_MSGONLY)) {
		if (iter->ent->type == TRACE_BPUTS)
			return trace_print_bputs_msg_only(iter);
		if (iter->ent->type == TRACE_BPRINT)
			return trace_print_bprintk_msg_only(iter);
		if (iter->ent->type == TRACE_PRINT)
			return trace_print_printk_msg_only(iter);
	}
	if (trace_flags & TRACE_ITER_BIN)
		return print_bin_fmt(iter);
	if (trace_flags & TRACE_ITER_HEX)
		return print_hex_fmt(iter);
	if (trace_flags & TRACE_ITER_RAW)
		return print_raw_fmt(iter);
	// Marks where a CPU's records begin in a buffer that has overrun, since the quiet time before
	// that may only mean its older records were lost. Each CPU is marked once. The very first
	// record needs no note, hence idx > 1; a CPU with records hidden by a clear gets none either.
	if ((trace_flags & TRACE_ITER_ANNOTATE) && (iter->iter_flags & TRACE_FILE_ANNOTATE) &&
	    !cpumask_test_cpu(iter->cpu, &iter->started) && !iter->trace_buffer->data[iter->cpu].skipped_entries) {
		cpumask_set_cpu(iter->cpu, &iter->started);
		if (iter->idx > 1)
			trace_seq_printf(&iter->seq, "##### CPU %u buffer started ####\n", iter->cpu);
	}
	return print_default_fmt(iter);
}

/* --- the "trace" file --- */

namespace {

// Puts a CPU's iterator at its first visible record and counts those passed over. The count is
// stored with the buffer, where get_total_entries subtracts it, so the header matches what is
// printed. It is set to 0 first, so a CPU without an iterator does not keep an old value.
void tracing_iter_reset(struct trace_iterator *iter, int cpu)
{
	struct ring_buffer_iter *buf_iter = iter->buffer_iter[cpu];
	struct ring_buffer_event *event;
	unsigned long entries = 0;
	u64 ts;

	iter->trace_buffer->data[cpu].skipped_entries = 0;
	if (!buf_iter)
		return;
	ring_buffer_iter_reset(buf_iter);
	/* Hide what is older than the last clear of the buffer. */
	while ((event = ring_buffer_iter_peek(buf_iter, &ts))) {
		if (ts >= iter->trace_buffer->time_start)
			break;
		entries++;
		ring_buffer_read(buf_iter, nullptr);
	}
	iter->trace_buffer->data[cpu].skipped_entries = entries;
}

// Position 0 is the header and position n is record n - 1. idx is -1 before the first record, so
// from position 0 the call fetches record 0 and leaves idx at 0. The iterator itself is what
// seq_file passes around; the record is in iter->ent.
void *s_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(m->private_);
	long i = (long)*pos;
	void *ent;

	WARN_ON_ONCE(iter->leftover);
	(*pos)++;
	// The iterator is already beyond the wanted record and cannot go back; s_start has to rewind
	// it.
	if (iter->idx > i)
		return nullptr;
	if (iter->idx < 0)
		ent = trace_find_next_entry_inc(iter);
	else
		ent = iter;
	while (ent && iter->idx < i)
		ent = trace_find_next_entry_inc(iter);
	iter->pos = *pos;
	return ent;
}

/* A latency tracer owns the max buffer: its frozen trace is read through "trace". */
bool snapshot_refused(const struct trace_iterator *iter)
{
	return iter->snapshot && iter->trace && iter->trace->use_max_tr;
}

void *s_start(struct seq_file *m, loff_t *pos)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(m->private_);
	void *p = nullptr;
	loff_t l = 0;
	int cpu;

	// Returns before any lock is taken. s_stop runs even after this error and makes the same test
	// to know there is nothing to release; iter->trace and iter->snapshot are fixed at open, so
	// the two answers agree.
	if (snapshot_refused(iter))
		return ERR_PTR(-EBUSY);
	if (!iter->snapshot)
		atomic_inc(&trace_record_cmdline_disabled);
	/* Held until s_stop: no output type goes while its records are printed. */
	trace_event_read_lock();
	// A position other than the remembered one means a first read or a seek: rewind and step
	// forward from the header. iter->pos starts at -1, so the first read comes this way. For
	// position 3 the loop calls s_next three times and ends on record 2.
	if (*pos != iter->pos) {
		iter->ent = nullptr;
		iter->cpu = 0;
		iter->idx = -1;
		if (iter->cpu_file == -1) {
			for_each_cpu(cpu, &tracing_buffer_mask)
				tracing_iter_reset(iter, cpu);
		} else {
			tracing_iter_reset(iter, iter->cpu_file);
		}
		iter->leftover = 0;
		for (p = iter; p && l < *pos; p = s_next(m, p, &l))
			;
	} else {
		// Continuing where the last read stopped. Going back one position makes s_next return the
		// current record without advancing, so a record that did not fit is formatted anew. With
		// leftover set its text is still in iter->seq and s_show only has to send it.
		if (!iter->leftover) {
			l = *pos - 1;
			p = s_next(m, iter, &l);
		} else {
			p = iter;
		}
	}
	return p;
}

void s_stop(struct seq_file *m, void *p)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(m->private_);

	if (snapshot_refused(iter))
		return;
	trace_event_read_unlock();
	if (!iter->snapshot)
		atomic_dec(&trace_record_cmdline_disabled);
}

void get_total_entries(struct trace_buffer *buf, unsigned long *total, unsigned long *entries)
{
	int cpu;

	*total = 0;
	*entries = 0;
	for_each_cpu(cpu, &tracing_buffer_mask) {
		unsigned long count = ring_buffer_entries_cpu(buf->buffer, cpu);

		// With 100 records present and 40 overwritten, entries is 100 and total is 140. If a clear
		// hides 30 of the 100, both become 70; the overrun count is then left out because it also
		// covers records from before the clear.
		if (buf->data[cpu].skipped_entries) {
			count -= buf->data[cpu].skipped_entries;
			*total += count;
		} else {
			*total += count + ring_buffer_overrun_cpu(buf->buffer, cpu);
		}
		*entries += count;
	}
}

void print_event_info(struct trace_buffer *buf, struct seq_file *m)
{
	unsigned long total, entries;

	get_total_entries(buf, &total, &entries);
	seq_printf(m, "# entries-in-buffer/entries-written: %lu/%lu   #P:%d\n", entries, total,
		   num_online_cpus());
	seq_puts(m, "#\n");
}

/* The description of the maximum a latency tracer saved with the buffer. */
void print_trace_header(struct seq_file *m, struct trace_iterator *iter)
{
	unsigned long sym_flags = global_trace.trace_flags & TRACE_ITER_SYM_MASK;
	struct trace_buffer *buf = iter->trace_buffer;
	// The max buffer's cpu field names the CPU of the saved maximum, and only that CPU's data
	// describes the task and the latency.
	struct trace_array_cpu *data = &buf->data[buf->cpu];
	struct tracer *type = iter->trace;
	unsigned long entries, total;

	get_total_entries(buf, &total, &entries);
	seq_printf(m, "# %s latency trace v1.1.5 on %s\n", type ? type->name : "", init_utsname()->release);
	seq_puts(m, "# --------------------------------------------------------------------\n");
	seq_printf(m, "# latency: %lu us, #%lu/%lu, CPU#%d | (M:%s VP:%d, KP:%d, SP:%d HP:%d", data->saved_latency / 1000,
		   entries, total, buf->cpu, "preempt", 0, 0, 0, 0);
	seq_printf(m, " #P:%d)\n", num_online_cpus());
	seq_puts(m, "#    -----------------\n");
	seq_printf(m, "#    | task: %.16s-%d (uid:%d nice:%ld policy:%ld rt_prio:%ld)\n", data->comm, data->pid,
		   (int)data->uid, (long)data->nice, (long)data->policy, (long)data->rt_priority);
	seq_puts(m, "#    -----------------\n");
	if (data->critical_start) {
		// The iterator's own text buffer serves as scratch space. That works because headers are
		// printed while no record is current, so no unsent record text is in it.
		struct trace_seq *s = &iter->seq;

		seq_puts(m, "#  => started at: ");
		trace_seq_init(s);
		seq_print_ip_sym(s, data->critical_start, sym_flags);
		trace_print_seq(m, s);
		seq_puts(m, "\n#  => ended at:   ");
		trace_seq_init(s);
		seq_print_ip_sym(s, data->critical_end, sym_flags);
		trace_print_seq(m, s);
		seq_puts(m, "\n#\n");
	}
	seq_puts(m, "#\n");
}

void print_lat_help_header(struct seq_file *m)
{
	seq_puts(m, "#                  _--------=> CPU#              \n"
			    "#                 / _-------=> irqs-off          \n"
			    "#                | / _------=> need-resched      \n"
			    "#                || / _-----=> need-resched_lazy \n"
			    "#                ||| / _----=> hardirq/softirq   \n"
			    "#                |||| / _---=> preempt-depth     \n"
			    "#                ||||| / _--=> preempt-lazy-depth\n"
			    "#                |||||| / _-=> migrate-disable   \n"
			    "#                ||||||| /     delay             \n"
			    "# cmd     pid    |||||||| time   |  caller       \n"
			    "#     \\   /      ||||||||   \\    |  /            \n");
}

} // namespace

// For latency tracers: nothing at all on an empty buffer, the saved maximum if the latency format
// is on, and the column legend unless verbose output, which has other columns, was chosen.
void trace_latency_header(struct seq_file *m)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(m->private_);
	struct trace_array *tr = iter->tr;

	if (trace_empty(iter))
		return;
	if (iter->iter_flags & TRACE_FILE_LAT_FMT)
		print_trace_header(m, iter);
	if (!(tr->trace_flags & TRACE_ITER_VERBOSE))
		print_lat_help_header(m);
}

void trace_default_header(struct seq_file *m)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(m->private_);
	struct trace_array *tr = iter->tr;
	unsigned long trace_flags = tr->trace_flags;

	// Without context columns there is nothing for a header to explain.
	if (!(trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	if (iter->iter_flags & TRACE_FILE_LAT_FMT) {
		if (trace_empty(iter))
			return;
		print_trace_header(m, iter);
		if (!(trace_flags & TRACE_ITER_VERBOSE))
			print_lat_help_header(m);
		return;
	}
	if (trace_flags & TRACE_ITER_VERBOSE)
		return;
	print_event_info(iter->trace_buffer, m);
	if (trace_flags & TRACE_ITER_IRQ_INFO)
		seq_puts(m, "#                              _-----=> irqs-off\n"
			    "#                             / _----=> need-resched\n"
			    "#                            |/  _-----=> need-resched_lazy\n"
			    "#                            || / _---=> hardirq/softirq\n"
			    "#                            ||| / _--=> preempt-depth\n"
			    "#                            |||| / _-=> preempt-lazy-depth\n"
			    "#                            ||||| / _-=> migrate-disable   \n"
			    "#                            |||||| /    delay\n"
			    "#           TASK-PID   CPU#  |||||||   TIMESTAMP  FUNCTION\n"
			    "#              | |       |   |||||||      |         |\n");
	else
		seq_puts(m, "#           TASK-PID   CPU#      TIMESTAMP  FUNCTION\n"
			    "#              | |       |          |         |\n");
}

namespace {

void print_snapshot_help(struct seq_file *m, struct trace_iterator *iter)
{
	if (iter->tr->allocated_snapshot)
		seq_puts(m, "#\n# * Snapshot is allocated *\n#\n");
	else
		seq_puts(m, "#\n# * Snapshot is freed *\n#\n");
	seq_puts(m, "# Snapshot commands:\n");
	if (iter->cpu_file == -1) {
		seq_puts(m, "# echo 0 > snapshot : Clears and frees snapshot buffer\n"
			    "# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n"
			    "#                      Takes a snapshot of the main buffer.\n"
			    "# echo 2 > snapshot : Clears snapshot buffer (but does not allocate or free)\n"
			    "#                      (Doesn't have to be '2' works with any number that\n"
			    "#                       is not a '0' or '1')\n");
	} else {
		seq_puts(m, "# echo 0 > snapshot : Invalid for per_cpu snapshot file.\n"
			    "# echo 1 > snapshot : Not supported with this kernel.\n"
			    "#                     Must use main snapshot file to allocate.\n"
			    "# echo 2 > snapshot : Clears this cpu's snapshot buffer (but does not allocate)\n"
			    "#                      (Doesn't have to be '2' works with any number that\n"
			    "#                       is not a '0' or '1')\n");
	}
}

int s_show(struct seq_file *m, void *v)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(v);

	// No current record means position 0, so the header is printed; an empty snapshot gets its
	// help text instead. trace_print_seq returns nonzero when the seq_file has no room, and that
	// is remembered in leftover so the finished text is sent next time and not formatted twice.
	if (!iter->ent) {
		if (iter->tr) {
			seq_printf(m, "# tracer: %s\n", iter->trace->name);
			seq_puts(m, "#\n");
		}
		if (iter->snapshot && trace_empty(iter))
			print_snapshot_help(m, iter);
		else if (iter->trace && iter->trace->print_header)
			iter->trace->print_header(m);
		else
			trace_default_header(m);
	} else if (iter->leftover) {
		iter->leftover = trace_print_seq(m, &iter->seq);
	} else {
		print_trace_line(iter);
		iter->leftover = trace_print_seq(m, &iter->seq);
	}
	return 0;
}

constinit const struct seq_operations tracer_seq_ops = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

/* The CPU a per-CPU file shows, or -1. */
int tracing_get_cpu(struct inode *inode)
{
	// The CPU number is stored plus one, so 0, the value of an ordinary file, can mean "all CPUs".
	// CPU 0 is stored as 1 and comes back as 0.
	if (inode->i_rdev)
		return (int)inode->i_rdev - 1;
	return -1;
}

/* The array of a file: per-CPU files keep their array's, like all others. */
struct trace_array *file_tr(struct inode *inode)
{
	return static_cast<struct trace_array *>(inode->i_private);
}

// Sets up a non-consuming reader of the main or the max buffer. The caller must already hold the
// array and has to drop that hold if an error pointer comes back. On success tracing_release
// undoes everything done here.
struct trace_iterator *__tracing_open(struct inode *inode, struct file *file, bool snapshot)
{
	struct trace_array *tr = file_tr(inode);
	struct trace_iterator *iter;
	int cpu;

	if (tracing_disabled)
		return static_cast<struct trace_iterator *>(ERR_PTR(-ENODEV));
	iter = static_cast<struct trace_iterator *>(__seq_open_private(file, &tracer_seq_ops, sizeof(*iter)));
	if (!iter)
		return static_cast<struct trace_iterator *>(ERR_PTR(-ENOMEM));
	iter->buffer_iter = static_cast<struct ring_buffer_iter **>(
		kcalloc(nr_cpu_ids, sizeof(*iter->buffer_iter), GFP_KERNEL));
	// The seq_file and the iterator exist by now and are released together. iter->buffer_iter is
	// null, so nothing else needs freeing.
	if (!iter->buffer_iter) {
		seq_release_private(inode, file);
		return static_cast<struct trace_iterator *>(ERR_PTR(-ENOMEM));
	}
	MutexGuard guard(trace_types_lock);
	// The tracer is noted once. Its open and close hooks are later called through this pointer,
	// even if the array has changed tracers in between.
	iter->trace = tr->current_trace;
	mutex_init(&iter->mutex);
	iter->tr = tr;
	iter->snapshot = snapshot;
	/* A latency tracer's readers see the frozen trace of the maximum. */
	iter->trace_buffer = (snapshot || tr->current_trace->print_max) ? &tr->max_buffer : &tr->trace_buffer;
	iter->pos = -1;
	iter->cpu_file = tracing_get_cpu(inode);
	if (ring_buffer_overruns(iter->trace_buffer->buffer))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	if (trace_clocks[tr->clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	if (iter->trace->open)
		iter->trace->open(iter);
	// Recording in the array pauses as long as the file is open, so the records do not move under
	// the reader. A snapshot reader looks at the max buffer and lets recording go on.
	if (!snapshot)
		tracing_stop_tr(tr);
	if (iter->cpu_file == -1) {
		// All CPUs are prepared first so that a single sync serves them all; doing the three steps
		// for each CPU in turn would wait once per CPU.
		for_each_cpu(cpu, &tracing_buffer_mask)
			iter->buffer_iter[cpu] = ring_buffer_read_prepare(iter->trace_buffer->buffer, cpu);
		ring_buffer_read_prepare_sync();
		for_each_cpu(cpu, &tracing_buffer_mask) {
			ring_buffer_read_start(iter->buffer_iter[cpu]);
			tracing_iter_reset(iter, cpu);
		}
	} else {
		cpu = iter->cpu_file;
		iter->buffer_iter[cpu] = ring_buffer_read_prepare(iter->trace_buffer->buffer, cpu);
		ring_buffer_read_prepare_sync();
		ring_buffer_read_start(iter->buffer_iter[cpu]);
		tracing_iter_reset(iter, cpu);
	}
	return iter;
}

int tracing_release(struct inode *inode, struct file *file)
{
	struct trace_array *tr = file_tr(inode);
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	struct trace_iterator *iter;
	int cpu;

	// A file opened only for writing has no seq_file and no iterator behind private_data, just the
	// hold on the array.
	if (!(file->f_mode & FMODE_READ)) {
		trace_array_put(tr);
		return 0;
	}
	iter = static_cast<struct trace_iterator *>(m->private_);
	{
		MutexGuard guard(trace_types_lock);

		if (iter->buffer_iter) {
			for_each_cpu(cpu, &tracing_buffer_mask)
				if (iter->buffer_iter[cpu])
					ring_buffer_read_finish(iter->buffer_iter[cpu]);
		}
		if (iter->trace && iter->trace->close)
			iter->trace->close(iter);
		// Must match the condition under which __tracing_open stopped the array, or the stop count
		// would drift and recording would stay off or resume too early.
		if (!tracing_disabled && !iter->snapshot)
			tracing_start_tr(tr);
		// The hold is dropped directly because trace_array_put would take trace_types_lock again,
		// which is held here.
		tr->ref--;
	}
	kfree(iter->buffer_iter);
	seq_release_private(inode, file);
	return 0;
}

int tracing_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = file_tr(inode);
	int ret;

	if (trace_array_get(tr) < 0)
		return -ENODEV;
	// Clearing happens on open, not on write: a shell redirection such as "echo > trace" opens
	// with O_TRUNC. Opening for writing without that flag leaves the records alone.
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		int cpu = tracing_get_cpu(inode);
		/* A latency tracer's "trace" shows the max buffer: that is what is cleared. */
		MutexGuard guard(trace_types_lock);
		struct trace_buffer *buf = tr->current_trace->print_max ? &tr->max_buffer : &tr->trace_buffer;

		if (cpu == -1)
			tracing_reset_online_cpus(buf);
		else
			tracing_reset(buf, cpu);
	}
	if (file->f_mode & FMODE_READ) {
		struct trace_iterator *iter = __tracing_open(inode, file, false);

		if (IS_ERR(iter)) {
			ret = (int)PTR_ERR(iter);
			trace_array_put(tr);
			return ret;
		}
		if (tr->trace_flags & TRACE_ITER_LATENCY_FMT)
			iter->iter_flags |= TRACE_FILE_LAT_FMT;
	}
	return 0;
}

// Accepts and ignores the text; a truncating open has already cleared the buffer. Returning the
// full count keeps the writer from trying again.
ssize_t tracing_write_stub(struct file *filp, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

loff_t tracing_lseek(struct file *file, loff_t offset, int whence)
{
	// seq_lseek needs the seq_file that only readers have.
	if (file->f_mode & FMODE_READ)
		return seq_lseek(file, offset, whence);
	file->f_pos = 0;
	return 0;
}

constinit const struct file_operations tracing_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_write_stub,
	.open = tracing_open,
	.release = tracing_release,
};

/* --- the "trace_pipe" file --- */

int tracing_open_pipe(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = file_tr(inode);
	struct trace_iterator *iter;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	MutexGuard guard(trace_types_lock);
	iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(*iter), GFP_KERNEL));
	if (!iter) {
		// trace_array_put takes trace_types_lock, so the guard has to be released before it.
		guard.unlock();
		trace_array_put(tr);
		return -ENOMEM;
	}
	trace_seq_init(&iter->seq);
	iter->trace = tr->current_trace;
	cpumask_setall(&iter->started);
	if (tr->trace_flags & TRACE_ITER_LATENCY_FMT)
		iter->iter_flags |= TRACE_FILE_LAT_FMT;
	if (trace_clocks[tr->clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	iter->tr = tr;
	iter->trace_buffer = &tr->trace_buffer;
	iter->cpu_file = tracing_get_cpu(inode);
	mutex_init(&iter->mutex);
	if (iter->trace->pipe_open)
		iter->trace->pipe_open(iter);
	filp->private_data = iter;
	nonseekable_open(inode, filp);
	// While this count is raised tracing_set_tracer answers -EBUSY. The tracer therefore cannot
	// change under an open pipe, and iter->trace stays equal to current_trace until release.
	tr->current_trace->ref++;
	return 0;
}

int tracing_release_pipe(struct inode *inode, struct file *file)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(file->private_data);
	struct trace_array *tr = file_tr(inode);

	{
		MutexGuard guard(trace_types_lock);
		tr->current_trace->ref--;
		if (iter->trace->pipe_close)
			iter->trace->pipe_close(iter);
	}
	kfree(iter);
	trace_array_put(tr);
	return 0;
}

unsigned int tracing_poll_pipe(struct file *filp, poll_table *poll_table)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(filp->private_data);

	// With the block option the file always counts as readable, so a poller proceeds to read and
	// waits there.
	if (iter->tr->trace_flags & TRACE_ITER_BLOCK)
		return POLLIN | POLLRDNORM;
	return (unsigned int)ring_buffer_poll_wait(iter->trace_buffer->buffer, iter->cpu_file, filp, poll_table);
}

} // namespace

/*
 * Consuming and page readers: one of all CPUs excludes every other, readers
 * of different CPUs run in parallel, readers of one CPU take turns.
 */
namespace {

constinit DECLARE_RWSEM(all_cpu_access_lock);
constinit struct mutex cpu_access_lock[NR_CPUS];

void trace_access_lock_init(void)
{
	for (auto &m : cpu_access_lock)
		mutex_init(&m);
}

// Takes the reader lock for one CPU, or for all of them when cpu is negative. The semaphore always
// comes before the CPU's mutex, and the unlock goes in reverse. All-CPU readers hold the semaphore
// for writing and need no mutexes.
void trace_access_lock(int cpu)
{
	if (cpu < 0) {
		down_write(&all_cpu_access_lock);
	} else {
		down_read(&all_cpu_access_lock);
		mutex_lock(&cpu_access_lock[cpu]);
	}
}

void trace_access_unlock(int cpu)
{
	if (cpu < 0) {
		up_write(&all_cpu_access_lock);
	} else {
		mutex_unlock(&cpu_access_lock[cpu]);
		up_read(&all_cpu_access_lock);
	}
}

} // namespace

/* A reader with non-consuming iterators never waits: what it reads cannot grow under it. */
int wait_on_pipe(struct trace_iterator *iter, bool full)
{
	if (iter->buffer_iter)
		return 0;
	return ring_buffer_wait(iter->trace_buffer->buffer, iter->cpu_file, full);
}

namespace {

/* 1 when data is there; 0 or an error otherwise. Called with iter->mutex held. */
int tracing_wait_pipe(struct file *filp)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(filp->private_data);

	while (trace_empty(iter)) {
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		/*
		 * A reader that has read nothing keeps waiting while
		 * recording is off; after a read, switching it off ends
		 * the stream.
		 */
		if (!tracer_tracing_is_on(iter->tr) && iter->pos)
			break;
		// Sleeping with the mutex held would block other threads that use the same open file. They
		// may read meanwhile, so emptiness is tested again after the mutex is back.
		mutex_unlock(&iter->mutex);
		int ret = wait_on_pipe(iter, false);
		mutex_lock(&iter->mutex);
		if (ret)
			return ret;
	}
	return 1;
}

// Removes the record found last from its CPU's buffer. iter->cpu must still be the CPU that
// trace_find_next_entry_inc chose.
void trace_consume(struct trace_iterator *iter)
{
	ring_buffer_consume(iter->trace_buffer->buffer, iter->cpu, &iter->ts, &iter->lost_events);
}

// Prints records into a page of text, consumes them and copies the text to the user. Text that
// does not fit in the user's buffer stays in iter->seq and is delivered by the next read before
// new records are touched. A result of 0 means end of stream, and -EAGAIN an empty buffer on a
// non-blocking file.
ssize_t tracing_read_pipe(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(filp->private_data);
	ssize_t sret;

	/* Deliver what the last read left over first; the mutex is dropped while waiting, so no guard. */
	mutex_lock(&iter->mutex);
	sret = trace_seq_to_user(&iter->seq, ubuf, (int)cnt);
	// trace_seq_to_user gives -EBUSY when it has no text left. Any other result is either
	// delivered text or an error, and ends the read.
	if (sret != -EBUSY)
		goto out;
	trace_seq_init(&iter->seq);
	if (iter->trace->read) {
		sret = iter->trace->read(iter, filp, ubuf, cnt, ppos);
		if (sret)
			goto out;
	}
waitagain:
	sret = tracing_wait_pipe(filp);
	if (sret <= 0)
		goto out;
	// Waiting can end with the buffer empty again if another reader took the records in the
	// meantime.
	if (trace_empty(iter)) {
		sret = 0;
		goto out;
	}
	if (cnt >= PAGE_SIZE)
		cnt = PAGE_SIZE - 1;
	// Wipes the iterator from seq to its end. What has to survive a read, such as tr, trace,
	// trace_buffer, cpu_file and the mutex, must therefore be declared before seq in the
	// structure.
	memset(&iter->seq, 0, sizeof(struct trace_iterator) - offsetof(struct trace_iterator, seq));
	cpumask_clear(&iter->started);
	trace_seq_init(&iter->seq);
	// Also the sign for tracing_wait_pipe that this file has been read: it tests pos for being
	// nonzero, and -1 is.
	iter->pos = -1;

	// Keeps the output functions of the event types in place while records are printed. It is
	// taken before the access lock and released after it.
	trace_event_read_lock();
	trace_access_lock(iter->cpu_file);
	while (trace_find_next_entry_inc(iter)) {
		unsigned int save_len = iter->seq.seq.len;
		enum print_line_t ret = print_trace_line(iter);

		if (ret == TRACE_TYPE_PARTIAL_LINE) {
			// The line did not fit: cut the text back to the end of the previous record. The
			// record has not been consumed, so the next read prints it in full.
			iter->seq.seq.len = save_len;
			iter->seq.full = 0;
			break;
		}
		// TRACE_TYPE_NO_CONSUME leaves the record to whoever printed it; the rest are removed only
		// once their text is complete.
		if (ret != TRACE_TYPE_NO_CONSUME)
			trace_consume(iter);
		if (trace_seq_used(&iter->seq) >= cnt)
			break;
		if (iter->seq.full)
			WARN_ONCE(1, "full flag set for trace type %d", iter->ent->type);
	}
	trace_access_unlock(iter->cpu_file);
	trace_event_read_unlock();
	sret = trace_seq_to_user(&iter->seq, ubuf, (int)cnt);
	if (iter->seq.seq.readpos >= (loff_t)trace_seq_used(&iter->seq))
		trace_seq_init(&iter->seq);
	// The records seen produced no text. Returning 0 would look like the end of the stream, so the
	// reader waits for more.
	if (sret == -EBUSY)
		goto waitagain;
out:
	mutex_unlock(&iter->mutex);
	return sret;
}

constinit const struct file_operations tracing_pipe_fops = {
	.llseek = no_llseek,
	.read = tracing_read_pipe,
	.poll = tracing_poll_pipe,
	.open = tracing_open_pipe,
	.release = tracing_release_pipe,
};

int tracing_open_generic_tr(struct inode *inode, struct file *filp);
int tracing_release_generic_tr(struct inode *inode, struct file *file);

/* Snapshot messages go into the trace like trace_puts of a constant string. */
#define internal_trace_puts(str) __trace_puts(_THIS_IP_, str, (int)strlen(str))

/* --- snapshots --- */

int tracing_alloc_snapshot_instance(struct trace_array *tr)
{
	int cpu;

	lockdep_assert_held(&trace_types_lock);
	if (tr->allocated_snapshot)
		return 0;
	// The max buffer is given the main buffer's size CPU by CPU, as the two will be exchanged.
	// allocated_snapshot becomes true only when all CPUs have succeeded, so after a failure the
	// max buffer is not used for an exchange.
	for_each_cpu(cpu, &tracing_buffer_mask) {
		int ret = ring_buffer_resize(tr->max_buffer.buffer, tr->trace_buffer.data[cpu].entries, cpu);

		if (ret < 0)
			return ret;
		tr->max_buffer.data[cpu].entries = tr->trace_buffer.data[cpu].entries;
	}
	tr->allocated_snapshot = true;
	return 0;
}

// Shrinks the max buffer to its minimum and keeps the buffer itself, since other code expects the
// pointer to be valid. The caller has to make sure that no exchange is running.
void free_snapshot_locked(struct trace_array *tr)
{
	int cpu;

	lockdep_assert_held(&trace_types_lock);
	ring_buffer_resize(tr->max_buffer.buffer, 1, -1);
	for_each_cpu(cpu, &tracing_buffer_mask)
		tr->max_buffer.data[cpu].entries = 1;
	tracing_reset_online_cpus(&tr->max_buffer);
	tr->allocated_snapshot = false;
}

} // namespace

/* What the max buffer's reader shows about the maximum: the task and the interval. */
static void __update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	// Only the ring buffer pointers are exchanged, not the data arrays. The description is
	// therefore copied from the main buffer's entry for this CPU into the max buffer's.
	struct trace_buffer *trace_buf = &tr->trace_buffer;
	struct trace_buffer *max_buf = &tr->max_buffer;
	struct trace_array_cpu *data = &trace_buf->data[cpu];
	struct trace_array_cpu *max_data = &max_buf->data[cpu];

	max_buf->cpu = cpu;
	// Readers of the max buffer hide records older than time_start, so the frozen trace begins
	// with the measured interval.
	max_buf->time_start = data->preempt_timestamp;
	max_data->saved_latency = tr->max_latency;
	max_data->critical_start = data->critical_start;
	max_data->critical_end = data->critical_end;
	memcpy(max_data->comm, tsk->comm, sizeof(max_data->comm));
	max_data->comm[sizeof(max_data->comm) - 1] = 0;
	max_data->pid = tsk->pid;
	// Another task's credentials can be replaced at any time and need RCU; the current task's own
	// cannot change under it here.
	if (tsk == current) {
		max_data->uid = __kuid_val(current_uid());
	} else {
		rcu_read_lock();
		max_data->uid = __kuid_val(task_uid(tsk));
		rcu_read_unlock();
	}
	// A static_prio 5 above DEFAULT_PRIO gives nice 5. Going through long keeps a negative nice
	// value intact when the header casts the field back.
	max_data->nice = (unsigned long)(long)(tsk->static_prio - DEFAULT_PRIO);
	max_data->policy = tsk->policy;
	max_data->rt_priority = tsk->rt_priority;
	tracing_record_cmdline(tsk);
}

/* Exchanges the main and the max buffer; interrupts are off. */
void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	// The array is stopped, for example because "trace" is open: an exchange would pull the
	// records away from the reader.
	if (tr->stop_count)
		return;
	WARN_ON_ONCE(!irqs_disabled());
	// The max buffer still has its minimum size; exchanging it would leave the array recording
	// into almost nothing. This is expected only while no tracer is active, hence the warning
	// otherwise.
	if (!tr->allocated_snapshot) {
		WARN_ON_ONCE(tr->current_trace != &nop_trace);
		return;
	}
	RawSpinLock guard(tr->max_lock);
	/* The recording switch stays with the main buffer across the exchange. */
	if (tr->buffer_disabled)
		ring_buffer_record_off(tr->max_buffer.buffer);
	else
		ring_buffer_record_on(tr->max_buffer.buffer);
	// Taking the snapshot is just this exchange: the records stay where they are, and writers that
	// look up the main buffer from now on fill the other one. Its previous contents are not
	// cleared here.
	struct ring_buffer *buf = tr->trace_buffer.buffer;
	tr->trace_buffer.buffer = tr->max_buffer.buffer;
	tr->max_buffer.buffer = buf;
	__update_max_tr(tr, tsk, cpu);
}

/*
 * The one-CPU form: the ring buffer cannot exchange a single CPU's pages,
 * so only the description of the maximum is kept (no latency tracer here
 * asks for it).
 */
void update_max_tr_single(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	if (tr->stop_count)
		return;
	WARN_ON_ONCE(!irqs_disabled());
	if (!tr->allocated_snapshot) {
		WARN_ON_ONCE(tr->current_trace != &nop_trace);
		return;
	}
	RawSpinLock guard(tr->max_lock);
	WARN_ONCE(1, "tracing: no per-CPU exchange of the max buffer\n");
	__update_max_tr(tr, tsk, cpu);
}

namespace {

void tracing_snapshot_instance(struct trace_array *tr)
{
	unsigned long flags;

	// An NMI can interrupt the holder of max_lock on this same CPU; waiting for the lock in
	// update_max_tr would then never end.
	if (in_nmi()) {
		internal_trace_puts("*** SNAPSHOT CALLED FROM NMI CONTEXT ***\n");
		internal_trace_puts("*** snapshot is being ignored        ***\n");
		return;
	}
	if (!tr->allocated_snapshot) {
		internal_trace_puts("*** SNAPSHOT NOT ALLOCATED ***\n");
		internal_trace_puts("*** stopping trace here!   ***\n");
		// There is nowhere to save the records, so recording is stopped to keep what led up to
		// this call from being overwritten.
		tracing_off();
		return;
	}
	if (tr->current_trace->use_max_tr) {
		internal_trace_puts("*** LATENCY TRACER ACTIVE ***\n");
		internal_trace_puts("*** Can not use snapshot (sorry) ***\n");
		return;
	}
	// update_max_tr expects interrupts to be off: it takes max_lock without disabling them itself,
	// and the CPU number must stay right.
	local_irq_save(flags);
	update_max_tr(tr, current, smp_processor_id());
	local_irq_restore(flags);
}

int tracing_snapshot_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = file_tr(inode);
	struct trace_iterator *iter;
	int ret;

	if (trace_array_get(tr) < 0)
		return -ENODEV;
	// Read access needs the full iterator set, with snapshot true so that the max buffer is shown
	// and recording continues. It also covers files opened for both reading and writing.
	if (file->f_mode & FMODE_READ) {
		iter = __tracing_open(inode, file, true);
		if (IS_ERR(iter)) {
			trace_array_put(tr);
			return (int)PTR_ERR(iter);
		}
		return 0;
	}
	/* Writers only: a reader context holding the array and the max buffer. */
	iter = static_cast<struct trace_iterator *>(__seq_open_private(file, &tracer_seq_ops, sizeof(*iter)));
	if (!iter) {
		trace_array_put(tr);
		return -ENOMEM;
	}
	iter->tr = tr;
	iter->snapshot = true;
	iter->trace_buffer = &tr->max_buffer;
	iter->cpu_file = tracing_get_cpu(inode);
	ret = 0;
	return ret;
}

ssize_t tracing_snapshot_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct seq_file *m = static_cast<struct seq_file *>(filp->private_data);
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(m->private_);
	struct trace_array *tr = iter->tr;
	unsigned long val;
	// Done before the size of the main buffer is copied for the snapshot. While still at the
	// boot-time minimum, the top-level array would otherwise get a snapshot buffer of that size.
	int ret = tracing_update_buffers();

	if (ret < 0)
		return ret;
	ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	{
		MutexGuard guard(trace_types_lock);

		// A latency tracer performs its own exchanges; a manual one would replace the maximum it
		// has saved.
		if (tr->current_trace->use_max_tr)
			return -EBUSY;
		switch (val) {
		case 0:
			if (iter->cpu_file != -1)
				return -EINVAL;
			if (tr->allocated_snapshot)
				free_snapshot_locked(tr);
			break;
		case 1:
			if (iter->cpu_file != -1)
				return -EINVAL;
			ret = tracing_alloc_snapshot_instance(tr);
			if (ret < 0)
				return ret;
			{
				IrqSaveGuard irq;
				update_max_tr(tr, current, smp_processor_id());
			}
			break;
		default:
			// Any number other than 0 and 1 clears the snapshot and keeps its memory. Without an
			// allocated snapshot the write succeeds and does nothing.
			if (tr->allocated_snapshot) {
				if (iter->cpu_file == -1)
					tracing_reset_online_cpus(&tr->max_buffer);
				else
					tracing_reset(&tr->max_buffer, iter->cpu_file);
			}
			break;
		}
	}
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

int tracing_snapshot_release(struct inode *inode, struct file *file)
{
	// tracing_release frees the iterators and drops the array itself. A write-only opener has just
	// the seq_file and the hold to give back.
	if (file->f_mode & FMODE_READ)
		return tracing_release(inode, file);
	trace_array_put(file_tr(inode));
	return seq_release_private(inode, file);
}

constinit const struct file_operations snapshot_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_snapshot_write,
	.open = tracing_snapshot_open,
	.release = tracing_snapshot_release,
};

/* "tracing_max_latency" and "tracing_thresh": nanoseconds shown in microseconds. */
ssize_t tracing_nsecs_read(unsigned long *ptr, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	// 2500000 is shown as 2500, and 1999 as 1. The all-ones value is printed as -1 instead of
	// being divided.
	int r = snprintf(buf, sizeof(buf), "%ld\n", *ptr == (unsigned long)-1 ? -1L : (long)(*ptr / 1000));

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t tracing_nsecs_write(unsigned long *ptr, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	/* Microseconds whose nanoseconds wrap would store a small value instead. */
	if (val > ULONG_MAX / 1000)
		return -EINVAL;
	*ptr = val * 1000;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

} // namespace

/* Nanoseconds: the latency tracers record only what exceeds it. */
constinit unsigned long tracing_thresh;

// With a threshold set, each latency that reaches it counts, even one shorter than an earlier
// maximum: at a threshold of 50000 a delta of 50000 is reported. Without one only a new maximum
// does, so with max_latency at 50000 the same delta is not.
bool report_latency(struct trace_array *tr, u64 delta)
{
	if (tracing_thresh)
		return delta >= tracing_thresh;
	return delta > tr->max_latency;
}

namespace {

ssize_t tracing_max_lat_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return tracing_nsecs_read(static_cast<unsigned long *>(filp->private_data), ubuf, cnt, ppos);
}

ssize_t tracing_max_lat_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return tracing_nsecs_write(static_cast<unsigned long *>(filp->private_data), ubuf, cnt, ppos);
}

ssize_t tracing_thresh_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	MutexGuard guard(trace_types_lock);
	ssize_t ret = tracing_nsecs_write(&tracing_thresh, ubuf, cnt, ppos);

	if (ret < 0)
		return ret;
	// The tracer is told after the new value is stored, because its hook takes no value and has to
	// read tracing_thresh. Both happen under the lock that also protects current_trace.
	if (global_trace.current_trace->update_thresh) {
		int err = global_trace.current_trace->update_thresh(&global_trace);

		if (err < 0)
			return err;
	}
	return ret;
}

/* The file's inode keeps its array, whose latency the file shows. */
int tracing_max_lat_open(struct inode *inode, struct file *filp)
{
	int ret = tracing_open_generic_tr(inode, filp);

	if (!ret)
		filp->private_data = &file_tr(inode)->max_latency;
	return ret;
}

constinit const struct file_operations tracing_max_lat_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_max_lat_read,
	.write = tracing_max_lat_write,
	.open = tracing_max_lat_open,
	.release = tracing_release_generic_tr,
};

constinit const struct file_operations tracing_thresh_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_max_lat_read,
	.write = tracing_thresh_write,
	.open = tracing_open_generic,
};

/* --- per-CPU statistics and raw pages --- */

ssize_t tracing_stats_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	// The CPU comes from the inode, so these numbers are for one CPU. They are read one after
	// another while recording continues and need not add up exactly.
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = file_tr(inode);
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	int cpu = tracing_get_cpu(inode);
	struct trace_seq *s;
	unsigned long long t;
	ssize_t r;

	s = static_cast<struct trace_seq *>(kmalloc(sizeof(*s), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	trace_seq_printf(s, "entries: %ld\n", (long)ring_buffer_entries_cpu(buffer, cpu));
	trace_seq_printf(s, "overrun: %ld\n", (long)ring_buffer_overrun_cpu(buffer, cpu));
	trace_seq_printf(s, "commit overrun: %ld\n", (long)ring_buffer_commit_overrun_cpu(buffer, cpu));
	trace_seq_printf(s, "bytes: %ld\n", (long)ring_buffer_bytes_cpu(buffer, cpu));
	if (trace_clocks[tr->clock_id].in_ns) {
		// Nanoseconds are rounded to microseconds and split for display: 12345678400 becomes
		// 12345678, printed as 12.345678.
		t = (ring_buffer_oldest_event_ts(buffer, cpu) + 500) / 1000;
		trace_seq_printf(s, "oldest event ts: %5llu.%06lu\n", t / 1000000, (unsigned long)(t % 1000000));
		t = (ring_buffer_time_stamp(buffer, cpu) + 500) / 1000;
		trace_seq_printf(s, "now ts: %5llu.%06lu\n", t / 1000000, (unsigned long)(t % 1000000));
	} else {
		trace_seq_printf(s, "oldest event ts: %llu\n",
				 (unsigned long long)ring_buffer_oldest_event_ts(buffer, cpu));
		trace_seq_printf(s, "now ts: %llu\n", (unsigned long long)ring_buffer_time_stamp(buffer, cpu));
	}
	trace_seq_printf(s, "dropped events: %ld\n", (long)ring_buffer_dropped_events_cpu(buffer, cpu));
	trace_seq_printf(s, "read events: %ld\n", (long)ring_buffer_read_events_cpu(buffer, cpu));
	r = simple_read_from_buffer(ubuf, count, ppos, s->buffer, trace_seq_used(s));
	kfree(s);
	return r;
}

constinit const struct file_operations tracing_stats_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_stats_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* A reader of whole data pages of one CPU. */
struct ftrace_buffer_info {
	struct trace_array *tr;
	int cpu;
	// A page borrowed from the ring buffer and kept between reads, so a page taken by one read can
	// be delivered over several.
	void *spare;
	// How much of the spare page the user already has. PAGE_SIZE or more means nothing is left in
	// it.
	unsigned int read;
};

int tracing_buffers_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = file_tr(inode);
	struct ftrace_buffer_info *info;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	info = static_cast<struct ftrace_buffer_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
	if (!info) {
		trace_array_put(tr);
		return -ENOMEM;
	}
	MutexGuard guard(trace_types_lock);
	info->tr = tr;
	info->cpu = tracing_get_cpu(inode);
	// As an unsigned value this is far above PAGE_SIZE, so the first read knows that it must fetch
	// a page.
	info->read = (unsigned int)-1;
	filp->private_data = info;
	// Blocks a change of tracer while raw pages are read, in the same way as an open trace_pipe.
	tr->current_trace->ref++;
	return nonseekable_open(inode, filp);
}

ssize_t tracing_buffers_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct ftrace_buffer_info *info = static_cast<struct ftrace_buffer_info *>(filp->private_data);
	struct ring_buffer *buffer = info->tr->trace_buffer.buffer;
	size_t size;

	if (!count)
		return 0;
	if (!info->spare) {
		info->spare = ring_buffer_alloc_read_page(buffer, info->cpu);
		if (!info->spare)
			return -ENOMEM;
	}
	/* Deliver the rest of the page read last time first. */
	while (info->read >= PAGE_SIZE) {
		trace_access_lock(info->cpu);
		// The spare page is passed by address because the ring buffer may hand over one of its own
		// pages and keep the spare in exchange. The access lock keeps other consumers of this CPU
		// out.
		int got = ring_buffer_read_page(buffer, &info->spare, count, info->cpu, 0);
		trace_access_unlock(info->cpu);
		if (got >= 0) {
			info->read = 0;
			break;
		}
		if (!ring_buffer_empty_cpu(buffer, info->cpu))
			return 0;
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		int ret = ring_buffer_wait(buffer, info->cpu, false);
		if (ret)
			return ret;
	}
	// With a 4096-byte page, 4000 bytes already delivered and a request for 200, this read returns
	// 96 and the next one starts a new page.
	size = min((size_t)(PAGE_SIZE - info->read), count);
	if (copy_to_user(ubuf, static_cast<char *>(info->spare) + info->read, size))
		return -EFAULT;
	*ppos += (loff_t)size;
	info->read += (unsigned int)size;
	return (ssize_t)size;
}

int tracing_buffers_release(struct inode *inode, struct file *file)
{
	struct ftrace_buffer_info *info = static_cast<struct ftrace_buffer_info *>(file->private_data);
	struct trace_array *tr = info->tr;

	/* The spare page goes back first: once the array is put, rmdir may free its buffer. */
	if (info->spare)
		ring_buffer_free_read_page(tr->trace_buffer.buffer, info->spare);
	{
		MutexGuard guard(trace_types_lock);
		tr->current_trace->ref--;
		WARN_ON(!tr->ref);
		// Lowered by hand because trace_types_lock is already held and trace_array_put would take
		// it again.
		tr->ref--;
	}
	kfree(info);
	return 0;
}

// Drops one user of a page that sits in a pipe. The last one returns the page to the ring buffer
// first and only then lets go of the array, since an instance without holds may be removed
// together with its buffer.
void buffer_ref_put(struct buffer_ref *ref)
{
	if (!atomic_dec_and_test(&ref->ref))
		return;
	ring_buffer_free_read_page(ref->buffer, ref->page);
	trace_array_put(ref->tr);
	kfree(ref);
}

void buffer_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	buffer_ref_put(reinterpret_cast<struct buffer_ref *>(buf->private_));
	buf->private_ = 0;
}

// The pipe buffer is being duplicated: both copies share one page, and the page may go back only
// when both are released.
void buffer_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	atomic_inc(&reinterpret_cast<struct buffer_ref *>(buf->private_)->ref);
}

constinit const struct pipe_buf_operations buffer_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = buffer_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = buffer_pipe_buf_get,
};

/* A page of the batch the pipe did not take. */
void buffer_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
	buffer_ref_put(reinterpret_cast<struct buffer_ref *>(spd->partial[i].private_));
	spd->partial[i].private_ = 0;
}

/* Whole full data pages of the CPU into the pipe, without copying them. */
ssize_t tracing_buffers_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				    unsigned int flags)
{
	auto *info = static_cast<struct ftrace_buffer_info *>(file->private_data);
	struct ring_buffer *buffer = info->tr->trace_buffer.buffer;
	struct partial_page partial_def[PIPE_DEF_BUFFERS];
	struct page *pages_def[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {
		.pages = pages_def,
		.partial = partial_def,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &buffer_pipe_buf_ops,
		.spd_release = buffer_spd_release,
	};
	ssize_t ret = 0;

	if (*ppos & (PAGE_SIZE - 1))
		return -EINVAL;
	// Only whole pages can be moved. With 4096-byte pages a request for 10000 bytes is cut to
	// 8192, and one for less than a page is refused.
	if (len & (PAGE_SIZE - 1)) {
		if (len < PAGE_SIZE)
			return -EINVAL;
		len &= PAGE_MASK;
	}
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;
	for (;;) {
		trace_access_lock(info->cpu);
		unsigned long entries = ring_buffer_entries_cpu(buffer, info->cpu);
		while ((unsigned)spd.nr_pages < spd.nr_pages_max && len && entries) {
			auto *ref = static_cast<struct buffer_ref *>(kzalloc(sizeof(struct buffer_ref), GFP_KERNEL));
			if (!ref) {
				ret = -ENOMEM;
				break;
			}
			// Each page gets its own reference record. Until it is stored in spd, the error paths
			// below free it by hand; afterwards the release callbacks do.
			atomic_set(&ref->ref, 1);
			ref->tr = info->tr;
			ref->buffer = buffer;
			ref->page = ring_buffer_alloc_read_page(buffer, info->cpu);
			if (!ref->page) {
				ret = -ENOMEM;
				kfree(ref);
				break;
			}
			// Fails when no complete page is ready. The page prepared for it is given back, and
			// the pages collected so far are still delivered.
			if (ring_buffer_read_page(buffer, &ref->page, PAGE_SIZE, info->cpu, 1) < 0) {
				ring_buffer_free_read_page(buffer, ref->page);
				kfree(ref);
				break;
			}
			spd.pages[spd.nr_pages] = virt_to_page(ref->page);
			spd.partial[spd.nr_pages].offset = 0;
			spd.partial[spd.nr_pages].len = PAGE_SIZE;
			spd.partial[spd.nr_pages].private_ = (unsigned long)ref;
			spd.nr_pages++;
			len -= PAGE_SIZE;
			*ppos += PAGE_SIZE;
			entries = ring_buffer_entries_cpu(buffer, info->cpu);
		}
		trace_access_unlock(info->cpu);
		// Something was collected or an error occurred. Otherwise there was no full page, and the
		// loop waits for one unless the caller asked not to block.
		if (spd.nr_pages || ret)
			break;
		ret = -EAGAIN;
		if ((file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK))
			break;
		ret = ring_buffer_wait(buffer, info->cpu, true);
		if (ret)
			break;
	}
	if (spd.nr_pages) {
		/* Each page holds the array, as an open file does: the buffer outlives the file in the pipe. */
		{
			MutexGuard guard(trace_types_lock);
			// Taken before the pages enter the pipe, because a fast reader may release them, and
			// their holds, before splice_to_pipe returns. Until this point the open file's own
			// hold covers them.
			info->tr->ref += spd.nr_pages;
		}
		ret = splice_to_pipe(pipe, &spd);
	}
	splice_shrink_spd(&spd);
	return ret;
}

constinit const struct file_operations tracing_buffers_fops = {
	.llseek = no_llseek,
	.read = tracing_buffers_read,
	.open = tracing_buffers_open,
	.release = tracing_buffers_release,
	.splice_read = tracing_buffers_splice_read,
};

/* --- small control files --- */

int tracing_open_generic_tr(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = file_tr(inode);

	if (tracing_disabled)
		return -ENODEV;
	// The hold lasts until the matching release, so the handlers of these files may use the array
	// without checking that it still exists.
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

int tracing_release_generic_tr(struct inode *inode, struct file *file)
{
	trace_array_put(file_tr(inode));
	return 0;
}

/* Reads a short written text into buf (NUL-terminated, white space stripped). */
ssize_t get_user_word(char *buf, size_t size, const char __user *ubuf, size_t cnt)
{
	// Text that would not fit together with its NUL is refused, not cut, so a long word cannot be
	// mistaken for a shorter valid one.
	if (cnt >= size)
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	return (ssize_t)cnt;
}

/*
 * A short text written to a control file, handed to set (which may strip
 * it); set's error ends the write, else the whole text counts as taken.
 */
template <typename Set> ssize_t write_user_word(const char __user *ubuf, size_t cnt, loff_t *ppos, Set set)
{
	// Up to 63 bytes are accepted; set gets this private copy and may modify it.
	char buf[64];
	ssize_t ret = get_user_word(buf, sizeof(buf), ubuf, cnt);

	if (ret < 0)
		return ret;
	ret = set(buf);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

ssize_t rb_simple_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);
	char buf[64];
	int r = snprintf(buf, sizeof(buf), "%d\n", tracer_tracing_is_on(tr));

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t rb_simple_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	if (tr->trace_buffer.buffer) {
		MutexGuard guard(trace_types_lock);

		// Any nonzero number turns recording on. The tracer's start or stop hook runs after the
		// ring buffer switch has changed, under the lock that keeps current_trace in place.
		if (val) {
			tracer_tracing_on(tr);
			if (tr->current_trace->start)
				tr->current_trace->start(tr);
		} else {
			tracer_tracing_off(tr);
			if (tr->current_trace->stop)
				tr->current_trace->stop(tr);
		}
	}
	(*ppos)++;
	return (ssize_t)cnt;
}

constinit const struct file_operations rb_simple_fops = {
	.llseek = default_llseek,
	.read = rb_simple_read,
	.write = rb_simple_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

ssize_t tracing_entries_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = file_tr(inode);
	int cpu = tracing_get_cpu(inode);
	char buf[64];
	int r = 0;

	MutexGuard guard(trace_types_lock);
	if (cpu == -1) {
		int cpu_i, buf_size_same = 1;
		unsigned long size = 0;

		for_each_cpu(cpu_i, &tracing_buffer_mask) {
			// The first CPU sets the size to compare with. As soon as another differs there is no
			// single number to show and the file prints "X"; the per-CPU files still give the
			// exact values.
			if (!size) {
				size = tr->trace_buffer.data[cpu_i].entries;
			} else if (size != tr->trace_buffer.data[cpu_i].entries) {
				buf_size_same = 0;
				break;
			}
		}
		if (!buf_size_same)
			r = snprintf(buf, sizeof(buf), "X\n");
		else if (!ring_buffer_expanded)
			r = snprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size >> 10, trace_buf_size >> 10);
		else
			r = snprintf(buf, sizeof(buf), "%lu\n", size >> 10);
	} else {
		r = snprintf(buf, sizeof(buf), "%lu\n", tr->trace_buffer.data[cpu].entries >> 10);
	}
	// The text is complete, so the lock is not kept across the copy to user memory, which may
	// fault and sleep.
	guard.unlock();
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t tracing_entries_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = file_tr(inode);
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	/* A size whose bytes do not fit would wrap to a small one. */
	if (!val || val > ULONG_MAX >> 10)
		return -EINVAL;
	// The file takes KiB: 1408 becomes 1441792 bytes. This is the size for each CPU, also when
	// written through the all-CPU file.
	val <<= 10;
	ssize_t r = tracing_resize_ring_buffer(tr, val, tracing_get_cpu(inode));
	if (r < 0)
		return r;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

constinit const struct file_operations tracing_entries_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_entries_read,
	.write = tracing_entries_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

ssize_t tracing_total_entries_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);
	unsigned long size = 0, expanded_size = 0;
	char buf[64];
	int r, cpu;

	MutexGuard guard(trace_types_lock);
	// Adds up KiB over the CPUs. The expanded total is the default size times the number of CPUs
	// with buffers, and is shown only before the growth.
	for_each_cpu(cpu, &tracing_buffer_mask) {
		size += tr->trace_buffer.data[cpu].entries >> 10;
		if (!ring_buffer_expanded)
			expanded_size += trace_buf_size >> 10;
	}
	if (ring_buffer_expanded)
		r = snprintf(buf, sizeof(buf), "%lu\n", size);
	else
		r = snprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size, expanded_size);
	guard.unlock();
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

constinit const struct file_operations tracing_total_entries_fops = {
	.llseek = default_llseek,
	.read = tracing_total_entries_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

ssize_t tracing_free_buffer_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

/* Closing the file does the work. */
int tracing_free_buffer_release(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = file_tr(inode);

	// With the stop_on_free option recording is switched off first, so the minimal buffer that is
	// left does not keep filling.
	if (tr->trace_flags & TRACE_ITER_STOP_ON_FREE)
		tracer_tracing_off(tr);
	{
		MutexGuard guard(trace_types_lock);
		__tracing_resize_ring_buffer(tr, 0, -1);
	}
	trace_array_put(tr);
	return 0;
}

constinit const struct file_operations tracing_free_buffer_fops = {
	.write = tracing_free_buffer_write,
	.open = tracing_open_generic_tr,
	.release = tracing_free_buffer_release,
};

ssize_t tracing_clock_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);
	char buf[256];
	int r = 0;

	// Gives one line with the current clock in brackets, beginning with "[local] global counter"
	// when "local" is in use. The same names are accepted by a write.
	for (int i = 0; i < (int)ARRAY_SIZE(trace_clocks); i++)
		r += snprintf(buf + r, sizeof(buf) - (size_t)r, "%s%s%s%s", i ? " " : "",
			      i == tr->clock_id ? "[" : "", trace_clocks[i].name, i == tr->clock_id ? "]" : "");
	r += snprintf(buf + r, sizeof(buf) - (size_t)r, "\n");
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t tracing_clock_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);

	return write_user_word(ubuf, cnt, fpos, [tr](char *buf) { return tracing_set_clock(tr, strim(buf)); });
}

constinit const struct file_operations trace_clock_fops = {
	.llseek = default_llseek,
	.read = tracing_clock_read,
	.write = tracing_clock_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

int tracing_trace_options_show(struct seq_file *m, void *v)
{
	struct trace_array *tr = static_cast<struct trace_array *>(m->private_);
	MutexGuard guard(trace_types_lock);

	for (int i = 0; trace_options[i]; i++) {
		if (tr->trace_flags & (1U << i))
			seq_printf(m, "%s\n", trace_options[i]);
		else
			seq_printf(m, "no%s\n", trace_options[i]);
	}
	// The current tracer's options follow the core ones, so the tail of the list changes with
	// current_tracer.
	struct tracer_flags *tracer_flags = tr->current_trace->flags;
	if (tracer_flags) {
		for (struct tracer_opt *opt = tracer_flags->opts; opt->name; opt++)
			seq_printf(m, "%s%s\n", tracer_flags->val & opt->bit ? "" : "no", opt->name);
	}
	return 0;
}

int tracing_trace_options_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = file_tr(inode);
	int ret;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	ret = single_open(file, tracing_trace_options_show, tr);
	// When the open fails no release call follows, so the hold has to be dropped here.
	if (ret < 0)
		trace_array_put(tr);
	return ret;
}

int tracing_single_release_tr(struct inode *inode, struct file *file)
{
	trace_array_put(file_tr(inode));
	return single_release(inode, file);
}

ssize_t tracing_trace_options_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct seq_file *m = static_cast<struct seq_file *>(filp->private_data);
	struct trace_array *tr = static_cast<struct trace_array *>(m->private_);

	return write_user_word(ubuf, cnt, ppos, [tr](char *buf) { return trace_set_options(tr, buf); });
}

constinit const struct file_operations tracing_iter_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = tracing_trace_options_write,
	.open = tracing_trace_options_open,
	.release = tracing_single_release_tr,
};

/* One file per core option: its private data is the bit's index entry. */
struct trace_array *option_file_tr(void *data, unsigned *bit)
{
	unsigned char *index = static_cast<unsigned char *>(data);

	*bit = *index;
	// The file of bit 5 points at trace_flags_index[5], which contains 5. Going back 5 bytes
	// reaches element 0, and from there container_of finds the array. This needs
	// init_trace_flags_index to have run before the option files are made.
	return container_of(index - *index, struct trace_array, trace_flags_index[0]);
}

ssize_t trace_options_core_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned bit;
	struct trace_array *tr = option_file_tr(filp->private_data, &bit);
	const char *buf = (tr->trace_flags & (1U << bit)) ? "1\n" : "0\n";

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

ssize_t trace_options_core_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned bit;
	struct trace_array *tr = option_file_tr(filp->private_data, &bit);
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	{
		MutexGuard guard(trace_types_lock);
		ret = set_tracer_flag(tr, 1U << bit, (int)val);
	}
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

} // namespace

bool tracing_is_disabled(void)
{
	return READ_ONCE(tracing_disabled) != 0;
}

int tracing_open_generic(struct inode *inode, struct file *filp)
{
	if (tracing_is_disabled())
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

namespace {

/* An option file holds its array: the instance stays while the file is open. */
int trace_options_core_open(struct inode *inode, struct file *filp)
{
	// The bit is not needed here; option_file_tr is called only to get from the index entry to the
	// array.
	unsigned bit;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(option_file_tr(inode->i_private, &bit)) < 0)
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

int trace_options_core_release(struct inode *inode, struct file *)
{
	unsigned bit;

	trace_array_put(option_file_tr(inode->i_private, &bit));
	return 0;
}

constinit const struct file_operations trace_options_core_fops = {
	.llseek = generic_file_llseek,
	.read = trace_options_core_read,
	.write = trace_options_core_write,
	.open = trace_options_core_open,
	.release = trace_options_core_release,
};


ssize_t trace_options_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *topt = static_cast<struct trace_option_dentry *>(filp->private_data);
	// flags belongs to the tracer and is shared by all arrays, so this file reads the same in each
	// of them.
	const char *buf = (topt->flags->val & topt->opt->bit) ? "1\n" : "0\n";

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

ssize_t trace_options_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *topt = static_cast<struct trace_option_dentry *>(filp->private_data);
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	{
		MutexGuard guard(trace_types_lock);
		struct tracer_flags *flags = topt->flags;
		u32 bit = topt->opt->bit;

		// The hook is called only for a real change, and the bit follows only when it returns 0.
		// topt->tr tells the tracer which array's file was written.
		if (!!(flags->val & bit) != !!val) {
			if (flags->trace->set_flag) {
				ret = flags->trace->set_flag(topt->tr, flags->val, bit, (int)val);
				if (ret)
					return ret;
			}
			if (val)
				flags->val |= bit;
			else
				flags->val &= ~bit;
		}
	}
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

int trace_options_open(struct inode *inode, struct file *filp)
{
	auto *topt = static_cast<struct trace_option_dentry *>(inode->i_private);

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(topt->tr) < 0)
		return -ENODEV;
	filp->private_data = topt;
	return 0;
}

int trace_options_release(struct inode *inode, struct file *)
{
	trace_array_put(static_cast<struct trace_option_dentry *>(inode->i_private)->tr);
	return 0;
}

constinit const struct file_operations trace_options_fops = {
	.llseek = generic_file_llseek,
	.read = trace_options_read,
	.write = trace_options_write,
	.open = trace_options_open,
	.release = trace_options_release,
};

/* The option files of one tracer in one array; under trace_types_lock. */
void create_trace_option_files(struct trace_array *tr, struct tracer *tracer)
{
	struct tracer_flags *flags = tracer->flags;

	// No options directory yet means that tracefs is not up; init_tracer_tracefs goes through all
	// registered tracers later.
	if (!flags || !flags->opts || !tr->options)
		return;
	if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL) && !tracer->allow_instances)
		return;
	for (int i = 0; i < tr->nr_topts; i++) {
		// Two tracers may share one flags structure. Their files would have equal names in the
		// same directory, so only the first one gets them.
		if (tr->topts[i].tracer->flags == flags) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("tracer %s has the option files of another\n", tracer->name);
			}
			return;
		}
	}
	int cnt = 0;
	for (struct tracer_opt *opt = flags->opts; opt->name; opt++)
		cnt++;
	if (!cnt)
		return;
	auto *topts = static_cast<struct trace_option_dentry *>(
		kcalloc((size_t)cnt + 1, sizeof(struct trace_option_dentry), GFP_KERNEL));
	if (!topts)
		return;
	// The outer table may move when it grows. The topts arrays are separate allocations for that
	// reason: the files keep pointers to their elements, which must not move.
	auto *tr_topts = static_cast<struct trace_options *>(
		krealloc(tr->topts, sizeof(*tr->topts) * (size_t)(tr->nr_topts + 1), GFP_KERNEL));
	if (!tr_topts) {
		kfree(topts);
		return;
	}
	tr->topts = tr_topts;
	tr->topts[tr->nr_topts].tracer = tracer;
	tr->topts[tr->nr_topts].topts = topts;
	tr->nr_topts++;
	for (int i = 0; i < cnt; i++) {
		struct trace_option_dentry *topt = &topts[i];

		topt->tr = tr;
		topt->flags = flags;
		topt->opt = &flags->opts[i];
		// A file that cannot be made is merely missing; its record stays in the table and is freed
		// with the rest.
		topt->entry = tracefs_create_file(topt->opt->name, 0644, tr->options, topt, &trace_options_fops);
		if (!topt->entry) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("Failed to create trace option: %s\n", topt->opt->name);
			}
		}
	}
}

void create_all_trace_option_files(struct trace_array *tr)
{
	for (struct tracer *t = trace_types; t; t = t->next)
		create_trace_option_files(tr, t);
}

/* The array's files are gone already: only the records are left. */
void destroy_trace_option_files(struct trace_array *tr)
{
	for (int i = 0; i < tr->nr_topts; i++)
		kfree(tr->topts[i].topts);
	kfree(tr->topts);
	tr->topts = nullptr;
	tr->nr_topts = 0;
}

int show_traces_show(struct seq_file *m, void *v)
{
	struct trace_array *tr = static_cast<struct trace_array *>(m->private_);
	MutexGuard guard(trace_types_lock);

	for (struct tracer *t = trace_types; t; t = t->next) {
		if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL) && !t->allow_instances)
			continue;
		seq_printf(m, "%s%s", t->name, t->next ? " " : "\n");
	}
	return 0;
}

int show_traces_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = file_tr(inode);
	int ret;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	ret = single_open(file, show_traces_show, tr);
	if (ret < 0)
		trace_array_put(tr);
	return ret;
}

constinit const struct file_operations show_traces_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = show_traces_open,
	.release = tracing_single_release_tr,
};

ssize_t tracing_set_trace_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);
	char buf[64];
	int r;

	{
		MutexGuard guard(trace_types_lock);
		r = snprintf(buf, sizeof(buf), "%s\n", tr->current_trace->name);
	}
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t tracing_set_trace_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);

	char buf[MAX_TRACER_SIZE + 1];
	// A longer write is cut, which leaves room for the NUL in the 101-byte buffer. The caller is
	// still told that everything was taken.
	size_t len = min(cnt, MAX_TRACER_SIZE);

	/* The name is at most the first 100 bytes; trailing white space is not part of it. */
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = 0;
	int ret = tracing_set_tracer(tr, strim(buf));
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

constinit const struct file_operations set_tracer_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_set_trace_read,
	.write = tracing_set_trace_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

ssize_t tracing_cpumask_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);
	char buf[NR_CPUS / 4 + 16];
	int len = snprintf(buf, sizeof(buf), "%*pb\n", cpumask_pr_args(&tr->tracing_cpumask));

	return simple_read_from_buffer(ubuf, count, ppos, buf, (size_t)len);
}

ssize_t tracing_cpumask_write(struct file *filp, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);
	struct cpumask new_mask;
	// Parsed into a private copy, so bad input changes nothing.
	int err = cpumask_parse_user(ubuf, (int)count, &new_mask);
	int cpu;

	if (err)
		return err;
	{
		/*
		 * One writer at a time: two that both saw a CPU in the old mask
		 * would both raise its disabled count, and it would never record
		 * again.
		 */
		RawSpinLockIrqSave guard(tr->max_lock);

		// Only CPUs whose state changes are touched, because the disable counts nest: disabling
		// twice would need two enables. max_lock also keeps update_max_tr from exchanging the
		// buffers halfway through the loop.
		for_each_cpu(cpu, &tracing_buffer_mask) {
			bool was = cpumask_test_cpu(cpu, &tr->tracing_cpumask);
			bool now = cpumask_test_cpu(cpu, &new_mask);

			if (was && !now) {
				atomic_inc(&tr->trace_buffer.data[cpu].disabled);
				ring_buffer_record_disable_cpu(tr->trace_buffer.buffer, cpu);
			} else if (!was && now) {
				atomic_dec(&tr->trace_buffer.data[cpu].disabled);
				ring_buffer_record_enable_cpu(tr->trace_buffer.buffer, cpu);
			}
		}
		cpumask_copy(&tr->tracing_cpumask, &new_mask);
	}
	return (ssize_t)count;
}

constinit const struct file_operations tracing_cpumask_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_cpumask_read,
	.write = tracing_cpumask_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* --- the trace marker --- */

} // namespace

/* Its own address is the site the marker's records name. */
extern "C" ssize_t tracing_mark_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(filp->private_data);
	struct ring_buffer_event *event;
	struct print_entry *entry;
	unsigned long irq_flags;
	char *text;
	size_t size;

	if (tracing_disabled || !(tr->trace_flags & TRACE_ITER_MARKERS))
		return -EINVAL;
	// A write of 1500 bytes records 1024 and returns 1024, so a program that handles short writes
	// sends the rest as a second record.
	if (cnt > MARKER_MAX)
		cnt = MARKER_MAX;
	/* Copied in before the reservation, so no fault can hit a reserved record. */
	text = static_cast<char *>(memdup_user_nul(ubuf, cnt));
	if (IS_ERR(text))
		return PTR_ERR(text);
	// The 2 extra bytes are for the newline and the NUL that trace_copy_line may add.
	size = sizeof(*entry) + cnt + 2;
	local_save_flags(irq_flags);
	event = trace_buffer_lock_reserve(tr->trace_buffer.buffer, TRACE_PRINT, size, irq_flags,
					  preempt_count());
	// No room was given, most often because recording is off.
	if (!event) {
		kfree(text);
		return -EBADF;
	}
	entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
	entry->ip = (unsigned long)tracing_mark_write;
	trace_copy_line(entry->buf, text, cnt);
	__buffer_unlock_commit(tr->trace_buffer.buffer, event);
	kfree(text);
	*fpos += (loff_t)cnt;
	return (ssize_t)cnt;
}

namespace {

constinit const struct file_operations tracing_mark_fops = {
	.llseek = generic_file_llseek,
	.write = tracing_mark_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* --- saved command-name files --- */

void *saved_cmdlines_next(struct seq_file *m, void *v, loff_t *pos)
{
	unsigned *ptr = static_cast<unsigned *>(v);

	// The first slot must not be skipped, so the pointer stays put when nothing has been shown and
	// the position is 0. From then on each call moves to the next slot and passes over the unused
	// ones.
	if (*pos || m->count)
		ptr++;
	(*pos)++;
	for (; ptr < &savedcmd->map_cmdline_to_pid[savedcmd->cmdline_num]; ptr++) {
		if (*ptr == ~0U || *ptr > (unsigned)PID_MAX_SAVED)
			continue;
		return ptr;
	}
	return nullptr;
}

/* Takes the map lock for the whole read; saved_cmdlines_stop drops it. */
void *saved_cmdlines_start(struct seq_file *m, loff_t *pos)
{
	void *v;
	loff_t l = 0;

	// The lock keeps the table and its slots unchanged during the walk. It is a raw spinlock, so
	// nothing up to saved_cmdlines_stop may sleep. Returning nullptr with the lock held is correct
	// because seq_file calls stop in that case too.
	preempt_disable();
	raw_spin_lock(&trace_cmdline_lock);
	v = &savedcmd->map_cmdline_to_pid[0];
	while (l <= *pos) {
		v = saved_cmdlines_next(m, v, &l);
		if (!v)
			return nullptr;
	}
	return v;
}

void saved_cmdlines_stop(struct seq_file *m, void *v)
{
	raw_spin_unlock(&trace_cmdline_lock);
	preempt_enable();
}

int saved_cmdlines_show(struct seq_file *m, void *v)
{
	char buf[TASK_COMM_LEN];
	unsigned int *pid = static_cast<unsigned int *>(v);

	// The locked form, since saved_cmdlines_start already holds trace_cmdline_lock.
	__trace_find_cmdline_locked((int)*pid, buf);
	seq_printf(m, "%d %s\n", *pid, buf);
	return 0;
}

constinit const struct seq_operations tracing_saved_cmdlines_seq_ops = {
	.start = saved_cmdlines_start,
	.stop = saved_cmdlines_stop,
	.next = saved_cmdlines_next,
	.show = saved_cmdlines_show,
};

int tracing_saved_cmdlines_open(struct inode *inode, struct file *filp)
{
	if (tracing_disabled)
		return -ENODEV;
	return seq_open(filp, &tracing_saved_cmdlines_seq_ops);
}

constinit const struct file_operations tracing_saved_cmdlines_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tracing_saved_cmdlines_open,
	.release = seq_release,
};

ssize_t tracing_saved_cmdlines_size_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	int r;

	{
		RawSpinLockIrqSave guard(trace_cmdline_lock);
		r = snprintf(buf, sizeof(buf), "%u\n", savedcmd->cmdline_num);
	}
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

ssize_t tracing_saved_cmdlines_size_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct saved_cmdlines_buffer *s, *old;
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	if (!val || val > (unsigned long)PID_MAX_SAVED)
		return -EINVAL;
	// Allocated before the lock is taken, because the allocation may sleep. The new table is
	// empty: changing the size forgets all saved names.
	s = allocate_cmdlines_buffer((unsigned)val);
	if (!s)
		return -ENOMEM;
	{
		RawSpinLockIrqSave guard(trace_cmdline_lock);
		old = savedcmd;
		savedcmd = s;
	}
	// Users reach the table through savedcmd under the lock, so once the pointer has been replaced
	// and the lock released nobody is left in the old one.
	free_saved_cmdlines_buffer(old);
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

constinit const struct file_operations tracing_saved_cmdlines_size_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_saved_cmdlines_size_read,
	.write = tracing_saved_cmdlines_size_write,
	.open = tracing_open_generic,
};

/* --- the file set of an array --- */

} // namespace

struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				 const struct file_operations *fops)
{
	// A missing file is only reported. Callers carry on, so one failure does not cost the array
	// its other files.
	struct dentry *ret = tracefs_create_file(name, mode, parent, data, fops);

	if (!ret)
		pr_warn("Could not create tracefs '%s' entry\n", name);
	return ret;
}

namespace {

void create_trace_options_dir(struct trace_array *tr)
{
	tr->options = tracefs_create_dir("options", tr->dir);
	if (!tr->options) {
		pr_warn("Could not create tracefs directory 'options'\n");
		return;
	}
	for (int i = 0; trace_options[i]; i++) {
		// These bits concern the whole system, so only the top-level directory has files for them.
		if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL) && ((1U << i) & TOP_LEVEL_TRACE_FLAGS))
			continue;
		trace_create_file(trace_options[i], 0644, tr->options, &tr->trace_flags_index[i],
				  &trace_options_core_fops);
	}
}

void tracing_init_tracefs_percpu(struct trace_array *tr, long cpu)
{
	char cpu_dir[30];
	struct dentry *d_cpu;

	// The parent directory is made with the first CPU and reused for the others.
	if (!tr->percpu_dir) {
		tr->percpu_dir = tracefs_create_dir("per_cpu", tr->dir);
		if (!tr->percpu_dir) {
			static bool warned;

			if (!warned)
				pr_warn("Could not create tracefs directory 'per_cpu/%d'\n", (int)cpu);
			warned = true;
			return;
		}
	}
	snprintf(cpu_dir, sizeof(cpu_dir), "cpu%ld", cpu);
	d_cpu = tracefs_create_dir(cpu_dir, tr->percpu_dir);
	if (!d_cpu) {
		pr_warn("Could not create tracefs '%s' entry\n", cpu_dir);
		return;
	}
	static const struct {
		const char *name;
		umode_t mode;
		const struct file_operations *fops;
	} files[] = {
		{ "trace_pipe", 0444, &tracing_pipe_fops },
		{ "trace", 0644, &tracing_fops },
		{ "trace_pipe_raw", 0444, &tracing_buffers_fops },
		{ "stats", 0444, &tracing_stats_fops },
		{ "buffer_size_kb", 0444, &tracing_entries_fops },
		{ "snapshot", 0644, &snapshot_fops },
	};
	for (const auto &f : files) {
		struct dentry *d = trace_create_file(f.name, f.mode, d_cpu, tr, f.fops);

		// Stores the CPU where tracing_get_cpu looks for it, plus one so that CPU 0 differs from
		// an ordinary file. private data stays the array itself, so the per-CPU files share their
		// handlers with the all-CPU ones.
		if (d)
			d->d_inode->i_rdev = (dev_t)(cpu + 1);
	}
}

// Makes all control files of one array. d_tracer is null for the top-level array, which puts them
// in the tracefs root. The options directory has to exist before the tracers' option files are
// added to it.
void init_tracer_tracefs(struct trace_array *tr, struct dentry *d_tracer)
{
	static const struct {
		const char *name;
		umode_t mode;
		const struct file_operations *fops;
	} files[] = {
		{ "available_tracers", 0444, &show_traces_fops },
		{ "current_tracer", 0644, &set_tracer_fops },
		{ "tracing_cpumask", 0644, &tracing_cpumask_fops },
		{ "trace_options", 0644, &tracing_iter_fops },
		{ "trace", 0644, &tracing_fops },
		{ "trace_pipe", 0444, &tracing_pipe_fops },
		{ "buffer_size_kb", 0644, &tracing_entries_fops },
		{ "buffer_total_size_kb", 0444, &tracing_total_entries_fops },
		{ "free_buffer", 0200, &tracing_free_buffer_fops },
		{ "trace_marker", 0220, &tracing_mark_fops },
		{ "trace_clock", 0644, &trace_clock_fops },
		{ "tracing_on", 0644, &rb_simple_fops },
		{ "snapshot", 0644, &snapshot_fops },
	};
	long cpu;

	for (const auto &f : files)
		trace_create_file(f.name, f.mode, d_tracer, tr, f.fops);
	trace_create_file("tracing_max_latency", 0644, d_tracer, tr, &tracing_max_lat_fops);
	create_trace_options_dir(tr);
	create_all_trace_option_files(tr);
	ftrace_init_tracefs(tr, d_tracer);
	for_each_cpu(cpu, &tracing_buffer_mask)
		tracing_init_tracefs_percpu(tr, cpu);
}

void init_trace_flags_index(struct trace_array *tr)
{
	// Each element holds its own index; option_file_tr uses that to find the start of the table
	// from any element.
	for (int i = 0; i < (int)ARRAY_SIZE(tr->trace_flags_index); i++)
		tr->trace_flags_index[i] = (unsigned char)i;
}

/* --- instances --- */

struct trace_array *find_instance_locked(const char *name)
{
	struct trace_array *tr;

	lockdep_assert_held(&trace_types_lock);
	// Arrays without a name are passed over, so a name can match only a named array.
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		if (tr->name && !strcmp(tr->name, name))
			return tr;
	return nullptr;
}

// Builds a new array behind a directory made under "instances". The name must be free. It holds
// trace_types_lock throughout, so trace_array_get waits until the array is listed and its files
// cannot be used half-made.
int instance_mkdir(const char *name)
{
	struct trace_array *tr;

	MutexGuard guard(trace_types_lock);
	if (find_instance_locked(name))
		return -EEXIST;
	tr = static_cast<struct trace_array *>(kzalloc(sizeof(*tr), GFP_KERNEL));
	if (!tr)
		return -ENOMEM;
	tr->name = kstrdup(name, GFP_KERNEL);
	if (!tr->name)
		goto out_free_tr;
	// The instance starts with the top level's options. The fork option is left out because it
	// needs probes that only trace_event_follow_fork registers; copying the bit alone would claim
	// they exist.
	tr->trace_flags = global_trace.trace_flags & ~TRACE_ITER_EVENT_FORK;
	cpumask_setall(&tr->tracing_cpumask);
	raw_spin_lock_init(&tr->start_lock);
	tr->current_trace = &nop_trace;
	raw_spin_lock_init(&tr->max_lock);
	// The full size at once, even while the top-level buffers are still at their minimum.
	if (allocate_trace_buffers(tr, trace_buf_size) < 0)
		goto out_free_tr;
	tr->dir = tracefs_create_dir(name, trace_instance_dir);
	if (!tr->dir)
		goto out_free_tr;
	INIT_LIST_HEAD(&tr->events);
	if (event_trace_add_tracer(tr->dir, tr)) {
		tracefs_remove_recursive(tr->dir);
		goto out_free_tr;
	}
	if (ftrace_create_function_files(tr, tr->dir)) {
		event_trace_del_tracer(tr);
		tracefs_remove_recursive(tr->dir);
		goto out_free_tr;
	}
	init_trace_flags_index(tr);
	init_tracer_tracefs(tr, tr->dir);
	// Added at the head, which keeps the top-level array last, where top_trace_array expects it.
	list_add(&tr->list, &ftrace_trace_arrays);
	return 0;

// Works from any point of the setup: the structure was zeroed, and freeing null pointers or
// missing buffers does nothing. Later steps remove their own files before they jump here.
out_free_tr:
	free_trace_buffers(tr);
	kfree(tr->name);
	kfree(tr);
	return -ENOMEM;
}

int instance_rmdir(const char *name)
{
	struct trace_array *tr;

	MutexGuard guard(trace_types_lock);
	tr = find_instance_locked(name);
	if (!tr)
		return -ENODEV;
	// Any open file holds either the array or its tracer, so removal waits for the user to close
	// them.
	if (tr->ref || (tr->current_trace && tr->current_trace->ref))
		return -EBUSY;
	// Unlisted first, so that a file still being opened gets -ENODEV from trace_array_get once the
	// lock is released.
	list_del(&tr->list);
	// The tracer must stop using the array before its buffers go.
	if (tr->current_trace != &nop_trace) {
		tr->current_trace->enabled--;
		if (tr->current_trace->reset)
			tr->current_trace->reset(tr);
		tr->current_trace = &nop_trace;
	}
	/* Its fork and exit probes hold the array. */
	if (tr->trace_flags & TRACE_ITER_EVENT_FORK) {
		trace_event_follow_fork(tr, false);
		synchronize_sched();
	}
	event_trace_del_tracer(tr);
	ftrace_clear_pids(tr);
	ftrace_destroy_function_files(tr);
	// The files go before the option records and the array, because the inodes point at both.
	tracefs_remove_recursive(tr->dir);
	destroy_trace_option_files(tr);
	free_trace_buffers(tr);
	kfree(tr->name);
	kfree(tr);
	return 0;
}

} // namespace

/* --- dumping the buffer to the console --- */

namespace {

constinit enum ftrace_dump_mode ftrace_dump_on_oops = DUMP_NONE;
constinit int __disable_trace_on_warning;
// Counts callers inside ftrace_dump. Only the one that raises it to 1 proceeds, which also makes
// it the sole user of dump_iter.
constinit atomic_t dump_running;
// Static, so that a dump from a failing system needs neither memory nor a large stack frame.
constinit struct trace_iterator dump_iter;

int __init set_ftrace_dump_on_oops(char *str)
{
	// The argument is what follows the option name. Nothing, or a lone "=", selects all CPUs;
	// "=orig_cpu" selects the CPU that failed; any other value is not accepted and leaves dumping
	// off.
	if (*str++ != '=' || !*str) {
		ftrace_dump_on_oops = DUMP_ALL;
		return 1;
	}
	if (!strcmp("orig_cpu", str)) {
		ftrace_dump_on_oops = DUMP_ORIG;
		return 1;
	}
	return 0;
}
__setup("ftrace_dump_on_oops", set_ftrace_dump_on_oops);

int __init stop_trace_on_warning(char *str)
{
	// The bare option turns the setting on, as does any value except "=0" and "=off".
	if (strcmp(str, "=0") && strcmp(str, "=off"))
		__disable_trace_on_warning = 1;
	return 1;
}
__setup("traceoff_on_warning", stop_trace_on_warning);

/* "tp_printk": every committed event record is also printed to the console. */
int __init set_tracepoint_printk(char *str)
{
	if (strcmp(str, "=0") && strcmp(str, "=off"))
		tracepoint_printk = 1;
	return 1;
}
__setup("tp_printk", set_tracepoint_printk);

constinit DEFINE_MUTEX(tracepoint_printk_mutex);

/* Only a boot that asked for it has the iterator to print with: elsewhere the setting stays 0. */
int tracepoint_printk_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	MutexGuard guard(tracepoint_printk_mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	if (!tracepoint_print_iter)
		tracepoint_printk = 0;
	return ret;
}

/* The boot options' settings, also switchable at run time (an enumeration kept in an int). */
static_assert(sizeof(enum ftrace_dump_mode) == sizeof(int));
struct ctl_table trace_sysctl_table[] = {
	{ .procname = "tracepoint_printk", .data = &tracepoint_printk, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = tracepoint_printk_sysctl },
	{ .procname = "ftrace_dump_on_oops", .data = &ftrace_dump_on_oops, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "traceoff_on_warning", .data = &__disable_trace_on_warning, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{},
};

int __init trace_sysctl_init(void)
{
	register_sysctl("kernel", trace_sysctl_table);
	return 0;
}
fs_initcall(trace_sysctl_init);

void trace_init_global_iter(struct trace_iterator *iter)
{
	iter->tr = &global_trace;
	iter->trace = global_trace.current_trace;
	iter->cpu_file = -1;
	// buffer_iter stays null, so the dump peeks at and consumes the live buffer and needs no
	// allocation.
	iter->trace_buffer = &global_trace.trace_buffer;
	if (ring_buffer_overruns(iter->trace_buffer->buffer))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	if (trace_clocks[global_trace.clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
}

void trace_printk_seq(struct trace_seq *s)
{
	// Text beyond 1000 bytes of a record is cut before it goes to the console. The buffer is then
	// reset for the next one.
	unsigned int len = min(trace_seq_used(s), 1000U);

	if (WARN_ON_ONCE(len >= TRACE_SEQ_BUFFER_SIZE))
		len = TRACE_SEQ_BUFFER_SIZE - 1;
	s->buffer[len] = 0;
	printk(KERN_EMERG "%s", s->buffer);
	trace_seq_init(s);
}

int trace_panic_handler(struct notifier_block *, unsigned long, void *)
{
	if (ftrace_dump_on_oops)
		ftrace_dump(ftrace_dump_on_oops);
	return 0;
}

int trace_die_handler(struct notifier_block *, unsigned long val, void *)
{
	if (val == DIE_OOPS && ftrace_dump_on_oops)
		ftrace_dump(ftrace_dump_on_oops);
	return 0;
}

constinit struct notifier_block trace_panic_notifier = { trace_panic_handler, nullptr, 150 };
constinit struct notifier_block trace_die_notifier = { trace_die_handler, nullptr, 200 };

} // namespace

// Stops recording at a warning when the option asks for it, so the records that led up to the
// warning are kept.
extern "C" void disable_trace_on_warning(void)
{
	if (__disable_trace_on_warning)
		tracing_off();
}

// Prints the top-level buffer to the console, oldest record first, and consumes it. It is meant
// for a failing system: it takes no sleeping lock and uses static storage. Recording is left off
// afterwards, so it has to be switched on again by hand.
extern "C" void ftrace_dump(enum ftrace_dump_mode oops_dump_mode)
{
	struct trace_iterator *iter = &dump_iter;
	unsigned int old_userobj;
	unsigned long flags;
	int cnt = 0, cpu;

	// A second CPU, or a failure during the dump itself, leaves at once and does not wait, so
	// output does not interleave and a nested call cannot hang.
	if (atomic_inc_return(&dump_running) != 1) {
		atomic_dec(&dump_running);
		return;
	}
	if (!global_trace.trace_buffer.buffer) {
		atomic_dec(&dump_running);
		return;
	}
	tracing_off();
	local_irq_save(flags);
	memset(iter, 0, sizeof(*iter));
	trace_init_global_iter(iter);
	// Raises each CPU's disabled count for the duration of the dump, for writers that check it.
	// The label at the end lowers it again for the same set of CPUs.
	for_each_cpu(cpu, &tracing_buffer_mask)
		atomic_inc(&iter->trace_buffer->data[cpu].disabled);
	old_userobj = global_trace.trace_flags & TRACE_ITER_SYM_USEROBJ;
	global_trace.trace_flags &= ~TRACE_ITER_SYM_USEROBJ;

	switch (oops_dump_mode) {
	case DUMP_ALL:
		iter->cpu_file = -1;
		break;
	case DUMP_ORIG:
		iter->cpu_file = raw_smp_processor_id();
		break;
	case DUMP_NONE:
		goto out_enable;
	default:
		printk(KERN_EMERG "Bad dumping mode, switching to all CPUs dump\n");
		iter->cpu_file = -1;
	}
	printk(KERN_EMERG "Dumping ftrace buffer:\n");
	/* The function tracer shut itself down: its records may have stopped early. */
	if (ftrace_is_dead()) {
		printk(KERN_DEFAULT "# WARNING: FUNCTION TRACING IS CORRUPTED\n");
		printk(KERN_DEFAULT "#          MAY BE MISSING FUNCTION EVENTS\n");
	}
	while (!trace_empty(iter)) {
		if (!cnt)
			printk(KERN_EMERG "---------------------------------\n");
		cnt++;
		// Resets the text and all fields after it for each record, as the pipe reader does, so
		// nothing carries over from the previous line.
		memset(&iter->seq, 0, sizeof(struct trace_iterator) - offsetof(struct trace_iterator, seq));
		trace_seq_init(&iter->seq);
		iter->iter_flags |= TRACE_FILE_LAT_FMT;
		iter->pos = -1;
		// Consuming the printed record is what moves the loop on, since there is no private
		// iterator to advance.
		if (trace_find_next_entry_inc(iter)) {
			if (print_trace_line(iter) != TRACE_TYPE_NO_CONSUME)
				ring_buffer_consume(iter->trace_buffer->buffer, iter->cpu, &iter->ts, &iter->lost_events);
		}
		// A slow console can keep interrupts off for a long time; without this the watchdog would
		// report a lockup during the dump.
		touch_nmi_watchdog();
		trace_printk_seq(&iter->seq);
	}
	if (!cnt)
		printk(KERN_EMERG "   (ftrace buffer empty)\n");
	else
		printk(KERN_EMERG "---------------------------------\n");

out_enable:
	global_trace.trace_flags |= old_userobj;
	for_each_cpu(cpu, &tracing_buffer_mask)
		atomic_dec(&iter->trace_buffer->data[cpu].disabled);
	atomic_dec(&dump_running);
	local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(ftrace_dump);

namespace {

/* --- start-up --- */

int __init tracer_alloc_buffers(void)
{
	unsigned long ring_buf_size;

	// The mask decides which CPUs get bookkeeping and files, so it is set before anything is
	// allocated. Possible CPUs, and not just online ones, are included.
	cpumask_copy(&tracing_buffer_mask, cpu_possible_mask);
	cpumask_setall(&global_trace.tracing_cpumask);
	raw_spin_lock_init(&global_trace.start_lock);
	// Must precede the allocation below, which reads the overwrite option from these flags.
	global_trace.trace_flags = TRACE_DEFAULT_FLAGS;
	// Unless a boot option wants to record from the start, memory is saved by asking for 1 byte
	// and growing the buffers when tracing is first used.
	ring_buf_size = ring_buffer_expanded ? trace_buf_size : 1;

	temp_buffer = ring_buffer_alloc(PAGE_SIZE, RB_FL_OVERWRITE);
	if (!temp_buffer)
		return -ENOMEM;
	savedcmd = allocate_cmdlines_buffer(SAVED_CMDLINES_DEFAULT);
	if (!savedcmd)
		goto out_free_temp;
	raw_spin_lock_init(&global_trace.max_lock);
	if (allocate_trace_buffers(&global_trace, ring_buf_size) < 0) {
		pr_err("tracer: failed to allocate ring buffer!\n");
		WARN_ON(1);
		goto out_free_cmdlines;
	}
	// Recording was switched off before there was a buffer, and only buffer_disabled remembers it.
	// Calling tracing_off again passes it on to the ring buffer.
	if (global_trace.buffer_disabled)
		tracing_off();
	if (trace_boot_clock_set && tracing_set_clock(&global_trace, trace_boot_clock_buf) < 0)
		pr_warn("Trace clock %s not defined, going back to default\n", trace_boot_clock_buf);
	global_trace.current_trace = &nop_trace;
	init_trace_flags_index(&global_trace);
	// The buffers, the current tracer and the option index are in place, so files may be opened
	// and tracers started from here on.
	tracing_disabled = 0;
	atomic_notifier_chain_register(&panic_notifier_list, &trace_panic_notifier);
	register_die_notifier(&trace_die_notifier);
	global_trace.flags = TRACE_ARRAY_FL_GLOBAL;
	trace_access_lock_init();
	INIT_LIST_HEAD(&global_trace.events);
	list_add(&global_trace.list, &ftrace_trace_arrays);
	// Options of a tracer that is not running yet are not found in this pass; start_bootup_tracer
	// applies the list once more.
	if (trace_boot_options_set)
		apply_trace_boot_options();
	/* The first tracer: a boot request for "nop" is met here. */
	nop_trace.enabled++;
	// Comes after the array is listed and initialised, because registering may start the tracer
	// right away.
	register_tracer(&nop_trace);
	return 0;

// Undone in reverse order of allocation. tracing_disabled is still 1 here, so the files are not
// created later.
out_free_cmdlines:
	free_saved_cmdlines_buffer(savedcmd);
	savedcmd = nullptr;
out_free_temp:
	ring_buffer_free(temp_buffer);
	temp_buffer = nullptr;
	return -ENOMEM;
}

/* The debug file system's "tracing": a tracefs of its own is mounted there when first walked into. */
constinit struct dentry *tracing_debugfs_dir;

struct vfsmount *trace_automount(struct dentry *mntpt, void *)
{
	struct file_system_type *type = get_fs_type("tracefs");

	// A null result tells the path walk that nothing could be mounted, and the lookup fails there.
	if (!type)
		return nullptr;
	struct vfsmount *mnt = vfs_submount(mntpt, type, "tracefs", nullptr);
	put_filesystem(type);
	if (IS_ERR(mnt))
		return nullptr;
	/* The walk that mounts it keeps a reference of its own until it has crossed. */
	mntget(mnt);
	return mnt;
}

/*
 * The root the top-level files are made in: the tracefs root (nullptr),
 * once the debug file system's "tracing" leads there too; an error
 * pointer when neither file system is up or the point cannot be made.
 */
struct dentry *tracing_init_dentry(void)
{
	// Already set up by an earlier call, so this may be called repeatedly.
	if (tracing_debugfs_dir)
		return nullptr;
	if (WARN_ON(!tracefs_initialized()) || WARN_ON(!debugfs_initialized()))
		return static_cast<struct dentry *>(ERR_PTR(-ENODEV));
	tracing_debugfs_dir = debugfs_create_automount("tracing", nullptr, trace_automount, nullptr);
	if (!tracing_debugfs_dir) {
		pr_warn_once("Could not create debugfs directory 'tracing'\n");
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	return nullptr;
}

int __init tracer_init_tracefs(void)
{
	// The buffers could not be allocated. Boot continues without any trace files.
	if (tracing_disabled)
		return 0;
	if (IS_ERR(tracing_init_dentry()))
		return 0;
	init_tracer_tracefs(&global_trace, nullptr);
	event_trace_init();
	trace_create_file("tracing_thresh", 0644, nullptr, &tracing_thresh, &tracing_thresh_fops);
	trace_create_file("saved_cmdlines", 0444, nullptr, nullptr, &tracing_saved_cmdlines_fops);
	trace_create_file("saved_cmdlines_size", 0644, nullptr, nullptr, &tracing_saved_cmdlines_size_fops);
	ftrace_init_tracefs_toplevel();
	// Made last, so the first instance can only be created once the top-level files and events are
	// ready.
	trace_instance_dir = tracefs_create_instance_dir("instances", nullptr, instance_mkdir, instance_rmdir);
	if (!trace_instance_dir)
		pr_warn("Failed to create instances directory\n");
	return 0;
}

} // namespace

extern "C" void __init trace_init(void)
{
	// The iterator for printing to the console is allocated first; if that fails, console printing
	// is given up and tracing itself goes on.
	if (tracepoint_printk) {
		tracepoint_print_iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(*tracepoint_print_iter), GFP_KERNEL));
		if (WARN_ON(!tracepoint_print_iter))
			tracepoint_printk = 0;
	}
	tracer_alloc_buffers();
	if (tracepoint_print_iter)
		tracepoint_print_iter->tr = &global_trace;
	// The events come after the buffers and the top-level array, which they attach to.
	trace_event_init();
}

fs_initcall(tracer_init_tracefs);

namespace {

/* Every built-in tracer has registered by now: a boot tracer still waited for never will. */
int __init clear_boot_tracer(void)
{
	if (!default_bootup_tracer)
		return 0;
	pr_info("ftrace bootup tracer '%s' not registered.\n", default_bootup_tracer);
	// The name lies in start-up memory that is about to be released. Left in place, the pointer
	// would be read again when a module registers a tracer.
	default_bootup_tracer = nullptr;
	return 0;
}
late_initcall_sync(clear_boot_tracer);

} // namespace

// Saves the present top-level trace by exchanging the buffers. It does not allocate, so
// tracing_alloc_snapshot must have been called before; otherwise it leaves a message in the trace
// and stops recording.
extern "C" void tracing_snapshot(void)
{
	tracing_snapshot_instance(&global_trace);
}
EXPORT_SYMBOL_GPL(tracing_snapshot);

// Gives the snapshot buffer its full size. It takes a mutex and may allocate memory, so it has to
// be called where sleeping is allowed. Repeated calls return 0 at once.
extern "C" int tracing_alloc_snapshot(void)
{
	int ret;

	{
		MutexGuard guard(trace_types_lock);
		ret = tracing_alloc_snapshot_instance(&global_trace);
	}
	WARN_ON(ret < 0);
	return ret;
}
EXPORT_SYMBOL_GPL(tracing_alloc_snapshot);

/*
 * The function command "snapshot" (FUNCTION:snapshot[:COUNT] in
 * set_ftrace_filter): a hit of the function takes a snapshot of the
 * top-level buffer, COUNT times or without limit.
 */
namespace {

/* The probe's data word is its remaining count; -1 is unlimited. */
long &snapshot_count(void **data) { return *reinterpret_cast<long *>(data); }

void ftrace_snapshot(unsigned long, unsigned long, void **)
{
	tracing_snapshot();
}

void ftrace_count_snapshot(unsigned long, unsigned long, void **data)
{
	// With a count of 2 the first two hits take a snapshot and lower it to 1 and then 0, and later
	// hits return early. -1 is left untouched and so does not run out.
	long count = READ_ONCE(snapshot_count(data));

	if (!count)
		return;
	if (count != -1)
		WRITE_ONCE(snapshot_count(data), count - 1);
	tracing_snapshot();
}

int ftrace_snapshot_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	// Here the data word is passed by value, so the count is in the pointer itself; the hit
	// function gets the address of that word.
	long count = (long)data;

	seq_printf(m, "%ps:", (void *)ip);
	seq_puts(m, "snapshot");
	if (count == -1)
		seq_puts(m, ":unlimited\n");
	else
		seq_printf(m, ":count=%ld\n", count);
	return 0;
}

constinit struct ftrace_probe_ops snapshot_probe_ops = { ftrace_snapshot, nullptr, nullptr, ftrace_snapshot_print };
constinit struct ftrace_probe_ops snapshot_count_probe_ops = { ftrace_count_snapshot, nullptr, nullptr,
							       ftrace_snapshot_print };

int ftrace_trace_snapshot_callback(struct ftrace_hash *, char *glob, char *, char *param, int enable)
{
	// A parameter after the command name selects the counting probe; without one each hit takes a
	// snapshot.
	struct ftrace_probe_ops *ops = param ? &snapshot_count_probe_ops : &snapshot_probe_ops;

	/* Adding the probe needs the snapshot buffer first. */
	if (enable && glob[0] != '!') {
		int ret;
		{
			MutexGuard guard(trace_types_lock);
			ret = tracing_alloc_snapshot_instance(&global_trace);
		}
		if (ret < 0)
			return ret;
	}
	return ftrace_trace_probe_callback(ops, glob, param, enable);
}

constinit struct ftrace_func_command ftrace_snapshot_cmd = { LIST_HEAD_INIT(ftrace_snapshot_cmd.list), "snapshot",
							     ftrace_trace_snapshot_callback };

int __init register_snapshot_cmd(void)
{
	return register_ftrace_command(&ftrace_snapshot_cmd);
}
core_initcall(register_snapshot_cmd);

} // namespace

// Allocates if necessary and then takes the snapshot, so it has the same calling context limits as
// tracing_alloc_snapshot. If the allocation fails no snapshot is attempted, which also avoids
// stopping the trace.
extern "C" void tracing_snapshot_alloc(void)
{
	if (tracing_alloc_snapshot() < 0)
		return;
	tracing_snapshot();
}
EXPORT_SYMBOL_GPL(tracing_snapshot_alloc);
