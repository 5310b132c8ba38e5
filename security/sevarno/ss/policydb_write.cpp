/*
 * The policy writer: turns a loaded policy database back into an image
 * the reader accepts, section by section in the reader's order. Symbols and
 * hashed rules come out in hash-table order, so an image written from a
 * database read back from a written image is the same, byte for byte.
 * Every write checks for room: a buffer too small fails the write with
 * -EINVAL instead of cutting the image.
 */
#define pr_fmt(fmt) fmt

#include "policydb.h"
#include "policy_file.h"

#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

// Gives the number of symbol tables and ocontext lists for each version that can be written. The
// counts bound the loops over write_f and ocontexts, so they must not exceed SYM_NUM and OCON_NUM.
// A new policy version needs a row here, or policydb_write rejects it.
constexpr struct {
	int version, sym_num, ocon_num;
} write_compat[] = {
	{ 20, 8, 7 }, { 21, 8, 7 }, { 22, 8, 7 }, { 23, 8, 7 }, { 24, 8, 7 }, { 25, 8, 7 },
	{ 26, 8, 7 }, { 27, 8, 7 }, { 28, 8, 7 }, { 29, 8, 7 }, { 30, 8, 7 },
};

/* The writers' shared state, handed through hashtab_map. */
struct policy_data {
	struct policydb *p;
	struct policy_file *fp;
};

// Packs its arguments as consecutive 32-bit little-endian words and hands them over in one
// put_entry call. Shifting instead of copying memory gives the same bytes on any host: 30 becomes
// 1e 00 00 00. Narrower arguments, such as a u16 port, are widened to a full word.
template <typename... Words>
int put_u32s(struct policy_file *fp, Words... words)
{
	const u32 ws[] = { static_cast<u32>(words)... };
	u8 raw[4 * sizeof...(words)];
	for (size_t n = 0; n < sizeof...(words); n++)
		for (int b = 0; b < 4; b++)
			raw[4 * n + b] = (u8)(ws[n] >> (8 * b));
	return put_entry(raw, 4, sizeof...(words), fp);
}

// Stores the characters without the terminating NUL, so the length must already be in the image
// for a reader to find the end. Callers write strlen(name) beforehand, sometimes with other words
// in between.
int put_name(struct policy_file *fp, const char *name)
{
	return put_entry(name, 1, strlen(name), fp);
}

int mls_write_level(const struct mls_level *l, struct policy_file *fp)
{
	int rc = put_u32s(fp, l->sens);
	return rc ? rc : ebitmap_write(&l->cat, fp);
}

/* One level when both are equal, however the range was read. */
int mls_write_range_helper(const struct mls_range *r, struct policy_file *fp)
{
	// The leading word is the number of levels, 1 or 2. Both sensitivities come before the first
	// category bitmap, so a range of two levels is laid out as 2, sens0, sens1, cat0, cat1 and a
	// collapsed one as 1, sens0, cat0.
	const bool eq = mls_level_eq(&r->level[0], &r->level[1]);
	int rc = eq ? put_u32s(fp, 1, r->level[0].sens) : put_u32s(fp, 2, r->level[0].sens, r->level[1].sens);
	if (!rc)
		rc = ebitmap_write(&r->level[0].cat, fp);
	if (!rc && !eq)
		rc = ebitmap_write(&r->level[1].cat, fp);
	return rc;
}

// The range is written whether or not mls_enabled is set. No version test is needed, since
// policydb_write turns away versions below 20 and the MLS step is 19.
int context_write(const struct context *c, struct policy_file *fp)
{
	int rc = put_u32s(fp, c->user, c->role, c->type);
	return rc ? rc : mls_write_range_helper(&c->range, fp);
}

