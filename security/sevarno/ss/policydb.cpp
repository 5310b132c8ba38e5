/*
 * The policy database: its records, the binary reader, the value indexes,
 * the bounds checks and destruction. A reader failure at any point
 * destroys the half-built database, so a caller never keeps one.
 */
#define pr_fmt(fmt) fmt

#include "policydb.h"
#include "policy_file.h"
#include "sidtab.h"
#include "../include/security.h"

#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Each row is a version, its number of symbol tables and its number of ocontext lists. Version 15
// has 5 and 6, so its image holds only the first five SYM_ tables, commons to users. Version 16
// adds the booleans, and 19 the sensitivities and categories. A version without a row cannot be
// loaded.
constexpr struct policydb_compat_info policydb_compat[] = {
	{ 15, 5, 6 },
	{ 16, 6, 6 },
	{ 17, 6, 7 },
	{ 18, 6, 7 },
	{ 19, 8, 7 }, { 20, 8, 7 }, { 21, 8, 7 }, { 22, 8, 7 }, { 23, 8, 7 }, { 24, 8, 7 },
	{ 25, 8, 7 }, { 26, 8, 7 }, { 27, 8, 7 }, { 28, 8, 7 }, { 29, 8, 7 }, { 30, 8, 7 },
};

// Sizes handed to symtab_init, indexed by SYM_ number. destroy_f, index_f and read_f use the same
// order, so a new table needs an entry at the same place in all four.
constexpr unsigned int symtab_sizes[SYM_NUM] = { 2, 32, 16, 512, 128, 16, 16, 16 };

const struct policydb_compat_info *policydb_lookup_compat(int version)
{
	for (const auto &info : policydb_compat)
		if (info.version == version)
			return &info;
	return nullptr;
}

// Every record starts zeroed, so the destroy callbacks can run on one that was only partly read:
// pointers not yet filled are null and kfree ignores them.
template <typename T>
T *zalloc(gfp_t gfp = GFP_KERNEL)
{
	return static_cast<T *>(kzalloc(sizeof(T), gfp));
}

/* ---- names and small records ---- */

int str_read(char **strp, gfp_t flags, struct policy_file *fp, u32 len)
{
	// The length 0xFFFFFFFF is refused because len + 1 would wrap to 0 and the allocation would be
	// far too small for the copy. An empty name is refused as well.
	if (len == 0 || len == 0xFFFFFFFFU)
		return -EINVAL;
	/* A name cannot be longer than what is left of the image. */
	if (len > fp->len)
		return -EINVAL;
	char *str = static_cast<char *>(kmalloc(len + 1, flags));
	if (!str)
		return -ENOMEM;
	if (next_entry(str, fp, len)) {
		kfree(str);
		return -EINVAL;
	}
	// The image stores names without a terminator. *strp is written only on success, so a caller
	// that starts with a null key can hand it to its destroy callback after any failure.
	str[len] = '\0';
	*strp = str;
	return 0;
}

int mls_read_level(struct mls_level *lp, struct policy_file *fp)
{
	// Clearing first means a level whose sensitivity cannot be read still has an empty category
	// bitmap, which the owner can destroy.
	memset(lp, 0, sizeof(*lp));
	if (read_u32s(&lp->sens, fp, 1)) {
		pr_err("SEVarno: mls: truncated level\n");
		return -EINVAL;
	}
	int rc = ebitmap_read(&lp->cat, fp);
	if (rc) {
		pr_err("SEVarno: mls:  error reading level categories\n");
		return rc;
	}
	return 0;
}

// Reads a count, that many sensitivities, the low categories and, for two levels, the high ones.
// With one level of sensitivity 3 both ends get sens 3, and the high end gets its own copy of the
// categories, so mls_range_destroy can free each end separately.
int mls_read_range_helper(struct mls_range *r, struct policy_file *fp)
{
	u32 items, sens[2] = {};
	int rc;

	if (read_u32s(&items, fp, 1))
		return -EINVAL;
	// sens holds two words, so this check must come before the read that uses items as its length.
	if (items > 2) {
		pr_err("SEVarno: mls:  range overflow\n");
		return -EINVAL;
	}
	if (read_u32s(sens, fp, items)) {
		pr_err("SEVarno: mls:  truncated range\n");
		return -EINVAL;
	}
	r->level[0].sens = sens[0];
	r->level[1].sens = items > 1 ? sens[1] : sens[0];
	rc = ebitmap_read(&r->level[0].cat, fp);
	if (rc) {
		pr_err("SEVarno: mls:  error reading low categories\n");
		return rc;
	}
	if (items > 1) {
		rc = ebitmap_read(&r->level[1].cat, fp);
		if (rc)
			pr_err("SEVarno: mls:  error reading high categories\n");
	} else {
		rc = ebitmap_cpy(&r->level[1].cat, &r->level[0].cat);
		if (rc)
			pr_err("SEVarno: mls:  out of memory\n");
	}
	// A failure on the high level releases the low categories here, so a caller that gets an error
	// has no bitmaps of this range to free.
	if (rc)
		ebitmap_destroy(&r->level[0].cat);
	return rc;
}

// Reads user, role and type values, then the range, and accepts the context only if
// policydb_context_isvalid does. That test looks roles and users up by value, so policydb_index
// must have run before any context is read.
int context_read_and_validate(struct context *c, struct policydb *p, struct policy_file *fp)
{
	u32 buf[3];
	if (read_u32s(buf, fp, 3)) {
		pr_err("SEVarno: context truncated\n");
		return -EINVAL;
	}
	c->user = buf[0];
	c->role = buf[1];
	c->type = buf[2];
	// The version decides whether a range is in the image, not mls_enabled: a policy of an
	// MLS-capable version carries one even with MLS switched off. Skipping it would put the cursor
	// out of step with the records that follow.
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		int rc = mls_read_range_helper(&c->range, fp);
		if (rc) {
			pr_err("SEVarno: error reading MLS range of context\n");
			return rc;
		}
	}
	if (!policydb_context_isvalid(p, c)) {
		pr_err("SEVarno:  invalid security context\n");
		context_destroy(c);
		return -EINVAL;
	}
	return 0;
}

/* ---- destroy callbacks ---- */

int perm_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

// The destroy callbacks serve two uses: hashtab_map calls them over a whole table, and the readers
// call them on a single record that failed. In the second case key or datum may be null or only
// partly filled.
int common_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *comdatum = static_cast<struct common_datum *>(datum);
	if (comdatum) {
		hashtab_map(comdatum->permissions.table, perm_destroy, nullptr);
		hashtab_destroy(comdatum->permissions.table);
	}
	kfree(datum);
	return 0;
}

// Frees one expression node and not its successors; constraint_list_destroy walks the chain and
// saves next before each call. type_names exists only for name expressions of newer policy
// versions.
void constraint_expr_destroy(struct constraint_expr *expr)
{
	if (!expr)
		return;
	ebitmap_destroy(&expr->names);
	if (expr->type_names) {
		ebitmap_destroy(&expr->type_names->types);
		ebitmap_destroy(&expr->type_names->negset);
		kfree(expr->type_names);
	}
	kfree(expr);
}

void constraint_list_destroy(struct constraint_node *c)
{
	while (c) {
		struct constraint_expr *e = c->expr;
		while (e) {
			struct constraint_expr *next = e->next;
			constraint_expr_destroy(e);
			e = next;
		}
		struct constraint_node *next = c->next;
		kfree(c);
		c = next;
	}
}

// comdatum is not freed because it points into the commons table, which owns it. comkey is the
// class's own copy of the common's name and is freed here.
int cls_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *cladatum = static_cast<struct class_datum *>(datum);
	if (cladatum) {
		hashtab_map(cladatum->permissions.table, perm_destroy, nullptr);
		hashtab_destroy(cladatum->permissions.table);
		constraint_list_destroy(cladatum->constraints);
		constraint_list_destroy(cladatum->validatetrans);
		kfree(cladatum->comkey);
	}
	kfree(datum);
	return 0;
}

