/*
 * Checks and normalises the paths that browser requests name, and decides which places on this
 * machine a request may not change. Text checks refuse control characters and "." or ".." parts,
 * in plain strings and at any depth of a JSON value. Drive paths are checked by their form, then
 * turned into wide Windows paths. On the file-system side, the agent's data and program folders
 * are compared after resolution and lower-casing, and links along a path are detected. Protected
 * folders are matched by volume serial and file index, read afresh on every call.
 */
#include "portvane/local_paths.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <utility>
#include <vector>

#include "common/ace_log_wrapper.h"
#include "common/appdata_path.h"
#include "common/data_folder.h"
#include "common/holders.h"
#include "common/text_conv.h"
#include "job/core/file_helpers.h"
#include "platform/win32.h"
#include "portvane/conventions.h"

namespace portvane {
namespace {

// Two handles name the same file or folder exactly when both the volume serial and the 64-bit file
// index match, whatever spelling or drive letter reached them.
struct Identity {
    DWORD volume = 0;
    uint64_t index = 0;
    bool operator==(const Identity&) const = default;
};

// The identity of the folder or file at path, links followed; false when it cannot be opened.
bool identityOf(const std::wstring& path, Identity& out) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. Without
    // FILE_FLAG_OPEN_REPARSE_POINT a link is followed, so the identity is that of its target. Only
    // attributes are asked for, with full sharing, so files in use still open.
    scoped_handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) return false;
    out.volume = information.dwVolumeSerialNumber;
    // The index comes in two 32-bit halves; high shifted up 32 and or-ed with low gives the full
    // 64-bit value.
    out.index = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return true;
}

// path and every folder above it on its drive, the drive root last.
std::vector<std::wstring> selfAndAncestors(std::wstring path) {
    std::vector<std::wstring> out;
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    for (;;) {
        out.push_back(path);
        size_t slash = path.rfind(L'\\');
        if (slash == std::wstring::npos || path.size() <= 3) break;
        // A separator at index 2 or earlier is the root's, so the root is kept with it. For
        // "C:\\a\\b" the output is "C:\\a\\b", "C:\\a", then "C:\\", where size 3 ends the loop.
        path = slash <= 2 ? path.substr(0, 3) : path.substr(0, slash);
    }
    return out;
}

// The identities that no request may remove or move, read afresh on each call (a drive can be
// mapped elsewhere while the service runs).
std::vector<Identity> protectedIdentities() {
    std::vector<std::wstring> paths;
    // All 26 letters are listed; a letter with no drive behind it fails identityOf and is dropped.
    for (wchar_t letter = L'a'; letter <= L'z'; ++letter) {
        paths.push_back(std::wstring(1, letter) + L":\\");
    }
    std::wstring data;
    if (common_appdata_path(data, tovel::kDataSubFolder)) {
        for (auto& p : selfAndAncestors(data)) paths.push_back(std::move(p));
    }
    wchar_t program[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // A length of MAX_PATH may be a truncated name, and 0 is a failure; either way the program
    // folder is left out.
    if (length > 0 && length < MAX_PATH) {
        std::wstring folder(program, length);
        size_t slash = folder.rfind(L'\\');
        // Cutting at the last separator drops the executable's name and leaves its folder.
        if (slash != std::wstring::npos) folder.resize(slash);
        for (auto& p : selfAndAncestors(folder)) paths.push_back(std::move(p));
    }
    std::vector<Identity> out;
    for (const std::wstring& p : paths) {
        Identity id;
        // Paths that cannot be opened now add no identity, so they protect nothing.
        if (identityOf(p, id)) out.push_back(id);
    }
    return out;
}

// The folders whose content no request may change, as the file system resolves them, in lower
// case.
std::vector<std::wstring> agentFolders() {
    std::vector<std::wstring> out;
    std::wstring data;
    if (common_appdata_path(data, tovel::kDataSubFolder)) out.push_back(data);
    wchar_t program[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        std::wstring folder(program, length);
        size_t slash = folder.rfind(L'\\');
        if (slash != std::wstring::npos) out.push_back(folder.substr(0, slash));
    }
    return out;
}

std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

}  // namespace

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Only bytes 0x00 to 0x1f and 0x7f count; bytes of 0x80 and above, as in multi-byte UTF-8,
        // pass.
        return byte < 0x20 || byte == 0x7f;
    });
}

bool holdsControlCharacter(const json_spirit::Value& value) {
    switch (value.type()) {
        case json_spirit::str_type:
            return hasControlCharacter(value.get_str());
        case json_spirit::array_type:
            for (const json_spirit::Value& element : value.get_array())
                if (holdsControlCharacter(element)) return true;
            return false;
        case json_spirit::obj_type:
            for (const auto& [name, member] : value.get_obj())
                if (hasControlCharacter(name) || holdsControlCharacter(member)) return true;
            return false;
        default:
            return false;
    }
}

