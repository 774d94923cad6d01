#include "server/request_body.hpp"

#include "metrics/metrics.hpp"
#include "text/ascii.hpp"
#include "types/json.hpp"

namespace gatrix::server {
namespace {

using text::is_token;
using text::trim;

bool ends_with_icase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && http::iequals(text.substr(text.size() - suffix.size()), suffix);
}

http::Response refusal(unsigned status, std::string body) {
    metrics::count_refused(status);
    http::Response response;
    response.status = status;
    response.headers.push_back({"content-type", std::string(PLAIN_TEXT_CONTENT_TYPE)});
    response.body = std::move(body);
    return response;
}

// Header values are bytes; only visible ASCII and tabs make a usable text.
bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    if (!is_visible_ascii(value)) return false;
    const std::string_view essence = trim(value.substr(0, value.find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    if (http::iequals(type, "application") && http::iequals(subtype, "json")) return true;
    return subtype.size() > 5 && ends_with_icase(subtype, "+json");
}

std::expected<types::ChatCompletionRequest, http::Response> decode_chat_request(
    const http::Request& request, types::RequestLayout* layout) {
    const http::Header* content_type = http::find_header(request.headers, "content-type");
    if (content_type == nullptr || !is_json_content_type(content_type->value))
        return std::unexpected(refusal(415, std::string(MISSING_JSON_CONTENT_TYPE)));
    if (request.body_too_large) return std::unexpected(refusal(413, std::string(BODY_TOO_LARGE)));

    auto decoded = types::decode_request(request.body, layout);
    if (decoded) return std::move(*decoded);
    const types::DecodeError& error = decoded.error();
    if (error.kind == types::DecodeError::Kind::Syntax)
        return std::unexpected(refusal(400, std::string(JSON_SYNTAX_ERROR) + ": " + error.display()));
    return std::unexpected(refusal(422, std::string(JSON_DATA_ERROR) + ": " + error.display()));
}

std::optional<std::string> capture_authorization(const http::Headers& headers) {
    const http::Header* header = http::find_header(headers, "authorization");
    if (header == nullptr || !is_visible_ascii(header->value)) return std::nullopt;
    return header->value;
}

}  // namespace gatrix::server