int role_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *role = static_cast<struct role_datum *>(datum);
	if (role) {
		ebitmap_destroy(&role->dominates);
		ebitmap_destroy(&role->types);
	}
	kfree(datum);
	return 0;
}

int type_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

int user_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *usr = static_cast<struct user_datum *>(datum);
	if (usr) {
		ebitmap_destroy(&usr->roles);
		mls_range_destroy(&usr->range);
		ebitmap_destroy(&usr->dfltlevel.cat);
	}
	kfree(datum);
	return 0;
}

int cond_destroy_bool(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

int sens_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *levdatum = static_cast<struct level_datum *>(datum);
	// level is allocated after the name is read, so a record that failed early has none.
	if (levdatum && levdatum->level) {
		ebitmap_destroy(&levdatum->level->cat);
		kfree(levdatum->level);
	}
	kfree(datum);
	return 0;
}

int cat_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

int (*const destroy_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_destroy, cls_destroy, role_destroy, type_destroy,
	user_destroy, cond_destroy_bool, sens_destroy, cat_destroy,
};

// The key is a struct with its own name string, not a plain string, so the name must go before the
// key itself.
int filenametr_destroy(void *key, void *datum, void *)
{
	auto *ft = static_cast<struct filename_trans *>(key);
	if (ft)
		kfree(ft->name);
	kfree(key);
	kfree(datum);
	return 0;
}

int range_tr_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *rt = static_cast<struct mls_range *>(datum);
	if (rt)
		mls_range_destroy(rt);
	kfree(datum);
	return 0;
}

// Frees one record and does not follow next. The list index i tells which member of the union u is
// in use: only the lists named here may hold a string pointer there, and freeing it for a port or
// node record would treat address or port data as a pointer. Genfs entries pass OCON_FSUSE because
// they hold a name too.
void ocontext_destroy(struct ocontext *c, int i)
{
	if (!c)
		return;
	context_destroy(&c->context[0]);
	context_destroy(&c->context[1]);
	if (i == OCON_ISID || i == OCON_FS || i == OCON_NETIF || i == OCON_FSUSE)
		kfree(c->u.name);
	kfree(c);
}

/* ---- the empty database ---- */

int roles_init(struct policydb *p)
{
	auto *role = zalloc<struct role_datum>();
	if (!role)
		return -ENOMEM;
	role->value = ++p->p_roles.nprim;
	char *key = kstrdup(OBJECT_R, GFP_KERNEL);
	if (!key) {
		kfree(role);
		return -ENOMEM;
	}
	int rc = hashtab_insert(p->p_roles.table, key, role);
	if (rc) {
		kfree(key);
		kfree(role);
	}
	return rc;
}

// Mixes the three numbers and then each byte of the name. For stype 1, ttype 2, tclass 4 and the
// name "a" (97): 1 ^ 2 ^ 4 = 7, then (7 + 1552 + 6) * 11 = 17215, and with 1024 buckets the mask
// gives 831. The mask works only while the table size is a power of two.
u32 filenametr_hash(struct hashtab *h, const void *k)
{
	auto *ft = static_cast<const struct filename_trans *>(k);
	u32 hash = ft->stype ^ ft->ttype ^ ft->tclass;
	for (const unsigned char *p = (const unsigned char *)ft->name; *p; p++)
		hash = (hash + ((u32)*p << 4) + ((u32)*p >> 4)) * 11;
	return hash & (h->size - 1);
}

// Two keys are equal only if the three numbers and the whole name match. The fields compared must
// be the ones filenametr_hash mixes, or equal keys could land in different buckets.
int filenametr_cmp(struct hashtab *, const void *k1, const void *k2)
{
	auto *a = static_cast<const struct filename_trans *>(k1);
	auto *b = static_cast<const struct filename_trans *>(k2);
	int v = (int)(a->stype - b->stype);
	if (v)
		return v;
	v = (int)(a->ttype - b->ttype);
	if (v)
		return v;
	v = (int)((u32)a->tclass - (u32)b->tclass);
	if (v)
		return v;
	return strcmp(a->name, b->name);
}

// Source 5, target 3 and class 2 give 5 + 24 + 64 = 93, which the mask for 256 buckets leaves as
// 93. As in filenametr_hash, the size must be a power of two.
u32 rangetr_hash(struct hashtab *h, const void *k)
{
	auto *key = static_cast<const struct range_trans *>(k);
	return (key->source_type + (key->target_type << 3) + (key->target_class << 5)) & (h->size - 1);
}

int rangetr_cmp(struct hashtab *, const void *k1, const void *k2)
{
	auto *a = static_cast<const struct range_trans *>(k1);
	auto *b = static_cast<const struct range_trans *>(k2);
	int v = (int)(a->source_type - b->source_type);
	if (v)
		return v;
	v = (int)(a->target_type - b->target_type);
	if (v)
		return v;
	return (int)(a->target_class - b->target_class);
}

// Builds an empty database. It does not undo its work on an error: policydb_read calls
// policydb_destroy, which relies on the memset here to tell what was never created.
int policydb_init(struct policydb *p)
{
	int rc;

	memset(p, 0, sizeof(*p));
	for (int i = 0; i < SYM_NUM; i++) {
		rc = symtab_init(&p->symtab[i], symtab_sizes[i]);
		if (rc)
			return rc;
	}
	avtab_init(&p->te_avtab);
	rc = cond_policydb_init(p);
	if (rc)
		return rc;
	rc = roles_init(p);
	if (rc)
		return rc;
	p->filename_trans = hashtab_create(filenametr_hash, filenametr_cmp, 1 << 10);
	p->range_tr = hashtab_create(rangetr_hash, rangetr_cmp, 256);
	if (!p->filename_trans || !p->range_tr)
		return -ENOMEM;
	return 0;
}

/* ---- indexes ---- */

int common_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *c = static_cast<struct common_datum *>(datum);
	if (!c->value || c->value > p->p_commons.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_COMMONS][c->value - 1] = static_cast<char *>(key);
	return 0;
}

int class_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *c = static_cast<struct class_datum *>(datum);
	if (!c->value || c->value > p->p_classes.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_CLASSES][c->value - 1] = static_cast<char *>(key);
	p->class_val_to_struct[c->value - 1] = c;
	return 0;
}

/* Whether every bit of e names a value of a table with nprim values (bit n = value n + 1). */
bool bits_within(const struct ebitmap *e, u32 nprim)
{
	return !ebitmap_for_each_bit(e, [&](u32 bit) { return bit >= nprim ? -EINVAL : 0; });
}

/*
 * The security server walks a user's roles and a role's types and looks
 * each one up by value, so a bit beyond its table would index past the end.
 */
int role_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *r = static_cast<struct role_datum *>(datum);
	// bounds may be 0 for none, but otherwise role_bounds_sanity_check uses bounds - 1 as an index
	// into role_val_to_struct, so it must not exceed nprim.
	if (!r->value || r->value > p->p_roles.nprim || r->bounds > p->p_roles.nprim)
		return -EINVAL;
	if (!bits_within(&r->types, p->p_types.nprim))
		return -EINVAL;
	p->sym_val_to_name[SYM_ROLES][r->value - 1] = static_cast<char *>(key);
	p->role_val_to_struct[r->value - 1] = r;
	return 0;
}

int type_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *t = static_cast<struct type_datum *>(datum);
	/* The bounds checks follow an alias's bounds too. */
	if (t->bounds > p->p_types.nprim)
		return -EINVAL;
	// Records that are not primary, such as aliases, stay out of the by-value arrays, so a value's
	// name and record come from its primary type.
	if (!t->primary)
		return 0;
	if (!t->value || t->value > p->p_types.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_TYPES][t->value - 1] = static_cast<char *>(key);
	p->type_val_to_struct_array[t->value - 1] = t;
	return 0;
}

int user_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *u = static_cast<struct user_datum *>(datum);
	// Both value and bounds become array indexes after subtracting 1. Value 0 is refused because
	// it would index element -1; bounds 0 means that the user has no bound.
	if (!u->value || u->value > p->p_users.nprim || u->bounds > p->p_users.nprim)
		return -EINVAL;
	if (!bits_within(&u->roles, p->p_roles.nprim))
		return -EINVAL;
	p->sym_val_to_name[SYM_USERS][u->value - 1] = static_cast<char *>(key);
	p->user_val_to_struct[u->value - 1] = u;
	return 0;
}

