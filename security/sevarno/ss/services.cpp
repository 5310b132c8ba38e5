/*
 * The security server: the live policy and SID table, conversions between
 * SIDs and context texts, the access-vector and label computations, the
 * class mapping and policy loads. Everything here runs under policy_rwlock
 * for reading; a load switches policy, table and mapping under it for
 * writing.
 */
#define pr_fmt(fmt) fmt

#define AUDIT_MAC_CONFIG_CHANGE 1405
#define AUDIT_SEVARNO_ERR 1401

#include "../include/avc.h"
#include "../include/classmap.h"
#include "../include/security.h"
#include "mls.h"
#include "policy_file.h"
#include "policydb.h"
#include "sidtab.h"

#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

struct sevarno_mapping {
	u16 value;
	unsigned int num_perms;
	u32 perms[sizeof(u32) * 8];
};

/*
 * The live policy and SID table share their names with their types, so
 * they sit at file scope (internal linkage) rather than in the namespace.
 */
static DEFINE_RWLOCK(policy_rwlock);
static constinit struct policydb policydb;
static constinit struct sidtab sidtab;
static constinit u32 latest_granting;
static constinit struct sevarno_mapping *current_mapping;
static constinit u16 current_mapping_size;

namespace {



/* ---- class mapping ---- */

int sevarno_set_mapping(struct policydb *pol, struct sevarno_mapping **out_map_p, u16 *out_map_size)
{
	u16 n = 0;
	bool print_unknown_handle = false;

	while (secclass_map[n].name)
		n++;
	auto *out_map = static_cast<struct sevarno_mapping *>(kcalloc(n + 1, sizeof(struct sevarno_mapping), GFP_ATOMIC));
	if (!out_map)
		return -ENOMEM;
	for (u16 j = 0; j < n; j++) {
		const struct security_class_mapping *p_in = &secclass_map[j];
		struct sevarno_mapping *p_out = &out_map[j + 1];
		if (!*p_in->name)
			continue;
		p_out->value = string_to_security_class(pol, p_in->name);
		if (!p_out->value) {
			pr_info("SEVarno:  Class %s not defined in policy.\n", p_in->name);
			if (pol->reject_unknown)
				goto err;
			p_out->num_perms = 0;
			print_unknown_handle = true;
			continue;
		}
		unsigned k = 0;
		for (; p_in->perms[k]; k++) {
			if (!*p_in->perms[k])
				continue;
			p_out->perms[k] = string_to_av_perm(pol, p_out->value, p_in->perms[k]);
			if (!p_out->perms[k]) {
				pr_info("SEVarno:  Permission %s in class %s not defined in policy.\n", p_in->perms[k],
					p_in->name);
				if (pol->reject_unknown)
					goto err;
				print_unknown_handle = true;
			}
		}
		p_out->num_perms = k;
	}
	if (print_unknown_handle)
		pr_info("SEVarno: the above unknown classes and permissions will be %s\n",
			pol->allow_unknown ? "allowed" : "denied");
	*out_map_p = out_map;
	*out_map_size = n + 1;
	return 0;
err:
	kfree(out_map);
	return -EINVAL;
}

u16 unmap_class(u16 tclass)
{
	if (tclass < current_mapping_size)
		return current_mapping[tclass].value;
	return tclass;
}

void map_decision(u16 tclass, struct av_decision *avd, int allow_unknown)
{
	if (tclass >= current_mapping_size)
		return;
	const struct sevarno_mapping *m = &current_mapping[tclass];
	unsigned n = m->num_perms;
	u32 allowed = 0, auditallow = 0, auditdeny = 0;
	for (unsigned i = 0; i < n; i++) {
		if ((avd->allowed & m->perms[i]) || (allow_unknown && !m->perms[i]))
			allowed |= 1U << i;
		if (avd->auditallow & m->perms[i])
			auditallow |= 1U << i;
		if ((avd->auditdeny & m->perms[i]) || (!allow_unknown && !m->perms[i]))
			auditdeny |= 1U << i;
	}
	for (unsigned i = n; i < 32; i++)
		auditdeny |= 1U << i;
	avd->allowed = allowed;
	avd->auditallow = auditallow;
	avd->auditdeny = auditdeny;
}

/* ---- access vectors ---- */

int constraint_expr_eval(struct context *scontext, struct context *tcontext, struct context *xcontext,
			 struct constraint_expr *cexpr)
{
	int s[CEXPR_MAXDEPTH];
	int sp = -1;

