/*
 * Settings under /proc/sys/net/ipv4: the TCP ones, the inet peer limits and
 * the system-wide ICMP budget are system-wide (every namespace sees and
 * changes the same values, and only the initial namespace registers them);
 * SYN cookies and the per-destination ICMP limit are per namespace.
 */
#include <varno/tcp.h>
#include <net/udp.h>
#include <varno/sysctl.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/net_utils.h>
#include <varno/slab.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/net_namespace.h>
#include <varno/cred.h>
#include <varno/user_namespace.h>
#include <net/inetpeer.h>
#include <net/icmp.h>

// Keeps the boot defaults of TCP's switches and limits and publishes them, along with settings
// defined elsewhere, as rows of two sysctl tables. A plain integer row leads a read or write
// straight to its variable through a generic handler, with optional bounds. Values that need
// parsing or a check across fields have their own handlers, which fill a scratch copy, run a
// generic handler on it through a temporary table, and store the result only after a good write.
// The per-namespace rows are written against init_net and moved by offset to the namespace being
// set up. At boot the shared table is registered first, then the pair of callbacks that gives a
// namespace its own rows and its bitmap of reserved ports.
constinit int sysctl_tcp_timestamps = 1;
constinit int sysctl_tcp_window_scaling = 1;
constinit int sysctl_tcp_sack = 1;
constinit int sysctl_tcp_dsack = 1;
constinit int sysctl_tcp_fack = 1;
constinit int sysctl_tcp_stdurg;
constinit int sysctl_tcp_rfc1337;
constinit int sysctl_tcp_tw_reuse;
constinit int sysctl_tcp_max_reordering = 300;
// Kept in jiffies, so HZ / 2 is half a second whatever HZ is; its row converts, and the default
// reads as 500 milliseconds.
constinit int sysctl_tcp_invalid_ratelimit = HZ / 2;
constinit int sysctl_tcp_challenge_ack_limit = 1000;
constinit int sysctl_tcp_recovery = TCP_RACK_LOST_RETRANS;
constinit int sysctl_tcp_frto = 2;
constinit int sysctl_tcp_early_retrans = 3;
constinit int sysctl_tcp_thin_dupack;
// In seconds, so five minutes by default; the row's upper bound is one day.
constinit int sysctl_tcp_min_rtt_wlen = 300;
// 256 KiB (256 * 1024 bytes).
constinit int sysctl_tcp_limit_output_bytes = 262144;
constinit int sysctl_tcp_tso_win_divisor = 3;
constinit int sysctl_tcp_min_tso_segs = 2;
constinit int sysctl_tcp_slow_start_after_idle = 1;
constinit int sysctl_tcp_autocorking = 1;
constinit int sysctl_tcp_retrans_collapse = 1;

namespace {

// Bounds for the rows below. A row holds a pointer to its bound, not the number, so these must be
// objects that live as long as the tables. Several rows share one object: changing a value here
// moves the limit of every row that points to it.
constinit int zero;
constinit int one = 1;
constinit int two = 2;
constinit int four = 4;
// The largest count that fits in 16 bits.
constinit int gso_max_segs = 65535;
constinit int one_day_secs = 24 * 3600;
constinit int thousand = 1000;
constinit int tcp_adv_win_scale_min = -31;
constinit int tcp_adv_win_scale_max = 31;
constinit int tcp_syn_retries_min = 1;
constinit int tcp_syn_retries_max = 127;
constinit int tcp_retr1_max = 255;

/* The default congestion control by name; writing a name no algorithm has gives -ENOENT. */
int proc_tcp_congestion_control(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	// A private buffer: the generic string handler edits this copy, so a write that fails midway
	// leaves the default algorithm alone.
	char val[TCP_CA_NAME_MAX];
	struct ctl_table tbl = {};

	tbl.data = val;
	tbl.maxlen = sizeof(val);
	tbl.mode = ctl->mode;
	// Filled in for writes too, so the buffer holds a proper string before the handler touches it.
	tcp_get_default_congestion_control(val);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);

