/*
 * STAND-IN restart until the x86 restart methods exist: a weak
 * machine_emergency_restart that knows two methods only, the keyboard
 * controller's reset line and a triple fault.
 */
#include <varno/types.h>
#include <asm/io.h>
#include <asm/irqflags.h>

extern "C" void machine_emergency_restart(void);

#define KBD_STATUS_PORT 0x64
#define KBD_STATUS_IBF  0x02 /* input buffer full: the controller is busy */
#define KBD_CMD_RESET   0xfe /* pulse the reset line */

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(KBD_STATUS_PORT) & KBD_STATUS_IBF) == 0)
			break;
		native_io_delay();
	}
}

extern "C" __weak void machine_emergency_restart(void)
{
	for (int i = 0; i < 10; i++) {
		kb_wait();
		outb(KBD_CMD_RESET, KBD_STATUS_PORT);
		for (int j = 0; j < 50; j++)
			native_io_delay();
	}

	/* No controller, or it ignored us: an exception with no IDT resets the processor. */
	struct {
		u16 limit;
		u64 base;
	} __packed no_idt = { 0, 0 };
	asm volatile("lidt %0; int3" : : "m"(no_idt));

	for (;;)
		native_halt();
}
