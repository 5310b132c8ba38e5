/*
 * /sys/module/<name> of a loaded module: the standard attributes, the
 * parameters, "holders" (a link from each module that uses this one), and
 * the "sections" and "notes" of the loaded image. Made at the end of
 * loading, removed first when the module is freed; freeing waits until the
 * directory's object is released, since the object lives in the module.
 */
#include <varno/module.h>
#include <varno/module_attrs.h>
#include <varno/moduleparam.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "module_internal.h"

extern "C" void mod_kobject_put(struct module *mod);

namespace {

constexpr unsigned int MODINFO_SLOTS = 10;
constexpr u32 SHT_NOTE_TYPE = 7;

struct attribute *to_attr(struct module_attribute *mattr)
{
	return reinterpret_cast<struct attribute *>(mattr);
}

/* The "notes" directory: one binary file per note section. */
struct module_notes_attrs_sysfs {
	struct kobject *dir;
	unsigned int notes;
	struct bin_attribute attrs[];
};

struct module_sect_group {
	struct attribute_group grp;
	struct module_sect_attrs *sect;
};

int mod_sysfs_init(struct module *mod)
{
	if (!module_sysfs_initialized) {
		pr_err("%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}

	struct kobject *kobj = kset_find_obj(module_kset, mod->name);
	if (kobj) {
		pr_err("%s: module is already loaded\n", mod->name);
		kobject_put(kobj);
		return -EINVAL;
	}

	mod->mkobj.mod = mod;
	memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
	mod->mkobj.kobj.kset = module_kset;
	int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
	if (err)
		mod_kobject_put(mod);
	return err;
}

int module_add_modinfo_attrs(struct module *mod)
{
	auto *slots = (struct module_attribute *)kcalloc(MODINFO_SLOTS, sizeof(struct module_attribute),
							 GFP_KERNEL);
	if (!slots)
		return -ENOMEM;
	mod->modinfo_attrs = slots;

	/* "uevent" first, then the standard attributes that exist for this module. */
	struct module_attribute *temp = slots;
	*temp = module_uevent;
	int error = sysfs_create_file(&mod->mkobj.kobj, to_attr(temp));
	if (error)
		return error;
	++temp;
	for (struct module_attribute *const *attr = modinfo_attrs; *attr && !error; attr++) {
		if (!(*attr)->test || (*attr)->test(mod)) {
			*temp = **attr;
			error = sysfs_create_file(&mod->mkobj.kobj, to_attr(temp));
			++temp;
		}
	}
	return error;
}

void module_remove_modinfo_attrs(struct module *mod)
{
	if (!mod->modinfo_attrs)
		return;
	for (struct module_attribute *attr = mod->modinfo_attrs; attr->name; attr++) {
		sysfs_remove_file(&mod->mkobj.kobj, to_attr(attr));
		if (attr->free)
			attr->free(mod);
	}
	kfree(mod->modinfo_attrs);
	mod->modinfo_attrs = nullptr;
}

/* A link named after this module in the "holders" directory of every module it uses. */
int add_usage_links(struct module *mod)
{
	int ret = 0;
	struct module_use *use;

	mutex_lock(&module_mutex);
	list_for_each_entry(use, &mod->target_list, target_list) {
		ret = sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
		if (ret)
			break;
	}
	mutex_unlock(&module_mutex);
	return ret;
}

void del_usage_links(struct module *mod)
{
	struct module_use *use;

	mutex_lock(&module_mutex);
	list_for_each_entry(use, &mod->target_list, target_list)
		sysfs_remove_link(use->target->holders_dir, mod->name);
	mutex_unlock(&module_mutex);
}

bool shown_section(const Elf_Shdr *s)
{
	return (s->sh_flags & SHF_ALLOC) && s->sh_size;
}

void free_sect_attrs(struct module_sect_attrs *sect_attrs)
{
	for (unsigned int section = 0; section < sect_attrs->nsections; section++)
		kfree(sect_attrs->attrs_[section].name);
	kfree(sect_attrs->attrs);
	kfree(sect_attrs);
}

const struct attribute_group *sect_group(struct module_sect_attrs *sect)
{
	/* The group lives just behind the records (allocated together). */
	return reinterpret_cast<const struct attribute_group *>(&sect->attrs_[sect->nsections]);
}

void add_sect_attrs(struct module *mod, const struct load_info *info)
{
	unsigned int nloaded = 0;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		if (shown_section(&info->sechdrs[i]))
			nloaded++;

	size_t size = sizeof(struct module_sect_attrs) + nloaded * sizeof(struct module_sect_attr) +
		      sizeof(struct attribute_group);
	auto *sect_attrs = (struct module_sect_attrs *)kzalloc(size, GFP_KERNEL);
	if (!sect_attrs)
		return;
	sect_attrs->grp_name = "sections";
	sect_attrs->attrs = (struct module_attribute **)kcalloc(nloaded + 1, sizeof(void *), GFP_KERNEL);
	if (!sect_attrs->attrs) {
		kfree(sect_attrs);
		return;
	}

	struct attribute_group *grp;
	struct module_sect_attr *sattr = sect_attrs->attrs_;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		const Elf_Shdr *sec = &info->sechdrs[i];
		if (!shown_section(sec))
			continue;
		sattr->address = sec->sh_addr;
		sattr->name = kstrdup(info->secstrings + sec->sh_name, GFP_KERNEL);
		if (!sattr->name)
			goto out;
		sect_attrs->attrs[sect_attrs->nsections++] = &sattr->mattr;
		sattr->mattr.name = sattr->name;
		sattr->mattr.mode = 0444;
		sattr->mattr.show = module_sect_show;
		sattr++;
	}
	/* Every section has its record now: the group goes right behind them. */
	grp = const_cast<struct attribute_group *>(sect_group(sect_attrs));
	grp->name = sect_attrs->grp_name;
	grp->attrs = reinterpret_cast<struct attribute **>(sect_attrs->attrs);
	if (sysfs_create_group(&mod->mkobj.kobj, grp))
		goto out;
	mod->sect_attrs = sect_attrs;
	return;
out:
	free_sect_attrs(sect_attrs);
}

void remove_sect_attrs(struct module *mod)
{
	if (mod->sect_attrs) {
		sysfs_remove_group(&mod->mkobj.kobj, sect_group(mod->sect_attrs));
		free_sect_attrs(mod->sect_attrs);
		mod->sect_attrs = nullptr;
	}
}

ssize_t module_notes_bin_read(struct file *, struct kobject *, struct bin_attribute *battr,
			      char *buf, loff_t pos, size_t count)
{
	/* The binary-file layer bounds the range by the section's size. */
	memcpy(buf, (const char *)battr->private_ + pos, count);
	return count;
}

void free_notes_attrs(struct module_notes_attrs_sysfs *notes_attrs, unsigned int i)
{
	if (notes_attrs->dir) {
		while (i-- > 0)
			sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[i]);
		kobject_put(notes_attrs->dir);
	}
	for (unsigned int n = 0; n < notes_attrs->notes; n++)
		kfree(notes_attrs->attrs[n].attr.name);
	kfree(notes_attrs);
}

void add_notes_attrs(struct module *mod, const struct load_info *info)
{
	unsigned int notes = 0;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		if (shown_section(&info->sechdrs[i]) && info->sechdrs[i].sh_type == SHT_NOTE_TYPE)
			++notes;
	if (notes == 0)
		return;

	auto *notes_attrs = (struct module_notes_attrs_sysfs *)kzalloc(
		sizeof(struct module_notes_attrs_sysfs) + notes * sizeof(struct bin_attribute), GFP_KERNEL);
	if (!notes_attrs)
		return;
	notes_attrs->notes = notes;

	unsigned int created = 0;
	struct bin_attribute *nattr = &notes_attrs->attrs[0];
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		const Elf_Shdr *sec = &info->sechdrs[i];
		if (!shown_section(sec) || sec->sh_type != SHT_NOTE_TYPE)
			continue;
		/* A copy: the section names lie in the loader's copy of the image, freed after loading. */
		nattr->attr.name = kstrdup(info->secstrings + sec->sh_name, GFP_KERNEL);
		if (!nattr->attr.name)
			goto out;
		nattr->attr.mode = 0444;
		nattr->size = sec->sh_size;
		nattr->private_ = (void *)sec->sh_addr;
		nattr->read = module_notes_bin_read;
		++nattr;
	}

