/*
 * What happens after the ACL search: the audit record, the queue behind
 * the "audit" file, learning (adding what was missing to the domain), and
 * in enforcing mode the question put to a supervisor program reading the
 * "query" file.
 */
#include "common.h"

#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/pid_namespace.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uidgid.h>
#include <varno/wait.h>

extern "C" {
constinit atomic_t kagami_query_observers = ATOMIC_INIT(0);
}

namespace {

struct kagami_log {
	struct list_head list;
	char *log;
	int size;
};

struct kagami_query {
	struct list_head list;
	struct kagami_domain_info *domain;
	char *query;
	size_t query_len;
	unsigned int serial;
	u8 timer;
	u8 answer;
	u8 retry;
};

constinit LIST_HEAD(log_queue);
constinit DEFINE_SPINLOCK(log_lock);
constinit unsigned int log_count;
constinit DECLARE_WAIT_QUEUE_HEAD(log_wait);

constinit LIST_HEAD(query_list);
constinit DEFINE_SPINLOCK(query_list_lock);
constinit DECLARE_WAIT_QUEUE_HEAD(query_wait);
constinit DECLARE_WAIT_QUEUE_HEAD(answer_wait);
constinit unsigned int query_serial;

inline unsigned int charge_of(size_t len)
{
	unsigned int size = 32;

	while (size < len)
		size <<= 1;
	return size;
}

const char *filetype(const umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case 0:
		return "file";
	case S_IFDIR:
		return "directory";
	case S_IFLNK:
		return "symlink";
	case S_IFIFO:
		return "fifo";
	case S_IFSOCK:
		return "socket";
	case S_IFBLK:
		return "block";
	case S_IFCHR:
		return "char";
	}
	return "unknown";
}

char *print_header(struct kagami_request_info *r)
{
	struct kagami_time stamp;
	const struct cred *cred = current_cred();
	const pid_t gpid = task_pid_nr(current);
	struct kagami_obj_info *obj = r->obj;
	static const int kagami_buffer_len = 4096;
	char *buffer = (char *)kmalloc(kagami_buffer_len, GFP_NOFS);
	int pos;
	pid_t ppid;

	if (!buffer)
		return nullptr;
	kagami_convert_time(ktime_get_real_seconds(), &stamp);
	rcu_read_lock();
	ppid = task_tgid_vnr(rcu_dereference(current->real_parent));
	rcu_read_unlock();
	snprintf(buffer, kagami_buffer_len - 1,
		 "#%04u/%02u/%02u %02u:%02u:%02u# profile=%u mode=%s granted=%s (global-pid=%u) task={ pid=%u "
		 "ppid=%u uid=%u gid=%u euid=%u egid=%u suid=%u sgid=%u fsuid=%u fsgid=%u }",
		 stamp.year, stamp.month, stamp.day, stamp.hour, stamp.min, stamp.sec, r->profile, kagami_mode[r->mode],
		 r->granted ? "yes" : "no", gpid, task_tgid_vnr(current), ppid, from_kuid(&init_user_ns, cred->uid),
		 from_kgid(&init_user_ns, cred->gid), from_kuid(&init_user_ns, cred->euid),
		 from_kgid(&init_user_ns, cred->egid), from_kuid(&init_user_ns, cred->suid),
		 from_kgid(&init_user_ns, cred->sgid), from_kuid(&init_user_ns, cred->fsuid),
		 from_kgid(&init_user_ns, cred->fsgid));
	if (!obj)
		goto no_obj_info;
	if (!obj->validate_done) {
		kagami_get_attributes(obj);
		obj->validate_done = true;
	}
	for (int i = 0; i < KAGAMI_MAX_PATH_STAT; i++) {
		struct kagami_mini_stat *stat;
		unsigned int dev;
		umode_t mode;

		if (!obj->stat_valid[i])
			continue;
		stat = &obj->stat[i];
		dev = stat->dev;
		mode = stat->mode;
		if (i & 1) {
			pos = strlen(buffer);
			snprintf(buffer + pos, kagami_buffer_len - 1 - pos, " path%u.parent={ uid=%u gid=%u ino=%lu perm=0%o }",
				 (i >> 1) + 1, from_kuid(&init_user_ns, stat->uid), from_kgid(&init_user_ns, stat->gid),
				 (unsigned long)stat->ino, stat->mode & S_IALLUGO);
			continue;
		}
		pos = strlen(buffer);
		snprintf(buffer + pos, kagami_buffer_len - 1 - pos,
			 " path%u={ uid=%u gid=%u ino=%lu major=%u minor=%u perm=0%o type=%s", (i >> 1) + 1,
			 from_kuid(&init_user_ns, stat->uid), from_kgid(&init_user_ns, stat->gid),
			 (unsigned long)stat->ino, MAJOR(dev), MINOR(dev), mode & S_IALLUGO, filetype(mode));
		if (S_ISCHR(mode) || S_ISBLK(mode)) {
			dev = stat->rdev;
			pos = strlen(buffer);
			snprintf(buffer + pos, kagami_buffer_len - 1 - pos, " dev_major=%u dev_minor=%u", MAJOR(dev),
				 MINOR(dev));
		}
		pos = strlen(buffer);
		snprintf(buffer + pos, kagami_buffer_len - 1 - pos, " }");
	}
no_obj_info:
	if ((int)strlen(buffer) < kagami_buffer_len - 1)
		return buffer;
	kfree(buffer);
	return nullptr;
}

