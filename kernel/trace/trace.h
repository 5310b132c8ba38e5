/*
 * The tracing core's own structures: trace arrays and their buffers,
 * tracers, records and the iterators that print them.
 */
#pragma once
#include <varno/types.h>
#include <stdarg.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/list.h>
#include <varno/mmiotrace.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <asm/page.h>
#include <varno/ring_buffer.h>
#include <varno/spinlock.h>
#include <varno/time64.h>
#include <varno/trace_seq.h>
#include <varno/tracing.h>
#include <varno/ftrace.h>

struct dentry;
struct file_operations;
struct inode;
struct pt_regs;
struct file;
struct task_struct;
struct seq_file;
struct trace_array;
struct trace_iterator;

/* Record types of the core. */
enum trace_type {
	__TRACE_FIRST_TYPE = 0,
	TRACE_FN,
	TRACE_CTX,
	TRACE_WAKE,
	TRACE_STACK,
	TRACE_PRINT,
	TRACE_BPRINT,
	TRACE_MMIO_RW,
	TRACE_MMIO_MAP,
	TRACE_BRANCH,
	TRACE_GRAPH_RET,
	TRACE_GRAPH_ENT,
	TRACE_USER_STACK,
	TRACE_BLK,
	TRACE_BPUTS,
	TRACE_HWLAT,
	__TRACE_LAST_TYPE,
};

enum trace_flag_type {
	TRACE_FLAG_IRQS_OFF = 0x01,
	TRACE_FLAG_IRQS_NOSUPPORT = 0x02,
	TRACE_FLAG_NEED_RESCHED = 0x04,
	TRACE_FLAG_HARDIRQ = 0x08,
	TRACE_FLAG_SOFTIRQ = 0x10,
	TRACE_FLAG_PREEMPT_RESCHED = 0x20,
	TRACE_FLAG_NMI = 0x40,
	TRACE_FLAG_NEED_RESCHED_LAZY = 0x80,
};

struct trace_entry {
	unsigned short type;
	unsigned char flags;
	unsigned char preempt_count;
	int pid;
	unsigned short migrate_disable;
	unsigned short padding;
	unsigned char preempt_lazy_count;
};
static_assert(sizeof(struct trace_entry) == 16);

/* The graph tracer's records. */
struct ftrace_graph_ent_entry {
	struct trace_entry ent;
	struct ftrace_graph_ent graph_ent;
} __attribute__((packed));
static_assert(sizeof(struct ftrace_graph_ent_entry) == 28);

struct ftrace_graph_ret_entry {
	struct trace_entry ent;
	unsigned long func;
	unsigned long overrun;
	unsigned long long calltime;
	unsigned long long rettime;
	int depth;
} __attribute__((packed));
static_assert(sizeof(struct ftrace_graph_ret_entry) == 52);

struct print_entry {
	struct trace_entry ent;
	unsigned long ip;
	char buf[];
};
static_assert(__builtin_offsetof(struct print_entry, buf) == 24);

/* trace_printk text kept as its format and binary arguments (TRACE_BPRINT). */
struct bprint_entry {
	struct trace_entry ent;
	unsigned long ip;
	const char *fmt;
	u32 buf[];
};
static_assert(__builtin_offsetof(struct bprint_entry, buf) == 32);

/* A constant string kept by address (TRACE_BPUTS). */
struct bputs_entry {
	struct trace_entry ent;
	unsigned long ip;
	const char *str;
};
static_assert(sizeof(struct bputs_entry) == 32);

/* A function call: the function and its caller. */
struct ftrace_entry {
	struct trace_entry ent;
	unsigned long ip;
	unsigned long parent_ip;
};
static_assert(sizeof(struct ftrace_entry) == 32);

/* A context switch (TRACE_CTX) or a wake-up (TRACE_WAKE): "prev" is the switched-out task or the waker. */
struct ctx_switch_entry {
	struct trace_entry ent;
	unsigned int prev_pid;
	unsigned int next_pid;
	unsigned int next_cpu;
	unsigned char prev_prio;
	unsigned char prev_state;
	unsigned char next_prio;
	unsigned char next_state;
};
static_assert(__builtin_offsetof(struct ctx_switch_entry, next_cpu) == 24);
static_assert(__builtin_offsetof(struct ctx_switch_entry, prev_prio) == 28);
static_assert(sizeof(struct ctx_switch_entry) == 32);

/* A kernel stack: size return addresses, at least 8 slots (the rest zero). */
struct stack_entry {
	struct trace_entry ent;
	int size;
	u64 caller[];
};
static_assert(__builtin_offsetof(struct stack_entry, caller) == 24);

/* The user-space return addresses of a task (TRACE_USER_STACK): unused slots are 0, an end is all-ones. */
constexpr int FTRACE_USER_STACK_SLOTS = 8;
struct userstack_entry {
	struct trace_entry ent;
	unsigned int tgid;
	u64 caller[FTRACE_USER_STACK_SLOTS];
};
static_assert(__builtin_offsetof(struct userstack_entry, caller) == 24 && sizeof(struct userstack_entry) == 88);

/* A branch-likelihood sample: defined for readers of the "ftrace" events; nothing writes one. */
constexpr int TRACE_FUNC_SIZE = 30;
constexpr int TRACE_FILE_SIZE = 20;
struct trace_branch {
	struct trace_entry ent;
	unsigned line;
	char func[TRACE_FUNC_SIZE + 1];
	char file[TRACE_FILE_SIZE + 1];
	char correct;
};
static_assert(__builtin_offsetof(struct trace_branch, file) == 51 && sizeof(struct trace_branch) == 76);

/* A sample of the hardware latency detector (trace_hwlat.cpp); durations in microseconds. */
/* A traced device access and a traced mapping (kernel/trace/trace_mmiotrace.cpp). */
struct trace_mmiotrace_rw {
	struct trace_entry ent;
	struct mmiotrace_rw rw;
};

struct trace_mmiotrace_map {
	struct trace_entry ent;
	struct mmiotrace_map map;
};

struct hwlat_entry {
	struct trace_entry ent;
	u64 duration;
	u64 outer_duration;
	u64 nmi_total_ts;
	struct timespec64 timestamp;
	u32 nmi_count;
	u32 seqnum;
};
static_assert(__builtin_offsetof(struct hwlat_entry, duration) == 16);
static_assert(__builtin_offsetof(struct hwlat_entry, timestamp) == 40);
static_assert(__builtin_offsetof(struct hwlat_entry, nmi_count) == 56);
static_assert(sizeof(struct hwlat_entry) == 64);

