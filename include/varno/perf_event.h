/*
 * Performance events: an event counts (and optionally samples) one source,
 * a PMU, for a task or a processor. Events live in contexts: one per
 * processor for processor-wide events, and one per task and context slot
 * for task events; a task's context is scheduled onto its processor while
 * the task runs.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/hrtimer.h>
#include <varno/irq_work.h>
#include <varno/atomic.h>
#include <varno/jump_label.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/device.h>
#include <uapi/varno/perf_event.h>
#include <asm/hw_breakpoint.h>

struct task_struct;
struct pt_regs;
struct file;
struct fasync_struct;
struct pid_namespace;
struct page;
struct perf_event;
struct perf_sample_data;
struct perf_event_context;
struct perf_buffer;
struct perf_cgroup;
struct ftrace_ops;
struct trace_event_call;

/* A trace event's perf record is built in a scratch buffer of this size, 8-byte aligned. */
constexpr int PERF_MAX_TRACE_SIZE = 2048;
typedef unsigned long perf_trace_t[PERF_MAX_TRACE_SIZE / sizeof(unsigned long)];

typedef void (*perf_overflow_handler_t)(struct perf_event *, struct perf_sample_data *, struct pt_regs *);

/* Event states: OFF and below never count. */
enum perf_event_state {
	PERF_EVENT_STATE_DEAD = -4,
	PERF_EVENT_STATE_EXIT = -3,
	PERF_EVENT_STATE_ERROR = -2,
	PERF_EVENT_STATE_OFF = -1,
	PERF_EVENT_STATE_INACTIVE = 0,
	PERF_EVENT_STATE_ACTIVE = 1,
};

/* Task context slots. */
enum perf_event_task_context {
	perf_invalid_context = -1,
	perf_hw_context = 0,
	perf_sw_context,
	perf_nr_task_contexts,
};

/* PMU capabilities. */
#define PERF_PMU_CAP_NO_INTERRUPT	0x01
#define PERF_PMU_CAP_NO_NMI		0x02
#define PERF_PMU_CAP_AUX_NO_SG		0x04 /* AUX chunks must be physically contiguous */
#define PERF_PMU_CAP_AUX_SW_DOUBLEBUF	0x08 /* the PMU writes one AUX half while the other drains */
#define PERF_PMU_CAP_EXCLUSIVE		0x10
#define PERF_PMU_CAP_ITRACE		0x20 /* an instruction-trace unit: its runs begin with an ITRACE_START record */

/* Kinds of a group transaction: adds whose fit is tested once, at commit. */
#define PMU_TXN_KIND_ADD	0x1

/* Flags of the add and stop operations. */
#define PMU_FLAG_START	0x01
#define PMU_FLAG_RELOAD	0x02
#define PMU_FLAG_UPDATE	0x04

/* Hardware state of an event on its PMU. */
#define PERF_HES_STOPPED	0x01
#define PERF_HES_UPTODATE	0x02
#define PERF_HES_ARCH		0x04

struct device;
struct attribute_group;

/*
 * A file of a PMU's "events" directory: a fixed text (shown by
 * perf_event_sysfs_show), or a generic event by id for a PMU with its own
 * show routine.
 */
struct perf_pmu_events_attr {
	struct device_attribute attr;
	u64 id;
	const char *event_str;
};

#define PMU_EVENT_ATTR_STRING(fname, var, str)                                                           \
	constinit struct perf_pmu_events_attr var = {                                                   \
		{ .attr = { .name = (fname), .mode = 0444 }, .show = perf_event_sysfs_show, .store = nullptr }, \
		0, (str)                                                                                 \
	}

struct pmu;
/* A PMU's switch callback on one CPU, on that CPU's list while some of its events want it. */
struct perf_sched_cb {
	struct list_head sched_cb_entry;
	int sched_cb_usage;
	struct pmu *unique_pmu;
};

