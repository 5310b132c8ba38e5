/*
 * The IMA rule language in the running kernel: which lines are taken and
 * what they hold, what an access (hook, mask, file) matches to, and
 * activating a written policy. The parse and match cases run against the
 * pending rule list, pointed at as the active one for the match cases.
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include "../../security/integrity/ima/ima.h"

namespace {

ssize_t parse(const char *line)
{
	char buf[160];
	strscpy(buf, line, sizeof(buf));
	return ima_parse_add_rule(buf);
}

struct ima_rule_entry *last_rule()
{
	return list_empty(&ima_temp_rules) ? nullptr : list_last_entry(&ima_temp_rules, struct ima_rule_entry, list);
}

void parse_rules(struct ktest *t)
{
	static constexpr struct {
		const char *line;
		ssize_t expect;
		unsigned int flags; /* for an accepted rule: the flags it must hold */
	} cases[] = {
		{ "measure func=FILE_CHECK mask=MAY_READ uid=0\n", 44, RULE_FUNC | RULE_MASK | RULE_UID },
		{ "  # a comment", 14, 0 },
		{ "", 1, 0 },
		{ "\t  ", 4, 0 },
		{ "pcr=11 measure", -EINVAL, 0 },
		{ "measure pcr=11", 15, RULE_PCR },
		{ "measure pcr=64", -EINVAL, 0 },
		{ "appraise appraise_type=imasig", 30, IINT_SIG_REQUIRED },
		{ "measure appraise_type=imasig", -EINVAL, 0 },
		{ "appraise appraise_type=modsig", -EINVAL, 0 },
		{ "measure uid=0 euid=0", -EINVAL, 0 },
		{ "measure euid=0", 15, RULE_EUID },
		{ "measure fowner=0 fowner=1", -EINVAL, 0 },
		{ "func=", -EINVAL, 0 },
		{ "measure func=", -EINVAL, 0 },
		{ "func=BPRM_CHECK", -EINVAL, 0 },
		{ "measure measure", -EINVAL, 0 },
		{ "measure dont_measure", -EINVAL, 0 },
		{ "measure func=bprm_check", -EINVAL, 0 },
		{ "measure func=BPRM_CHECK func=MMAP_CHECK", -EINVAL, 0 },
		{ "measure func=POST_SETATTR", -EINVAL, 0 },
		{ "measure mask=MAY_NOTHING", -EINVAL, 0 },
		{ "measure mask=^MAY_WRITE", 24, RULE_INMASK },
		{ "dont_measure fsmagic=0x9fa0", 28, RULE_FSMAGIC },
		{ "dont_measure fsmagic=+9fa0", 27, RULE_FSMAGIC },
		{ "measure fsmagic=zz", -EINVAL, 0 },
		{ "measure uid=4294967296", -EINVAL, 0 },
		{ "measure uid=abc", -EINVAL, 0 },
		{ "measure fsuuid=not-a-uuid", 26, RULE_FSUUID },
		{ "measure\tfunc=MMAP_CHECK  mask=MAY_EXEC", 39, RULE_FUNC | RULE_MASK },
		{ "audit permit_directio", 22, IINT_DIRECTIO_OK },
		{ "measure bogus", -EINVAL, 0 },
		{ "measure func=BPRM_CHECK\nmeasure", 24, RULE_FUNC },
	};
	for (const auto &c : cases) {
		ima_delete_rules();
		ssize_t got = parse(c.line);
		KTEST_CASE_EQ(t, c.line, got, c.expect);
		struct ima_rule_entry *r = last_rule();
		if (c.expect < 0 || !c.flags) {
			KTEST_CASE_EQ(t, c.line, r == nullptr, true);
			continue;
		}
		KTEST_CASE_EQ(t, c.line, r != nullptr && (r->flags & c.flags) == c.flags, true);
	}

	/* What the first accepted rule holds. */
	ima_delete_rules();
	KTEST_ASSERT(t, parse("measure func=FILE_CHECK mask=MAY_READ uid=0") > 0);
	struct ima_rule_entry *r = last_rule();
	KTEST_ASSERT(t, r);
	KTEST_EXPECT_EQ(t, r->action, MEASURE);
	KTEST_EXPECT_EQ(t, (int)r->func, (int)FILE_CHECK);
	KTEST_EXPECT_EQ(t, r->mask, 4);
	KTEST_EXPECT(t, uid_eq(r->uid, GLOBAL_ROOT_UID));
	KTEST_EXPECT(t, !uid_valid(r->fowner));

	KTEST_ASSERT(t, parse("dont_measure fsmagic=0x9fa0") > 0);
	KTEST_EXPECT_EQ(t, last_rule()->fsmagic, 0x9fa0ul);
	KTEST_ASSERT(t, parse("measure fsuuid=not-a-uuid") > 0);
	KTEST_EXPECT(t, !memchr_inv(last_rule()->fsuuid, 0, 16));
	KTEST_ASSERT(t, parse("measure fsuuid=00112233-4455-6677-8899-aabbccddeeff") > 0);
	KTEST_EXPECT_EQ(t, last_rule()->fsuuid[0], (u8)0x00);
	KTEST_EXPECT_EQ(t, last_rule()->fsuuid[15], (u8)0xff);
	KTEST_EXPECT_EQ(t, last_rule()->fsuuid[4], (u8)0x44);

	/* Hooks that need appraisal of their own are noted even when the rule is refused. */
	ima_delete_rules();
	KTEST_EXPECT_EQ(t, temp_ima_appraise, 0);
	KTEST_EXPECT(t, parse("audit func=MODULE_CHECK") > 0);
	KTEST_EXPECT(t, temp_ima_appraise & IMA_MODE_MODULES);
	KTEST_EXPECT_EQ(t, parse("dont_appraise func=FIRMWARE_CHECK bogus"), (ssize_t)-EINVAL);
	KTEST_EXPECT(t, temp_ima_appraise & IMA_MODE_FIRMWARE);
	KTEST_EXPECT_EQ(t, ima_check_policy(), 0);
	ima_delete_rules();
	KTEST_EXPECT_EQ(t, temp_ima_appraise, 0);
	KTEST_EXPECT_EQ(t, ima_check_policy(), -EINVAL);
}

