/*
 * Audit rules: the wire form sent by user space, its validation into the
 * kernel form, the six filter lists with their order and priorities, and
 * the simple evaluator of the user-message and record-type lists.
 *
 * Readers walk audit_filter_list and the inode buckets under RCU; every
 * change, and every walk of audit_rules_list, holds audit_filter_mutex.
 */
#include "audit.h"
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/namei.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <asm/syscall.h>

// Longest string a request may carry; audit_unpack_string answers a longer one with -ENAMETOOLONG
// before allocating.
#define AUDIT_MAX_STRING 4096

// Rules by list number, as the matching code walks them. A rule bound to one inode or to a watch
// sits in audit_inode_hash instead, so a walk of these lists does not meet it.
constinit struct list_head audit_filter_list[AUDIT_NR_FILTERS] = {
	LIST_HEAD_INIT(audit_filter_list[0]), LIST_HEAD_INIT(audit_filter_list[1]),
	LIST_HEAD_INIT(audit_filter_list[2]), LIST_HEAD_INIT(audit_filter_list[3]),
	LIST_HEAD_INIT(audit_filter_list[4]), LIST_HEAD_INIT(audit_filter_list[5]),
};
// Rules outside the user-message and record-type lists. Changed through audit_count_rule under
// audit_filter_mutex; a rule that was added must be taken off once.
constinit int audit_n_rules = 0;
constinit int audit_signals = 0;
DEFINE_MUTEX(audit_filter_mutex);

namespace {

// The same rules linked through rule.list, including those whose entry sits in an inode bucket, so
// that listing and label refresh find them in one place. RCU readers do not walk these lists,
// hence the plain list_del and list_replace.
constinit struct list_head audit_rules_list[AUDIT_NR_FILTERS] = {
	LIST_HEAD_INIT(audit_rules_list[0]), LIST_HEAD_INIT(audit_rules_list[1]),
	LIST_HEAD_INIT(audit_rules_list[2]), LIST_HEAD_INIT(audit_rules_list[3]),
	LIST_HEAD_INIT(audit_rules_list[4]), LIST_HEAD_INIT(audit_rules_list[5]),
};

// Priorities of exit rules start in the middle of the u64 range: appended rules count down from
// here, prepended ones count up from prio_high. The first prepended rule gets 0x7fffffffffffffff
// and the first appended one 0x7ffffffffffffffe, so a larger number means earlier in rule order.
constinit u64 prio_low = ~0ULL / 2;
constinit u64 prio_high = ~0ULL / 2 - 1;

#define AUDIT_UID_UNSET 0xffffffffU

struct audit_entry *err_ptr_entry(long error)
{
	return static_cast<struct audit_entry *>(ERR_PTR(error));
}

// Wire operators by internal number: the position is the Audit_* value, so the order must match
// that enumeration. audit_to_op searches the table, audit_krule_to_data indexes it for the way
// back.
constexpr u32 audit_ops[Audit_bad] = {
	AUDIT_EQUAL, AUDIT_NOT_EQUAL, AUDIT_BIT_MASK, AUDIT_BIT_TEST,
	AUDIT_LESS_THAN, AUDIT_GREATER_THAN, AUDIT_LESS_THAN_OR_EQUAL, AUDIT_GREATER_THAN_OR_EQUAL,
};

// An unknown operator runs off the end and yields Audit_bad, which the caller must test for before
// using the result as an index.
u32 audit_to_op(u32 op)
{
	u32 n;
	for (n = Audit_equal; n < Audit_bad && audit_ops[n] != op; n++)
		;
	return n;
}

// This also decides ownership: fields in these ranges own lsm_str and lsm_rule. Parsing, copying
// and freeing must use the same test, or strings leak or are freed twice.
bool is_lsm_field(u32 type)
{
	return (type >= AUDIT_SUBJ_USER && type <= AUDIT_SUBJ_CLR) ||
	       (type >= AUDIT_OBJ_USER && type <= AUDIT_OBJ_LEV_HIGH);
}

// These fields compare through f->uid, a kernel id translated from the sender's user namespace,
// not through the raw f->val.
bool is_uid_field(u32 type)
{
	return type == AUDIT_UID || type == AUDIT_EUID || type == AUDIT_SUID || type == AUDIT_FSUID ||
	       type == AUDIT_LOGINUID || type == AUDIT_OBJ_UID;
}

bool is_gid_field(u32 type)
{
	return type == AUDIT_GID || type == AUDIT_EGID || type == AUDIT_SGID || type == AUDIT_FSGID ||
	       type == AUDIT_OBJ_GID;
}

void audit_free_lsm_field(struct audit_field *f)
{
	if (is_lsm_field(f->type)) {
		kfree(f->lsm_str);
		security_audit_rule_free(f->lsm_rule);
	}
}

// Releases what an entry owns, complete or abandoned halfway: members not reached yet are null
// from the zeroed allocation. The tree reference is not dropped here, and the executable mark is
// merely put, so callers settle the tree and detach the mark first. It also runs as an RCU
// callback, so nothing in it may sleep.
void audit_free_rule(struct audit_entry *e)
{
	struct audit_krule *erule = &e->rule;

	if (erule->fields)
		for (u32 i = 0; i < erule->field_count; i++)
			audit_free_lsm_field(&erule->fields[i]);
	if (erule->watch)
		audit_put_watch(erule->watch);
	if (erule->exe)
		audit_put_mark(erule->exe);
	kfree(erule->fields);
	kfree(erule->filterkey);
	kfree(e);
}

} // namespace

