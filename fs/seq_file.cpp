/*
 * Sequential files. A producer's show() formats one record into m->buf;
 * seq_read copies the buffer out and refills it record by record. A record
 * that does not fit is never handed out in part: the buffer is doubled and
 * the record formatted again, so a reader only ever sees whole records no
 * matter how small its own buffer is.
 *
 * The read position of the reader is compared with read_pos on every read
 * and seek: equal means "carry on", anything else replays the iterator from
 * the start (traverse) to find the record that holds the wanted offset.
 */
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/path.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/hexdump.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#endif

namespace {

/* Every buffer starts at one page and only ever doubles. */
constexpr size_t SEQ_FIRST_BUF = 4096;

void seq_set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

/*
 * Big buffers must not push the allocator into hard reclaim: they fall back
 * to virtually contiguous memory instead. kvfree frees both kinds.
 */
void *seq_buf_alloc(size_t size)
{
	if (size <= SEQ_FIRST_BUF)
		return kmalloc(size, GFP_KERNEL);

	void *buf = kmalloc(size, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	return buf ? buf : vmalloc(size);
}

/* The free tail of the buffer, none once the record has overflowed. */
size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	BUG_ON(m->count > m->size);
	if (m->count < m->size) {
		*bufp = m->buf + m->count;
		return m->size - m->count;
	}
	*bufp = nullptr;
	return 0;
}

/* A negative length is an overflow of what was written through seq_get_buf. */
void seq_commit(struct seq_file *m, int num)
{
	if (num < 0) {
		seq_set_overflow(m);
	} else {
		BUG_ON(m->count + (size_t)num > m->size);
		m->count += (size_t)num;
	}
}

/*
 * Replays the iterator from position 0 up to the record that holds byte
 * offset of the file. -EAGAIN: the buffer was too small for some record
 * and has been doubled; call again.
 */
int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0, index = 0;
	int error = 0;
	void *p;

	m->version = 0;
	m->count = 0;
	m->from = 0;
	if (!offset) {
		m->index = 0;
		return 0;
	}
	if (!m->buf) {
		m->size = SEQ_FIRST_BUF;
		m->buf = static_cast<char *>(seq_buf_alloc(m->size));
		if (!m->buf)
			return -ENOMEM;
	}

	p = m->op->start(m, &index);
	while (p) {
		if (IS_ERR(p)) {
			error = (int)PTR_ERR(p);
			break;
		}
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (error) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m)) {
			m->op->stop(m, p);
			kvfree(m->buf);
			m->count = 0;
			m->size <<= 1;
			m->buf = static_cast<char *>(seq_buf_alloc(m->size));
			return m->buf ? -EAGAIN : -ENOMEM;
		}
		if (pos + (loff_t)m->count > offset) {
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			break;
		}
		pos += (loff_t)m->count;
		m->count = 0;
		if (pos == offset) {
			index++;
			break;
		}
		p = m->op->next(m, p, &index);
	}
	m->op->stop(m, p);
	m->index = index;
	return error;
}

void *single_start(struct seq_file *p, loff_t *pos)
{
	return *pos == 0 ? SEQ_START_TOKEN : nullptr;
}

void *single_next(struct seq_file *p, void *v, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void single_stop(struct seq_file *p, void *v)
{
}

} // namespace

extern "C" int seq_open(struct file *file, const struct seq_operations *op)
{
	WARN_ON(file->private_data);

	auto *p = static_cast<struct seq_file *>(kzalloc(sizeof(struct seq_file), GFP_KERNEL));
	if (!p)
		return -ENOMEM;

	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->file = file;

	/* The producer owns the version hint; it starts from nothing. */
	file->f_version = 0;
	/*
	 * Writes through a sequential file's own write method are sequential;
	 * positioned reads stay allowed (they replay to the offset).
	 */
	file->f_mode &= ~FM_PWRITE;
	return 0;
}
EXPORT_SYMBOL(seq_open);

