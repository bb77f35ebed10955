#include "job/storage/made_folders.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstdio>

#include "common/ace_log_wrapper.h"
#include "common/text_conv.h"
#include "common/win32_error.h"
#include "job/storage/restore_group.h"

namespace {

// A list holds a line per folder: far below this for any run.
constexpr uint64_t kLargestList = 1ull << 30;

uint64_t time_value(const FILETIME& time) {
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

FILETIME file_time(uint64_t value) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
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

}  // namespace

void MadeFolders::start(const JobActivity* record, const std::wstring& work) {
    file_.reset();
    broken_ = false;
    times_.clear();
    touched_.clear();
    token_ = to_utf8(RestoreGroup::tokenOf(record));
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
        return true;  // the list counts; the next enter writes it anew
    file_ = std::move(file);
    return true;
}

bool MadeFolders::append(const std::string& text) {
    std::string out = text;
    if (!file_.valid()) {
        // This attempt's first entry: a list of another run, or none, is
        // written over, and the folders taken up from an earlier attempt
        // whose list could not be reopened are written again.
        file_.reset(CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file_.valid()) return false;
        std::string head = token_ + "\n";
        for (const auto& folder : times_) {
            std::string path = to_utf8(folder.first);
            if (path.find('\n') == std::string::npos) head += line_of(path, folder.second);
        }
        out = head;  // the new entry is among times_ already
    }
    DWORD written = 0;
    if (!WriteFile(file_.get(), out.data(), static_cast<DWORD>(out.size()), &written, nullptr) ||
        written != out.size() || !FlushFileBuffers(file_.get())) {
        file_.reset();
        return false;
    }
    return true;
}

void MadeFolders::enter(const std::wstring& folder, const WIN32_FILE_ATTRIBUTE_DATA& data) {
    auto known = times_.find(folder);
    if (known != times_.end() &&
        time_value(known->second.ftCreationTime) == time_value(data.ftCreationTime) &&
        time_value(known->second.ftLastAccessTime) == time_value(data.ftLastAccessTime) &&
        time_value(known->second.ftLastWriteTime) == time_value(data.ftLastWriteTime))
        return;
    times_[folder] = data;
    if (path_.empty() || broken_) return;
    std::string path = to_utf8(folder);
    if (path.find('\n') != std::string::npos) return;  // not a name the list can hold
    last_error_restorer keep;
    if (!append(line_of(path, data))) {
        DWORD code = GetLastError();
        broken_ = true;
        log_message(LM_WARNING,
                    "Failed to keep the list of restored directories %s, %s: directories of this "
                    "run that a later attempt writes into may keep the time of that write.\n",
                    to_utf8(path_).c_str(), win32_error_text(code).text());
    }
}

void MadeFolders::touched(const std::wstring& folder) {
    if (times_.count(folder)) touched_.insert(folder);
}

void MadeFolders::stamp() {
    last_error_restorer keep;
    for (const std::wstring& folder : touched_) {
        const WIN32_FILE_ATTRIBUTE_DATA& data = times_[folder];
        // As a folder, and never through a link put in its place.
        scoped_handle handle(CreateFileW(
            folder.c_str(), FILE_WRITE_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
