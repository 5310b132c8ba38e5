/*
 * Turning disk quotas on and off: loading a quota file with its format,
 * enabling usage accounting and limit enforcement, suspending and resuming,
 * and turning a type off, which detaches every inode from its records and
 * destroys them. Also the inode hooks that attach records on open for
 * writing, and the operation tables file systems install as s_qcop.
 */
#include <varno/quotaops.h>
#include <varno/blkdev.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/path.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include "dquot_internal.h"

extern "C" unsigned int qtype_enforce_flag(int type)
{
	switch (type) {
	case USRQUOTA:
		return FS_QUOTA_UDQ_ENFD;
	case GRPQUOTA:
		return FS_QUOTA_GDQ_ENFD;
	case PRJQUOTA:
		return FS_QUOTA_PDQ_ENFD;
	}
	return 0;
}
EXPORT_SYMBOL(qtype_enforce_flag);

namespace {

constexpr unsigned int QUOTA_FILE_FLAGS = IFL_NOQUOTA | IFL_IMMUTABLE | IFL_NOATIME;

bool dqinit_needed(struct inode *inode, int type)
{
	struct dquot *const *dquots;
	int cnt;

	if (inode->i_flags & IFL_NOQUOTA)
		return false;

	dquots = inode->i_sb->s_op->get_dquots(inode);
	if (type != -1)
		return !dquots[type];
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (!dquots[cnt])
			return true;
	return false;
}

/* Records for every inode open for writing that lacks one of type. */
void add_dquot_ref(struct super_block *sb, int type)
{
	struct inode *inode, *old_inode = nullptr;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&inode->i_writecount) ||
		    !dqinit_needed(inode, type)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);

		iput(old_inode);
		__dquot_initialize(inode, type);
		/* Our reference keeps this inode on the list; the walk goes on from it. */
		old_inode = inode;
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(old_inode);
}