extern "C" ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	ssize_t copied = 0;
	loff_t pos;
	u64 version;
	size_t n;
	void *p;
	int err = 0;

	mutex_lock(&m->lock);
	m->version = file->f_version;

	/* A seek through another path or a positioned read: replay to it. */
	if (unlikely(*ppos != m->read_pos)) {
		while ((err = traverse(m, *ppos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->version = 0;
			m->index = 0;
			m->count = 0;
			goto done;
		}
		m->read_pos = *ppos;
	}

	if (!m->buf) {
		m->size = SEQ_FIRST_BUF;
		m->buf = static_cast<char *>(seq_buf_alloc(m->size));
		if (!m->buf) {
			err = -ENOMEM;
			goto done;
		}
	}

	/* What the last read left of a record goes out first. */
	if (m->count) {
		n = min(m->count, size);
		if (copy_to_user(buf, m->buf + m->from, n)) {
			err = -EFAULT;
			goto done;
		}
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += (ssize_t)n;
		if (!m->count) {
			m->from = 0;
			m->index++;
		}
		if (!size)
			goto done;
	}

	/*
	 * The first record, growing the buffer until it fits. The producer's
	 * resume hint as it stands before this batch: if the batch cannot be
	 * copied out it is produced again, from the same place.
	 */
	m->from = 0;
	pos = m->index;
	version = m->version;
	p = m->op->start(m, &pos);
	for (;;) {
		if (!p || IS_ERR(p)) {
			err = (int)PTR_ERR(p);
			break;
		}
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) {
			p = m->op->next(m, p, &pos);
			m->index = pos;
			continue;
		}
		if (m->count < m->size)
			goto fill;
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->size <<= 1;
		m->buf = static_cast<char *>(seq_buf_alloc(m->size));
		if (!m->buf) {
			err = -ENOMEM;
			goto done;
		}
		m->version = 0;
		pos = m->index;
		p = m->op->start(m, &pos);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;

fill:
	/* More whole records while the reader still wants bytes. */
	while (m->count < size) {
		size_t offs = m->count;
		loff_t next = pos;

		p = m->op->next(m, p, &next);
		if (!p || IS_ERR(p)) {
			err = (int)PTR_ERR(p);
			break;
		}
		err = m->op->show(m, p);
		if (seq_has_overflowed(m) || err) {
			m->count = offs;
			if (likely(err <= 0))
				break;
		}
		pos = next;
	}
	m->op->stop(m, p);
	n = min(m->count, size);
	if (copy_to_user(buf, m->buf, n)) {
		/*
		 * The buffer may hold several records but index names only the
		 * first: drop them all so the next read produces them again
		 * from that first one rather than repeating the later ones.
		 */
		m->count = 0;
		m->version = version;
		err = -EFAULT;
		goto done;
	}
	copied += (ssize_t)n;
	m->count -= n;
	if (m->count)
		m->from = n;
	else
		pos++;
	m->index = pos;

done:
	if (!copied) {
		copied = err;
	} else {
		*ppos += copied;
		m->read_pos += copied;
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return copied;
}
EXPORT_SYMBOL(seq_read);

extern "C" loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	loff_t retval = -EINVAL;

	mutex_lock(&m->lock);
	m->version = file->f_version;
	switch (whence) {
	case SEEK_CUR:
		if (__builtin_add_overflow(offset, file->f_pos, &offset))
			break;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		if (offset == m->read_pos) {
			file->f_pos = offset;
			retval = offset;
			break;
		}
		while ((retval = traverse(m, offset)) == -EAGAIN)
			;
		if (retval) {
			file->f_pos = 0;
			m->read_pos = 0;
			m->version = 0;
			m->index = 0;
			m->count = 0;
		} else {
			m->read_pos = offset;
			retval = file->f_pos = offset;
		}
		break;
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return retval;
}
EXPORT_SYMBOL(seq_lseek);

extern "C" int seq_release(struct inode *inode, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);

	kvfree(m->buf);
	kfree(m);
	return 0;
}
EXPORT_SYMBOL(seq_release);

extern "C" void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc((size_t)psize, GFP_KERNEL);

	if (!priv)
		return nullptr;
	if (seq_open(f, ops) < 0) {
		kfree(priv);
		return nullptr;
	}
	static_cast<struct seq_file *>(f->private_data)->private_ = priv;
	return priv;
}
EXPORT_SYMBOL(__seq_open_private);

extern "C" int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(seq_open_private);

extern "C" int seq_release_private(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);

	kfree(seq->private_);
	seq->private_ = nullptr;
	return seq_release(inode, file);
}
EXPORT_SYMBOL(seq_release_private);

extern "C" int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *op = static_cast<struct seq_operations *>(
		kmalloc(sizeof(struct seq_operations), GFP_KERNEL));
	int res = -ENOMEM;

	if (op) {
		op->start = single_start;
		op->next = single_next;
		op->stop = single_stop;
		op->show = show;
		res = seq_open(file, op);
		if (!res)
			static_cast<struct seq_file *>(file->private_data)->private_ = data;
		else
			kfree(op);
	}
	return res;
}
EXPORT_SYMBOL(single_open);

extern "C" int single_open_size(struct file *file, int (*show)(struct seq_file *, void *),
				void *data, size_t size)
{
	/*
	 * A zero-sized buffer could never hold a record and doubling it would
	 * never help: the reader would loop forever. Start from a page instead.
	 */
	if (!size)
		return single_open(file, show, data);

	char *buf = static_cast<char *>(seq_buf_alloc(size));
	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	auto *m = static_cast<struct seq_file *>(file->private_data);
	m->buf = buf;
	m->size = size;
	return 0;
}
EXPORT_SYMBOL(single_open_size);

