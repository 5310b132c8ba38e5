/*
 * The packet-logger registry: loggers register per family and type; each
 * namespace binds one per family (by call, or by name through
 * net/netfilter/nf_log/<family>); logging a packet finds the logger and
 * hands it the formatted prefix. A line buffer lets loggers build one log
 * line from pieces without sleeping, falling back to one emergency buffer.
 */
#include <varno/netfilter.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/lock_guard.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/seq_file_net.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysctl.h>

namespace {

// Two sets of pointers work together here: the global table loggers, indexed by family and log
// type and filled by registration, and one slot per family in each namespace, filled by binding.
// Changes to either are made under nf_log_mutex, while the packet path reads both under RCU alone.
// Unregistering clears only the global table, so a logger that namespaces still bind has to be
// taken out of them with nf_log_unset as well. Log lines are built in a fixed order:
// nf_log_buf_open, nf_log_buf_add for each piece, then nf_log_buf_close, which prints and releases
// the buffer.
constexpr unsigned int NF_LOG_PREFIXLEN = 128;
// With a 4-byte unsigned int this is 1024 - 5 = 1019. The count of a buffer may reach this value
// and nf_log_buf_close then writes its zero at buf[1019], so buf needs at least 1020 bytes.
constexpr unsigned int S_SIZE = 1024 - (sizeof(unsigned int) + 1);

const struct nf_logger __rcu *loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];
DEFINE_MUTEX(nf_log_mutex);

struct nf_log_buf emergency;
// Null while somebody holds the emergency buffer, so the pointer doubles as its lock.
struct nf_log_buf *emergency_ptr = &emergency;

/* A registered logger of family pf whose name begins str_logger, ignoring case; with nf_log_mutex held. */
const struct nf_logger *__find_logger(int pf, const char *str_logger)
{
	lockdep_assert_held(&nf_log_mutex);
	for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
		const struct nf_logger *log = loggers[pf][i];
		// The comparison runs over the length of the registered name: a logger named "abc" is
		// found by "ABCdef" but not by "ab".
		if (log && !strncasecmp(str_logger, log->name, strlen(log->name)))
			return log;
	}
	return nullptr;
}

} // namespace

