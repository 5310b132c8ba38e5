/*
 * POSIX access control lists: the in-memory list, its extended-attribute
 * form, the per-inode cache and the helpers of file systems that keep them.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/rcupdate.h>
#include <varno/uidgid.h>
#include <varno/gfp.h>
#include <varno/fs.h>

struct user_namespace;

/* Entry tags. */
#define TAG_OWNER		0x01
#define TAG_NAMED_USER		0x02
#define TAG_OWNING_GROUP	0x04
#define TAG_NAMED_GROUP		0x08
#define TAG_MASK		0x10
#define TAG_OTHER		0x20

/* Permission bits of an entry. */
#define ACL_READ		0x04
#define ACL_WRITE		0x02
#define ACL_EXECUTE		0x01

/* ACL kinds: which inode slot. */
#define ACL_KIND_ACCESS		0x8000
#define ACL_KIND_DEFAULT	0x4000

/* The super block flag that turns ACLs on for a file system. */
#define SB_POSIXACL		0x10000

/* The undefined id of owner, owning-group, mask and other entries in the attribute form. */
#define ACL_UNDEFINED_ID	((u32)-1)
#define POSIX_ACL_XATTR_VERSION	0x0002

/* The extended-attribute form (little-endian). */
struct posix_acl_xattr_entry {
	u16 e_tag;
	u16 e_perm;
	u32 e_id;
};
struct posix_acl_xattr_header {
	u32 a_version;
};

struct posix_acl_entry {
	s16 e_tag;
	u16 e_perm;
	union {
		kuid_t e_uid;
		kgid_t e_gid;
	};
};

struct posix_acl {
	atomic_t a_refcount;
	struct callback_head a_rcu;
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};

#define FOREACH_ACL_ENTRY(pa, acl, pe) \
	for ((pa) = (acl)->a_entries, (pe) = (pa) + (acl)->a_count; (pa) < (pe); (pa)++)

static inline size_t posix_acl_xattr_size(int count)
{
	return sizeof(struct posix_acl_xattr_header) + count * sizeof(struct posix_acl_xattr_entry);
}

static inline int posix_acl_xattr_count(size_t size)
{
	if (size < sizeof(struct posix_acl_xattr_header))
		return -1;
	size -= sizeof(struct posix_acl_xattr_header);
	if (size % sizeof(struct posix_acl_xattr_entry))
		return -1;
	return size / sizeof(struct posix_acl_xattr_entry);
}

static inline bool is_uncached_acl(const struct posix_acl *acl)
{
	return (uintptr_t)acl & 1;
}

static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	if (acl)
		atomic_inc(&acl->a_refcount);
	return acl;
}

#ifdef __cplusplus
extern "C" {
#endif

extern const struct xattr_handler posix_acl_access_xattr_handler;
extern const struct xattr_handler posix_acl_default_xattr_handler;

void posix_acl_release(struct posix_acl *acl);
void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_alloc(int count, gfp_t flags);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
		     struct posix_acl **acl);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int posix_acl_chmod(struct inode *inode, umode_t mode);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
int posix_acl_update_mode(struct inode *inode, umode_t *mode_p, struct posix_acl **acl);

struct posix_acl *get_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl);

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value,
				       size_t size);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
		       size_t size);
void posix_acl_fix_xattr_from_user(void *value, size_t size);
void posix_acl_fix_xattr_to_user(void *value, size_t size);

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);

/*
 * The evaluation at the heart of posix_acl_permission, apart from the task
 * and the inode: owner is the file's owner, fsuid the caller's file-system
 * user, in_group whether the caller is in a group (data passed through).
 */
int posix_acl_permission_of(const struct posix_acl *acl, kuid_t owner, kgid_t group, kuid_t fsuid,
			    bool (*in_group)(kgid_t gid, void *data), void *data, int want);

#ifdef __cplusplus
}
#endif