/* Clears every inode's pointer to a record of type; the references go onto tofree. */
void remove_dquot_ref(struct super_block *sb, int type, struct list_head *tofree_head)
{
	struct inode *inode;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (inode->i_flags & IFL_NOQUOTA)
			continue;
		spin_lock(&dq_data_lock);
		struct dquot **dquots = inode->i_sb->s_op->get_dquots(inode);
		struct dquot *dquot = dquots[type];
		if (dquot) {
			dquots[type] = nullptr;
			spin_lock(&dq_list_lock);
			if (list_empty(&dquot->dq_free)) {
				/* The reference moves onto the private list. */
				list_add(&dquot->dq_free, tofree_head);
				spin_unlock(&dq_list_lock);
			} else {
				/* On the list already: this reference is not the last, dropping it cannot sleep. */
				spin_unlock(&dq_list_lock);
				dqput(dquot);
			}
		}
		spin_unlock(&dq_data_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
}

void put_dquot_list(struct list_head *tofree_head)
{
	struct list_head *act_head;
	struct dquot *dquot;

	act_head = tofree_head->next;
	while (act_head != tofree_head) {
		dquot = list_entry(act_head, struct dquot, dq_free);
		act_head = act_head->next;
		/* Off the private list before dqput may put it on the free list. */
		spin_lock(&dq_list_lock);
		list_del_init(&dquot->dq_free);
		spin_unlock(&dq_list_lock);
		dqput(dquot);
	}
}

void drop_dquot_ref(struct super_block *sb, int type)
{
	LIST_HEAD(tofree_head);

	if (sb->dq_op) {
		remove_dquot_ref(sb, type, &tofree_head);
		/* No charging path can still be using the pointers. */
		synchronize_srcu(&dquot_srcu);
		put_dquot_list(&tofree_head);
	}
}

int vfs_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags)
{
	struct quota_format_type *fmt = find_quota_format(format_id);
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);
	int error;
	unsigned int oldflags = 0;

	if (!fmt)
		return -ESRCH;
	if (!S_ISREG(inode->i_mode)) {
		error = -EACCES;
		goto out_fmt;
	}
	if (sb->s_flags & SB_RDONLY) {
		error = -EROFS;
		goto out_fmt;
	}
	if (!sb->s_op->quota_write || !sb->s_op->quota_read || (type == PRJQUOTA && !sb->dq_op->get_projid)) {
		error = -EINVAL;
		goto out_fmt;
	}
	/* Ids of another user namespace would be stored in the file as they are. */
	if (sb->s_user_ns != &init_user_ns) {
		error = -EINVAL;
		goto out_fmt;
	}
	/* Limits need usage. */
	if (!(flags & DQUOT_USAGE_ENABLED)) {
		error = -EINVAL;
		goto out_fmt;
	}

	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
		/* The quota file is accessed around the page cache from now on. */
		sync_filesystem(sb);
		if (sb->s_bdev)
			invalidate_bdev(sb->s_bdev);
	}
	mutex_lock(&dqopt->dqonoff_mutex);
	if (sb_has_quota_loaded(sb, type)) {
		error = -EBUSY;
		goto out_lock;
	}

	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
		/* Nobody writes the file behind our back, and it carries no quota of its own. */
		inode_lock(inode);
		oldflags = inode->i_flags & QUOTA_FILE_FLAGS;
		inode->i_flags |= QUOTA_FILE_FLAGS;
		inode_unlock(inode);
		/* No one attaches records to it any more: drop what it has, once writes in progress are done with them. */
		dquot_drop_in_use(inode);
	}

	error = -EIO;
	dqopt->files[type] = igrab(inode);
	if (!dqopt->files[type])
		goto out_file_flags;
	error = -EINVAL;
	if (!fmt->qf_ops->check_quota_file(sb, type))
		goto out_file_init;

	dqopt->ops[type] = fmt->qf_ops;
	dqopt->info[type].dqi_format = fmt;
	dqopt->info[type].dqi_fmt_id = format_id;
	INIT_LIST_HEAD(&dqopt->info[type].dqi_dirty_list);
	mutex_lock(&dqopt->dqio_mutex);
	error = dqopt->ops[type]->read_file_info(sb, type);
	if (error < 0) {
		mutex_unlock(&dqopt->dqio_mutex);
		goto out_file_init;
	}
	if (dqopt->flags & DQUOT_QUOTA_SYS_FILE)
		dqopt->info[type].dqi_flags |= DQF_SYS_FILE;
	mutex_unlock(&dqopt->dqio_mutex);
	spin_lock(&dq_state_lock);
	dqopt->flags |= dquot_state_flag(flags, type);
	spin_unlock(&dq_state_lock);

	add_dquot_ref(sb, type);
	mutex_unlock(&dqopt->dqonoff_mutex);
	return 0;

out_file_init:
	dqopt->files[type] = nullptr;
	dqopt->ops[type] = nullptr;
	dqopt->info[type].dqi_format = nullptr;
	iput(inode);
out_file_flags:
	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
		inode_lock(inode);
		inode->i_flags &= ~QUOTA_FILE_FLAGS;
		inode->i_flags |= oldflags;
		inode_unlock(inode);
	}
out_lock:
	mutex_unlock(&dqopt->dqonoff_mutex);
out_fmt:
	put_quota_format(fmt);
	return error;
}

} // namespace

