/*
 * Dynamic debug: the descriptor tables, the query language that changes
 * their flags, the boot options and the debugfs file "control" that run
 * queries (the file also lists every site), and the message functions of
 * enabled sites: plain, device and network-device messages.
 *
 * Every report of this file starts with "dynamic_debug:" and the reporting
 * function's name so a user can tell which step rejected a query.
 */
#define MODULE_PARAM_PREFIX "dynamic_debug."
#include <varno/dynamic_debug.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/lockdep.h>
#include <varno/list.h>
#include <varno/init.h>
#include <varno/moduleparam.h>
#include <varno/parser.h>
#include <varno/string_helpers.h>
#include <varno/kstrtox.h>
#include <varno/preempt.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/device.h>
#include <varno/netdevice.h>

#define dd_info(fmt, ...) pr_info("dynamic_debug:%s: " fmt, __func__, ##__VA_ARGS__)
#define dd_warn(fmt, ...) pr_warn("dynamic_debug:%s: " fmt, __func__, ##__VA_ARGS__)
#define dd_err(fmt, ...)  pr_err("dynamic_debug:%s: " fmt, __func__, ##__VA_ARGS__)
#define vpr_info(fmt, ...)                                                     \
	do {                                                                   \
		if (verbose)                                                   \
			dd_info(fmt, ##__VA_ARGS__);                           \
	} while (0)

struct ddebug_table {
	struct list_head link;
	const char *mod_name;
	unsigned int num_ddebugs;
	struct _ddebug *ddebugs;
};

/* The position of one open control file in the tables. */
struct ddebug_iter {
	struct ddebug_table *table;
	unsigned int idx;
};

struct ddebug_query {
	const char *filename;
	const char *module;
	const char *function;
	const char *format;
	unsigned int first_lineno, last_lineno;
};

namespace {

constexpr int MAXWORDS = 9;
constexpr int PREFIX_SIZE = 64;
constexpr size_t DDEBUG_STRING_SIZE = 1024;

constinit LIST_HEAD(ddebug_tables);
constinit DEFINE_MUTEX(ddebug_lock);
int verbose;
__initdata char ddebug_setup_string[DDEBUG_STRING_SIZE];
int ddebug_init_success;

struct flag_letter {
	unsigned int flag;
	char opt_char;
};
constexpr flag_letter opt_array[] = {
	{ _DPRINTK_FLAGS_PRINT, 'p' },
	{ _DPRINTK_FLAGS_INCL_MODNAME, 'm' },
	{ _DPRINTK_FLAGS_INCL_FUNCNAME, 'f' },
	{ _DPRINTK_FLAGS_INCL_LINENO, 'l' },
	{ _DPRINTK_FLAGS_INCL_TID, 't' },
	{ _DPRINTK_FLAGS_NONE, '_' },
};

/* Room for every letter and the terminating NUL. */
constexpr size_t FLAG_BUF_SIZE = sizeof(opt_array) / sizeof(opt_array[0]);

char *ddebug_describe_flags(const struct _ddebug *dp, char *buf)
{
	char *p = buf;

	for (const auto &o : opt_array)
		if (o.flag && (dp->flags & o.flag))
			*p++ = o.opt_char;
	if (p == buf)
		*p++ = '_';
	*p = '\0';
	return buf;
}

/*
 * File names are recorded relative to the source tree; a build that keeps
 * absolute paths shares the leading part with this file's own name.
 */
const char *trim_prefix(const char *path)
{
	static const char self[] = "lib/dynamic_debug.cpp";
	size_t full = strlen(__FILE__), own = sizeof(self) - 1;
	size_t skip = full >= own ? full - own : 0;

	if (skip && strncmp(path, __FILE__, skip) == 0)
		return path + skip;
	return path;
}

const char *basename_of(const char *path)
{
	const char *tail = strrchr(path, '/');

	return tail ? tail + 1 : path;
}

void vpr_info_dq(const struct ddebug_query *query, const char *msg)
{
	if (!verbose)
		return;

	/* The format's trailing newlines would split the report. */
	int fmtlen = 0;
	if (query->format) {
		fmtlen = strlen(query->format);
		while (fmtlen && query->format[fmtlen - 1] == '\n')
			fmtlen--;
	}
	dd_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n",
		msg, query->function ?: "", query->filename ?: "", query->module ?: "",
		fmtlen, query->format ?: "", query->first_lineno, query->last_lineno);
}

/* Whether a descriptor matches the query's file, function, format and line range. */
bool ddebug_query_matches(const struct ddebug_query *query, const struct _ddebug *dp)
{
	if (query->filename && !match_wildcard(query->filename, dp->filename) &&
	    !match_wildcard(query->filename, basename_of(dp->filename)) &&
	    !match_wildcard(query->filename, trim_prefix(dp->filename)))
		return false;
	if (query->function && !match_wildcard(query->function, dp->function))
		return false;
	if (query->format && !strstr(dp->format, query->format))
		return false;
	if (query->first_lineno && dp->lineno < query->first_lineno)
		return false;
	if (query->last_lineno && dp->lineno > query->last_lineno)
		return false;
	return true;
}

int ddebug_change(const struct ddebug_query *query, unsigned int flags, unsigned int mask)
{
	int nfound = 0;
	char flagbuf[FLAG_BUF_SIZE];

	{
		MutexGuard guard(ddebug_lock);
		for (struct ddebug_table &dt : ListView<ddebug_table, &ddebug_table::link>(ddebug_tables)) {
			if (query->module && !match_wildcard(query->module, dt.mod_name))
				continue;

			for (unsigned int i = 0; i < dt.num_ddebugs; i++) {
				struct _ddebug *dp = &dt.ddebugs[i];

				if (!ddebug_query_matches(query, dp))
					continue;
				nfound++;
				unsigned int newflags = (dp->flags & mask) | flags;
				if (newflags == dp->flags)
					continue;
				dp->flags = newflags;
				vpr_info("changed %s:%d [%s]%s =%s\n", trim_prefix(dp->filename),
					 dp->lineno, dt.mod_name, dp->function,
					 ddebug_describe_flags(dp, flagbuf));
			}
		}
	}

	if (!nfound && verbose)
		dd_info("no matches for query\n");
	return nfound;
}

/*
 * Split a query into words in place. Quotes keep blanks inside a word;
 * '#' starts a comment. Returns the word count or -EINVAL.
 */
int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
	int nwords = 0;

	while (*buf) {
		char *end;

		buf = skip_spaces(buf);
		if (!*buf || *buf == '#')
			break;

		if (*buf == '"' || *buf == '\'') {
			char quote = *buf++;

			for (end = buf; *end && *end != quote; end++)
				;
			if (!*end) {
				dd_err("unclosed quote: %s\n", buf);
				return -EINVAL;
			}
		} else {
			for (end = buf; *end && !isspace(*end); end++)
				;
		}

		if (nwords == maxwords) {
			dd_err("too many words, legal max <=%d\n", maxwords);
			return -EINVAL;
		}
		if (*end)
			*end++ = '\0';
		words[nwords++] = buf;
		buf = end;
	}
	return nwords;
}

