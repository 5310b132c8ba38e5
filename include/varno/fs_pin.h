/*
 * Pins: objects hung on a mount or a super block that must be killed before
 * it goes away.
 */
#pragma once
#include <varno/types.h>
#include <varno/wait.h>

struct fs_pin {
	wait_queue_head_t wait;	/* its lock also guards done */
	int done;		/* 0 alive, -1 being killed, 1 removed */
	struct hlist_node s_list;
	struct hlist_node m_list;
	void (*kill)(struct fs_pin *);
};
