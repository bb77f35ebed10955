/*
 * Holds the non-virtual parts shared by the storages: the attribute data a backed-up file is
 * described with, and the restore storage's error release, passed count and resumed-run cleanup.
 * described_attributes lays what the transformation read over the walk's data. releaseErrors
 * decides whether the error list outlives the run. takeUpLostWork walks the source list from the
 * record's offset, clearing temporaries and handing marked folders to adopt.
 */
#include "job/storage/storage.h"

#include "common/appdata_path.h"
#include "common/holders.h"
#include "common/text_conv.h"
#include "job/core/file_helpers.h"
#include "job/sources/activity_source.h"

WIN32_FILE_ATTRIBUTE_DATA described_attributes(const WIN32_FILE_ATTRIBUTE_DATA& attributes,
                                               const SourceRead& read) {
    WIN32_FILE_ATTRIBUTE_DATA described = attributes;
    // An unknown read leaves the walk's data as it is; a known 5 GiB read (0x140000000) gives high
    // 1, low 0x40000000.
    if (!read.known) return described;
    described.nFileSizeHigh = static_cast<DWORD>(read.size >> 32);
    described.nFileSizeLow = static_cast<DWORD>(read.size);
    described.ftLastWriteTime = read.lastWriteTime;
    return described;
}

bool RestoreStorage::releaseErrors() {
    last_error_restorer keep;
    // Saving runs only for a bound, non-empty list that outlives the run; unbinding always
    // follows, so later adds are not saved.
    bool stays = errorsOutliveRun_ && errors_.bound() && !errors_.empty() && errors_.save();
    errors_.unbind();
    return stays;
}

void RestoreStorage::passed(uint32_t /*itemIndex*/, bool /*isFolder*/) { group_.passed(); }

void RestoreStorage::takeUpLostWork(
    const char* jobId, JobActivity* record, RestoreTransformation& transformation,
    const std::function<bool(const std::wstring& path, bool isFolder, std::wstring& target)>& place,
    const std::function<void(const std::wstring& path, const std::wstring& folder)>& adopt) {
    // Without a resume flag, or an unopenable source list, nothing is cleaned.
    if (!record || !record->resumeFlag || !jobId) return;
    last_error_restorer keep;
    JobActivitySourceReader reader;
    if (!reader.open(job_source_path(jobId).c_str(),
                     static_cast<int64_t>(record->sourceListOffset.load())))
        return;
    MadeFolders& folders = group_.folders();
    uint32_t items = 0;
    std::wstring folder;  // looked at last
    // Only file and folder entries count toward one group plus the lookahead; tag 0 ends the list.
    for (uint32_t tag = reader.next(); tag != 0 && items < RestoreGroup::kGroupItems + lookahead();
         tag = reader.next()) {
        if (tag != kSourceTagFile && tag != kSourceTagDirectory) continue;
        ++items;
        JobActivitySourceItem item;
        std::wstring target;
        bool isFolder = tag == kSourceTagDirectory;
        if (!reader.item(item) || !place(item.path, isFolder, target)) continue;
        if (!isFolder) transformation.removeTemporaryOf(target);
        // The folder's, or the file's folder's, and up from there: one that
        // is not there may have been begun (its temporary folder), one with
        // the run's mark was made and not yet kept with the run.
        std::wstring first = isFolder ? target : parentFolder(target);
        // Items in the same folder as the one before walk its chain once.
        if (first == folder) continue;
        folder = first;
        std::wstring source = withoutTrailingSeparators(item.path);
        if (!isFolder) source = parentFolder(source);
        for (std::wstring at = first; !at.empty(); at = parentFolder(at)) {
            WIN32_FILE_ATTRIBUTE_DATA found;
            // A missing folder may leave a temporary; the stored path climbs with it.
            if (!GetFileAttributesExW(at.c_str(), GetFileExInfoStandard, &found)) {
                folders.removeTemporaryOf(at);
                source = parentFolder(source);
                continue;
            }
            // The climb ends at the first folder without the run's mark or already listed.
            if (!folders.marked(found) || folders.listed(at)) break;
            // The stored folder it stands for while their names agree.
            bool paired = !source.empty() && lastComponent(source) == lastComponent(at);
            if (adopt) adopt(paired ? source : std::wstring(), at);
            source = parentFolder(source);
        }
    }
}
