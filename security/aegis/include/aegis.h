/*
 * Aegis module-wide settings and shared small definitions.
 */
#pragma once
#include <varno/types.h>
#include <varno/printk.h>

/* Declares the modes, module-wide switches and logging macros that the rest of Aegis shares. The
   switches are plain globals defined in lsm.cpp, where module parameters can change them while the
   system runs, so two reads in one check may differ. The values of both enums also serve as
   positions in their name tables: a new mode must keep the enum, the table and the count used in
   lsm.cpp in step. */
enum profile_mode {
	AEGIS_ENFORCE,
	AEGIS_COMPLAIN,
	AEGIS_KILL,
	AEGIS_UNCONFINED,
};

enum audit_mode {
	AUDIT_NORMAL,
	AUDIT_QUIET_DENIED,
	AUDIT_QUIET,
	AUDIT_NOQUIET,
	AUDIT_ALL,
};

extern "C" {
extern const char *const aa_profile_mode_names[];
extern const char *const audit_mode_names[];

extern bool aegis_enabled;
extern int aegis_initialized;
extern bool aa_g_paranoid_load;
extern unsigned int aa_g_path_max;
extern bool aa_g_logsyscall;
extern bool aa_g_lock_policy;
extern bool aa_g_audit_header;
extern enum audit_mode aa_g_audit;
extern bool aa_g_debug;
extern bool aa_g_hash_policy;
extern enum profile_mode aa_g_profile_mode;
}

/* The arguments are evaluated only while aa_g_debug is set, so they must have no side effects. */
#define AA_DEBUG(fmt, ...)                                                                                     \
	do {                                                                                                   \
		if (aa_g_debug)                                                                                \
			printk(KERN_DEBUG "Aegis: " fmt, ##__VA_ARGS__);                                       \
	} while (0)

/* Rate-limited, so a message may be dropped under load; don't rely on it for an audit trail. */
#define AA_ERROR(fmt, ...)                                                                                     \
	do {                                                                                                   \
		if (printk_ratelimit())                                                                        \
			pr_err("Aegis: " fmt, ##__VA_ARGS__);                                                  \
	} while (0)

/* The blob of an open file: what this open already grants. */
struct aa_file_cxt {
	/* Holds AA_MAY_* bits in 16 bits: the file bits up to 0x1fff fit, the change-profile and
	   onexec bits don't. */
	u16 allow;
};

extern "C" {
/* Splits ":ns://name" into its parts, in place (helpers of lib.cpp). */
char *aa_split_fqname(char *fqname, char **ns_name);
u32 aa_alloc_sid(void);
void aa_free_sid(u32 sid);
}
