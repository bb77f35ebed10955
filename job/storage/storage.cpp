#include "job/storage/storage.h"

#include "common/appdata_path.h"
#include "common/holders.h"
#include "common/text_conv.h"
#include "job/core/file_helpers.h"
#include "job/sources/activity_source.h"

WIN32_FILE_ATTRIBUTE_DATA described_attributes(const WIN32_FILE_ATTRIBUTE_DATA& attributes,
                                               const SourceRead& read) {
    WIN32_FILE_ATTRIBUTE_DATA described = attributes;
    if (!read.known) return described;
    described.nFileSizeHigh = static_cast<DWORD>(read.size >> 32);
    described.nFileSizeLow = static_cast<DWORD>(read.size);
    described.ftLastWriteTime = read.lastWriteTime;
    return described;
}

bool RestoreStorage::releaseErrors() {
    last_error_restorer keep;
    bool stays = errorsOutliveRun_ && errors_.bound() && !errors_.empty() && errors_.save();
    errors_.unbind();
    return stays;
}

void RestoreStorage::passed(uint32_t /*itemIndex*/, bool /*isFolder*/) { group_.passed(); }

void RestoreStorage::removeLostTemporaries(
    const char* jobId, JobActivity* record, RestoreTransformation& transformation,
    const std::function<bool(const std::wstring& path, bool isFolder, std::wstring& target)>&
        place) {
    if (!record || !record->resumeFlag || !jobId) return;
    last_error_restorer keep;
    JobActivitySourceReader reader;
    if (!reader.open(job_source_path(jobId).c_str(),
                     static_cast<int64_t>(record->sourceListOffset.load())))
        return;
    uint32_t items = 0;
    std::wstring folder;  // whose temporary folder was looked at last
    for (uint32_t tag = reader.next(); tag != 0 && items < RestoreGroup::kGroupItems + lookahead();
         tag = reader.next()) {
        if (tag != kSourceTagFile && tag != kSourceTagDirectory) continue;
        ++items;
        JobActivitySourceItem item;
        std::wstring target;
        bool isFolder = tag == kSourceTagDirectory;
        if (!reader.item(item) || !place(item.path, isFolder, target)) continue;
        if (!isFolder) transformation.removeTemporaryOf(target);
        // The folder's, or the file's folder's, and those of its parents
        // that are not there: an attempt cut short while it made them.
        std::wstring first = isFolder ? target : parentFolder(target);
        if (first == folder) continue;
        folder = first;
        for (std::wstring at = first; !at.empty() && !dirExists(at); at = parentFolder(at))
            group_.folders().removeTemporaryOf(at);
    }
}
