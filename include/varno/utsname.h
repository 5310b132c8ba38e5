/*
 * The system's identification: the names uname reports, held by a UTS
 * namespace and guarded by uts_sem (readers copy, sethostname and
 * setdomainname write).
 */
#pragma once
#include <varno/types.h>
#include <varno/kref.h>
#include <varno/ns_common.h>
#include <generated/version.h>

#define __NEW_UTS_LEN 64

struct oldold_utsname {
	char sysname[9];
	char nodename[9];
	char release[9];
	char version[9];
	char machine[9];
};

struct old_utsname {
	char sysname[65];
	char nodename[65];
	char release[65];
	char version[65];
	char machine[65];
};

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};

struct user_namespace;
struct rw_semaphore;
struct ucounts;

struct uts_namespace {
	struct kref kref;
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;       /* the charge against the owner's limit */
	struct ns_common ns;
};

/* Which name uts_proc_notify reports as changed. */
enum uts_proc {
	UTS_PROC_OSTYPE,
	UTS_PROC_OSRELEASE,
	UTS_PROC_VERSION,
	UTS_PROC_HOSTNAME,
	UTS_PROC_DOMAINNAME,
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;

/* The UTS namespace of the current task. */
struct uts_namespace *current_uts_ns(void);
/* Without CLONE_NEWUTS old_ns with a reference, else a copy owned by user_ns (or an error pointer). */
struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns);
void free_uts_ns(struct kref *kref);
/* Wakes pollers of the name's proc file after a change. */
void uts_proc_notify(enum uts_proc proc);

#ifdef __cplusplus
}
#endif

static inline void get_uts_ns(struct uts_namespace *ns)
{
	kref_get(&ns->kref);
}

static inline void put_uts_ns(struct uts_namespace *ns)
{
	kref_put(&ns->kref, free_uts_ns);
}

static inline struct new_utsname *utsname(void)
{
	return &current_uts_ns()->name;
}

static inline struct new_utsname *init_utsname(void)
{
	return &init_uts_ns.name;
}

/* The build's version string: the version name init_uts_ns reports. */
static inline const char *uts_version(void)
{
	return VARNO_BUILD_REV;
}
