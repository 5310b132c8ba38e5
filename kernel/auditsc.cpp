/*
 * System-call auditing: the per-task context, filled at system-call entry
 * and by the collectors during the call, the rule evaluation that decides
 * at exit whether the call is recorded, and the records of one audited
 * call (system call, auxiliary data, paths, working directory, command
 * line, end of event).
 *
 * A context is touched only by its own task, apart from the signal
 * collector, which runs in the sender on the sender's context.
 */
#include "audit.h"
#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/ipc.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/namei.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/process_calls.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/thread_struct.h>

/* Bytes of exec arguments per record, and the scratch room for them. */
#define MAX_EXECVE_AUDIT_LEN 7500
/* The command line kept for the proctitle record. */
#define MAX_PROCTITLE_AUDIT_LEN 128

/* The access an open's flags ask for, as permission-class bits. */
#define ACC_MODE(x) ("\004\002\006\006"[(x) & O_ACCMODE])

/* The "security.capability" attribute's header word. */
#define VFS_CAP_REVISION_MASK 0xFF000000U
#define VFS_CAP_REVISION_SHIFT 24
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001U

/* Kinds of audit_classify_syscall. */
enum { AUDITSC_NATIVE = 0, AUDITSC_COMPAT = 1, AUDITSC_OPEN = 2, AUDITSC_OPENAT = 3, AUDITSC_SOCKETCALL = 4,
       AUDITSC_EXECVE = 5 };

namespace {

// Source of login session ids for all tasks. audit_set_loginuid uses the value after an atomic
// increment, so the first session is 1. The all-ones value is stepped over, because it marks a
// task without a session.
constinit atomic_t session_id = ATOMIC_INIT(0);

/* The audit architecture of the current call. */
u32 syscall_get_arch(void)
{
	// Only the compat status counts here. An x32 call runs without it and so yields
	// AUDIT_ARCH_X86_64, although in_compat_syscall answers true for the same call.
	return (current_thread_info()->status & THREAD_STATUS_COMPAT) ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
}

/* A call through the 32-bit compatibility mode or the x32 interface. */
bool in_compat_syscall(void)
{
	return (current_thread_info()->status & THREAD_STATUS_COMPAT) ||
	       (current_pt_regs()->orig_ax & __X32_SYSCALL_BIT);
}

// Takes no reference on the credentials. The caller must hold the RCU read lock and may not use
// the pointer after releasing it.
const struct cred *task_cred_rcu(struct task_struct *tsk)
{
	return rcu_dereference(tsk->cred);
}

/* ---- names ---- */

struct audit_names *audit_alloc_name(struct audit_context *context, unsigned char type)
{
	struct audit_names *aname;

	// The first AUDIT_NAMES entries come from the array inside the context and need no allocation.
	// Entries leave the list only all together, in audit_free_names, so name_count is also the
	// index of the next free array slot.
	if (context->name_count < AUDIT_NAMES) {
		aname = &context->preallocated_names[context->name_count];
		memset(aname, 0, sizeof(*aname));
	} else {
		// The collectors run inside file system paths, so the allocation must not re-enter a file
		// system to reclaim memory. A failure returns null and leaves the list and the count as
		// they were.
		aname = static_cast<struct audit_names *>(kzalloc(sizeof(*aname), GFP_NOFS));
		if (!aname)
			return nullptr;
		aname->should_free = true;
	}
	// Zero is not used as the mark for "no inode yet", so the cleared entry needs this explicit
	// value. The filters, audit_log_name and __audit_inode all test for it.
	aname->ino = AUDIT_INO_UNSET;
	aname->type = type;
	list_add_tail(&aname->list, &context->names_list);
	context->name_count++;
	return aname;
}

// Empties the names list and drops what it holds: one reference per entry with a path name, and
// the working directory taken by __audit_getname. Entries of the preallocated array are only
// unlinked; should_free tells the allocated ones apart.
void audit_free_names(struct audit_context *context)
{
	struct audit_names *n, *next;

	list_for_each_entry_safe(n, next, &context->names_list, list) {
		list_del(&n->list);
		if (n->name)
			putname(n->name);
		if (n->should_free)
			kfree(n);
	}
	context->name_count = 0;
	path_put(&context->pwd);
	// A null dentry is what makes __audit_getname fetch the working directory again in the next
	// call, and what keeps audit_log_exit from writing a stale one.
	context->pwd.dentry = nullptr;
	context->pwd.mnt = nullptr;
}

// Frees both chains, popping from the head. Freeing through an audit_aux_data pointer works
// because the larger blocks are allocated with that header as their start.
void audit_free_aux(struct audit_context *context)
{
	struct audit_aux_data *aux;

	while ((aux = context->aux)) {
		context->aux = aux->next;
		kfree(aux);
	}
	while ((aux = context->aux_pids)) {
		context->aux_pids = aux->next;
		kfree(aux);
	}
}

} // namespace

// Takes a snapshot of the inode into the name entry, so that rules and records at exit see the
// values of this moment even if the inode changes or goes away later. A null dentry, as passed for
// a parent directory, leaves the file capabilities empty.
extern "C" void audit_copy_inode(struct audit_names *name, const struct dentry *dentry, struct inode *inode)
{
	name->ino = inode->i_ino;
	name->dev = inode->i_sb->s_dev;
	name->mode = inode->i_mode;
	name->uid = inode->i_uid;
	name->gid = inode->i_gid;
	name->rdev = inode->i_rdev;
	/* Without a module the hook leaves the id as it finds it. */
	name->osid = 0;
	security_inode_getsecid(inode, &name->osid);
	memset(&name->fcap, 0, sizeof(name->fcap));
	name->fcap_ver = 0;
	if (dentry) {
		struct cpu_vfs_cap_data caps;
		// Zero means the capability attribute was read. For a header word of 0x02000001 the
		// effective flag becomes 1 and the version 2. On failure the cleared sets and version 0
		// stay, which audit_log_name leaves out of the record.
		if (!get_vfs_caps_from_disk(dentry, &caps)) {
			name->fcap.permitted = caps.permitted;
			name->fcap.inheritable = caps.inheritable;
			name->fcap.fE = !!(caps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE);
			name->fcap_ver = (caps.magic_etc & VFS_CAP_REVISION_MASK) >> VFS_CAP_REVISION_SHIFT;
		}
	}
}

namespace {

/* The length of the directory part of a path. */
int parent_len(const char *path)
{
	// Steps back over trailing slashes, then over the last component, and counts what is left,
	// including its slash. "/etc/passwd" gives 5, "/usr/lib/" gives 5, "passwd" gives 0 and "/"
	// gives 1.
	int plen = (int)strlen(path);
	const char *p;

	if (plen == 0)
		return plen;
	p = path + plen - 1;
	while (*p == '/' && p > path)
		p--;
	while (*p != '/' && p > path)
		p--;
	if (*p == '/')
		p++;
	return (int)(p - path);
}

} // namespace

/* 0 when the part of path after parentlen bytes is dname. */
extern "C" int audit_compare_dname_path(const char *dname, const char *path, int parentlen)
{
	// Compares lengths before text, so that a name that is only a prefix or suffix of the last
	// component does not match. With "/etc/passwd" and "passwd", 11 - 5 equals 6 and the strings
	// are compared; with "wd" the lengths differ and the result is 1.
	int dlen = (int)strlen(dname), pathlen = (int)strlen(path);

	if (pathlen < dlen)
		return 1;
	// AUDIT_NAME_FULL means the caller has no known directory length, so it is worked out from the
	// path itself.
	parentlen = parentlen == AUDIT_NAME_FULL ? parent_len(path) : parentlen;
	if (pathlen - parentlen != dlen)
		return 1;
	return strncmp(path + parentlen, dname, (size_t)dlen);
}

