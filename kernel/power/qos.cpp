/*
 * Aggregation of PM quality-of-service requests: a constraint set keeps its
 * requests in a priority list sorted by value and one effective value (the
 * minimum, maximum or sum); a flags set keeps the OR of its requests.
 */
#include <varno/pm_qos.h>
#include <varno/spinlock.h>

/* Guards every constraint set's list and effective value. */
static DEFINE_SPINLOCK(pm_qos_lock);

static s32 pm_qos_get_value(struct pm_qos_constraints *c)
{
	struct plist_node *node;
	s32 total = 0;

	if (plist_head_empty(&c->list))
		return c->no_constraint_value;
	switch (c->type) {
	case PM_QOS_MIN:
		return plist_first(&c->list)->prio;
	case PM_QOS_MAX:
		return plist_last(&c->list)->prio;
	case PM_QOS_SUM:
		plist_for_each(node, &c->list)
			total += node->prio;
		return total;
	default:
		return PM_QOS_DEFAULT_VALUE;
	}
}

extern "C" s32 pm_qos_read_value(struct pm_qos_constraints *c)
{
	return READ_ONCE(c->target_value);
}

extern "C" int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node,
				    enum pm_qos_req_action action, int value)
{
	int prev_value, curr_value, new_value;

	spin_lock(&pm_qos_lock);
	prev_value = pm_qos_get_value(c);
	new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;

	switch (action) {
	case PM_QOS_REMOVE_REQ:
		plist_del(node, &c->list);
		break;
	case PM_QOS_UPDATE_REQ:
		/* Re-sorted by taking it out and putting it back with the new value. */
		plist_del(node, &c->list);
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	case PM_QOS_ADD_REQ:
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	}
	curr_value = pm_qos_get_value(c);
	WRITE_ONCE(c->target_value, curr_value);
	spin_unlock(&pm_qos_lock);

	if (prev_value == curr_value)
		return 0;
	if (c->notifiers)
		blocking_notifier_call_chain(c->notifiers, (unsigned long)curr_value, nullptr);
	return 1;
}

static void pm_qos_flags_remove_req(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req)
{
	s32 val = 0;

	list_del(&req->node);
	list_for_each_entry(req, &pqf->list, node)
		val |= req->flags;
	pqf->effective_flags = val;
}

extern "C" bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
				    enum pm_qos_req_action action, s32 val)
{
	s32 prev_value, curr_value;

	spin_lock(&pm_qos_lock);
	prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
	switch (action) {
	case PM_QOS_REMOVE_REQ:
		pm_qos_flags_remove_req(pqf, req);
		break;
	case PM_QOS_UPDATE_REQ:
		pm_qos_flags_remove_req(pqf, req);
		[[fallthrough]];
	case PM_QOS_ADD_REQ:
		req->flags = val;
		INIT_LIST_HEAD(&req->node);
		list_add_tail(&req->node, &pqf->list);
		pqf->effective_flags |= val;
		break;
	}
	curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
	spin_unlock(&pm_qos_lock);
	return prev_value != curr_value;
}
