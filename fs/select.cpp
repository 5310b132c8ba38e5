/*
 * select and poll. A call polls every descriptor it names; when nothing is
 * ready, the files' poll operations queue one entry per wait queue on the
 * caller's poll_wqueues, and the caller sleeps until one of those queues is
 * woken with a key it cares about, a signal arrives or the time runs out.
 * The entries stay queued until the call ends, so a wake-up between two
 * passes is never lost: it sets `triggered`, and the next sleep does not
 * happen.
 */
#include <varno/poll.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/personality.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/sched/prio.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/time64.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <asm/uaccess.h>
#include <uapi/varno/resource.h>
#include "select_core.h"

namespace {

constexpr u64 MAX_SLACK = 100 * NSEC_PER_MSEC;

/* Each registration page: a header and as many entries as fit in the rest. */
constexpr unsigned long POLL_TABLE_PAGE_ENTRIES =
	(POLL_TABLE_PAGE_SIZE - sizeof(struct poll_table_page)) / sizeof(struct poll_table_entry);
static_assert(POLL_TABLE_PAGE_ENTRIES == 63, "a registration page holds 63 entries");

bool net_busy_loop_on()
{
	return READ_ONCE(sysctl_net_busy_poll) != 0;
}

unsigned long busy_loop_current_time()
{
	return (unsigned long)(local_clock() >> 10);
}

/* Has the busy-poll time since start passed? */
bool busy_loop_timeout(unsigned long start)
{
	unsigned long usecs = READ_ONCE(sysctl_net_busy_poll);

	if (!usecs)
		return true;
	return (long)(busy_loop_current_time() - (start + usecs)) > 0;
}

struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	struct poll_table_page *table = p->table;

	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;

