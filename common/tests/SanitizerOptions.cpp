// Test programs that load the simulated pass-thru library: that library keeps thread-local data, and
// the leak check at exit of gcc 12's AddressSanitizer on this glibc misreads the dynamic TLS blocks
// it tracked through __tls_get_addr and crashes ("Tracer caught signal 11"). Tracking them is not
// needed for the leak check: static TLS and the heap are still scanned.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
