/*
 * Kernel-side helpers of the policy tests: a control file's I/O state made
 * without a file, so the tests write lines and read text through the same
 * engine the securityfs files use.
 */
#include "../../../security/kagami/common.h"

#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

extern "C" {

struct kagami_io_buffer *kagami_test_open(int type)
{
	auto *head = static_cast<struct kagami_io_buffer *>(kzalloc(sizeof(struct kagami_io_buffer), GFP_KERNEL));

	mutex_init(&head->io_sem);
	head->type = static_cast<enum kagami_securityfs_interface_index>(type);
	switch (type) {
	case KAGAMI_DOMAINPOLICY:
		head->read = kagami_read_domain;
		head->write = kagami_write_domain;
		break;
	case KAGAMI_EXCEPTIONPOLICY:
		head->read = kagami_read_exception;
		head->write = kagami_write_exception;
		break;
	case KAGAMI_PROFILE:
		head->read = kagami_read_profile;
		head->write = kagami_write_profile;
		break;
	}
	head->readbuf_size = 8192;
	head->read_buf = static_cast<char *>(kzalloc(head->readbuf_size, GFP_KERNEL));
	head->writebuf_size = 8192;
	head->write_buf = static_cast<char *>(kzalloc(head->writebuf_size, GFP_KERNEL));
	return head;
}

void kagami_test_close(struct kagami_io_buffer *head)
{
	kfree(head->read_buf);
	kfree(head->write_buf);
	kfree(head);
}

/* Writes text to the file's writer as a user write would; the text lives in kernel memory. */
long kagami_test_write(struct kagami_io_buffer *head, const char *text, size_t len)
{
	mm_segment_t old = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	ret = kagami_write_control(head, text, len);
	set_fs(old);
	return ret;
}

long kagami_test_read(struct kagami_io_buffer *head, char *buf, size_t len)
{
	mm_segment_t old = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	ret = kagami_read_control(head, buf, len);
	set_fs(old);
	return ret;
}

/* Whether learning mode may still add entries to the named domain. */
bool kagami_test_learning_quota_ok(const char *domainname)
{
	struct kagami_request_info r;

	memset(&r, 0, sizeof(r));
	r.domain = kagami_find_domain(domainname);
	r.mode = KAGAMI_CONFIG_LEARNING;
	return kagami_domain_quota_is_ok(&r);
}

void kagami_test_init(void)
{
	static bool done;

	if (!done) {
		kagami_mm_init();
		done = true;
	}
}

} // extern "C"

/*
 * Doubles of what the policy writers reach but the tests never exercise:
 * with no policy loaded every check is disabled, so the supervisor, the
 * audit log, path names and task lookups are never asked for real answers.
 */
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/gup.h>
#include <varno/namei.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/timekeeping.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>

extern "C" {

constinit atomic_t kagami_query_observers = ATOMIC_INIT(0);
constinit struct pid_namespace init_pid_ns = {};
constinit struct user_namespace init_user_ns = {};

char *kagami_encode2(const char *str, int str_len)
{
	char *p = static_cast<char *>(kzalloc(str_len + 11, GFP_KERNEL));

	memcpy(p, str, str_len);
	return p;
}

char *kagami_encode(const char *str)
{
	return kagami_encode2(str, strlen(str));
}

char *kagami_realpath_from_path(const struct path *path) { return nullptr; }
char *kagami_realpath_nofollow(const char *pathname) { return nullptr; }
char *kagami_get_exe(void) { return nullptr; }
int kagami_supervisor(struct kagami_request_info *r, const char *fmt, ...) { return 0; }
void kagami_write_log(struct kagami_request_info *r, const char *fmt, ...) {}
void kagami_read_log(struct kagami_io_buffer *head) {}
unsigned int kagami_poll_log(struct file *file, struct poll_table_struct *wait) { return 0; }
void kagami_read_query(struct kagami_io_buffer *head) {}
int kagami_write_answer(struct kagami_io_buffer *head) { return 0; }
unsigned int kagami_poll_query(struct file *file, struct poll_table_struct *wait) { return 0; }
void kagami_wake_answer_waiters(void) {}
struct kagami_domain_info *kagami_query_domain(unsigned int serial) { return nullptr; }
void kagami_notify_gc(struct kagami_io_buffer *head, const bool is_register) {}
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns) { return 1; }
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns) { return nullptr; }
struct task_struct *find_task_by_vpid(pid_t nr) { return nullptr; }
uid_t from_kuid(struct user_namespace *to, kuid_t uid) { return uid.val; }
gid_t from_kgid(struct user_namespace *to, kgid_t gid) { return gid.val; }
struct cred *prepare_creds(void) { return nullptr; }
int commit_creds(struct cred *new_cred) { return 0; }
struct file_system_type *get_fs_type(const char *name) { return nullptr; }
void put_filesystem(struct file_system_type *fs) {}
long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, struct vm_area_struct **vmas)
{
	return -EFAULT;
}
void put_page(struct page *page) {}
int kern_path(const char *name, unsigned int flags, struct path *path) { return -ENOENT; }
void path_put(const struct path *path) {}
time64_t ktime_get_real_seconds(void) { return 0; }

} // extern "C"

extern "C" {
constinit volatile unsigned long jiffies;
}
