/*
 * The readiness contract of files: a file's poll operation registers the
 * caller on each wait queue an event of interest will be signalled on (once,
 * through the table's callback) and returns the events true now. Whoever
 * makes an event happen wakes the queue with the new bits as the key.
 */
#pragma once
#include <varno/fs.h>
#include <varno/wait.h>
#include <uapi/varno/poll.h>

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

/* (Q) select, poll and their cores: declared below by their owner. */
