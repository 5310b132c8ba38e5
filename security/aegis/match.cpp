/*
 * Aegis DFA table sets: unpacking, verification and matching. Every table
 * index a matcher computes is checked against its table, whether or not
 * the set was verified at load: an out-of-range slot reads as unowned and
 * an out-of-range state as the dead state, so an unverified automaton can
 * give a wrong answer but never read past its tables.
 */
#define pr_fmt(fmt) "Aegis: " fmt

#include "include/match.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr size_t TABLE_HEADER_BYTES = 12;

inline u16 be16_at(const u8 *p)
{
	return (u16)((p[0] << 8) | p[1]);
}

inline u32 be32_at(const u8 *p)
{
	return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

/* Bytes a table of count elements of width bytes takes, padded to 8. */
inline size_t table_size(size_t width, size_t count)
{
	return (TABLE_HEADER_BYTES + width * count + 7) & ~(size_t)7;
}

void free_table(struct table_header *t)
{
	kvfree(t);
}

void dfa_free(struct aa_dfa *dfa)
{
	if (!dfa)
		return;
	for (auto &t : dfa->tables) {
		free_table(t);
		t = nullptr;
	}
	kfree(dfa);
}

/* One table from the stream; null on a format fault (or ERR_PTR(-ENOMEM)). */
struct table_header *unpack_table(const u8 *blob, size_t bsize)
{
	if (bsize < TABLE_HEADER_BYTES)
		return nullptr;
	u16 id = be16_at(blob);
	u16 width = be16_at(blob + 2);
	u32 count = be32_at(blob + 8);

	if (id == 0 || id - 1 > YYTD_ID_TSIZE)
		return nullptr;
	if (width != YYTD_DATA8 && width != YYTD_DATA16 && width != YYTD_DATA32)
		return nullptr;
	size_t tsize = table_size(width, count);
	if (bsize < tsize)
		return nullptr;

	auto *t = static_cast<struct table_header *>(__aa_kvmalloc(tsize, GFP_KERNEL | __GFP_ZERO));
	if (!t)
		return static_cast<struct table_header *>(ERR_PTR(-ENOMEM));
	t->td_id = (u16)(id - 1);
	t->td_flags = width;
	t->td_lolen = count;
	const u8 *src = blob + TABLE_HEADER_BYTES;
	for (u32 i = 0; i < count; i++) {
		switch (width) {
		case YYTD_DATA8:
			((u8 *)t->td_data)[i] = src[i];
			break;
		case YYTD_DATA16:
			((u16 *)t->td_data)[i] = be16_at(src + 2 * i);
			break;
		default:
			((u32 *)t->td_data)[i] = be32_at(src + 4 * i);
			break;
		}
	}
	return t;
}

/* Whether table t may be stored under the unpack flags (kind and width). */
bool table_acceptable(const struct table_header *t, int flags)
{
	switch (t->td_id) {
	case YYTD_ID_ACCEPT:
		return (t->td_flags & ACCEPT1_FLAGS(flags)) != 0;
	case YYTD_ID_ACCEPT2:
		return (t->td_flags & ACCEPT2_FLAGS(flags)) != 0;
	case YYTD_ID_BASE:
		return t->td_flags == YYTD_DATA32;
	case YYTD_ID_DEF:
	case YYTD_ID_NXT:
	case YYTD_ID_CHK:
		return t->td_flags == YYTD_DATA16;
	case YYTD_ID_EC:
		return t->td_flags == YYTD_DATA8;
	default: /* meta tables, and anything past the last kind */
		return false;
	}
}

bool verify_dfa(struct aa_dfa *dfa, int flags)
{
	struct table_header **tb = dfa->tables;

	if (!tb[YYTD_ID_DEF] || !tb[YYTD_ID_BASE] || !tb[YYTD_ID_NXT] || !tb[YYTD_ID_CHK])
		return false;
	size_t states = tb[YYTD_ID_BASE]->td_lolen;
	if (ACCEPT1_FLAGS(flags) && (!tb[YYTD_ID_ACCEPT] || tb[YYTD_ID_ACCEPT]->td_lolen != states))
		return false;
	if (ACCEPT2_FLAGS(flags) && (!tb[YYTD_ID_ACCEPT2] || tb[YYTD_ID_ACCEPT2]->td_lolen != states))
		return false;
	if (tb[YYTD_ID_DEF]->td_lolen != states)
		return false;
	size_t trans = tb[YYTD_ID_NXT]->td_lolen;
	if (tb[YYTD_ID_CHK]->td_lolen != trans)
		return false;
	if (tb[YYTD_ID_EC] && tb[YYTD_ID_EC]->td_lolen != 256)
		return false;

	if (!(flags & DFA_FLAG_VERIFY_STATES))
		return true;
	if (states == 0 && trans != 0)
		return false;
	for (size_t i = 0; i < states; i++) {
		if (DEFAULT_TABLE(dfa)[i] >= states)
			return false;
		if ((size_t)(BASE_TABLE(dfa)[i] & 0xffffff) + 255 >= trans) {
			pr_err("Aegis DFA next/check upper bounds error\n");
			return false;
		}
	}
	for (size_t i = 0; i < trans; i++) {
		if (NEXT_TABLE(dfa)[i] >= states || CHECK_TABLE(dfa)[i] >= states)
			return false;
	}
	return true;
}

/* One transition, every index checked against its table. */
inline unsigned int step(const struct aa_dfa *dfa, unsigned int state, u8 c)
{
	const struct table_header *base = dfa->tables[YYTD_ID_BASE];
	const struct table_header *def = dfa->tables[YYTD_ID_DEF];
	const struct table_header *next = dfa->tables[YYTD_ID_NXT];
	const struct table_header *check = dfa->tables[YYTD_ID_CHK];
	const struct table_header *ec = dfa->tables[YYTD_ID_EC];

	if (state >= base->td_lolen || state >= def->td_lolen)
		return DFA_NOMATCH;
	size_t pos = (size_t)(((const u32 *)base->td_data)[state] & 0xffffff) +
		     (ec ? ((const u8 *)ec->td_data)[c] : c);
	if (pos < next->td_lolen && pos < check->td_lolen && ((const u16 *)check->td_data)[pos] == state)
		return ((const u16 *)next->td_data)[pos];
	return ((const u16 *)def->td_data)[state];
}

} // namespace