namespace {

/* ---- chunks of directory trees met by a call ---- */

/* Stores a chunk in the next free slot, from index 30 down; false when the blocks are full. */
bool put_tree_ref(struct audit_context *ctx, struct audit_chunk *chunk)
{
	// tree_count is the number of free slots left in the block ctx->trees, not the number used.
	// Slots fill downward, so the used ones are those from tree_count up to the end. On success
	// the context owns the chunk reference; on false the caller still does.
	struct audit_tree_refs *p = ctx->trees;
	int left = ctx->tree_count;

	if (likely(left)) {
		p->c[--left] = chunk;
		ctx->tree_count = left;
		return true;
	}
	if (!p)
		return false;
	// A following block exists when an earlier unroll moved the position back. It is reused before
	// anything is allocated.
	p = p->next;
	if (p) {
		p->c[AUDIT_TREE_REFS - 1] = chunk;
		ctx->trees = p;
		ctx->tree_count = AUDIT_TREE_REFS - 1;
		return true;
	}
	return false;
}

// Appends an empty block and makes it current. Call it only after put_tree_ref has failed: then
// the current block has no successor, and setting p->next cannot cut off later blocks. It may
// sleep, so it must run outside an RCU read section.
bool grow_tree_refs(struct audit_context *ctx)
{
	struct audit_tree_refs *p = ctx->trees;
	auto *n = static_cast<struct audit_tree_refs *>(kzalloc(sizeof(struct audit_tree_refs), GFP_KERNEL));

	if (!n)
		return false;
	if (p)
		p->next = n;
	else
		ctx->first_trees = n;
	ctx->trees = n;
	ctx->tree_count = AUDIT_TREE_REFS;
	return true;
}

/* Drops the references taken after position (p, count); all of them when p is none. */
void unroll_tree_refs(struct audit_context *ctx, struct audit_tree_refs *p, int count)
{
	struct audit_tree_refs *q;
	int n;

	if (!p) {
		// A null position was saved before the first block existed, or asks for a full reset. Both
		// mean the start of the chain with all slots free. Without a first block nothing was ever
		// stored.
		p = ctx->first_trees;
		count = AUDIT_TREE_REFS;
		if (!p)
			return;
	}
	n = count;
	// Blocks before the current one are full, so all their slots below the saved count are
	// dropped. From a saved block with 5 free slots to a current one with 28 free, this drops
	// slots 4 to 0 of the first, and the loop below drops 30, 29 and 28 of the second.
	for (q = p; q != ctx->trees; q = q->next, n = AUDIT_TREE_REFS) {
		while (n--) {
			audit_put_chunk(q->c[n]);
			q->c[n] = nullptr;
		}
	}
	while (n-- > ctx->tree_count) {
		audit_put_chunk(q->c[n]);
		q->c[n] = nullptr;
	}
	// The blocks stay linked for reuse by put_tree_ref; free_tree_refs releases them when the
	// context dies.
	ctx->trees = p;
	ctx->tree_count = count;
}

// Frees the blocks but not the chunk references in them, so unroll_tree_refs must have run first,
// as it does in __audit_free.
void free_tree_refs(struct audit_context *ctx)
{
	struct audit_tree_refs *p, *q;

	for (p = ctx->first_trees; p; p = q) {
		q = p->next;
		kfree(p);
	}
	ctx->first_trees = ctx->trees = nullptr;
	ctx->tree_count = 0;
}

// Searches the chunks gathered by handle_one and handle_path. Blocks before the current one are
// full and searched whole; in the current one the search starts at tree_count, because the slots
// below it are empty. A rule without a tree matches nothing.
int match_tree_refs(struct audit_context *ctx, struct audit_tree *tree)
{
	struct audit_tree_refs *p;
	int n;

	if (!tree)
		return 0;
	for (p = ctx->first_trees; p != ctx->trees; p = p->next)
		for (n = 0; n < AUDIT_TREE_REFS; n++)
			if (audit_tree_match(p->c[n], tree))
				return 1;
	if (p)
		for (n = ctx->tree_count; n < AUDIT_TREE_REFS; n++)
			if (audit_tree_match(p->c[n], tree))
				return 1;
	return 0;
}

/* A lost reference could hide a match: the call is recorded instead. */
void audit_lost_tree_ref(struct audit_context *ctx)
{
	pr_warn("auditsc: out of memory, audit has lost a tree reference\n");
	// A priority above zero means a rule has already decided about this call, and that decision
	// stands. Otherwise priority 1 marks the call as chosen, and a rule with a higher priority can
	// still change the outcome.
	if (!ctx->prio) {
		ctx->prio = 1;
		ctx->current_state = AUDIT_RECORD_CONTEXT;
	}
}

// Records the tree chunk of a single inode, without its parents. The position is saved first, so
// that a failed allocation can take the context back to where it was.
void handle_one(const struct inode *inode)
{
	struct audit_context *context = current->audit_context;
	struct audit_tree_refs *p = context->trees;
	int count = context->tree_count;

	// An inode without marks cannot belong to a watched tree, which spares the common case the
	// lookup.
	if (likely(hlist_empty(&inode->i_fsnotify_marks)))
		return;
	rcu_read_lock();
	struct audit_chunk *chunk = audit_tree_lookup(inode);
	rcu_read_unlock();
	if (!chunk)
		return;
	if (likely(put_tree_ref(context, chunk)))
		return;
	if (unlikely(!grow_tree_refs(context))) {
		audit_lost_tree_ref(context);
		// This chunk was never stored, so unroll_tree_refs would not find it and its reference has
		// to be dropped here.
		audit_put_chunk(chunk);
		unroll_tree_refs(context, p, count);
		return;
	}
	put_tree_ref(context, chunk);
}

/* The chunks of the dentry and of each parent up to its root. */
void handle_path(const struct dentry *dentry)
{
	struct audit_context *context = current->audit_context;
	// Saved so that a restarted walk first drops what the previous attempt stored. Otherwise
	// chunks of a path that no longer holds, or the same chunk twice, would stay in the context.
	struct audit_tree_refs *p = context->trees;
	int count = context->tree_count;

	for (;;) {
		struct audit_chunk *drop = nullptr;
		const struct dentry *d = dentry;

		rcu_read_lock();
		// The walk up the parents takes no dentry locks. The sequence count of rename_lock shows
		// afterwards whether a rename happened meanwhile, in which case the chain of parents may
		// mix old and new places.
		unsigned int seq = read_seqbegin(&rename_lock);
		for (;;) {
			struct inode *inode = READ_ONCE(d->d_inode);
			if (inode && unlikely(!hlist_empty(&inode->i_fsnotify_marks))) {
				struct audit_chunk *chunk = audit_tree_lookup(inode);
				if (chunk && unlikely(!put_tree_ref(context, chunk))) {
					// There is no room left, and growing may sleep, which is not allowed under
					// RCU. The chunk is carried out of the loop, released below, and looked up
					// again after the restart.
					drop = chunk;
					break;
				}
			}
			const struct dentry *parent = READ_ONCE(d->d_parent);
			// The root of a dentry tree is its own parent, which ends the walk.
			if (parent == d)
				break;
			d = parent;
		}
		bool retry = read_seqretry(&rename_lock, seq);
		rcu_read_unlock();
		if (likely(!retry && !drop))
			return;
		if (drop) {
			audit_put_chunk(drop);
			if (!grow_tree_refs(context)) {
				unroll_tree_refs(context, p, count);
				audit_lost_tree_ref(context);
				return;
			}
		}
		/* A rename moved the walk, or the blocks grew: again from the start. */
		unroll_tree_refs(context, p, count);
	}
}

/* ---- rule evaluation ---- */

int audit_compare_uid(kuid_t uid, struct audit_names *name, struct audit_field *f, struct audit_context *ctx)
{
	// Compares one of the task's ids with the owner of the given name and then, if there is a
	// context, with the owners of all names collected by the call. One hit is enough, whatever the
	// operator.
	struct audit_names *n;

	if (name && audit_uid_comparator(uid, f->op, name->uid))
		return 1;
	if (ctx) {
		list_for_each_entry(n, &ctx->names_list, list) {
			if (audit_uid_comparator(uid, f->op, n->uid))
				return 1;
		}
	}
	return 0;
}

int audit_compare_gid(kgid_t gid, struct audit_names *name, struct audit_field *f, struct audit_context *ctx)
{
	struct audit_names *n;

	if (name && audit_gid_comparator(gid, f->op, name->gid))
		return 1;
	if (ctx) {
		list_for_each_entry(n, &ctx->names_list, list) {
			if (audit_gid_comparator(gid, f->op, n->gid))
				return 1;
		}
	}
	return 0;
}

int audit_field_compare(struct task_struct *tsk, const struct cred *cred, struct audit_field *f,
			struct audit_context *ctx, struct audit_names *name)
{
	// Values 1 to 9 compare a task id with the owners of the collected objects, and so need a name
	// or a context. Values 10 to 25 compare two ids of the task itself and work without either.
	kuid_t auid = audit_get_loginuid(tsk);

	switch (f->val) {
	case 1: return audit_compare_uid(cred->uid, name, f, ctx);
	case 2: return audit_compare_gid(cred->gid, name, f, ctx);
	case 3: return audit_compare_uid(cred->euid, name, f, ctx);
	case 4: return audit_compare_gid(cred->egid, name, f, ctx);
	case 5: return audit_compare_uid(auid, name, f, ctx);
	case 6: return audit_compare_uid(cred->suid, name, f, ctx);
	case 7: return audit_compare_gid(cred->sgid, name, f, ctx);
	case 8: return audit_compare_uid(cred->fsuid, name, f, ctx);
	case 9: return audit_compare_gid(cred->fsgid, name, f, ctx);
	case 10: return audit_uid_comparator(cred->uid, f->op, auid);
	case 11: return audit_uid_comparator(cred->uid, f->op, cred->euid);
	case 12: return audit_uid_comparator(cred->uid, f->op, cred->fsuid);
	case 13: return audit_uid_comparator(cred->uid, f->op, cred->suid);
	case 14: return audit_uid_comparator(auid, f->op, cred->fsuid);
	case 15: return audit_uid_comparator(auid, f->op, cred->suid);
	case 16: return audit_uid_comparator(auid, f->op, cred->euid);
	case 17: return audit_uid_comparator(cred->euid, f->op, cred->suid);
	case 18: return audit_uid_comparator(cred->euid, f->op, cred->fsuid);
	case 19: return audit_uid_comparator(cred->suid, f->op, cred->fsuid);
	case 20: return audit_gid_comparator(cred->gid, f->op, cred->egid);
	case 21: return audit_gid_comparator(cred->gid, f->op, cred->fsgid);
	case 22: return audit_gid_comparator(cred->gid, f->op, cred->sgid);
	case 23: return audit_gid_comparator(cred->egid, f->op, cred->fsgid);
	case 24: return audit_gid_comparator(cred->egid, f->op, cred->sgid);
	case 25: return audit_gid_comparator(cred->sgid, f->op, cred->fsgid);
	default:
		// Reached when a rule carries a value that this switch does not handle. The field then
		// does not match, so the rule has no effect.
		WARN(1, "Missing AUDIT_COMPARE define.  Report as a bug\n");
		return 0;
	}
}

// Tells whether the kind of system call asks for one of the permissions in mask. Calls without a
// special kind are looked up in class tables by number, separately for native and compat
// numbering, because the same number can mean different calls. Opens are judged by their flags
// instead.
int audit_match_perm(struct audit_context *ctx, u32 mask)
{
	unsigned int n;

	if (unlikely(!ctx))
		return 0;
	n = (unsigned int)ctx->major;
	switch (audit_classify_syscall((u32)ctx->arch, n)) {
	case AUDITSC_NATIVE:
		if ((mask & AUDIT_PERM_WRITE) && audit_match_class(AUDIT_CLASS_WRITE, n))
			return 1;
		if ((mask & AUDIT_PERM_READ) && audit_match_class(AUDIT_CLASS_READ, n))
			return 1;
		if ((mask & AUDIT_PERM_ATTR) && audit_match_class(AUDIT_CLASS_CHATTR, n))
			return 1;
		return 0;
	case AUDITSC_COMPAT:
		if ((mask & AUDIT_PERM_WRITE) && audit_match_class(AUDIT_CLASS_WRITE_32, n))
			return 1;
		if ((mask & AUDIT_PERM_READ) && audit_match_class(AUDIT_CLASS_READ_32, n))
			return 1;
		if ((mask & AUDIT_PERM_ATTR) && audit_match_class(AUDIT_CLASS_CHATTR_32, n))
			return 1;
		return 0;
	case AUDITSC_OPEN:
		// The flags are the second argument of an open but the third of an openat, where the
		// directory descriptor comes first. The result is the overlap of the bits, so any nonzero
		// value is a match.
		return mask & ACC_MODE(ctx->argv[1]);
	case AUDITSC_OPENAT:
		return mask & ACC_MODE(ctx->argv[2]);
	case AUDITSC_SOCKETCALL:
		return (mask & AUDIT_PERM_WRITE) && ctx->argv[0] == 2;
	case AUDITSC_EXECVE:
		return mask & AUDIT_PERM_EXEC;
	default:
		return 0;
	}
}

// True when any collected inode has the wanted file type. Only the type bits are compared: a value
// of 040000 matches a directory of mode 040755. Names without an inode are passed over, since
// their mode is still zero.
int audit_match_filetype(struct audit_context *ctx, int val)
{
	struct audit_names *n;
	umode_t mode = (umode_t)val;

	if (unlikely(!ctx))
		return 0;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->ino != AUDIT_INO_UNSET && (n->mode & S_IFMT) == mode)
			return 1;
	}
	return 0;
}

} // namespace