/* Core option bits, one list: bit number, name. */
#define TRACE_ITER_LIST(C)                                                     \
	C(PRINT_PARENT, "print-parent")                                        \
	C(SYM_OFFSET, "sym-offset")                                            \
	C(SYM_ADDR, "sym-addr")                                                \
	C(VERBOSE, "verbose")                                                  \
	C(RAW, "raw")                                                          \
	C(HEX, "hex")                                                          \
	C(BIN, "bin")                                                          \
	C(BLOCK, "block")                                                      \
	C(PRINTK, "trace_printk")                                              \
	C(ANNOTATE, "annotate")                                                \
	C(USERSTACKTRACE, "userstacktrace")                                    \
	C(SYM_USEROBJ, "sym-userobj")                                          \
	C(PRINTK_MSGONLY, "printk-msg-only")                                   \
	C(CONTEXT_INFO, "context-info")                                        \
	C(LATENCY_FMT, "latency-format")                                       \
	C(RECORD_CMD, "record-cmd")                                            \
	C(OVERWRITE, "overwrite")                                              \
	C(STOP_ON_FREE, "disable_on_free")                                     \
	C(IRQ_INFO, "irq-info")                                                \
	C(MARKERS, "markers")                                                  \
	C(EVENT_FORK, "event-fork")                                            \
	C(FUNCTION, "function-trace")                                          \
	C(DISPLAY_GRAPH, "display-graph")                                      \
	C(STACKTRACE, "stacktrace")

#define TRACE_ITER_BIT_ENUM(n, s) TRACE_ITER_##n##_BIT,
enum trace_iterator_bits { TRACE_ITER_LIST(TRACE_ITER_BIT_ENUM) TRACE_ITER_LAST_BIT };
#undef TRACE_ITER_BIT_ENUM
#define TRACE_ITER_FLAG_ENUM(n, s) TRACE_ITER_##n = 1U << TRACE_ITER_##n##_BIT,
enum trace_iterator_flags : u32 { TRACE_ITER_LIST(TRACE_ITER_FLAG_ENUM) };
#undef TRACE_ITER_FLAG_ENUM
/* The symbol-printing bits handed to output functions. */
constexpr u32 TRACE_ITER_SYM_MASK = TRACE_ITER_PRINT_PARENT | TRACE_ITER_SYM_OFFSET | TRACE_ITER_SYM_ADDR;

enum print_line_t {
	TRACE_TYPE_PARTIAL_LINE = 0,
	TRACE_TYPE_HANDLED = 1,
	TRACE_TYPE_UNHANDLED = 2,
	TRACE_TYPE_NO_CONSUME = 3,
};

/*
 * Output types: the printers of one record type, found by the type number
 * (trace_output.cpp). Type 0 at registration asks for a number of its own.
 */
struct trace_event;
typedef enum print_line_t (*trace_print_func)(struct trace_iterator *iter, int flags, struct trace_event *event);

struct trace_event_functions {
	trace_print_func trace;
	trace_print_func raw;
	trace_print_func hex;
	trace_print_func binary;
};

struct trace_event {
	struct hlist_node node;
	struct list_head list;
	int type;
	struct trace_event_functions *funcs;
};

/* The largest type number handed out. */
constexpr int TRACE_EVENT_TYPE_MAX = 65535;

int register_trace_event(struct trace_event *event);
int unregister_trace_event(struct trace_event *event);
/* The same with trace_event_sem already held for writing. */
int __unregister_trace_event(struct trace_event *event);
/* The caller holds trace_event_sem (trace_event_read_lock). */
struct trace_event *ftrace_find_event(int type);
void trace_event_read_lock(void);
void trace_event_read_unlock(void);
extern struct rw_semaphore trace_event_sem;
enum print_line_t trace_nop_print(struct trace_iterator *iter, int flags, struct trace_event *event);

/* A table of flag names or symbolic values, ended by an entry without name. */
struct trace_print_flags;

/* The helpers of event printers: each writes into p and returns the text's start. */
const char *trace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				  const struct trace_print_flags *flag_array);
const char *trace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				    const struct trace_print_flags *symbol_array);
const char *trace_print_bitmask_seq(struct trace_seq *p, void *bitmask_ptr, unsigned int bitmask_size);
const char *trace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int buf_len);
const char *trace_print_array_seq(struct trace_seq *p, const void *buf, int count, size_t el_size);
enum print_line_t trace_raw_output_prep(struct trace_iterator *iter, struct trace_event *event);
__printf(3, 4) enum print_line_t trace_output_call(struct trace_iterator *iter, const char *name, const char *fmt,
						   ...);
/* "printk-msg-only": the message of a print record alone. */
enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter);
/* The delay mark of the latency format: blank up to 10 us, then "+", "!", "#", "*", "@", "$". */
char trace_find_mark(unsigned long long d);

/* An option of one tracer, shown in "trace_options" while it is the array's tracer. */
struct tracer_opt {
	const char *name;
	u32 bit;
};

/* A tracer's option word (shared by every array that runs it) and the options' names, ended by a null name. */
struct tracer_flags {
	u32 val;
	struct tracer_opt *opts;
	struct tracer *trace; /* set when the tracer is registered */
};

/* One file of a tracer's own option in an array's "options" directory. */
struct trace_option_dentry {
	struct tracer_opt *opt;
	struct tracer_flags *flags;
	struct trace_array *tr;
	struct dentry *entry;
};

/* The option files of one tracer in one array: one per option, then an empty end entry. */
struct trace_options {
	struct tracer *tracer;
	struct trace_option_dentry *topts;
};

