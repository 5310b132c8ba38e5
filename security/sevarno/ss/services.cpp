/*
 * The security server: the live policy and SID table, conversions between
 * SIDs and context texts, the access-vector and label computations, the
 * class mapping and policy loads. Everything here runs under policy_rwlock
 * for reading; a load switches policy, table and mapping under it for
 * writing.
 */
#define pr_fmt(fmt) fmt

// Answers permission and labelling questions from the loaded policy: SIDs are looked up in the
// table as contexts, rules are evaluated on those, and the result leaves as an access vector or a
// new SID. Kernel callers use the built-in class numbering, translated through the mapping on the
// way in and back for decisions; user variants use policy numbers directly. A later load builds a
// second policy, table and mapping completely, then swaps all three together. Loads and boolean
// commits raise a sequence number that outdates earlier decisions and audit rules. Queries that
// test ss_initialized take fixed early exits until the first load publishes it.
#define AUDIT_MAC_CONFIG_CHANGE 1405
#define AUDIT_SEVARNO_ERR 1401

#include "../include/avc.h"
#include "../include/classmap.h"
#include "../include/security.h"
#include "../include/status.h"
#include "mls.h"
#include "policy_file.h"
#include "policydb.h"
#include "sidtab.h"

#include <varno/audit.h>
#include "../../../kernel/audit.h"
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include "../include/objsec.h"
#include <varno/sched.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/spinlock.h>
#include <varno/string.h>

// One kernel class in the policy's numbers. value is the policy class, 0 when the policy lacks it;
// perms[i] is the policy's mask for kernel permission bit i, 0 when the policy does not know it.
// The array is as wide as an access vector, so an entry of secclass_map must not list more than 32
// permissions.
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
// sidtab_search returns pointers into this table. They are used only while policy_rwlock is held,
// because a load replaces the table and destroys the old one.
static constinit struct sidtab sidtab;
// Goes up by one for each completed load and each boolean commit. Decisions and audit rules carry
// the value they were made under, so a lower number means an earlier policy state.
static constinit u32 latest_granting;
// Indexed by kernel class number. Slot 0 is never filled, so class 0 maps to 0, and
// current_mapping_size counts that slot: it is one more than the number of entries in
// secclass_map.
static constinit struct sevarno_mapping *current_mapping;
static constinit u16 current_mapping_size;

namespace {

/* Tells the status page and the netlink listeners that a policy or boolean change took effect. */
void policy_changed(u32 seqno)
{
	sevnl_notify_policyload(seqno);
	sevarno_status_update_policyload((int)seqno);
	sevarno_xfrm_notify_policyload();
}

/* ---- class mapping ---- */

int sevarno_set_mapping(struct policydb *pol, struct sevarno_mapping **out_map_p, u16 *out_map_size)
{
	// The two outputs are written only at the end, so a failed load leaves the caller's mapping as
	// it was.
	u16 n = 0;
	bool print_unknown_handle = false;

	while (secclass_map[n].name)
		n++;
	// The extra element is the unused slot 0, and the zeroing matters: entries skipped below must
	// read as value 0 with no permissions.
	auto *out_map = static_cast<struct sevarno_mapping *>(kcalloc(n + 1, sizeof(struct sevarno_mapping), GFP_ATOMIC));
	if (!out_map)
		return -ENOMEM;
	for (u16 j = 0; j < n; j++) {
		const struct security_class_mapping *p_in = &secclass_map[j];
		struct sevarno_mapping *p_out = &out_map[j + 1];
		// A blank class name only holds a number in the map. Its slot stays zero and the classes
		// after it keep their positions.
		if (!*p_in->name)
			continue;
		p_out->value = string_to_security_class(pol, p_in->name);
		if (!p_out->value) {
			pr_info("SEVarno:  Class %s not defined in policy.\n", p_in->name);
			// A policy that rejects unknown classes fails the whole load here; otherwise the class
			// stays at value 0 and compute_av settles it by allow_unknown.
			if (pol->reject_unknown)
				goto err;
			p_out->num_perms = 0;
			print_unknown_handle = true;
			continue;
		}
		unsigned k = 0;
		for (; p_in->perms[k]; k++) {
			// A blank permission still uses up its bit: k advances and perms[k] stays 0, so the
			// permissions after it keep the kernel's bit numbers. map_decision then treats it like
			// one the policy does not know.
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
		// Counts blank and unknown permissions too, since map_decision walks bit positions and not
		// just the names found.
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

// A number beyond the mapping comes back unchanged, so code that indexes by the result first
// compares it with the policy's class count.
u16 unmap_class(u16 tclass)
{
	if (tclass < current_mapping_size)
		return current_mapping[tclass].value;
	return tclass;
}

// Rewrites a decision from the policy's permission bits to the kernel's, in place. With perms =
// {0x4, 0x1}, a policy vector of 0x4 becomes 0x1, because permission 0 of the kernel is bit 2 of
// the policy. A permission whose mask is 0 is allowed when allow_unknown is set, and otherwise
// denied with the denial audited. The class must be the kernel's number, not the unmapped one.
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
	// Bits past the class's last permission can never be allowed, and keeping them in auditdeny
	// means a request for one is still recorded.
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
	// The expression is a postfix list worked on a stack: ATTR and NAMES push 0 or 1, NOT rewrites
	// the top, AND and OR fold the top two into one. For the list "1, 0, OR, NOT" the stack goes
	// 1, then 1 0, then 1, then 0. A malformed list gives 0, which the callers take as a
	// constraint that is not met.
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
			// The stack is full at this depth, and a push would write past s.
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
				// Equality falls through to the plain value comparison further down. So does a
				// dominance test when there is no role array, and there it ends in the default
				// case with 0.
				if (e->op == CEXPR_EQ || e->op == CEXPR_NEQ || !policydb.role_val_to_struct)
					break;
				// Role values start at 1 while the array and the dominates bitmaps are indexed
				// from 0, hence the - 1 on each use.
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
			// Only the level attributes set l1, so it tells a comparison of MLS levels from one of
			// plain values.
			if (l1) {
				switch (e->op) {
				case CEXPR_EQ: val = mls_level_eq(l1, l2); break;
				case CEXPR_NEQ: val = !mls_level_eq(l1, l2); break;
				case CEXPR_DOM: val = mls_level_dom(l1, l2); break;
				// "Dominated by" is the dominance test with the operands swapped.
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
			// Picks whose field is tested: the source by default, the target, or the third
			// context. Ordinary access constraints pass no third context, so an expression that
			// asks for it fails; only the validate-transition path supplies one.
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
	// A well-formed expression leaves exactly one result. An empty list leaves sp at -1 and also
	// gives 0.
	return sp == 0 ? s[0] : 0;
}

void type_attribute_bounds_av(struct context *scontext, struct context *tcontext, u16 tclass,
			      struct av_decision *avd);
int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len);


void context_struct_compute_av(struct context *scontext, struct context *tcontext, u16 tclass,
			       struct av_decision *avd, struct extended_perms *xperms)
{
	// allowed and auditallow start empty and collect bits by OR. auditdeny starts full and is
	// narrowed by AND, so a denial is audited unless some rule removes its bit.
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;
	if (xperms) {
		xperms->len = 0;
		memset(&xperms->drivers, 0, sizeof(xperms->drivers));
	}

	// This must precede the array access below. The vector returned is then the one just set up:
	// nothing allowed, every denial audited.
	if (!tclass || tclass > policydb.p_classes.nprim) {
		pr_warn_ratelimited("SEVarno:  Invalid class %hu\n", tclass);
		return;
	}
	struct class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];
	struct avtab_key avkey;
	avkey.target_class = tclass;
	avkey.specified = AVTAB_AV | AVTAB_XPERMS;
	// Rules may name attributes as well as types, so every pair from the two types' attribute sets
	// is looked up. Bits are value - 1: with source bits {3, 7} and target bit {5} the keys tried
	// are (4, 6) and (8, 6).
	struct ebitmap *sattr = &policydb.type_attr_map_array[scontext->type - 1];
	struct ebitmap *tattr = &policydb.type_attr_map_array[tcontext->type - 1];
	ebitmap_for_each_bit(sattr, [&](u32 i) {
		return ebitmap_for_each_bit(tattr, [&](u32 j) {
			avkey.source_type = (u16)(i + 1);
			avkey.target_type = (u16)(j + 1);
			// One key can have several nodes, one for each kind of rule, and the inner loop visits
			// all that match the kinds asked for.
			for (struct avtab_node *node = avtab_search_node(&policydb.te_avtab, &avkey); node;
			     node = avtab_search_node_next(node, avkey.specified)) {
				// The enabled flag shares the field with the rule kind and has to be masked off
				// before the equality tests.
				u16 kind = node->key.specified & ~AVTAB_ENABLED;
				if (kind == AVTAB_ALLOWED)
					avd->allowed |= node->datum.u.data;
				else if (kind == AVTAB_AUDITALLOW)
					avd->auditallow |= node->datum.u.data;
				else if (kind == AVTAB_AUDITDENY)
					avd->auditdeny &= node->datum.u.data;
				else if (xperms && (kind & AVTAB_XPERMS))
					services_compute_xperms_drivers(xperms, node);
			}
			cond_compute_av(&policydb.te_cond_avtab, &avkey, avd, xperms);
			// Zero keeps the bitmap walk going; a nonzero return would end it early and lose
			// rules.
			return 0;
		});
	});

	// Constraints run once all allow rules are collected, since they only take permissions away. A
	// constraint whose permissions are not in the vector is skipped without evaluating it.
	if (tclass_datum) {
		for (struct constraint_node *c = tclass_datum->constraints; c; c = c->next)
			if ((c->permissions & avd->allowed) && !constraint_expr_eval(scontext, tcontext, nullptr, c->expr))
				avd->allowed &= ~c->permissions;
	}

	// A change of role in a process transition needs an explicit role allow rule on top of the
	// type rules. Without one only the transition permissions are withdrawn and the rest of the
	// vector stands.
	if (tclass == policydb.process_class && (avd->allowed & policydb.process_trans_perms) &&
	    scontext->role != tcontext->role) {
		struct role_allow *ra;
		for (ra = policydb.role_allow; ra; ra = ra->next)
			if (scontext->role == ra->role && tcontext->role == ra->new_role)
				break;
		// ra is null only when the loop ran to the end without a match.
		if (!ra)
			avd->allowed &= ~policydb.process_trans_perms;
	}
	// Comes last because it compares the finished vector with that of the bounding type;
	// permissions added afterwards would escape the bound.
	type_attribute_bounds_av(scontext, tcontext, tclass, avd);
}

/* Names of a class's permissions by value - 1: the common's first, then its own. */
int perm_name_fill(void *k, void *d, void *args)
{
	auto **names = static_cast<const char **>(args);
	u32 v = static_cast<struct perm_datum *>(d)->value;
	// A value outside 1 to 32 has no bit in an access vector and no slot in the 32-entry array.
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

	// Both start out null so that the exit can free them whichever conversion failed.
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
	// Works on a finished vector and can only remove bits from it. A source type without a bound
	// is left as it is, whatever bound the target has.
	struct type_datum *source = policydb.type_val_to_struct_array[scontext->type - 1];
	if (!source || !source->bounds)
		return;
	// These are shallow copies that share their level data with the originals, so they must not be
	// destroyed. Only the type fields are changed.
	struct context lo_scontext = *scontext, lo_tcontext = *tcontext;
	lo_scontext.type = source->bounds;
	struct type_datum *target = policydb.type_val_to_struct_array[tcontext->type - 1];
	if (target && target->bounds)
		lo_tcontext.type = target->bounds;
	struct av_decision lo_avd;
	// The bounding type goes through the full computation, including its own bound, so the
	// recursion climbs the chain until it meets a type without one. No extended permissions are
	// collected on the way.
	context_struct_compute_av(&lo_scontext, &lo_tcontext, tclass, &lo_avd, nullptr);
	// If the type was granted 0x7 and its bound gets 0x5, masked is 0x2: the result drops to 0x5
	// and the lost permission is audited with the reason "bounds".
	u32 masked = avd->allowed & ~lo_avd.allowed;
	if (!masked)
		return;
	avd->allowed &= ~masked;
	security_dump_masked_av(scontext, tcontext, tclass, masked, "bounds");
}

/* ---- contexts and text ---- */

/* The text of a context under policy p. */
int context_struct_to_string_pol(struct policydb *p, struct context *context, char **scontext, u32 *scontext_len)
{
	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;
	// A nonzero len marks an unmapped context, kept only as text because the policy could not
	// express it. Its user, role and type are not valid then and must not be used as indexes.
	if (context->len) {
		*scontext_len = context->len;
		if (scontext) {
			/* The caller gets len bytes: a NUL inside the text must not cut the copy. */
			*scontext = static_cast<char *>(kmemdup(context->str, context->len + 1, GFP_ATOMIC));
			if (!*scontext)
				return -ENOMEM;
		}
		return 0;
	}
	// Each name is counted with one separator. For names of one letter and no levels that makes 6
	// bytes, exactly "u:r:t" and its NUL: the place counted for the last colon is taken by the
	// terminator.
	const char *u = sym_name(p, SYM_USERS, context->user - 1);
	const char *r = sym_name(p, SYM_ROLES, context->role - 1);
	const char *t = sym_name(p, SYM_TYPES, context->type - 1);
	*scontext_len += strlen(u) + 1 + strlen(r) + 1 + strlen(t) + 1;
	*scontext_len += mls_compute_context_len(p, context);
	// Without an output pointer the caller only wants the length, so nothing is allocated.
	if (!scontext)
		return 0;
	// Atomic, because callers reach this with policy_rwlock held.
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
	// Steps back onto the colon after the type. The level text, which brings its own separator, or
	// the NUL overwrites it.
	pos--;
	mls_sid_to_context(p, context, &pos);
	*pos = '\0';
	*scontext = buf;
	return 0;
}

int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len)
{
	return context_struct_to_string_pol(&policydb, context, scontext, scontext_len);
}

int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext, u32 scontext_len,
			     struct context *ctx, u32 def_sid)
{
	// scontext must be writable: each colon is overwritten with a NUL so that the piece before it
	// can serve as a lookup key. Callers therefore pass a copy.
	char *scontextp = scontext, *p, oldc;
	int rc;