int parse_lineno(const char *str, unsigned int *val)
{
	if (!*str) {
		*val = 0;
		return 0;
	}
	if (kstrtouint(str, 10, val) < 0) {
		dd_err("bad line-number: %s\n", str);
		return -EINVAL;
	}
	return 0;
}

int check_set(const char **dest, const char *src, const char *name)
{
	if (*dest) {
		dd_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
		return -EINVAL;
	}
	*dest = src;
	return 0;
}

int ddebug_parse_query(char *words[], int nwords, struct ddebug_query *query,
		       const char *modname)
{
	bool line_seen = false;
	int rc = 0;

	if (nwords % 2 != 0) {
		dd_err("expecting pairs of match-spec <value>\n");
		return -EINVAL;
	}
	memset(query, 0, sizeof(*query));
	if (modname)
		query->module = modname;

	for (int i = 0; i < nwords && !rc; i += 2) {
		char *key = words[i], *arg = words[i + 1];

		if (!strcmp(key, "func")) {
			rc = check_set(&query->function, arg, "func");
		} else if (!strcmp(key, "file")) {
			rc = check_set(&query->filename, arg, "file");
		} else if (!strcmp(key, "module")) {
			rc = check_set(&query->module, arg, "module");
		} else if (!strcmp(key, "format")) {
			/* in place: the result is never longer than the escaped text */
			string_unescape(arg, arg, 0,
					UNESC_CLASS_SPACE | UNESC_CLASS_OCTAL | UNESC_CLASS_SPECIAL);
			rc = check_set(&query->format, arg, "format");
		} else if (!strcmp(key, "line")) {
			if (line_seen) {
				dd_err("match-spec: line used 2x\n");
				return -EINVAL;
			}
			line_seen = true;

			char *last = strchr(arg, '-');
			if (last)
				*last++ = '\0';
			if (parse_lineno(arg, &query->first_lineno) < 0)
				return -EINVAL;
			if (!last) {
				query->last_lineno = query->first_lineno;
				continue;
			}
			if (parse_lineno(last, &query->last_lineno) < 0)
				return -EINVAL;
			/* "N-": to the end of the file */
			if (query->last_lineno == 0)
				query->last_lineno = ~0U;
			if (query->last_lineno < query->first_lineno) {
				dd_err("last-line:%d < 1st-line:%d\n", query->last_lineno,
				       query->first_lineno);
				return -EINVAL;
			}
		} else {
			dd_err("unknown keyword \"%s\"\n", key);
			return -EINVAL;
		}
	}
	if (rc)
		return rc;
	vpr_info_dq(query, "parsed");
	return 0;
}

