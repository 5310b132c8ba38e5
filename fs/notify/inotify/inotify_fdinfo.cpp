/*
 * The lines an inotify descriptor adds to its fdinfo file: one per live
 * watch, with the watched inode's file handle so a checkpointing tool can
 * find the inode again (/proc/<pid>/fdinfo/<fd>).
 */
#include <varno/fsnotify_backend.h>
#include <varno/exportfs.h>
#include <varno/fs.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/seq_file.h>
#include "inotify.h"

// Prints an inode's file handle as a byte count, a type and lowercase hex digits, and
// inotify_show_fdinfo uses it to finish the line of each watch it lists. An inode whose handle
// can't be encoded adds nothing here, so its line ends after the ignored mask.
void notify_show_fhandle(struct seq_file *m, struct inode *inode)
{
	struct {
		struct fid fid;
		u32 pad[32];
	} f;
	// Goes in as the room in words and comes back as the words used: 2 words give 8 bytes and 16
	// hex digits.
	int size = 32; /* words */

	int ret = exportfs_encode_inode_fh(inode, &f.fid, &size, nullptr);
	if (ret == FILEID_INVALID || ret < 0) {
		WARN_ONCE(1, "Can't encode file handler for inotify: %d\n", ret);
		return;
	}
	int bytes = size * (int)sizeof(u32);
	seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, ret);
	const u8 *p = reinterpret_cast<const u8 *>(f.fid.raw);
	for (int i = 0; i < bytes; i++)
		seq_printf(m, "%02x", p[i]);
}

void inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *group = static_cast<struct fsnotify_group *>(f->private_data);
	struct fsnotify_mark *mark;

	MutexGuard guard(group->mark_mutex);
	list_for_each_entry(mark, &group->marks_list, g_list) {
		if (seq_has_overflowed(m))
			break;
		if ((mark->flags & (MARK_FLAG_ALIVE | MARK_FLAG_INODE)) != (MARK_FLAG_ALIVE | MARK_FLAG_INODE))
			continue;
		// The reference keeps the inode from eviction while its fields are printed; igrab gives
		// null for one already being freed, which is skipped.
		struct inode *inode = mark->inode ? igrab(mark->inode) : nullptr;
		if (!inode)
			continue;
		seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", INOTIFY_M(mark)->wd,
			   inode->i_ino, (unsigned int)inode->i_sb->s_dev, mark->mask & IN_ALL_EVENTS,
			   mark->ignored_mask);
		notify_show_fhandle(m, inode);
		seq_putc(m, '\n');
		iput(inode);
	}
}
