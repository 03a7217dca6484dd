// What of the module's shape a link option could break: read-only data
// read by exported code, the own __dso_handle without the start files, and
// the fork handler that files itself under it.
#ifdef NORVANE_HAVE_ATFORK
#include <pthread.h>
#endif

#ifdef NORVANE_OWN_DSO_HANDLE
extern "C" {
__attribute__((visibility("hidden"))) void* __dso_handle = &__dso_handle;
}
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