/* Appends one byte of the argument area in word encoding; false once the room is gone. */
bool append_encoded(char *buffer, int *len, const int limit, const unsigned char c)
{
	char tmp[4];
	int n;

	if (c == '\\') {
		tmp[0] = tmp[1] = '\\';
		n = 2;
	} else if (c > ' ' && c < 127) {
		tmp[0] = c;
		n = 1;
	} else {
		tmp[0] = '\\';
		tmp[1] = (c >> 6) + '0';
		tmp[2] = ((c >> 3) & 7) + '0';
		tmp[3] = (c & 7) + '0';
		n = 4;
	}
	if (*len + n > limit)
		return false;
	memcpy(buffer + *len, tmp, n);
	*len += n;
	return true;
}

char *print_bprm(struct varno_binprm *bprm, struct kagami_page_dump *dump)
{
	static const int kagami_buffer_len = 8192;
	const int limit = kagami_buffer_len - 32;
	char *buffer = (char *)kzalloc(kagami_buffer_len, GFP_NOFS);
	unsigned long pos = bprm->p;
	int len;

	if (!buffer)
		return nullptr;
	memcpy(buffer, "argv[]={ ", 9);
	len = 9;
	for (int list = 0; list < 2; list++) {
		int count = list ? bprm->envc : bprm->argc;
		int incomplete = -1;

		if (list) {
			memcpy(buffer + len, "} envp[]={ ", 11);
			len += 11;
		}
		while (count-- > 0) {
			const int start = len;
			bool whole = true;

			if (!kagami_dump_page(bprm, pos, dump))
				goto out;
			whole = append_encoded(buffer, &len, limit, '"');
			while (true) {
				const unsigned char c = dump->data[pos % PAGE_SIZE];

				pos++;
				if (!c)
					break;
				if (whole)
					whole = append_encoded(buffer, &len, limit, c);
				if (pos % PAGE_SIZE == 0 && !kagami_dump_page(bprm, pos, dump))
					goto out;
			}
			if (whole && len + 2 <= limit) {
				buffer[len++] = '"';
				buffer[len++] = ' ';
			} else {
				whole = false;
			}
			if (!whole && incomplete < 0)
				incomplete = start;
		}
		if (incomplete >= 0) {
			len = incomplete;
			memcpy(buffer + len, "... ", 4);
			len += 4;
		}
	}
	buffer[len++] = '}';
	buffer[len] = '\0';
	return buffer;
out:
	snprintf(buffer, kagami_buffer_len - 1, "argv[]={ ... } envp[]= { ... }");
	return buffer;
}

