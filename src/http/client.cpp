#include "http/client.hpp"

#include <fmt/format.h>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/cancellation.hpp"
#include "http/client_connection.hpp"
#include "http/client_tls.hpp"
#include "http/semaphore.hpp"
#include "text/ascii.hpp"

namespace gatrix::http {

using namespace client_detail;

struct Client::Shared : ClientState {
    using ClientState::ClientState;

    // The semaphore that caps the exchanges with one destination, made at its first request.
    std::shared_ptr<Semaphore> slots_for(const std::string& destination) {
        std::lock_guard lock(slots_mutex);
        auto& slots = slots_by_destination[destination];
        if (!slots) slots = std::make_shared<Semaphore>(options.max_connections_per_destination);
        return slots;
    }

    std::mutex slots_mutex;
    std::unordered_map<std::string, std::shared_ptr<Semaphore>> slots_by_destination;
};

namespace {

// Control characters (CR and LF above all) would let a value forge further header lines.
bool is_valid_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::expected<Destination, HttpError> parse_destination(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return std::unexpected(HttpError{
            fmt::format("invalid URL ({}): not an absolute URL ({})", url, parsed.error().message())});
    const auto& u = *parsed;
    Destination d;
    switch (u.scheme_id()) {
        case boost::urls::scheme::http: d.tls = false; break;
        case boost::urls::scheme::https: d.tls = true; break;
        default:
            return std::unexpected(
                HttpError{fmt::format("invalid URL ({}): the scheme must be http or https", url)});
    }
    const auto host_type = u.host_type();
    if (!u.has_authority() || u.encoded_host().empty() || host_type == boost::urls::host_type::ipvfuture)
        return std::unexpected(HttpError{fmt::format("invalid URL ({}): no usable host", url)});
    d.host = u.host_address();
    d.host_is_ip = host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6;

    const std::uint16_t default_port = d.tls ? 443 : 80;
    d.port = default_port;
    if (u.has_port() && !u.port().empty()) {
        d.port = u.port_number();
        if (d.port == 0) return std::unexpected(HttpError{fmt::format("invalid URL ({}): bad port", url)});
    }
    std::string shown_host = host_type == boost::urls::host_type::ipv6 ? "[" + d.host + "]" : d.host;
    d.authority = fmt::format("{}:{}", shown_host, d.port);
    d.host_header = d.port == default_port ? shown_host : d.authority;
    d.key = fmt::format("{}|{}|{}", d.tls ? "https" : "http", d.host, d.port);
    d.target = u.encoded_target();
    if (d.target.empty() || d.target.front() != '/') d.target.insert(0, "/");
    d.url = url;
    return d;
}

// The same few URLs (the upstream's, the local LLM's) come back on every request; each thread
// keeps the last ones it parsed.
std::expected<std::shared_ptr<const Destination>, HttpError> cached_destination(std::string_view url) {
    constexpr std::size_t KEPT = 8;
    struct Entry {
        std::string url;
        std::shared_ptr<const Destination> destination;
    };
    thread_local std::vector<Entry> recent;
    for (const auto& entry : recent)
        if (entry.url == url) return entry.destination;
    auto parsed = parse_destination(url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (recent.size() == KEPT) recent.erase(recent.begin());
    auto destination = std::make_shared<const Destination>(std::move(*parsed));
    recent.push_back({std::string(url), destination});
    return destination;
}

// Header names the caller's list must not decide: the body's framing is computed here.
bool is_framing(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

char* put(char* out, std::string_view piece) {
    if (piece.empty()) return out;  // an empty view may hold no pointer
    std::memcpy(out, piece.data(), piece.size());
    return out + piece.size();
}

std::expected<OutgoingRequest, HttpError> build_request(std::string_view method, const std::string& url,
                                                        const Destination& d, const Headers& headers,
                                                        std::string body) {
    using namespace std::string_view_literals;
    // A method is a token, like a header name.
    if (!text::is_token(method))
        return std::unexpected(HttpError{fmt::format("request to {} not sent: invalid method", url)});
    bool has_host = false;
    std::size_t fields = 0;
    for (const auto& h : headers) {
        if (!text::is_token(h.name) || !is_valid_value(h.value))
            return std::unexpected(
                HttpError{fmt::format("request to {} not sent: invalid header {:?}", url, h.name)});
        if (is_framing(h.name)) continue;
        has_host = has_host || iequals(h.name, "host");
        fields += h.name.size() + 2 + h.value.size() + 2;
    }
    // An empty body goes without a length where the method has no body by nature (GET, DELETE,
    // ...), and with "0" where a body is expected.
    const bool with_length =
        !body.empty() || method == "POST" || method == "PUT" || method == "PATCH" || method == "OPTIONS";
    std::array<char, 24> digits{};
    const std::string_view length(
        digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), body.size()).ptr);

    const std::size_t size = method.size() + 1 + d.target.size() + " HTTP/1.1\r\n"sv.size() +
                             (has_host ? 0 : "Host: "sv.size() + d.host_header.size() + 2) + fields +
                             (with_length ? "Content-Length: "sv.size() + length.size() + 2 : 0) + 2;
    OutgoingRequest request;
    request.head.resize_and_overwrite(size, [&](char* out, std::size_t) {
        char* p = put(out, method);
        *p++ = ' ';
        p = put(p, d.target);
        p = put(p, " HTTP/1.1\r\n"sv);
        if (!has_host) {
            p = put(p, "Host: "sv);
            p = put(p, d.host_header);
            p = put(p, "\r\n"sv);
        }
        for (const auto& h : headers) {
            if (is_framing(h.name)) continue;
            p = put(p, h.name);
            p = put(p, ": "sv);
            p = put(p, h.value);
            p = put(p, "\r\n"sv);
        }
        if (with_length) {
            p = put(p, "Content-Length: "sv);
            p = put(p, length);
            p = put(p, "\r\n"sv);
        }
        p = put(p, "\r\n"sv);
        return static_cast<std::size_t>(p - out);
    });
    request.body = std::move(body);
    return request;
}

// Every client's state, for close_all_pools.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ClientState>> states;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

namespace client_detail {

std::expected<asio::ssl::context*, std::string> ClientState::tls_context() {
    std::call_once(tls_once_, [this] {
        auto made = make_tls_context();
        if (made)
            tls_context_.emplace(std::move(*made));
        else
            tls_failure_ = "cannot set up TLS: " + made.error();
    });
    if (!tls_context_) return std::unexpected(tls_failure_);
    return &*tls_context_;
}

}  // namespace client_detail

std::expected<Client, HttpError> Client::create(ClientOptions options) {
    try {
        Client client;
        client.shared_ = std::make_shared<Shared>(options);
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.states, [](const auto& state) { return state.expired(); });
        r.states.push_back(client.shared_);
        return client;
    } catch (const std::exception& e) {
        return std::unexpected(HttpError{std::string("cannot set up the HTTP client: ") + e.what()});
    }
}

void Client::close_all_pools() {
    std::vector<std::shared_ptr<ClientState>> live;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& state : r.states)
            if (auto s = state.lock()) live.push_back(std::move(s));
    }
    for (const auto& state : live) state->pool.close();
}