void match_policy(struct ktest *t)
{
	static constexpr unsigned long PROC = 0x9fa0, EXT = 0xef53;
	static constexpr struct {
		const char *what;
		const char *rules[3];
		enum ima_hooks hook;
		int mask;
		unsigned long magic;
		uid_t owner;
		int wanted;
		int expect;
		int pcr;
	} cases[] = {
		{ "inmask hit", { "measure mask=^MAY_WRITE" }, FILE_CHECK, 6, EXT, 0, MEASURE, MEASURE, -1 },
		{ "inmask miss", { "measure mask=^MAY_WRITE" }, FILE_CHECK, 4, EXT, 0, MEASURE, 0, -1 },
		{ "mask exact", { "measure mask=MAY_READ" }, FILE_CHECK, 6, EXT, 0, MEASURE, 0, -1 },
		{ "proc kept out", { "dont_measure fsmagic=0x9fa0", "measure func=FILE_CHECK" }, FILE_CHECK, 4, PROC, 0,
		  MEASURE, 0, -1 },
		{ "proc measured", { "measure func=FILE_CHECK", "dont_measure fsmagic=0x9fa0" }, FILE_CHECK, 4, PROC, 0,
		  MEASURE, MEASURE, -1 },
		{ "other hook", { "measure func=BPRM_CHECK" }, FILE_CHECK, 4, EXT, 0, MEASURE, 0, -1 },
		{ "setattr passes func", { "measure func=BPRM_CHECK mask=MAY_EXEC" }, POST_SETATTR, 0, EXT, 0, MEASURE,
		  MEASURE, -1 },
		{ "pcr", { "measure func=BPRM_CHECK pcr=11" }, BPRM_CHECK, 1, EXT, 0, MEASURE, MEASURE, 11 },
		{ "owner first", { "measure fowner=0", "dont_measure" }, FILE_CHECK, 4, EXT, 0, MEASURE, MEASURE, -1 },
		{ "owner other", { "measure fowner=0", "dont_measure" }, FILE_CHECK, 4, EXT, 1000, MEASURE, 0, -1 },
		{ "uid of task", { "measure uid=0" }, FILE_CHECK, 4, EXT, 1000, MEASURE, MEASURE, -1 },
		{ "uid not task", { "measure uid=1000" }, FILE_CHECK, 4, EXT, 0, MEASURE, 0, -1 },
		{ "appraise exec", { "appraise func=BPRM_CHECK" }, BPRM_CHECK, 1, EXT, 0, APPRAISE,
		  APPRAISE | IINT_BPRM_APPRAISE, -1 },
		{ "appraise signed", { "appraise appraise_type=imasig" }, MMAP_CHECK, 1, EXT, 0, APPRAISE,
		  APPRAISE | IINT_FILE_APPRAISE | (int)IINT_SIG_REQUIRED, -1 },
		{ "not wanted", { "appraise func=BPRM_CHECK" }, BPRM_CHECK, 1, EXT, 0, MEASURE, 0, -1 },
		{ "each kind decided once", { "measure", "audit", "dont_measure" }, FILE_CHECK, 4, EXT, 0,
		  MEASURE | AUDIT, MEASURE | AUDIT, -1 },
	};

	struct super_block *sb = static_cast<struct super_block *>(kzalloc(sizeof(*sb), GFP_KERNEL));
	struct inode *inode = static_cast<struct inode *>(kzalloc(sizeof(*inode), GFP_KERNEL));
	KTEST_ASSERT(t, sb && inode);
	inode->i_sb = sb;

	/*
	 * Measurement is live: with no policy flag and appraisal off, no hook walks
	 * the pending list that this case points the active rules at and frees.
	 */
	struct list_head *saved = ima_rules;
	int saved_flag = ima_policy_flag, saved_appraise = ima_appraise;
	ima_policy_flag = 0;
	ima_appraise = 0;
	synchronize_rcu();
	ima_rules = &ima_temp_rules;
	for (const auto &c : cases) {
		ima_delete_rules();
		for (const char *line : c.rules)
			if (line)
				KTEST_CASE_EQ(t, c.what, parse(line) > 0, true);
		sb->s_magic = c.magic;
		inode->i_uid = KUIDT_INIT(c.owner);
		int pcr = -1;
		KTEST_CASE_EQ(t, c.what, ima_match_policy(inode, c.hook, c.mask, c.wanted, &pcr), c.expect);
		KTEST_CASE_EQ(t, c.what, pcr, c.pcr);
	}
	ima_delete_rules();
	ima_rules = saved;
	ima_appraise = saved_appraise;
	ima_policy_flag = saved_flag;
	kfree(inode);
	kfree(sb);
}