struct tracer {
	const char *name;
	int (*init)(struct trace_array *tr);
	void (*reset)(struct trace_array *tr);
	void (*start)(struct trace_array *tr);
	void (*stop)(struct trace_array *tr);
	int (*update_thresh)(struct trace_array *tr);
	void (*open)(struct trace_iterator *iter);
	void (*close)(struct trace_iterator *iter);
	void (*print_header)(struct seq_file *m);
	enum print_line_t (*print_line)(struct trace_iterator *iter);
	/* A core option bit of an array where this tracer is current is about to change; non-zero refuses. */
	int (*flag_changed)(struct trace_array *tr, u32 mask, int set);
	struct tracer *next;
	int enabled;
	int ref;
	bool print_max;
	bool allow_instances;
	/* Swaps buffers with the max buffer: switching to it allocates one, snapshots are refused. */
	bool use_max_tr;
	/* The tracer's own options, and the hook told of a change before it is stored (non-zero refuses). */
	struct tracer_flags *flags;
	int (*set_flag)(struct trace_array *tr, u32 old_flags, u32 bit, int set);
	/* A "trace_pipe" reader opens and closes. */
	void (*pipe_open)(struct trace_iterator *iter);
	void (*pipe_close)(struct trace_iterator *iter);
	/* Text of its own a "trace_pipe" read gives before the records; non-zero ends the read with it. */
	ssize_t (*read)(struct trace_iterator *iter, struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos);
};

struct trace_array_cpu {
	atomic_t disabled;
	/* A spare ring-buffer page slot; no tracer keeps one here. */
	void *buffer_page;
	unsigned long entries; /* the per-CPU ring-buffer size in bytes */
	/* In the max buffer: the description of the recorded maximum. */
	unsigned long saved_latency;
	unsigned long critical_start;
	unsigned long critical_end;
	/* Latency tracers: which measured interval the start and end above belong to. */
	unsigned long critical_sequence;
	unsigned long nice;
	unsigned long policy;
	unsigned long rt_priority;
	unsigned long skipped_entries;
	/* Latency tracers: when the measured interval began on this CPU. */
	u64 preempt_timestamp;
	pid_t pid;
	unsigned int uid;
	char comm[16];
	bool ignore_pid;
	bool ftrace_ignore_pid; /* the task running here is not in the array's function_pids */
};

/* A set of process identifiers (trace_pid.cpp). */
struct trace_pid_list {
	int pid_max;
	unsigned long *pids;
};

/* The word parser of written files. */
struct trace_parser {
	bool cont;
	char *buffer;
	unsigned idx;
	unsigned size;
};

bool trace_find_filtered_pid(struct trace_pid_list *filtered_pids, pid_t search_pid);
bool trace_ignore_this_task(struct trace_pid_list *filtered_pids, struct task_struct *task);
void trace_filter_add_remove_task(struct trace_pid_list *pid_list, struct task_struct *self, struct task_struct *task);
void trace_event_follow_fork(struct trace_array *tr, bool enable);
void trace_free_pid_list(struct trace_pid_list *pid_list);
void *trace_pid_next(struct trace_pid_list *pid_list, void *v, loff_t *pos);
void *trace_pid_start(struct trace_pid_list *pid_list, loff_t *pos);
int trace_pid_show(struct seq_file *m, void *v);
int trace_parser_get_init(struct trace_parser *parser, int size);
void trace_parser_put(struct trace_parser *parser);
int trace_get_user(struct trace_parser *parser, const char __user *ubuf, size_t cnt, loff_t *ppos);
int trace_pid_write(struct trace_pid_list *filtered_pids, struct trace_pid_list **new_pid_list,
		    const char __user *ubuf, size_t cnt);

struct trace_buffer {
	struct trace_array *tr;
	struct ring_buffer *buffer;
	struct trace_array_cpu *data; /* one per possible CPU */
	u64 time_start;
	int cpu;
};

#define TRACE_ARRAY_FL_GLOBAL 1

constexpr int NR_SYSCALL_EVENT_SLOTS = 548;

struct trace_array {
	struct list_head list;
	char *name;
	struct trace_buffer trace_buffer;
	struct trace_buffer max_buffer;     /* snapshots */
	bool allocated_snapshot;
	unsigned long max_latency;
	raw_spinlock_t max_lock;
	int buffer_disabled;
	int stop_count;
	int clock_id;
	struct tracer *current_trace;
	u32 trace_flags;
	unsigned char trace_flags_index[32];
	unsigned int flags;
	raw_spinlock_t start_lock;
	struct dentry *dir;
	struct dentry *options;
	/* The option files of the tracers that have options, one entry per tracer; under trace_types_lock. */
	struct trace_options *topts;
	int nr_topts;
	struct dentry *percpu_dir;
	struct cpumask tracing_cpumask;
	int ref;
	struct list_head events;      /* trace_event_file of this array */
	struct trace_pid_list *filtered_pids;
	struct trace_pid_list *function_pids; /* set_ftrace_pid */
	struct ftrace_ops *ops;                /* the function tracer's client */
	int function_enabled;
	struct dentry *event_dir;
	/* The enabled system-call events of this array, by number (trace_syscalls.cpp). */
	int sys_refcount_enter;
	int sys_refcount_exit;
	struct trace_event_file *enter_syscall_files[NR_SYSCALL_EVENT_SLOTS];
	struct trace_event_file *exit_syscall_files[NR_SYSCALL_EVENT_SLOTS];
};

#define TRACE_FILE_LAT_FMT    1
#define TRACE_FILE_ANNOTATE   2
#define TRACE_FILE_TIME_IN_NS 4

struct trace_iterator {
	struct trace_array *tr;
	struct tracer *trace;
	struct trace_buffer *trace_buffer;
	int cpu_file;
	struct mutex mutex;
	struct ring_buffer_iter **buffer_iter;
	unsigned long iter_flags;
	bool snapshot;
	struct cpumask started;
	/* The current tracer's reader state (its open/pipe_open callbacks). */
	void *private_data;
	/* Scratch text of event printers (flag names, hex dumps), set up per record. */
	struct trace_seq tmp_seq;
	/* Cleared from here on for every trace_pipe read. */
	struct trace_seq seq;
	struct trace_entry *ent;
	unsigned long lost_events;
	int leftover;
	int ent_size;
	int cpu;
	u64 ts;
	loff_t pos;
	long idx;
};

/*
 * A data page trace_pipe_raw handed to a pipe: it goes back to the ring
 * buffer when its last pipe buffer does. Copies of one pipe buffer (tee)
 * live in different pipes and are released under different locks.
 */
struct buffer_ref {
	/* Held until the last pipe buffer goes: the instance cannot be removed under the page. */
	struct trace_array *tr;
	struct ring_buffer *buffer;
	void *page;
	atomic_t ref;
};

/* How a filter reads a field. */
enum {
	FILTER_OTHER = 0,
	FILTER_STATIC_STRING,
	FILTER_DYN_STRING,
	FILTER_PTR_STRING,
	FILTER_TRACE_FN,
	FILTER_COMM,
	FILTER_CPU,
};

