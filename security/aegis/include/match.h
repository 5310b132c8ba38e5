/*
 * Aegis automata: a comb-compressed DFA (base, check, next, default, optional
 * equivalence classes, one or two accept tables) compiled in user space and
 * shipped in a policy stream as a big-endian table set.
 */
#pragma once
#include <varno/types.h>
#include <varno/kref.h>
#include <stddef.h>

#define YYTH_MAGIC 0x1B5E783D

/* Table kinds: the stream's id minus one indexes aa_dfa::tables. */
#define YYTD_ID_ACCEPT 0
#define YYTD_ID_BASE 1
#define YYTD_ID_CHK 2
#define YYTD_ID_DEF 3
#define YYTD_ID_EC 4
#define YYTD_ID_META 5
#define YYTD_ID_ACCEPT2 6
#define YYTD_ID_NXT 7
#define YYTD_ID_TSIZE 8

#define YYTD_DATA8 1
#define YYTD_DATA16 2
#define YYTD_DATA32 4

/* Flags of aa_dfa_unpack: accepted accept/accept2 widths and full verification. */
#define ACCEPT1_FLAGS(x) ((x) & 0x3f)
#define ACCEPT2_FLAGS(x) (((x) >> 6) & 0x3f)
#define DFA_FLAG_VERIFY_STATES 0x1000
#define TO_ACCEPT1_FLAG(x) (x)
#define TO_ACCEPT2_FLAG(x) ((x) << 6)

#define DFA_NOMATCH 0
#define DFA_START 1

struct table_header {
	u16 td_id;
	u16 td_flags;
	u32 td_hilen;
	u32 td_lolen;
	char td_data[];
};

struct aa_dfa {
	struct kref count;
	u16 flags;
	struct table_header *tables[YYTD_ID_TSIZE];
};

#define DEFAULT_TABLE(dfa) ((u16 *)((dfa)->tables[YYTD_ID_DEF]->td_data))
#define BASE_TABLE(dfa) ((u32 *)((dfa)->tables[YYTD_ID_BASE]->td_data))
#define NEXT_TABLE(dfa) ((u16 *)((dfa)->tables[YYTD_ID_NXT]->td_data))
#define CHECK_TABLE(dfa) ((u16 *)((dfa)->tables[YYTD_ID_CHK]->td_data))
#define EQUIV_TABLE(dfa) ((u8 *)((dfa)->tables[YYTD_ID_EC]->td_data))
#define ACCEPT_TABLE(dfa) ((u32 *)((dfa)->tables[YYTD_ID_ACCEPT]->td_data))
#define ACCEPT_TABLE2(dfa) ((u32 *)((dfa)->tables[YYTD_ID_ACCEPT2]->td_data))

/* Number of states (the base table's length). */
static inline u32 aa_dfa_states(const struct aa_dfa *dfa)
{
	return dfa->tables[YYTD_ID_BASE]->td_lolen;
}

/* The accept word of state s, 0 past the table or without one. */
static inline u32 aa_dfa_accept(const struct aa_dfa *dfa, unsigned int s)
{
	const struct table_header *t = dfa->tables[YYTD_ID_ACCEPT];
	return t && s < t->td_lolen ? ((const u32 *)t->td_data)[s] : 0;
}

static inline u32 aa_dfa_accept2(const struct aa_dfa *dfa, unsigned int s)
{
	const struct table_header *t = dfa->tables[YYTD_ID_ACCEPT2];
	return t && s < t->td_lolen ? ((const u32 *)t->td_data)[s] : 0;
}

extern "C" {
struct aa_dfa *aa_dfa_unpack(void *blob, size_t size, int flags);
unsigned int aa_dfa_match_len(struct aa_dfa *dfa, unsigned int start, const char *str, int len);
unsigned int aa_dfa_match(struct aa_dfa *dfa, unsigned int start, const char *str);
unsigned int aa_dfa_next(struct aa_dfa *dfa, unsigned int state, const char c);
void aa_dfa_free_kref(struct kref *kref);
/* Large-buffer allocation: small objects first, the vmalloc area past 64 KiB. */
void *__aa_kvmalloc(size_t size, gfp_t flags);
}

static inline struct aa_dfa *aa_get_dfa(struct aa_dfa *dfa)
{
	if (dfa)
		kref_get(&dfa->count);
	return dfa;
}

static inline void aa_put_dfa(struct aa_dfa *dfa)
{
	if (dfa)
		kref_put(&dfa->count, aa_dfa_free_kref);
}

/* The state after one NUL byte: the separator of a rule pair. */
static inline unsigned int aa_dfa_null_transition(struct aa_dfa *dfa, unsigned int start)
{
	return aa_dfa_next(dfa, start, 0);
}
