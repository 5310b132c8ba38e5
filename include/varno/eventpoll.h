/*
 * Epoll as the rest of the kernel sees it: a file that goes away is first
 * taken out of every epoll instance that watches it.
 */
#pragma once
#include <varno/fs.h>
#include <varno/list.h>

void eventpoll_release_file(struct file *file);

static inline void eventpoll_release(struct file *file)
{
	/* Nearly every file is watched by nobody; it takes no lock to see that. */
	if (likely(list_empty_careful(&file->f_ep_links)))
		return;
	eventpoll_release_file(file);
}