/*
 * One field of an event's record; FILTER_OTHER types are told by their
 * type text. Events describe their fields in tables; the fields an event
 * has are defined from them into its list when it is registered.
 */
struct ftrace_event_field {
	const char *type;
	const char *name;
	int offset;
	int size;
	int is_signed;
	int filter_type;
	struct list_head link; /* in the event's field list, newest first */
};

/*
 * The record header's fields, shown by every "format" file before the
 * event's own, and the filter pseudo-fields of every event (CPU, cpu, COMM
 * and comm, read from the recording CPU and task); both lists are defined
 * when tracefs starts, the last-defined field first.
 */
extern struct list_head ftrace_common_fields;
extern struct list_head ftrace_generic_fields;
/* The first field of the list with exactly this name. */
const struct ftrace_event_field *__find_event_field(const struct list_head *head, const char *name);

/* Event filters (trace_events_filter.cpp). */
struct event_filter;
struct trace_event_call;
/* With set_str a failed filter is still made, passing everything and keeping its text and report. */
int create_event_filter(struct trace_event_call *call, const char *filter_str, bool set_str,
			struct event_filter **filterp);
/* A field by name in a field list, then among the generic and the common fields. */
const struct ftrace_event_field *find_event_field(const struct list_head *fields, const char *name);
/* Globs of filters and of the function tracer's filter files. */
enum regex_type { MATCH_FULL = 0, MATCH_FRONT_ONLY, MATCH_MIDDLE_ONLY, MATCH_END_ONLY };
/* Splits "[!]glob" into its kind and search text (may end the text early); *not_ is set for a leading "!". */
enum regex_type filter_parse_regex(char *buff, int len, char **search, int *not_);
void free_event_filter(struct event_filter *filter);
/*
 * The function event's filter as function-tracer patterns of ops: "ip == GLOB" terms
 * (traced) and "ip != GLOB" terms (left out) joined by "||"; anything else -EINVAL.
 */
int ftrace_function_set_filter(struct ftrace_ops *ops, struct event_filter *filter);
/*
 * A client not yet registered takes the functions another client selects
 * now: copies of its filter and notrace sets (ftrace.cpp). 0, -EBUSY for
 * a registered dst, or -ENOMEM.
 */
int ftrace_copy_filter(struct ftrace_ops *dst, struct ftrace_ops *src);
/* The return stack each processor's idle task graph-traces on (ftrace.cpp). */
struct ftrace_ret_stack;
DECLARE_PER_CPU(struct ftrace_ret_stack *, idle_ret_stack);
int filter_match_preds(struct event_filter *filter, void *rec);
void print_event_filter(struct event_filter *filter, struct trace_seq *s);
int filter_assign_type(const char *type);

extern struct trace_array global_trace;
extern struct mutex trace_types_lock;
extern struct list_head ftrace_trace_arrays;
extern int tracing_disabled;
/* "tp_printk": committed event records are also printed to the console, through this iterator under its lock. */
extern int tracepoint_printk;
extern struct trace_iterator *tracepoint_print_iter;
extern raw_spinlock_t tracepoint_iter_lock;
/* Set for good once the tracing core failed to start (or before it did): its files refuse to open. */
bool tracing_is_disabled(void);
/* The open of the simple tracefs files: -ENODEV while tracing is disabled, else the inode's object as private data. */
int tracing_open_generic(struct inode *inode, struct file *filp);

extern "C" void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc);
struct ring_buffer_event *trace_buffer_lock_reserve(struct ring_buffer *buffer, int type, unsigned long len,
						    unsigned long flags, int pc);
void __buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
/* Withdraws a reserved record: a staged one only gives its slot back. */
void __trace_event_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
/*
 * The per-CPU staging pages that filtered and trigger-only event records
 * are built in: one header word, the length word, then the record.
 * Reference-counted; both under event_mutex.
 */
constexpr unsigned long TRACE_BUFFERED_EVENT_MAX = PAGE_SIZE - 8;
DECLARE_PER_CPU(struct ring_buffer_event *, trace_buffered_event);
DECLARE_PER_CPU(int, trace_buffered_event_cnt);
extern int trace_buffered_event_ref;
void trace_buffered_event_enable(void);
void trace_buffered_event_disable(void);
/* A core record the event's event-wide filter rejects is withdrawn: 1, else 0. */
int call_filter_check_discard(struct trace_event_call *call, void *rec, struct ring_buffer *buffer,
			      struct ring_buffer_event *event);
/* The "ftrace" events that describe the core's own records (trace_export.cpp). */
extern struct trace_event_call event_function;
extern struct trace_event_call event_kernel_stack;
extern struct trace_event_call event_user_stack;
extern struct trace_event_call event_print;
extern struct trace_event_call event_bprint;
bool ftrace_event_is_function(struct trace_event_call *call);
void init_ftrace_export_events(struct list_head *events);
/* Kernel-stack records: from regs when given, else from the caller, skip frames left out. */
void __ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc, struct pt_regs *regs);
void __trace_stack(struct trace_array *tr, unsigned long flags, int skip, int pc);
void ftrace_trace_userstack(struct ring_buffer *buffer, unsigned long flags, int pc);
/* Commits, then adds the kernel stack ("stacktrace") and the user stack ("userstacktrace") records. */
void trace_buffer_unlock_commit_regs(struct trace_array *tr, struct ring_buffer *buffer,
				     struct ring_buffer_event *event, unsigned long flags, int pc, struct pt_regs *regs);
