/*
 * How loaded modules are presented: the module listing (/proc/modules), the
 * one-line list of crash reports, and the standard attributes of a module's
 * directory (/sys/module/<name>).
 */
#pragma once
#include <varno/types.h>
#include <varno/sysfs.h>

struct module;
struct module_kobject;
struct kernel_param;
struct seq_operations;
struct file_operations;

/* One attribute file of a module's directory. */
struct module_attribute {
	const char *name;
	u16 mode;
	ssize_t (*show)(struct module_attribute *, struct module_kobject *, char *);
	ssize_t (*store)(struct module_attribute *, struct module_kobject *, const char *, size_t);
	void (*setup)(struct module *, const char *);
	int (*test)(struct module *);
	void (*free)(struct module *);
};

/* One file of the "sections" group: the section's name and final address. */
struct module_sect_attr {
	struct module_attribute mattr;
	char *name; /* a kernel copy of the section name */
	unsigned long address;
};

/* The "sections" group of a module directory. */
struct module_sect_attrs {
	const char *grp_name; /* "sections" */
	struct module_attribute **attrs; /* NULL-terminated */
	unsigned int nsections;
	struct module_sect_attr attrs_[];
};

/*
 * A note section's loaded data as one file of the "notes" directory would
 * read it, mode 0444, sized as the section (module_notes_read). The files
 * themselves are sysfs binary attributes (kernel/module_sysfs.cpp).
 */
struct module_note_attr {
	const char *name;
	u16 mode;
	size_t size;
	const void *data;
};

/* The "version" file of a built-in module's directory (MODULE_VERSION in built-in code). */
struct module_version_attribute {
	struct module_attribute mattr;
	const char *module_name;
	const char *version;
};

/* One parameter's file in /sys/module/<name>/parameters. */
struct param_attribute {
	struct module_attribute mattr;
	const struct kernel_param *param;
};

/* The "parameters" group of a module directory. */
struct module_param_attrs {
	unsigned int num;
	struct attribute_group grp;
	struct param_attribute attrs[];
};

struct kset;
struct kobj_type;
struct load_info;

#ifdef __cplusplus
extern "C" {
#endif

/* /sys/module, its object type (module directories) and whether it exists yet. */
extern struct kset *module_kset;
extern const struct kobj_type module_ktype;
extern int module_sysfs_initialized;
/* The "uevent" file (0200) of every module directory. */
extern struct module_attribute module_uevent;

/* The built-in versions (__start___modver .. __stop___modver) and their files' show: the version and a newline. */
extern struct module_version_attribute *const __start___modver[], *const __stop___modver[];
ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf);

/* The "parameters" files of a module's directory (only parameters with a non-zero perm). */
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam,
			     unsigned int num_params);
void module_param_sysfs_remove(struct module *mod);
/* /sys/module/<name> of a loaded module, made at the end of loading, removed first at freeing. */
int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
		    unsigned int num_params);
void mod_sysfs_teardown(struct module *mod);

/* "0x%pK\n" of the section's address. */
ssize_t module_sect_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
/* Copies up to count bytes of the note from offset pos; the number copied (0 at or past the end). */
ssize_t module_notes_read(const struct module_note_attr *attr, char *buf, loff_t pos, size_t count);

/* "(" taint letters, "-" going or "+" coming ")", or empty; buf holds 8 bytes. */
char *module_flags(struct module *mod, char *buf);

/* The listing's sequential-file operations over `modules`, and its file operations (0444). */
extern const struct seq_operations modules_op;
extern const struct file_operations proc_modules_operations;

/*
 * The standard attributes, in order: "version", "srcversion", "initstate",
 * "coresize", "initsize", "taint", "refcnt"; a NULL entry ends the table.
 * FIXME: "uevent" (0200) comes first once the device model sends uevents.
 */
extern struct module_attribute *const modinfo_attrs[];

#ifdef __cplusplus
}
#endif