extern "C" int dquot_disable(struct super_block *sb, int type, unsigned int flags)
{
	int cnt, ret = 0;
	struct quota_info *dqopt = sb_dqopt(sb);
	struct inode *toputinode[MAXQUOTAS];

	/* Usage without limits, and suspend with anything else, make no sense. */
	if ((flags & DQUOT_USAGE_ENABLED && !(flags & DQUOT_LIMITS_ENABLED)) ||
	    (flags & DQUOT_SUSPENDED && flags & (DQUOT_LIMITS_ENABLED | DQUOT_USAGE_ENABLED)))
		return -EINVAL;

	mutex_lock(&dqopt->dqonoff_mutex);
	if (!sb_any_quota_loaded(sb)) {
		mutex_unlock(&dqopt->dqonoff_mutex);
		return 0;
	}
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		toputinode[cnt] = nullptr;
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_loaded(sb, cnt))
			continue;
		/*
		 * Suspended already: its records and format went with the first
		 * suspend, and only the file is kept for the resume.
		 */
		if ((flags & DQUOT_SUSPENDED) && sb_has_quota_suspended(sb, cnt))
			continue;

		if (flags & DQUOT_SUSPENDED) {
			spin_lock(&dq_state_lock);
			dqopt->flags |= dquot_state_flag(DQUOT_SUSPENDED, cnt);
			spin_unlock(&dq_state_lock);
		} else {
			spin_lock(&dq_state_lock);
			dqopt->flags &= ~dquot_state_flag(flags, cnt);
			/* Turning off a suspended type: only the file is kept. */
			if (!sb_has_quota_loaded(sb, cnt) && sb_has_quota_suspended(sb, cnt)) {
				dqopt->flags &= ~dquot_state_flag(DQUOT_SUSPENDED, cnt);
				spin_unlock(&dq_state_lock);
				iput(dqopt->files[cnt]);
				dqopt->files[cnt] = nullptr;
				continue;
			}
			spin_unlock(&dq_state_lock);
		}

		/* Still loaded (only the limits went off) and not suspending: nothing to undo. */
		if (sb_has_quota_loaded(sb, cnt) && !(flags & DQUOT_SUSPENDED))
			continue;

		drop_dquot_ref(sb, cnt);
		invalidate_dquots(sb, cnt);
		/* The format writes the info last. */
		if (test_bit(DQF_INFO_DIRTY_B, &dqopt->info[cnt].dqi_flags))
			sb->dq_op->write_info(sb, cnt);
		if (dqopt->ops[cnt]->free_file_info)
			dqopt->ops[cnt]->free_file_info(sb, cnt);
		put_quota_format(dqopt->info[cnt].dqi_format);

		toputinode[cnt] = dqopt->files[cnt];
		if (!sb_has_quota_loaded(sb, cnt))
			dqopt->files[cnt] = nullptr;
		dqopt->info[cnt].dqi_flags = 0;
		dqopt->info[cnt].dqi_igrace = 0;
		dqopt->info[cnt].dqi_bgrace = 0;
		dqopt->ops[cnt] = nullptr;
	}
	mutex_unlock(&dqopt->dqonoff_mutex);

	if (dqopt->flags & DQUOT_QUOTA_SYS_FILE)
		goto put_inodes;

	/* The file system's view of the quota files is the disk's again. */
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	if (sb->s_bdev)
		sync_blockdev(sb->s_bdev);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!toputinode[cnt])
			continue;
		mutex_lock(&dqopt->dqonoff_mutex);
		/* Not loaded again meanwhile. */
		if (!sb_has_quota_loaded(sb, cnt)) {
			inode_lock(toputinode[cnt]);
			toputinode[cnt]->i_flags &= ~QUOTA_FILE_FLAGS;
			invalidate_mapping_pages(toputinode[cnt]->i_mapping, 0, (pgoff_t)-1);
			inode_unlock(toputinode[cnt]);
			mark_inode_dirty_sync(toputinode[cnt]);
		}
		mutex_unlock(&dqopt->dqonoff_mutex);
	}
	if (sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
put_inodes:
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!toputinode[cnt])
			continue;
		if (!(flags & DQUOT_SUSPENDED))
			iput(toputinode[cnt]);
		else if (!toputinode[cnt]->i_nlink)
			/* Kept for the resume, though nobody can find it any more. */
			ret = -EBUSY;
	}
	return ret;
}
EXPORT_SYMBOL(dquot_disable);

extern "C" int dquot_quota_off(struct super_block *sb, int type)
{
	return dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}
