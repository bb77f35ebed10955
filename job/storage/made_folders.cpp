#include "job/storage/made_folders.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstdio>

#include "common/ace_log_wrapper.h"
#include "common/text_conv.h"
#include "common/win32_error.h"
#include "job/storage/restore_group.h"
#include "job/storage/transformation.h"

namespace {

// A list holds a line per folder: far below this for any run.
constexpr uint64_t kLargestList = 1ull << 30;

// 1970-01-02 00:00:00 UTC as a FILETIME: the base of the runs' marks.
constexpr uint64_t kMarkBase = 116445600000000000ull;

// The attributes SetFileAttributesW may give a folder; the folder bit itself
// and the bits that describe the item (reparse point, compressed, ...) are
// not set by it.
constexpr DWORD kSettableFolderAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                            0x2000u /* not indexed */;

// How a folder is opened for its times: as a folder, and never through a
// link put in its place.
constexpr DWORD kFolderFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

uint64_t time_value(const FILETIME& time) {
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

FILETIME file_time(uint64_t value) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

bool same_times(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b) {
    return time_value(a.ftCreationTime) == time_value(b.ftCreationTime) &&
           time_value(a.ftLastAccessTime) == time_value(b.ftLastAccessTime) &&
           time_value(a.ftLastWriteTime) == time_value(b.ftLastWriteTime);
}

// One line of the list, its '\n' included.
std::string line_of(const std::string& path, const WIN32_FILE_ATTRIBUTE_DATA& data) {
    char times[64];
    std::snprintf(times, sizeof times, "%016llx %016llx %016llx ",
                  static_cast<unsigned long long>(time_value(data.ftCreationTime)),
                  static_cast<unsigned long long>(time_value(data.ftLastAccessTime)),
                  static_cast<unsigned long long>(time_value(data.ftLastWriteTime)));
    return times + path + "\n";
}

// A 16-digit hex field at text[at]; false when it is not one.
bool read_time(const std::string& text, size_t at, uint64_t& out) {
    if (at + 17 > text.size() || text[at + 16] != ' ') return false;
    out = 0;
    for (size_t i = at; i < at + 16; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        out = out << 4 | static_cast<uint64_t>(digit);
    }
    return true;
}

// Whether path is a folder and no link.
bool plain_folder(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

FILETIME MadeFolders::markOf(const JobActivity* record) {
    uint32_t token = 0;
    if (record)
        token = static_cast<uint32_t>(record->instanceId[3]) << 24 |
                static_cast<uint32_t>(record->instanceId[2]) << 16 |
                static_cast<uint32_t>(record->instanceId[1]) << 8 | record->instanceId[0];
    return file_time(kMarkBase + token);
}

void MadeFolders::start(const JobActivity* record, const std::wstring& work) {
    file_.reset();
    broken_ = false;
    times_.clear();
    unkept_.clear();
    touched_.clear();
    temporaryToken_ = RestoreGroup::tokenOf(record);
    token_ = to_utf8(temporaryToken_);
    mark_ = markOf(record);
    path_ = work.empty() ? std::wstring() : work + L"\\" + kListName;
    if (path_.empty() || !record || !record->resumeFlag) return;
    last_error_restorer keep;
    if (load())
        for (const auto& folder : times_) touched_.insert(folder.first);
}

bool MadeFolders::load() {
    scoped_handle file(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<uint64_t>(size.QuadPart) > kLargestList)
        return false;
    std::string text(static_cast<size_t>(size.QuadPart), '\0');
    size_t have = 0;
    while (have < text.size()) {
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - have, 1u << 20));
        if (!ReadFile(file.get(), &text[have], want, &got, nullptr) || got == 0) break;
        have += got;
    }
    text.resize(have);
    size_t line = text.find('\n');
    if (line == std::string::npos || text.compare(0, line, token_) != 0) return false;
    size_t whole = line + 1;  // the end of the last whole line
    for (size_t at = whole; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        uint64_t made = 0, access = 0, write = 0;
        if (read_time(text, at, made) && read_time(text, at + 17, access) &&
            read_time(text, at + 34, write) && end > at + 51) {
            WIN32_FILE_ATTRIBUTE_DATA data{};
            data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            data.ftCreationTime = file_time(made);
            data.ftLastAccessTime = file_time(access);
            data.ftLastWriteTime = file_time(write);
            times_[from_utf8(text.substr(at + 51, end - at - 51))] = data;
        }
        at = whole = end + 1;
    }
    // What a cut left of a last line goes: this attempt appends after the
    // whole lines.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(whole);
    if (!SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) ||
        (whole < text.size() && !SetEndOfFile(file.get())))
        return true;  // the list counts; the next keep writes it anew
    file_ = std::move(file);
    return true;
}

bool MadeFolders::append(const std::string& text) {
    std::string out = text;
    if (!file_.valid()) {
        // This attempt's first keep: a list of another run, or none, is
        // written over, and the folders taken up from an earlier attempt
        // whose list could not be reopened are written again (the new ones
        // among them).
        file_.reset(CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file_.valid()) return false;
        out = token_ + "\n";
        for (const auto& folder : times_) {
            std::string path = to_utf8(folder.first);
            if (path.find('\n') == std::string::npos) out += line_of(path, folder.second);
        }
    }
    DWORD written = 0;
    if (!WriteFile(file_.get(), out.data(), static_cast<DWORD>(out.size()), &written, nullptr) ||
        written != out.size() || !FlushFileBuffers(file_.get())) {
        file_.reset();
        return false;
    }
    return true;
}

