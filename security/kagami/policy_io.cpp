/*
 * The control files of securityfs "kagami": per-open I/O state, the
 * reader that hands a file's text out in pieces of any size (handlers
 * queue words and resume from a cursor), the writer that cuts input into
 * lines, the writers' authorisation, and the small files.
 */
#define pr_fmt(fmt) "KAGAMI: " fmt

#include "common.h"

#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kstrtox.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>

extern "C" {
// The line "manage_by_non_root" in the manager file sets this, and the same line after "delete "
// clears it. While it is false, kagami_manager() turns away callers whose uid or euid is not root.
constinit bool kagami_manage_by_non_root;
}

namespace {

// Both tables share one index. The second holds wall-clock seconds; 0 means nothing has been
// recorded, and read_stat() then leaves out the "(Last: ...)" part.
constinit unsigned int stat_updated[KAGAMI_MAX_POLICY_STAT];
constinit unsigned int stat_modified[KAGAMI_MAX_POLICY_STAT];

// The order must follow the statistic indices, since read_stat() pairs each text with the counter
// at the same position.
const char *const policy_headers[KAGAMI_MAX_POLICY_STAT] = {
	"update:", "violation in learning mode:", "violation in permissive mode:", "violation in enforcing mode:",
};
// These texts serve both directions: read_stat() prints them and write_stat() matches them to find
// the quota, so editing one also changes the accepted input.
const char *const memory_headers[KAGAMI_MAX_MEMORY_STAT] = { "policy:", "audit log:", "query message:" };

// Pid of the task last warned about in kagami_manager(), so that a process refused on many lines
// in a row is logged once.
constinit pid_t last_manager_pid;

// Compares name pointers, not text, which relies on kagami_get_name() handing out one shared
// record for equal names.
bool same_manager(const struct kagami_acl_head *a, const struct kagami_acl_head *b)
{
	return container_of(a, struct kagami_manager, head)->manager ==
	       container_of(b, struct kagami_manager, head)->manager;
}

// Adds or deletes one manager, given as a domain name or as a program path; kagami_manager() later
// compares the entry with both the caller's domain and its executable.
int write_manager(struct kagami_io_buffer *head)
{
	char *data = head->write_buf;
	struct kagami_manager e = {};
	struct kagami_acl_param param = {};
	// Reaches the caller only when kagami_get_name() yields nothing; otherwise the result of
	// kagami_update_policy() replaces it.
	int error = head->w.is_delete ? -ENOENT : -ENOMEM;

	if (!strcmp(data, "manage_by_non_root")) {
		kagami_manage_by_non_root = !head->w.is_delete;
		return 0;
	}
	if (!kagami_correct_domain((const unsigned char *)data) && !kagami_correct_word(data))
		return -EINVAL;
	e.manager = kagami_get_name(data);
	if (e.manager) {
		// Points at the terminating zero: the whole line was the name, so nothing is left for the
		// update to parse.
		param.data = data + strlen(data);
		param.list = &kagami_kernel_namespace.policy_list[KAGAMI_ID_MANAGER];
		param.ns = &kagami_kernel_namespace;
		param.is_delete = head->w.is_delete;
		error = kagami_update_policy(&e.head, sizeof(e), &param, same_manager);
		kagami_put_name(e.manager);
	}
	return error;
}

// Lists the live managers, one per line. r.acl is the position between calls: NULL means not
// started, and the list head itself means the end.
void read_manager(struct kagami_io_buffer *head)
{
	if (head->r.eof)
		return;
	if (!head->r.acl)
		head->r.acl = kagami_kernel_namespace.policy_list[KAGAMI_ID_MANAGER].next;
	for (; head->r.acl != &kagami_kernel_namespace.policy_list[KAGAMI_ID_MANAGER]; head->r.acl = head->r.acl->next) {
		struct kagami_manager *ptr = list_entry(head->r.acl, struct kagami_manager, head.list);

		if (ptr->head.is_deleted)
			continue;
		// Room is checked before the entry is queued. Returning here leaves r.acl on this entry,
		// so the next read prints it and none is skipped or repeated.
		if (!kagami_flush(head))
			return;
		kagami_set_string(head, ptr->manager->name);
		kagami_set_lf(head);
	}
	head->r.eof = true;
}

void read_version(struct kagami_io_buffer *head)
{
	if (!head->r.eof) {
		kagami_io_printf(head, KAGAMI_VERSION_TEXT);
		head->r.eof = true;
	}
}

// Produces the whole text in one call, with no cursor. All of it must therefore fit the 1024-byte
// read buffer and the string queue even if the user takes one byte at a time: 4 policy rows of up
// to 3 pieces, 3 memory rows of up to 3 and the total make 22.
void read_stat(struct kagami_io_buffer *head)
{
	unsigned int total = 0;

	if (head->r.eof)
		return;
	for (u8 i = 0; i < KAGAMI_MAX_POLICY_STAT; i++) {
		kagami_io_printf(head, "Policy %-30s %10u", policy_headers[i], stat_updated[i]);
		if (stat_modified[i]) {
			struct kagami_time stamp;

			kagami_convert_time(stat_modified[i], &stamp);
			kagami_io_printf(head, " (Last: %04u/%02u/%02u %02u:%02u:%02u)", stamp.year, stamp.month,
					 stamp.day, stamp.hour, stamp.min, stamp.sec);
		}
		kagami_set_lf(head);
	}
	for (u8 i = 0; i < KAGAMI_MAX_MEMORY_STAT; i++) {
		const unsigned int used = kagami_memory_used[i];

		total += used;
		kagami_io_printf(head, "Memory used by %-22s %10u", memory_headers[i], used);
		if (kagami_memory_quota[i])
			kagami_io_printf(head, " (Quota: %10u)", kagami_memory_quota[i]);
		kagami_set_lf(head);
	}
	kagami_io_printf(head, "Total memory used:                    %10u\n", total);
	head->r.eof = true;
}

// Takes a line in the form read_stat() prints, such as "Memory used by policy: 4096", which sets
// the first quota to 4096. Lines that match nothing are ignored and still return 0.
int write_stat(struct kagami_io_buffer *head)
{
	char *data = head->write_buf;

	if (kagami_str_starts(&data, "Memory used by "))
		for (u8 i = 0; i < KAGAMI_MAX_MEMORY_STAT; i++)
			if (kagami_str_starts(&data, memory_headers[i]))
				sscanf(data, "%u", &kagami_memory_quota[i]);
	return 0;
}

// The pid stays behind in write_buf as the text of the line just written; clearing eof lets the
// next read answer it.
int write_pid(struct kagami_io_buffer *head)
{
	head->r.eof = false;
	return 0;
}

// Answers the last written line with "pid profile domainname". The number is looked up in the
// caller's pid namespace, or in the initial one after the prefix "global-pid ".
void read_pid(struct kagami_io_buffer *head)
{
	char *buf = head->write_buf;
	bool global_pid = false;
	unsigned int pid;
	struct task_struct *p;
	struct kagami_domain_info *domain = nullptr;

	// write_buf exists only if the file was also opened for writing; without it no pid can have
	// been asked for.
	if (!buf) {
		head->r.eof = true;
		return;
	}
	if (head->r.w_pos || head->r.eof)
		return;
	// Set before the lookup, so a pid with no task gives an empty answer once instead of being
	// looked up on each read.
	head->r.eof = true;
	if (kagami_str_starts(&buf, "global-pid "))
		global_pid = true;
	pid = (unsigned int)simple_strtoul(buf, nullptr, 10);
	// RCU keeps the task and its credentials from being freed while the domain pointer is fetched.
	// The domain itself is used after the unlock, under the kagami_read_lock() that
	// kagami_read_control() holds.
	rcu_read_lock();
	p = global_pid ? find_task_by_pid_ns(pid, &init_pid_ns) : find_task_by_vpid(pid);
	if (p)
		domain = (struct kagami_domain_info *)__task_cred(p)->security;
	rcu_read_unlock();
	if (!domain)
		return;
	kagami_io_printf(head, "%u %u ", pid, domain->profile);
	kagami_set_string(head, domain->domainname->name);
}

// Indexed by file type and copied into each open's buffer by kagami_open_control(). A null write
// makes the file read-only, and a poll handler means no read buffer is allocated, so the size 0
// beside it goes unused.
const struct {
	void (*read)(struct kagami_io_buffer *);
	int (*write)(struct kagami_io_buffer *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	size_t readbuf;
} handlers[] = {
	[KAGAMI_DOMAINPOLICY] = { kagami_read_domain, kagami_write_domain, nullptr, 8192 },
	[KAGAMI_EXCEPTIONPOLICY] = { kagami_read_exception, kagami_write_exception, nullptr, 8192 },
	[KAGAMI_PROCESS_STATUS] = { read_pid, write_pid, nullptr, 8192 },
	[KAGAMI_STAT] = { read_stat, write_stat, nullptr, 1024 },
	[KAGAMI_AUDIT] = { kagami_read_log, nullptr, kagami_poll_log, 0 },
	[KAGAMI_VERSION] = { read_version, nullptr, nullptr, 128 },
	[KAGAMI_PROFILE] = { kagami_read_profile, kagami_write_profile, nullptr, 8192 },
	[KAGAMI_QUERY] = { kagami_read_query, kagami_write_answer, kagami_poll_query, 0 },
	[KAGAMI_MANAGER] = { read_manager, write_manager, nullptr, 8192 },
};

// For the two files kept per namespace, starts at the first namespace or moves on once the current
// one is finished. In the last namespace eof is left set, which is what ends the output.
void set_namespace_cursor(struct kagami_io_buffer *head)
{
	struct list_head *ns;

	if (head->type != KAGAMI_EXCEPTIONPOLICY && head->type != KAGAMI_PROFILE)
		return;
	ns = head->r.ns;
	if (!ns || (head->r.eof && ns->next != &kagami_namespace_list)) {
		/* "select transition_only" chose what to print, in every namespace: it is no position. */
		const bool transition_only = head->r.print_transition_related_only;

		// Wipes step, index and all other positions so that the next namespace starts afresh. The
		// queue is wiped too, which loses nothing because the caller has just flushed it empty.
		memset(&head->r, 0, sizeof(head->r));
		head->r.ns = ns ? ns->next : kagami_namespace_list.next;
		head->r.print_transition_related_only = transition_only;
	}
}

bool has_more_namespace(struct kagami_io_buffer *head)
{
	return (head->type == KAGAMI_EXCEPTIONPOLICY || head->type == KAGAMI_PROFILE) && head->r.eof &&
	       head->r.ns->next != &kagami_namespace_list;
}

// Handles "select pid=", "select global-pid=", "select domain=" and "select Q=". True means the
// line was consumed, even when no such domain exists; false lets the caller treat the line as
// policy.
bool select_domain(struct kagami_io_buffer *head, const char *data)
{
	unsigned int pid;
	struct kagami_domain_info *domain = nullptr;
	bool global_pid = false;

	if (strncmp(data, "select ", 7))
		return false;
	data += 7;
	// The comma operator sets global_pid before the second pattern is tried, so the flag is true
	// only if "pid=" did not match. The later branches do not look at it.
	if (sscanf(data, "pid=%u", &pid) == 1 || (global_pid = true, sscanf(data, "global-pid=%u", &pid) == 1)) {
		struct task_struct *p;

		rcu_read_lock();
		p = global_pid ? find_task_by_pid_ns(pid, &init_pid_ns) : find_task_by_vpid(pid);
		if (p)
			domain = (struct kagami_domain_info *)__task_cred(p)->security;
		rcu_read_unlock();
	} else if (!strncmp(data, "domain=", 7)) {
		if (kagami_domain_def((const unsigned char *)data + 7))
			domain = kagami_find_domain(data + 7);
	} else if (sscanf(data, "Q=%u", &pid) == 1) {
		domain = kagami_query_domain(pid);
	} else {
		return false;
	}
	// Later policy lines on this open apply to this domain; a failed search stores NULL and so
	// drops the earlier selection.
	head->w.domain = domain;
	if (!head->read_buf)
		return true;
	// Restarts reading at the selected domain and discards text still queued. With no domain, eof
	// is set and the reader gets just the "# select" line below.
	memset(&head->r, 0, sizeof(head->r));
	head->r.print_this_domain_only = true;
	if (domain)
		head->r.domain = &domain->list;
	else
		head->r.eof = true;
	kagami_io_printf(head, "# select %s\n", data);
	if (domain && domain->is_deleted)
		kagami_set_string(head, "# This is a deleted domain.\n");
	return true;
}

ssize_t kagami_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return kagami_read_control((struct kagami_io_buffer *)file->private_data, buf, count);
}

ssize_t kagami_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return kagami_write_control((struct kagami_io_buffer *)file->private_data, buf, count);
}

