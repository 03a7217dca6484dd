// What of the module's shape a link option could break: read-only data
// read by exported code, and the fork handler.
#ifdef NORVANE_HAVE_ATFORK
#include <pthread.h>
#endif

namespace {
const char kTable[] = "read-only data";
#ifdef NORVANE_HAVE_ATFORK
void in_child() noexcept {}
#endif
}  // namespace

extern "C" __attribute__((visibility("default"))) int probe_entry(int i) {
#ifdef NORVANE_HAVE_ATFORK
    if (pthread_atfork(nullptr, nullptr, &in_child) != 0) return -1;
#endif
    return kTable[i & 7];
}
