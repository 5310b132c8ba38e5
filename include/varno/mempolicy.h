/*
 * NUMA memory policies: where the pages of a task, of a range of its
 * address space or of a shared (tmpfs/hugetlbfs) file are allocated.
 *
 * A policy object is reference-counted; a NULL pointer means "default: use
 * the next policy up" (area -> task -> system). Objects found through a
 * shared-policy lookup carry MPOL_F_SHARED and an extra reference that the
 * finder drops with mpol_cond_put().
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/nodemask.h>
#include <varno/rbtree.h>
#include <varno/rwlock.h>
#include <varno/gfp.h>
#include <varno/err.h>
#include <varno/topology.h>
#include <varno/mmzone.h>

struct mm_struct;
struct vm_area_struct;
struct task_struct;
struct page;
struct zonelist;

/* Modes (the mode argument of the policy system calls). */
enum {
	MPOL_DEFAULT,
	MPOL_PREFERRED,
	MPOL_BIND,
	MPOL_INTERLEAVE,
	MPOL_LOCAL,
	MPOL_MAX,
};

/* Mode flags, carried in the top bits of the 16-bit mode argument. */
#define MPOL_F_STATIC_NODES   (1 << 15)
#define MPOL_F_RELATIVE_NODES (1 << 14)
#define MPOL_MODE_FLAGS       (MPOL_F_STATIC_NODES | MPOL_F_RELATIVE_NODES)

/* get_mempolicy flags. */
#define MPOL_F_NODE         (1 << 0)
#define MPOL_F_ADDR         (1 << 1)
#define MPOL_F_MEMS_ALLOWED (1 << 2)

/* mbind flags; the last two are internal to the page-queueing walk. */
#define MPOL_MF_STRICT       (1 << 0)
#define MPOL_MF_MOVE         (1 << 1)
#define MPOL_MF_MOVE_ALL     (1 << 2)
#define MPOL_MF_VALID        (MPOL_MF_STRICT | MPOL_MF_MOVE | MPOL_MF_MOVE_ALL)
#define MPOL_MF_DISCONTIG_OK (1 << 4)
#define MPOL_MF_INVERT       (1 << 5)

/* Internal flags of mempolicy::flags. */
#define MPOL_F_SHARED    (1 << 0) /* owned by a shared-policy range */
#define MPOL_F_LOCAL     (1 << 1) /* preferred: the allocating CPU's node */
#define MPOL_F_REBINDING (1 << 2) /* between the two steps of a rebind */
#define MPOL_F_MOF       (1 << 3) /* NUMA balancing may move its pages */
#define MPOL_F_MORON     (1 << 4) /* ... to the node that references them */

enum mpol_rebind_step {
	MPOL_REBIND_ONCE,
	MPOL_REBIND_STEP1,
	MPOL_REBIND_STEP2,
	MPOL_REBIND_NSTEP,
};

struct mempolicy {
	atomic_t refcnt;
	unsigned short mode;
	unsigned short flags;
	union {
		short preferred_node;
		nodemask_t nodes;
	} v;
	union {
		nodemask_t cpuset_mems_allowed; /* neither mode flag */
		nodemask_t user_nodemask;       /* a mode flag: the set as the user gave it */
	} w;
};

/* One range of page offsets [start, end) of a shared policy. */
struct sp_node {
	struct rb_node nd;
	unsigned long start, end;
	struct mempolicy *policy;
};

struct shared_policy {
	struct rb_root root;
	rwlock_t lock;
};

/* Scratch sets for contextualising a policy against the task's cpuset. */
struct nodemask_scratch {
	nodemask_t mask1;
	nodemask_t mask2;
};

#ifdef __cplusplus
extern "C" {
#endif

extern enum zone_type policy_zone;
extern struct mempolicy default_policy;
extern struct mempolicy preferred_node_policy[MAX_NUMNODES];

/* Objects and references. */
struct mempolicy *mpol_new(unsigned short mode, unsigned short flags, nodemask_t *nodes);
int mpol_set_nodemask(struct mempolicy *pol, const nodemask_t *nodes, struct nodemask_scratch *nsc);
void mpol_relative_nodemask(nodemask_t *ret, const nodemask_t *orig, const nodemask_t *rel);
void __mpol_put(struct mempolicy *pol);
struct mempolicy *__mpol_dup(struct mempolicy *old);
bool __mpol_equal(struct mempolicy *a, struct mempolicy *b);
int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst);
void mpol_put_task_policy(struct task_struct *task);

