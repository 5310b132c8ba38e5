/*
 * The device access controller ("devices", version-1 files only). Each
 * cgroup allows or denies every device by default and keeps a list of
 * exceptions to that: with default allow the list names what is refused,
 * with default deny what is allowed. A child never gets more than its
 * parent: new exceptions are checked against the parent when written, and
 * restrictions written into a cgroup are pushed down to its descendants.
 *
 * Writers hold devcgroup_mutex, which css online and offline take too, so
 * an online css stays online through a write. Permission checks read the
 * lists under RCU only: items are added and removed whole, and their
 * access bits change in place.
 */
#include <varno/device_cgroup.h>
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kdev_t.h>
#include <varno/kernfs.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

#define DEVCG_ALLOW 1
#define DEVCG_DENY  2
#define DEVCG_LIST  3

/* A major or minor written "*": every number. */
#define DEVCG_ANY (~0U)

enum devcg_behavior {
	DEVCG_DEFAULT_NONE = 0, /* not online */
	DEVCG_DEFAULT_ALLOW = 1,
	DEVCG_DEFAULT_DENY = 2,
};

struct dev_exception_item {
	u32 major, minor;
	short type;
	short access;
	struct list_head list;
	struct rcu_head rcu;
};

struct dev_cgroup {
	struct cgroup_subsys_state css;
	struct list_head exceptions;
	enum devcg_behavior behavior;
};

namespace {

constinit DEFINE_MUTEX(devcgroup_mutex);

struct dev_cgroup *css_to_devcgroup(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct dev_cgroup, css) : nullptr;
}

struct dev_cgroup *parent_devcgroup(struct dev_cgroup *devcg)
{
	return css_to_devcgroup(devcg->css.parent);
}

bool is_devcg_online(const struct dev_cgroup *devcg)
{
	return devcg->behavior != DEVCG_DEFAULT_NONE;
}

void dev_exception_free_list_locked(struct list_head *list)
{
	lockdep_assert_held(&devcgroup_mutex);
	struct dev_exception_item *ex, *tmp;
	list_for_each_entry_safe(ex, tmp, list, list) {
		list_del_rcu(&ex->list);
		kfree_rcu(ex, rcu);
	}
}

/* Appends a copy of every exception of orig to dest; on -ENOMEM dest is emptied. */
int dev_exceptions_copy(struct list_head *dest, struct list_head *orig)
{
	lockdep_assert_held(&devcgroup_mutex);
	struct dev_exception_item *ex;
	list_for_each_entry(ex, orig, list) {
		auto *copy = static_cast<struct dev_exception_item *>(kmemdup(ex, sizeof(*ex), GFP_KERNEL));
		if (!copy) {
			dev_exception_free_list_locked(dest);
			return -ENOMEM;
		}
		list_add_tail(&copy->list, dest);
	}
	return 0;
}

bool same_device(const struct dev_exception_item *a, const struct dev_exception_item *b)
{
	return a->type == b->type && a->major == b->major && a->minor == b->minor;
}

