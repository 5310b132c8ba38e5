/*
 * Shmem: files whose data lives only in memory and in swap. A shmem
 * inode's page tree holds, slot by page index, either a page or the swap
 * entry of a page that went to swap (an exceptional entry, see
 * shmem_swp_to_radix). The tmpfs file system, shmem files, memfd and seals
 * are built on the page store declared here.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/percpu_counter.h>
#include <varno/mempolicy.h>
#include <varno/xattr.h>
#include <varno/uidgid.h>
#include <varno/fs.h>
#include <varno/swap.h>
#include <uapi/varno/memfd.h>

struct page;
struct file;
struct dentry;
struct vm_area_struct;
struct vm_fault;
struct fault_env;
struct kiocb;
struct iov_iter;
struct writeback_control;
struct user_struct;
struct mempolicy;
struct seq_file;
struct kstatfs;
struct delayed_call;
struct file_system_type;
struct vfsmount;

/* File seals (memfd): a new inode starts with SHMEM_SEAL_SEAL only. */
#define SHMEM_SEAL_SEAL   F_SEAL_SEAL
#define SHMEM_SEAL_SHRINK F_SEAL_SHRINK
#define SHMEM_SEAL_GROW   F_SEAL_GROW
#define SHMEM_SEAL_WRITE  F_SEAL_WRITE

/* shmem_inode_info.flags: the two bits shared with the area flags of the same meaning. */
#define SHMEM_NORESERVE 0x00200000UL /* memory accounted page by page, not for the whole size */
#define SHMEM_LOCKED    0x00002000UL /* locked in memory by shmem_lock */

/* The largest page index of a shmem file. */
#define SHMEM_MAX_INDEX 0x7ffffffffffffUL

struct shmem_inode_info {
	spinlock_t lock;            /* alloced, swapped, i_blocks updates here, flags */
	u32 seals;
	unsigned long flags;
	unsigned long alloced;      /* data pages accounted, in memory or in swap */
	unsigned long swapped;      /* of which in swap */
	struct list_head shrinklist;
	struct list_head swaplist;  /* on shmem_swaplist once a page went to swap */
	struct shared_policy policy;
	struct simple_xattrs xattrs;
	struct inode vfs_inode;     /* last: the info is found from the inode by its fixed position */
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}

struct shmem_sb_info {
	unsigned long max_blocks;     /* 0: unlimited */
	struct percpu_counter used_blocks;
	unsigned long max_inodes;     /* 0: unlimited */
	unsigned long free_inodes;
	spinlock_t stat_lock;         /* free_inodes, mpol, remount's limit changes */
	umode_t mode;
	unsigned char huge;
	kuid_t uid;
	kgid_t gid;
	struct mempolicy *mpol;
	spinlock_t shrinklist_lock;
	struct list_head shrinklist;
	unsigned long shrinklist_len;
};

static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return static_cast<struct shmem_sb_info *>(sb->s_fs_info);
}

/*
 * A fallocate in progress, on the caller's stack and published in the
 * inode's i_private (under i_lock) while it runs.
 */
struct shmem_falloc {
	wait_queue_head_t *waitq; /* hole punch only: faults inside wait on it */
	pgoff_t start;
	pgoff_t next;
	pgoff_t nr_falloced;
	pgoff_t nr_unswapped;
};

/* The mode of a page lookup in shmem_getpage_gfp. */
enum sgp_type {
	SGP_READ,   /* never allocate; a hole (or a preallocated page) gives no page */
	SGP_CACHE,  /* allocate a missing page and clear it */
	SGP_NOHUGE, /* as SGP_CACHE */
	SGP_HUGE,   /* as SGP_CACHE */
	SGP_WRITE,  /* allocate, leave it to the writer to fill; no end-of-file check */
	SGP_FALLOC, /* as SGP_WRITE, and a preallocated page found is cleared */
};

/*
 * Swap entries in the page tree: the entry's value * 4 + 2. Bit 1 marks a
 * slot value that is not a page pointer; such a slot holds no reference.
 */
#define SHMEM_SWAP_SHIFT 2
#define SHMEM_SWAP_BIT   2UL
static inline bool shmem_is_swap_slot(const void *entry)
{
	return (reinterpret_cast<unsigned long>(entry) & SHMEM_SWAP_BIT) != 0;
}
static inline void *shmem_swp_to_radix(swp_entry_t swap)
{
	return reinterpret_cast<void *>((swap.val << SHMEM_SWAP_SHIFT) | SHMEM_SWAP_BIT);
}
static inline swp_entry_t shmem_radix_to_swp(void *entry)
{
	return swp_entry_t{reinterpret_cast<unsigned long>(entry) >> SHMEM_SWAP_SHIFT};
}

