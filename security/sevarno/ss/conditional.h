/* Conditional policy: boolean expressions switching blocks of rules. */
#pragma once
#include "avtab.h"

struct policydb;
struct policy_file;
struct av_decision;

#define COND_BOOL 1
#define COND_NOT 2
#define COND_OR 3
#define COND_AND 4
#define COND_XOR 5
#define COND_EQ 6
#define COND_NEQ 7
#define COND_LAST COND_NEQ
#define COND_EXPR_MAXDEPTH 10

struct cond_expr {
	u32 expr_type;
	u32 bool_;
	struct cond_expr *next;
};

struct cond_av_list {
	struct avtab_node *node;
	struct cond_av_list *next;
};

struct cond_node {
	int cur_state;
	struct cond_expr *expr;
	struct cond_av_list *true_list;
	struct cond_av_list *false_list;
	struct cond_node *next;
};

extern "C" {
int cond_read_list(struct policydb *p, struct policy_file *fp);
int evaluate_cond_node(struct policydb *p, struct cond_node *node);
void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd, struct extended_perms *xperms);
/* The security server's share of an extended rule: the driver summary and one driver's decision. */
void services_compute_xperms_drivers(struct extended_perms *xperms, struct avtab_node *node);
void services_compute_xperms_decision(struct extended_perms_decision *xpermd, struct avtab_node *node);
void cond_compute_xperms(struct avtab *ctab, struct avtab_key *key, struct extended_perms_decision *xpermd);
void cond_policydb_destroy(struct policydb *p);
int cond_policydb_init(struct policydb *p);
int cond_init_bool_indexes(struct policydb *p);
}
