/*
 * The sysctl handlers: vectors of ints, unsigned ints and unsigned longs,
 * strings and bitmaps turned into text and back, with bounds and time-unit
 * conversions, and the handlers of a few core rows.
 *
 * A file is read in one piece from position 0. A write at a non-zero
 * position is ignored (reported as consumed), warned about or treated as
 * position 0, as sysctl_writes_strict says.
 */
#include <varno/sysctl.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/jiffies.h>
#include <varno/capability.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/reboot.h>
#include <varno/coredump.h>
#include <varno/sched.h>
#include <varno/sched/coredump.h>
#include <varno/export.h>
#include <varno/sprintf.h>

enum sysctl_writes_mode {
	SYSCTL_WRITES_LEGACY = -1,
	SYSCTL_WRITES_WARN = 0,
	SYSCTL_WRITES_STRICT = 1,
};

extern "C" {
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;
}

namespace {

constexpr char proc_wspace_sep[] = { ' ', '\t', '\n' };

/* The longest number text looked at: 21 characters and the terminator. */
constexpr size_t TMPBUFLEN = 22;

bool sysctl_write_warned;

void warn_sysctl_write(struct ctl_table *table)
{
	if (sysctl_write_warned)
		return;
	sysctl_write_warned = true;
	pr_warn("%s wrote to %s when file position was not 0!\n"
		"This will not be supported in the future. To silence this\n"
		"warning, set kernel.sysctl_writes_strict = -1\n",
		current->comm, table->procname);
}

/* Skips white space; returns how many bytes were skipped. */
size_t proc_skip_spaces(char **buf, size_t *size)
{
	size_t n = 0;

	while (n < *size && isspace((*buf)[n]))
		n++;
	*buf += n;
	*size -= n;
	return n;
}

void proc_skip_char(char **buf, size_t *size, char c)
{
	while (*size && **buf == c) {
		(*buf)++;
		(*size)--;
	}
}

/*
 * Reads one number (automatic base, wrapping on overflow) from the kernel
 * copy of the user text. When input remains after it, the next character
 * must be one of `perm_tr` (if given) and is reported through `tr`.
 */
int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
		  size_t perm_tr_len, char *tr)
{
	char tmp[TMPBUFLEN], *p;
	size_t len = *size;

	if (!len)
		return -EINVAL;
	if (len > TMPBUFLEN - 1)
		len = TMPBUFLEN - 1;
	memcpy(tmp, *buf, len);
	tmp[len] = 0;
	p = tmp;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	} else {
		*neg = false;
	}
	if (!isdigit(*p))
		return -EINVAL;
	*val = simple_strtoul(p, &p, 0);
	len = p - tmp;
	/* A number text that filled the window may go on beyond it. */
	if (len == TMPBUFLEN - 1)
		return -EINVAL;
	if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	if (tr && len < *size)
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

/*
 * Whether a number just read ran to the end of a write's text that was cut
 * at a page: its digits may go on beyond what was copied, so it is left for
 * the next write rather than stored short.
 */
bool number_may_go_on(bool cut, size_t left)
{
	return cut && !left;
}

int proc_put_long(void __user **buf, size_t *size, unsigned long val, bool neg)
{
	char tmp[TMPBUFLEN];
	size_t len;

	len = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	if (len > *size)
		len = *size;
	if (copy_to_user(*buf, tmp, len))
		return -EFAULT;
	*size -= len;
	*buf = (char __user *)*buf + len;
	return 0;
}

int proc_put_char(void __user **buf, size_t *size, char c)
{
	if (*size) {
		char __user *p = (char __user *)*buf;

		if (put_user(c, p))
			return -EFAULT;
		(*size)--;
		*buf = p + 1;
	}
	return 0;
}

/* Integer magnitude and sign of an int, for the read side of the conversions. */
void int_to_sign_mag(int val, bool *negp, unsigned long *lvalp)
{
	if (val < 0) {
		*negp = true;
		*lvalp = -(unsigned long)(long)val;
	} else {
		*negp = false;
		*lvalp = (unsigned long)val;
	}
}

int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		if (*negp) {
			if (*lvalp > (unsigned long)INT_MAX + 1)
				return -EINVAL;
			*valp = (int)-*lvalp;
		} else {
			if (*lvalp > (unsigned long)INT_MAX)
				return -EINVAL;
			*valp = (int)*lvalp;
		}
	} else {
		int_to_sign_mag(*valp, negp, lvalp);
	}
	return 0;
}

int do_proc_douintvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	unsigned int *uvalp = (unsigned int *)valp;

	if (write) {
		if (*negp || *lvalp > UINT_MAX)
			return -EINVAL;
		*uvalp = (unsigned int)*lvalp;
	} else {
		*negp = false;
		*lvalp = *uvalp;
	}
	return 0;
}