bool get_audit(const struct kagami_request_info *r)
{
	const struct kagami_profile *p;
	u8 index = r->type;
	u8 category;
	u8 config;

	if (!kagami_policy_loaded)
		return false;
	p = kagami_profile(r->domain->ns, r->profile);
	if (log_count >= p->pref[KAGAMI_PREF_MAX_AUDIT_LOG])
		return false;
	if (r->granted && r->matched_acl && r->matched_acl->cond && r->matched_acl->cond->grant_log != KAGAMI_GRANTLOG_AUTO)
		return r->matched_acl->cond->grant_log == KAGAMI_GRANTLOG_YES;
	config = p->config[index];
	if (config == KAGAMI_CONFIG_USE_DEFAULT) {
		category = kagami_index2category[index] + KAGAMI_MAX_MAC_INDEX;
		config = p->config[category];
	}
	if (config == KAGAMI_CONFIG_USE_DEFAULT)
		config = p->default_config;
	if (r->granted)
		return config & KAGAMI_CONFIG_WANT_GRANT_LOG;
	return config & KAGAMI_CONFIG_WANT_REJECT_LOG;
}

/* Appends " " out and the header's value after find, cut at its first space or control character. */
void append_header_item(char *line, size_t room, const char *header, const char *find, const char *out)
{
	const char *cp = strstr(header, find);
	size_t pos = strlen(line);
	size_t n = 0;

	if (!cp)
		return;
	cp += strlen(find);
	if (*cp != '"')
		return;
	while (cp[n] > ' ' && cp[n] < 127)
		n++;
	if (pos + 1 + strlen(out) + n >= room)
		return;
	line[pos++] = ' ';
	memcpy(line + pos, out, strlen(out));
	pos += strlen(out);
	memcpy(line + pos, cp, n);
	line[pos + n] = '\0';
}

void add_learned_entry(struct kagami_domain_info *domain, struct kagami_request_info *r, char *record)
{
	char *header = record;
	char *acl = strchr(record, '\n');
	char *line;
	size_t room;

	if (!acl)
		return;
	*acl++ = '\0';
	acl = strchr(acl, '\n');
	if (!acl)
		return;
	acl++;
	room = strlen(acl) + strlen(header) + 64;
	line = (char *)kzalloc(room, GFP_NOFS);
	if (!line)
		return;
	strcpy(line, acl);
	{
		size_t l = strlen(line);

		if (l && line[l - 1] == '\n')
			line[l - 1] = '\0';
	}
	if (!strncmp(line, "file ", 5)) {
		append_header_item(line, room, header, " exec={ realpath=", "exec.realpath=");
		append_header_item(line, room, header, " argv[]={ ", "exec.argv[0]=");
		append_header_item(line, room, header, " symlink.target=", "symlink.target=");
	}
	kagami_normalize_line((unsigned char *)line);
	if (!kagami_write_domain2(domain->ns, &domain->acl_info_list, line, false))
		kagami_update_stat(KAGAMI_STAT_POLICY_UPDATES);
	kfree(line);
}

} // namespace