extern "C" int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
	int res = seq_release(inode, file);

	kfree(op);
	return res;
}
EXPORT_SYMBOL(single_release);

extern "C" int seq_open_net(struct inode *inode, struct file *file,
			    const struct seq_operations *ops, int size)
{
	BUG_ON(size < (int)sizeof(struct seq_net_private));

	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;

	auto *p = static_cast<struct seq_net_private *>(__seq_open_private(file, ops, size));
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}
EXPORT_SYMBOL(seq_open_net);

extern "C" int single_open_net(struct inode *inode, struct file *file,
			       int (*show)(struct seq_file *, void *))
{
	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;

	int err = single_open(file, show, net);
	if (err < 0)
		put_net(net);
	return err;
}
EXPORT_SYMBOL(single_open_net);

extern "C" int seq_release_net(struct inode *ino, struct file *f)
{
	struct seq_file *seq = static_cast<struct seq_file *>(f->private_data);

	put_net(seq_file_net(seq));
	seq_release_private(ino, f);
	return 0;
}
EXPORT_SYMBOL(seq_release_net);

extern "C" int single_release_net(struct inode *ino, struct file *f)
{
	struct seq_file *seq = static_cast<struct seq_file *>(f->private_data);

	put_net(seq_file_single_net(seq));
	return single_release(ino, f);
}
EXPORT_SYMBOL(single_release_net);

extern "C" void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);

		/* Strictly less: a text that fills the space may have been cut. */
		if (len >= 0 && m->count + (size_t)len < m->size) {
			m->count += (size_t)len;
			return;
		}
	}
	seq_set_overflow(m);
}
EXPORT_SYMBOL(seq_vprintf);

extern "C" void seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;

	va_start(args, f);
	seq_vprintf(m, f, args);
	va_end(args);
}
EXPORT_SYMBOL(seq_printf);

extern "C" void seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);

	if (m->count + len >= m->size) {
		seq_set_overflow(m);
		return;
	}
	memcpy(m->buf + m->count, s, len);
	m->count += len;
}
EXPORT_SYMBOL(seq_puts);

extern "C" void seq_putc(struct seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}
EXPORT_SYMBOL(seq_putc);

extern "C" int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}
EXPORT_SYMBOL(seq_write);

namespace {

/*
 * The delimiter and the digits of a number; headroom is the room the
 * shortest text needs (one digit, plus a sign for signed numbers).
 */
void seq_put_decimal(struct seq_file *m, const char *delimiter, unsigned long long num,
		     bool negative, size_t headroom)
{
	if (m->count + headroom + 1 >= m->size)
		goto overflow;

	if (delimiter && delimiter[0]) {
		size_t dlen = strlen(delimiter);

		if (m->count + dlen >= m->size)
			goto overflow;
		memcpy(m->buf + m->count, delimiter, dlen);
		m->count += dlen;
	}

	if (m->count + headroom >= m->size)
		goto overflow;
	if (negative)
		m->buf[m->count++] = '-';
	if (num < 10) {
		m->buf[m->count++] = (char)('0' + num);
		return;
	}
	{
		int len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num);
		if (!len)
			goto overflow;
		m->count += (size_t)len;
	}
	return;

overflow:
	seq_set_overflow(m);
}

} // namespace

extern "C" void seq_put_decimal_ull(struct seq_file *m, const char *delimiter,
				    unsigned long long num)
{
	seq_put_decimal(m, delimiter, num, false, 1);
}
EXPORT_SYMBOL(seq_put_decimal_ull);

extern "C" void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	/* The magnitude of the most negative number does not fit a long long. */
	unsigned long long mag = num < 0 ? 0ULL - (unsigned long long)num : (unsigned long long)num;

	seq_put_decimal(m, delimiter, mag, num < 0, 2);
}
EXPORT_SYMBOL(seq_put_decimal_ll);

extern "C" void seq_pad(struct seq_file *m, char c)
{
	int size = (int)(m->pad_until - m->count);

	if (size > 0)
		seq_printf(m, "%*s", size, "");
	if (c)
		seq_putc(m, c);
}
EXPORT_SYMBOL(seq_pad);

extern "C" void seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret = string_escape_mem(s, strlen(s), buf, size, ESC_CLASS_OCTAL, esc);

	seq_commit(m, (size_t)ret < size ? ret : -1);
}
EXPORT_SYMBOL(seq_escape);

extern "C" void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type,
			     int rowsize, int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len && !seq_has_overflowed(m); i += (size_t)rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);
		char *buffer;
		size_t size;

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
			break;
		case DUMP_PREFIX_OFFSET:
			seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}

		size = seq_get_buf(m, &buffer);
		int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, buffer, size,
					     ascii);
		seq_commit(m, ret >= 0 && (size_t)ret < size ? ret : -1);
		seq_putc(m, '\n');
	}
}
EXPORT_SYMBOL(seq_hex_dump);