/* One item per kind, major and minor: a second one's bits are merged into the first. */
int dev_exception_add(struct dev_cgroup *devcg, const struct dev_exception_item *ex)
{
	lockdep_assert_held(&devcgroup_mutex);
	auto *copy = static_cast<struct dev_exception_item *>(kmemdup(ex, sizeof(*ex), GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	struct dev_exception_item *walk;
	list_for_each_entry(walk, &devcg->exceptions, list) {
		if (same_device(walk, ex)) {
			walk->access |= ex->access;
			kfree(copy);
			return 0;
		}
	}
	list_add_tail_rcu(&copy->list, &devcg->exceptions);
	return 0;
}

void dev_exception_rm(struct dev_cgroup *devcg, const struct dev_exception_item *ex)
{
	lockdep_assert_held(&devcgroup_mutex);
	/* ex may be an item of this very list: its bits are read before they change. */
	const struct dev_exception_item key = *ex;
	struct dev_exception_item *walk, *tmp;
	list_for_each_entry_safe(walk, tmp, &devcg->exceptions, list) {
		if (!same_device(walk, &key))
			continue;
		walk->access &= ~key.access;
		if (!walk->access) {
			list_del_rcu(&walk->list);
			kfree_rcu(walk, rcu);
		}
	}
}

/* The kind test both matches share: every block or character bit asked for is the exception's too. */
bool kind_covers(short ex_type, short type)
{
	if ((type & DEVCG_DEV_BLOCK) && !(ex_type & DEVCG_DEV_BLOCK))
		return false;
	if ((type & DEVCG_DEV_CHAR) && !(ex_type & DEVCG_DEV_CHAR))
		return false;
	return true;
}

/* Some exception covers the whole access. Caller holds RCU or devcgroup_mutex. */
bool match_exception(struct list_head *exceptions, short type, u32 major, u32 minor, short access)
{
	struct dev_exception_item *ex;
	list_for_each_entry_rcu(ex, exceptions, list) {
		if (!kind_covers(ex->type, type))
			continue;
		if (ex->major != DEVCG_ANY && ex->major != major)
			continue;
		if (ex->minor != DEVCG_ANY && ex->minor != minor)
			continue;
		if (access & ~ex->access)
			continue;
		return true;
	}
	return false;
}

/* Some exception touches part of the access (a "*" on either side matches any number). */
bool match_exception_partial(struct list_head *exceptions, short type, u32 major, u32 minor, short access)
{
	struct dev_exception_item *ex;
	list_for_each_entry_rcu(ex, exceptions, list) {
		if (!kind_covers(ex->type, type))
			continue;
		if (ex->major != DEVCG_ANY && major != DEVCG_ANY && ex->major != major)
			continue;
		if (ex->minor != DEVCG_ANY && minor != DEVCG_ANY && ex->minor != minor)
			continue;
		if (!(access & ex->access))
			continue;
		return true;
	}
	return false;
}

/* Whether devcg (a parent) admits refex into a child of the given behaviour. */
bool verify_new_ex(struct dev_cgroup *devcg, const struct dev_exception_item *refex, enum devcg_behavior behavior)
{
	lockdep_assert_held(&devcgroup_mutex);
	if (devcg->behavior == DEVCG_DEFAULT_ALLOW) {
		/* A default-allow child only restricts itself further. */
		if (behavior == DEVCG_DEFAULT_ALLOW)
			return true;
		return !match_exception_partial(&devcg->exceptions, refex->type, refex->major, refex->minor,
						refex->access);
	}
	return match_exception(&devcg->exceptions, refex->type, refex->major, refex->minor, refex->access);
}

bool parent_has_perm(struct dev_cgroup *childcg, const struct dev_exception_item *ex)
{
	struct dev_cgroup *parent = parent_devcgroup(childcg);
	return !parent || verify_new_ex(parent, ex, childcg->behavior);
}

/* Removing a deny exception of a default-allow cgroup must not lift one its parent imposes. */
bool parent_allows_removal(struct dev_cgroup *childcg, const struct dev_exception_item *ex)
{
	struct dev_cgroup *parent = parent_devcgroup(childcg);
	if (!parent)
		return true;
	return !match_exception_partial(&parent->exceptions, ex->type, ex->major, ex->minor, ex->access);
}

/* Drops the exceptions of devcg that its parent no longer admits. */
void revalidate_active_exceptions(struct dev_cgroup *devcg)
{
	struct dev_exception_item *ex, *tmp;
	list_for_each_entry_safe(ex, tmp, &devcg->exceptions, list) {
		if (!parent_has_perm(devcg, ex))
			dev_exception_rm(devcg, ex);
	}
}

/* Pushes a restriction written into root down to its online descendants. */
int propagate_exception(struct dev_cgroup *root, const struct dev_exception_item *ex)
{
	lockdep_assert_held(&devcgroup_mutex);
	struct cgroup_subsys_state *pos;
	int rc = 0;

	rcu_read_lock();
	css_for_each_descendant_pre(pos, &root->css) {
		struct dev_cgroup *devcg = css_to_devcgroup(pos);
		if (pos == &root->css || !is_devcg_online(devcg))
			continue;
		/* Online csses stay online while the mutex is held, so pos outlives the gap. */
		rcu_read_unlock();
		if (root->behavior == DEVCG_DEFAULT_ALLOW && devcg->behavior == DEVCG_DEFAULT_ALLOW) {
			rc = dev_exception_add(devcg, ex);
			if (rc)
				return rc;
		} else {
			dev_exception_rm(devcg, ex);
		}
		revalidate_active_exceptions(devcg);
		rcu_read_lock();
	}
	rcu_read_unlock();
	return rc;
}

/* A major or minor: "*" or up to 11 decimal digits; *pp is left on the character after it. */
int parse_number(const char **pp, u32 *out)
{
	const char *b = *pp;
	if (*b == '*') {
		*out = DEVCG_ANY;
		*pp = b + 1;
		return 0;
	}
	if (!isdigit(*b))
		return -EINVAL;
	char temp[12] = {};
	for (unsigned count = 0; count < sizeof(temp) - 1; count++) {
		temp[count] = *b++;
		if (!isdigit(*b))
			break;
	}
	unsigned int v;
	if (kstrtouint(temp, 10, &v))
		return -EINVAL;
	*out = v;
	*pp = b;
	return 0;
}

/*
 * Makes devcg allow everything its parent does not deny. The parent's list
 * is copied first: a failed copy leaves devcg as it was, never allowing
 * all with its parent's denials lost.
 */
int allow_all_but_parents(struct dev_cgroup *devcg, struct dev_cgroup *parent)
{
	LIST_HEAD(copy);

	if (parent) {
		int rc = dev_exceptions_copy(&copy, &parent->exceptions);
		if (rc)
			return rc;
	}
	dev_exception_free_list_locked(&devcg->exceptions);
	devcg->behavior = DEVCG_DEFAULT_ALLOW;
	/* The copies were never visible: each is published as it moves over. */
	struct dev_exception_item *ex, *tmp;
	list_for_each_entry_safe(ex, tmp, &copy, list) {
		list_del(&ex->list);
		list_add_tail_rcu(&ex->list, &devcg->exceptions);
	}
	return 0;
}

int devcgroup_update_access(struct dev_cgroup *devcgroup, int filetype, const char *buffer)
{
	lockdep_assert_held(&devcgroup_mutex);
	struct dev_cgroup *parent = parent_devcgroup(devcgroup);
	struct dev_exception_item ex = {};
	const char *b = buffer;
	int rc = 0;

	if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;

	switch (*b) {
	case 'a':
		switch (filetype) {
		case DEVCG_ALLOW:
			if (css_has_online_children(&devcgroup->css))
				return -EINVAL;
			if (parent && parent->behavior != DEVCG_DEFAULT_ALLOW)
				return -EPERM;
			return allow_all_but_parents(devcgroup, parent);
		case DEVCG_DENY:
			if (css_has_online_children(&devcgroup->css))
				return -EINVAL;
			dev_exception_free_list_locked(&devcgroup->exceptions);
			devcgroup->behavior = DEVCG_DEFAULT_DENY;
			return 0;
		default:
			return -EINVAL;
		}
	case 'b':
		ex.type = DEVCG_DEV_BLOCK;
		break;
	case 'c':
		ex.type = DEVCG_DEV_CHAR;
		break;
	default:
		return -EINVAL;
	}
	b++;
	if (!isspace(*b))
		return -EINVAL;
	b++;
	if (parse_number(&b, &ex.major) || *b != ':')
		return -EINVAL;
	b++;
	if (parse_number(&b, &ex.minor) || !isspace(*b))
		return -EINVAL;
	b++;
	for (int count = 0; count < 3; count++, b++) {
		switch (*b) {
		case 'r':
			ex.access |= DEVCG_ACC_READ;
			break;
		case 'w':
			ex.access |= DEVCG_ACC_WRITE;
			break;
		case 'm':
			ex.access |= DEVCG_ACC_MKNOD;
			break;
		case '\n':
		case '\0':
			count = 3;
			break;
		default:
			return -EINVAL;
		}
		if (count == 3)
			break;
	}

	switch (filetype) {
	case DEVCG_ALLOW:
		if (devcgroup->behavior == DEVCG_DEFAULT_ALLOW) {
			if (!parent_allows_removal(devcgroup, &ex))
				return -EPERM;
			dev_exception_rm(devcgroup, &ex);
			return 0;
		}
		if (!parent_has_perm(devcgroup, &ex))
			return -EPERM;
		return dev_exception_add(devcgroup, &ex);
	case DEVCG_DENY:
		if (devcgroup->behavior == DEVCG_DEFAULT_DENY)
			dev_exception_rm(devcgroup, &ex);
		else
			rc = dev_exception_add(devcgroup, &ex);
		if (rc)
			return rc;
		return propagate_exception(devcgroup, &ex);
	default:
		return -EINVAL;
	}
}

ssize_t devcgroup_access_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	auto *cft = static_cast<struct cftype *>(of->kn->priv);
	int ret;
	{
		MutexGuard guard(devcgroup_mutex);
		ret = devcgroup_update_access(css_to_devcgroup(of_css(of)), (int)cft->private_, strim(buf));
	}
	return ret ? ret : (ssize_t)nbytes;
}

char type_to_char(short type)
{
	switch (type) {
	case DEVCG_DEV_ALL:
		return 'a';
	case DEVCG_DEV_CHAR:
		return 'c';
	case DEVCG_DEV_BLOCK:
		return 'b';
	default:
		return 'X';
	}
}

void set_majmin(char *str, u32 m)
{
	if (m == DEVCG_ANY)
		strcpy(str, "*");
	else
		snprintf(str, 12, "%u", m);
}

void set_access(char *acc, short access)
{
	int idx = 0;
	if (access & DEVCG_ACC_READ)
		acc[idx++] = 'r';
	if (access & DEVCG_ACC_WRITE)
		acc[idx++] = 'w';
	if (access & DEVCG_ACC_MKNOD)
		acc[idx++] = 'm';
	acc[idx] = '\0';
}

int devcgroup_seq_show(struct seq_file *m, void *v)
{
	struct dev_cgroup *devcgroup = css_to_devcgroup(of_css(static_cast<struct kernfs_open_file *>(m->private_)));
	char maj[12], min[12], acc[4];

	rcu_read_lock();
	if (devcgroup->behavior == DEVCG_DEFAULT_ALLOW) {
		/* Whatever exceptions it holds, a default-allow cgroup reads as allowing all. */
		set_access(acc, DEVCG_ACC_MASK);
		set_majmin(maj, DEVCG_ANY);
		set_majmin(min, DEVCG_ANY);
		seq_printf(m, "%c %s:%s %s\n", type_to_char(DEVCG_DEV_ALL), maj, min, acc);
	} else {
		struct dev_exception_item *ex;
		list_for_each_entry_rcu(ex, &devcgroup->exceptions, list) {
			set_access(acc, ex->access);
			set_majmin(maj, ex->major);
			set_majmin(min, ex->minor);
			seq_printf(m, "%c %s:%s %s\n", type_to_char(ex->type), maj, min, acc);
		}
	}
	rcu_read_unlock();
	return 0;
}

struct cgroup_subsys_state *devcgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	auto *dev_cgroup = static_cast<struct dev_cgroup *>(kzalloc(sizeof(struct dev_cgroup), GFP_KERNEL));
	if (!dev_cgroup)
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&dev_cgroup->exceptions);
	dev_cgroup->behavior = DEVCG_DEFAULT_NONE;
	return &dev_cgroup->css;
}

