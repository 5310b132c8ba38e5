/*
 * Frame buffers in ordinary memory: deferred I/O (user mappings whose
 * written pages are gathered and handed to the driver after a delay) and
 * the read/write operations without a bounce buffer.
 */
#pragma once
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/types.h>

struct fb_info;
struct file;
struct inode;
struct vm_area_struct;

/* A driver's deferred-I/O description (fb_info.fbdefio). */
struct fb_deferred_io {
	unsigned long delay;       /* ticks from the first write to the flush; 0 means one second */
	struct mutex lock;         /* guards pagelist; held while the callbacks run */
	struct list_head pagelist; /* pages written since the last flush, by ascending index */
	void (*first_io)(struct fb_info *info);
	void (*deferred_io)(struct fb_info *info, struct list_head *pagelist);
};

extern "C" {
void fb_deferred_io_init(struct fb_info *info);
void fb_deferred_io_open(struct fb_info *info, struct inode *inode, struct file *file);
int fb_deferred_io_mmap(struct fb_info *info, struct vm_area_struct *vma);
int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int datasync);
void fb_deferred_io_cleanup(struct fb_info *info);

ssize_t fb_sys_read(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos);
ssize_t fb_sys_write(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos);
}