struct pmu {
	struct list_head entry;
	struct device *dev; /* under /sys/bus/event_source/devices, named after the PMU */
	const char *name;
	int type;
	int capabilities;
	int task_ctx_nr;
	int (*event_init)(struct perf_event *event);
	int (*add)(struct perf_event *event, int flags);
	void (*del)(struct perf_event *event, int flags);
	void (*start)(struct perf_event *event, int flags);
	void (*stop)(struct perf_event *event, int flags);
	void (*read)(struct perf_event *event);
	/* Optional: whether the event may count on this processor (a unit present on some processors only). */
	int (*filter_match)(struct perf_event *event);
	/* Optional: the event's value where it is not one counter of one processor (read sums otherwise). */
	u64 (*count)(struct perf_event *event);
	/* Optional: whole-unit enable and disable, nested by pmu_disable_count; PMUs without them do nothing. */
	void (*pmu_enable)(struct pmu *pmu);
	void (*pmu_disable)(struct pmu *pmu);
	/* Optional: a group's adds as one transaction. */
	void (*start_txn)(struct pmu *pmu, unsigned int txn_flags);
	int (*commit_txn)(struct pmu *pmu);
	void (*cancel_txn)(struct pmu *pmu);
	/* Optional: the user-space read index of an active event (0: none). */
	int (*event_idx)(struct perf_event *event);
	void (*event_mapped)(struct perf_event *event);
	void (*event_unmapped)(struct perf_event *event);
	/* Optional: called when a task context of this PMU switches in or out. */
	void (*sched_task)(struct perf_event_context *ctx, bool sched_in);
	/* Optional: the PMU's private view of a ring buffer's AUX pages, and its release. */
	void *(*setup_aux)(int cpu, void **pages, int nr_pages, bool overwrite);
	void (*free_aux)(void *aux);
	/* Optional: address filters of instruction-trace PMUs (nr_addr_filters slots). */
	int nr_addr_filters;
	int (*addr_filters_validate)(struct list_head *filters);
	void (*addr_filters_sync)(struct perf_event *event);
	const struct attribute_group **attr_groups; /* the PMU's own files beside "type" */
	int *pmu_disable_count; /* per CPU */
	/* Per CPU, for PMUs with sched_task: the place in the CPU's list of switch callbacks. */
	struct perf_sched_cb *sched_cb;
	int hrtimer_interval_ms; /* multiplexing interval; 0 until registered */
	/*
	 * Per CPU: the CPU context this PMU's CPU-wide events live in. Every
	 * PMU shares the one per-CPU context of the core (its events are
	 * told apart by their own pmu), so this names that context.
	 */
	struct perf_cpu_context *pmu_cpu_context;
	/* PMUs with PERF_PMU_CAP_EXCLUSIVE: task events count up, processor events down; both at once is refused. */
	atomic_t exclusive_cnt;
	/* Optional: bytes of per-task data the PMU keeps in each task context of its own (task_ctx_data). */
	size_t task_ctx_size;
};

/* A model's extra register for an event (offcore response, load latency, ...). */
struct hw_perf_event_extra {
	u64 config;
	unsigned int reg;
	int alloc;
	int idx;
};

struct hw_perf_event {
	union {
		/* Hardware counters (the x86 "cpu" PMU). */
		struct {
			u64 config; /* event-select image without the enable bit */
			u64 last_tag;
			unsigned long config_base;
			unsigned long event_base;
			int event_base_rdpmc;
			int idx;
			int last_cpu;
			int flags;
			struct hw_perf_event_extra extra_reg;
			struct hw_perf_event_extra branch_reg;
		};
		/* Cache-occupancy monitoring (the "intel_cqm" PMU): the RMID and the group sharing it. */
		struct {
			int cqm_state;
			u32 cqm_rmid;
			int is_group_event;
			struct list_head cqm_groups_entry;
			struct list_head cqm_group_entry;
		};
		/*
		 * Instruction trace: set once the trace unit's status was cleared
		 * for the event. It is the low half of config above, so clearing
		 * config clears it too.
		 */
		struct {
			int itrace_started;
		};
		/* Breakpoint events. */
		struct arch_hw_breakpoint info;
		/* Software events. */
		struct hrtimer hrtimer;
	};
	int state;
	int tp_type;                /* the trace event type of a "uprobe" PMU event */
	struct task_struct *target; /* the task of a task event */
	struct list_head bp_list;   /* breakpoints of tasks, for their slot counts */
	struct list_head tp_list;   /* a task event on a uprobe event: its filter's list */
	u64 prev_count;
	u64 sample_period;
	u64 last_period;
	s64 period_left;
	u64 interrupts_seq;
	u64 interrupts;
	/* Frequency mode: the count and time at the last re-tuning. */
	u64 freq_time_stamp;
	u64 freq_count_stamp;
	unsigned long addr_filters_gen; /* the filters' generation the PMU last loaded */
	void *addr_filters;             /* the PMU's own image of the address filters */
};

