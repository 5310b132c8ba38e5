/*
 * The dynamic function tracer: the recorded function-entry call sites,
 * the clients that run a callback at the entry of selected functions,
 * their address sets, and the function-graph return hook.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/sched.h>

struct pt_regs;
struct module;
struct seq_file;
struct trace_seq;
struct trace_array;
struct ftrace_ops;

typedef void (*ftrace_func_t)(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			      struct pt_regs *regs);

/* One function-entry call site. */
struct dyn_ftrace {
	unsigned long ip;
	unsigned long flags;
};
static_assert(sizeof(struct dyn_ftrace) == 16);

constexpr unsigned long FTRACE_FL_DISABLED = 1UL << 25;
constexpr unsigned long FTRACE_FL_IPMODIFY = 1UL << 26;
constexpr unsigned long FTRACE_FL_TRAMP_EN = 1UL << 27;
constexpr unsigned long FTRACE_FL_TRAMP = 1UL << 28;
constexpr unsigned long FTRACE_FL_REGS_EN = 1UL << 29;
constexpr unsigned long FTRACE_FL_REGS = 1UL << 30;
constexpr unsigned long FTRACE_FL_ENABLED = 1UL << 31;
constexpr unsigned long FTRACE_REF_MAX = (1UL << 25) - 1;
constexpr unsigned long FTRACE_FL_MASK = ~FTRACE_REF_MAX;

static inline unsigned long ftrace_rec_count(const struct dyn_ftrace *rec) { return rec->flags & FTRACE_REF_MAX; }

enum {
	FTRACE_UPDATE_IGNORE = 0,
	FTRACE_UPDATE_MAKE_CALL = 1,
	FTRACE_UPDATE_MODIFY_CALL = 2,
	FTRACE_UPDATE_MAKE_NOP = 3,
};

enum {
	FTRACE_BUG_UNKNOWN = 0,
	FTRACE_BUG_INIT = 1,
	FTRACE_BUG_NOP = 2,
	FTRACE_BUG_CALL = 3,
	FTRACE_BUG_UPDATE = 4,
};

/* Update commands. */
enum {
	FTRACE_UPDATE_CALLS = 1,
	FTRACE_DISABLE_CALLS = 2,
	FTRACE_UPDATE_TRACE_FUNC = 4,
	FTRACE_START_FUNC_RET = 8,
	FTRACE_STOP_FUNC_RET = 16,
};

/* A set of function addresses. */
struct ftrace_func_entry {
	struct hlist_node hlist;
	unsigned long ip;
};

struct ftrace_hash {
	unsigned long size_bits;
	struct hlist_head *buckets;
	unsigned long count;
};

struct ftrace_ops_hash {
	struct ftrace_hash *notrace_hash;
	struct ftrace_hash *filter_hash;
	struct mutex regex_lock;
};

constexpr unsigned long FTRACE_OPS_FL_ENABLED = 1UL << 0;
constexpr unsigned long FTRACE_OPS_FL_DYNAMIC = 1UL << 1;
constexpr unsigned long FTRACE_OPS_FL_PER_CPU = 1UL << 2;
constexpr unsigned long FTRACE_OPS_FL_SAVE_REGS = 1UL << 3;
constexpr unsigned long FTRACE_OPS_FL_SAVE_REGS_IF_SUPPORTED = 1UL << 4;
constexpr unsigned long FTRACE_OPS_FL_RECURSION_SAFE = 1UL << 5;
constexpr unsigned long FTRACE_OPS_FL_STUB = 1UL << 6;
constexpr unsigned long FTRACE_OPS_FL_INITIALIZED = 1UL << 7;
constexpr unsigned long FTRACE_OPS_FL_DELETED = 1UL << 8;
constexpr unsigned long FTRACE_OPS_FL_ADDING = 1UL << 9;
constexpr unsigned long FTRACE_OPS_FL_REMOVING = 1UL << 10;
constexpr unsigned long FTRACE_OPS_FL_MODIFYING = 1UL << 11;
constexpr unsigned long FTRACE_OPS_FL_ALLOC_TRAMP = 1UL << 12;
constexpr unsigned long FTRACE_OPS_FL_IPMODIFY = 1UL << 13;
constexpr unsigned long FTRACE_OPS_FL_PID = 1UL << 14;
constexpr unsigned long FTRACE_OPS_FL_RCU = 1UL << 15;

