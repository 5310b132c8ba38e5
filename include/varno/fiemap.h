/*
 * ioctl dispatch and extent mapping: the commands every file answers, the
 * hand-off to a file's own routine, and the state an inode's fiemap routine
 * fills extents through.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <uapi/varno/fiemap.h>

struct file;
struct inode;
struct space_resv;
struct buffer_head;

/* What a file system's fiemap routine is handed. */
struct fiemap_extent_info {
	unsigned int fi_flags;		/* request flags (FIEMAP_FLAG_*) */
	unsigned int fi_extents_mapped;	/* extents stored (or counted) so far */
	unsigned int fi_extents_max;	/* room in fi_extents_start; 0 only counts */
	struct fiemap_extent __user *fi_extents_start;
};

/*
 * Maps logical block iblock of inode: sets the mapped bit of bh's b_state,
 * b_blocknr and b_size (the contiguous run found, at most the size asked
 * for in b_size); create is 0 here. 0 or an error.
 */
typedef int(get_block_t)(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -EBADR with fi_flags left holding exactly the request flags outside fs_flags. */
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
/* 0: go on, 1: stop (array full or last extent), -EFAULT. */
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start,
			   loff_t len, get_block_t *get_block);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
			 get_block_t *get_block);

/* The file's own ioctl routine; -ENOTTY without one or for a command it does not know. */
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
/* The commands every file answers, then the file's own routine. */
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
int ioctl_preallocate(struct file *filp, void __user *argp);
/* The same with the record already in kernel memory (the 32-bit layout is converted first). */
int ioctl_preallocate_resv(struct file *filp, struct space_resv *sr);

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long compat_sys_ioctl(unsigned int fd, unsigned int cmd, u32 arg);

#ifdef __cplusplus
}
#endif