EXPORT_SYMBOL(dquot_quota_off);

extern "C" int dquot_resume(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	struct inode *inode;
	int ret = 0, cnt;
	unsigned int flags;

	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;

		mutex_lock(&dqopt->dqonoff_mutex);
		if (!sb_has_quota_suspended(sb, cnt)) {
			mutex_unlock(&dqopt->dqonoff_mutex);
			continue;
		}
		inode = dqopt->files[cnt];
		dqopt->files[cnt] = nullptr;
		spin_lock(&dq_state_lock);
		flags = dqopt->flags & dquot_state_flag(DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED, cnt);
		dqopt->flags &= ~dquot_state_flag(DQUOT_STATE_FLAGS, cnt);
		spin_unlock(&dq_state_lock);
		mutex_unlock(&dqopt->dqonoff_mutex);

		flags = dquot_generic_flag(flags, cnt);
		ret = vfs_load_quota_inode(inode, cnt, dqopt->info[cnt].dqi_fmt_id, flags);
		iput(inode);
	}
	return ret;
}
EXPORT_SYMBOL(dquot_resume);

extern "C" int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags)
{
	int ret = 0;
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);

	/* Resuming is dquot_resume's. */
	BUG_ON(flags & DQUOT_SUSPENDED);

	if (!flags)
		return 0;
	/* Loaded already: only the missing bits. */
	if (sb_has_quota_loaded(sb, type)) {
		mutex_lock(&dqopt->dqonoff_mutex);
		/* Turned off meanwhile. */
		if (!sb_has_quota_loaded(sb, type)) {
			mutex_unlock(&dqopt->dqonoff_mutex);
			goto load_quota;
		}
		if (flags & DQUOT_USAGE_ENABLED && sb_has_quota_usage_enabled(sb, type)) {
			ret = -EBUSY;
			goto out_lock;
		}
		if (flags & DQUOT_LIMITS_ENABLED && sb_has_quota_limits_enabled(sb, type)) {
			ret = -EBUSY;
			goto out_lock;
		}
		spin_lock(&dq_state_lock);
		sb_dqopt(sb)->flags |= dquot_state_flag(flags, type);
		spin_unlock(&dq_state_lock);
	out_lock:
		mutex_unlock(&dqopt->dqonoff_mutex);
		return ret;
	}

load_quota:
	return vfs_load_quota_inode(inode, type, format_id, flags);
}
EXPORT_SYMBOL(dquot_enable);

extern "C" int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path)
{
	int error = security_quota_on(path->dentry);
	if (error)
		return error;
	/* The quota file must be on this file system. */
	if (path->dentry->d_sb != sb)
		error = -EXDEV;
	else
		error = vfs_load_quota_inode(d_inode(path->dentry), type, format_id,
					     DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	return error;
}
EXPORT_SYMBOL(dquot_quota_on);

extern "C" int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type)
{
	struct dentry *dentry;
	int error;

	dentry = lookup_one_len_unlocked(qf_name, sb->s_root, (int)strlen(qf_name));
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	if (d_is_negative(dentry)) {
		error = -ENOENT;
		goto out;
	}

	error = security_quota_on(dentry);
	if (!error)
		error = vfs_load_quota_inode(d_inode(dentry), type, format_id,
					     DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
out:
	dput(dentry);
	return error;
}
EXPORT_SYMBOL(dquot_quota_on_mount);

extern "C" int dquot_quota_enable(struct super_block *sb, unsigned int flags)
{
	int ret;
	int type;
	struct quota_info *dqopt = sb_dqopt(sb);

	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE))
		return -ENOSYS;
	/* Accounting cannot be switched on while mounted. */
	flags &= ~(FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT | FS_QUOTA_PDQ_ACCT);
	if (!flags)
		return -EINVAL;
	/*
	 * No accounting: no limits either. Refused before any type's limits
	 * come on, so that a refused request leaves every type as it was.
	 */
	for (type = 0; type < MAXQUOTAS; type++)
		if ((flags & qtype_enforce_flag(type)) && !sb_has_quota_usage_enabled(sb, type))
			return -EINVAL;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (!(flags & qtype_enforce_flag(type)))
			continue;
		ret = dquot_enable(dqopt->files[type], type, dqopt->info[type].dqi_fmt_id, DQUOT_LIMITS_ENABLED);
		if (ret < 0)
			goto out_err;
	}
	return 0;
