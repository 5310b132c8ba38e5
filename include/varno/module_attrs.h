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
 * One binary file of the "notes" directory: a note section's loaded data,
 * mode 0444, sized as the section. FIXME: a sysfs binary attribute once
 * sysfs exists.
 */
struct module_note_attr {
	const char *name;
	u16 mode;
	size_t size;
	const void *data;
};

#ifdef __cplusplus
extern "C" {
#endif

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
