/*
 * /sys/module: one directory per module, loaded or built in, with the
 * module's parameters as files of its "parameters" group. A parameter's
 * file is writable only when its permission has a write bit; reads and
 * writes run under the parameter lock, as the command line does.
 */
#include <varno/module.h>
#include <varno/module_attrs.h>
#include <varno/moduleparam.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

/* A module attribute is read by sysfs as the attribute at its start. */
static_assert(__builtin_offsetof(struct module_attribute, name) == __builtin_offsetof(struct attribute, name));
static_assert(__builtin_offsetof(struct module_attribute, mode) == __builtin_offsetof(struct attribute, mode));
static_assert(sizeof(((struct module_attribute *)nullptr)->mode) == sizeof(umode_t));

namespace {

struct attribute *to_attr(struct module_attribute *mattr)
{
	return reinterpret_cast<struct attribute *>(mattr);
}

struct module_attribute *to_module_attr(struct attribute *attr)
{
	return reinterpret_cast<struct module_attribute *>(attr);
}

struct module_kobject *to_module_kobject(struct kobject *kobj)
{
	return container_of(kobj, struct module_kobject, kobj);
}

ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
	struct param_attribute *attribute = container_of(mattr, struct param_attribute, mattr);

	if (!attribute->param->ops->get)
		return -EPERM;

	kernel_param_lock(mk->mod);
	int count = attribute->param->ops->get(buf, attribute->param);
	kernel_param_unlock(mk->mod);
	if (count > 0) {
		/*
		 * A get may fill the page (a long string, a long array): the
		 * newline and its terminating zero must still fit in it, so
		 * the newline takes the place of the last character then.
		 */
		size_t len = strnlen(buf, PAGE_SIZE - 2);
		buf[len++] = '\n';
		buf[len] = '\0';
		count = (int)len;
	}
	return count;
}

ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *mk, const char *buf,
			 size_t len)
{
	struct param_attribute *attribute = container_of(mattr, struct param_attribute, mattr);

	if (!attribute->param->ops->set)
		return -EPERM;

	kernel_param_lock(mk->mod);
	if (attribute->param->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_warn("Setting dangerous option %s - tainting kernel\n", attribute->param->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
	int err = attribute->param->ops->set(buf, attribute->param);
	kernel_param_unlock(mk->mod);
	if (!err)
		return len;
	return err;
}

ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct module_attribute *attribute = to_module_attr(attr);

	if (!attribute->show)
		return -EIO;
	return attribute->show(attribute, to_module_kobject(kobj), buf);
}

ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct module_attribute *attribute = to_module_attr(attr);

	if (!attribute->store)
		return -EIO;
	return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

constinit const struct sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

int uevent_filter(struct kset *, struct kobject *kobj)
{
	return get_ktype(kobj) == &module_ktype;
}

constinit const struct kset_uevent_ops module_uevent_ops = {
	.filter = uevent_filter,
	.name = nullptr,
	.uevent = nullptr,
};

void module_kobj_release(struct kobject *kobj)
{
	struct module_kobject *mk = to_module_kobject(kobj);

	/* The loader waits for this before it frees the module's memory. */
	if (mk->kobj_completion)
		complete(mk->kobj_completion);
}

ssize_t store_uevent(struct module_attribute *, struct module_kobject *mk, const char *buffer,
		     size_t count)
{
	enum kobject_action action;

	if (kobject_action_type(buffer, count, &action) == 0)
		kobject_uevent(&mk->kobj, action);
	return count;
}

void free_module_param_attrs(struct module_kobject *mk)
{
	if (mk->mp)
		kfree(mk->mp->grp.attrs);
	kfree(mk->mp);
	mk->mp = nullptr;
}

/* Adds one parameter to the (not yet created) "parameters" group of mk. */
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
	BUG_ON(!kp->perm);

	if (!mk->mp) {
		mk->mp = (struct module_param_attrs *)kzalloc(sizeof(*mk->mp), GFP_KERNEL);
		if (!mk->mp)
			return -ENOMEM;
		mk->mp->grp.name = "parameters";
		mk->mp->grp.attrs = (struct attribute **)kzalloc(sizeof(mk->mp->grp.attrs[0]), GFP_KERNEL);
		if (!mk->mp->grp.attrs)
			return -ENOMEM;
	}

	/* Grow the records by one; the pointer array follows, since they may have moved. */
	size_t size = sizeof(*mk->mp) + sizeof(mk->mp->attrs[0]) * (mk->mp->num + 1);
	auto *new_mp = (struct module_param_attrs *)krealloc(mk->mp, size, GFP_KERNEL);
	if (!new_mp)
		return -ENOMEM;
	mk->mp = new_mp;

	auto **new_attrs = (struct attribute **)krealloc(
		mk->mp->grp.attrs, sizeof(mk->mp->grp.attrs[0]) * (mk->mp->num + 2), GFP_KERNEL);
	if (!new_attrs)
		return -ENOMEM;
	mk->mp->grp.attrs = new_attrs;

	struct param_attribute *pattr = &mk->mp->attrs[mk->mp->num];
	memset(pattr, 0, sizeof(*pattr));
	pattr->param = kp;
	pattr->mattr.show = param_attr_show;
	/* Without a write bit the file gets no store, whatever its mode becomes later. */
	if ((kp->perm & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0)
		pattr->mattr.store = param_attr_store;
	pattr->mattr.name = name;
	pattr->mattr.mode = kp->perm;
	mk->mp->num++;

	for (unsigned int i = 0; i < mk->mp->num; i++)
		mk->mp->grp.attrs[i] = to_attr(&mk->mp->attrs[i].mattr);
	mk->mp->grp.attrs[mk->mp->num] = nullptr;
	return 0;
}

struct module_kobject *locate_module_kobject(const char *name)
{
	struct kobject *kobj = kset_find_obj(module_kset, name);
	if (kobj)
		return to_module_kobject(kobj);

	auto *mk = (struct module_kobject *)kzalloc(sizeof(struct module_kobject), GFP_KERNEL);
	if (!mk)
		return nullptr;

	mk->mod = THIS_MODULE;
	mk->kobj.kset = module_kset;
	int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
	if (!err)
		err = sysfs_create_file(&mk->kobj, to_attr(&module_uevent));
	if (err) {
		kobject_put(&mk->kobj);
		pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name,
			err);
		return nullptr;
	}
	/* The set's reference keeps the directory; the caller gets its own, as when found. */
	kobject_get(&mk->kobj);
	return mk;
}

void kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam,
			    unsigned int name_skip)
{
	struct module_kobject *mk = locate_module_kobject(name);
	if (!mk)
		return;

	/* The group is re-made with the new parameter in it. */
	if (mk->mp)
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);

	int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
	BUG_ON(err);
	err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
	BUG_ON(err);
	kobject_uevent(&mk->kobj, KOBJ_ADD);
	kobject_put(&mk->kobj);
}

/* Built-in parameters: "a.b" belongs to module a as file b, a plain name to "kernel". */
void param_sysfs_builtin(void)
{
	char modname[MODULE_NAME_LEN];

	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (kp->perm == 0)
			continue;

		const char *dot = strchr(kp->name, '.');
		size_t name_len;
		if (!dot) {
			/* This happens for core_param() */
			strcpy(modname, "kernel");
			name_len = 0;
		} else {
			name_len = dot - kp->name + 1;
			strlcpy(modname, kp->name, min(name_len, sizeof(modname)));
		}
		kernel_add_sysfs_param(modname, kp, name_len);
	}
}

/* Each built-in version as the "version" file of its module's directory. */
void version_sysfs_builtin(void)
{
	for (struct module_version_attribute *const *p = __start___modver; p < __stop___modver; p++) {
		struct module_version_attribute *vattr = *p;
		struct module_kobject *mk = locate_module_kobject(vattr->module_name);

		if (!mk)
			continue;
		WARN_ON_ONCE(sysfs_create_file(&mk->kobj, to_attr(&vattr->mattr)));
		kobject_uevent(&mk->kobj, KOBJ_ADD);
		kobject_put(&mk->kobj);
	}
}

int __init param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
		return -ENOMEM;
	}
	module_sysfs_initialized = 1;

	version_sysfs_builtin();
	param_sysfs_builtin();
	return 0;
}
subsys_initcall(param_sysfs_init);

} // namespace

extern "C" {

constinit struct kset *module_kset;
constinit int module_sysfs_initialized;

ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
	const struct module_version_attribute *vattr = container_of(mattr, struct module_version_attribute, mattr);

	return scnprintf(buf, PAGE_SIZE, "%s\n", vattr->version);
}

constinit const struct kobj_type module_ktype = {
	.release = module_kobj_release,
	.sysfs_ops = &module_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

constinit struct module_attribute module_uevent = { "uevent", 0200, nullptr, store_uevent,
						    nullptr, nullptr, nullptr };

int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam,
			     unsigned int num_params)
{
	bool params = false;

	for (unsigned int i = 0; i < num_params; i++) {
		if (kparam[i].perm == 0)
			continue;
		int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
		if (err) {
			free_module_param_attrs(&mod->mkobj);
			return err;
		}
		params = true;
	}
	if (!params)
		return 0;

	int err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
	if (err)
		free_module_param_attrs(&mod->mkobj);
	return err;
}

void module_param_sysfs_remove(struct module *mod)
{
	if (mod->mkobj.mp) {
		sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
		free_module_param_attrs(&mod->mkobj);
	}
}

} // extern "C"
