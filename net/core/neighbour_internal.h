/*
 * What the neighbour core and its netlink, sysctl and /proc side share.
 */
#pragma once
#include <varno/neighbour.h>

struct neigh_hash_table *neigh_hash_alloc(unsigned int shift);
void neigh_hash_free(struct neigh_hash_table *nht);
bool neigh_stat_proc_create(struct neigh_table *tbl);
void neigh_stat_proc_remove(struct neigh_table *tbl);

/* Test hook: while set, a new hash cannot be allocated. */
extern bool neigh_fail_hash_alloc;
