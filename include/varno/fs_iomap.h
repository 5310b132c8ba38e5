/*
 * Extents of a file as its file system describes them, and the operations
 * the page cache runs over a file extent by extent (fs/iomap.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/fiemap.h>

struct inode;
struct kiocb;
struct iov_iter;
struct block_device;
struct vm_area_struct;
struct vm_fault;
struct fiemap_extent_info;
typedef u64 sector_t;

/* Extent kinds. */
#define IOMAP_HOLE	0x01	/* no blocks */
#define IOMAP_DELALLOC	0x02	/* allocation delayed */
#define IOMAP_MAPPED	0x03	/* blocks on the device */
#define IOMAP_UNWRITTEN	0x04	/* allocated, reads as zeroes */

/* Extent flags. */
#define IOMAP_F_NEW	0x01	/* just allocated */
#define IOMAP_F_MERGED	0x10	/* merged from several records */
#define IOMAP_F_SHARED	0x20	/* shared with another file */

/* No block: the sector of a hole. */
#define IOMAP_NULL_BLOCK ((sector_t)-1)

struct iomap {
	sector_t blkno;		/* first 512-byte sector, or IOMAP_NULL_BLOCK */
	loff_t offset;		/* file offset of the extent */
	u64 length;		/* bytes */
	u16 type;
	u16 flags;
	struct block_device *bdev;
};

/* Request flags of iomap_begin and iomap_end. */
#define IOMAP_WRITE	(1 << 0)
#define IOMAP_ZERO	(1 << 1)
#define IOMAP_REPORT	(1 << 2)

struct iomap_ops {
	/* The extent at pos (its offset not beyond pos), with space reserved for a write. */
	int (*iomap_begin)(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap);
	/* Commits or releases what iomap_begin reserved; written bytes were done. Optional. */
	int (*iomap_end)(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned flags,
			 struct iomap *iomap);
};

/* Works on the part of [pos, pos + len) the extent covers: bytes done, 0, or an error. */
typedef loff_t (*iomap_actor_t)(struct inode *inode, loff_t pos, loff_t len, void *data, struct iomap *iomap);

#ifdef __cplusplus
extern "C" {
#endif
loff_t iomap_apply(struct inode *inode, loff_t pos, loff_t length, unsigned flags, const struct iomap_ops *ops,
		   void *data, iomap_actor_t actor);
ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops);
int iomap_file_dirty(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops);
int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops);
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops);
int iomap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, const struct iomap_ops *ops);
int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fi, loff_t start, loff_t len,
		 const struct iomap_ops *ops);
/* The buffers of a locked page prepared for a write from an extent (fs/buffer.cpp). */
struct page;
int __block_write_begin_int(struct page *page, loff_t pos, unsigned len, get_block_t *get_block,
			    struct iomap *iomap);
#ifdef __cplusplus
}
#endif