struct inode;

/* One address filter: a range or an address, in the kernel or at a file offset. */
struct perf_addr_filter {
	struct list_head entry;
	struct inode *inode; /* null: a kernel address */
	unsigned long offset;
	unsigned long size;
	unsigned int range : 1, filter : 1; /* filter: "filter" or "start"; clear for "stop" */
};

struct perf_addr_filters_head {
	struct list_head list;
	raw_spinlock_t lock;
};

struct perf_event {
	/* Link on the context's event list, and on the group list (leaders) or the leader's sibling list. */
	struct list_head event_entry;
	struct list_head group_entry;
	struct list_head sibling_list;
	int nr_siblings;
	struct perf_event *group_leader;
	struct pmu *pmu;
	void *pmu_private; /* a word for the PMU's own use */
	struct list_head active_entry; /* for PMU drivers: a list of the events the PMU has on */
	/* PERF_EV_CAP_* of this event, and of a leader's whole group (a bit stays only while every member has it). */
	unsigned int event_caps;
	unsigned int group_caps;
	/* PERF_ATTACH_*: where the event is linked in. */
	unsigned int attach_state;

	enum perf_event_state state;
	atomic64_t count;
	atomic64_t child_count;
	u64 total_time_enabled;
	u64 total_time_running;
	u64 child_total_time_enabled;
	u64 child_total_time_running;
	/*
	 * Stamps on the event's clock (its context's time, or its control
	 * group's on its processor): enabled time is the clock less
	 * tstamp_enabled, running time the clock (tstamp_stopped while off the
	 * PMU) less tstamp_running. shadow_ctx_time is the clock less the
	 * local clock at the last schedule-in: with the local clock it gives
	 * the times without any lock, as a sample needs them.
	 */
	u64 tstamp_enabled;
	u64 tstamp_running;
	u64 tstamp_stopped;
	u64 shadow_ctx_time;

	struct perf_event_attr attr;
	u16 header_size;
	u16 id_header_size;
	u16 read_size;
	struct hw_perf_event hw;

	struct perf_event_context *ctx;
	atomic_t refcount;
	struct file *filp;

	/* Inheritance: the events cloned into children, and their parent. */
	struct mutex child_mutex;
	struct list_head child_list;
	struct list_head child_entry;
	struct perf_event *parent;

	int oncpu;
	int cpu;
	u64 id;

	/* The owner's list of events it opened. */
	struct list_head owner_entry;
	struct list_head migrate_entry; /* on the list of a group moving between processors */
	struct hlist_node hlist_entry;	/* a software event on its processor's hash while it counts there */
	struct list_head sb_list;	/* a processor event's link on its processor's side-band list */
	struct task_struct *owner;
	struct pid_namespace *ns; /* the creator's: process and thread ids in records are numbered in it */

	/* The mapped ring buffer. */
	struct mutex mmap_mutex;
	atomic_t mmap_count;
	struct perf_buffer *rb;
	struct list_head rb_entry;
	/* A reader of the old buffer's list may still walk through rb_entry until this grace period ends. */
	unsigned long rcu_batches;
	int rcu_pending;

	wait_queue_head_t waitq;
	struct fasync_struct *fasync;
	int pending_wakeup;
	int pending_kill;
	int pending_disable;
	struct irq_work pending;
	int event_limit;