/*
 * Whether `rule` matches task `tsk` with its context and one collected
 * name; on a match *state says what to do with the call. Called under RCU.
 */
extern "C" int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
				  struct audit_names *name, enum audit_state *state, bool task_creation)
{
	const struct cred *cred = task_cred_rcu(tsk);
	struct audit_names *n;
	(void)task_creation;

	// The fields are joined by "and": the first one without a match ends the evaluation, and a
	// rule without fields matches. A field that needs a context, name or return value that is not
	// there leaves result at 0, which also means no match, even for a "not equal" operator.
	for (u32 i = 0; i < rule->field_count; i++) {
		struct audit_field *f = &rule->fields[i];
		int result = 0;
		pid_t pid;

		switch (f->type) {
		case AUDIT_PID:
			pid = task_tgid_nr(tsk);
			result = audit_comparator((u32)pid, f->op, f->val);
			break;
		case AUDIT_EXE:
			result = audit_exe_compare(tsk, rule->exe);
			break;
		case AUDIT_PPID:
			if (ctx) {
				// The parent is looked up when the first rule asks for it and then kept in the
				// context for the other rules of this call. A dead task yields 0.
				if (!ctx->ppid)
					ctx->ppid = pid_alive(tsk) ? task_tgid_nr(rcu_dereference(tsk->real_parent)) : 0;
				result = audit_comparator((u32)ctx->ppid, f->op, f->val);
			}
			break;
		case AUDIT_UID:
			result = audit_uid_comparator(cred->uid, f->op, f->uid);
			break;
		case AUDIT_EUID:
			result = audit_uid_comparator(cred->euid, f->op, f->uid);
			break;
		case AUDIT_SUID:
			result = audit_uid_comparator(cred->suid, f->op, f->uid);
			break;
		case AUDIT_FSUID:
			result = audit_uid_comparator(cred->fsuid, f->op, f->uid);
			break;
		case AUDIT_GID:
			result = audit_gid_comparator(cred->gid, f->op, f->gid);
			// Supplementary groups count as well. "Equal" holds when the group is the main one or
			// a supplementary one, while "not equal" holds only when it is neither. Other
			// operators look at the main group alone.
			if (f->op == Audit_equal) {
				if (!result)
					result = in_group_p(f->gid);
			} else if (f->op == Audit_not_equal) {
				if (result)
					result = !in_group_p(f->gid);
			}
			break;
		case AUDIT_EGID:
			result = audit_gid_comparator(cred->egid, f->op, f->gid);
			if (f->op == Audit_equal) {
				if (!result)
					result = in_egroup_p(f->gid);
			} else if (f->op == Audit_not_equal) {
				if (result)
					result = !in_egroup_p(f->gid);
			}
			break;
		case AUDIT_SGID:
			result = audit_gid_comparator(cred->sgid, f->op, f->gid);
			break;
		case AUDIT_FSGID:
			result = audit_gid_comparator(cred->fsgid, f->op, f->gid);
			break;
		case AUDIT_PERS:
			result = audit_comparator(tsk->personality, f->op, f->val);
			break;
		case AUDIT_ARCH:
			if (ctx)
				result = audit_comparator((u32)ctx->arch, f->op, f->val);
			break;
		case AUDIT_EXIT:
			if (ctx && ctx->return_valid)
				result = audit_comparator((u32)ctx->return_code, f->op, f->val);
			break;
		case AUDIT_SUCCESS:
			if (ctx && ctx->return_valid) {
				// return_valid holds 1 for success and 2 for failure, with 0 for "no result yet".
				// A rule value of 0 is therefore translated to 2, and any other value to 1.
				if (f->val)
					result = audit_comparator((u32)ctx->return_valid, f->op, 1);
				else
					result = audit_comparator((u32)ctx->return_valid, f->op, 2);
			}
			break;
		case AUDIT_DEVMAJOR:
		case AUDIT_DEVMINOR: {
			// A name matches through the device it lives on or, for a device node, through the
			// device it stands for.
			auto part = [f](dev_t d) { return f->type == AUDIT_DEVMAJOR ? (u32)MAJOR(d) : (u32)MINOR(d); };
			if (name) {
				if (audit_comparator(part(name->dev), f->op, f->val) ||
				    audit_comparator(part(name->rdev), f->op, f->val))
					++result;
			} else if (ctx) {
				// Without a name the rule is being judged for the whole call, and one matching
				// entry suffices. From audit_filter_inodes a name is given, and then that one
				// alone is tested.
				list_for_each_entry(n, &ctx->names_list, list) {
					if (audit_comparator(part(n->dev), f->op, f->val) ||
					    audit_comparator(part(n->rdev), f->op, f->val)) {
						++result;
						break;
					}
				}
			}
			break;
		}
		case AUDIT_INODE:
			if (name) {
				result = audit_comparator((u32)name->ino, f->op, f->val);
			} else if (ctx) {
				list_for_each_entry(n, &ctx->names_list, list) {
					if (audit_comparator((u32)n->ino, f->op, f->val)) {
						++result;
						break;
					}
				}
			}
			break;
		case AUDIT_WATCH:
			// Watches can match only when a single name is given, which audit_filter_inodes does
			// and audit_filter_syscall does not.
			if (name)
				result = audit_watch_compare(rule->watch, name->ino, name->dev);
			break;
		case AUDIT_DIR:
			if (ctx)
				result = match_tree_refs(ctx, READ_ONCE(rule->tree));
			break;
		case AUDIT_OBJ_UID:
			if (name) {
				result = audit_uid_comparator(name->uid, f->op, f->uid);
			} else if (ctx) {
				list_for_each_entry(n, &ctx->names_list, list) {
					if (audit_uid_comparator(n->uid, f->op, f->uid)) {
						++result;
						break;
					}
				}
			}
			break;
		case AUDIT_OBJ_GID:
			if (name) {
				result = audit_gid_comparator(name->gid, f->op, f->gid);
			} else if (ctx) {
				list_for_each_entry(n, &ctx->names_list, list) {
					if (audit_gid_comparator(n->gid, f->op, f->gid)) {
						++result;
						break;
					}
				}
			}
			break;
		case AUDIT_LOGINUID:
			result = audit_uid_comparator(audit_get_loginuid(tsk), f->op, f->uid);
			break;
		case AUDIT_LOGINUID_SET:
			result = audit_comparator(uid_valid(audit_get_loginuid(tsk)) ? 1 : 0, f->op, f->val);
			break;
		case AUDIT_SUBJ_USER:
		case AUDIT_SUBJ_ROLE:
		case AUDIT_SUBJ_TYPE:
		case AUDIT_SUBJ_SEN:
		case AUDIT_SUBJ_CLR:
			if (f->lsm_rule) {
				u32 sid;
				security_task_getsecid(tsk, &sid);
				result = security_audit_rule_match(sid, f->type, f->op, f->lsm_rule, ctx);
			}
			break;
		case AUDIT_OBJ_USER:
		case AUDIT_OBJ_ROLE:
		case AUDIT_OBJ_TYPE:
		case AUDIT_OBJ_LEV_LOW:
		case AUDIT_OBJ_LEV_HIGH:
			if (f->lsm_rule) {
				if (name) {
					result = security_audit_rule_match(name->osid, f->type, f->op, f->lsm_rule, ctx);
				} else if (ctx) {
					list_for_each_entry(n, &ctx->names_list, list) {
						if (security_audit_rule_match(n->osid, f->type, f->op, f->lsm_rule, ctx)) {
							++result;
							break;
						}
					}
					// An IPC object has no entry in the names list. Its security id lies in the
					// context and is tried after all names have failed.
					if (!result && ctx->type == AUDIT_IPC &&
					    security_audit_rule_match(ctx->ipc.osid, f->type, f->op, f->lsm_rule, ctx))
						++result;
				}
			}
			break;
		case AUDIT_ARG0:
		case AUDIT_ARG1:
		case AUDIT_ARG2:
		case AUDIT_ARG3:
			// The index is the distance from AUDIT_ARG0, so the four field types must keep
			// consecutive values in this order.
			if (ctx)
				result = audit_comparator((u32)ctx->argv[f->type - AUDIT_ARG0], f->op, f->val);
			break;
		case AUDIT_FILTERKEY:
			// The key is a label for the records and not a condition, so it must not stop the rule
			// from matching.
			result = 1;
			break;
		case AUDIT_PERM:
			result = audit_match_perm(ctx, f->val);
			break;
		case AUDIT_FILETYPE:
			result = audit_match_filetype(ctx, (int)f->val);
			break;
		case AUDIT_FIELD_COMPARE:
			result = audit_field_compare(tsk, cred, f, ctx, name);
			break;
		default:
			break;
		}
		if (!result)
			return 0;
	}

	if (ctx) {
		// Of several matching rules the one with the highest priority decides, independent of the
		// list it stands in. After a match at priority 7, a rule of 5 or 7 is refused and one of 9
		// takes over. A context that records every call has the largest possible priority, so no
		// rule changes its outcome.
		if (rule->prio <= ctx->prio)
			return 0;
		if (rule->filterkey) {
			// The context owns its key, so the key of the rule that is being overruled is freed
			// first. The copy must not sleep, because the caller holds the RCU read lock.
			kfree(ctx->filterkey);
			ctx->filterkey = kstrdup(rule->filterkey, GFP_ATOMIC);
		}
		ctx->prio = rule->prio;
	}
	*state = rule->action == AUDIT_NEVER ? AUDIT_DISABLED : AUDIT_RECORD_CONTEXT;
	return 1;
}

namespace {

// The audit daemon's own calls are exempt from the rules; recording them would make the daemon
// produce new records while it handles old ones. With audit_pid at 0 no daemon is registered.
bool audit_is_daemon_task(struct task_struct *tsk)
{
	return audit_pid && task_tgid_nr(tsk) == audit_pid;
}

// Tests one bit per system call number: number 59 is bit 27 of word 1. The limit keeps the index
// within 64 words of 32 bits, and it also turns away a negative number, which the caller's
// conversion makes very large.
bool audit_in_mask(const struct audit_krule *rule, unsigned long val)
{
	if (val > 0x7ff)
		return false;
	return rule->mask[val / 32] & (1U << (val % 32));
}

// Takes the first rule in the list that both covers the call number and matches.
// audit_filter_rules has by then updated the priority and key, and current_state is set here.
// Without a match current_state is untouched and AUDIT_BUILD_CONTEXT says to go on collecting.
enum audit_state audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx, struct list_head *list)
{
	struct audit_entry *e;
	enum audit_state state;

