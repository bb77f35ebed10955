/*
 * Restores a job's stored files and folders from a web service. start opens the run: it records
 * the run, loads its error list, points the invoker at the server, finds the user's cookie and
 * sends Start Restore Job. restore is then called once per item, and end submits the collected
 * errors and then the history. A file is described with Get File Info and fetched block by block
 * with Download Data; each block is checked against the MD5 text that heads it, then decrypted or
 * decompressed to its target from memory, from a work file, or through a feed that turns blocks
 * back as they arrive. The record's currentFileDone is the shared offset: each block advances it,
 * a stop leaves it and the work file for the next attempt, and a failed download or transformation
 * resets it to zero.
 */
#include "job/storage/web_restore_storage.h"

#include <ace/Log_Msg.h>
#include <ace/Trace.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "common/ace_log_wrapper.h"
#include "common/appdata_path.h"
#include "common/md5.h"
#include "common/text_conv.h"
#include "job/core/file_helpers.h"
#include "job/remote/remote_exchange.h"
#include "job/remote/remote_requests.h"
#include "job/storage/restore_place.h"
#include "job/stores/cookie_manager.h"
#include "job/stores/options.h"
#include "wirekit/error_codes.h"

namespace {

using remote::exchange;
using remote::log_failure;

// The code of an operation called without the run's record or without a web
// server in the settings (ERROR_BAD_COMMAND).
constexpr DWORD kNoRecord = 22;

// The process-wide cookie manager, held by ATL's CComSingleton; start looks up the job user's
// cookie here, and every later request of the run sends that cookie.
CookieManagerImpl& cookie_store() {
    return *ATL::CComSingleton<CookieManagerImpl, ATL::CComAutoCriticalSection>::instance();
}

// The folder part and the name part of a stored path, around its last "\"
// or "/"; without one the whole text is the folder part.
struct SplitPath {
    std::string folder;
    std::string name;
};

// Example: "C:\dir\a.txt" gives folder "C:\dir" and name "a.txt"; "C:\dir\" gives folder "C:\dir"
// and an empty name, which is how a folder is asked for; "a.txt" gives folder "a.txt" and an empty
// name.
SplitPath split_path(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return {path, std::string()};
    return {path.substr(0, cut), path.substr(cut + 1)};
}

// A 32-bit half that the service writes as a signed JSON integer: a value of
// 2^31 or more arrives negative and is read back as the unsigned half.
bool read_half(const json_spirit::Value& value, DWORD& out) {
    // Accepts only integers that fit an int64 and lie in [INT32_MIN, UINT32_MAX]. Example: -1 and
    // 4294967295 both become 0xFFFFFFFF, and -2147483648 becomes 0x80000000. A value held as
    // uint64 (above the int64 range) or 4294967296 is rejected.
    if (value.type() != json_spirit::int_type || value.is_uint64()) return false;
    int64_t number = value.get_int64();
    if (number < INT32_MIN || number > UINT32_MAX) return false;
    out = static_cast<DWORD>(static_cast<uint32_t>(number));
    return true;
}

// A count such as the number of blocks may be any non-negative integer, whether the JSON reader
// holds it as uint64 or int64; negative numbers and non-integers are rejected.
bool read_count(const json_spirit::Value& value, uint64_t& out) {
    if (value.type() != json_spirit::int_type) return false;
    if (value.is_uint64()) {
        out = value.get_uint64();
        return true;
    }
    int64_t number = value.get_int64();
    if (number < 0) return false;
    out = static_cast<uint64_t>(number);
    return true;
}

// The members of the Get File Info reply that a restore uses, in the order
// of FileInfoMember.
enum FileInfoMember : size_t {
    kTotalBlock,
    kTotalSizeHigh,
    kTotalSizeLow,
    kCompression,
    kAttrib,
    kFileAttributes,
    kFileSizeHigh,
    kFileSizeLow,
    kCreationLow,
    kCreationHigh,
    kAccessLow,
    kAccessHigh,
    kWriteLow,
    kWriteHigh,
    // Count of the wanted members; it sizes the reply table in getFileInfo, whose entries must
    // stay in the order of the names above.
    kFileInfoMembers
};

// Joins two 32-bit halves: high 1 and low 5 give 4294967301.
uint64_t size_of(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// Case-insensitive comparison of the first digest.size() bytes of text with the hex digest, so
// upper-case and lower-case hex from the service both match. text must hold at least that many
// bytes; downloadBlock checks the body's length before calling.
bool same_digest(const uint8_t* text, const std::string& digest) {
    for (size_t i = 0; i < digest.size(); ++i)
        if (std::tolower(text[i]) != std::tolower(static_cast<unsigned char>(digest[i])))
            return false;
    return true;
}

// Bounds the response bodies of an invoker for one scope.
class BodyLimit {
public:
    // Saves the invoker's current limit and sets the new one; the destructor puts the saved limit
    // back. downloadBlock scopes this around a single exchange. Copying is deleted so the restore
    // happens exactly once.
    BodyLimit(Invoker& invoker, uint64_t limit)
        : invoker_(invoker), saved_(invoker.maxBodyLength()) {
        invoker_.maxBodyLength(limit);
    }
    ~BodyLimit() { invoker_.maxBodyLength(saved_); }
    BodyLimit(const BodyLimit&) = delete;
    BodyLimit& operator=(const BodyLimit&) = delete;

private:
    Invoker& invoker_;
    uint64_t saved_;
};

// A folder's path without its trailing separators, the one spelling under
// which the made folders are remembered.
std::wstring folder_key(const std::wstring& path) { return withoutTrailingSeparators(path); }

// The history's text as a request body, made from its parts as it is sent;
// history must outlive the sending.
Body_Source history_body(const JobHistoryInfo& history) {
    // The head and tail are made once and held in a shared_ptr, so every copy of the returned
    // Body_Source's lambdas sees the same text. The pieces are captured by reference, which is why
    // history must live until the send ends. length is the head plus the tail plus every piece.
    auto frame = std::make_shared<std::pair<std::string, std::string>>();
    history.textFrame(frame->first, frame->second);
    const std::vector<std::string>& pieces = history.sourcePieces();
    Body_Source body;
    body.length = frame->first.size() + frame->second.size();
    for (const std::string& piece : pieces) body.length += piece.size();
    // Shared by rewind and next, so a resend after rewind yields the same sequence again.
    auto at = std::make_shared<size_t>(0);  // 0 the head, then the pieces, then the tail
    body.rewind = [at] {
        *at = 0;
        return true;
    };
    // With two pieces: part 0 is the head, parts 1 and 2 are the pieces, part 3 is the tail, and
    // part 4 onward yields an empty string.
    body.next = [frame, &pieces, at](std::string& piece) {
        size_t part = (*at)++;
        if (part == 0)
            piece = frame->first;
        else if (part <= pieces.size())
            piece = pieces[part - 1];
        else if (part == pieces.size() + 1)
            piece = frame->second;
        else
            piece.clear();
        return true;
    };
    return body;
}

// Reads the server from the options; an empty host or port 0 counts as no server, and both start
// and end then fail with kNoRecord.
bool web_server(std::string& host, unsigned short& port) {
    OptionsImpl::instance()->getServerInfo(host, port);
    return !host.empty() && port != 0;
}

}  // namespace

// definition may be null: the work folder is then made from a null id and the policy from a null
// definition. Each of the three link checkers is confined to the policy's confinement, which is
// empty when there is no policy.
WebRestoreStorage::WebRestoreStorage(const RestoreJobDefinition* definition,
                                     WebClientEventHandler* handler)
    : definition_(definition),
      workFolder_(job_temp_path(definition ? definition->id() : nullptr)),
      policy_(createRestoreLocationPolicy(definition)),
      handler_(handler) {
    decrypting_.confine(confinement());
    decompressing_.confine(confinement());
    links_.confine(confinement());
}

// An empty confinement also makes restore skip the link check for folder items.
std::wstring WebRestoreStorage::confinement() const {
    return policy_ ? policy_->confinement() : std::wstring();
}

WebRestoreStorage::~WebRestoreStorage() = default;

std::string WebRestoreStorage::jobName() const {
    return definition_ ? to_utf8(definition_->name(), -1) : std::string();
}

// Empty text without a definition, so log lines still format.
const char* WebRestoreStorage::jobId() const { return definition_ ? definition_->id() : ""; }

// Each item's work file is named by its index under workFolder_, so a later attempt at the same
// index finds what an earlier one left.
std::wstring WebRestoreStorage::workPath(uint64_t itemIndex) const {
    std::wstring path;
    return path_join_number(workFolder_.c_str(), itemIndex, path);
}

// false without a handler; start also passes this object to the invoker as its stop check, so a
// stop can end a download early.
bool WebRestoreStorage::interrupted() { return handler_ && handler_->stopRequested(0); }

bool WebRestoreStorage::start(JobActivity* record, JobHistoryInfo* history) {
    ACE_TRACE("WebRestoreStorage::start");
    last_error_restorer keep;
    const std::string name = jobName();
    const char* id = jobId();
    // keep puts the caller's last error back on return unless dismissed. fail dismisses it so the
    // caller sees code, and clears instanceId_ so no half-started session id remains.
    auto fail = [&](DWORD code) {
        instanceId_.clear();
        keep.dismiss();
        SetLastError(code);
        return false;
    };
    // A run cannot start without the activity record it updates or the definition that names the
    // job.
    if (!record || !definition_) {
        log_message(LM_ERROR, "Failed to start restore job {%s, %s}, invalid job activity.\n",
                    name.c_str(), id);
        return fail(kNoRecord);
    }
    // Per-run state is reset here: known folders, the leftover-work flag, and the group, whose end
    // calls endGroup to forget cached folders and link checks.
    record_ = record;
    history_ = history;
    knownFolders_.clear();
    workLeft_ = false;
    group_.start(record, workFolder_, [this] { endGroup(); });
    // The token taken from the record goes to both transformations.
    std::wstring token = RestoreGroup::tokenOf(record);
    decrypting_.temporaryToken(token);
    decompressing_.temporaryToken(token);
    // The folders found with the run's mark: described once the session is
    // open, below.
    std::vector<std::pair<std::wstring, std::wstring>> lost;
    // The first callback maps a stored path to its target through the policy, in the folder_key
    // spelling, and answers false when the policy gives it no place. The second collects each
    // (path, folder) pair with a non-empty path, to be described once the session exists.
    takeUpLostWork(
        definition_->id(), record, decrypting_,
        [this](const std::wstring& path, bool isFolder, std::wstring& target) {
            target = path;
            if (policy_ && !policy_->targetPath(path.c_str(), isFolder, target)) return false;
            target = folder_key(target);
            return true;
        },
        [&lost](const std::wstring& path, const std::wstring& folder) {
            if (!path.empty()) lost.emplace_back(path, folder);
        });

    // The instance id is copied byte for byte out of the record. The error list loads from
    // "<history path>\err" only when the id converts and the history path is found; otherwise it
    // stays as it was.
    UUID instance;
    std::memcpy(&instance, record->instanceId, sizeof instance);
    rpc_string_holder text;
    RPC_STATUS converted = UuidToStringA(&instance, text.out());
    if (converted == RPC_S_OK) {
        std::wstring path;
        if (job_history_path(path, id, text.c_str())) {
            path += L"\\err";
            errors_.load(to_utf8(path).c_str());
        }
    }

    std::string host;
    unsigned short port = 0;
    if (!web_server(host, port)) {
        log_message(LM_ERROR, "Failed to start restore job {%s, %s}, invalid host name or port.\n",
                    name.c_str(), id);
        return fail(kNoRecord);
    }
    // The server is checked before the failed conversion is reported, so a missing server wins
    // when both are wrong.
    invoker_.server(host.c_str(), port, kSendBufferSize);
    invoker_.stopCheck(this);  // a stop or pause cuts a download short

    if (converted != RPC_S_OK) {
        log_message(LM_ERROR,
                    "Failed to start restore job {%s, %s}, can't convert the instance GUID to "
                    "string.\n",
                    name.c_str(), id);
        return fail(static_cast<DWORD>(converted));
    }
    // Set only after a successful conversion; every later request, and end's error submission,
    // carries it.
    instanceId_ = text.c_str();

    std::string cookie;
    // A user with no cookie, or an empty one, fails with the code of HTTP 401.
    if (!cookie_store().findCookie(definition_->user(), cookie) || cookie.empty()) {
        log_message(LM_ERROR,
                    "Failed to start restore job {%s, %s}, can't find the cookie for user {%s}.\n",
                    name.c_str(), id, definition_->user());
        return fail(http_error_code(401));
    }
    cookie_ = cookie;

    Web_Server_Invoker web;
    // This request goes through the local invoker web; later file requests use invoker_, which was
    // configured above.
    Command_To_Server<Start_Restore_Job_Request, Response_T<json_spirit::Value>> command(
        "Start Restore Job");
    command.request().build(cookie_, id, instanceId_);
    if (DWORD code = exchange(web, command, cookie_)) {
        log_failure(code, "Failed to start restore job {%s, %s}, error-code = %d, %m.\n",
                    "Failed to start restore job {%s, %s}, status-code = %d, %s.\n", name.c_str(),
                    id);
        return fail(code);
    }
    // The folders that an attempt cut short made and did not keep with the
    // run get their stored times kept now. One the service no longer
    // describes keeps the time its last write gave it; a failure that
    // pauses the run leaves them all to the next start.
    const std::string machine = to_utf8(definition_->machine(), -1);
    // Each lost folder is asked for as "<path>\", so split_path sends the whole path as the folder
    // part with an empty name. A described folder is adopted with its stored attributes. On a
    // failure, a code the handler pauses for fails the start; any other code moves on to the next
    // folder.
    for (const auto& [path, folder] : lost) {
        StoredItem item;
        if (getFileInfo(machine, to_utf8(path) + "\\", item)) {
            group_.adoptFolder(folder, item.attributes);
            continue;
        }
        DWORD code = GetLastError();
        if (handler_ && handler_->pausesFor(code)) return fail(code);
    }
    return true;
}

bool WebRestoreStorage::end(bool /*cancelled*/) {
    ACE_TRACE("WebRestoreStorage::end");
    last_error_restorer keep;
    const std::string name = jobName();
    const char* id = jobId();
    log_message(LM_INFO, "End job {%s, %s}.\n", name.c_str(), id);
    auto fail = [&](DWORD code) {
        keep.dismiss();
        SetLastError(code);
        return false;
    };
    // settle runs before the server is checked, so it runs even when end then fails.
    settle();

    std::string host;
    unsigned short port = 0;
    if (!web_server(host, port)) {
        log_message(LM_ERROR, "Failed to submit job historyinvalid host name or port.\n");
        return fail(kNoRecord);
    }
    invoker_.server(host.c_str(), port, kSendBufferSize);
    invoker_.stopCheck(nullptr);  // the end of a run is bounded by its deadline only

    // Nonzero when the error submission failed; the history is sent regardless, and this code is
    // reported only if the history succeeds.
    DWORD errorsCode = 0;
    // Nothing is sent when the run recorded no errors.
    if (!errors_.empty()) {
        Web_Server_Invoker web;
        Command_To_Server<Submit_Errors_Request, Response_T<std::string>> command("Submit Error");
        command.request().build(cookie_, instanceId_, json_spirit::Value(errors_.get()));
        errorsCode = exchange(web, command, cookie_);
        if (errorsCode)
            log_failure(errorsCode,
                        "Submit history errors failed, job {%s, %s}, error-code = %d, %m.\n",
                        "Submit history errors failed, job {%s, %s}, status-code = %d, %s.\n",
                        name.c_str(), id);
    }

    // The history goes whatever became of the errors: it closes the run.
    Command_To_Server<Submit_History_Request, Response_T<std::string>> command("Submit History");
    // Without a history an empty Body_Source is sent.
    command.request().build(cookie_, history_ ? history_body(*history_) : Body_Source());
    if (DWORD code = exchange(invoker_, command, cookie_)) {
        log_failure(code, "Submit history failed, job {%s, %s}, error-code = %d, %m.\n",
                    "Submit history failed, job {%s, %s}, error-code = %d, %s.\n", name.c_str(),
                    id);
        return fail(code);
    }
    // A successful history with a failed error submission still returns true, but leaves the error
    // code as the last error for the caller to read; otherwise keep restores the caller's last
    // error.
    if (errorsCode) {
        keep.dismiss();
        SetLastError(errorsCode);
    }
    return true;
}

bool WebRestoreStorage::restore(const wchar_t* path, const std::wstring& machine, bool isFolder,
                                uint32_t itemIndex) {
    ACE_TRACE("WebRestoreStorage::restore");
    last_error_restorer keep;
    auto fail = [&keep](DWORD code) {
        keep.dismiss();
        SetLastError(code);
        return false;
    };
    // Cleared for each item; restoreFolder and restoreFile set it when a stop leaves the item for
    // a later attempt, while still returning true.
    itemPending_ = false;
    // record_ is set only by a start that got past its first check, so a restore before start
    // fails here, as does a null or empty path.
    if (!record_ || !path || !*path) return fail(ERROR_INVALID_PARAMETER);
    const std::string name = to_utf8(path, -1);
    if (log_enabled(LM_DEBUG))
        log_message(LM_DEBUG, "Restoring file {%s}, job {%s, %s}.\n", name.c_str(),
                    jobName().c_str(), jobId());
    // A file written by an interrupted earlier attempt in the group is not fetched again: its work
    // file is removed, the offset is reset, and it counts as one item and zero bytes.
    if (!isFolder && group_.writtenEarlier(itemIndex)) {
        log_message(LM_INFO, "File {%s} was restored before the run was interrupted.\n",
                    name.c_str());
        remove_own_file(workPath(itemIndex).c_str());
        record_->currentFileDone = 0;
        group_.count(1, 0);
        return true;
    }

    std::wstring target = path;
    // targetPath failing with last error 0 means skip; any other code is a real failure.
    if (policy_ && !policy_->targetPath(path, isFolder, target)) {
        DWORD code = GetLastError();
        if (code != 0) {
            log_message(LM_ERROR,
                        "File {%s} has no place to be restored to, error-code = %d, %m.\n",
                        name.c_str(), static_cast<int>(code));
            return fail(code);
        }
        // Skipped: a file is at its place already. What it weighs counts as done.
        WIN32_FILE_ATTRIBUTE_DATA data;
        // Skipped files count as zero items and the byte size read from path; a folder, or a path
        // whose attributes cannot be read, adds nothing.
        if (GetFileAttributesExW(path, GetFileExInfoStandard, &data) &&
            !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            group_.count(0, size_of(data.nFileSizeHigh, data.nFileSizeLow));
        if (log_enabled(LM_DEBUG))
            log_message(LM_DEBUG, "File {%s} exists, skipped.\n", to_utf8(target).c_str());
        return true;
    }

    // Nothing is written through a link (a folder at its own place is left
    // alone, link or not).
    DWORD found = INVALID_FILE_ATTRIBUTES;
    // Files are always checked; folders only when there is a confinement. found starts as
    // INVALID_FILE_ATTRIBUTES and is handed to freeOfLinks, and restoreFile treats that value, or
    // a directory, as a target that holds no file yet.
    if ((!isFolder || !confinement().empty()) && !links_.freeOfLinks(target, &found)) {
        DWORD code = GetLastError();
        log_message(LM_ERROR, "File {%s} is not restored to {%s}, error-code = %d, %m.\n",
                    name.c_str(), to_utf8(target).c_str(), static_cast<int>(code));
        return fail(code);
    }
    // The UTF-8 host name is converted again only when the item's machine differs from the last
    // one.
    if (machine != machine_) {
        machine_ = machine;
        host_ = to_utf8(machine);
    }
    bool done = isFolder ? restoreFolder(path, target, host_, true)
                         : restoreFile(path, name, target, host_, itemIndex, found);
    // Read right after the restore call, before touched can change the last error.
    DWORD code = GetLastError();
    // Whatever was made or written (a failed file's temporary file too) moved
    // the times of the folder it is in.
    if (!isFolder) touched(folder_key(parentFolder(target)));
    if (!done) return fail(code);
    return true;
}

// Recorded in the group's folder list, which the group uses to keep folder times once writes
// inside them are done.
void WebRestoreStorage::touched(const std::wstring& folder) { group_.folders().touched(folder); }

// Registered with the group in start and called at each group's end.
void WebRestoreStorage::endGroup() {
    // A folder put in a link's place is seen from the next group on.
    knownFolders_.clear();
    links_.forget();
    decrypting_.links().forget();
    decompressing_.links().forget();
}

void WebRestoreStorage::passed(uint32_t itemIndex, bool isFolder) {
    // A failed item may have left its work file; a finished one is never
    // presented again.
    if (!isFolder && workLeft_) remove_own_file(workPath(itemIndex).c_str());
    workLeft_ = false;
    RestoreStorage::passed(itemIndex, isFolder);
}

// Makes target and every missing parent, parents first, through recursion on parentFolder. ownItem
// is true only for a folder item called from restore; parents are made with false, so a
// description failure for them is tolerated unless the handler pauses for it.
bool WebRestoreStorage::restoreFolder(const std::wstring& source, const std::wstring& target,
                                      const std::string& machine, bool ownItem) {
    if (log_enabled(LM_DEBUG))
        log_message(LM_DEBUG, "Restoring directory {%s} to {%s}.\n", to_utf8(source).c_str(),
                    to_utf8(target).c_str());
    // A stop leaves the item pending and returns true, so restore does not report it as failed.
    if (interrupted()) {
        log_message(LM_INFO, "Restoring directory {%s} is cancelled.\n", to_utf8(source).c_str());
        itemPending_ = true;
        return true;
    }
    // A drive is named with its separator ("C:" alone means a current folder).
    const std::wstring folder = target.size() == 2 && target[1] == L':' ? target + L"\\" : target;
    // Known by one spelling, with or without the list's trailing separator.
    const std::wstring key = folder_key(target);
    // Folders already made or found in this group are not checked on disk again.
    if (!target.empty() && knownFolders_.count(key)) return true;
    const std::string name = to_utf8(source), place = to_utf8(target);
    auto logStop = [&] {
        if (interrupted())
            log_message(LM_INFO, "Restoring directory {%s} is cancelled.\n", name.c_str());
    };
    if (target.empty()) {
        log_message(LM_INFO, "Invalid path, orignal {%s}, new {%s}.\n", name.c_str(),
                    place.c_str());
        logStop();
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // The stored folder's description, for a folder about to be made: false
    // with the request's code, or
    // ERROR_CANCELLED for a stop, when the item must wait for it (its own
    // item, or the service may answer later); else true, described or not
    // (a parent of a file that the service does not describe is made
    // without its times).
    StoredItem item;
    bool described = false;
    auto describe = [&] {
        log_message(LM_DEBUG, "Directory {%s} restored to {%s}, start to get the attributes.\n",
                    name.c_str(), place.c_str());
        // A trailing separator makes split_path send the whole name as the folder part: "D:\data"
        // is asked for as folder "D:\data" with an empty name.
        std::string asked = name;
        if (asked.back() != '\\' && asked.back() != '/') asked += '\\';
        described = getFileInfo(machine, asked, item);
        if (described) return true;
        DWORD code = GetLastError();
        log_message(LM_ERROR, "Download file information failed, file {%s}.\n", name.c_str());
        if (interrupted()) {
            log_message(LM_INFO,
                        "Restoring directory {%s} is cancelled when download file "
                        "information.\n",
                        name.c_str());
            SetLastError(ERROR_CANCELLED);
            return false;
        }
        // Only the folder's own item, or a code the handler pauses for, fails; otherwise the
        // folder is made without its stored times.
        if (ownItem || (handler_ && handler_->pausesFor(code))) {
            SetLastError(code);
            return false;
        }
        return true;
    };

    WIN32_FILE_ATTRIBUTE_DATA found;
    // Something already at the place ends the recursion: a folder is remembered as known, anything
    // else fails with ERROR_FILE_EXISTS.
    if (GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &found)) {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // What stands in the folder's place (it is no folder) is left alone.
            log_message(LM_DEBUG, "Create directory {%s} failed, %d, %m.\n", place.c_str(),
                        static_cast<int>(ERROR_FILE_EXISTS));
            logStop();
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        log_message(LM_DEBUG, "Directory {%s} exists.\n", place.c_str());
        knownFolders_.insert(key);
        logStop();
        return true;
    }
    // The floor of the recursion: a missing target shorter than four characters, such as "Q:\" for
    // a drive that does not exist, cannot be made.
    if (target.size() < 4) {
        log_message(LM_ERROR, "Invalid path, orignal {%s}, new {%s}.\n", name.c_str(),
                    place.c_str());
        logStop();
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }

    // Parents first, each with ownItem false; their failure code is passed up as this folder's
    // failure.
    if (!restoreFolder(parentFolder(source), parentFolder(target), machine, false)) {
        DWORD code = GetLastError();
        log_message(LM_DEBUG, "Restoring directory {%s} to {%s} failed, %d, %m.\n", name.c_str(),
                    place.c_str(), static_cast<int>(code));
        logStop();
        SetLastError(code);
        return false;
    }
    // The description comes first: the folder is made with its times kept
    // with the run (RestoreGroup::makeFolder). Below another folder the
    // target has parents that no stored folder stands for.
    if (!source.empty() && !describe()) return false;
    // A described folder is made through the group with its stored attributes; otherwise it is
    // made plainly.
    bool made = described ? group_.makeFolder(key, item.attributes)
                          : CreateDirectoryW(target.c_str(), nullptr) != FALSE;
    if (!made) {
        DWORD code = GetLastError();
        // Whatever stands there now: only a folder will do.
        if (code == ERROR_ALREADY_EXISTS) code = dirExists(target) ? 0 : ERROR_FILE_EXISTS;
        if (code != 0) {
            log_message(LM_DEBUG, "Create directory {%s} failed, %d, %m.\n", place.c_str(),
                        static_cast<int>(code));
            logStop();
            SetLastError(code);
            return false;
        }
    }
    // Making the folder changed the times of its parent, so the parent is marked as touched.
    knownFolders_.insert(key);
    touched(folder_key(parentFolder(target)));
    return true;
}

bool WebRestoreStorage::restoreFile(const std::wstring& path, const std::string& name,
                                    const std::wstring& target, const std::string& machine,
                                    uint32_t itemIndex, DWORD found) {
    if (log_enabled(LM_DEBUG))
        log_message(LM_DEBUG, "Restoring file {%s} to {%s}.\n", name.c_str(),
                    to_utf8(target).c_str());
    // Every failure resets the offset, so the next attempt at the item starts over from the first
    // block.
    auto fail = [&](DWORD code) {
        record_->currentFileDone = 0;
        SetLastError(code);
        return false;
    };
    if (interrupted()) {
        log_message(LM_INFO, "Restoring file {%s} is cancelled, at offset {%Q}.\n", name.c_str(),
                    record_->currentFileDone.load());
        itemPending_ = true;
        return true;
    }

    // Parents are made with ownItem false: a parent the service does not describe is still made,
    // without its times.
    if (!restoreFolder(parentFolder(path), parentFolder(target), machine, false)) {
        DWORD code = GetLastError();
        log_message(LM_ERROR,
                    "Create parent directories of file {%s, target {%s}} failed, %d, %m.\n",
                    name.c_str(), to_utf8(target).c_str(), static_cast<int>(code));
        if (interrupted())
            log_message(LM_INFO,
                        "Restoring file {%s} is cancelled when create parents directories, offset "
                        "{%Q}}.\n",
                        name.c_str(), record_->currentFileDone.load());
        return fail(code);
    }
    log_message(LM_DEBUG, "Parent directories restored.\n");

    const std::wstring work = workPath(itemIndex);
    StoredItem item;
    if (!getFileInfo(machine, name, item)) {
        DWORD code = GetLastError();
        log_message(LM_ERROR,
                    "Download file information failed, file {%s}, at offset {%Q}, error-code = "
                    "%d, %m.\n",
                    name.c_str(), record_->currentFileDone.load(), static_cast<int>(code));
        if (interrupted())
            log_message(LM_INFO,
                        "Restoring file {%s} is cancelled when download file information, offset "
                        "{%Q}.\n",
                        name.c_str(), record_->currentFileDone.load());
        return fail(code);
    }
    log_message(LM_DEBUG, "File information restored.\n");
    // item.size is the stored data's size, which the blocks add up to; the file's own size is read
    // from its attributes further down.
    record_->currentFileSize = item.size;

    // A fresh item whose stored data are small is downloaded into memory
    // and turned back from there: its work file is written only when a stop
    // leaves the item for the next attempt (keepForLater).
    const bool inMemory = record_->currentFileDone == 0 && item.size <= kInMemoryBytes;
    // The transformation gives the target its attributes and times before it
    // takes the target's place.
    RestoreTransformation& transformation = item.compression ? decompressing_ : decrypting_;
    scoped_handle file;
    if (inMemory) {
        held_.clear();
    } else {
        // openWorkFile may lower currentFileDone when the work file does not match it; workLeft_
        // lets passed remove the file if the item fails.
        if (!openWorkFile(work, item, name, file)) return fail(GetLastError());
        workLeft_ = true;
    }
    // Whichever way the item ends, a feed still under way is dropped.
    struct FeedEnd {
        WebRestoreStorage& storage;
        // Runs on every return from restoreFile, after drop and the other exits; stopFeed does
        // nothing once feeding_ is null.
        ~FeedEnd() { storage.stopFeed(); }
    } feedEnd{*this};
    // Only large items with a work file are fed. startFeed's result is not checked: when it fails
    // feeding_ stays null, and the item is turned back from the whole work file after the
    // download.
    if (!inMemory && item.size > kInMemoryBytes) startFeed(transformation, target, work);
    // Unlike a stop, a download failure discards the work file; with the offset reset by fail, the
    // next attempt downloads from block 1.
    auto drop = [&](DWORD code) {
        stopFeed();  // its read of the work file ends first
        if (!inMemory) {
            file.close();
            rmfile_f(work.c_str());
            workLeft_ = false;
        }
        return fail(code);
    };

    log_message(LM_DEBUG, "Start to download file data.\n");
    // Blocks are numbered from 1, and the first one fetched follows the bytes already held: with
    // currentFileDone equal to 3 * kBlockSize, block 4 comes next. The loop ends after totalBlocks
    // or once the offset reaches the stored size.
    for (uint64_t block = record_->currentFileDone / kBlockSize + 1;
         block <= item.totalBlocks && item.size > record_->currentFileDone; ++block) {
        const uint64_t offset = record_->currentFileDone;
        const uint64_t remaining = item.size - offset;
        uint64_t written = 0;
        if (!downloadBlock(machine, name, block, inMemory ? nullptr : file.get(), remaining,
                           written)) {
            DWORD code = GetLastError();
            log_message(LM_ERROR,
                        "Failed to download file {%s}, offset {%Q}, error-code = %d, %m.\n",
                        name.c_str(), offset, static_cast<int>(code));
            if (interrupted())
                log_message(LM_INFO,
                            "Restoring file {%s} is cancelled when download file data, offset "
                            "{%Q}.\n",
                            name.c_str(), offset);
            return drop(code);
        }
        log_message(LM_DEBUG, "File data {%Q} to {%Q} downloaded.\n", offset,
                    offset + uint64_t{kBlockSize});
        if (interrupted()) {
            log_message(LM_INFO,
                        "Restoring file {%s} is cancelled when download file data, offset {%Q}.\n",
                        name.c_str(), record_->currentFileDone.load());
            itemPending_ = true;
            // Data held in memory is written to the work file so that the kept offset has bytes to
            // resume from.
            if (inMemory) keepForLater(work);
            return true;  // the work file and the offset stay for the next attempt
        }
        // Only the last block may be short: the data ends with a short one.
        if (written < std::min<uint64_t>(kBlockSize, remaining)) break;
    }
    // Reached when the blocks ran out, or a short block came, before the stored size: the reply
    // set does not add up to the file.
    if (record_->currentFileDone < item.size) {
        log_message(LM_ERROR,
                    "Failed to download file {%s}, the stored blocks end at {%Q}, before its size "
                    "{%Q}.\n",
                    name.c_str(), record_->currentFileDone.load(), item.size);
        return drop(kMalformedReply);
    }
    log_message(LM_DEBUG, "File {%s} downloaded.\n", name.c_str());
    // The handle is closed before the transformation reads the work file.
    file.close();
    if (interrupted()) {
        log_message(LM_INFO, "Restoring is cancelled when going to decrypt/decompress file {%s}.\n",
                    name.c_str());
        itemPending_ = true;
        if (inMemory) keepForLater(work);
        return true;
    }
    // The blocks still queued are turned back; a stop meanwhile leaves the
    // whole work file and its offset for the next attempt.
    if (feeding_ && !lane_.drain([this] { return interrupted(); })) {
        log_message(LM_INFO, "Restoring is cancelled when decrypt/decompress file {%s}.\n",
                    name.c_str());
        itemPending_ = true;
        return true;
    }

    log_message(LM_DEBUG, "Start to decrypt/decompress file {%s}.\n", name.c_str());
    // A target outside the group's grouped targets is made durable on its own. A fresh target is
    // marked against the item's index only in that case.
    bool each = !group_.grouped(target);
    transformation.durableEach(each);
    // fresh: nothing stood at the target, or only a directory, when restore checked it.
    bool fresh = found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_DIRECTORY);
    if (each && fresh) group_.mark(itemIndex, target);
    bool turned;
    // Three sources: the feed, which already got every block; the bytes held in memory; or the
    // work file.
    if (feeding_) {
        feeding_ = nullptr;
        turned = transformation.closeFeed(work.c_str(), target.c_str(), &item.attributes);
    } else if (inMemory) {
        turned = transformation.transformHeld(held_.data(), held_.size(), target.c_str(),
                                              &item.attributes, work.c_str());
    } else {
        turned = transformation.transform(work.c_str(), target.c_str(), &item.attributes, this);
    }
    if (!turned) {
        DWORD code = GetLastError();
        const std::string from = to_utf8(work);
        log_message(LM_ERROR,
                    "Decrypt/Decompress file {original {%s}, target {%s}, new {%s}} failed, "
                    "error-code = %d, %m.\n",
                    name.c_str(), from.c_str(), to_utf8(target).c_str(), static_cast<int>(code));
        // A cancellation is logged as one, but the item still fails and its offset is reset.
        if (code == ERROR_CANCELLED || interrupted())
            log_message(LM_INFO, "Restoring is cancelled when decrypt/decompress file {%s}.\n",
                        name.c_str());
        return fail(code);
    }
    log_message(LM_DEBUG, "File {%s} decrypted/decompressed.\n", name.c_str());
    if (!inMemory) remove_own_file(work.c_str());
    workLeft_ = false;

    // The file's own size comes from its stored attributes, which can differ from item.size, the
    // size of the stored and possibly compressed data.
    const uint64_t own = size_of(item.attributes.nFileSizeHigh, item.attributes.nFileSizeLow);
    record_->currentFileDone = 0;
    const FILETIME made = item.attributes.ftCreationTime;
    const FILETIME written = item.attributes.ftLastWriteTime;
    // An empty waiting list means the target is final now: the file is added to the history and
    // counted at once.
    if (transformation.waiting().empty()) {
        if (history_) history_->addSourceFile(path.c_str(), made, written, own);
        group_.count(1, own);
        return true;
    }
    // In its place, listed and counted at the group's end.
    RestoreGroup::Waiting waiting;
    waiting.by = &transformation;
    waiting.temporary = transformation.waiting();
    waiting.target = target;
    waiting.itemIndex = itemIndex;
    waiting.fresh = fresh;
    waiting.bytes = own;
    // Called by the group when the deferred item settles: a nonzero code is recorded as the item's
    // error, success adds it to the history.
    waiting.done = [this, path, made, written, own](DWORD failed) {
        if (failed)
            addError(path.c_str(), failed, nullptr);
        else if (history_)
            history_->addSourceFile(path.c_str(), made, written, own);
    };
    group_.defer(std::move(waiting));
    return true;
}

bool WebRestoreStorage::startFeed(RestoreTransformation& transformation, const std::wstring& target,
                                  const std::wstring& work) {
    // The feed is opened on the target first; every later failure drops it again, so a false
    // return leaves nothing open.
    if (!transformation.openFeed(target.c_str())) return false;
    const uint64_t held = record_->currentFileDone;
    scoped_handle prefix;
    // Bytes an earlier attempt left in the work file are read back into the feed ahead of new
    // blocks; the share flags allow the write handle that openWorkFile already holds.
    if (held)
        prefix.reset(CreateFileW(work.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (held && !prefix.valid()) {
        transformation.dropFeed();
        return false;
    }
    // A system_error from begin drops the feed, and the item then falls back to the work file.
    try {
        lane_.begin([&transformation](const uint8_t* data,
                                      size_t size) { return transformation.feed(data, size); },
                    [&transformation](DWORD code) { transformation.feedFailed(code); });
    } catch (const std::system_error&) {
        transformation.dropFeed();
        return false;
    }
    // Queued before feeding_ is set, so the held prefix reaches the transformation ahead of the
    // first downloaded block.
    if (held) lane_.read(std::move(prefix), held);
    feeding_ = &transformation;
    return true;
}

void WebRestoreStorage::stopFeed() {
    // Safe to call again: a second call finds feeding_ null and returns.
    if (!feeding_) return;
    // The lane is dropped before the transformation's feed, so nothing is handed to a feed that is
    // already gone.
    lane_.drop();
    feeding_->dropFeed();
    feeding_ = nullptr;
}

void WebRestoreStorage::keepForLater(const std::wstring& work) {
    // Written from scratch: an in-memory item starts at offset 0, so held_ holds exactly the
    // currentFileDone bytes the kept offset stands for. An empty held_ leaves an empty file.
    scoped_handle file(CreateFileW(work.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD done = 0;
    if (file.valid() &&
        (held_.empty() ||
         (WriteFile(file.get(), held_.data(), static_cast<DWORD>(held_.size()), &done, nullptr) &&
          done == held_.size()))) {
        workLeft_ = true;
        return;
    }
    DWORD code = GetLastError();
    log_message(LM_WARNING,
                "Failed to keep the downloaded data in {%s}, error-code = %d, %m: the next "
                "attempt starts over.\n",
                to_utf8(work).c_str(), static_cast<int>(code));
    if (file.valid()) {
        file.close();
        rmfile_f(work.c_str());
    }
    // With no usable copy, the next attempt starts over from block 1.
    record_->currentFileDone = 0;
}

bool WebRestoreStorage::openWorkFile(const std::wstring& work, const StoredItem& item,
                                     const std::string& name, scoped_handle& file) {
    // Readable beside: a feed reads what an earlier attempt left (startFeed).
    file.reset(CreateFileW(work.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // Reads the error that CreateFileW with OPEN_ALWAYS leaves: ERROR_ALREADY_EXISTS means an
    // earlier attempt's file was opened rather than made.
    const bool made = file.valid() && GetLastError() != ERROR_ALREADY_EXISTS;
    if (!file.valid()) {
        DWORD code = GetLastError();
        const std::string path = to_utf8(work);
        log_message(LM_ERROR,
                    "Failed to create file {%s, target {%s}} to write, offset {%Q}, error-code = "
                    "%d, %m.\n",
                    name.c_str(), path.c_str(), record_->currentFileDone.load(),
                    static_cast<int>(code));
        if (interrupted())
            log_message(LM_INFO,
                        "Restoring file {%s} is cancelled when create file to write, offset "
                        "{%Q}.\n",
                        name.c_str(), record_->currentFileDone.load());
        file.reset();
        SetLastError(code);
        return false;
    }
    log_message(LM_DEBUG, "Target file {%s} created.\n", to_utf8(work).c_str());
    // Otherwise the offset is checked against the file: a new file with a nonzero offset has 0
    // bytes and falls back to 0 below.
    if (made && record_->currentFileDone == 0) return true;  // empty, at its start

    LARGE_INTEGER length;
    uint64_t held = GetFileSizeEx(file.get(), &length) ? static_cast<uint64_t>(length.QuadPart) : 0;
    uint64_t done = record_->currentFileDone;
    // Example: a recorded offset of 2 * kBlockSize is kept when the file holds at least that much
    // and the item has at least two blocks. An offset inside a block, other than the exact end of
    // the file, or beyond the stored size, resets to 0.
    if (held < done) {
        log_message(LM_WARNING,
                    "File size is smaller than file offset recorded by job activity.\n");
        done = 0;
    } else if (done > item.size || (done % kBlockSize != 0 && done != item.size)) {
        log_message(LM_WARNING,
                    "File offset {%Q} recorded by job activity is not a block of the file.\n",
                    done);
        done = 0;
    }
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(done);
    // If the seek fails, the offset falls back to 0 and the file is rewound.
    if (!SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN)) {
        log_message(LM_WARNING, "Failed to seek file to {%Q}.\n", done);
        done = 0;
        offset.QuadPart = 0;
        SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN);
    }
    record_->currentFileDone = done;
    // Whatever an earlier attempt left behind the offset is not this file's.
    if (!SetEndOfFile(file.get())) {
        DWORD code = GetLastError();
        log_message(LM_ERROR, "Failed to truncate file {%s} at {%Q}, error-code = %d, %m.\n",
                    to_utf8(work).c_str(), done, static_cast<int>(code));
        file.close();
        rmfile_f(work.c_str());
        SetLastError(code);
        return false;
    }
    return true;
}

// Fills item from the reply's members; on a malformed reply the last error is kMalformedReply, and
// item may already be partly filled. An exchange failure returns false after logging it.
bool WebRestoreStorage::getFileInfo(const std::string& machine, const std::string& path,
                                    StoredItem& item) {
    ACE_TRACE("WebRestoreStorage::getFileInfo");
    const SplitPath parts = split_path(path);
    // The reply is small and only some of its members matter: they are read
    // out of its text without a tree of the whole.
    Command_To_Server<Get_File_Info_Request, Response_T<std::string>> command("Get File Info");
    // The path is sent as its folder and name parts; a folder asked for with a trailing separator
    // has an empty name.
    command.request().build(cookie_, machine, definition_->instanceId(), parts.folder,
                            parts.name.c_str());
    if (DWORD code = exchange(invoker_, command, cookie_)) {
        log_failure(code, "Get file information failed, file {%s}, error-code = %d, %m.\n",
                    "Get file information failed, file {%s}, status-code = %d, %s.\n",
                    path.c_str());
        return false;
    }
    auto malformed = [&](const char* format) {
        log_message(LM_ERROR, format, path.c_str());
        SetLastError(kMalformedReply);
        return false;
    };
    const char* const attrib = "attrib";
    // Entries naming attrib as their first field are read from inside the "attrib" object, the
    // others from the top level; the order must match FileInfoMember.
    json_spirit::Wanted_member reply[kFileInfoMembers] = {
        {nullptr, "totalblock", {}},
        {nullptr, "totalsizeHigh", {}},
        {nullptr, "totalsizeLow", {}},
        {nullptr, "compression", {}},
        {nullptr, attrib, {}},
        {attrib, "dwFileAttributes", {}},
        {attrib, "nFileSizeHigh", {}},
        {attrib, "nFileSizeLow", {}},
        {attrib, "ftCreationTimedwLowDateTime", {}},
        {attrib, "ftCreationTimedwHighDateTime", {}},
        {attrib, "ftLastAccessTimedwLowDateTime", {}},
        {attrib, "ftLastAccessTimedwHighDateTime", {}},
        {attrib, "ftLastWriteTimedwLowDateTime", {}},
        {attrib, "ftLastWriteTimedwHighDateTime", {}},
    };
    // Any result other than 1 is treated as a reply that is not a JSON object.
    if (json_spirit::read_members(command.response().body(), reply, kFileInfoMembers) != 1)
        return malformed(
            "Get file information failed, file {%s}, server response is not json object.\n");
    auto member = [&reply](FileInfoMember which) -> const json_spirit::Value& {
        return reply[which].value;
    };
    if (!read_count(member(kTotalBlock), item.totalBlocks))
        return malformed(
            "Get file information failed, file {%s}, can't get \"total block\" value from server "
            "response.\n");
    DWORD high = 0, low = 0;
    if (!read_half(member(kTotalSizeHigh), high) || !read_half(member(kTotalSizeLow), low))
        return malformed(
            "Get file information failed, file {%s}, can't get \"total size\" value from server "
            "response.\n");
    const json_spirit::Value& compression = member(kCompression);
    if (compression.type() != json_spirit::bool_type)
        return malformed(
            "Get file information failed, file {%s}, can't get \"compression\" value from server "
            "response.\n");
    if (member(kAttrib).type() != json_spirit::obj_type)
        return malformed(
            "Get file information failed, file {%s}, can't get file attributes from server "
            "response.\n");
    WIN32_FILE_ATTRIBUTE_DATA& data = item.attributes;
    if (!read_half(member(kFileAttributes), data.dwFileAttributes))
        return malformed(
            "Get file information failed, file {%s}, can't get \"file attributes\" value from "
            "server response.\n");
    if (!read_half(member(kFileSizeHigh), data.nFileSizeHigh) ||
        !read_half(member(kFileSizeLow), data.nFileSizeLow))
        return malformed(
            "Get file information failed, file {%s}, can't get \"file size\" value from server "
            "response.\n");
    if (!read_half(member(kCreationLow), data.ftCreationTime.dwLowDateTime) ||
        !read_half(member(kCreationHigh), data.ftCreationTime.dwHighDateTime))
        return malformed(
            "Get file information failed, file {%s}, can't get \"creation time\" value from server "
            "response.\n");
    if (!read_half(member(kAccessLow), data.ftLastAccessTime.dwLowDateTime))
        return malformed(
            "Get file information failed, file {%s},, can't get \"access time\" value from server "
            "response.\n");
    if (!read_half(member(kAccessHigh), data.ftLastAccessTime.dwHighDateTime))
        return malformed(
            "Get file information failed, file {%s}, can't get \"access time\" value from server "
            "response.\n");
    if (!read_half(member(kWriteLow), data.ftLastWriteTime.dwLowDateTime) ||
        !read_half(member(kWriteHigh), data.ftLastWriteTime.dwHighDateTime))
        return malformed(
            "Get file information failed, file {%s}, can't get \"modify time\" value from server "
            "response.\n");
    // The total size and the compression flag are stored only after every member has been read.
    item.size = size_of(high, low);
    item.compression = compression.get_bool();
    return true;
}

// Fetches one block by its number and writes its payload to work, or appends it to held_ when work
// is null. written is the payload's length, and the record's offset and transferred bytes grow by
// it.
bool WebRestoreStorage::downloadBlock(const std::string& machine, const std::string& path,
                                      uint64_t block, HANDLE work, uint64_t remaining,
                                      uint64_t& written) {
    ACE_TRACE("WebRestoreStorage::downloadBlock");
    written = 0;
    const uint64_t offset = record_->currentFileDone;
    const SplitPath parts = split_path(path);
    Command_To_Server<Download_Data_Request, Response_T<Download_Data_Type>> command(
        "Download Data");
    command.request().build(cookie_, machine, definition_->instanceId(), parts.folder, parts.name,
                            block);
    DWORD code;
    {
        // No block is longer than this: a longer body is not read at all.
        BodyLimit limit(invoker_, kBlockSize + kDigestSize);
        code = exchange(invoker_, command, cookie_);
    }
    if (code) {
        log_failure(code,
                    "Download file data failed, file {%s}, offset {%Q},, error-code = %d, %m.\n",
                    "Download file data failed, file {%s}, offset {%Q}, error-code = %d, %s.\n",
                    path.c_str(), offset);
        return false;
    }

    const Download_Data_Type& body = command.response().body();
    const uint64_t size = body.size();
    const uint64_t announced = command.response().content_length();
    // Every check below fails with kMalformedReply and writes nothing.
    auto malformed = [&] {
        SetLastError(kMalformedReply);
        return false;
    };
    // A fixed-length body shorter than its Content-Length was cut short; a chunked body has no
    // length announced up front.
    if (!command.response().chunked_transfer_encoding() && size < announced) {
        log_message(LM_ERROR,
                    "Failed to download file data, file {%s}, offset {%Q}, the size of data "
                    "{size: %Q} readed is not as large as \"Content-Length\" {Content-Length: "
                    "%Q}.\n",
                    path.c_str(), offset, size, announced);
        return malformed();
    }
    if (size < kDigestSize) {
        log_message(LM_ERROR,
                    "Failed to download file data, file {%s}, offset {%Q}, the size of data "
                    "{size: %Q} is small than the MD5 size {32 bytes}.\n",
                    path.c_str(), offset, size);
        return malformed();
    }
    // Body layout: kDigestSize bytes of hex MD5, then the payload it covers. Example: a body of
    // kDigestSize + 100 bytes carries 100 bytes of data.
    const uint8_t* data = body.data() + kDigestSize;
    const uint64_t length = size - kDigestSize;
    // The payload may be no longer than a block or than what the stored size still allows, so the
    // offset can never pass item.size.
    if (length > kBlockSize || length > remaining) {
        log_message(LM_ERROR,
                    "Failed to download file data, file {%s}, offset {%Q}, the size of data "
                    "{size: %Q} is larger than the rest of the file {%Q}.\n",
                    path.c_str(), offset, length, remaining);
        return malformed();
    }
    MD5 digest;
    digest.update(data, static_cast<unsigned>(length));
    const std::string expected = digest.hexdigest();
    if (!same_digest(body.data(), expected)) {
        const std::string sent(reinterpret_cast<const char*>(body.data()), kDigestSize);
        log_message(LM_ERROR,
                    "Failed to download file data, file {%s}, offset {%Q}, the MD5 {%s} of the "
                    "data is not the MD5 {%s} sent with it.\n",
                    path.c_str(), offset, expected.c_str(), sent.c_str());
        return malformed();
    }

    DWORD done = 0;
    // held_ grows by the payload; restoreFile holds in memory only items of at most
    // kInMemoryBytes.
    if (!work) {
        held_.insert(held_.end(), data, data + length);
        done = static_cast<DWORD>(length);
    } else if (length && (!WriteFile(work, data, static_cast<DWORD>(length), &done, nullptr) ||
                          done != length)) {
        DWORD error = GetLastError();
        // A short write that sets no error code is reported as ERROR_DISK_FULL.
        if (error == 0) error = ERROR_DISK_FULL;
        log_message(LM_ERROR,
                    "Failed to write file, file {%s}, offset {%Q}, error-code = %d, %m.\n",
                    path.c_str(), offset, static_cast<int>(error));
        SetLastError(error);
        return false;
    }
    written = done;
    record_->currentFileDone += done;
    record_->bytesTransferred += done;
    // A block that a stop keeps out of the feed ends it: the item is then
    // turned back from its work file, or resumed.
    if (feeding_ && length) {
        bool queued = false;
        try {
            queued = lane_.put(data, static_cast<size_t>(length), [this] { return interrupted(); });
        } catch (const std::bad_alloc&) {
        }
        if (!queued) stopFeed();
    }
    return true;
}