	for (struct constraint_expr *e = cexpr; e; e = e->next) {
		switch (e->expr_type) {
		case CEXPR_NOT:
			if (sp < 0)
				return 0;
			s[sp] = !s[sp];
			continue;
		case CEXPR_AND:
		case CEXPR_OR:
			if (sp < 1)
				return 0;
			sp--;
			s[sp] = e->expr_type == CEXPR_AND ? (s[sp] && s[sp + 1]) : (s[sp] || s[sp + 1]);
			continue;
		case CEXPR_ATTR: {
			if (sp == CEXPR_MAXDEPTH - 1)
				return 0;
			u32 v1 = 0, v2 = 0;
			const struct mls_level *l1 = nullptr, *l2 = nullptr;
			switch (e->attr) {
			case CEXPR_USER: v1 = scontext->user; v2 = tcontext->user; break;
			case CEXPR_TYPE: v1 = scontext->type; v2 = tcontext->type; break;
			case CEXPR_ROLE: {
				v1 = scontext->role;
				v2 = tcontext->role;
				if (e->op == CEXPR_EQ || e->op == CEXPR_NEQ || !policydb.role_val_to_struct)
					break;
				struct role_datum *r1 = policydb.role_val_to_struct[v1 - 1];
				struct role_datum *r2 = policydb.role_val_to_struct[v2 - 1];
				int val;
				switch (e->op) {
				case CEXPR_DOM: val = ebitmap_get_bit(&r1->dominates, v2 - 1); break;
				case CEXPR_DOMBY: val = ebitmap_get_bit(&r2->dominates, v1 - 1); break;
				case CEXPR_INCOMP:
					val = !ebitmap_get_bit(&r1->dominates, v2 - 1) &&
					      !ebitmap_get_bit(&r2->dominates, v1 - 1);
					break;
				default: val = 0; break;
				}
				s[++sp] = val;
				continue;
			}
			case CEXPR_L1L2: l1 = &scontext->range.level[0]; l2 = &tcontext->range.level[0]; break;
			case CEXPR_L1H2: l1 = &scontext->range.level[0]; l2 = &tcontext->range.level[1]; break;
			case CEXPR_H1L2: l1 = &scontext->range.level[1]; l2 = &tcontext->range.level[0]; break;
			case CEXPR_H1H2: l1 = &scontext->range.level[1]; l2 = &tcontext->range.level[1]; break;
			case CEXPR_L1H1: l1 = &scontext->range.level[0]; l2 = &scontext->range.level[1]; break;
			case CEXPR_L2H2: l1 = &tcontext->range.level[0]; l2 = &tcontext->range.level[1]; break;
			default: return 0;
			}
			int val;
			if (l1) {
				switch (e->op) {
				case CEXPR_EQ: val = mls_level_eq(l1, l2); break;
				case CEXPR_NEQ: val = !mls_level_eq(l1, l2); break;
				case CEXPR_DOM: val = mls_level_dom(l1, l2); break;
				case CEXPR_DOMBY: val = mls_level_dom(l2, l1); break;
				case CEXPR_INCOMP: val = mls_level_incomp(l2, l1); break;
				default: return 0;
				}
			} else {
				switch (e->op) {
				case CEXPR_EQ: val = v1 == v2; break;
				case CEXPR_NEQ: val = v1 != v2; break;
				default: return 0;
				}
			}
			s[++sp] = val;
			continue;
		}
		case CEXPR_NAMES: {
			if (sp == CEXPR_MAXDEPTH - 1)
				return 0;
			struct context *c = scontext;
			if (e->attr & CEXPR_TARGET)
				c = tcontext;
			else if (e->attr & CEXPR_XTARGET)
				c = xcontext;
			if (!c)
				return 0;
			u32 val1 = (e->attr & CEXPR_USER) ? c->user : (e->attr & CEXPR_ROLE) ? c->role : c->type;
			int val;
			switch (e->op) {
			case CEXPR_EQ: val = ebitmap_get_bit(&e->names, val1 - 1); break;
			case CEXPR_NEQ: val = !ebitmap_get_bit(&e->names, val1 - 1); break;
			default: return 0;
			}
			s[++sp] = val;
			continue;
		}
		default:
			return 0;
		}
	}
	return sp == 0 ? s[0] : 0;
}

void type_attribute_bounds_av(struct context *scontext, struct context *tcontext, u16 tclass,
			      struct av_decision *avd);
int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len);

void context_struct_compute_av(struct context *scontext, struct context *tcontext, u16 tclass,
			       struct av_decision *avd)
{
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;