// Queued after the entry is unlinked, so that a reader already on the entry finishes before its
// memory goes.
extern "C" void audit_free_rule_rcu(struct callback_head *head)
{
	audit_free_rule(container_of(head, struct audit_entry, rcu));
}

namespace {

// Returns null on failure, not an error pointer. field_count stays 0 in the new entry; the caller
// sets it.
struct audit_entry *audit_init_entry(u32 field_count)
{
	auto *entry = static_cast<struct audit_entry *>(kzalloc(sizeof(struct audit_entry), GFP_KERNEL));
	if (unlikely(!entry))
		return nullptr;
	auto *fields = static_cast<struct audit_field *>(kcalloc(field_count, sizeof(struct audit_field), GFP_KERNEL));
	// A rule may have no fields, so a null array is a failure only when some were asked for.
	if (unlikely(!fields && field_count)) {
		kfree(entry);
		return nullptr;
	}
	entry->rule.fields = fields;
	return entry;
}

/* Which checks of the field table a field passes. */
int audit_field_valid(struct audit_entry *entry, struct audit_field *f)
{
	// This switch ties fields to the lists that can hold them, so listnr must be set before the
	// call; the next one checks operator and value.
	switch (f->type) {
	case AUDIT_MSGTYPE:
		if (entry->rule.listnr != AUDIT_FILTER_TYPE && entry->rule.listnr != AUDIT_FILTER_USER)
			return -EINVAL;
		break;
	case AUDIT_EXE:
		if (entry->rule.listnr != AUDIT_FILTER_EXIT)
			return -EINVAL;
		break;
	}

	switch (f->type) {
	case AUDIT_UID:
	case AUDIT_EUID:
	case AUDIT_SUID:
	case AUDIT_FSUID:
	case AUDIT_LOGINUID:
	case AUDIT_OBJ_UID:
	case AUDIT_GID:
	case AUDIT_EGID:
	case AUDIT_SGID:
	case AUDIT_FSGID:
	case AUDIT_OBJ_GID:
	case AUDIT_PID:
	case AUDIT_PERS:
	case AUDIT_MSGTYPE:
	case AUDIT_PPID:
	case AUDIT_DEVMAJOR:
	case AUDIT_DEVMINOR:
	case AUDIT_EXIT:
	case AUDIT_SUCCESS:
	case AUDIT_INODE:
		if (f->op == Audit_bitmask || f->op == Audit_bittest)
			return -EINVAL;
		break;
	case AUDIT_ARG0:
	case AUDIT_ARG1:
	case AUDIT_ARG2:
	case AUDIT_ARG3:
	case AUDIT_SUBJ_USER:
	case AUDIT_SUBJ_ROLE:
	case AUDIT_SUBJ_TYPE:
	case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR:
	case AUDIT_OBJ_USER:
	case AUDIT_OBJ_ROLE:
	case AUDIT_OBJ_TYPE:
	case AUDIT_OBJ_LEV_LOW:
	case AUDIT_OBJ_LEV_HIGH:
	case AUDIT_WATCH:
	case AUDIT_DIR:
	case AUDIT_FILTERKEY:
		break;
	case AUDIT_LOGINUID_SET:
		// The value is 0 or 1, and falling through holds the operator to equal or not equal.
		if (f->val > 1)
			return -EINVAL;
		[[fallthrough]];
	case AUDIT_ARCH:
		if (f->op != Audit_not_equal && f->op != Audit_equal)
			return -EINVAL;
		break;
	case AUDIT_PERM:
		// Four permission bits at most: 5 passes, 16 does not.
		if (f->val & ~15U)
			return -EINVAL;
		break;
	case AUDIT_FILETYPE:
		if (f->val & ~S_IFMT)
			return -EINVAL;
		break;
	case AUDIT_FIELD_COMPARE:
		if (f->val > 25)
			return -EINVAL;
		break;
	case AUDIT_EXE:
		if (f->op != Audit_equal)
			return -EINVAL;
		break;
	default:
		// An unknown field fails the whole rule; with a condition silently dropped it would match
		// more than was asked.
		return -EINVAL;
	}
	return 0;
}

// The answer depends on the mask and the architecture field alone, so a copy of a rule or an equal
// deletion request gives the same one. That keeps audit_signals balanced.
int audit_match_signal(struct audit_entry *entry)
{
	struct audit_field *arch = entry->rule.arch_f;

	/* Without an architecture the number alone is ambiguous: either class counts. */
	if (!arch)
		return audit_mask_meets_class(AUDIT_CLASS_SIGNAL, entry->rule.mask) ||
		       audit_mask_meets_class(AUDIT_CLASS_SIGNAL_32, entry->rule.mask);
	if (audit_classify_arch(arch->val))
		return audit_mask_meets_class(AUDIT_CLASS_SIGNAL_32, entry->rule.mask);
	return audit_mask_meets_class(AUDIT_CLASS_SIGNAL, entry->rule.mask);
}

/* Converts a request into an entry, or an error pointer. */
struct audit_entry *audit_data_to_entry(struct audit_rule_data *data, size_t datasz)
{
	struct audit_entry *entry;
	void *bufp;
	// Bytes left for strings after the fixed header. The subtraction is unsigned, so datasz must
	// be at least the size of that header.
	size_t remain = datasz - sizeof(struct audit_rule_data);
	u32 listnr = data->flags & ~AUDIT_FILTER_PREPEND;
	int err = 0;
	u32 i;