// Unlike the callbacks in write_f, this one takes the policy_file itself as ptr, because a
// permission's layout does not depend on the version. Passing it a policy_data would make the cast
// wrong.
int perm_write(void *key, void *datum, void *ptr)
{
	auto *fp = static_cast<struct policy_file *>(ptr);
	auto *name = static_cast<const char *>(key);
	int rc = put_u32s(fp, (u32)strlen(name), static_cast<struct perm_datum *>(datum)->value);
	return rc ? rc : put_name(fp, name);
}

// All four counts go ahead of the name. nprim and nel are stored separately because one is the
// table's count of primary values and the other its number of entries. The permissions follow
// directly after the name.
int common_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	auto *name = static_cast<const char *>(key);
	auto *com = static_cast<struct common_datum *>(datum);
	int rc = put_u32s(pd->fp, (u32)strlen(name), com->value, com->permissions.nprim, com->permissions.table->nel);
	if (!rc)
		rc = put_name(pd->fp, name);
	return rc ? rc : hashtab_map(com->permissions.table, perm_write, pd->fp);
}

// Serves both constraints and validatetrans. It does not write the number of nodes; class_write
// has to put that in the image first. Each node starts with its own expression count, which is why
// its list is walked twice.
int write_cons_helper(struct policydb *p, const struct constraint_node *node, struct policy_file *fp)
{
	for (const struct constraint_node *c = node; c; c = c->next) {
		u32 nel = 0;
		for (const struct constraint_expr *e = c->expr; e; e = e->next)
			nel++;
		int rc = put_u32s(fp, c->permissions, nel);
		if (rc)
			return rc;
		for (const struct constraint_expr *e = c->expr; e; e = e->next) {
			rc = put_u32s(fp, e->expr_type, e->attr, e->op);
			if (rc)
				return rc;
			// Other expression kinds consist of the three words alone. Writing bitmaps for them
			// would shift everything that follows.
			if (e->expr_type != CEXPR_NAMES)
				continue;
			rc = ebitmap_write(&e->names, fp);
			if (!rc && p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
				// From version 29 a CEXPR_NAMES step has a type set in the image even if the
				// database holds none. A null type_names is therefore written as two empty bitmaps
				// and a flags word of 0.
				struct type_set empty = {};
				const struct type_set *ts = e->type_names ? e->type_names : &empty;
				rc = ebitmap_write(&ts->types, fp);
				if (!rc)
					rc = ebitmap_write(&ts->negset, fp);
				if (!rc)
					rc = put_u32s(fp, ts->flags);
			}
			if (rc)
				return rc;
		}
	}
	return 0;
}

u32 count_cons(const struct constraint_node *c)
{
	u32 n = 0;
	for (; c; c = c->next)
		n++;
	return n;
}

/* The selector bytes are stored as signed numbers widened to a word. */
inline u32 widened(char c)
{
	// The step through signed char matters where plain char is unsigned: a byte of 0xff becomes
	// 0xffffffff everywhere, not 0x000000ff.
	return (u32)(int)(signed char)c;
}

// The constraint count sits in the leading words, but the validatetrans count comes only after the
// constraints themselves. The order is words, name, common name, permissions, constraints,
// validatetrans, then the defaults.
int class_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	struct policy_file *fp = pd->fp;
	auto *name = static_cast<const char *>(key);
	auto *cla = static_cast<struct class_datum *>(datum);
	u32 comlen = cla->comkey ? (u32)strlen(cla->comkey) : 0;
	int rc = put_u32s(fp, (u32)strlen(name), comlen, cla->value, cla->permissions.nprim,
			  cla->permissions.table->nel, count_cons(cla->constraints));
	if (!rc)
		rc = put_name(fp, name);
	if (!rc && cla->comkey)
		rc = put_name(fp, cla->comkey);
	if (!rc)
		rc = hashtab_map(cla->permissions.table, perm_write, fp);
	if (!rc)
		rc = write_cons_helper(pd->p, cla->constraints, fp);
	if (!rc)
		rc = put_u32s(fp, count_cons(cla->validatetrans));
	if (!rc)
		rc = write_cons_helper(pd->p, cla->validatetrans, fp);
	// Type is missing from this group since its default arrived one version later. A version 27
	// image ends the class after three words, a version 28 image after four, with type last.
	if (!rc && pd->p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS)
		rc = put_u32s(fp, widened(cla->default_user), widened(cla->default_role), widened(cla->default_range));
	if (!rc && pd->p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE)
		rc = put_u32s(fp, widened(cla->default_type));
	return rc;
}