int devcgroup_online(struct cgroup_subsys_state *css)
{
	struct dev_cgroup *dev_cgroup = css_to_devcgroup(css);
	struct dev_cgroup *parent = parent_devcgroup(dev_cgroup);
	MutexGuard guard(devcgroup_mutex);

	if (!parent) {
		dev_cgroup->behavior = DEVCG_DEFAULT_ALLOW;
		return 0;
	}
	int ret = dev_exceptions_copy(&dev_cgroup->exceptions, &parent->exceptions);
	if (ret == 0)
		dev_cgroup->behavior = parent->behavior;
	return ret;
}

void devcgroup_offline(struct cgroup_subsys_state *css)
{
	MutexGuard guard(devcgroup_mutex);
	css_to_devcgroup(css)->behavior = DEVCG_DEFAULT_NONE;
}

void devcgroup_css_free(struct cgroup_subsys_state *css)
{
	struct dev_cgroup *dev_cgroup = css_to_devcgroup(css);
	{
		MutexGuard guard(devcgroup_mutex);
		dev_exception_free_list_locked(&dev_cgroup->exceptions);
	}
	kfree(dev_cgroup);
}

struct cftype dev_cgroup_files[] = {
	{ .name = "allow", .private_ = DEVCG_ALLOW, .write = devcgroup_access_write },
	{ .name = "deny", .private_ = DEVCG_DENY, .write = devcgroup_access_write },
	{ .name = "list", .private_ = DEVCG_LIST, .seq_show = devcgroup_seq_show },
	{},
};

} // namespace