std::chrono::milliseconds Client::total_timeout() const {
    return shared_->options.total_timeout;
}

asio::awaitable<std::expected<ClientResponse, HttpError>> Client::post(std::string_view url_text,
                                                                       Headers headers,
                                                                       std::string body) const {
    return send("POST", url_text, std::move(headers), std::move(body));
}

asio::awaitable<std::expected<ClientResponse, HttpError>> Client::send(std::string_view method,
                                                                       std::string_view url_text,
                                                                       Headers headers,
                                                                       std::string body) const {
    // What the caller passed is used before the first suspension only; from then on the
    // destination's copy of the URL serves.
    std::shared_ptr<const Destination> destination;
    try {
        auto cached = cached_destination(url_text);
        if (!cached) co_return std::unexpected(std::move(cached.error()));
        destination = std::move(*cached);
        const std::string& url = destination->url;
        auto request = build_request(method, url, *destination, headers, std::move(body));
        if (!request) co_return std::unexpected(std::move(request.error()));

        asio::ssl::context* tls_context = nullptr;
        if (destination->tls) {
            auto tls = shared_->tls_context();
            if (!tls)
                co_return std::unexpected(
                    HttpError{fmt::format("request to {} failed: {}", url, tls.error())});
            tls_context = *tls;
        }

        auto caller = co_await asio::this_coro::executor;
        auto& context = asio::query(caller, asio::execution::context);
        // Idle connections are pooled by event loop and destination. The key is made anew where
        // it is used (a suspension may come between), in a string each thread keeps.
        const auto pool_key = [&context, &destination]() -> const std::string& {
            thread_local std::string key;
            std::array<char, 2 * sizeof(void*)> hex{};
            char* end = std::to_chars(hex.data(), hex.data() + hex.size(),
                                      reinterpret_cast<std::uintptr_t>(&context), 16)
                            .ptr;
            key.assign(hex.data(), static_cast<std::size_t>(end - hex.data()))
                .append(1, '|')
                .append(destination->key);
            return key;
        };
        auto deadline = Clock::now() + shared_->options.total_timeout;
        const auto slots = shared_->slots_for(destination->key);  // over all contexts
        auto slot = slots->try_acquire();
        if (!slot) slot = co_await slots->acquire(deadline);
        if (!slot) {
            if (cancelled(co_await asio::this_coro::cancellation_state))
                co_return std::unexpected(HttpError{fmt::format("request to {} failed: cancelled", url)});
            co_return std::unexpected(
                HttpError{fmt::format("request to {} failed: timed out waiting for a free connection "
                                      "(at most {} at once)",
                                      url, shared_->options.max_connections_per_destination),
                          true});
        }
        auto connection = std::make_shared<ClientConnection>(shared_, destination, deadline);

        // A pooled connection the server dropped while idle fails before any answer; that case
        // alone gets one more try, on a new connection.
        for (int attempt = 0;; ++attempt) {
            std::unique_ptr<Transport> transport;
            if (attempt == 0) transport = shared_->pool.take(pool_key());
            const bool fresh = !transport;
            if (fresh) {
                transport = std::make_unique<Transport>(caller, tls_context);
                transport->pool_key = pool_key();
            }
            connection->attach(std::move(transport));
            auto exchanged = co_await connection->exchange(*request, *destination, fresh);
            if (exchanged) {
                ClientResponse response(std::move(connection));
                response.slot_ = std::make_shared<Semaphore::Permit>(std::move(*slot));
                co_return std::move(response);
            }
            if (fresh || !connection->failed_stale()) co_return std::unexpected(std::move(exchanged.error()));
            // A caller that has gone away gets no second attempt.
            if (cancelled(co_await asio::this_coro::cancellation_state))
                co_return std::unexpected(std::move(exchanged.error()));
        }
    } catch (const std::exception& e) {
        co_return std::unexpected(
            HttpError{fmt::format("request to {} failed: {}",
                                  destination ? std::string_view(destination->url) : url_text, e.what())});
    }
}

}  // namespace gatrix::http