	// Has to come before the first jump to out, which destroys the context.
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
	// The separator is remembered because the level parser has to know whether anything followed
	// the type; the NUL written here hides that.
	oldc = *p;
	*p++ = 0;
	{
		auto *typdatum = static_cast<struct type_datum *>(hashtab_search(pol->p_types.table, scontextp));
		// Attributes live in the same table as types but cannot be the type of a context.
		if (!typdatum || typdatum->attribute)
			goto out;
		ctx->type = typdatum->value;
	}
	rc = mls_context_to_sid(pol, oldc, &p, ctx, sidtabp, def_sid);
	if (rc)
		goto out;
	rc = -EINVAL;
	// The whole input must have been consumed. For "u:r:t" with length 5, p has stepped past the
	// terminator to 6 and passes; text left behind an embedded NUL leaves p short of the length
	// and is refused.
	if ((u32)(p - scontext) < scontext_len)
		goto out;
	// Each part may exist by itself while the policy still forbids the combination.
	if (!policydb_context_isvalid(pol, ctx))
		goto out;
	return 0;
out:
	// Leaves the context empty on failure. The forced path of security_context_to_sid_core relies
	// on this when it stores the raw text there instead.
	context_destroy(ctx);
	return rc;
}

int security_sid_to_context_core(u32 sid, char **scontext, u32 *scontext_len, int force)
{
	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;

	// Until a policy is loaded an initial SID is shown by its name, and any other SID is an error
	// because no table could have handed it out.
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
	// Held across both the lookup and the conversion, since the context found lives in the table.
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
			// The text need not end in a NUL. A six-letter name matches with length 6, or with a
			// greater length when a NUL follows it; a longer word that merely begins with the name
			// does not match.
			if (n <= scontext_len && !strncmp(scontext, name, n) && (n == scontext_len || !scontext[n])) {
				*sid = i;
				return 0;
			}
		}
		*sid = SECINITSID_KERNEL;
		return 0;
	}
	*sid = SECSID_NULL;
	// Both copies are made before the lock is taken, because the caller's gfp_flags may allow
	// sleeping.
	scontext2 = static_cast<char *>(kmalloc(scontext_len + 1, gfp_flags));
	if (!scontext2)
		return -ENOMEM;
	memcpy(scontext2, scontext, scontext_len);
	scontext2[scontext_len] = 0;
	// A second, untouched copy is needed since parsing cuts the first one at its colons.
	if (force) {
		str = static_cast<char *>(kmemdup(scontext2, scontext_len + 1, gfp_flags));
		if (!str) {
			kfree(scontext2);
			return -ENOMEM;
		}
	}
	read_lock(&policy_rwlock);
	rc = string_to_context_struct(&policydb, &sidtab, scontext2, scontext_len, &context, def_sid);
	// With force, text the policy cannot express still gets a SID, as an unmapped context. The
	// context takes over str, so the pointer is cleared to keep the kfree at the end from freeing
	// it twice. Other errors, such as lack of memory, are returned even with force.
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

bool kernel_class_is_socket(u16 kclass)
{
	// Takes kernel class numbers, not the policy's. A socket class missing from the list would be
	// labelled like a file: the object role and the target's type in place of the creator's.
	switch (kclass) {
	case SECCLASS_SOCKET: case SECCLASS_TCP_SOCKET: case SECCLASS_UDP_SOCKET: case SECCLASS_RAWIP_SOCKET:
	case SECCLASS_NETLINK_SOCKET: case SECCLASS_PACKET_SOCKET: case SECCLASS_KEY_SOCKET:
	case SECCLASS_UNIX_STREAM_SOCKET: case SECCLASS_UNIX_DGRAM_SOCKET: case SECCLASS_NETLINK_ROUTE_SOCKET:
	case SECCLASS_NETLINK_TCPDIAG_SOCKET: case SECCLASS_NETLINK_NFLOG_SOCKET: case SECCLASS_NETLINK_XFRM_SOCKET:
	case SECCLASS_NETLINK_SEVARNO_SOCKET: case SECCLASS_NETLINK_ISCSI_SOCKET: case SECCLASS_NETLINK_AUDIT_SOCKET:
	case SECCLASS_NETLINK_FIB_LOOKUP_SOCKET: case SECCLASS_NETLINK_CONNECTOR_SOCKET:
	case SECCLASS_NETLINK_NETFILTER_SOCKET: case SECCLASS_NETLINK_DNRT_SOCKET:
	case SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET: case SECCLASS_NETLINK_GENERIC_SOCKET:
	case SECCLASS_NETLINK_SCSITRANSPORT_SOCKET: case SECCLASS_NETLINK_RDMA_SOCKET: case SECCLASS_NETLINK_CRYPTO_SOCKET:
	case SECCLASS_APPLETALK_SOCKET: case SECCLASS_DCCP_SOCKET: case SECCLASS_TUN_SOCKET:
		return true;
	}
	return false;
}

/* The smallest kernel class a policy class stands for; 0 when none does. */
u16 kernel_class_of(u16 pclass)
{
	/* Kernel classes the policy lacks map to 0: they stand for no policy class. */
	if (!pclass)
		return 0;
	// A linear search of the mapping in reverse. It starts at 1 since slot 0 stands for no class,
	// and the ascending order makes the smallest match win.
	for (u16 k = 1; k < current_mapping_size; k++)
		if (current_mapping[k].value == pclass)
			return k;
	return 0;
}