	perf_overflow_handler_t overflow_handler;
	void *overflow_handler_context;
	struct trace_event_call *tp_event; /* a tracepoint event's trace event */
	struct event_filter *filter; /* a tracepoint event's filter on its record's fields */
	struct ftrace_ops *ftrace_ops; /* the function event's function-tracer registration */
	struct perf_cgroup *cgrp;    /* counts only while a task of this control group runs */
	int cgrp_defer_enabled;      /* enabled while its group ran elsewhere: its enabled stamp is set at schedule-in */
	/* Address filters (a top-level event's own; a copy uses its parent's), their resolved starts and generation. */
	struct perf_addr_filters_head addr_filters;
	unsigned long *addr_filters_offs;
	unsigned long addr_filters_gen;
	u64 (*clock)(void);
	void (*destroy)(struct perf_event *);
	/* A perf-event program runs before the handler it replaced; a tracepoint's program sits on its trace event. */
	struct bpf_prog *prog;
	perf_overflow_handler_t orig_overflow_handler;
	struct rcu_head rcu_head;
};

/* Capabilities of an event (event_caps) and of its group (group_caps). */
constexpr unsigned int PERF_EV_CAP_SOFTWARE = 1u << 0; /* a software event: it never waits for a counter */

/* attach_state bits. */
constexpr unsigned int PERF_ATTACH_CONTEXT = 0x01; /* on its context's lists */
constexpr unsigned int PERF_ATTACH_GROUP = 0x02;   /* a sibling on its leader's list */
constexpr unsigned int PERF_ATTACH_TASK = 0x04;	   /* counts a task */

/* The classes of a context's groups that are scheduled in or out together. */
enum event_type_t {
	EVENT_FLEXIBLE = 0x1,
	EVENT_PINNED = 0x2,
	EVENT_TIME = 0x4,
	EVENT_ALL = EVENT_FLEXIBLE | EVENT_PINNED,
};

struct perf_event_context {
	struct pmu *pmu;
	raw_spinlock_t lock;
	struct mutex mutex;
	/* On this processor's list of contexts with active events (perf_event_task_tick walks it). */
	struct list_head active_ctx_list;
	/* Group leaders: pinned ones, and the others (rotated while they do not all fit), in installation order. */
	struct list_head pinned_groups;
	struct list_head flexible_groups;
	struct list_head event_list;
	int nr_events;
	int nr_active;
	int is_active;
	int nr_stat;	     /* events with inherit_stat */
	int nr_freq;	     /* active events in frequency mode */
	int rotate_disable;  /* the flexible list keeps its order (while children copy it) */
	int pin_count;	     /* while not zero the context is not swapped between tasks */
	atomic_t refcount;
	struct task_struct *task;
	u64 time;
	u64 timestamp;
	/*
	 * A clone (every group of its parent's context was inherited into
	 * it): the context it was copied from and that context's generation
	 * then. generation grows with every event added, so two contexts
	 * whose generations still match hold the same events, and the switch
	 * code may exchange them between their tasks instead of taking every
	 * event off the PMU and on again.
	 */
	struct perf_event_context *parent_ctx;
	u64 parent_gen;
	u64 generation;
	int oncpu;
	struct rcu_head rcu_head;
	void *task_ctx_data; /* a task context's share of its PMU's task_ctx_size, zeroed */
};

/* The task pointer of a context whose task has exited. */
#define EXITED_TASK_MARK ((struct task_struct *)-1L)

struct perf_cpu_context {
	struct perf_event_context ctx;
	/*
	 * The task context of each slot now scheduled on this processor (the
	 * running task's, or one handed to it at a switch), null while none
	 * is; changed only here, with interrupts off and that context's lock
	 * held.
	 */
	struct perf_event_context *task_ctx[perf_nr_task_contexts];
	int online;
	/* Rotates the flexible groups of this processor's contexts while some do not fit. */
	struct hrtimer mux_timer;
	raw_spinlock_t hrtimer_lock;
	int mux_active;
	/* Counting (not software) events on here, and whether an exclusive group holds the counters. */
	int active_oncpu;
	int exclusive;
	/* The rotation interval (perf_event_mux_interval_ms of the PMU last set). */
	u64 hrtimer_interval;
	/* Control-group events: how many this context holds, and the group of the task running here. */
	int nr_cgroups;
	struct perf_cgroup *cgrp;
};

/*
 * Copies len bytes starting at off of a source that plain memcpy cannot
 * read (a packet's fragments, say) to dst; answers how many were left.
 */
