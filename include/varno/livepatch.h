/*
 * Live patching: a patch module replaces functions of the running image
 * or of other modules. Its static records name the old functions by
 * object and symbol; enabling a patch sends every call of an old function
 * to its newest enabled replacement through the function tracer's call
 * site of that function (a register-saving client that rewrites the
 * saved instruction pointer).
 *
 * Patches stack: they are enabled in registration order and disabled in
 * the reverse order, so the newest enabled replacement of an address is
 * always the head of its function stack.
 */
#pragma once
#include <varno/module_elf.h>
#include <varno/ftrace.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>

enum klp_state {
	KLP_DISABLED = 0,
	KLP_ENABLED = 1,
};

/* One replaced function (an array of them ends with an all-zero entry). */
struct klp_func {
	const char *old_name;
	void *new_func;
	unsigned long old_sympos; /* 1-based occurrence of a non-unique name; 0: must be unique */

	unsigned long old_addr;
	struct kobject kobj;
	enum klp_state state;
	struct list_head stack_node;
};

/* The functions of one object: a module by name, or the image (name NULL). */
struct klp_object {
	const char *name;
	struct klp_func *funcs;

	struct kobject kobj;
	struct module *mod; /* while the module is loaded and known here */
	enum klp_state state;
};

/* A patch: its objects end with an entry whose name and funcs are both NULL. */
struct klp_patch {
	struct module *mod;
	struct klp_object *objs;

	struct list_head list;
	struct kobject kobj;
	enum klp_state state;
};

/* What a patch module keeps of its ELF file for relocations applied later. */
struct klp_modinfo {
	Elf_Ehdr hdr;
	Elf_Shdr *sechdrs;
	char *secstrings;
	unsigned int symndx;
};

/* One patched address: its function stack and the tracer client that redirects it. */
struct klp_ops {
	struct list_head node;
	struct list_head func_stack; /* newest enabled first */
	struct ftrace_ops fops;
};

#define klp_for_each_object(patch, obj) for (obj = (patch)->objs; obj->funcs || obj->name; obj++)
#define klp_for_each_func(obj, func) \
	for (func = (obj)->funcs; func->old_name || func->new_func || func->old_sympos; func++)

/* The object name the image goes by in directories and section names. */
#define KLP_IMAGE_NAME "kernimg"

#ifdef __cplusplus
extern "C" {
#endif

extern struct list_head klp_patches;
extern struct mutex klp_mutex;
extern struct kobject *klp_root_kobj;

int klp_register_patch(struct klp_patch *patch);
int klp_unregister_patch(struct klp_patch *patch);
int klp_enable_patch(struct klp_patch *patch);
int klp_disable_patch(struct klp_patch *patch);

/* The loader's calls: a module entering its initialisation, and one going away. */
int klp_module_coming(struct module *mod);
void klp_module_going(struct module *mod);

/* The address of the pos-th (0: the only) symbol name of object objname (NULL: the image). */
int klp_find_object_symbol(const char *objname, const char *name, unsigned long sympos,
			   unsigned long *addr);

#ifdef __cplusplus
}
#endif
