/*
 * The securityfs directory "ima": the measurement list in binary records and
 * text lines, the entry and violation counters, and the write-once policy
 * file.
 */
#include "ima.h"
#include <varno/audit.h>
#include <varno/bitops.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kernel_read_file.h>
#include <varno/libfs.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

namespace {

// Held while a write is parsed, so that rules from two threads sharing the one open file do not
// mix.
DEFINE_MUTEX(ima_write_mutex);
// Verdict on the policy load as a whole: one failed write clears it and a later good write does
// not set it again. ima_release_policy acts on it and resets it.
bool valid_policy = true;

enum { IMA_FS_BUSY };
// IMA_FS_BUSY is set from open to release, and for good after a successful load.
unsigned long ima_fs_flags;

struct dentry *ima_dir;
struct dentry *binary_runtime_measurements;
struct dentry *ascii_runtime_measurements;
struct dentry *runtime_measurements_count;
struct dentry *violations;
struct dentry *ima_policy;

/* ---- counters ---- */

ssize_t ima_show_htable_value(char __user *buf, size_t count, loff_t *ppos, atomic_long_t *val)
{
	char tmpbuf[12]; /* at most 11 characters: a longer number is cut, newline first */
	ssize_t len = scnprintf(tmpbuf, sizeof(tmpbuf), "%li\n", atomic_long_read(val));
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, len);
}

ssize_t ima_show_htable_violations(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return ima_show_htable_value(buf, count, ppos, &ima_htable.violations);
}

ssize_t ima_show_measurements_count(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return ima_show_htable_value(buf, count, ppos, &ima_htable.len);
}

const struct file_operations ima_htable_violations_ops = {
	.llseek = generic_file_llseek,
	.read = ima_show_htable_violations,
};

const struct file_operations ima_measurements_count_ops = {
	.llseek = generic_file_llseek,
	.read = ima_show_measurements_count,
};

/* ---- the list, walked under RCU ---- */

void *ima_measurements_start(struct seq_file *m, loff_t *pos)
{
	// Counts down to the wanted position: with *pos at 2, two entries are passed and the third is
	// returned. A position past the end gives null, which ends the sequence.
	loff_t l = *pos;
	struct ima_queue_entry *qe;

	rcu_read_lock();
	list_for_each_entry_rcu(qe, &ima_measurements, later) {
		if (!l--) {
			rcu_read_unlock();
			// The entry is used after the read section has ended, so it must stay allocated once
			// it is on the list.
			return qe;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

void *ima_measurements_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *qe = static_cast<struct ima_queue_entry *>(v);

	rcu_read_lock();
	qe = list_entry_rcu(qe->later.next, struct ima_queue_entry, later);
	rcu_read_unlock();
	(*pos)++;
	// The list is circular: after the last entry comes the head, which is not part of an
	// ima_queue_entry. The pointer computed from it is only compared by address and never handed
	// out.
	return (&qe->later == &ima_measurements) ? nullptr : qe;
}

// Nothing to release, as start and next drop the RCU lock before they return.
void ima_measurements_stop(struct seq_file *m, void *v) {}

// A template with an empty name goes by its format string instead.
const char *template_name_of(const struct ima_template_desc *d) { return *d->name ? d->name : d->fmt; }

// Writes one binary record: register number, digest, name length, name without its NUL, data
// length and the fields. A six-character name gives the number 6 and then six bytes. The original
// template leaves out the data length and shows two of its fields in special forms, so a reader
// must look at the name before parsing the rest.
int ima_measurements_show(struct seq_file *m, void *v)
{
	auto *qe = static_cast<struct ima_queue_entry *>(v);
	struct ima_template_entry *e = qe->entry;
	if (!e)
		return -1;

	const char *template_name = template_name_of(e->template_desc);
	bool is_ima_template = !strcmp(template_name, IMA_TEMPLATE_IMA_NAME);
	u32 namelen = (u32)strlen(template_name);

	/* Numbers in host order: little-endian on this platform. */
	ima_putc(m, &e->pcr, sizeof(e->pcr));
	ima_putc(m, e->digest, IMA_DIGEST_SIZE);
	ima_putc(m, &namelen, sizeof(namelen));
	ima_putc(m, template_name, (int)namelen);
	if (!is_ima_template)
		ima_putc(m, &e->template_data_len, sizeof(e->template_data_len));

	for (int i = 0; i < e->template_desc->num_fields; i++) {
		enum ima_show_type show = IMA_SHOW_BINARY;
		const struct ima_template_field *field = e->template_desc->fields[i];
		if (is_ima_template && !strcmp(field->field_id, "d"))
			show = IMA_SHOW_BINARY_NO_FIELD_LEN;
		if (is_ima_template && !strcmp(field->field_id, "n"))
			show = IMA_SHOW_BINARY_OLD_STRING_FMT;
		field->field_show(m, show, &e->template_data[i]);
	}
	return 0;
}

const struct seq_operations ima_measurments_seqops = {
	.start = ima_measurements_start,
	.stop = ima_measurements_stop,
	.next = ima_measurements_next,
	.show = ima_measurements_show,
};

int ima_measurements_open(struct inode *inode, struct file *file) { return seq_open(file, &ima_measurments_seqops); }

const struct file_operations ima_measurements_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ima_measurements_open,
	.release = seq_release,
};

int ima_ascii_measurements_show(struct seq_file *m, void *v)
{
	auto *qe = static_cast<struct ima_queue_entry *>(v);
	struct ima_template_entry *e = qe->entry;
	if (!e)
		return -1;

	seq_printf(m, "%2d ", e->pcr);
	for (u8 b : e->digest)
		seq_printf(m, "%02x", b);
	seq_printf(m, " %s", template_name_of(e->template_desc));
	for (int i = 0; i < e->template_desc->num_fields; i++) {
		seq_puts(m, " ");
		// The space is already out, so an empty field between two others shows as two spaces in a
		// row and the later columns keep their places.
		if (e->template_data[i].len == 0)
			continue;
		e->template_desc->fields[i]->field_show(m, IMA_SHOW_ASCII, &e->template_data[i]);
	}
	seq_puts(m, "\n");
	return 0;
}

const struct seq_operations ima_ascii_measurements_seqops = {
	.start = ima_measurements_start,
	.stop = ima_measurements_stop,
	.next = ima_measurements_next,
	.show = ima_ascii_measurements_show,
};

int ima_ascii_measurements_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &ima_ascii_measurements_seqops);
}

