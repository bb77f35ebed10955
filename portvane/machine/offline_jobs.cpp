// "/offlinejobs": the user's offline jobs, kept by the remote service. Each request goes to the
// remote web server with the browser's session cookie and body, and its answer comes back.
// The remote service's requests of this file come first: they bring ACE.
#include "portvane/catalogue_requests.h"
#include "portvane/forwarding.h"
#include "portvane/local_paths.h"
//
#include <string>

using namespace tovel::web;
using portvane::reply;

namespace {

// Sends a request whose body is the browser's.
template <class Request>
void forwardBody(mg_connection* conn, const portvane::ServerAddress& server,
                 const std::string& cookie, const std::string& body, const char* name,
                 const portvane::ForwardMessages& messages) {
    Command_To_Server<Request, Response_T<std::string>> command(name);
    command.request().build(cookie, body);
    portvane::forwardCommand(conn, server, command, messages);
}

constexpr char kAddresses[] =
    "Offline jobs are listed with GET /offlinejobs, and applied for, looked up or withdrawn with "
    "POST /offlinejobs, /offlinejobs/info or /offlinejobs/delete.";

}  // namespace

// GET lists the offline jobs; POST "/offlinejobs" applies for one, "/offlinejobs/info" asks for
// one's details and "/offlinejobs/delete" withdraws one, each with the browser's JSON body.
// What the handler refuses itself carries {"reason": text}: 400 for a POST without a body (never
// sent), a URI or body with a control character or an address with a "." or ".." part (the body
// is the service's own details: the agent reads no path in it), 403 for another method, 404 for
// another address or when no backup service is set. The remote
// service's refusals come as it sent them (their body has its own words), and 503 or 500 when it
// could not be reached or answered otherwise.
extern "C" void offlinejobs_callback(mg_connection* conn, const mg_request_info* request) {
    std::string user;
    std::string cookie = portvane::userFromCookie(conn, user);
    if (cookie.empty()) {
        reply(conn, portvane::kReply401);
        return;
    }
    std::vector<std::string> segments = portvane::splitUri(request->uri);
    if (segments.empty() || segments[0] != "offlinejobs") {
        portvane::replyReason(conn, 404, kAddresses);
        return;
    }
    // The body is the remote service's own, but what it names stays clean.
    json_spirit::Value named;
    bool read = request->post_data_len > 0 &&
                json_spirit::read(std::string(request->post_data, request->post_data_len), named);
    if (portvane::refuseDotAddress(conn, request)) return;
    if (portvane::hasControlCharacter(request->uri) ||
        (read && portvane::holdsControlCharacter(named))) {
        portvane::replyReason(conn, 400,
                              "The offline job's details hold a control character, which no "
                              "name or path may hold.");
        return;
    }
    portvane::ServerAddress server = portvane::serverAddress();
    if (server.host.empty() || server.port == 0) {
        log_message(LM_ERROR, "offline job operation failed, can't get the server information.\n");
        portvane::replyReason(conn, 404,
                              "No backup service is set: choose one in the server settings "
                              "first.");
        return;
    }
    if (portvane::methodIs(request, "GET")) {
        Command_To_Server<List_Offline_Jobs_Request, Response_T<std::string>> command(
            "list offline jobs");
        command.request().build(cookie);
        portvane::forwardCommand(conn, server, command,
                                 {"list offline jobs failed. command state = %d.\n",
                                  "list offline jobs failed, http-status-code: %d.\n"});
        return;
    }
    if (!portvane::methodIs(request, "POST")) {
        portvane::replyReason(conn, 403, kAddresses);
        return;
    }
    if (segments.size() > 1 && segments[1] != "delete" && segments[1] != "info") {
        portvane::replyReason(conn, 404, kAddresses);
        return;
    }
    std::string body(request->post_data ? request->post_data : "", request->post_data_len);
    if (body.empty()) {
        log_message(LM_ERROR, "offline job operation failed, the request has no body.\n");
        portvane::replyReason(conn, 400,
                              segments.size() == 1
                                  ? "The application is empty: send the offline job's details "
                                    "as a JSON object."
                                  : "Name the offline job: send {\"id\": \"<the job's id>\"}.");
        return;
    }
    if (segments.size() == 1) {
        forwardBody<Apply_Offline_Job_Request>(
            conn, server, cookie, body, "apply offline job",
            {"apply offline job failed. command state = %d.\n",
             "apply offline job failed, http-status-code: %d.\n"});
    } else if (segments[1] == "delete") {
        forwardBody<Cancel_Offline_Job_Request>(
            conn, server, cookie, body, "cancel offline job",
            {"delete offline job failed. command state = %d.\n",
             "delete offline job failed, http-status-code: %d.\n"});
    } else {
        forwardBody<Get_Offline_Job_Info_Request>(
            conn, server, cookie, body, "get offline job information",
            {"get offline job information failed. command state = %d.\n",
             "get offline job information failed, http-status-code: %d.\n"});
    }
}
