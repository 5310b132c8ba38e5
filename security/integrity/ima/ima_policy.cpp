/*
 * The IMA rule language: parsing one rule per line, the built-in rule sets
 * the boot options choose, activating a loaded policy, and matching an
 * access (inode, hook, access mask) against the active rules to an action
 * word. The first matching rule of each kind (measure, appraise, audit)
 * decides that kind.
 */
#include "ima.h"
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uuid.h>

// The actions that ask for work. Each DONT_ action is the bit just above its counterpart, which
// the shifts in ima_match_policy rely on.
#define IMA_DO_MASK (MEASURE | APPRAISE | AUDIT)

extern "C" {

// Built-in rules live in the first list and loaded ones in the second. The third gathers the rules
// of a load in progress, where no matcher sees them until ima_update_policy splices them in.
LIST_HEAD(ima_default_rules);
LIST_HEAD(ima_policy_rules);
LIST_HEAD(ima_temp_rules);
/* The built-in rules until start-up fills them: questions asked before (or without) start-up match nothing. */
struct list_head *ima_rules = &ima_default_rules;
// The union of the actions the active rules can ask for. Zero lets the hooks return before they
// look at any rule.
int ima_policy_flag;
int ima_appraise = IMA_MODE_ENFORCE;
// Appraise modes gathered while rules are parsed. They take effect when ima_update_policy_flag
// merges them into ima_appraise, and ima_delete_rules drops them.
int temp_ima_appraise;

} // extern "C"

