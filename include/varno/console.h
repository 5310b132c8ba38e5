/*
 * Consoles: output drivers that receive the kernel log as text.
 *
 * A driver owns its struct console and hands it to register_console(); the
 * structure stays linked until unregister_console() and is never freed by
 * the log code. Everything that walks or changes the list, changes console
 * flags or prints holds the console lock (console_lock()/console_unlock()).
 */
#pragma once
#include <varno/types.h>

struct tty_driver;
struct consw;

/* Flag bits of console::flags. */
enum : short {
	/* On registration, print the log from the syslog reader's position on this console alone. */
	CONSOLE_REPLAY    = 1,
	/* The console behind /dev/console; kept at the head of the list. */
	CONSOLE_IS_DEVICE = 2,
	/* Output goes to this console. */
	CONSOLE_ENABLED   = 4,
	/* Boot console, replaced by the first real device console. */
	CONSOLE_BOOT      = 8,
	/* May be called on a processor that is not yet online. */
	CONSOLE_ANYTIME   = 16,
	/* Registered with the braille driver instead of the list. */
	CONSOLE_BRAILLE   = 32,
	/* Receives the extended (/dev/kmsg-style) record text. */
	CONSOLE_EXTENDED  = 64,
};

struct console {
	char name[16];                 /* driver name without the unit ("ttyS") */
	void (*write)(struct console *, const char *text, unsigned len);
	int (*read)(struct console *, char *, unsigned);
	struct tty_driver *(*device)(struct console *, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *, char *options);   /* non-zero refuses */
	int (*match)(struct console *, char *name, int idx, char *options); /* 0: matched */
	short flags;
	short index;                   /* unit number; -1: take it from the matching entry */
	int cflag;
	void *data;
	struct console *next;
};

#define for_each_console(con) \
	for (con = console_drivers; con != nullptr; con = con->next)

#ifdef __cplusplus
extern "C" {
#endif

extern struct console *console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;
extern int nr_ext_console_drivers;

void register_console(struct console *con);
int unregister_console(struct console *con);
int add_preferred_console(char *name, int idx, char *options);

void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);

struct tty_driver *console_device(int *index);
void console_stop(struct console *con);
void console_start(struct console *con);
void console_unblank(void);
void console_flush_on_panic(void);
void suspend_console(void);
void resume_console(void);

/*
 * Braille console driver hooks; the driver lives with the terminal layer.
 * Options are what followed "brl=" on the command line ("" for "brl,").
 */
int braille_register_console(struct console *con, int index, char *console_options,
			     char *braille_options);
int braille_unregister_console(struct console *con);

/* Unblanks the virtual terminal's screen; the terminal layer owns it. */
void unblank_screen(void);

/* Display drivers of the virtual terminals: the PC's text modes, and one that draws nothing. */
extern const struct consw vga_con;
extern const struct consw dummy_con;
/* Whether "nomodeset" asked display drivers to leave the text mode alone. */
bool vgacon_text_force(void);

#ifdef __cplusplus
}
#endif