int role_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	auto *name = static_cast<const char *>(key);
	auto *role = static_cast<struct role_datum *>(datum);
	// bounds entered the layout at version 24, so older images carry two words before the name
	// instead of three.
	int rc = pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY
			 ? put_u32s(pd->fp, (u32)strlen(name), role->value, role->bounds)
			 : put_u32s(pd->fp, (u32)strlen(name), role->value);
	if (!rc)
		rc = put_name(pd->fp, name);
	if (!rc)
		rc = ebitmap_write(&role->dominates, pd->fp);
	return rc ? rc : ebitmap_write(&role->types, pd->fp);
}

int type_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	auto *name = static_cast<const char *>(key);
	auto *type = static_cast<struct type_datum *>(datum);
	int rc;
	if (pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY) {
		// Folds the two flag bytes into one word: an attribute that is not primary yields 2, and
		// an entry with neither flag yields 0.
		u32 props = (type->primary ? TYPEDATUM_PROPERTY_PRIMARY : 0) |
			    (type->attribute ? TYPEDATUM_PROPERTY_ATTRIBUTE : 0);
		rc = put_u32s(pd->fp, (u32)strlen(name), type->value, props, type->bounds);
	} else {
		// The older layout has room for primary alone, so neither the attribute flag nor the
		// bounds reach the image.
		rc = put_u32s(pd->fp, (u32)strlen(name), type->value, type->primary);
	}
	return rc ? rc : put_name(pd->fp, name);
}

int user_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	auto *name = static_cast<const char *>(key);
	auto *user = static_cast<struct user_datum *>(datum);
	int rc = pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY
			 ? put_u32s(pd->fp, (u32)strlen(name), user->value, user->bounds)
			 : put_u32s(pd->fp, (u32)strlen(name), user->value);
	if (!rc)
		rc = put_name(pd->fp, name);
	if (!rc)
		rc = ebitmap_write(&user->roles, pd->fp);
	if (!rc)
		rc = mls_write_range_helper(&user->range, pd->fp);
	return rc ? rc : mls_write_level(&user->dfltlevel, pd->fp);
}

// The name length is the last of the three words here, whereas the other symbol writers put it
// first. Any nonzero state is stored as 1.
int cond_write_bool(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	auto *name = static_cast<const char *>(key);
	auto *b = static_cast<struct cond_bool_datum *>(datum);
	int rc = put_u32s(pd->fp, b->value, (u32)(b->state ? 1 : 0), (u32)strlen(name));
	return rc ? rc : put_name(pd->fp, name);
}

int sens_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	auto *name = static_cast<const char *>(key);
	auto *lev = static_cast<struct level_datum *>(datum);
	int rc = put_u32s(pd->fp, (u32)strlen(name), lev->isalias);
	if (!rc)
		rc = put_name(pd->fp, name);
	return rc ? rc : mls_write_level(lev->level, pd->fp);
}

int cat_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	auto *name = static_cast<const char *>(key);
	auto *cat = static_cast<struct cat_datum *>(datum);
	int rc = put_u32s(pd->fp, (u32)strlen(name), cat->value, cat->isalias);
	return rc ? rc : put_name(pd->fp, name);
}

// Indexed by the SYM_ constants, so the entries must stay in that order. Each callback receives a
// policy_data as its last argument.
int (*const write_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_write, class_write, role_write, type_write, user_write, cond_write_bool, sens_write, cat_write,
};