/* The range of a new label: range rules, the class's default, then the kind's own rule. */
int mls_compute_sid(struct context *scontext, struct context *tcontext, u16 tclass, u32 specified,
		    struct context *newcontext, bool sock)
{
	// Without MLS the new context keeps the empty range that context_init gave it.
	if (!policydb.mls_enabled)
		return 0;
	struct context *from = scontext;
	switch (specified) {
	case AVTAB_TRANSITION: {
		// A range rule for this exact source type, target type and class overrides everything
		// below.
		struct range_trans rtr = { scontext->type, tcontext->type, tclass };
		auto *r = static_cast<struct mls_range *>(hashtab_search(policydb.range_tr, &rtr));
		if (r)
			return mls_range_set(newcontext, r);
		char dflt = tclass && tclass <= policydb.p_classes.nprim && policydb.class_val_to_struct[tclass - 1]
				    ? policydb.class_val_to_struct[tclass - 1]->default_range
				    : 0;
		// Values 1 to 3 take the range from the source and 4 to 6 from the target, each group in
		// the order low, high, whole range. A value of 5 gives the target and (5 - 1) % 3 = 1, so
		// both ends of the new range become the target's high level.
		if (dflt >= 1 && dflt <= 6) {
			from = dflt <= 3 ? scontext : tcontext;
			switch ((dflt - 1) % 3) {
			case 0: /* low */
				// The operator without a middle part returns the first copy's error, or the result
				// of the second copy when the first succeeded.
				return mls_level_cpy(&newcontext->range.level[0], &from->range.level[0]) ?:
				       mls_level_cpy(&newcontext->range.level[1], &from->range.level[0]);
			case 1: /* high */
				return mls_level_cpy(&newcontext->range.level[0], &from->range.level[1]) ?:
				       mls_level_cpy(&newcontext->range.level[1], &from->range.level[1]);
			default:
				return mls_range_cpy(&newcontext->range, &from->range);
			}
		}
		// With no range rule and no class default, a transition is treated like a relabel.
		[[fallthrough]];
	}
	case AVTAB_CHANGE:
		// Processes and sockets act for their creator and inherit its whole range. Other objects
		// drop to the case below and get a single level, the creator's low one.
		if (tclass == policydb.process_class || sock)
			return mls_range_cpy(&newcontext->range, &scontext->range);
		[[fallthrough]];
	case AVTAB_MEMBER:
		return mls_level_cpy(&newcontext->range.level[0], &scontext->range.level[0]) ?:
		       mls_level_cpy(&newcontext->range.level[1], &scontext->range.level[0]);
	}
	return -EINVAL;
}

int compute_sid_handle_invalid_context(struct context *scontext, struct context *tcontext, u16 tclass,
				       struct context *newcontext)
{
	char *s = nullptr, *t = nullptr, *n = nullptr;
	u32 slen, tlen, nlen;
	if (!context_struct_to_string(scontext, &s, &slen) && !context_struct_to_string(tcontext, &t, &tlen) &&
	    !context_struct_to_string(newcontext, &n, &nlen)) {
		struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR);
		audit_log_format(ab, "op=security_compute_sid invalid_context=%s scontext=%s tcontext=%s ", n, s, t);
		/* A class the policy lacks has no name: its number stands in. */
		if (tclass && tclass <= policydb.p_classes.nprim)
			audit_log_format(ab, "tclass=%s", sym_name(&policydb, SYM_CLASSES, tclass - 1));
		else
			audit_log_format(ab, "tclass=%hu", tclass);
		audit_log_end(ab);
	}
	kfree(s);
	kfree(t);
	kfree(n);
	// In permissive mode this returns 0, so compute_sid_core goes on and gives the invalid context
	// a SID; the audit record is then the only trace.
	return READ_ONCE(sevarno_enforcing) ? -EACCES : 0;
}

int compute_sid_core(u32 ssid, u32 tsid, u16 orig_tclass, u32 specified, const char *objname, u32 *out_sid,
		     bool kern)
{
	struct context newcontext;
	int rc = 0;

	// Before a policy exists a new process keeps the SID of its creator and an object takes that
	// of the related object.
	if (!ss_initialized) {
		*out_sid = orig_tclass == SECCLASS_PROCESS ? ssid : tsid;
		return 0;
	}
	// Done before the lookups, since their failure also ends in context_destroy.
	context_init(&newcontext);
	read_lock(&policy_rwlock);
	u16 tclass;
	bool sock;
	if (kern) {
		tclass = unmap_class(orig_tclass);
		sock = kernel_class_is_socket(orig_tclass);
	} else {
		// The class is already the policy's number here. The socket test knows only kernel
		// numbers, so the class is mapped back for it.
		tclass = orig_tclass;
		sock = kernel_class_is_socket(kernel_class_of(tclass));
	}
	struct context *scontext = sidtab_search(&sidtab, ssid);
	struct context *tcontext = sidtab_search(&sidtab, tsid);
	if (!scontext || !tcontext) {
		pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_compute_sid", !scontext ? ssid : tsid);
		rc = -EINVAL;
		goto out_unlock;
	}
	{
		// Stays null for a class the policy lacks, and the built-in defaults below then decide
		// every field.
		struct class_datum *cladatum = tclass && tclass <= policydb.p_classes.nprim
						       ? policydb.class_val_to_struct[tclass - 1]
						       : nullptr;
		const bool subject_like = tclass == policydb.process_class || sock;

		// The fields start from defaults and are then overridden in order: type rule, file name
		// rule, role rule, range. A polyinstantiated member always belongs to the target's user;
		// otherwise the source's user is taken unless the class default says 2, the target.
		if (specified == AVTAB_MEMBER)
			newcontext.user = tcontext->user;
		else
			newcontext.user = cladatum && cladatum->default_user == 2 ? tcontext->user : scontext->user;

		// For role and type alike a default of 1 means the source and 2 the target. Without one,
		// processes and sockets follow the source, while other objects get the object role and the
		// target's type.
		if (cladatum && cladatum->default_role == 1)
			newcontext.role = scontext->role;
		else if (cladatum && cladatum->default_role == 2)
			newcontext.role = tcontext->role;
		else
			newcontext.role = subject_like ? scontext->role : OBJECT_R_VAL;

		if (cladatum && cladatum->default_type == 1)
			newcontext.type = scontext->type;
		else if (cladatum && cladatum->default_type == 2)
			newcontext.type = tcontext->type;
		else
			newcontext.type = subject_like ? scontext->type : tcontext->type;

		// Looks up just the two types themselves; no attribute sets are walked here as they are
		// for access vectors.
		struct avtab_key avkey = { (u16)scontext->type, (u16)tcontext->type, tclass, (u16)specified };
		struct avtab_datum *avdatum = tclass ? avtab_search(&policydb.te_avtab, &avkey) : nullptr;
		if (!avdatum && tclass) {
			/* A conditional rule counts only while its expression holds. */
			for (struct avtab_node *node = avtab_search_node(&policydb.te_cond_avtab, &avkey); node;
			     node = avtab_search_node_next(node, specified)) {
				if (node->key.specified & AVTAB_ENABLED) {
					avdatum = &node->datum;
					break;
				}
			}
		}
		if (avdatum)
			newcontext.type = avdatum->u.data;

		// The bitmap saves a hash lookup for target types that have no name-based rule. A match
		// replaces whatever type the ordinary rule gave.
		if (objname && tclass && ebitmap_get_bit(&policydb.filename_trans_ttypes, tcontext->type)) {
			struct filename_trans ft = { scontext->type, tcontext->type, tclass, objname };
			auto *otype = static_cast<struct filename_trans_datum *>(hashtab_search(policydb.filename_trans, &ft));
			if (otype)
				newcontext.type = otype->otype;
		}

		// Role rules apply to transitions only, and the first match in the list wins.
		if (specified & AVTAB_TRANSITION) {
			for (struct role_trans *tr = policydb.role_tr; tr; tr = tr->next)
				if (tr->role == scontext->role && tr->type == tcontext->type && tr->tclass == tclass) {
					newcontext.role = tr->new_role;
					break;
				}
		}

		rc = mls_compute_sid(scontext, tcontext, tclass, specified, &newcontext, sock);
		if (rc)
			goto out_unlock;

		// Rules may combine into a context the policy forbids, so the finished one is checked as a
		// whole before it can get a SID.
		if (!policydb_context_isvalid(&policydb, &newcontext)) {
			rc = compute_sid_handle_invalid_context(scontext, tcontext, tclass, &newcontext);
			if (rc)
				goto out_unlock;
		}
	}
	rc = sidtab_context_to_sid(&sidtab, &newcontext, out_sid);
out_unlock:
	read_unlock(&policy_rwlock);
	// Runs on success too: the table keeps its own copy of the context.
	context_destroy(&newcontext);
	return rc;
}

/* ---- policy load ---- */

void security_load_policycaps(void)
{
	// Caches the capability bits in plain globals. Both callers in the load path do this before
	// new queries can see the policy, the first before publishing it and the later ones under the
	// write lock.
	sevarno_policycap_netpeer = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_NETPEER);
	sevarno_policycap_openperm = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_OPENPERM);
	sevarno_policycap_alwaysnetwork = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_ALWAYSNETWORK);
}

/* Booleans the new policy shares by name with the live one keep their values. */
int carry_booleans(struct policydb *newp)
{
	int nbools, *bvalues;
	char **bnames;
	// This call takes the read lock itself and reads the live policy. Names and values come back
	// as copies owned by this function.
	int rc = security_get_bools(&nbools, &bnames, &bvalues);
	if (rc)
		return rc;
	for (int i = 0; i < nbools; i++) {
		// A boolean the new policy no longer has is dropped, and one that only the new policy has
		// keeps its own default.
		auto *b = static_cast<struct cond_bool_datum *>(hashtab_search(newp->p_bools.table, bnames[i]));
		if (b)
			b->state = bvalues[i];
		kfree(bnames[i]);
	}
	kfree(bnames);
	kfree(bvalues);
	// Expressions can refer to several booleans, so they are evaluated only after all the states
	// are in place.
	for (struct cond_node *cur = newp->cond_list; cur; cur = cur->next) {
		rc = evaluate_cond_node(newp, cur);
		if (rc)
			return rc;
	}
	return 0;
}

// The two policies convert_context translates between. Neither is owned by it.
struct convert_context_args {
	struct policydb *oldp;
	struct policydb *newp;
};

