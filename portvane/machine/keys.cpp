// "/key": the state of the logged-in user's encryption key, and its export to and import from a
// file of this machine.
#include "portvane/forwarding.h"
//
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>

#include "common/holders.h"
#include "common/win32_error.h"
#include "job/stores/key_manager.h"
#include "portvane/local_paths.h"

using namespace tovel::web;
using portvane::reply;

namespace {

// The plug-in's own key store, made on first use; concurrent first requests share it. It lives
// until the plug-in is unloaded.
KeyManagerImpl& keyManager() {
    static std::mutex lock;
    static std::unique_ptr<KeyManagerImpl> instance;
    std::lock_guard<std::mutex> hold(lock);
    if (!instance) instance = std::make_unique<KeyManagerImpl>();
    return *instance;
}

const char* stateWord(int state) {
    switch (state) {
        case 0:
            return "error_registered";
        case 1:
            return "export_required";
        case 2:
            return "import_required";
        case 3:
            return "exported";
        default:
            return nullptr;
    }
}

// The path and overwrite flag of an export or import body: a bare JSON string, or an object with
// a string "path" and a boolean "overwriteexit". Anything else leaves path empty.
void readBody(const json_spirit::Value& body, std::string& path, bool& overwrite) {
    overwrite = false;
    if (body.type() == json_spirit::str_type) {
        path = body.get_str();
        return;
    }
    if (body.type() != json_spirit::obj_type) return;
    const json_spirit::Object& object = body.get_obj();
    auto p = object.find("path");
    if (p != object.end() && p->second.type() == json_spirit::str_type) path = p->second.get_str();
    auto o = object.find("overwriteexit");
    if (o != object.end() && o->second.type() == json_spirit::bool_type)
        overwrite = o->second.get_bool();
}

// Whether the file at path is itself an exported key: a plain file (no link, no folder, no
// device) whose text, blanks aside, is the Base64 form of a 32-byte key, as an export writes
// it. Only such a file may be replaced by an export.
bool holdsExportedKey(const std::wstring& path) {
    last_error_restorer keep;
    scoped_handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ||
        information.nFileSizeHigh != 0 || information.nFileSizeLow > 256)
        return false;
    char content[257];
    DWORD got = 0;
    if (!ReadFile(file.get(), content, sizeof content, &got, nullptr)) return false;
    std::string text;
    for (DWORD i = 0; i < got; ++i) {
        auto c = static_cast<unsigned char>(content[i]);
        if (!std::isspace(c)) text += static_cast<char>(c);
    }
    // 32 bytes: 43 digits and one '='.
    if (text.size() != 44 || text[43] != '=') return false;
    return std::all_of(text.begin(), text.end() - 1, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

// Why an export to path may not write there, or empty when it may: a place inside the agent's
// own folders, a link on the way or at the path, or (with overwrite) an existing file that is
// no exported key.
std::string exportRefusal(const std::wstring& path, bool overwrite) {
    std::string shown = portvane::shownPath(path);
    if (portvane::isInsideAgentFolders(path))
        return "The key is never written inside the agent's own folders: " + shown + ".";
    if (portvane::passesThroughLink(path))
        return "The key is never written through a link: " + shown + " goes through one.";
    if (overwrite && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !holdsExportedKey(path))
        return "The file " + shown + " is not an exported key, so it is not replaced.";
    return "";
}

// The folder that holds path ("C:\k\key.txt" gives "C:\k", "C:\key.txt" gives "C:\").
std::wstring folderOf(const std::wstring& path) {
    size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return path;
    return path.substr(0, slash == 2 ? 3 : slash);
}

bool isFolder(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The system's text of error, without the line break and full stop at its end.
std::string errorText(DWORD error) {
    win32_error_text text(error);
    std::string out = text.text();
    while (!out.empty() &&
           (std::isspace(static_cast<unsigned char>(out.back())) || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(error) : out;
}

// A refusal: its status and the reason a person reads.
struct Refusal {
    int status;
    std::string reason;
};

// Why the key store found no key of the user's to use: 409 when this machine must import the
// key first (export; unlike the 409 of an existing file, overwriting does not help), 503 when
// the backup service did not confirm the account's key.
Refusal keyNotAvailable(int state, bool exporting) {
    if (exporting && state == 2)
        return {409,
                "This machine does not hold this account's key yet, so it has none to export: "
                "import it first, from a key file exported on a machine that holds it. "
                "Overwriting an existing file will not help."};
    return {503,
            "The backup service did not confirm this account's key. Try again when it can be "
            "reached."};
}

// Why exportKey failed with error, for the browser.
Refusal exportFailure(int state, const std::wstring& path, bool overwrite, DWORD error) {
    std::string shown = portvane::shownPath(path);
    switch (error) {
        case ERROR_FILE_EXISTS:
            if (!overwrite)
                return {409, "The file " + shown +
                                 " exists already. Tick \"Overwrite an existing file\" "
                                 "to replace it, or choose another name."};
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
            return {404, "The folder " + portvane::shownPath(folderOf(path)) + " does not exist."};
        case ERROR_ACCESS_DENIED:
            if (isFolder(path)) return {400, shown + " is a folder, not a file."};
            return {403, "The agent may not write the file " + shown + "."};
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return {400, "The path " + shown + " is not a valid file name."};
        case ERROR_NOT_FOUND:
            return keyNotAvailable(state, true);
        default:
            break;
    }
    return {500, "The key could not be written to " + shown + ": " + errorText(error) + "."};
}

// Why importKey failed with error, for the browser.
Refusal importFailure(int state, const std::wstring& path, DWORD error) {
    std::string shown = portvane::shownPath(path);
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
            return {404, "The file " + shown + " does not exist."};
        case ERROR_ACCESS_DENIED:
            if (isFolder(path)) return {400, shown + " is a folder, not a key file."};
            return {400, shown + " is not a plain file that the agent may read."};
        case ERROR_INVALID_DATA:
            if (!holdsExportedKey(path))
                return {400, "The file " + shown + " is not a key exported by this agent."};
            return {400, "The key in " + shown + " does not open this account's backups."};
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return {400, "The path " + shown + " is not a valid file name."};
        case ERROR_NOT_FOUND:
            return keyNotAvailable(state, false);
        default:
            break;
    }
    return {500, "The key could not be read from " + shown + ": " + errorText(error) + "."};
}

constexpr char kPathForm[] =
    "Send the file's full path as a JSON string or as {\"path\": \"C:/folder/key.txt\"}.";

}  // namespace

// "/key/state" (any method), "/key/export" and "/key/import" with the path in the body. A path
// must be absolute on a drive of this machine ("C:/k/key.txt") without a control character or a
// "." or ".." part (nor may the address have one): anything else is refused with 400 before the
// key store sees it. An export never writes inside the agent's data or program folders nor
// through a link, and replaces only an exported key (403 otherwise, nothing touched). Every
// refusal but 401 carries {"reason": text}: 400 for a bad body or path, a folder or a file that
// holds no key or another account's key; 404 for a missing folder (export) or file (import); 409
// for an export onto an existing file without "overwriteexit" or before this machine has the
// key (each with its own reason); 503 when the backup service did not confirm the key; 500 for
// another local failure, with the system's words.
extern "C" void key_callback(mg_connection* conn, const mg_request_info* request) {
    last_error_restorer keep;
    std::string user;
    if (portvane::userFromCookie(conn, user).empty()) {
        log_message(LM_ERROR, "Import/export key failed, unauthorized, no cookie.\n");
        reply(conn, portvane::kReply401);
        return;
    }
    if (portvane::refuseDotAddress(conn, request)) return;
    std::vector<std::string> segments = portvane::splitUri(request->uri);
    if (segments.empty() || segments[0] != "key" || segments.size() < 2) {
        log_message(LM_ERROR, "Import/export key failed, bad request, url = %s.\n", request->uri);
        portvane::replyReason(conn, segments.empty() || segments[0] != "key" ? 404 : 400,
                              "Name the key's state, export or import: /key/state, /key/export "
                              "or /key/import.");
        return;
    }
    const std::string& operation = segments[1];
    if (operation == "state") {
        int state = keyManager().keyState(user.c_str());
        const char* word = stateWord(state);
        if (!word) {
            log_message(LM_ERROR, "Import/export key failed, unknown key state, state = %d.\n",
                        state);
            portvane::replyReason(conn, 500, "The key's state could not be read.");
            return;
        }
        portvane::replyJson(conn, std::string("{\"state\":\"") + word + "\"}");
        return;
    }
    if (operation != "export" && operation != "import") {
        log_message(LM_ERROR, "Import/export key failed, bad request, unknown operation.\n");
        portvane::replyReason(conn, 400,
                              "The key can be exported (/key/export) or imported (/key/import), "
                              "not \"" +
                                  portvane::shownPath(operation) + "\".");
        return;
    }
    json_spirit::Value body;
    if (!json_spirit::read(
            std::string(request->post_data ? request->post_data : "", request->post_data_len),
            body)) {
        log_message(LM_ERROR,
                    "Import/export key failed, bad request, the import/export path is invalid.\n");
        portvane::replyReason(conn, 400, std::string("The request is not JSON. ") + kPathForm);
        return;
    }
    std::string path;
    bool overwrite = false;
    readBody(body, path, overwrite);
    if (path.empty()) {
        log_message(LM_ERROR,
                    "Import/export key failed, bad request, the import/export path is empty.\n");
        portvane::replyReason(conn, 400, std::string("No path was given. ") + kPathForm);
        return;
    }
    if (portvane::hasDotPart(path)) {
        log_message(LM_ERROR,
                    "Import/export key failed, bad request, the import/export path has a dot "
                    "part.\n");
        portvane::replyReason(conn, 400, portvane::dotPartReason(path));
        return;
    }
    std::wstring wide = portvane::plainDrivePath(path);
    if (wide.empty() || portvane::hasControlCharacter(path)) {
        log_message(LM_ERROR,
                    "Import/export key failed, bad request, the import/export path is not an "
                    "absolute path.\n");
        portvane::replyReason(conn, 400,
                              "The path " + portvane::shownPath(path) +
                                  " is not a full path on a drive of this machine, such as "
                                  "C:/folder/key.txt.");
        return;
    }
    bool exporting = operation == "export";
    if (exporting) {
        std::string why = exportRefusal(wide, overwrite);
        if (!why.empty()) {
            log_message(LM_ERROR, "Import/export key failed, refused to write %s: %s\n",
                        path.c_str(), why.c_str());
            portvane::replyReason(conn, 403, why);
            return;
        }
    }
    auto run = [&] {
        return exporting ? keyManager().exportKey(user.c_str(), wide.c_str(), overwrite)
                         : keyManager().importKey(user.c_str(), wide.c_str());
    };
    bool done = run();
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    // No key of the user's yet: the key store makes and registers one when it is asked for the
    // state (as the key page does first), and then the operation is tried once more.
    int state = -1;
    if (!done && error == ERROR_NOT_FOUND) {
        state = keyManager().keyState(user.c_str());
        if (state == 1 || state == 3) {
            done = run();
            error = done ? ERROR_SUCCESS : GetLastError();
        }
    }
    if (done) {
        reply(conn, portvane::kReply200);
        return;
    }
    Refusal refusal = exporting ? exportFailure(state, wide, overwrite, error)
                                : importFailure(state, wide, error);
    log_message(LM_ERROR, "Import/export key failed, error-code = %d.\n", static_cast<int>(error));
    portvane::replyReason(conn, refusal.status, refusal.reason);
}