void trace_copy_line(char *buf, const char *text, size_t cnt);
void tracer_tracing_on(struct trace_array *tr);
void tracer_tracing_off(struct trace_array *tr);
int tracer_tracing_is_on(struct trace_array *tr);
void tracing_reset_online_cpus(struct trace_buffer *buf);
void tracing_reset_all_online_cpus(void);
/* Nanoseconds to microseconds, rounded to the nearest. */
unsigned long long ns2usecs(u64 nsec);
unsigned long nsecs_to_usecs(unsigned long nsecs);
void tracing_stop(void);
int wait_on_pipe(struct trace_iterator *iter, bool full);
struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts);
struct trace_array *top_trace_array(void);
/* A tracer is being registered: trace_printk and trace_dump_stack record nothing meanwhile. */
extern bool tracing_selftest_running;
extern bool tracing_selftest_disabled;
void trace_set_ring_buffer_expanded(void);
extern "C" int trace_set_clr_event(const char *system, const char *event, int set);
void tracing_start(void);
int is_tracing_stopped(void);
void trace_find_cmdline(int pid, char comm[]);
void tracing_record_cmdline(struct task_struct *task);
enum print_line_t print_trace_line(struct trace_iterator *iter);
int trace_empty(struct trace_iterator *iter);
struct trace_iterator *trace_find_next_entry_inc(struct trace_iterator *iter);
int trace_print_context(struct trace_iterator *iter);
int trace_print_lat_context(struct trace_iterator *iter);
int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry);
int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags);
u64 ftrace_now(int cpu);
int tracing_update_buffers(void);
/* The spare one-page buffer records are built in for triggers while recording is off. */
struct ring_buffer *trace_temp_buffer(void);
/* The events of an array (trace_events.cpp). */
int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set);
/* The events named by the "trace_event=" boot option, switched on in tr (off first when asked). */
void early_enable_events(struct trace_array *tr, bool disable_first);
int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr);
/* Start-up of the events: the image's at the tracing core's boot, their tracefs files when tracefs is up. */
void trace_event_init(void);
int event_trace_init(void);
void event_trace_memsetup(void);
/* The enable state machine without soft mode; under event_mutex. */
int ftrace_event_enable_disable(struct trace_event_file *file, int enable);
void event_trace_del_tracer(struct trace_array *tr);
/*
 * The state of one event in one trace array, shared by the event files
 * and the triggers (trace_events.cpp, trace_events_trigger.cpp).
 */
constexpr unsigned EVENT_FILE_FL_ENABLED = 1U << 0;       /* the event's probe is registered for this file */
constexpr unsigned EVENT_FILE_FL_RECORDED_CMD = 1U << 1;  /* holds a command-line recorder reference */
constexpr unsigned EVENT_FILE_FL_FILTERED = 1U << 2;
constexpr unsigned EVENT_FILE_FL_NO_SET_FILTER = 1U << 3; /* the last system filter did not fit this event */
constexpr unsigned EVENT_FILE_FL_SOFT_MODE = 1U << 4;     /* a soft-mode user keeps the probe registered */
constexpr unsigned EVENT_FILE_FL_SOFT_DISABLED = 1U << 5; /* records are built but discarded */
constexpr unsigned EVENT_FILE_FL_TRIGGER_MODE = 1U << 6;  /* triggers are attached */
constexpr unsigned EVENT_FILE_FL_TRIGGER_COND = 1U << 7;  /* some trigger needs the record */
constexpr unsigned EVENT_FILE_FL_PID_FILTER = 1U << 8;
constexpr unsigned EVENT_FILE_FL_PERF = 1U << 9;       /* the pseudo file whose records go to perf */
constexpr int EVENT_FILE_FL_SOFT_DISABLED_BIT = 5;

struct tracepoint;

/* Requests of an event's registration operation. */
enum trace_reg {
	TRACE_REG_REGISTER,
	TRACE_REG_UNREGISTER,
	TRACE_REG_PERF_REGISTER,
	TRACE_REG_PERF_UNREGISTER,
	TRACE_REG_PERF_OPEN,
	TRACE_REG_PERF_CLOSE,
	TRACE_REG_PERF_ADD,
	TRACE_REG_PERF_DEL,
};

/*
 * What the events of one record layout share: their system, the probes
 * that write the record (probe with the trace event file as data,
 * perf_probe with the event itself), the registration of those probes,
 * and the fields.
 */
struct trace_event_class {
	const char *system;
	void *probe;
	void *perf_probe;
	/* Null for events that cannot be enabled. */
	int (*reg)(struct trace_event_call *call, enum trace_reg type, void *data);
	/* Defines the fields (trace_define_field once each) while the list is still empty. */
	int (*define_fields)(struct trace_event_call *call);
	/* The list of an event whose fields are its own; when null, fields. */
	struct list_head *(*get_fields)(struct trace_event_call *call);
	struct list_head fields; /* the last defined first */
	/* Start-up of one event: its output type (trace_event_raw_init), or an error. */
	int (*raw_init)(struct trace_event_call *call);
};

struct trace_event_call {
	struct list_head list; /* ftrace_events */
	struct trace_event_class *class_;
	/* The tracepoint of a TRACE_EVENT_FL_TRACEPOINT event; events without one have a name. */
	struct tracepoint *tp;
	const char *name;
	/* The event's output type; its type number is the event's ID. */
	struct trace_event event;
	const char *print_fmt;
	/* Event-wide filter of the core's own records, tested while TRACE_EVENT_FL_FILTERED is set. */
	struct event_filter *filter;
	/* The module whose table the event came from; null for the image and run-time events. */
	struct module *mod;
	void *data;
	unsigned flags; /* TRACE_EVENT_FL_* */
	/* The record after "name: "; or print writes the whole line. */
	void (*output)(struct trace_seq *s, struct trace_entry *ent);
	enum print_line_t (*print)(struct trace_iterator *iter, struct trace_event_call *call);
	/*
	 * The perf side: its users, the pseudo file its perf probe writes
	 * through, and per processor the perf events of the event scheduled
	 * there (both made for the first user, kept while the event exists).
	 */
	int perf_refcount;
	struct trace_event_file *perf_file;
	struct hlist_head *perf_events;
	struct bpf_prog *prog; /* run by the perf side of the event before it records */
	struct perf_event *bpf_prog_owner; /* the perf event that attached prog */
	/* May this perf event use the event: 0, or the error that refuses it (checked first). */
	int (*perf_perm)(struct trace_event_call *call, struct perf_event *event);
};

/* The event's field list: its own (get_fields), else its class's. */
struct list_head *trace_get_fields(struct trace_event_call *call);

/*
 * Where the running perf probe of this processor was called from: the
 * address in the firing function it returns to and its own frame, which
 * its samples report as their registers. Each perf probe sets them around
 * its record and puts back what it found, so a probe that interrupts
 * another leaves the other's in place; none (0) outside a perf probe.
 */
struct perf_trace_site {
	unsigned long ip;
	unsigned long frame;
};
/* Read by the perf probes that modules with events of their own compile in. */
extern "C" {
DECLARE_PER_CPU(struct perf_trace_site, perf_trace_site);
}

