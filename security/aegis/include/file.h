/*
 * Aegis file permissions: the permission bits, the decoded lookup result
 * and the exec transition index carried by the file automaton.
 */
#pragma once
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/fs.h>

/* Defines the permission bits of file rules and how they are packed in the automaton. A lookup
   walks the automaton to a state; the dfa_* macros then cut that state's two accept words into
   allow, audit, quiet and exec-transition fields, once for the user set and once for the other
   set. The results belong in a file_perms, which the path and open-file checks compare with a
   request built from AA_MAY_* bits. */
struct aa_profile;
struct aa_dfa;
struct path;
struct file;
struct dentry;

#define AA_MAY_EXEC 0x1
#define AA_MAY_WRITE 0x2
#define AA_MAY_READ 0x4
#define AA_MAY_APPEND 0x8
#define AA_MAY_CREATE 0x10
#define AA_MAY_DELETE 0x20
#define AA_MAY_META_WRITE 0x40
#define AA_MAY_META_READ 0x80
#define AA_MAY_CHMOD 0x100
#define AA_MAY_CHOWN 0x200
#define AA_MAY_LOCK 0x400
#define AA_EXEC_MMAP 0x800
#define AA_MAY_LINK 0x1000
/* Shares bit 0x400 with AA_MAY_LOCK, so its meaning depends on whether a link rule is being read. */
#define AA_LINK_SUBSET AA_MAY_LOCK
#define AA_MAY_ONEXEC 0x40000000
#define AA_MAY_CHANGE_PROFILE 0x80000000
#define AA_MAY_CHANGEHAT 0x80000000
#define AA_AUDIT_FILE_MASK 0x1fff

/* Exec transition index. */
#define AA_X_INDEX_MASK 0x03ff
/* The two type bits select how the low ten index bits are read; the flags from 0x1000 up combine
   freely with them. */
#define AA_X_TYPE_MASK 0x0c00
#define AA_X_TYPE_SHIFT 10
#define AA_X_NONE 0x0000
#define AA_X_NAME 0x0400
#define AA_X_TABLE 0x0800
#define AA_X_UNSAFE 0x1000
#define AA_X_CHILD 0x2000
#define AA_X_INHERIT 0x4000
#define AA_X_UNCONFINED 0x8000

/* Path-name flags. */
#define PATH_IS_DIR 0x1
#define PATH_CONNECT_PATH 0x4
#define PATH_CHROOT_REL 0x8
#define PATH_CHROOT_NSCONNECT 0x10
#define PATH_DELEGATE_DELETED 0x8000
#define PATH_MEDIATE_DELETED 0x10000

/* The four masks use AA_MAY_* bits; xindex uses AA_X_* bits and must not be mixed with them. */
struct file_perms {
	u32 allow;
	u32 audit;
	u32 quiet;
	u32 kill;
	u16 xindex;
};

extern "C" {
extern struct file_perms nullperms;
}

/* Owner and mode of the object a path names. For an object still to be created, lsm.cpp fills in
   the caller's fsuid and the intended type. */
struct path_cond {
	kuid_t uid;
	umode_t mode;
};

/* The file rules of a profile. */
struct aa_domain {
	/* Number of entries in table; an AA_X_TABLE index must stay below it. */
	int size;
	char **table;
};

struct aa_file_rules {
	unsigned int start;
	struct aa_dfa *dfa;
	struct aa_domain trans;
};

/* Accept-word decoding of the file automaton. */
static inline u16 dfa_map_xindex(u16 mask)
{
	/* Four bits, 0 to 15. Values 1 to 3 are fixed transitions, 0 adds none, and 4 and up select
	   table entries counted from 0. Example: mask 0x1500 gives 5 here, so the result is AA_X_TABLE
	   with index 1, plus AA_X_UNSAFE from bit 0x100: 0x1801. */
	u16 old_index = (mask >> 10) & 0xf;
	u16 index = 0;

	if (mask & 0x100)
		index |= AA_X_UNSAFE;
	if (mask & 0x200)
		index |= AA_X_INHERIT;
	if (mask & 0x80)
		index |= AA_X_UNCONFINED;
	if (old_index == 1) {
		index |= AA_X_UNCONFINED;
	} else if (old_index == 2) {
		index |= AA_X_NAME;
	} else if (old_index == 3) {
		index |= AA_X_NAME | AA_X_CHILD;
	} else if (old_index) {
		index |= AA_X_TABLE;
		index |= old_index - 4;
	}
	return index;
}

/* The first accept word holds two 14-bit groups, user at bit 0 and other at bit 14, each with
   seven allow bits at its bottom. The second word is four 7-bit fields: user audit, user quiet,
   other audit, other quiet. */
#define dfa_user_allow(dfa, state) (aa_dfa_accept(dfa, state) & 0x7f)
#define dfa_user_audit(dfa, state) (aa_dfa_accept2(dfa, state) & 0x7f)
#define dfa_user_quiet(dfa, state) ((aa_dfa_accept2(dfa, state) >> 7) & 0x7f)
#define dfa_user_xindex(dfa, state) (dfa_map_xindex(aa_dfa_accept(dfa, state) & 0x3fff))
#define dfa_other_allow(dfa, state) ((aa_dfa_accept(dfa, state) >> 14) & 0x7f)
#define dfa_other_audit(dfa, state) ((aa_dfa_accept2(dfa, state) >> 14) & 0x7f)
#define dfa_other_quiet(dfa, state) ((aa_dfa_accept2(dfa, state) >> 21) & 0x7f)
#define dfa_other_xindex(dfa, state) (dfa_map_xindex((aa_dfa_accept(dfa, state) >> 14) & 0x3fff))

extern "C" {
unsigned int aa_str_perms(struct aa_dfa *dfa, unsigned int start, const char *name, struct path_cond *cond,
			  struct file_perms *perms);
int aa_audit_file(struct aa_profile *profile, struct file_perms *perms, gfp_t gfp, int op, u32 request,
		  const char *name, const char *target, kuid_t ouid, const char *info, int error);
int aa_path_perm(int op, struct aa_profile *profile, const struct path *path, int flags, u32 request,
		 struct path_cond *cond);
int aa_path_link(struct aa_profile *profile, struct dentry *old_dentry, const struct path *new_dir,
		 struct dentry *new_dentry);
int aa_file_perm(int op, struct aa_profile *profile, struct file *file, u32 request);
void aa_free_domain_entries(struct aa_domain *domain);
int aa_path_name(const struct path *path, int flags, char **buffer, const char **name, const char **info);
}