/* A written policy replaces the built-in rules for good; the case puts the old state back after. */
void update_policy_activates_written_rules(struct ktest *t)
{
	struct list_head *saved_rules = ima_rules;
	int saved_flag = ima_policy_flag;
	int saved_appraise = ima_appraise;

	KTEST_ASSERT(t, list_empty(&ima_policy_rules));
	ima_delete_rules();
	KTEST_ASSERT(t, parse("measure func=BPRM_CHECK") > 0);
	KTEST_ASSERT(t, parse("audit func=FILE_CHECK") > 0);
	KTEST_ASSERT(t, parse("dont_appraise fsmagic=0x9fa0") > 0);
	ima_policy_flag = APPRAISE;
	ima_update_policy();

	KTEST_EXPECT(t, ima_rules == &ima_policy_rules);
	KTEST_EXPECT(t, list_empty(&ima_temp_rules));
	KTEST_EXPECT_EQ(t, ima_policy_flag, MEASURE | AUDIT);
	struct ima_rule_entry *r;
	int order[3] = {}, n = 0;
	list_for_each_entry(r, &ima_policy_rules, list) {
		if (n < 3)
			order[n] = r->action;
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 3);
	KTEST_EXPECT(t, order[0] == MEASURE && order[1] == AUDIT && order[2] == DONT_APPRAISE);

	/* A second load appends behind the first. */
	KTEST_ASSERT(t, parse("measure func=MMAP_CHECK") > 0);
	ima_update_policy();
	KTEST_EXPECT_EQ(t, list_last_entry(&ima_policy_rules, struct ima_rule_entry, list)->func, MMAP_CHECK);

	/* The old rules come back before the written ones are freed under readers that may walk them. */
	ima_rules = saved_rules;
	ima_policy_flag = saved_flag;
	ima_appraise = saved_appraise;
	synchronize_rcu();
	list_splice_init(&ima_policy_rules, &ima_temp_rules);
	ima_delete_rules();
}