	if (!tclass || tclass > policydb.p_classes.nprim) {
		pr_warn_ratelimited("SEVarno:  Invalid class %hu\n", tclass);
		return;
	}
	struct class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];
	struct avtab_key avkey;
	avkey.target_class = tclass;
	avkey.specified = AVTAB_AV | AVTAB_XPERMS;
	struct ebitmap *sattr = &policydb.type_attr_map_array[scontext->type - 1];
	struct ebitmap *tattr = &policydb.type_attr_map_array[tcontext->type - 1];
	ebitmap_for_each_bit(sattr, [&](u32 i) {
		return ebitmap_for_each_bit(tattr, [&](u32 j) {
			avkey.source_type = (u16)(i + 1);
			avkey.target_type = (u16)(j + 1);
			for (struct avtab_node *node = avtab_search_node(&policydb.te_avtab, &avkey); node;
			     node = avtab_search_node_next(node, avkey.specified)) {
				u16 kind = node->key.specified & ~AVTAB_ENABLED;
				if (kind == AVTAB_ALLOWED)
					avd->allowed |= node->datum.u.data;
				else if (kind == AVTAB_AUDITALLOW)
					avd->auditallow |= node->datum.u.data;
				else if (kind == AVTAB_AUDITDENY)
					avd->auditdeny &= node->datum.u.data;
			}
			cond_compute_av(&policydb.te_cond_avtab, &avkey, avd);
			return 0;
		});
	});

	if (tclass_datum) {
		for (struct constraint_node *c = tclass_datum->constraints; c; c = c->next)
			if ((c->permissions & avd->allowed) && !constraint_expr_eval(scontext, tcontext, nullptr, c->expr))
				avd->allowed &= ~c->permissions;
	}

	if (tclass == policydb.process_class && (avd->allowed & policydb.process_trans_perms) &&
	    scontext->role != tcontext->role) {
		struct role_allow *ra;
		for (ra = policydb.role_allow; ra; ra = ra->next)
			if (scontext->role == ra->role && tcontext->role == ra->new_role)
				break;
		if (!ra)
			avd->allowed &= ~policydb.process_trans_perms;
	}
	type_attribute_bounds_av(scontext, tcontext, tclass, avd);
}

/* Names of a class's permissions by value - 1: the common's first, then its own. */
int perm_name_fill(void *k, void *d, void *args)
{
	auto **names = static_cast<const char **>(args);
	u32 v = static_cast<struct perm_datum *>(d)->value;
	if (v && v <= 32)
		names[v - 1] = static_cast<const char *>(k);
	return 0;
}

void security_dump_masked_av(struct context *scontext, struct context *tcontext, u16 tclass, u32 permissions,
			     const char *reason)
{
	if (!permissions)
		return;
	struct class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];
	const char *names[32] = {};
	if (tclass_datum->comdatum)
		hashtab_map(tclass_datum->comdatum->permissions.table, perm_name_fill, names);
	hashtab_map(tclass_datum->permissions.table, perm_name_fill, names);

	char *scontext_name = nullptr, *tcontext_name = nullptr;
	u32 length;
	if (context_struct_to_string(scontext, &scontext_name, &length) ||
	    context_struct_to_string(tcontext, &tcontext_name, &length))
		goto out;
	{
		struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR);
		if (!ab)
			goto out;
		audit_log_format(ab, "op=security_compute_av reason=%s scontext=%s tcontext=%s tclass=%s perms=", reason,
				 scontext_name, tcontext_name, sym_name(&policydb, SYM_CLASSES, tclass - 1));
		bool first = true;
		for (int i = 0; i < 32; i++) {
			if (!(permissions & (1U << i)))
				continue;
			audit_log_format(ab, "%s%s", first ? "" : ",", names[i] ? names[i] : "????");
			first = false;
		}
		audit_log_end(ab);
	}
out:
	kfree(tcontext_name);
	kfree(scontext_name);
}

/* A bounded type never gets more than its bound would get. */
void type_attribute_bounds_av(struct context *scontext, struct context *tcontext, u16 tclass,
			      struct av_decision *avd)
{
	struct type_datum *source = policydb.type_val_to_struct_array[scontext->type - 1];
	if (!source || !source->bounds)
		return;
	struct context lo_scontext = *scontext, lo_tcontext = *tcontext;
	lo_scontext.type = source->bounds;
	struct type_datum *target = policydb.type_val_to_struct_array[tcontext->type - 1];
	if (target && target->bounds)
		lo_tcontext.type = target->bounds;
	struct av_decision lo_avd;
	context_struct_compute_av(&lo_scontext, &lo_tcontext, tclass, &lo_avd);
	u32 masked = avd->allowed & ~lo_avd.allowed;
	if (!masked)
		return;
	avd->allowed &= ~masked;
	security_dump_masked_av(scontext, tcontext, tclass, masked, "bounds");
}

/* ---- contexts and text ---- */

