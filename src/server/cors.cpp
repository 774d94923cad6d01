#include "server/cors.hpp"

namespace gatrix::server {

bool is_preflight(const http::Request& request) {
    return request.method == "OPTIONS";
}

http::Response preflight_response() {
    http::Response response;
    response.status = 200;
    response.headers = {
        {"access-control-allow-origin", std::string(CORS_ALLOW_ORIGIN)},
        {"access-control-allow-methods", std::string(CORS_ALLOW_METHODS)},
        {"access-control-allow-headers", std::string(CORS_ALLOW_HEADERS)},
        {"vary", std::string(CORS_VARY)},
    };
    return response;
}

void add_cors_headers(http::Response& response) {
    response.headers.push_back({"access-control-allow-origin", std::string(CORS_ALLOW_ORIGIN)});
    response.headers.push_back({"vary", std::string(CORS_VARY)});
}

}  // namespace gatrix::server