bool MadeFolders::make(const std::wstring& folder, const WIN32_FILE_ATTRIBUTE_DATA& data,
                       bool writeThrough) {
    std::wstring temporary = RestoreTransformation::temporaryOf(folder, temporaryToken_);
    auto fail = [&temporary](bool made) {
        DWORD code = GetLastError();
        if (made) RemoveDirectoryW(temporary.c_str());  // only while it is empty
        SetLastError(code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : code);
        return false;
    };
    // A temporary folder that an attempt of the run left, empty or (put back
    // by a power cut) with what was made in it since, is the folder.
    if (!CreateDirectoryW(temporary.c_str(), nullptr) &&
        (GetLastError() != ERROR_ALREADY_EXISTS || !plain_folder(temporary)))
        return fail(false);
    {
        scoped_handle handle(CreateFileW(temporary.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll,
                                         nullptr, OPEN_EXISTING, kFolderFlags, nullptr));
        FILETIME mark = mark_;
        if (!handle.valid() || !SetFileTime(handle.get(), nullptr, &mark, nullptr))
            return fail(true);
    }
    DWORD wanted = data.dwFileAttributes & kSettableFolderAttributes;
    if (wanted && !SetFileAttributesW(temporary.c_str(), wanted)) {
        DWORD code = GetLastError();
        log_message(LM_WARNING, "Failed to set the attributes of directory %s, %s.\n",
                    to_utf8(folder).c_str(), win32_error_text(code).text());
    }
    // Never over anything that stands at the folder's place.
    if (!MoveFileExW(temporary.c_str(), folder.c_str(), writeThrough ? MOVEFILE_WRITE_THROUGH : 0))
        return fail(true);
    take(folder, data);
    return true;
}

bool MadeFolders::marked(const WIN32_FILE_ATTRIBUTE_DATA& found) const {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           time_value(found.ftLastAccessTime) == time_value(mark_);
}

void MadeFolders::adopt(const std::wstring& folder, const WIN32_FILE_ATTRIBUTE_DATA& data) {
    take(folder, data);
}

void MadeFolders::take(const std::wstring& folder, const WIN32_FILE_ATTRIBUTE_DATA& data) {
    auto known = times_.find(folder);
    if (known == times_.end()) {
        times_.emplace(folder, data);
        unkept_.push_back(folder);
    } else if (!same_times(known->second, data)) {
        known->second = data;
        unkept_.push_back(folder);
    }
    touched_.insert(folder);
}

void MadeFolders::removeTemporaryOf(const std::wstring& folder) {
    if (temporaryToken_.empty()) return;
    last_error_restorer keep;
    std::wstring temporary = RestoreTransformation::temporaryOf(folder, temporaryToken_);
    if (plain_folder(temporary) && RemoveDirectoryW(temporary.c_str()))
        log_message(LM_INFO, "Removed %s, left by a restore that never ended.\n",
                    to_utf8(temporary).c_str());
}

bool MadeFolders::keep() {
    if (unkept_.empty()) return !broken_;
    std::vector<std::wstring> folders;
    folders.swap(unkept_);
    if (path_.empty() || broken_) return !broken_;
    std::string text;
    for (const std::wstring& folder : folders) {
        std::string path = to_utf8(folder);
        if (path.find('\n') != std::string::npos) continue;  // not a name the list can hold
        auto found = times_.find(folder);
        if (found != times_.end()) text += line_of(path, found->second);
    }
    last_error_restorer keep;
    if (append(text)) return true;
    DWORD code = GetLastError();
    broken_ = true;
    log_message(LM_WARNING,
                "Failed to keep the list of restored directories %s, %s: directories of this "
                "run that a later attempt writes into may keep the time of that write.\n",
                to_utf8(path_).c_str(), win32_error_text(code).text());
    return false;
}

void MadeFolders::touched(const std::wstring& folder) {
    if (times_.count(folder)) touched_.insert(folder);
}

void MadeFolders::stamp() {
    last_error_restorer keep;
    for (const std::wstring& folder : touched_) {
        auto known = times_.find(folder);
        if (known == times_.end()) continue;
        const WIN32_FILE_ATTRIBUTE_DATA& data = known->second;
        scoped_handle handle(CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                         OPEN_EXISTING, kFolderFlags, nullptr));
        BY_HANDLE_FILE_INFORMATION found{};
        // What stands there now and is no folder keeps its times.
        if (handle.valid() && GetFileInformationByHandle(handle.get(), &found) &&
            (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        if (handle.valid() && SetFileTime(handle.get(), &data.ftCreationTime,
                                          &data.ftLastAccessTime, &data.ftLastWriteTime))
            continue;
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) continue;
        log_message(LM_WARNING, "Failed to set the times of directory %s, %s.\n",
                    to_utf8(folder).c_str(), win32_error_text(code).text());
    }
    touched_.clear();
}
