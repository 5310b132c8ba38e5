/*
 * The IO-APIC boot steps and the legacy PIC as the local-APIC core reaches
 * them, for tests that link the core without the IO-APIC or 8259 code: the
 * calls are counted, the PIC does nothing.
 */
#include <asm/i8259.h>
#include <asm/io_apic.h>

extern "C" {
int host_enable_io_apic_calls;
int host_setup_io_apic_calls;

void enable_IO_APIC(void) { host_enable_io_apic_calls++; }
void setup_IO_APIC(void) { host_setup_io_apic_calls++; }
}

namespace {
void pic_noop(void) {}
void pic_uint_noop(unsigned int) {}
void pic_int_noop(int) {}
int pic_probe(void) { return 16; }
int pic_pending(unsigned int) { return 0; }

struct legacy_pic fake_pic = {
	.nr_legacy_irqs = 16,
	.chip = nullptr,
	.mask = pic_uint_noop,
	.unmask = pic_uint_noop,
	.mask_all = pic_noop,
	.restore_mask = pic_noop,
	.init = pic_int_noop,
	.probe = pic_probe,
	.irq_pending = pic_pending,
	.make_irq = pic_uint_noop,
};
} // namespace

extern "C" {
struct legacy_pic *legacy_pic = &fake_pic;
}
