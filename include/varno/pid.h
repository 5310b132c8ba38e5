/*
 * Process identifiers. A struct pid is one identity (a task, the process
 * group it leads, the session it leads) with one number per pid-namespace
 * level from the namespace it was allocated in up to the initial one. Tasks
 * hang on it by kind through their pids[] links.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rculist.h>

enum pid_type {
	PIDTYPE_PID = 0,
	PIDTYPE_PGID = 1,
	PIDTYPE_SID = 2,
	PIDTYPE_MAX = 3,
	/* Only the number queries accept it: the group leader's PIDTYPE_PID. */
	__PIDTYPE_TGID = 4,
};

struct pid_namespace;
struct task_struct;

/* One number of a pid in one namespace. */
struct upid {
	int nr;
	struct pid_namespace *ns;
	struct hlist_node pid_chain;
};

struct pid {
	atomic_t count;
	unsigned int level;
	struct hlist_head tasks[PIDTYPE_MAX];
	struct callback_head rcu;
	struct upid numbers[1];   /* level + 1 entries; objects of deeper levels are larger */
};

struct pid_link {
	struct hlist_node node;
	struct pid *pid;
};

#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT   (4 * 1024 * 1024)
#define BITS_PER_PAGE   (4096 * 8)
#define BITS_PER_PAGE_MASK (BITS_PER_PAGE - 1)
#define PIDMAP_ENTRIES  ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)
#define RESERVED_PIDS   300

#ifdef __cplusplus
extern "C" {
#endif

extern struct pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

void put_pid(struct pid *pid);
/* The free of a pid whose last reference has gone (put_pid's end). */
void __put_pid(struct pid *pid);
void free_pid(struct pid *pid);
/* free_pid for a caller that holds tasklist_lock (every change and detach of a task's pid). */
void free_pid_pinned(struct pid *pid);
void delayed_put_pid(struct callback_head *rhp);
struct pid *alloc_pid(struct pid_namespace *ns);
void disable_pid_allocation(struct pid_namespace *ns);

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type);

struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);

struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
int next_pidmap(struct pid_namespace *ns, unsigned int last);

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t nr);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);

void pidhash_init(void);
void pidmap_init(void);

#ifdef __cplusplus
}
#endif

/* The namespace of the deepest number: the one the pid was allocated in. */
static inline struct pid_namespace *ns_of_pid(struct pid *pid)
{
	return pid ? pid->numbers[pid->level].ns : nullptr;
}

/*
 * attach_pid, detach_pid and task_active_pid_ns run on every fork and exit.
 * They are templates only so that their callers need the task record
 * (<varno/sched.h>), not every user of this header.
 */

/* Hang the task on the pid of that kind its link was given beforehand. */
template <typename Task>
static __always_inline void attach_pid(Task *task, enum pid_type type)
{
	struct pid_link *link = &task->pids[type];

	hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

/*
 * Unhook the task from its pid of that kind and link it to new_pid (or to
 * none); the old pid is freed once no task of any kind hangs on it. Every
 * caller holds tasklist_lock for writing.
 */
template <typename Task>
static __always_inline void __change_pid(Task *task, enum pid_type type, struct pid *new_pid)
{
	struct pid_link *link = &task->pids[type];
	struct pid *pid = link->pid;

	hlist_del_rcu(&link->node);
	link->pid = new_pid;

	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (!hlist_empty(&pid->tasks[tmp]))
			return;

	free_pid_pinned(pid);
}

/* Every exit and reaping drops its pids here. */
template <typename Task>
static __always_inline void detach_pid(Task *task, enum pid_type type)
{
	__change_pid(task, type, nullptr);
}

/* The namespace the task's own pid was allocated in: the one it sees pids in. */
template <typename Task>
static __always_inline struct pid_namespace *task_active_pid_ns(Task *tsk)
{
	return ns_of_pid(tsk->pids[PIDTYPE_PID].pid);
}

/*
 * The bodies of get_task_pid, put_pid and pid_nr_ns, in line where every
 * fork takes its child's pid and number and drops the pid again (templates
 * for the same reason as above).
 */
template <typename Task>
static __always_inline struct pid *get_task_pid_inline(Task *task, enum pid_type type)
{
	rcu_read_lock();
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	struct pid *pid = get_pid(rcu_dereference(task->pids[type].pid));
	rcu_read_unlock();
	return pid;
}

/* put_pid's body; the only reference is dropped without the atomic step, nobody can race with its free. */
static __always_inline void put_pid_inline(struct pid *pid)
{
	if (pid && (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)))
		__put_pid(pid);
}

/* The number in a namespace, 0 when the pid has none there. */
template <typename Ns>
static __always_inline pid_t pid_nr_ns_inline(struct pid *pid, Ns *ns)
{
	if (pid && ns->level <= pid->level) {
		struct upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

/* The number in the initial namespace. */
static inline pid_t pid_nr(struct pid *pid)
{
	return pid ? pid->numbers[0].nr : 0;
}

/* True once this pid is number 1 of the namespace it was allocated in. */
static inline bool is_child_reaper(struct pid *pid)
{
	return pid->numbers[pid->level].nr == 1;
}