int ddebug_parse_flags(const char *str, unsigned int *flagsp, unsigned int *maskp)
{
	unsigned int flags = 0;
	char op = *str;

	if (op != '+' && op != '-' && op != '=') {
		dd_err("bad flag-op %c, at start of %s\n", op, str);
		return -EINVAL;
	}
	for (const char *p = str + 1; *p; p++) {
		const flag_letter *found = nullptr;

		for (const auto &o : opt_array)
			if (*p == o.opt_char)
				found = &o;
		if (!found) {
			dd_err("unknown flag '%c' in \"%s\"\n", *p, str);
			return -EINVAL;
		}
		flags |= found->flag;
	}

	switch (op) {
	case '=':
		*maskp = 0;
		*flagsp = flags;
		break;
	case '+':
		*maskp = ~0U;
		*flagsp = flags;
		break;
	case '-':
		*maskp = ~flags;
		*flagsp = 0;
		break;
	}
	return 0;
}

int ddebug_exec_query(char *query_string, const char *modname)
{
	unsigned int flags = 0, mask = 0;
	struct ddebug_query query;
	char *words[MAXWORDS];
	int nwords, nfound;

	nwords = ddebug_tokenize(query_string, words, MAXWORDS);
	if (nwords <= 0) {
		dd_err("tokenize failed\n");
		return -EINVAL;
	}
	/* The flags come last, so the words before them come in pairs. */
	if (ddebug_parse_flags(words[nwords - 1], &flags, &mask)) {
		dd_err("flags parse failed\n");
		return -EINVAL;
	}
	if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
		dd_err("query parse failed\n");
		return -EINVAL;
	}
	nfound = ddebug_change(&query, flags, mask);
	vpr_info_dq(&query, nfound ? "applied" : "no-match");
	return nfound;
}

int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
	char *sep = strchr(param, '.');

	if (sep) {
		*sep = '\0';
		modname = param;
		param = sep + 1;
	}
	if (strcmp(param, "dyndbg"))
		return on_err;

	/* The queries are split in place: never hand them a literal. */
	char plus_p[] = "+p";
	ddebug_exec_queries(val ? val : plus_p, modname);
	return 0;
}

int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *doing, void *arg)
{
	vpr_info("%s=\"%s\"\n", param, val ?: "");
	return ddebug_dyndbg_param_cb(param, val, nullptr, 0);
}