struct cgroup_subsys devices_cgrp_subsys = {
	.css_alloc = devcgroup_css_alloc,
	.css_online = devcgroup_online,
	.css_offline = devcgroup_offline,
	.css_free = devcgroup_css_free,
	.legacy_cftypes = dev_cgroup_files,
};

extern "C" {

int __devcgroup_check_permission(short type, u32 major, u32 minor, short access)
{
	bool rc;

	rcu_read_lock();
	struct dev_cgroup *dev_cgroup = css_to_devcgroup(task_css(current, devices_cgrp_id));
	if (dev_cgroup->behavior == DEVCG_DEFAULT_ALLOW)
		rc = !match_exception_partial(&dev_cgroup->exceptions, type, major, minor, access);
	else
		rc = match_exception(&dev_cgroup->exceptions, type, major, minor, access);
	rcu_read_unlock();
	return rc ? 0 : -EPERM;
}

int __devcgroup_inode_permission(struct inode *inode, int mask)
{
	short type = S_ISCHR(inode->i_mode) ? DEVCG_DEV_CHAR : DEVCG_DEV_BLOCK;
	short access = 0;

	if (mask & MAY_WRITE)
		access |= DEVCG_ACC_WRITE;
	if (mask & MAY_READ)
		access |= DEVCG_ACC_READ;
	return __devcgroup_check_permission(type, MAJOR(inode->i_rdev), MINOR(inode->i_rdev), access);
}
EXPORT_SYMBOL(__devcgroup_inode_permission);

int devcgroup_inode_mknod(int mode, dev_t dev)
{
	if (!S_ISBLK(mode) && !S_ISCHR(mode))
		return 0;
	short type = S_ISBLK(mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR;
	return __devcgroup_check_permission(type, MAJOR(dev), MINOR(dev), DEVCG_ACC_MKNOD);
}

} // extern "C"