extern "C" {

// Fills the slot only when it is empty. With another logger already bound it changes nothing and
// still returns 0, so success does not mean that this logger is the bound one.
int nf_log_set(struct net *net, u8 pf, const struct nf_logger *logger)
{
	if (pf == NFPROTO_UNSPEC || pf >= ARRAY_SIZE(net->nf.nf_loggers))
		return -EOPNOTSUPP;
	MutexGuard guard(nf_log_mutex);
	if (!net->nf.nf_loggers[pf])
		rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
	return 0;
}
EXPORT_SYMBOL(nf_log_set);

void nf_log_unset(struct net *net, const struct nf_logger *logger)
{
	{
		MutexGuard guard(nf_log_mutex);
		for (auto &bound : net->nf.nf_loggers)
			if (bound == logger)
				RCU_INIT_POINTER(bound, nullptr);
	}
	// Waits, with the mutex already released, for packets that read a slot before it was cleared;
	// after this none of them is still inside the logger's logfn.
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unset);

// NFPROTO_UNSPEC registers the logger for every family. A slot of the logger's type that is
// already taken gives -EEXIST, even when it holds the same logger.
int nf_log_register(u8 pf, struct nf_logger *logger)
{
	if (pf >= ARRAY_SIZE(init_net.nf.nf_loggers))
		return -EINVAL;
	MutexGuard guard(nf_log_mutex);

	if (pf == NFPROTO_UNSPEC) {
		// All families are checked before the first one is written, so a conflict leaves the table
		// untouched and there is nothing to undo.
		for (auto &family : loggers)
			if (rcu_access_pointer(family[logger->type]))
				return -EEXIST;
		for (auto &family : loggers)
			rcu_assign_pointer(family[logger->type], logger);
	} else {
		if (rcu_access_pointer(loggers[pf][logger->type]))
			return -EEXIST;
		rcu_assign_pointer(loggers[pf][logger->type], logger);
	}
	return 0;
}
EXPORT_SYMBOL(nf_log_register);

// Matches by pointer, so it undoes a registration for one family or for all of them, and leaves
// other loggers of the same type in place.
void nf_log_unregister(struct nf_logger *logger)
{
	{
		MutexGuard guard(nf_log_mutex);
		for (auto &family : loggers)
			if (rcu_access_pointer(family[logger->type]) == logger)
				RCU_INIT_POINTER(family[logger->type], nullptr);
	}
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unregister);

// Unlike nf_log_set this replaces whatever was bound. The lookup by name is only a test that such
// a logger is registered for the family; the pointer stored is the caller's.
int nf_log_bind_pf(struct net *net, u8 pf, const struct nf_logger *logger)
{
	if (pf >= ARRAY_SIZE(net->nf.nf_loggers))
		return -EINVAL;
	MutexGuard guard(nf_log_mutex);
	if (!__find_logger(pf, logger->name))
		return -ENOENT;
	rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
	return 0;
}
EXPORT_SYMBOL(nf_log_bind_pf);

// Does not wait for readers: a packet that read the slot earlier may still be logging through the
// former logger when this returns.
void nf_log_unbind_pf(struct net *net, u8 pf)
{
	if (pf >= ARRAY_SIZE(net->nf.nf_loggers))
		return;
	MutexGuard guard(nf_log_mutex);
	RCU_INIT_POINTER(net->nf.nf_loggers[pf], nullptr);
}
EXPORT_SYMBOL(nf_log_unbind_pf);

void nf_logger_request_module(int pf, enum nf_log_type type)
{
	if (!rcu_access_pointer(loggers[pf][type]))
		request_module("nf-logger-%u-%u", pf, type);
}
EXPORT_SYMBOL_GPL(nf_logger_request_module);

// Pins the module of the logger for this family and type, loading it first if need be;
// nf_logger_put gives the reference back. NFPROTO_INET stands for IPv4 and IPv6 together and pins
// both or neither.
int nf_logger_find_get(int pf, enum nf_log_type type)
{
	if (pf == NFPROTO_INET) {
		int ret = nf_logger_find_get(NFPROTO_IPV4, type);
		if (ret < 0)
			return ret;
		ret = nf_logger_find_get(NFPROTO_IPV6, type);
		if (ret < 0) {
			nf_logger_put(NFPROTO_IPV4, type);
			return ret;
		}
		return 0;
	}
	// Loading a module can sleep, so it is asked for before the read section starts. For family 2
	// and type 0 the name is "nf-logger-2-0". The slot is read afresh afterwards, since the
	// request may have brought no logger.
	if (!rcu_access_pointer(loggers[pf][type]))
		request_module("nf-logger-%u-%u", pf, type);

	int ret = 0;
	rcu_read_lock();
	const struct nf_logger *logger = rcu_dereference(loggers[pf][type]);
	if (!logger || !try_module_get(logger->me))
		ret = -ENOENT;
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(nf_logger_find_get);

void nf_logger_put(int pf, enum nf_log_type type)
{
	if (pf == NFPROTO_INET) {
		nf_logger_put(NFPROTO_IPV4, type);
		nf_logger_put(NFPROTO_IPV6, type);
		return;
	}
	rcu_read_lock();
	const struct nf_logger *logger = rcu_dereference(loggers[pf][type]);
	// The logger is looked up again instead of being passed in, so it has to stay registered for
	// as long as somebody holds a reference from nf_logger_find_get.
	BUG_ON(!logger);
	module_put(logger->me);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(nf_logger_put);

} // extern "C"

namespace {

/* Hands the packet to logger (if any) with the prefix formatted from fmt; under RCU. */
void log_with(const struct nf_logger *logger, struct net *net, u8 pf, unsigned int hooknum,
	      const struct sk_buff *skb, const struct net_device *in, const struct net_device *out,
	      const struct nf_loginfo *loginfo, const char *fmt, va_list args)
{
	if (!logger)
		return;
	char prefix[NF_LOG_PREFIXLEN];
	// A longer prefix is cut to 127 characters and the closing zero.
	vsnprintf(prefix, sizeof(prefix), fmt, args);
	logger->logfn(net, pf, hooknum, skb, in, out, loginfo, prefix);
}

} // namespace

extern "C" {

// With log information the registered logger of that type is used, whether or not the namespace
// binds it; without it the namespace's bound logger is. The read section lasts until logfn has
// returned, which is what the waits in nf_log_unset and nf_log_unregister rely on.
void nf_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		   const struct net_device *in, const struct net_device *out, const struct nf_loginfo *loginfo,
		   const char *fmt, ...)
{
	va_list args;

	rcu_read_lock();
	va_start(args, fmt);
	log_with(loginfo ? rcu_dereference(loggers[pf][loginfo->type]) : rcu_dereference(net->nf.nf_loggers[pf]),
		 net, pf, hooknum, skb, in, out, loginfo, fmt, args);
	va_end(args);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_log_packet);

/* Always the namespace's bound logger, whatever the log information names. */
void nf_log_trace(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		  const struct net_device *in, const struct net_device *out, const struct nf_loginfo *loginfo,
		  const char *fmt, ...)
{
	va_list args;

	rcu_read_lock();
	va_start(args, fmt);
	log_with(rcu_dereference(net->nf.nf_loggers[pf]), net, pf, hooknum, skb, in, out, loginfo, fmt, args);
	va_end(args);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_log_trace);

int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...)
{
	if (likely(m->count < S_SIZE)) {
		va_list args;

		va_start(args, f);
		const int len = vsnprintf(m->buf + m->count, S_SIZE - m->count, f, args);
		va_end(args);
		// vsnprintf returns the length the whole piece needs, not what it wrote. With count 1010 a
		// piece of 12 gives 1022, not below 1019: the 8 characters that fitted stay in the buffer
		// and are printed, but the call fails.
		if (likely(m->count + len < S_SIZE)) {
			m->count += len;
			return 0;
		}
	}
	// A full count makes later calls fail at the first test, so no shorter piece is added after a
	// cut one.
	m->count = S_SIZE;
	static bool warned;
	if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		printk(KERN_ERR "netfilter please increase S_SIZE\n");
	return -1;
}
EXPORT_SYMBOL_GPL(nf_log_buf_add);

struct nf_log_buf *nf_log_buf_open(void)
{
	auto *m = static_cast<struct nf_log_buf *>(kmalloc(sizeof(struct nf_log_buf), GFP_ATOMIC));
	if (unlikely(!m)) {
		// Bottom halves stay off until nf_log_buf_close. Otherwise one could interrupt the holder
		// on this processor and spin for a buffer that the holder can no longer give back.
		local_bh_disable();
		do {
			m = __atomic_exchange_n(&emergency_ptr, nullptr, __ATOMIC_ACQ_REL);
		} while (!m);
	}
	m->count = 0;
	return m;
}
EXPORT_SYMBOL_GPL(nf_log_buf_open);

void nf_log_buf_close(struct nf_log_buf *m)
{
	m->buf[m->count] = 0;
	printk("%s\n", m->buf);

	// The address alone tells which way the buffer was obtained, and so how it is released.
	if (likely(m != &emergency)) {
		kfree(m);
	} else {
		// Given back before bottom halves run again, since one of them may want the buffer at
		// once.
		WRITE_ONCE(emergency_ptr, m);
		local_bh_enable();
	}
}
EXPORT_SYMBOL_GPL(nf_log_buf_close);

} // extern "C"