/* Every SID above the initial ones enters the new table with a copy of its context. */
int clone_sid(u32 sid, struct context *context, void *arg)
{
	// Initial SIDs were already entered from the new policy's own definitions by
	// policydb_load_isids, and the old contexts must not replace them.
	if (sid <= SECINITSID_NUM)
		return 0;
	return sidtab_insert(static_cast<struct sidtab *>(arg), sid, context);
}

/*
 * A context of the new table, still in the old policy's values, in the
 * new policy's: users, roles, types, levels and categories by name. One
 * the new policy cannot express keeps its text (unmapped) for a later
 * policy; an unmapped one the new policy knows is mapped again.
 */
int convert_context(u32 key, struct context *c, void *p)
{
	auto *args = static_cast<struct convert_context_args *>(p);
	struct policydb *oldp = args->oldp, *newp = args->newp;
	struct context oldc;
	char *s;
	u32 len;
	int rc;

	if (key <= SECINITSID_NUM)
		return 0;
	if (c->str) {
		// The parser cuts up its input, and the original text has to survive in case the new
		// policy does not know it either.
		s = kstrdup(c->str, GFP_KERNEL);
		if (!s)
			return -ENOMEM;
		struct context ctx;
		// There is no SID table or default SID to borrow levels from here, so the text must stand
		// by itself.
		rc = string_to_context_struct(newp, nullptr, s, c->len, &ctx, SECSID_NULL);
		if (!rc) {
			pr_info("SEVarno:  Context %s became valid (mapped).\n", c->str);
			// The struct copy on the next line takes over ctx and whatever it owns. Only the old
			// text is freed, and ctx must not be destroyed.
			kfree(c->str);
			*c = ctx;
		} else if (rc == -EINVAL) {
			// Failure to parse is no reason to fail the load; an error such as lack of memory is
			// returned and stops it.
			rc = 0; /* kept for a later policy */
		} else {
			pr_err("SEVarno:   Unable to map context %s, rc = %d.\n", c->str, -rc);
		}
		kfree(s);
		return rc;
	}
	// c is rewritten in place below, so a copy in the old policy's values is kept to produce the
	// old text if the conversion fails halfway.
	rc = context_cpy(&oldc, c);
	if (rc)
		return rc;
	{
		auto *usrdatum = static_cast<struct user_datum *>(
			hashtab_search(newp->p_users.table, sym_name(oldp, SYM_USERS, c->user - 1)));
		auto *role = static_cast<struct role_datum *>(
			hashtab_search(newp->p_roles.table, sym_name(oldp, SYM_ROLES, c->role - 1)));
		auto *typdatum = static_cast<struct type_datum *>(
			hashtab_search(newp->p_types.table, sym_name(oldp, SYM_TYPES, c->type - 1)));
		// Numbers can differ between policies, which is why the match goes through the names. One
		// missing name is enough to make the whole context unmapped.
		if (!usrdatum || !role || !typdatum)
			goto bad;
		c->user = usrdatum->value;
		c->role = role->value;
		c->type = typdatum->value;
	}
	if (oldp->mls_enabled && newp->mls_enabled) {
		if (mls_convert_context(oldp, newp, c))
			goto bad;
	} else if (oldp->mls_enabled) {
		// The new policy has no levels, so the old range is released and the rest of the context
		// is kept.
		mls_range_destroy(&c->range);
	} else if (newp->mls_enabled) {
		/* A context without levels takes those of "unlabeled" in the new policy. */
		struct ocontext *oc = newp->ocontexts[OCON_ISID];
		while (oc && oc->sid[0] != SECINITSID_UNLABELED)
			oc = oc->next;
		if (!oc) {
			pr_err("SEVarno:  unable to look up the initial SIDs list\n");
			goto bad;
		}
		rc = mls_range_set(c, &oc->context[0].range);
		if (rc)
			goto bad;
	}
	// In enforcing mode an invalid combination becomes unmapped text. In permissive mode it stays
	// usable in the new values, with a warning that shows the old text.
	if (!policydb_context_isvalid(newp, c)) {
		if (READ_ONCE(sevarno_enforcing))
			goto bad;
		if (!context_struct_to_string_pol(oldp, &oldc, &s, &len)) {
			pr_warn("SEVarno:  Context %s would be invalid if enforcing\n", s);
			kfree(s);
		}
	}
	context_destroy(&oldc);
	return 0;
bad:
	/* The text of the old context stays, unmapped, under its SID. */
	rc = context_struct_to_string_pol(oldp, &oldc, &s, &len);
	// Without the text there would be nothing to keep under the SID, so the load has to fail.
	if (rc) {
		context_destroy(&oldc);
		return rc;
	}
	context_destroy(&oldc);
	context_destroy(c);
	// Ownership of s passes to the context. A nonzero len is what marks it as unmapped from here
	// on.
	c->str = s;
	c->len = (u32)strlen(s);
	pr_info("SEVarno:  Context %s became invalid (unmapped).\n", c->str);
	return 0;
}

} // namespace

