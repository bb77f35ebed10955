/*
 * Builds, compares and resolves wide Windows paths as text, and deletes or creates files and
 * folder trees through the Win32 file API. Most path functions only rework strings; resolvedPath
 * also opens each candidate prefix with CreateFileW and asks the system for its final name, moving
 * one component at a time into a tail until something opens. Deletion goes through delete_file,
 * remove_link and remove_folder, which clear the read-only, hidden and system bits first and put
 * them back when the removal fails. remove_tree walks a folder with FindFirstFileW and
 * FindNextFileW and recurses only into real sub-folders. Every exported DWORD function hands back
 * its result through finish, which also leaves it as the thread's last error.
 */
#include "job/core/file_helpers.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <new>

#include "common/appdata_path.h"
#include "common/holders.h"

namespace {

// Read-only, hidden and system: the attributes that stop a deletion on Windows.
constexpr DWORD kKeepAfterClearing = 0xFFFFFFF8u;

// Stores code as the thread's last error and returns it, so every exported function leaves its
// result in both places, 0 included.
DWORD finish(DWORD code) {
    SetLastError(code);
    return code;
}

// GetLastError can be 0 after a failed call that set nothing; fallback keeps such a failure from
// reading as success.
DWORD last_error_or(DWORD fallback) {
    DWORD code = GetLastError();
    return code ? code : fallback;
}

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Removes a link itself: RemoveDirectoryW for one that points to a folder,
// DeleteFileW for any other.
DWORD remove_link(const wchar_t* path, DWORD attributes) {
    // Only the reparse point goes; whatever it points to is neither emptied nor followed.
    BOOL done = is_folder(attributes) ? RemoveDirectoryW(path) : DeleteFileW(path);
    return done ? 0 : last_error_or(ERROR_ACCESS_DENIED);
}

// Deletes a file whose attributes are known, clearing those that would stop
// it and putting them back when the deletion fails.
DWORD delete_file(const wchar_t* path, DWORD attributes) {
    // Links skip the attribute clearing and are removed directly.
    if (is_link(attributes)) return remove_link(path, attributes);
    // The other bits survive the clearing: a file that is read-only and archive keeps archive.
    SetFileAttributesW(path, attributes & kKeepAfterClearing);
    if (DeleteFileW(path)) return 0;
    DWORD code = last_error_or(ERROR_ACCESS_DENIED);
    // Putting back the full original set leaves a file that could not be deleted as it was found.
    SetFileAttributesW(path, attributes);
    return code;
}

// Removes an empty folder the same way.
DWORD remove_folder(const wchar_t* path) {
    // Callers pass only the path, so the attributes are read here; when they cannot be read the
    // removal is still tried, with nothing cleared or restored.
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(path, attributes & kKeepAfterClearing);
    if (RemoveDirectoryW(path)) return 0;
    DWORD code = last_error_or(ERROR_ACCESS_DENIED);
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path, attributes);
    return code;
}

