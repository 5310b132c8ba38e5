/*
 * The optional condition part of an ACL line: a transition preference and
 * comparisons over the task's credentials, the objects' attributes and the
 * program being executed. Equal conditions are stored once and shared.
 */
#include "common.h"

#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uidgid.h>

extern "C" {

constinit LIST_HEAD(kagami_condition_list);

const char *const kagami_condition_keyword[KAGAMI_MAX_CONDITION_KEYWORD] = {
	"task.uid",	       "task.euid",	    "task.suid",	"task.fsuid",	     "task.gid",
	"task.egid",	       "task.sgid",	    "task.fsgid",	"task.pid",	     "task.ppid",
	"exec.argc",	       "exec.envc",	    "socket",		"symlink",	     "file",
	"block",	       "directory",	    "char",		"fifo",		     "setuid",
	"setgid",	       "sticky",	    "owner_read",	"owner_write",	     "owner_execute",
	"group_read",	       "group_write",	    "group_execute",	"others_read",	     "others_write",
	"others_execute",      "exec.realpath",	    "symlink.target",	"path1.uid",	     "path1.gid",
	"path1.ino",	       "path1.major",	    "path1.minor",	"path1.perm",	     "path1.type",
	"path1.dev_major",     "path1.dev_minor",   "path2.uid",	"path2.gid",	     "path2.ino",
	"path2.major",	       "path2.minor",	    "path2.perm",	"path2.type",	     "path2.dev_major",
	"path2.dev_minor",     "path1.parent.uid",  "path1.parent.gid", "path1.parent.ino",  "path1.parent.perm",
	"path2.parent.uid",    "path2.parent.gid",  "path2.parent.ino", "path2.parent.perm",
};

} // extern "C"

