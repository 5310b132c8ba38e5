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

/*
 * Per file. FIXME: the per-file NUMA policy tree joins when shared
 * policies exist.
 *
 * STAND-IN until the VFS core and the page cache exist: the members after
 * vfs_inode hold what the inode, its superblock and its page cache will
 * hold (the file's mapping, the mount, the reservation map, the pages by
 * huge-page index, the block count and the inode lock).
 */
struct hugetlbfs_inode_info {
	struct inode vfs_inode;
	struct address_space i_data;
	struct hugetlbfs_sb_info *sbinfo;
	struct resv_map *resv_map;
	struct radix_tree_root pages;
	struct mutex pages_lock;
	unsigned long nr_pages;
	long i_blocks;
	struct mutex i_rwsem;
};

static inline struct hugetlbfs_inode_info *HUGETLBFS_I(struct inode *inode)
{
	return container_of(inode, struct hugetlbfs_inode_info, vfs_inode);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Fills config (defaults first) from a comma-separated option string; 0 or -EINVAL. */
int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *pconfig);

/* A mount's shared state from parsed options, and its end. */
struct hugetlbfs_sb_info *hugetlbfs_sbinfo_create(const struct hugetlbfs_config *config);
void hugetlbfs_put_super_info(struct hugetlbfs_sb_info *sbinfo);

/* Inodes: the mount's inode budget, the reservation map, the page cache. */
struct inode *hugetlbfs_get_inode(struct hugetlbfs_sb_info *sbinfo, umode_t mode);
void hugetlbfs_evict_inode(struct inode *inode);

/* The file operations that need no VFS object beyond the inode. */
int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma);
long hugetlbfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int hugetlbfs_truncate(struct inode *inode, loff_t size);
void remove_inode_hugepages(struct inode *inode, loff_t lstart, loff_t lend);
int init_hugetlbfs_fs(void);
int hugetlbfs_file_release(struct inode *inode, struct file *file);
extern const struct file_operations hugetlbfs_file_operations;

#ifdef __cplusplus
}
#endif
