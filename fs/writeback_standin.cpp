/*
 * STAND-IN for inode writeback and the page cache's final truncation until
 * the flusher and the page cache exist: dirtying an inode tells its file
 * system (dirty_inode) and records the I_DIRTY bits, but no writeback list,
 * context or flusher exists; writing an inode now calls the file system's
 * write_inode without a writeback_control; no mapping holds pages, so the
 * final truncation has nothing to drop.
 */
#include <varno/fs.h>
#include <varno/wait_bit.h>
#include <varno/sched.h>
#include <varno/export.h>
#include "internal.h"

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	const int inode_bits = I_DIRTY_SYNC | I_DIRTY_DATASYNC;

	if (flags & (inode_bits | I_DIRTY_TIME)) {
		if (sb->s_op && sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags);
	}
	/* Dirty metadata includes the timestamps. */
	if (flags & inode_bits)
		flags &= ~I_DIRTY_TIME;

	spin_lock(&inode->i_lock);
	if ((flags & I_DIRTY_TIME) && (inode->i_state & inode_bits)) {
		spin_unlock(&inode->i_lock);
		return;
	}
	if ((inode->i_state & (unsigned long)flags) != (unsigned long)flags) {
		if (flags & inode_bits)
			inode->i_state &= ~I_DIRTY_TIME;
		inode->i_state |= (unsigned long)flags;
	}
	spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(__mark_inode_dirty);

int write_inode_now(struct inode *inode, int sync)
{
	const struct super_operations *op = inode->i_sb->s_op;
	int ret = 0;

	spin_lock(&inode->i_lock);
	unsigned long dirty = inode->i_state & I_DIRTY_ALL;
	inode->i_state &= ~I_DIRTY_ALL;
	spin_unlock(&inode->i_lock);

	if ((dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_TIME)) && op && op->write_inode)
		ret = op->write_inode(inode, nullptr);

	spin_lock(&inode->i_lock);
	if (!(inode->i_state & I_FREEING))
		inode_add_lru(inode);
	spin_unlock(&inode->i_lock);
	return ret;
}
EXPORT_SYMBOL(write_inode_now);

void inode_wait_for_writeback(struct inode *inode)
{
	wait_on_bit(&inode->i_state, __I_SYNC, TASK_UNINTERRUPTIBLE);
}

void inode_io_list_del(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	list_del_init(&inode->i_io_list);
	spin_unlock(&inode->i_lock);
}

void inode_detach_wb(struct inode *inode)
{
	inode->i_wb = nullptr;
}

void truncate_inode_pages_final(struct address_space *mapping)
{
}
EXPORT_SYMBOL(truncate_inode_pages_final);
