/*
 * Terminal input auditing: the bytes a process reads from terminals and
 * the characters it injects with TIOCSTI, recorded per thread group and
 * emitted as TTY audit records (drivers/tty/tty_audit.cpp).
 */
#pragma once
#include <varno/audit.h>
#include <varno/types.h>

struct tty_struct;
struct signal_struct;

/* Bits of signal_struct.audit_tty. */
constexpr unsigned int AUDIT_TTY_ENABLE = 0x1;
constexpr unsigned int AUDIT_TTY_LOG_PASSWD = 0x2;


extern "C" {

/* Bytes a reader consumed from tty. */
void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size);
/* Emits the current process's buffered data: 0, or -EPERM when auditing is off for it. */
int tty_audit_push(void);
/* Records one character injected with TIOCSTI. */
void tty_audit_tiocsti(struct tty_struct *tty, char ch);
/* Copies the current process's settings into a new thread group. */
void tty_audit_fork(struct signal_struct *sig);
/* Flushes and frees the current thread group's buffer at its exit. */
void tty_audit_exit(void);

}