int cond_index_bool(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *b = static_cast<struct cond_bool_datum *>(datum);
	if (!b->value || b->value > p->p_bools.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_BOOLS][b->value - 1] = static_cast<char *>(key);
	p->bool_val_to_struct[b->value - 1] = b;
	return 0;
}

int sens_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *l = static_cast<struct level_datum *>(datum);
	/*
	 * A context's categories are valid when its sensitivity allows them,
	 * and its text names each one by value: a sensitivity's categories
	 * must lie within the categories' table.
	 */
	if (!bits_within(&l->level->cat, p->p_cats.nprim))
		return -EINVAL;
	// An alias names a sensitivity that has its own record, so it is left out of the name array.
	// Its categories were still checked above.
	if (l->isalias)
		return 0;
	if (!l->level->sens || l->level->sens > p->p_levels.nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_LEVELS][l->level->sens - 1] = static_cast<char *>(key);
	return 0;
}

int cat_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *c = static_cast<struct cat_datum *>(datum);
	/*
	 * A context's text names categories by alias too and sets the bits
	 * of every value of a range "a.b": an alias's value must be one of
	 * the table's as well.
	 */
	if (!c->value || c->value > p->p_cats.nprim)
		return -EINVAL;
	if (c->isalias)
		return 0;
	p->sym_val_to_name[SYM_CATS][c->value - 1] = static_cast<char *>(key);
	return 0;
}

int (*const index_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_index, class_index, role_index, type_index, user_index, cond_index_bool, sens_index, cat_index,
};

// Asks for at least one element, so a null result can only mean an allocation failure and not an
// empty table. The memory is zeroed, which lets policydb_index spot values that no symbol claimed.
template <typename T>
T *alloc_array(u32 n)
{
	return static_cast<T *>(kcalloc(n ? n : 1, sizeof(*static_cast<T *>(nullptr)), GFP_KERNEL));
}

// Builds the arrays that map a value to its record and name. Each table's nprim must be final by
// now, because it sets the array sizes and the index callbacks check against the counts of other
// tables too: sens_index needs the number of categories before that table is indexed. An error
// leaves partial arrays for policydb_destroy.
int policydb_index(struct policydb *p)
{
	if (p->mls_enabled)
		pr_debug("SEVarno:  %d users, %d roles, %d types, %d bools, %d sens, %d cats\n", p->p_users.nprim,
			 p->p_roles.nprim, p->p_types.nprim, p->p_bools.nprim, p->p_levels.nprim, p->p_cats.nprim);
	else
		pr_debug("SEVarno:  %d users, %d roles, %d types, %d bools\n", p->p_users.nprim, p->p_roles.nprim,
			 p->p_types.nprim, p->p_bools.nprim);
	pr_debug("SEVarno:  %d classes, %d rules\n", p->p_classes.nprim, p->te_avtab.nel);

	p->class_val_to_struct = alloc_array<struct class_datum *>(p->p_classes.nprim);
	p->role_val_to_struct = alloc_array<struct role_datum *>(p->p_roles.nprim);
	p->user_val_to_struct = alloc_array<struct user_datum *>(p->p_users.nprim);
	p->type_val_to_struct_array = alloc_array<struct type_datum *>(p->p_types.nprim);
	if (!p->class_val_to_struct || !p->role_val_to_struct || !p->user_val_to_struct ||
	    !p->type_val_to_struct_array || cond_init_bool_indexes(p))
		return -ENOMEM;
	for (int i = 0; i < SYM_NUM; i++) {
		p->sym_val_to_name[i] = alloc_array<char *>(p->symtab[i].nprim);
		if (!p->sym_val_to_name[i])
			return -ENOMEM;
		int rc = hashtab_map(p->symtab[i].table, index_f[i], p);
		if (rc)
			return rc;
		/*
		 * Every value up to nprim must name a symbol: the security server
		 * and sevarnofs walk the values 1 to nprim and follow each one's
		 * name and record without a null check.
		 */
		for (u32 v = 0; v < p->symtab[i].nprim; v++) {
			// For example, nprim 3 with symbols only for values 1 and 3 leaves slot 1 null, and
			// the policy is refused for value 2.
			if (!p->sym_val_to_name[i][v]) {
				pr_err("SEVarno:  symbol table %d has no symbol of value %u\n", i, v + 1);
				return -EINVAL;
			}
		}
	}
	return 0;
}

/* ---- symbol records ---- */

int perm_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[2];
	auto *perdatum = zalloc<struct perm_datum>();
	if (!perdatum)
		return -ENOMEM;
	int rc = read_u32s(buf, fp, 2);
	if (!rc) {
		perdatum->value = buf[1];
		rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	}
	if (!rc)
		rc = hashtab_insert(h, key, perdatum);
	if (rc)
		perm_destroy(key, perdatum, nullptr);
	return rc;
}

int read_perms(struct policydb *p, struct symtab *s, struct policy_file *fp, u32 nel)
{
	for (u32 i = 0; i < nel; i++) {
		int rc = perm_read(p, s->table, fp);
		if (rc)
			return rc;
	}
	return 0;
}

int common_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[4];
	int rc;
	auto *comdatum = zalloc<struct common_datum>();
	if (!comdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, 4);
	if (rc)
		goto bad;
	comdatum->value = buf[1];
	rc = symtab_init(&comdatum->permissions, 32);
	if (rc)
		goto bad;
	comdatum->permissions.nprim = buf[2];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	// The permissions go into the common's own table before the common is inserted. If one fails,
	// common_destroy frees those already read.
	rc = read_perms(p, &comdatum->permissions, fp, buf[3]);
	if (rc)
		goto bad;
	rc = hashtab_insert(h, key, comdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	common_destroy(key, comdatum, nullptr);
	return rc;
}

// Reads ncons constraints, each a permission mask and an expression in postfix order. Nodes are
// linked into the list before they are filled, so an early return leaks nothing: the class's
// destroy callback frees whatever is already reachable. allowxtarget is set only for the
// validatetrans rules.
int read_cons_helper(struct policydb *p, struct constraint_node **nodep, int ncons, int allowxtarget,
		     struct policy_file *fp)
{
	struct constraint_node *lc = nullptr;

	for (int i = 0; i < ncons; i++) {
		auto *c = zalloc<struct constraint_node>();
		if (!c)
			return -ENOMEM;
		if (lc)
			lc->next = c;
		else
			*nodep = c;
		lc = c;

		u32 buf[3];
		if (read_u32s(buf, fp, 2))
			return -EINVAL;
		c->permissions = buf[0];
		u32 nexpr = buf[1];
		if (!nexpr)
			return -EINVAL;
		struct constraint_expr *le = nullptr;
		// depth is the index of the top of the operand stack an evaluation would need, with -1 for
		// empty. NAMES, ATTR, AND moves it -1, 0, 1, 0, which is accepted. AND straight after one
		// operand finds depth 0 and is refused.
		int depth = -1;
		for (u32 j = 0; j < nexpr; j++) {
			auto *e = zalloc<struct constraint_expr>();
			if (!e)
				return -ENOMEM;
			if (le)
				le->next = e;
			else
				c->expr = e;
			le = e;
			if (read_u32s(buf, fp, 3))
				return -EINVAL;
			e->expr_type = buf[0];
			e->attr = buf[1];
			e->op = buf[2];
			switch (e->expr_type) {
			case CEXPR_NOT:
				if (depth < 0)
					return -EINVAL;
				break;
			case CEXPR_AND:
			case CEXPR_OR:
				if (depth < 1)
					return -EINVAL;
				depth--;
				break;
			case CEXPR_ATTR:
				// A further operand would need a stack slot past CEXPR_MAXDEPTH, so the expression
				// is refused at load time.
				if (depth == CEXPR_MAXDEPTH - 1)
					return -EINVAL;
				depth++;
				break;
			case CEXPR_NAMES: {
				if (!allowxtarget && (e->attr & CEXPR_XTARGET))
					return -EINVAL;
				if (depth == CEXPR_MAXDEPTH - 1)
					return -EINVAL;
				depth++;
				int rc = ebitmap_read(&e->names, fp);
				if (rc)
					return rc;
				if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
					e->type_names = zalloc<struct type_set>();
					if (!e->type_names)
						return -ENOMEM;
					rc = ebitmap_read(&e->type_names->types, fp);
					if (!rc)
						rc = ebitmap_read(&e->type_names->negset, fp);
					if (!rc && read_u32s(&e->type_names->flags, fp, 1))
						rc = -EINVAL;
					if (rc)
						return rc;
				}
				break;
			}
			default:
				return -EINVAL;
			}
		}
		// A complete expression leaves exactly one result. Two operands with no operator end at
		// depth 1 and are refused.
		if (depth != 0)
			return -EINVAL;
	}
	return 0;
}

