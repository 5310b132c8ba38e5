/*
 * How loaded modules are presented: the module listing (/proc/modules), the
 * one-line list of crash reports, and the standard attributes of a module's
 * directory (/sys/module/<name>).
 */
#pragma once
#include <varno/types.h>

struct module;
struct module_kobject;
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

#ifdef __cplusplus
extern "C" {
#endif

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