namespace {

/* The largest number of comparisons one line may carry. */
constexpr int MAX_ITEMS = 64;

struct Parsed {
	struct kagami_condition head;
	struct kagami_condition_element elem[MAX_ITEMS];
	struct kagami_number_union numbers[MAX_ITEMS * 2];
	struct kagami_name_union names[MAX_ITEMS];
	struct kagami_argv argv[MAX_ITEMS];
	struct kagami_envp envp[MAX_ITEMS];
};

inline struct kagami_condition_element *elements(const struct kagami_condition *c)
{
	return (struct kagami_condition_element *)(c + 1);
}

inline struct kagami_number_union *numbers(const struct kagami_condition *c)
{
	return (struct kagami_number_union *)(elements(c) + c->condc);
}

inline struct kagami_name_union *names(const struct kagami_condition *c)
{
	return (struct kagami_name_union *)(numbers(c) + c->numbers_count);
}

inline struct kagami_argv *argvs(const struct kagami_condition *c)
{
	return (struct kagami_argv *)(names(c) + c->names_count);
}

inline struct kagami_envp *envps(const struct kagami_condition *c)
{
	return (struct kagami_envp *)(argvs(c) + c->argc);
}

u8 condition_type(const char *word)
{
	for (u8 i = 0; i < KAGAMI_MAX_CONDITION_KEYWORD; i++)
		if (!strcmp(word, kagami_condition_keyword[i]))
			return i;
	return KAGAMI_MAX_CONDITION_KEYWORD;
}

void release_parsed(Parsed *p)
{
	kagami_put_name(p->head.transit);
	for (int i = 0; i < p->head.numbers_count; i++)
		kagami_put_number_union(&p->numbers[i]);
	for (int i = 0; i < p->head.names_count; i++)
		kagami_put_name_union(&p->names[i]);
	for (int i = 0; i < p->head.argc; i++)
		kagami_put_name(p->argv[i].value);
	for (int i = 0; i < p->head.envc; i++) {
		kagami_put_name(p->envp[i].name);
		kagami_put_name(p->envp[i].value);
	}
}

bool parse_number_operand(struct kagami_acl_param *param, char *word, struct kagami_number_union *out,
			  bool allow_group)
{
	struct kagami_acl_param p = *param;

	if (!allow_group && *word == '@')
		return false;
	p.data = word;
	return kagami_parse_number_union(&p, out) && !*p.data;
}

/* One "left=right" or "left!=right" item; false refuses the whole condition. */
bool parse_item(struct kagami_acl_param *param, char *item, Parsed *p)
{
	char *eq = strchr(item, '=');
	char *left = item;
	char *right;
	bool is_not;
	struct kagami_condition *h = &p->head;
	struct kagami_condition_element *e;

	if (!eq || eq == item || h->condc >= MAX_ITEMS)
		return false;
	is_not = *(eq - 1) == '!';
	if (is_not)
		*(eq - 1) = '\0';
	else if (*(eq + 1) == '=')
		return false;
	*eq = '\0';
	right = eq + 1;
	if (!strcmp(left, "grant_log")) {
		if (h->grant_log != KAGAMI_GRANTLOG_AUTO || is_not)
			return false;
		if (!strcmp(right, "yes"))
			h->grant_log = KAGAMI_GRANTLOG_YES;
		else if (!strcmp(right, "no"))
			h->grant_log = KAGAMI_GRANTLOG_NO;
		else
			return false;
		return true;
	}
	e = &p->elem[h->condc];
	e->equals = !is_not;
	if (!strncmp(left, "exec.argv[", 10)) {
		char *cp = left + 10;
		unsigned long index = 0;
		struct kagami_argv *a = &p->argv[h->argc];

		if (*cp < '0' || *cp > '9' || (*cp == '0' && cp[1] != ']'))
			return false;
		while (*cp >= '0' && *cp <= '9') {
			const unsigned long d = *cp++ - '0';

			/* An index past the largest number is refused, not wrapped onto a small one. */
			if (index > (ULONG_MAX - d) / 10)
				return false;
			index = index * 10 + d;
		}
		if (strcmp(cp, "]"))
			return false;
		a->index = index;
		a->is_not = is_not;
		a->value = kagami_get_dqword(right);
		if (!a->value)
			return false;
		h->argc++;
		e->left = KAGAMI_ARGV_ENTRY;
		e->right = 255;
		h->condc++;
		return true;
	}
	if (!strncmp(left, "exec.envp[\"", 11)) {
		char *name = left + 11;
		const size_t len = strlen(name);
		struct kagami_envp *v = &p->envp[h->envc];

		if (len < 2 || strcmp(name + len - 2, "\"]"))
			return false;
		name[len - 2] = '\0';
		if (!kagami_correct_word(name))
			return false;
		v->is_not = is_not;
		v->name = kagami_get_name(name);
		if (!v->name)
			return false;
		h->envc++;
		if (strcmp(right, "NULL")) {
			v->value = kagami_get_dqword(right);
			if (!v->value)
				return false;
		}
		e->left = KAGAMI_ENVP_ENTRY;
		e->right = 255;
		h->condc++;
		return true;
	}
	e->left = condition_type(left);
	if (e->left == KAGAMI_MAX_CONDITION_KEYWORD) {
		if (!parse_number_operand(param, left, &p->numbers[h->numbers_count], false))
			return false;
		h->numbers_count++;
		e->left = KAGAMI_NUMBER_UNION;
	}
	if (e->left == KAGAMI_EXEC_REALPATH || e->left == KAGAMI_SYMLINK_TARGET) {
		struct kagami_name_union *n = &p->names[h->names_count];

		if (*right == '@') {
			struct kagami_acl_param q = *param;

			q.data = right + 1;
			n->group = kagami_get_group(&q, KAGAMI_PATH_GROUP);
			if (!n->group)
				return false;
		} else {
			n->filename = kagami_get_dqword(right);
			if (!n->filename)
				return false;
		}
		h->names_count++;
		e->right = KAGAMI_NAME_UNION;
		h->condc++;
		return true;
	}
	e->right = condition_type(right);
	if (e->right == KAGAMI_MAX_CONDITION_KEYWORD) {
		if (!parse_number_operand(param, right, &p->numbers[h->numbers_count], true))
			return false;
		h->numbers_count++;
		e->right = KAGAMI_NUMBER_UNION;
	}
	h->condc++;
	return true;
}

bool same_condition(const struct kagami_condition *a, const struct kagami_condition *b)
{
	return a->size == b->size && a->condc == b->condc && a->numbers_count == b->numbers_count &&
	       a->names_count == b->names_count && a->argc == b->argc && a->envc == b->envc &&
	       a->grant_log == b->grant_log && a->transit == b->transit &&
	       !memcmp(a + 1, b + 1, a->size - sizeof(*a));
}

bool value_of(struct kagami_request_info *r, u8 index, unsigned long *value)
{
	const struct cred *cred = current_cred();
	struct kagami_obj_info *obj = r->obj;
	int slot;

	switch (index) {
	case KAGAMI_TASK_UID: *value = from_kuid(&init_user_ns, cred->uid); return true;
	case KAGAMI_TASK_EUID: *value = from_kuid(&init_user_ns, cred->euid); return true;
	case KAGAMI_TASK_SUID: *value = from_kuid(&init_user_ns, cred->suid); return true;
	case KAGAMI_TASK_FSUID: *value = from_kuid(&init_user_ns, cred->fsuid); return true;
	case KAGAMI_TASK_GID: *value = from_kgid(&init_user_ns, cred->gid); return true;
	case KAGAMI_TASK_EGID: *value = from_kgid(&init_user_ns, cred->egid); return true;
	case KAGAMI_TASK_SGID: *value = from_kgid(&init_user_ns, cred->sgid); return true;
	case KAGAMI_TASK_FSGID: *value = from_kgid(&init_user_ns, cred->fsgid); return true;
	case KAGAMI_TASK_PID: *value = task_tgid_vnr(current); return true;
	case KAGAMI_TASK_PPID:
		rcu_read_lock();
		*value = task_tgid_vnr(rcu_dereference(current->real_parent));
		rcu_read_unlock();
		return true;
	case KAGAMI_EXEC_ARGC:
	case KAGAMI_EXEC_ENVC:
		if (!r->ee)
			return false;
		*value = index == KAGAMI_EXEC_ARGC ? r->ee->bprm->argc : r->ee->bprm->envc;
		return true;
	case KAGAMI_TYPE_IS_SOCKET: *value = S_IFSOCK; return true;
	case KAGAMI_TYPE_IS_SYMLINK: *value = S_IFLNK; return true;
	case KAGAMI_TYPE_IS_FILE: *value = S_IFREG; return true;
	case KAGAMI_TYPE_IS_BLOCK_DEV: *value = S_IFBLK; return true;
	case KAGAMI_TYPE_IS_DIRECTORY: *value = S_IFDIR; return true;
	case KAGAMI_TYPE_IS_CHAR_DEV: *value = S_IFCHR; return true;
	case KAGAMI_TYPE_IS_FIFO: *value = S_IFIFO; return true;
	}
	if (index >= KAGAMI_MODE_SETUID && index <= KAGAMI_MODE_OTHERS_EXECUTE) {
		*value = 0x800 >> (index - KAGAMI_MODE_SETUID);
		return true;
	}
	if (!obj)
		return false;
	if (!obj->validate_done) {
		kagami_get_attributes(obj);
		obj->validate_done = true;
	}
	if (index >= KAGAMI_PATH1_UID && index <= KAGAMI_PATH2_DEV_MINOR) {
		const int k = (index - KAGAMI_PATH1_UID) % 9;

		slot = index < KAGAMI_PATH2_UID ? KAGAMI_PATH1 : KAGAMI_PATH2;
		if (!obj->stat_valid[slot])
			return false;
		const struct kagami_mini_stat *st = &obj->stat[slot];
		switch (k) {
		case 0: *value = from_kuid(&init_user_ns, st->uid); break;
		case 1: *value = from_kgid(&init_user_ns, st->gid); break;
		case 2: *value = st->ino; break;
		case 3: *value = MAJOR(st->dev); break;
		case 4: *value = MINOR(st->dev); break;
		case 5: *value = st->mode & S_IALLUGO; break;
		case 6: *value = st->mode & S_IFMT; break;
		case 7: *value = MAJOR(st->rdev); break;
		default: *value = MINOR(st->rdev); break;
		}
		return true;
	}
	if (index >= KAGAMI_PATH1_PARENT_UID && index <= KAGAMI_PATH2_PARENT_PERM) {
		const int k = (index - KAGAMI_PATH1_PARENT_UID) % 4;

		slot = index < KAGAMI_PATH2_PARENT_UID ? KAGAMI_PATH1_PARENT : KAGAMI_PATH2_PARENT;
		if (!obj->stat_valid[slot])
			return false;
		const struct kagami_mini_stat *st = &obj->stat[slot];
		switch (k) {
		case 0: *value = from_kuid(&init_user_ns, st->uid); break;
		case 1: *value = from_kgid(&init_user_ns, st->gid); break;
		case 2: *value = st->ino; break;
		default: *value = st->mode & S_IALLUGO; break;
		}
		return true;
	}
	return false;
}

inline bool is_bit_operand(u8 i)
{
	return i >= KAGAMI_MODE_SETUID && i <= KAGAMI_MODE_OTHERS_EXECUTE;
}

inline bool is_perm_operand(u8 i)
{
	return i == KAGAMI_PATH1_PERM || i == KAGAMI_PATH2_PERM || i == KAGAMI_PATH1_PARENT_PERM ||
	       i == KAGAMI_PATH2_PARENT_PERM;
}

bool scan_bprm(struct kagami_execve *ee, const struct kagami_condition *cond)
{
	struct varno_binprm *bprm = ee->bprm;
	const u16 argc = cond->argc;
	const u16 envc = cond->envc;
	const struct kagami_argv *argv = argvs(cond);
	const struct kagami_envp *envp = envps(cond);
	u8 local_checked[32] = {};
	u8 *checked = local_checked;
	char *arg = (char *)kzalloc(KAGAMI_EXEC_TMPSIZE, GFP_NOFS);
	unsigned long pos = bprm->p;
	int argv_count = bprm->argc;
	int envp_count = bprm->envc;
	bool result = false;

	if (!arg)
		return false;
	if (argc + envc > (int)sizeof(local_checked)) {
		checked = (u8 *)kzalloc(argc + envc, GFP_NOFS);
		if (!checked)
			goto out;
	}
	while (argv_count || envp_count) {
		int len = 0;
		struct kagami_path_info s;

		if (!kagami_dump_page(bprm, pos, &ee->dump))
			goto out;
		while (true) {
			const unsigned char c = ee->dump.data[pos % PAGE_SIZE];

			pos++;
			if (!c)
				break;
			if (len < KAGAMI_EXEC_TMPSIZE - 10) {
				if (c == '\\') {
					arg[len++] = '\\';
					arg[len++] = '\\';
				} else if (c > ' ' && c < 127) {
					arg[len++] = c;
				} else {
					arg[len++] = '\\';
					arg[len++] = (c >> 6) + '0';
					arg[len++] = ((c >> 3) & 7) + '0';
					arg[len++] = (c & 7) + '0';
				}
			}
			if (pos % PAGE_SIZE == 0 && !kagami_dump_page(bprm, pos, &ee->dump))
				goto out;
		}
		arg[len] = '\0';
		if (argv_count) {
			const unsigned long index = bprm->argc - argv_count;

			s.name = arg;
			kagami_fill_path_info(&s);
			for (int i = 0; i < argc; i++) {
				if (argv[i].index != index)
					continue;
				checked[i] = 1;
				if (kagami_path_matches_pattern(&s, argv[i].value) == argv[i].is_not)
					goto out;
			}
			argv_count--;
		} else {
			char *eq = strchr(arg, '=');

			envp_count--;
			if (!eq)
				continue;
			*eq = '\0';
			s.name = arg;
			kagami_fill_path_info(&s);
			for (int i = 0; i < envc; i++) {
				struct kagami_path_info v;

				if (!kagami_path_matches_pattern(&s, envp[i].name))
					continue;
				checked[argc + i] = 1;
				if (!envp[i].value) {
					if (!envp[i].is_not)
						goto out;
					continue;
				}
				v.name = eq + 1;
				kagami_fill_path_info(&v);
				if (kagami_path_matches_pattern(&v, envp[i].value) == envp[i].is_not)
					goto out;
			}
		}
	}
	for (int i = 0; i < argc; i++)
		if (!checked[i] && !argv[i].is_not)
			goto out;
	for (int i = 0; i < envc; i++) {
		if (checked[argc + i])
			continue;
		if (!((!envp[i].value && !envp[i].is_not) || (envp[i].value && envp[i].is_not)))
			goto out;
	}
	result = true;
out:
	if (checked != local_checked)
		kfree(checked);
	kfree(arg);
	return result;
}

void print_name_or_dq(struct kagami_io_buffer *head, const struct kagami_name_union *n)
{
	if (n->group) {
		kagami_set_string(head, "@");
		kagami_set_string(head, n->group->group_name->name);
	} else {
		kagami_set_string(head, "\"");
		kagami_set_string(head, n->filename->name);
		kagami_set_string(head, "\"");
	}
}

void print_number(struct kagami_io_buffer *head, const struct kagami_number_union *ptr)
{
	if (ptr->group) {
		kagami_set_string(head, "@");
		kagami_set_string(head, ptr->group->group_name->name);
		return;
	}
	char buffer[128] = "";

	kagami_print_ulong(buffer, 64, ptr->values[0], ptr->value_type[0]);
	if (ptr->values[0] != ptr->values[1] || ptr->value_type[0] != ptr->value_type[1]) {
		const int pos = strlen(buffer);

		buffer[pos] = '-';
		kagami_print_ulong(buffer + pos + 1, 60, ptr->values[1], ptr->value_type[1]);
	}
	kagami_io_printf(head, "%s", buffer);
}

} // namespace