extern "C" {

// Turns 1 at the end of the first load and is not reset here. The store has release order and
// policy_published reads it with acquire order, so a reader that sees 1 also sees the policy and
// table filled before it.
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

namespace {

/*
 * The decision for ssid on tsid in class orig_tclass: a kernel class number
 * (kernel_class) is mapped to the policy's and the decision back, a class
 * a user asks about is the policy's own. Everything is allowed before a
 * policy is loaded and, with allow_unknown, for a class the policy lacks.
 */
void compute_av(u32 ssid, u32 tsid, u16 orig_tclass, bool kernel_class, struct av_decision *avd,
		struct extended_perms *xperms)
{
	read_lock(&policy_rwlock);
	// A complete refusal is written before anything can fail, so each early exit leaves a usable
	// decision. Denials count as auditable until the rules say otherwise.
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;
	avd->seqno = latest_granting;
	avd->flags = 0;
	if (xperms) {
		xperms->len = 0;
		memset(&xperms->drivers, 0, sizeof(xperms->drivers));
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
		// Set as soon as the source is known, so a permissive domain keeps its flag even when the
		// target SID or the class turns out to be unknown.
		if (ebitmap_get_bit(&policydb.permissive_map, scontext->type))
			avd->flags |= AVD_FLAGS_PERMISSIVE;
		struct context *tcontext = sidtab_search(&sidtab, tsid);
		if (!tcontext) {
			pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_compute_av", tsid);
			goto out;
		}
		u16 tclass = kernel_class ? unmap_class(orig_tclass) : orig_tclass;
		if (!tclass) {
			// Kernel class 0 is no class at all and stays denied. A nonzero kernel class that maps
			// to 0, or a 0 asked about by a user, is one the policy lacks and follows
			// allow_unknown.
			if ((!kernel_class || orig_tclass) && policydb.allow_unknown)
				avd->allowed = 0xffffffff;
			goto out;
		}
		context_struct_compute_av(scontext, tcontext, tclass, avd, xperms);
		// The result is in the policy's permission bits. Only kernel callers have it translated
		// back, and that needs the original class number.
		if (kernel_class)
			map_decision(orig_tclass, avd, policydb.allow_unknown);
	}
out:
	read_unlock(&policy_rwlock);
}

} // namespace

void security_compute_av(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd, struct extended_perms *xperms)
{
	compute_av(ssid, tsid, orig_tclass, true, avd, xperms);
}

void security_compute_xperms_decision(u32 ssid, u32 tsid, u16 orig_tclass, u8 driver,
				      struct extended_perms_decision *xpermd)
{
	// The caller must have pointed allowed, auditallow and dontaudit at storage. The sizeof
	// expressions measure what the pointers lead to, so the bit sets themselves are cleared.
	xpermd->driver = driver;
	xpermd->used = 0;
	memset(xpermd->allowed, 0, sizeof(*xpermd->allowed));
	memset(xpermd->auditallow, 0, sizeof(*xpermd->auditallow));
	memset(xpermd->dontaudit, 0, sizeof(*xpermd->dontaudit));

	read_lock(&policy_rwlock);
	if (!ss_initialized) {
		// With no policy loaded every command of the driver is allowed, as the access vector is in
		// that state.
		memset(xpermd->allowed, 0xff, sizeof(*xpermd->allowed));
		goto out;
	}
	{
		struct context *scontext = sidtab_search(&sidtab, ssid);
		if (!scontext) {
			pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_compute_xperms_decision", ssid);
			goto out;
		}
		struct context *tcontext = sidtab_search(&sidtab, tsid);
		if (!tcontext) {
			pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_compute_xperms_decision", tsid);
			goto out;
		}
		u16 tclass = unmap_class(orig_tclass);
		if (!tclass) {
			if (orig_tclass && policydb.allow_unknown)
				memset(xpermd->allowed, 0xff, sizeof(*xpermd->allowed));
			goto out;
		}
		if (tclass > policydb.p_classes.nprim) {
			// Shared by all callers: at most 10 warnings in 5 seconds.
			static DEFINE_RATELIMIT_STATE(xperms_rs, 5 * HZ, 10);
			if (__ratelimit(&xperms_rs))
				pr_warn("SEVarno:  Invalid class %hu\n", tclass);
			goto out;
		}
		struct avtab_key avkey;
		avkey.target_class = tclass;
		// Only extended rules are wanted here; the plain ones have already been dealt with by the
		// access vector. The walk over attribute pairs is the same as there.
		avkey.specified = AVTAB_XPERMS;
		struct ebitmap *sattr = &policydb.type_attr_map_array[scontext->type - 1];
		struct ebitmap *tattr = &policydb.type_attr_map_array[tcontext->type - 1];
		ebitmap_for_each_bit(sattr, [&](u32 i) {
			return ebitmap_for_each_bit(tattr, [&](u32 j) {
				avkey.source_type = (u16)(i + 1);
				avkey.target_type = (u16)(j + 1);
				for (struct avtab_node *node = avtab_search_node(&policydb.te_avtab, &avkey); node;
				     node = avtab_search_node_next(node, avkey.specified))
					services_compute_xperms_decision(xpermd, node);
				cond_compute_xperms(&policydb.te_cond_avtab, &avkey, xpermd);
				return 0;
			});
		});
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
		pr_err("SEVarno: %s: unrecognized SID %u\n", "security_bounded_transition", !oldc ? old_sid : new_sid);
		rc = -EINVAL;
		goto out;
	}
	{
		// Climbs from the new type through its bounds, looking for the old type. If type 9 is
		// bounded by 5 and 5 by 2, a step from 2 to 9 is found on the third round. A bound of 0
		// ends the chain with -EPERM, and the depth limit ends it even if the chain were a loop.
		// Equal types succeed on the first round.
		u32 index = newc->type;
		rc = -EPERM;
		/* The new type must reach the old one through its bounds. */
		for (int depth = 0; index && depth < POLICYDB_BOUNDS_MAXDEPTH; depth++) {
			if (index == oldc->type) {
				rc = 0;
				break;
			}
			struct type_datum *t = policydb.type_val_to_struct_array[index - 1];
			index = t ? t->bounds : 0;
		}
	}
	// An unknown SID gives -EINVAL and has jumped past this record.
	if (rc == -EPERM) {
		/* A refused step to an unbounded domain leaves a record of both contexts. */
		char *old_name = nullptr, *new_name = nullptr;
		u32 length;
		if (!context_struct_to_string(oldc, &old_name, &length) &&
		    !context_struct_to_string(newc, &new_name, &length)) {
			struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR);
			audit_log_format(ab, "op=security_bounded_transition seresult=denied oldcontext=%s newcontext=%s",
					 old_name, new_name);
			audit_log_end(ab);
		}
		kfree(new_name);
		kfree(old_name);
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
	// Atomic since hashtab_map calls this with policy_rwlock held. The copy lets the name outlive
	// the policy it came from.
	classes[value - 1] = kstrdup(static_cast<char *>(k), GFP_ATOMIC);
	return classes[value - 1] ? 0 : -ENOMEM;
}

int security_get_classes(char ***classes, int *nclasses)
{
	// On success the caller owns the array and every string in it. The array has room for at least
	// one element, so an empty policy does not depend on what a zero-sized allocation returns.
	read_lock(&policy_rwlock);
	*nclasses = (int)policydb.p_classes.nprim;
	*classes = static_cast<char **>(kcalloc(*nclasses ? *nclasses : 1, sizeof(char *), GFP_ATOMIC));
	int rc = *classes ? hashtab_map(policydb.p_classes.table, get_classes_callback, *classes) : -ENOMEM;
	if (rc && *classes) {
		// The callback may have stopped partway. Slots it did not reach are still null, which
		// kfree accepts.
		for (int i = 0; i < *nclasses; i++)
			kfree((*classes)[i]);
		kfree(*classes);
	}
	read_unlock(&policy_rwlock);
	return rc;
}

// Carries the array together with its size, so that the callback can check a value before using it
// as an index.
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
	// An access vector has 32 bits, so no permission can have a higher number.
	if (*nperms > 32)
		*nperms = 32;
	*perms = static_cast<char **>(kcalloc(*nperms ? *nperms : 1, sizeof(char *), GFP_ATOMIC));
	if (!*perms)
		goto out;
	rc = 0;
	{
		struct perm_names names = { *perms, *nperms };
		// The common's permissions go first, and the callback keeps the first name it meets for a
		// value, so a class's own name cannot replace one of these.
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
	// No booleans counts as success, with both arrays null; callers must go by the return value
	// and not by the pointers.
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
	// Strings can exist only if their array does. Entries not yet filled are null from kcalloc.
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

/*
 * The audit records of a commit are written once the write lock is
 * released: the audit side's record filter may match the writer's label
 * against its rules, and a read hold taken and dropped by the lock's
 * holder would release the write hold under the commit. So the names are
 * copied first and the old states noted under the lock.
 */
int security_set_bools(int len, int *values)
{
	int nbools;
	char **names;
	int *old;
	int rc = security_get_bools(&nbools, &names, &old);
	if (rc)
		return rc;
	write_lock(&policy_rwlock);
	// The lock was dropped after the copy above, so a load may have changed the number of booleans
	// meanwhile. Comparing with both counts keeps the loops below inside policydb's array and
	// inside names and old.
	if (len != (int)policydb.p_bools.nprim || len != nbools) {
		write_unlock(&policy_rwlock);
		rc = -EFAULT;
		goto out;
	}
	for (int i = 0; i < len; i++) {
		old[i] = policydb.bool_val_to_struct[i]->state;
		// Any nonzero input is stored as 1, and the audit loop below normalises the same way, so a
		// 5 over an old 1 is not reported as a change.
		policydb.bool_val_to_struct[i]->state = values[i] != 0;
	}
	// Runs after all states are stored, because one expression may read several of the booleans
	// being changed.
	for (struct cond_node *cur = policydb.cond_list; cur; cur = cur->next)
		evaluate_cond_node(&policydb, cur);
	{
		// Taken under the write lock, so the number belongs to exactly this set of states. The
		// local copy is what the notifications use after the lock is gone.
		u32 seqno = ++latest_granting;
		write_unlock(&policy_rwlock);
		for (int i = 0; i < len; i++) {
			int v = values[i] != 0;
			if (v != old[i])
				audit_log(current->audit_context, GFP_ATOMIC, AUDIT_MAC_CONFIG_CHANGE,
					  "bool=%s val=%d old_val=%d auid=%u ses=%u", names[i], v, old[i],
					  from_kuid(&init_user_ns, audit_get_loginuid(current)),
					  audit_get_sessionid(current));
		}
		// Cached decisions from before the change are dropped first, then the listeners are told,
		// both with the same number.
		avc_ss_reset(seqno);
		policy_changed(seqno);
	}
out:
	for (int i = 0; i < nbools; i++)
		kfree(names[i]);
	kfree(names);
	kfree(old);
	return rc;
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

// Kernel callers pass their own class numbers here, and true asks for the mapping. The user
// variant below differs only in that flag.
int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid)
{
	return compute_sid_core(ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid, true);
}

int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid)
{
	return compute_sid_core(ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid, false);
}

// Member and change queries take the policy's class number, and no file name applies to them.
int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
	return compute_sid_core(ssid, tsid, tclass, AVTAB_MEMBER, nullptr, out_sid, false);
}

int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
	return compute_sid_core(ssid, tsid, tclass, AVTAB_CHANGE, nullptr, out_sid, false);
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

// Always forced: text the policy does not know is stored as an unmapped context rather than
// refused. def_sid goes on to the level parser.
int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp_flags)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, def_sid, gfp_flags, 1);
}

int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, SECSID_NULL, GFP_KERNEL, 1);
}

// Takes the policy image in data and leaves the buffer to the caller. The first load fills the
// live objects directly, as queries do not look at them before ss_initialized is set; later loads
// work on local objects and switch at the end. Loads must not run side by side, since the live
// policy is read here without the lock.
int security_load_policy(void *data, size_t len)
{
	struct policydb newpolicydb;
	struct sidtab newsidtab;
	struct sevarno_mapping *map;
	u16 map_size;
	struct policy_file file = { static_cast<char *>(data), len };
	int rc;

	if (!ss_initialized) {
		// The node cache is needed before any policy can be read. It is created once, and
		// destroyed only if this first load fails.
		avtab_cache_init();
		rc = policydb_read(&policydb, &file);
		if (rc) {
			avtab_cache_destroy();
			return rc;
		}
		policydb.len = len;
		rc = sevarno_set_mapping(&policydb, &current_mapping, &current_mapping_size);
		if (rc) {
			policydb_destroy(&policydb);
			avtab_cache_destroy();
			return rc;
		}
		rc = policydb_load_isids(&policydb, &sidtab);
		if (rc) {
			// Undoes the steps in reverse. The mapping pointer and size are cleared too, so a
			// second attempt starts from the same state as this one.
			sidtab_destroy(&sidtab);
			kfree(current_mapping);
			current_mapping = nullptr;
			current_mapping_size = 0;
			policydb_destroy(&policydb);
			avtab_cache_destroy();
			return rc;
		}
		security_load_policycaps();
		/* Publishes the policy and table filled above to the queries (policy_published). */
		__atomic_store_n(&ss_initialized, 1, __ATOMIC_RELEASE);
		u32 seqno = ++latest_granting;
		sevarno_complete_init();
		avc_ss_reset(seqno);
		policy_changed(seqno);
		return 0;
	}

	// Everything from here to the switch is built beside the live policy, which goes on answering
	// queries.
	rc = policydb_read(&newpolicydb, &file);
	if (rc)
		return rc;
	newpolicydb.len = len;
	if (policydb.mls_enabled && !newpolicydb.mls_enabled)
		pr_info("SEVarno: Disabling MLS support...\n");
	else if (!policydb.mls_enabled && newpolicydb.mls_enabled)
		pr_info("SEVarno: Enabling MLS support...\n");
	// Goes into a local map: the live mapping must keep matching the live policy until both change
	// together.
	rc = sevarno_set_mapping(&newpolicydb, &map, &map_size);
	if (rc)
		goto err_policy;
	rc = policydb_load_isids(&newpolicydb, &newsidtab);
	if (rc) {
		pr_err("SEVarno:  unable to load the initial SIDs\n");
		goto err_sidtab;
	}
	// Must come before the switch, otherwise queries would briefly be answered with the new
	// policy's default boolean values.
	rc = carry_booleans(&newpolicydb);
	if (rc) {
		pr_err("SEVarno:  unable to preserve booleans\n");
		goto err_sidtab;
	}

	/*
	 * Carry every non-initial SID over and convert its context, all
	 * before the switch: the old table takes no new SIDs meanwhile, and
	 * only loads (one at a time) replace the live policy read here.
	 */
	sidtab_shutdown(&sidtab);
	{
		// Two passes: the SIDs are first copied under their old numbers, then the copies are
		// converted in place. Holders of a SID can so keep using it across the load, while the old
		// table still serves queries in the old values.
		rc = sidtab_map(&sidtab, clone_sid, &newsidtab);
		if (rc)
			goto err_sidtab;
		struct convert_context_args args = { &policydb, &newpolicydb };
		rc = sidtab_map(&newsidtab, convert_context, &args);
		if (rc) {
			pr_err("SEVarno:  unable to convert the internal representation of contexts in the new SID table\n");
			goto err_sidtab;
		}
		struct policydb oldpolicydb;
		struct sidtab oldsidtab;
		struct sevarno_mapping *oldmap;
		// Policy, table, mapping and capabilities change in one hold of the lock. A reader that
		// saw them mixed would index one policy's arrays with another's numbers.
		write_lock(&policy_rwlock);
		oldpolicydb = policydb;
		sidtab_set(&oldsidtab, &sidtab);
		sidtab_set(&sidtab, &newsidtab);
		// A plain struct copy, so ownership moves with it: after this newpolicydb and newsidtab
		// must not be destroyed, and the old contents are owned by the old* locals.
		policydb = newpolicydb;
		security_load_policycaps();
		oldmap = current_mapping;
		current_mapping = map;
		current_mapping_size = map_size;
		u32 seqno = ++latest_granting;
		write_unlock(&policy_rwlock);

		// Taking the write lock waited for all readers to finish, and later ones see the new
		// objects, so nothing refers to the old ones now. Freeing them here keeps that work out of
		// the locked section.
		policydb_destroy(&oldpolicydb);
		sidtab_destroy(&oldsidtab);
		kfree(oldmap);
		// Called with the lock released because a reset reaches aurule_avc_callback, and the audit
		// rules rebuilt from there need the read lock.
		avc_ss_reset(seqno);
		policy_changed(seqno);
	}
	return 0;
err_sidtab:
	// The labels stack: an error after the mapping was built releases table, mapping and policy,
	// an earlier one only the policy.
	sidtab_destroy(&newsidtab);
	kfree(map);
err_policy:
	policydb_destroy(&newpolicydb);
	return rc;
}

} // extern "C"

