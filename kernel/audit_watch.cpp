/*
 * Watch rules: rules on the object at one path, kept matching as objects of
 * that name are created, deleted or moved there.
 *
 * A watch (one per path and directory, shared by the rules naming it) holds
 * the device and inode number of what is at its path now; its parent holds
 * a notification mark on the directory of the last component. Entries
 * coming and going in the directory replace the watch and its rules by
 * copies with the new numbers, so that readers matching under RCU never see
 * a rule change under them.
 *
 * Everything here changes under audit_filter_mutex; the path lookup of a
 * new watch runs without it (it may sleep on the directory's lock, which
 * event handlers hold when they take the mutex).
 */
#include "audit.h"
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

struct audit_watch {
	atomic_t count;			/* references */
	dev_t dev;			/* of the watched object; AUDIT_DEV_UNSET when none */
	unsigned long ino;		/* AUDIT_INO_UNSET when none */
	char *path;			/* as the rule gave it */
	struct audit_parent *parent;	/* the watched directory */
	struct list_head wlist;		/* in the parent's watches */
	struct list_head rules;		/* the rules using this watch (their rlist) */
};

struct audit_parent {
	struct list_head watches;
	struct fsnotify_mark mark;	/* on the directory inode */
};

namespace {

constinit struct fsnotify_group *audit_watch_group = nullptr;

/* Entries moved or created in and deleted from the directory, and the directory itself going. */
constexpr u32 AUDIT_FS_WATCH = NOTIFY_MOVE | NOTIFY_CREATE | NOTIFY_DELETE | NOTIFY_DELETE_SELF |
			       NOTIFY_MOVE_SELF | NOTIFY_EVENT_ON_CHILD;
static_assert(AUDIT_FS_WATCH == 0x08000FC0u);

struct audit_parent *to_parent(struct fsnotify_mark *mark)
{
	return container_of(mark, struct audit_parent, mark);
}

void audit_get_parent(struct audit_parent *parent)
{
	fsnotify_get_mark(&parent->mark);
}

void audit_put_parent(struct audit_parent *parent)
{
	fsnotify_put_mark(&parent->mark);
}

void audit_watch_free_mark(struct fsnotify_mark *mark)
{
	struct audit_parent *parent = to_parent(mark);

	WARN_ON(!list_empty(&parent->watches));
	kfree(parent);
}

/* The parent that marks this directory, with a reference, or none. */
struct audit_parent *audit_find_parent(struct inode *inode)
{
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(audit_watch_group, inode);
	return mark ? to_parent(mark) : nullptr;
}

struct audit_parent *audit_init_parent(const struct path *path)
{
	struct inode *inode = d_backing_inode(path->dentry);
	auto *parent = static_cast<struct audit_parent *>(kzalloc(sizeof(struct audit_parent), GFP_KERNEL));

	if (unlikely(!parent))
		return static_cast<struct audit_parent *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&parent->watches);
	fsnotify_init_mark(&parent->mark, audit_watch_free_mark);
	parent->mark.mask = AUDIT_FS_WATCH;
	int ret = fsnotify_add_mark(&parent->mark, audit_watch_group, inode, nullptr, 0);
	if (ret < 0) {
		audit_put_parent(parent);
		return static_cast<struct audit_parent *>(ERR_PTR(ret));
	}
	return parent;
}

struct audit_watch *audit_init_watch(char *path)
{
	auto *watch = static_cast<struct audit_watch *>(kzalloc(sizeof(struct audit_watch), GFP_KERNEL));

	if (unlikely(!watch))
		return static_cast<struct audit_watch *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&watch->rules);
	atomic_set(&watch->count, 1);
	watch->path = path;
	watch->dev = AUDIT_DEV_UNSET;
	watch->ino = AUDIT_INO_UNSET;
	return watch;
}

/* A copy of a watch with its own path text and a reference on the same parent. */
struct audit_watch *audit_dupe_watch(struct audit_watch *old)
{
	char *path = kstrdup(old->path, GFP_KERNEL);

	if (unlikely(!path))
		return static_cast<struct audit_watch *>(ERR_PTR(-ENOMEM));
	struct audit_watch *nw = audit_init_watch(path);
	if (IS_ERR(nw)) {
		kfree(path);
		return nw;
	}
	nw->dev = old->dev;
	nw->ino = old->ino;
	audit_get_parent(old->parent);
	nw->parent = old->parent;
	return nw;
}

unsigned int audit_hash_ino(unsigned long ino)
{
	return (unsigned int)(ino & (AUDIT_INODE_BUCKETS - 1));
}

/* The record of a rule that changed without being asked to. */
void audit_watch_log_rule_change(struct audit_krule *r, struct audit_watch *w, const char *op)
{
	if (!audit_enabled)
		return;
	/* Written from inside directory operations: no waiting on file-system activity. */
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_NOFS, AUDIT_CONFIG_CHANGE);
	if (unlikely(!ab))
		return;
	audit_log_format(ab, "auid=%u ses=%u op=\"%s\" path=", from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 audit_get_sessionid(current), op);
	audit_log_untrustedstring(ab, w->path);
	audit_log_key(ab, r->filterkey);
	audit_log_format(ab, " list=%d res=1", r->listnr);
	audit_log_end(ab);
}

