// What a job's last run came to: how many of its items failed and which, and the error it ended
// in. A run writes it when it ends (completed, cancelled or in error; a pause is no end) and it
// stays, through restarts of the service and through the next run, until that run ends in turn.
//
// It is kept in the file "lastrun" of the job's folder rather than in the activity record: every
// run's start zeroes the record's reserved fields (its outcome must outlive that start), the
// record's readers in other processes take those fields to be unused, and the failed items
// themselves would not fit in it. The file goes with the job's folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "job/core/job_history.h"
#include "platform/win32.h"

// A failure code in the form the job events give it: an HTTP status for a code made from one
// (0x20010000 + status) with its reason phrase, else the Win32 code with its message text.
void job_error_form(DWORD code, int& number, std::string& reason);

struct JobOutcome {
    // The failed items kept of a run: a run may fail millions, a reader wants the first ones.
    static constexpr size_t kKeptFailures = 1000;

    std::string instanceId;  // the run's instance id as UUID text
    uint64_t failed = 0;     // the run's items that failed (skipped ones are no failures)
    uint64_t items = 0;      // the run's items
    // For a run that ended in error: its code in the events' form (job_error_form) and its text;
    // 0 and empty otherwise, or when the code is not known.
    int errorCode = 0;
    std::string reason;
    // The first kKeptFailures failed items in the order they failed, each {"path" (with "/"
    // between its parts), "error-code" (the events' form), "reason"}.
    json_spirit::Array failures;
    // For a run that was stopped: what it had stored when it stopped (for a backup, the files
    // the storage took, complete; for a restore, the files put in place), and their bytes
    // before compression. Not known for other runs, nor for a stopped run kept by an older
    // version.
    bool storedKnown = false;
    uint64_t storedFiles = 0;
    uint64_t storedBytes = 0;

    // Counts and keeps the failures of a run's error list (entries of code 0 are skipped items).
    void takeFailures(const JobHistoryError& list);
    // The raw code of the first failure of list; 0 when it holds none.
    static DWORD firstFailure(const JobHistoryError& list);
    // Marks the run ended in error with code (0: not known) and its text, or reason in its place
    // when given.
    void endedInError(DWORD code, const std::string& reason = std::string());
    // Marks the run stopped with what it had stored, from the run's record.
    void stoppedWith(uint64_t files, uint64_t bytes);

    // Writes the outcome of the job id whole (a temporary file flushed and renamed over the old
    // one: a kill leaves the old or the new outcome). False, logged, when it cannot be written.
    bool save(const char* jobId) const;
    // Reads the outcome of the job id; false (this left empty) when none was kept or it cannot be
    // read. Without failures wanted, the list is not kept in memory. Keeps the last error.
    bool load(const char* jobId, bool withFailures = true);
};
