/* The type-enforcement rule table: rules keyed by (source, target, class, kind). */
#pragma once
#include "../include/security.h"

#include <varno/types.h>

struct avtab_key {
	u16 source_type;
	u16 target_type;
	u16 target_class;
#define AVTAB_ALLOWED 0x0001
#define AVTAB_AUDITALLOW 0x0002
#define AVTAB_AUDITDENY 0x0004
#define AVTAB_AV (AVTAB_ALLOWED | AVTAB_AUDITALLOW | AVTAB_AUDITDENY)
#define AVTAB_TRANSITION 0x0010
#define AVTAB_MEMBER 0x0020
#define AVTAB_CHANGE 0x0040
#define AVTAB_TYPE (AVTAB_TRANSITION | AVTAB_MEMBER | AVTAB_CHANGE)
#define AVTAB_XPERMS_ALLOWED 0x0100
#define AVTAB_XPERMS_AUDITALLOW 0x0200
#define AVTAB_XPERMS_DONTAUDIT 0x0400
#define AVTAB_XPERMS (AVTAB_XPERMS_ALLOWED | AVTAB_XPERMS_AUDITALLOW | AVTAB_XPERMS_DONTAUDIT)
#define AVTAB_ENABLED_OLD 0x80000000
#define AVTAB_ENABLED 0x8000
	u16 specified;
};

#define AVTAB_XPERMS_IOCTLFUNCTION 0x01
#define AVTAB_XPERMS_IOCTLDRIVER 0x02

struct avtab_extended_perms {
	u8 specified;
	u8 driver;
	struct extended_perms_data perms;
};

struct avtab_datum {
	union {
		u32 data;
		struct avtab_extended_perms *xperms;
	} u;
};

struct avtab_node {
	struct avtab_key key;
	struct avtab_datum datum;
	struct avtab_node *next;
};

struct avtab {
	struct avtab_node **htable;
	u32 nel;
	u32 nslot;
	u32 mask;
};

struct policydb;
struct policy_file;

extern "C" {
int avtab_init(struct avtab *h);
int avtab_alloc(struct avtab *h, u32 nrules);
void avtab_destroy(struct avtab *h);
int avtab_insertf(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum, void *p);
struct avtab_node *avtab_insert_nonunique(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum);
struct avtab_datum *avtab_search(struct avtab *h, struct avtab_key *key);
struct avtab_node *avtab_search_node(struct avtab *h, struct avtab_key *key);
struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified);
int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
		    int (*insertf)(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *p), void *p);
int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol);
int avtab_write_item(struct policydb *p, struct avtab_node *cur, struct policy_file *fp);
int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp);
u32 avtab_hash(const struct avtab_key *keyp, u32 mask);
void avtab_cache_init(void);
void avtab_cache_destroy(void);
/* A debugging aid: how evenly the rules spread over the slots. */
void avtab_hash_eval(struct avtab *h, const char *tag);
}