struct do_proc_dointvec_minmax_conv_param {
	int *min;
	int *max;
};

int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	auto *param = static_cast<do_proc_dointvec_minmax_conv_param *>(data);

	if (write) {
		/* Cut to the low 32 bits first: the bounds see what would be stored. */
		int val = (int)(*negp ? -*lvalp : *lvalp);

		if ((param->min && *param->min > val) || (param->max && *param->max < val))
			return -EINVAL;
		*valp = val;
	} else {
		int_to_sign_mag(*valp, negp, lvalp);
	}
	return 0;
}

int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		/* Seconds whose ticks an int cannot hold are refused, not wrapped. */
		if (*lvalp > (unsigned long)INT_MAX / HZ)
			return 1;
		*valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
	} else {
		int_to_sign_mag(*valp, negp, lvalp);
		*lvalp /= HZ;
	}
	return 0;
}

int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
					 void *data)
{
	if (write) {
		if (USER_HZ < HZ && *lvalp > (unsigned long)LONG_MAX / HZ * USER_HZ)
			return 1;
		unsigned long jif = clock_t_to_jiffies(*negp ? -*lvalp : *lvalp);

		/* Jiffies an int cannot hold (a negative count converts to all ones) are refused, not wrapped. */
		if (jif > INT_MAX)
			return 1;
		*valp = (int)jif;
	} else {
		int_to_sign_mag(*valp, negp, lvalp);
		*lvalp = jiffies_to_clock_t(*lvalp);
	}
	return 0;
}

int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		unsigned long jif = __msecs_to_jiffies((unsigned int)(int)(*negp ? -*lvalp : *lvalp));

		if (jif > INT_MAX)
			return 1;
		*valp = (int)jif;
	} else {
		int_to_sign_mag(*valp, negp, lvalp);
		*lvalp = jiffies_to_msecs(*lvalp);
	}
	return 0;
}

int do_proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		     loff_t *ppos,
		     int (*conv)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data),
		     void *data)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int do_proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			    loff_t *ppos,
			    int (*conv)(bool *, unsigned long *, int *, int, void *))
{
	do_proc_dointvec_minmax_conv_param param = {
		.min = (int *)table->extra1,
		.max = (int *)table->extra2,
	};
	(void)conv;
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv,
				&param);
}

int _proc_do_string(char *data, int maxlen, int write, char __user *buffer, size_t *lenp,
		    loff_t *ppos)
{
	size_t len;
	char __user *p;
	char c;

	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			len = strnlen(data, maxlen);
			if (len > (size_t)maxlen - 1)
				len = maxlen - 1;
			if (*ppos > (loff_t)len)
				return 0;
			len = *ppos;
		} else {
			len = 0;
		}
		*ppos += *lenp;
		p = buffer;
		while ((size_t)(p - buffer) < *lenp && len < (size_t)maxlen - 1) {
			if (get_user(c, p++))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = 0;
	} else {
		len = strnlen(data, maxlen);
		if (*ppos > (loff_t)len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= *ppos;
		if (len > *lenp)
			len = *lenp;
		if (len && copy_to_user(buffer, data, len))
			return -EFAULT;
		if (len < *lenp) {
			if (put_user('\n', buffer + len))
				return -EFAULT;
			len++;
		}
		*lenp = len;
		*ppos += len;
	}
	return 0;
}

/*
 * A vector write's text, at most a page less one byte of it (*left trimmed
 * to that, *cut telling whether it was), into a fresh NUL-terminated buffer
 * *kbuf. A write at a later position is ignored under the strict setting
 * (1: taken whole, nothing changed) and warned about under the warning one.
 * 0 or an error otherwise.
 */
int proc_vector_write_text(struct ctl_table *table, const void __user *buffer, loff_t pos, size_t *left, char **kbuf,
			   bool *cut)
{
	if (pos) {
		switch (sysctl_writes_strict) {
		case SYSCTL_WRITES_STRICT:
			return 1;
		case SYSCTL_WRITES_WARN:
			warn_sysctl_write(table);
			break;
		default:
			break;
		}
	}
	*cut = *left > PAGE_SIZE - 1;
	if (*cut)
		*left = PAGE_SIZE - 1;
	*kbuf = (char *)memdup_user_nul(buffer, *left);
	if (IS_ERR(*kbuf))
		return (int)PTR_ERR(*kbuf);
	return 0;
}

/* A set-uid dump with a relative core file name could land where the user chooses. */
void validate_coredump_safety(void)
{
	if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '/' && core_pattern[0] != '|')
		pr_warn("Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified core dump path required.\n");
}

} // namespace