bool definitionPathHasControlCharacter(const json_spirit::Value& definition) {
    if (definition.type() != json_spirit::obj_type) return false;
    const json_spirit::Object& object = definition.get_obj();
    // Only these three members are searched, and a definition that is not an object never counts.
    for (const char* key : {"source", "offline", "location"}) {
        auto found = object.find(key);
        if (found != object.end() && holdsControlCharacter(found->second)) return true;
    }
    return false;
}

bool hasDotPart(std::string_view path) {
    // The bound is <= so that the last part after the final separator is checked too. "a/../b"
    // splits into "a", "..", "b" and is caught; "a..b" and an empty part from "a//b" are not.
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (part == "." || part == "..") return true;
        at = end + 1;
    }
    return false;
}

const std::string* findDotPart(const json_spirit::Value& value) {
    switch (value.type()) {
        case json_spirit::str_type:
            // The pointer points into value, so it stays valid only while value does.
            return hasDotPart(value.get_str()) ? &value.get_str() : nullptr;
        case json_spirit::array_type:
            for (const json_spirit::Value& element : value.get_array())
                if (const std::string* found = findDotPart(element)) return found;
            return nullptr;
        case json_spirit::obj_type:
            for (const auto& [name, member] : value.get_obj()) {
                // A member's name is checked before its value, so for an object the name wins.
                if (hasDotPart(name)) return &name;
                if (const std::string* found = findDotPart(member)) return found;
            }
            return nullptr;
        default:
            return nullptr;
    }
}

const std::string* definitionDotPart(const json_spirit::Value& definition) {
    if (definition.type() != json_spirit::obj_type) return nullptr;
    const json_spirit::Object& object = definition.get_obj();
    for (const char* key : {"source", "offline", "location"}) {
        auto found = object.find(key);
        if (found == object.end()) continue;
        if (const std::string* path = findDotPart(found->second)) return path;
    }
    return nullptr;
}

std::string dotPartReason(std::string_view path, std::string_view noun) {
    return "The " + std::string(noun) + " " + shownPath(path) +
           " has a \".\" or \"..\" part, which the agent does not follow: name the place "
           "itself.";
}

bool refuseDotAddress(mg_connection* conn, const mg_request_info* request) {
    // A missing request or address is taken as empty text, which has no dot part and is let
    // through here.
    const char* uri = request && request->uri ? request->uri : "";
    if (!hasDotPart(uri)) return false;
    log_message(LM_ERROR, "Refused the address %s, it has a dot part.\n", uri);
    replyReason(conn, 400, dotPartReason(uri, "address"));
    return true;
}

std::wstring plainDrivePath(const std::string& text) {
    // A bare drive such as "C:" is checked as "C:\\"; "C:a" fails both checks and gives empty.
    if (hasDotPart(text) || !(text.size() == 2 ? isDrivePath(text + "\\") : isDrivePath(text)))
        return std::wstring();
    return comparablePath(windowsPath(text));
}

bool isInsideAgentFolders(const std::wstring& path) {
    last_error_restorer keep;
    // A drive root, or anything as short, is never inside.
    if (path.size() <= 3) return false;
    // Both sides are lower-cased before comparing, so case never decides. The place is resolved
    // with false, each folder with true.
    std::wstring place = lowered(resolvedPath(path, false));
    for (const std::wstring& folder : agentFolders()) {
        if (pathWithin(place, lowered(resolvedPath(folder, true)))) return true;
        // Named as written too, for a folder that cannot be opened now.
        if (pathWithin(lowered(path), lowered(folder))) return true;
    }
    return false;
}

bool passesThroughLink(const std::wstring& path) {
    last_error_restorer keep;
    // Each prefix that ends at a separator, and then the whole path, is tried, starting after the
    // root. "C:\\a\\b" tests "C:\\a" and then "C:\\a\\b".
    for (size_t at = 3; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != L'\\') continue;
        DWORD attributes = GetFileAttributesW(path.substr(0, at).c_str());
        // The first missing part ends the walk with false, because nothing below it can exist.
        if (attributes == INVALID_FILE_ATTRIBUTES) return false;  // nothing further exists
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
    }
    return false;
}

bool isDrivePath(const std::string& text) {
    if (text.size() < 3) return false;
    // Or-ing 0x20 folds an upper-case ASCII letter to lower case, so "C" and "c" both pass.
    char letter = static_cast<char>(text[0] | 0x20);
    return letter >= 'a' && letter <= 'z' && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

std::wstring windowsPath(const std::string& text) {
    std::wstring out = from_utf8(text);
    std::replace(out.begin(), out.end(), L'/', L'\\');
    return out;
}

bool isProtectedFolder(const std::wstring& path) {
    last_error_restorer keep;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // A reparse point is rejected before identityOf, which would follow it and compare its target
    // instead.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    Identity target;
    if (!identityOf(path, target)) return false;
    // The list is rebuilt on each call, so a drive mapped since the last call is still seen.
    std::vector<Identity> guarded = protectedIdentities();
    return std::find(guarded.begin(), guarded.end(), target) != guarded.end();
}

}  // namespace portvane
