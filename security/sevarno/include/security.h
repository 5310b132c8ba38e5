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
#define SECINITSID_PORT 9
#define SECINITSID_NETIF 10
#define SECINITSID_NODE 12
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

/* 256 bits: bit n is bit (n & 31) of word n >> 5. */
struct extended_perms_data {
	u32 p[8];
};

#define EXTENDED_PERMS_DATA_GET(n, data) ((data)[(n) >> 5] & (1U << ((n) & 0x1f)))
#define EXTENDED_PERMS_DATA_SET(n, data) ((data)[(n) >> 5] |= (1U << ((n) & 0x1f)))

/* Which ioctl drivers a decision's extended rules name; len 0: none applies. */
struct extended_perms {
	u16 len;
	struct extended_perms_data drivers;
};

#define XPERMS_ALLOWED 1
#define XPERMS_AUDITALLOW 2
#define XPERMS_DONTAUDIT 4

/* The command functions of one driver: the blocks named in used are filled. */
struct extended_perms_decision {
	u8 used;
	u8 driver;
	struct extended_perms_data *allowed;
	struct extended_perms_data *auditallow;
	struct extended_perms_data *dontaudit;
};

#define POLICYDB_CAPABILITY_NETPEER 0
#define POLICYDB_CAPABILITY_OPENPERM 1
#define POLICYDB_CAPABILITY_ALWAYSNETWORK 3
#define POLICYDB_CAPABILITY_NUM 4

extern "C" {
extern int ss_initialized;
extern int sevarno_checkreqprot;
extern int sevarno_policycap_netpeer;
extern int sevarno_policycap_openperm;
extern int sevarno_policycap_alwaysnetwork;
int security_policycap_supported(unsigned int req_cap);

int security_load_policy(void *data, size_t len);
void security_compute_av(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd, struct extended_perms *xperms);
void security_compute_xperms_decision(u32 ssid, u32 tsid, u16 orig_tclass, u8 driver,
				      struct extended_perms_decision *xpermd);
int security_get_classes(char ***classes, int *nclasses);
int security_get_permissions(char *classname, char ***perms, int *nperms);
int security_get_bools(int *len, char ***names, int **values);
int security_set_bools(int len, int *values);
int security_get_bool_value(int index);
int security_bounded_transition(u32 old_sid, u32 new_sid);
int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid);
/* The same three computations with a policy class number (the query files). */
int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid);
int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
/* The contexts of a user reachable from fromsid; *sids is the caller's to free. */
int security_get_user_sids(u32 fromsid, char *username, u32 **sids, u32 *nel);
int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 orig_tclass);
int security_validate_transition_user(u32 oldsid, u32 newsid, u32 tasksid, u16 tclass);
int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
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
struct super_block;
int security_fs_use(struct super_block *sb);
int security_port_sid(u8 protocol, u16 port, u32 *out_sid);
int security_netif_sid(char *name, u32 *if_sid);
int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid);
/* Audit rules on labels: compiled per field, matched against a SID, recompiled after every load. */
struct audit_krule;
struct audit_context;
int sevarno_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule);
int sevarno_audit_rule_known(struct audit_krule *rule);
int sevarno_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule, struct audit_context *actx);
void sevarno_audit_rule_free(void *vrule);
/* The network label's kind that carries no label of its own. */
#define NETLBL_NLTYPE_UNLABELED 5
struct sk_buff;
struct sock;
struct common_audit_data;
/* Packet-marking rules and labelled IPsec policies in force. */
extern atomic_t sevarno_secmark_refcount;
extern atomic_t sevarno_xfrm_refcount;
struct net;
int sevarno_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad);
int sevarno_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto);
/* The packet checks (packet.cpp) and the peer label of a packet (hooks.cpp). */
int sevarno_skb_peerlbl_sid(struct sk_buff *skb, u16 family, u32 *sid);
int sevarno_conn_sid(u32 sk_sid, u32 skb_sid, u32 *conn_sid);
int sevarno_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, const void **addrp, int src, u8 *proto);
int sevarno_inet_sys_rcv_skb(struct net *ns, int ifindex, const void *addrp, u16 family, u32 peer_sid,
			     struct common_audit_data *ad);
int sevarno_sock_rcv_skb_compat(struct sock *sk, struct sk_buff *skb, u16 family);
int sevarno_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
int sevarno_secmark_relabel_packet(u32 sid);
void sevarno_secmark_refcount_inc(void);
void sevarno_secmark_refcount_dec(void);
int sevarno_xfrm_skb_sid(struct sk_buff *skb, u32 *sid);
int sevarno_xfrm_decode_session(struct sk_buff *skb, u32 *sid, int ckall);
/* The IPsec hooks (xfrm.cpp). */
void sevarno_xfrm_notify_policyload(void);
struct xfrm_sec_ctx;
struct xfrm_user_sec_ctx;
struct xfrm_state;
struct xfrm_policy;
struct flowi;
int sevarno_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp);
int sevarno_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp);
void sevarno_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int sevarno_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int sevarno_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *uctx);
int sevarno_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid);
void sevarno_xfrm_state_free(struct xfrm_state *x);
int sevarno_xfrm_state_delete(struct xfrm_state *x);
int sevarno_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir);
int sevarno_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl);
int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid);
int security_node_sid(u16 domain, void *addrp, u32 addrlen, u32 *out_sid);
/* A fresh image of the live policy in a buffer the caller frees with vfree. */
int security_read_policy(void **data, size_t *len);
int security_genfs_sid(const char *fstype, char *path, u16 orig_sclass, u32 *sid);
}