/* ---- file-system labelling ---- */

namespace {

/*
 * Gives an object context its SID the first time it is asked for; later
 * callers read the cached one. Several processors may fill it at once
 * under the read lock: each looks the SID up into a local and stores it
 * whole, since the table's lookup zeroes its output first and a reader
 * that found the cache filled must not see that zero in between.
 */
int ocontext_sid(struct ocontext *c, int which, u32 *out)
{
	u32 sid = READ_ONCE(c->sid[which]);
	if (!sid) {
		int rc = sidtab_context_to_sid(&sidtab, &c->context[which], &sid);
		if (rc)
			return rc;
		WRITE_ONCE(c->sid[which], sid);
	}
	*out = sid;
	return 0;
}

/*
 * The first load fills the live policy and SID table without the write
 * lock: a query may look at them only once the load has published them.
 */
bool policy_published()
{
	return __atomic_load_n(&ss_initialized, __ATOMIC_ACQUIRE);
}

int genfs_sid_locked(const char *fstype, const char *path, u16 orig_sclass, u32 *sid)
{
	*sid = SECINITSID_UNLABELED;
	if (!policy_published())
		return -ENOENT;
	u16 sclass = unmap_class(orig_sclass);

	struct genfs *genfs = policydb.genfs;
	// The list is sorted by name, so the search can stop at the first entry not below fstype. The
	// comparison after the loop tells a hit from a stop at a greater name.
	for (; genfs; genfs = genfs->next)
		if (strcmp(fstype, genfs->fstype) <= 0)
			break;
	if (!genfs || strcmp(fstype, genfs->fstype))
		return -ENOENT;

	for (struct ocontext *c = genfs->head; c; c = c->next) {
		// Entries match as plain prefixes and the first one wins, so longer paths must stand
		// before shorter ones. An entry for "/net" matches "/net/dev" but also "/network". An
		// entry with class 0 applies to every class.
		size_t len = strlen(c->u.name);
		if ((!c->v.sclass || sclass == c->v.sclass) && !strncmp(c->u.name, path, len))
			return ocontext_sid(c, 0, sid);
	}
	return -ENOENT;
}

} // namespace

extern "C" {

int security_genfs_sid(const char *fstype, char *path, u16 orig_sclass, u32 *sid)
{
	/* "//proc//x" is "/proc//x": only the leading run of slashes is collapsed. */
	while (path[0] == '/' && path[1] == '/')
		path++;
	read_lock(&policy_rwlock);
	// The locked part is separate because security_fs_use needs the same lookup while it already
	// holds the lock.
	int rc = genfs_sid_locked(fstype, path, orig_sclass, sid);
	read_unlock(&policy_rwlock);
	return rc;
}

int security_fs_use(struct super_block *sb)
{
	auto *sbsec = static_cast<struct superblock_security_struct *>(sb->s_security);
	const char *fstype = sb->s_type->name;
	int rc = 0;

	read_lock(&policy_rwlock);
	struct ocontext *c = policy_published() ? policydb.ocontexts[OCON_FSUSE] : nullptr;
	while (c && strcmp(fstype, c->u.name))
		c = c->next;
	if (c) {
		sbsec->behavior = c->v.behavior;
		rc = ocontext_sid(c, 0, &sbsec->sid);
	} else {
		sbsec->sid = SECINITSID_UNLABELED;
		u32 sid;
		// With no explicit rule for the file system, a path rule for its root directory is tried.
		// If that fails too, the mount stays unlabeled with no labelling behaviour.
		if (genfs_sid_locked(fstype, "/", SECCLASS_DIR, &sid)) {
			sbsec->behavior = SECURITY_FS_USE_NONE;
		} else {
			sbsec->behavior = SECURITY_FS_USE_GENFS;
			sbsec->sid = sid;
		}
	}
	read_unlock(&policy_rwlock);
	return rc;
}

} // extern "C"

extern "C" int security_read_policy(void **data, size_t *len)
{
	if (!READ_ONCE(ss_initialized))
		return -EINVAL;
	read_lock(&policy_rwlock);
	// The length is read in a hold of its own because vmalloc_user may sleep and cannot run under
	// the lock. That gap is why it is compared again before writing.
	size_t room = policydb.len;
	read_unlock(&policy_rwlock);
	*data = vmalloc_user(room);
	if (!*data)
		return -ENOMEM;
	// len serves as the room left while writing, so the difference at the end is the number of
	// bytes written.
	struct policy_file fp = { static_cast<char *>(*data), room };
	read_lock(&policy_rwlock);
	/* A policy reloaded meanwhile may be longer than the room taken: the writer then fails, never cuts. */
	int rc = room == policydb.len ? policydb_write(&policydb, &fp) : -EAGAIN;
	read_unlock(&policy_rwlock);
	if (rc)
		return rc;
	*len = room - fp.len;
	return 0;
}

extern "C" void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
	compute_av(ssid, tsid, tclass, false, avd, nullptr);
}

/* ---- audit rules on labels ---- */

namespace {

// An audit rule with its text already resolved to policy values. Only the field the rule compares
// is filled in au_ctxt, and those values hold only for the policy state numbered au_seqno.
struct sevarno_audit_rule {
	u32 au_seqno;
	struct context au_ctxt;
};

bool label_field(u32 field)
{
	switch (field) {
	case AUDIT_SUBJ_USER:
	case AUDIT_SUBJ_ROLE:
	case AUDIT_SUBJ_TYPE:
	case AUDIT_OBJ_USER:
	case AUDIT_OBJ_ROLE:
	case AUDIT_OBJ_TYPE:
		return true;
	default:
		return false;
	}
}

bool level_field(u32 field)
{
	return field == AUDIT_SUBJ_SEN || field == AUDIT_SUBJ_CLR || field == AUDIT_OBJ_LEV_LOW ||
	       field == AUDIT_OBJ_LEV_HIGH;
}

/* One MLS level (no range) in the text form. */
int mls_from_string(struct policydb *p, const char *str, struct context *context)
{
	if (!p->mls_enabled)
		return -EINVAL;
	char *tmpstr = kstrdup(str, GFP_ATOMIC);
	if (!tmpstr)
		return -ENOMEM;
	char *cursor = tmpstr;
	// The ':' tells the parser that level text follows. It moves the cursor along, so tmpstr is
	// kept apart for the kfree.
	int rc = mls_context_to_sid(p, ':', &cursor, context, nullptr, SECSID_NULL);
	kfree(tmpstr);
	return rc;
}

} // namespace

extern "C" void sevarno_audit_rule_free(void *vrule)
{
	auto *rule = static_cast<struct sevarno_audit_rule *>(vrule);
	if (rule) {
		context_destroy(&rule->au_ctxt);
		kfree(rule);
	}
}

extern "C" int sevarno_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule)
{
	*vrule = nullptr;
	// Names cannot be turned into values without a policy.
	if (!ss_initialized)
		return -EOPNOTSUPP;
	if (label_field(field)) {
		// Users, roles and types have no order, so only equality makes sense. Levels accept every
		// operator, but must be a single level: a '-' would make the text a range.
		if (op != Audit_equal && op != Audit_not_equal)
			return -EINVAL;
	} else if (level_field(field)) {
		if (strchr(rulestr, '-'))
			return -EINVAL;
	} else {
		return -EINVAL;
	}
	// Allocated before the lock is taken, since GFP_KERNEL may sleep.
	auto *rule = static_cast<struct sevarno_audit_rule *>(kzalloc(sizeof(struct sevarno_audit_rule), GFP_KERNEL));
	if (!rule)
		return -ENOMEM;
	context_init(&rule->au_ctxt);
	int rc = 0;
	read_lock(&policy_rwlock);
	// Read in the same hold as the lookups below, so the number and the values come from one
	// policy state.
	rule->au_seqno = latest_granting;
	switch (field) {
	case AUDIT_SUBJ_USER:
	case AUDIT_OBJ_USER: {
		auto *u = static_cast<struct user_datum *>(hashtab_search(policydb.p_users.table, rulestr));
		if (u)
			rule->au_ctxt.user = u->value;
		else
			rc = -EINVAL;
		break;
	}
	case AUDIT_SUBJ_ROLE:
	case AUDIT_OBJ_ROLE: {
		auto *r = static_cast<struct role_datum *>(hashtab_search(policydb.p_roles.table, rulestr));
		if (r)
			rule->au_ctxt.role = r->value;
		else
			rc = -EINVAL;
		break;
	}
	case AUDIT_SUBJ_TYPE:
	case AUDIT_OBJ_TYPE: {
		auto *t = static_cast<struct type_datum *>(hashtab_search(policydb.p_types.table, rulestr));
		if (t)
			rule->au_ctxt.type = t->value;
		else
			rc = -EINVAL;
		break;
	}
	default:
		// Only level fields can get here; the checks at the top have refused everything else.
		rc = mls_from_string(&policydb, rulestr, &rule->au_ctxt);
		break;
	}
	read_unlock(&policy_rwlock);
	if (rc) {
		sevarno_audit_rule_free(rule);
		return rc;
	}
	*vrule = rule;
	return 0;
}