extern "C" {

void aa_dfa_free_kref(struct kref *kref)
{
	dfa_free(container_of(kref, struct aa_dfa, count));
}

struct aa_dfa *aa_dfa_unpack(void *blob, size_t size, int flags)
{
	const u8 *data = static_cast<const u8 *>(blob);
	auto *dfa = static_cast<struct aa_dfa *>(kzalloc(sizeof(struct aa_dfa), GFP_KERNEL));
	int error = -EPROTO;

	if (!dfa)
		return static_cast<struct aa_dfa *>(ERR_PTR(-ENOMEM));
	kref_init(&dfa->count);

	if (size < 16 || be32_at(data) != YYTH_MAGIC)
		goto fail;
	{
		s32 hsize = (s32)be32_at(data + 4);
		/* A header that takes the whole blob leaves no tables: refused by the verification. */
		if (hsize < 0 || (size_t)hsize > size)
			goto fail;
		dfa->flags = be16_at(data + 12);
		data += hsize;
		size -= (size_t)hsize;
	}

	while (size > 0) {
		struct table_header *t = unpack_table(data, size);
		if (IS_ERR(t)) {
			error = -ENOMEM;
			goto fail;
		}
		if (!t)
			goto fail;
		if (t->td_id >= YYTD_ID_TSIZE || !table_acceptable(t, flags) || dfa->tables[t->td_id]) {
			free_table(t);
			goto fail;
		}
		dfa->tables[t->td_id] = t;
		size_t used = table_size(t->td_flags, t->td_lolen);
		data += used;
		size -= used;
	}

	if (!verify_dfa(dfa, flags))
		goto fail;
	return dfa;

fail:
	dfa_free(dfa);
	return static_cast<struct aa_dfa *>(ERR_PTR(error));
}

unsigned int aa_dfa_match_len(struct aa_dfa *dfa, unsigned int start, const char *str, int len)
{
	unsigned int state = start;

	if (state == DFA_NOMATCH)
		return DFA_NOMATCH;
	for (int i = 0; i < len; i++)
		state = step(dfa, state, (u8)str[i]);
	return state;
}

unsigned int aa_dfa_match(struct aa_dfa *dfa, unsigned int start, const char *str)
{
	unsigned int state = start;

	if (state == DFA_NOMATCH)
		return DFA_NOMATCH;
	while (*str)
		state = step(dfa, state, (u8)*str++);
	return state;
}

unsigned int aa_dfa_next(struct aa_dfa *dfa, unsigned int state, const char c)
{
	return step(dfa, state, (u8)c);
}

} // extern "C"
