/*
 * The kernel log ring: record layout, positions and the continuation line.
 *
 * The record header is published to crash-dump tools (log_buf_kexec_setup)
 * and must keep this exact layout. This header needs nothing but the
 * compiler's integer types, so host tests see the very same definitions.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>

/* Record flags (bits 0-4 of the header's last byte). */
enum log_flags : uint8_t {
	LOG_NOCONS  = 1, /* already on the consoles as a continuation fragment */
	LOG_NEWLINE = 2, /* the message ended with a newline */
	LOG_PREFIX  = 4, /* level prefix or dictionary: starts a new line */
	LOG_CONT    = 8, /* continues the previous line */
};

/*
 * Header of one record; text, dictionary and 0-3 bytes of padding follow.
 * len 0 is a wrap marker: the next record is at index 0. Records sit at
 * 4-byte boundaries only, hence the alignment.
 */
struct __attribute__((packed, aligned(4))) printk_log {
	uint64_t ts_nsec;
	uint16_t len;
	uint16_t text_len;
	uint16_t dict_len;
	uint8_t facility;
	uint8_t flags : 5;
	uint8_t level : 3;
};
static_assert(sizeof(struct printk_log) == 16, "published record layout");

#define LOG_BUF_LEN_STATIC  131072u /* the ring every boot starts with */
#define LOG_CPU_MAX_BUF_LEN 4096u   /* per extra processor */
#define LOG_LINE_MAX        992     /* longest text of one message */
#define PREFIX_MAX          32
#define LOG_REC_MAX         65535u  /* largest len a header can hold */

/* The one line being assembled from fragments without a newline. */
struct cont_line {
	char buf[LOG_LINE_MAX];
	size_t len;               /* bytes held */
	size_t cons;              /* bytes already on the consoles */
	struct task_struct *owner;
	uint64_t ts_nsec;
	uint8_t level;
	uint8_t facility;
	uint8_t flags;            /* log_flags of the first fragment (+ LOG_NEWLINE) */
	bool flushed;             /* stored, but the consoles still print from buf */
};

#ifdef __cplusplus
extern "C" {
#endif

extern char __log_buf[LOG_BUF_LEN_STATIC];
extern char *log_buf;
extern uint32_t log_buf_len;

/* Positions; all under logbuf_lock. */
extern uint64_t log_first_seq, log_next_seq, clear_seq, syslog_seq, console_seq;
extern uint32_t log_first_idx, log_next_idx, clear_idx, syslog_idx, console_idx;
extern uint8_t syslog_prev, console_prev;
extern size_t syslog_partial;

extern struct cont_line cont;
extern bool printk_time;
extern bool ignore_loglevel;
extern bool printk_killswitch;
extern int boot_delay;
extern uint32_t new_log_buf_len;

uint32_t log_store(int facility, int level, uint8_t flags, uint64_t ts_nsec,
		   const char *dict, size_t dict_len, const char *text, size_t text_len);
int log_make_free_space(uint32_t msg_size);
struct printk_log *log_from_idx(uint32_t idx);
uint32_t log_next(uint32_t idx);
bool cont_add(int facility, int level, uint8_t flags, const char *text, size_t len);
void cont_flush(void);
void log_buf_len_update(uint64_t size);

/* The two text renderings of a record. */
size_t msg_print_text(const struct printk_log *msg, uint8_t prev, bool syslog, char *buf,
		      size_t size);
size_t msg_print_ext_header(char *buf, size_t size, const struct printk_log *msg, uint64_t seq,
			    uint8_t prev);
size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len,
			  const char *text, size_t text_len);
size_t print_time(uint64_t ts, char *buf);

#ifdef __cplusplus
}
#endif

static inline const char *log_text(const struct printk_log *msg)
{
	return (const char *)msg + sizeof(struct printk_log);
}

static inline const char *log_dict(const struct printk_log *msg)
{
	return (const char *)msg + sizeof(struct printk_log) + msg->text_len;
}
