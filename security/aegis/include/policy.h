/*
 * Aegis profiles and policy namespaces: the records, their names, lookup,
 * reference counting and the successor link through which holders of a
 * replaced profile find its newest version.
 */
#pragma once
#include <varno/types.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/string.h>
#include "aegis.h"
#include "file.h"
#include "match.h"

/* Defines profiles and the namespaces that hold them, with the rules for keeping them alive. Both
   begin with an aa_policy, so the same list searches serve both. A profile is counted by its kref;
   a namespace has no count of its own and borrows that of its unconfined profile. When a profile
   is replaced, holders of the old one follow its shared aa_replacedby link to the newest version.
   Readers follow such links under RCU and take a reference that can fail, while writers rely on
   the namespace lock. */
struct dentry;

/* The common head of profiles and namespaces: list links the object into its owner's list, and
   profiles heads the list of those below it. */
struct aa_policy {
	char *name;
	char *hname;
	struct list_head list;
	struct list_head profiles;
};

/* Single bits, kept in aa_profile::flags and tested with a mask. */
enum profile_flags {
	PFLAG_HAT = 0x1,
	PFLAG_NULL = 0x4,
	PFLAG_IX_ON_NAME_ERROR = 0x8,
	PFLAG_IMMUTABLE = 0x10,
	PFLAG_USER_DEFINED = 0x20,
	PFLAG_NO_LIST_REF = 0x40,
	PFLAG_OLD_NULL_TRANS = 0x100,
	PFLAG_INVALID = 0x200,
	PFLAG_NS_COUNT = 0x400,
	PFLAG_MEDIATE_DELETED = 0x10000,
};

#define AA_CLASS_LAST 6
#define RLIM_NLIMITS_AA 16

/* start has one entry per class from 0 to AA_CLASS_LAST inclusive, hence the added one. */
struct aa_policydb {
	struct aa_dfa *dfa;
	unsigned int start[AA_CLASS_LAST + 1];
};

struct aa_caps {
	kernel_cap_t allow;
	kernel_cap_t audit;
	kernel_cap_t quiet;
	kernel_cap_t kill;
	kernel_cap_t extended;
};

struct aa_rlimit {
	unsigned int mask;
	u64 limits[RLIM_NLIMITS_AA];
};

struct aa_profile;

/* Counted apart from the profiles it links, so it can outlive the version that a holder started
   from. */
struct aa_replacedby {
	struct kref count;
	struct aa_profile __rcu *profile;
};

/* Interface-file entries of a profile and a namespace. */
enum aafs_prof_type { AAFS_PROF_DIR, AAFS_PROF_PROFS, AAFS_PROF_NAME, AAFS_PROF_MODE, AAFS_PROF_ATTACH,
		      AAFS_PROF_HASH, AAFS_PROF_SIZEOF };
/* The array size is fixed at 8, larger than the three named slots need. */
enum aafs_ns_type { AAFS_NS_DIR, AAFS_NS_PROFS, AAFS_NS_NS, AAFS_NS_SIZEOF = 8 };

struct aa_namespace;

struct aa_profile {
	struct aa_policy base;
	struct kref count;
	struct rcu_head rcu;
	struct aa_profile __rcu *parent;
	struct aa_namespace *ns;
	/* Followed by aa_get_newest_profile once PFLAG_INVALID is set, so it must be in place before
	   that flag is. */
	struct aa_replacedby *replacedby;
	const char *rename;
	const char *attach;
	struct aa_dfa *xmatch;
	int xmatch_len;
	enum audit_mode audit;
	long mode;
	long flags;
	u32 path_flags;
	int size;
	struct aa_policydb policy;
	struct aa_file_rules file;
	struct aa_caps caps;
	struct aa_rlimit rlimits;
	unsigned char *hash;
	char *dirname;
	struct dentry *dents[AAFS_PROF_SIZEOF];
};

struct aa_ns_acct {
	int max_size;
	int max_count;
	int size;
	int count;
};

struct aa_namespace {
	struct aa_policy base;
	struct aa_namespace *parent;
	/* Must be held for aa_deref_parent on a profile of this namespace. */
	struct mutex lock;
	struct aa_ns_acct acct;
	/* Its reference count also stands for the namespace, see aa_get_namespace. */
	struct aa_profile *unconfined;
	struct list_head sub_ns;
	atomic_t uniq_null;
	long uniq_id;
	struct dentry *dents[AAFS_NS_SIZEOF];
};

