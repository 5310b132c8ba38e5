/*
 * The ACPI map calls of the host tests: the host has only the boot-time
 * mapper (the firmware image in host memory), so every map goes to it, as
 * in the kernel before start-up switches to permanent mapping.
 */
#include <varno/acpi.h>

extern "C" {

void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size)
{
	return __acpi_map_table((unsigned long)phys, (unsigned long)size);
}

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size)
{
	return acpi_os_map_iomem(phys, size);
}

void acpi_os_unmap_iomem(void *virt, acpi_size size)
{
	__acpi_unmap_table(virt, (unsigned long)size);
}

void acpi_os_unmap_memory(void *virt, acpi_size size)
{
	acpi_os_unmap_iomem(virt, size);
}

void early_acpi_os_unmap_memory(void *virt, acpi_size size)
{
	__acpi_unmap_table(virt, (unsigned long)size);
}

} // extern "C"
