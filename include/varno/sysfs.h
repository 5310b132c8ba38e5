/*
 * sysfs: kobjects as directories, their attributes as small text or binary
 * files, their relations as symbolic links, all on kernfs nodes. fs/sysfs/.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

/* Declares how a kernel object publishes files, directories, links and groups of files, and the
   callback tables that serve them. An owner describes a file by a name and mode and registers it
   alone or through an attribute_group. Text then passes through the show and store of a sysfs_ops,
   raw bytes through the callbacks of the bin_attribute itself. Functions with an ns parameter take
   a namespace tag, and the inline wrappers at the end pass a null one. */
struct kobject;
struct kernfs_node;
struct file;
struct vm_area_struct;

typedef u16 umode_t;

/* Mode bit asking for a buffer preallocated at open instead of the sequential-file path. */
constexpr umode_t SYSFS_PREALLOC = 010000;

struct attribute {
	const char *name;
	/* Permission bits, optionally with SYSFS_PREALLOC, which lies just above 07777: 0644 | 010000
	   gives 010644, and masking with 07777 gives 0644 back. */
	umode_t mode;
};

struct bin_attribute {
	/* The common part is embedded, so code handed only a pointer to attr can get back to the
	   enclosing bin_attribute. */
	struct attribute attr;
	size_t size; /* 0: unbounded */
	void *private_; /* the owner's */
	ssize_t (*read)(struct file *file, struct kobject *kobj, struct bin_attribute *battr, char *buf,
			loff_t pos, size_t count);
	ssize_t (*write)(struct file *file, struct kobject *kobj, struct bin_attribute *battr, char *buf,
			 loff_t pos, size_t count);
	int (*mmap)(struct file *file, struct kobject *kobj, struct bin_attribute *battr,
		    struct vm_area_struct *vma);
};

struct sysfs_ops {
	/* No buffer length is passed, so the callback must itself keep within one page; store is told
	   its length in count. */
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

struct attribute_group {
	/* Null puts the files straight into the kobject's directory; a name puts them into a
	   subdirectory of that name. */
	const char *name;
	/* Returns the mode to use for attrs[index], 0 to leave that file out. */
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int index);
	umode_t (*is_bin_visible)(struct kobject *kobj, struct bin_attribute *battr, int index);
	/* No count accompanies either array: a null pointer ends it. */
	struct attribute **attrs;
	struct bin_attribute **bin_attrs;
};

extern "C" {
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int sysfs_create_files(struct kobject *kobj, const struct attribute **attrs);
/* The pointer type cannot tell a text file from a binary one, so is_bin must be true exactly when
   attr sits inside a bin_attribute. */
int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin);
/* The mode is separate from attr->mode, so a caller can apply another one without changing the
   shared, const attribute. */
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin,
			   umode_t mode, const void *ns);
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
/* For an attribute whose own callback removes it: an ordinary removal waits for running callbacks
   to finish and would wait for its caller. True goes to the caller that did the removal. */
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_files(struct kobject *kobj, const struct attribute **attrs);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr,
				  const char *group);
int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *battr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *battr);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_delete_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name,
			 const char *new_name, const void *new_ns);

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name,
				  const char *link_name);
int internal_create_group(struct kobject *kobj, int update, const struct attribute_group *grp);
int __compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
					   const char *target_name);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name);
int sysfs_init(void);
}

/* The null tag has to match on removal, so pair this with sysfs_remove_file; a file created with a
   tag needs sysfs_remove_file_ns and the same tag. */
static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	return sysfs_create_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	sysfs_remove_file_ns(kobj, attr, nullptr);
}

static inline int sysfs_rename_link(struct kobject *kobj, struct kobject *target,
				    const char *old_name, const char *new_name)
{
	return sysfs_rename_link_ns(kobj, target, old_name, new_name, nullptr);
}