namespace {

/* /proc/net/netfilter/nf_log: one line per family, the bound logger and the registered ones. */
void *seq_start(struct seq_file *seq, loff_t *pos)
{
	mutex_lock(&nf_log_mutex); /* released by seq_stop */
	// The position is the family number. The mutex stays held on this return too, because seq_file
	// calls the stop method after a null start as well.
	if (*pos >= (loff_t)ARRAY_SIZE(init_net.nf.nf_loggers))
		return nullptr;
	return pos;
}

void *seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos >= (loff_t)ARRAY_SIZE(init_net.nf.nf_loggers))
		return nullptr;
	return pos;
}

void seq_stop(struct seq_file *, void *)
{
	mutex_unlock(&nf_log_mutex);
}

int seq_show(struct seq_file *s, void *v)
{
	const loff_t *pos = static_cast<loff_t *>(v);
	struct net *net = seq_file_net(s);
	const struct nf_logger *bound = net->nf.nf_loggers[*pos];

	lockdep_assert_held(&nf_log_mutex);
	if (!bound)
		seq_printf(s, "%2lld NONE (", (long long)*pos);
	else
		seq_printf(s, "%2lld %s (", (long long)*pos, bound->name);
	if (seq_has_overflowed(s))
		return -ENOSPC;

	for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
		const struct nf_logger *logger = loggers[*pos][i];
		if (!logger)
			continue;
		seq_printf(s, "%s", logger->name);
		// A comma goes only between the loggers of types 0 and 1, and only when both are there.
		if (i == 0 && loggers[*pos][i + 1])
			seq_puts(s, ",");
		if (seq_has_overflowed(s))
			return -ENOSPC;
	}
	seq_puts(s, ")\n");
	if (seq_has_overflowed(s))
		return -ENOSPC;
	return 0;
}

const struct seq_operations nflog_seq_ops = {
	.start = seq_start,
	.stop = seq_stop,
	.next = seq_next,
	.show = seq_show,
};

int nflog_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &nflog_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations nflog_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nflog_open,
	.release = seq_release_net,
};