int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len)
{
	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;
	if (context->len) {
		*scontext_len = context->len;
		if (scontext) {
			*scontext = kstrdup(context->str, GFP_ATOMIC);
			if (!*scontext)
				return -ENOMEM;
		}
		return 0;
	}
	const char *u = sym_name(&policydb, SYM_USERS, context->user - 1);
	const char *r = sym_name(&policydb, SYM_ROLES, context->role - 1);
	const char *t = sym_name(&policydb, SYM_TYPES, context->type - 1);
	*scontext_len += strlen(u) + 1 + strlen(r) + 1 + strlen(t) + 1;
	*scontext_len += mls_compute_context_len(&policydb, context);
	if (!scontext)
		return 0;
	char *buf = static_cast<char *>(kmalloc(*scontext_len, GFP_ATOMIC));
	if (!buf)
		return -ENOMEM;
	char *pos = buf;
	const char *parts[3] = { u, r, t };
	for (const char *part : parts) {
		size_t n = strlen(part);
		memcpy(pos, part, n);
		pos += n;
		*pos++ = ':';
	}
	pos--;
	mls_sid_to_context(&policydb, context, &pos);
	*pos = '\0';
	*scontext = buf;
	return 0;
}

int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext, u32 scontext_len,
			     struct context *ctx, u32 def_sid)
{
	char *scontextp = scontext, *p, oldc;
	int rc;

	context_init(ctx);
	/* user */
	for (p = scontextp; *p && *p != ':'; p++)
		;
	rc = -EINVAL;
	if (*p == 0)
		goto out;
	*p++ = 0;
	{
		auto *usrdatum = static_cast<struct user_datum *>(hashtab_search(pol->p_users.table, scontextp));
		if (!usrdatum)
			goto out;
		ctx->user = usrdatum->value;
	}
	/* role */
	scontextp = p;
	for (; *p && *p != ':'; p++)
		;
	if (*p == 0)
		goto out;
	*p++ = 0;
	{
		auto *role = static_cast<struct role_datum *>(hashtab_search(pol->p_roles.table, scontextp));
		if (!role)
			goto out;
		ctx->role = role->value;
	}
	/* type */
	scontextp = p;
	for (; *p && *p != ':'; p++)
		;
	oldc = *p;
	*p++ = 0;
	{
		auto *typdatum = static_cast<struct type_datum *>(hashtab_search(pol->p_types.table, scontextp));
		if (!typdatum || typdatum->attribute)
			goto out;
		ctx->type = typdatum->value;
	}
	rc = mls_context_to_sid(pol, oldc, &p, ctx, sidtabp, def_sid);
	if (rc)
		goto out;
	rc = -EINVAL;
	if ((u32)(p - scontext) < scontext_len)
		goto out;
	if (!policydb_context_isvalid(pol, ctx))
		goto out;
	return 0;
out:
	context_destroy(ctx);
	return rc;
}

int security_sid_to_context_core(u32 sid, char **scontext, u32 *scontext_len, int force)
{
	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;

	if (!ss_initialized) {
		if (sid <= SECINITSID_NUM) {
			const char *name = initial_sid_name(sid);
			*scontext_len = strlen(name) + 1;
			if (!scontext)
				return 0;
			*scontext = static_cast<char *>(kmemdup(name, *scontext_len, GFP_ATOMIC));
			return *scontext ? 0 : -ENOMEM;
		}
		pr_err("SEVarno: %s:  called before initial load_policy on unknown SID %d\n",
		       "security_sid_to_context_core", sid);
		return -EINVAL;
	}
	read_lock(&policy_rwlock);
	struct context *context = force ? sidtab_search_force(&sidtab, sid) : sidtab_search(&sidtab, sid);
	int rc;
	if (!context) {
		pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_sid_to_context_core", sid);
		rc = -EINVAL;
	} else {
		rc = context_struct_to_string(context, scontext, scontext_len);
	}
	read_unlock(&policy_rwlock);
	return rc;
}

int security_context_to_sid_core(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp_flags,
				 int force)
{
	char *scontext2, *str = nullptr;
	struct context context;
	int rc;

	if (!scontext_len)
		return -EINVAL;
	if (!ss_initialized) {
		for (u32 i = 1; i < SECINITSID_NUM; i++) {
			const char *name = initial_sid_name(i);
			size_t n = strlen(name);
			if (n <= scontext_len && !strncmp(scontext, name, n) && (n == scontext_len || !scontext[n])) {
				*sid = i;
				return 0;
			}
		}
		*sid = SECINITSID_KERNEL;
		return 0;
	}
	*sid = SECSID_NULL;
	scontext2 = static_cast<char *>(kmalloc(scontext_len + 1, gfp_flags));
	if (!scontext2)
		return -ENOMEM;
	memcpy(scontext2, scontext, scontext_len);
	scontext2[scontext_len] = 0;
	if (force) {
		str = static_cast<char *>(kmemdup(scontext2, scontext_len + 1, gfp_flags));
		if (!str) {
			kfree(scontext2);
			return -ENOMEM;
		}
	}
	read_lock(&policy_rwlock);
	rc = string_to_context_struct(&policydb, &sidtab, scontext2, scontext_len, &context, def_sid);
	if (rc == -EINVAL && force) {
		context.str = str;
		context.len = scontext_len;
		str = nullptr;
	} else if (rc) {
		goto out_unlock;
	}
	rc = sidtab_context_to_sid(&sidtab, &context, sid);
	context_destroy(&context);
out_unlock:
	read_unlock(&policy_rwlock);
	kfree(scontext2);
	kfree(str);
	return rc;
}