/*
 * The perf probe of a class whose probe takes the event file: registered
 * with the event itself, it writes through the event's perf pseudo file.
 */
template <auto Probe> struct trace_event_perf_probe;
template <typename... Args, void (*Probe)(void *, Args...)> struct trace_event_perf_probe<Probe> {
	static void perf(void *data, Args... args)
	{
		auto *call = static_cast<struct trace_event_call *>(data);
		struct trace_event_file *file = __atomic_load_n(&call->perf_file, __ATOMIC_ACQUIRE);

		if (!file)
			return;
		/* The tracepoint runs its probes without preemption: this processor's site stays ours. */
		struct perf_trace_site *site = this_cpu_ptr(&perf_trace_site);
		const struct perf_trace_site outer = *site;
		site->ip = (unsigned long)__builtin_return_address(0);
		site->frame = (unsigned long)__builtin_frame_address(0);
		Probe(file, args...);
		*site = outer;
	}
};

/* A class of tracepoint events whose fields come from a table. */
#define TRACE_EVENT_TABLE_CLASS(cls, sys, table, prb)                                                     \
	int trace_event_define_fields_##cls(struct trace_event_call *call); \
	int trace_event_define_fields_##cls(struct trace_event_call *call)                                \
	{                                                                                                 \
		return trace_event_define_field_table(call, table, (int)ARRAY_SIZE(table));               \
	}                                                                                                 \
	struct trace_event_class event_class_##cls = {                                                    \
		.system = sys,                                                                            \
		.probe = reinterpret_cast<void *>(prb),                                                   \
		.perf_probe = reinterpret_cast<void *>(trace_event_perf_probe<prb>::perf),                \
		.reg = trace_event_reg,                                                                   \
		.define_fields = trace_event_define_fields_##cls,                                         \
		.get_fields = nullptr,                                                                    \
		.fields = LIST_HEAD_INIT(event_class_##cls.fields),                                       \
		.raw_init = trace_event_raw_init,                                                         \
	}

/* The registration of tracepoint events: the event's probe on its tracepoint with data. */
extern "C" int trace_event_reg(struct trace_event_call *call, enum trace_reg type, void *data);

/* Perf's side of the trace events (trace_event_perf.cpp); the counters change under event_mutex. */
struct perf_event;
struct ftrace_ops;
extern "C" {
extern int total_ref_count;
int perf_trace_bufs_get(void);
void perf_trace_bufs_put(void);
/* The event with this type number that perf can use, or null; under event_mutex. */
struct trace_event_call *perf_trace_event_call(int type);
/* perf_trace_event_reg() of an event looked up under event_mutex, still held. */
int perf_trace_event_reg_locked(struct trace_event_call *call, bool on);
int perf_ftrace_event_register(struct trace_event_call *call, enum trace_reg type, void *data);
void perf_ftrace_function_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
			       struct pt_regs *regs);
/* The function event's filter text turned into the perf event's function patterns. */
int perf_ftrace_set_filter(struct perf_event *event, const char *text);
}

/* The event's output type registered (its ID assigned): 0, or -ENODEV. */
extern "C" int trace_event_raw_init(struct trace_event_call *call);
/* Where an event's record ends: offset and size of its last field. */
int trace_event_get_offsets(struct trace_event_call *call);

constexpr unsigned TRACE_EVENT_FL_KPROBE = 1U << 6;
constexpr unsigned TRACE_EVENT_FL_UPROBE = 1U << 7;
/* Probe events: their own switch, kprobe programs on their perf side. */
constexpr unsigned TRACE_EVENT_FL_UKPROBE = TRACE_EVENT_FL_KPROBE | TRACE_EVENT_FL_UPROBE;
/* Made for one perf event: a type and a perf side, no tracefs files. */
constexpr unsigned TRACE_EVENT_FL_LOCAL = 1U << 8;
/* A system-call event: its own switch serves its perf side too. */
constexpr unsigned TRACE_EVENT_FL_SYSCALL = 1U << 9;
/*
 * A symbolic name of an enumeration used in print formats and its value:
 * applied to the formats of the events of the same system (the same
 * string, by address), which readers of raw records could not resolve.
 */
struct trace_enum_map {
	const char *system;
	const char *enum_string;
	unsigned long enum_value;
};
/* Rewrites the formats of every event with the maps (a coming module's). */
void trace_event_enum_update(struct trace_enum_map **map, int len);
/* One map applied to one event's format, in place. */
void update_event_printk(struct trace_event_call *call, struct trace_enum_map *map);

/* Recorded in some array once: its records may still be in the buffers. */
constexpr unsigned TRACE_EVENT_FL_WAS_ENABLED = 1U << 4;
/* The event-wide filter is active. */
constexpr unsigned TRACE_EVENT_FL_FILTERED = 1U << 0;
/* Describes a record the core writes itself: no "enable" or "trigger" file, never listed or selected. */
constexpr unsigned TRACE_EVENT_FL_IGNORE_ENABLE = 1U << 3;
/* Raw records of the event may go to an unprivileged task-bound perf event. */
constexpr unsigned TRACE_EVENT_FL_CAP_ANY = 1U << 1;
/* Defined, but system filters mark the event files instead (EVENT_FILE_FL_NO_SET_FILTER). */
constexpr unsigned TRACE_EVENT_FL_NO_SET_FILTER = 1U << 2;
/* The event is bound to its tracepoint (tp). */
constexpr unsigned TRACE_EVENT_FL_TRACEPOINT = 1U << 5;

struct event_trigger_ops;
struct event_command;

/* One trigger on one event file (trace_events_trigger.cpp). */
struct event_trigger_data {
	unsigned long count; /* firings left; all ones: unlimited */
	int ref;
	struct event_trigger_ops *ops;
	struct event_command *cmd_ops;
	struct event_filter *filter;
	char *filter_str;
	void *private_data;
	bool paused;
	bool paused_tmp;   /* paused, saved while its named group is paused */
	struct list_head list;
	char *name;        /* owned: a named trigger's name */
	struct list_head named_list;
	struct event_trigger_data *named_data; /* the first trigger of the same name */
};

/* The registry of named triggers; under event_mutex. */
struct event_trigger_data *find_named_trigger(const char *name);
bool is_named_trigger(struct event_trigger_data *test);
int save_named_trigger(const char *name, struct event_trigger_data *data);
void del_named_trigger(struct event_trigger_data *data);
void pause_named_trigger(struct event_trigger_data *data);
void unpause_named_trigger(struct event_trigger_data *data);
void set_named_trigger_data(struct event_trigger_data *data, struct event_trigger_data *named_data);