typedef unsigned long (*perf_copy_f)(void *dst, const void *src, unsigned long off, unsigned long len);

/* A further piece of a raw record, read with its own copy function when it has one. */
struct perf_raw_frag {
	struct perf_raw_frag *next;
	perf_copy_f copy;
	const void *data;
	u32 size;
};

/* Raw sample bytes: the first piece, then the chain of further pieces (null-terminated). */
struct perf_raw_record {
	u32 size;
	void *data;
	struct perf_raw_frag *frag;
};

/* A call chain: addresses with the context markers in front of each part. */
struct perf_callchain_entry {
	u64 nr;
	u64 ip[];
};

struct perf_callchain_entry_ctx {
	struct perf_callchain_entry *entry;
	u32 max_stack;
	u32 nr;
	short contexts;
	bool contexts_maxed;
};

enum perf_callchain_context : u64 {
	PERF_CONTEXT_HV = (u64)-32,
	PERF_CONTEXT_KERNEL = (u64)-128,
	PERF_CONTEXT_USER = (u64)-512,
	PERF_CONTEXT_GUEST = (u64)-2048,
	PERF_CONTEXT_GUEST_KERNEL = (u64)-2176,
	PERF_CONTEXT_GUEST_USER = (u64)-2560,
	PERF_CONTEXT_MAX = (u64)-4095,
};

#define PERF_SAMPLE_REGS_ABI_NONE 0
#define PERF_SAMPLE_REGS_ABI_32 1
#define PERF_SAMPLE_REGS_ABI_64 2

/* Registers of a sample and the ABI they are read with (NONE: no registers). */
struct perf_regs {
	u64 abi;
	struct pt_regs *regs;
};

/* The branches a PMU recorded up to a sample, newest first. */
struct perf_branch_stack {
	u64 nr;
	struct perf_branch_entry entries[];
};

struct perf_sample_data {
	u64 addr;
	struct perf_raw_record *raw;
	u64 period;
	u64 weight;
	u64 txn;
	u64 data_src;
	u64 type;
	u64 ip;
	struct {
		u32 pid;
		u32 tid;
	} tid_entry;
	u64 time;
	u64 id;
	u64 stream_id;
	struct {
		u32 cpu;
		u32 reserved;
	} cpu_entry;
	struct perf_callchain_entry *callchain;
	struct perf_regs regs_user;
	struct perf_regs regs_intr;
	u64 stack_user_size;
	struct perf_branch_stack *br_stack;
	bool time_from_pmu; /* time holds when the PMU recorded the event (PEBS), not to be taken at writing */
};

/* A record being written into a ring buffer; for an AUX writer, head and size are AUX positions. */
struct perf_output_handle {
	struct perf_event *event;
	struct perf_buffer *rb;
	unsigned long wakeup;
	unsigned long size;
	union {
		void *addr;
		unsigned long head;
	};
	int page;
	unsigned long flags;
};

#ifdef __cplusplus
extern "C" {
#endif
extern int perf_swevent_enabled[PERF_COUNT_SW_MAX];
extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_sample_rate;
extern int sysctl_perf_event_max_stack;
extern int sysctl_perf_event_mlock;
extern int sysctl_perf_event_max_contexts_per_stack;

/* Call chains (kernel/events/callchain.cpp); the walkers are the architecture's. */
int get_callchain_buffers(int event_max_stack);
void put_callchain_buffers(void);
struct perf_callchain_entry *get_perf_callchain(struct pt_regs *regs, u32 init_nr, bool kernel, bool user,
						u32 max_stack, bool crosstask, bool add_mark);
struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs);
int perf_callchain_store_context(struct perf_callchain_entry_ctx *ctx, u64 marker);
int perf_callchain_store(struct perf_callchain_entry_ctx *ctx, u64 ip);
void perf_callchain_kernel(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs);
void perf_callchain_user(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs);
/* Moves the events of a PMU's groups from one processor's context to another's. */
void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu);
void perf_event_disable_local(struct perf_event *event);
void perf_event_disable_inatomic(struct perf_event *event);
struct perf_event_context *perf_event_ctx_lock_nested(struct perf_event *event, int nesting);
void perf_event_ctx_unlock(struct perf_event *event, struct perf_event_context *ctx);