extern "C" {

int __do_proc_dointvec(void *tbl_data, struct ctl_table *table, int write, void __user *buffer,
		       size_t *lenp, loff_t *ppos,
		       int (*conv)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data),
		       void *data)
{
	int *i, vleft, first = 1, err = 0;
	size_t left, window = 0;
	bool cut = false;
	char *kbuf = nullptr, *p = nullptr;

	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	i = (int *)tbl_data;
	vleft = table->maxlen / (int)sizeof(*i);
	left = *lenp;

	if (!conv)
		conv = do_proc_dointvec_conv;

	if (write) {
		int ret = proc_vector_write_text(table, buffer, *ppos, &left, &kbuf, &cut);

		if (ret < 0)
			return ret;
		if (ret > 0)
			goto out;
		p = kbuf;
		window = left;
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long lval;
		bool neg;

		if (write) {
			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			size_t before = left;
			err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (number_may_go_on(cut, left)) {
				p -= before - left;
				left = before;
				break;
			}
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				err = proc_put_char(&buffer, &left, '\t');
			if (err)
				break;
			err = proc_put_long(&buffer, &left, lval, neg);
			if (err)
				break;
		}
	}

	if (!write && !first && left && !err)
		err = proc_put_char(&buffer, &left, '\n');
	if (write && !err && left)
		proc_skip_spaces(&p, &left);
	if (write) {
		kfree(kbuf);
		if (first)
			return err ? err : -EINVAL;
		*lenp = window;
	}
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

int __do_proc_doulongvec_minmax(void *data, struct ctl_table *table, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos, unsigned long convmul,
				unsigned long convdiv)
{
	unsigned long *i, *min, *max;
	int vleft, first = 1, err = 0;
	size_t left, window = 0;
	bool cut = false;
	char *kbuf = nullptr, *p = nullptr;

	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	i = (unsigned long *)data;
	min = (unsigned long *)table->extra1;
	max = (unsigned long *)table->extra2;
	vleft = table->maxlen / (int)sizeof(unsigned long);
	left = *lenp;

	if (write) {
		int ret = proc_vector_write_text(table, buffer, *ppos, &left, &kbuf, &cut);

		if (ret < 0)
			return ret;
		if (ret > 0)
			goto out;
		p = kbuf;
		window = left;
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long val;

		if (write) {
			bool neg;

			proc_skip_spaces(&p, &left);
			size_t before = left;
			err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (number_may_go_on(cut, left)) {
				p -= before - left;
				left = before;
				break;
			}
			if (neg)
				continue;
			/* A product beyond the type is out of any bounds: passed over like them. */
			if (__builtin_mul_overflow(convmul, val, &val))
				continue;
			val /= convdiv;
			if ((min && val < *min) || (max && val > *max))
				continue;
			*i = val;
		} else {
			val = convdiv * (*i) / convmul;
			if (!first) {
				err = proc_put_char(&buffer, &left, '\t');
				if (err)
					break;
			}
			err = proc_put_long(&buffer, &left, val, false);
			if (err)
				break;
		}
	}

	if (!write && !first && left && !err)
		err = proc_put_char(&buffer, &left, '\n');
	if (write && !err)
		proc_skip_spaces(&p, &left);
	if (write) {
		kfree(kbuf);
		if (first)
			return err ? err : -EINVAL;
		*lenp = window;
	}
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		  loff_t *ppos)
{
	if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN)
		warn_sysctl_write(table);
	return _proc_do_string((char *)table->data, table->maxlen, write, (char __user *)buffer, lenp,
			       ppos);
}
EXPORT_SYMBOL(proc_dostring);

int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		  loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}
EXPORT_SYMBOL(proc_dointvec);

int proc_douintvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		   loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}
EXPORT_SYMBOL(proc_douintvec);

int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	return do_proc_dointvec_minmax(table, write, buffer, lenp, ppos, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_minmax);

int proc_dointvec_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			  loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv,
				nullptr);
}
EXPORT_SYMBOL(proc_dointvec_jiffies);

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void __user *buffer,
				 size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos,
				do_proc_dointvec_userhz_jiffies_conv, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv,
				nullptr);
}
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);

int proc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			   loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1UL, 1UL);
}
EXPORT_SYMBOL(proc_doulongvec_minmax);

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void __user *buffer,
				      size_t *lenp, loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000UL);
}
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);

