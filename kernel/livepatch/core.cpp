/*
 * Live patching: registration of patch modules' records, the function
 * stacks of patched addresses, the tracer client that redirects calls,
 * the late resolution of a patch's references into its objects, and
 * /sys/kernel/livepatch.
 *
 * The records belong to the patch module (static data): their kobjects
 * free nothing when released. A registered patch keeps its module pinned
 * for good, so records and replacement code never go away under a call.
 */
#include <varno/livepatch.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/moduleloader.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <asm/alternative.h>
#include <asm/ptrace.h>

#undef pr_fmt
#define pr_fmt(fmt) "livepatch: " fmt

extern "C" {
LIST_HEAD(klp_patches);
DEFINE_MUTEX(klp_mutex);
struct kobject *klp_root_kobj;
}

namespace {

LIST_HEAD(klp_ops_list);

/* The state of one walk over the symbol tables. */
struct klp_find_arg {
	const char *objname;
	const char *name;
	unsigned long addr;
	unsigned long count;
	unsigned long pos;
};

struct klp_ops *klp_find_ops(unsigned long old_addr)
{
	struct klp_ops *ops;
	list_for_each_entry(ops, &klp_ops_list, node) {
		struct klp_func *func = list_first_entry(&ops->func_stack, struct klp_func, stack_node);
		if (func->old_addr == old_addr)
			return ops;
	}
	return nullptr;
}

bool klp_is_module(const struct klp_object *obj) { return obj->name != nullptr; }

bool klp_is_object_loaded(const struct klp_object *obj) { return !obj->name || obj->mod; }

const char *klp_object_name(const struct klp_object *obj) { return obj->name ? obj->name : KLP_IMAGE_NAME; }

bool klp_is_patch_registered(struct klp_patch *patch)
{
	struct klp_patch *p;
	list_for_each_entry(p, &klp_patches, list) {
		if (p == patch)
			return true;
	}
	return false;
}

/* Called from the tracer's register-saving trampoline, preemption off. */
notrace void klp_ftrace_handler(unsigned long, unsigned long, struct ftrace_ops *fops, struct pt_regs *regs)
{
	struct klp_ops *ops = container_of(fops, struct klp_ops, fops);

	rcu_read_lock_sched_notrace();
	struct klp_func *func = list_first_entry_or_null(&ops->func_stack, struct klp_func, stack_node);
	if (!WARN_ON_ONCE(!func) && regs)
		regs->ip = (unsigned long)func->new_func;
	rcu_read_unlock_sched_notrace();
}

int klp_find_callback(void *data, const char *name, struct module *mod, unsigned long addr)
{
	auto *args = static_cast<struct klp_find_arg *>(data);

	if ((mod && !args->objname) || (!mod && args->objname))
		return 0;
	if (strcmp(args->name, name))
		return 0;
	if (args->objname && strcmp(args->objname, mod->name))
		return 0;
	args->addr = addr;
	args->count++;
	/* Stop at the wanted occurrence, or at a second one of a name that must be unique. */
	if ((args->pos && args->count == args->pos) || (!args->pos && args->count > 1))
		return 1;
	return 0;
}

} // namespace

int klp_find_object_symbol(const char *objname, const char *name, unsigned long sympos, unsigned long *addr)
{
	struct klp_find_arg args = { objname, name, 0, 0, sympos };

	mutex_lock(&module_mutex);
	kallsyms_on_each_symbol(klp_find_callback, &args);
	mutex_unlock(&module_mutex);

	if (!args.addr)
		pr_err("symbol '%s' not found in symbol table\n", name);
	else if (args.count > 1 && sympos == 0)
		pr_err("unresolvable ambiguity for symbol '%s' in object '%s'\n", name,
		       objname ? objname : KLP_IMAGE_NAME);
	else if (sympos != args.count && sympos > 0)
		pr_err("symbol position %lu for symbol '%s' in object '%s' not found\n", sympos, name,
		       objname ? objname : KLP_IMAGE_NAME);
	else {
		*addr = args.addr;
		return 0;
	}
	*addr = 0;
	return -EINVAL;
}

