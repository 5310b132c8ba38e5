/* The access vector cache: every permission question of the hooks. */
#pragma once
#include "security.h"

#include <varno/lsm_audit.h>
#include <varno/percpu.h>
#include <varno/types.h>

#define AVC_CHECK_STRICT 1
#define AVC_CHECK_EXTENDED 2

/* Each event is a single bit, so several can be ORed into one mask; a new event needs an unused
   bit. */
#define AVC_EVENT_GRANT 1
#define AVC_EVENT_TRY_REVOKE 2
#define AVC_EVENT_REVOKE 4
#define AVC_EVENT_RESET 8
#define AVC_EVENT_AUDITALLOW_ENABLE 16
#define AVC_EVENT_AUDITALLOW_DISABLE 32
#define AVC_EVENT_AUDITDENY_ENABLE 64
#define AVC_EVENT_AUDITDENY_DISABLE 128
#define AVC_EVENT_ADD_XPERMS 256

#define AVC_CACHE_SLOTS 512
#define AVC_DEF_CACHE_THRESHOLD 512
#define AVC_CACHE_RECLAIM 16

/* The path walk's may-not-block bit in an audit flags word. */
#define MAY_NOT_BLOCK_AUDIT 0x80

/* The counters are unsigned and wrap to 0 on overflow; a system-wide figure is the sum over the
   processors. */
struct avc_cache_stats {
	unsigned int lookups;
	unsigned int misses;
	unsigned int allocations;
	unsigned int reclaims;
	unsigned int frees;
};

struct sevarno_audit_data {
	u32 ssid;
	u32 tsid;
	u16 tclass;
	u32 requested;
	u32 audited;
	u32 denied;
	int result;
};

/* Counted on each processor without atomics; sevarnofs shows one line per processor. */
DECLARE_PER_CPU(struct avc_cache_stats, avc_cache_stats_percpu);

extern "C" {
extern unsigned int avc_cache_threshold;
extern int sevarno_enforcing;

void avc_init(void);
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags, struct av_decision *avd);
int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata);
int avc_has_perm_flags(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata,
		       int flags);
int avc_has_extended_perms(u32 ssid, u32 tsid, u16 tclass, u32 requested, u8 driver, u8 xperm,
			   struct common_audit_data *ad);
int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied, int result,
		   struct common_audit_data *a, unsigned flags);
int avc_ss_reset(u32 seqno);
int avc_add_callback(int (*callback)(u32 event), u32 events);
u32 avc_policy_seqno(void);
int avc_get_hash_stats(char *page);
void avc_disable(void);
}

/* Returns the permission bits to log and stores the refused ones in *deniedp, which is written on
   every path, even when nothing is to be logged. With requested 0x6, allowed 0x2 and
   avd->auditdeny 0x4, both come out as 0x4. */
static inline u32 avc_audit_required(u32 requested, struct av_decision *avd, int result, u32 auditdeny,
				     u32 *deniedp)
{
	u32 denied = requested & ~avd->allowed, audited;
	if (denied) {
		audited = denied & avd->auditdeny;
		/* A nonzero auditdeny silences the whole record unless it shares a bit with
		   avd->auditdeny; 0 skips this test. */
		if (auditdeny && !(auditdeny & avd->auditdeny))
			audited = 0;
	} else if (result) {
		/* The vector allows everything but the check still failed, so the full request counts as
		   denied and is logged whatever the audit masks say. */
		audited = denied = requested;
	} else {
		audited = requested & avd->auditallow;
	}
	*deniedp = denied;
	return audited;
}

/* The return value is about the auditing, not the permission: 0 when there is nothing to log, even
   if result is an error. The caller must keep result itself. */
static inline int avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct av_decision *avd, int result,
			    struct common_audit_data *a, int flags)
{
	u32 audited, denied;
	audited = avc_audit_required(requested, avd, result, 0, &denied);
	if (!audited)
		return 0;
	return slow_avc_audit(ssid, tsid, tclass, requested, audited, denied, result, a, flags);
}
