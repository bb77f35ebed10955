#include "platform/win/heap.h"

#include <malloc.h>

#include "platform/win/errors.h"

namespace {

int g_processHeap;

// Under a sanitizer the allocator is the sanitizer's: glibc's arenas hold nothing, and the first
// malloc_trim would set them up lazily, racing another thread's (two runs ending at once crashed).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVEL_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVEL_SANITIZED_HEAP 1
#endif
#ifdef TOVEL_SANITIZED_HEAP
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

}  // namespace

HANDLE GetProcessHeap() { return &g_processHeap; }

SIZE_T HeapCompact(HANDLE heap, DWORD) {
    if (heap != &g_processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SetLastError(0);
    if (!kGlibcHeap) return 0;
    // malloc_trim walks every arena (the main heap and those of other threads) and returns
    // their free pages, not only the top of the main heap.
    malloc_trim(0);
    struct mallinfo2 info = mallinfo2();
    return info.fordblks;
}