	switch (listnr) {
	case AUDIT_FILTER_USER:
	case AUDIT_FILTER_TASK:
	case AUDIT_FILTER_EXIT:
	case AUDIT_FILTER_TYPE:
		break;
	case AUDIT_FILTER_ENTRY:
		if (data->action == AUDIT_ALWAYS)
			return err_ptr_entry(-EINVAL);
		break;
	default:
		return err_ptr_entry(-EINVAL);
	}
	if (unlikely(data->action == AUDIT_POSSIBLE)) {
		pr_err("auditfilter: AUDIT_POSSIBLE is deprecated\n");
		return err_ptr_entry(-EINVAL);
	}
	if (data->action != AUDIT_NEVER && data->action != AUDIT_ALWAYS)
		return err_ptr_entry(-EINVAL);
	// Checked before field_count sizes the allocation and indexes the request's arrays.
	if (data->field_count > AUDIT_MAX_FIELDS)
		return err_ptr_entry(-EINVAL);

	entry = audit_init_entry(data->field_count);
	if (!entry)
		return err_ptr_entry(-ENOMEM);
	entry->rule.flags = data->flags & AUDIT_FILTER_PREPEND;
	entry->rule.listnr = listnr;
	entry->rule.action = data->action;
	entry->rule.field_count = data->field_count;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		entry->rule.mask[i] = data->mask[i];
	// The topmost mask bits name syscall classes, not syscalls: class 0 is bit 31 of the last
	// word, class 1 is bit 30. A set class bit is cleared and the syscalls of the class are merged
	// in, so later code sees plain syscall bits.
	for (int i = 0; i < AUDIT_SYSCALL_CLASSES; i++) {
		int bit = AUDIT_BITMASK_SIZE * 32 - i - 1;
		u32 *p = &entry->rule.mask[bit / 32];
		u32 b = 1U << (bit % 32);
		if (!(*p & b))
			continue;
		*p &= ~b;
		audit_or_class(i, entry->rule.mask);
	}

