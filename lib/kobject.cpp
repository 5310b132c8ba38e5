/*
 * Kernel objects and sets.
 *
 * An object in sysfs holds a reference on its parent and, when it belongs
 * to a set, one on the set's own object while it is linked on the set's
 * list. Adding either completes or leaves none of that behind; the last
 * kobject_put deletes a forgotten directory, sends a forgotten "remove"
 * event and calls the type's release exactly once.
 */
#include <varno/kobject.h>
#include <varno/kernfs.h>
#include <varno/sysfs.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>

namespace {

/*
 * Guards every object's name pointer and parent link against readers that
 * are not the object's owner: a path built for a descendant's event, a set
 * look-up. Renaming, naming, moving and deleting change them under it and
 * free the old name or drop the old parent only after letting go, so a
 * reader holding it never sees a freed name or a released parent.
 */
constinit DEFINE_RAW_SPINLOCK(kobj_name_lock);

/* The new name in, the old one out for the caller to free unlocked. */
const char *swap_name(struct kobject *kobj, const char *name)
{
	RawSpinLock guard(kobj_name_lock);
	const char *old = kobj->name;
	kobj->name = name;
	return old;
}

/* The new parent in, the old one out for the caller to drop unlocked. */
struct kobject *swap_parent(struct kobject *kobj, struct kobject *parent)
{
	RawSpinLock guard(kobj_name_lock);
	struct kobject *old = kobj->parent;
	kobj->parent = parent;
	return old;
}

/* The path's length with its NUL, or 0 when a name on the way is missing; under kobj_name_lock. */
size_t path_len_locked(struct kobject *kobj)
{
	size_t len = 1;
	for (struct kobject *parent = kobj; parent; parent = parent->parent) {
		if (!kobject_name(parent))
			return 0;
		len += strlen(kobject_name(parent)) + 1;
	}
	return len;
}

/*
 * Fills path (len bytes, zeroed) from the end: each name preceded by '/',
 * the last byte left NUL. False when a rename or move since len was
 * measured changed the length (the caller measures again).
 */
bool fill_path(struct kobject *kobj, char *path, size_t len)
{
	RawSpinLock guard(kobj_name_lock);
	if (path_len_locked(kobj) != len)
		return false;
	size_t end = len - 1;
	for (struct kobject *parent = kobj; parent; parent = parent->parent) {
		size_t cur = strlen(kobject_name(parent));
		end -= cur;
		memcpy(path + end, kobject_name(parent), cur);
		path[--end] = '/';
	}
	return true;
}

/* The type's namespace callback, for a parent whose children are tagged. */
const void *ns_of(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);

	if (!ops || ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	return kobj->ktype->namespace_(kobj);
}

/* Creates the directory, the default attributes and tags the children. */
int create_dir(struct kobject *kobj)
{
	int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;

	const struct kobj_type *ktype = get_ktype(kobj);
	if (ktype && ktype->default_attrs) {
		for (struct attribute **attr = ktype->default_attrs; *attr; attr++) {
			error = sysfs_create_file_ns(kobj, *attr, nullptr);
			if (error) {
				sysfs_remove_dir(kobj);
				return error;
			}
		}
	}

	/* Held until kobject_del, which may run after sysfs cleared sd. */
	kernfs_get(kobj->sd);

	const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
		BUG_ON(ops->type >= KOBJ_NS_TYPES);
		BUG_ON(!kobj_ns_type_registered(ops->type));
		struct kernfs_node *sd = kobj->sd;
		WARN_ON_ONCE(kernfs_type(sd) != KERNFS_DIR || !RB_EMPTY_ROOT(&sd->dir.children));
		kernfs_enable_ns(sd);
	}
	return 0;
}

void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	SpinLock guard(kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	bool linked;
	{
		SpinLock guard(kobj->kset->list_lock);
		linked = !list_empty(&kobj->entry);
		list_del_init(&kobj->entry);
	}
	/* Only a join holds the set: a second del, or a del after a failed add, has nothing to drop. */
	if (linked)
		kset_put(kobj->kset);
}