const char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
	int pos = 0, pos_after_tid;

	auto room = [&]() -> size_t { return pos < PREFIX_SIZE ? PREFIX_SIZE - pos : 0; };
	auto at = [&]() { return buf + min(pos, PREFIX_SIZE); };

	*buf = '\0';
	if (desc->flags & _DPRINTK_FLAGS_INCL_TID) {
		if (in_interrupt() || in_nmi())
			pos += snprintf(at(), room(), "<intr> ");
		else
			pos += snprintf(at(), room(), "[%d] ", task_pid_vnr(current));
	}
	pos_after_tid = pos;
	if (desc->flags & _DPRINTK_FLAGS_INCL_MODNAME)
		pos += snprintf(at(), room(), "%s:", desc->modname);
	if (desc->flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
		pos += snprintf(at(), room(), "%s:", desc->function);
	if (desc->flags & _DPRINTK_FLAGS_INCL_LINENO)
		pos += snprintf(at(), room(), "%d:", desc->lineno);
	if (pos - pos_after_tid)
		pos += snprintf(at(), room(), " ");
	if (pos >= PREFIX_SIZE)
		buf[PREFIX_SIZE - 1] = '\0';
	return buf;
}

/* ddebug_lock held. */
void ddebug_table_free(struct ddebug_table *dt)
{
	lockdep_assert_held(&ddebug_lock);
	list_del_init(&dt->link);
	kfree(dt->mod_name);
	kfree(dt);
}

void ddebug_remove_all_tables(void)
{
	MutexGuard guard(ddebug_lock);
	while (!list_empty(&ddebug_tables))
		ddebug_table_free(list_first_entry(&ddebug_tables, struct ddebug_table, link));
}

/*
 * The control file walks every descriptor of every table, in list order.
 * Under ddebug_lock; a table without descriptors is passed over.
 */
struct _ddebug *ddebug_iter_from(struct ddebug_iter *iter, struct list_head *link)
{
	lockdep_assert_held(&ddebug_lock);
	for (; link != &ddebug_tables; link = link->next) {
		struct ddebug_table *dt = list_entry(link, struct ddebug_table, link);

		if (dt->num_ddebugs) {
			iter->table = dt;
			iter->idx = 0;
			return &dt->ddebugs[0];
		}
	}
	iter->table = nullptr;
	iter->idx = 0;
	return nullptr;
}

struct _ddebug *ddebug_iter_first(struct ddebug_iter *iter)
{
	return ddebug_iter_from(iter, ddebug_tables.next);
}

struct _ddebug *ddebug_iter_next(struct ddebug_iter *iter)
{
	if (!iter->table)
		return nullptr;
	if (++iter->idx < iter->table->num_ddebugs)
		return &iter->table->ddebugs[iter->idx];
	return ddebug_iter_from(iter, iter->table->link.next);
}

/* Position 0 is the header line; position n the n-th descriptor. */
void *ddebug_proc_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = static_cast<struct ddebug_iter *>(m->private_);
	struct _ddebug *dp;

	/* Explicit call: held until ddebug_proc_stop. */
	mutex_lock(&ddebug_lock);
	if (*pos == 0)
		return SEQ_START_TOKEN;
	if (*pos < 0)
		return nullptr;
	dp = ddebug_iter_first(iter);
	for (loff_t n = 1; dp && n < *pos; n++)
		dp = ddebug_iter_next(iter);
	return dp;
}

void *ddebug_proc_next(struct seq_file *m, void *p, loff_t *pos)
{
	auto *iter = static_cast<struct ddebug_iter *>(m->private_);
	struct _ddebug *dp = p == SEQ_START_TOKEN ? ddebug_iter_first(iter) : ddebug_iter_next(iter);

	++*pos;
	return dp;
}

int ddebug_proc_show(struct seq_file *m, void *p)
{
	auto *iter = static_cast<struct ddebug_iter *>(m->private_);
	auto *dp = static_cast<struct _ddebug *>(p);
	char flagbuf[FLAG_BUF_SIZE];

	if (p == SEQ_START_TOKEN) {
		seq_puts(m, "# filename:lineno [module]function flags format\n");
		return 0;
	}
	seq_printf(m, "%s:%u [%s]%s =%s \"", trim_prefix(dp->filename), dp->lineno,
		   iter->table->mod_name, dp->function, ddebug_describe_flags(dp, flagbuf));
	seq_escape(m, dp->format, "\t\r\n\"");
	seq_puts(m, "\"\n");
	return 0;
}