struct ftrace_ops {
	ftrace_func_t func;
	struct ftrace_ops *next;
	unsigned long flags;
	void *private_data;
	ftrace_func_t saved_func;
	struct ftrace_ops_hash local_hash;
	struct ftrace_ops_hash *func_hash;
	struct ftrace_ops_hash old_hash;
	unsigned long trampoline;
	unsigned long trampoline_size;
};

/* A command of the filter file ("glob:name[:param]"). */
struct ftrace_func_command {
	struct list_head list;
	const char *name;
	int (*func)(struct ftrace_hash *hash, char *func, char *cmd, char *params, int enable);
};

/* A kind of function probe and one probe on one function. */
struct ftrace_probe_ops {
	void (*func)(unsigned long ip, unsigned long parent_ip, void **data);
	int (*init)(struct ftrace_probe_ops *ops, unsigned long ip, void **data);
	void (*free)(struct ftrace_probe_ops *ops, unsigned long ip, void **data);
	int (*print)(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data);
};

/* The graph tracer's records of one entry and one return. */
/* Packed: it is also the body of the graph entry record, 12 bytes after the header. */
struct ftrace_graph_ent {
	unsigned long func;
	int depth;
} __attribute__((packed));

struct ftrace_graph_ret {
	unsigned long func;
	unsigned long overrun;
	unsigned long long calltime;
	unsigned long long rettime;
	int depth;
};

typedef int (*trace_func_graph_ent_t)(struct ftrace_graph_ent *);
typedef void (*trace_func_graph_ret_t)(struct ftrace_graph_ret *);

extern "C" {
/* The trampolines and their patch points (arch/x86/kernel/ftrace_64.S). */
void __fentry__(void);
void ftrace_stub(void);
void ftrace_caller(void);
void ftrace_regs_caller(void);
void ftrace_graph_caller(void);
void return_to_handler(void);
extern const char ftrace_call[], ftrace_regs_call[], ftrace_graph_call[], ftrace_epilogue[];
extern const char ftrace_caller_op_ptr[], ftrace_regs_caller_op_ptr[], ftrace_regs_caller_end[];
extern const unsigned long __start_mcount_loc[], __stop_mcount_loc[];
extern struct ftrace_ops *function_trace_op;

void ftrace_init(void);
int ftrace_int3_handler(struct pt_regs *regs);
void prepare_ftrace_return(unsigned long self_addr, unsigned long *parent, unsigned long frame_pointer);
unsigned long ftrace_return_to_handler(unsigned long frame_pointer);
}

extern int ftrace_enabled;
extern int ftrace_disabled;
extern unsigned long ftrace_update_tot_cnt;
extern struct mutex ftrace_lock;
extern struct ftrace_ops global_ops;

/* The call sites. */
unsigned long ftrace_location(unsigned long ip);
unsigned long ftrace_location_range(unsigned long start, unsigned long end);
int ftrace_text_reserved(const void *start, const void *end);
int ftrace_test_record(struct dyn_ftrace *rec, int enable);
int ftrace_update_record(struct dyn_ftrace *rec, int enable);
unsigned long ftrace_get_addr_new(struct dyn_ftrace *rec);
unsigned long ftrace_get_addr_curr(struct dyn_ftrace *rec);
struct ftrace_rec_iter;
struct ftrace_rec_iter *ftrace_rec_iter_start(void);
struct ftrace_rec_iter *ftrace_rec_iter_next(struct ftrace_rec_iter *iter);
struct dyn_ftrace *ftrace_rec_iter_record(struct ftrace_rec_iter *iter);
void ftrace_kill(void);
int ftrace_is_dead(void);
/* A module's sites: recorded before its code runs, enabled once its text is final, dropped when it goes. */
struct module;
void ftrace_module_init(struct module *mod);
void ftrace_module_enable(struct module *mod);
void ftrace_release_mod(struct module *mod);
unsigned long ftrace_nr_records(void);