extern "C" int sevarno_audit_rule_known(struct audit_krule *rule)
{
	// One label or level field is enough for the rule to depend on the policy.
	for (u32 i = 0; i < rule->field_count; i++) {
		u32 type = rule->fields[i].type;
		if (label_field(type) || level_field(type))
			return 1;
	}
	return 0;
}

extern "C" int sevarno_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule, struct audit_context *)
{
	auto *rule = static_cast<struct sevarno_audit_rule *>(vrule);
	if (!rule) {
		WARN_ONCE(1, "sevarno_audit_rule_match: missing rule\n");
		return -ENOENT;
	}
	int match = 0;
	read_lock(&policy_rwlock);
	// The stored values may mean something else after a load, and a boolean commit raises the
	// number as well. The caller gets -ESTALE until the rule has been built anew.
	if (rule->au_seqno < latest_granting) {
		match = -ESTALE;
		goto out;
	}
	{
		struct context *ctxt = sidtab_search(&sidtab, sid);
		if (!ctxt) {
			WARN_ONCE(1, "sevarno_audit_rule_match: unrecognized SID %d\n", sid);
			match = -ENOENT;
			goto out;
		}
		switch (field) {
		case AUDIT_SUBJ_USER:
		case AUDIT_OBJ_USER:
		case AUDIT_SUBJ_ROLE:
		case AUDIT_OBJ_ROLE:
		case AUDIT_SUBJ_TYPE:
		case AUDIT_OBJ_TYPE: {
			u32 have = field == AUDIT_SUBJ_USER || field == AUDIT_OBJ_USER	 ? ctxt->user
				   : field == AUDIT_SUBJ_ROLE || field == AUDIT_OBJ_ROLE ? ctxt->role
											   : ctxt->type;
			u32 want = field == AUDIT_SUBJ_USER || field == AUDIT_OBJ_USER	 ? rule->au_ctxt.user
				   : field == AUDIT_SUBJ_ROLE || field == AUDIT_OBJ_ROLE ? rule->au_ctxt.role
											   : rule->au_ctxt.type;
			// An operator other than these two leaves match at 0.
			if (op == Audit_equal)
				match = have == want;
			else if (op == Audit_not_equal)
				match = have != want;
			break;
		}
		case AUDIT_SUBJ_SEN:
		case AUDIT_SUBJ_CLR:
		case AUDIT_OBJ_LEV_LOW:
		case AUDIT_OBJ_LEV_HIGH: {
			// The sensitivity and low-level fields look at the low end of the label's range, the
			// clearance and high-level fields at the high end.
			const struct mls_level *level = (field == AUDIT_SUBJ_SEN || field == AUDIT_OBJ_LEV_LOW)
								? &ctxt->range.level[0]
								: &ctxt->range.level[1];
			// The rule's single level is stored as the low end of its range.
			const struct mls_level *r = &rule->au_ctxt.range.level[0];
			switch (op) {
			case Audit_equal: match = mls_level_eq(r, level); break;
			case Audit_not_equal: match = !mls_level_eq(r, level); break;
			// The label is below the rule when the rule's level dominates it and the two differ.
			// Levels can also be incomparable, for instance with different categories, and then
			// all four ordering operators give 0; "not greater" therefore does not imply "less or
			// equal".
			case Audit_lt: match = mls_level_dom(r, level) && !mls_level_eq(r, level); break;
			case Audit_le: match = mls_level_dom(r, level); break;
			case Audit_gt: match = mls_level_dom(level, r) && !mls_level_eq(level, r); break;
			case Audit_ge: match = mls_level_dom(level, r); break;
			default: break;
			}
			break;
		}
		default:
			break;
		}
	}
out:
	read_unlock(&policy_rwlock);
	return match;
}

namespace {

// Each cache reset, after a load or boolean commit, makes the audit side renew its rules, which
// ends the -ESTALE answers from sevarno_audit_rule_match.
int aurule_avc_callback(u32 event)
{
	return event == AVC_EVENT_RESET ? audit_update_lsm_rules() : 0;
}

int __init aurule_init(void)
{
	int err = avc_add_callback(aurule_avc_callback, AVC_EVENT_RESET);
	// Without the callback audit rules would stay stale after the first policy change, so a
	// failure here stops the boot.
	if (err)
		panic("avc_add_callback() failed, error %d\n", err);
	return err;
}
__initcall(aurule_init);

} // namespace

/* ---- labels of connections ---- */

/* sid's user, role and type with mls_sid's range: a connection's label. */
extern "C" int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid)
{
	struct context newcon;
	int rc = 0;
	// Without levels there is nothing to combine, and sid is already the answer.
	if (!ss_initialized || !policydb.mls_enabled) {
		*new_sid = sid;
		return 0;
	}
	context_init(&newcon);
	read_lock(&policy_rwlock);
	struct context *context1 = sidtab_search(&sidtab, sid);
	// The second lookup is skipped when the first fails, so the message below can name the SID
	// that was not found.
	struct context *context2 = context1 ? sidtab_search(&sidtab, mls_sid) : nullptr;
	if (!context1 || !context2) {
		pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_sid_mls_copy", !context1 ? sid : mls_sid);
		rc = -EINVAL;
		goto out_unlock;
	}
	newcon.user = context1->user;
	newcon.role = context1->role;
	newcon.type = context1->type;
	rc = mls_range_cpy(&newcon.range, &context2->range);
	if (rc)
		goto out_unlock;
	// The user or role of one context may not be allowed the range of the other. In enforcing mode
	// the combination is audited and refused; otherwise it is reported and still gets a SID.
	if (!policydb_context_isvalid(&policydb, &newcon)) {
		char *s = nullptr;
		u32 len;
		bool text = !context_struct_to_string(&newcon, &s, &len);
		if (READ_ONCE(sevarno_enforcing)) {
			if (text) {
				struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR);
				audit_log_format(ab, "op=security_sid_mls_copy invalid_context=%s", s);
				audit_log_end(ab);
			}
			kfree(s);
			rc = -EINVAL;
			goto out_unlock;
		}
		if (text)
			pr_warn("SEVarno:  Context %s would be invalid if enforcing\n", s);
		kfree(s);
	}
	rc = sidtab_context_to_sid(&sidtab, &newcon, new_sid);
out_unlock:
	read_unlock(&policy_rwlock);
	// The range was copied into newcon, so it is released on every path that got past
	// context_init.
	context_destroy(&newcon);
	return rc;
}

/* The peer of a packet from its network label and its IPsec label; they must agree. */
extern "C" int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid)
{
	int rc = 0;
	*peer_sid = SECSID_NULL;
	// With only one kind of label present that one is the peer and no comparison is needed.
	if (!xfrm_sid) {
		*peer_sid = nlbl_sid;
		return 0;
	}
	if (!nlbl_sid || nlbl_type == NETLBL_NLTYPE_UNLABELED) {
		*peer_sid = xfrm_sid;
		return 0;
	}
	// Both labels are present but there are no levels to compare them by: the call succeeds and
	// the peer stays SECSID_NULL.
	if (!policydb.mls_enabled)
		return 0;
	read_lock(&policy_rwlock);
	struct context *nlbl_ctx = sidtab_search(&sidtab, nlbl_sid);
	struct context *xfrm_ctx = nlbl_ctx ? sidtab_search(&sidtab, xfrm_sid) : nullptr;
	if (!nlbl_ctx || !xfrm_ctx) {
		pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_net_peersid_resolve",
		       !nlbl_ctx ? nlbl_sid : xfrm_sid);
		// The two labels agree when both ends of their ranges are equal; the IPsec label is then
		// returned, and its type may differ from the network one. A mismatch is refused with
		// -EACCES.
		rc = -EINVAL;
	} else if (mls_level_eq(&nlbl_ctx->range.level[0], &xfrm_ctx->range.level[0]) &&
		   mls_level_eq(&nlbl_ctx->range.level[1], &xfrm_ctx->range.level[1])) {
		*peer_sid = xfrm_sid;
	} else {
		rc = -EACCES;
	}
	read_unlock(&policy_rwlock);
	return rc;
}

/* ---- ports and nodes ---- */

extern "C" int security_port_sid(u8 protocol, u16 port, u32 *out_sid)
{
	int rc = 0;
	read_lock(&policy_rwlock);
	struct ocontext *c = policy_published() ? policydb.ocontexts[OCON_PORT] : nullptr;
	// Both ends of the range belong to it: an entry from 1000 to 1010 matches port 1010. The first
	// match wins, so a narrow range has effect only if it stands before a wider one that contains
	// it.
	for (; c; c = c->next)
		if (c->u.port.protocol == protocol && c->u.port.low_port <= port && c->u.port.high_port >= port)
			break;
	if (c)
		rc = ocontext_sid(c, 0, out_sid);
	else
		*out_sid = SECINITSID_PORT;
	read_unlock(&policy_rwlock);
	return rc;
}

namespace {
bool match_ipv6_addrmask(const u32 *input, const u32 *addr, const u32 *mask)
{
	// Only the input is masked. An entry whose own address has bits outside its mask can therefore
	// never match.
	for (int i = 0; i < 4; i++)
		if (addr[i] != (input[i] & mask[i]))
			return false;
	return true;
}
} // namespace