int cond_write_av_list(struct policydb *p, const struct cond_av_list *list, struct policy_file *fp)
{
	u32 n = 0;
	for (const struct cond_av_list *l = list; l; l = l->next)
		n++;
	int rc = put_u32s(fp, n);
	for (const struct cond_av_list *l = list; !rc && l; l = l->next)
		rc = avtab_write_item(p, l->node, fp);
	return rc;
}

// For each node the image holds the current state, the expression steps in list order, then the
// true list and the false list. Every list is preceded by its length, and the loops stop at the
// first failed write.
int cond_write_list(struct policydb *p, struct policy_file *fp)
{
	u32 n = 0;
	for (const struct cond_node *c = p->cond_list; c; c = c->next)
		n++;
	int rc = put_u32s(fp, n);
	for (const struct cond_node *c = p->cond_list; !rc && c; c = c->next) {
		u32 nexpr = 0;
		for (const struct cond_expr *e = c->expr; e; e = e->next)
			nexpr++;
		rc = put_u32s(fp, (u32)c->cur_state, nexpr);
		for (const struct cond_expr *e = c->expr; !rc && e; e = e->next)
			rc = put_u32s(fp, e->expr_type, e->bool_);
		if (!rc)
			rc = cond_write_av_list(p, c->true_list, fp);
		if (!rc)
			rc = cond_write_av_list(p, c->false_list, fp);
	}
	return rc;
}

int role_rules_write(struct policydb *p, struct policy_file *fp)
{
	u32 n = 0;
	for (const struct role_trans *tr = p->role_tr; tr; tr = tr->next)
		n++;
	int rc = put_u32s(fp, n);
	for (const struct role_trans *tr = p->role_tr; !rc && tr; tr = tr->next) {
		rc = put_u32s(fp, tr->role, tr->type, tr->new_role);
		// Before version 26 the record has three words and the class is dropped. When present, it
		// comes last, after new_role, not in the order of the struct.
		if (!rc && p->policyvers >= POLICYDB_VERSION_ROLETRANS)
			rc = put_u32s(fp, tr->tclass);
	}
	if (rc)
		return rc;
	n = 0;
	for (const struct role_allow *ra = p->role_allow; ra; ra = ra->next)
		n++;
	rc = put_u32s(fp, n);
	for (const struct role_allow *ra = p->role_allow; !rc && ra; ra = ra->next)
		rc = put_u32s(fp, ra->role, ra->new_role);
	return rc;
}

// Takes the policy_file as ptr, like perm_write. The name comes first and the four numbers after
// it, with the 16-bit class widened to a word.
int filename_write_helper(void *key, void *data, void *ptr)
{
	auto *fp = static_cast<struct policy_file *>(ptr);
	auto *ft = static_cast<const struct filename_trans *>(key);
	auto *otype = static_cast<const struct filename_trans_datum *>(data);
	int rc = put_u32s(fp, (u32)strlen(ft->name));
	if (!rc)
		rc = put_name(fp, ft->name);
	return rc ? rc : put_u32s(fp, ft->stype, ft->ttype, ft->tclass, otype->otype);
}

int filename_trans_write(struct policydb *p, struct policy_file *fp)
{
	// Older layouts have no such section, not even a zero count, so nothing may be written. The
	// database's file name rules are then left out without an error.
	if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
		return 0;
	u32 nel = 0;
	// The count precedes the records, so the table is walked once with hashtab_cnt to total the
	// entries and again to write them.
	hashtab_map(p->filename_trans, hashtab_cnt, &nel);
	int rc = put_u32s(fp, nel);
	return rc ? rc : hashtab_map(p->filename_trans, filename_write_helper, fp);
}