// The six leading words are the name length, the common's name length, the value, the permission
// nprim, the number of own permissions and the number of constraints. What follows depends on the
// policy version, and each optional part must be consumed in this order to keep the cursor in
// step.
int class_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[6], len2, ncons;
	int rc;
	auto *cladatum = zalloc<struct class_datum>();
	if (!cladatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, 6);
	if (rc)
		goto bad;
	len2 = buf[1];
	cladatum->value = buf[2];
	rc = symtab_init(&cladatum->permissions, 32);
	if (rc)
		goto bad;
	cladatum->permissions.nprim = buf[3];
	ncons = buf[5];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	if (len2) {
		rc = str_read(&cladatum->comkey, GFP_KERNEL, fp, len2);
		if (rc)
			goto bad;
		// This lookup works because the commons are the first symbol table read. The pointer is
		// borrowed from that table.
		cladatum->comdatum =
			static_cast<struct common_datum *>(hashtab_search(p->p_commons.table, cladatum->comkey));
		if (!cladatum->comdatum) {
			pr_err("SEVarno:  unknown common %s\n", cladatum->comkey);
			rc = -EINVAL;
			goto bad;
		}
	}
	rc = read_perms(p, &cladatum->permissions, fp, buf[4]);
	if (rc)
		goto bad;
	rc = read_cons_helper(p, &cladatum->constraints, (int)ncons, 0, fp);
	if (rc)
		goto bad;
	// ncons is reused for the count of validatetrans rules, which share the format of constraints
	// but may also refer to the extra target context.
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		if (read_u32s(&ncons, fp, 1)) {
			rc = -EINVAL;
			goto bad;
		}
		rc = read_cons_helper(p, &cladatum->validatetrans, (int)ncons, 1, fp);
		if (rc)
			goto bad;
	}
	if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
		if (read_u32s(buf, fp, 3)) {
			rc = -EINVAL;
			goto bad;
		}
		cladatum->default_user = (char)buf[0];
		cladatum->default_role = (char)buf[1];
		cladatum->default_range = (char)buf[2];
	}
	if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE) {
		if (read_u32s(buf, fp, 1)) {
			rc = -EINVAL;
			goto bad;
		}
		cladatum->default_type = (char)buf[0];
	}
	rc = hashtab_insert(h, key, cladatum);
	if (rc)
		goto bad;
	return 0;
bad:
	cls_destroy(key, cladatum, nullptr);
	return rc;
}

int role_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[3];
	// The bounds word exists only from the boundary version on. In older images role->bounds keeps
	// its zero, meaning no bound.
	int rc, to_read = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2;
	auto *role = zalloc<struct role_datum>();
	if (!role)
		return -ENOMEM;
	rc = read_u32s(buf, fp, to_read);
	if (rc)
		goto bad;
	role->value = buf[1];
	if (to_read > 2)
		role->bounds = buf[2];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = ebitmap_read(&role->dominates, fp);
	if (rc)
		goto bad;
	rc = ebitmap_read(&role->types, fp);
	if (rc)
		goto bad;
	// The object role is already in the table from roles_init, so inserting it again would
	// collide. Its record is checked for the expected value and then freed through the bad label,
	// with rc 0 so that loading goes on.
	if (strcmp(key, OBJECT_R) == 0) {
		rc = -EINVAL;
		if (role->value != OBJECT_R_VAL) {
			pr_err("SEVarno: Role %s has wrong value %d\n", OBJECT_R, role->value);
			goto bad;
		}
		rc = 0;
		goto bad;
	}
	rc = hashtab_insert(h, key, role);
	if (rc)
		goto bad;
	return 0;
bad:
	role_destroy(key, role, nullptr);
	return rc;
}

int type_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[4];
	int rc, to_read = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 4 : 3;
	auto *typdatum = zalloc<struct type_datum>();
	if (!typdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, to_read);
	if (rc)
		goto bad;
	typdatum->value = buf[1];
	// From the boundary version on, the third word is a set of property flags and a fourth gives
	// the bounds. Before that, the third word is the primary flag itself, and attribute and bounds
	// stay 0.
	if (to_read > 3) {
		typdatum->primary = (buf[2] & TYPEDATUM_PROPERTY_PRIMARY) ? 1 : 0;
		typdatum->attribute = (buf[2] & TYPEDATUM_PROPERTY_ATTRIBUTE) ? 1 : 0;
		typdatum->bounds = buf[3];
	} else {
		typdatum->primary = (unsigned char)buf[2];
	}
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = hashtab_insert(h, key, typdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	type_destroy(key, typdatum, nullptr);
	return rc;
}

int user_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[3];
	int rc, to_read = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2;
	auto *usrdatum = zalloc<struct user_datum>();
	if (!usrdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, to_read);
	if (rc)
		goto bad;
	usrdatum->value = buf[1];
	if (to_read > 2)
		usrdatum->bounds = buf[2];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		goto bad;
	rc = ebitmap_read(&usrdatum->roles, fp);
	if (rc)
		goto bad;
	// As with contexts, range and default level are present by version, even with MLS disabled.
	// Whether they are valid is tested later by user_mls_check, once all tables have been read and
	// indexed.
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		rc = mls_read_range_helper(&usrdatum->range, fp);
		if (rc)
			goto bad;
		rc = mls_read_level(&usrdatum->dfltlevel, fp);
		if (rc)
			goto bad;
	}
	rc = hashtab_insert(h, key, usrdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	user_destroy(key, usrdatum, nullptr);
	return rc;
}

int cond_read_bool(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[3];
	int rc;
	auto *booldatum = zalloc<struct cond_bool_datum>();
	if (!booldatum)
		return -ENOMEM;
	// This record starts with the value and state and puts the name length last, unlike the other
	// symbol records.
	rc = read_u32s(buf, fp, 3);
	if (rc)
		goto bad;
	booldatum->value = buf[0];
	booldatum->state = (int)buf[1];
	rc = -EINVAL;
	// A boolean's state must be 0 or 1; rc was set beforehand so that this jump reports -EINVAL.
	if (buf[1] > 1)
		goto bad;
	rc = str_read(&key, GFP_KERNEL, fp, buf[2]);
	if (rc)
		goto bad;
	rc = hashtab_insert(h, key, booldatum);
	if (rc)
		goto bad;
	return 0;
bad:
	cond_destroy_bool(key, booldatum, nullptr);
	return rc;
}

int sens_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[2];
	int rc;
	auto *levdatum = zalloc<struct level_datum>(GFP_ATOMIC);
	if (!levdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, 2);
	if (rc)
		goto bad;
	levdatum->isalias = (unsigned char)buf[1];
	rc = str_read(&key, GFP_ATOMIC, fp, buf[0]);
	if (rc)
		goto bad;
	rc = -ENOMEM;
	// An inserted sensitivity always has its level, which lets sens_index follow the pointer
	// without a test. rc is set to -ENOMEM before the call for the failure jump.
	levdatum->level = zalloc<struct mls_level>(GFP_ATOMIC);
	if (!levdatum->level)
		goto bad;
	rc = mls_read_level(levdatum->level, fp);
	if (rc)
		goto bad;
	rc = hashtab_insert(h, key, levdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	sens_destroy(key, levdatum, nullptr);
	return rc;
}