namespace {

/* Gives each live-patch symbol a relocation section refers to the address it names. */
int klp_resolve_symbols(Elf_Shdr *relasec, struct module *pmod)
{
	char objname[56], symname[128];
	unsigned long sympos, addr;
	const char *strtab = pmod->core_kallsyms.strtab;
	auto *symtab = (Elf_Sym *)pmod->klp_info->sechdrs[pmod->klp_info->symndx].sh_addr;
	auto *relas = (Elf_Rela *)relasec->sh_addr;

	for (unsigned long i = 0; i < relasec->sh_size / sizeof(Elf_Rela); i++) {
		Elf_Sym *sym = symtab + ELF64_R_SYM(relas[i].r_info);
		const char *name = strtab + sym->st_name;
		if (sym->st_shndx != SHN_LIVEPATCH) {
			pr_err("symbol %s is not marked as a livepatch symbol\n", name);
			return -EINVAL;
		}
		if (sscanf(name, ".klp.sym.%55[^.].%127[^,],%lu", objname, symname, &sympos) != 3) {
			pr_err("symbol %s has an incorrectly formatted name\n", name);
			return -EINVAL;
		}
		int ret = klp_find_object_symbol(strcmp(objname, KLP_IMAGE_NAME) ? objname : nullptr, symname,
						 sympos, &addr);
		if (ret)
			return ret;
		sym->st_value = addr;
	}
	return 0;
}

int klp_write_object_relocations(struct module *pmod, struct klp_object *obj)
{
	char sec_objname[56];
	const char *objname = klp_object_name(obj);
	struct klp_modinfo *info = pmod->klp_info;

	if (WARN_ON(!klp_is_object_loaded(obj)) || !info)
		return -EINVAL;
	for (unsigned int i = 1; i < info->hdr.e_shnum; i++) {
		Elf_Shdr *sec = info->sechdrs + i;
		const char *secname = info->secstrings + sec->sh_name;
		if (!(sec->sh_flags & SHF_RELA_LIVEPATCH))
			continue;
		if (sscanf(secname, ".klp.rela.%55[^.]", sec_objname) != 1) {
			pr_err("section %s has an incorrectly formatted name\n", secname);
			return -EINVAL;
		}
		if (strcmp(objname, sec_objname))
			continue;
		int ret = klp_resolve_symbols(sec, pmod);
		if (ret)
			return ret;
		ret = apply_relocate_add(info->sechdrs, pmod->core_kallsyms.strtab, info->symndx, i, pmod);
		if (ret)
			return ret;
	}
	return 0;
}

bool ends_with(const char *s, const char *tail)
{
	size_t n = strlen(s), t = strlen(tail);
	return n >= t && !strcmp(s + n - t, tail);
}

/* The processor patch sites the patch carries for this object: the last section of each kind counts. */
void arch_klp_init_object_loaded(struct klp_patch *patch, struct klp_object *obj)
{
	char sec_objname[56], secname[128];
	struct klp_modinfo *info = patch->mod->klp_info;
	const Elf_Shdr *alt = nullptr, *para = nullptr;

	if (!info)
		return;
	for (unsigned int i = 1; i < info->hdr.e_shnum; i++) {
		const Elf_Shdr *s = info->sechdrs + i;
		if (sscanf(info->secstrings + s->sh_name, ".klp.arch.%55[^.].%127s", sec_objname, secname) != 2)
			continue;
		if (strcmp(sec_objname, klp_object_name(obj)))
			continue;
		if (ends_with(secname, ".altinstructions"))
			alt = s;
		if (ends_with(secname, ".parainstructions"))
			para = s;
	}
	if (alt) {
		auto *a = (struct alt_instr *)alt->sh_addr;
		apply_alternatives(a, (struct alt_instr *)((char *)a + alt->sh_size));
	}
	if (para) {
		auto *p = (struct paravirt_patch_site *)para->sh_addr;
		apply_paravirt(p, (struct paravirt_patch_site *)((char *)p + para->sh_size));
	}
}

int klp_init_object_loaded(struct klp_patch *patch, struct klp_object *obj)
{
	struct klp_func *func;

	module_disable_ro(patch->mod);
	int ret = klp_write_object_relocations(patch->mod, obj);
	if (ret) {
		module_enable_ro(patch->mod, true);
		return ret;
	}
	arch_klp_init_object_loaded(patch, obj);
	module_enable_ro(patch->mod, true);

	klp_for_each_func(obj, func) {
		ret = klp_find_object_symbol(obj->name, func->old_name, func->old_sympos, &func->old_addr);
		if (ret)
			return ret;
	}
	return 0;
}

/* ---- enabling and disabling ---- */

void klp_disable_func(struct klp_func *func)
{
	if (WARN_ON(func->state != KLP_ENABLED) || WARN_ON(!func->old_addr))
		return;
	struct klp_ops *ops = klp_find_ops(func->old_addr);
	if (WARN_ON(!ops))
		return;

	if (list_is_singular(&ops->func_stack)) {
		WARN_ON(unregister_ftrace_function(&ops->fops));
		WARN_ON(ftrace_set_filter_ip(&ops->fops, func->old_addr, 1, 0));
		list_del_rcu(&func->stack_node);
		list_del(&ops->node);
		ftrace_free_filter(&ops->fops);
		kfree(ops);
	} else {
		/* The replacement enabled before this one takes the calls again. */
		list_del_rcu(&func->stack_node);
	}
	func->state = KLP_DISABLED;
}

int klp_enable_func(struct klp_func *func)
{
	if (WARN_ON(!func->old_addr) || WARN_ON(func->state != KLP_DISABLED))
		return -EINVAL;

	struct klp_ops *ops = klp_find_ops(func->old_addr);
	if (ops) {
		list_add_rcu(&func->stack_node, &ops->func_stack);
	} else {
		ops = static_cast<struct klp_ops *>(kzalloc(sizeof(*ops), GFP_KERNEL));
		if (!ops)
			return -ENOMEM;
		ops->fops.func = klp_ftrace_handler;
		ops->fops.flags = FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_DYNAMIC | FTRACE_OPS_FL_IPMODIFY;
		list_add(&ops->node, &klp_ops_list);
		INIT_LIST_HEAD(&ops->func_stack);
		list_add_rcu(&func->stack_node, &ops->func_stack);

		int ret = ftrace_set_filter_ip(&ops->fops, func->old_addr, 0, 0);
		if (ret) {
			pr_err("failed to set ftrace filter for function '%s' (%d)\n", func->old_name, ret);
			goto err;
		}
		ret = register_ftrace_function(&ops->fops);
		if (ret) {
			pr_err("failed to register ftrace handler for function '%s' (%d)\n", func->old_name, ret);
			ftrace_set_filter_ip(&ops->fops, func->old_addr, 1, 0);
			goto err;
		}
		func->state = KLP_ENABLED;
		return 0;
	err:
		list_del_rcu(&func->stack_node);
		list_del(&ops->node);
		ftrace_free_filter(&ops->fops);
		kfree(ops);
		return ret;
	}
	func->state = KLP_ENABLED;
	return 0;
}

void klp_disable_object(struct klp_object *obj)
{
	struct klp_func *func;
	klp_for_each_func(obj, func) {
		if (func->state == KLP_ENABLED)
			klp_disable_func(func);
	}
	obj->state = KLP_DISABLED;
}

int klp_enable_object(struct klp_object *obj)
{
	struct klp_func *func;

	if (WARN_ON(obj->state != KLP_DISABLED) || WARN_ON(!klp_is_object_loaded(obj)))
		return -EINVAL;
	klp_for_each_func(obj, func) {
		int ret = klp_enable_func(func);
		if (ret) {
			klp_disable_object(obj);
			return ret;
		}
	}
	obj->state = KLP_ENABLED;
	return 0;
}

int __klp_disable_patch(struct klp_patch *patch)
{
	struct klp_object *obj;

	/* The patch registered after this one must go first. */
	if (!list_is_last(&patch->list, &klp_patches) &&
	    list_next_entry(patch, list)->state == KLP_ENABLED)
		return -EBUSY;
	pr_notice("disabling patch '%s'\n", patch->mod->name);
	klp_for_each_object(patch, obj) {
		if (obj->state == KLP_ENABLED)
			klp_disable_object(obj);
	}
	patch->state = KLP_DISABLED;
	return 0;
}

int __klp_enable_patch(struct klp_patch *patch)
{
	struct klp_object *obj;

	if (WARN_ON(patch->state != KLP_DISABLED))
		return -EINVAL;
	/* Patches are enabled in the order they were registered. */
	if (patch->list.prev != &klp_patches && list_prev_entry(patch, list)->state == KLP_DISABLED)
		return -EBUSY;
	pr_notice("enabling patch '%s'\n", patch->mod->name);
	klp_for_each_object(patch, obj) {
		if (!klp_is_object_loaded(obj))
			continue;
		int ret = klp_enable_object(obj);
		if (ret) {
			WARN_ON(__klp_disable_patch(patch));
			return ret;
		}
	}
	patch->state = KLP_ENABLED;
	return 0;
}

} // namespace