void ddebug_proc_stop(struct seq_file *m, void *p)
{
	mutex_unlock(&ddebug_lock);
}

constexpr struct seq_operations ddebug_proc_seqops = {
	.start = ddebug_proc_start,
	.stop = ddebug_proc_stop,
	.next = ddebug_proc_next,
	.show = ddebug_proc_show,
};

int ddebug_proc_open(struct inode *inode, struct file *file)
{
	return seq_open_private(file, &ddebug_proc_seqops, sizeof(struct ddebug_iter));
}

/* A write is one page of queries at most. */
constexpr size_t USER_BUF_PAGE = 4096;

ssize_t ddebug_proc_write(struct file *file, const char __user *ubuf, size_t len, loff_t *offp)
{
	if (len == 0)
		return 0;
	if (len > USER_BUF_PAGE - 1) {
		dd_warn("expected <%d bytes into control\n", (int)USER_BUF_PAGE);
		return -E2BIG;
	}

	auto *tmpbuf = static_cast<char *>(memdup_user_nul(ubuf, len));
	if (IS_ERR(tmpbuf))
		return PTR_ERR(tmpbuf);
	int ret = ddebug_exec_queries(tmpbuf, nullptr);
	kfree(tmpbuf);
	if (ret < 0)
		return ret;

	*offp += (loff_t)len;
	return (ssize_t)len;
}

} // namespace

extern "C" const struct file_operations ddebug_proc_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ddebug_proc_write,
	.open = ddebug_proc_open,
	.release = seq_release_private,
};

module_param(verbose, int, 0644);

int ddebug_exec_queries(char *query, const char *modname)
{
	int i = 0, errs = 0, exitcode = 0, nfound = 0;
	char *split;

	for (; query; query = split) {
		split = strpbrk(query, ";\n");
		if (split)
			*split++ = '\0';

		query = skip_spaces(query);
		if (!*query || *query == '#')
			continue;

		vpr_info("query %d: \"%s\"\n", i, query);
		int rc = ddebug_exec_query(query, modname);
		if (rc < 0) {
			errs++;
			exitcode = rc;
		} else {
			nfound += rc;
		}
		i++;
	}
	vpr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
	return exitcode ? exitcode : nfound;
}

void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
	char prefix[PREFIX_SIZE];
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, prefix), &vaf);
	va_end(args);
}
EXPORT_SYMBOL(__dynamic_pr_debug);

void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (!dev) {
		printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
	} else {
		char prefix[PREFIX_SIZE];

		dev_printk_emit(LOGLEVEL_DEBUG, dev, "%s%s %s: %pV",
				dynamic_emit_prefix(descriptor, prefix), dev_driver_string(dev),
				dev_name(dev), &vaf);
	}
	va_end(args);
}
EXPORT_SYMBOL(__dynamic_dev_dbg);

void __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
			  const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (dev && dev->dev.parent) {
		char prefix[PREFIX_SIZE];

		dev_printk_emit(LOGLEVEL_DEBUG, dev->dev.parent, "%s%s %s %s%s: %pV",
				dynamic_emit_prefix(descriptor, prefix),
				dev_driver_string(dev->dev.parent), dev_name(dev->dev.parent),
				netdev_name(dev), netdev_reg_state(dev), &vaf);
	} else if (dev) {
		printk(KERN_DEBUG "%s%s: %pV", netdev_name(dev), netdev_reg_state(dev), &vaf);
	} else {
		printk(KERN_DEBUG "(NULL net_device): %pV", &vaf);
	}
	va_end(args);
}
EXPORT_SYMBOL(__dynamic_netdev_dbg);

int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name)
{
	struct ddebug_table *dt = static_cast<struct ddebug_table *>(
		kzalloc(sizeof(*dt), GFP_KERNEL));

	if (!dt)
		return -ENOMEM;
	dt->mod_name = kstrdup(name, GFP_KERNEL);
	if (!dt->mod_name) {
		kfree(dt);
		return -ENOMEM;
	}
	dt->num_ddebugs = n;
	dt->ddebugs = tab;

	mutex_lock(&ddebug_lock);
	list_add_tail(&dt->link, &ddebug_tables);
	mutex_unlock(&ddebug_lock);

	vpr_info("%u debug prints in module %s\n", n, dt->mod_name);
	return 0;
}
EXPORT_SYMBOL(ddebug_add_module);

