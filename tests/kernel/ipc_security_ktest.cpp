/*
 * System V IPC as a security module sees it: a module of the test's own
 * refuses one check at a time and the user program tests/user/ipc_lsm.c
 * sees each refusal where it belongs (the call fails with the module's
 * error or -EACCES, nothing half-made stays behind). The module hands a
 * blob to every object and message of the program; all must come back.
 *
 * A check refuses only while the caller (or, for a receive, the receiving
 * task) is named "lsm-refuse" and the object's key says this check:
 * KEY_BASE | kind | check. Calls without an object refuse under that name
 * alone; a message's blob and the mapping check under names of their own.
 * Everything else passes, so the module stays harmless to the boot. It
 * also gives security ids, with contexts, to a task and two sets for the
 * audit records of a call, accepts an audit-rule label whose copies fail on
 * demand, and a subject label that matches the task it names.
 */
#include <varno/ktest.h>
#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/ipc.h>
#include <varno/msg.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/atomic.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/audit.h>
#include <varno/process_calls.h>
#include <varno/slab.h>
#include "ktest_uprog.h"
#include "../../kernel/audit.h"

namespace {

constexpr key_t KEY_BASE = 0x4c534d00;
constexpr int REFUSAL = -ENOKEY;

enum Check { ALLOC = 1, ASSOCIATE = 2, PERMISSION = 3, OPERATION = 4, CONTROL = 5, RECEIVE = 6 };

/* The blob every object and message of the program carries. */
char blob_tag;
atomic_t objects_given, objects_back, messages_given, messages_back;

bool named(const struct task_struct *p, const char *name)
{
	return !strncmp(p->comm, name, sizeof(p->comm));
}

bool ours(const struct kern_ipc_perm *perm)
{
	return (perm->key & ~0xff) == KEY_BASE;
}

bool refusing(const struct kern_ipc_perm *perm, Check check, const struct task_struct *who = current)
{
	if (!named(who, "lsm-refuse"))
		return false;
	return !perm || (ours(perm) && (perm->key & 0xf) == check);
}

/* Each kind's record begins with its permission record. */
struct kern_ipc_perm *perm_of(void *object)
{
	return static_cast<struct kern_ipc_perm *>(object);
}

int object_alloc(void *object)
{
	struct kern_ipc_perm *perm = perm_of(object);
	if (!ours(perm))
		return 0;
	if (refusing(perm, ALLOC))
		return REFUSAL;
	perm->security = &blob_tag;
	atomic_inc(&objects_given);
	return 0;
}

void object_free(void *object)
{
	struct kern_ipc_perm *perm = perm_of(object);
	if (perm->security != &blob_tag)
		return;
	perm->security = nullptr;
	atomic_inc(&objects_back);
}

int check(void *object, Check which)
{
	return object && refusing(perm_of(object), which) ? REFUSAL : 0;
}

/* Control calls without an object (the info commands) refuse by name alone. */
int control(void *object, int cmd)
{
	(void)cmd;
	if (!object)
		return named(current, "lsm-refuse") ? REFUSAL : 0;
	return check(object, CONTROL);
}

int ipc_permission(struct kern_ipc_perm *perm, short flag)
{
	(void)flag;
	return refusing(perm, PERMISSION) ? REFUSAL : 0;
}

int msg_alloc(struct msg_msg *msg)
{
	if (named(current, "lsm-refuse-msg"))
		return REFUSAL;
	if (!named(current, "ipc_lsm") && !named(current, "lsm-refuse"))
		return 0;
	msg->security = &blob_tag;
	atomic_inc(&messages_given);
	return 0;
}

void msg_free(struct msg_msg *msg)
{
	if (msg->security != &blob_tag)
		return;
	msg->security = nullptr;
	atomic_inc(&messages_back);
}

int msgrcv(struct msg_queue *msq, struct msg_msg *, struct task_struct *target, long, int)
{
	return refusing(perm_of(msq), RECEIVE, target) ? REFUSAL : 0;
}

int mmap_file(struct file *, unsigned long, unsigned long, unsigned long)
{
	return named(current, "lsm-refuse-map") ? REFUSAL : 0;
}

/* Security ids for the audit records of tests/user/audit_nl.c's "--contexts". */
constexpr u32 SID_SUBJECT = 0x4c5301, SID_OBJECT = 0x4c5302, SID_BARE = 0x4c5303;
enum { NAMED_OBJECT = 7, BARE_OBJECT = 8 };

void task_getsecid(struct task_struct *p, u32 *secid)
{
	if (named(p, "lsm-subj"))
		*secid = SID_SUBJECT;
}

void ipc_getsecid(struct kern_ipc_perm *perm, u32 *secid)
{
	if (ours(perm) && (perm->key & 0xf) == NAMED_OBJECT)
		*secid = SID_OBJECT;
	else if (ours(perm) && (perm->key & 0xf) == BARE_OBJECT)
		*secid = SID_BARE;
}

int secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	static char subject[] = "lsm_subject_t", object[] = "lsm_object_t";
	char *ctx = secid == SID_SUBJECT ? subject : secid == SID_OBJECT ? object : nullptr;
	if (secid == SID_BARE)
		return -EINVAL;
	if (!ctx)
		return -EOPNOTSUPP;
	*secdata = ctx;
	*seclen = (u32)strlen(ctx);
	return 0;
}

