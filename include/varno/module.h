/*
 * Loadable modules: the module record, its memory regions, the module states
 * and list, references, and the address lookups.
 *
 * A module's record lives in its own core memory: the module build places a
 * `struct module` with the name, init and exit filled in, in the section
 * ".gnu.linkonce.this_module" of the module file, and the loader uses the copy
 * that lands in the core region.
 *
 * Built-in code has no module (THIS_MODULE is null); references on a null
 * module always succeed.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/mutex.h>
#include <varno/rbtree.h>
#include <varno/wait.h>
#include <varno/export.h>
#include <varno/module_elf.h>
#include <varno/kobject.h>
#include <varno/module_attrs.h>

struct module;
struct kernel_param;
struct exception_table_entry;
struct bug_entry;
struct notifier_block;

#ifndef THIS_MODULE
#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif
#endif

#define MODULE_NAME_LEN 56 /* name with its terminator */
#define MODULE_REF_BASE 1   /* refcnt of a module nobody uses */

enum module_state {
	MODULE_STATE_LIVE = 0,     /* running */
	MODULE_STATE_COMING = 1,   /* formed, running its initialisation */
	MODULE_STATE_GOING = 2,    /* being removed */
	MODULE_STATE_UNFORMED = 3, /* being set up or torn down: invisible to lookups */
};

/* The node that files one region in the address tree. */
struct mod_tree_node {
	struct module *mod;
	struct rb_node node[2]; /* one per tree copy */
};

/*
 * One memory region of a module, cut into four page-aligned parts measured
 * from base: text [0, text_size), read-only data [text_size, ro_size),
 * read-only-after-init data [ro_size, ro_after_init_size), writable data
 * [ro_after_init_size, size).
 */
struct module_layout {
	void *base;
	unsigned int size;
	unsigned int text_size;
	unsigned int ro_size;
	unsigned int ro_after_init_size;
	struct mod_tree_node mtn;
};

/* One module symbol table (the full one at load time, the kept one after). */
struct mod_kallsyms {
	Elf_Sym *symtab;
	unsigned int num_symtab;
	char *strtab;
};

struct module_param_attrs;
struct completion;

/* The /sys/module/<name> directory of a module, or of built-in code (mod null). */
struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	struct module_param_attrs *mp;
	struct completion *kobj_completion;
};

/* One usage record: source uses target (and holds a reference on it). */
struct module_use {
	struct list_head source_list; /* in target->source_list */
	struct list_head target_list; /* in source->target_list */
	struct module *source, *target;
};

/* One entry of a module's "__versions" section. */
struct modversion_info {
	unsigned long crc;
	char name[64 - sizeof(unsigned long)];
};
static_assert(sizeof(struct modversion_info) == 64);

struct klp_modinfo;
struct module_sect_attrs;
struct module_notes_attrs;
struct module_attribute;

struct module {
	enum module_state state;
	struct list_head list; /* in `modules`, newest first */
	char name[MODULE_NAME_LEN];

	struct module_kobject mkobj;
	struct module_attribute *modinfo_attrs;
	const char *version;
	const char *srcversion;
	struct kobject *holders_dir;

	/*
	 * Exported symbols and their version checksums (crcs may be null):
	 * EXPORT_SYMBOL's table, and EXPORT_SYMBOL_GPL's beside it.
	 */
	const struct kernel_symbol *syms;
	const unsigned long *crcs;
	unsigned int num_syms;
	const struct kernel_symbol *gpl_syms;
	const unsigned long *gpl_crcs;
	unsigned int num_gpl_syms;

	struct mutex param_lock;
	struct kernel_param *kp;
	unsigned int num_kp;

	bool async_probe_requested;

	unsigned int num_exentries;
	struct exception_table_entry *extable;

	int (*init)(void);

	struct module_layout core_layout __attribute__((aligned(64)));
	struct module_layout init_layout;

	unsigned int taints; /* taint bits this module caused */

	unsigned int num_bugs;
	struct list_head bug_list;
	struct bug_entry *bug_table;

	struct mod_kallsyms *kallsyms;
	struct mod_kallsyms core_kallsyms;

	struct module_sect_attrs *sect_attrs;
	struct module_notes_attrs *notes_attrs;

	char *args;

	void *percpu;
	unsigned int percpu_size;

	unsigned int num_tracepoints;
	void *const *tracepoints_ptrs;
	unsigned int num_trace_bprintk_fmt;
	const char **trace_bprintk_fmt_start;
	void **trace_events;
	unsigned int num_trace_events;
	void **trace_enums;
	unsigned int num_trace_enums;
	unsigned int num_ftrace_callsites;
	unsigned long *ftrace_callsites;

