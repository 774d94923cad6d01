#pragma once
// Helpers for the tests of the protocols whose adapters decode into the neutral exchange (the
// Messages and Responses APIs): a readable form of the neutral messages, and the checks that
// every protocol's table of request forms must pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "server/adapter.hpp"
#include "server/exchange_handler.hpp"
#include "testkit/requests.hpp"
#include "types/chat.hpp"
#include "types/json_escape.hpp"
#include "types/json_span.hpp"
#include "types/pipeline.hpp"

namespace gatrix::server::testing {

// Decodes `request`, which is kept until the next call: the exchange's user_text_json is a view
// into the request's body, which must outlive it. A refusal fails the test and gives an empty
// exchange.
inline Exchange decode_ok(const ProtocolAdapter& adapter, http::Request request) {
    static http::Request kept;
    kept = std::move(request);
    auto decoded = adapter.decode(kept);
    if (!decoded) {
        ADD_FAILURE() << "refused: " << decoded.error().body;
        return {};
    }
    return std::move(*decoded);
}

// One line per neutral message: "role:T(text)" for a plain text, "role:P[t(text),o]" for parts
// (o: any part that is no text), "role:-" for no content; "*" after a piece that has an offset,
// "#id" after a tool message's call id.
inline std::string describe(const Exchange& exchange) {
    std::string out;
    const auto& messages = exchange.request.messages;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        if (!out.empty()) out += " | ";
        out += types::role_name(message.role);
        if (message.tool_call_id) out += "#" + *message.tool_call_id;
        out += ":";
        const auto mark = [&](std::size_t piece) {
            const bool known = i < exchange.text_at.size() && piece < exchange.text_at[i].size();
            return known && exchange.text_at[i][piece] != NO_OFFSET ? "*" : "";
        };
        if (const auto* text = message.content.text()) {
            out += "T" + std::string(mark(0)) + "(" + *text + ")";
        } else if (const auto* parts = message.content.parts()) {
            out += "P[";
            for (std::size_t k = 0; k < parts->size(); ++k) {
                if (k > 0) out += ",";
                const auto& part = (*parts)[k];
                out += part.type == types::ContentPart::Type::Text
                           ? "t" + std::string(mark(k)) + "(" + part.text + ")"
                           : "o";
            }
            out += "]";
        } else {
            out += "-";
        }
    }
    return out;
}

// One request form of a protocol and what its exchange must hold.
struct Form {
    const char* name;
    std::string body;
    std::string messages;  // describe()
    types::RequestTraits traits;
    bool stream = false;
    std::string user_text_json;
};

// The exchange decoded from `form.body` holds the form's messages, traits, stream flag and last
// user text, with the model's offset and one offset list per message.
inline void expect_decoded_as(const Form& form, const Exchange& exchange) {
    EXPECT_EQ(describe(exchange), form.messages);
    EXPECT_EQ(exchange.request.traits, form.traits);
    EXPECT_EQ(exchange.stream, form.stream);
    EXPECT_EQ(exchange.request.user_text_json, form.user_text_json);
    ASSERT_NE(exchange.model_at, NO_OFFSET);
    EXPECT_EQ(form.body.substr(exchange.model_at, exchange.model.size() + 2), "\"" + exchange.model + "\"");
    ASSERT_EQ(exchange.text_at.size(), exchange.request.messages.size());
}

// A protocol's decode of a body that it must accept (decode_ok with the protocol's adapter).
using Decode = std::function<Exchange(const std::string&)>;

// A protocol under test: its adapter and the path its requests come on.
struct Protocol {
    const ProtocolAdapter& adapter;
    std::string_view path;

    // A POST of `body` to the protocol's path.
    http::Request post(std::string body,
                       http::Headers headers = {{"content-type", "application/json"}}) const {
        return testkit::make_request("POST", std::string(path), std::move(headers), std::move(body));
    }
    // decode_ok of a POST of `body`.
    Exchange decode_ok(const std::string& body) const { return testing::decode_ok(adapter, post(body)); }
    Decode decoder() const {
        return [this](const std::string& body) { return decode_ok(body); };
    }
};

// expect_decoded_as for every form of a protocol's table, each traced by its name.
inline void expect_forms_decoded(const std::vector<Form>& forms, const Decode& decode) {
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        expect_decoded_as(form, decode(form.body));
    }
}

// How a protocol's editable texts are listed: in the body's order, or in message order where
// the protocol's messages may come in another order than the texts they hold.
enum class TextOrder { Body, Messages };

// Each edited text reaches the body in its own JSON string and nowhere else: the rest of the
// bytes stay the client's, and the spliced body, decoded by `decode`, holds the same messages
// with the new texts.
inline void expect_offsets_replace_their_texts(const Form& form, TextOrder order, const Decode& decode) {
    const Exchange exchange = decode(form.body);
    std::vector<types::TextEdit> edits;
    std::vector<types::ValueEdit> expected;
    std::size_t last = 0;
    for (std::size_t m = 0; m < exchange.text_at.size(); ++m) {
        for (std::size_t p = 0; p < exchange.text_at[m].size(); ++p) {
            const std::size_t at = exchange.text_at[m][p];
            if (at == NO_OFFSET) continue;
            ASSERT_EQ(form.body[at], '"');
            if (order == TextOrder::Body) {
                EXPECT_GE(at, last) << "texts are listed in body order";
            }
            last = at;
            const std::string text = "edited " + std::to_string(m) + "." + std::to_string(p) + "\n\"\\";
            edits.push_back({m, p, text});
            types::ValueEdit& value = expected.emplace_back();
            value.at = at;
            types::append_json_string(value.replacement, text);
        }
    }
    std::ranges::sort(expected, {}, &types::ValueEdit::at);
    const std::string spliced = spliced_body(form.body, exchange, edits);
    EXPECT_EQ(spliced, types::replace_values(form.body, expected));
    const Exchange again = decode(spliced);
    ASSERT_EQ(again.request.messages.size(), exchange.request.messages.size());
    Exchange want = exchange;
    for (const auto& edit : edits) {
        auto& content = want.request.messages[edit.message].content;
        if (auto* text = content.text())
            *text = edit.text;
        else
            (*content.parts())[edit.piece].text = edit.text;
    }
    EXPECT_EQ(describe(again), describe(want));
    for (std::size_t m = 0; m < want.request.messages.size(); ++m)
        EXPECT_EQ(again.request.messages[m].content.text_content(),
                  want.request.messages[m].content.text_content());
}

// expect_offsets_replace_their_texts for every form of a protocol's table.
inline void expect_every_offset_replaces_its_text(const std::vector<Form>& forms, TextOrder order,
                                                  const Decode& decode) {
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        expect_offsets_replace_their_texts(form, order, decode);
    }
}

}  // namespace gatrix::server::testing
