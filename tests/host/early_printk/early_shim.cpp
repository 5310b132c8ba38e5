/*
 * Built with the kernel sources: the zero page, a console layer double that records what was
 * registered, and the accessors the tests steer and read it through.
 */
#include <asm/bootparam.h>
#include <asm/early_printk.h>
#include <varno/console.h>
#include <varno/printk.h>
#include <asm/pci-direct.h>
#include <varno/early_ioremap.h>

struct boot_params boot_params;
struct console *early_console;

namespace {
struct console *registered[8];
short registered_flags[8];
int nr_registered;

/* One PCI function at 0:16.3 (the others read as absent), and the last early mapping. */
u32 pci_class, pci_bar0;
u16 pci_cmd;
int pci_cmd_writes;
unsigned long long mapped_phys;
unsigned long mapped_size;
u32 mapped_regs[8];
bool at_device(u8 bus, u8 slot, u8 func) { return bus == 0 && slot == 0x16 && func == 3; }
}

extern "C" {

/* Like the console layer: a console with no unit number gets unit 0, which marks it in use. */
void register_console(struct console *con)
{
	if (nr_registered < 8) {
		registered_flags[nr_registered] = con->flags;
		registered[nr_registered++] = con;
	}
	if (con->index < 0)
		con->index = 0;
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	if (!at_device(bus, slot, func))
		return 0xffffffffu;
	return offset == 0x08 ? pci_class : offset == 0x10 ? pci_bar0 : 0;
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	return at_device(bus, slot, func) && offset == 0x04 ? pci_cmd : 0xffff;
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	if (at_device(bus, slot, func) && offset == 0x04) {
		pci_cmd = val;
		pci_cmd_writes++;
	}
}

void *early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	mapped_phys = phys_addr;
	mapped_size = size;
	return mapped_regs;
}

void test_set_pci_uart(u32 classcode, u32 bar0, u16 cmd)
{
	pci_class = classcode;
	pci_bar0 = bar0;
	pci_cmd = cmd;
	pci_cmd_writes = 0;
	mapped_phys = 0;
	mapped_size = 0;
	__builtin_memset(mapped_regs, 0, sizeof(mapped_regs));
}

u16 test_pci_cmd(void) { return pci_cmd; }
int test_pci_cmd_writes(void) { return pci_cmd_writes; }
unsigned long long test_mapped_phys(void) { return mapped_phys; }
unsigned long test_mapped_size(void) { return mapped_size; }
u32 *test_mapped_regs(void) { return mapped_regs; }

void test_reset_consoles(void)
{
	struct console *cons[] = { &early_serial_console, &early_vga_console };
	for (struct console *c : cons) {
		c->index = -1;
		c->flags = CONSOLE_REPLAY;
	}
	early_console = nullptr;
	nr_registered = 0;
	early_serial_base = 0x3f8;
	serial_in = io_serial_in;
	serial_out = io_serial_out;
	__builtin_memset(&boot_params, 0, sizeof(boot_params));
	test_set_pci_uart(0xffffffffu, 0xffffffffu, 0xffff);
}

int test_nr_registered(void)
{
	return nr_registered;
}

/* Name of the i-th registered console and its flags at registration. */
const char *test_registered_name(int i)
{
	return registered[i]->name;
}

int test_registered_flags(int i)
{
	return registered_flags[i];
}

const char *test_early_console_name(void)
{
	return early_console ? early_console->name : nullptr;
}

void test_set_early_console_serial(void)
{
	early_console = &early_serial_console;
}

void test_set_screen(u8 is_vga, u8 cols, u8 lines, u8 orig_y)
{
	boot_params.screen_info.orig_video_isVGA = is_vga;
	boot_params.screen_info.orig_video_cols = cols;
	boot_params.screen_info.orig_video_lines = lines;
	boot_params.screen_info.orig_y = orig_y;
}

void test_vga_write(const char *s, unsigned n)
{
	early_vga_console.write(&early_vga_console, s, n);
}

void test_serial_write(const char *s, unsigned n)
{
	early_serial_console.write(&early_serial_console, s, n);
}

void test_use_mem32(unsigned long base)
{
	early_serial_base = base;
	serial_in = mem32_serial_in;
	serial_out = mem32_serial_out;
}

}
