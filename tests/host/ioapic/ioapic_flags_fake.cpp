/* The IO-APIC option flag for tests that link the local-APIC core without the IO-APIC code. */
extern "C" {
int skip_ioapic_setup;
}