int cat_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
	char *key = nullptr;
	u32 buf[3];
	int rc;
	auto *catdatum = zalloc<struct cat_datum>(GFP_ATOMIC);
	if (!catdatum)
		return -ENOMEM;
	rc = read_u32s(buf, fp, 3);
	if (rc)
		goto bad;
	catdatum->value = buf[1];
	catdatum->isalias = (unsigned char)buf[2];
	rc = str_read(&key, GFP_ATOMIC, fp, buf[0]);
	if (rc)
		goto bad;
	rc = hashtab_insert(h, key, catdatum);
	if (rc)
		goto bad;
	return 0;
bad:
	cat_destroy(key, catdatum, nullptr);
	return rc;
}

int (*const read_f[SYM_NUM])(struct policydb *p, struct hashtab *h, struct policy_file *fp) = {
	common_read, class_read, role_read, type_read, user_read, cond_read_bool, sens_read, cat_read,
};

/* ---- bounds ---- */

int user_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *upper = static_cast<struct user_datum *>(datum);
	auto *user = upper;
	int depth = 0;

	while (upper->bounds) {
		// The depth limit also catches loops: with A bounded by B and B by A the walk would never
		// reach a bounds of 0.
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			pr_err("SEVarno: user %s: too deep or looped boundary", static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->user_val_to_struct[upper->bounds - 1];
		if (!upper) {
			pr_err("SEVarno: user %s: bounded by an undefined user\n", static_cast<char *>(key));
			return -EINVAL;
		}
		int rc = ebitmap_for_each_bit(&user->roles, [&](u32 bit) {
			if (ebitmap_get_bit(&upper->roles, bit))
				return 0;
			pr_err("SEVarno: boundary violated policy: user=%s role=%s bounds=%s\n",
			       sym_name(p, SYM_USERS, user->value - 1), sym_name(p, SYM_ROLES, bit),
			       sym_name(p, SYM_USERS, upper->value - 1));
			return -EINVAL;
		});
		if (rc)
			return rc;
	}
	return 0;
}

// The same walk as for users, applied to types: a bounded role may only have types that every role
// above it also has.
int role_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *upper = static_cast<struct role_datum *>(datum);
	auto *role = upper;
	int depth = 0;

	while (upper->bounds) {
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			pr_err("SEVarno: role %s: too deep or looped bounds\n", static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->role_val_to_struct[upper->bounds - 1];
		if (!upper) {
			pr_err("SEVarno: role %s: bounded by an undefined role\n", static_cast<char *>(key));
			return -EINVAL;
		}
		int rc = ebitmap_for_each_bit(&role->types, [&](u32 bit) {
			if (ebitmap_get_bit(&upper->types, bit))
				return 0;
			pr_err("SEVarno: boundary violated policy: role=%s type=%s bounds=%s\n",
			       sym_name(p, SYM_ROLES, role->value - 1), sym_name(p, SYM_TYPES, bit),
			       sym_name(p, SYM_ROLES, upper->value - 1));
			return -EINVAL;
		});
		if (rc)
			return rc;
	}
	return 0;
}

// Checks only the shape of the chain: it must end within the depth limit and must not pass through
// an attribute. No permissions are compared here.
int type_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *upper = static_cast<struct type_datum *>(datum);
	int depth = 0;

	while (upper->bounds) {
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			pr_err("SEVarno: type %s: too deep or looped boundary\n", static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->type_val_to_struct_array[upper->bounds - 1];
		if (!upper) {
			pr_err("SEVarno: type %s: bounded by an undefined type\n", static_cast<char *>(key));
			return -EINVAL;
		}
		if (upper->attribute) {
			pr_err("SEVarno: type %s: bounded by attribute %s", static_cast<char *>(key),
			       sym_name(p, SYM_TYPES, upper->value - 1));
			return -EINVAL;
		}
	}
	return 0;
}

int policydb_bounds_sanity_check(struct policydb *p)
{
	// Older images carry no bounds, so each record's field is 0 and there is nothing to follow.
	if (p->policyvers < POLICYDB_VERSION_BOUNDARY)
		return 0;
	int rc = hashtab_map(p->p_users.table, user_bounds_sanity_check, p);
	if (!rc)
		rc = hashtab_map(p->p_roles.table, role_bounds_sanity_check, p);
	if (!rc)
		rc = hashtab_map(p->p_types.table, type_bounds_sanity_check, p);
	return rc;
}

/* ---- sections after the rule tables ---- */

int filename_trans_read(struct policydb *p, struct policy_file *fp)
{
	u32 nel;
	if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
		return 0;
	if (read_u32s(&nel, fp, 1))
		return -EINVAL;
	for (u32 i = 0; i < nel; i++) {
		auto *ft = zalloc<struct filename_trans>();
		auto *otype = zalloc<struct filename_trans_datum>();
		char *name = nullptr;
		u32 buf[4], len;
		int rc = -ENOMEM;
		if (!ft || !otype)
			goto out;
		rc = -EINVAL;
		if (read_u32s(&len, fp, 1))
			goto out;
		rc = str_read(&name, GFP_KERNEL, fp, len);
		if (rc)
			goto out;
		ft->name = name;
		rc = -EINVAL;
		if (read_u32s(buf, fp, 4))
			goto out;
		ft->stype = buf[0];
		ft->ttype = buf[1];
		ft->tclass = (u16)buf[2];
		otype->otype = buf[3];
		/*
		 * The new type becomes a context's type without further checks,
		 * and the target type is a bit of a bitmap whose end must not
		 * pass 2^32: all of them must be values of their tables.
		 */
		if (!policydb_type_isvalid(p, ft->stype) || !policydb_type_isvalid(p, ft->ttype) ||
		    !policydb_class_isvalid(p, ft->tclass) || !policydb_type_isvalid(p, otype->otype)) {
			pr_err("SEVarno:  filename transition with an invalid type or class\n");
			goto out;
		}
		// The bit number here is the type's value itself, not value - 1 as in the role and type
		// bitmaps: target type 7 sets bit 7.
		rc = ebitmap_set_bit(&p->filename_trans_ttypes, ft->ttype, 1);
		if (rc)
			goto out;
		rc = hashtab_insert(p->filename_trans, ft, otype);
		// A repeated key is not an error. The rule read first stays, the new one is freed below,
		// and the loop goes on because rc is 0.
		if (rc == -EEXIST)
			rc = 0;
		else if (!rc)
			continue;
out:
		filenametr_destroy(ft, otype, nullptr);
		if (rc)
			return rc;
	}
	return 0;
}

// Reads the lists of contexts for objects with no label of their own, one list per OCON_ number,
// keeping the image's order. Each record is linked in before it is filled, so policydb_destroy
// finds it after a failure and these returns need no cleanup.
int ocontext_read(struct policydb *p, const struct policydb_compat_info *info, struct policy_file *fp)
{
	for (int i = 0; i < info->ocon_num; i++) {
		u32 nel, buf[3];
		struct ocontext *l = nullptr;
		if (read_u32s(&nel, fp, 1))
			return -EINVAL;
		for (u32 j = 0; j < nel; j++) {
			auto *c = zalloc<struct ocontext>();
			if (!c)
				return -ENOMEM;
			if (l)
				l->next = c;
			else
				p->ocontexts[i] = c;
			l = c;
			int rc;
			switch (i) {
			case OCON_ISID:
				if (read_u32s(buf, fp, 1))
					return -EINVAL;
				c->sid[0] = buf[0];
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_FS:
			case OCON_NETIF:
				if (read_u32s(buf, fp, 1))
					return -EINVAL;
				rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[0]);
				// These entries hold two contexts, and both must be valid.
				if (!rc)
					rc = context_read_and_validate(&c->context[0], p, fp);
				if (!rc)
					rc = context_read_and_validate(&c->context[1], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_PORT:
				if (read_u32s(buf, fp, 3))
					return -EINVAL;
				c->u.port.protocol = (u8)buf[0];
				c->u.port.low_port = (u16)buf[1];
				c->u.port.high_port = (u16)buf[2];
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_NODE: {
				u8 raw[8];
				if (next_entry(raw, fp, 8))
					return -EINVAL;
				// Address and mask are copied byte for byte and not turned into host order, unlike
				// the words that read_u32s returns.
				memcpy(&c->u.node.addr, raw, 4);
				memcpy(&c->u.node.mask, raw + 4, 4);
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			}
			case OCON_FSUSE:
				if (read_u32s(buf, fp, 2))
					return -EINVAL;
				c->v.behavior = buf[0];
				/* mntpoint (6) is for mounts only; nothing above 7 exists. */
				if (c->v.behavior == 6 || c->v.behavior > 7)
					return -EINVAL;
				rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[1]);
				if (!rc)
					rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_NODE6: {
				u8 raw[32];
				if (next_entry(raw, fp, 32))
					return -EINVAL;
				memcpy(c->u.node6.addr, raw, 16);
				memcpy(c->u.node6.mask, raw + 16, 16);
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			}
			}
		}
	}
	return 0;
}