/* Clients. */
int register_ftrace_function(struct ftrace_ops *ops);
int unregister_ftrace_function(struct ftrace_ops *ops);
void ftrace_ops_list_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *regs);
int ftrace_ops_test(struct ftrace_ops *ops, unsigned long ip, void *regs);
int ftrace_nr_registered_ops(void);
bool using_ftrace_ops_list_func(void);
void ftrace_free_filter(struct ftrace_ops *ops);
int ftrace_set_filter(struct ftrace_ops *ops, const char *buf, int len, int reset);
int ftrace_set_notrace(struct ftrace_ops *ops, const char *buf, int len, int reset);
int ftrace_set_global_filter(const char *buf, int len, int reset);
int ftrace_set_global_notrace(const char *buf, int len, int reset);
int ftrace_set_filter_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset);
int ftrace_enable_sysctl_value(int value);
/* The boot-time form: comma-separated globs added to the filter (enable 1) or notrace set, errors ignored. */
int ftrace_set_early_filter(struct ftrace_ops *ops, char *buf, int enable);

/* The filter file of a client (its own "set_ftrace_filter"-like file). */
enum {
	FTRACE_ITER_FILTER = 1 << 0,
	FTRACE_ITER_NOTRACE = 1 << 1,
	FTRACE_ITER_PRINTALL = 1 << 2,
	FTRACE_ITER_DO_HASH = 1 << 3, /* the function probes are listed after the functions */
	FTRACE_ITER_HASH = 1 << 4,    /* now listing the probes */
	FTRACE_ITER_ENABLED = 1 << 5,
};
struct file;
struct inode;
int ftrace_regex_open(struct ftrace_ops *ops, unsigned flag, struct file *file);
ssize_t ftrace_filter_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos);
int ftrace_regex_release(struct inode *inode, struct file *file);
loff_t ftrace_filter_lseek(struct file *file, loff_t offset, int whence);
void ftrace_modify_all_code(int command);
void ftrace_run_stop_machine(int command);
void clear_ftrace_function(void);

/* Address sets. */
struct ftrace_hash *alloc_ftrace_hash(int size_bits);
void free_ftrace_hash(struct ftrace_hash *hash);
int add_hash_entry(struct ftrace_hash *hash, unsigned long ip);
struct ftrace_func_entry *ftrace_lookup_ip(struct ftrace_hash *hash, unsigned long ip);

/* Filter commands and function probes. */
int register_ftrace_command(struct ftrace_func_command *cmd);
int register_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data);
int unregister_ftrace_command(struct ftrace_func_command *cmd);
void unregister_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data);
void unregister_ftrace_function_probe_func(char *glob, struct ftrace_probe_ops *ops);
/* A probe command's parsing: "!" removes, an optional ":COUNT" limits the calls. */
int ftrace_trace_probe_callback(struct ftrace_probe_ops *ops, char *glob, char *param, int enable);
void unregister_ftrace_function_probe_all(char *glob);
/* Runs one word of a filter file into hash as a write to it would (for tests and the boot options). */
int ftrace_filter_word(struct ftrace_hash *hash, char *word, int enable);

/* Function-graph tracing. */
struct notifier_block;
/* Power-management notifier of graph tracing: pauses it for the task that hibernates the machine. */
int ftrace_suspend_notifier_call(struct notifier_block *nb, unsigned long state, void *unused);
int register_ftrace_graph(trace_func_graph_ret_t retfunc, trace_func_graph_ent_t entryfunc);
void unregister_ftrace_graph(void);
/* "sleep-time": durations include the time a task was switched out (default); "graph-time" changes nothing. */
void ftrace_graph_sleep_time_control(bool enable);
void ftrace_graph_graph_time_control(bool enable);
int ftrace_graph_addr(unsigned long addr);
int ftrace_graph_nr_funcs(void); /* entries of "set_graph_function" */
int ftrace_graph_notrace_addr(unsigned long addr);
int ftrace_graph_entry_call(struct ftrace_graph_ent *trace);
int ftrace_push_return_trace(unsigned long ret, unsigned long func, int *depth, unsigned long frame_pointer,
			     unsigned long *retp);
