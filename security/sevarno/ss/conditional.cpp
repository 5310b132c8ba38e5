/*
 * Conditional rules: each node's expression over the booleans enables its
 * true list or its false list in the conditional rule table.
 */
#define pr_fmt(fmt) fmt

#include "conditional.h"
#include "policydb.h"
#include "policy_file.h"
#include "../include/security.h"

#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

struct cond_insertf_data {
	struct policydb *p;
	struct cond_av_list *other;
	struct cond_av_list *head;
	struct cond_av_list *tail;
};

/* The expression's value: 1, 0, or -1 when it cannot be computed. */
int cond_evaluate_expr(struct policydb *p, struct cond_expr *expr)
{
	int s[COND_EXPR_MAXDEPTH];
	int sp = -1;

	for (struct cond_expr *cur = expr; cur; cur = cur->next) {
		switch (cur->expr_type) {
		case COND_BOOL:
			if (sp == COND_EXPR_MAXDEPTH - 1)
				return -1;
			s[++sp] = p->bool_val_to_struct[cur->bool_ - 1]->state;
			break;
		case COND_NOT:
			if (sp < 0)
				return -1;
			s[sp] = !s[sp];
			break;
		case COND_OR:
		case COND_AND:
		case COND_XOR:
		case COND_EQ:
		case COND_NEQ: {
			if (sp < 1)
				return -1;
			int b = s[sp--], a = s[sp];
			switch (cur->expr_type) {
			case COND_OR: s[sp] = a || b; break;
			case COND_AND: s[sp] = a && b; break;
			case COND_XOR: s[sp] = a ^ b; break;
			case COND_EQ: s[sp] = a == b; break;
			default: s[sp] = a != b; break;
			}
			break;
		}
		default:
			return -1;
		}
	}
	return sp < 0 ? -1 : s[0];
}

void cond_av_list_destroy(struct cond_av_list *list)
{
	while (list) {
		struct cond_av_list *next = list->next;
		kfree(list);
		list = next;
	}
}

void cond_node_destroy(struct cond_node *node)
{
	for (struct cond_expr *e = node->expr; e;) {
		struct cond_expr *next = e->next;
		kfree(e);
		e = next;
	}
	cond_av_list_destroy(node->true_list);
	cond_av_list_destroy(node->false_list);
	kfree(node);
}

bool in_list(struct cond_av_list *list, struct avtab_node *node)
{
	for (; list; list = list->next)
		if (list->node == node)
			return true;
	return false;
}

int cond_insertf(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *ptr)
{
	auto *data = static_cast<struct cond_insertf_data *>(ptr);
	struct policydb *p = data->p;

	if (k->specified & AVTAB_TYPE) {
		if (avtab_search(&p->te_avtab, k)) {
			pr_err("SEVarno: type rule already exists outside of a conditional.\n");
			return -EINVAL;
		}
		struct avtab_node *node = avtab_search_node(&p->te_cond_avtab, k);
		if (data->other) {
			if (node) {
				if (avtab_search_node_next(node, k->specified)) {
					pr_err("SEVarno: too many conflicting type rules.\n");
					return -EINVAL;
				}
				if (!in_list(data->other, node)) {
					pr_err("SEVarno: conflicting type rules.\n");
					return -EINVAL;
				}
			}
		} else if (node) {
			pr_err("SEVarno: conflicting type rules when adding type rule for true.\n");
			return -EINVAL;
		}
	}
	struct avtab_node *node = avtab_insert_nonunique(&p->te_cond_avtab, k, d);
	if (!node) {
		pr_err("SEVarno: could not insert rule.\n");
		return -ENOMEM;
	}
	auto *list = static_cast<struct cond_av_list *>(kzalloc(sizeof(struct cond_av_list), GFP_KERNEL));
	if (!list)
		return -ENOMEM;
	list->node = node;
	if (data->tail)
		data->tail->next = list;
	else
		data->head = list;
	data->tail = list;
	(void)a;
	return 0;
}

int cond_read_av_list(struct policydb *p, struct policy_file *fp, struct cond_av_list **ret_list,
		      struct cond_av_list *other)
{
	u32 len;
	*ret_list = nullptr;
	if (read_u32s(&len, fp, 1))
		return -EINVAL;
	struct cond_insertf_data data = { p, other, nullptr, nullptr };
	for (u32 i = 0; i < len; i++) {
		int rc = avtab_read_item(&p->te_cond_avtab, fp, p, cond_insertf, &data);
		if (rc) {
			cond_av_list_destroy(data.head);
			return rc;
		}
	}
	*ret_list = data.head;
	return 0;
}