/* ---- label computation ---- */

int compute_sid_core(u32 ssid, u32 tsid, u16 tclass, u32 specified, const char *objname, u32 *out_sid)
{
	struct context newcontext;
	int rc = 0;

	if (!ss_initialized) {
		*out_sid = tclass == SECCLASS_PROCESS ? ssid : tsid;
		return 0;
	}
	context_init(&newcontext);
	read_lock(&policy_rwlock);
	u16 ptclass = unmap_class(tclass);
	bool is_process = tclass == SECCLASS_PROCESS;
	struct context *scontext = sidtab_search(&sidtab, ssid);
	struct context *tcontext = sidtab_search(&sidtab, tsid);
	if (!scontext || !tcontext) {
		pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_compute_sid", !scontext ? ssid : tsid);
		rc = -EINVAL;
		goto out_unlock;
	}
	newcontext.user = scontext->user;
	newcontext.role = is_process ? scontext->role : OBJECT_R_VAL;
	newcontext.type = is_process ? scontext->type : tcontext->type;
	{
		struct avtab_key avkey = { (u16)scontext->type, (u16)tcontext->type, ptclass, (u16)specified };
		struct avtab_datum *avdatum = ptclass ? avtab_search(&policydb.te_avtab, &avkey) : nullptr;
		if (avdatum)
			newcontext.type = avdatum->u.data;
		if (objname && ptclass) {
			struct filename_trans ft = { scontext->type, tcontext->type, ptclass, objname };
			auto *otype = static_cast<struct filename_trans_datum *>(hashtab_search(policydb.filename_trans, &ft));
			if (otype)
				newcontext.type = otype->otype;
		}
	}
	if (is_process) {
		for (struct role_trans *tr = policydb.role_tr; tr; tr = tr->next)
			if (tr->role == scontext->role && tr->type == tcontext->type && tr->tclass == ptclass) {
				newcontext.role = tr->new_role;
				break;
			}
	}
	/* New objects take the source's low level; processes keep their range. */
	if (policydb.mls_enabled) {
		rc = is_process ? mls_range_cpy(&newcontext.range, &scontext->range)
				: (mls_level_cpy(&newcontext.range.level[0], &scontext->range.level[0]) ?:
				   mls_level_cpy(&newcontext.range.level[1], &scontext->range.level[0]));
		if (rc)
			goto out_unlock;
	}
	if (!policydb_context_isvalid(&policydb, &newcontext)) {
		/* An invalid result keeps the target's label rather than inventing one. */
		context_destroy(&newcontext);
		*out_sid = is_process ? ssid : tsid;
		goto out_unlock;
	}
	rc = sidtab_context_to_sid(&sidtab, &newcontext, out_sid);
out_unlock:
	read_unlock(&policy_rwlock);
	context_destroy(&newcontext);
	return rc;
}

/* ---- policy load ---- */

void security_load_policycaps(void)
{
	sevarno_policycap_netpeer = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_NETPEER);
	sevarno_policycap_openperm = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_OPENPERM);
	sevarno_policycap_alwaysnetwork = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_ALWAYSNETWORK);
}

/* Booleans the new policy shares by name with the live one keep their values. */
int carry_booleans(struct policydb *newp)
{
	int nbools, *bvalues;
	char **bnames;
	int rc = security_get_bools(&nbools, &bnames, &bvalues);
	if (rc)
		return rc;
	for (int i = 0; i < nbools; i++) {
		auto *b = static_cast<struct cond_bool_datum *>(hashtab_search(newp->p_bools.table, bnames[i]));
		if (b)
			b->state = bvalues[i];
		kfree(bnames[i]);
	}
	kfree(bnames);
	kfree(bvalues);
	for (struct cond_node *cur = newp->cond_list; cur; cur = cur->next) {
		rc = evaluate_cond_node(newp, cur);
		if (rc)
			return rc;
	}
	return 0;
}