struct trace_event_file {
	struct list_head list;
	struct trace_event_call *event_call;
	struct trace_array *tr;
	unsigned long flags;
	struct dentry *dir;
	struct event_filter *filter;
	struct list_head triggers; /* event_trigger_data, newest first */
	int tm_ref;                /* attached triggers */
	int sm_ref;                /* soft-mode users */
};

/* Flag changes are atomic: triggers flip EVENT_FILE_FL_SOFT_DISABLED without event_mutex. */
inline void event_file_set(struct trace_event_file *file, unsigned long mask)
{
	__atomic_fetch_or(&file->flags, mask, __ATOMIC_RELAXED);
}
inline void event_file_clear(struct trace_event_file *file, unsigned long mask)
{
	__atomic_fetch_and(&file->flags, ~mask, __ATOMIC_RELAXED);
}

/* A system's directory in one array; its "enable" and "filter" files reach its events through it. */
/* One per system name, shared by the directories of every trace array. */
struct event_subsystem {
	struct list_head list; /* event_subsystems, newest first */
	char *name;            /* owned: events defined at run time bring their own names */
	struct event_filter *filter; /* keeps only the report of a failed system filter */
	int ref_count;         /* under event_mutex: one per directory */
};

/* A system's directory in one trace array. */
struct trace_subsystem_dir {
	struct list_head list;
	struct event_subsystem *subsystem;
	struct trace_array *tr;
	struct dentry *entry;
	int ref_count; /* the array's own */
	int nr_events;
};
/* Under event_mutex: the directory's reference and, with it, one on its system. */
void __put_system_dir(struct trace_subsystem_dir *dir);
struct event_subsystem *create_new_subsystem(const char *name);

/* Filters of event files and of systems; compiled with set_str, a failed filter keeps text and report. */
int create_filter(struct trace_event_call *call, const char *filter_str, bool set_str,
		  struct event_filter **filterp);
/* Under event_mutex. */
int apply_event_filter(struct trace_event_file *file, char *filter_string);
int apply_subsystem_event_filter(struct trace_subsystem_dir *dir, char *filter_string);
int __apply_subsystem_event_filter(struct trace_subsystem_dir *dir, char *filter_string);
void print_subsystem_event_filter(struct trace_subsystem_dir *dir, struct trace_seq *s);
void __print_subsystem_event_filter(struct trace_subsystem_dir *dir, struct trace_seq *s);
/* A field of the event by name: its own, then the generic ones, then the common ones. */
const struct ftrace_event_field *trace_find_event_field(struct trace_event_call *call, const char *name);
/* Field lists: a field added at the head; 0 or -ENOMEM. The strings are not copied. */
extern "C" int trace_define_field(struct trace_event_call *call, const char *type, const char *name, int offset,
				  int size, int is_signed, int filter_type);
int __trace_define_field(struct list_head *head, const char *type, const char *name, int offset, int size,
			 int is_signed, int filter_type);
void trace_destroy_fields(struct trace_event_call *call);
/* The fields of a table defined in order into the event's list: 0, or the first error. */
extern "C" int trace_event_define_field_table(struct trace_event_call *call, const struct ftrace_event_field *table, int n);

const char *trace_event_name(const struct trace_event_call *call);
extern struct mutex event_mutex;
/* The enable state machine; soft_disable 1 is a soft-mode user's (un)registration. Under event_mutex. */
int trace_event_enable_disable(struct trace_event_file *file, int enable, int soft_disable);
/*
 * The producer rules around a filled record: triggers that need it, then
 * commit or withdrawal (soft-disabled, filtered out), then the triggers
 * that act after it.
 */
void event_trigger_unlock_commit(struct trace_event_file *file, struct ring_buffer *buffer,
				 struct ring_buffer_event *event, void *entry, unsigned long irq_flags, int pc);
/* The producer test before a record is reserved: true when the event stays quiet for now. */
bool trace_trigger_soft_disabled(struct trace_event_file *file);
/* One record of an event being written: reserved, filled, then committed. */
struct trace_event_buffer {
	struct ring_buffer *buffer;
	struct ring_buffer_event *event;
	struct trace_event_file *trace_file;
	void *entry;
	unsigned long flags;
	int pc;
};
/* The record (len bytes, header included) of the file's event, header filled; null when refused. */
void *trace_event_buffer_reserve(struct trace_event_buffer *fbuffer, struct trace_event_file *trace_file,
				 unsigned long len);
void trace_event_buffer_commit(struct trace_event_buffer *fbuffer);
/* With "tp_printk": the record on the console as well. */
void output_printk(struct trace_event_buffer *fbuffer);
/*
 * The probe body of events defined outside this directory (modules): a
 * record of len bytes for the file (data of the probe), whose fields fill
 * writes after the header; to the perf events when the file is perf's.
 */
extern "C" void trace_event_record(struct trace_event_file *file, unsigned int len,
				   void (*fill)(void *rec, void *arg), void *arg);
/*
 * The same, adding count (not 1) to each perf event that takes the
 * record; a record about a task (the woken one) also goes to that task's
 * perf events when it is not the running one.
 */
extern "C" void trace_event_record_count(struct trace_event_file *file, unsigned int len,
					 void (*fill)(void *rec, void *arg), void *arg, u64 count,
					 struct task_struct *task);
/* Whether a perf event of the event is scheduled on this processor (preemption off). */
extern "C" bool perf_trace_listens_here(struct trace_event_call *call);
/*
 * The reservation of event records: *current_rb becomes the ring buffer
 * used, the spare one when the array's refuses and a trigger needs the record.
 */
struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned long flags, int pc);
/* System-call events (trace_syscalls.cpp): the calls to register at start-up. */
void init_ftrace_syscalls(struct list_head *events);
/* The handler address in entry nr of the 64-bit system-call table. */
unsigned long arch_syscall_addr(int nr);
/* Events defined at run time: added to every trace array; removal is -EBUSY while one is in use. */
int trace_add_event_call(struct trace_event_call *call);
int trace_remove_event_call(struct trace_event_call *call);
struct trace_event_file *find_event_file(struct trace_array *tr, const char *system, const char *event);
int tracing_single_open(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *));
/*
 * The record behind an event's file, read under event_mutex at each use:
 * null once its event (or the system's last event) is gone, which the
 * file answers with -ENODEV.
 */
