/*
 * Lists with reference-counted nodes, walked with the list lock dropped
 * between steps.
 *
 * A node may be deleted while a walker stands on it: it is marked dead at
 * once, so no walker steps onto it again, but stays linked until the last
 * reference goes, so the walker can still step off it. The owner's get and
 * put callbacks take and drop a reference on the object around each node
 * while it is on the list.
 */
#pragma once
#include <varno/types.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/spinlock.h>

struct klist_node;

/* Aligned: bit 0 of a node's pointer to its list is the dead mark. */
struct alignas(sizeof(void *)) klist {
	spinlock_t k_lock;
	struct list_head k_list;
	void (*get)(struct klist_node *);
	void (*put)(struct klist_node *);
};

#define KLIST_INIT(_name, _get, _put) \
	{ __SPIN_LOCK_UNLOCKED(_name.k_lock), LIST_HEAD_INIT(_name.k_list), _get, _put }
#define DEFINE_KLIST(_name, _get, _put) struct klist _name = KLIST_INIT(_name, _get, _put)

struct klist_node {
	void *n_klist; /* never access directly: bit 0 is the dead mark */
	struct list_head n_node;
	struct kref n_ref;
};

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur;
};

#ifdef __cplusplus
extern "C" {
#endif
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
#ifdef __cplusplus
}
#endif
