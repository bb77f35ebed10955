// The folders a restore run made for stored folders, with the times each is
// to keep. Whatever is made or written in a folder moves its last-write
// time, so the storages give the folders written into their times again at
// the end of every durable group of the run (RestoreGroup), the last one
// included. A pause, a stop or a dead process ends the storage but not the
// run: the list is kept with the run, in the job's work folder ("folders",
// headed by the run's token, RestoreGroup::tokenOf), so that the attempt
// that takes the run up, in this process or another, stamps the folders of
// the earlier attempts too. Each folder is entered, and the list forced to
// the disk, before the folder is made: a folder of the run that exists is in
// the list, wherever a kill or a power cut fell. A folder that was there
// before the run is never entered, and keeps its times.
//
// The list is one line per folder ("<creation> <access> <write> <path>", the
// times as 16 hex digits, the path in UTF-8) after the token's line; a torn
// last line is cut away when the list is taken up again.
//
// Belongs to one storage, on the job's worker thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/holders.h"
#include "job/core/job_activity.h"

class MadeFolders {
public:
    // Binds the run: record (not owned; its token names the run) and the
    // job's work folder (empty: the list is kept in memory only). A run taken
    // up again (the record's resume flag) takes the list that an earlier
    // attempt of the same run left, and gives each of its folders its times
    // at the next stamp (that attempt may have written into them after it
    // last did). Any other list is written over by the first enter.
    void start(const JobActivity* record, const std::wstring& work);

    // folder (the caller's one spelling of it) is about to be made for a
    // stored folder with data's times: the list on the disk holds it when
    // this returns. A list that cannot be written is logged, and from then
    // on kept in memory only (a later attempt of the run then leaves the
    // folders it does not know with the times their last writes gave them).
    void enter(const std::wstring& folder, const WIN32_FILE_ATTRIBUTE_DATA& data);

    // Something was made or written in folder (or folder itself was made):
    // when it is in the list it gets its times at the next stamp.
    void touched(const std::wstring& folder);

    // Gives the folders touched since the last stamp their times. A folder
    // that is gone is passed over; another failure is logged.
    void stamp();

    size_t size() const { return times_.size(); }

    // The list's name in the job's work folder.
    static constexpr wchar_t kListName[] = L"folders";

private:
    // Reads the list an earlier attempt left; true when it is this run's.
    bool load();
    // Appends text to the list (made anew, headed by the token, when it is
    // not open) and forces it to the disk.
    bool append(const std::string& text);

    std::wstring path_;  // of the list; empty: none
    std::string token_;
    scoped_handle file_;  // open for appending once this attempt wrote or took up the list
    bool broken_ = false;
    std::map<std::wstring, WIN32_FILE_ATTRIBUTE_DATA> times_;
    std::set<std::wstring> touched_;
};