/*
 * Rules on the label "lsm_dupe_fails": accepted, except that a copy made
 * for a task named "lsm-refuse" fails as if out of memory.
 */
char dupe_rule;

/* Rules on the label "lsm_subject_t": they match the task named "lsm-subj" alone. */
char subject_rule;

int audit_rule_init(u32, u32, char *rulestr, void **lsmrule)
{
	if (!strcmp(rulestr, "lsm_subject_t")) {
		*lsmrule = &subject_rule;
		return 0;
	}
	if (strcmp(rulestr, "lsm_dupe_fails"))
		return 0;
	if (named(current, "lsm-refuse"))
		return -ENOMEM;
	*lsmrule = &dupe_rule;
	return 0;
}

int audit_rule_match(u32 secid, u32, u32 op, void *lsmrule, struct audit_context *)
{
	if (lsmrule != &subject_rule)
		return 0;
	return op == Audit_equal ? secid == SID_SUBJECT : secid != SID_SUBJECT;
}

struct security_hook_list hooks[] = {
	LSM_HOOK_INIT(audit_rule_init, audit_rule_init),
	LSM_HOOK_INIT(audit_rule_match, audit_rule_match),
	LSM_HOOK_INIT(task_getsecid, task_getsecid),
	LSM_HOOK_INIT(ipc_getsecid, ipc_getsecid),
	LSM_HOOK_INIT(secid_to_secctx, secid_to_secctx),
	LSM_HOOK_INIT(ipc_permission, ipc_permission),
	LSM_HOOK_INIT(msg_msg_alloc_security, msg_alloc),
	LSM_HOOK_INIT(msg_msg_free_security, msg_free),
	LSM_HOOK_INIT(msg_queue_alloc_security, [](struct msg_queue *q) { return object_alloc(q); }),
	LSM_HOOK_INIT(msg_queue_free_security, [](struct msg_queue *q) { object_free(q); }),
	LSM_HOOK_INIT(msg_queue_associate, [](struct msg_queue *q, int) { return check(q, ASSOCIATE); }),
	LSM_HOOK_INIT(msg_queue_msgctl, [](struct msg_queue *q, int cmd) { return control(q, cmd); }),
	LSM_HOOK_INIT(msg_queue_msgsnd,
		      [](struct msg_queue *q, struct msg_msg *, int) { return check(q, OPERATION); }),
	LSM_HOOK_INIT(msg_queue_msgrcv, msgrcv),
	LSM_HOOK_INIT(shm_alloc_security, [](struct shmid_kernel *s) { return object_alloc(s); }),
	LSM_HOOK_INIT(shm_free_security, [](struct shmid_kernel *s) { object_free(s); }),
	LSM_HOOK_INIT(shm_associate, [](struct shmid_kernel *s, int) { return check(s, ASSOCIATE); }),
	LSM_HOOK_INIT(shm_shmctl, [](struct shmid_kernel *s, int cmd) { return control(s, cmd); }),
	LSM_HOOK_INIT(shm_shmat, [](struct shmid_kernel *s, char *, int) { return check(s, OPERATION); }),
	LSM_HOOK_INIT(sem_alloc_security, [](struct sem_array *s) { return object_alloc(s); }),
	LSM_HOOK_INIT(sem_free_security, [](struct sem_array *s) { object_free(s); }),
	LSM_HOOK_INIT(sem_associate, [](struct sem_array *s, int) { return check(s, ASSOCIATE); }),
	LSM_HOOK_INIT(sem_semctl, [](struct sem_array *s, int cmd) { return control(s, cmd); }),
	LSM_HOOK_INIT(sem_semop,
		      [](struct sem_array *s, struct sembuf *, unsigned, int) { return check(s, OPERATION); }),
	LSM_HOOK_INIT(mmap_file, mmap_file),
};