	if (audit_is_daemon_task(tsk))
		return AUDIT_DISABLED;
	rcu_read_lock();
	list_for_each_entry_rcu(e, list, list) {
		// The mask test comes first because it is cheap and rules out most calls before any field
		// is looked at.
		if (audit_in_mask(&e->rule, (unsigned long)ctx->major) &&
		    audit_filter_rules(tsk, &e->rule, ctx, nullptr, &state, false)) {
			rcu_read_unlock();
			ctx->current_state = state;
			return state;
		}
	}
	rcu_read_unlock();
	return AUDIT_BUILD_CONTEXT;
}

} // namespace

// Runs the rules that are bound to an inode number. It must follow audit_filter_syscall at exit:
// the priority left there decides whether a rule found here may still replace the outcome.
extern "C" void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx)
{
	struct audit_names *n;

	if (audit_is_daemon_task(tsk))
		return;
	rcu_read_lock();
	list_for_each_entry(n, &ctx->names_list, list) {
		// The mask picks the bucket, which requires AUDIT_INODE_BUCKETS to be a power of two.
		// Different inodes can share a bucket; the rule's own fields settle the real match.
		struct list_head *list = &audit_inode_hash[n->ino & (AUDIT_INODE_BUCKETS - 1)];
		struct audit_entry *e;
		enum audit_state state;

		list_for_each_entry_rcu(e, list, list) {
			if (audit_in_mask(&e->rule, (unsigned long)ctx->major) &&
			    audit_filter_rules(tsk, &e->rule, ctx, n, &state, false)) {
				rcu_read_unlock();
				ctx->current_state = state;
				return;
			}
		}
	}
	rcu_read_unlock();
}

namespace {

/* The state the task-creation rules give a new task, and the deciding rule's key. */
enum audit_state audit_filter_task(struct task_struct *tsk, char **key)
{
	struct audit_entry *e;
	enum audit_state state;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_TASK], list) {
		// There is no call yet, so context and name are null, and fields that depend on them
		// cannot match. Without a context there is also no priority: the first matching rule wins.
		if (audit_filter_rules(tsk, &e->rule, nullptr, nullptr, &state, true)) {
			if (state == AUDIT_RECORD_CONTEXT)
				*key = kstrdup(e->rule.filterkey, GFP_ATOMIC);
			rcu_read_unlock();
			return state;
		}
	}
	rcu_read_unlock();
	return AUDIT_BUILD_CONTEXT;
}

/* ---- the records of a call ---- */

/* A signal or ptrace target (type 1318): whether its security id failed to convert. */
bool audit_log_pid_context(struct audit_context *context, pid_t pid, kuid_t auid, kuid_t uid,
			   unsigned int sessionid, u32 sid, const char *comm)
{
	struct audit_buffer *ab = audit_log_start(context, GFP_KERNEL, AUDIT_OBJ_PID);
	bool failed = false;

	// A record that could not be started is not a conversion failure, so it must not lead to the
	// panic in audit_log_exit.
	if (!ab)
		return false;
	audit_log_format(ab, "opid=%d oauid=%d ouid=%d oses=%d", pid, (int)from_kuid(&init_user_ns, auid),
			 (int)from_kuid(&init_user_ns, uid), (int)sessionid);
	if (sid) {
		char *ctx = nullptr;
		u32 len;
		if (security_secid_to_secctx(sid, &ctx, &len)) {
			audit_log_format(ab, " obj=(none)");
			failed = true;
		} else {
			audit_log_format(ab, " obj=%s", ctx);
			security_release_secctx(ctx, len);
		}
	}
	audit_log_format(ab, " ocomm=");
	audit_log_untrustedstring(ab, comm);
	audit_log_end(ab);
	return failed;
}

/*
 * An object's security id as " obj=" and its context, or " osid=" and the
 * number when it has none: whether the conversion failed.
 */
bool audit_log_osid(struct audit_buffer *ab, u32 osid)
{
	char *ctx = nullptr;
	u32 len;

	if (!osid)
		return false;
	if (security_secid_to_secctx(osid, &ctx, &len)) {
		audit_log_format(ab, " osid=%u", osid);
		return true;
	}
	audit_log_format(ab, " obj=%s", ctx);
	security_release_secctx(ctx, len);
	return false;
}

/*
 * Writes the exec arguments into the record `*abp` (type 1309), starting
 * further records when one is full.
 */
void audit_log_execve_info(struct audit_context *context, struct audit_buffer **abp)
{
	long len_max, len_rem, len_full, len_buf, len_abuf, len_tmp;
	bool require_data, encode;
	unsigned int iter, arg;
	char *buf_head, *buf;
	// The arguments are read from the task's own memory, where they lie one after another, each
	// with its terminator. This is done at the end of the call, when current->mm already belongs
	// to the new program.
	const char __user *p = (const char __user *)current->mm->arg_start;
	char abuf[96];

	buf_head = static_cast<char *>(kmalloc(MAX_EXECVE_AUDIT_LEN + 1, GFP_KERNEL));
	audit_log_format(*abp, "argc=%d", context->execve.argc);
	if (!buf_head) {
		audit_panic("out of memory for argv string");
		return;
	}
	buf = buf_head;
	// len_rem is the room left in the current record, len_buf the bytes in the buffer not yet
	// written, and len_full the length announced for a split argument. iter counts the pieces of
	// one argument, and arg the arguments.
	len_max = MAX_EXECVE_AUDIT_LEN;
	len_rem = len_max;
	len_buf = 0;
	len_full = 0;
	require_data = true;
	encode = false;
	iter = 0;
	arg = 0;
	do {
		// strnlen_user counts the terminator, hence the minus one. The length is taken once per
		// argument, because p moves forward while a long argument is read.
		if (len_full == 0)
			len_full = strnlen_user(p, MAX_ARG_STRLEN) - 1;
		if (require_data) {
			if (buf != buf_head) {
				// Moves the unwritten rest to the front, so that the next part of the same
				// argument can be appended behind it.
				memmove(buf_head, buf, (size_t)len_buf);
				buf = buf_head;
			}
			len_tmp = strncpy_from_user(&buf_head[len_buf], p, len_max - len_buf);
			if (len_tmp == -EFAULT) {
				// The argument area can no longer be read, so the command line cannot be recorded,
				// and the task is not allowed to go on.
				send_sig(SIGKILL, current, 0);
				goto out;
			} else if (len_tmp == (len_max - len_buf)) {
				/* The argument spans buffers. */
				require_data = true;
				// The rest of the argument has not been seen and may hold control characters. Hex
				// is chosen now so that all pieces use one form, and the announced length doubles:
				// an argument of 8000 bytes is given as 16000.
				encode = true;
				len_full = len_full * 2;
				p += len_tmp;
			} else {
				require_data = false;
				if (!encode)
					encode = audit_string_contains_control(buf, (size_t)len_tmp);
				if (len_full < len_max)
					len_full = encode ? len_tmp * 2 : len_tmp;
				// Skips the terminator as well, so p points to the next argument.
				p += len_tmp + 1;
			}
			len_buf += len_tmp;
			buf_head[len_buf] = '\0';
			// The room the buffer takes in the record: two digits per byte in hex, or the text
			// plus its two quotes.
			len_abuf = (encode ? len_buf * 2 : len_buf + 2);
		}

		// abuf can hold up to 96 bytes of field name. Starting a new record below 104 makes sure
		// that the name and some data still fit. The caller's pointer is replaced, since it is the
		// caller that ends the last record.
		if (len_rem < 104) {
			audit_log_end(*abp);
			*abp = audit_log_start(context, GFP_KERNEL, AUDIT_EXECVE);
			if (!*abp)
				goto out;
			len_rem = len_max;
		}

		len_abuf = (encode ? len_buf * 2 : len_buf + 2);
		// An argument that is complete and fits goes out whole: "ls" becomes a0="ls" and uses 4
		// bytes for the name and 4 for the quoted text. Otherwise the first piece announces the
		// full length, as in a0_len=16000 a0[0]=, and later pieces carry just their index.
		if (len_abuf <= len_rem && !require_data && iter == 0) {
			len_tmp = snprintf(abuf, sizeof(abuf), " a%u=", arg);
		} else {
			len_tmp = 0;
			if (iter == 0)
				len_tmp = snprintf(abuf, sizeof(abuf), " a%u_len=%lu", arg, (unsigned long)len_full);
			len_tmp += snprintf(abuf + len_tmp, sizeof(abuf) - (size_t)len_tmp, " a%u[%u]=", arg, iter++);
		}
		audit_log_format(*abp, "%s", abuf);
		len_rem -= len_tmp;

		// Converts the room in the record back into bytes of the argument, the reverse of the
		// len_abuf calculation. The two limits below keep the result between 0 and what the buffer
		// holds.
		if (len_abuf > len_rem)
			len_tmp = encode ? len_rem / 2 : len_rem - 2;
		else
			len_tmp = len_buf;
		if (len_tmp > len_buf)
			len_tmp = len_buf;
		if (len_tmp < 0)
			len_tmp = 0;
		if (encode) {
			audit_log_n_hex(*abp, (const unsigned char *)buf, (size_t)len_tmp);
			len_rem -= len_tmp * 2;
		} else {
			audit_log_n_string(*abp, buf, (size_t)len_tmp);
			len_rem -= len_tmp + 2;
		}
		buf += len_tmp;
		len_buf -= len_tmp;

		// The argument is finished when nothing is left in the buffer and its terminator has been
		// read. All per-argument state is reset together; a kept encode would force hex on the
		// next argument.
		if (len_buf == 0 && !require_data) {
			arg++;
			iter = 0;
			len_full = 0;
			require_data = true;
			encode = false;
		}
	} while (arg < (unsigned int)context->execve.argc);
out:
	kfree(buf_head);
}