/* Off its parent: the parent's list reference on the watch and the watch's on the parent go. */
void audit_remove_watch(struct audit_watch *watch)
{
	list_del(&watch->wlist);
	audit_put_parent(watch->parent);
	watch->parent = nullptr;
	audit_put_watch(watch);
}

/* An entry of the directory changed: the first watch of that name follows it. */
void audit_update_watch(struct audit_parent *parent, const char *dname, dev_t dev, unsigned long ino,
			bool invalidating)
{
	struct audit_watch *owatch, *nwatch, *nextw;
	struct audit_krule *r, *nextr;

	mutex_lock(&audit_filter_mutex);
	list_for_each_entry_safe(owatch, nextw, &parent->watches, wlist) {
		if (audit_compare_dname_path(dname, owatch->path, AUDIT_NAME_FULL))
			continue;

		/* The call that removes the object is judged while the rules still name it. */
		struct audit_context *ctx = current->audit_context;
		if (invalidating && ctx && !ctx->dummy)
			audit_filter_inodes(current, ctx);

		nwatch = audit_dupe_watch(owatch);
		if (IS_ERR(nwatch)) {
			mutex_unlock(&audit_filter_mutex);
			audit_panic("error updating watch, skipping");
			return;
		}
		nwatch->dev = dev;
		nwatch->ino = ino;

		list_for_each_entry_safe(r, nextr, &owatch->rules, rlist) {
			struct audit_entry *oentry = container_of(r, struct audit_entry, rule);

			list_del(&oentry->rule.rlist);
			list_del_rcu(&oentry->list);

			struct audit_entry *nentry = audit_dupe_rule(&oentry->rule);
			if (IS_ERR(nentry)) {
				/* The rule goes: so does its place in the counts that gate the filters. */
				audit_count_rule(oentry, -1);
				list_del(&oentry->rule.list);
				audit_panic("error updating watch, removing");
			} else {
				audit_put_watch(nentry->rule.watch);
				audit_get_watch(nwatch);
				nentry->rule.watch = nwatch;
				list_add(&nentry->rule.rlist, &nwatch->rules);
				list_add_rcu(&nentry->list, &audit_inode_hash[audit_hash_ino(ino)]);
				list_replace(&oentry->rule.list, &nentry->rule.list);
			}
			if (oentry->rule.exe)
				audit_remove_mark_rule(&oentry->rule);
			audit_watch_log_rule_change(r, owatch, "updated_rules");
			call_rcu(&oentry->rcu, audit_free_rule_rcu);
		}
		audit_remove_watch(owatch);
		list_add(&nwatch->wlist, &parent->watches);
		break;
	}
	mutex_unlock(&audit_filter_mutex);
}

/* The directory itself is gone: every rule on its watches goes with it. */
void audit_remove_parent_watches_locked(struct audit_parent *parent)
{
	struct audit_watch *w, *nextw;
	struct audit_krule *r, *nextr;

	lockdep_assert_held(&audit_filter_mutex);
	list_for_each_entry_safe(w, nextw, &parent->watches, wlist) {
		list_for_each_entry_safe(r, nextr, &w->rules, rlist) {
			audit_watch_log_rule_change(r, w, "remove_rule");
			list_del(&r->rlist);
			audit_kill_rule_locked(container_of(r, struct audit_entry, rule));
		}
		audit_remove_watch(w);
	}
}

void audit_remove_parent_watches(struct audit_parent *parent)
{
	/* The parent's list reference on its mark keeps it while its watches go. */
	mutex_lock(&audit_filter_mutex);
	audit_remove_parent_watches_locked(parent);
	mutex_unlock(&audit_filter_mutex);
	fsnotify_destroy_mark(&parent->mark, audit_watch_group);
}

/* The watch's numbers from its path; the directory's path in *parent. */
int audit_get_nd(struct audit_watch *watch, struct path *parent)
{
	struct dentry *d = kern_path_locked(watch->path, parent);

	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	if (d_is_positive(d)) {
		watch->dev = d->d_sb->s_dev;
		watch->ino = d_backing_inode(d)->i_ino;
	}
	inode_unlock(d_backing_inode(parent->dentry));
	dput(d);
	return 0;
}

/* The rule's watch joins the parent, or the parent's watch of the same path stands in for it. */
void audit_add_to_parent(struct audit_krule *krule, struct audit_parent *parent)
{
	struct audit_watch *w, *watch = krule->watch;
	bool found = false;

	lockdep_assert_held(&audit_filter_mutex);
	list_for_each_entry(w, &parent->watches, wlist) {
		if (strcmp(watch->path, w->path))
			continue;
		found = true;
		audit_put_watch(watch);
		audit_get_watch(w);
		krule->watch = watch = w;
		audit_put_parent(parent);
		break;
	}
	if (!found) {
		watch->parent = parent;
		audit_get_watch(watch);
		list_add(&watch->wlist, &parent->watches);
	}
	list_add(&krule->rlist, &watch->rules);
}

