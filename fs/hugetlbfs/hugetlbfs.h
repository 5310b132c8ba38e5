/*
 * hugetlbfs: what its sources share. Every file's data lives in huge pages
 * of one pool; a mount may limit its size (a subpool) and its inodes.
 */
#pragma once
#include <varno/hugetlb.h>
#include <varno/fs.h>
#include <varno/uidgid.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/radix-tree.h>
#include <varno/file.h>
#include <varno/mount.h>
#include <varno/mempolicy.h>

#define HUGETLBFS_MAGIC 0x958458f6

/* The result of parsing a mount's options; -1 in a count means no limit. */
struct hugetlbfs_config {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	long max_hpages;
	long nr_inodes;
	struct hstate *hstate;
	long min_hpages;
};

/* Per mount. */
struct hugetlbfs_sb_info {
	long max_inodes;   /* -1: unlimited */
	long free_inodes;  /* -1: unlimited */
	spinlock_t stat_lock;
	struct hstate *hstate;
	struct hugepage_subpool *spool;
};

/* Per file: its NUMA policy by page range and the inode (its huge pages are in the page cache). */
struct hugetlbfs_inode_info {
	struct shared_policy policy;
	struct inode vfs_inode;
};

static inline struct hugetlbfs_inode_info *HUGETLBFS_I(struct inode *inode)
{
	return container_of(inode, struct hugetlbfs_inode_info, vfs_inode);
}

static inline struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
	return static_cast<struct hugetlbfs_sb_info *>(sb->s_fs_info);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Fills config (defaults first) from a comma-separated option string; 0 or -EINVAL. */
int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *pconfig);

/* A new inode of the mount sb (dir: its parent, or NULL); NULL when the budget or memory runs out. */
struct inode *hugetlbfs_get_inode(struct super_block *sb, struct inode *dir, umode_t mode, dev_t dev);

/* The file operations that need no VFS object beyond the inode. */
int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma);
long hugetlbfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
/* Sets the size (a multiple of the huge-page size, else -EINVAL) and drops the pages beyond it. */
int hugetlbfs_truncate(struct inode *inode, loff_t size);
void remove_inode_hugepages(struct inode *inode, loff_t lstart, loff_t lend);
int init_hugetlbfs_fs(void);
extern const struct file_operations hugetlbfs_file_operations;
extern struct file_system_type hugetlbfs_fs_type;
/* The internal mount of each pool, indexed like hstates; NULL where it failed. */
extern struct vfsmount *hugetlbfs_vfsmount[HUGE_MAX_HSTATE];

#ifdef __cplusplus
}
#endif