extern "C" char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;

		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			const unsigned char u = (unsigned char)c;

			*s++ = '\\';
			*s++ = (char)('0' + ((u & 0300) >> 6));
			*s++ = (char)('0' + ((u & 070) >> 3));
			*s++ = (char)('0' + (u & 07));
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(mangle_path);

extern "C" int mangled_d_path(char *buf, size_t size, const struct path *path, const char *esc)
{
	char *p = d_path(path, buf, (int)min(size, (size_t)INT_MAX));

	if (IS_ERR(p))
		return -1;
	char *end = mangle_path(buf, p, esc);
	return end ? (int)(end - buf) : -1;
}

extern "C" int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = size ? mangled_d_path(buf, size, path, esc) : -1;

	seq_commit(m, res);
	return res;
}
EXPORT_SYMBOL(seq_path);

extern "C" int seq_file_path(struct seq_file *m, struct file *file, const char *esc)
{
	return seq_path(m, &file->f_path, esc);
}
EXPORT_SYMBOL(seq_file_path);

/*
 * The name of dentry relative to the root of its file system, escaped; as
 * seq_path otherwise.
 */
extern "C" int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;

	if (size) {
		char *p = dentry_path(dentry, buf, (int)min(size, (size_t)INT_MAX));

		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);

			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}
EXPORT_SYMBOL(seq_dentry);

/*
 * The name of path as seen from root, escaped. 1 (skip the record, nothing
 * written) when path lies outside root. A name that does not fit marks the
 * overflow and returns 0, so that the record is formatted again in a larger
 * buffer; any other failure of the name marks the overflow and is returned.
 */
extern "C" int seq_path_root(struct seq_file *m, const struct path *path,
			     const struct path *root, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;

	if (size) {
		char *p = __d_path(path, root, buf, (int)min(size, (size_t)INT_MAX));

		if (!p)
			return 1;
		if (IS_ERR(p)) {
			res = (int)PTR_ERR(p);
		} else {
			char *end = mangle_path(buf, p, esc);

			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}
EXPORT_SYMBOL(seq_path_root);

extern "C" struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;

	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}
EXPORT_SYMBOL(seq_list_start);

extern "C" struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}
EXPORT_SYMBOL(seq_list_start_head);

extern "C" struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = static_cast<struct list_head *>(v)->next;

	++*ppos;
	return lh == head ? nullptr : lh;
}
EXPORT_SYMBOL(seq_list_next);

extern "C" struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = head->first; node; node = node->next)
		if (pos-- == 0)
			return node;
	return nullptr;
}
EXPORT_SYMBOL(seq_hlist_start);

extern "C" struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
	return seq_hlist_start(head, pos - 1);
}
EXPORT_SYMBOL(seq_hlist_start_head);

extern "C" struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return head->first;
	return static_cast<struct hlist_node *>(v)->next;
}
EXPORT_SYMBOL(seq_hlist_next);

extern "C" struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = rcu_dereference(hlist_first_rcu(head)); node;
	     node = rcu_dereference(hlist_next_rcu(node)))
		if (pos-- == 0)
			return node;
	return nullptr;
}
EXPORT_SYMBOL(seq_hlist_start_rcu);

extern "C" struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
	return seq_hlist_start_rcu(head, pos - 1);
}
EXPORT_SYMBOL(seq_hlist_start_head_rcu);

extern "C" struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return rcu_dereference(hlist_first_rcu(head));
	return rcu_dereference(hlist_next_rcu(static_cast<struct hlist_node *>(v)));
}
EXPORT_SYMBOL(seq_hlist_next_rcu);

extern "C" struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu,
						     loff_t pos)
{
	for_each_possible_cpu(*cpu) {
		for (struct hlist_node *node = per_cpu_ptr(head, *cpu)->first; node;
		     node = node->next)
			if (pos-- == 0)
				return node;
	}
	return nullptr;
}
EXPORT_SYMBOL(seq_hlist_start_percpu);

extern "C" struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu,
						    loff_t *pos)
{
	auto *node = static_cast<struct hlist_node *>(v);

	++*pos;
	if (node->next)
		return node->next;

	for (*cpu = (int)cpumask_next(*cpu, cpu_possible_mask); (unsigned int)*cpu < nr_cpu_ids;
	     *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
		struct hlist_head *bucket = per_cpu_ptr(head, *cpu);

		if (!hlist_empty(bucket))
			return bucket->first;
	}
	return nullptr;
}
EXPORT_SYMBOL(seq_hlist_next_percpu);
