/*
 * The memory group each swap slot is charged to: a 16-bit group
 * identifier per slot, kept per swap area while swap accounting is on.
 */
#pragma once
#include <varno/swap.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Stores id for the slot; returns the identifier that was there. */
unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id);
/* Stores new only if the slot holds old: returns old then, else 0. */
unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id);
/* Read without the lock: the caller holds the slot. */
unsigned short lookup_swap_cgroup_id(swp_entry_t ent);
int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
#ifdef __cplusplus
}
#endif