// Writes the task's command line, cut to MAX_PROCTITLE_AUDIT_LEN bytes. The text is fetched for
// the first record that needs it and then kept in the context, which owns the buffer until
// __audit_free. If it cannot be fetched, the record says "(null)" and the next one tries again.
void audit_log_proctitle(struct audit_context *context, struct task_struct *tsk)
{
	struct audit_buffer *ab = audit_log_start(context, GFP_KERNEL, AUDIT_PROCTITLE);

	if (!ab)
		return;
	audit_log_format(ab, "proctitle=");
	if (!context->proctitle.value) {
		char *buf = static_cast<char *>(kmalloc(MAX_PROCTITLE_AUDIT_LEN, GFP_KERNEL));
		int res;
		if (!buf)
			goto out_null;
		res = get_cmdline(tsk, buf, MAX_PROCTITLE_AUDIT_LEN);
		if (res <= 0) {
			kfree(buf);
			goto out_null;
		}
		/* Trailing unprintable bytes are cut; a single one leaves nothing. */
		while (res > 0 && audit_string_contains_control(buf + res - 1, 1) && buf[res - 1] != ' ')
			res--;
		context->proctitle.value = buf;
		context->proctitle.len = res;
	}
	audit_log_n_untrustedstring(ab, context->proctitle.value, (size_t)context->proctitle.len);
	audit_log_end(ab);
	return;
out_null:
	audit_log_format(ab, "(null)");
	audit_log_end(ab);
}

/* The call's type-specific record: whether a security id failed to convert. */
bool show_special(struct audit_context *context)
{
	bool failed = false;
	struct audit_buffer *ab = audit_log_start(context, GFP_KERNEL, context->type);

	if (!ab)
		return false;
	switch (context->type) {
	case AUDIT_SOCKETCALL:
		audit_log_format(ab, "nargs=%d", context->socketcall.nargs);
		for (int i = 0; i < context->socketcall.nargs; i++)
			audit_log_format(ab, " a%d=%lx", i, (unsigned long)context->socketcall.args[i]);
		break;
	case AUDIT_IPC:
		audit_log_format(ab, "ouid=%u ogid=%u mode=%#ho", from_kuid(&init_user_ns, context->ipc.uid),
				 from_kgid(&init_user_ns, context->ipc.gid), (unsigned short)context->ipc.mode);
		failed = audit_log_osid(ab, context->ipc.osid);
		if (context->ipc.has_perm) {
			// The new permissions set on an IPC object go into a second record. The first must be
			// ended before ab is reused, and the common code at the bottom ends the second.
			audit_log_end(ab);
			ab = audit_log_start(context, GFP_KERNEL, AUDIT_IPC_SET_PERM);
			if (unlikely(!ab))
				return failed;
			audit_log_format(ab, "qbytes=%lx ouid=%u ogid=%u mode=%#ho", context->ipc.qbytes,
					 context->ipc.perm_uid, context->ipc.perm_gid,
					 (unsigned short)context->ipc.perm_mode);
		}
		break;
	case AUDIT_MQ_OPEN:
		audit_log_format(ab,
				 "oflag=0x%x mode=%#ho mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld",
				 context->mq_open.oflag, (unsigned short)context->mq_open.mode,
				 context->mq_open.attr.mq_flags, context->mq_open.attr.mq_maxmsg,
				 context->mq_open.attr.mq_msgsize, context->mq_open.attr.mq_curmsgs);
		break;
	case AUDIT_MQ_SENDRECV:
		audit_log_format(ab, "mqdes=%d msg_len=%zd msg_prio=%u abs_timeout_sec=%ld abs_timeout_nsec=%ld",
				 context->mq_sendrecv.mqdes, (ssize_t)context->mq_sendrecv.msg_len,
				 context->mq_sendrecv.msg_prio, (long)context->mq_sendrecv.abs_timeout.tv_sec,
				 (long)context->mq_sendrecv.abs_timeout.tv_nsec);
		break;
	case AUDIT_MQ_NOTIFY:
		audit_log_format(ab, "mqdes=%d sigev_signo=%d", context->mq_notify.mqdes,
				 context->mq_notify.sigev_signo);
		break;
	case AUDIT_MQ_GETSETATTR: {
		struct mq_attr *attr = &context->mq_getsetattr.mqstat;
		audit_log_format(ab, "mqdes=%d mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld ",
				 context->mq_getsetattr.mqdes, attr->mq_flags, attr->mq_maxmsg, attr->mq_msgsize,
				 attr->mq_curmsgs);
		break;
	}
	case AUDIT_CAPSET:
		audit_log_format(ab, "pid=%d", context->capset.pid);
		audit_log_cap(ab, "cap_pi", &context->capset.cap.inheritable);
		audit_log_cap(ab, "cap_pp", &context->capset.cap.permitted);
		audit_log_cap(ab, "cap_pe", &context->capset.cap.effective);
		break;
	case AUDIT_MMAP:
		audit_log_format(ab, "fd=%d flags=0x%x", context->mmap.fd, context->mmap.flags);
		break;
	case AUDIT_EXECVE:
		// Passed by address, because a long command line ends this record and leaves a later one
		// in ab.
		audit_log_execve_info(context, &ab);
		break;
	}
	audit_log_end(ab);
	return failed;
}

// Writes all records of one call: the system call first, then whatever the collectors left, and
// the end-of-event record last. Each record is started separately, so a failed start loses that
// record but not the rest. It reads the context without changing what was collected; the caller
// frees or resets it.
void audit_log_exit(struct audit_context *context, struct task_struct *tsk)
{
	struct audit_buffer *ab;
	struct audit_aux_data *aux;
	struct audit_names *n;
	int i;

	context->personality = tsk->personality;
	ab = audit_log_start(context, GFP_KERNEL, AUDIT_SYSCALL);
	if (ab) {
		audit_log_format(ab, "arch=%x syscall=%d", (unsigned int)context->arch, context->major);
		if (context->personality)
			audit_log_format(ab, " per=%lx", context->personality);
		if (context->return_valid)
			audit_log_format(ab, " success=%s exit=%ld", context->return_valid == 1 ? "yes" : "no",
					 context->return_code);
		audit_log_format(ab, " a0=%lx a1=%lx a2=%lx a3=%lx items=%d", context->argv[0], context->argv[1],
				 context->argv[2], context->argv[3], context->name_count);
		audit_log_task_info(ab, tsk);
		audit_log_key(ab, context->filterkey);
		audit_log_end(ab);
	}

	for (aux = context->aux; aux; aux = aux->next) {
		ab = audit_log_start(context, GFP_KERNEL, aux->type);
		if (!ab)
			continue;
		/* Only the file-capability block has a text of its own. */
		if (aux->type == AUDIT_BPRM_FCAPS) {
			auto *axs = reinterpret_cast<struct audit_aux_data_bprm_fcaps *>(aux);
			audit_log_format(ab, "fver=%x", axs->fcap_ver);
			audit_log_cap(ab, "fp", &axs->fcap.permitted);
			audit_log_cap(ab, "fi", &axs->fcap.inheritable);
			audit_log_format(ab, " fe=%d", axs->fcap.fE);
			audit_log_cap(ab, "old_pp", &axs->old_pcap.permitted);
			audit_log_cap(ab, "old_pi", &axs->old_pcap.inheritable);
			audit_log_cap(ab, "old_pe", &axs->old_pcap.effective);
			audit_log_cap(ab, "new_pp", &axs->new_pcap.permitted);
			audit_log_cap(ab, "new_pi", &axs->new_pcap.inheritable);
			audit_log_cap(ab, "new_pe", &axs->new_pcap.effective);
		}
		audit_log_end(ab);
	}

	bool call_panic = false;
	if (context->type)
		call_panic |= show_special(context);

	// A first descriptor of -1 means no pair was collected. Zero is a valid descriptor and could
	// not serve as that mark.
	if (context->fds[0] >= 0) {
		ab = audit_log_start(context, GFP_KERNEL, AUDIT_FD_PAIR);
		if (ab) {
			audit_log_format(ab, "fd0=%d fd1=%d", context->fds[0], context->fds[1]);
			audit_log_end(ab);
		}
	}

	if (context->sockaddr_len) {
		ab = audit_log_start(context, GFP_KERNEL, AUDIT_SOCKADDR);
		if (ab) {
			audit_log_format(ab, "saddr=");
			audit_log_n_hex(ab, (const unsigned char *)context->sockaddr, (size_t)context->sockaddr_len);
			audit_log_end(ab);
		}
	}

	// The blocks hold the second and later signal targets. The first one lies in the context
	// itself and is written after them.
	for (aux = context->aux_pids; aux; aux = aux->next) {
		auto *axs = reinterpret_cast<struct audit_aux_data_pids *>(aux);
		for (i = 0; i < axs->pid_count; i++)
			call_panic |= audit_log_pid_context(context, axs->target_pid[i], axs->target_auid[i],
							    axs->target_uid[i], axs->target_sessionid[i],
							    axs->target_sid[i], axs->target_comm[i]);
	}
	if (context->target_pid)
		call_panic |= audit_log_pid_context(context, context->target_pid, context->target_auid,
						    context->target_uid, context->target_sessionid, context->target_sid,
						    context->target_comm);

	if (context->pwd.dentry && context->pwd.mnt) {
		ab = audit_log_start(context, GFP_KERNEL, AUDIT_CWD);
		if (ab) {
			audit_log_d_path(ab, "cwd=", &context->pwd);
			audit_log_end(ab);
		}
	}

	i = 0;
	list_for_each_entry(n, &context->names_list, list) {
		// Hidden entries take no item number, so the numbers in the path records have no gaps.
		if (n->hidden)
			continue;
		int name_panic = 0;
		audit_log_name(context, n, nullptr, i++, &name_panic);
		call_panic |= name_panic != 0;
	}

	audit_log_proctitle(context, tsk);

	// An empty record that tells the reader that no more records belong to this event.
	ab = audit_log_start(context, GFP_KERNEL, AUDIT_EOE);
	if (ab)
		audit_log_end(ab);
	// The panic handling waits until the event is complete, so a failed conversion does not cut
	// the records short.
	if (call_panic)
		audit_panic("error converting sid to string");
}

/* The per-call reset at exit: everything collected goes. */
void audit_reset_context(struct audit_context *context)
{
	// Trees removed by this call were queued on its context by way of audit_killed_trees, and are
	// dealt with once the filters and records are done.
	if (!list_empty(&context->killed_trees))
		audit_kill_trees(&context->killed_trees);
	// Drops the chunk references but keeps the blocks for the next call.
	unroll_tree_refs(context, nullptr, 0);
	context->in_syscall = 0;
	// Sets the starting priority for the next call: the maximum when every call is recorded, so
	// that no rule can win, or 0 so that any rule with a higher priority can.
	context->prio = context->state == AUDIT_RECORD_CONTEXT ? ~0ULL : 0;
	audit_free_names(context);
	audit_free_aux(context);
	context->aux = nullptr;
	context->aux_pids = nullptr;
	context->target_pid = 0;
	context->target_sid = 0;
	// A length of 0 means no address was collected. The buffer itself stays allocated for later
	// calls.
	context->sockaddr_len = 0;
	context->type = 0;
	context->fds[0] = -1;
	// A context that records every call got its key from the task-creation rule, and that key
	// applies to all later calls. In the other states the key came from a rule matched during this
	// call and ends with it.
	if (context->state != AUDIT_RECORD_CONTEXT) {
		kfree(context->filterkey);
		context->filterkey = nullptr;
	}
}