	// The name takes effect only here, after it was copied in whole; the setter's error becomes
	// the result of the write.
	if (write && ret == 0)
		ret = tcp_set_default_congestion_control(val);
	return ret;
}

// Builds the list anew on each call in a heap buffer that is freed before returning. Nothing is
// handed back to the congestion control code, and the row's mode is 0444, so this is a view and
// not a setting.
int proc_tcp_available_congestion_control(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
					  loff_t *ppos)
{
	struct ctl_table tbl = {};

	tbl.maxlen = TCP_CA_BUF_MAX;
	tbl.mode = ctl->mode;
	// GFP_USER may sleep, which is fine here: the handler runs in the context of the process
	// reading or writing the file.
	tbl.data = kmalloc(tbl.maxlen, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	tcp_get_available_congestion_control(static_cast<char *>(tbl.data), TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);

	kfree(tbl.data);
	return ret;
}

/* The algorithms unprivileged sockets may choose; a written list replaces it whole, or not at all. */
int proc_allowed_congestion_control(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				    loff_t *ppos)
{
	struct ctl_table tbl = {};

	tbl.maxlen = TCP_CA_BUF_MAX;
	tbl.mode = ctl->mode;
	tbl.data = kmalloc(tbl.maxlen, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	// The current list is the starting content; a read returns it, and a write puts the new text
	// over it in this buffer alone.
	tcp_get_allowed_congestion_control(static_cast<char *>(tbl.data), TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);

	// The whole string goes over in one call, so accepting or refusing the list is the setter's
	// decision, and its error is returned to the writer.
	if (write && ret == 0)
		ret = tcp_set_allowed_congestion_control(static_cast<char *>(tbl.data));
	kfree(tbl.data);
	return ret;
}

/*
 * The Fast Open key as four groups of eight hexadecimal digits (the key's
 * words in host order). A written key is installed; the random draw is
 * spent first, so that a later first use does not replace it.
 */
int proc_tcp_fastopen_key(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	// Four groups of eight digits and three dashes make 35 characters, 36 with the terminating
	// NUL; the rest is slack for a written line. The table's row for this file states the same 42.
	constexpr size_t text_len = 42;
	struct ctl_table tbl = { .procname = nullptr, .data = nullptr, .maxlen = text_len, .mode = 0, .child = nullptr,
				 .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr };
	// Four 32-bit words, 16 bytes in all. The array serves twice: first for the current key, then
	// for the parsed one.
	u32 user_key[4];
	int ret;

	(void)ctl;
	tbl.data = kmalloc(text_len, GFP_KERNEL);
	if (!tbl.data)
		return -ENOMEM;
	// The key's bytes are laid straight over the words, so the text depends on the byte order: on
	// a little-endian machine the key bytes 01 02 03 04 print as 04030201. Writing that text back
	// gives the same bytes again.
	tcp_fastopen_get_key(reinterpret_cast<u8 *>(user_key));
	snprintf(static_cast<char *>(tbl.data), text_len, "%08x-%08x-%08x-%08x", user_key[0], user_key[1],
		 user_key[2], user_key[3]);
	// The key must not linger on the stack. A plain memset could be dropped by the compiler as a
	// dead store; memzero_explicit is not.
	memzero_explicit(user_key, sizeof(user_key));
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		// sscanf returns the number of fields it converted, so text with fewer than four groups
		// gives -EINVAL and the installed key stays. Groups may be shorter than eight digits:
		// 1-2-3-4 gives the words 1, 2, 3 and 4.
		if (sscanf(static_cast<char *>(tbl.data), "%x-%x-%x-%x", user_key, user_key + 1, user_key + 2,
			   user_key + 3) != 4) {
			ret = -EINVAL;
		} else {
			tcp_fastopen_init_key_once(false);
			/* A key that could not be installed is the write's error, not a success. */
			ret = tcp_fastopen_reset_cipher(user_key, TCP_FASTOPEN_KEY_LENGTH);
		}
		// Reached from both branches, since a failed parse may have stored some of the words
		// already.
		memzero_explicit(user_key, sizeof(user_key));
	}
	// The text holds the key after a read as well as after a write, and kfree does not clear what
	// it frees; the wipe therefore has to come first and covers the full buffer.
	memzero_explicit(tbl.data, text_len);
	kfree(tbl.data);
	return ret;
}

// One row for one integer, world-readable and writable by root. The length is fixed at
// sizeof(int), so var must be an object of that size. lo and hi are pointers to bounds, and
// nullptr leaves that side open; they matter only to handlers that look at them, such as
// proc_dointvec_minmax.
#define TCP_INT_ROW(name, var, handler, lo, hi)                                                                    \
	{                                                                                                          \
		.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child = nullptr,          \
		.proc_handler = handler, .poll = nullptr, .extra1 = lo, .extra2 = hi,                             \
	}

// The system-wide rows. The empty row at the end marks where the table stops, so new rows go above
// it. Rows with a null data pointer rely on their own handler to supply the value, and the Fast
// Open key has mode 0600 because reading it reveals the key. For the array rows maxlen is the size
// of the whole array, which tells the handler how many numbers to take.
constinit struct ctl_table ipv4_table[] = {
	TCP_INT_ROW("tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_sack", sysctl_tcp_sack, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_dsack", sysctl_tcp_dsack, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_fack", sysctl_tcp_fack, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_stdurg", sysctl_tcp_stdurg, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec, nullptr, nullptr),
	{
		.procname = "tcp_fastopen_key", .data = nullptr, .maxlen = 42, .mode = 0600, .child = nullptr,
		.proc_handler = proc_tcp_fastopen_key, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr,
	},
	TCP_INT_ROW("tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec_minmax, &one, nullptr),
	TCP_INT_ROW("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies, nullptr,
		    nullptr),
	TCP_INT_ROW("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec_minmax, &zero,
		    nullptr),
	TCP_INT_ROW("tcp_recovery", sysctl_tcp_recovery, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_frto", sysctl_tcp_frto, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("inet_peer_threshold", inet_peer_threshold, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("inet_peer_minttl", inet_peer_minttl, proc_dointvec_jiffies, nullptr, nullptr),
	TCP_INT_ROW("inet_peer_maxttl", inet_peer_maxttl, proc_dointvec_jiffies, nullptr, nullptr),
	TCP_INT_ROW("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, proc_dointvec_minmax, &zero, nullptr),
	TCP_INT_ROW("icmp_msgs_burst", sysctl_icmp_msgs_burst, proc_dointvec_minmax, &zero, nullptr),
	TCP_INT_ROW("tcp_early_retrans", sysctl_tcp_early_retrans, proc_dointvec_minmax, &zero, &four),
	TCP_INT_ROW("tcp_thin_dupack", sysctl_tcp_thin_dupack, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_no_metrics_save", sysctl_tcp_nometrics_save, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, proc_dointvec_minmax, &zero, &one_day_secs),
	TCP_INT_ROW("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, proc_dointvec_minmax, &one, &gso_max_segs),
	TCP_INT_ROW("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_autocorking", sysctl_tcp_autocorking, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_max_orphans", sysctl_tcp_max_orphans, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_max_syn_backlog", sysctl_max_syn_backlog, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_tw_recycle", tcp_death_row.sysctl_tw_recycle, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, proc_dointvec_minmax, &tcp_adv_win_scale_min,
		    &tcp_adv_win_scale_max),
	TCP_INT_ROW("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, proc_dointvec, nullptr,
		    nullptr),
	{
		.procname = "tcp_congestion_control", .data = nullptr, .maxlen = TCP_CA_NAME_MAX, .mode = 0644,
		.child = nullptr, .proc_handler = proc_tcp_congestion_control, .poll = nullptr, .extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "tcp_available_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX,
		.mode = 0444, .child = nullptr, .proc_handler = proc_tcp_available_congestion_control,
		.poll = nullptr, .extra1 = nullptr, .extra2 = nullptr,
	},
	{
		.procname = "tcp_allowed_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = 0644,
		.child = nullptr, .proc_handler = proc_allowed_congestion_control, .poll = nullptr, .extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "tcp_mem", .data = sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem), .mode = 0644,
		.child = nullptr, .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "tcp_wmem", .data = sysctl_tcp_wmem, .maxlen = sizeof(sysctl_tcp_wmem), .mode = 0644,
		.child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &one, .extra2 = nullptr,
	},
	{
		.procname = "tcp_rmem", .data = sysctl_tcp_rmem, .maxlen = sizeof(sysctl_tcp_rmem), .mode = 0644,
		.child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &one, .extra2 = nullptr,
	},
	TCP_INT_ROW("tcp_app_win", sysctl_tcp_app_win, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_low_latency", sysctl_tcp_low_latency, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, proc_dointvec_minmax, &zero, &thousand),
	TCP_INT_ROW("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, proc_dointvec_minmax, &zero, &thousand),
	{
		.procname = "udp_mem", .data = sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
		.child = nullptr, .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr,
		.extra2 = nullptr,
	},
	TCP_INT_ROW("udp_rmem_min", sysctl_udp_rmem_min, proc_dointvec_minmax, &one, nullptr),
	TCP_INT_ROW("udp_wmem_min", sysctl_udp_wmem_min, proc_dointvec_minmax, &one, nullptr),
	{},
};

// The TTL is an 8-bit header field, hence 255.
constinit int ip_ttl_min = 1, ip_ttl_max = 255;
// The minmax handler steps through the bounds along with the values, so a row of two numbers needs
// two entries in each bound array; a single int would be read past its end.
constinit int ip_local_port_range_min[] = { 1, 1 }, ip_local_port_range_max[] = { 65535, 65535 };
// The group IDs pass through a handler for signed integers, so the upper bound is the largest
// positive int and the lower bound keeps negative numbers out.
constinit int ip_ping_group_range_min[] = { 0, 0 }, ip_ping_group_range_max[] = { 0x7fffffff, 0x7fffffff };

/* Both ends at once, so that readers never see half a change; ends of one parity are worth a word. */
void set_local_port_range(struct net *net, const int range[2])
{
	// The lowest bit of the XOR is set when one end is odd and the other even. For 32768 and 60999
	// it is 1, so there is no warning; for 32768 and 61000 it is 0, and the parities are the same.
	const bool same_parity = !((range[0] ^ range[1]) & 1);

	// Bottom halves are off while the sequence count is odd: a reader in a softirq on this CPU
	// would otherwise retry for ever, waiting for the writer it interrupted.
	write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
	// Tested and set under the lock, so two writers cannot both claim the message. The flag is set
	// before the rate limit is asked, so a namespace gets one attempt at the message even if that
	// attempt is suppressed.
	if (same_parity && !net->ipv4.ip_local_ports.warned) {
		net->ipv4.ip_local_ports.warned = true;
		if (net_ratelimit())
			pr_err("ip_local_port_range: prefer different parity for start/end values.\n");
	}
	net->ipv4.ip_local_ports.range[0] = range[0];
	net->ipv4.ip_local_ports.range[1] = range[1];
	write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
}

/* The namespace's ephemeral port range: both ends from 1 to 65535, the high one not below the low one. */
int ipv4_local_port_range(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	// The row's data points at the low end inside this namespace's struct net, which is how the
	// handler learns whose range it serves. The row must keep pointing at exactly that field, or
	// the computed net is wrong.
	struct net *net = container_of(static_cast<int *>(table->data), struct net, ipv4.ip_local_ports.range[0]);
	int range[2];
	struct ctl_table tmp = {};
	unsigned int seq;

	// Repeats until no writer was active during the copy; without it a read could pair a new low
	// end with an old high one.
	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		range[0] = net->ipv4.ip_local_ports.range[0];
		range[1] = net->ipv4.ip_local_ports.range[1];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
	// The generic handler copies to or from user memory and may sleep, so it works on the local
	// pair, outside the lock. Because the pair starts with the current values, writing a single
	// number changes the low end only: 2000 written over 1000 to 5000 gives 2000 to 5000.
	tmp.data = range;
	tmp.maxlen = sizeof(range);
	tmp.mode = table->mode;
	tmp.extra1 = &ip_local_port_range_min;
	tmp.extra2 = &ip_local_port_range_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);

	if (write && ret == 0) {
		// The bounds look at each number alone, so the order is checked here, before anything is
		// stored. Equal ends pass and leave a range of one port.
		if (range[1] < range[0])
			return -EINVAL;
		set_local_port_range(net, range);
	}
	return ret;
}

/* The groups allowed ping sockets, in the writer's user namespace; an unmappable or inverted range allows none. */
int ipv4_ping_group_range(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = container_of(static_cast<kgid_t *>(table->data), struct net, ipv4.ping_group_range[0]);
	struct user_namespace *user_ns = current_user_ns();
	gid_t urange[2];
	kgid_t low, high;
	struct ctl_table tmp = {};
	unsigned int seq;

	do {
		seq = read_seqbegin(&net->ipv4.ping_group_range_lock);
		low = net->ipv4.ping_group_range[0];
		high = net->ipv4.ping_group_range[1];
	} while (read_seqretry(&net->ipv4.ping_group_range_lock, seq));
	// The stored IDs are kernel-wide; the caller sees them as its own user namespace numbers them.
	// An ID with no mapping there shows as the overflow group rather than as an error.
	urange[0] = from_kgid_munged(user_ns, low);
	urange[1] = from_kgid_munged(user_ns, high);
	tmp.data = urange;
	tmp.maxlen = sizeof(urange);
	tmp.mode = table->mode;
	tmp.extra1 = &ip_ping_group_range_min;
	tmp.extra2 = &ip_ping_group_range_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);

	if (write && ret == 0) {
		// The reverse mapping, from the writer's numbering to kernel-wide IDs; a number the
		// namespace does not map gives an invalid ID, which the next test catches.
		low = make_kgid(user_ns, urange[0]);
		high = make_kgid(user_ns, urange[1]);
		// The order is tested in both numberings because a mapping need not preserve it. If group
		// 0 maps to 200000 and group 1 to 1000, then 0 to 1 is in order for the writer but runs
		// from 200000 down to 1000 in kernel IDs.
		if (!gid_valid(low) || !gid_valid(high) || urange[1] < urange[0] || gid_lt(high, low)) {
			// Low 1 and high 0 is the empty range: no group is at least 1 and at most 0. The write
			// still returns success, so the writer has to read the file back to notice.
			low = make_kgid(&init_user_ns, 1);
			high = make_kgid(&init_user_ns, 0);
		}
		// Both ends change within one write section, which is what makes the retry loop above
		// return a matching pair.
		write_seqlock(&net->ipv4.ping_group_range_lock);
		net->ipv4.ping_group_range[0] = low;
		net->ipv4.ping_group_range[1] = high;
		write_sequnlock(&net->ipv4.ping_group_range_lock);
	}
	return ret;
}

/* The rows each namespace has of its own. */
constinit struct ctl_table ipv4_net_table[] = {
	TCP_INT_ROW("icmp_echo_ignore_all", init_net.ipv4.sysctl_icmp_echo_ignore_all, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("icmp_echo_ignore_broadcasts", init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts, proc_dointvec,
		    nullptr, nullptr),
	TCP_INT_ROW("icmp_echo_sysrq", init_net.ipv4.sysctl_icmp_echo_sysrq, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("icmp_ignore_bogus_error_responses", init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses,
		    proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("icmp_errors_use_inbound_ifaddr", init_net.ipv4.sysctl_icmp_errors_use_inbound_ifaddr,
		    proc_dointvec, nullptr, nullptr),
	{
		.procname = "ping_group_range", .data = &init_net.ipv4.ping_group_range, .maxlen = sizeof(gid_t) * 2,
		.mode = 0644, .child = nullptr, .proc_handler = ipv4_ping_group_range, .poll = nullptr,
		.extra1 = nullptr, .extra2 = nullptr,
	},
	TCP_INT_ROW("ip_default_ttl", init_net.ipv4.sysctl_ip_default_ttl, proc_dointvec_minmax, &ip_ttl_min,
		    &ip_ttl_max),
	TCP_INT_ROW("ip_early_demux", init_net.ipv4.sysctl_ip_early_demux, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_notsent_lowat", init_net.ipv4.sysctl_tcp_notsent_lowat, proc_douintvec, nullptr, nullptr),
	{
		.procname = "ip_local_port_range", .data = &init_net.ipv4.ip_local_ports.range, .maxlen = sizeof(int) * 2,
		.mode = 0644, .child = nullptr, .proc_handler = ipv4_local_port_range, .poll = nullptr,
		.extra1 = nullptr, .extra2 = nullptr,
	},
	TCP_INT_ROW("tcp_syncookies", init_net.ipv4.sysctl_tcp_syncookies, proc_dointvec_minmax, &zero, &two),
	TCP_INT_ROW("icmp_ratelimit", init_net.ipv4.sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies, nullptr,
		    nullptr),
	TCP_INT_ROW("icmp_ratemask", init_net.ipv4.sysctl_icmp_ratemask, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_ecn", init_net.ipv4.sysctl_tcp_ecn, proc_dointvec_minmax, &zero, &two),
	TCP_INT_ROW("tcp_ecn_fallback", init_net.ipv4.sysctl_tcp_ecn_fallback, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_retries2", init_net.ipv4.sysctl_tcp_retries2, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_mtu_probing", init_net.ipv4.sysctl_tcp_mtu_probing, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_base_mss", init_net.ipv4.sysctl_tcp_base_mss, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_probe_threshold", init_net.ipv4.sysctl_tcp_probe_threshold, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_probe_interval", init_net.ipv4.sysctl_tcp_probe_interval, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("fib_multipath_use_neigh", init_net.ipv4.sysctl_fib_multipath_use_neigh, proc_dointvec_minmax,
		    &zero, &one),
	TCP_INT_ROW("ip_no_pmtu_disc", init_net.ipv4.sysctl_ip_no_pmtu_disc, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("ip_forward_use_pmtu", init_net.ipv4.sysctl_ip_fwd_use_pmtu, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("ip_nonlocal_bind", init_net.ipv4.sysctl_ip_nonlocal_bind, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("ip_dynaddr", init_net.ipv4.sysctl_ip_dynaddr, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("fwmark_reflect", init_net.ipv4.sysctl_fwmark_reflect, proc_dointvec, nullptr, nullptr),
	{
		.procname = "ip_local_reserved_ports", .data = &init_net.ipv4.sysctl_local_reserved_ports,
		.maxlen = 65536, .mode = 0644, .child = nullptr, .proc_handler = proc_do_large_bitmap, .poll = nullptr,
		.extra1 = nullptr, .extra2 = nullptr,
	},
	TCP_INT_ROW("tcp_fwmark_accept", init_net.ipv4.sysctl_tcp_fwmark_accept, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_l3mdev_accept", init_net.ipv4.sysctl_tcp_l3mdev_accept, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_keepalive_time", init_net.ipv4.sysctl_tcp_keepalive_time, proc_dointvec_jiffies, nullptr,
		    nullptr),
	TCP_INT_ROW("tcp_keepalive_probes", init_net.ipv4.sysctl_tcp_keepalive_probes, proc_dointvec, nullptr,
		    nullptr),
	TCP_INT_ROW("tcp_keepalive_intvl", init_net.ipv4.sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies, nullptr,
		    nullptr),
	TCP_INT_ROW("tcp_syn_retries", init_net.ipv4.sysctl_tcp_syn_retries, proc_dointvec_minmax,
		    &tcp_syn_retries_min, &tcp_syn_retries_max),
	TCP_INT_ROW("tcp_synack_retries", init_net.ipv4.sysctl_tcp_synack_retries, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_reordering", init_net.ipv4.sysctl_tcp_reordering, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_retries1", init_net.ipv4.sysctl_tcp_retries1, proc_dointvec_minmax, nullptr,
		    &tcp_retr1_max),
	TCP_INT_ROW("tcp_orphan_retries", init_net.ipv4.sysctl_tcp_orphan_retries, proc_dointvec, nullptr, nullptr),
	TCP_INT_ROW("tcp_fin_timeout", init_net.ipv4.sysctl_tcp_fin_timeout, proc_dointvec_jiffies, nullptr,
		    nullptr),
	{},
};

/* Every row points into init_net: the same field of this namespace instead. */
void ipv4_net_sysctl_fill(struct net *net, struct ctl_table *table)
{
	// Keeps each field's offset and swaps the base: with init_net at 0x1000 and a field at 0x1040,
	// a namespace at 0x9000 gets 0x9040. For init_net itself nothing changes. This works only for
	// data inside init_net, so a row for a plain global or with null data must not go into this
	// table. The bounds are not moved and stay shared. The empty last row, with its null procname,
	// ends the loop.
	for (struct ctl_table *row = table; row->procname; row++)
		row->data = reinterpret_cast<char *>(net) +
			    (static_cast<char *>(row->data) - reinterpret_cast<char *>(&init_net));
}

int ipv4_sysctl_init_net(struct net *net)
{
	// One bit per port: 65536 / 8 = 8192 bytes, zeroed so that no port starts out reserved. The
	// matching row's maxlen of 65536 counts bits, not bytes, and its data is the address of this
	// pointer, so the bitmap has to exist before the rows are registered and can be opened.
	net->ipv4.sysctl_local_reserved_ports = static_cast<unsigned long *>(kzalloc(65536 / 8, GFP_KERNEL));
	if (!net->ipv4.sysctl_local_reserved_ports)
		return -ENOMEM;
	net->ipv4.ipv4_hdr = register_net_sysctl_copy(net, "net/ipv4", ipv4_net_table, sizeof(ipv4_net_table),
						      ipv4_net_sysctl_fill);
	if (!net->ipv4.ipv4_hdr) {
		// A failed init must leave nothing behind, so the bitmap is released here and the pointer
		// cleared.
		kfree(net->ipv4.sysctl_local_reserved_ports);
		net->ipv4.sysctl_local_reserved_ports = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void ipv4_sysctl_exit_net(struct net *net)
{
	// The reverse of the setup order: the rows go first, since a handler reached through them
	// could still use the bitmap.
	unregister_net_sysctl_copy(net->ipv4.ipv4_hdr, ipv4_net_table);
	kfree(net->ipv4.sysctl_local_reserved_ports);
	net->ipv4.sysctl_local_reserved_ports = nullptr;
}

// The init callback runs when a network namespace is set up, the exit callback when it is torn
// down.
constinit struct pernet_operations ipv4_sysctl_ops = {
	.init = ipv4_sysctl_init_net,
	.exit = ipv4_sysctl_exit_net,
};

} // namespace

static int __init sysctl_ipv4_init(void)
{
	struct ctl_table_header *hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);

	if (!hdr)
		return -ENOMEM;
	// Registering also runs the init callback for namespaces that already exist, so init_net gets
	// its own rows and bitmap during this call, and a failure there shows up here.
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		// Takes the shared table back, so that a failed start does not leave half of the settings
		// visible.
		unregister_net_sysctl_table(hdr);
		return -ENOMEM;
	}
	return 0;
}
// Runs at the fs level of the boot sequence, ahead of ordinary device initcalls.
fs_initcall(sysctl_ipv4_init);