	bufp = data->buf;
	for (i = 0; i < data->field_count; i++) {
		struct audit_field *f = &entry->rule.fields[i];
		char *str;
		size_t f_val;

		// Preset for the exits below that set no code of their own; it is set again once
		// audit_field_valid has overwritten it with 0.
		err = -EINVAL;
		f->op = audit_to_op(data->fieldflags[i]);
		if (f->op == Audit_bad)
			goto exit_free;
		f->type = data->fields[i];
		f_val = data->values[i];

		/* The legacy spelling of "login uid unset". */
		if (f->type == AUDIT_LOGINUID && f_val == AUDIT_UID_UNSET) {
			// The comparison becomes a yes-or-no field: "not equal to 0xffffffff" turns into "set,
			// not equal to 0", true for a task with a valid login uid. Left alone, the value would
			// make an invalid kuid and the rule would be refused. The flag lets
			// audit_krule_to_data list the rule as it was sent.
			f->type = AUDIT_LOGINUID_SET;
			f_val = 0;
			entry->rule.pflags |= AUDIT_LOGINUID_LEGACY;
		}
		// For string fields this is the length of the text, not a value to compare.
		f->val = (u32)f_val;
		err = audit_field_valid(entry, f);
		if (err)
			goto exit_free;
		err = -EINVAL;

		if (is_uid_field(f->type)) {
			// An id without a mapping in the sender's user namespace comes out invalid and fails
			// the rule.
			f->uid = make_kuid(current_user_ns(), (uid_t)f_val);
			if (!uid_valid(f->uid))
				goto exit_free;
		} else if (is_gid_field(f->type)) {
			f->gid = make_kgid(current_user_ns(), (gid_t)f_val);
			if (!gid_valid(f->gid))
				goto exit_free;
		}
		if (is_lsm_field(f->type)) {
			str = audit_unpack_string(&bufp, &remain, f_val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			// buflen sums the string lengths without terminators; audit_krule_to_data sizes its
			// reply by it.
			entry->rule.buflen += (u32)f_val;
			f->lsm_str = str;
			err = security_audit_rule_init(f->type, f->op, str, &f->lsm_rule);
			if (err == -EINVAL) {
				// Not fatal: the field keeps its text, from which audit_dupe_rule compiles it
				// again when the rule is copied.
				pr_warn("auditfilter: audit rule for LSM '%s' is invalid\n", str);
				err = 0;
			} else if (err) {
				// exit_free cuts field_count to i and so passes this field by; its string must go
				// here.
				kfree(str);
				f->lsm_str = nullptr;
				f->lsm_rule = nullptr;
				goto exit_free;
			}
		}

		switch (f->type) {
		case AUDIT_ARCH:
			entry->rule.arch_f = f;
			break;
		case AUDIT_WATCH:
			str = audit_unpack_string(&bufp, &remain, f_val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			// On success the watch takes over str as its path; on failure the string is still ours
			// to free.
			err = audit_to_watch(&entry->rule, str, (int)f_val, f->op);
			if (err) {
				kfree(str);
				goto exit_free;
			}
			entry->rule.buflen += (u32)f_val;
			break;
		case AUDIT_DIR:
			str = audit_unpack_string(&bufp, &remain, f_val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			err = audit_make_tree(&entry->rule, str, f->op);
			// Unlike a watch, the tree does not take over str, which goes whether or not the call
			// worked.
			kfree(str);
			if (err)
				goto exit_free;
			entry->rule.buflen += (u32)f_val;
			break;
		case AUDIT_EXE: {
			// One executable per rule; err is still -EINVAL for this exit.
			if (entry->rule.exe || f_val > PATH_MAX)
				goto exit_free;
			str = audit_unpack_string(&bufp, &remain, f_val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			struct audit_fsnotify_mark *mark = audit_alloc_mark(&entry->rule, str, (int)f_val);
			if (IS_ERR(mark)) {
				kfree(str);
				err = (int)PTR_ERR(mark);
				goto exit_free;
			}
			entry->rule.exe = mark;
			entry->rule.buflen += (u32)f_val;
			break;
		}
		case AUDIT_INODE:
			// An inode field excludes a second one, a watch and a tree, since each ties the rule
			// to its objects in a different way.
			if (entry->rule.listnr != AUDIT_FILTER_EXIT || entry->rule.inode_f || entry->rule.watch ||
			    entry->rule.tree || (f->op != Audit_equal && f->op != Audit_not_equal))
				goto exit_free;
			entry->rule.inode_f = f;
			break;
		case AUDIT_FILTERKEY:
			if (entry->rule.filterkey || f_val > AUDIT_MAX_KEY_LEN)
				goto exit_free;
			str = audit_unpack_string(&bufp, &remain, f_val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			entry->rule.buflen += (u32)f_val;
			entry->rule.filterkey = str;
			break;
		}
	}
	// Inode buckets serve equality alone. A "not this inode" rule has to be tried on other inodes
	// too, so it loses inode_f and audit_rule_home files it on the plain list. Doing this after
	// the loop lets the loop still refuse a second inode field.
	if (entry->rule.inode_f && entry->rule.inode_f->op == Audit_not_equal)
		entry->rule.inode_f = nullptr;
	return entry;

exit_free:
	/* The failing field and those after it hold nothing of their own. */
	entry->rule.field_count = i;
	// audit_free_rule leaves the tree alone, so the reference taken while parsing goes here.
	if (entry->rule.tree)
		audit_put_tree(entry->rule.tree);
	if (entry->rule.exe)
		audit_remove_mark_rule(&entry->rule);
	audit_free_rule(entry);
	return err_ptr_entry(err);
}

/* Whether two rules are the same rule (the deletion key). */
int audit_compare_rule(struct audit_krule *a, struct audit_krule *b)
{
	// Returns 0 for equal, as strcmp does. Fields compare by position, so the same conditions in
	// another order make a different rule.
	if (a->flags != b->flags || a->pflags != b->pflags || a->listnr != b->listnr || a->action != b->action ||
	    a->field_count != b->field_count)
		return 1;
	for (u32 i = 0; i < a->field_count; i++) {
		if (a->fields[i].type != b->fields[i].type || a->fields[i].op != b->fields[i].op)
			return 1;
		u32 type = a->fields[i].type;
		// String fields compare by text, because their val is just a length: "abc" and "xyz" both
		// have 3.
		bool same;
		if (is_lsm_field(type))
			same = !strcmp(a->fields[i].lsm_str, b->fields[i].lsm_str);
		else if (type == AUDIT_FILTERKEY)
			same = !strcmp(a->filterkey, b->filterkey);
		else if (type == AUDIT_WATCH)
			same = !strcmp(audit_watch_path(a->watch), audit_watch_path(b->watch));
		else if (type == AUDIT_EXE)
			same = !strcmp(audit_mark_path(a->exe), audit_mark_path(b->exe));
		else if (type == AUDIT_DIR)
			same = !strcmp(audit_tree_path(a->tree), audit_tree_path(b->tree));
		else if (is_uid_field(type))
			same = uid_eq(a->fields[i].uid, b->fields[i].uid);
		else if (is_gid_field(type))
			same = gid_eq(a->fields[i].gid, b->fields[i].gid);
		else
			same = a->fields[i].val == b->fields[i].val;
		if (!same)
			return 1;
	}
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		if (a->mask[i] != b->mask[i])
			return 1;
	return 0;
}

// The bucket is the low bits of the inode number, as in the watch code's audit_hash_ino; with 32
// buckets, inode 100 would go to bucket 4. The mask needs a bucket count that is a power of two.
struct list_head *audit_rule_home(struct audit_entry *entry)
{
	if (entry->rule.inode_f)
		return &audit_inode_hash[entry->rule.inode_f->val & (AUDIT_INODE_BUCKETS - 1)];
	return &audit_filter_list[entry->rule.listnr];
}

// Serves adding, to refuse a duplicate, and deleting. *p is set even when nothing is found; for a
// watch rule it is provisional until audit_add_watch replaces it.
struct audit_entry *audit_find_rule_locked(struct audit_entry *entry, struct list_head **p)
{
	lockdep_assert_held(&audit_filter_mutex);
	struct audit_entry *e;

	*p = audit_rule_home(entry);
	if (entry->rule.watch) {
		/* Its bucket follows the watched inode, which the request does not know. */
		for (auto &bucket : audit_inode_hash)
			list_for_each_entry(e, &bucket, list) {
				if (!audit_compare_rule(&entry->rule, &e->rule))
					return e;
			}
		return nullptr;
	}
	list_for_each_entry(e, *p, list) {
		if (!audit_compare_rule(&entry->rule, &e->rule))
			return e;
	}
	return nullptr;
}


// Attaching to a watch or tree can fail, so it comes before the entry is counted and made visible
// to readers. On an error the entry stays the caller's to free, but its tree reference is already
// settled.
int audit_add_rule(struct audit_entry *entry)
{
	/* Attaching a watch drops and retakes the mutex: no guard. */
	mutex_lock(&audit_filter_mutex);
	struct list_head *list;

	struct audit_tree *tree = entry->rule.tree;

	if (audit_find_rule_locked(entry, &list)) {
		mutex_unlock(&audit_filter_mutex);
		if (tree)
			audit_put_tree(tree);
		return -EEXIST;
	}
	if (entry->rule.watch) {
		// Replaces list with the right inode bucket, known once the path has been looked up.
		int err = audit_add_watch(&entry->rule, &list);
		if (err) {
			mutex_unlock(&audit_filter_mutex);
			return err;
		}
	}
	/* On failure the tree is dropped by its attacher. */
	if (tree) {
		int err = audit_add_tree_rule(&entry->rule);
		if (err) {
			mutex_unlock(&audit_filter_mutex);
			return err;
		}
	}
	// Exit rules are spread over the plain list and the inode buckets, so their order cannot be
	// read off one list; prio carries it. Rules of the other lists get one constant.
	if (entry->rule.listnr == AUDIT_FILTER_EXIT) {
		if (entry->rule.flags & AUDIT_FILTER_PREPEND)
			entry->rule.prio = ++prio_high;
		else
			entry->rule.prio = --prio_low;
	} else {
		entry->rule.prio = ~0ULL;
	}
	if (entry->rule.flags & AUDIT_FILTER_PREPEND) {
		list_add(&entry->rule.list, &audit_rules_list[entry->rule.listnr]);
		// From here readers may see the entry, so its fields and priority must be filled in by
		// now.
		list_add_rcu(&entry->list, list);
		// The flag has done its work once the rule is linked; the installed rule is listed without
		// it.
		entry->rule.flags &= ~AUDIT_FILTER_PREPEND;
	} else {
		list_add_tail(&entry->rule.list, &audit_rules_list[entry->rule.listnr]);
		list_add_tail_rcu(&entry->list, list);
	}
	audit_count_rule(entry, 1);
	mutex_unlock(&audit_filter_mutex);
	return 0;
}

} // namespace

namespace {

// e is the installed rule and entry the parsed request that equals it. e is freed after a grace
// period, while entry stays with the caller.
int remove_matching_rule(struct audit_entry *entry)
{
	MutexGuard guard(audit_filter_mutex);
	struct list_head *list;
	struct audit_entry *e = audit_find_rule_locked(entry, &list);

	if (!e)
		return -ENOENT;
	// Attachments are undone under the mutex while e is still whole. The references e itself holds
	// on its watch and mark are dropped later, by audit_free_rule.
	if (e->rule.watch)
		audit_remove_watch_rule(&e->rule);
	if (e->rule.tree)
		audit_remove_tree_rule(&e->rule);
	if (e->rule.exe)
		audit_remove_mark_rule(&e->rule);
	/* The signal count uses the request's mask and architecture, as adding did. */
	audit_count_rule(entry, -1);
	list_del_rcu(&e->list);
	list_del(&e->rule.list);
	call_rcu(&e->rcu, audit_free_rule_rcu);
	return 0;
}

} // namespace

// The request is just a search key: its own watch was never attached to a directory. Returns
// -ENOENT when no installed rule equals it.
extern "C" int audit_del_rule(struct audit_entry *entry)
{
	struct audit_tree *tree = entry->rule.tree;

	/* The request's own tree reference goes once the rule is found or not. */
	int err = remove_matching_rule(entry);
	if (tree)
		audit_put_tree(tree);
	return err;
}

// dir is 1 for a rule coming in and -1 for one going. The list number limits audit_n_rules but not
// audit_signals. The caller holds audit_filter_mutex.
extern "C" void audit_count_rule(struct audit_entry *entry, int dir)
{
	if (entry->rule.listnr != AUDIT_FILTER_USER && entry->rule.listnr != AUDIT_FILTER_TYPE)
		audit_n_rules += dir;
	if (audit_match_signal(entry))
		audit_signals += dir;
}

// Here entry is the installed rule itself, so there is no search. rlist is not touched: the caller
// has to take the rule off its watch first, as the watch code does.
extern "C" void audit_kill_rule_locked(struct audit_entry *entry)
{
	lockdep_assert_held(&audit_filter_mutex);
	if (entry->rule.exe)
		audit_remove_mark_rule(&entry->rule);
	audit_count_rule(entry, -1);
	list_del_rcu(&entry->list);
	list_del(&entry->rule.list);
	call_rcu(&entry->rcu, audit_free_rule_rcu);
}

/*
 * A copy of a rule for a changed watch or a refreshed policy: its own
 * fields, label rules, key and executable mark; the watch is shared with a
 * new reference, the tree without one.
 */
extern "C" struct audit_entry *audit_dupe_rule(struct audit_krule *old)
{
	u32 fcount = old->field_count;
	struct audit_entry *entry = audit_init_entry(fcount);
	int err = 0;

	if (unlikely(!entry))
		return err_ptr_entry(-ENOMEM);
	struct audit_krule *nrule = &entry->rule;
	nrule->pflags = old->pflags;
	nrule->flags = old->flags;
	nrule->listnr = old->listnr;
	nrule->action = old->action;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		nrule->mask[i] = old->mask[i];
	nrule->prio = old->prio;
	nrule->buflen = old->buflen;
	nrule->tree = old->tree;
	// Values, operators and ids are good as copied. The label pointers copied along still belong
	// to the old rule until the loop replaces them.
	if (fcount)
		memcpy(nrule->fields, old->fields, sizeof(struct audit_field) * fcount);
	nrule->field_count = fcount;
	// arch_f and inode_f point into the fields array and must be rebased: old fields + 2 becomes
	// new fields + 2. A plain copy would dangle once the old rule is freed.
	if (old->arch_f)
		nrule->arch_f = nrule->fields + (old->arch_f - old->fields);
	if (old->inode_f)
		nrule->inode_f = nrule->fields + (old->inode_f - old->fields);

	for (u32 i = 0; i < fcount; i++) {
		struct audit_field *nf = &nrule->fields[i];

		if (is_lsm_field(nf->type)) {
			const char *text = old->fields[i].lsm_str;
			// Cleared before anything can fail, so that audit_free_rule does not release the old
			// rule's compiled form.
			nf->lsm_rule = nullptr;
			nf->lsm_str = kstrdup(text, GFP_KERNEL);
			if (unlikely(!nf->lsm_str)) {
				err = -ENOMEM;
			} else {
				// Compiled from the text, not shared, so a copy made after a policy change follows
				// the new policy.
				err = security_audit_rule_init(nf->type, nf->op, nf->lsm_str, &nf->lsm_rule);
				if (err == -EINVAL) {
					pr_warn("auditfilter: audit rule for LSM '%s' is invalid\n", nf->lsm_str);
					err = 0;
				}
			}
		} else if (nf->type == AUDIT_FILTERKEY) {
			nrule->filterkey = kstrdup(old->filterkey, GFP_KERNEL);
			if (unlikely(!nrule->filterkey))
				err = -ENOMEM;
		} else if (nf->type == AUDIT_EXE) {
			err = audit_dupe_exe(nrule, old);
		}
		if (err) {
			/* Fields past this one still point at the old rule's strings. */
			for (u32 j = i + 1; j < fcount; j++)
				if (is_lsm_field(nrule->fields[j].type)) {
					nrule->fields[j].lsm_str = nullptr;
					nrule->fields[j].lsm_rule = nullptr;
				}
			if (nrule->exe)
				audit_remove_mark_rule(nrule);
			audit_free_rule(entry);
			return err_ptr_entry(err);
		}
	}
	// Taken last, so the failure path above has no watch reference to give back.
	if (old->watch) {
		audit_get_watch(old->watch);
		nrule->watch = old->watch;
	}
	return entry;
}

namespace {

// Both callers' work is done and the mutex released by now, so GFP_KERNEL may sleep. res is 1 for
// success. With auditing off or no buffer the record is skipped silently.
void audit_log_rule_change(const char *action, struct audit_krule *rule, int res)
{
	struct audit_buffer *ab;

	if (!audit_enabled)
		return;
	ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_session_info(ab);
	audit_log_task_context(ab);
	audit_log_format(ab, " op=\"%s\"", action);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=%d", rule->listnr, res);
	audit_log_end(ab);
}

/* The wire form of a rule, for listing. */
struct audit_rule_data *audit_krule_to_data(struct audit_krule *krule, size_t *size)
{
	*size = sizeof(struct audit_rule_data) + krule->buflen;
	// Zeroed because buflen is summed up in the loop and unused array slots are part of the reply.
	auto *data = static_cast<struct audit_rule_data *>(kzalloc(*size, GFP_KERNEL));
	if (unlikely(!data))
		return nullptr;
	char *bufp = data->buf;

	data->flags = krule->flags | krule->listnr;
	data->action = krule->action;
	data->field_count = krule->field_count;
	for (u32 i = 0; i < data->field_count; i++) {
		struct audit_field *f = &krule->fields[i];
		const char *s = nullptr;

		data->fields[i] = f->type;
		data->fieldflags[i] = audit_ops[f->op];
		if (is_lsm_field(f->type))
			s = f->lsm_str;
		else if (f->type == AUDIT_FILTERKEY)
			s = krule->filterkey;
		else if (f->type == AUDIT_WATCH)
			s = audit_watch_path(krule->watch);
		else if (f->type == AUDIT_EXE)
			s = audit_mark_path(krule->exe);
		else if (f->type == AUDIT_DIR)
			s = audit_tree_path(krule->tree);
		// Strings are laid end to end without terminators and values[i] gives the length: "abc"
		// and "de" become "abcde" with values 3 and 2 and buflen 5.
		if (s) {
			size_t n = strlen(s);
			memcpy(bufp, s, n);
			bufp += n;
			data->buflen += (u32)n;
			data->values[i] = (u32)n;
		} else if (f->type == AUDIT_LOGINUID_SET && (krule->pflags & AUDIT_LOGINUID_LEGACY) && !f->val) {
			data->fields[i] = AUDIT_LOGINUID;
			data->values[i] = AUDIT_UID_UNSET;
		} else if (is_uid_field(f->type)) {
			// Ids are given in the reader's user namespace, which need not be the one the rule was
			// added from.
			data->values[i] = from_kuid(current_user_ns(), f->uid);
		} else if (is_gid_field(f->type)) {
			data->values[i] = from_kgid(current_user_ns(), f->gid);
		} else {
			data->values[i] = f->val;
		}
	}
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		data->mask[i] = krule->mask[i];
	return data;
}

} // namespace

// Cuts the next len bytes off the request as a terminated copy that the caller owns. *bufp and
// *remain move on success alone: with 10 bytes remaining, a string of 4 leaves 6. Failure is an
// error pointer, not null.
extern "C" char *audit_unpack_string(void **bufp, size_t *remain, size_t len)
{
	char *str;

	// Refusing length 0 means that a key or path has at least one byte.
	if (!*bufp || len == 0 || len > *remain)
		return static_cast<char *>(ERR_PTR(-EINVAL));
	if (len > AUDIT_MAX_STRING)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	str = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (unlikely(!str))
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	memcpy(str, *bufp, len);
	str[len] = 0;
	*bufp = static_cast<char *>(*bufp) + len;
	*remain -= len;
	return str;
}

// Parses, acts, then logs the outcome. An entry that was added belongs to the lists; a failed one,
// and a deletion request in either case, is freed here. A type other than AUDIT_ADD_RULE is taken
// as a deletion.
extern "C" int audit_rule_change(int type, u32, int, void *data, size_t datasz)
{
	struct audit_entry *entry = audit_data_to_entry(static_cast<struct audit_rule_data *>(data), datasz);
	int err;

	if (IS_ERR(entry))
		return (int)PTR_ERR(entry);
	if (type == AUDIT_ADD_RULE) {
		err = audit_add_rule(entry);
		audit_log_rule_change("add_rule", &entry->rule, !err);
		if (err) {
			if (entry->rule.exe)
				audit_remove_mark_rule(&entry->rule);
			audit_free_rule(entry);
		}
	} else {
		err = audit_del_rule(entry);
		audit_log_rule_change("remove_rule", &entry->rule, !err);
		// The request got an executable mark of its own while parsing, apart from that of the
		// installed rule.
		if (entry->rule.exe)
			audit_remove_mark_rule(&entry->rule);
		audit_free_rule(entry);
	}
	return err;
}

namespace {

/* A rule with fields the security module interprets is replaced by a copy compiled anew. */
int update_lsm_rule_locked(struct audit_krule *r)
{
	struct audit_entry *entry = container_of(r, struct audit_entry, rule);
	int err = 0;

	lockdep_assert_held(&audit_filter_mutex);
	if (!security_audit_rule_known(r))
		return 0;
	// The copy comes before the old mark is detached, because audit_dupe_exe works from the old
	// rule.
	struct audit_entry *nentry = audit_dupe_rule(r);
	if (entry->rule.exe)
		audit_remove_mark_rule(&entry->rule);
	if (IS_ERR(nentry)) {
		err = (int)PTR_ERR(nentry);
		audit_panic("error updating LSM filters");
		if (r->watch || r->tree)
			list_del_init(&r->rlist);
		// Without a copy the rule leaves the filters and so the counts. A successful replacement
		// leaves the counts as they are.
		audit_count_rule(entry, -1);
		list_del_rcu(&entry->list);
		list_del(&r->list);
	} else {
		if (r->watch || r->tree)
			list_replace_init(&r->rlist, &nentry->rule.rlist);
		// The copy takes the same place and carries the same prio, so matching order is unchanged;
		// a reader meets either the old entry or the new one.
		list_replace_rcu(&entry->list, &nentry->list);
		list_replace(&r->list, &nentry->rule.list);
	}
	call_rcu(&entry->rcu, audit_free_rule_rcu);
	return err;
}

} // namespace

// A rule that cannot be rebuilt is dropped and the walk goes on; the first error is returned.
extern "C" int audit_update_lsm_rules(void)
{
	struct audit_krule *r, *n;
	int err = 0;

	MutexGuard guard(audit_filter_mutex);
	for (auto &rules : audit_rules_list)
		list_for_each_entry_safe(r, n, &rules, list) {
			int res = update_lsm_rule_locked(r);
			if (!err)
				err = res;
		}
	return err;
}

// Replies are built under the mutex, so rules cannot change during the walk, and sent after its
// release.
extern "C" int audit_list_rules_send(struct sk_buff *request_skb, int seq)
{
	u32 portid = NETLINK_CB(request_skb).portid;
	struct sk_buff_head queue;
	struct sk_buff *skb;

	skb_queue_head_init(&queue);
	{
		MutexGuard guard(audit_filter_mutex);
		for (int i = 0; i < AUDIT_NR_FILTERS; i++) {
			struct audit_krule *r;
			list_for_each_entry(r, &audit_rules_list[i], list) {
				size_t size;
				struct audit_rule_data *data = audit_krule_to_data(r, &size);
				if (unlikely(!data))
					break;
				skb = audit_make_reply(portid, seq, AUDIT_LIST_RULES, 0, 1, data, (int)size);
				kfree(data);
				if (skb)
					skb_queue_tail(&queue, skb);
			}
		}
	}
	// An empty message closes the listing, also when no rule is loaded.
	skb = audit_make_reply(portid, seq, AUDIT_LIST_RULES, 1, 1, nullptr, 0);
	if (skb)
		skb_queue_tail(&queue, skb);
	return audit_send_list_queue(&queue, request_skb);
}

// Both sides are unsigned, so a negative number passed in compares as a large one: -1 is greater
// than 1.
extern "C" int audit_comparator(u32 left, u32 op, u32 right)
{
	switch (op) {
	case Audit_equal:
		return left == right;
	case Audit_not_equal:
		return left != right;
	case Audit_lt:
		return left < right;
	case Audit_le:
		return left <= right;
	case Audit_gt:
		return left > right;
	case Audit_ge:
		return left >= right;
	case Audit_bitmask:
		// One shared bit is enough here, while Audit_bittest needs all bits of right: for left 6
		// and right 3 the common part is 2, so this gives 1 and the bit test 0.
		return (left & right) != 0;
	case Audit_bittest:
		return (left & right) == right;
	default:
		return 0;
	}
}

namespace {

uid_t id_val(kuid_t id) { return __kuid_val(id); }
gid_t id_val(kgid_t id) { return __kgid_val(id); }

/* Ids compare as kernel ids, with the relational operators only. */
template <typename Id> int audit_id_comparator(Id left, u32 op, Id right)
{
	switch (op) {
	case Audit_equal:
	case Audit_not_equal:
	case Audit_lt:
	case Audit_le:
	case Audit_gt:
	case Audit_ge:
		return audit_comparator(id_val(left), op, id_val(right));
	default:
		return 0;
	}
}

} // namespace

extern "C" int audit_uid_comparator(kuid_t left, u32 op, kuid_t right)
{
	return audit_id_comparator(left, op, right);
}

extern "C" int audit_gid_comparator(kgid_t left, u32 op, kgid_t right)
{
	return audit_id_comparator(left, op, right);
}

// Judges the current task and msgtype: 1 keeps the message, 0 drops it. Rules are tried in list
// order and the first match decides; without a match the answer is 1.
extern "C" int audit_filter(int msgtype, unsigned int listtype)
{
	struct audit_entry *e;
	int ret = 1;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &audit_filter_list[listtype], list) {
		int result = 0;
		for (u32 i = 0; i < e->rule.field_count; i++) {
			struct audit_field *f = &e->rule.fields[i];

			switch (f->type) {
			case AUDIT_PID:
				result = audit_comparator((u32)task_pid_nr(current), f->op, f->val);
				break;
			case AUDIT_UID:
				result = audit_uid_comparator(current_uid(), f->op, f->uid);
				break;
			case AUDIT_GID:
				result = audit_gid_comparator(current_gid(), f->op, f->gid);
				break;
			case AUDIT_LOGINUID:
				result = audit_uid_comparator(audit_get_loginuid(current), f->op, f->uid);
				break;
			case AUDIT_LOGINUID_SET:
				result = audit_comparator(uid_valid(audit_get_loginuid(current)) ? 1 : 0, f->op, f->val);
				break;
			case AUDIT_MSGTYPE:
				result = audit_comparator((u32)msgtype, f->op, f->val);
				break;
			case AUDIT_SUBJ_USER:
			case AUDIT_SUBJ_ROLE:
			case AUDIT_SUBJ_TYPE:
			case AUDIT_SUBJ_SEN:
			case AUDIT_SUBJ_CLR:
				if (f->lsm_rule) {
					u32 sid;
					security_task_getsecid(current, &sid);
					result = security_audit_rule_match(sid, f->type, f->op, f->lsm_rule, nullptr);
					// An error from the security module ends the search with ret still 1, so the
					// message is kept.
					if (result < 0)
						goto unlock_and_return;
				}
				break;
			default:
				// A field that cannot be judged here ends the whole search, not just this rule,
				// and the message is kept.
				goto unlock_and_return;
			}
			if (!result)
				break;
		}
		// A rule without fields matches nothing here.
		if (result > 0 && e->rule.field_count) {
			// On the record-type list a match drops the message whatever the action says;
			// elsewhere AUDIT_NEVER drops it and AUDIT_ALWAYS keeps it.
			if (e->rule.action == AUDIT_NEVER || listtype == AUDIT_FILTER_TYPE)
				ret = 0;
			break;
		}
	}
unlock_and_return:
	rcu_read_unlock();
	return ret;
}