/* net/netfilter/nf_log/<family>: the bound logger's name, or "NONE". */
constexpr int NFLOGGER_NAME_LEN = 64;
// Room for two digits and the closing zero, so family numbers up to 99 fit.
char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
// The additional entry stays zero and ends the table.
struct ctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];

// The entry's extra1 holds the family and extra2 the namespace. A read shows the bound logger; a
// write of "NONE" unbinds, and any other text has to match a logger registered for the family, or
// -ENOENT results.
int nf_log_proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	const int tindex = (int)(unsigned long)table->extra1;
	auto *net = static_cast<struct net *>(table->extra2);

	if (write) {
		/*
		 * Starts empty: a write past the start copies nothing in, and
		 * what the stack held must not then name (or unbind) a logger.
		 */
		char buf[NFLOGGER_NAME_LEN] = {};
		// A private copy takes the stack buffer as its data, so that a write does not disturb the
		// entry other openers share.
		struct ctl_table tmp = *table;

		tmp.data = buf;
		const int r = proc_dostring(&tmp, write, buffer, lenp, ppos);
		if (r)
			return r;
		if (!strcmp(buf, "NONE")) {
			// Takes nf_log_mutex itself, hence the call before the guard below.
			nf_log_unbind_pf(net, (u8)tindex);
			return 0;
		}
		MutexGuard guard(nf_log_mutex);
		const struct nf_logger *logger = __find_logger(tindex, buf);
		if (!logger)
			return -ENOENT;
		rcu_assign_pointer(net->nf.nf_loggers[tindex], logger);
		return 0;
	}
	// Held until the text has been copied out: table->data is shared by concurrent readers, and
	// the mutex keeps each from seeing the name another one put there.
	MutexGuard guard(nf_log_mutex);
	const struct nf_logger *logger = net->nf.nf_loggers[tindex];
	table->data = const_cast<char *>(logger ? logger->name : "NONE");
	return proc_dostring(table, write, buffer, lenp, ppos);
}

int netfilter_log_sysctl_init(struct net *net)
{
	struct ctl_table *table = nf_log_sysctl_table;

	// The initial namespace fills and uses the static table, and the others copy it, so it has to
	// be set up before them. The copy brings along the initial namespace's extra2, which the loop
	// below overwrites.
	if (net_eq(net, &init_net)) {
		for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
			snprintf(nf_log_sysctl_fnames[i], 3, "%d", i);
			nf_log_sysctl_table[i].procname = nf_log_sysctl_fnames[i];
			nf_log_sysctl_table[i].maxlen = NFLOGGER_NAME_LEN;
			nf_log_sysctl_table[i].mode = 0644;
			nf_log_sysctl_table[i].proc_handler = nf_log_proc_dostring;
			nf_log_sysctl_table[i].extra1 = (void *)(unsigned long)i;
		}
	} else {
		table = static_cast<struct ctl_table *>(
			kmemdup(nf_log_sysctl_table, sizeof(nf_log_sysctl_table), GFP_KERNEL));
		if (!table)
			return -ENOMEM;
	}
	for (int i = 0; i < NFPROTO_NUMPROTO; i++)
		table[i].extra2 = net;

	net->nf.nf_log_dir_header = register_net_sysctl(net, "net/netfilter/nf_log", table);
	if (!net->nf.nf_log_dir_header) {
		if (!net_eq(net, &init_net))
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void netfilter_log_sysctl_exit(struct net *net)
{
	// Fetched first, because the header is not to be touched once it is unregistered; the table
	// itself is freed only after that.
	struct ctl_table *table = net->nf.nf_log_dir_header->ctl_table_arg;

	unregister_net_sysctl_table(net->nf.nf_log_dir_header);
	if (!net_eq(net, &init_net))
		kfree(table);
}

int nf_log_net_init(struct net *net)
{
	if (!proc_create("nf_log", 0444, net->nf.proc_netfilter, &nflog_file_ops))
		return -ENOMEM;
	if (netfilter_log_sysctl_init(net) < 0) {
		remove_proc_entry("nf_log", net->nf.proc_netfilter);
		return -ENOMEM;
	}
	return 0;
}

void nf_log_net_exit(struct net *net)
{
	netfilter_log_sysctl_exit(net);
	remove_proc_entry("nf_log", net->nf.proc_netfilter);
}

struct pernet_operations nf_log_net_ops = {
	.init = nf_log_net_init,
	.exit = nf_log_net_exit,
};

} // namespace

extern "C" int __init netfilter_log_init(void)
{
	return register_pernet_subsys(&nf_log_net_ops);
}