int ddebug_remove_module(const char *mod_name)
{
	int ret = -ENOENT;

	vpr_info("removing module \"%s\"\n", mod_name);
	MutexGuard guard(ddebug_lock);
	for (struct ddebug_table &dt : ListView<ddebug_table, &ddebug_table::link>(ddebug_tables)) {
		if (!strcmp(dt.mod_name, mod_name)) {
			ddebug_table_free(&dt);
			ret = 0;
		}
	}
	return ret;
}
EXPORT_SYMBOL(ddebug_remove_module);

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
	vpr_info("module: %s %s=\"%s\"\n", module, param, val ?: "");
	return ddebug_dyndbg_param_cb(param, val, module, -ENOENT);
}

static int __init ddebug_setup_query(char *str)
{
	if (strlen(str) >= DDEBUG_STRING_SIZE) {
		dd_warn("ddebug boot param string too large\n");
		return 0;
	}
	strlcpy(ddebug_setup_string, str, DDEBUG_STRING_SIZE);
	return 1;
}
__setup("ddebug_query=", ddebug_setup_query);

static int __init dynamic_debug_init(void)
{
	struct _ddebug *iter, *iter_start;
	const char *modname;
	int ret, n = 0, entries = 0, modct = 0, verbose_bytes = 0;

	if (&__start___verbose[0] == &__stop___verbose[0]) {
		dd_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
		return 1;
	}

	iter_start = __start___verbose;
	modname = iter_start->modname;
	for (iter = __start___verbose; iter < __stop___verbose; iter++) {
		entries++;
		verbose_bytes += strlen(iter->modname) + strlen(iter->function) +
				 strlen(iter->filename) + strlen(iter->format);
		if (strcmp(modname, iter->modname)) {
			ret = ddebug_add_module(iter_start, n, modname);
			if (ret)
				goto out_err;
			modct++;
			n = 0;
			modname = iter->modname;
			iter_start = iter;
		}
		n++;
	}
	ret = ddebug_add_module(iter_start, n, modname);
	if (ret)
		goto out_err;
	modct++;

	ddebug_init_success = 1;
	vpr_info("%d modules, %d entries and %d bytes in ddebug tables, %d bytes in (readonly) verbose section\n",
		 modct, entries, (int)(modct * sizeof(struct ddebug_table)),
		 verbose_bytes + (int)((char *)__stop___verbose - (char *)__start___verbose));

	if (ddebug_setup_string[0] != '\0') {
		dd_warn("ddebug_query param name is deprecated, change it to dyndbg\n");
		ret = ddebug_exec_queries(ddebug_setup_string, nullptr);
		if (ret < 0)
			dd_warn("Invalid ddebug boot param %s\n", ddebug_setup_string);
		else
			dd_info("%d changes by ddebug_query\n", ret);
	}

	/* Every "dyndbg" and "<module>.dyndbg" option of the boot line runs now. */
	{
		char *cmdline = kstrdup(saved_command_line ? saved_command_line : boot_command_line,
					GFP_KERNEL);

		if (cmdline) {
			parse_args("dyndbg params", cmdline, nullptr, 0, 0, 0, nullptr,
				   ddebug_dyndbg_boot_param_cb);
			kfree(cmdline);
		}
	}
	return 0;

out_err:
	ddebug_remove_all_tables();
	return 0;
}
early_initcall(dynamic_debug_init);

static int __init dynamic_debug_init_debugfs(void)
{
	if (!ddebug_init_success)
		return -ENODEV;

	struct dentry *dir = debugfs_create_dir("dynamic_debug", nullptr);
	if (IS_ERR_OR_NULL(dir))
		return -ENOMEM;
	struct dentry *file = debugfs_create_file("control", 0644, dir, nullptr, &ddebug_proc_fops);
	if (IS_ERR_OR_NULL(file)) {
		debugfs_remove(dir);
		return -ENOMEM;
	}
	return 0;
}
fs_initcall(dynamic_debug_init_debugfs);
