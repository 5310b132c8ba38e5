/*
 * fanotify's private records: the queued event (the object's path and the
 * thread group that caused it) and the permission event that also carries
 * the listener's answer.
 */
#pragma once
#include <varno/fsnotify_backend.h>
#include <varno/path.h>
#include <uapi/varno/fanotify.h>

struct pid;
struct kmem_cache;
struct seq_file;
struct file;

struct fanotify_event_info {
	struct fsnotify_event fse;
	struct path path;	/* empty for the overflow event */
	struct pid *tgid;
};

/* A permission event: waits in dispatch until response is set. */
struct fanotify_perm_event_info {
	struct fanotify_event_info fae;
	int response;	/* 0 while unanswered */
	int fd;		/* the descriptor the listener got for it */
	bool delivering;	/* its record is being copied to the listener */
};

/* Internal only: the request had the on-directory bit. */
#define FANOTIFY_MARK_ONDIR	0x00000100

/* Event bits a mark request accepts (besides the on-directory bit). */
#define FANOTIFY_MARK_EVENTS                                                               \
	(NOTIFY_ACCESS | NOTIFY_MODIFY | NOTIFY_CLOSE | NOTIFY_OPEN | NOTIFY_OPEN_PERM | \
	 NOTIFY_ACCESS_PERM | NOTIFY_EVENT_ON_CHILD)

static inline bool fanotify_is_perm_event(u32 mask)
{
	return mask & NOTIFY_PERM_EVENTS;
}

static inline struct fanotify_event_info *FANOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct fanotify_event_info, fse);
}

static inline struct fanotify_perm_event_info *FANOTIFY_PE(struct fsnotify_event *fse)
{
	return container_of(FANOTIFY_E(fse), struct fanotify_perm_event_info, fae);
}

#ifdef __cplusplus
extern "C" {
#endif

extern const struct fsnotify_ops fanotify_fsnotify_ops;
/* Marks and events alive in the whole system, for leak checks. */
extern atomic_long_t fanotify_live_marks;
extern atomic_long_t fanotify_live_events;
extern struct kmem_cache *fanotify_mark_cache;
extern struct kmem_cache *fanotify_event_cachep;
extern struct kmem_cache *fanotify_perm_event_cachep;

struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask, const struct path *path);
int fanotify_merge(struct list_head *list, struct fsnotify_event *event);
int fanotify_handle_event(struct fsnotify_group *group, struct inode *inode,
			  struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			  u32 mask, const void *data, int data_type, const unsigned char *file_name,
			  u32 cookie);
void fanotify_free_group_priv(struct fsnotify_group *group);
void fanotify_free_event(struct fsnotify_event *fse);
void fanotify_free_mark(struct fsnotify_mark *mark);

/* A group's group from a file (NULL when the file is not a fanotify group). */
struct fsnotify_group *fanotify_group_of(struct file *file);
void fanotify_show_fdinfo(struct seq_file *m, struct file *f);

long sys_fanotify_init(unsigned int flags, unsigned int event_f_flags);
long sys_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd, const char __user *pathname);
long compat_sys_fanotify_mark(int fanotify_fd, unsigned int flags, u32 mask0, u32 mask1, int dfd, u32 pathname);

#ifdef __cplusplus
}
#endif
