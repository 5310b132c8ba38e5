/*
 * MLS levels and ranges: validity against the policy, the text form that
 * follows the type in a context, and its parser.
 */
#include "mls.h"
#include "sidtab.h"

#include <varno/errno.h>
#include <varno/string.h>

namespace {

/* Walks the category runs of a level: fn(first, last) per run of consecutive values. */
template <typename Fn>
void for_each_run(const struct ebitmap *cat, Fn fn)
{
	s64 start = -1, prev = -1;
	ebitmap_for_each_bit(cat, [&](u32 bit) {
		if (start >= 0 && bit == prev + 1) {
			prev = bit;
			return 0;
		}
		if (start >= 0)
			fn((u32)start, (u32)prev);
		start = prev = bit;
		return 0;
	});
	if (start >= 0)
		fn((u32)start, (u32)prev);
}

/* Length (and, with out, the text) of one level: name then categories. */
int level_text(struct policydb *p, const struct mls_level *l, char **out)
{
	int len = 0;
	auto put = [&](const char *s) {
		size_t n = strlen(s);
		if (out) {
			memcpy(*out, s, n);
			*out += n;
		}
		len += (int)n;
	};
	put(sym_name(p, SYM_LEVELS, l->sens - 1));
	bool first = true;
	for_each_run(&l->cat, [&](u32 a, u32 b) {
		put(first ? ":" : ",");
		first = false;
		put(sym_name(p, SYM_CATS, a));
		if (b == a)
			return;
		put(b == a + 1 ? "," : ".");
		put(sym_name(p, SYM_CATS, b));
	});
	return len;
}

int parse_level(struct policydb *pol, char **pos, struct mls_level *l, char *delim)
{
	char *p = *pos, *start = p;
	while (*p && *p != ':' && *p != '-')
		p++;
	*delim = *p;
	*p = '\0';
	auto *levdatum = static_cast<struct level_datum *>(hashtab_search(pol->p_levels.table, start));
	if (!levdatum)
		return -EINVAL;
	l->sens = levdatum->level->sens;
	p++;
	if (*delim == ':') {
		for (;;) {
			char *item = p;
			while (*p && *p != ',' && *p != '-')
				p++;
			*delim = *p;
			*p = '\0';
			char *dot = strchr(item, '.');
			if (dot)
				*dot = '\0';
			auto *a = static_cast<struct cat_datum *>(hashtab_search(pol->p_cats.table, item));
			if (!a)
				return -EINVAL;
			int rc = ebitmap_set_bit(&l->cat, a->value - 1, 1);
			if (rc)
				return rc;
			if (dot) {
				auto *b = static_cast<struct cat_datum *>(hashtab_search(pol->p_cats.table, dot + 1));
				if (!b || a->value >= b->value)
					return -EINVAL;
				for (u32 v = a->value; v < b->value; v++) {
					rc = ebitmap_set_bit(&l->cat, v, 1);
					if (rc)
						return rc;
				}
			}
			p++;
			if (*delim != ',')
				break;
		}
	}
	*pos = p;
	return 0;
}

} // namespace

extern "C" {

int mls_level_isvalid(struct policydb *p, struct mls_level *l)
{
	if (!l->sens || l->sens > p->p_levels.nprim)
		return 0;
	if (!p->sym_val_to_name[SYM_LEVELS])
		return 0;
	auto *levdatum = static_cast<struct level_datum *>(
		hashtab_search(p->p_levels.table, sym_name(p, SYM_LEVELS, l->sens - 1)));
	if (!levdatum)
		return 0;
	return ebitmap_contains(&levdatum->level->cat, &l->cat, p->p_cats.nprim);
}

int mls_range_isvalid(struct policydb *p, struct mls_range *r)
{
	return mls_level_isvalid(p, &r->level[0]) && mls_level_isvalid(p, &r->level[1]) &&
	       mls_level_dom(&r->level[1], &r->level[0]);
}

int mls_context_isvalid(struct policydb *p, struct context *c)
{
	if (!p->mls_enabled)
		return 1;
	if (!mls_range_isvalid(p, &c->range))
		return 0;
	if (c->role == OBJECT_R_VAL)
		return 1;
	if (!c->user || c->user > p->p_users.nprim)
		return 0;
	struct user_datum *usrdatum = p->user_val_to_struct[c->user - 1];
	if (!usrdatum || !mls_range_contains(usrdatum->range, c->range))
		return 0;
	return 1;
}

int mls_compute_context_len(struct policydb *p, struct context *context)
{
	if (!p->mls_enabled)
		return 0;
	int len = 1 + level_text(p, &context->range.level[0], nullptr);
	if (!mls_level_eq(&context->range.level[0], &context->range.level[1]))
		len += 1 + level_text(p, &context->range.level[1], nullptr);
	return len;
}

void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext)
{
	if (!p->mls_enabled)
		return;
	*(*scontext)++ = ':';
	level_text(p, &context->range.level[0], scontext);
	if (!mls_level_eq(&context->range.level[0], &context->range.level[1])) {
		*(*scontext)++ = '-';
		level_text(p, &context->range.level[1], scontext);
	}
}

int mls_context_to_sid(struct policydb *pol, char oldc, char **scontext, struct context *context,
		       struct sidtab *s, u32 def_sid)
{
	if (!pol->mls_enabled) {
		if (def_sid && oldc)
			*scontext += strlen(*scontext) + 1;
		return 0;
	}
	if (!oldc) {
		if (!def_sid)
			return -EINVAL;
		struct context *defcon = sidtab_search(s, def_sid);
		if (!defcon)
			return -EINVAL;
		return mls_range_cpy(&context->range, &defcon->range);
	}
	char delim;
	int rc = parse_level(pol, scontext, &context->range.level[0], &delim);
	if (rc)
		return rc;
	if (delim == '-') {
		rc = parse_level(pol, scontext, &context->range.level[1], &delim);
		if (rc)
			return rc;
	} else {
		rc = mls_level_cpy(&context->range.level[1], &context->range.level[0]);
	}
	return rc;
}

/*
 * A context of the old policy in the new one's values: levels and
 * categories are matched by their names.
 */
int mls_convert_context(struct policydb *oldp, struct policydb *newp, struct context *c)
{
	if (!oldp->mls_enabled || !newp->mls_enabled)
		return 0;
	for (int l = 0; l < 2; l++) {
		struct mls_level *level = &c->range.level[l];
		auto *levdatum = static_cast<struct level_datum *>(
			hashtab_search(newp->p_levels.table, oldp->sym_val_to_name[SYM_LEVELS][level->sens - 1]));
		if (!levdatum)
			return -EINVAL;
		level->sens = levdatum->level->sens;
		struct ebitmap newcat;
		ebitmap_init(&newcat);
		int rc = ebitmap_for_each_bit(&level->cat, [&](u32 bit) {
			auto *catdatum = static_cast<struct cat_datum *>(
				hashtab_search(newp->p_cats.table, oldp->sym_val_to_name[SYM_CATS][bit]));
			if (!catdatum)
				return -EINVAL;
			return ebitmap_set_bit(&newcat, catdatum->value - 1, 1);
		});
		if (rc) {
			ebitmap_destroy(&newcat);
			return rc;
		}
		ebitmap_destroy(&level->cat);
		level->cat = newcat;
	}
	return 0;
}

int mls_range_set(struct context *context, struct mls_range *range)
{
	return mls_range_cpy(&context->range, range);
}

} // extern "C"