	notes_attrs->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
	if (!notes_attrs->dir)
		goto out;
	for (; created < notes; ++created)
		if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[created]))
			goto out;
	mod->notes_attrs = reinterpret_cast<struct module_notes_attrs *>(notes_attrs);
	return;
out:
	free_notes_attrs(notes_attrs, created);
}

void remove_notes_attrs(struct module *mod)
{
	if (mod->notes_attrs) {
		auto *notes_attrs = reinterpret_cast<struct module_notes_attrs_sysfs *>(mod->notes_attrs);
		free_notes_attrs(notes_attrs, notes_attrs->notes);
		mod->notes_attrs = nullptr;
	}
}

} // namespace

extern "C" {

/* Drops the directory object and waits until its release has run. */
void mod_kobject_put(struct module *mod)
{
	DECLARE_COMPLETION_ONSTACK(c);
	mod->mkobj.kobj_completion = &c;
	kobject_put(&mod->mkobj.kobj);
	wait_for_completion(&c);
}

int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
		    unsigned int num_params)
{
	int err = mod_sysfs_init(mod);
	if (err)
		return err;

	mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
	if (!mod->holders_dir) {
		err = -ENOMEM;
		goto out_unreg;
	}

	err = module_param_sysfs_setup(mod, kparam, num_params);
	if (err)
		goto out_unreg_holders;

	err = module_add_modinfo_attrs(mod);
	if (err)
		goto out_unreg_param;

	/*
	 * The holder links, sections and notes are extras: one that cannot be
	 * made is left out, and teardown removes those that exist.
	 */
	add_usage_links(mod);
	add_sect_attrs(mod, info);
	add_notes_attrs(mod, info);

	kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
	return 0;

out_unreg_param:
	module_remove_modinfo_attrs(mod);
	module_param_sysfs_remove(mod);
out_unreg_holders:
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
out_unreg:
	mod_kobject_put(mod);
	return err;
}

void mod_sysfs_teardown(struct module *mod)
{
	if (!mod->mkobj.kobj.state_initialized)
		return;
	del_usage_links(mod);
	module_remove_modinfo_attrs(mod);
	module_param_sysfs_remove(mod);
	kobject_put(mod->mkobj.drivers_dir);
	kobject_put(mod->holders_dir);
	remove_notes_attrs(mod);
	remove_sect_attrs(mod);
	mod_kobject_put(mod);
}

} // extern "C"
