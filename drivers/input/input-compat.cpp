/*
 * The event and force-feedback records as programs pass them: 32-bit
 * programs use 16-byte events (32-bit seconds and microseconds), x32
 * programs the native 24-byte ones; both give 44-byte effects whose custom
 * waveform pointer is a 32-bit address.
 */
#include <varno/input.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/thread_info.h>

namespace {

/* 32-bit or x32 system call. */
bool input_compat_syscall(void)
{
	if (current->flags & PF_KTHREAD)
		return false;
	return (current_thread_info()->status & TS_COMPAT) || in_x32_syscall();
}

/* The 16-byte event layout: 32-bit system calls only, not x32. */
bool input_compat_events(void)
{
	return input_compat_syscall() && !in_x32_syscall();
}

constexpr size_t FF_EFFECT_COMPAT_SIZE = 44;
constexpr size_t FF_CUSTOM_DATA_COMPAT_OFFSET = 40;

static_assert(sizeof(struct input_event) == 24);
static_assert(sizeof(struct input_event_compat) == 16);
static_assert(sizeof(struct ff_effect) == 48);
static_assert(__builtin_offsetof(struct ff_effect, u.periodic.custom_len) == 36);
static_assert(__builtin_offsetof(struct ff_effect, u.periodic.custom_data) == 40);

} // namespace

extern "C" {

size_t input_event_size(void)
{
	return input_compat_events() ? sizeof(struct input_event_compat) : sizeof(struct input_event);
}
EXPORT_SYMBOL_GPL(input_event_size);

int input_event_from_user(const char __user *buffer, struct input_event *event)
{
	if (input_compat_events()) {
		struct input_event_compat compat_event;
		if (copy_from_user(&compat_event, buffer, sizeof(compat_event)))
			return -EFAULT;
		event->tv_sec = compat_event.tv_sec;
		event->tv_usec = compat_event.tv_usec;
		event->type = compat_event.type;
		event->code = compat_event.code;
		event->value = compat_event.value;
	} else if (copy_from_user(event, buffer, sizeof(struct input_event))) {
		return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(input_event_from_user);

int input_event_to_user(char __user *buffer, const struct input_event *event)
{
	if (input_compat_events()) {
		struct input_event_compat compat_event = {
			.tv_sec = (s32)event->tv_sec,
			.tv_usec = (s32)event->tv_usec,
			.type = event->type,
			.code = event->code,
			.value = event->value,
		};
		if (copy_to_user(buffer, &compat_event, sizeof(compat_event)))
			return -EFAULT;
	} else if (copy_to_user(buffer, event, sizeof(struct input_event))) {
		return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(input_event_to_user);

int input_ff_effect_from_user(const char __user *buffer, size_t size, struct ff_effect *effect)
{
	if (input_compat_syscall()) {
		if (size != FF_EFFECT_COMPAT_SIZE)
			return -EINVAL;

		u8 raw[FF_EFFECT_COMPAT_SIZE];
		if (copy_from_user(raw, buffer, sizeof(raw)))
			return -EFAULT;
		memset(effect, 0, sizeof(*effect));
		memcpy(effect, raw, sizeof(raw));

		/* The 32-bit address of the custom samples, widened. */
		if (effect->type == FF_PERIODIC && effect->u.periodic.waveform == FF_CUSTOM) {
			u32 addr;
			memcpy(&addr, raw + FF_CUSTOM_DATA_COMPAT_OFFSET, sizeof(addr));
			effect->u.periodic.custom_data =
				reinterpret_cast<s16 *>(static_cast<uintptr_t>(addr));
		}
	} else {
		if (size != sizeof(struct ff_effect))
			return -EINVAL;
		if (copy_from_user(effect, buffer, sizeof(struct ff_effect)))
			return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(input_ff_effect_from_user);

} // extern "C"