struct convert_context_args {
	struct policydb *oldp;
	struct sidtab *newsidtab;
};

/* Carries a SID of the old table into the new one by its text. */
int clone_by_text(u32 sid, struct context *c, void *p)
{
	auto *args = static_cast<struct convert_context_args *>(p);
	if (sid <= SECINITSID_NUM)
		return 0;
	char *s = nullptr;
	u32 len = 0;
	struct context newc;
	int rc;

	if (c->len) {
		s = kstrdup(c->str, GFP_KERNEL);
		len = c->len;
		if (!s)
			return -ENOMEM;
	} else {
		struct policydb saved = policydb;
		policydb = *args->oldp;
		rc = context_struct_to_string(c, &s, &len);
		policydb = saved;
		if (rc)
			return rc;
		len = strlen(s);
	}
	char *copy = kstrdup(s, GFP_KERNEL);
	if (!copy) {
		kfree(s);
		return -ENOMEM;
	}
	rc = string_to_context_struct(&policydb, args->newsidtab, copy, len, &newc, SECSID_NULL);
	kfree(copy);
	if (rc) {
		/* The new policy does not know it: it stays, unmapped, under its SID. */
		context_init(&newc);
		newc.str = s;
		newc.len = len;
		s = nullptr;
		pr_info("SEVarno:  Context %s became invalid (unmapped).\n", newc.str);
	}
	rc = sidtab_insert(args->newsidtab, sid, &newc);
	context_destroy(&newc);
	kfree(s);
	return rc;
}

} // namespace

