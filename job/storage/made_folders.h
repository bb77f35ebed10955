// The folders a restore run made for stored folders, with the times each is
// to keep, and their making. Whatever is made or written in a folder moves
// its last-write time, so the run gives the folders written into their times
// again at the end of every durable group (RestoreGroup, which owns the
// list), the last one included. A pause, a stop or a dead process ends the
// storage but not the run: the list is kept with the run, in the job's work
// folder ("folders", headed by the run's token, RestoreGroup::tokenOf), so
// that the attempt that takes the run up, in this process or another, stamps
// the folders of the earlier attempts too.
//
// No folder waits for the disk on its own. A folder is made under its
// temporary name (RestoreTransformation::temporaryOf), marked as the run's
// (its last-access time is the run's mark, markOf) and only then renamed into
// its place: no folder of the run stands at its place without the mark, or
// its line in the list. The lines of a group's folders are written and forced
// with the group's other records at the group's end (keep), before its
// folders get their times (stamp), which takes their marks away; until then
// the group holds the record's source-list offset back. So the items whose
// folders were made after the list was last forced are those that an attempt
// taking the run up after a kill or a power cut presents again: it finds
// those folders by their mark before it writes into them (marked, adopt:
// RestoreStorage::takeUpLostWork), and a temporary folder left empty, or put
// back by a power cut, is made the item's folder when it comes. A folder
// that was there before the run (or anything else in a folder's place) has
// no mark and is never in the list: its times stay as they are. A reader of
// the folder's entries in between moves its last-access time, and so takes
// the mark away: a folder of an attempt cut short then keeps the time of its
// last write.
//
// The list is one line per folder ("<creation> <access> <write> <path>", the
// times as 16 hex digits, the path in UTF-8) after the token's line; a torn
// last line is cut away when the list is taken up again.
//
// Belongs to one storage's durable group, on the job's worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/holders.h"
#include "job/core/job_activity.h"

class MadeFolders {
public:
    // Binds the run: record (not owned; its instance id names the run and
    // its mark) and the job's work folder (empty: the list is kept in memory
    // only). A run taken up again (the record's resume flag) takes the list
    // that an earlier attempt of the same run left, and gives each of its
    // folders its times at the next stamp (that attempt may have written into
    // them after it last did). Any other list is written over by the first
    // keep.
    void start(const JobActivity* record, const std::wstring& work);

    // Makes folder (its parent exists; the caller's one spelling of it) for a
    // stored folder with data's attributes and times, as above; its line is
    // kept at the next keep, its times given at the next stamp. writeThrough:
    // the rename reaches the disk before this returns (a volume that the
    // group cannot force). False with the code, nothing made: 183
    // (ERROR_ALREADY_EXISTS) when anything stands at folder, else the code of
    // the step that failed.
    bool make(const std::wstring& folder, const WIN32_FILE_ATTRIBUTE_DATA& data,
              bool writeThrough = false);
    // Whether found (what GetFileAttributesExW tells of a folder) carries
    // this run's mark: the folder was made by an attempt of the run and has
    // not had its times since.
    bool marked(const WIN32_FILE_ATTRIBUTE_DATA& found) const;
    // Takes folder, found marked, into the list with data's times, as make
    // would have.
    void adopt(const std::wstring& folder, const WIN32_FILE_ATTRIBUTE_DATA& data);
    // Removes folder's temporary folder that an attempt of the run left
    // empty (its item, when presented again, makes the folder without it).
    void removeTemporaryOf(const std::wstring& folder);

    // Something was made or written in folder (or folder itself was made):
    // when it is in the list it gets its times at the next stamp.
    void touched(const std::wstring& folder);
    // Writes the lines of those folders to the list and forces it to the
    // disk. A list that cannot be written is logged, and from then on kept in
    // memory only (a later attempt of the run then leaves the folders it does
    // not know with the times their last writes gave them); false then.
    bool keep();
    // Gives the folders touched since the last stamp their times. A folder
    // that is gone, or no folder now, is passed over; another failure is
    // logged.
    void stamp();

    size_t size() const { return times_.size(); }
    // Whether folder is in the list (made or adopted by an attempt of the run).
    bool listed(const std::wstring& folder) const { return times_.count(folder) != 0; }

    // The run's mark: a last-access time in the second day of 1970, the
    // run's token in 100 ns units after its start.
    static FILETIME markOf(const JobActivity* record);

    // The list's name in the job's work folder.
    static constexpr wchar_t kListName[] = L"folders";

private:
    // Lists folder with data's times (to be kept, unless it is listed so
    // already) and has it stamped.
    void take(const std::wstring& folder, const WIN32_FILE_ATTRIBUTE_DATA& data);
    // Reads the list an earlier attempt left; true when it is this run's.
    bool load();
    // Appends text to the list (made anew, headed by the token, when it is
    // not open) and forces it to the disk.
    bool append(const std::string& text);

    std::wstring path_;  // of the list; empty: none
    std::string token_;
    std::wstring temporaryToken_;
    FILETIME mark_{};
    scoped_handle file_;  // open for appending once this attempt wrote or took up the list
    bool broken_ = false;
    std::unordered_map<std::wstring, WIN32_FILE_ATTRIBUTE_DATA> times_;
    std::vector<std::wstring> unkept_;  // in times_, not yet in the list on the disk
    std::unordered_set<std::wstring> touched_;
};