int audit_watch_handle_event(struct fsnotify_group *group, struct inode *, struct fsnotify_mark *inode_mark,
			     struct fsnotify_mark *, u32 mask, const void *data, int data_type,
			     const unsigned char *dname, u32)
{
	const struct inode *inode;

	if (WARN_ON_ONCE(group != audit_watch_group) || !inode_mark)
		return 0;
	struct audit_parent *parent = to_parent(inode_mark);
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

	if ((mask & (NOTIFY_CREATE | NOTIFY_MOVED_TO)) && inode && dname)
		audit_update_watch(parent, (const char *)dname, inode->i_sb->s_dev, inode->i_ino, false);
	else if ((mask & (NOTIFY_DELETE | NOTIFY_MOVED_FROM)) && dname)
		audit_update_watch(parent, (const char *)dname, AUDIT_DEV_UNSET, AUDIT_INO_UNSET, true);
	else if (mask & (NOTIFY_DELETE_SELF | NOTIFY_UNMOUNT | NOTIFY_MOVE_SELF))
		audit_remove_parent_watches(parent);
	return 0;
}

/*
 * The directory's mark goes without a delete or move event, as when its
 * file system is unmounted: its rules go as for a deleted directory. Our
 * own removals empty the parent before they destroy its mark.
 */
void audit_watch_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *)
{
	struct audit_parent *parent = to_parent(mark);

	if (list_empty(&parent->watches))
		return;
	mutex_lock(&audit_filter_mutex);
	audit_remove_parent_watches_locked(parent);
	mutex_unlock(&audit_filter_mutex);
}

constinit const struct fsnotify_ops audit_watch_fsnotify_ops = {
	.handle_event = audit_watch_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = audit_watch_freeing_mark,
	.free_event = nullptr,
};

int __init audit_watch_init(void)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&audit_watch_fsnotify_ops);

	if (IS_ERR(group)) {
		audit_panic("cannot create audit fsnotify group");
		return 0;
	}
	audit_watch_group = group;
	return 0;
}
device_initcall(audit_watch_init);

} // namespace

extern "C" void audit_get_watch(struct audit_watch *watch)
{
	atomic_inc(&watch->count);
}

extern "C" void audit_put_watch(struct audit_watch *watch)
{
	if (!atomic_dec_and_test(&watch->count))
		return;
	WARN_ON(watch->parent);
	WARN_ON(!list_empty(&watch->rules));
	kfree(watch->path);
	kfree(watch);
}

extern "C" char *audit_watch_path(struct audit_watch *watch)
{
	return watch->path;
}

extern "C" int audit_watch_compare(struct audit_watch *watch, unsigned long ino, dev_t dev)
{
	unsigned long wino = READ_ONCE(watch->ino);
	return wino != AUDIT_INO_UNSET && wino == ino && READ_ONCE(watch->dev) == dev;
}

extern "C" int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op)
{
	if (!audit_watch_group)
		return -EOPNOTSUPP;
	if (len <= 0 || path[0] != '/' || path[len - 1] == '/' || krule->listnr != AUDIT_FILTER_EXIT ||
	    op != Audit_equal || krule->inode_f || krule->watch || krule->tree)
		return -EINVAL;
	struct audit_watch *watch = audit_init_watch(path);
	if (IS_ERR(watch))
		return (int)PTR_ERR(watch);
	krule->watch = watch;
	return 0;
}

extern "C" int audit_add_watch(struct audit_krule *krule, struct list_head **list)
{
	struct audit_watch *watch = krule->watch;
	struct audit_parent *parent;
	struct path parent_path;

	lockdep_assert_held(&audit_filter_mutex);
	mutex_unlock(&audit_filter_mutex);
	int ret = audit_get_nd(watch, &parent_path);
	mutex_lock(&audit_filter_mutex);
	if (ret)
		return ret;

	parent = audit_find_parent(d_backing_inode(parent_path.dentry));
	if (!parent) {
		parent = audit_init_parent(&parent_path);
		if (IS_ERR(parent)) {
			ret = (int)PTR_ERR(parent);
			goto out;
		}
	}
	audit_add_to_parent(krule, parent);
	*list = &audit_inode_hash[audit_hash_ino(krule->watch->ino)];
out:
	path_put(&parent_path);
	return ret;
}

extern "C" void audit_remove_watch_rule(struct audit_krule *krule)
{
	struct audit_watch *watch = krule->watch;
	struct audit_parent *parent = watch->parent;

	lockdep_assert_held(&audit_filter_mutex);
	list_del(&krule->rlist);
	if (list_empty(&watch->rules)) {
		/* Dropping the watch may drop the last other reference to its parent. */
		audit_get_parent(parent);
		audit_remove_watch(watch);
		if (list_empty(&parent->watches))
			fsnotify_destroy_mark(&parent->mark, audit_watch_group);
		audit_put_parent(parent);
	}
}
