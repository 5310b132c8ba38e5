/*
 * The epoll instance and its watches, for fs/eventpoll.cpp and its
 * in-kernel tests.
 */
#pragma once
#include <varno/eventpoll.h>
#include <varno/compat.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rbtree.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

struct wakeup_source;
struct user_struct;

/* Depth to which epoll files may watch one another, and wake-ups recurse. */
#define EP_MAX_NESTS 4

/* ovflist (and a watch's next) outside an event copy-out. */
#define EP_UNACTIVE_PTR ((struct epitem *)-1L)

/* A watch's key: the file and the descriptor it was added by. */
struct epoll_filefd {
	struct file *file;
	int fd;
};

/* One nested call in progress: who (ctx) is inside for what (cookie). */
struct nested_call_node {
	struct list_head llink;
	void *cookie;
	void *ctx;
};

struct nested_calls {
	struct list_head tasks_call_list;
	spinlock_t lock;
};

struct eventpoll;

/* One watch. */
struct epitem {
	union {
		struct rb_node rbn;         /* in the instance's tree */
		struct callback_head rcu;   /* after removal: deferred free */
	};
	struct list_head rdllink;           /* in rdllist; self-linked when not ready */
	struct epitem *next;                /* in ovflist; EP_UNACTIVE_PTR when not chained */
	struct epoll_filefd ffd;
	int nwait;                          /* queues registered; -1 when one failed */
	struct list_head pwqlist;           /* its eppoll_entry records */
	struct eventpoll *ep;
	struct list_head fllink;            /* in the file's f_ep_links (RCU-walked) */
	struct wakeup_source *ws;           /* RCU */
	struct epoll_event event;
};

/* One wait queue a watch is registered on. */
struct eppoll_entry {
	struct list_head llink;             /* in the watch's pwqlist */
	struct epitem *base;
	wait_queue_t wait;                  /* wakes through ep_poll_callback */
	wait_queue_head_t *whead;           /* NULL once the queue's owner freed it */
};

struct eventpoll {
	spinlock_t lock;                    /* rdllist, ovflist, wq */
	struct mutex mtx;                   /* the tree, every watch's event, copy-out */
	wait_queue_head_t wq;               /* epoll_wait callers */
	wait_queue_head_t poll_wait;        /* those polling this instance's file */
	struct list_head rdllist;
	struct rb_root rbr;
	struct epitem *ovflist;
	struct wakeup_source *ws;
	struct user_struct *user;
	struct file *file;
	int visited;
	struct list_head visited_list_link;
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct file_operations eventpoll_fops;
/* epoll_pwait with the signal set in the 32-bit layout (no table slot uses it). */
long compat_sys_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents, int timeout,
			    const compat_sigset_t __user *usigmask, compat_size_t sigsetsize);
#ifdef __cplusplus
}
#endif