int klp_disable_patch(struct klp_patch *patch)
{
	int ret;

	mutex_lock(&klp_mutex);
	if (!klp_is_patch_registered(patch))
		ret = -EINVAL;
	else if (patch->state == KLP_DISABLED)
		ret = -EINVAL;
	else
		ret = __klp_disable_patch(patch);
	mutex_unlock(&klp_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(klp_disable_patch);

int klp_enable_patch(struct klp_patch *patch)
{
	int ret;

	mutex_lock(&klp_mutex);
	ret = klp_is_patch_registered(patch) ? __klp_enable_patch(patch) : -EINVAL;
	mutex_unlock(&klp_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(klp_enable_patch);

namespace {

/* ---- sysfs ---- */

ssize_t enabled_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned long val;

	if (kstrtoul(buf, 10, &val) || val > KLP_ENABLED)
		return -EINVAL;
	struct klp_patch *patch = container_of(kobj, struct klp_patch, kobj);
	int ret;
	mutex_lock(&klp_mutex);
	/* Unregistering unlinks the patch before its directory goes: a write that waited here finds it gone. */
	if (!klp_is_patch_registered(patch))
		ret = -EINVAL;
	else if ((unsigned long)patch->state == val)
		ret = -EINVAL; /* already in the state asked for */
	else if (val == KLP_ENABLED)
		ret = __klp_enable_patch(patch);
	else
		ret = __klp_disable_patch(patch);
	mutex_unlock(&klp_mutex);
	return ret ? ret : (ssize_t)count;
}

ssize_t enabled_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct klp_patch *patch = container_of(kobj, struct klp_patch, kobj);
	return snprintf(buf, PAGE_SIZE - 1, "%d\n", patch->state);
}

struct kobj_attribute enabled_kobj_attr = __ATTR(enabled, 0644, enabled_show, enabled_store);
struct attribute *klp_patch_attrs[] = { &enabled_kobj_attr.attr, nullptr };

/* The records are the patch module's static data: releasing their kobjects frees nothing. */
void klp_kobj_release_nothing(struct kobject *) {}

const struct kobj_type klp_ktype_patch = {
	.release = klp_kobj_release_nothing,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = klp_patch_attrs,
};

const struct kobj_type klp_ktype_object = {
	.release = klp_kobj_release_nothing,
	.sysfs_ops = &kobj_sysfs_ops,
};

const struct kobj_type klp_ktype_func = {
	.release = klp_kobj_release_nothing,
	.sysfs_ops = &kobj_sysfs_ops,
};

/* A record's kobject may be registered again after an earlier registration released it. */
void klp_kobj_reset(struct kobject *kobj) { memset(kobj, 0, sizeof(*kobj)); }

/* ---- registration ---- */

void klp_free_funcs_limited(struct klp_object *obj, struct klp_func *limit)
{
	for (struct klp_func *func = obj->funcs; func->old_name && func != limit; func++)
		kobject_put(&func->kobj);
}

void klp_free_object_loaded(struct klp_object *obj)
{
	struct klp_func *func;
	obj->mod = nullptr;
	klp_for_each_func(obj, func)
		func->old_addr = 0;
}

void klp_free_objects_limited(struct klp_patch *patch, struct klp_object *limit)
{
	for (struct klp_object *obj = patch->objs; obj->funcs && obj != limit; obj++) {
		klp_free_funcs_limited(obj, nullptr);
		kobject_put(&obj->kobj);
	}
}

/*
 * Removes the directories of an unlinked patch. Not under klp_mutex: the
 * removal waits for writers of "enabled" that are inside the store, and
 * those wait for klp_mutex.
 */
void klp_free_patch(struct klp_patch *patch)
{
	klp_free_objects_limited(patch, nullptr);
	kobject_put(&patch->kobj);
}

int klp_init_func(struct klp_object *obj, struct klp_func *func)
{
	if (!func->old_name || !func->new_func)
		return -EINVAL;
	INIT_LIST_HEAD(&func->stack_node);
	func->state = KLP_DISABLED;
	klp_kobj_reset(&func->kobj);
	/* The position shown is 1 for a name that must be unique. */
	int ret = kobject_init_and_add(&func->kobj, &klp_ktype_func, &obj->kobj, "%s,%lu", func->old_name,
				       func->old_sympos ? func->old_sympos : 1);
	if (ret)
		kobject_put(&func->kobj);
	return ret;
}

/* Records a module object's module, if that module is loaded and known to live patching. */
void klp_find_object_module(struct klp_object *obj)
{
	if (!klp_is_module(obj))
		return;
	mutex_lock(&module_mutex);
	/* No reference: the module tells live patching when it goes (klp_module_going). */
	struct module *mod = find_module(obj->name);
	if (mod && mod->klp_alive)
		obj->mod = mod;
	mutex_unlock(&module_mutex);
}

int klp_init_object(struct klp_patch *patch, struct klp_object *obj)
{
	struct klp_func *func;
	int ret;

	if (!obj->funcs)
		return -EINVAL;
	obj->state = KLP_DISABLED;
	obj->mod = nullptr;
	klp_find_object_module(obj);

	klp_kobj_reset(&obj->kobj);
	ret = kobject_init_and_add(&obj->kobj, &klp_ktype_object, &patch->kobj, "%s", klp_object_name(obj));
	if (ret) {
		kobject_put(&obj->kobj);
		return ret;
	}
	klp_for_each_func(obj, func) {
		ret = klp_init_func(obj, func);
		if (ret)
			goto free;
	}
	if (klp_is_object_loaded(obj)) {
		ret = klp_init_object_loaded(patch, obj);
		if (ret)
			goto free;
	}
	return 0;
free:
	klp_free_funcs_limited(obj, func);
	kobject_put(&obj->kobj);
	return ret;
}

int klp_init_patch(struct klp_patch *patch)
{
	struct klp_object *obj;
	int ret;

	if (!patch->objs)
		return -EINVAL;

	mutex_lock(&klp_mutex);
	patch->state = KLP_DISABLED;
	INIT_LIST_HEAD(&patch->list);
	klp_kobj_reset(&patch->kobj);
	ret = kobject_init_and_add(&patch->kobj, &klp_ktype_patch, klp_root_kobj, "%s", patch->mod->name);
	if (ret) {
		kobject_put(&patch->kobj);
		mutex_unlock(&klp_mutex);
		return ret;
	}
	klp_for_each_object(patch, obj) {
		ret = klp_init_object(patch, obj);
		if (ret)
			goto free;
	}
	list_add_tail(&patch->list, &klp_patches);
	mutex_unlock(&klp_mutex);
	return 0;
free:
	for (struct klp_object *o = patch->objs; o != obj; o++)
		if (klp_is_object_loaded(o))
			klp_free_object_loaded(o);
	mutex_unlock(&klp_mutex);
	/* Outside the mutex, as in klp_free_patch: a writer of "enabled" may be waiting for it. */
	klp_free_objects_limited(patch, obj);
	kobject_put(&patch->kobj);
	return ret;
}

} // namespace

int klp_unregister_patch(struct klp_patch *patch)
{
	int ret = 0;

	mutex_lock(&klp_mutex);
	if (!klp_is_patch_registered(patch))
		ret = -EINVAL;
	else if (patch->state == KLP_ENABLED)
		ret = -EBUSY;
	else
		list_del_init(&patch->list);
	mutex_unlock(&klp_mutex);
	if (!ret)
		klp_free_patch(patch);
	return ret;
}
EXPORT_SYMBOL_GPL(klp_unregister_patch);

int klp_register_patch(struct klp_patch *patch)
{
	if (!patch || !patch->mod)
		return -EINVAL;
	if (!patch->mod->klp) {
		pr_err("module %s is not marked as a livepatch module\n", patch->mod->name);
		return -EINVAL;
	}
	if (!klp_root_kobj)
		return -ENODEV;
	/* Never given back: the patch's code and records stay while calls may reach them. */
	if (!try_module_get(patch->mod))
		return -ENODEV;
	int ret = klp_init_patch(patch);
	if (ret)
		module_put(patch->mod);
	return ret;
}
EXPORT_SYMBOL_GPL(klp_register_patch);

namespace {

void klp_cleanup_module_patches_limited(struct module *mod, struct klp_patch *limit)
{
	struct klp_patch *patch;
	struct klp_object *obj;

	list_for_each_entry(patch, &klp_patches, list) {
		if (patch == limit)
			break;
		klp_for_each_object(patch, obj) {
			if (!klp_is_module(obj) || strcmp(obj->name, mod->name))
				continue;
			if (patch->state != KLP_DISABLED) {
				pr_notice("reverting patch '%s' on unloading module '%s'\n", patch->mod->name,
					  obj->name);
				klp_disable_object(obj);
			}
			klp_free_object_loaded(obj);
			break;
		}
	}
}

} // namespace

int klp_module_coming(struct module *mod)
{
	struct klp_patch *patch;
	struct klp_object *obj;
	int ret = 0;

	if (WARN_ON(mod->state != MODULE_STATE_COMING))
		return -EINVAL;

	mutex_lock(&klp_mutex);
	/* From here on patches registered meanwhile find the module themselves. */
	mod->klp_alive = true;
	list_for_each_entry(patch, &klp_patches, list) {
		klp_for_each_object(patch, obj) {
			if (!klp_is_module(obj) || strcmp(obj->name, mod->name))
				continue;
			obj->mod = mod;
			ret = klp_init_object_loaded(patch, obj);
			if (ret) {
				pr_warn("failed to initialize patch '%s' for module '%s' (%d)\n", patch->mod->name,
					obj->mod->name, ret);
				goto err;
			}
			if (patch->state == KLP_DISABLED)
				break;
			pr_notice("applying patch '%s' to loading module '%s'\n", patch->mod->name, obj->mod->name);
			ret = klp_enable_object(obj);
			if (ret) {
				pr_warn("failed to apply patch '%s' to module '%s' (%d)\n", patch->mod->name,
					obj->mod->name, ret);
				goto err;
			}
			break;
		}
	}
	mutex_unlock(&klp_mutex);
	return 0;
err:
	pr_warn("patch '%s' failed for module '%s', refusing to load module '%s'\n", patch->mod->name,
		obj->mod->name, obj->mod->name);
	mod->klp_alive = false;
	klp_free_object_loaded(obj);
	klp_cleanup_module_patches_limited(mod, patch);
	mutex_unlock(&klp_mutex);
	return ret;
}

void klp_module_going(struct module *mod)
{
	if (WARN_ON(mod->state != MODULE_STATE_GOING && mod->state != MODULE_STATE_COMING))
		return;
	mutex_lock(&klp_mutex);
	/* Patches registered from now on must not see the module as loaded. */
	mod->klp_alive = false;
	klp_cleanup_module_patches_limited(mod, nullptr);
	mutex_unlock(&klp_mutex);
}

namespace {

int klp_init(void)
{
	klp_root_kobj = kobject_create_and_add("livepatch", kernel_kobj);
	return klp_root_kobj ? 0 : -ENOMEM;
}
device_initcall(klp_init);

} // namespace