/*
 * A policy file's contents: each line is one rule, the bytes the rules
 * account for must be the whole file, and the walk never reads past its end.
 * Each text is placed in a larger buffer whose bytes past the given size
 * hold a rule of their own, which must never be taken.
 */
void policy_file_contents(struct ktest *t)
{
	static constexpr struct {
		const char *what;
		const char text[24];
		size_t size;
		int expect;
		int rules;
	} cases[] = {
		{ "two lines", "measure\naudit\n", 14, 0, 2 },
		{ "blank lines", "\n\n", 2, 0, 0 },
		{ "last line without newline", "measure\naudit", 13, -EINVAL, 2 },
		{ "bad rule", "measure\nbogus\naudit\n", 20, -EINVAL, 1 },
		{ "NUL inside a line", "measure\0xxxxx\n", 14, -EINVAL, 1 },
	};
	static const char beyond[] = "audit\naudit\naudit\n";

	for (const auto &c : cases) {
		char buf[sizeof(c.text) + sizeof(beyond)];
		memcpy(buf, c.text, c.size);
		memcpy(buf + c.size, beyond, sizeof(beyond));
		ima_delete_rules();
		KTEST_CASE_EQ(t, c.what, ima_parse_policy_data(buf, (loff_t)c.size), c.expect);
		int n = 0;
		struct ima_rule_entry *r;
		list_for_each_entry(r, &ima_temp_rules, list)
			n++;
		KTEST_CASE_EQ(t, c.what, n, c.rules);
	}
	ima_delete_rules();
}

/*
 * A walk of the active rules that a policy load switches to the loaded list
 * ends where it started. Each list's head sits in a rule that would match
 * every access; the rules in the lists never match, so a walk that runs past
 * its own head into the other list's sees that rule and answers "measure".
 */
struct rule_lists {
	struct ima_rule_entry heads[2];
	struct ima_rule_entry rules[2][32];
	struct list_head *saved;
};

int flip_active_rules(void *arg)
{
	auto *l = static_cast<struct rule_lists *>(arg);
	unsigned int i = 0;

	while (!kthread_should_stop())
		WRITE_ONCE(ima_rules, &l->heads[++i & 1].list);
	return 0;
}

