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

/* Hanging pins on mounts and super blocks, and killing them. */
#include <varno/list.h>
struct vfsmount;
struct mount;

static inline void init_fs_pin(struct fs_pin *p, void (*kill)(struct fs_pin *))
{
	init_waitqueue_head(&p->wait);
	p->done = 0;
	INIT_HLIST_NODE(&p->s_list);
	INIT_HLIST_NODE(&p->m_list);
	p->kill = kill;
}

#ifdef __cplusplus
extern "C" {
#endif
void pin_remove(struct fs_pin *pin);
void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *p);
void pin_insert(struct fs_pin *pin, struct vfsmount *m);
void pin_kill(struct fs_pin *pin);
void mnt_pin_kill(struct mount *m);
void group_pin_kill(struct hlist_head *p);
#ifdef __cplusplus
}
#endif