// Deletes folder's matching entries depth-first, then folder itself. With continueOnError an
// entry's failure is not kept: the result then comes from removing folder, which fails while
// anything is left in it, entries skipped by mask included. Without it the first failure ends the
// walk and folder is not tried.
DWORD remove_tree(const std::wstring& folder, DWORD mask, bool continueOnError) {
    std::wstring pattern;
    try {
        // The "*" pattern lists every entry of folder, "." and ".." included.
        path_join(folder.c_str(), L"*", pattern);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    // A folder that cannot be listed gives the system's code, and nothing is removed.
    if (search == INVALID_HANDLE_VALUE) return last_error_or(ERROR_PATH_NOT_FOUND);
    DWORD failure = 0;
    do {
        const wchar_t* name = entry.cFileName;
        // Skipping the self and parent entries keeps the walk from recursing into folder or
        // climbing above it; continue goes on to FindNextFileW.
        if (!wcscmp(name, L".") || !wcscmp(name, L"..")) continue;
        DWORD attributes = entry.dwFileAttributes;
        // Only entries that share a bit with mask are touched; rm_rf passes all bits set. A
        // skipped entry stays, so the final removal of folder fails.
        if (!(attributes & mask)) continue;
        std::wstring full;
        try {
            path_join(folder.c_str(), name, full);
        } catch (const std::bad_alloc&) {
            failure = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        // A folder that is a link is not descended into: delete_file removes the link itself.
        if (is_folder(attributes) && !is_link(attributes)) {
            DWORD code = remove_tree(full, mask, continueOnError);
            if (code && !continueOnError) {
                failure = code;
                break;
            }
        } else if (delete_file(full.c_str(), attributes) && !continueOnError) {
            // The file's own code is replaced by ERROR_INVALID_FUNCTION, so a caller sees 1 for
            // any file that could not be deleted.
            failure = ERROR_INVALID_FUNCTION;
            break;
        }
    } while (FindNextFileW(search, &entry));
    // The search handle is closed on every way out of the loop, before folder is removed.
    FindClose(search);
    if (failure) return failure;
    return remove_folder(folder.c_str());
}

// An empty path names no file (the layer would read it as the current folder).
DWORD attributes_of(const wchar_t* path) {
    // A null pointer is treated like an empty path.
    return path && *path ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool fileExists(const wchar_t* path) {
    DWORD attributes = attributes_of(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !is_folder(attributes);
}

bool dirExists(const wchar_t* path) {
    DWORD attributes = attributes_of(path);
    return attributes != INVALID_FILE_ATTRIBUTES && is_folder(attributes);
}

std::wstring withoutTrailingSeparators(const std::wstring& path) {
    // Example: "C:\a\/" ends at index 3 and gives "C:\a"; a path of separators alone finds nothing
    // and comes back unchanged.
    size_t end = path.find_last_not_of(L"\\/");
    return end == std::wstring::npos ? path : path.substr(0, end + 1);
}

std::wstring lastComponent(const std::wstring& path) {
    // A path that ends in a separator gives an empty string: "C:\a\" gives "".
    size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? path : path.substr(at + 1);
}

std::wstring parentFolder(const std::wstring& path) {
    size_t end = path.find_last_not_of(L'\\');
    if (end == std::wstring::npos) return std::wstring();
    size_t cut = path.rfind(L'\\', end);
    if (cut == std::wstring::npos) return std::wstring();
    size_t last = path.find_last_not_of(L'\\', cut);
    if (last == std::wstring::npos) return std::wstring();
    size_t lead = path.find_first_not_of(L'\\');
    std::wstring out = path.substr(0, lead);
    // path[i - 1] is read only for a back-slash, which cannot stand at lead, so the test never
    // reads before the start.
    for (size_t i = lead; i <= last; ++i)
        if (path[i] != L'\\' || path[i - 1] != L'\\') out += path[i];
    return out;
}

std::vector<std::wstring> splitPath(const std::wstring& path) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

size_t countCommonComponents(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b,
                             size_t limit) {
    // limit lets the caller carry the shared count from one comparison to the next, so the count
    // can only shrink; components compare case-sensitively.
    size_t bound = std::min({limit, a.size(), b.size()});
    size_t count = 0;
    while (count < bound && a[count] == b[count]) ++count;
    return count;
}

std::wstring commonBasePath(const std::vector<std::wstring>& paths) {
    if (paths.empty()) return std::wstring();
    const std::wstring& first_path = paths.front();
    std::vector<std::wstring> first = splitPath(first_path);
    // A trailing separator marks the first path as a folder; otherwise its last component is
    // dropped as a file name, unless it is the only one.
    bool names_folder =
        !first_path.empty() && (first_path.back() == L'\\' || first_path.back() == L'/');
    if (!names_folder && first.size() > 1) first.pop_back();
    size_t common = first.size();
    // smallest counts the first path after that drop and every other path in full.
    size_t smallest = first.size();
    // Example: for C:\d\e\x and C:\d\f\y, first becomes {C:, d, e}, the comparison leaves common
    // at 2 and smallest at 3, there is no clamp, and the result is C:\d.
    for (size_t i = 1; i < paths.size(); ++i) {
        std::vector<std::wstring> other = splitPath(paths[i]);
        common = countCommonComponents(first, other, common);
        smallest = std::min(smallest, other.size());
    }
    // The clamp applies only when the shortest path has at least two components.
    if (common >= smallest && smallest >= 2) common = smallest - 1;
    std::wstring out;
    for (size_t i = 0; i < common; ++i) {
        if (i) out += L'\\';
        out += first[i];
    }
    return out;
}

std::wstring comparablePath(const std::wstring& path) {
    // Only a letter, a colon and then a separator or nothing make a drive; "C:a" is read as a
    // relative path.
    bool drive = path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0]) &&
                 (path.size() == 2 || path[2] == L'\\' || path[2] == L'/');
    size_t lead = 0;
    // Leading separators are counted only without a drive: "\\srv\share" gives lead 2 and "\a"
    // gives lead 1.
    if (!drive)
        while (lead < path.size() && (path[lead] == L'\\' || path[lead] == L'/')) ++lead;
    // Parts a ".." may not take away: a server's name.
    size_t fixed = lead >= 2 ? 1 : 0;
    std::vector<std::wstring> parts;
    // Example: c:/a/./b/../c/ leaves parts {a, c} and comes out as C:\a\c; \\srv\share\..\.. comes
    // out as \\srv, the second ".." dropped because fixed keeps srv.
    for (size_t at = drive ? 2 : lead; at < path.size();) {
        size_t end = path.find_first_of(L"\\/", at);
        if (end == std::wstring::npos) end = path.size();
        std::wstring part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            // A ".." never cancels an earlier ".." that was kept, so ..\..\x keeps both.
            if (parts.size() > fixed && parts.back() != L"..") {
                parts.pop_back();
                continue;
            }
            // Nothing climbs above a root; a relative path keeps what it cannot take away.
            if (drive || lead) continue;
        }
        // In a relative path a ".." that takes nothing away is kept: a\..\..\b gives ..\b.
        parts.push_back(std::move(part));
    }
    std::wstring out;
    if (drive) {
        out = {static_cast<wchar_t>(std::towupper(static_cast<wint_t>(path[0]))), L':'};
        // A drive with no parts is its root, the only result that ends in a separator.
        if (parts.empty()) return out + L'\\';
    } else {
        // Without a drive the leading run is written back as counted and the parts follow it; a
        // relative path starts directly with its first part.
        out.assign(lead, L'\\');
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (drive || i > 0) out += L'\\';
        out += parts[i];
    }
    return out;
}

std::wstring comparableHolder(const std::wstring& path) {
    size_t slash = path.rfind(L'\\');
    // No back-slash, or only ones in the leading run, means no holder: "name" and "\\srv" give
    // empty, while "\\srv\share" gives "\\srv".
    if (slash == std::wstring::npos || path.find_first_not_of(L'\\') > slash) return {};
    bool drive = path.size() >= 3 && path[1] == L':';
    if (drive && path.size() <= 3) return {};
    // A holder at a drive's root keeps the root's back-slash: "C:\a" gives "C:\", and "C:\a\b"
    // gives "C:\a".
    return path.substr(0, drive && slash == 2 ? 3 : slash);
}

bool pathWithin(const std::wstring& path, const std::wstring& folder) {
    std::wstring place = comparablePath(path);
    std::wstring holder = comparablePath(folder);
    // Dropping a root's back-slash lets the separator test below work for it: folder "C:\" becomes
    // "C:", and "C:\x" has its back-slash at index 2.
    if (!holder.empty() && holder.back() == L'\\') holder.pop_back();
    // The separator test keeps "C:\ab" from counting as within "C:\a"; the comparison is
    // case-sensitive, as comparablePath keeps case.
    return place == holder || (place.size() > holder.size() && place[holder.size()] == L'\\' &&
                               place.compare(0, holder.size(), holder) == 0);
}

namespace {

// The comparable form of the existing place at path with every link followed; empty when it
// cannot be opened.
std::wstring final_path(const std::wstring& path) {
    // Only attribute access is asked for, with every share mode, so files held open by others can
    // still be resolved; FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
    scoped_handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::wstring();
    std::wstring out(MAX_PATH, L'\0');
    // The first try uses MAX_PATH characters; when that is too small the call returns the size it
    // needs, terminator included, and the second call uses it.
    DWORD length = GetFinalPathNameByHandleW(file.get(), out.data(), static_cast<DWORD>(out.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= out.size()) {
        out.assign(length, L'\0');
        length = GetFinalPathNameByHandleW(file.get(), out.data(), static_cast<DWORD>(out.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    // 0 is a failure, and a length still not below the buffer size means the name grew between the
    // calls; both give empty.
    if (length == 0 || length >= out.size()) return std::wstring();
    out.resize(length);
    if (out.compare(0, 4, L"\\\\?\\") == 0) out.erase(0, 4);
    return comparablePath(out);
}

// Splits the last part off a comparable path, in front of rest: false when it has no holder.
bool split_last(std::wstring& path, std::wstring& rest) {
    std::wstring holder = comparableHolder(path);
    if (holder.empty()) return false;
    // rest keeps the separator: C:\a\b with an empty rest gives rest \b and path C:\a, and a
    // second split gives rest \a\b and path C:\.
    rest = path.substr(path.rfind(L'\\')) + rest;
    path = std::move(holder);
    return true;
}

}  // namespace

std::wstring resolvedPath(const std::wstring& path, bool followLast) {
    // The failed opens below change the last error; the restorer puts back the caller's.
    last_error_restorer keep;
    const std::wstring plain = comparablePath(path);
    std::wstring part = plain;
    std::wstring rest;  // "\name..." after part
    // Without followLast the last component is split off first, so a link there stays a name and
    // is not followed; a path with no holder is not split and is opened itself.
    if (!followLast) split_last(part, rest);
    for (;;) {
        std::wstring resolved = final_path(part);
        if (!resolved.empty()) {
            if (!rest.empty() && resolved.back() == L'\\') resolved.pop_back();
            return resolved + rest;
        }
        // Each failed open moves one more component into rest; once the top has no holder, the
        // plain comparable form is the answer.
        if (!split_last(part, rest)) return plain;
    }
}

std::wstring snapshotPath(const std::wstring& path, const std::wstring& volumePath,
                          const std::wstring& shadowPath) {
    if (volumePath.empty() || shadowPath.empty()) return path;
    std::wstring out;
    out.reserve(MAX_PATH);
    out = shadowPath;
    // A path no longer than volumePath maps to shadowPath itself.
    if (path.size() > volumePath.size()) {
        std::wstring rest = path.substr(volumePath.size());
        if (!rest.empty() && rest.front() == L'\\') rest.erase(0, 1);
        if (!rest.empty() && rest.back() == L'\\') rest.pop_back();
        if (out.back() != L'\\') out += L'\\';
        out += rest;
    }
    return out;
}

DWORD rm_rf(const wchar_t* path, BOOL continueOnError) {
    // An empty or null path is invalid here and in rmfile_f, while rmdir_rf reports it as not
    // found.
    if (!path || !*path) return finish(ERROR_INVALID_PARAMETER);
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return finish(last_error_or(ERROR_FILE_NOT_FOUND));
    // The link bit is checked before the folder bit, so a link to a folder is removed and its
    // target left alone.
    if (is_link(attributes)) return finish(remove_link(path, attributes));
    if (!is_folder(attributes)) return rmfile_f(path);
    // With every mask bit set, each entry below the folder is a candidate.
    return rmdir_rf(path, 0xFFFFFFFFu, continueOnError);
}

DWORD rmdir_rf(const wchar_t* path, DWORD attributeMask, BOOL continueOnError) {
    if (!path || !*path) return finish(ERROR_PATH_NOT_FOUND);
    DWORD attributes = GetFileAttributesW(path);
    // A link given as the folder is removed as a link, never emptied.
    if (attributes != INVALID_FILE_ATTRIBUTES && is_link(attributes))
        return finish(remove_link(path, attributes));
    // A folder that does not exist is not checked here: listing it in remove_tree fails with the
    // system's code.
    try {
        // A bad_alloc from the strings built during the walk becomes a code, so nothing is thrown
        // to the caller.
        return finish(remove_tree(path, attributeMask, continueOnError != FALSE));
    } catch (const std::bad_alloc&) {
        return finish(ERROR_OUTOFMEMORY);
    }
}

DWORD rmfile_f(const wchar_t* path) {
    if (!path || !*path) return finish(ERROR_INVALID_PARAMETER);
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return finish(last_error_or(ERROR_FILE_NOT_FOUND));
    return finish(delete_file(path, attributes));
}

DWORD remove_own_file(const wchar_t* path) {
    if (!path || !*path) return finish(ERROR_INVALID_PARAMETER);
    // The plain deletion comes first, with no attribute read before it.
    if (DeleteFileW(path)) return finish(0);
    DWORD code = GetLastError();
    // A file that is already gone counts as removed.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return finish(0);
    // Only an access-denied name that still exists as a file goes on to rmfile_f, which clears the
    // blocking attributes; a folder fails fileExists and keeps DeleteFileW's code.
    if (code != ERROR_ACCESS_DENIED || !fileExists(path)) return finish(code);
    return rmfile_f(path);
}

DWORD mkdir_p(const wchar_t* path) {
    if (!path || !*path) return finish(ERROR_INVALID_PARAMETER);
    try {
        std::wstring whole(path);
        size_t position = 0;
        // A leading back-slash marks the server form, and position moves to the back-slash after
        // the server name, so the loop starts with the share.
        if (whole[0] == L'\\' || (whole.size() > 1 && whole[1] == L'\\')) {
            // "\\server\share": the server name is a prefix, never a folder to make.
            position = whole.find_first_not_of(L'\\');
            // "\\" or "\\srv" alone leaves nothing to create and succeeds.
            if (position == std::wstring::npos) return finish(0);
            position = whole.find(L'\\', position);
            if (position == std::wstring::npos) return finish(0);
        }
        while (true) {
            // Each step takes the prefix up to the end of the next component: for C:\a\b the
            // prefixes are C:, C:\a and C:\a\b.
            size_t start = whole.find_first_not_of(L'\\', position);
            // Trailing back-slashes end the loop without an extra step.
            if (start == std::wstring::npos) break;
            size_t end = whole.find(L'\\', start);
            if (end == std::wstring::npos) end = whole.size();
            std::wstring prefix = whole.substr(0, end);
            DWORD attributes = GetFileAttributesW(prefix.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES) {
                // A prefix that exists but is not a folder stops the creation with
                // ERROR_FILE_EXISTS.
                if (!is_folder(attributes)) return finish(ERROR_FILE_EXISTS);
            } else if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
                DWORD code = last_error_or(ERROR_PATH_NOT_FOUND);
                // ERROR_ALREADY_EXISTS means the folder appeared between the check and the
                // creation, which counts as success.
                if (code != ERROR_ALREADY_EXISTS) return finish(code);
            }
            position = end;
        }
        return finish(0);
    } catch (const std::bad_alloc&) {
        return finish(ERROR_NOT_ENOUGH_MEMORY);
    }
}
