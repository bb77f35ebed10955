// The user's account information from the remote web server, and the start of a downloaded
// installer that checks out.
// The remote service's requests of this file come first: they bring ACE.
#include "portvane/forwarding.h"
#include "portvane/remote_requests.h"
//
#include <cctype>
#include <string>
#include <utility>

#include "common/installer_check.h"
#include "job/stores/cookie_manager.h"
#include "platform/win32.h"
#include "portvane/local_paths.h"

using namespace tovel::web;
using portvane::kReply200;
using portvane::kReply401;
using portvane::kReply404;
using portvane::kReply503;
using portvane::reply;

namespace {

// The only file that /update/ starts: the installer the updater downloaded.
constexpr wchar_t kInstallerName[] = L"Tovel.exe";

// Whether the path of the request names the downloaded installer: the data folder's
// "updates\Tovel.exe", with either slash; letters compare without regard to case, as the file
// system names them.
bool namesInstaller(const std::string& path, const std::wstring& folder) {
    std::wstring wanted = folder + kInstallerName;
    if (path.size() != wanted.size()) return false;
    for (size_t i = 0; i < path.size(); ++i) {
        wchar_t a = static_cast<unsigned char>(path[i]);
        wchar_t b = wanted[i];
        if (a == L'/') a = L'\\';
        if (a < 128 && b < 128) {
            a = static_cast<wchar_t>(std::tolower(static_cast<int>(a)));
            b = static_cast<wchar_t>(std::tolower(static_cast<int>(b)));
        }
        if (a != b) return false;
    }
    return true;
}

// What the browser is told when the installer at shown is not started: the status and reason
// of a check's result.
std::pair<int, std::string> checkRefusal(tovel::InstallerCheck check, const std::string& shown) {
    switch (check) {
        case tovel::InstallerCheck::kOk:
            break;
        case tovel::InstallerCheck::kNotRegular:
            return {400, "No installer has been downloaded yet: " + shown + " is not there."};
        case tovel::InstallerCheck::kIncomplete:
            return {400, "The installer's download is not complete yet: " + shown +
                             " is not started until it is."};
        case tovel::InstallerCheck::kMd5Mismatch:
            return {400, "The file " + shown +
                             " is not the installer that was downloaded (its checksum differs), "
                             "so it is not started."};
        case tovel::InstallerCheck::kNotPrivate:
            return {400, "The file " + shown +
                             " or its folder may be changed by other users, so it is not "
                             "started."};
        case tovel::InstallerCheck::kUnreadable:
            return {500, "The installer " + shown + " could not be read."};
    }
    return {500, "The installer " + shown + " could not be checked."};
}

}  // namespace

// "/userinfo": the remote server's answer to the user's information request, relayed whatever
// its status.
extern "C" void userinfo_callback(mg_connection* conn, const mg_request_info*) {
    std::string user;
    std::string cookie = portvane::userFromCookie(conn, user);
    if (cookie.empty()) {
        log_message(LM_ERROR, "Get user information failed, the cookie is empty.\n");
        reply(conn, kReply401);
        return;
    }
    portvane::ServerAddress server = portvane::serverAddress();
    if (server.host.empty() || server.port == 0) {
        log_message(LM_ERROR, "Get user information failed, can't get the server information.\n");
        reply(conn, kReply404);
        return;
    }
    Command_To_Server<Get_User_Info_Request, Response_T<std::string>> command(
        "get user information");
    command.request().build(cookie);
    Invoker invoker(server.host.c_str(), server.port, 0);
    invoker.invokeWithRetry(command);
    if (command.state() & kCommandFailureMask) {
        log_message(LM_ERROR, "Get user information failed, state = %d.\n", command.state());
        reply(conn, kReply503);
        return;
    }
    int status = command.response().status();
    if (status < 200 || status > 299)
        log_message(LM_ERROR, "Get user information failed, http-status-code = %d.\n", status);
    portvane::relayServerResponse(conn, command.response(), command.response().body());
}

// "/update/<path>": starts the downloaded installer when the path names it ("C:/ProgramData/
// morvask/Tovel/updates/Tovel.exe", with either slash and in any case) and it checks out now
// (its size and MD5 those of the completed download, its folder and file private to the
// service's user); then 200 with no body, before the installer is handed to the shell. Anything
// else starts nothing and is refused with {"reason": text, "installer": the path it takes, with
// "/"}: 400 for an empty path or another path, no download yet, an incomplete or changed
// download or one that others may change; 500 when the data folder cannot be named or the
// installer cannot be read. A path with a "." or ".." part is refused (400), never resolved.
extern "C" void update_callback(mg_connection* conn, const mg_request_info* request) {
    std::string uri = request->uri ? request->uri : "";
    std::wstring folder = tovel::updates_folder();
    if (folder.empty()) {
        log_message(LM_ERROR, "Invalid file path = %s\n", uri.c_str());
        portvane::replyReason(conn, 500, "The agent's data folder cannot be named.");
        return;
    }
    std::string shown = portvane::shownPath(folder + kInstallerName);
    json_spirit::Object installer{{"installer", shown}};
    if (portvane::hasDotPart(uri)) {
        log_message(LM_ERROR, "Invalid file path = %s\n", uri.c_str());
        portvane::replyReason(
            conn, 400,
            portvane::dotPartReason(uri.compare(0, 8, "/update/") == 0 ? uri.substr(8) : uri) +
                " Only the installer that the agent downloaded can be started: " + shown + ".",
            installer);
        return;
    }
    if (uri.size() < 11 || uri.compare(0, 8, "/update/") != 0) {
        log_message(LM_ERROR, "Invalid file path = %s\n", uri.c_str());
        portvane::replyReason(conn, 400,
                              "Name the installer to start: only the installer that the agent "
                              "downloaded can be started: " +
                                  shown + ".",
                              installer);
        return;
    }
    std::string path = uri.substr(8);
    if (!namesInstaller(path, folder)) {
        log_message(LM_ERROR, "Invalid file path = %s\n", uri.c_str());
        portvane::replyReason(conn, 400,
                              "Only the installer that the agent downloaded can be started: " +
                                  shown + ", not " + portvane::shownPath(path) + ".",
                              installer);
        return;
    }
    // Without a whole progress record there is no completed download, whatever file is there.
    tovel::InstallerInfo info;
    tovel::InstallerCheck check =
        GetFileAttributesW((folder + kInstallerName).c_str()) == INVALID_FILE_ATTRIBUTES
            ? tovel::InstallerCheck::kNotRegular
            : tovel::InstallerCheck::kIncomplete;
    if (tovel::read_installer_info(folder + L"info", info) == tovel::InfoRead::kOk)
        check = tovel::check_installer(folder, info);
    if (check != tovel::InstallerCheck::kOk) {
        log_message(LM_ERROR, "Invalid file path = %s, %s\n", uri.c_str(),
                    tovel::installer_check_text(check));
        auto [status, reason] = checkRefusal(check, shown);
        portvane::replyReason(conn, status, reason, installer);
        return;
    }
    reply(conn, kReply200);
    std::wstring file = folder + kInstallerName;
    SHELLEXECUTEINFOW shell{};
    shell.cbSize = sizeof shell;
    shell.fMask = SEE_MASK_FLAG_NO_UI;
    shell.lpVerb = L"open";
    shell.lpFile = file.c_str();
    shell.nShow = SW_HIDE;
    ShellExecuteExW(&shell);
}
