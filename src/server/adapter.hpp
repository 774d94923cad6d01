#pragma once
// Client wire protocols as adapters. Each protocol (chat completions, the Responses API, the
// Messages API) reads its own request bytes into one protocol-neutral exchange, writes its own
// answers and errors, and names where its requests go upstream. One generic handler
// (server/exchange_handler.hpp) runs the pipeline on the exchange, splices the pipeline's text
// edits into the client's bytes, forwards them, relays the answer and meters it.
//
// Contract shared by every adapter:
// - An adapter is stateless and immutable: one instance serves every request, from any thread.
// - `decode` never changes the client's bytes. Everything it reports about a text points into
//   `Request::body` by byte offset: the generic handler replaces only those JSON string values,
//   so every other byte, member and member order reaches the upstream as the client wrote it.
// - Refusals come back as finished responses in the protocol's own error shape; the adapter
//   counts each (metrics::count_refused with its status) as it refuses.
// - Writers build complete bodies; none of them can fail.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "http/headers.hpp"
#include "http/server.hpp"
#include "types/neutral_request.hpp"
#include "types/pipeline.hpp"

namespace gatrix::server {

struct AppState;

inline constexpr std::size_t NO_OFFSET = static_cast<std::size_t>(-1);

// One request as every protocol's pipeline sees it.
struct Exchange {
    // What the pipeline reads: the messages in the neutral vocabulary (see below), the request's
    // traits for the local-answer guard, and the client's JSON of the last user text.
    //
    // Neutral messages: one per protocol message or item that carries a role's words, in the
    // request's order. Each message's content is a plain text (one piece) or a list of parts in
    // which each text the protocol holds is a Text part (a piece each) and everything else an
    // Other part (kept only so that piece numbers match `text_at`). Roles: the protocol's own
    // where they exist; tool and function results are `Tool` messages; the model's own earlier
    // turns (also its tool calls) are `Assistant` messages; the words of the user that the
    // protocol wraps around tool results are not, so the last `User` message is what the user
    // last asked.
    types::ProcessRequest request;
    // For each message, for each piece (piece 0 of a plain text; piece k is part k of a list):
    // where the JSON string holding that text starts in the body (its opening quote), or
    // NO_OFFSET when the text cannot be edited in place. The pipeline may replace any piece that
    // has an offset, and only those.
    std::vector<std::vector<std::size_t>> text_at;
    std::string model;                          // the model the client asked for
    std::size_t model_at = NO_OFFSET;           // where the `model` JSON string starts in the body
    bool stream = false;                        // the client asked for an event stream
    std::size_t stream_options_at = NO_OFFSET;  // chat completions: where `stream_options` starts
};

// What a protocol is: decoding, its answers and errors, and its road upstream.
class ProtocolAdapter {
public:
    virtual ~ProtocolAdapter() = default;

    // The metrics label and the name in log lines: "chat", "responses", "messages".
    virtual std::string_view name() const = 0;
    // How log lines name one request of this protocol: "Chat completion", "Responses", ...
    virtual std::string_view request_label() const { return name(); }
    // The upstream endpoint for a request of this protocol, e.g. `upstream-url` + "/chat/completions".
    virtual const std::string& upstream_endpoint(const AppState& state) const = 0;
    // The query of the client's `target` ("?beta=true", question mark included) that travels on
    // to the endpoint; empty for protocols that send none (chat completions).
    virtual std::string_view upstream_query(std::string_view target) const {
        (void)target;
        return {};
    }

    // Checks the content type and the size, and decodes the body. On success `exchange` is
    // filled; on failure, the answer to give (415, 413, 400, 422 ... in this protocol's shape).
    virtual std::expected<Exchange, http::Response> decode(const http::Request& request) const = 0;

    // Appends to `out` the client headers that are this protocol's credentials and protocol
    // headers (chat completions: `authorization`; the Messages API: `x-api-key`,
    // `authorization`, `anthropic-*`). They travel upstream always, the local model never sees them.
    virtual void credential_headers(const http::Headers& client, http::Headers& out) const = 0;
    // Whether an upstream response header of this protocol always comes back to the client
    // (beyond `passthrough.response-headers`), e.g. `request-id` on the Messages API.
    virtual bool returns_header(std::string_view name) const {
        (void)name;
        return false;
    }

    // The local answer carrying `text` (the fixed text, or what the local model wrote) as a whole
    // JSON body, and as an event-stream body. `body` is the client's request, for anything the
    // answer echoes (chat completions' usage chunk when `stream_options.include_usage`).
    virtual std::string local_answer(std::string_view text, std::string_view model, std::uint64_t created,
                                     const Exchange& exchange, std::string_view body) const = 0;
    virtual std::string local_answer_stream(std::string_view text, std::string_view model,
                                            std::uint64_t created, const Exchange& exchange,
                                            std::string_view body) const = 0;

    // The request for the local model (a chat-completions server) when `routing.local-answers`
    // is "llm": a chat-completions body, model `local_model`, non-streaming. Chat completions
    // send the client's own bytes with the model replaced and relay the answer as it is
    // (`relays_local_model`); other protocols render their messages as chat messages (text only)
    // and get the answer's text written in their own shape by `local_answer`.
    virtual std::string local_model_request(const Exchange& exchange, std::string_view body,
                                            std::string_view local_model) const = 0;
    virtual bool relays_local_model() const { return false; }

    // The answer to an error Gatrix itself gives on this road (502 upstream failures, 504, ...),
    // in this protocol's error shape, with the error's status.
    virtual http::Response error_response(const Error& error) const = 0;
};

// Pieces that several adapters share.

// The exchange of a protocol whose decoder reads its request into the neutral record, taken
// from `decoded`. `body` is the request's body that was decoded: the exchange's
// `user_text_json` is a view into it.
Exchange neutral_exchange(types::NeutralRequest&& decoded, std::string_view body);

// Appends the client's `authorization` (see capture_authorization), the one credential of chat
// completions and the Responses API.
void append_authorization(const http::Headers& client, http::Headers& out);

}  // namespace gatrix::server
