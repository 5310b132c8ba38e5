/*
 * The policy database's chained hash table (chains sorted by the creator's
 * comparison) and the symbol tables built on it.
 */
#pragma once
#include <varno/types.h>

#define HASHTAB_MAX_NODES 0xffffffffU

struct hashtab;

struct hashtab_node {
	void *key;
	void *datum;
	struct hashtab_node *next;
};

struct hashtab {
	struct hashtab_node **htable;
	u32 size;
	u32 nel;
	u32 (*hash_value)(struct hashtab *h, const void *key);
	int (*keycmp)(struct hashtab *h, const void *key1, const void *key2);
};

struct hashtab_info {
	u32 slots_used;
	u32 max_chain_len;
};

struct symtab {
	struct hashtab *table;
	u32 nprim;
};

extern "C" {
struct hashtab *hashtab_create(u32 (*hash_value)(struct hashtab *h, const void *key),
			       int (*keycmp)(struct hashtab *h, const void *key1, const void *key2), u32 size);
int hashtab_insert(struct hashtab *h, void *key, void *datum);
void *hashtab_search(struct hashtab *h, const void *key);
void hashtab_destroy(struct hashtab *h);
int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args);
void hashtab_stat(struct hashtab *h, struct hashtab_info *info);
int hashtab_cnt(void *key, void *datum, void *ptr);

int symtab_init(struct symtab *s, unsigned int size);
u32 symhash(struct hashtab *h, const void *key);
int symcmp(struct hashtab *h, const void *key1, const void *key2);
}