extern "C" {

constinit int ss_initialized;
constinit int sevarno_policycap_netpeer;
constinit int sevarno_policycap_openperm;
constinit int sevarno_policycap_alwaysnetwork;

int security_policycap_supported(unsigned int req_cap)
{
	read_lock(&policy_rwlock);
	int rc = ebitmap_get_bit(&policydb.policycaps, req_cap);
	read_unlock(&policy_rwlock);
	return rc;
}

int security_mls_enabled(void)
{
	return policydb.mls_enabled;
}

int security_get_reject_unknown(void)
{
	return ss_initialized ? policydb.reject_unknown : 0;
}

int security_get_allow_unknown(void)
{
	return ss_initialized ? policydb.allow_unknown : 0;
}

size_t security_policydb_len(void)
{
	read_lock(&policy_rwlock);
	size_t len = policydb.len;
	read_unlock(&policy_rwlock);
	return len;
}

void security_compute_av(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd, struct extended_perms *xperms)
{
	read_lock(&policy_rwlock);
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;
	avd->seqno = latest_granting;
	avd->flags = 0;
	if (xperms) {
		xperms->len = 0;
		memset(xperms->drivers, 0, sizeof(xperms->drivers));
	}
	if (!ss_initialized) {
		avd->allowed = 0xffffffff;
		goto out;
	}
	{
		struct context *scontext = sidtab_search(&sidtab, ssid);
		if (!scontext) {
			pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_compute_av", ssid);
			goto out;
		}
		if (ebitmap_get_bit(&policydb.permissive_map, scontext->type))
			avd->flags |= AVD_FLAGS_PERMISSIVE;
		struct context *tcontext = sidtab_search(&sidtab, tsid);
		if (!tcontext) {
			pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_compute_av", tsid);
			goto out;
		}
		u16 tclass = unmap_class(orig_tclass);
		if (!tclass) {
			if (orig_tclass && policydb.allow_unknown)
				avd->allowed = 0xffffffff;
			goto out;
		}
		context_struct_compute_av(scontext, tcontext, tclass, avd);
		map_decision(orig_tclass, avd, policydb.allow_unknown);
	}
out:
	read_unlock(&policy_rwlock);
}

int security_bounded_transition(u32 old_sid, u32 new_sid)
{
	int rc = 0;
	if (!ss_initialized)
		return 0;
	read_lock(&policy_rwlock);
	struct context *oldc = sidtab_search(&sidtab, old_sid);
	struct context *newc = sidtab_search(&sidtab, new_sid);
	if (!oldc || !newc) {
		pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_bounded_transition", !oldc ? old_sid : new_sid);
		rc = -EINVAL;
		goto out;
	}
	{
		u32 index = newc->type;
		rc = -EPERM;
		/* The new type must reach the old one through its bounds. */
		for (int depth = 0; index && depth < 4; depth++) {
			if (index == oldc->type) {
				rc = 0;
				break;
			}
			struct type_datum *t = policydb.type_val_to_struct_array[index - 1];
			index = t ? t->bounds : 0;
		}
	}
out:
	read_unlock(&policy_rwlock);
	return rc;
}

static int get_classes_callback(void *k, void *d, void *args)
{
	auto **classes = static_cast<char **>(args);
	u32 value = static_cast<struct class_datum *>(d)->value;
	/* Values were checked by the index: 1 to the class count; the first name of a value is kept. */
	if (classes[value - 1])
		return 0;
	classes[value - 1] = kstrdup(static_cast<char *>(k), GFP_ATOMIC);
	return classes[value - 1] ? 0 : -ENOMEM;
}

int security_get_classes(char ***classes, int *nclasses)
{
	read_lock(&policy_rwlock);
	*nclasses = (int)policydb.p_classes.nprim;
	*classes = static_cast<char **>(kcalloc(*nclasses ? *nclasses : 1, sizeof(char *), GFP_ATOMIC));
	int rc = *classes ? hashtab_map(policydb.p_classes.table, get_classes_callback, *classes) : -ENOMEM;
	if (rc && *classes) {
		for (int i = 0; i < *nclasses; i++)
			kfree((*classes)[i]);
		kfree(*classes);
	}
	read_unlock(&policy_rwlock);
	return rc;
}

struct perm_names {
	char **perms;
	int n;
};

static int get_permissions_callback(void *k, void *d, void *args)
{
	auto *names = static_cast<struct perm_names *>(args);
	char **perms = names->perms;
	u32 value = static_cast<struct perm_datum *>(d)->value;
	/* Values are those of the image: only ones inside the class's count have a slot. */
	if (!value || value > (u32)names->n)
		return 0;
	if (perms[value - 1])
		return 0;
	perms[value - 1] = kstrdup(static_cast<char *>(k), GFP_ATOMIC);
	return perms[value - 1] ? 0 : -ENOMEM;
}

int security_get_permissions(char *classname, char ***perms, int *nperms)
{
	int rc = -ENOMEM;
	read_lock(&policy_rwlock);
	auto *match = static_cast<struct class_datum *>(hashtab_search(policydb.p_classes.table, classname));
	if (!match) {
		pr_err("SEVarno: %s:  unrecognized class %s\n", "security_get_permissions", classname);
		read_unlock(&policy_rwlock);
		return -EINVAL;
	}
	*nperms = (int)match->permissions.nprim;
	if (*nperms > 32)
		*nperms = 32;
	*perms = static_cast<char **>(kcalloc(*nperms ? *nperms : 1, sizeof(char *), GFP_ATOMIC));
	if (!*perms)
		goto out;
	rc = 0;
	{
		struct perm_names names = { *perms, *nperms };
		if (match->comdatum)
			rc = hashtab_map(match->comdatum->permissions.table, get_permissions_callback, &names);
		if (!rc)
			rc = hashtab_map(match->permissions.table, get_permissions_callback, &names);
	}
	if (rc) {
		for (int i = 0; i < *nperms; i++)
			kfree((*perms)[i]);
		kfree(*perms);
	}
out:
	read_unlock(&policy_rwlock);
	return rc;
}

int security_get_bools(int *len, char ***names, int **values)
{
	int rc = -ENOMEM;
	read_lock(&policy_rwlock);
	*names = nullptr;
	*values = nullptr;
	*len = (int)policydb.p_bools.nprim;
	if (!*len) {
		read_unlock(&policy_rwlock);
		return 0;
	}
	*names = static_cast<char **>(kcalloc(*len, sizeof(char *), GFP_ATOMIC));
	*values = static_cast<int *>(kcalloc(*len, sizeof(int), GFP_ATOMIC));
	if (!*names || !*values)
		goto err;
	for (int i = 0; i < *len; i++) {
		(*values)[i] = policydb.bool_val_to_struct[i]->state;
		(*names)[i] = kstrdup(sym_name(&policydb, SYM_BOOLS, i), GFP_ATOMIC);
		if (!(*names)[i])
			goto err;
	}
	read_unlock(&policy_rwlock);
	return 0;
err:
	if (*names)
		for (int i = 0; i < *len; i++)
			kfree((*names)[i]);
	kfree(*names);
	kfree(*values);
	*names = nullptr;
	*values = nullptr;
	*len = 0;
	read_unlock(&policy_rwlock);
	return rc;
}

int security_set_bools(int len, int *values)
{
	write_lock(&policy_rwlock);
	if (len != (int)policydb.p_bools.nprim) {
		write_unlock(&policy_rwlock);
		return -EFAULT;
	}
	for (int i = 0; i < len; i++) {
		int v = values[i] != 0;
		if (v != policydb.bool_val_to_struct[i]->state) {
			audit_log(current->audit_context, GFP_ATOMIC, AUDIT_MAC_CONFIG_CHANGE,
				  "bool=%s val=%d old_val=%d auid=%u ses=%u", sym_name(&policydb, SYM_BOOLS, i), v,
				  policydb.bool_val_to_struct[i]->state,
				  from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
		}
		policydb.bool_val_to_struct[i]->state = v;
	}
	for (struct cond_node *cur = policydb.cond_list; cur; cur = cur->next)
		evaluate_cond_node(&policydb, cur);
	u32 seqno = ++latest_granting;
	write_unlock(&policy_rwlock);
	avc_ss_reset(seqno);
	return 0;
}

int security_get_bool_value(int index)
{
	int rc;
	read_lock(&policy_rwlock);
	if (index < 0 || index >= (int)policydb.p_bools.nprim)
		rc = -EFAULT;
	else
		rc = policydb.bool_val_to_struct[index]->state;
	read_unlock(&policy_rwlock);
	return rc;
}

int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid)
{
	return compute_sid_core(ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid);
}

int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len)
{
	return security_sid_to_context_core(sid, scontext, scontext_len, 0);
}

