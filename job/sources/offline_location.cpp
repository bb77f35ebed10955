/*
 * Checks a job's offline location and returns an error code with a reason a person can read. Both
 * kinds of job need a full path on a drive. For a backup, the location must also not be an
 * existing file, and must neither be nor lie inside any source. That last test compares paths both
 * as written and as the file system resolves them, so another spelling or a link to a source is
 * still caught.
 */
#include "job/sources/offline_location.h"

#include <algorithm>
#include <vector>

#include "common/holders.h"
#include "common/text_conv.h"
#include "job/core/file_helpers.h"
#include "plandeck/job_definition.h"

namespace {

// A path as a person reads it in a reason.
std::string shown(const std::wstring& path) {
    std::string text = to_utf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool on_drive(const std::wstring& path) {
    // OR-ing with 0x20 folds an ASCII capital to lower case: 'D' (0x44) becomes 'd' (0x64). Only
    // letters land in a to z, so "D:\x" passes while "\\host\share" and "D:" alone fail.
    wchar_t letter = path.empty() ? 0 : static_cast<wchar_t>(path[0] | 0x20);
    return path.size() >= 3 && letter >= L'a' && letter <= L'z' && path[1] == L':' &&
           (path[2] == L'\\' || path[2] == L'/');
}

// The source of the job that the location is (same) or lies in, as written or as the file
// system resolves both; null when none.
const std::wstring* holdingSource(const std::wstring& location,
                                  const std::vector<std::wstring>& sources, bool& same) {
    const std::wstring written = comparablePath(location);
    const std::wstring place = resolvedPath(location, true);
    for (const std::wstring& source : sources) {
        if (source.empty()) continue;
        // A source that is a link is reported, never walked into: its own name is not followed.
        const std::wstring folder = resolvedPath(source, false);
        // The first source in list order that holds the location is the one reported.
        if (pathWithin(written, source) || pathWithin(place, folder)) {
            // Equal either way means the location is the source itself; otherwise it lies inside
            // it.
            same = written == comparablePath(source) || place == folder;
            return &source;
        }
    }
    return nullptr;
}

}  // namespace

OfflineLocationFault offlineLocationFault(const JobDefinition& definition) {
    last_error_restorer keep;
    OfflineLocationFault fault;
    const std::wstring location = definition.offlineLocation();
    if (location.empty()) return fault;
    const bool backup = definition.type() == JobDefinition::Backup;
    if (!on_drive(location)) {
        fault.code = ERROR_BAD_PATHNAME;
        fault.reason = "The offline location \"" + shown(location) +
                       "\" is not a full path on a drive of this machine, such as " +
                       (backup ? "D:/Backups." : "D:/Backups/<run>.cat.");
        return fault;
    }
    // A restore's location names a catalogue file, so only the drive-path check applies.
    if (!backup) return fault;
    DWORD attributes = GetFileAttributesW(location.c_str());
    // A location that does not exist yet passes; only an existing non-folder is refused.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fault.code = ERROR_FILE_EXISTS;
        fault.reason = "The offline location " + shown(location) + " is a file, not a folder.";
        return fault;
    }
    bool same = false;
    if (const std::wstring* source = holdingSource(location, definition.source(), same)) {
        fault.code = ERROR_BAD_PATHNAME;
        fault.reason = "The offline location " + shown(location) +
                       (same ? " is a folder that this job backs up"
                             : " lies inside " + shown(*source) + ", which this job backs up") +
                       ": each run would back up the runs before it.";
    }
    return fault;
}