// Returns a cleared context in its idle state, or null without memory. The values set here are the
// ones for which zero would be wrong: the list heads, the priority and the "no descriptor pair"
// mark.
struct audit_context *audit_alloc_context(enum audit_state state)
{
	auto *context = static_cast<struct audit_context *>(kzalloc(sizeof(struct audit_context), GFP_KERNEL));
	if (!context)
		return nullptr;
	context->state = state;
	context->prio = state == AUDIT_RECORD_CONTEXT ? ~0ULL : 0;
	INIT_LIST_HEAD(&context->names_list);
	INIT_LIST_HEAD(&context->killed_trees);
	context->fds[0] = -1;
	return context;
}

} // namespace

// Writes one path record. A given path takes precedence over the entry's own name, and name_len
// decides how much of that name is shown. For a parent entry, "etc/passwd" has length 4 and shows
// "etc/", while a bare "passwd" has length 0 and shows the working directory. -1 shows the whole
// name.
extern "C" void audit_log_name(struct audit_context *context, struct audit_names *n, const struct path *path,
			       int record_num, int *call_panic)
{
	struct audit_buffer *ab = audit_log_start(context, GFP_KERNEL, AUDIT_PATH);

	if (!ab)
		return;
	audit_log_format(ab, "item=%d", record_num);
	if (path) {
		audit_log_d_path(ab, " name=", path);
	} else if (n->name) {
		switch (n->name_len) {
		case -1:
			audit_log_format(ab, " name=");
			audit_log_untrustedstring(ab, n->name->name);
			break;
		case 0:
			/* The working directory stands for a name relative to it. */
			audit_log_d_path(ab, " name=", &context->pwd);
			break;
		default:
			audit_log_format(ab, " name=");
			audit_log_n_untrustedstring(ab, n->name->name, (size_t)n->name_len);
		}
	} else {
		audit_log_format(ab, " name=(null)");
	}

	// Without an inode there are no attributes to show, for example for a file that does not
	// exist.
	if (n->ino != AUDIT_INO_UNSET)
		audit_log_format(ab, " inode=%lu dev=%02x:%02x mode=%#ho ouid=%u ogid=%u rdev=%02x:%02x", n->ino,
				 MAJOR(n->dev), MINOR(n->dev), (unsigned short)n->mode,
				 from_kuid(&init_user_ns, n->uid), from_kgid(&init_user_ns, n->gid), MAJOR(n->rdev),
				 MINOR(n->rdev));
	// Only reports the failure to the caller, which finishes the event first. Callers that do not
	// care may pass null.
	if (audit_log_osid(ab, n->osid) && call_panic)
		*call_panic = 2;

	switch (n->type) {
	case AUDIT_TYPE_NORMAL:
		audit_log_format(ab, " nametype=NORMAL");
		break;
	case AUDIT_TYPE_PARENT:
		audit_log_format(ab, " nametype=PARENT");
		break;
	case AUDIT_TYPE_CHILD_DELETE:
		audit_log_format(ab, " nametype=DELETE");
		break;
	case AUDIT_TYPE_CHILD_CREATE:
		audit_log_format(ab, " nametype=CREATE");
		break;
	default:
		audit_log_format(ab, " nametype=UNKNOWN");
		break;
	}

	if (!cap_isclear(n->fcap.permitted) || !cap_isclear(n->fcap.inheritable)) {
		if (!cap_isclear(n->fcap.permitted))
			audit_log_cap(ab, "cap_fp", &n->fcap.permitted);
		if (!cap_isclear(n->fcap.inheritable))
			audit_log_cap(ab, "cap_fi", &n->fcap.inheritable);
		audit_log_format(ab, " cap_fe=%d cap_fver=%x", n->fcap.fE, n->fcap_ver);
	}
	audit_log_end(ab);
}

// Gives every record of one call the same time and serial number, which is what ties them together
// as one event. Returns false outside an audited call, leaving the outputs untouched.
extern "C" bool auditsc_get_stamp(struct audit_context *ctx, struct timespec64 *t, unsigned int *serial)
{
	if (!ctx->in_syscall)
		return false;
	// The number is drawn on first use, so a call without any record consumes none.
	// __audit_syscall_entry sets it back to 0.
	if (!ctx->serial)
		ctx->serial = audit_serial();
	*t = ctx->ctime;
	*serial = ctx->serial;
	// Something is being logged within this call, so the call itself is recorded too, unless a
	// rule has already decided. This also works for a dummy context, whose rules are not
	// evaluated.
	if (!ctx->prio) {
		ctx->prio = 1;
		ctx->current_state = AUDIT_RECORD_CONTEXT;
	}
	return true;
}

/* ---- lifecycle ---- */

extern "C" int audit_alloc(struct task_struct *tsk)
{
	struct audit_context *context;
	enum audit_state state;
	char *key = nullptr;

	// Until auditing has been enabled for the first time, tasks get no context and there is no
	// cost beyond this test.
	if (likely(!audit_ever_enabled))
		return 0;
	state = audit_filter_task(tsk, &key);
	if (state == AUDIT_DISABLED) {
		// Without the flag the task's calls skip the audit hooks altogether, so a "never" rule at
		// creation holds for the life of the task.
		clear_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT);
		return 0;
	}
	context = audit_alloc_context(state);
	if (!context) {
		kfree(key);
		audit_log_lost("out of memory in audit_alloc");
		return -ENOMEM;
	}
	// Ownership of the key passes to the context, which frees it on reset or in __audit_free.
	context->filterkey = key;
	tsk->audit_context = context;
	set_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT);
	return 0;
}

extern "C" void __audit_free(struct task_struct *tsk)
{
	struct audit_context *context = tsk->audit_context;

	if (!context)
		return;
	/*
	 * An exit inside a call (exit_group, a fatal signal): the exit rules
	 * judge the call as at its return, but without a return value.
	 */
	if (context->in_syscall) {
		context->return_valid = 0;
		context->return_code = 0;
		if (!context->dummy) {
			audit_filter_syscall(tsk, context, &audit_filter_list[AUDIT_FILTER_EXIT]);
			audit_filter_inodes(tsk, context);
		}
		if (context->current_state == AUDIT_RECORD_CONTEXT)
			audit_log_exit(context, tsk);
	}
	// Detached before anything is freed, so that no collector can reach the context through the
	// task any more.
	tsk->audit_context = nullptr;
	if (!list_empty(&context->killed_trees))
		audit_kill_trees(&context->killed_trees);
	audit_free_names(context);
	// The chunk references have to go before the blocks that hold them.
	unroll_tree_refs(context, nullptr, 0);
	free_tree_refs(context);
	audit_free_aux(context);
	kfree(context->filterkey);
	kfree(context->sockaddr);
	kfree(context->proctitle.value);
	kfree(context);
}

// Prepares the context for one call and runs the entry rules. in_syscall is set only at the end:
// if auditing is off or the call is ruled out, it stays 0, and the name collectors and the exit
// path then ignore the call.
extern "C" void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3,
				      unsigned long a4)
{
	struct audit_context *context = current->audit_context;
	enum audit_state state;

	if (!context)
		return;
	/* Never entered twice, never with names left: the exit step resets both. */
	if (WARN_ON_ONCE(context->in_syscall || context->name_count))
		audit_reset_context(context);
	if (!audit_enabled)
		return;

	context->arch = (int)syscall_get_arch();
	context->major = major;
	context->argv[0] = a1;
	context->argv[1] = a2;
	context->argv[2] = a3;
	context->argv[3] = a4;
	// Without any rules the call is a dummy: the filters are skipped at entry and exit, though the
	// context can still supply a time stamp.
	context->dummy = !audit_n_rules;
	state = context->state;
	if (!context->dummy && state == AUDIT_BUILD_CONTEXT) {
		context->prio = 0;
		state = audit_filter_syscall(current, context, &audit_filter_list[AUDIT_FILTER_ENTRY]);
	}
	if (state == AUDIT_DISABLED)
		return;
	// A serial of 0 means none has been drawn. The start time is taken now, so records of this
	// call carry the time of its entry and not that of its exit.
	context->serial = 0;
	ktime_get_real_ts64(&context->ctime);
	context->in_syscall = 1;
	context->current_state = state;
	context->ppid = 0;
}

// Stores the result, lets the exit rules and then the inode rules decide, writes the records if
// the decision is to record, and resets the context for the next call. The reset also runs for
// calls that were not audited.
extern "C" void __audit_syscall_exit(int success, long return_code)
{
	struct task_struct *tsk = current;
	struct audit_context *context = tsk->audit_context;

	if (!context)
		return;
	// 0 is kept for "no result", as used by __audit_free, so failure needs a value of its own. The
	// AUDIT_SUCCESS field relies on 1 and 2.
	context->return_valid = success ? 1 : 2;
	/* Restart codes are seen by user space as an interrupted call. */
	if (unlikely(return_code <= -ERESTARTSYS && return_code >= -ERESTART_RESTARTBLOCK &&
		     return_code != -ENOIOCTLCMD))
		context->return_code = -EINTR;
	else
		context->return_code = return_code;

	if (context->in_syscall && !context->dummy) {
		audit_filter_syscall(tsk, context, &audit_filter_list[AUDIT_FILTER_EXIT]);
		audit_filter_inodes(tsk, context);
	}
	// The context is detached while the records are written and everything is released. Collectors
	// reached from that work find no context and cannot add to the lists being emptied, and
	// audit_killed_trees returns null. It is attached again once it is clean for the next call.
	tsk->audit_context = nullptr;
	if (context->in_syscall && context->current_state == AUDIT_RECORD_CONTEXT)
		audit_log_exit(context, tsk);
	audit_reset_context(context);
	tsk->audit_context = context;
}

/* ---- names and inodes ---- */

extern "C" struct filename *__audit_reusename(const char __user *uptr)
{
	struct audit_context *context = current->audit_context;
	struct audit_names *n;

	// If this call has already copied the path name from the same user address, that copy is
	// shared and gets one more reference for the caller. Besides saving work, it ensures that the
	// call and its record use the same text even if user memory changes in between.
	list_for_each_entry(n, &context->names_list, list) {
		if (!n->name)
			continue;
		if (n->name->uptr == uptr) {
			n->name->refcnt++;
			return n->name;
		}
	}
	return nullptr;
}