extern "C" {
extern struct aa_namespace *root_ns;

bool aa_ns_visible(struct aa_namespace *curr, struct aa_namespace *view);
const char *aa_ns_name(struct aa_namespace *curr, struct aa_namespace *view);
int aa_alloc_root_ns(void);
void aa_free_root_ns(void);
struct aa_namespace *alloc_namespace(const char *prefix, const char *name);
void free_namespace(struct aa_namespace *ns);
struct aa_namespace *aa_find_namespace(struct aa_namespace *root, const char *name);
void aa_free_replacedby_kref(struct kref *kref);
struct aa_profile *aa_alloc_profile(const char *hname);
struct aa_profile *aa_new_null_profile(struct aa_profile *parent, int hat);
void aa_free_profile(struct aa_profile *profile);
void aa_free_profile_kref(struct kref *kref);
struct aa_profile *aa_find_child(struct aa_profile *parent, const char *name);
struct aa_profile *aa_lookup_profile(struct aa_namespace *ns, const char *name);
struct aa_profile *__lookup_profile(struct aa_policy *base, const char *hname);
struct aa_policy *__policy_find(struct list_head *head, const char *name);
struct aa_policy *__policy_strn_find(struct list_head *head, const char *str, int len);
ssize_t aa_replace_profiles(void *udata, size_t size, bool noreplace);
ssize_t aa_remove_profiles(char *fqname, size_t size);
bool policy_view_capable(void);
bool policy_admin_capable(void);
bool aa_may_manage_policy(int op);
void __aa_update_replacedby(struct aa_profile *orig, struct aa_profile *new_profile);
}

/* str's first len bytes are sub and str ends there. */
static inline bool aa_strneq(const char *str, const char *sub, int len)
{
	/* sub need not end at len, but must have len bytes before its own NUL, or str[len] could lie
	   past the end of str. Example: "foo//bar" against "foo" with len 3 fails, as str[3] is '/'. */
	return !strncmp(str, sub, (size_t)len) && !str[len];
}

#define PROFILE_IS_HAT(p) ((p)->flags & PFLAG_HAT)
#define PROFILE_MEDIATES(p) ((p)->mode != AEGIS_UNCONFINED)

static inline bool unconfined(const struct aa_profile *p)
{
	return p->mode == AEGIS_UNCONFINED;
}

/* Complain mode, of the profile or of the whole module. */
static inline bool COMPLAIN_MODE(const struct aa_profile *p)
{
	/* True for an unconfined profile too when the module-wide mode is complain, so callers that
	   care test unconfined() first. */
	return aa_g_profile_mode == AEGIS_COMPLAIN || p->mode == AEGIS_COMPLAIN;
}

static inline bool KILL_MODE(const struct aa_profile *p)
{
	/* With one setting at kill and the other at complain, both this and COMPLAIN_MODE hold, so the
	   order of a caller's tests decides. */
	return aa_g_profile_mode == AEGIS_KILL || p->mode == AEGIS_KILL;
}

static inline enum audit_mode AUDIT_MODE(const struct aa_profile *p)
{
	/* Any module-wide setting other than normal overrides the profile's own. */
	return aa_g_audit != AUDIT_NORMAL ? aa_g_audit : p->audit;
}

/* The caller must already know that p is alive, through a reference or a lock; otherwise use
   aa_get_profile_not0. */
static inline struct aa_profile *aa_get_profile(struct aa_profile *p)
{
	if (p)
		kref_get(&p->count);
	return p;
}

static inline struct aa_profile *aa_get_profile_not0(struct aa_profile *p)
{
	/* A count of zero means the profile is already being freed, and raising it would revive a
	   dying object. */
	if (p && atomic_inc_not_zero(&p->count.refcount))
		return p;
	return nullptr;
}

/* Under RCU: a reference to *p, retried while the profile read is being freed. */
static inline struct aa_profile *aa_get_profile_rcu(struct aa_profile __rcu **p)
{
	struct aa_profile *c;

	rcu_read_lock();
	do {
		/* Reread on each pass: a count of zero means the pointer was read just before its target
		   was dropped, so the next read can find a successor. A null pointer ends the loop and is
		   returned. */
		c = rcu_dereference(*p);
	} while (c && !atomic_inc_not_zero(&c->count.refcount));
	rcu_read_unlock();
	return c;
}

static inline void aa_put_profile(struct aa_profile *p)
{
	if (p)
		kref_put(&p->count, aa_free_profile_kref);
}

/* Returns a counted reference that the caller must put, even when p itself is still current. */
static inline struct aa_profile *aa_get_newest_profile(struct aa_profile *p)
{
	if (!p)
		return nullptr;
	if (p->flags & PFLAG_INVALID)
		return aa_get_profile_rcu(&p->replacedby->profile);
	return aa_get_profile(p);
}

static inline struct aa_replacedby *aa_get_replacedby(struct aa_replacedby *r)
{
	if (r)
		kref_get(&r->count);
	return r;
}

static inline void aa_put_replacedby(struct aa_replacedby *r)
{
	if (r)
		kref_put(&r->count, aa_free_replacedby_kref);
}

static inline struct aa_namespace *aa_get_namespace(struct aa_namespace *ns)
{
	/* Pins the namespace by its unconfined profile; aa_put_namespace must release through the same
	   profile. */
	if (ns)
		aa_get_profile(ns->unconfined);
	return ns;
}

static inline void aa_put_namespace(struct aa_namespace *ns)
{
	if (ns)
		aa_put_profile(ns->unconfined);
}

static inline struct aa_profile *aa_get_parent(struct aa_profile *p)
{
	/* Takes a reference under RCU, so no namespace lock is needed and the caller must put the
	   result. */
	return aa_get_profile_rcu(&p->parent);
}

/* For holders of the namespace lock: no reference is taken, so the result must not be used after
   unlocking without one. */
static inline struct aa_profile *aa_deref_parent(struct aa_profile *p)
{
	return rcu_dereference_protected(p->parent, mutex_is_locked(&p->ns->lock));
}
