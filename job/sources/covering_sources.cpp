/*
 * Filters a job's source list down to the sources that a walk must take on its own. Each source
 * becomes a comparable key, and all keys go into one set. A source is dropped when its key was
 * taken earlier, or when a listed folder above it is reached through folders that all exist and
 * are not links. The kept sources stay in their first order and as written.
 */
#include "job/sources/covering_sources.h"

#include <unordered_set>

#include "common/holders.h"
#include "job/core/file_helpers.h"
#include "platform/win32.h"

namespace {

// Whether a folder of listed holds path (comparable) and its walk reaches it.
bool walked_through_holder(const std::wstring& path,
                           const std::unordered_set<std::wstring>& listed) {
    std::vector<std::wstring> between;  // the folders from path's own up to a listed one
    for (std::wstring folder = comparableHolder(path); !folder.empty();
         folder = comparableHolder(folder)) {
        between.push_back(folder);
        // A folder that is not listed: keep climbing. The first listed one met is the nearest
        // holder.
        if (!listed.count(folder)) continue;
        // Each collected folder, the listed one included, must exist as a plain folder. A missing
        // one, a file or a reparse point means the walk stops short, so path stays its own source.
        for (const std::wstring& passed : between) {
            DWORD attributes = GetFileAttributesW(passed.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                return false;
        }
        return true;
    }
    return false;
}

}  // namespace

std::vector<std::wstring> coveringSources(const std::vector<std::wstring>& sources) {
    last_error_restorer keep;
    std::vector<std::wstring> keys;
    keys.reserve(sources.size());
    std::unordered_set<std::wstring> listed;
    for (const std::wstring& source : sources) {
        keys.push_back(source.empty() ? std::wstring() : comparablePath(source));
        if (!keys.back().empty()) listed.insert(keys.back());
    }
    std::vector<std::wstring> out;
    std::unordered_set<std::wstring> taken;
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::wstring& key = keys[i];
        if (key.empty()) continue;  // names nothing: no walk takes it
        // A repeated key keeps only its first occurrence.
        if (!taken.insert(key).second || walked_through_holder(key, listed)) continue;
        out.push_back(sources[i]);
    }
    return out;
}