namespace {

// Zero means that no built-in measurement set was chosen; the boot option handlers fill it before
// ima_init_policy reads it.
int ima_policy;
bool ima_use_appraise_tcb;

/* ---- built-in rules ---- */

constexpr struct ima_rule_entry fsmagic_rule(int action, unsigned long magic)
{
	struct ima_rule_entry r = {};
	r.action = action;
	r.fsmagic = magic;
	r.flags = RULE_FSMAGIC;
	// User id 0 is root, so a zeroed field would look like a real id. The invalid id stands for
	// "no condition".
	r.uid = INVALID_UID;
	r.fowner = INVALID_UID;
	return r;
}

// A mask of 0 adds no mask condition. With inmask false the access must equal the mask exactly;
// with true one shared bit is enough. For MAY_READ (4) and a read-write access (6), the exact test
// fails, while 4 & 6 = 4 matches.
constexpr struct ima_rule_entry func_rule(enum ima_hooks func, int mask = 0, bool inmask = false, int uid_flag = 0)
{
	struct ima_rule_entry r = {};
	r.action = MEASURE;
	r.func = func;
	r.flags = RULE_FUNC;
	r.uid = INVALID_UID;
	r.fowner = INVALID_UID;
	if (mask) {
		r.mask = mask;
		r.flags |= inmask ? RULE_INMASK : RULE_MASK;
	}
	if (uid_flag) {
		r.uid = GLOBAL_ROOT_UID;
		r.flags |= uid_flag;
	}
	return r;
}

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0, SYSFS_MAGIC = 0x62656572, DEBUGFS_MAGIC = 0x64626720,
			TMPFS_MAGIC = 0x01021994, RAMFS_MAGIC = 0x858458f6, DEVPTS_SUPER_MAGIC = 0x1cd1,
			BINFMTFS_MAGIC = 0x42494e4d, SECURITYFS_MAGIC = 0x73636673, SEVARNOFS_MAGIC = 0xf97cff8c,
			CGROUP_SUPER_MAGIC = 0x27e0eb, NSFS_MAGIC = 0x6e736673;

// Not const, because append_rules links the entries into a list through their own list member.
// That also means a set may be appended only once.
constinit struct ima_rule_entry dont_measure_rules[] = {
	fsmagic_rule(DONT_MEASURE, PROC_SUPER_MAGIC),	fsmagic_rule(DONT_MEASURE, SYSFS_MAGIC),
	fsmagic_rule(DONT_MEASURE, DEBUGFS_MAGIC),	fsmagic_rule(DONT_MEASURE, TMPFS_MAGIC),
	fsmagic_rule(DONT_MEASURE, DEVPTS_SUPER_MAGIC), fsmagic_rule(DONT_MEASURE, BINFMTFS_MAGIC),
	fsmagic_rule(DONT_MEASURE, SECURITYFS_MAGIC),	fsmagic_rule(DONT_MEASURE, SEVARNOFS_MAGIC),
	fsmagic_rule(DONT_MEASURE, CGROUP_SUPER_MAGIC), fsmagic_rule(DONT_MEASURE, NSFS_MAGIC),
};

constexpr int MAY_EXEC = 1, MAY_WRITE = 2, MAY_READ = 4, MAY_APPEND = 8;

constinit struct ima_rule_entry original_measurement_rules[] = {
	func_rule(MMAP_CHECK, MAY_EXEC),
	func_rule(BPRM_CHECK, MAY_EXEC),
	func_rule(FILE_CHECK, MAY_READ, false, RULE_UID),
	func_rule(MODULE_CHECK),
	func_rule(FIRMWARE_CHECK),
};

// Unlike the original set, file reads match on any access that includes reading, and root counts
// by effective as well as real id. The two FILE_CHECK rules are alternatives, since one rule needs
// all its conditions to hold.
constinit struct ima_rule_entry default_measurement_rules[] = {
	func_rule(MMAP_CHECK, MAY_EXEC),
	func_rule(BPRM_CHECK, MAY_EXEC),
	func_rule(FILE_CHECK, MAY_READ, true, RULE_EUID),
	func_rule(FILE_CHECK, MAY_READ, true, RULE_UID),
	func_rule(MODULE_CHECK),
	func_rule(FIRMWARE_CHECK),
	func_rule(POLICY_CHECK),
};

constexpr struct ima_rule_entry appraise_root_owned()
{
	struct ima_rule_entry r = {};
	r.action = APPRAISE;
	r.fowner = GLOBAL_ROOT_UID;
	r.uid = INVALID_UID;
	r.flags = RULE_FOWNER;
	return r;
}

// The order matters: the first appraise match decides, so the file system exemptions must stand
// before the rule for root-owned files. A root-owned file on procfs meets DONT_APPRAISE first and
// is left alone.
constinit struct ima_rule_entry default_appraise_rules[] = {
	fsmagic_rule(DONT_APPRAISE, PROC_SUPER_MAGIC),	 fsmagic_rule(DONT_APPRAISE, SYSFS_MAGIC),
	fsmagic_rule(DONT_APPRAISE, DEBUGFS_MAGIC),	 fsmagic_rule(DONT_APPRAISE, TMPFS_MAGIC),
	fsmagic_rule(DONT_APPRAISE, RAMFS_MAGIC),	 fsmagic_rule(DONT_APPRAISE, DEVPTS_SUPER_MAGIC),
	fsmagic_rule(DONT_APPRAISE, BINFMTFS_MAGIC),	 fsmagic_rule(DONT_APPRAISE, SECURITYFS_MAGIC),
	fsmagic_rule(DONT_APPRAISE, SEVARNOFS_MAGIC),	 fsmagic_rule(DONT_APPRAISE, NSFS_MAGIC),
	fsmagic_rule(DONT_APPRAISE, CGROUP_SUPER_MAGIC), appraise_root_owned(),
};

template <size_t N>
void append_rules(struct ima_rule_entry (&rules)[N])
{
	for (auto &r : rules) {
		// Links the static entry itself rather than a copy, so the array must live as long as the
		// list.
		list_add_tail(&r.list, &ima_default_rules);
		if (r.func == POLICY_CHECK && r.action == APPRAISE)
			temp_ima_appraise |= IMA_MODE_POLICY;
	}
}

int default_measure_policy_setup(char *str)
{
	// The first option on the command line wins: with "ima_policy=tcb ima_tcb" the policy is
	// already DEFAULT_TCB when this runs, and it stays so.
	if (!ima_policy)
		ima_policy = ORIGINAL_TCB;
	return 1;
}

int policy_setup(char *str)
{
	// Any word but "tcb" is ignored without an error. Returning 1 tells the boot code that the
	// option was handled.
	if (!ima_policy && !strcmp(str, "tcb"))
		ima_policy = DEFAULT_TCB;
	return 1;
}

int default_appraise_policy_setup(char *str)
{
	ima_use_appraise_tcb = true;
	return 1;
}

/* ---- matching ---- */

/* Serialises re-creating the security-module conditions of the loaded rules. */
DEFINE_MUTEX(ima_lsm_update_mutex);

/*
 * Security-module conditions are compiled anew from their texts after the
 * module's policy changed under them. Each new handle is published before
 * the old one is freed, and the old ones only after a grace period, as
 * matchers on other processors may be using them. A condition whose text
 * no longer compiles is left without a handle; it is tried again at the
 * next update. Sleeps: called outside any RCU read section.
 */
void ima_lsm_update_rules()
{
	struct ima_rule_entry *entry;
	// Replaced handles wait here so that one grace period serves up to eight of them, instead of
	// one wait per condition.
	void *old[8];
	int n_old = 0;

	mutex_lock(&ima_lsm_update_mutex);
	list_for_each_entry(entry, &ima_policy_rules, list) {
		for (auto &l : entry->lsm) {
			if (!l.args_p)
				continue;
			void *fresh = nullptr;
			security_audit_rule_init((u32)l.type, Audit_equal, l.args_p, &fresh);
			void *prev = l.rule;
			rcu_assign_pointer(l.rule, fresh);
			if (!prev)
				continue;
			// The array is full: wait for the matchers, free the eight handles, then go on
			// collecting. A ninth replaced handle triggers this and lands in slot 0.
			if (n_old == (int)ARRAY_SIZE(old)) {
				synchronize_rcu();
				while (n_old)
					security_audit_rule_free(old[--n_old]);
			}
			old[n_old++] = prev;
		}
	}
	if (n_old) {
		synchronize_rcu();
		while (n_old)
			security_audit_rule_free(old[--n_old]);
	}
	mutex_unlock(&ima_lsm_update_mutex);
}

/*
 * Rules are never removed from the walked lists (the built-in ones are
 * static, loaded ones stay for good), so a matcher may leave its RCU read
 * section around the update and carry on from the same rule.
 */
bool ima_match_rules(struct ima_rule_entry *rule, struct inode *inode, enum ima_hooks func, int mask)
{
	const struct cred *cred = current_cred();

	// After an attribute change there is no access to compare, so POST_SETATTR skips the hook and
	// mask conditions and asks only whether some rule could apply to the file.
	if ((rule->flags & RULE_FUNC) && rule->func != func && func != POST_SETATTR)
		return false;
	if ((rule->flags & RULE_MASK) && rule->mask != mask && func != POST_SETATTR)
		return false;
	if ((rule->flags & RULE_INMASK) && !(rule->mask & mask) && func != POST_SETATTR)
		return false;
	if ((rule->flags & RULE_FSMAGIC) && rule->fsmagic != inode->i_sb->s_magic)
		return false;
	if ((rule->flags & RULE_FSUUID) && memcmp(rule->fsuuid, inode->i_sb->s_uuid, sizeof(rule->fsuuid)))
		return false;
	if ((rule->flags & RULE_UID) && !uid_eq(rule->uid, cred->uid))
		return false;
	if (rule->flags & RULE_EUID) {
		// A task with CAP_SETUID can switch between its ids, so any of the three counts. With a
		// rule for uid 0, effective id 1000 and saved id 0, the rule matches with the capability
		// and fails without it.
		if (has_capability_noaudit(current, CAP_SETUID)) {
			if (!uid_eq(rule->uid, cred->euid) && !uid_eq(rule->uid, cred->suid) &&
			    !uid_eq(rule->uid, cred->uid))
				return false;
		} else if (!uid_eq(rule->uid, cred->euid)) {
			return false;
		}
	}
	if ((rule->flags & RULE_FOWNER) && !uid_eq(rule->fowner, inode->i_uid))
		return false;

	/* A slot holds a condition when it holds its text; its handle may have gone with a module update. */
	for (int i = 0; i < MAX_LSM_RULES; i++) {
		bool retried = false;
		u32 sid;

		if (!rule->lsm[i].args_p)
			continue;
	retry:
		// Slots below LSM_SUBJ_USER describe the file and take the inode's label; the rest
		// describe the running task.
		if (i < LSM_SUBJ_USER)
			security_inode_getsecid(inode, &sid);
		else
			security_task_getsecid(current, &sid);
		void *handle = READ_ONCE(rule->lsm[i].rule);
		/* A condition the module no longer knows cannot hold. */
		if (!handle)
			return false;
		int rc = security_audit_rule_match(sid, (u32)rule->lsm[i].type, Audit_equal, handle, nullptr);
		// An error may mean that the module's policy changed under the handle, so the conditions
		// are rebuilt once and the test repeated. The rebuild sleeps, hence the RCU section is
		// left around it, and the jump goes back far enough to read the new handle. The retried
		// flag keeps a lasting error from looping.
		if (rc < 0 && !retried) {
			retried = true;
			rcu_read_unlock();
			ima_lsm_update_rules();
			rcu_read_lock();
			goto retry;
		}
		if (!rc)
			return false;
	}
	return true;
}

/* The per-access appraise bit of the hook a rule names. */
int get_subaction(struct ima_rule_entry *rule, enum ima_hooks func)
{
	// Without a hook condition the rule covers every hook, so the result is kept under the file
	// bit; process_measurement switches func to FILE_CHECK to match.
	if (!(rule->flags & RULE_FUNC))
		return IINT_FILE_APPRAISE;

	switch (func) {
	case MMAP_CHECK:
		return IINT_MMAP_APPRAISE;
	case BPRM_CHECK:
		return IINT_BPRM_APPRAISE;
	case FILE_CHECK:
	case POST_SETATTR:
		return IINT_FILE_APPRAISE;
	default:
		return IINT_READ_APPRAISE;
	}
}

/* ---- parsing ---- */

enum {
	Opt_err = -1,
	// The values are used in arithmetic: the five actions index a table in ima_parse_rule, and the
	// six label words give a slot by their distance from Opt_obj_user. Keep both runs unbroken and
	// in this order.
	Opt_measure = 1,
	Opt_dont_measure,
	Opt_appraise,
	Opt_dont_appraise,
	Opt_audit,
	Opt_obj_user,
	Opt_obj_role,
	Opt_obj_type,
	Opt_subj_user,
	Opt_subj_role,
	Opt_subj_type,
	Opt_func,
	Opt_mask,
	Opt_fsmagic,
	Opt_fsuuid,
	Opt_uid,
	Opt_euid,
	Opt_fowner,
	Opt_appraise_type,
	Opt_permit_directio,
	Opt_pcr,
};

struct policy_token {
	int token;
	const char *word;
	bool value;
};

constexpr policy_token policy_tokens[] = {
	{ Opt_measure, "measure", false },
	{ Opt_dont_measure, "dont_measure", false },
	{ Opt_appraise, "appraise", false },
	{ Opt_dont_appraise, "dont_appraise", false },
	{ Opt_audit, "audit", false },
	{ Opt_obj_user, "obj_user=", true },
	{ Opt_obj_role, "obj_role=", true },
	{ Opt_obj_type, "obj_type=", true },
	{ Opt_subj_user, "subj_user=", true },
	{ Opt_subj_role, "subj_role=", true },
	{ Opt_subj_type, "subj_type=", true },
	{ Opt_func, "func=", true },
	{ Opt_mask, "mask=", true },
	{ Opt_fsmagic, "fsmagic=", true },
	{ Opt_fsuuid, "fsuuid=", true },
	{ Opt_uid, "uid=", true },
	{ Opt_euid, "euid=", true },
	{ Opt_fowner, "fowner=", true },
	{ Opt_appraise_type, "appraise_type=", true },
	{ Opt_permit_directio, "permit_directio", false },
	{ Opt_pcr, "pcr=", true },
};

/* The word's token, and its value for the "name=value" words (which need a non-empty value). */
int match_policy_token(char *word, char **value)
{
	// Words without a value must match whole; the others match by prefix from the start of the
	// word, so "euid=0" is not taken for "uid=". For "mask=MAY_READ" the prefix is 5 long and the
	// value starts at "MAY_READ". A bare "mask=" matches nothing and ends as Opt_err.
	for (const auto &t : policy_tokens) {
		size_t n = strlen(t.word);
		if (!t.value) {
			if (!strcmp(word, t.word))
				return t.token;
		} else if (!strncmp(word, t.word, n) && word[n]) {
			*value = word + n;
			return t.token;
		}
	}
	return Opt_err;
}

void ima_log_string(struct audit_buffer *ab, const char *key, const char *value)
{
	if (!ab)
		return;
	audit_log_format(ab, "%s=", key);
	// The value comes from whoever writes the policy; this call encodes characters that could
	// otherwise forge further fields in the audit record.
	audit_log_untrustedstring(ab, value);
	audit_log_format(ab, " ");
}

// Compiles one label condition and keeps its text, because ima_lsm_update_rules needs the text to
// compile it again later. A slot that is already filled is refused.
int ima_lsm_rule_init(struct ima_rule_entry *entry, const char *args, int lsm_rule, int audit_type)
{
	auto &l = entry->lsm[lsm_rule];

	if (l.rule)
		return -EINVAL;
	l.args_p = kstrdup(args, GFP_KERNEL);
	if (!l.args_p)
		return -ENOMEM;
	l.type = audit_type;
	int result = security_audit_rule_init((u32)l.type, Audit_equal, l.args_p, &l.rule);
	// Without a handle the text is dropped too, since the matcher takes a slot with text for a
	// condition in use.
	if (!l.rule) {
		kfree(l.args_p);
		l.args_p = nullptr;
		return -EINVAL;
	}
	return result;
}

int parse_func(const char *v, enum ima_hooks *func)
{
	// PATH_CHECK and FILE_MMAP are second names for FILE_CHECK and MMAP_CHECK.
	static constexpr struct {
		const char *name;
		enum ima_hooks func;
	} funcs[] = {
		{ "FILE_CHECK", FILE_CHECK },	    { "PATH_CHECK", FILE_CHECK },
		{ "MODULE_CHECK", MODULE_CHECK },   { "FIRMWARE_CHECK", FIRMWARE_CHECK },
		{ "FILE_MMAP", MMAP_CHECK },	    { "MMAP_CHECK", MMAP_CHECK },
		{ "BPRM_CHECK", BPRM_CHECK },	    { "KEXEC_KERNEL_CHECK", KEXEC_KERNEL_CHECK },
		{ "KEXEC_INITRAMFS_CHECK", KEXEC_INITRAMFS_CHECK }, { "POLICY_CHECK", POLICY_CHECK },
	};
	for (const auto &f : funcs) {
		if (!strcmp(v, f.name)) {
			*func = f.func;
			return 0;
		}
	}
	return -EINVAL;
}

int parse_mask(const char *v, int *mask)
{
	static constexpr struct {
		const char *name;
		int mask;
	} masks[] = { { "MAY_EXEC", MAY_EXEC }, { "MAY_WRITE", MAY_WRITE }, { "MAY_READ", MAY_READ },
		      { "MAY_APPEND", MAY_APPEND } };
	// Only this local pointer moves past the '^'; the caller's still points at it and uses it to
	// choose RULE_INMASK over RULE_MASK.
	if (*v == '^')
		v++;
	for (const auto &m : masks) {
		if (!strcmp(v, m.name)) {
			*mask = m.mask;
			return 0;
		}
	}
	return -EINVAL;
}

/* A user id in the writer's namespace: decimal, 32 bits, mapping to a valid id. */
int parse_uid(const char *v, kuid_t *uid)
{
	unsigned long lnum;
	int result = kstrtoul(v, 10, &lnum);
	if (result)
		return result;
	*uid = make_kuid(current_user_ns(), (uid_t)lnum);
	// The comparison catches numbers cut down to 32 bits: 4294967296 becomes uid 0, which is
	// valid, but 0 differs from the parsed number and the rule is rejected.
	if (!uid_valid(*uid) || (uid_t)lnum != lnum)
		return -EINVAL;
	return 0;
}

int set_action(struct ima_rule_entry *entry, int action)
{
	// A rule carries exactly one action, so a second action word is an error.
	if (entry->action != UNKNOWN)
		return -EINVAL;
	entry->action = action;
	return 0;
}

// Fills a zeroed entry from one line, which strsep cuts up in place. The first bad word ends the
// parse, and the entry stays with the caller, which frees it on error. A null audit buffer only
// silences the logging.
int ima_parse_rule(char *rule, struct ima_rule_entry *entry)
{
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_INTEGRITY_RULE);
	int result = 0;
	char *p;

