/*
 * Event files for poll and epoll cases: anonymous-inode files whose poll
 * operation registers on one or two wait queues (readers and writers) and
 * reports a mask the case sets, counting registrations and releases.
 */
#pragma once
#include <varno/anon_inodes.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/poll.h>
#include <varno/wait.h>

namespace ktest_poll {

struct EventFile {
	wait_queue_head_t rq;       /* readers: POLLIN-type wake-ups */
	wait_queue_head_t wq;       /* writers: POLLOUT-type wake-ups */
	bool two_queues;
	unsigned int mask;          /* what poll reports */
	int registrations;          /* _qproc calls */
	unsigned long last_key;     /* the table's _key at the last poll */
	atomic_t *released;
	struct file *file;
};

inline unsigned int event_poll(struct file *f, poll_table *pt)
{
	auto *ev = static_cast<EventFile *>(f->private_data);

	if (!poll_does_not_wait(pt))
		ev->registrations++;
	ev->last_key = poll_requested_events(pt);
	poll_wait(f, &ev->rq, pt);
	if (ev->two_queues)
		poll_wait(f, &ev->wq, pt);
	return READ_ONCE(ev->mask);
}

inline int event_release(struct inode *, struct file *f)
{
	auto *ev = static_cast<EventFile *>(f->private_data);
	atomic_inc(ev->released);
	return 0;
}

inline constinit const struct file_operations event_fops = {
	.poll = event_poll,
	.release = event_release,
};

/* A set of event files; checks at the end that every one was released. */
class EventFiles {
public:
	explicit EventFiles(struct ktest *t) : t_(t) {}
	~EventFiles()
	{
		for (int i = 0; i < n_; i++)
			if (files_[i].file)
				fput(files_[i].file);
		flush_delayed_fput();
		if (atomic_read(&released_) != n_)
			ktest_fail(t_, __FILE__, __LINE__, "%d of %d event files never released",
				   n_ - atomic_read(&released_), n_);
	}
	EventFiles(const EventFiles &) = delete;
	EventFiles &operator=(const EventFiles &) = delete;

	static constexpr int MAX = 16;

	EventFile *make(unsigned int mask = 0, bool two_queues = false)
	{
		if (n_ == MAX)
			return nullptr;
		EventFile *ev = &files_[n_];
		init_waitqueue_head(&ev->rq);
		init_waitqueue_head(&ev->wq);
		ev->two_queues = two_queues;
		ev->mask = mask;
		ev->registrations = 0;
		ev->released = &released_;
		ev->file = anon_inode_getfile("poll_test", &event_fops, ev, O_RDWR);
		if (IS_ERR(ev->file)) {
			ev->file = nullptr;
			return nullptr;
		}
		n_++;
		return ev;
	}
	/* Drops the set's own reference now (the file lives on while others hold it). */
	void put(EventFile *ev)
	{
		fput(ev->file);
		ev->file = nullptr;
	}
	/* Installs another reference in a descriptor of the current task. */
	int install(EventFile *ev)
	{
		int fd = get_unused_fd_flags(O_RDWR);
		if (fd >= 0)
			fd_install((unsigned int)fd, get_file(ev->file));
		return fd;
	}
	int released() const { return atomic_read(&released_); }

private:
	struct ktest *t_;
	EventFile files_[MAX] = {};
	int n_ = 0;
	atomic_t released_ = ATOMIC_INIT(0);
};

/* Entries queued on a wait queue. */
inline int queued(wait_queue_head_t *q)
{
	int n = 0;
	unsigned long flags;
	struct list_head *p;

	spin_lock_irqsave(&q->lock, flags);
	list_for_each(p, &q->task_list)
		n++;
	spin_unlock_irqrestore(&q->lock, flags);
	return n;
}

inline void wake_key(wait_queue_head_t *q, unsigned long key)
{
	__wake_up(q, TASK_NORMAL, 1, (void *)key);
}

} // namespace ktest_poll