void match_ends_at_its_own_head(struct ktest *t)
{
	auto *l = static_cast<struct rule_lists *>(kzalloc(sizeof(struct rule_lists), GFP_KERNEL));
	struct super_block *sb = static_cast<struct super_block *>(kzalloc(sizeof(*sb), GFP_KERNEL));
	struct inode *inode = static_cast<struct inode *>(kzalloc(sizeof(*inode), GFP_KERNEL));
	KTEST_ASSERT(t, l && sb && inode);
	inode->i_sb = sb;

	for (int h = 0; h < 2; h++) {
		l->heads[h].action = MEASURE;
		l->heads[h].uid = l->heads[h].fowner = INVALID_UID;
		INIT_LIST_HEAD(&l->heads[h].list);
		for (auto &r : l->rules[h]) {
			r.action = MEASURE;
			r.flags = RULE_FUNC;
			r.func = BPRM_CHECK;
			r.uid = r.fowner = INVALID_UID;
			list_add_tail(&r.list, &l->heads[h].list);
		}
	}

	/* Measurement is live: no hook may walk these lists while they are active. */
	l->saved = ima_rules;
	int saved_flag = ima_policy_flag, saved_appraise = ima_appraise;
	ima_policy_flag = 0;
	ima_appraise = 0;
	synchronize_rcu();
	ima_rules = &l->heads[0].list;

	struct task_struct *flipper = kthread_run(flip_active_rules, l, "ima_flip");
	KTEST_ASSERT(t, !IS_ERR(flipper));
	int wrong = 0;
	for (int i = 0; i < 200000 && !wrong; i++) {
		if (ima_match_policy(inode, FILE_CHECK, 4, MEASURE, nullptr) != 0)
			wrong++;
	}
	kthread_stop(flipper);
	KTEST_EXPECT_EQ(t, wrong, 0);

	ima_rules = l->saved;
	ima_appraise = saved_appraise;
	ima_policy_flag = saved_flag;
	synchronize_rcu();
	kfree(inode);
	kfree(sb);
	kfree(l);
}

/*
 * A security module whose rules are counted handles stamped with the
 * module's policy generation: "ima_test_t" compiles in every generation,
 * "ima_gone_t" only in generation 0. A handle from an older generation is
 * stale; any other matches every id. The module keeps a list of the handles
 * it made and leaves every other one alone: the hooks of all the security
 * modules see each rule, and in a boot that runs other suites another test
 * module's rules (the IPC suite's static ones) pass through them too.
 */
atomic_t handles_out;
int module_gen;

struct test_handle {
	struct list_head node;
	int gen;
};

LIST_HEAD(own_handles);
DEFINE_SPINLOCK(own_handles_lock);

bool own_handle(const void *lsmrule)
{
	bool own = false;
	spin_lock(&own_handles_lock);
	struct test_handle *h;
	list_for_each_entry(h, &own_handles, node)
		if (h == lsmrule) {
			own = true;
			break;
		}
	spin_unlock(&own_handles_lock);
	return own;
}

int count_rule_init(u32, u32, char *rulestr, void **lsmrule)
{
	if (strcmp(rulestr, "ima_test_t") && (strcmp(rulestr, "ima_gone_t") || READ_ONCE(module_gen)))
		return 0;
	auto *h = static_cast<struct test_handle *>(kmalloc(sizeof(struct test_handle), GFP_KERNEL));
	if (!h)
		return -ENOMEM;
	h->gen = READ_ONCE(module_gen);
	spin_lock(&own_handles_lock);
	list_add(&h->node, &own_handles);
	spin_unlock(&own_handles_lock);
	*lsmrule = h;
	atomic_inc(&handles_out);
	return 0;
}

int count_rule_match(u32, u32, u32, void *lsmrule, struct audit_context *)
{
	if (!own_handle(lsmrule))
		return 0;
	return static_cast<struct test_handle *>(lsmrule)->gen < READ_ONCE(module_gen) ? -ESTALE : 1;
}

void count_rule_free(void *lsmrule)
{
	if (!lsmrule || !own_handle(lsmrule))
		return;
	auto *h = static_cast<struct test_handle *>(lsmrule);
	spin_lock(&own_handles_lock);
	list_del(&h->node);
	spin_unlock(&own_handles_lock);
	atomic_dec(&handles_out);
	kfree(h);
}

struct security_hook_list count_hooks[] = {
	LSM_HOOK_INIT(audit_rule_init, count_rule_init),
	LSM_HOOK_INIT(audit_rule_match, count_rule_match),
	LSM_HOOK_INIT(audit_rule_free, count_rule_free),
};

void install_counting_module()
{
	static bool installed;
	if (!installed) {
		security_add_hooks(count_hooks, (int)ARRAY_SIZE(count_hooks));
		installed = true;
	}
}