// Builds a list of filesystem types sorted by name, each with its list of path entries, longest
// path first. A genfs is linked into the database before its entries are read, so a later failure
// leaves it to policydb_destroy; an entry that is not linked yet must be freed here.
int genfs_read(struct policydb *p, struct policy_file *fp)
{
	u32 nel, len;
	if (read_u32s(&nel, fp, 1))
		return -EINVAL;
	for (u32 i = 0; i < nel; i++) {
		if (read_u32s(&len, fp, 1))
			return -EINVAL;
		auto *newgenfs = zalloc<struct genfs>();
		if (!newgenfs)
			return -ENOMEM;
		int rc = str_read(&newgenfs->fstype, GFP_KERNEL, fp, len);
		if (rc) {
			kfree(newgenfs);
			return rc;
		}
		struct genfs *g, *gp = nullptr;
		// gp trails one step behind g, so when the loop stops the new node belongs between the
		// two. Because the list is sorted, an equal name is met before the first greater one.
		for (g = p->genfs; g; gp = g, g = g->next) {
			if (!strcmp(newgenfs->fstype, g->fstype)) {
				pr_err("SEVarno:  dup genfs fstype %s\n", newgenfs->fstype);
				kfree(newgenfs->fstype);
				kfree(newgenfs);
				return -EINVAL;
			}
			if (strcmp(newgenfs->fstype, g->fstype) < 0)
				break;
		}
		newgenfs->next = g;
		if (gp)
			gp->next = newgenfs;
		else
			p->genfs = newgenfs;

		u32 nel2;
		if (read_u32s(&nel2, fp, 1))
			return -EINVAL;
		for (u32 j = 0; j < nel2; j++) {
			if (read_u32s(&len, fp, 1))
				return -EINVAL;
			auto *newc = zalloc<struct ocontext>();
			if (!newc)
				return -ENOMEM;
			rc = str_read(&newc->u.name, GFP_KERNEL, fp, len);
			u32 sclass;
			if (!rc && read_u32s(&sclass, fp, 1))
				rc = -EINVAL;
			if (!rc) {
				newc->v.sclass = sclass;
				rc = context_read_and_validate(&newc->context[0], p, fp);
			}
			if (rc) {
				ocontext_destroy(newc, OCON_FSUSE);
				return rc;
			}
			struct ocontext *c, *l = nullptr;
			size_t newlen = strlen(newc->u.name);
			for (c = newgenfs->head; c; l = c, c = c->next) {
				// A class of 0 stands for any class, so "/a" with class 0 clashes with "/a" of any
				// class, while "/a" entries of two different nonzero classes may coexist.
				if (!strcmp(newc->u.name, c->u.name) &&
				    (!c->v.sclass || !newc->v.sclass || newc->v.sclass == c->v.sclass)) {
					pr_err("SEVarno:  dup genfs entry (%s,%s)\n", newgenfs->fstype, c->u.name);
					ocontext_destroy(newc, OCON_FSUSE);
					return -EINVAL;
				}
				// Stops at the first shorter path, so "/a/b" goes ahead of "/a" and paths of equal
				// length keep the image's order. Equal names have equal length, so a duplicate is
				// always met before this stops the walk.
				if (newlen > strlen(c->u.name))
					break;
			}
			newc->next = c;
			if (l)
				l->next = newc;
			else
				newgenfs->head = newc;
		}
	}
	return 0;
}

// Reads the range given to a transition by source type, target type and class. Unlike
// filename_trans_read it treats a repeated key as an error, since any failure of hashtab_insert
// ends the load.
int range_read(struct policydb *p, struct policy_file *fp)
{
	u32 nel, buf[3];
	if (p->policyvers < POLICYDB_VERSION_MLS)
		return 0;
	if (read_u32s(&nel, fp, 1))
		return -EINVAL;
	for (u32 i = 0; i < nel; i++) {
		struct mls_range *r = nullptr;
		auto *rt = zalloc<struct range_trans>();
		int rc = -ENOMEM;
		if (!rt)
			return rc;
		rc = -EINVAL;
		if (read_u32s(buf, fp, 2))
			goto out;
		rt->source_type = buf[0];
		rt->target_type = buf[1];
		if (p->policyvers >= POLICYDB_VERSION_RANGETRANS) {
			if (read_u32s(buf, fp, 1))
				goto out;
			rt->target_class = buf[0];
		} else {
			// Older images have no class word because their range rules apply to processes only.
			// This is why process_class must be looked up before this section is read.
			rt->target_class = p->process_class;
		}
		if (!policydb_type_isvalid(p, rt->source_type) || !policydb_type_isvalid(p, rt->target_type) ||
		    !policydb_class_isvalid(p, rt->target_class))
			goto out;
		rc = -ENOMEM;
		r = zalloc<struct mls_range>();
		if (!r)
			goto out;
		rc = mls_read_range_helper(r, fp);
		if (rc) {
			kfree(r);
			// The helper has already released its bitmaps, so only the struct is freed. Clearing r
			// keeps range_tr_destroy from using it again.
			r = nullptr;
			goto out;
		}
		rc = -EINVAL;
		if (!mls_range_isvalid(p, r)) {
			pr_warn("SEVarno:  rangetrans:  invalid range\n");
			goto out;
		}
		rc = hashtab_insert(p->range_tr, rt, r);
		if (rc)
			goto out;
		continue;
out:
		range_tr_destroy(rt, r, nullptr);
		return rc;
	}
	return 0;
}

// Gives each type a bitmap at index value - 1 of the attributes it belongs to. Images older than
// the AVTAB version hold no such maps.
int type_attr_map_read(struct policydb *p, struct policy_file *fp)
{
	p->type_attr_map_array = alloc_array<struct ebitmap>(p->p_types.nprim);
	if (!p->type_attr_map_array)
		return -ENOMEM;
	for (u32 i = 0; i < p->p_types.nprim; i++) {
		struct ebitmap *e = &p->type_attr_map_array[i];
		if (p->policyvers >= POLICYDB_VERSION_AVTAB) {
			int rc = ebitmap_read(e, fp);
			if (rc)
				return rc;
		}
		// Every type also counts as a member of itself, so a rule written for the type directly is
		// found through the same map. For old images this is the only bit set.
		int rc = ebitmap_set_bit(e, i, 1);
		if (rc)
			return rc;
	}
	return 0;
}