extern "C" void __audit_getname(struct filename *name)
{
	struct audit_context *context = current->audit_context;
	struct audit_names *n;

	if (!context->in_syscall)
		return;
	n = audit_alloc_name(context, AUDIT_TYPE_UNKNOWN);
	if (!n)
		return;
	n->name = name;
	// The whole name is shown until __audit_inode learns that the entry stands for a parent
	// directory.
	n->name_len = -1;
	// A shortcut back from the path name to its entry, tried first by __audit_inode. The extra
	// reference below keeps the name alive for the records after the call itself has released it;
	// audit_free_names gives it back.
	name->aname = n;
	name->refcnt++;
	// Taken once per call, with the first name, so that relative names can be interpreted as they
	// were when the call began.
	if (!context->pwd.dentry)
		get_fs_pwd(current->fs, &context->pwd);
}

// Attaches the inode found by a path lookup to a name entry. It tries the entry bound to the path
// name, then the list from the newest entry back, and finally makes a new one. A parent lookup may
// use an entry of parent or unknown type, any other lookup one that is not a parent.
extern "C" void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
	struct audit_context *context = current->audit_context;
	struct inode *inode = d_backing_inode(dentry);
	struct audit_names *n;
	bool parent = flags & AUDIT_INODE_PARENT;

	if (!context->in_syscall)
		return;
	if (!name)
		goto out_alloc;

	/* The name bound to this path name fits when it is of the right kind. */
	n = name->aname;
	if (n) {
		if (parent) {
			if (n->type == AUDIT_TYPE_PARENT || n->type == AUDIT_TYPE_UNKNOWN)
				goto out;
		} else if (n->type != AUDIT_TYPE_PARENT) {
			goto out;
		}
	}
	list_for_each_entry_reverse(n, &context->names_list, list) {
		// An entry that already has an inode matches by inode and device, whatever its name. One
		// without an inode is still waiting for its lookup and matches by the text of the name.
		if (n->ino != AUDIT_INO_UNSET) {
			if (inode && (n->ino != inode->i_ino || n->dev != inode->i_sb->s_dev))
				continue;
			if (!inode)
				continue;
		} else if (!n->name || strcmp(n->name->name, name->name)) {
			continue;
		}
		if (parent) {
			if (n->type == AUDIT_TYPE_PARENT || n->type == AUDIT_TYPE_UNKNOWN)
				goto out;
		} else if (n->type != AUDIT_TYPE_PARENT) {
			goto out;
		}
	}
out_alloc:
	n = audit_alloc_name(context, AUDIT_TYPE_UNKNOWN);
	if (!n)
		return;
	if (name) {
		n->name = name;
		name->refcnt++;
	}
out:
	if (parent) {
		// Keeps only the length of the directory part, since the entry shares the full path name.
		// __audit_inode_child later uses the same length to compare the last component.
		n->name_len = n->name ? parent_len(n->name->name) : -1;
		n->type = AUDIT_TYPE_PARENT;
		if (flags & AUDIT_INODE_HIDDEN)
			n->hidden = true;
	} else {
		n->name_len = -1;
		n->type = AUDIT_TYPE_NORMAL;
	}
	if (inode) {
		// Gathers the tree chunks now, while the dentry is at hand; rules on directories are
		// judged at exit from these chunks alone.
		handle_path(dentry);
		audit_copy_inode(n, dentry, inode);
	}
}

// Records an already open file. There is no path name to bind to, so a new, nameless entry is
// added.
extern "C" void __audit_file(const struct file *file)
{
	__audit_inode(nullptr, file->f_path.dentry, 0);
}

// Records the creation or removal of a directory entry as a pair: the parent directory and the
// child with the given type. Entries from the earlier lookup are reused where they fit. For
// "/tmp/a" the parent entry has length 5, and the remaining one byte is compared with "a".
extern "C" void __audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	struct audit_context *context = current->audit_context;
	struct inode *inode = d_backing_inode(dentry);
	const char *dname = (const char *)dentry->d_name.name;
	struct audit_names *n, *found_parent = nullptr, *found_child = nullptr;

	if (!context->in_syscall)
		return;
	if (inode)
		handle_one(inode);
	// The parent must agree both in inode and in the last component of its path, as a call such as
	// a rename can have several names in the same directory.
	list_for_each_entry(n, &context->names_list, list) {
		if (!n->name || (n->type != AUDIT_TYPE_PARENT && n->type != AUDIT_TYPE_UNKNOWN))
			continue;
		if (n->ino == parent->i_ino && n->dev == parent->i_sb->s_dev &&
		    !audit_compare_dname_path(dname, n->name->name, n->name_len)) {
			if (n->type == AUDIT_TYPE_UNKNOWN)
				n->type = AUDIT_TYPE_PARENT;
			found_parent = n;
			break;
		}
	}
	list_for_each_entry(n, &context->names_list, list) {
		if (!n->name || (n->type != type && n->type != AUDIT_TYPE_UNKNOWN))
			continue;
		// An entry fits if its whole name is the child's name or if its last component is. Without
		// a parent entry, -1 has the directory length worked out from the path.
		if (!strcmp(dname, n->name->name) ||
		    !audit_compare_dname_path(dname, n->name->name, found_parent ? found_parent->name_len : -1)) {
			if (n->type == AUDIT_TYPE_UNKNOWN)
				n->type = type;
			found_child = n;
			break;
		}
	}
	// No lookup left a usable parent, so a nameless entry is made from the inode itself.
	if (!found_parent) {
		n = audit_alloc_name(context, AUDIT_TYPE_PARENT);
		if (!n)
			return;
		audit_copy_inode(n, nullptr, parent);
	}
	if (!found_child) {
		found_child = audit_alloc_name(context, type);
		if (!found_child)
			return;
		if (found_parent) {
			// The child shares the parent's path name, shown whole through the -1. It needs its
			// own reference, because audit_free_names drops one for each entry.
			found_child->name = found_parent->name;
			found_child->name_len = -1;
			found_child->name->refcnt++;
		}
	}
	if (inode)
		audit_copy_inode(found_child, dentry, inode);
	else
		found_child->ino = AUDIT_INO_UNSET;
}

/* ---- collectors ---- */

extern "C" void __audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
	struct audit_context *context = current->audit_context;

	context->ipc.uid = ipcp->uid;
	context->ipc.gid = ipcp->gid;
	context->ipc.mode = ipcp->mode;
	// Clears what an earlier object in the same call may have left. __audit_ipc_set_perm must
	// therefore come after this function, or its values would not be written.
	context->ipc.has_perm = 0;
	security_ipc_getsecid(ipcp, &context->ipc.osid);
	context->type = AUDIT_IPC;
}

extern "C" void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
	struct audit_context *context = current->audit_context;

	context->ipc.qbytes = qbytes;
	context->ipc.perm_uid = uid;
	context->ipc.perm_gid = gid;
	context->ipc.perm_mode = mode;
	context->ipc.has_perm = 1;
}

extern "C" void __audit_bprm(struct varno_binprm *bprm)
{
	struct audit_context *context = current->audit_context;

	// Only the count is noted. audit_log_execve_info reads the strings from the new program's
	// memory at the end of the call.
	context->type = AUDIT_EXECVE;
	context->execve.argc = bprm->argc;
}

extern "C" int __audit_log_bprm_fcaps(struct varno_binprm *bprm, const struct cred *new_cred,
				      const struct cred *old)
{
	struct audit_context *context = current->audit_context;
	struct cpu_vfs_cap_data vcaps;

	if (context->dummy || !context->in_syscall)
		return 0;
	auto *ax = static_cast<struct audit_aux_data_bprm_fcaps *>(kzalloc(sizeof(struct audit_aux_data_bprm_fcaps), GFP_KERNEL));

	if (unlikely(!ax))
		return -ENOMEM;
	ax->d.type = AUDIT_BPRM_FCAPS;
	// Put at the head of the chain, so the records come out newest first. The block is freed by
	// audit_free_aux.
	ax->d.next = context->aux;
	context->aux = &ax->d;

	/* A file without capabilities (or unreadable ones) records empty sets. */
	if (!get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps)) {
		ax->fcap.permitted = vcaps.permitted;
		ax->fcap.inheritable = vcaps.inheritable;
		ax->fcap.fE = !!(vcaps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE);
		ax->fcap_ver = (vcaps.magic_etc & VFS_CAP_REVISION_MASK) >> VFS_CAP_REVISION_SHIFT;
	}
	// Both credential sets are copied, since the old one may be gone by the time the record is
	// written.
	ax->old_pcap.permitted = old->cap_permitted;
	ax->old_pcap.inheritable = old->cap_inheritable;
	ax->old_pcap.effective = old->cap_effective;
	ax->new_pcap.permitted = new_cred->cap_permitted;
	ax->new_pcap.inheritable = new_cred->cap_inheritable;
	ax->new_pcap.effective = new_cred->cap_effective;
	return 0;
}

extern "C" int __audit_socketcall(int nargs, unsigned long *args)
{
	struct audit_context *context = current->audit_context;

	// The count becomes the size of the copy and the bound of the loop in show_special, so
	// anything outside 1 to 6 is refused before the context is touched.
	if (nargs <= 0 || nargs > 6 || !args)
		return -EINVAL;
	context->type = AUDIT_SOCKETCALL;
	context->socketcall.nargs = nargs;
	memcpy(context->socketcall.args, args, (size_t)nargs * sizeof(unsigned long));
	return 0;
}

extern "C" int __audit_sockaddr(int len, void *a)
{
	struct audit_context *context = current->audit_context;

	// The buffer is allocated with the first address a task passes and kept until __audit_free;
	// between calls only its length is reset.
	if (!context->sockaddr) {
		context->sockaddr = kmalloc(AUDIT_SOCKADDR_MAX, GFP_KERNEL);
		if (!context->sockaddr)
			return -ENOMEM;
	}
	context->sockaddr_len = len;
	memcpy(context->sockaddr, a, (size_t)len);
	return 0;
}

extern "C" void __audit_fd_pair(int fd1, int fd2)
{
	struct audit_context *context = current->audit_context;

	context->fds[0] = fd1;
	context->fds[1] = fd2;
}

extern "C" void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
	struct audit_context *context = current->audit_context;

	if (attr)
		memcpy(&context->mq_open.attr, attr, sizeof(struct mq_attr));
	else
		memset(&context->mq_open.attr, 0, sizeof(struct mq_attr));
	context->mq_open.oflag = oflag;
	context->mq_open.mode = mode;
	context->type = AUDIT_MQ_OPEN;
}

