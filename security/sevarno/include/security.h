/*
 * The security server's interface to the hooks, the access vector cache
 * and the control file system.
 */
#pragma once
#include <varno/types.h>

#define SECSID_NULL 0
#define SECINITSID_KERNEL 1
#define SECINITSID_SECURITY 2
#define SECINITSID_UNLABELED 3
#define SECINITSID_FS 4
#define SECINITSID_FILE 5
#define SECINITSID_INIT 7
#define SECINITSID_ANY_SOCKET 8
#define SECINITSID_DEVNULL 27
#define SECINITSID_NUM 27

struct av_decision {
	u32 allowed;
	u32 auditallow;
	u32 auditdeny;
	u32 seqno;
	u32 flags;
};

#define AVD_FLAGS_PERMISSIVE 0x0001

struct extended_perms_data;
struct extended_perms {
	u16 len;
	u32 drivers[8];
};

#define POLICYDB_CAPABILITY_NETPEER 0
#define POLICYDB_CAPABILITY_OPENPERM 1
#define POLICYDB_CAPABILITY_ALWAYSNETWORK 3
#define POLICYDB_CAPABILITY_NUM 4

extern "C" {
extern int ss_initialized;
extern int sevarno_policycap_netpeer;
extern int sevarno_policycap_openperm;
extern int sevarno_policycap_alwaysnetwork;
int security_policycap_supported(unsigned int req_cap);

int security_load_policy(void *data, size_t len);
void security_compute_av(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd, struct extended_perms *xperms);
int security_get_classes(char ***classes, int *nclasses);
int security_get_permissions(char *classname, char ***perms, int *nperms);
int security_get_bools(int *len, char ***names, int **values);
int security_set_bools(int len, int *values);
int security_get_bool_value(int index);
int security_bounded_transition(u32 old_sid, u32 new_sid);
int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid);
int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len);
int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len);
int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *out_sid, gfp_t gfp);
int security_context_str_to_sid(const char *scontext, u32 *out_sid, gfp_t gfp);
int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *out_sid, u32 def_sid,
				    gfp_t gfp_flags);
int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid);
const char *security_get_initial_sid_context(u32 sid);
/* Like it, with "null" for SID 0. */
const char *initial_sid_name(u32 sid);
int security_mls_enabled(void);
int security_get_reject_unknown(void);
int security_get_allow_unknown(void);
size_t security_policydb_len(void);
void sevarno_complete_init(void);
}
