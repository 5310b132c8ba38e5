/*
 * Executable rules: rules on the calls of tasks running the program at one
 * path. Each rule has its own mark on the directory of the path's last
 * component; the mark keeps the device and inode number of the program now
 * at the path, so a reinstalled program (a new inode) is followed.
 */
#include "audit.h"
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

struct audit_fsnotify_mark {
	dev_t dev;			/* of the program at the path; AUDIT_DEV_UNSET when none */
	unsigned long ino;		/* AUDIT_INO_UNSET when none */
	char *path;
	struct fsnotify_mark mark;	/* on the directory of the path */
	struct audit_krule *rule;	/* the owning rule */
	bool removing;			/* the rule takes it down (under audit_filter_mutex) */
};

namespace {

constinit struct fsnotify_group *audit_fsnotify_group = nullptr;

constexpr u32 AUDIT_FS_EVENTS = NOTIFY_MOVE | NOTIFY_CREATE | NOTIFY_DELETE | NOTIFY_DELETE_SELF |
				NOTIFY_MOVE_SELF | NOTIFY_EVENT_ON_CHILD;

struct audit_fsnotify_mark *to_audit_mark(struct fsnotify_mark *mark)
{
	return container_of(mark, struct audit_fsnotify_mark, mark);
}

void audit_fsnotify_free_mark(struct fsnotify_mark *mark)
{
	struct audit_fsnotify_mark *audit_mark = to_audit_mark(mark);

	kfree(audit_mark->path);
	kfree(audit_mark);
}

void audit_update_mark(struct audit_fsnotify_mark *audit_mark, const struct inode *inode)
{
	WRITE_ONCE(audit_mark->dev, inode ? inode->i_sb->s_dev : AUDIT_DEV_UNSET);
	WRITE_ONCE(audit_mark->ino, inode ? inode->i_ino : AUDIT_INO_UNSET);
}

void audit_mark_log_rule_change(struct audit_fsnotify_mark *audit_mark, const char *op)
{
	struct audit_krule *rule = audit_mark->rule;

	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_NOFS, AUDIT_CONFIG_CHANGE);
	if (unlikely(!ab))
		return;
	audit_log_format(ab, "auid=%u ses=%u op=\"%s\" path=", from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 audit_get_sessionid(current), op);
	audit_log_untrustedstring(ab, audit_mark->path);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=1", rule->listnr);
	audit_log_end(ab);
}

/*
 * The owning rule goes as if user space had deleted it: off its watch and
 * its tree too, whose rule lists would otherwise keep the freed rule.
 */
void audit_mark_kill_rule_locked(struct audit_fsnotify_mark *audit_mark)
{
	struct audit_krule *rule = audit_mark->rule;

	lockdep_assert_held(&audit_filter_mutex);
	/*
	 * A rule still being added (its watch or tree attaching with the
	 * mutex dropped) is on no list yet: it can't be taken down here, so it
	 * is added matching no program, as the program's directory is gone.
	 */
	if (!rule->list.next) {
		audit_update_mark(audit_mark, nullptr);
		return;
	}
	audit_mark_log_rule_change(audit_mark, "autoremove_rule");
	if (rule->watch)
		audit_remove_watch_rule(rule);
	if (rule->tree)
		audit_remove_tree_rule(rule);
	audit_kill_rule_locked(container_of(rule, struct audit_entry, rule));
}

/* The directory went: the rule goes as if user space had deleted it. */
void audit_autoremove_mark_rule(struct audit_fsnotify_mark *audit_mark)
{
	mutex_lock(&audit_filter_mutex);
	/* A rule deleted meanwhile has taken its mark off the directory first. */
	spin_lock(&audit_mark->mark.lock);
	bool attached = audit_mark->mark.flags & MARK_FLAG_ATTACHED;
	spin_unlock(&audit_mark->mark.lock);
	if (attached) {
		audit_mark_kill_rule_locked(audit_mark);
	}
	mutex_unlock(&audit_filter_mutex);
}

int audit_mark_handle_event(struct fsnotify_group *group, struct inode *, struct fsnotify_mark *inode_mark,
			    struct fsnotify_mark *, u32 mask, const void *data, int data_type,
			    const unsigned char *dname, u32)
{
	const struct inode *inode;

	if (WARN_ON_ONCE(group != audit_fsnotify_group) || !inode_mark)
		return 0;
	struct audit_fsnotify_mark *audit_mark = to_audit_mark(inode_mark);
	switch (data_type) {
	case EVENT_DATA_PATH:
		inode = d_backing_inode(static_cast<const struct path *>(data)->dentry);
		break;
	case EVENT_DATA_INODE:
		inode = static_cast<const struct inode *>(data);
		break;
	default:
		inode = nullptr;
		break;
	}

	if (mask & (NOTIFY_CREATE | NOTIFY_MOVED_TO | NOTIFY_DELETE | NOTIFY_MOVED_FROM)) {
		if (!dname || audit_compare_dname_path((const char *)dname, audit_mark->path, AUDIT_NAME_FULL))
			return 0;
		audit_update_mark(audit_mark, inode);
	} else if (mask & (NOTIFY_DELETE_SELF | NOTIFY_UNMOUNT | NOTIFY_MOVE_SELF)) {
		audit_autoremove_mark_rule(audit_mark);
	}
	return 0;
}

/*
 * The directory's mark goes without a delete or move event, as when its
 * file system is unmounted: the rule goes as for a deleted directory. A
 * rule that takes its own mark down says so first, holding the mutex this
 * takes.
 */
void audit_mark_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *)
{
	struct audit_fsnotify_mark *audit_mark = to_audit_mark(mark);

	if (READ_ONCE(audit_mark->removing))
		return;
	mutex_lock(&audit_filter_mutex);
	if (!audit_mark->removing)
		audit_mark_kill_rule_locked(audit_mark);
	mutex_unlock(&audit_filter_mutex);
}

