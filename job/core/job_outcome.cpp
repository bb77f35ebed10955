/*
 * Keeps a job's last-run outcome as JSON in the file "lastrun" inside the job's folder. A run's
 * error list goes through takeFailures and firstFailure: each entry whose integer "code" is
 * non-zero is a failure, and each is turned into a path, a shown number and a reason. The run's
 * own error is stored with endedInError, and what a stopped run had stored is set with
 * stoppedWith. save writes everything through replace_file. load resets the object first and fills
 * it again, taking the failure list only when asked for it.
 */
#include "job/core/job_outcome.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <exception>

#include "common/ace_log_wrapper.h"
#include "common/holders.h"
#include "common/replace_file.h"
#include "common/text_conv.h"
#include "common/win32_error.h"
#include "job/core/job_folders.h"
#include "job/core/json_storage.h"
#include "wirekit/error_codes.h"
#include "wirekit/http_tables.h"

namespace {

// An empty folder gives an empty path, and save and load then return false.
std::wstring outcome_path(const char* jobId) {
    std::wstring folder = job_folder(jobId);
    return folder.empty() ? folder : folder + L"\\lastrun";
}

// The raw code of an error-list entry; false for an entry that is no error object.
bool entry_code(const json_spirit::Value& entry, DWORD& code) {
    if (entry.type() != json_spirit::obj_type) return false;
    auto found = entry.get_obj().find("code");
    if (found == entry.get_obj().end() || found->second.type() != json_spirit::int_type ||
        found->second.is_uint64())
        return false;
    code = static_cast<DWORD>(found->second.get_int64());
    return true;
}

std::string text_member(const json_spirit::Object& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->second.type() == json_spirit::str_type
               ? found->second.get_str()
               : std::string();
}

uint64_t count_member(const json_spirit::Object& object, const char* key) {
    auto found = object.find(key);
    // A missing or non-integer member counts as 0, and a negative one is raised to 0.
    if (found == object.end() || found->second.type() != json_spirit::int_type) return 0;
    return found->second.is_uint64()
               ? found->second.get_uint64()
               : static_cast<uint64_t>(std::max<int64_t>(0, found->second.get_int64()));
}

}  // namespace

// HTTP-class codes are shown as their status number and status text; any other code is shown as
// itself with its Win32 text.
void job_error_form(DWORD code, int& number, std::string& reason) {
    if (is_http_error_code(code)) {
        number = http_status_of(code);
        reason = http_status_string(number);
    } else {
        number = static_cast<int>(code);
        reason = win32_error_text(code).text();
    }
}

void JobOutcome::takeFailures(const JobHistoryError& list) {
    failed = 0;
    failures.clear();
    for (const json_spirit::Value& entry : list.get()) {
        DWORD code = 0;
        if (!entry_code(entry, code) || code == 0) continue;
        // failed counts every failing entry, including those past the cap: with more failures than
        // kKeptFailures, failed is the full count and failures keeps only the first kKeptFailures.
        ++failed;
        if (failures.size() >= kKeptFailures) continue;
        const json_spirit::Object& object = entry.get_obj();
        std::string path = text_member(object, "path");
        // Backslashes become slashes, so "C:\a\b" is kept as "C:/a/b".
        std::replace(path.begin(), path.end(), '\\', '/');
        int number = 0;
        std::string ownText;
        job_error_form(code, number, ownText);
        std::string reason = text_member(object, "reason");
        json_spirit::Object failure;
        failure["path"] = std::move(path);
        failure["error-code"] = number;
        // A reason given in the entry wins over the code's own text.
        failure["reason"] = reason.empty() ? ownText : reason;
        failures.emplace_back(std::move(failure));
    }
}

DWORD JobOutcome::firstFailure(const JobHistoryError& list) {
    for (const json_spirit::Value& entry : list.get()) {
        DWORD code = 0;
        // Only the first failing entry's raw code is returned; 0 when the list has none.
        if (entry_code(entry, code) && code != 0) return code;
    }
    return 0;
}

void JobOutcome::endedInError(DWORD code, const std::string& told) {
    errorCode = 0;
    reason.clear();
    if (code != 0) job_error_form(code, errorCode, reason);
    // told replaces the code's text only when there is an error, so code 0 always leaves errorCode
    // 0 and the reason empty.
    if (code != 0 && !told.empty()) reason = told;
}

void JobOutcome::stoppedWith(uint64_t files, uint64_t bytes) {
    storedKnown = true;
    storedFiles = files;
    storedBytes = bytes;
}

bool JobOutcome::save(const char* jobId) const {
    std::wstring path = outcome_path(jobId);
    if (path.empty()) return false;
    bool written = false;
    try {
        json_spirit::Object object;
        object["instanceId"] = instanceId;
        object["failed"] = static_cast<unsigned long long>(failed);
        object["items"] = static_cast<unsigned long long>(items);
        // A run without an error writes neither key; load then leaves errorCode at 0.
        if (errorCode != 0) {
            object["error-code"] = errorCode;
            object["reason"] = reason;
        }
        if (storedKnown) {
            json_spirit::Object stored;
            stored["files"] = static_cast<unsigned long long>(storedFiles);
            stored["size"] = static_cast<unsigned long long>(storedBytes);
            object["stored"] = std::move(stored);
        }
        object["failures"] = failures;
        written = replace_file(path, json_spirit::write(json_spirit::Value(std::move(object))));
    } catch (const std::exception&) {
        // A throw while building or writing is logged as out of memory and makes save return
        // false.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!written)
        log_message(LM_ERROR, "Failed to keep the last run's outcome of job %s, %m.\n", jobId);
    return written;
}

bool JobOutcome::load(const char* jobId, bool withFailures) {
    last_error_restorer keep;
    *this = JobOutcome();
    std::wstring path = outcome_path(jobId);
    JSONObjectStorage file;
    if (path.empty() || !file.load(to_utf8(path).c_str())) return false;
    const json_spirit::Object& object = file.get();
    instanceId = text_member(object, "instanceId");
    failed = count_member(object, "failed");
    items = count_member(object, "items");
    auto code = object.find("error-code");
    if (code != object.end() && code->second.type() == json_spirit::int_type &&
        !code->second.is_uint64()) {
        errorCode = static_cast<int>(code->second.get_int64());
        reason = text_member(object, "reason");
    }
    auto stored = object.find("stored");
    if (stored != object.end() && stored->second.type() == json_spirit::obj_type)
        stoppedWith(count_member(stored->second.get_obj(), "files"),
                    count_member(stored->second.get_obj(), "size"));
    auto list = object.find("failures");
    // Without withFailures the list stays empty, even when the file holds one.
    if (withFailures && list != object.end() && list->second.type() == json_spirit::array_type)
        failures = list->second.get_array();
    return true;
}