unsigned int kagami_poll(struct file *file, struct poll_table_struct *wait)
{
	return kagami_poll_control(file, wait);
}

int kagami_open(struct inode *inode, struct file *file)
{
	return kagami_open_control((u8)(unsigned long)inode->i_private, file);
}

int kagami_release(struct inode *inode, struct file *file)
{
	kagami_close_control((struct kagami_io_buffer *)file->private_data);
	return 0;
}

// Leaves the position unchanged, because reading follows the cursor in the I/O buffer and not
// f_pos. Writing "reset" is what rewinds it.
loff_t kagami_llseek(struct file *file, loff_t offset, int whence)
{
	return file->f_pos;
}

// Gives the caller's own domain name without a newline. Unlike the other files it goes by *ppos:
// for a 10-character name at position 8, len becomes 2, and the read after that returns 0.
ssize_t read_self(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	const char *domain = kagami_domain()->domainname->name;
	loff_t len = strlen(domain);
	loff_t pos = *ppos;

	if (pos >= len || !count)
		return 0;
	len -= pos;
	if (count < (size_t)len)
		len = count;
	if (copy_to_user(buf, domain + pos, len))
		return -EFAULT;
	*ppos += len;
	return len;
}

// Moves the calling task into the domain it names, provided the current domain's policy grants
// that manual transition. Returns count on success, so the name must come in a single write.
ssize_t write_self(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	char *data;
	int error;

	if (!count || count >= KAGAMI_EXEC_TMPSIZE - 10)
		return -ENOMEM;
	// The extra zeroed byte terminates the text, as user data carries no terminator of its own.
	data = (char *)kzalloc(count + 1, GFP_NOFS);
	if (!data)
		return -ENOMEM;
	if (copy_from_user(data, buf, count)) {
		error = -EFAULT;
		goto out;
	}
	kagami_normalize_line((unsigned char *)data);
	if (kagami_correct_domain((const unsigned char *)data)) {
		const int idx = kagami_read_lock();
		struct kagami_path_info name;
		struct kagami_request_info r;

		name.name = data;
		kagami_fill_path_info(&name);
		// The permission is checked before kagami_assign_domain(), so a refused name does not get
		// as far as being assigned a domain.
		kagami_init_request_info(&r, nullptr, KAGAMI_MAC_FILE_EXECUTE);
		r.param_type = KAGAMI_TYPE_MANUAL_TASK_ACL;
		r.param.task.domainname = &name;
		kagami_check_acl(&r, kagami_check_task_acl);
		if (!r.granted) {
			error = -EPERM;
		} else {
			struct kagami_domain_info *new_domain = kagami_assign_domain(data, true);

			if (!new_domain) {
				error = -ENOENT;
			} else {
				struct cred *cred = prepare_creds();

				if (!cred) {
					error = -ENOMEM;
				} else {
					struct kagami_domain_info *old_domain = (struct kagami_domain_info *)cred->security;

					// Credentials are changed on a private copy and take effect in commit_creds().
					// The user counts follow the pointer: the new domain gains a user before the
					// old one loses its own.
					cred->security = new_domain;
					atomic_inc(&new_domain->users);
					if (old_domain)
						atomic_dec(&old_domain->users);
					commit_creds(cred);
					error = 0;
				}
			}
		}
		kagami_read_unlock(idx);
	} else {
		error = -EINVAL;
	}
out:
	kfree(data);
	return error ? error : count;
}

} // namespace