// Each of the ocon_num lists gets a count, even an empty one, which is a single 0 word. The list
// index i selects the record layout and thereby the union members that may be read.
int ocontext_write(struct policydb *p, int ocon_num, struct policy_file *fp)
{
	for (int i = 0; i < ocon_num; i++) {
		u32 nel = 0;
		for (const struct ocontext *c = p->ocontexts[i]; c; c = c->next)
			nel++;
		int rc = put_u32s(fp, nel);
		if (rc)
			return rc;
		for (const struct ocontext *c = p->ocontexts[i]; c; c = c->next) {
			switch (i) {
			case OCON_ISID:
				rc = put_u32s(fp, c->sid[0]);
				if (!rc)
					rc = context_write(&c->context[0], fp);
				break;
			// These two kinds carry a pair of contexts, and both must be written.
			case OCON_FS:
			case OCON_NETIF:
				rc = put_u32s(fp, (u32)strlen(c->u.name));
				if (!rc)
					rc = put_name(fp, c->u.name);
				if (!rc)
					rc = context_write(&c->context[0], fp);
				if (!rc)
					rc = context_write(&c->context[1], fp);
				break;
			case OCON_PORT:
				rc = put_u32s(fp, c->u.port.protocol, c->u.port.low_port, c->u.port.high_port);
				if (!rc)
					rc = context_write(&c->context[0], fp);
				break;
			case OCON_NODE:
				/* Address and mask stay in network order, as they were read. */
				rc = put_entry(&c->u.node.addr, 4, 1, fp);
				if (!rc)
					rc = put_entry(&c->u.node.mask, 4, 1, fp);
				if (!rc)
					rc = context_write(&c->context[0], fp);
				break;
			case OCON_FSUSE:
				rc = put_u32s(fp, c->v.behavior, (u32)strlen(c->u.name));
				if (!rc)
					rc = put_name(fp, c->u.name);
				if (!rc)
					rc = context_write(&c->context[0], fp);
				break;
			// Sends four 4-byte items each for address and mask straight from memory. Going
			// through put_u32s would reverse the bytes of each word on a big-endian host.
			case OCON_NODE6:
				rc = put_entry(c->u.node6.addr, 4, 4, fp);
				if (!rc)
					rc = put_entry(c->u.node6.mask, 4, 4, fp);
				if (!rc)
					rc = context_write(&c->context[0], fp);
				break;
			}
			if (rc)
				return rc;
		}
	}
	return 0;
}

// Writes a two-level list: each file system type has its name and an entry count, and each entry
// has a name, a class and one context. The count comes after the type's name, not before it.
int genfs_write(struct policydb *p, struct policy_file *fp)
{
	u32 n = 0;
	for (const struct genfs *g = p->genfs; g; g = g->next)
		n++;
	int rc = put_u32s(fp, n);
	for (const struct genfs *g = p->genfs; !rc && g; g = g->next) {
		u32 nel = 0;
		for (const struct ocontext *c = g->head; c; c = c->next)
			nel++;
		rc = put_u32s(fp, (u32)strlen(g->fstype));
		if (!rc)
			rc = put_name(fp, g->fstype);
		if (!rc)
			rc = put_u32s(fp, nel);
		for (const struct ocontext *c = g->head; !rc && c; c = c->next) {
			rc = put_u32s(fp, (u32)strlen(c->u.name));
			if (!rc)
				rc = put_name(fp, c->u.name);
			if (!rc)
				rc = put_u32s(fp, c->v.sclass);
			if (!rc)
				rc = context_write(&c->context[0], fp);
		}
	}
	return rc;
}

// Needs policy_data rather than the bare file because the class word depends on the version. A
// version 20 record goes from the two types straight to the range.
int range_write_helper(void *key, void *data, void *ptr)
{
	auto *pd = static_cast<struct policy_data *>(ptr);
	auto *rt = static_cast<const struct range_trans *>(key);
	int rc = put_u32s(pd->fp, rt->source_type, rt->target_type);
	if (!rc && pd->p->policyvers >= POLICYDB_VERSION_RANGETRANS)
		rc = put_u32s(pd->fp, rt->target_class);
	return rc ? rc : mls_write_range_helper(static_cast<const struct mls_range *>(data), pd->fp);
}

