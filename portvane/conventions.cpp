/*
 * Writes HTTP replies on a connection: fixed literals, JSON bodies, relayed statuses carrying a
 * browser-bound cookie, and reasons wrapped in a JSON object. replyReason is built on
 * replyRelayed, which uses browserCookie. The file also shortens paths for display, splits URIs
 * into non-empty segments and compares the request method. userFromCookie looks up a session user
 * through the cookie store singleton, trying the whole Cookie header first and then each ";
 * "-separated pair.
 */
#include "portvane/conventions.h"

#include <cstring>

#include "common/text_conv.h"
#include "job/stores/cookie_manager.h"
#include "wirekit/http_tables.h"

namespace portvane {
namespace {

CookieManagerImpl* cookies() {
    return ATL::CComSingleton<CookieManagerImpl, ATL::CComAutoCriticalSection>::instance();
}

}  // namespace

int reply(mg_connection* conn, std::string_view literal) {
    return tovel::web::mg_write(conn, literal.data(), literal.size());
}

int replyJson(mg_connection* conn, const std::string& body) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    // The concatenated temporary lives until the end of the full expression, so its data() stays
    // valid for the whole mg_write call.
    return tovel::web::mg_write(conn, (head + body).data(), head.size() + body.size());
}

std::string browserCookie(const std::string& cookie) {
    return cookie + "; HttpOnly; Path=/; SameSite=Strict";
}

int replyRelayed(mg_connection* conn, int status, const char* setCookie, const std::string& body) {
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + http_status_string(status) + "\r\n";
    if (setCookie && *setCookie) head += "Set-Cookie: " + browserCookie(setCookie) + "\r\n";
    head += "Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n";
    // These two statuses carry no body, and 204 not even its length.
    bool bodiless = status == 204 || status == 304;
    // 304 still sends "Content-Length: 0" and drops any body; 204 sends neither header nor body.
    if (status != 204)
        head += "Content-Length: " + std::to_string(bodiless ? 0 : body.size()) + "\r\n";
    head += "\r\n";
    std::string whole = bodiless ? head : head + body;
    return tovel::web::mg_write(conn, whole.data(), whole.size());
}

int replyReason(mg_connection* conn, int status, const std::string& reason,
                const json_spirit::Object& more) {
    json_spirit::Object body = more;
    // Set after copying more, so a "reason" member already in more is overwritten.
    body["reason"] = reason;
    return replyRelayed(conn, status, nullptr, json_spirit::write(json_spirit::Value(body)));
}

std::string shownPath(std::string_view path) {
    constexpr size_t kLongest = 200;
    // Keeping one byte past the limit is enough to tell whether cutting is needed: a 250-byte path
    // keeps 201 bytes, and 201 > 200 leads to the cut.
    std::string shown(path.substr(0, kLongest + 1));
    for (char& c : shown)
        if (c == '\\') c = '/';
    if (shown.size() <= kLongest) return shown;
    size_t cut = kLongest;
    // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    return shown.substr(0, cut) + "...";
}

std::string shownPath(const std::wstring& path) { return shownPath(to_utf8(path)); }

std::vector<std::string> splitUri(const char* uri) {
    std::vector<std::string> out;
    std::string_view rest = uri ? uri : "";
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        // Leading, doubled and trailing slashes give empty pieces, which are skipped.
        if (!piece.empty()) out.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

bool methodIs(const mg_request_info* request, const char* method) {
    return request && request->request_method && std::strcmp(request->request_method, method) == 0;
}

std::string userFromCookie(const mg_connection* conn, std::string& user) {
    const char* header = tovel::web::mg_get_header(conn, "Cookie");
    if (!header || !*header) return "";
    std::string owner;
    if (cookies()->findUser(header, owner)) {
        user = owner;
        return header;
    }
    std::string_view rest = header;
    while (!rest.empty()) {
        size_t end = rest.find("; ");
        std::string pair(rest.substr(0, end));
        // Pairs are tried in header order; the first one the store knows wins.
        if (!pair.empty() && cookies()->findUser(pair.c_str(), owner)) {
            user = owner;
            return pair;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    return "";
}

}  // namespace portvane