const struct file_operations ima_ascii_measurements_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ima_ascii_measurements_open,
	.release = seq_release,
};

/* ---- the policy file ---- */

ssize_t ima_read_policy(char *path)
{
	void *data = nullptr;
	loff_t size;

	// A path written with echo ends in a newline, which would otherwise count as part of the file
	// name.
	char *nl = strchr(path, '\n');
	if (nl)
		*nl = '\0';
	ssize_t pathlen = (ssize_t)strlen(path);

	int rc = kernel_read_file_from_path(path, &data, &size, 0, READING_POLICY);
	if (rc < 0) {
		pr_err("Unable to open file: %s (%d)", path, rc);
		return rc;
	}

	rc = ima_parse_policy_data(static_cast<char *>(data), size);
	// The contents belong to this function and are released whether or not the rules were
	// accepted.
	vfree(data);
	if (rc < 0)
		return rc;
	return pathlen;
}

ssize_t ima_write_policy(struct file *file, const char __user *buf, size_t datalen, loff_t *ppos)
{
	ssize_t result;

	// Leaves room for the NUL that memdup_user_nul adds: with 4 KiB pages, at most 4095 bytes of
	// text are taken.
	if (datalen >= PAGE_SIZE)
		datalen = PAGE_SIZE - 1;

	/* No partial writes. */
	result = -EINVAL;
	if (*ppos != 0)
		goto out;

	{
		char *data = static_cast<char *>(memdup_user_nul(buf, datalen));
		if (IS_ERR(data)) {
			result = PTR_ERR(data);
			goto out;
		}

		result = mutex_lock_interruptible(&ima_write_mutex);
		if (result < 0) {
			kfree(data);
			goto out;
		}

		// A leading slash marks a path, and the rules are then read from that file. Anything else
		// is taken as rule text, which IMA_MODE_POLICY rules out.
		if (data[0] == '/') {
			result = ima_read_policy(data);
		} else if (ima_appraise & IMA_MODE_POLICY) {
			pr_err("IMA: signed policy file (specified as an absolute pathname) required\n");
			integrity_audit_msg(AUDIT_INTEGRITY_STATUS, nullptr, nullptr, "policy_update",
					    "signed policy required", 1, 0);
			// Without enforcement the text is dropped unparsed, but the load does not count as
			// failed.
			result = (ima_appraise & IMA_MODE_ENFORCE) ? -EACCES : 0;
		} else {
			result = ima_parse_add_rule(data);
		}
		mutex_unlock(&ima_write_mutex);
		kfree(data);
	}
out:
	if (result < 0)
		valid_policy = false;
	return result;
}

int ima_open_policy(struct inode *inode, struct file *filp)
{
	if ((filp->f_flags & O_ACCMODE) != O_WRONLY)
		return -EACCES;
	// Tests and claims in one atomic step, so of two openers at the same moment one gets in and
	// the other gets -EBUSY.
	if (test_and_set_bit(IMA_FS_BUSY, &ima_fs_flags))
		return -EBUSY;
	return 0;
}

