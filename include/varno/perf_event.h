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
#include <varno/rcupdate.h>
#include <uapi/varno/perf_event.h>
#include <asm/hw_breakpoint.h>

struct task_struct;
struct pt_regs;
struct file;
struct fasync_struct;
struct page;
struct perf_event;
struct perf_sample_data;
struct perf_event_context;
struct perf_buffer;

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
#define PERF_PMU_CAP_EXCLUSIVE		0x10

/* Flags of the add and stop operations. */
#define PERF_EF_START	0x01
#define PERF_EF_RELOAD	0x02
#define PERF_EF_UPDATE	0x04

/* Hardware state of an event on its PMU. */
#define PERF_HES_STOPPED	0x01
#define PERF_HES_UPTODATE	0x02

struct device;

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
};

struct hw_perf_event {
	union {
		/* Breakpoint events. */
		struct arch_hw_breakpoint info;
		/* Software events. */
		struct hrtimer hrtimer;
	};
	int state;
	u64 prev_count;
	u64 sample_period;
	u64 last_period;
	s64 period_left;
	u64 interrupts_seq;
	u64 interrupts;
};

struct perf_event {
	/* Link on the context's event list, and on the group list (leaders) or the leader's sibling list. */
	struct list_head event_entry;
	struct list_head group_entry;
	struct list_head sibling_list;
	int nr_siblings;
	struct perf_event *group_leader;
	struct pmu *pmu;

	enum perf_event_state state;
	atomic64_t count;
	atomic64_t child_count;
	u64 total_time_enabled;
	u64 total_time_running;
	u64 child_total_time_enabled;
	u64 child_total_time_running;
	u64 tstamp; /* context time of the last time update */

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
	struct task_struct *owner;

	/* The mapped ring buffer. */
	struct mutex mmap_mutex;
	atomic_t mmap_count;
	struct perf_buffer *rb;
	struct list_head rb_entry;

	wait_queue_head_t waitq;
	struct fasync_struct *fasync;
	int pending_wakeup;
	int pending_kill;
	int pending_disable;
	struct irq_work pending;
	int event_limit;

	perf_overflow_handler_t overflow_handler;
	void *overflow_handler_context;
	u64 (*clock)(void);
	void (*destroy)(struct perf_event *);
	struct rcu_head rcu_head;
};

struct perf_event_context {
	struct pmu *pmu;
	raw_spinlock_t lock;
	struct mutex mutex;
	struct list_head group_list;
	struct list_head event_list;
	int nr_events;
	int nr_active;
	int is_active;
	atomic_t refcount;
	struct task_struct *task;
	u64 time;
	u64 timestamp;
	struct perf_event_context *parent_ctx;
	int oncpu;
	struct rcu_head rcu_head;
};

/* The task pointer of a context whose task has exited. */
#define EXITED_TASK_MARK ((struct task_struct *)-1L)

struct perf_cpu_context {
	struct perf_event_context ctx;
	struct perf_event_context *task_ctx;
	int online;
};

struct perf_raw_record {
	u32 size;
	void *data;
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
};

/* A record being written into a ring buffer. */
struct perf_output_handle {
	struct perf_event *event;
	struct perf_buffer *rb;
	unsigned long wakeup;
	unsigned long size;
	void *addr;
	int page;
	unsigned long flags;
};

#ifdef __cplusplus
extern "C" {
#endif
extern int perf_swevent_enabled[PERF_COUNT_SW_MAX];
extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_max_sample_rate;
extern int sysctl_perf_event_max_stack;
extern int sysctl_perf_event_mlock;

void perf_event_init(void);
long sys_perf_event_open(struct perf_event_attr *attr_uptr, pid_t pid, int cpu, int group_fd, unsigned long flags);
int perf_pmu_register(struct pmu *pmu, const char *name, int type);
int perf_event_task_enable(void);
int perf_event_task_disable(void);

/* Hooks of the scheduler, fork, exit and the fault path. */
void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
int perf_event_init_task(struct task_struct *child);
void perf_event_exit_task(struct task_struct *child);
void perf_event_free_task(struct task_struct *task);
void perf_event_delayed_put(struct task_struct *task);
void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);
/* A trace event's record for the tracepoint events of its type; and their probe's registration. */
void perf_tp_event(int type, u64 count, void *record, int entry_size);
int perf_trace_event_reg(int type, bool on);

u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running);
int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
			 struct perf_event *event, struct pt_regs *regs);
void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
			struct perf_sample_data *data, struct perf_event *event);
void perf_event_update_userpage(struct perf_event *event);
void perf_event_wakeup(struct perf_event *event);

/* The ring buffer (kernel/events/ring_buffer.cpp). */
struct perf_buffer *rb_alloc(int nr_pages, long watermark, int cpu, int flags);
void rb_free(struct perf_buffer *rb);
struct page *perf_mmap_to_page(struct perf_buffer *rb, unsigned long pgoff);
int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
void perf_output_end(struct perf_output_handle *handle);
unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len);
unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len);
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
}

/* The software-event hook: nothing happens unless an event of that id exists. */
static inline void perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	if (__atomic_load_n(&perf_swevent_enabled[event_id], __ATOMIC_RELAXED))
		__perf_sw_event(event_id, nr, regs, addr);
}

#define perf_output_put(handle, x) perf_output_copy((handle), &(x), sizeof(x))