// Reads two lists, the role transitions and then the allowed role changes. Nodes are linked before
// they are filled, as in the other list readers. The validity tests use only the nprim counts, so
// this may run before policydb_index.
int read_role_rules(struct policydb *p, struct policy_file *fp)
{
	u32 nel, buf[4];
	if (read_u32s(&nel, fp, 1))
		return -EINVAL;
	struct role_trans *ltr = nullptr;
	for (u32 i = 0; i < nel; i++) {
		auto *tr = zalloc<struct role_trans>();
		if (!tr)
			return -ENOMEM;
		if (ltr)
			ltr->next = tr;
		else
			p->role_tr = tr;
		ltr = tr;
		if (read_u32s(buf, fp, 3))
			return -EINVAL;
		tr->role = buf[0];
		tr->type = buf[1];
		tr->new_role = buf[2];
		if (p->policyvers >= POLICYDB_VERSION_ROLETRANS) {
			if (read_u32s(buf, fp, 1))
				return -EINVAL;
			tr->tclass = buf[0];
		} else {
			// Before the ROLETRANS version the rules name no class and apply to the process class.
			tr->tclass = p->process_class;
		}
		if (!policydb_role_isvalid(p, tr->role) || !policydb_type_isvalid(p, tr->type) ||
		    !policydb_class_isvalid(p, tr->tclass) || !policydb_role_isvalid(p, tr->new_role))
			return -EINVAL;
	}
	if (read_u32s(&nel, fp, 1))
		return -EINVAL;
	struct role_allow *lra = nullptr;
	for (u32 i = 0; i < nel; i++) {
		auto *ra = zalloc<struct role_allow>();
		if (!ra)
			return -ENOMEM;
		if (lra)
			lra->next = ra;
		else
			p->role_allow = ra;
		lra = ra;
		if (read_u32s(buf, fp, 2))
			return -EINVAL;
		ra->role = buf[0];
		ra->new_role = buf[1];
		if (!policydb_role_isvalid(p, ra->role) || !policydb_role_isvalid(p, ra->new_role))
			return -EINVAL;
	}
	return 0;
}

/*
 * A user's contexts take their levels from its range and default level
 * (a login's context, the contexts a user may reach), and naming such a
 * context names each level by value: both must be valid levels.
 */
int user_mls_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *u = static_cast<struct user_datum *>(datum);
	if (mls_range_isvalid(p, &u->range) && mls_level_isvalid(p, &u->dfltlevel))
		return 0;
	pr_err("SEVarno:  user %s: invalid MLS range or default level\n", static_cast<char *>(key));
	return -EINVAL;
}

// Reads the sections in the order of the image, which cannot be changed. The steps in between
// depend on that order too: the process class is looked up before the rules that default to it,
// and the indexes are built before the first context is validated. On failure it returns with p
// partly built; policydb_read does the cleanup.
int policydb_read_locked(struct policydb *p, struct policy_file *fp)
{
	u32 buf[4];
	int rc;
	const struct policydb_compat_info *info;

	rc = policydb_init(p);
	if (rc)
		return rc;

	if (read_u32s(buf, fp, 2))
		return -EINVAL;
	if (buf[0] != POLICYDB_MAGIC) {
		pr_err("SEVarno:  policydb magic number 0x%x does not match expected magic number 0x%x\n", buf[0],
		       POLICYDB_MAGIC);
		return -EINVAL;
	}
	{
		u32 len = buf[1];
		// The length is compared before it is used, so the allocation below is never larger than
		// the expected string.
		if (len != strlen(POLICYDB_STRING)) {
			pr_err("SEVarno:  policydb string length %d does not match expected length %zu\n", len,
			       strlen(POLICYDB_STRING));
			return -EINVAL;
		}
		char *policydb_str = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!policydb_str) {
			pr_err("SEVarno:  unable to allocate memory for policydb string of length %d\n", len);
			return -ENOMEM;
		}
		if (next_entry(policydb_str, fp, len)) {
			pr_err("SEVarno:  truncated policydb string identifier\n");
			kfree(policydb_str);
			return -EINVAL;
		}
		policydb_str[len] = '\0';
		if (strcmp(policydb_str, POLICYDB_STRING)) {
			pr_err("SEVarno:  policydb string %s does not match my string %s\n", policydb_str,
			       POLICYDB_STRING);
			kfree(policydb_str);
			return -EINVAL;
		}
		kfree(policydb_str);
	}

	// The four words are the version, the config flags and the numbers of symbol tables and
	// ocontext lists. The last two are compared only after the optional bitmaps have been read, so
	// buf must not be reused until then.
	if (read_u32s(buf, fp, 4))
		return -EINVAL;
	p->policyvers = buf[0];
	if (p->policyvers < POLICYDB_VERSION_MIN || p->policyvers > POLICYDB_VERSION_MAX) {
		pr_err("SEVarno:  policydb version %d does not match my version range %d-%d\n", buf[0],
		       POLICYDB_VERSION_MIN, POLICYDB_VERSION_MAX);
		return -EINVAL;
	}
	if (buf[1] & POLICYDB_CONFIG_MLS) {
		if (p->policyvers < POLICYDB_VERSION_MLS) {
			pr_err("SEVarno: security policydb version %d (MLS) not backwards compatible\n", p->policyvers);
			return -EINVAL;
		}
		p->mls_enabled = 1;
	}
	p->reject_unknown = !!(buf[1] & REJECT_UNKNOWN);
	p->allow_unknown = !!(buf[1] & ALLOW_UNKNOWN);

	if (p->policyvers >= POLICYDB_VERSION_POLCAP) {
		rc = ebitmap_read(&p->policycaps, fp);
		if (rc)
			return rc;
	}
	if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE) {
		rc = ebitmap_read(&p->permissive_map, fp);
		if (rc)
			return rc;
	}

	info = policydb_lookup_compat(p->policyvers);
	if (!info) {
		pr_err("SEVarno:  unable to find policy compat info for version %d\n", p->policyvers);
		return -EINVAL;
	}
	// The counts must match the version's row exactly. They bound the loops that index read_f and
	// the ocontext lists, and a different count would mean a layout these readers do not know.
	if ((int)buf[2] != info->sym_num || (int)buf[3] != info->ocon_num) {
		pr_err("SEVarno:  policydb table sizes (%d,%d) do not match mine (%d,%d)\n", buf[2], buf[3],
		       info->sym_num, info->ocon_num);
		return -EINVAL;
	}

	for (int i = 0; i < info->sym_num; i++) {
		u32 hdr[2];
		if (read_u32s(hdr, fp, 2))
			return -EINVAL;
		for (u32 j = 0; j < hdr[1]; j++) {
			rc = read_f[i](p, p->symtab[i].table, fp);
			if (rc)
				return rc;
		}
		// hdr[0] is the highest value and hdr[1] the number of records. They can differ: 3 types
		// and 2 aliases make 5 records with nprim 3. For roles this replaces the count that
		// roles_init left. Tables that the version lacks stay empty with nprim 0.
		p->symtab[i].nprim = hdr[0];
	}
	/*
	 * Rules name types and classes in 16 bits, and access decisions look
	 * a type's rules up by its value cut to 16 bits: a value above that
	 * would get the rules of another type.
	 */
	if (p->p_types.nprim > 0xFFFF || p->p_classes.nprim > 0xFFFF) {
		pr_err("SEVarno:  policydb has %u types and %u classes, more than rules can name\n", p->p_types.nprim,
		       p->p_classes.nprim);
		return -EINVAL;
	}

	rc = -EINVAL;
	// This lookup by name needs only the hash table, so it can run before policydb_index. Policies
	// without a process class are refused, because later sections and the transition permissions
	// depend on it.
	p->process_class = string_to_security_class(p, "process");
	if (!p->process_class)
		return -EINVAL;

	rc = avtab_read(&p->te_avtab, fp, p);
	if (rc)
		return rc;
	if (p->policyvers >= POLICYDB_VERSION_BOOL) {
		rc = cond_read_list(p, fp);
		if (rc)
			return rc;
	}
	rc = read_role_rules(p, fp);
	if (rc)
		return rc;
	rc = filename_trans_read(p, fp);
	if (rc)
		return rc;
	rc = policydb_index(p);
	if (rc)
		return rc;
	// Without MLS the ranges of users are read but not tested.
	if (p->mls_enabled) {
		rc = hashtab_map(p->p_users.table, user_mls_check, p);
		if (rc)
			return rc;
	}

	// These lookups go through class_val_to_struct and would return 0 before policydb_index.
	// Either permission is enough; only a policy with neither is refused.
	p->process_trans_perms = string_to_av_perm(p, p->process_class, "transition");
	p->process_trans_perms |= string_to_av_perm(p, p->process_class, "dyntransition");
	if (!p->process_trans_perms)
		return -EINVAL;

	rc = ocontext_read(p, info, fp);
	if (rc)
		return rc;
	rc = genfs_read(p, fp);
	if (rc)
		return rc;
	rc = range_read(p, fp);
	if (rc)
		return rc;
	rc = type_attr_map_read(p, fp);
	if (rc)
		return rc;
	return policydb_bounds_sanity_check(p);
}

} // namespace