extern "C" int security_netif_sid(char *name, u32 *if_sid)
{
	int rc = 0;
	read_lock(&policy_rwlock);
	struct ocontext *c;
	for (c = policy_published() ? policydb.ocontexts[OCON_NETIF] : nullptr; c; c = c->next)
		if (!strcmp(name, c->u.name))
			break;
	if (c) {
		// The entry holds two SIDs, for the interface and for its messages. Both are resolved
		// here, but only the first is returned, and *if_sid is written only when both succeed.
		u32 sid, msg_sid;
		rc = ocontext_sid(c, 0, &sid);
		if (!rc)
			rc = ocontext_sid(c, 1, &msg_sid);
		if (!rc)
			*if_sid = sid;
	} else {
		*if_sid = SECINITSID_NETIF;
	}
	read_unlock(&policy_rwlock);
	return rc;
}

extern "C" int security_node_sid(u16 domain, void *addrp, u32 addrlen, u32 *out_sid)
{
	int rc = 0;
	struct ocontext *c = nullptr;
	read_lock(&policy_rwlock);
	switch (domain) {
	case 2: { /* IPv4 */
		// The length must match the family exactly, as that many bytes are copied from addrp.
		if (addrlen != sizeof(u32)) {
			rc = -EINVAL;
			goto out;
		}
		u32 addr;
		memcpy(&addr, addrp, sizeof(addr));
		// The first entry whose network contains the address wins, so more specific masks have to
		// come earlier in the list.
		for (c = policy_published() ? policydb.ocontexts[OCON_NODE] : nullptr; c; c = c->next)
			if (c->u.node.addr == (addr & c->u.node.mask))
				break;
		break;
	}
	case 10: { /* IPv6 */
		if (addrlen != 4 * sizeof(u32)) {
			rc = -EINVAL;
			goto out;
		}
		u32 addr[4];
		memcpy(addr, addrp, sizeof(addr));
		for (c = policy_published() ? policydb.ocontexts[OCON_NODE6] : nullptr; c; c = c->next)
			if (match_ipv6_addrmask(addr, c->u.node6.addr, c->u.node6.mask))
				break;
		break;
	}
	default:
		*out_sid = SECINITSID_NODE;
		goto out;
	}
	if (c)
		rc = ocontext_sid(c, 0, out_sid);
	else
		*out_sid = SECINITSID_NODE;
out:
	read_unlock(&policy_rwlock);
	return rc;
}

/* ---- validate-transition constraints ---- */

namespace {

int security_compute_validatetrans(u32 oldsid, u32 newsid, u32 tasksid, u16 orig_tclass, bool user)
{
	// With no policy there are no constraints, and every relabel passes.
	if (!ss_initialized)
		return 0;
	int rc = 0;
	read_lock(&policy_rwlock);
	// User callers name the policy's class directly; kernel numbers go through the mapping. An
	// unknown class is an error here and allow_unknown plays no part.
	u16 tclass = user ? orig_tclass : unmap_class(orig_tclass);
	if (!tclass || tclass > policydb.p_classes.nprim) {
		rc = -EINVAL;
		goto out;
	}
	{
		// The order is fixed by the evaluator: the old context is its source, the new one its
		// target and the task's the third context.
		const u32 sids[3] = { oldsid, newsid, tasksid };
		struct context *ctx[3];
		for (int i = 0; i < 3; i++) {
			ctx[i] = sidtab_search(&sidtab, sids[i]);
			if (!ctx[i]) {
				pr_err("SEVarno: %s:  unrecognized SID %d\n", "security_compute_validatetrans", sids[i]);
				rc = -EINVAL;
				goto out;
			}
		}
		struct class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];
		for (struct constraint_node *c = tclass_datum->validatetrans; c; c = c->next) {
			// All the class's constraints must hold, and the first that fails decides.
			if (constraint_expr_eval(ctx[0], ctx[1], ctx[2], c->expr))
				continue;
			// A user query only wants the verdict, so it gets -EPERM without a record and
			// regardless of enforcing mode.
			if (user) {
				rc = -EPERM;
				goto out;
			}
			char *o = nullptr, *n = nullptr, *t = nullptr;
			u32 len;
			if (!context_struct_to_string(ctx[0], &o, &len) && !context_struct_to_string(ctx[1], &n, &len) &&
			    !context_struct_to_string(ctx[2], &t, &len)) {
				struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR);
				audit_log_format(ab,
						 "op=security_validate_transition seresult=denied oldcontext=%s newcontext=%s "
						 "taskcontext=%s tclass=%s",
						 o, n, t, sym_name(&policydb, SYM_CLASSES, tclass - 1));
				audit_log_end(ab);
			}
			kfree(o);
			kfree(n);
			kfree(t);
			// In permissive mode the audit record has been written and the relabel goes ahead.
			rc = READ_ONCE(sevarno_enforcing) ? -EPERM : 0;
			goto out;
		}
	}
out:
	read_unlock(&policy_rwlock);
	return rc;
}

} // namespace

extern "C" int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 orig_tclass)
{
	return security_compute_validatetrans(oldsid, newsid, tasksid, orig_tclass, false);
}

extern "C" int security_validate_transition_user(u32 oldsid, u32 newsid, u32 tasksid, u16 tclass)
{
	return security_compute_validatetrans(oldsid, newsid, tasksid, tclass, true);
}

/* ---- the contexts a user may reach ---- */

namespace {

/*
 * The range a context of the user would have when reached from fromcon.
 * The levels are shared with the user and fromcon, not copied: usercon
 * is only handed to the SID table, which copies what it keeps.
 */
int mls_setup_user_range(struct context *fromcon, struct user_datum *user, struct context *usercon)
{
	if (!policydb.mls_enabled)
		return 0;
	// Fits the user's range to that of fromcon. With a user of 0 to 5, default 2, reached from 1
	// to 3, the default lies inside, so the low end is 2; the high end is the lower of 5 and 3,
	// giving 2 to 3. Reached from 3 to 4 the low end is 3, and from 0 to 1 it falls back to the
	// user's own low, 0. If no case fits, the user cannot be reached from there.
	struct mls_level *f_low = &fromcon->range.level[0], *f_high = &fromcon->range.level[1];
	struct mls_level *u_low = &user->range.level[0], *u_high = &user->range.level[1];
	struct mls_level *u_def = &user->dfltlevel;
	if (mls_level_between(u_def, f_low, f_high))
		usercon->range.level[0] = *u_def;
	else if (mls_level_between(f_low, u_def, u_high))
		usercon->range.level[0] = *f_low;
	else if (mls_level_between(f_high, u_low, u_def))
		usercon->range.level[0] = *u_low;
	else
		return -EINVAL;
	if (mls_level_dom(u_high, f_high))
		usercon->range.level[1] = *f_high;
	else if (mls_level_dom(f_high, u_high))
		usercon->range.level[1] = *u_high;
	else
		return -EINVAL;
	return 0;
}

} // namespace

extern "C" int security_get_user_sids(u32 fromsid, char *username, u32 **sids, u32 *nel)
{
	// The array starts with room for 25 SIDs and grows by 25 whenever it is full.
	u32 mynel = 0, maxnel = 25;
	u32 *mysids = nullptr;
	int rc = 0;
	*sids = nullptr;
	*nel = 0;
	if (!ss_initialized)
		return 0;

	read_lock(&policy_rwlock);
	{
		struct context *fromcon = sidtab_search(&sidtab, fromsid);
		auto *user = static_cast<struct user_datum *>(hashtab_search(policydb.p_users.table, username));
		if (!fromcon || !user) {
			rc = -EINVAL;
			goto out_unlock;
		}
		mysids = static_cast<u32 *>(kcalloc(maxnel, sizeof(u32), GFP_ATOMIC));
		if (!mysids) {
			rc = -ENOMEM;
			goto out_unlock;
		}
		struct context usercon;
		context_init(&usercon);
		usercon.user = user->value;
		// Tries every role of the user with every type of that role. A nonzero return from the
		// inner walk ends both and becomes rc.
		rc = ebitmap_for_each_bit(&user->roles, [&](u32 i) {
			struct role_datum *role = policydb.role_val_to_struct[i];
			usercon.role = i + 1;
			return ebitmap_for_each_bit(&role->types, [&](u32 j) {
				usercon.type = j + 1;
				// Not an error for the whole call: the pair is left out because the ranges cannot
				// be reconciled.
				if (mls_setup_user_range(fromcon, user, &usercon))
					return 0;
				u32 sid;
				int err = sidtab_context_to_sid(&sidtab, &usercon, &sid);
				if (err)
					return err;
				// The old array is freed only after its contents were copied. If growing fails,
				// mysids is still valid and is freed at the exit.
				if (mynel == maxnel) {
					auto *grown = static_cast<u32 *>(kcalloc(maxnel + 25, sizeof(u32), GFP_ATOMIC));
					if (!grown)
						return -ENOMEM;
					memcpy(grown, mysids, mynel * sizeof(u32));
					kfree(mysids);
					mysids = grown;
					maxnel += 25;
				}
				mysids[mynel++] = sid;
				return 0;
			});
		});
	}
out_unlock:
	read_unlock(&policy_rwlock);
	// Nothing found also ends here with rc 0, leaving the outputs null and 0.
	if (rc || !mynel) {
		kfree(mysids);
		return rc;
	}
	/* Only the contexts the caller's domain may pass to. */
	u32 kept = 0;
	// Runs without the lock, since a miss in the access cache comes back to security_compute_av,
	// which takes it. The array is filtered in place: kept never passes i, so no entry is
	// overwritten before it has been read. The caller frees the array, even when kept ends at 0.
	for (u32 i = 0; i < mynel; i++) {
		struct av_decision avd;
		if (!avc_has_perm_noaudit(fromsid, mysids[i], SECCLASS_PROCESS, PROCESS__TRANSITION, AVC_CHECK_STRICT, &avd))
			mysids[kept++] = mysids[i];
	}
	*sids = mysids;
	*nel = kept;
	return 0;
}