	entry->uid = INVALID_UID;
	entry->fowner = INVALID_UID;
	entry->action = UNKNOWN;

	while ((p = strsep(&rule, " \t")) != nullptr) {
		char *v = nullptr;

		// Two separators in a row give an empty word, which is skipped.
		if (!*p)
			continue;
		int token = match_policy_token(p, &v);
		switch (token) {
		case Opt_measure:
		case Opt_dont_measure:
		case Opt_appraise:
		case Opt_dont_appraise:
		case Opt_audit: {
			// Indexed by token: Opt_measure is 1 and Opt_audit is 5, so the leading 0 is only
			// padding.
			static constexpr int actions[] = { 0, MEASURE, DONT_MEASURE, APPRAISE, DONT_APPRAISE, AUDIT };
			ima_log_string(ab, "action", p);
			result = set_action(entry, actions[token]);
			break;
		}
		case Opt_func:
			ima_log_string(ab, "func", v);
			// A field that is already set means the word was given before, and repeats are
			// refused. The mask and fsmagic words work the same way.
			result = entry->func ? -EINVAL : parse_func(v, &entry->func);
			if (!result)
				entry->flags |= RULE_FUNC;
			break;
		case Opt_mask:
			ima_log_string(ab, "mask", v);
			result = entry->mask ? -EINVAL : parse_mask(v, &entry->mask);
			if (!result)
				entry->flags |= *v == '^' ? RULE_INMASK : RULE_MASK;
			break;
		case Opt_fsmagic:
			ima_log_string(ab, "fsmagic", v);
			// Read as hexadecimal, with or without a 0x prefix: "fsmagic=0x9fa0" names the same
			// file system as PROC_SUPER_MAGIC.
			result = entry->fsmagic ? -EINVAL : kstrtoul(v, 16, &entry->fsmagic);
			if (!result)
				entry->flags |= RULE_FSMAGIC;
			break;
		case Opt_fsuuid: {
			ima_log_string(ab, "fsuuid", v);
			if (memchr_inv(entry->fsuuid, 0, sizeof(entry->fsuuid))) {
				result = -EINVAL;
				break;
			}
			/* A malformed UUID is taken as all zeros. */
			uuid_be u;
			if (!uuid_be_to_bin(v, &u))
				memcpy(entry->fsuuid, &u, sizeof(entry->fsuuid));
			entry->flags |= RULE_FSUUID;
			break;
		}
		case Opt_uid:
		case Opt_euid:
			ima_log_string(ab, token == Opt_uid ? "uid" : "euid", v);
			// uid= and euid= share one field, so a rule may hold either of them but not both.
			result = uid_valid(entry->uid) ? -EINVAL : parse_uid(v, &entry->uid);
			if (!result)
				entry->flags |= token == Opt_uid ? RULE_UID : RULE_EUID;
			break;
		case Opt_fowner:
			ima_log_string(ab, "fowner", v);
			result = uid_valid(entry->fowner) ? -EINVAL : parse_uid(v, &entry->fowner);
			if (!result)
				entry->flags |= RULE_FOWNER;
			break;
		case Opt_obj_user:
		case Opt_obj_role:
		case Opt_obj_type:
		case Opt_subj_user:
		case Opt_subj_role:
		case Opt_subj_type: {
			static constexpr const char *labels[] = { "obj_user", "obj_role", "obj_type",
								  "subj_user", "subj_role", "subj_type" };
			static constexpr int audit_types[] = { 19, 20, 21, 13, 14, 15 };
			// For subj_user= the distance from Opt_obj_user is 3, which picks the fourth entry of
			// both tables. The matcher relies on the object conditions filling the slots before
			// the subject ones.
			int slot = token - Opt_obj_user;
			ima_log_string(ab, labels[slot], v);
			result = ima_lsm_rule_init(entry, v, slot, audit_types[slot]);
			break;
		}
		case Opt_appraise_type:
			// The action is checked as the words are read, so appraise must come earlier in the
			// line than appraise_type=. In the same way pcr= must follow measure.
			if (entry->action != APPRAISE) {
				result = -EINVAL;
				break;
			}
			ima_log_string(ab, "appraise_type", v);
			if (!strcmp(v, "imasig"))
				entry->flags |= IINT_SIG_REQUIRED;
			else
				result = -EINVAL;
			break;
		case Opt_permit_directio:
			entry->flags |= IINT_DIRECTIO_OK;
			break;
		case Opt_pcr:
			if (entry->action != MEASURE) {
				result = -EINVAL;
				break;
			}
			ima_log_string(ab, "pcr", v);
			// The upper bound keeps the register usable as a bit number in process_measurement,
			// which shifts 1UL by it; 63 is the highest bit of a 64-bit word.
			if (kstrtoint(v, 10, &entry->pcr) || entry->pcr < 0 || entry->pcr > 63)
				result = -EINVAL;
			else
				entry->flags |= RULE_PCR;
			break;
		default:
			ima_log_string(ab, "UNKNOWN", p);
			result = -EINVAL;
			break;
		}
		if (result)
			break;
	}