int range_write(struct policydb *p, struct policy_file *fp)
{
	u32 nel = 0;
	hashtab_map(p->range_tr, hashtab_cnt, &nel);
	int rc = put_u32s(fp, nel);
	struct policy_data pd = { p, fp };
	return rc ? rc : hashtab_map(p->range_tr, range_write_helper, &pd);
}

} // namespace

// Returns 0 or the first error met. Output goes into fp as the work proceeds, so after a failure
// the buffer may hold the start of an image and must not be used as a policy.
extern "C" int policydb_write(struct policydb *p, struct policy_file *fp)
{
	if (p->policyvers < POLICYDB_VERSION_AVTAB) {
		pr_err("SEVarno: refusing to write policy version %d.  Because it is less than version %d\n",
		       p->policyvers, POLICYDB_VERSION_AVTAB);
		return -EINVAL;
	}
	int rc = put_u32s(fp, POLICYDB_MAGIC, (u32)strlen(POLICYDB_STRING));
	if (!rc)
		rc = put_name(fp, POLICYDB_STRING);
	if (rc)
		return rc;

	// -1 marks a version without a row in write_compat. Version 31, for instance, passes the lower
	// limit above but matches nothing and ends in -EINVAL, after the magic and the string have
	// been written.
	int sym_num = -1, ocon_num = 0;
	for (const auto &info : write_compat) {
		if (info.version == (int)p->policyvers) {
			sym_num = info.sym_num;
			ocon_num = info.ocon_num;
		}
	}
	if (sym_num < 0) {
		pr_err("SEVarno: compatibility lookup failed for policy version %d", p->policyvers);
		return -EINVAL;
	}
	u32 config = (p->mls_enabled ? POLICYDB_CONFIG_MLS : 0) | (p->reject_unknown ? REJECT_UNKNOWN : 0) |
		     (p->allow_unknown ? ALLOW_UNKNOWN : 0);
	rc = put_u32s(fp, p->policyvers, config, (u32)sym_num, (u32)ocon_num);
	// The two bitmaps stand between the header words and the symbol tables. A version 22 image has
	// the first one only, a version 23 image both.
	if (!rc && p->policyvers >= POLICYDB_VERSION_POLCAP)
		rc = ebitmap_write(&p->policycaps, fp);
	if (!rc && p->policyvers >= POLICYDB_VERSION_PERMISSIVE)
		rc = ebitmap_write(&p->permissive_map, fp);
	if (rc)
		return rc;

	struct policy_data pd = { p, fp };
	// Every table is announced by its nprim and entry count, then its symbols are written by the
	// callback at the same index. The result of hashtab_map carries a failed callback's error back
	// here.
	for (int i = 0; i < sym_num; i++) {
		rc = put_u32s(fp, p->symtab[i].nprim, p->symtab[i].table->nel);
		if (!rc)
			rc = hashtab_map(p->symtab[i].table, write_f[i], &pd);
		if (rc)
			return rc;
	}

	// The conditional list must follow the unconditional rules directly, and the remaining
	// sections keep this fixed order too, because no tag or offset in the image says which section
	// comes next.
	rc = avtab_write(p, &p->te_avtab, fp);
	if (!rc)
		rc = cond_write_list(p, fp);
	if (!rc)
		rc = role_rules_write(p, fp);
	if (!rc)
		rc = filename_trans_write(p, fp);
	if (!rc)
		rc = ocontext_write(p, ocon_num, fp);
	if (!rc)
		rc = genfs_write(p, fp);
	if (!rc)
		rc = range_write(p, fp);
	// No count is written for these bitmaps. Their number is the nprim already stored ahead of the
	// type symbols, so 3 types mean exactly 3 bitmaps at the end of the image.
	for (u32 i = 0; !rc && i < p->p_types.nprim; i++)
		rc = ebitmap_write(&p->type_attr_map_array[i], fp);
	return rc;
}