constinit const struct fsnotify_ops audit_mark_fsnotify_ops = {
	.handle_event = audit_mark_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = audit_mark_freeing_mark,
	.free_event = nullptr,
};

int __init audit_fsnotify_init(void)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&audit_mark_fsnotify_ops);

	if (IS_ERR(group)) {
		audit_panic("cannot create audit fsnotify group");
		return 0;
	}
	audit_fsnotify_group = group;
	return 0;
}
device_initcall(audit_fsnotify_init);

} // namespace

extern "C" char *audit_mark_path(struct audit_fsnotify_mark *mark)
{
	return mark->path;
}

extern "C" int audit_mark_compare(struct audit_fsnotify_mark *mark, unsigned long ino, dev_t dev)
{
	unsigned long mino = READ_ONCE(mark->ino);
	return mino != AUDIT_INO_UNSET && mino == ino && READ_ONCE(mark->dev) == dev;
}

extern "C" struct audit_fsnotify_mark *audit_alloc_mark(struct audit_krule *krule, char *pathname, int len)
{
	struct audit_fsnotify_mark *audit_mark;
	struct path path;

	/* Like watch rules, executable rules need their notification group. */
	if (!audit_fsnotify_group)
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-EOPNOTSUPP));
	if (len <= 0 || pathname[0] != '/' || pathname[len - 1] == '/')
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-EINVAL));

	struct dentry *dentry = kern_path_locked(pathname, &path);
	if (IS_ERR(dentry))
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(PTR_ERR(dentry)));
	struct inode *dir = d_backing_inode(path.dentry);
	inode_unlock(dir);

	audit_mark = static_cast<struct audit_fsnotify_mark *>(kzalloc(sizeof(*audit_mark), GFP_KERNEL));
	if (unlikely(!audit_mark)) {
		audit_mark = static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-ENOMEM));
		goto out;
	}
	fsnotify_init_mark(&audit_mark->mark, audit_fsnotify_free_mark);
	audit_mark->mark.mask = AUDIT_FS_EVENTS;
	audit_mark->path = pathname;
	audit_update_mark(audit_mark, d_backing_inode(dentry));
	audit_mark->rule = krule;

	if (int ret = fsnotify_add_mark(&audit_mark->mark, audit_fsnotify_group, dir, nullptr, true); ret < 0) {
		/* The path text stays with the caller. */
		audit_mark->path = nullptr;
		fsnotify_put_mark(&audit_mark->mark);
		audit_mark = static_cast<struct audit_fsnotify_mark *>(ERR_PTR(ret));
	}
out:
	dput(dentry);
	path_put(&path);
	return audit_mark;
}

extern "C" void audit_remove_mark(struct audit_fsnotify_mark *audit_mark)
{
	WRITE_ONCE(audit_mark->removing, true);
	fsnotify_destroy_mark(&audit_mark->mark, audit_fsnotify_group);
	fsnotify_put_mark(&audit_mark->mark);
}

/*
 * Takes a rule's mark off its directory. Readers may still be matching the
 * rule under RCU, so the rule keeps its reference until it is freed.
 */
extern "C" void audit_remove_mark_rule(struct audit_krule *krule)
{
	WRITE_ONCE(krule->exe->removing, true);
	fsnotify_destroy_mark(&krule->exe->mark, audit_fsnotify_group);
}

extern "C" void audit_put_mark(struct audit_fsnotify_mark *audit_mark)
{
	fsnotify_put_mark(&audit_mark->mark);
}

extern "C" int audit_exe_compare(struct task_struct *tsk, struct audit_fsnotify_mark *mark)
{
	struct file *exe_file = get_task_exe_file(tsk);

	if (!exe_file)
		return 0;
	struct inode *inode = file_inode(exe_file);
	unsigned long ino = inode->i_ino;
	dev_t dev = inode->i_sb->s_dev;
	fput(exe_file);
	return audit_mark_compare(mark, ino, dev);
}

/*
 * A copy's mark goes on the directory the old mark is on, without a path
 * lookup: copies are made inside directory operations (a watch following
 * its file), which hold the lock a lookup of that directory would take.
 */
extern "C" int audit_dupe_exe(struct audit_krule *new_, struct audit_krule *old)
{
	struct audit_fsnotify_mark *om = old->exe;
	struct inode *dir = nullptr;

	spin_lock(&om->mark.lock);
	if (om->mark.flags & MARK_FLAG_ATTACHED)
		dir = igrab(om->mark.inode);
	spin_unlock(&om->mark.lock);
	if (!dir)
		return -ENOENT;

	int ret = -ENOMEM;
	char *pathname = kstrdup(om->path, GFP_KERNEL);
	auto *audit_mark = static_cast<struct audit_fsnotify_mark *>(kzalloc(sizeof(struct audit_fsnotify_mark), GFP_KERNEL));
	if (unlikely(!pathname || !audit_mark)) {
		kfree(pathname);
		kfree(audit_mark);
		goto out;
	}
	fsnotify_init_mark(&audit_mark->mark, audit_fsnotify_free_mark);
	audit_mark->mark.mask = AUDIT_FS_EVENTS;
	audit_mark->path = pathname;
	audit_mark->dev = READ_ONCE(om->dev);
	audit_mark->ino = READ_ONCE(om->ino);
	audit_mark->rule = new_;
	ret = fsnotify_add_mark(&audit_mark->mark, audit_fsnotify_group, dir, nullptr, true);
	if (ret < 0) {
		fsnotify_put_mark(&audit_mark->mark);
		goto out;
	}
	new_->exe = audit_mark;
out:
	iput(dir);
	return ret;
}
