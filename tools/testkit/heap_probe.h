// Test support for what the process's heap gives back to the system: its resident size, and
// memory made and freed on a thread of its own, as a worker thread leaves it in its arena.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tovel::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedHeap = true;
#else
inline constexpr bool kSanitizedHeap = false;
#endif
#else
inline constexpr bool kSanitizedHeap = false;
#endif
// Why a test of what the heap gives back is skipped in a sanitized build.
inline constexpr const char kSanitizedHeapSkip[] =
    "the sanitizer's allocator keeps freed memory in its own quarantine and no compaction reaches "
    "it: the test runs in a build without sanitizers (-DCMAKE_BUILD_TYPE=Release)";

// A field of the process's /proc/self/status in KiB ("VmRSS:" for its resident size, "VmHWM:"
// for its peak since the last reset); -1 when it cannot be read.
inline long status_kib(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    size_t length = std::strlen(field);
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0) kib = std::atol(line + length);
    }
    if (status) std::fclose(status);
    return kib;
}

// The process's resident size in KiB; -1 when it cannot be read.
inline long resident_kib() { return status_kib("VmRSS:"); }

// Makes mib MiB in 1000-byte pieces on a thread of its own (which allocates from an arena of its
// own) and frees all but the last, which stays for the life of the process: the arena's top is
// held, so that only a compaction that looks inside the arena gives the rest back. Returns when
// the thread has ended.
inline void churn_on_own_thread(int mib) {
    std::thread([mib] {
        std::vector<char*> pieces;
        for (int i = 0; i < mib * 1024; ++i) {
            char* piece = static_cast<char*>(std::malloc(1000));
            std::memset(piece, i, 1000);
            pieces.push_back(piece);
        }
        for (size_t i = 0; i + 1 < pieces.size(); ++i) std::free(pieces[i]);
        static std::vector<char*> kept;
        kept.push_back(pieces.back());
    }).join();
}

}  // namespace tovel::testing
