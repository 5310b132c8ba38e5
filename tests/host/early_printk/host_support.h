/* Host doubles for the early consoles: a port I/O model of a 16550, the log, the kernel side. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <asm/early_printk.h>
#include <asm/page.h>
#include <varno/console.h>
#include "host_unprefix.h"

extern "C" {
/* early_shim.cpp */
void test_reset_consoles(void);
int test_nr_registered(void);
const char *test_registered_name(int i);
int test_registered_flags(int i);
const char *test_early_console_name(void);
void test_set_early_console_serial(void);
void test_set_screen(uint8_t is_vga, uint8_t cols, uint8_t lines, uint8_t orig_y);
void test_vga_write(const char *s, unsigned n);
void test_serial_write(const char *s, unsigned n);
void test_use_mem32(unsigned long base);
/* The PCI function at 0:16.3: class/revision word, first BAR, command register. */
void test_set_pci_uart(uint32_t classcode, uint32_t bar0, uint16_t cmd);
uint16_t test_pci_cmd(void);
int test_pci_cmd_writes(void);
unsigned long long test_mapped_phys(void);
unsigned long test_mapped_size(void);
uint32_t *test_mapped_regs(void);
}

namespace host {

struct PortOp {
	bool out;
	uint16_t port;
	uint8_t value;
	bool operator==(const PortOp &o) const { return out == o.out && port == o.port && value == o.value; }
};

void reset_ports();
/* Every port access so far, in order. */
const std::vector<PortOp> &port_ops();
/* What the line status register reads as (bit 0x20: ready to send). */
void set_line_status(uint8_t v);
/* Number of line status reads so far. */
unsigned line_status_reads();

std::vector<std::string> log_lines();
void reset_log();

} // namespace host
