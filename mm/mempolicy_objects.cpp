/*
 * Memory-policy objects: construction from a mode, flags and node set,
 * reference counting, equality, relative node sets and the text form of
 * the tmpfs "mpol=" option and the per-area NUMA listings.
 *
 * Nothing here looks at the running task, so the host tests run it as is.
 */
#include "mempolicy_internal.h"
#include <varno/atomic.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

struct kmem_cache *policy_cache;
struct kmem_cache *sn_cache;

/* The system default: allocate on the node of the allocating CPU. Never freed. */
struct mempolicy default_policy = {
	.refcnt = ATOMIC_INIT(1),
	.mode = MPOL_PREFERRED,
	.flags = MPOL_F_LOCAL,
	.v = {},
	.w = {},
};

static unsigned long first_word_or_none(const nodemask_t *nodes)
{
	return nodes ? nodes->bits[0] : (unsigned long)-1;
}

extern "C" struct mempolicy *mpol_new(unsigned short mode, unsigned short flags, nodemask_t *nodes)
{
	pr_debug("mempolicy: setting mode %d flags %d nodes[0] %lx\n", mode, flags,
		 first_word_or_none(nodes));

	if (mode == MPOL_DEFAULT) {
		if (nodes && !nodes_empty(*nodes))
			return static_cast<struct mempolicy *>(ERR_PTR(-EINVAL));
		return nullptr;
	}
	BUG_ON(!nodes);

	if (mode == MPOL_PREFERRED) {
		/* An empty preferred set means local allocation; flags need a node to refer to. */
		if (nodes_empty(*nodes) && (flags & (MPOL_F_STATIC_NODES | MPOL_F_RELATIVE_NODES)))
			return static_cast<struct mempolicy *>(ERR_PTR(-EINVAL));
	} else if (mode == MPOL_LOCAL) {
		if (!nodes_empty(*nodes))
			return static_cast<struct mempolicy *>(ERR_PTR(-EINVAL));
		mode = MPOL_PREFERRED;
	} else if (nodes_empty(*nodes)) {
		return static_cast<struct mempolicy *>(ERR_PTR(-EINVAL));
	}

	auto *policy = static_cast<struct mempolicy *>(kmem_cache_alloc(policy_cache, GFP_KERNEL));
	if (!policy)
		return static_cast<struct mempolicy *>(ERR_PTR(-ENOMEM));
	atomic_set(&policy->refcnt, 1);
	policy->mode = mode;
	policy->flags = flags;
	nodes_clear(policy->v.nodes);
	nodes_clear(policy->w.user_nodemask);
	return policy;
}

extern "C" void __mpol_put(struct mempolicy *p)
{
	if (!atomic_dec_and_test(&p->refcnt))
		return;
	/* The static policies start at 1 and are never dropped by their users. */
	BUG_ON(p == &default_policy);
	kmem_cache_free(policy_cache, p);
}

/*
 * Bit n of orig names the (n mod w)-th member of rel, w being rel's size:
 * the user's numbers are positions in whatever set the task is allowed.
 */
extern "C" void mpol_relative_nodemask(nodemask_t *ret, const nodemask_t *orig, const nodemask_t *rel)
{
	nodemask_t tmp;

	nodes_clear(*ret);
	const int w = nodes_weight(*rel);
	if (!w)
		return;
	nodes_fold(tmp, *orig, (unsigned int)w);
	nodes_onto(*ret, tmp, *rel);
}

extern "C" bool __mpol_equal(struct mempolicy *a, struct mempolicy *b)
{
	if (!a || !b)
		return false;
	if (a->mode != b->mode || a->flags != b->flags)
		return false;
	if (mpol_store_user_nodemask(a) && !nodes_equal(a->w.user_nodemask, b->w.user_nodemask))
		return false;

	switch (a->mode) {
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		return nodes_equal(a->v.nodes, b->v.nodes);
	case MPOL_PREFERRED:
		return a->v.preferred_node == b->v.preferred_node;
	default:
		BUG();
	}
}

/* ------------------------------------------------------------ text forms */

/* Indexed by mode; MPOL_LOCAL is what a preferred-local policy prints as. */
static const char *const policy_modes[MPOL_MAX] = {
	"default", "prefer", "bind", "interleave", "local",
};