extern "C" {

const struct kagami_path_info *kagami_get_dqword(char *start)
{
	char *cp = start + strlen(start) - 1;

	if (cp == start || *start++ != '"' || *cp != '"')
		return nullptr;
	*cp = '\0';
	if (*start && !kagami_correct_word(start)) {
		*cp = '"';
		return nullptr;
	}
	const struct kagami_path_info *name = kagami_get_name(start);

	*cp = '"';
	return name;
}

struct kagami_condition *kagami_get_condition(struct kagami_acl_param *param)
{
	Parsed *p = (Parsed *)kzalloc(sizeof(*p), GFP_NOFS);
	struct kagami_condition *entry = nullptr;
	char *data = param->data;
	size_t size;

	if (!p)
		return nullptr;
	/* A leading transition preference. */
	if (*data == '<' || *data == '/' || !strncmp(data, "keep", 4) || !strncmp(data, "initialize", 10) ||
	    !strncmp(data, "reset", 5) || !strncmp(data, "child", 5) || !strncmp(data, "parent", 6)) {
		struct kagami_acl_param q = *param;
		const char *word;
		bool is_pref = false;

		if (*data == '<') {
			q.data = data;
			p->head.transit = kagami_get_domainname(&q);
			if (!p->head.transit)
				goto fail;
			data = q.data;
		} else {
			char *sp = strchr(data, ' ');
			char saved = 0;

			if (sp) {
				saved = *sp;
				*sp = '\0';
			}
			word = data;
			is_pref = kagami_correct_path(word) || !strcmp(word, "keep") || !strcmp(word, "initialize") ||
				  !strcmp(word, "reset") || !strcmp(word, "child") || !strcmp(word, "parent");
			if (is_pref) {
				p->head.transit = kagami_get_name(word);
				if (!p->head.transit)
					goto fail;
				data = sp ? sp + 1 : data + strlen(data);
			} else if (sp) {
				*sp = saved;
			}
		}
	}
	while (*data) {
		char *sp = strchr(data, ' ');

		if (sp)
			*sp = '\0';
		if (!parse_item(param, data, p))
			goto fail;
		data = sp ? sp + 1 : data + strlen(data);
	}
	size = sizeof(struct kagami_condition) + p->head.condc * sizeof(struct kagami_condition_element) +
	       p->head.numbers_count * sizeof(struct kagami_number_union) +
	       p->head.names_count * sizeof(struct kagami_name_union) + p->head.argc * sizeof(struct kagami_argv) +
	       p->head.envc * sizeof(struct kagami_envp);
	entry = (struct kagami_condition *)kzalloc(size, GFP_NOFS);
	if (!entry)
		goto fail;
	*entry = p->head;
	entry->size = size;
	memcpy(elements(entry), p->elem, entry->condc * sizeof(p->elem[0]));
	memcpy(numbers(entry), p->numbers, entry->numbers_count * sizeof(p->numbers[0]));
	memcpy(names(entry), p->names, entry->names_count * sizeof(p->names[0]));
	memcpy(argvs(entry), p->argv, entry->argc * sizeof(p->argv[0]));
	memcpy(envps(entry), p->envp, entry->envc * sizeof(p->envp[0]));
	if (mutex_lock_interruptible(&kagami_policy_lock))
		goto fail_entry;
	{
		struct kagami_condition *ptr;
		bool found = false;

		list_for_each_entry(ptr, &kagami_condition_list, head.list) {
			if (atomic_read(&ptr->head.users) == -1 || !same_condition(ptr, entry))
				continue;
			atomic_inc(&ptr->head.users);
			found = true;
			break;
		}
		if (found) {
			mutex_unlock(&kagami_policy_lock);
			kfree(entry);
			release_parsed(p);
			kfree(p);
			return ptr;
		}
		if (!kagami_memory_ok(entry)) {
			mutex_unlock(&kagami_policy_lock);
			goto fail_entry;
		}
		atomic_set(&entry->head.users, 1);
		list_add(&entry->head.list, &kagami_condition_list);
	}
	mutex_unlock(&kagami_policy_lock);
	kfree(p);
	return entry;
fail_entry:
	kfree(entry);
fail:
	release_parsed(p);
	kfree(p);
	return nullptr;
}

void kagami_get_attributes(struct kagami_obj_info *obj)
{
	for (int i = 0; i < KAGAMI_MAX_PATH_STAT; i++) {
		struct dentry *dentry = nullptr;
		struct inode *inode;

		switch (i) {
		case KAGAMI_PATH1:
			dentry = obj->path1.dentry;
			break;
		case KAGAMI_PATH1_PARENT:
			dentry = obj->path1.dentry ? obj->path1.dentry->d_parent : nullptr;
			break;
		case KAGAMI_PATH2:
			dentry = obj->path2.dentry;
			break;
		case KAGAMI_PATH2_PARENT:
			dentry = obj->path2.dentry ? obj->path2.dentry->d_parent : nullptr;
			break;
		}
		if (!dentry)
			continue;
		inode = d_backing_inode(dentry);
		if (!inode)
			continue;
		struct kagami_mini_stat *stat = &obj->stat[i];

		stat->uid = inode->i_uid;
		stat->gid = inode->i_gid;
		stat->ino = inode->i_ino;
		stat->mode = inode->i_mode;
		stat->dev = inode->i_sb->s_dev;
		stat->rdev = inode->i_rdev;
		obj->stat_valid[i] = true;
	}
}

bool kagami_condition(struct kagami_request_info *r, const struct kagami_condition *cond)
{
	const struct kagami_condition_element *e;
	const struct kagami_number_union *num;
	const struct kagami_name_union *name;

	if (!cond)
		return true;
	if ((cond->argc || cond->envc) && !r->ee)
		return false;
	e = elements(cond);
	num = numbers(cond);
	name = names(cond);
	for (int i = 0; i < cond->condc; i++, e++) {
		const u8 left = e->left;
		const u8 right = e->right;
		unsigned long lmin = 0, lmax = 0, rmin = 0, rmax = 0;
		const struct kagami_number_union *right_num = nullptr;

		if (left == KAGAMI_ARGV_ENTRY || left == KAGAMI_ENVP_ENTRY)
			continue;
		if (right == KAGAMI_NAME_UNION) {
			const struct kagami_path_info *subject = nullptr;
			struct kagami_path_info exe = {};
			bool match;

			if (left == KAGAMI_EXEC_REALPATH) {
				if (!r->ee)
					return false;
				exe.name = kagami_realpath_from_path(&r->ee->bprm->file->f_path);
				if (!exe.name)
					return false;
				kagami_fill_path_info(&exe);
				subject = &exe;
			} else {
				if (!r->obj || !r->obj->symlink_target)
					return false;
				subject = r->obj->symlink_target;
			}
			match = kagami_compare_name_union(subject, name++) != nullptr;
			kfree(exe.name);
			if (match != e->equals)
				return false;
			continue;
		}
		if (left == KAGAMI_NUMBER_UNION) {
			lmin = num->values[0];
			lmax = num->values[1];
			num++;
		} else if (left == KAGAMI_EXEC_REALPATH || left == KAGAMI_SYMLINK_TARGET) {
			return false;
		} else if (!is_bit_operand(left)) {
			if (!value_of(r, left, &lmin))
				return false;
			lmax = lmin;
		}
		if (right == KAGAMI_NUMBER_UNION) {
			right_num = num++;
			rmin = right_num->values[0];
			rmax = right_num->values[1];
		} else if (right == KAGAMI_EXEC_REALPATH || right == KAGAMI_SYMLINK_TARGET) {
			return false;
		} else if (!is_bit_operand(right)) {
			if (!value_of(r, right, &rmin))
				return false;
			rmax = rmin;
		}
		if (is_bit_operand(left) || is_bit_operand(right)) {
			const u8 bit = is_bit_operand(left) ? left : right;
			const u8 other = is_bit_operand(left) ? right : left;
			unsigned long perm;
			unsigned long mask;

			if (is_bit_operand(left) && is_bit_operand(right))
				return false;
			if (!is_perm_operand(other))
				return false;
			value_of(r, bit, &mask);
			perm = is_bit_operand(left) ? rmin : lmin;
			if (((perm & mask) != 0) != e->equals)
				return false;
			continue;
		}
		if (right_num && right_num->group) {
			if (kagami_number_matches_group(lmin, lmax, right_num->group) != e->equals)
				return false;
			continue;
		}
		if ((lmin <= rmax && lmax >= rmin) != e->equals)
			return false;
	}
	if (cond->argc || cond->envc)
		return scan_bprm(r->ee, cond);
	return true;
}

bool kagami_print_condition(struct kagami_io_buffer *head, const struct kagami_condition *cond)
{
	switch (head->r.cond_step) {
	case 0:
		head->r.cond_index = 0;
		head->r.cond_step++;
		if (cond->transit) {
			kagami_set_space(head);
			kagami_set_string(head, cond->transit->name);
		}
		[[fallthrough]];
	case 1: {
		const struct kagami_condition_element *e = elements(cond);
		const struct kagami_number_union *num = numbers(cond);
		const struct kagami_name_union *name = names(cond);
		const struct kagami_argv *argv = argvs(cond);
		const struct kagami_envp *envp = envps(cond);
		u16 skip = head->r.cond_index;

		/* Find where the numbers, names and argument entries of the remaining elements start. */
		for (u16 i = 0; i < skip; i++) {
			if (e[i].left == KAGAMI_ARGV_ENTRY) {
				argv++;
				continue;
			}
			if (e[i].left == KAGAMI_ENVP_ENTRY) {
				envp++;
				continue;
			}
			if (e[i].left == KAGAMI_NUMBER_UNION)
				num++;
			if (e[i].right == KAGAMI_NUMBER_UNION)
				num++;
			if (e[i].right == KAGAMI_NAME_UNION)
				name++;
		}
		for (u16 i = skip; i < cond->condc; i++) {
			const u8 left = e[i].left;
			const u8 right = e[i].right;

			if (!kagami_flush(head)) {
				head->r.cond_index = i;
				return false;
			}
			kagami_set_space(head);
			if (left == KAGAMI_ARGV_ENTRY) {
				kagami_io_printf(head, "exec.argv[%lu]%s=\"", argv->index, argv->is_not ? "!" : "");
				kagami_set_string(head, argv->value->name);
				kagami_set_string(head, "\"");
				argv++;
				continue;
			}
			if (left == KAGAMI_ENVP_ENTRY) {
				kagami_set_string(head, "exec.envp[\"");
				kagami_set_string(head, envp->name->name);
				kagami_io_printf(head, "\"]%s=", envp->is_not ? "!" : "");
				if (envp->value) {
					kagami_set_string(head, "\"");
					kagami_set_string(head, envp->value->name);
					kagami_set_string(head, "\"");
				} else {
					kagami_set_string(head, "NULL");
				}
				envp++;
				continue;
			}
			if (left == KAGAMI_NUMBER_UNION)
				print_number(head, num++);
			else
				kagami_set_string(head, kagami_condition_keyword[left]);
			kagami_set_string(head, e[i].equals ? "=" : "!=");
			if (right == KAGAMI_NAME_UNION)
				print_name_or_dq(head, name++);
			else if (right == KAGAMI_NUMBER_UNION)
				print_number(head, num++);
			else
				kagami_set_string(head, kagami_condition_keyword[right]);
		}
		head->r.cond_index = cond->condc;
		head->r.cond_step++;
	}
		[[fallthrough]];
	case 2:
		if (!kagami_flush(head))
			return false;
		head->r.cond_step++;
		[[fallthrough]];
	case 3:
		if (cond->grant_log != KAGAMI_GRANTLOG_AUTO)
			kagami_io_printf(head, " grant_log=%s", cond->grant_log == KAGAMI_GRANTLOG_YES ? "yes" : "no");
		kagami_set_lf(head);
		return true;
	}
	return false;
}

} // extern "C"