extern "C" {

int policydb_class_isvalid(struct policydb *p, unsigned int cls)
{
	return cls && cls <= p->p_classes.nprim;
}

int policydb_role_isvalid(struct policydb *p, unsigned int role)
{
	return role && role <= p->p_roles.nprim;
}

int policydb_type_isvalid(struct policydb *p, unsigned int type)
{
	return type && type <= p->p_types.nprim;
}

// Tests that the three values are in range, that the role may have the type and the user the role,
// and then the MLS part. Without the by-value arrays every role but the object role is refused, so
// it is meaningful only after policydb_index.
int policydb_context_isvalid(struct policydb *p, struct context *c)
{
	if (!c->role || c->role > p->p_roles.nprim)
		return 0;
	if (!c->user || c->user > p->p_users.nprim)
		return 0;
	if (!c->type || c->type > p->p_types.nprim)
		return 0;
	// The object role labels passive objects and may be combined with any user and type, so the
	// two membership tests are skipped for it.
	if (c->role != OBJECT_R_VAL) {
		struct role_datum *role = p->role_val_to_struct ? p->role_val_to_struct[c->role - 1] : nullptr;
		if (!role || !ebitmap_get_bit(&role->types, c->type - 1))
			return 0;
		struct user_datum *usrdatum = p->user_val_to_struct ? p->user_val_to_struct[c->user - 1] : nullptr;
		if (!usrdatum || !ebitmap_get_bit(&usrdatum->roles, c->role - 1))
			return 0;
	}
	return mls_context_isvalid(p, c);
}

// Returns 0 when the policy has no such class; valid class values start at 1.
u16 string_to_security_class(struct policydb *p, const char *name)
{
	auto *cladatum = static_cast<struct class_datum *>(hashtab_search(p->p_classes.table, name));
	return cladatum ? (u16)cladatum->value : 0;
}

// Turns a permission name into its mask bit for a class: value 3 gives 1 << 2 = 4. An unknown
// class or permission gives 0, which a caller can OR into a mask without effect.
u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name)
{
	if (!tclass || tclass > p->p_classes.nprim || !p->class_val_to_struct)
		return 0;
	struct class_datum *cladatum = p->class_val_to_struct[tclass - 1];
	if (!cladatum)
		return 0;
	struct perm_datum *perdatum = nullptr;
	// Permissions inherited from the common are searched first, then the class's own.
	if (cladatum->comdatum)
		perdatum = static_cast<struct perm_datum *>(hashtab_search(cladatum->comdatum->permissions.table, name));
	if (!perdatum)
		perdatum = static_cast<struct perm_datum *>(hashtab_search(cladatum->permissions.table, name));
	/* Only values 1 to 32 are bits of an access vector. */
	if (!perdatum || !perdatum->value || perdatum->value > 32)
		return 0;
	return 1U << (perdatum->value - 1);
}

// The entry point for loading. After an error p has been destroyed and zeroed, so the caller has
// nothing to free. The cursor fp stays wherever reading stopped.
int policydb_read(struct policydb *p, struct policy_file *fp)
{
	int rc = policydb_read_locked(p, fp);
	if (rc)
		policydb_destroy(p);
	return rc;
}

// Fills a new SID table with the contexts of the initial SIDs. An error returns at once and leaves
// the entries inserted so far in s, for the caller to deal with.
int policydb_load_isids(struct policydb *p, struct sidtab *s)
{
	int rc = sidtab_init(s);
	if (rc) {
		pr_err("SEVarno:  out of memory on SID table init\n");
		return rc;
	}
	for (struct ocontext *c = p->ocontexts[OCON_ISID]; c; c = c->next) {
		const char *name = security_get_initial_sid_context(c->sid[0]);
		/*
		 * SID 0 means no SID, and the table hands out new SIDs above the
		 * highest one entered: a record numbered near 2^32 would leave it
		 * none (or wrap it to 0). This kernel asks only for its own initial
		 * SIDs, so records numbered beyond them are skipped.
		 */
		if (c->sid[0] == SECSID_NULL) {
			pr_err("SEVarno:  SID 0 was assigned a context.\n");
			return -EINVAL;
		}
		if (c->sid[0] > SECINITSID_NUM)
			continue;
		if (!c->context[0].user) {
			pr_err("SEVarno:  SID %s was never defined.\n", name ? name : "?");
			return -EINVAL;
		}
		rc = sidtab_insert(s, c->sid[0], &c->context[0]);
		if (rc) {
			pr_err("SEVarno:  unable to load initial SID %s.\n", name ? name : "?");
			return rc;
		}
	}
	return 0;
}

// Frees everything the readers may have attached, so it must cope with a database at any stage of
// loading. New fields that own memory must be released here, or each failed load and each replaced
// policy leaks them.
void policydb_destroy(struct policydb *p)
{
	for (int i = 0; i < SYM_NUM; i++) {
		hashtab_map(p->symtab[i].table, destroy_f[i], nullptr);
		hashtab_destroy(p->symtab[i].table);
		p->symtab[i].table = nullptr;
		// Only the array is freed: its strings were the table's keys and went with the table
		// above. The by-value arrays below are freed the same way, since their records belonged to
		// the tables.
		kfree(p->sym_val_to_name[i]);
		p->sym_val_to_name[i] = nullptr;
	}
	kfree(p->class_val_to_struct);
	kfree(p->role_val_to_struct);
	kfree(p->user_val_to_struct);
	kfree(p->type_val_to_struct_array);
	avtab_destroy(&p->te_avtab);
	cond_policydb_destroy(p);
	for (int i = 0; i < OCON_NUM; i++) {
		struct ocontext *c = p->ocontexts[i];
		while (c) {
			struct ocontext *next = c->next;
			ocontext_destroy(c, i);
			c = next;
		}
		p->ocontexts[i] = nullptr;
	}
	struct genfs *g = p->genfs;
	while (g) {
		kfree(g->fstype);
		struct ocontext *c = g->head;
		// next is saved before each node is freed, here and in the loops around it, since reading
		// it afterwards would touch freed memory.
		while (c) {
			struct ocontext *next = c->next;
			ocontext_destroy(c, OCON_FSUSE);
			c = next;
		}
		struct genfs *next = g->next;
		kfree(g);
		g = next;
	}
	p->genfs = nullptr;
	for (struct role_trans *tr = p->role_tr; tr;) {
		struct role_trans *next = tr->next;
		kfree(tr);
		tr = next;
	}
	for (struct role_allow *ra = p->role_allow; ra;) {
		struct role_allow *next = ra->next;
		kfree(ra);
		ra = next;
	}
	hashtab_map(p->filename_trans, filenametr_destroy, nullptr);
	hashtab_destroy(p->filename_trans);
	hashtab_map(p->range_tr, range_tr_destroy, nullptr);
	hashtab_destroy(p->range_tr);
	if (p->type_attr_map_array) {
		// The number of bitmaps is the type count, so nprim must survive until here; the loop over
		// the symbol tables clears only the table pointers.
		for (u32 i = 0; i < p->p_types.nprim; i++)
			ebitmap_destroy(&p->type_attr_map_array[i]);
		kfree(p->type_attr_map_array);
	}
	ebitmap_destroy(&p->filename_trans_ttypes);
	ebitmap_destroy(&p->policycaps);
	ebitmap_destroy(&p->permissive_map);
	// Zeroing removes every stale pointer and count, so p can be passed to policydb_init again.
	memset(p, 0, sizeof(*p));
}

} // extern "C"