void kobject_init_internal(struct kobject *kobj)
{
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;

	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	struct kobject *parent = kobject_get(kobj->parent);

	/* Join the set; with no parent the set's own object becomes the parent. */
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	pr_debug("kobject: '%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj,
		 "kobject_add_internal", parent ? kobject_name(parent) : "<NULL>",
		 kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");

	int error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;

		if (error == -EEXIST)
			WARN(1,
			     "%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			     "kobject_add_internal", kobject_name(kobj));
		else
			WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal",
			     kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
		return error;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

__printf(3, 0) int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt,
				     va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

/* The release at the last reference. */
void kobject_cleanup(struct kobject *kobj)
{
	const struct kobj_type *t = get_ktype(kobj);
	const char *name = kobj->name;
	struct kobject *parent = nullptr;

	pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, "kobject_cleanup",
		 kobj->parent);

	if (t && !t->release)
		pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed.\n",
			 kobject_name(kobj), kobj);

	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
		pr_debug("kobject: '%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
		kobject_uevent(kobj, KOBJ_REMOVE);
	}

	if (kobj->state_in_sysfs) {
		pr_debug("kobject: '%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
		/*
		 * The parent outlives the child's release: a release may still
		 * look at what the parent owns, so its reference goes last.
		 */
		parent = kobject_get(kobj->parent);
		kobject_del(kobj);
	}

	if (t && t->release) {
		pr_debug("kobject: '%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
		t->release(kobj);
	}

	/* The release may have freed the object: only the saved pointer is used. */
	if (name) {
		pr_debug("kobject: '%s': free name\n", name);
		kfree_const(name);
	}
	kobject_put(parent);
}

void kobject_release(struct kref *kref)
{
	kobject_cleanup(container_of(kref, struct kobject, kref));
}

void dynamic_kobj_release(struct kobject *kobj)
{
	pr_debug("kobject: (%p): %s\n", kobj, "dynamic_kobj_release");
	kfree(kobj);
}

void kset_release(struct kobject *kobj)
{
	struct kset *kset = container_of(kobj, struct kset, kobj);

	pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, "kset_release");
	kfree(kset);
}

constinit const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

constinit const struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

/* "DEVPATH_OLD=<path>" for the "move" event of a rename or a move; null without memory. */
char *devpath_old_var(struct kobject *kobj)
{
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		return nullptr;
	size_t len = strlen(devpath) + 15;
	char *var = (char *)kmalloc(len, GFP_KERNEL);
	if (var)
		snprintf(var, len, "DEVPATH_OLD=%s", devpath);
	kfree(devpath);
	return var;
}

constinit DEFINE_SPINLOCK(kobj_ns_type_lock);
constinit const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

bool ns_type_valid(enum kobj_ns_type type)
{
	return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

} // namespace

extern "C" {

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

constinit const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};
EXPORT_SYMBOL_GPL(kobj_sysfs_ops);

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;

	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	pr_err("kobject (%p): %s\n", kobj, err_str);
	dump_stack();
}
EXPORT_SYMBOL(kobject_init);

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;

	const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;

	/* A '/' would make a path of the name: sysfs shows it as '!'. */
	if (strchr(s, '/')) {
		char *t = kstrdup(s, GFP_KERNEL);
		kfree_const(s);
		if (!t)
			return -ENOMEM;
		strreplace(t, '/', '!');
		s = t;
	}
	kfree_const(swap_name(kobj, s));
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}
EXPORT_SYMBOL(kobject_set_name);

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;

	if (!kobj->state_initialized) {
		pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}
EXPORT_SYMBOL(kobject_add);

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...)
{
	kobject_init(kobj, ktype);

	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}
EXPORT_SYMBOL_GPL(kobject_init_and_add);

struct kobject *kobject_create(void)
{
	struct kobject *kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	return kobj;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kobject *kobj = kobject_create();
	if (!kobj)
		return nullptr;

	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}
EXPORT_SYMBOL_GPL(kobject_create_and_add);

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}
EXPORT_SYMBOL(kobject_get);

void kobject_put(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_put(&kobj->kref, kobject_release);
	}
}
EXPORT_SYMBOL(kobject_put);

