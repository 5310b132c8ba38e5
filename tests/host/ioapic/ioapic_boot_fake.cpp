/*
 * The IO-APIC boot steps as the local-APIC core reaches them, for tests that
 * link the core without the IO-APIC code: the calls are counted. The PIC
 * comes from legacy_pic_fake.cpp.
 */
#include <asm/io_apic.h>

extern "C" {
int host_enable_io_apic_calls;
int host_setup_io_apic_calls;

struct x86_io_apic_ops x86_io_apic_ops;

void enable_IO_APIC(void) { host_enable_io_apic_calls++; }
void setup_IO_APIC(void) { host_setup_io_apic_calls++; }
}

