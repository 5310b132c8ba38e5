/*
 * A file system whose only store is the page cache, for the write, fault
 * and truncation suites: pages are read in as zeroes and written through
 * simple_write_begin/simple_write_end, reads and writes go through the
 * generic iterator routines, mappings through generic_file_mmap. Its
 * backing device neither accounts nor writes back, so written pages stay
 * dirty until they are truncated.
 */
#pragma once
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>

namespace ktest_pc {

/* The sum over all online nodes of one node counter, exact at the time of the call. */
long node_state_now(enum node_stat_item item);

/* Page-cache pages of all nodes (NR_FILE_PAGES). */
long file_pages_now(void);

/*
 * The fill_super of a suite's own file system: a root directory with no
 * files, the given magic and backing device, and the given super block
 * operations where sops is not NULL (else those of simple_fill_super).
 */
int fill_super(struct super_block *sb, unsigned long magic, struct backing_dev_info *bdi,
	       const struct super_operations *sops = nullptr);

/*
 * A new inode (numbered by get_next_ino) for a file called name in the root
 * of mnt, with its dentry in *dentry, not yet added: the caller sets the
 * inode up and d_add()s it. NULL, leaving nothing behind, on failure.
 */
struct inode *new_root_inode(struct vfsmount *mnt, const char *name, struct dentry **dentry);

/* Options of one fixture file. */
struct FileOpts {
	loff_t maxbytes = (loff_t)1 << 40;   /* the super block's s_maxbytes */
	unsigned int blkbits = PAGE_SHIFT;   /* the inode's block size */
	int flags = O_RDWR | O_LARGEFILE;    /* the open flags */
	bool launder = false;                /* the mapping has a launder_page (that fails with -EIO) */
	bool direct_io = false;              /* the mapping has a direct_IO (direct_calls counts it) */
};

/*
 * The direct-I/O requests the fixture's direct_IO took: it "writes" all it
 * is given, or at most limit bytes when limit is not 0 (a short write).
 */
struct DirectCalls {
	int nr;
	loff_t pos;
	size_t len;
	size_t limit;
};
extern DirectCalls direct_calls;

/*
 * A mount of the fixture file system with one file in it, open. At the
 * end the file is closed and the mount dropped, which evicts the inode;
 * then (on one processor, where nothing else moves the count) the
 * page-cache page count is back where it started.
 */
class File {
public:
	explicit File(struct ktest *t, const FileOpts &opts = FileOpts());
	~File();
	File(const File &) = delete;
	File &operator=(const File &) = delete;

	bool ok() const { return file_ != nullptr; }
	struct file *file() const { return file_; }
	struct inode *inode() const { return file_inode(file_); }
	struct address_space *mapping() const { return file_->f_mapping; }

	/* One write of kernel bytes through write_iter at *pos (advanced as the write did). */
	ssize_t write(loff_t *pos, const void *buf, size_t len);
	ssize_t write_at(loff_t pos, const void *buf, size_t len) { return write(&pos, buf, len); }
	/* One read through read_iter. */
	ssize_t read(loff_t *pos, void *buf, size_t len);
	ssize_t read_at(loff_t pos, void *buf, size_t len) { return read(&pos, buf, len); }
	/* Sets the size through the attribute path (simple_setattr, truncate_setsize). */
	int set_size(loff_t size);
	/* Whether the page at index is cached. */
	bool cached(pgoff_t index) const;
	/* The cached page at index with a reference, or NULL. */
	struct page *get(pgoff_t index) const { return find_get_page(file_->f_mapping, index); }

private:
	/* One read (dir READ) or write (dir WRITE) of kernel bytes through the file's iterator routine. */
	ssize_t rw(int dir, loff_t *pos, void *buf, size_t len);

	struct ktest *t_;
	struct vfsmount *mnt_ = nullptr;
	struct file *file_ = nullptr;
	long file_pages_ = 0;
};

} // namespace ktest_pc