void install_once()
{
	static bool installed;
	if (!installed) {
		security_add_hooks(hooks, (int)ARRAY_SIZE(hooks));
		installed = true;
	}
}

void refusals_where_they_belong(struct ktest *t)
{
	install_once();
	int objects = atomic_read(&objects_given), messages = atomic_read(&messages_given);
	static const char *const lines[] = { "ipc_lsm: semaphores passed", "ipc_lsm: message queues passed",
					     "ipc_lsm: shared memory passed", "ipc_lsm: passed", nullptr };
	ktest_uprog::check_run(t, { "ipc_lsm", nullptr, lines });

	/* Removed objects and freed messages give their blobs back after a grace period. */
	rcu_barrier();
	KTEST_EXPECT(t, atomic_read(&objects_given) > objects);
	KTEST_EXPECT(t, atomic_read(&messages_given) > messages);
	KTEST_EXPECT_EQ(t, atomic_read(&objects_back), atomic_read(&objects_given));
	KTEST_EXPECT_EQ(t, atomic_read(&messages_back), atomic_read(&messages_given));
}

/* The subject's and the object's contexts in the records of an audited call. */
void audit_records_carry_contexts(struct ktest *t)
{
	install_once();
	static const char *const args[] = { "--contexts", nullptr };
	static const char *const lines[] = { "audit_nl: security contexts", "audit_nl: passed", nullptr };
	ktest_uprog::check_run(t, { "audit_nl", args, lines });
}

/* A watch rule dropped because its copy failed leaves the counts that gate the filters. */
void failed_watch_copy_drops_its_count(struct ktest *t)
{
	install_once();
	int rules = audit_n_rules;
	static const char *const args[] = { "--dupe", nullptr };
	static const char *const lines[] = { "audit_nl: failed watch copy", "audit_nl: passed", nullptr };
	ktest_uprog::check_run(t, { "audit_nl", args, lines });
	KTEST_EXPECT_EQ(t, audit_n_rules, rules);
}

/*
 * A rule of the user-message or the record-type list on a subject label
 * tests the security id of the task that sends or produces: a record type
 * of no other use keeps the rules away from the boot's own records.
 */
void message_lists_test_the_subjects_label(struct ktest *t)
{
	install_once();
	constexpr u32 TYPE = 1999;
	static const char label[] = "lsm_subject_t";
	size_t size = sizeof(struct audit_rule_data) + sizeof(label) - 1;
	auto *rule = static_cast<struct audit_rule_data *>(kzalloc(size, GFP_KERNEL));
	KTEST_ASSERT(t, rule);
	rule->field_count = 2;
	rule->fields[0] = AUDIT_MSGTYPE;
	rule->fieldflags[0] = AUDIT_EQUAL;
	rule->values[0] = TYPE;
	rule->fields[1] = AUDIT_SUBJ_TYPE;
	rule->fieldflags[1] = AUDIT_EQUAL;
	rule->values[1] = sizeof(label) - 1;
	rule->buflen = sizeof(label) - 1;
	memcpy(rule->buf, label, sizeof(label) - 1);

	char comm[TASK_COMM_LEN];
	memcpy(comm, current->comm, sizeof(comm));
	const struct {
		const char *what;
		u32 list;
		const char *name;
		int keep;
	} cases[] = {
		{ "exclude list, labelled task", AUDIT_FILTER_TYPE, "lsm-subj", 0 },
		{ "exclude list, other task", AUDIT_FILTER_TYPE, "lsm-other", 1 },
		{ "user list, labelled task", AUDIT_FILTER_USER, "lsm-subj", 0 },
		{ "user list, other task", AUDIT_FILTER_USER, "lsm-other", 1 },
	};
	for (const auto &c : cases) {
		rule->flags = c.list;
		rule->action = AUDIT_NEVER;
		KTEST_CASE_EQ(t, c.what, audit_rule_change(AUDIT_ADD_RULE, 0, 0, rule, size), 0);
		__set_task_comm(current, c.name, false);
		int keep = audit_filter((int)TYPE, c.list);
		__set_task_comm(current, comm, false);
		KTEST_CASE_EQ(t, c.what, keep, c.keep);
		KTEST_CASE_EQ(t, c.what, audit_rule_change(AUDIT_DEL_RULE, 0, 0, rule, size), 0);
	}
	kfree(rule);
}

} // namespace

KTEST_SUITE(ipc_security, KTEST_CASE(refusals_where_they_belong), KTEST_CASE(audit_records_carry_contexts),
	    KTEST_CASE(failed_watch_copy_drops_its_count), KTEST_CASE(message_lists_test_the_subjects_label));
