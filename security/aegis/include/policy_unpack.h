/*
 * The Aegis policy stream: unpacking into load entries on their way to
 * installation.
 */
#pragma once
#include <varno/list.h>
#include <varno/types.h>

struct aa_profile;

struct aa_load_ent {
	struct list_head list;
	struct aa_profile *new_profile;
	struct aa_profile *old;
	struct aa_profile *rename;
};

extern "C" {
void aa_load_ent_free(struct aa_load_ent *ent);
struct aa_load_ent *aa_load_ent_alloc(void);
int aa_unpack(void *udata, size_t size, struct list_head *lh, const char **ns);
/* Profile digests (crypto.cpp). */
unsigned int aa_hash_size(void);
int aa_calc_profile_hash(struct aa_profile *profile, u32 version, void *start, size_t len);
}

#define PACKED_FLAG_HAT 1
#define PACKED_MODE_ENFORCE 0
#define PACKED_MODE_COMPLAIN 1
#define PACKED_MODE_KILL 2
#define PACKED_MODE_UNCONFINED 3
