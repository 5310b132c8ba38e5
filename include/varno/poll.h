/*
 * The readiness contract of files: a file's poll operation registers the
 * caller on each wait queue an event of interest will be signalled on (once,
 * through the table's callback) and returns the events true now. Whoever
 * makes an event happen wakes the queue with the new bits as the key.
 */
#pragma once
#include <varno/fs.h>
#include <varno/wait.h>
#include <varno/ktime.h>
#include <varno/signal_types.h>
#include <uapi/varno/poll.h>
#include <uapi/varno/time.h>

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

typedef struct poll_table_struct {
	poll_queue_proc _qproc; /* NULL: report only, never register */
	unsigned long _key;     /* the events asked for; ~0UL is every event */
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

/* Will this call register, or only report? */
static inline bool poll_does_not_wait(const poll_table *p)
{
	return p == nullptr || p->_qproc == nullptr;
}

static inline unsigned long poll_requested_events(const poll_table *p)
{
	return p ? p->_key : ~0UL;
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->_qproc = qproc;
	pt->_key = ~0UL;
}

/* The events a file without a poll operation reports. */
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

/* The events select and poll ask a file for, per select set. */
#define POLLIN_SET  (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET  (POLLPRI)

struct task_struct;
struct timespec64;
struct restart_block;

/* One registration of a select or poll call on one wait queue. */
struct poll_table_entry {
	struct file *filp;              /* holds a file reference while queued */
	unsigned long key;              /* the events asked for at registration */
	wait_queue_t wait;              /* wakes through pollwake */
	wait_queue_head_t *wait_address;
};

/* Registrations beyond the inline ones: the rest of one page each. */
struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry; /* next free */
	struct poll_table_entry entries[];
};

#define N_INLINE_POLL_ENTRIES 9
#define POLL_TABLE_PAGE_SIZE 4096UL

/* The sleeper's side of one select or poll call; lives on its stack. */
struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;  /* newest first */
	struct task_struct *polling_task;
	int triggered;                  /* a wake-up came since the last sleep */
	int error;                      /* -ENOMEM when a registration could not be stored */
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

/* The six bit maps of one select call: three asked, three answered. */
typedef struct {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
} fd_set_bits;

/* The user formats the time left may be written back in. */
enum poll_time_type {
	PT_TIMEVAL = 0,
	PT_TIMESPEC = 1,
	PT_COMPAT_TIMEVAL = 2,
	PT_COMPAT_TIMESPEC = 3,
};

#ifdef __cplusplus
extern "C" {
#endif
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p);
int pollwake(wait_queue_t *wait, unsigned int mode, int sync, void *key);
/* 0 when the expiry passed, -EINTR when the sleep ended otherwise or never began. */
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);
/* Slack in ns for a sleep ending at end_time (monotonic). */
u64 select_estimate_accuracy(struct timespec64 *end_time);
/* end_time = now + sec.nsec; {0, 0} for a zero timeout; -EINVAL for a bad one. */
int poll_select_set_timeout(struct timespec64 *end_time, s64 sec, s64 nsec);
/*
 * Writes the time left before end_time to the user's p in format type,
 * adjusting ret (-ERESTARTNOHAND becomes -EINTR when the time cannot be
 * written or the task keeps its timeouts); returns the result to give.
 */
int poll_select_copy_remaining(struct timespec64 *end_time, void __user *p, enum poll_time_type type, int ret);
int do_select(int n, fd_set_bits *fds, struct timespec64 *end_time);
int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
		    struct timespec64 *end_time);
int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time);
long do_restart_poll(struct restart_block *restart_block);

/* Busy polling of network sockets (microseconds; 0: off). */
extern unsigned int sysctl_net_busy_poll;

long sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
		struct timeval __user *tvp);
long sys_pselect6(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
		  struct timespec __user *tsp, void __user *sig);
long sys_poll(struct pollfd __user *ufds, unsigned int nfds, int timeout_msecs);
long sys_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct timespec __user *tsp,
	       const sigset_t __user *usigmask, size_t sigsetsize);
#ifdef __cplusplus
}
#endif
