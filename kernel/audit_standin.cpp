/*
 * STAND-IN: the record side of the audit subsystem (see
 * include/varno/audit_standin.h). A record is formatted into one buffer
 * and, when ended, handed to the capture hook and written to the kernel
 * log in pieces a log line can hold.
 */
#include <varno/audit_standin.h>
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <stdarg.h>

namespace {

/* Text of one record: the longest is a full TTY buffer in hexadecimal plus its header. */
constexpr size_t AUDIT_TEXT_MAX = 2 * 4096 + 512;
/* Characters of a record per log line. */
constexpr size_t AUDIT_LOG_PIECE = 800;

} // namespace

struct audit_buffer {
	int type;
	size_t len;
	char text[AUDIT_TEXT_MAX];
};

constinit int audit_enabled = 0;
constinit audit_capture_fn audit_standin_capture = nullptr;

extern "C" struct audit_buffer *audit_log_start(struct audit_context *, gfp_t gfp_mask, int type)
{
	if (!audit_enabled)
		return nullptr;
	auto *ab = static_cast<struct audit_buffer *>(kmalloc(sizeof(struct audit_buffer), gfp_mask));
	if (!ab)
		return nullptr;
	ab->type = type;
	ab->len = 0;
	ab->text[0] = '\0';
	return ab;
}

extern "C" void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	va_list args;

	if (!ab)
		return;
	va_start(args, fmt);
	ab->len += vscnprintf(ab->text + ab->len, AUDIT_TEXT_MAX - ab->len, fmt, args);
	va_end(args);
}

extern "C" void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
	static const char hex[] = "0123456789ABCDEF";

	if (!ab)
		return;
	for (size_t i = 0; i < len && ab->len + 2 < AUDIT_TEXT_MAX; i++) {
		ab->text[ab->len++] = hex[buf[i] >> 4];
		ab->text[ab->len++] = hex[buf[i] & 0xf];
	}
	ab->text[ab->len] = '\0';
}

/* Quoted when every character is printable and not a quote, else in hexadecimal. */
extern "C" void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
	size_t n = strlen(string);
	bool safe = true;

	for (size_t i = 0; i < n; i++) {
		unsigned char c = string[i];
		if (c == '"' || c < 0x21 || c > 0x7e)
			safe = false;
	}
	if (safe)
		audit_log_format(ab, "\"%s\"", string);
	else
		audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(string), n);
}

extern "C" void audit_log_end(struct audit_buffer *ab)
{
	if (!ab)
		return;
	if (audit_standin_capture)
		audit_standin_capture(ab->type, ab->text, ab->len);
	for (size_t off = 0; off < ab->len || off == 0; off += AUDIT_LOG_PIECE) {
		size_t n = min(AUDIT_LOG_PIECE, ab->len - off);
		pr_notice("audit: type=%d %s%.*s\n", ab->type, off ? "(cont) " : "", (int)n, ab->text + off);
		if (!ab->len)
			break;
	}
	kfree(ab);
}

extern "C" void audit_log_lost(const char *message)
{
	pr_err("audit: audit_lost: %s\n", message);
}

extern "C" kuid_t audit_get_loginuid(struct task_struct *)
{
	return INVALID_UID;
}

extern "C" unsigned int audit_get_sessionid(struct task_struct *)
{
	return (unsigned int)-1;
}

/* STAND-IN: the filtered-call record, until the audit subsystem's own exists. */
extern "C" void __audit_seccomp(int syscall, long signr, u32 code)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, 1326);

	if (!ab)
		return;
	audit_log_format(ab, "pid=%d comm=\"%s\" sig=%ld syscall=%d compat=%d code=0x%x", current->pid, current->comm,
			 signr, syscall, (current_thread_info()->status & TS_COMPAT) ? 1 : 0, code);
	audit_log_end(ab);
}