#ifdef __cplusplus
extern "C" {
#endif

extern const struct address_space_operations shmem_aops;
extern const struct vm_operations_struct shmem_vm_ops;
extern const struct super_operations shmem_ops;

/* ---- the page store (mm/shmem.cpp) ---- */
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp,
		      gfp_t gfp, struct vm_area_struct *vma, struct vm_fault *vmf, int *fault_type);
int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp);
int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t index, void *expected);
int shmem_radix_tree_replace(struct address_space *mapping, pgoff_t index, void *expected, void *replacement);
struct page *shmem_alloc_page(gfp_t gfp, struct shmem_inode_info *info, pgoff_t index);
struct page *shmem_swapin(swp_entry_t swap, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index);
bool shmem_should_replace_page(struct page *page, gfp_t gfp);
int shmem_replace_page(struct page **pagep, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index);
bool shmem_confirm_swap(struct address_space *mapping, pgoff_t index, swp_entry_t swap);
/* Caller holds info->lock. */
void shmem_recalc_inode(struct inode *inode);
bool shmem_charge(struct inode *inode, long pages);
void shmem_uncharge(struct inode *inode, long pages);

/* Memory commitment of a file: whole size unless SHMEM_NORESERVE, else page by page. */
int shmem_acct_size(unsigned long flags, loff_t size);
void shmem_unacct_size(unsigned long flags, loff_t size);
int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize);
int shmem_acct_block(unsigned long flags, long pages);
void shmem_unacct_blocks(unsigned long flags, long pages);

int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to);
int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned flags, struct page **pagep, void **fsdata);
int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		    unsigned copied, struct page *page, void *fsdata);
/* The page, unlocked and referenced, or an error pointer. */
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
int shmem_mmap(struct file *file, struct vm_area_struct *vma);
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				      unsigned long pgoff, unsigned long flags);
struct mempolicy *shmem_get_policy(struct vm_area_struct *vma, unsigned long addr);
int shmem_set_policy(struct vm_area_struct *vma, struct mempolicy *mpol);
int shmem_lock(struct file *file, int lock, struct user_struct *user);
void shmem_unlock_mapping(struct address_space *mapping);
unsigned long shmem_swap_usage(struct vm_area_struct *vma);
unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end);
bool shmem_mapping(struct address_space *mapping);

/* ---- swap-out, swapoff and range removal (mm/shmem_swap.cpp) ---- */
int shmem_writepage(struct page *page, struct writeback_control *wbc);
int shmem_unuse(swp_entry_t swap, struct page *page);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
int shmem_free_swap(struct address_space *mapping, pgoff_t index, void *radswap);
void shmem_evict_inode(struct inode *inode);

/* ---- the tmpfs file system (mm/shmem_fs.cpp) ---- */
int shmem_init(void);
struct dentry *shmem_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data);
int shmem_fill_super(struct super_block *sb, void *data, int silent);
int shmem_parse_options(char *options, struct shmem_sb_info *sbinfo, bool remount);
int shmem_remount_fs(struct super_block *sb, int *flags, char *data);
int shmem_show_options(struct seq_file *seq, struct dentry *root);
int shmem_statfs(struct dentry *dentry, struct kstatfs *buf);
void shmem_put_super(struct super_block *sb);
int shmem_reserve_inode(struct super_block *sb);
void shmem_free_inode(struct super_block *sb);
struct inode *shmem_alloc_inode(struct super_block *sb);
void shmem_destroy_inode(struct inode *inode);

/* ---- shmem files, shared anonymous memory, memfd and seals (mm/shmem_file.cpp) ---- */
struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, unsigned int i_flags);
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
int shmem_add_seals(struct file *file, unsigned int seals);
int shmem_get_seals(struct file *file);
long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg);

/* ---- tmpfs inodes, directories and file operations ---- */
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags);
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence);

#ifdef __cplusplus
}
#endif

/* The page of index in a shmem mapping with the mapping's own allocation flags. */
static inline struct page *shmem_read_mapping_page(struct address_space *mapping, pgoff_t index)
{
	return shmem_read_mapping_page_gfp(mapping, index, mapping->gfp_mask);
}