/* Pending rules thrown away (a failed load) give their module handles back. */
void discarded_rules_free_module_handles(struct ktest *t)
{
	install_counting_module();
	ima_delete_rules();
	int before = atomic_read(&handles_out);
	KTEST_ASSERT(t, parse("measure obj_type=ima_test_t subj_type=ima_test_t") > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&handles_out), before + 2);
	KTEST_EXPECT_EQ(t, parse("measure obj_type=no_such_t"), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, parse("measure obj_type=ima_test_t obj_type=ima_test_t"), (ssize_t)-EINVAL);
	ima_delete_rules();
	KTEST_EXPECT_EQ(t, atomic_read(&handles_out), before);
}

/*
 * Loaded rules whose module conditions went stale are compiled anew: the
 * old handles are given back, and a condition the module no longer knows
 * fails at every later match, not only the first.
 */
void stale_module_conditions_compiled_anew(struct ktest *t)
{
	install_counting_module();
	KTEST_ASSERT(t, list_empty(&ima_policy_rules));
	ima_delete_rules();
	int before = atomic_read(&handles_out);
	KTEST_ASSERT(t, parse("measure func=BPRM_CHECK subj_type=ima_test_t") > 0);
	KTEST_ASSERT(t, parse("measure func=MMAP_CHECK subj_type=ima_gone_t") > 0);

	struct super_block *sb = static_cast<struct super_block *>(kzalloc(sizeof(*sb), GFP_KERNEL));
	struct inode *inode = static_cast<struct inode *>(kzalloc(sizeof(*inode), GFP_KERNEL));
	KTEST_ASSERT(t, sb && inode);
	inode->i_sb = sb;

	/* The rules become the loaded ones with the hooks off: no file access walks them. */
	struct list_head *saved_rules = ima_rules;
	int saved_flag = ima_policy_flag, saved_appraise = ima_appraise;
	ima_policy_flag = 0;
	ima_appraise = 0;
	synchronize_rcu();
	list_splice_tail_init(&ima_temp_rules, &ima_policy_rules);
	ima_rules = &ima_policy_rules;

	KTEST_EXPECT_EQ(t, ima_match_policy(inode, BPRM_CHECK, 1, MEASURE, nullptr), MEASURE);
	KTEST_EXPECT_EQ(t, ima_match_policy(inode, MMAP_CHECK, 1, MEASURE, nullptr), MEASURE);
	KTEST_EXPECT_EQ(t, atomic_read(&handles_out), before + 2);

	WRITE_ONCE(module_gen, 1);
	KTEST_EXPECT_EQ(t, ima_match_policy(inode, BPRM_CHECK, 1, MEASURE, nullptr), MEASURE);
	/* One fresh handle for "ima_test_t"; both old ones given back. */
	KTEST_EXPECT_EQ(t, atomic_read(&handles_out), before + 1);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, ima_match_policy(inode, MMAP_CHECK, 1, MEASURE, nullptr), 0);
	KTEST_EXPECT_EQ(t, ima_match_policy(inode, BPRM_CHECK, 1, MEASURE, nullptr), MEASURE);
	KTEST_EXPECT_EQ(t, atomic_read(&handles_out), before + 1);

	ima_rules = saved_rules;
	ima_appraise = saved_appraise;
	ima_policy_flag = saved_flag;
	synchronize_rcu();
	list_splice_init(&ima_policy_rules, &ima_temp_rules);
	ima_delete_rules();
	WRITE_ONCE(module_gen, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&handles_out), before);
	kfree(inode);
	kfree(sb);
}

} // namespace

KTEST_SUITE(ima_policy, KTEST_CASE(parse_rules), KTEST_CASE(match_policy),
	    KTEST_CASE(update_policy_activates_written_rules), KTEST_CASE(policy_file_contents),
	    KTEST_CASE(match_ends_at_its_own_head), KTEST_CASE(discarded_rules_free_module_handles),
	    KTEST_CASE(stale_module_conditions_compiled_anew));
