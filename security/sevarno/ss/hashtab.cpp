/* Generic chained hash table of the policy database; chains stay sorted. */
#include "hashtab.h"

#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {

struct hashtab *hashtab_create(u32 (*hash_value)(struct hashtab *h, const void *key),
			       int (*keycmp)(struct hashtab *h, const void *key1, const void *key2), u32 size)
{
	auto *p = static_cast<struct hashtab *>(kzalloc(sizeof(struct hashtab), GFP_KERNEL));
	if (!p)
		return nullptr;
	p->size = size;
	p->hash_value = hash_value;
	p->keycmp = keycmp;
	p->htable = static_cast<struct hashtab_node **>(kcalloc(size ? size : 1, sizeof(*p->htable), GFP_KERNEL));
	if (!p->htable) {
		kfree(p);
		return nullptr;
	}
	return p;
}

int hashtab_insert(struct hashtab *h, void *key, void *datum)
{
	if (!h || h->nel == HASHTAB_MAX_NODES || !h->size)
		return -EINVAL;

	u32 slot = h->hash_value(h, key);
	struct hashtab_node *prev = nullptr, *cur = h->htable[slot];
	while (cur && h->keycmp(h, key, cur->key) > 0) {
		prev = cur;
		cur = cur->next;
	}
	if (cur && h->keycmp(h, key, cur->key) == 0)
		return -EEXIST;

	auto *n = static_cast<struct hashtab_node *>(kzalloc(sizeof(struct hashtab_node), GFP_KERNEL));
	if (!n)
		return -ENOMEM;
	n->key = key;
	n->datum = datum;
	if (prev) {
		n->next = prev->next;
		prev->next = n;
	} else {
		n->next = h->htable[slot];
		h->htable[slot] = n;
	}
	h->nel++;
	return 0;
}

void *hashtab_search(struct hashtab *h, const void *key)
{
	if (!h || !h->size)
		return nullptr;
	struct hashtab_node *cur = h->htable[h->hash_value(h, key)];
	while (cur && h->keycmp(h, key, cur->key) > 0)
		cur = cur->next;
	if (!cur || h->keycmp(h, key, cur->key) != 0)
		return nullptr;
	return cur->datum;
}

void hashtab_destroy(struct hashtab *h)
{
	if (!h)
		return;
	for (u32 i = 0; i < h->size; i++) {
		struct hashtab_node *cur = h->htable[i];
		while (cur) {
			struct hashtab_node *next = cur->next;
			kfree(cur);
			cur = next;
		}
	}
	kfree(h->htable);
	kfree(h);
}

int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args)
{
	if (!h)
		return 0;
	for (u32 i = 0; i < h->size; i++) {
		struct hashtab_node *cur = h->htable[i];
		while (cur) {
			struct hashtab_node *next = cur->next;
			int rc = apply(cur->key, cur->datum, args);
			if (rc)
				return rc;
			cur = next;
		}
	}
	return 0;
}

void hashtab_stat(struct hashtab *h, struct hashtab_info *info)
{
	u32 used = 0, longest = 0;
	for (u32 i = 0; h && i < h->size; i++) {
		u32 len = 0;
		for (struct hashtab_node *cur = h->htable[i]; cur; cur = cur->next)
			len++;
		if (len)
			used++;
		if (len > longest)
			longest = len;
	}
	info->slots_used = used;
	info->max_chain_len = longest;
}

int hashtab_cnt(void *, void *, void *ptr)
{
	(*static_cast<u32 *>(ptr))++;
	return 0;
}

u32 symhash(struct hashtab *h, const void *key)
{
	u32 val = 0;
	for (const char *p = static_cast<const char *>(key); *p; p++)
		val = ((val << 4) | (val >> 28)) ^ (u32)(s32)(signed char)*p;
	return val & (h->size - 1);
}

int symcmp(struct hashtab *, const void *key1, const void *key2)
{
	return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2));
}

int symtab_init(struct symtab *s, unsigned int size)
{
	s->table = hashtab_create(symhash, symcmp, size);
	if (!s->table)
		return -ENOMEM;
	s->nprim = 0;
	return 0;
}

} // extern "C"
