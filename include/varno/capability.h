/*
 * Capability sets and the checks that ask whether credentials hold a
 * capability in a user namespace.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/capability.h>

#define _KERNEL_CAPABILITY_VERSION _VARNO_CAPABILITY_VERSION_3
#define _KERNEL_CAPABILITY_U32S    _VARNO_CAPABILITY_U32S_3

/* The valid bits of the second word: capabilities 32 to CAP_LAST_CAP. */
#define CAP_LAST_U32_VALID_MASK (CAP_TO_MASK(CAP_LAST_CAP + 1) - 1)

typedef struct kernel_cap_struct {
	u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;

#define CAP_EMPTY_SET ((kernel_cap_t){ { 0, 0 } })
#define CAP_FULL_SET  ((kernel_cap_t){ { ~0U, CAP_LAST_U32_VALID_MASK } })

#ifdef __cplusplus
extern "C" {
#endif
extern const kernel_cap_t __cap_empty_set;
#ifdef __cplusplus
}
#endif

/*
 * "security.capability" as stored, little-endian: revision 1 ends after
 * data[0] (12 bytes), revision 2 carries both words (20 bytes).
 */
struct vfs_cap_data {
	u32 magic_etc;
	struct {
		u32 permitted;
		u32 inheritable;
	} data[2];
};

struct task_struct;
struct user_namespace;
struct cred;
struct file;

static inline void cap_raise(kernel_cap_t *c, int flag) { c->cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag); }
static inline void cap_lower(kernel_cap_t *c, int flag) { c->cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag); }
static inline bool cap_raised(kernel_cap_t c, int flag) { return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag); }

static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b)
{
	return (kernel_cap_t){ { a.cap[0] | b.cap[0], a.cap[1] | b.cap[1] } };
}

static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b)
{
	return (kernel_cap_t){ { a.cap[0] & b.cap[0], a.cap[1] & b.cap[1] } };
}

static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop)
{
	return (kernel_cap_t){ { a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1] } };
}

static inline bool cap_isclear(kernel_cap_t a) { return !(a.cap[0] | a.cap[1]); }

/* Every capability of a is also in set. */
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set)
{
	return cap_isclear(cap_drop(a, set));
}

#ifdef __cplusplus
extern "C" {
#endif

extern int file_caps_enabled;

bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
/* Capabilities over a file: held in the caller's user namespace, which maps the inode's ids. */
struct inode;
bool privileged_wrt_inode_uidgid(struct user_namespace *ns, const struct inode *inode);
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns);

/* The capget/capset bodies and their system-call table entries. */
long SyS_capget(cap_user_header_t header, cap_user_data_t dataptr);
long SyS_capset(cap_user_header_t header, const cap_user_data_t data);
long sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
long sys_capset(cap_user_header_t header, const cap_user_data_t data);

#ifdef __cplusplus
}
#endif