	if (!table || table->entry == table->entries + POLL_TABLE_PAGE_ENTRIES) {
		struct poll_table_page *new_table;

		new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!new_table) {
			p->error = -ENOMEM;
			return nullptr;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

void free_poll_entry(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

/* The remaining time until end_time as slack: about 0.1 %, at most 100 ms. */
u64 __estimate_accuracy(const struct timespec64 *tv)
{
	u64 divfactor = 1000;

	if (tv->tv_sec < 0)
		return 0;
	if (task_nice(current) > 0)
		divfactor = divfactor / 5;
	if ((u64)tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
		return MAX_SLACK;

	u64 slack = (u64)tv->tv_nsec / divfactor;
	slack += (u64)tv->tv_sec * (NSEC_PER_SEC / divfactor);
	return slack > MAX_SLACK ? MAX_SLACK : slack;
}

bool end_time_is_zero(const struct timespec64 *t)
{
	return t && t->tv_sec == 0 && t->tv_nsec == 0;
}

/* The absolute deadline of a sleep; seconds beyond the ns range give the largest value. */
ktime_t end_time_to_ktime(const struct timespec64 *t)
{
	if (t->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return timespec64_to_ktime(*t);
}

/* ---- select ---- */

constexpr int BITS_PER_WORD = 64;

unsigned long fds_bytes(unsigned long n)
{
	return sizeof(unsigned long) * ((n + BITS_PER_WORD - 1) / BITS_PER_WORD);
}

/*
 * The highest requested descriptor + 1, or -EBADF if any requested
 * descriptor is not open. Under RCU: the open bit map is the table's.
 */
int max_select_fd(unsigned long n, fd_set_bits *fds)
{
	struct fdtable *fdt = files_fdtable(current->files);
	unsigned long *open_fds = fdt->open_fds;
	unsigned long nwords = (n + BITS_PER_WORD - 1) / BITS_PER_WORD;
	const unsigned long table_words = fdt->max_fds / BITS_PER_WORD;
	int max = 0;

	for (unsigned long w = 0; w < nwords; w++) {
		unsigned long set = fds->in[w] | fds->out[w] | fds->ex[w];
		/* Beyond the table nothing is open. */
		unsigned long open = w < table_words ? open_fds[w] : 0;

		if (w == nwords - 1 && (n % BITS_PER_WORD))
			set &= ~(~0UL << (n % BITS_PER_WORD));
		if (!set)
			continue;
		if (set & ~open)
			return -EBADF;
		max = (int)(w * BITS_PER_WORD) + (BITS_PER_WORD - __builtin_clzl(set));
	}
	return max;
}

void wait_key_set(poll_table *wait, unsigned long in, unsigned long out, unsigned long bit,
		  unsigned int busy_flag)
{
	wait->_key = POLLEX_SET | busy_flag;
	if (in & bit)
		wait->_key |= POLLIN_SET;
	if (out & bit)
		wait->_key |= POLLOUT_SET;
}

int get_fd_set(unsigned long nr, unsigned long __user *ufdset, unsigned long *fdset)
{
	nr = fds_bytes(nr);
	if (ufdset)
		return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
	memset(fdset, 0, nr);
	return 0;
}

int set_fd_set(unsigned long nr, unsigned long __user *ufdset, unsigned long *fdset)
{
	if (ufdset)
		return copy_to_user(ufdset, fdset, fds_bytes(nr)) ? -EFAULT : 0;
	return 0;
}

/*
 * Reads the optional timeout of pselect/ppoll into *end_time (*to points
 * there when one is given) and installs the optional signal mask, less
 * SIGKILL and SIGSTOP, saving the old mask in *saved.
 */
int setup_timeout_sigmask(const struct timespec __user *tsp, struct timespec64 *end_time, struct timespec64 **to,
			  const sigset_t __user *usigmask, size_t sigsetsize, sigset_t *saved)
{
	sigset_t ksigmask;

	if (tsp) {
		struct timespec ts;

		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		*to = end_time;
		if (poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}

	if (usigmask) {
		if (sigsetsize != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask)))
			return -EFAULT;
		sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		sigprocmask(SIG_SETMASK, &ksigmask, saved);
	}
	return 0;
}

/*
 * A call interrupted by a signal keeps its temporary mask until the
 * signal has been delivered, so the handler runs under it; the old mask
 * comes back after. Any other result restores the old mask at once.
 */
void finish_sigmask(bool installed, sigset_t *saved, int ret)
{
	if (!installed)
		return;
	if (ret == -ERESTARTNOHAND) {
		current->saved_sigmask = *saved;
		current->restore_sigmask = 1;
	} else {
		sigprocmask(SIG_SETMASK, saved, nullptr);
	}
}

int do_pselect(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
	       struct timespec __user *tsp, const sigset_t __user *usigmask, size_t sigsetsize)
{
	sigset_t sigsaved;
	struct timespec64 end_time, *to = nullptr;
	int ret;

	ret = setup_timeout_sigmask(tsp, &end_time, &to, usigmask, sigsetsize, &sigsaved);
	if (ret)
		return ret;

	/*
	 * The mask is settled on the core's own result: when the time left
	 * cannot be written back (or timeouts are sticky) an interrupted call
	 * turns into -EINTR, and its signal must still be delivered under the
	 * temporary mask, not left pending behind the old one.
	 */
	ret = core_sys_select(n, inp, outp, exp, to);
	finish_sigmask(usigmask != nullptr, &sigsaved, ret);
	return poll_select_copy_remaining(&end_time, tsp, PT_TIMESPEC, ret);
}

/* ---- poll ---- */

struct poll_list {
	struct poll_list *next;
	int len;
	struct pollfd entries[];
};

constexpr unsigned long POLL_STACK_ALLOC = 256;
constexpr unsigned long N_STACK_PPS = (POLL_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd);
constexpr unsigned long POLLFD_PER_PAGE = (PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd);
static_assert(N_STACK_PPS == 30 && POLLFD_PER_PAGE == 510, "poll chunk sizes");
static_assert(sizeof(struct pollfd) == 8, "pollfd is 8 bytes");

/* Polls one entry; its revents, which counts the entry when non-zero. */
unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait, bool *can_busy_poll, unsigned int busy_flag)
{
	unsigned int mask = 0;
	int fd = pollfd->fd;

	if (fd >= 0) {
		struct fd f = fdget((unsigned int)fd);

		mask = POLLNVAL;
		if (f.file) {
			unsigned int filter = (u16)pollfd->events | POLLERR | POLLHUP;

			mask = DEFAULT_POLLMASK;
			if (f.file->f_op->poll) {
				pwait->_key = filter | busy_flag;
				mask = f.file->f_op->poll(f.file, pwait);
				if (mask & busy_flag)
					*can_busy_poll = true;
			}
			mask &= filter;
			fdput(f);
		}
	}
	pollfd->revents = (short)mask;
	return mask;
}

int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	ktime_t expire, *to = nullptr;
	int timed_out = 0, count = 0;
	u64 slack = 0;
	unsigned int busy_flag = net_busy_loop_on() ? POLL_BUSY_LOOP : 0;
	unsigned long busy_start = 0;

	if (end_time_is_zero(end_time)) {
		pt->_qproc = nullptr;
		timed_out = 1;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	for (;;) {
		bool can_busy_loop = false;

		for (struct poll_list *walk = list; walk; walk = walk->next) {
			struct pollfd *pfd = walk->entries, *pfd_end = pfd + walk->len;

			for (; pfd != pfd_end; pfd++) {
				/*
				 * Once something is ready, the rest are only
				 * looked at: no registration, no busy polling.
				 */
				if (do_pollfd(pfd, pt, &can_busy_loop, busy_flag)) {
					count++;
					pt->_qproc = nullptr;
					busy_flag = 0;
					can_busy_loop = false;
				}
			}
		}
		/* Every queue of interest is registered after the first pass. */
		pt->_qproc = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -EINTR;
		}
		if (count || timed_out)
			break;

		if (can_busy_loop && !need_resched()) {
			if (!busy_start) {
				busy_start = busy_loop_current_time();
				continue;
			}
			if (!busy_loop_timeout(busy_start))
				continue;
		}
		busy_flag = 0;

		if (end_time && !to) {
			expire = end_time_to_ktime(end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	return count;
}

} // namespace

extern "C" {

void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}
EXPORT_SYMBOL(poll_initwait);

void poll_freewait(struct poll_wqueues *pwq)
{
	struct poll_table_page *p = pwq->table;

	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	while (p) {
		struct poll_table_entry *entry = p->entry;
		struct poll_table_page *old;

		while (entry > p->entries) {
			entry--;
			free_poll_entry(entry);
		}
		old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
}
EXPORT_SYMBOL(poll_freewait);

int pollwake(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
	struct poll_wqueues *pwq = (struct poll_wqueues *)wait->private_data;
	wait_queue_t dummy_wait;

	if (key && !((unsigned long)key & entry->key))
		return 0;

	init_waitqueue_entry(&dummy_wait, pwq->polling_task);
	/*
	 * The store to triggered is ordered before the wake-up: a caller
	 * about to sleep either sees it set or is woken.
	 */
	smp_wmb();
	pwq->triggered = 1;
	return default_wake_function(&dummy_wait, mode, sync, key);
}

void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);

	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.private_data = pwq;
	add_wait_queue(wait_address, &entry->wait);
}

int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
	int rc = -EINTR;

	set_current_state(state);
	if (!pwq->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);

	/*
	 * Cleared with a full barrier: the next pass's reads of the files'
	 * state must not be ordered before this store, or a wake-up that
	 * lands in between would be lost.
	 */
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return rc;
}
EXPORT_SYMBOL(poll_schedule_timeout);

u64 select_estimate_accuracy(struct timespec64 *end_time)
{
	struct timespec64 now;
	u64 ret;

	/* Real-time tasks get the precision they pay for. */
	if (rt_prio(current->prio))
		return 0;

	ktime_get_ts64(&now);
	now = timespec64_sub(*end_time, now);
	ret = __estimate_accuracy(&now);
	if (ret < current->timer_slack_ns)
		return current->timer_slack_ns;
	return ret;
}

int poll_select_set_timeout(struct timespec64 *to, s64 sec, s64 nsec)
{
	struct timespec64 ts = { .tv_sec = sec, .tv_nsec = (long)nsec };

	if (sec < 0 || nsec < 0 || nsec >= (s64)NSEC_PER_SEC)
		return -EINVAL;

	/* A zero timeout means one look and no sleep. */
	if (!sec && !nsec) {
		to->tv_sec = 0;
		to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		*to = timespec64_add_safe(*to, ts);
	}
	return 0;
}

int poll_select_copy_remaining(struct timespec64 *end_time, void __user *p, enum poll_time_type type, int ret)
{
	struct timespec64 rts;

	if (!p)
		return ret;
	if (current->personality & STICKY_TIMEOUTS)
		goto sticky;
	/* A zero timeout has nothing left to report. */
	if (!end_time->tv_sec && !end_time->tv_nsec)
		return ret;

	ktime_get_ts64(&rts);
	rts = timespec64_sub(*end_time, rts);
	if (rts.tv_sec < 0)
		rts.tv_sec = rts.tv_nsec = 0;

	switch (type) {
	case PT_TIMEVAL: {
		struct timeval rtv = { .tv_sec = rts.tv_sec, .tv_usec = rts.tv_nsec / (long)NSEC_PER_USEC };

		if (!copy_to_user(p, &rtv, sizeof(rtv)))
			return ret;
		break;
	}
	case PT_TIMESPEC: {
		struct timespec ts = { .tv_sec = rts.tv_sec, .tv_nsec = rts.tv_nsec };

		if (!copy_to_user(p, &ts, sizeof(ts)))
			return ret;
		break;
	}
	case PT_COMPAT_TIMEVAL: {
		struct compat_timeval rtv = { .tv_sec = (s32)rts.tv_sec,
					      .tv_usec = (s32)(rts.tv_nsec / (long)NSEC_PER_USEC) };

		if (!copy_to_user(p, &rtv, sizeof(rtv)))
			return ret;
		break;
	}
	case PT_COMPAT_TIMESPEC: {
		struct compat_timespec ts = { .tv_sec = (s32)rts.tv_sec, .tv_nsec = (s32)rts.tv_nsec };

		if (!copy_to_user(p, &ts, sizeof(ts)))
			return ret;
		break;
	}
	}
	/*
	 * The time left cannot be told: a restart would wait the whole time
	 * again, so an interrupted call is reported as interrupted.
	 */
sticky:
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

int do_select(int n, fd_set_bits *fds, struct timespec64 *end_time)
{
	ktime_t expire, *to = nullptr;
	struct poll_wqueues table;
	poll_table *wait;
	int retval, i, timed_out = 0;
	u64 slack = 0;
	unsigned int busy_flag = net_busy_loop_on() ? POLL_BUSY_LOOP : 0;
	unsigned long busy_start = 0;

	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	retval = max_select_fd((unsigned long)n, fds);
	rcu_read_unlock();
	if (retval < 0)
		return retval;
	n = retval;

	poll_initwait(&table);
	wait = &table.pt;
	if (end_time_is_zero(end_time)) {
		wait->_qproc = nullptr;
		timed_out = 1;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	retval = 0;
	for (;;) {
		unsigned long *rinp, *routp, *rexp, *inp, *outp, *exp;
		bool can_busy_loop = false;

		inp = fds->in;
		outp = fds->out;
		exp = fds->ex;
		rinp = fds->res_in;
		routp = fds->res_out;
		rexp = fds->res_ex;

		for (i = 0; i < n; ++rinp, ++routp, ++rexp) {
			unsigned long in, out, ex, all_bits, bit = 1;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;

			in = *inp++;
			out = *outp++;
			ex = *exp++;
			all_bits = in | out | ex;
			if (all_bits == 0) {
				i += BITS_PER_WORD;
				continue;
			}

			for (int j = 0; j < BITS_PER_WORD; ++j, ++i, bit <<= 1) {
				if (i >= n)
					break;
				if (!(bit & all_bits))
					continue;
				struct fd f = fdget((unsigned int)i);
				if (!f.file)
					continue;

				unsigned int mask = DEFAULT_POLLMASK;
				if (f.file->f_op->poll) {
					wait_key_set(wait, in, out, bit, busy_flag);
					mask = f.file->f_op->poll(f.file, wait);
				}
				fdput(f);
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if (retval) {
					can_busy_loop = false;
					busy_flag = 0;
				} else if (busy_flag & mask) {
					can_busy_loop = true;
				}
			}
			if (res_in)
				*rinp = res_in;
			if (res_out)
				*routp = res_out;
			if (res_ex)
				*rexp = res_ex;
		}
		wait->_qproc = nullptr;
		if (retval || timed_out || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}

		if (can_busy_loop && !need_resched()) {
			if (!busy_start) {
				busy_start = busy_loop_current_time();
				continue;
			}
			if (!busy_loop_timeout(busy_start))
				continue;
		}
		busy_flag = 0;

		if (end_time && !to) {
			expire = end_time_to_ktime(end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}

	poll_freewait(&table);
	return retval;
}

int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
		    struct timespec64 *end_time)
{
	return select_user_sets(n, inp, outp, exp, end_time, get_fd_set, set_fd_set);
}

int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	int err = -EFAULT, fdcount;
	/* Words, so the first chunk is aligned for its pointer. */
	unsigned long stack_pps[POLL_STACK_ALLOC / sizeof(unsigned long)];
	struct poll_list *const head = (struct poll_list *)stack_pps;
	struct poll_list *walk = head;
	unsigned long todo = nfds;
	unsigned long len;

	if (nfds > task_rlimit_cur(current, RLIMIT_NOFILE))
		return -EINVAL;

	len = nfds < N_STACK_PPS ? nfds : N_STACK_PPS;
	for (;;) {
		walk->next = nullptr;
		walk->len = (int)len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * len))
			goto out_fds;
		todo -= len;
		if (!todo)
			break;
		len = todo < POLLFD_PER_PAGE ? todo : POLLFD_PER_PAGE;
		walk = walk->next =
			(struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len, GFP_KERNEL);
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	poll_initwait(&table);
	fdcount = do_poll(head, &table, end_time);
	poll_freewait(&table);

	for (walk = head; walk; walk = walk->next) {
		struct pollfd *fds = walk->entries;

		for (int j = 0; j < walk->len; j++, ufds++)
			if (put_user(fds[j].revents, &ufds->revents))
				goto out_fds;
	}
	err = fdcount;

out_fds:
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;

		walk = walk->next;
		kfree(pos);
	}
	return err;
}

long do_restart_poll(struct restart_block *restart_block)
{
	struct pollfd __user *ufds = restart_block->poll.ufds;
	int nfds = restart_block->poll.nfds;
	struct timespec64 *to = nullptr, end_time;
	int ret;

	if (restart_block->poll.has_timeout) {
		end_time.tv_sec = (time64_t)restart_block->poll.tv_sec;
		end_time.tv_nsec = (long)restart_block->poll.tv_nsec;
		to = &end_time;
	}

	ret = do_sys_poll(ufds, (unsigned int)nfds, to);
	if (ret == -EINTR) {
		restart_block->fn = do_restart_poll;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

} // extern "C"

SYSCALL_DEFINE5(select, int, n, unsigned long __user *, inp, unsigned long __user *, outp,
		unsigned long __user *, exp, struct timeval __user *, tvp)
{
	struct timespec64 end_time, *to = nullptr;
	struct timeval tv;
	int ret;

	if (tvp) {
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		/* A sum past the largest time only means "wait very long". */
		s64 sec;
		if (__builtin_add_overflow(tv.tv_sec, tv.tv_usec / (long)USEC_PER_SEC, &sec))
			sec = tv.tv_sec < 0 ? -1 : TIME64_MAX;
		if (poll_select_set_timeout(to, sec, (tv.tv_usec % (long)USEC_PER_SEC) * (long)NSEC_PER_USEC))
			return -EINVAL;
	}

	ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_copy_remaining(&end_time, tvp, PT_TIMEVAL, ret);
}

SYSCALL_DEFINE6(pselect6, int, n, unsigned long __user *, inp, unsigned long __user *, outp,
		unsigned long __user *, exp, struct timespec __user *, tsp, void __user *, sig)
{
	size_t sigsetsize = 0;
	sigset_t __user *up = nullptr;

	if (sig) {
		const char __user *s = (const char __user *)sig;

		if (get_user(up, (sigset_t __user *const __user *)s) ||
		    get_user(sigsetsize, (const size_t __user *)(s + sizeof(void *))))
			return -EFAULT;
	}
	return do_pselect(n, inp, outp, exp, tsp, up, sigsetsize);
}

SYSCALL_DEFINE3(poll, struct pollfd __user *, ufds, unsigned int, nfds, int, timeout_msecs)
{
	struct timespec64 end_time, *to = nullptr;
	int ret;

	if (timeout_msecs >= 0) {
		to = &end_time;
		poll_select_set_timeout(to, timeout_msecs / (int)MSEC_PER_SEC,
					(s64)NSEC_PER_MSEC * (timeout_msecs % (int)MSEC_PER_SEC));
	}

	ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR) {
		struct restart_block *restart_block = &current->restart_block;

		/* A restarted poll keeps its first deadline. */
		restart_block->fn = do_restart_poll;
		restart_block->poll.ufds = ufds;
		restart_block->poll.nfds = (int)nfds;
		if (timeout_msecs >= 0) {
			restart_block->poll.tv_sec = (unsigned long)end_time.tv_sec;
			restart_block->poll.tv_nsec = (unsigned long)end_time.tv_nsec;
			restart_block->poll.has_timeout = 1;
		} else {
			restart_block->poll.has_timeout = 0;
		}
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

SYSCALL_DEFINE5(ppoll, struct pollfd __user *, ufds, unsigned int, nfds, struct timespec __user *, tsp,
		const sigset_t __user *, usigmask, size_t, sigsetsize)
{
	sigset_t sigsaved;
	struct timespec64 end_time, *to = nullptr;
	int ret;

	ret = setup_timeout_sigmask(tsp, &end_time, &to, usigmask, sigsetsize, &sigsaved);
	if (ret)
		return ret;

	ret = do_sys_poll(ufds, nfds, to);

	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	finish_sigmask(usigmask != nullptr, &sigsaved, ret);

	return poll_select_copy_remaining(&end_time, tsp, PT_TIMESPEC, ret);
}
