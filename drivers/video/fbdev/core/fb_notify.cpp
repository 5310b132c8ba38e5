/*
 * The frame-buffer notifier: every change of a frame buffer's state is
 * announced here, and the console layer, backlights and the like listen.
 */
#include <varno/fb.h>
#include <varno/notifier.h>
#include <varno/export.h>

namespace {
constinit BLOCKING_NOTIFIER_HEAD(fb_notifier_list);
} // namespace

int fb_register_client(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_register_client);

int fb_unregister_client(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_unregister_client);

int fb_notifier_call_chain(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&fb_notifier_list, val, v);
}
EXPORT_SYMBOL(fb_notifier_call_chain);