	// A line of conditions without an action is not a rule.
	if (!result && entry->action == UNKNOWN) {
		result = -EINVAL;
	} else if (entry->func == MODULE_CHECK) {
		temp_ima_appraise |= IMA_MODE_MODULES;
	} else if (entry->func == FIRMWARE_CHECK) {
		temp_ima_appraise |= IMA_MODE_FIRMWARE;
	} else if (entry->func == POLICY_CHECK) {
		temp_ima_appraise |= IMA_MODE_POLICY;
	}

	if (ab) {
		audit_log_format(ab, "res=%d", !result);
		audit_log_end(ab);
	}
	return result;
}

// Only for entries that no matcher can reach: a rule that failed to parse or one still on
// ima_temp_rules. There is no grace period here.
void ima_free_rule(struct ima_rule_entry *entry)
{
	for (auto &l : entry->lsm) {
		if (l.rule)
			security_audit_rule_free(l.rule);
		kfree(l.args_p);
	}
	kfree(entry);
}

} // namespace

__setup("ima_tcb", default_measure_policy_setup);
__setup("ima_policy=", policy_setup);
__setup("ima_appraise_tcb", default_appraise_policy_setup);

extern "C" {

ssize_t ima_parse_add_rule(char *rule)
{
	char *p = strsep(&rule, "\n");
	// The length includes the newline, so the writer knows how much was consumed: for "#x\n"
	// strsep leaves "#x" and the result is 2 + 1 = 3. It must be taken before the leading blanks
	// are skipped.
	ssize_t len = (ssize_t)strlen(p) + 1;

	p += strspn(p, " \t");
	if (*p == '#' || *p == '\0')
		return len;

	auto *entry = static_cast<struct ima_rule_entry *>(kzalloc(sizeof(struct ima_rule_entry), GFP_KERNEL));
	if (!entry) {
		integrity_audit_msg(AUDIT_INTEGRITY_STATUS, nullptr, nullptr, "update_policy", "-ENOMEM", -ENOMEM, 0);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&entry->list);

	int result = ima_parse_rule(p, entry);
	if (result) {
		ima_free_rule(entry);
		integrity_audit_msg(AUDIT_INTEGRITY_STATUS, nullptr, nullptr, "update_policy", "invalid-policy", result, 0);
		return result;
	}

	list_add_tail(&entry->list, &ima_temp_rules);
	return len;
}

int ima_match_policy(struct inode *inode, enum ima_hooks func, int mask, int flags, int *pcr)
{
	struct ima_rule_entry *entry;
	int action = 0;
	// Adds the DONT_ bit above each requested action, so that exempting rules are examined too.
	int actmask = flags | (flags << 1);

	rcu_read_lock();
	/*
	 * The walk ends at the head it started from: a load that switches the
	 * active list mid-walk would otherwise leave this walk in the old list
	 * looking for the new list's head, past its own.
	 */
	struct list_head *rules = READ_ONCE(ima_rules);
	list_for_each_entry_rcu(entry, rules, list) {
		if (!(entry->action & actmask))
			continue;
		if (!ima_match_rules(entry, inode, func, mask))
			continue;

		action |= (int)(entry->flags & IINT_RULE_BITS);
		action |= entry->action & IINT_DO_BITS;
		if (entry->action & APPRAISE)
			action |= get_subaction(entry, func);

		// Once a kind is decided, both its bits leave the mask and later rules of that kind are
		// skipped. A DONT_MEASURE match clears its own bit and, through the right shift, MEASURE,
		// while appraise and audit rules can still match.
		if (entry->action & IMA_DO_MASK)
			actmask &= ~(entry->action | entry->action << 1);
		else
			actmask &= ~(entry->action | entry->action >> 1);

		// pcr keeps the caller's default unless a matching rule names a register.
		if (pcr && (entry->flags & RULE_PCR))
			*pcr = entry->pcr;

		if (!actmask)
			break;
	}
	rcu_read_unlock();
	return action;
}

void ima_update_policy_flag(void)
{
	struct ima_rule_entry *entry;

	list_for_each_entry(entry, ima_rules, list) {
		// Exempting rules add nothing, because a policy made only of them never asks for work.
		// Bits are only added here, so a caller that replaces the rules has to clear the word
		// first.
		if (entry->action & IMA_DO_MASK)
			ima_policy_flag |= entry->action;
	}
	ima_appraise |= temp_ima_appraise;
	if (!ima_appraise)
		ima_policy_flag &= ~APPRAISE;
}

void ima_init_policy(void)
{
	// The exemptions go in before the measurement rules because the first match decides.
	if (ima_policy)
		append_rules(dont_measure_rules);
	if (ima_policy == ORIGINAL_TCB)
		append_rules(original_measurement_rules);
	else if (ima_policy == DEFAULT_TCB)
		append_rules(default_measurement_rules);
	if (ima_use_appraise_tcb)
		append_rules(default_appraise_rules);

	ima_rules = &ima_default_rules;
	ima_update_policy_flag();
}

// An empty load is refused, since activating it would replace the built-in rules with none.
int ima_check_policy(void) { return list_empty(&ima_temp_rules) ? -EINVAL : 0; }

/* Readers walking the active list see either its old end or the whole new tail. */
void ima_update_policy(void)
{
	synchronize_rcu();
	if (!list_empty(&ima_temp_rules)) {
		struct list_head *first = ima_temp_rules.next;
		struct list_head *last = ima_temp_rules.prev;
		struct list_head *old_tail = ima_policy_rules.prev;

		// The new chain is tied to the list head at its far end before the old tail points to it,
		// so a reader that steps onto the first new rule can always walk on to the end. If no
		// rules were loaded yet, old_tail is the head itself.
		last->next = &ima_policy_rules;
		first->prev = old_tail;
		ima_policy_rules.prev = last;
		rcu_assign_pointer(old_tail->next, first);
		// The entries now belong to the active list. Resetting the head keeps ima_delete_rules
		// from freeing them and lets the next load start empty.
		INIT_LIST_HEAD(&ima_temp_rules);
	}

	// The first load replaces the built-in rules; later ones only extend the loaded list. The flag
	// word is zeroed on that switch because ima_update_policy_flag only adds bits, and those of
	// the built-in rules would linger.
	if (ima_rules != &ima_policy_rules) {
		ima_policy_flag = 0;
		rcu_assign_pointer(ima_rules, &ima_policy_rules);
	}
	ima_update_policy_flag();
}

void ima_delete_rules(void)
{
	struct ima_rule_entry *entry, *tmp;

	// Discards a load that was not activated: its rules are freed and the appraise modes they
	// asked for are forgotten. Active rules are not touched.
	temp_ima_appraise = 0;
	/* The security module's rule handles go with their texts. */
	list_for_each_entry_safe(entry, tmp, &ima_temp_rules, list) {
		list_del(&entry->list);
		ima_free_rule(entry);
	}
}

} // extern "C"