// The load is decided here and not at the writes: closing the file checks the collected rules as a
// whole, then activates or drops them. After a failure the file can be opened again for a new try.
int ima_release_policy(struct inode *inode, struct file *file)
{
	const char *cause = valid_policy ? "completed" : "failed";

	if ((file->f_flags & O_ACCMODE) == O_RDONLY)
		return seq_release(inode, file);

	if (valid_policy && ima_check_policy() < 0) {
		cause = "failed";
		valid_policy = false;
	}

	pr_info("IMA: policy update %s\n", cause);
	integrity_audit_msg(AUDIT_INTEGRITY_STATUS, nullptr, nullptr, "policy_update", cause, !valid_policy, 0);

	if (!valid_policy) {
		ima_delete_rules();
		// Reset before the busy bit is cleared; the other way round, this store could wipe out a
		// failure already recorded for the next opener.
		valid_policy = true;
		clear_bit(IMA_FS_BUSY, &ima_fs_flags);
		return 0;
	}

	ima_update_policy();
	/* A policy is loaded once per boot: the file goes, and stays busy for anyone who still finds it. */
	securityfs_remove(ima_policy);
	ima_policy = nullptr;
	return 0;
}

void remove_all()
{
	securityfs_remove(ima_policy);
	securityfs_remove(violations);
	securityfs_remove(runtime_measurements_count);
	securityfs_remove(ascii_runtime_measurements);
	securityfs_remove(binary_runtime_measurements);
	// Comes last, since the files removed above live in it.
	securityfs_remove(ima_dir);
	ima_policy = violations = runtime_measurements_count = nullptr;
	ascii_runtime_measurements = binary_runtime_measurements = ima_dir = nullptr;
}

/* securityfs answers errors as error pointers; the removal helpers take none of them. */
bool made(struct dentry *&d, struct dentry *got)
{
	d = IS_ERR(got) ? nullptr : got;
	return d != nullptr;
}

} // namespace

extern "C" {

/*
 * A policy file's contents, one rule per line. Each rule's own length is
 * taken off the size; a line the parser saw shorter than it is (a NUL byte
 * inside it) or a last line without its newline leaves bytes over, and the
 * file is refused. The walk itself stops at the end of the contents.
 */
int ima_parse_policy_data(char *data, loff_t size)
{
	char *datap = data;
	char *end = data + size;
	loff_t remaining = size;

	while (datap < end) {
		/* A line ends at the next newline, or at the end of the contents. */
		char *nextline = static_cast<char *>(memchr(datap, '\n', (size_t)(end - datap)));
		char *rule = datap;
		char *line;
		if (nextline) {
			*nextline = '\0';
			datap = nextline + 1;
			line = rule;
		} else {
			/* No newline: the text needs a terminator of its own. */
			size_t n = (size_t)(end - datap);
			// The byte after the contents is not ours to write, so the last piece is terminated in
			// a copy.
			line = static_cast<char *>(kmalloc(n + 1, GFP_KERNEL));
			if (!line)
				return -ENOMEM;
			memcpy(line, rule, n);
			line[n] = '\0';
			datap = end;
		}
		pr_debug("rule: %s\n", line);
		ssize_t r = ima_parse_add_rule(line);
		// Only the copy is freed; a rule inside data belongs to the caller.
		if (line != rule)
			kfree(line);
		if (r < 0)
			return (int)r;
		// The counts must add up to the size with newlines included: two rules of 4 characters
		// make 10 bytes, so the parser has to report 5 for each.
		remaining -= r;
	}
	return remaining != 0 ? -EINVAL : 0;
}

const struct file_operations ima_measure_policy_ops = {
	.llseek = generic_file_llseek,
	.read = seq_read,
	.write = ima_write_policy,
	.open = ima_open_policy,
	.release = ima_release_policy,
};

// Copies raw bytes, zeros included. datalen must not be negative, as the cast would turn it into a
// huge size.
void ima_putc(struct seq_file *m, const void *data, int datalen)
{
	seq_write(m, data, (size_t)datalen);
}

// The directory is made first because it is the parent of the rest. The chain stops at the first
// failure, which leaves the later pointers null, and remove_all then takes down what was made.
int ima_fs_init(void)
{
	if (!made(ima_dir, securityfs_create_dir("ima", nullptr)))
		return -1;
	if (made(binary_runtime_measurements, securityfs_create_file("binary_runtime_measurements", S_IRUSR | S_IRGRP,
								       ima_dir, nullptr, &ima_measurements_ops)) &&
	    made(ascii_runtime_measurements, securityfs_create_file("ascii_runtime_measurements", S_IRUSR | S_IRGRP,
								      ima_dir, nullptr, &ima_ascii_measurements_ops)) &&
	    made(runtime_measurements_count, securityfs_create_file("runtime_measurements_count", S_IRUSR | S_IRGRP,
								      ima_dir, nullptr, &ima_measurements_count_ops)) &&
	    made(violations, securityfs_create_file("violations", S_IRUSR | S_IRGRP, ima_dir, nullptr,
						    &ima_htable_violations_ops)) &&
	    made(ima_policy, securityfs_create_file("policy", S_IWUSR, ima_dir, nullptr, &ima_measure_policy_ops)))
		return 0;
	remove_all();
	return -1;
}

} // extern "C"
