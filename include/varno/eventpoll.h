/*
 * Epoll as the rest of the kernel sees it: a file that goes away is first
 * taken out of every epoll instance that watches it.
 */
#pragma once
#include <varno/fs.h>
#include <varno/list.h>
#include <varno/signal_types.h>
#include <uapi/varno/eventpoll.h>

#ifdef __cplusplus
extern "C" {
#endif
void eventpoll_release_file(struct file *file);

/* The per-user ceiling of watches (/proc/sys/fs/epoll/max_user_watches). */
extern long max_user_watches;

/* True for an epoll instance's file. */
bool is_file_epoll(struct file *f);

long sys_epoll_create1(int flags);
long sys_epoll_create(int size);
long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event __user *event);
long sys_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents, int timeout,
		     const sigset_t __user *usigmask, size_t sigsetsize);
#ifdef __cplusplus
}
#endif

static inline void eventpoll_release(struct file *file)
{
	/* Nearly every file is watched by nobody; it takes no lock to see that. */
	if (likely(list_empty_careful(&file->f_ep_links)))
		return;
	eventpoll_release_file(file);
}