static bool all_decimal(const char *s)
{
	if (!*s)
		return false;
	for (; *s; ++s)
		if (!isdigit(*s))
			return false;
	return true;
}

/*
 * mode[=static|=relative][:nodelist]. Returns 0 and the policy (NULL for
 * "default") through mpol, or 1 on any error; the text is left as it came.
 */
extern "C" int mpol_parse_str(char *str, struct mempolicy **mpol)
{
	struct mempolicy *new_pol = nullptr;
	unsigned short mode;
	unsigned short mode_flags = 0;
	nodemask_t nodes;
	char *nodelist = strchr(str, ':');
	char *flags = strchr(str, '=');
	int err = 1;

	nodes_clear(nodes);
	if (nodelist) {
		*nodelist++ = '\0';
		if (nodelist_parse(nodelist, nodes))
			goto out;
		if (!nodes_subset(nodes, policy_memory_nodes()))
			goto out;
	}
	if (flags)
		*flags++ = '\0';

	for (mode = 0; mode < MPOL_MAX; mode++)
		if (!strcmp(str, policy_modes[mode]))
			break;
	if (mode >= MPOL_MAX)
		goto out;

	switch (mode) {
	case MPOL_PREFERRED:
		/* One node: the list must be a single plain number. */
		if (nodelist && !all_decimal(nodelist))
			goto out;
		break;
	case MPOL_INTERLEAVE:
		if (!nodelist)
			nodes = policy_memory_nodes();
		break;
	case MPOL_LOCAL:
		if (nodelist)
			goto out;
		mode = MPOL_PREFERRED;
		break;
	case MPOL_DEFAULT:
		if (!nodelist)
			err = 0;
		goto out;
	case MPOL_BIND:
		if (!nodelist)
			goto out;
		break;
	default:
		break;
	}

	if (flags) {
		if (!strcmp(flags, "static"))
			mode_flags |= MPOL_F_STATIC_NODES;
		else if (!strcmp(flags, "relative"))
			mode_flags |= MPOL_F_RELATIVE_NODES;
		else
			goto out;
	}

	new_pol = mpol_new(mode, mode_flags, &nodes);
	if (IS_ERR(new_pol)) {
		new_pol = nullptr;
		goto out;
	}
	if (mode != MPOL_PREFERRED)
		new_pol->v.nodes = nodes;
	else if (nodelist)
		new_pol->v.preferred_node = (short)first_node(nodes);
	else
		new_pol->flags |= MPOL_F_LOCAL;
	/* Printing and contextualising (mpol_shared_policy_init) start from the user's set. */
	new_pol->w.user_nodemask = nodes;
	err = 0;

out:
	if (nodelist)
		*--nodelist = ':';
	if (flags)
		*--flags = '=';
	if (!err)
		*mpol = new_pol;
	return err;
}

extern "C" void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol)
{
	char *p = buffer;
	nodemask_t nodes;
	unsigned short mode = MPOL_DEFAULT;
	unsigned short flags = 0;

	nodes_clear(nodes);
	if (pol && pol != &default_policy && !(pol->flags & MPOL_F_MORON)) {
		mode = pol->mode;
		flags = pol->flags;
	}

	switch (mode) {
	case MPOL_DEFAULT:
		break;
	case MPOL_PREFERRED:
		if (flags & MPOL_F_LOCAL)
			mode = MPOL_LOCAL;
		else
			node_set(pol->v.preferred_node, nodes);
		break;
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		nodes = pol->v.nodes;
		break;
	default:
		WARN_ONCE(1, "mempolicy: unknown mode %d\n", mode);
		snprintf(p, (size_t)maxlen, "unknown");
		return;
	}

	const char *const end = buffer + maxlen;
	p += snprintf(p, (size_t)(end - p), "%s", policy_modes[mode]);
	if (flags & MPOL_MODE_FLAGS) {
		if (p < end)
			p += snprintf(p, (size_t)(end - p), "=");
		if (p < end) {
			if (flags & MPOL_F_STATIC_NODES)
				p += snprintf(p, (size_t)(end - p), "static");
			else if (flags & MPOL_F_RELATIVE_NODES)
				p += snprintf(p, (size_t)(end - p), "relative");
		}
	}
	if (!nodes_empty(nodes) && p < end)
		snprintf(p, (size_t)(end - p), ":%*pbl", MAX_NUMNODES, nodes.bits);
}
