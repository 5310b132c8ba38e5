/*
 * EFI run-time services of the initial domain on an EFI machine: the
 * firmware belongs to Xen, so each service is one platform call that Xen
 * makes on the domain's behalf. The time and GUID records have the same
 * layout on both sides and are copied as they are; buffers (names, data,
 * capsules) are handed to Xen by address.
 */
#include <varno/efi.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/xen-efi.h>
#include <asm/page.h>

static_assert(sizeof(efi_time_t) == sizeof(struct xenpf_efi_time));
static_assert(sizeof(efi_guid_t) == sizeof(struct xenpf_efi_guid));

/* A zeroed runtime-call record for one service, inside its platform op. */
static struct xenpf_efi_runtime_call *efi_call(struct xen_platform_op *op, u32 function)
{
	auto *call = xen_platform_op_args<struct xenpf_efi_runtime_call>(op, XENPF_efi_runtime_call);
	call->function = function;
	return call;
}

/* A failed platform call means the service is not there; else the firmware's answer. */
static bool efi_call_failed(struct xen_platform_op *op)
{
	return HYPERVISOR_platform_op(op) < 0;
}

/* The services EFI 2.0 added. */
static bool efi_before_2_0(void)
{
	return efi_xen.runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION;
}

extern "C" {

efi_status_t xen_efi_get_time(efi_time_t *tm, efi_time_cap_t *tc)
{
	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_get_time);

	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	if (tm)
		memcpy(tm, &call->u.get_time.time, sizeof(*tm));
	if (tc) {
		tc->resolution = call->u.get_time.resolution;
		tc->accuracy = call->u.get_time.accuracy;
		tc->sets_to_zero = !!(call->misc & XEN_EFI_GET_TIME_SET_CLEARS_NS);
	}
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_get_time);

efi_status_t xen_efi_set_time(efi_time_t *tm)
{
	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_set_time);

	memcpy(&call->u.set_time, tm, sizeof(*tm));
	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_set_time);

efi_status_t xen_efi_get_wakeup_time(efi_bool_t *enabled, efi_bool_t *pending, efi_time_t *tm)
{
	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_get_wakeup_time);

	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	if (tm)
		memcpy(tm, &call->u.get_wakeup_time, sizeof(*tm));
	if (enabled)
		*enabled = !!(call->misc & XEN_EFI_GET_WAKEUP_TIME_ENABLED);
	if (pending)
		*pending = !!(call->misc & XEN_EFI_GET_WAKEUP_TIME_PENDING);
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_get_wakeup_time);

efi_status_t xen_efi_set_wakeup_time(efi_bool_t enabled, efi_time_t *tm)
{
	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_set_wakeup_time);

	if (enabled)
		call->misc = XEN_EFI_SET_WAKEUP_TIME_ENABLE;
	if (tm)
		memcpy(&call->u.set_wakeup_time, tm, sizeof(*tm));
	else
		call->misc |= XEN_EFI_SET_WAKEUP_TIME_ENABLE_ONLY;	/* only the enable state changes */
	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_set_wakeup_time);

efi_status_t xen_efi_get_variable(efi_char16_t *name, efi_guid_t *vendor, u32 *attr, unsigned long *data_size,
				  void *data)
{
	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_get_variable);

	call->u.get_variable.name = name;
	memcpy(&call->u.get_variable.vendor_guid, vendor, sizeof(*vendor));
	call->u.get_variable.size = *data_size;
	call->u.get_variable.data = data;
	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	*data_size = call->u.get_variable.size;
	if (attr)
		*attr = call->misc;
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_get_variable);

efi_status_t xen_efi_get_next_variable(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor)
{
	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_get_next_variable_name);

	call->u.get_next_variable_name.size = *name_size;
	call->u.get_next_variable_name.name = name;
	memcpy(&call->u.get_next_variable_name.vendor_guid, vendor, sizeof(*vendor));
	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	*name_size = call->u.get_next_variable_name.size;
	memcpy(vendor, &call->u.get_next_variable_name.vendor_guid, sizeof(*vendor));
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_get_next_variable);

efi_status_t xen_efi_set_variable(efi_char16_t *name, efi_guid_t *vendor, u32 attr, unsigned long data_size,
				  void *data)
{
	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_set_variable);

	call->u.set_variable.name = name;
	call->misc = attr;
	memcpy(&call->u.set_variable.vendor_guid, vendor, sizeof(*vendor));
	call->u.set_variable.size = data_size;
	call->u.set_variable.data = data;
	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_set_variable);

efi_status_t xen_efi_query_variable_info(u32 attr, u64 *storage_space, u64 *remaining_space,
					 u64 *max_variable_size)
{
	if (efi_before_2_0())
		return EFI_UNSUPPORTED;

	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_query_variable_info);

	call->u.query_variable_info.attr = attr;
	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	*storage_space = call->u.query_variable_info.max_store_size;
	*remaining_space = call->u.query_variable_info.remain_store_size;
	*max_variable_size = call->u.query_variable_info.max_size;
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_query_variable_info);

efi_status_t xen_efi_get_next_high_mono_count(u32 *count)
{
	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_get_next_high_monotonic_count);

	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	*count = call->misc;
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_get_next_high_mono_count);

efi_status_t xen_efi_update_capsule(efi_capsule_header_t **capsules, unsigned long count,
				    unsigned long sg_list)
{
	if (efi_before_2_0())
		return EFI_UNSUPPORTED;

	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_update_capsule);

	call->u.update_capsule.capsule_header_array = capsules;
	call->u.update_capsule.capsule_count = count;
	call->u.update_capsule.sg_list = sg_list;
	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_update_capsule);

efi_status_t xen_efi_query_capsule_caps(efi_capsule_header_t **capsules, unsigned long count, u64 *max_size,
					int *reset_type)
{
	if (efi_before_2_0())
		return EFI_UNSUPPORTED;

	struct xen_platform_op op;
	struct xenpf_efi_runtime_call *call = efi_call(&op, XEN_EFI_query_capsule_capabilities);

	call->u.query_capsule_capabilities.capsule_header_array = capsules;
	call->u.query_capsule_capabilities.capsule_count = count;
	if (efi_call_failed(&op))
		return EFI_UNSUPPORTED;
	*max_size = call->u.query_capsule_capabilities.max_capsule_size;
	*reset_type = (int)call->u.query_capsule_capabilities.reset_type;
	return call->status;
}
EXPORT_SYMBOL_GPL(xen_efi_query_capsule_caps);

} // extern "C"