int cond_read_node(struct policydb *p, struct cond_node *node, struct policy_file *fp)
{
	u32 buf[2];
	if (read_u32s(buf, fp, 2))
		return -EINVAL;
	node->cur_state = (int)buf[0];
	u32 len = buf[1];
	struct cond_expr *last = nullptr;
	for (u32 i = 0; i < len; i++) {
		if (read_u32s(buf, fp, 2))
			return -EINVAL;
		auto *expr = static_cast<struct cond_expr *>(kzalloc(sizeof(struct cond_expr), GFP_KERNEL));
		if (!expr)
			return -ENOMEM;
		expr->expr_type = buf[0];
		expr->bool_ = buf[1];
		if (last)
			last->next = expr;
		else
			node->expr = expr;
		last = expr;
		if (!expr->expr_type || expr->expr_type > COND_LAST) {
			pr_err("SEVarno: conditional expressions uses unknown operator.\n");
			return -EINVAL;
		}
		/* A boolean value of 0 names nothing either. */
		if (expr->bool_ > p->p_bools.nprim || (expr->expr_type == COND_BOOL && !expr->bool_)) {
			pr_err("SEVarno: conditional expressions uses unknown bool.\n");
			return -EINVAL;
		}
	}
	int rc = cond_read_av_list(p, fp, &node->true_list, nullptr);
	if (!rc)
		rc = cond_read_av_list(p, fp, &node->false_list, node->true_list);
	return rc;
}

} // namespace

extern "C" {

int cond_read_list(struct policydb *p, struct policy_file *fp)
{
	u32 len;
	if (read_u32s(&len, fp, 1))
		return -EINVAL;
	int rc = avtab_alloc(&p->te_cond_avtab, p->te_avtab.nel);
	if (rc)
		return rc;
	struct cond_node *last = nullptr;
	for (u32 i = 0; i < len; i++) {
		auto *node = static_cast<struct cond_node *>(kzalloc(sizeof(struct cond_node), GFP_KERNEL));
		if (!node) {
			rc = -ENOMEM;
			goto err;
		}
		rc = cond_read_node(p, node, fp);
		if (rc) {
			cond_node_destroy(node);
			goto err;
		}
		if (last)
			last->next = node;
		else
			p->cond_list = node;
		last = node;
	}
	return 0;
err:
	while (p->cond_list) {
		struct cond_node *next = p->cond_list->next;
		cond_node_destroy(p->cond_list);
		p->cond_list = next;
	}
	return rc;
}

int evaluate_cond_node(struct policydb *p, struct cond_node *node)
{
	int new_state = cond_evaluate_expr(p, node->expr);
	if (new_state == node->cur_state)
		return 0;
	node->cur_state = new_state;
	if (new_state == -1)
		pr_err("SEVarno: expression result was undefined - disabling all rules.\n");
	for (struct cond_av_list *cur = node->true_list; cur; cur = cur->next) {
		if (new_state > 0)
			cur->node->key.specified |= AVTAB_ENABLED;
		else
			cur->node->key.specified &= ~AVTAB_ENABLED;
	}
	for (struct cond_av_list *cur = node->false_list; cur; cur = cur->next) {
		if (new_state == 0)
			cur->node->key.specified |= AVTAB_ENABLED;
		else
			cur->node->key.specified &= ~AVTAB_ENABLED;
	}
	return 0;
}

void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd, struct extended_perms *xperms)
{
	if (!ctab || !key || !avd)
		return;
	for (struct avtab_node *node = avtab_search_node(ctab, key); node;
	     node = avtab_search_node_next(node, key->specified)) {
		u16 spec = node->key.specified;
		if (!(spec & AVTAB_ENABLED))
			continue;
		if ((spec & ~AVTAB_ENABLED) == AVTAB_ALLOWED)
			avd->allowed |= node->datum.u.data;
		else if ((spec & ~AVTAB_ENABLED) == AVTAB_AUDITDENY)
			avd->auditdeny &= node->datum.u.data;
		else if ((spec & ~AVTAB_ENABLED) == AVTAB_AUDITALLOW)
			avd->auditallow |= node->datum.u.data;
		else if (xperms && (spec & AVTAB_XPERMS))
			services_compute_xperms_drivers(xperms, node);
	}
}

void cond_compute_xperms(struct avtab *ctab, struct avtab_key *key, struct extended_perms_decision *xpermd)
{
	if (!ctab || !key || !xpermd)
		return;
	for (struct avtab_node *node = avtab_search_node(ctab, key); node;
	     node = avtab_search_node_next(node, key->specified))
		if (node->key.specified & AVTAB_ENABLED)
			services_compute_xperms_decision(xpermd, node);
}

int cond_policydb_init(struct policydb *p)
{
	p->bool_val_to_struct = nullptr;
	p->cond_list = nullptr;
	avtab_init(&p->te_cond_avtab);
	return 0;
}

/* One slot per boolean value, filled by the booleans' index step. */
int cond_init_bool_indexes(struct policydb *p)
{
	kfree(p->bool_val_to_struct);
	p->bool_val_to_struct = static_cast<struct cond_bool_datum **>(
		kcalloc(p->p_bools.nprim ? p->p_bools.nprim : 1, sizeof(*p->bool_val_to_struct), GFP_KERNEL));
	return p->bool_val_to_struct ? 0 : -ENOMEM;
}

void cond_policydb_destroy(struct policydb *p)
{
	kfree(p->bool_val_to_struct);
	p->bool_val_to_struct = nullptr;
	avtab_destroy(&p->te_cond_avtab);
	while (p->cond_list) {
		struct cond_node *next = p->cond_list->next;
		cond_node_destroy(p->cond_list);
		p->cond_list = next;
	}
}

} // extern "C"