extern "C" {

char *kagami_init_log(struct kagami_request_info *r, int len, const char *fmt, va_list args)
{
	char *buf = nullptr;
	char *bprm_info = nullptr;
	char *realpath = nullptr;
	const char *symlink = nullptr;
	int pos;
	const char *domainname = r->domain->domainname->name;
	char *header = print_header(r);

	if (!header)
		return nullptr;
	len += strlen(domainname) + strlen(header) + 10;
	if (r->ee) {
		struct file *file = r->ee->bprm->file;

		realpath = kagami_realpath_from_path(&file->f_path);
		bprm_info = print_bprm(r->ee->bprm, &r->ee->dump);
		if (!realpath || !bprm_info)
			goto out;
		len += strlen(realpath) + 80 + strlen(bprm_info);
	} else if (r->obj && r->obj->symlink_target) {
		symlink = r->obj->symlink_target->name;
		len += 18 + strlen(symlink);
	}
	len = charge_of(len);
	buf = (char *)kzalloc(len, GFP_NOFS);
	if (!buf)
		goto out;
	len--;
	pos = snprintf(buf, len, "%s", header);
	if (realpath) {
		struct varno_binprm *bprm = r->ee->bprm;

		pos += snprintf(buf + pos, len - pos, " exec={ realpath=\"%s\" argc=%d envc=%d %s }", realpath,
				bprm->argc, bprm->envc, bprm_info);
	} else if (symlink) {
		pos += snprintf(buf + pos, len - pos, " symlink.target=\"%s\"", symlink);
	}
	pos += snprintf(buf + pos, len - pos, "\n%s\n", domainname);
	vsnprintf(buf + pos, len - pos, fmt, args);
out:
	kfree(realpath);
	kfree(bprm_info);
	kfree(header);
	return buf;
}

void kagami_write_log2(struct kagami_request_info *r, int len, const char *fmt, va_list args)
{
	char *buf;
	struct kagami_log *entry;
	bool quota_exceeded = false;

	if (!get_audit(r))
		return;
	buf = kagami_init_log(r, len, fmt, args);
	if (!buf)
		return;
	entry = (struct kagami_log *)kzalloc(sizeof(*entry), GFP_NOFS);
	if (!entry) {
		kfree(buf);
		return;
	}
	entry->log = buf;
	len = charge_of(strlen(buf) + 1);
	entry->size = len + charge_of(sizeof(*entry));
	{
		SpinLock guard(log_lock);

		if (kagami_memory_quota[KAGAMI_MEMORY_AUDIT] &&
		    kagami_memory_used[KAGAMI_MEMORY_AUDIT] + entry->size >= kagami_memory_quota[KAGAMI_MEMORY_AUDIT]) {
			quota_exceeded = true;
		} else {
			kagami_memory_used[KAGAMI_MEMORY_AUDIT] += entry->size;
			list_add_tail(&entry->list, &log_queue);
			log_count++;
		}
	}
	if (quota_exceeded) {
		kfree(buf);
		kfree(entry);
		return;
	}
	wake_up(&log_wait);
}

void kagami_write_log(struct kagami_request_info *r, const char *fmt, ...)
{
	va_list args;
	int len;

	va_start(args, fmt);
	len = vsnprintf(nullptr, 0, fmt, args) + 1;
	va_end(args);
	va_start(args, fmt);
	kagami_write_log2(r, len, fmt, args);
	va_end(args);
}

void kagami_read_log(struct kagami_io_buffer *head)
{
	struct kagami_log *ptr = nullptr;

	if (head->r.w_pos)
		return;
	kfree(head->read_buf);
	head->read_buf = nullptr;
	{
		SpinLock guard(log_lock);

		if (!list_empty(&log_queue)) {
			ptr = list_entry(log_queue.next, struct kagami_log, list);
			list_del(&ptr->list);
			log_count--;
			kagami_memory_used[KAGAMI_MEMORY_AUDIT] -= ptr->size;
		}
	}
	if (ptr) {
		head->read_buf = ptr->log;
		head->r.w[head->r.w_pos++] = head->read_buf;
		kfree(ptr);
	}
}

unsigned int kagami_poll_log(struct file *file, struct poll_table_struct *wait)
{
	if (READ_ONCE(log_count))
		return POLLIN | POLLRDNORM;
	poll_wait(file, &log_wait, wait);
	if (READ_ONCE(log_count))
		return POLLIN | POLLRDNORM;
	return 0;
}

int kagami_supervisor(struct kagami_request_info *r, const char *fmt, ...)
{
	va_list args;
	int len;
	static_assert((int)KAGAMI_CONFIG_LEARNING == (int)KAGAMI_STAT_POLICY_LEARNING);
	struct kagami_query entry = {};
	bool quota_exceeded = false;

	va_start(args, fmt);
	len = vsnprintf(nullptr, 0, fmt, args) + 1;
	va_end(args);
	va_start(args, fmt);
	kagami_write_log2(r, len, fmt, args);
	va_end(args);
	if (r->granted || r->mode == KAGAMI_CONFIG_DISABLED)
		return 0;
	kagami_update_stat(r->mode);
	switch (r->mode) {
	case KAGAMI_CONFIG_ENFORCING:
		break;
	case KAGAMI_CONFIG_LEARNING:
		if (kagami_domain_quota_is_ok(r)) {
			char *record;

			va_start(args, fmt);
			record = kagami_init_log(r, len, fmt, args);
			va_end(args);
			if (record) {
				add_learned_entry(r->domain, r, record);
				kfree(record);
			}
		}
		return 0;
	default:
		return 0;
	}
	if (!atomic_read(&kagami_query_observers))
		return -EPERM;
	va_start(args, fmt);
	entry.query = kagami_init_log(r, len, fmt, args);
	va_end(args);
	if (!entry.query)
		return -EPERM;
	entry.query_len = strlen(entry.query) + 1;
	len = charge_of(entry.query_len);
	INIT_LIST_HEAD(&entry.list);
	entry.domain = r->domain;
	{
		SpinLock guard(query_list_lock);

		if (kagami_memory_quota[KAGAMI_MEMORY_QUERY] &&
		    kagami_memory_used[KAGAMI_MEMORY_QUERY] + len >= kagami_memory_quota[KAGAMI_MEMORY_QUERY]) {
			quota_exceeded = true;
		} else {
			entry.serial = query_serial++;
			entry.retry = r->retry;
			kagami_memory_used[KAGAMI_MEMORY_QUERY] += len;
			list_add_tail(&entry.list, &query_list);
		}
	}
	if (quota_exceeded) {
		kfree(entry.query);
		return -EPERM;
	}
	while (entry.timer < 10) {
		wake_up_all(&query_wait);
		if (READ_ONCE(entry.answer) || !atomic_read(&kagami_query_observers))
			break;
		if (wait_event_interruptible_timeout(answer_wait, READ_ONCE(entry.answer) ||
							 !atomic_read(&kagami_query_observers), HZ) == 0) {
			entry.timer++;
			continue;
		}
		if (signal_pending(current))
			break;
	}
	{
		SpinLock guard(query_list_lock);

		list_del(&entry.list);
		kagami_memory_used[KAGAMI_MEMORY_QUERY] -= len;
	}
	kfree(entry.query);
	switch (entry.answer) {
	case 1:
		return 0;
	case 3:
		r->retry++;
		return 1;
	default:
		return -EPERM;
	}
}

void kagami_wake_answer_waiters(void)
{
	wake_up_all(&answer_wait);
}

struct kagami_domain_info *kagami_query_domain(unsigned int serial)
{
	struct kagami_query *ptr;
	struct kagami_domain_info *domain = nullptr;
	SpinLock guard(query_list_lock);

	list_for_each_entry(ptr, &query_list, list) {
		if (ptr->serial != serial)
			continue;
		domain = ptr->domain;
		break;
	}
	return domain;
}

unsigned int kagami_poll_query(struct file *file, struct poll_table_struct *wait)
{
	if (!list_empty(&query_list))
		return POLLIN | POLLRDNORM;
	poll_wait(file, &query_wait, wait);
	if (!list_empty(&query_list))
		return POLLIN | POLLRDNORM;
	return 0;
}

void kagami_read_query(struct kagami_io_buffer *head)
{
	struct list_head *tmp;
	unsigned int pos = 0;
	size_t len = 0;
	char *buf;

	if (head->r.w_pos)
		return;
	kfree(head->read_buf);
	head->read_buf = nullptr;
	{
		SpinLock guard(query_list_lock);

		list_for_each(tmp, &query_list) {
			struct kagami_query *ptr = list_entry(tmp, struct kagami_query, list);

			if (pos++ != head->r.query_index)
				continue;
			len = ptr->query_len;
			break;
		}
	}
	if (!len) {
		head->r.query_index = 0;
		return;
	}
	buf = (char *)kzalloc(len + 32, GFP_NOFS);
	if (!buf)
		return;
	pos = 0;
	{
		SpinLock guard(query_list_lock);

		list_for_each(tmp, &query_list) {
			struct kagami_query *ptr = list_entry(tmp, struct kagami_query, list);

			if (pos++ != head->r.query_index)
				continue;
			if (len == ptr->query_len)
				snprintf(buf, len + 31, "Q%u-%hu\n%s", ptr->serial, ptr->retry, ptr->query);
			break;
		}
	}
	if (buf[0]) {
		head->read_buf = buf;
		head->r.w[head->r.w_pos++] = buf;
		head->r.query_index++;
	} else {
		kfree(buf);
	}
}

int kagami_write_answer(struct kagami_io_buffer *head)
{
	char *data = head->write_buf;
	struct kagami_query *ptr;
	unsigned int serial;
	unsigned int answer;
	SpinLock guard(query_list_lock);

	list_for_each_entry(ptr, &query_list, list)
		ptr->timer = 0;
	if (sscanf(data, "A%u=%u", &serial, &answer) != 2)
		return -EINVAL;
	list_for_each_entry(ptr, &query_list, list) {
		if (ptr->serial != serial)
			continue;
		ptr->answer = (u8)answer;
		/* Remove from the list so readers no longer see it; the asker unlinks again harmlessly. */
		if (ptr->answer)
			list_del_init(&ptr->list);
		break;
	}
	return 0;
}

} // extern "C"
