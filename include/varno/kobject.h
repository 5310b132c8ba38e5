/*
 * Kernel objects: the reference-counted, named objects behind the
 * directories of /sys. A larger object embeds a kobject and recovers itself
 * with container_of; the kobject's type supplies the release, the attribute
 * dispatch and the default attribute files. Sets (kset) group objects under
 * one directory. lib/kobject.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/kref.h>
#include <varno/spinlock.h>
#include <varno/sysfs.h>
#include <varno/gfp.h>
#include <stdarg.h>

struct kernfs_node;
struct sock;
struct kobject;
struct kset;

/* The actions of object events. */
enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_MAX
};

enum kobj_ns_type {
	KOBJ_NS_TYPE_NONE = 0,
	KOBJ_NS_TYPE_NET = 1,
	KOBJ_NS_TYPES = 2,
};

struct kobj_ns_type_operations {
	enum kobj_ns_type type;
	bool (*current_may_mount)(void);
	void *(*grab_current_ns)(void);
	const void *(*netlink_ns)(struct sock *sk);
	const void *(*initial_ns)(void);
	void (*drop_ns)(void *ns);
};

struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	struct kset *kset;
	const struct kobj_type *ktype;
	struct kernfs_node *sd;
	struct kref kref;
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
};

struct kobj_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	struct attribute **default_attrs;
	const struct kobj_ns_type_operations *(*child_ns_type)(struct kobject *kobj);
	const void *(*namespace_)(struct kobject *kobj);
};

/* The environment of an object event: KEY=value strings back to back in buf. */
#define UEVENT_NUM_ENVP 32
#define UEVENT_BUFFER_SIZE 2048

struct kobj_uevent_env {
	char *argv[3]; /* left null: no program is run for events */
	char *envp[UEVENT_NUM_ENVP];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

struct kset_uevent_ops {
	int (*const filter)(struct kset *kset, struct kobject *kobj);
	const char *(*const name)(struct kset *kset, struct kobject *kobj);
	int (*const uevent)(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env);
};

/* The attribute type of bare kobjects (kobj_sysfs_ops dispatches to it). */
struct kobj_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			 size_t count);
};

struct kset {
	struct list_head list;
	spinlock_t list_lock;
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
};

#define __ATTR(_name, _mode, _show, _store) \
	{ .attr = { .name = #_name, .mode = (_mode) }, .show = (_show), .store = (_store) }
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_WO(_name) { .attr = { .name = #_name, .mode = 0200 }, .show = nullptr, .store = _name##_store }
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

static inline struct kset *to_kset(struct kobject *kobj)
{
	return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

static inline const struct kobj_type *get_ktype(struct kobject *kobj) { return kobj->ktype; }

extern "C" {
extern const struct sysfs_ops kobj_sysfs_ops;
/* Its show and store: the attribute is the start of a kobj_attribute; -5 without the callback. */
ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf);
ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);

/* The objects behind /sys/kernel and /sys/fs. */
extern struct kobject *kernel_kobj;
extern struct kobject *fs_kobj;
/* /sys/kernel/mm: the memory manager's directory. */
extern struct kobject *mm_kobj;

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
__printf(2, 3) int kobject_set_name(struct kobject *kobj, const char *fmt, ...);
__printf(2, 0) int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs);
__printf(3, 4) int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...);
__printf(4, 5) int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype,
					struct kobject *parent, const char *fmt, ...);
struct kobject *kobject_create(void);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
void kobject_del(struct kobject *kobj);
int kobject_rename(struct kobject *kobj, const char *new_name);
int kobject_move(struct kobject *kobj, struct kobject *new_parent);
char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask);
const void *kobject_namespace(struct kobject *kobj);

void kset_init(struct kset *kset);
int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops);
int kobj_ns_type_registered(enum kobj_ns_type type);
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent);
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj);
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);

/* Object events (lib/kobject_uevent.cpp). */
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
/* The action named by buf (up to count bytes, a trailing newline allowed): 0 or -22. */
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);
/* The sequence number of the last object event. */
extern u64 uevent_seqnum;
/* Appends one formatted variable: 0, or -12 when the environment is full. */
__printf(2, 3) int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...);
}

static inline struct kset *kset_get(struct kset *k)
{
	return k ? to_kset(kobject_get(&k->kobj)) : nullptr;
}

static inline void kset_put(struct kset *k)
{
	kobject_put(&k->kobj);
}
