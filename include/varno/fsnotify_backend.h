/*
 * The notification core shared by every file-change listener.
 *
 * A listener is a group; it watches inodes and mounts through marks, and the
 * events it accepts wait on its queue until the listener reads them. The core
 * keeps the marks sorted on each object's list, the per-object summary masks
 * that let unwatched objects skip dispatch, and the queue with its limit and
 * preallocated overflow event. Marks are freed only after a grace period of
 * fsnotify_mark_srcu, so dispatch walks the object lists without locks.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/wait.h>
#include <varno/idr.h>
#include <varno/srcu.h>
#include <varno/fs.h>
#include <varno/path.h>

/* Event mask bits: marks, summary masks, events and dispatch share them. */
#define NOTIFY_ACCESS		0x00000001u	/* file data was read */
#define NOTIFY_MODIFY		0x00000002u	/* data written, size or mtime changed */
#define NOTIFY_ATTRIB		0x00000004u	/* metadata changed */
#define NOTIFY_CLOSE_WRITE	0x00000008u	/* a writable file was closed */
#define NOTIFY_CLOSE_NOWRITE	0x00000010u	/* a read-only file was closed */
#define NOTIFY_OPEN		0x00000020u	/* a file was opened */
#define NOTIFY_MOVED_FROM	0x00000040u	/* a name was renamed away */
#define NOTIFY_MOVED_TO		0x00000080u	/* a name was renamed in */
#define NOTIFY_CREATE		0x00000100u	/* a name was created */
#define NOTIFY_DELETE		0x00000200u	/* a name was removed */
#define NOTIFY_DELETE_SELF	0x00000400u	/* the object itself was deleted */
#define NOTIFY_MOVE_SELF	0x00000800u	/* the object itself was renamed */
#define NOTIFY_UNMOUNT		0x00002000u	/* its file system is being unmounted */
#define NOTIFY_Q_OVERFLOW	0x00004000u	/* the queue overflowed */
#define NOTIFY_IGNORED		0x00008000u	/* the watch was removed */
#define NOTIFY_OPEN_PERM	0x00010000u	/* may this open proceed? */
#define NOTIFY_ACCESS_PERM	0x00020000u	/* may this read proceed? */
#define NOTIFY_EXCL_UNLINK	0x04000000u	/* mark: skip unlinked children */
#define NOTIFY_EVENT_ON_CHILD	0x08000000u	/* mark wants / event is about a child */
#define NOTIFY_DN_RENAME	0x10000000u	/* rename within one directory */
#define NOTIFY_DN_MULTISHOT	0x20000000u	/* directory request stays armed */
#define NOTIFY_ISDIR		0x40000000u	/* the object is a directory */
#define NOTIFY_ONESHOT		0x80000000u	/* mark: remove after the first event */

#define NOTIFY_CLOSE		(NOTIFY_CLOSE_WRITE | NOTIFY_CLOSE_NOWRITE)
#define NOTIFY_MOVE		(NOTIFY_MOVED_FROM | NOTIFY_MOVED_TO)

/* Events that can happen to a child of a directory. */
#define NOTIFY_EVENTS_ON_CHILD	0x000303ffu
/* Events that wait for a listener's verdict. */
#define NOTIFY_PERM_EVENTS	(NOTIFY_OPEN_PERM | NOTIFY_ACCESS_PERM)

/* What the data argument of an event is. */
#define EVENT_DATA_NONE		0
#define EVENT_DATA_PATH		1
#define EVENT_DATA_INODE	2

/* Mark flags. */
#define MARK_FLAG_INODE			0x01u
#define MARK_FLAG_MOUNT			0x02u
#define MARK_FLAG_OBJECT_PINNED		0x04u
#define MARK_FLAG_IGNORED_SURV_MODIFY	0x08u
#define MARK_FLAG_ALIVE			0x10u
#define MARK_FLAG_ATTACHED		0x20u

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_event;
struct fasync_struct;
struct user_struct;
struct vfsmount;