out_err:
	/* Back out the changes made so far. */
	for (type--; type >= 0; type--) {
		if (flags & qtype_enforce_flag(type))
			dquot_disable(sb, type, DQUOT_LIMITS_ENABLED);
	}
	/* EBUSY would read as "the file system is busy". */
	if (ret == -EBUSY)
		ret = -EEXIST;
	return ret;
}
EXPORT_SYMBOL(dquot_quota_enable);

extern "C" int dquot_quota_disable(struct super_block *sb, unsigned int flags)
{
	int ret;
	int type;
	struct quota_info *dqopt = sb_dqopt(sb);

	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE))
		return -ENOSYS;
	/* Accounting stays while mounted. */
	if (flags & (FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT | FS_QUOTA_PDQ_ACCT))
		return -EOPNOTSUPP;
	/* Only the types whose limits are on. */
	for (type = 0; type < MAXQUOTAS; type++)
		if (!sb_has_quota_limits_enabled(sb, type))
			flags &= ~qtype_enforce_flag(type);
	if (!flags)
		return -EEXIST;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (flags & qtype_enforce_flag(type)) {
			ret = dquot_disable(sb, type, DQUOT_LIMITS_ENABLED);
			if (ret < 0)
				goto out_err;
		}
	}
	return 0;
out_err:
	for (type--; type >= 0; type--) {
		if (flags & qtype_enforce_flag(type))
			dquot_enable(dqopt->files[type], type, dqopt->info[type].dqi_fmt_id, DQUOT_LIMITS_ENABLED);
	}
	return ret;
}
EXPORT_SYMBOL(dquot_quota_disable);

/* Inode hooks. */

extern "C" int dquot_initialize(struct inode *inode)
{
	return __dquot_initialize(inode, -1);
}
EXPORT_SYMBOL(dquot_initialize);

extern "C" void dquot_drop(struct inode *inode)
{
	struct dquot *const *dquots;
	int cnt;

	if (inode->i_flags & IFL_NOQUOTA)
		return;
	/* The caller keeps anyone from attaching new records meanwhile: no lock needed. */
	dquots = inode->i_sb->s_op->get_dquots(inode);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (dquots[cnt])
			break;
	}
	if (cnt < MAXQUOTAS)
		__dquot_drop(inode);
}
EXPORT_SYMBOL(dquot_drop);

extern "C" int dquot_file_open(struct inode *inode, struct file *file)
{
	int error = generic_file_open(inode, file);
	if (!error && (file->f_mode & FMODE_WRITE))
		error = dquot_initialize(inode);
	return error;
}
EXPORT_SYMBOL(dquot_file_open);

/* The operation tables. */

extern "C" const struct quotactl_ops dquot_quotactl_ops = {
	.quota_on = dquot_quota_on,
	.quota_off = dquot_quota_off,
	.quota_enable = nullptr,
	.quota_disable = nullptr,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.get_nextdqblk = dquot_get_next_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
	.rm_xquota = nullptr,
};
EXPORT_SYMBOL(dquot_quotactl_ops);

extern "C" const struct quotactl_ops dquot_quotactl_sysfile_ops = {
	.quota_on = nullptr,
	.quota_off = nullptr,
	.quota_enable = dquot_quota_enable,
	.quota_disable = dquot_quota_disable,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.get_nextdqblk = dquot_get_next_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
	.rm_xquota = nullptr,
};
EXPORT_SYMBOL(dquot_quotactl_sysfile_ops);