void *event_file_data(const struct file *filp);
extern struct cpumask tracing_buffer_mask;
extern unsigned long tracing_thresh;
int register_tracer(struct tracer *type);
/* Graph records and the call-tree output (trace_functions_graph.cpp), for the graph and latency tracers. */
int __trace_graph_entry(struct trace_array *tr, struct ftrace_graph_ent *trace, unsigned long flags, int pc);
void __trace_graph_return(struct trace_array *tr, struct ftrace_graph_ret *trace, unsigned long flags, int pc);
void trace_graph_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags,
			  int pc);
enum print_line_t print_graph_function_flags(struct trace_iterator *iter, u32 flags);
enum print_line_t print_graph_function_event(struct trace_iterator *iter, int flags, struct trace_event *event);
void print_graph_headers_flags(struct seq_file *s, u32 flags);
void graph_trace_open(struct trace_iterator *iter);
void graph_trace_close(struct trace_iterator *iter);
/*
 * The latency tracers' shared parts: the marker record of a measurement's
 * start and end (a graph record with "display-graph"), the test of a new
 * maximum (at or above a set threshold, else above the array's maximum),
 * and their output callbacks.
 */
void __trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags, int pc);
bool report_latency(struct trace_array *tr, u64 delta);
void latency_graph_print_header(struct seq_file *s);
enum print_line_t latency_graph_print_line(struct trace_iterator *iter);
void latency_graph_trace_open(struct trace_iterator *iter);
void latency_graph_trace_close(struct trace_iterator *iter);
/*
 * A latency tracer's function tracing inside its measurements: through the
 * array's function operations, or (display-graph) as a call graph through
 * the tracer's two graph callbacks. Registered when the "function" option
 * is on (or set says it is being set), once.
 */
struct latency_functions {
	trace_func_graph_ret_t graph_return;
	trace_func_graph_ent_t graph_entry;
	bool enabled;
};
int latency_functions_register(struct latency_functions *lf, struct trace_array *tr, bool graph, bool set);
void latency_functions_unregister(struct latency_functions *lf, struct trace_array *tr, bool graph);
/* True when tracer is current somewhere and mask clears "overwrite": tracers that need it refuse. */
bool trace_keep_overwrite(struct tracer *tracer, u32 mask, int set);
int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled);
void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu);
void set_graph_array(struct trace_array *tr);
void update_max_tr_single(struct trace_array *tr, struct task_struct *tsk, int cpu);
void tracing_reset(struct trace_buffer *buf, int cpu);
void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags, int pc);
/* The latency header of the buffer being read (tracers' print_header). */
void trace_latency_header(struct seq_file *m);
void trace_default_header(struct seq_file *m);
extern "C" int tracing_is_enabled(void);
/* Block I/O records (blktrace.cpp): the text after the context columns, and the binary stream. */
enum print_line_t blk_trace_event_print(struct trace_iterator *iter, int flags, struct trace_event *event);
enum print_line_t blk_trace_event_print_binary(struct trace_iterator *iter, int flags, struct trace_event *event);
extern struct tracer nop_trace;
/* A hold on a trace array: -ENODEV when it is gone; its removal is -EBUSY while held. */
int trace_array_get(struct trace_array *this_tr);
void trace_array_put(struct trace_array *this_tr);

/* Event triggers (trace_events_trigger.cpp). */
enum event_trigger_type {
	ETT_NONE = 0,
	ETT_TRACE_ONOFF = 1,
	ETT_SNAPSHOT = 2,
	ETT_STACKTRACE = 4,
	ETT_EVENT_ENABLE = 8,
	ETT_EVENT_HIST = 16,
	ETT_HIST_ENABLE = 32,
};
enum event_trigger_type event_triggers_call(struct trace_event_file *file, void *rec);
void event_triggers_post_call(struct trace_event_file *file, enum event_trigger_type tt, void *rec);
/* The commit-time test of a record: triggers that test it run (tt: those to run after); true to discard it. */
bool __event_trigger_test_discard(struct trace_event_file *file, void *entry, enum event_trigger_type *tt);
void clear_event_triggers(struct trace_array *tr);
void clear_event_file_triggers(struct trace_event_file *file);
/* Trigger-mode counting: the first trigger soft-enables the event, the last soft-disables it. */
int trace_event_trigger_enable_disable(struct trace_event_file *file, int trigger_enable);
void register_trigger_cmds(void);
struct event_command;
int register_event_command(struct event_command *cmd);
int unregister_event_command(struct event_command *cmd);
extern const struct file_operations event_trigger_fops;

/* trace_printk (trace_printk.cpp). */
struct trace_array;
extern "C" int trace_array_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt, va_list args);
extern "C" int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
extern "C" int trace_array_printk_buf(struct ring_buffer *buffer, unsigned long ip, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void trace_printk_control(bool enabled);
void trace_printk_start_comm(void);

extern "C" ssize_t tracing_mark_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos);

/* The function tracer's files of the top-level array (ftrace.cpp). */
void ftrace_init_tracefs_toplevel(void);
int ftrace_create_function_files(struct trace_array *tr, struct dentry *parent);
/* The array's own client calls func for the array (a tracer installs its callback), or nothing again. */
void ftrace_init_array_ops(struct trace_array *tr, ftrace_func_t func);
void ftrace_init_global_array_ops(struct trace_array *tr);
void ftrace_clear_pids(struct trace_array *tr);
void ftrace_init_tracefs(struct trace_array *tr, struct dentry *d_tracer);
void ftrace_reset_array_ops(struct trace_array *tr);
void ftrace_destroy_function_files(struct trace_array *tr);
void ftrace_create_filter_files(struct ftrace_ops *ops, struct dentry *parent);
void ftrace_destroy_filter_files(struct ftrace_ops *ops);
/* The command-line recorder (trace_sched_switch.cpp): counted users. */
void tracing_start_cmdline_record(void);
void tracing_stop_cmdline_record(void);
bool tracing_cmdline_recording(void);
/* "record-cmd" changed: the events recording now start or stop saving names. */
void trace_event_enable_cmd_record(bool enable);
struct dentry *trace_create_file(const char *name, unsigned short mode, struct dentry *parent, void *data,
				 const struct file_operations *fops);