/* Set by a hypervisor's PMU: whether a sample interrupted a guest, and the guest's mode and address. */
struct perf_guest_info_callbacks {
	int (*is_in_guest)(void);
	int (*is_user_mode)(void);
	unsigned long (*get_guest_ip)(void);
};
extern struct perf_guest_info_callbacks *perf_guest_cbs;
int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);

unsigned long perf_instruction_pointer(struct pt_regs *regs);
/* The user registers of a sample taken in the kernel, for the running task with a user address space. */
void perf_get_regs_user(struct perf_regs *regs_user, struct pt_regs *regs, struct pt_regs *regs_user_copy);
unsigned long perf_misc_flags(struct pt_regs *regs);
unsigned long get_segment_base(unsigned int segment);

void perf_event_init(void);
/* The show routine of an "events" file of fixed text: the text and a newline, nothing for an empty one. */
ssize_t perf_event_sysfs_show(struct device *dev, struct device_attribute *attr, char *page);
/* The name of a PMU whose architecture gives it none of its own. */
const char *perf_pmu_name(void);
/* This processor's hardware counter state, in the log. */
void perf_event_print_debug(void);
void perf_pmu_disable(struct pmu *pmu);
void perf_pmu_enable(struct pmu *pmu);
/* An overflow handler that took `sample_len_ns`: lowers the sample-rate limit when handlers take too long. */
void perf_sample_event_took(u64 sample_len_ns);
long sys_perf_event_open(struct perf_event_attr *attr_uptr, pid_t pid, int cpu, int group_fd, unsigned long flags);
int perf_pmu_register(struct pmu *pmu, const char *name, int type);
/* A PMU's sched_task is called at every context switch on this CPU while it holds a reference. */
/* Control groups of two events: whether they are the same or one lies below the other; and a task's. */
bool perf_cgroup_related(const struct perf_cgroup *a, const struct perf_cgroup *b);
struct perf_cgroup *perf_task_cgroup(struct task_struct *task);
void perf_sched_cb_inc(struct pmu *pmu);
/* After resume: this CPU's debug-store address written back where the branch or PEBS store exists. */
void perf_restore_debug_store(void);
void perf_sched_cb_dec(struct pmu *pmu);
void perf_pmu_unregister(struct pmu *pmu);
int perf_event_task_enable(void);
int perf_event_task_disable(void);

/* Hooks of the scheduler, fork, exit and the fault path. */
void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
/*
 * What the two switch hooks look at before they do anything: PMUs of this
 * processor that want a call at every switch, counted context switches and
 * active task events. The scheduler tests it inline and calls a hook only
 * when it holds (the switch-in hook also for a task marked migrated).
 */
extern struct static_key_false perf_sched_events;
DECLARE_PER_CPU(int, perf_sched_cb_usages);
static __always_inline bool perf_event_task_sched_hooks_on(void)
{
	return (__this_cpu_read(perf_sched_cb_usages) |
		__atomic_load_n(&perf_swevent_enabled[PERF_COUNT_SW_CONTEXT_SWITCHES], __ATOMIC_RELAXED) |
		__atomic_load_n(&perf_sched_events.key.enabled.counter, __ATOMIC_RELAXED)) != 0;
}
/* Their parts for events that need the hooks, run while perf_sched_events is on. */
void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
int perf_event_init_task(struct task_struct *child);
void perf_event_exit_task(struct task_struct *child);
/* After a successful exec: enable-on-exec events start, file address filters are forgotten. */
void perf_event_exec(void);
void perf_event_free_task(struct task_struct *task);
void perf_event_delayed_put(struct task_struct *task);
void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);
/* The same with preemption off and the recursion level held by the caller. */
void ___perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);
/*
 * A trace event's record for the tracepoint events of its type here (this
 * processor's and the running task's, on the trace event's per-CPU lists),
 * and for those of task (when not null nor running here: the task the
 * record is about); and their probe's registration.
 */