bool ftrace_graph_is_dead(void);
void ftrace_graph_stop(void);
void trace_print_graph_duration(unsigned long long duration, struct trace_seq *s);
/*
 * Task hooks of the graph tracer. A new task (fork) starts with an empty
 * stack of its own, never its parent's, allocated only while graph
 * tracing is active; an idle task uses its processor's stack, kept for
 * good; a task's stack is freed with the task.
 */
void ftrace_graph_init_task(struct task_struct *t);
void ftrace_graph_fork_linked(struct task_struct *t);
void ftrace_graph_init_idle_task(struct task_struct *t, int cpu);
void ftrace_graph_exit_task(struct task_struct *t);

/* The address a stack unwinder should show for a replaced return address. */
unsigned long ftrace_graph_ret_addr(struct task_struct *task, int *idx, unsigned long ret, unsigned long *retp);

/* The stack tracer: the measurement its callback runs, and the deepest chain to the log. */
void check_stack(unsigned long ip, unsigned long *stack);
void stack_trace_print(void);

/* The PID filter of the top-level array: true when the current task must not be traced. */
bool ftrace_pid_ignored(void);

/* The architecture's patching (arch/x86/kernel/ftrace.cpp). */
int ftrace_dyn_arch_init(void);
/* Before and after the call sites are updated (text made writable and read-only again, where needed). */
int ftrace_arch_code_modify_prepare(void);
int ftrace_arch_code_modify_post_process(void);
int ftrace_make_nop(struct module *mod, struct dyn_ftrace *rec, unsigned long addr);
int ftrace_make_call(struct dyn_ftrace *rec, unsigned long addr);
int ftrace_modify_call(struct dyn_ftrace *rec, unsigned long old_addr, unsigned long addr);
void ftrace_replace_code(int enable);
int __ftrace_replace_code(struct dyn_ftrace *rec, int enable);
int ftrace_update_ftrace_func(ftrace_func_t func);
int ftrace_enable_ftrace_graph_caller(void);
int ftrace_disable_ftrace_graph_caller(void);
void arch_ftrace_update_code(int command);
void ftrace_bug(int failed, struct dyn_ftrace *rec);
const unsigned char *ftrace_nop_replace(void);
int is_ftrace_trampoline(unsigned long addr);
/* Private trampolines (arch/x86/kernel/ftrace.cpp): a client's own copy calling its callback directly. */
void arch_ftrace_update_trampoline(struct ftrace_ops *ops);
void arch_ftrace_trampoline_free(struct ftrace_ops *ops);
unsigned long arch_ftrace_trampoline_func(struct ftrace_ops *ops, struct dyn_ftrace *rec);
ftrace_func_t ftrace_ops_get_func(struct ftrace_ops *ops);
extern int ftrace_bug_type;
extern const unsigned char *ftrace_expected;

/*
 * Recursion guards in the task's trace_recursion word: one bit per context
 * (NMI, hard interrupt, softirq, task) above a base, so an interrupt over a
 * traced call is still traced while a callback never re-enters itself.
 */
constexpr int TRACE_FTRACE_START = 4;   /* the function tracer's own callback */
constexpr int TRACE_LIST_START = 8;     /* the list walker and the assisting wrapper */
constexpr int TRACE_GRAPH_START = 12;   /* the graph tracer's entry and return hooks */

static __always_inline int trace_context_offset(void)
{
	unsigned long pc = (unsigned long)preempt_count();

	if (pc & NMI_MASK)
		return 0;
	if (pc & HARDIRQ_MASK)
		return 1;
	if (pc & SOFTIRQ_OFFSET)
		return 2;
	return 3;
}

/* The bit taken, or -1 when this context already holds it. */
static __always_inline int trace_test_and_set_recursion(int start)
{
	int bit = start + trace_context_offset();
	unsigned long *word = &current->trace_recursion;

	if (*word & (1UL << bit))
		return -1;
	*word |= 1UL << bit;
	barrier();
	return bit;
}

static __always_inline void trace_clear_recursion(int bit)
{
	barrier();
	current->trace_recursion &= ~(1UL << bit);
}