int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len)
{
	return security_sid_to_context_core(sid, scontext, scontext_len, 1);
}

int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *sid, gfp_t gfp)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, SECSID_NULL, gfp, 0);
}

int security_context_str_to_sid(const char *scontext, u32 *sid, gfp_t gfp)
{
	return security_context_to_sid(scontext, strlen(scontext), sid, gfp);
}

int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp_flags)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, def_sid, gfp_flags, 1);
}

int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, SECSID_NULL, GFP_KERNEL, 1);
}

int security_load_policy(void *data, size_t len)
{
	struct policydb newpolicydb;
	struct sidtab newsidtab;
	struct sevarno_mapping *map;
	u16 map_size;
	struct policy_file file = { static_cast<char *>(data), len };
	int rc;

	if (!ss_initialized) {
		rc = policydb_read(&policydb, &file);
		if (rc)
			return rc;
		policydb.len = len;
		rc = sevarno_set_mapping(&policydb, &current_mapping, &current_mapping_size);
		if (rc) {
			policydb_destroy(&policydb);
			return rc;
		}
		rc = policydb_load_isids(&policydb, &sidtab);
		if (rc) {
			sidtab_destroy(&sidtab);
			kfree(current_mapping);
			current_mapping = nullptr;
			current_mapping_size = 0;
			policydb_destroy(&policydb);
			return rc;
		}
		security_load_policycaps();
		WRITE_ONCE(ss_initialized, 1);
		u32 seqno = ++latest_granting;
		sevarno_complete_init();
		avc_ss_reset(seqno);
		return 0;
	}

	rc = policydb_read(&newpolicydb, &file);
	if (rc)
		return rc;
	newpolicydb.len = len;
	rc = sevarno_set_mapping(&newpolicydb, &map, &map_size);
	if (rc)
		goto err_policy;
	rc = policydb_load_isids(&newpolicydb, &newsidtab);
	if (rc)
		goto err_sidtab;
	rc = carry_booleans(&newpolicydb);
	if (rc) {
		pr_err("SEVarno:  unable to preserve booleans\n");
		goto err_sidtab;
	}

	/* Carry every non-initial SID over; the old table takes no new SIDs meanwhile. */
	sidtab_shutdown(&sidtab);
	{
		struct policydb oldpolicydb;
		struct convert_context_args args = { &oldpolicydb, &newsidtab };
		read_lock(&policy_rwlock);
		oldpolicydb = policydb;
		read_unlock(&policy_rwlock);
		write_lock(&policy_rwlock);
		policydb = newpolicydb;
		rc = sidtab_map(&sidtab, clone_by_text, &args);
		policydb = oldpolicydb;
		write_unlock(&policy_rwlock);
		if (rc) {
			pr_err("SEVarno:  unable to convert the internal representation of contexts in the new SID table\n");
			goto err_sidtab;
		}

		struct sidtab oldsidtab;
		struct sevarno_mapping *oldmap;
		write_lock(&policy_rwlock);
		sidtab_set(&oldsidtab, &sidtab);
		sidtab_set(&sidtab, &newsidtab);
		policydb = newpolicydb;
		security_load_policycaps();
		oldmap = current_mapping;
		current_mapping = map;
		current_mapping_size = map_size;
		u32 seqno = ++latest_granting;
		write_unlock(&policy_rwlock);

		policydb_destroy(&oldpolicydb);
		sidtab_destroy(&oldsidtab);
		kfree(oldmap);
		avc_ss_reset(seqno);
	}
	return 0;
err_sidtab:
	sidtab_destroy(&newsidtab);
	kfree(map);
err_policy:
	policydb_destroy(&newpolicydb);
	return rc;
}

} // extern "C"