void perf_tp_event(int type, u64 count, void *record, int entry_size, struct hlist_head *lists,
		   struct task_struct *task);
/* The same for a record in the scratch buffer of recursion level rctx (held by the caller; released here). */
void perf_tp_event_rctx(int type, u64 count, void *record, int entry_size, struct pt_regs *regs, int rctx,
			struct hlist_head *lists, struct task_struct *task);
/* A uprobe event's record: also for the "uprobe" PMU's events of its type. */
void perf_uprobe_tp_event(int type, void *record, int entry_size, struct hlist_head *lists);
int perf_trace_event_reg(int type, bool on);
/* The event's own part of a perf event's creation and destruction, after and before the registration above. */
int perf_trace_event_open(int type, struct perf_event *event);
void perf_trace_event_close(int type, struct perf_event *event);
/* A tracepoint perf event made and destroyed, scheduled in and out on this processor. */
int perf_trace_init(struct perf_event *event);
void perf_trace_destroy(struct perf_event *event);
int perf_trace_add(struct perf_event *event, int flags);
void perf_trace_del(struct perf_event *event, int flags);
/*
 * A record's scratch buffer (size bytes, at most PERF_MAX_TRACE_SIZE) at
 * this processor's recursion level, stored in *rctxp (negative: none);
 * the record goes to perf_tp_event_deliver, which releases the level.
 */
void *perf_trace_buf_alloc(int size, struct pt_regs **regs, int *rctxp);
void perf_trace_buf_update(void *record, u16 type);
int perf_swevent_get_recursion_context(void);
void perf_swevent_put_recursion_context(int rctx);
void perf_tp_event_deliver(struct perf_event *event, u16 type, u64 count, void *record, int size,
			   struct pt_regs *regs, int rctx);
int create_local_trace_uprobe(const char *name, unsigned long offs, bool is_return);
void destroy_local_trace_uprobe(int type);
/* A perf event on a uprobe event: the breakpoints follow its task (or every process). */
int trace_uprobe_perf_open(struct trace_event_call *call, struct perf_event *event);
void trace_uprobe_perf_close(struct trace_event_call *call, struct perf_event *event);
/* BPF programs on events, and events as BPF perf-event arrays hold them. */
int perf_event_set_bpf_prog(struct perf_event *event, u32 prog_fd);
void perf_event_free_bpf_prog(struct perf_event *event);
struct file *perf_event_get(unsigned int fd);
const struct perf_event_attr *perf_event_attrs(struct perf_event *event);
u64 perf_event_read_local(struct perf_event *event);
struct bpf_prog;
/* One program per trace event, owned by the perf event that attached it: only that one takes it off. */
int perf_trace_attach_bpf(int type, struct bpf_prog *prog, struct perf_event *owner);
void perf_trace_detach_bpf(int type, struct bpf_prog *prog, struct perf_event *owner);
struct event_filter;
/*
 * A tracepoint event's filter on its record: set once (-EEXIST after), freed
 * with the event. Inherited copies hold none: their parent's filters them.
 */
int ftrace_profile_set_filter(struct perf_event *event, int event_id, const char *filter_str);
void ftrace_profile_free_filter(struct perf_event *event);
int perf_trace_event_filter_match(struct event_filter *filter, void *rec);

u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running);
/* Events of kernel users: counted and handled in the kernel, released with perf_event_release_kernel_counter. */
void perf_log_lost_samples(struct perf_event *event, u64 lost);
struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu, struct task_struct *task,
						    perf_overflow_handler_t overflow_handler, void *context);
