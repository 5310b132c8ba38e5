/*
 * Stand-alone 6174 programmable peripheral interface chips as mesura
 * digital-I/O subdevices: each chip is 4 I/O ports (three 8-bit ports and
 * a control register) at a base given as a configuration option.
 */
#include "../mesura.h"
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/module.h>

namespace {

constexpr unsigned long I6174_SIZE = 4;

int dev_6174_attach(struct mesura_device *dev, struct mesura_devconfig *it)
{
	int n_subdev = 0;
	while (n_subdev < MESURA_NDEVCONFOPTS && it->options[n_subdev])
		n_subdev++;
	if (!n_subdev) {
		dev_warn(dev->class_dev, "no devices specified\n");
		return -EINVAL;
	}

	int ret = mesura_alloc_subdevices(dev, n_subdev);
	if (ret)
		return ret;

	for (int i = 0; i < n_subdev; i++) {
		struct mesura_subdevice *s = &dev->subdevices[i];
		unsigned long iobase = (unsigned long)it->options[i];

		/* Ports someone else holds: that chip is left out, the rest work. */
		if (__mesura_request_region(dev, iobase, I6174_SIZE)) {
			s->type = MESURA_SUBD_UNUSED;
			continue;
		}
		ret = subdev_6174_init(dev, s, nullptr, iobase);
		if (ret) {
			/* Detach finds only set-up subdevices' ports: give these back now. */
			release_region(iobase, I6174_SIZE);
			s->type = MESURA_SUBD_UNUSED;
			return ret;
		}
	}
	return 0;
}

void dev_6174_detach(struct mesura_device *dev)
{
	for (int i = 0; i < dev->n_subdevices; i++) {
		struct mesura_subdevice *s = &dev->subdevices[i];
		if (s->type != MESURA_SUBD_UNUSED)
			release_region(subdev_6174_regbase(s), I6174_SIZE);
	}
}

struct mesura_driver dev_6174_driver = {
	.next = nullptr,
	.driver_name = "6174",
	.module = THIS_MODULE,
	.attach = dev_6174_attach,
	.detach = dev_6174_detach,
	.auto_attach = nullptr,
};

} // namespace

static int dev_6174_init(void)
{
	return mesura_driver_register(&dev_6174_driver);
}

static void dev_6174_exit(void)
{
	mesura_driver_unregister(&dev_6174_driver);
}

module_init(dev_6174_init);
module_exit(dev_6174_exit);

MODULE_DESCRIPTION("Mesura driver for standalone 6174 devices");
MODULE_LICENSE("GPL");
MODULE_INFO(depends, "mesura,mesura_6174");