int proc_do_large_bitmap(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int err = 0;
	bool first = true;
	size_t left = *lenp, window = 0;
	unsigned long bitmap_len = table->maxlen;
	unsigned long *bitmap = table->data ? *(unsigned long **)table->data : nullptr;
	unsigned long *tmp_bitmap = nullptr;
	static const char tr_a[] = { '-', ',', '\n' }, tr_b[] = { ',', '\n', 0 };

	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		char *kbuf, *p;
		/* A text cut at a page ends with whole items; the rest is for a write at the next position. */
		bool cut = left > PAGE_SIZE - 1;

		if (cut)
			left = PAGE_SIZE - 1;
		window = left;
		kbuf = (char *)memdup_user_nul(buffer, left);
		if (IS_ERR(kbuf))
			return (int)PTR_ERR(kbuf);
		p = kbuf;
		tmp_bitmap = (unsigned long *)kcalloc(BITS_TO_LONGS(bitmap_len),
						      sizeof(unsigned long), GFP_KERNEL);
		if (!tmp_bitmap) {
			kfree(kbuf);
			return -ENOMEM;
		}
		proc_skip_char(&p, &left, '\n');
		while (!err && left) {
			unsigned long val_a, val_b;
			bool neg;
			char c = 0;
			char *item = p;
			size_t item_left = left;

			err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
			if (err)
				break;
			if (number_may_go_on(cut, left)) {
				p = item;
				left = item_left;
				break;
			}
			if (val_a >= bitmap_len || neg) {
				err = -EINVAL;
				break;
			}
			val_b = val_a;
			if (left) {
				p++;
				left--;
			}
			if (c == '-') {
				c = 0;
				/* The range's end may be beyond the text, or cut by its end. */
				if (cut && !left) {
					p = item;
					left = item_left;
					break;
				}
				err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
				if (err)
					break;
				if (number_may_go_on(cut, left)) {
					p = item;
					left = item_left;
					break;
				}
				if (val_b >= bitmap_len || neg || val_a > val_b) {
					err = -EINVAL;
					break;
				}
				if (left) {
					p++;
					left--;
				}
			}
			bitmap_set(tmp_bitmap, val_a, (int)(val_b - val_a + 1));
			first = false;
			proc_skip_char(&p, &left, '\n');
		}
		/* Only newlines before an item cut at the page's end: nothing could be taken. */
		if (!err && first && left)
			err = -EINVAL;
		kfree(kbuf);
	} else {
		unsigned long bit_a, bit_b = 0;

		while (left) {
			bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first) {
				err = proc_put_char(&buffer, &left, ',');
				if (err)
					break;
			}
			err = proc_put_long(&buffer, &left, bit_a, false);
			if (err)
				break;
			if (bit_a != bit_b) {
				err = proc_put_char(&buffer, &left, '-');
				if (err)
					break;
				err = proc_put_long(&buffer, &left, bit_b, false);
				if (err)
					break;
			}
			first = false;
			bit_b++;
		}
		if (!err)
			err = proc_put_char(&buffer, &left, '\n');
	}

	if (!err) {
		if (write) {
			if (*ppos)
				bitmap_or(bitmap, bitmap, tmp_bitmap, bitmap_len);
			else
				bitmap_copy(bitmap, tmp_bitmap, bitmap_len);
			*lenp = window;
		}
		*lenp -= left;
		*ppos += *lenp;
	}
	kfree(tmp_bitmap);
	return err;
}
EXPORT_SYMBOL(proc_do_large_bitmap);

int proc_taint(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t;
	unsigned long tmptaint = get_taint();
	int err;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	t = *table;
	t.data = &tmptaint;
	err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;

	if (write) {
		/* Taints are only ever added: clearing a bit here is not possible. */
		for (unsigned int i = 0; i < BITS_PER_LONG && tmptaint >> i; i++)
			if ((tmptaint >> i) & 1)
				add_taint(i, LOCKDEP_STILL_OK);
	}
	return err;
}

int proc_do_cad_pid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		    loff_t *ppos)
{
	struct pid *new_pid;
	pid_t tmp;
	int r;

	/* A writer frees the pid it replaces only after readers of it are done. */
	rcu_read_lock();
	tmp = pid_vnr(READ_ONCE(cad_pid));
	rcu_read_unlock();
	r = __do_proc_dointvec(&tmp, table, write, buffer, lenp, ppos, nullptr, nullptr);
	if (r || !write)
		return r;

	new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	struct pid *old = __atomic_exchange_n(&cad_pid, new_pid, __ATOMIC_SEQ_CST);
	/* Its task may be gone: then this reference is the last, and a reader may still be on it. */
	synchronize_rcu();
	put_pid(old);
	return 0;
}

int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void __user *buffer,
				  size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_dointvec_minmax_coredump(struct ctl_table *table, int write, void __user *buffer,
				  size_t *lenp, loff_t *ppos)
{
	int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (!error)
		validate_coredump_safety();
	return error;
}

int proc_dostring_coredump(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			   loff_t *ppos)
{
	int error = proc_dostring(table, write, buffer, lenp, ppos);

	if (!error)
		validate_coredump_safety();
	return error;
}

} // extern "C"