void perf_event_release_kernel_counter(struct perf_event *event);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
/* Adds refresh to the event's overflow limit and enables it: -EINVAL for an inherited event or one without a period. */
int perf_event_refresh(struct perf_event *event, int refresh);
/* Takes an event out of its group (a leader's siblings become groups of their own); ctx->lock held. */
void perf_group_detach(struct perf_event *event);
u64 perf_swevent_set_period(struct perf_event *event);
/* Frequency mode: the period that gives attr.sample_freq samples a second, `count` having come in `nsec`. */
u64 perf_calculate_period(u64 nsec, u64 count, u64 freq);
void perf_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool disable);
void perf_event_task_tick(void);
/* Side-band records: new mappings, program names, forks. */
struct vm_area_struct;
void perf_event_mmap(struct vm_area_struct *vma);
void perf_event_comm(struct task_struct *task, bool exec);
void perf_event_fork(struct task_struct *task);
/* A FORK (new_task) or EXIT record: to one task context's listeners, or (null) to all of this processor's. */
void perf_event_task(struct task_struct *task, struct perf_event_context *task_ctx, int new_task);
int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
/* The overflow's interrupt accounting without a sample: 1 when the event is throttled. */
int perf_event_account_interrupt(struct perf_event *event);
void perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_event_output_forward(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_event_output_backward(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
			 struct perf_event *event, struct pt_regs *regs);
void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
			struct perf_sample_data *data, struct perf_event *event);
void perf_output_sample_regs(struct perf_output_handle *handle, struct pt_regs *regs, u64 mask);
void perf_event_update_userpage(struct perf_event *event);
/* The architecture's fields of the mmap page: user counter reads and the clock conversion; now is perf_clock(). */
void arch_perf_update_userpage(struct perf_event *event, struct perf_event_mmap_page *userpg, u64 now);
void perf_event_wakeup(struct perf_event *event);

/* The ring buffer (kernel/events/ring_buffer.cpp). */
struct perf_buffer *rb_alloc(int nr_pages, long watermark, int cpu, int flags);
void rb_free(struct perf_buffer *rb);
struct page *perf_mmap_to_page(struct perf_buffer *rb, unsigned long pgoff);
int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
int perf_output_begin_forward(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
int perf_output_begin_backward(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
void perf_output_end(struct perf_output_handle *handle);
unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len);
unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len);
unsigned int perf_output_custom(struct perf_output_handle *handle, perf_copy_f copy, const void *src, unsigned int len);
/* The AUX area: allocated when mapped, filled by its PMU between begin and end. */
int rb_alloc_aux(struct perf_buffer *rb, struct perf_event *event, unsigned long pgoff, int nr_pages, long watermark,
		 int flags);
void rb_free_aux(struct perf_buffer *rb);
void *perf_aux_output_begin(struct perf_output_handle *handle, struct perf_event *event);
int perf_aux_output_skip(struct perf_output_handle *handle, unsigned long size);
void perf_aux_output_end(struct perf_output_handle *handle, unsigned long size, bool truncated);
void *perf_get_aux(struct perf_output_handle *handle);
void perf_event_aux_event(struct perf_event *event, unsigned long head, unsigned long size, u64 flags);
/* Address filters: set from their text (context mutex held), and loaded by the PMU when it starts the event. */
int perf_event_set_addr_filter(struct perf_event *event, char *filter_str);
/* Stops an active event where it counts (and restarts it when asked, loading what changed); 0 or -ENXIO. */
int perf_event_stop(struct perf_event *event, int restart);
void perf_event_addr_filters_sync(struct perf_event *event);
#define PERF_AUX_FLAG_TRUNCATED 0x01
#define PERF_AUX_FLAG_OVERWRITE 0x02
#ifdef __cplusplus
}
#endif

static inline void perf_sample_data_init(struct perf_sample_data *data, u64 addr, u64 period)
{
	data->addr = addr;
	data->raw = nullptr;
	data->period = period;
	data->weight = 0;
	data->txn = 0;
	data->data_src = 0x5080021;
	data->type = 0;
	data->time_from_pmu = false;
	data->callchain = nullptr;
	data->br_stack = nullptr;
	data->regs_user.abi = PERF_SAMPLE_REGS_ABI_NONE;
	data->regs_user.regs = nullptr;
	data->regs_intr.abi = PERF_SAMPLE_REGS_ABI_NONE;
	data->regs_intr.regs = nullptr;
	data->stack_user_size = 0;
}

/* The software-event hook: nothing happens unless an event of that id exists. */
static inline void perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	if (__atomic_load_n(&perf_swevent_enabled[event_id], __ATOMIC_RELAXED))
		__perf_sw_event(event_id, nr, regs, addr);
}

#define perf_output_put(handle, x) perf_output_copy((handle), &(x), sizeof(x))
