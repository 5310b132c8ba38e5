/*
 * inotify's private records: the watch (an inode mark with its watch
 * descriptor), the queued event with its name, and the calls the group
 * operations and the file operations share.
 */
#pragma once
#include <varno/fsnotify_backend.h>
#include <uapi/varno/inotify.h>
#include <varno/inotify.h>

struct seq_file;
struct file;

/* A watch: an inode mark and its number in the instance's table (-1 while out of it). */
struct inotify_inode_mark {
	struct fsnotify_mark fsn_mark;
	int wd;
};

/* A queued record; the name and its NUL follow in the same allocation. */
struct inotify_event_info {
	struct fsnotify_event fse;
	int wd;
	u32 sync_cookie;
	int name_len;	/* without the NUL; 0 means no name */
	char name[];
};

static inline struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct inotify_event_info, fse);
}

static inline struct inotify_inode_mark *INOTIFY_M(struct fsnotify_mark *mark)
{
	return container_of(mark, struct inotify_inode_mark, fsn_mark);
}

#ifdef __cplusplus
extern "C" {
#endif

extern const struct fsnotify_ops inotify_fsnotify_ops;
/* Watches and records alive in the whole system, for leak checks. */
extern atomic_long_t inotify_live_marks;
extern atomic_long_t inotify_live_events;
extern struct kmem_cache *inotify_inode_mark_cachep;

int inotify_handle_event(struct fsnotify_group *group, struct inode *inode,
			 struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			 u32 mask, const void *data, int data_type, const unsigned char *file_name,
			 u32 cookie);
void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group);
void inotify_free_group_priv(struct fsnotify_group *group);
void inotify_free_event(struct fsnotify_event *fse);
void inotify_free_mark(struct fsnotify_mark *fsn_mark);
int inotify_merge(struct list_head *list, struct fsnotify_event *event);
void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group);

/* An instance's group from a file (NULL when the file is not an instance). */
struct fsnotify_group *inotify_group_of(struct file *file);
/* The instance made by inotify_init1, for callers inside the kernel. */
struct fsnotify_group *inotify_new_group(unsigned int max_events);
/* Adds a watch on inode or changes the group's watch on it: the watch descriptor or an error. */
int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg);

void inotify_show_fdinfo(struct seq_file *m, struct file *f);

long sys_inotify_init(void);
long sys_inotify_init1(int flags);
long sys_inotify_add_watch(int fd, const char __user *pathname, u32 mask);
long sys_inotify_rm_watch(int fd, s32 wd);
/* "fhandle-bytes:... f_handle:..." of an inode, shared with fanotify's lines. */
void notify_show_fhandle(struct seq_file *m, struct inode *inode);

/* The ioctl both kinds of descriptor answer: bytes a read would deliver now. */
#define NOTIFY_FIONREAD 0x541b

/* The padded length of a record's name field, and the record's whole size. */
static inline u32 inotify_name_field(int name_len)
{
	return name_len ? (u32)(name_len + 1 + 15) & ~15u : 0;
}

#ifdef __cplusplus
}
#endif