/* Lookup. */
struct mempolicy *get_task_policy(struct task_struct *p);
struct mempolicy *__get_vma_policy(struct vm_area_struct *vma, unsigned long addr);
struct mempolicy *get_vma_policy(struct vm_area_struct *vma, unsigned long addr);
void numa_default_policy(void);

/* Rebinding to a changed cpuset. */
void mpol_rebind_policy(struct mempolicy *pol, const nodemask_t *newmask, enum mpol_rebind_step step);
void mpol_rebind_task(struct task_struct *tsk, const nodemask_t *new_nodes, enum mpol_rebind_step step);
void mpol_rebind_mm(struct mm_struct *mm, nodemask_t *new_nodes);

/* Shared policies of tmpfs and hugetlbfs inodes. */
void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol);
int mpol_set_shared_policy(struct shared_policy *info, struct vm_area_struct *vma, struct mempolicy *npol);
struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, unsigned long idx);
void mpol_free_shared_policy(struct shared_policy *sp);

/* Text forms. */
int mpol_parse_str(char *str, struct mempolicy **mpol);
void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol);

/* Start-up. */
void numa_policy_init(void);

/* Allocation by policy. */
struct page *alloc_pages_vma(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr,
			     int node, bool hugepage);
unsigned int offset_il_node(struct mempolicy *pol, unsigned long n);
unsigned int interleave_nodes(struct mempolicy *policy);
struct zonelist *policy_zonelist(gfp_t gfp, struct mempolicy *policy, int nd);
nodemask_t *policy_nodemask(gfp_t gfp, struct mempolicy *policy);
struct zonelist *huge_zonelist(struct vm_area_struct *vma, unsigned long addr, gfp_t gfp_flags,
			       struct mempolicy **mpol, nodemask_t **nodemask);
bool init_nodemask_of_mempolicy(nodemask_t *mask);
unsigned int mempolicy_slab_node(void);
bool mempolicy_nodemask_intersects(struct task_struct *tsk, const nodemask_t *mask);
bool vma_policy_mof(struct vm_area_struct *vma);
int mpol_misplaced(struct page *page, struct vm_area_struct *vma, unsigned long addr);

/* The policy system calls' bodies, for kernel callers. */
long do_set_mempolicy(unsigned short mode, unsigned short flags, nodemask_t *nodes);
int do_migrate_pages(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to, int flags);
unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long start, unsigned long end);

/* The policy system calls. */
long sys_mbind(unsigned long start, unsigned long len, unsigned long mode, const unsigned long __user *nmask,
	       unsigned long maxnode, unsigned int flags);
long sys_set_mempolicy(int mode, const unsigned long __user *nmask, unsigned long maxnode);
long sys_get_mempolicy(int __user *policy, unsigned long __user *nmask, unsigned long maxnode,
		       unsigned long addr, unsigned long flags);
long sys_migrate_pages(pid_t pid, unsigned long maxnode, const unsigned long __user *old_nodes,
		       const unsigned long __user *new_nodes);
long compat_sys_get_mempolicy(int __user *policy, u32 __user *nmask, u32 maxnode, u32 addr, u32 flags);
long compat_sys_set_mempolicy(int mode, u32 __user *nmask, u32 maxnode);
long compat_sys_mbind(u32 start, u32 len, u32 mode, u32 __user *nmask, u32 maxnode, u32 flags);

#ifdef __cplusplus
}
#endif

static inline void mpol_put(struct mempolicy *pol)
{
	if (pol)
		__mpol_put(pol);
}

static inline void mpol_get(struct mempolicy *pol)
{
	if (pol)
		atomic_inc(&pol->refcnt);
}

/* A policy whose lookup returned an extra reference (a shared-policy range's). */
static inline int mpol_needs_cond_ref(struct mempolicy *pol)
{
	return pol && (pol->flags & MPOL_F_SHARED);
}

static inline void mpol_cond_put(struct mempolicy *pol)
{
	if (mpol_needs_cond_ref(pol))
		__mpol_put(pol);
}

static inline struct mempolicy *mpol_dup(struct mempolicy *pol)
{
	if (pol)
		pol = __mpol_dup(pol);
	return pol;
}

static inline bool mpol_equal(struct mempolicy *a, struct mempolicy *b)
{
	if (a == b)
		return true;
	return __mpol_equal(a, b);
}

#define vma_policy(vma) ((vma)->vm_policy)

#define alloc_page_vma(gfp, vma, addr) alloc_pages_vma(gfp, 0, vma, addr, numa_node_id(), false)
