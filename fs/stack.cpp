/*
 * Attribute copies for file systems stacked on others: the upper inode
 * shows what the lower one holds.
 */
#include <varno/fs.h>
#include <varno/fs_attr_calls.h>
#include <varno/export.h>
#include <varno/spinlock.h>

extern "C" void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
	loff_t size = READ_ONCE(src->i_size);
	u64 blocks;
	unsigned short bytes;

	// The two counts are read as a pair under the source's lock, which is dropped before the
	// destination's is taken. The locks therefore do not nest here, and no locking order between
	// the two inodes is needed.
	spin_lock(&src->i_lock);
	blocks = src->i_blocks;
	bytes = src->i_bytes;
	spin_unlock(&src->i_lock);

	WRITE_ONCE(dst->i_size, size);
	SpinLock guard(dst->i_lock);
	dst->i_blocks = blocks;
	dst->i_bytes = bytes;
}
EXPORT_SYMBOL(fsstack_copy_inode_size);

// Size and block usage are not copied here; a caller that wants them also calls
// fsstack_copy_inode_size.
extern "C" void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
	dest->i_mode = src->i_mode;
	dest->i_uid = src->i_uid;
	dest->i_gid = src->i_gid;
	dest->i_rdev = src->i_rdev;
	dest->i_atime = src->i_atime;
	dest->i_mtime = src->i_mtime;
	dest->i_ctime = src->i_ctime;
	dest->i_blkbits = src->i_blkbits;
	dest->i_flags = src->i_flags;
	set_nlink(dest, src->i_nlink);
}
EXPORT_SYMBOL(fsstack_copy_attr_all);