	bool klp;
	bool klp_alive;
	struct klp_modinfo *klp_info;

	struct list_head source_list; /* modules that use this one */
	struct list_head target_list; /* modules this one uses */

	void (*exit)(void);

	atomic_t refcnt; /* base of 1 */

	/* Dynamic-debug sites registered under the module's name (0: none). */
	unsigned int num_debug;
} __attribute__((aligned(64)));

#ifdef __cplusplus
extern "C" {
#endif

/* The loaded modules (newest first) and the lock over every change to them. */
extern struct list_head modules;
extern struct mutex module_mutex;
extern wait_queue_head_t module_wq;
extern int modules_disabled;
extern char last_unloaded_module[MODULE_NAME_LEN + 1];

/* References. */
bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
int module_refcount(struct module *mod);
[[noreturn]] void __module_put_and_exit(struct module *mod, long code);

int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

/* Lookups by name (caller holds module_mutex). */
struct module *find_module(const char *name);
struct module *find_module_all(const char *name, size_t len, bool even_unformed);

/* Address lookups (preemption disabled or module_mutex held). */
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);
bool __is_module_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_module_percpu_address(unsigned long addr);

static inline bool within_module_core(unsigned long addr, const struct module *mod)
{
	return addr - (unsigned long)mod->core_layout.base < mod->core_layout.size;
}
static inline bool within_module_init(unsigned long addr, const struct module *mod)
{
	return addr - (unsigned long)mod->init_layout.base < mod->init_layout.size;
}
static inline bool within_module(unsigned long addr, const struct module *mod)
{
	return within_module_init(addr, mod) || within_module_core(addr, mod);
}

/* Exported symbols. */
const struct kernel_symbol *find_symbol(const char *name, struct module **owner,
					const unsigned long **crc);
bool each_symbol_section(bool (*fn)(const struct kernel_symbol *syms, const unsigned long *crcs,
				    unsigned int num, struct module *owner, void *data),
			 void *data);
int ref_module(struct module *a, struct module *b);
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);
void module_layout(void);

/* Lists the loaded modules in a report. */
void print_modules(void);

/* The system calls. */
long sys_init_module(void __user *umod, unsigned long len, const char __user *uargs);
long sys_finit_module(int fd, const char __user *uargs, int flags);
long sys_delete_module(const char __user *name_user, unsigned int flags);

#ifdef __cplusplus
}
#endif

/*
 * The module's initialisation and removal functions (module files only): the
 * module build records init_module and cleanup_module in the module record.
 */
#define module_init(fn)                                                                  \
	extern "C" int init_module(void);                                                \
	extern "C" [[gnu::section(".init.text"), gnu::cold]] int init_module(void) { return fn(); }
#define module_exit(fn)                                                                  \
	extern "C" void cleanup_module(void);                                            \
	extern "C" void cleanup_module(void) { fn(); }

/* .modinfo entries: "tag=value", NUL-terminated. */
#define __MODULE_INFO_CAT2(a, b) a##b
#define __MODULE_INFO_CAT(a, b) __MODULE_INFO_CAT2(a, b)
#define MODULE_INFO(tag, info)                                                           \
	[[gnu::used, gnu::section(".modinfo"), gnu::aligned(1)]] static const char           \
		__MODULE_INFO_CAT(__modinfo_, __COUNTER__)[] = #tag "=" info
#define MODULE_LICENSE(s) MODULE_INFO(license, s)
#define MODULE_AUTHOR(s) MODULE_INFO(author, s)
#define MODULE_DESCRIPTION(s) MODULE_INFO(description, s)
#ifdef MODULE
#define MODULE_VERSION(s) MODULE_INFO(version, s)
#else
/*
 * Built-in code (one version per source file): the version is also listed
 * in __modver, which start-up publishes as /sys/module/<KBUILD_MODNAME>/version.
 */
#define MODULE_VERSION(s)                                                                \
	MODULE_INFO(version, s);                                                         \
	static constinit struct module_version_attribute ___modver_attr = {              \
		{ "version", 0444, __modver_version_show, nullptr, nullptr, nullptr, nullptr }, \
		KBUILD_MODNAME, s };                                                     \
	[[gnu::used, gnu::section("__modver")]] static constinit struct module_version_attribute \
		*const ___modver_ptr = &___modver_attr
#endif
/* Another name modprobe finds the module by (modules.alias). */
#define MODULE_ALIAS(s) MODULE_INFO(alias, s)
/* A parameter's description: "parm=<name>:<text>". */
#define MODULE_PARM_DESC(parm, desc) MODULE_INFO(parm, #parm ":" desc)