void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;

	struct kernfs_node *sd = kobj->sd;
	sysfs_remove_dir(kobj);
	kernfs_put(sd);

	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobject_put(swap_parent(kobj, nullptr));
}
EXPORT_SYMBOL(kobject_del);

int kobject_rename(struct kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	int error = -ENOMEM;
	char *envp[2] = {};
	const char *name = nullptr;
	char *devpath_string = devpath_old_var(kobj);
	if (!devpath_string)
		goto out;
	envp[0] = devpath_string;

	name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name)
		goto out;

	error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
	if (error)
		goto out;

	/* The duplicate is the name now; the old one is freed below, unlocked. */
	name = swap_name(kobj, name);
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
	kfree_const(name);
	kfree(devpath_string);
	kobject_put(kobj);
	return error;
}
EXPORT_SYMBOL_GPL(kobject_rename);

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	int error = -ENOMEM;
	char *envp[2] = {};
	char *devpath_string = devpath_old_var(kobj);
	if (!devpath_string)
		goto out;
	envp[0] = devpath_string;

	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;

	new_parent = swap_parent(kobj, new_parent); /* the old parent, dropped below */
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	return error;
}
EXPORT_SYMBOL_GPL(kobject_move);

char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
	char *path;

	/* Measured and filled under the lock, allocated between: measure again when a name changed. */
	for (;;) {
		size_t len;
		{
			RawSpinLock guard(kobj_name_lock);
			len = path_len_locked(kobj);
		}
		if (!len)
			return nullptr;
		path = (char *)kmalloc(len, gfp_mask | __GFP_ZERO);
		if (!path)
			return nullptr;
		if (fill_path(kobj, path, len))
			break;
		kfree(path);
	}
	pr_debug("kobject: '%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, "fill_kobj_path",
		 path);
	return path;
}
EXPORT_SYMBOL_GPL(kobject_get_path);

const void *kobject_namespace(struct kobject *kobj)
{
	return ns_of(kobj);
}

void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;

	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}
EXPORT_SYMBOL(kset_register);

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}
EXPORT_SYMBOL(kset_unregister);

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	struct kset *kset = (struct kset *)kzalloc(sizeof(*kset), GFP_KERNEL);
	if (!kset)
		return nullptr;
	if (kobject_set_name(&kset->kobj, "%s", name)) {
		kfree(kset);
		return nullptr;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = nullptr;

	if (kset_register(kset)) {
		kfree_const(kset->kobj.name);
		kfree(kset);
		return nullptr;
	}
	return kset;
}
EXPORT_SYMBOL_GPL(kset_create_and_add);

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	SpinLock guard(kset->list_lock);

	struct kobject *k;
	list_for_each_entry(k, &kset->list, entry) {
		bool same;
		{
			RawSpinLock name_guard(kobj_name_lock);
			same = kobject_name(k) && !strcmp(kobject_name(k), name);
		}
		if (same) {
			/* Never revive an object whose release is under way. */
			return atomic_inc_not_zero(&k->kref.refcount) ? k : nullptr;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(kset_find_obj);

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;

	SpinLock guard(kobj_ns_type_lock);
	if (!ns_type_valid(type))
		return -EINVAL;
	if (kobj_ns_ops_tbl[type])
		return -EBUSY;
	kobj_ns_ops_tbl[type] = ops;
	return 0;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
	SpinLock guard(kobj_ns_type_lock);
	return ns_type_valid(type) && kobj_ns_ops_tbl[type] ? 1 : 0;
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	SpinLock guard(kobj_ns_type_lock);
	if (ns_type_valid(type) && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->current_may_mount();
	return true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	SpinLock guard(kobj_ns_type_lock);
	if (ns_type_valid(type) && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->grab_current_ns();
	return nullptr;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	SpinLock guard(kobj_ns_type_lock);
	if (ns_type_valid(type) && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->netlink_ns(sk);
	return nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	SpinLock guard(kobj_ns_type_lock);
	if (ns_type_valid(type) && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->initial_ns();
	return nullptr;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	SpinLock guard(kobj_ns_type_lock);
	if (ns_type_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
		kobj_ns_ops_tbl[type]->drop_ns(ns);
}

} // extern "C"