extern "C" {

constinit const struct file_operations kagami_operations = {
	.llseek = kagami_llseek,
	.read = kagami_read,
	.write = kagami_write,
	.poll = kagami_poll,
	.open = kagami_open,
	.release = kagami_release,
};

constinit const struct file_operations kagami_self_operations = {
	.read = read_self,
	.write = write_self,
};

void kagami_update_stat(const u8 index)
{
	stat_updated[index]++;
	stat_modified[index] = ktime_get_real_seconds();
}

// Queues the pointer, not a copy, so the string must stay valid until it is flushed, possibly in a
// later read. The flush attempt at once keeps the queue short while the user buffer has room; a
// full queue drops the string with a warning.
void kagami_set_string(struct kagami_io_buffer *head, const char *string)
{
	if (head->r.w_pos < KAGAMI_MAX_IO_READ_QUEUE) {
		head->r.w[head->r.w_pos++] = string;
		kagami_flush(head);
	} else {
		WARN_ON(1);
	}
}

void kagami_set_lf(struct kagami_io_buffer *head)
{
	kagami_set_string(head, "\n");
}

void kagami_set_space(struct kagami_io_buffer *head)
{
	kagami_set_string(head, " ");
}

void kagami_set_slash(struct kagami_io_buffer *head)
{
	kagami_set_string(head, "/");
}

// True if the whole line, newline included, has reached the user; false tells the caller to stop
// and resume on the next read.
bool kagami_set_lf_flush(struct kagami_io_buffer *head)
{
	kagami_set_lf(head);
	return !head->r.w_pos;
}

// Formats into read_buf behind the text that is still queued, then queues the result. Text of 4
// characters takes 5 bytes, since each piece keeps its terminating zero for kagami_flush().
void kagami_io_printf(struct kagami_io_buffer *head, const char *fmt, ...)
{
	va_list args;
	size_t len;
	size_t pos = head->r.avail;
	int size = head->readbuf_size - pos;

	if (size <= 0)
		return;
	va_start(args, fmt);
	len = vsnprintf(head->read_buf + pos, size, fmt, args) + 1;
	va_end(args);
	// vsnprintf() returns the length the full text would have had, so this catches truncation. The
	// piece is then dropped whole instead of being queued cut short.
	if (pos + len >= head->readbuf_size) {
		WARN_ON(1);
		return;
	}
	// Must precede kagami_set_string(): its flush may empty the queue and reset avail to 0, and
	// adding len after that would waste the space.
	head->r.avail += len;
	kagami_set_string(head, head->read_buf + pos);
}

// Appends to a string that is already terminated; len is the size of the whole buffer. With len
// 100 and 40 characters present, vsnprintf() gets 59 and writes at most 58 characters and the
// zero.
void kagami_addprintf(char *buffer, int len, const char *fmt, ...)
{
	va_list args;
	const int pos = strlen(buffer);

	va_start(args, fmt);
	vsnprintf(buffer + pos, len - pos - 1, fmt, args);
	va_end(args);
}

// Copies queued strings to the user buffer in order. True means the queue is empty and more text
// may be produced; false means the user buffer is full or the copy failed, and the rest stays
// queued.
bool kagami_flush(struct kagami_io_buffer *head)
{
	while (head->r.w_pos) {
		const char *w = head->r.w[0];
		size_t len = strlen(w);

		if (len) {
			if (len > head->read_user_buf_avail)
				len = head->read_user_buf_avail;
			if (!len)
				return false;
			if (copy_to_user(head->read_user_buf, w, len))
				return false;
			head->read_user_buf_avail -= len;
			head->read_user_buf += len;
			w += len;
		}
		// Remembers how far the string got. With "abc" and 2 bytes of room, "ab" goes out and w[0]
		// points at "c" for the next read.
		head->r.w[0] = w;
		if (*w)
			return false;
		// Files with a poll handler get a zero byte after each string as a separator. If it does
		// not fit, w[0] already points at the string's end, so the next call sends just the zero.
		if (head->poll) {
			if (!head->read_user_buf_avail || copy_to_user(head->read_user_buf, "", 1))
				return false;
			head->read_user_buf_avail--;
			head->read_user_buf++;
		}
		head->r.w_pos--;
		for (len = 0; len < head->r.w_pos; len++)
			head->r.w[len] = head->r.w[len + 1];
	}
	// No queued pointer refers to read_buf any more, so kagami_io_printf() can fill it from the
	// start again.
	head->r.avail = 0;
	return true;
}

void kagami_print_namespace(struct kagami_io_buffer *head)
{
	if (!kagami_namespace_enabled)
		return;
	kagami_set_string(head, container_of(head->r.ns, struct kagami_policy_namespace, namespace_list)->name);
	kagami_set_space(head);
}

// Decides whether the current task may write policy: it needs root ids, unless that demand is
// switched off, and a live manager entry equal to its domain name or executable path.
bool kagami_manager(void)
{
	struct kagami_manager *ptr;
	const char *exe;
	bool found = false;

	// Before kagami_check_profile() has run anyone passes, since the manager list itself has yet
	// to be loaded.
	if (!kagami_policy_loaded)
		return true;
	const struct cred *cred = current_cred();
	const struct kagami_path_info *domainname = kagami_domain()->domainname;
	if (!kagami_manage_by_non_root && (!uid_eq(cred->uid, GLOBAL_ROOT_UID) || !uid_eq(cred->euid, GLOBAL_ROOT_UID)))
		return false;
	exe = kagami_get_exe();
	if (!exe)
		return false;
	list_for_each_entry_rcu(ptr, &kagami_kernel_namespace.policy_list[KAGAMI_ID_MANAGER], head.list) {
		if (!ptr->head.is_deleted && (!kagami_pathcmp(domainname, ptr->manager) || !strcmp(exe, ptr->manager->name))) {
			found = true;
			break;
		}
	}
	if (!found) {
		const pid_t pid = current->pid;

		if (last_manager_pid != pid) {
			pr_warn("%s ( %s ) is not permitted to update policies.\n", domainname->name, exe);
			last_manager_pid = pid;
		}
	}
	kfree(exe);
	return found;
}

// Strips the prefixes "delete " and, for the files kept per namespace, "<namespace> ", then calls
// the file's write handler. The text is shifted down in place because handlers read from the start
// of write_buf, which line must therefore point to.
int kagami_parse_policy(struct kagami_io_buffer *head, char *line)
{
	head->w.is_delete = !strncmp(line, "delete ", 7);
	if (head->w.is_delete)
		memmove(line, line + 7, strlen(line + 7) + 1);
	if (head->type == KAGAMI_EXCEPTIONPOLICY || head->type == KAGAMI_PROFILE) {
		if (*line == '<') {
			// A line holding a namespace name alone has nothing to apply and ends in -ENOENT.
			char *cp = strchr(line, ' ');

			if (cp) {
				*cp++ = '\0';
				head->w.ns = kagami_assign_namespace(line);
				memmove(line, cp, strlen(cp) + 1);
			} else {
				head->w.ns = nullptr;
			}
		} else {
			head->w.ns = &kagami_kernel_namespace;
		}
		if (!head->w.ns)
			return -ENOENT;
	}
	return head->write(head);
}

// Builds the state of one open. Handlers and buffers that the open mode does not allow stay NULL,
// and the read and write paths test for that.
int kagami_open_control(const u8 type, struct file *file)
{
	struct kagami_io_buffer *head = (struct kagami_io_buffer *)kzalloc(sizeof(*head), GFP_NOFS);

	if (!head)
		return -ENOMEM;
	mutex_init(&head->io_sem);
	head->type = (enum kagami_securityfs_interface_index)type;
	head->read = handlers[type].read;
	head->write = handlers[type].write;
	head->poll = handlers[type].poll;
	if (!(file->f_mode & FMODE_READ)) {
		head->read = nullptr;
		head->poll = nullptr;
	} else if (!head->poll) {
		head->readbuf_size = handlers[type].readbuf ? handlers[type].readbuf : 8192;
		head->read_buf = (char *)kzalloc(head->readbuf_size, GFP_NOFS);
		if (!head->read_buf) {
			kfree(head);
			return -ENOMEM;
		}
	}
	if (!(file->f_mode & FMODE_WRITE)) {
		head->write = nullptr;
	} else if (head->write) {
		head->writebuf_size = 8192;
		head->write_buf = (char *)kzalloc(head->writebuf_size, GFP_NOFS);
		if (!head->write_buf) {
			kfree(head->read_buf);
			kfree(head);
			return -ENOMEM;
		}
	}
	// Counted after the last point of failure, so each increment has its decrement in
	// kagami_close_control().
	if (type == KAGAMI_QUERY)
		atomic_inc(&kagami_query_observers);
	file->private_data = head;
	kagami_notify_gc(head, true);
	return 0;
}

unsigned int kagami_poll_control(struct file *file, struct poll_table_struct *wait)
{
	struct kagami_io_buffer *head = (struct kagami_io_buffer *)file->private_data;

	if (head->poll)
		return head->poll(file, wait) | POLLOUT | POLLWRNORM;
	return POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
}

// Returns as many bytes as fit and 0 at the end. io_sem guards the cursor and the queue against
// other users of the same open file, and the policy read lock covers the list walks of the
// handlers.
ssize_t kagami_read_control(struct kagami_io_buffer *head, char __user *buffer, const size_t buffer_len)
{
	int len;
	int idx;

	if (!head->read)
		return -ENOSYS;
	if (mutex_lock_interruptible(&head->io_sem))
		return -EINTR;
	head->read_user_buf = buffer;
	head->read_user_buf_avail = buffer_len;
	idx = kagami_read_lock();
	// Text left from an earlier read goes out first. A handler runs only on an empty queue, and
	// the loop enters the next namespace only when the current one is both finished and flushed.
	if (kagami_flush(head)) {
		do {
			set_namespace_cursor(head);
			head->read(head);
		} while (kagami_flush(head) && has_more_namespace(head));
	}
	kagami_read_unlock(idx);
	len = head->read_user_buf - buffer;
	mutex_unlock(&head->io_sem);
	return len;
}

// Collects bytes until a newline and then runs the line. A partial line stays in write_buf for the
// next write, so a line may be split at any point. Errors from a handler other than -EPERM skip
// just that line, and the write still reports full length.
ssize_t kagami_write_control(struct kagami_io_buffer *head, const char __user *buffer, const size_t buffer_len)
{
	int error = buffer_len;
	size_t avail_len = buffer_len;
	char *cp0;
	int idx;

	if (!head->write)
		return -ENOSYS;
	if (!access_ok(VERIFY_READ, buffer, buffer_len))
		return -EFAULT;
	if (mutex_lock_interruptible(&head->io_sem))
		return -EINTR;
	// Read only under io_sem, because another writer on this open may replace write_buf while
	// growing it.
	cp0 = head->write_buf;
	// Text queued during a write, such as the "# select" line, must wait for a read. With no room
	// available kagami_flush() leaves it queued.
	head->read_user_buf_avail = 0;
	idx = kagami_read_lock();
	while (avail_len > 0) {
		char c;

		// Doubles the buffer when just the last byte is left, for instance from 8192 to 16384 once
		// 8191 bytes are held. If this allocation fails, the old buffer stays in place.
		if (head->w.avail >= head->writebuf_size - 1) {
			const size_t len = head->writebuf_size * 2;
			char *cp = (char *)kzalloc(len, GFP_NOFS);

			if (!cp) {
				error = -ENOMEM;
				break;
			}
			memmove(cp, cp0, head->w.avail);
			kfree(cp0);
			head->write_buf = cp;
			cp0 = cp;
			head->writebuf_size = len;
		}
		if (get_user(c, buffer)) {
			error = -EFAULT;
			break;
		}
		buffer++;
		avail_len--;
		cp0[head->w.avail++] = c;
		if (c != '\n')
			continue;
		cp0[head->w.avail - 1] = '\0';
		head->w.avail = 0;
		kagami_normalize_line((unsigned char *)cp0);
		if (!strcmp(cp0, "reset")) {
			head->w.ns = &kagami_kernel_namespace;
			head->w.domain = nullptr;
			memset(&head->r, 0, sizeof(head->r));
			continue;
		}
		// Selections are handled before the manager check, as they alter only the state of this
		// open file and no policy.
		switch (head->type) {
		case KAGAMI_DOMAINPOLICY:
			if (select_domain(head, cp0))
				continue;
			[[fallthrough]];
		case KAGAMI_EXCEPTIONPOLICY:
			if (!strcmp(cp0, "select transition_only")) {
				head->r.print_transition_related_only = true;
				continue;
			}
			break;
		default:
			break;
		}
		// Checked for each line, not at open, so a change to the manager list or to the caller's
		// domain counts from the next line on.
		if (head->type != KAGAMI_PROCESS_STATUS && !kagami_manager()) {
			error = -EPERM;
			break;
		}
		switch (kagami_parse_policy(head, cp0)) {
		case -EPERM:
			error = -EPERM;
			goto out;
		case 0:
			switch (head->type) {
			case KAGAMI_DOMAINPOLICY:
			case KAGAMI_EXCEPTIONPOLICY:
			case KAGAMI_STAT:
			case KAGAMI_PROFILE:
			case KAGAMI_MANAGER:
				kagami_update_stat(KAGAMI_STAT_POLICY_UPDATES);
				break;
			default:
				break;
			}
			break;
		}
	}
out:
	kagami_read_unlock(idx);
	mutex_unlock(&head->io_sem);
	return error;
}

// Ends the open's use of the buffer but does not free it here; kagami_notify_gc() is told that it
// is closed.
void kagami_close_control(struct kagami_io_buffer *head)
{
	// When the last reader of the query file goes, nobody is left to answer, so waiting requests
	// are woken.
	if (head->type == KAGAMI_QUERY && atomic_dec_and_test(&kagami_query_observers))
		kagami_wake_answer_waiters();
	kagami_notify_gc(head, false);
}

} // extern "C"