extern "C" void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
				    const struct timespec64 *abs_timeout)
{
	struct audit_context *context = current->audit_context;

	if (abs_timeout)
		context->mq_sendrecv.abs_timeout = *abs_timeout;
	else
		memset(&context->mq_sendrecv.abs_timeout, 0, sizeof(struct timespec64));
	context->mq_sendrecv.mqdes = mqdes;
	context->mq_sendrecv.msg_len = msg_len;
	context->mq_sendrecv.msg_prio = msg_prio;
	context->type = AUDIT_MQ_SENDRECV;
}

extern "C" void __audit_mq_notify(int mqdes, const struct sigevent *notification)
{
	struct audit_context *context = current->audit_context;

	// A null notification removes a registration and is recorded as signal 0.
	context->mq_notify.sigev_signo = notification ? notification->sigev_signo : 0;
	context->mq_notify.mqdes = mqdes;
	context->type = AUDIT_MQ_NOTIFY;
}

extern "C" void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
	struct audit_context *context = current->audit_context;

	context->mq_getsetattr.mqdes = mqdes;
	context->mq_getsetattr.mqstat = *mqstat;
	context->type = AUDIT_MQ_GETSETATTR;
}

extern "C" void __audit_log_capset(const struct cred *new_cred, const struct cred *)
{
	struct audit_context *context = current->audit_context;

	// A task may have no context here, in which case there is nothing to record into.
	if (!context)
		return;
	context->capset.pid = task_tgid_nr(current);
	context->capset.cap.effective = new_cred->cap_effective;
	context->capset.cap.inheritable = new_cred->cap_inheritable;
	context->capset.cap.permitted = new_cred->cap_permitted;
	context->type = AUDIT_CAPSET;
}

extern "C" void __audit_mmap_fd(int fd, int flags)
{
	struct audit_context *context = current->audit_context;

	context->mmap.fd = fd;
	context->mmap.flags = flags;
	context->type = AUDIT_MMAP;
}

namespace {

// Copies the target's identity into the single slot of the context. The values are copied at once
// because the target may have exited, or changed its ids, before the record is written.
void audit_fill_target(struct audit_context *context, struct task_struct *t)
{
	context->target_pid = task_tgid_nr(t);
	context->target_auid = audit_get_loginuid(t);
	rcu_read_lock();
	context->target_uid = task_cred_rcu(t)->uid;
	rcu_read_unlock();
	context->target_sessionid = audit_get_sessionid(t);
	security_task_getsecid(t, &context->target_sid);
	memcpy(context->target_comm, t->comm, sizeof(context->target_comm));
}

} // namespace

extern "C" void __audit_ptrace(struct task_struct *t)
{
	audit_fill_target(current->audit_context, t);
}

extern "C" int __audit_signal_info(int sig, struct task_struct *t)
{
	struct audit_aux_data_pids *axp;
	struct task_struct *tsk = current;
	struct audit_context *ctx = tsk->audit_context;
	kuid_t uid, t_uid;

	rcu_read_lock();
	uid = task_cred_rcu(tsk)->uid;
	t_uid = task_cred_rcu(t)->uid;
	rcu_read_unlock();

	// Independent of any rule, it is remembered who sent the daemon one of these four signals. The
	// login uid is preferred, since it survives a change of user; the plain uid stands in when
	// none is set.
	if (audit_pid && task_tgid_nr(t) == audit_pid &&
	    (sig == SIGTERM || sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2)) {
		audit_sig_pid = task_tgid_nr(tsk);
		kuid_t auid = audit_get_loginuid(tsk);
		audit_sig_uid = uid_valid(auid) ? auid : uid;
		security_task_getsecid(tsk, &audit_sig_sid);
	}
	if (!audit_signals || !ctx || ctx->dummy)
		return 0;

	// The first target uses the slot in the context, so the usual call with one target allocates
	// nothing. Further targets go into blocks of AUDIT_TARGETS entries.
	if (!ctx->target_pid) {
		audit_fill_target(ctx, t);
		return 0;
	}
	axp = reinterpret_cast<struct audit_aux_data_pids *>(ctx->aux_pids);
	// The newest block is at the head and is the only one with room, so testing that one is
	// enough.
	if (!axp || axp->pid_count == AUDIT_TARGETS) {
		// The allocation must not sleep, as a signal can be sent with locks held.
		axp = static_cast<struct audit_aux_data_pids *>(kzalloc(sizeof(*axp), GFP_ATOMIC));
		if (!axp)
			return -ENOMEM;
		axp->d.type = AUDIT_OBJ_PID;
		axp->d.next = ctx->aux_pids;
		ctx->aux_pids = &axp->d;
	}
	axp->target_pid[axp->pid_count] = task_tgid_nr(t);
	axp->target_auid[axp->pid_count] = audit_get_loginuid(t);
	axp->target_uid[axp->pid_count] = t_uid;
	axp->target_sessionid[axp->pid_count] = audit_get_sessionid(t);
	security_task_getsecid(t, &axp->target_sid[axp->pid_count]);
	memcpy(axp->target_comm[axp->pid_count], t->comm, 16);
	// Raised last, when the entry is complete; the count says how many entries audit_log_exit may
	// read.
	axp->pid_count++;
	return 0;
}

/* ---- login uid and session ---- */

extern "C" struct list_head *audit_killed_trees(void)
{
	struct audit_context *ctx = current->audit_context;

	// Null tells the caller that there is no audited call whose end would empty the list.
	if (likely(!ctx || !ctx->in_syscall))
		return nullptr;
	return &ctx->killed_trees;
}

extern "C" kuid_t audit_get_loginuid(struct task_struct *tsk)
{
	return tsk->loginuid;
}

extern "C" unsigned int audit_get_sessionid(struct task_struct *tsk)
{
	return tsk->sessionid;
}

// Sets the login uid of the current task and opens a new session for it. The first setting needs
// no privilege here; once a valid uid is set, a change is refused if the uid is locked or the task
// lacks CAP_AUDIT_CONTROL, and with the "only unset" feature it can merely be cleared. Refused
// attempts are logged as well.
extern "C" int audit_set_loginuid(kuid_t loginuid)
{
	struct task_struct *task = current;
	unsigned int oldsessionid, sessionid = (unsigned int)-1;
	kuid_t oldloginuid = audit_get_loginuid(task);
	int rc = 0;

	oldsessionid = audit_get_sessionid(task);
	if (uid_valid(oldloginuid)) {
		if (is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE))
			rc = -EPERM;
		else if (!capable(CAP_AUDIT_CONTROL))
			rc = -EPERM;
		else if (is_audit_feature_set(AUDIT_FEATURE_ONLY_UNSET_LOGINUID) && uid_valid(loginuid))
			rc = -EPERM;
	}
	if (!rc) {
		// Clearing the login uid opens no session, so the session id goes back to the all-ones
		// "unset" value.
		if (uid_valid(loginuid)) {
			sessionid = (unsigned int)atomic_inc_return(&session_id);
			if (unlikely(sessionid == (unsigned int)-1))
				sessionid = (unsigned int)atomic_inc_return(&session_id);
		}
		task->sessionid = sessionid;
		task->loginuid = loginuid;
	}
	// Logged after the change, with old and new values side by side. For a refused attempt res is
	// 0, auid is the value asked for, and ses stays at "unset", because no session was opened.
	if (audit_enabled) {
		struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_LOGIN);
		if (ab) {
			struct tty_struct *tty = get_current_tty();
			audit_log_format(ab, "pid=%d uid=%u", task_tgid_nr(task), from_kuid(&init_user_ns, current_uid()));
			audit_log_task_context(ab);
			audit_log_format(ab, " old-auid=%u auid=%u tty=%s old-ses=%u ses=%u res=%d",
					 from_kuid(&init_user_ns, oldloginuid), from_kuid(&init_user_ns, loginuid),
					 tty ? tty_name(tty) : "(none)", oldsessionid, sessionid, !rc);
			tty_kref_put(tty);
			audit_log_end(ab);
		}
	}
	return rc;
}

/* ---- single events ---- */

namespace {

// Writes the fields common to the single events: who the task is, its security context, name and
// program. The caller has started the record, adds its own fields and ends it.
void audit_log_task(struct audit_buffer *ab)
{
	kuid_t auid, uid;
	kgid_t gid;
	char comm[sizeof(current->comm)];

	auid = audit_get_loginuid(current);
	uid = current_uid();
	gid = current_gid();
	audit_log_format(ab, "auid=%u uid=%u gid=%u ses=%u", from_kuid(&init_user_ns, auid),
			 from_kuid(&init_user_ns, uid), from_kgid(&init_user_ns, gid), audit_get_sessionid(current));
	audit_log_task_context(ab);
	audit_log_format(ab, " pid=%d comm=", task_tgid_nr(current));
	audit_log_untrustedstring(ab, get_task_comm(comm, current));
	audit_log_d_path_exe(ab, current->mm);
}

} // namespace

extern "C" void audit_core_dumps(long signr)
{
	struct audit_buffer *ab;

	if (!audit_enabled)
		return;
	// SIGQUIT is a deliberate request for a core dump and not a sign of a crash.
	if (signr == SIGQUIT)
		return;
	// The null context makes this a single event of its own instead of a part of the current call.
	ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_ANOM_ABEND);
	if (unlikely(!ab))
		return;
	audit_log_task(ab);
	audit_log_format(ab, " sig=%ld", signr);
	audit_log_end(ab);
}

extern "C" void __audit_seccomp(unsigned long syscall, long signr, int code)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_SECCOMP);

	if (unlikely(!ab))
		return;
	audit_log_task(ab);
	// arch and compat can differ for an x32 call, which is reported with the 64-bit architecture
	// and compat=1.
	audit_log_format(ab, " sig=%ld arch=%x syscall=%ld compat=%d ip=0x%lx code=0x%x", signr,
			 syscall_get_arch(), (long)syscall, in_compat_syscall() ? 1 : 0,
			 instruction_pointer(current_pt_regs()), (unsigned int)code);
	audit_log_end(ab);
}

// True while the task has a context whose rules are evaluated; a dummy one does not count.
extern "C" bool audit_live_context(void)
{
	const struct audit_context *ctx = current->audit_context;

	return ctx && !ctx->dummy;
}

int audit_signal_info(int sig, struct task_struct *t)
{
	struct audit_context *ctx = current->audit_context;

	// Keeps ordinary signals cheap: the collector is entered when the target is the daemon, or
	// when signal rules exist and the sender has a live context. A null context is allowed, since
	// the daemon case does not need one.
	if ((audit_pid && task_tgid_nr(t) == audit_pid) || (audit_signals && ctx && !ctx->dummy))
		return __audit_signal_info(sig, t);
	return 0;
}