struct fsnotify_ops {
	int (*handle_event)(struct fsnotify_group *group, struct inode *inode,
			    struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			    u32 mask, const void *data, int data_type,
			    const unsigned char *file_name, u32 cookie);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_event *event);
};

/* One event; backends embed it in their own record. */
struct fsnotify_event {
	struct list_head list;	/* queue link; points to itself while not queued */
	struct inode *inode;	/* the object, or NULL */
	u32 mask;
};

struct inotify_group_private_data {
	spinlock_t idr_lock;
	struct idr idr;
	struct user_struct *user;
};

struct fanotify_group_private_data {
	struct list_head access_list;	/* permission events awaiting an answer */
	wait_queue_head_t access_waitq;
	int f_flags;
	unsigned int max_marks;
	struct user_struct *user;
};

struct fsnotify_group {
	atomic_t refcnt;
	const struct fsnotify_ops *ops;

	spinlock_t notification_lock;	/* queue, q_len, shutdown, fanotify access_list */
	struct list_head notification_list;	/* oldest first */
	wait_queue_head_t notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	unsigned int priority;		/* 0..2; higher sorts first on object lists */
	bool shutdown;

	struct mutex mark_mutex;	/* attach/detach of this group's marks */
	atomic_t num_marks;
	struct list_head marks_list;	/* newest first */

	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;	/* preallocated by the backend */

	union {
		void *private_;
		struct inotify_group_private_data inotify_data;
		struct fanotify_group_private_data fanotify_data;
	};
};

#define FSNOTIFY_PRIO_NORMAL	0
#define FSNOTIFY_PRIO_CONTENT	1
#define FSNOTIFY_PRIO_PRE_CONTENT 2

struct fsnotify_mark {
	u32 mask;			/* wanted events plus backend flag bits */
	atomic_t refcnt;
	struct fsnotify_group *group;	/* NULL once an attach has failed */
	struct list_head g_list;	/* group's marks_list, later the destroy list */
	spinlock_t lock;		/* mask, ignored_mask, flags, object pointer */
	struct hlist_node obj_list;	/* the object's mark list */
	union {
		struct inode *inode;	/* MARK_FLAG_INODE */
		struct vfsmount *mnt;	/* MARK_FLAG_MOUNT */
	};
	u32 ignored_mask;
	unsigned int flags;
	void (*free_mark)(struct fsnotify_mark *mark);
	/* The inode the detach unpinned: put by the free, after mark_mutex. */
	struct inode *unpinned_inode;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct srcu_struct fsnotify_mark_srcu;
/* Mount marks attached anywhere: while there are none, events on open files skip the mounts. */
extern atomic_t fsnotify_mount_marks;

/* Groups. */
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_group_stop_queueing(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);

/* Queue. */
bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask);
int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
		       int (*merge)(struct list_head *list, struct fsnotify_event *event));
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_flush_notify(struct fsnotify_group *group);
u32 fsnotify_get_cookie(void);

/* Marks. */
void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *mark));
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group,
		      struct inode *inode, struct vfsmount *mnt, int allow_dups);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group,
			     struct inode *inode, struct vfsmount *mnt, int allow_dups);
struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode);
struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group,
						  struct vfsmount *mnt);
void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_recalc_inode_mask(struct inode *inode);
void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_detach_mark(struct fsnotify_mark *mark);
void fsnotify_free_mark(struct fsnotify_mark *mark);
void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags);
void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group);
void fsnotify_duplicate_mark(struct fsnotify_mark *new_, struct fsnotify_mark *old);
void fsnotify_destroy_marks(struct hlist_head *head, spinlock_t *lock);
void __fsnotify_update_child_dentry_flags(struct inode *inode);
int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b);
/* Runs the reaper's body now: waits a grace period and drops freed marks. */
void fsnotify_mark_destroy_list(void);

/* Dispatch. */
int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is,
	     const unsigned char *file_name, u32 cookie);
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask);
void fsnotify_unmount_inodes(struct super_block *sb);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);

#ifdef __cplusplus
}
#endif
