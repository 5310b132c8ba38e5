/*
 * A legacy PIC that does nothing and reports 16 lines, for host tests that
 * link code reaching the PIC without the 8259 code itself.
 */
#include <asm/i8259.h>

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
