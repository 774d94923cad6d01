#!/usr/bin/env bash
# Writes the seeds of http1_connection_fuzz that reach the upstream, the local model and the
# settings of the harness into fuzz/corpus/http1_connection/ (the others are plain files there).
# A seed is the harness's settings byte (fuzz/connection_harness.hpp) followed by what the client
# sends and what the upstream and the local model answer, between the harness's marks.
set -euo pipefail
export LC_ALL=C  # lengths in bytes

out="$(cd "$(dirname "$0")" && pwd)/http1_connection"
mkdir -p "$out"

# Settings bits, as in fuzz/connection_harness.hpp.
RELAY=1 PREPROCESS=2 LLM_ANSWERS=4 HEADERS=8 SMALL=16 SETTLE=32 IDLE_EXPIRES=64 AT_REST=128
PAUSE=$'\n#pause\n' UPSTREAM=$'\n#upstream\n' LLM=$'\n#llm\n' NEXT=$'\n#next\n'
CRLF=$'\r\n'

# request and answer end their output with END, which command substitution cannot drop as it
# drops trailing newlines; seed removes it.
END=$'\x01'
seed() {  # seed <name> <settings> <bytes>
    { printf "\\x$(printf '%02x' "$2")"; printf '%s' "${3//$END/}"; } >"$out/$1"
}

# request <method> <path> <body> [header line]...
request() {
    local method=$1 path=$2 body=$3 head
    shift 3
    head="$method $path HTTP/1.1${CRLF}Host: localhost${CRLF}"
    if [ -n "$body" ]; then head+="Content-Type: application/json${CRLF}Content-Length: ${#body}${CRLF}"; fi
    for line in "$@"; do head+="$line${CRLF}"; done
    printf '%s' "$head${CRLF}$body$END"
}

# answer <status line> <body> [header line]...: a response with a Content-Length.
answer() {
    local status=$1 body=$2 head
    shift 2
    head="HTTP/1.1 $status${CRLF}Content-Type: application/json${CRLF}Content-Length: ${#body}${CRLF}"
    for line in "$@"; do head+="$line${CRLF}"; done
    printf '%s' "$head${CRLF}$body$END"
}

# Command substitution drops trailing newlines, which chunks and events end with: these two
# leave their result in $R instead.
chunk() { printf -v R '%x\r\n%s\r\n' "${#1}" "$1"; }
event() { printf -v R 'data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"%s"}}]}\n\n' "$1"; }

chat() { printf '{"model":"m","messages":[{"role":"user","content":"%s"}]%s}' "$1" "${2:-}"; }
completion() {
    printf '{"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"%s"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}}' "$1"
}

remote=$(chat "explain the architecture of this design")
stream=$(chat "explain the architecture of this design" ',"stream":true')
shell=$(chat "list the files")
shell_stream=$(chat "list the files" ',"stream":true')
classified_shell=$(completion '{\"intent\":\"SHELL\",\"confidence\":0.95}')
classified_remote=$(completion '{\"intent\":\"ARCHITECTURE\",\"confidence\":0.9}')
ok=$(answer "200 OK" "$(completion "It is layered.")" "x-ratelimit-remaining: 9" "x-request-id: r1" "x-other: no")

# The upstream answers a forwarded completion, whole.
seed upstream_answer 0 "$(request POST /v1/chat/completions "$remote" "Authorization: Bearer k")$UPSTREAM$ok"

# Its answer with the pass-through header lists on: request headers go up, response headers come back.
seed passthrough_headers $HEADERS \
    "$(request POST /v1/chat/completions "$remote" "OpenAI-Organization: org" "X-Trace: t1")$UPSTREAM$ok"

# A streamed completion relayed: an event stream in chunks, arriving in pieces.
sse_head="HTTP/1.1 200 OK${CRLF}Content-Type: text/event-stream${CRLF}Transfer-Encoding: chunked${CRLF}${CRLF}"
event It && chunk "$R" && it=$R
event " is" && chunk "$R" && is=$R
event ok && chunk "$R" && ok_event=$R
event a.txt && chunk "$R" && file_event=$R
chunk $'data: [DONE]\n\n' && done_event=$R
last="0$CRLF$CRLF"
chunk '{"data":' && data_open=$R
chunk '[]}' && data_close=$R
seed stream_relayed 0 \
    "$(request POST /v1/chat/completions "$stream")$UPSTREAM$sse_head$it$PAUSE$is$PAUSE$done_event$last"

# The same stream cut by the upstream in the middle of a chunk.
seed stream_cut 0 "$(request POST /v1/chat/completions "$stream")$UPSTREAM$sse_head${it}5${CRLF}da"

# A streamed completion pre-processed: classified by the local model, then forwarded.
seed stream_preprocessed $PREPROCESS \
    "$(request POST /v1/chat/completions "$stream")$UPSTREAM$sse_head$ok_event$last$LLM$(answer "200 OK" "$classified_remote")"

# Routed local_only by the local model, which also answers it (whole, then streamed).
seed local_model_answer $LLM_ANSWERS \
    "$(request POST /v1/chat/completions "$shell")$LLM$(answer "200 OK" "$classified_shell")$NEXT$(answer "200 OK" "$(completion "a.txt b.txt")")"
seed local_model_stream $((LLM_ANSWERS | PREPROCESS)) \
    "$(request POST /v1/chat/completions "$shell_stream")$LLM$(answer "200 OK" "$classified_shell")$NEXT$sse_head$file_event$last"

# The local model answers in another charset, ending its body with the connection.
latin1_body=$(completion $'caf\xe9')
seed local_model_latin1 $LLM_ANSWERS \
    "$(request POST /v1/chat/completions "$shell")$LLM$(answer "200 OK" "$classified_shell")$NEXT$(printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=iso-8859-1\r\nConnection: close\r\n\r\n%s' "$latin1_body")"

# The upstream fails: an error status, a malformed head, an early close.
seed upstream_error 0 "$(request POST /v1/chat/completions "$remote")$UPSTREAM$(answer "429 Too Many Requests" '{"error":{"message":"slow down"}}' "Retry-After: 1")"
seed upstream_malformed 0 "$(request POST /v1/chat/completions "$remote")${UPSTREAM}HTTP/1.1 2x0 OK${CRLF}${CRLF}"
seed upstream_early_close 0 "$(request POST /v1/chat/completions "$remote")${UPSTREAM}HTTP/1.1 200 OK${CRLF}Content-Length: 400${CRLF}${CRLF}{\"id\""
seed upstream_interim 0 "$(request POST /v1/chat/completions "$remote")${UPSTREAM}HTTP/1.1 103 Early Hints${CRLF}Link: </x>${CRLF}${CRLF}$ok"

# Another /v1/ path relayed, with its query; and one refused for its dot segment.
seed relayed_path $((RELAY | HEADERS)) \
    "$(request GET "/v1/files?limit=2" "" "Accept: application/json" "OpenAI-Organization: org")$UPSTREAM$(answer "200 OK" '{"data":[]}' "x-ratelimit-limit: 5")"
seed relayed_post $RELAY \
    "$(request POST /v1/embeddings '{"model":"e","input":"x"}')$UPSTREAM${sse_head}$data_open$PAUSE$data_close$last"
seed relayed_dot_segment $RELAY "$(request GET /v1/files/%2e%2e/x "")"

# Requests that arrive on an idle connection, settling at once, then one after the idle expiry.
seed idle_keep_alive $SETTLE \
    "$(request GET /health "")$PAUSE$(request GET /v1/models "")$PAUSE$(request POST /v1/chat/completions "$remote")$UPSTREAM$ok"
seed idle_expires $((IDLE_EXPIRES | SETTLE)) "$(request GET /health "")$PAUSE$(request GET /health "")"
seed body_in_pieces $AT_REST \
    "$(request POST /v1/chat/completions "$remote" | head -c 120)$PAUSE$(request POST /v1/chat/completions "$remote" | tail -c +121)$UPSTREAM$ok"

# Small limits: a body over 1 KiB, and a long paste through the shortening and the excerpt.
big=$(printf 'x%.0s' $(seq 1 1100))
seed body_over_limit $SMALL "$(request POST /v1/chat/completions "$(chat "$big")")"
paste=$(for i in $(seq 1 12); do printf 'src/module_%d/file.cpp\\n' "$i"; done)
seed long_paste $SMALL \
    "$(request POST /v1/chat/completions "$(chat "review this listing please: $paste")")$UPSTREAM$ok$LLM$(answer "200 OK" "$classified_remote")"

# The Messages road: a request answered whole and streamed (usage in message_start and
# message_delta), one classified and answered by the local model, the API's other paths relayed.
messages='{"model":"m","max_tokens":64,"messages":[{"role":"user","content":"explain the architecture of this design"}]}'
messages_stream='{"model":"m","max_tokens":64,"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"explain the architecture"}]}]}'
messages_shell='{"model":"m","max_tokens":64,"system":"be brief","messages":[{"role":"user","content":"list the files"}]}'
message_json='{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"It is layered."}],"model":"m","stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":4,"cache_read_input_tokens":2}}'
anthropic=("x-api-key: k" "anthropic-version: 2023-06-01")
seed messages_answer $HEADERS \
    "$(request POST /v1/messages "$messages" "${anthropic[@]}")$UPSTREAM$(answer "200 OK" "$message_json" "request-id: r1")"
printf -v start 'event: message_start\ndata: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":12,"output_tokens":1}}}\n\n'
printf -v delta 'event: content_block_delta\r\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"It"}}\r\n\r\n'
printf -v end 'event: message_delta\ndata: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}}\n\nevent: message_stop\ndata: {"type":"message_stop"}\n\n'
chunk "$start" && start=$R
chunk "$delta" && delta=$R
chunk "$end" && end=$R
seed messages_stream 0 \
    "$(request POST /v1/messages "$messages_stream" "${anthropic[@]}")$UPSTREAM$sse_head$start$PAUSE$delta$PAUSE$end$last"
seed messages_stream_preprocessed $((PREPROCESS | SMALL)) \
    "$(request POST /v1/messages "$messages_stream" "${anthropic[@]}")$UPSTREAM$sse_head$start$delta$end$last$LLM$(answer "200 OK" "$classified_remote")"
seed messages_local_model $LLM_ANSWERS \
    "$(request POST /v1/messages "$messages_shell" "${anthropic[@]}")$LLM$(answer "200 OK" "$classified_shell")$NEXT$(answer "200 OK" "$(completion "a.txt b.txt")")"
seed messages_error 0 \
    "$(request POST /v1/messages "$messages" "${anthropic[@]}")$UPSTREAM$(answer "529 Overloaded" '{"type":"error","error":{"type":"overloaded_error","message":"busy"}}')"
seed messages_count_tokens 0 \
    "$(request POST /v1/messages/count_tokens "$messages" "${anthropic[@]}")$UPSTREAM$(answer "200 OK" '{"input_tokens":12}')"

# The Responses road: whole and streamed (usage in response.completed), and one refused.
responses='{"model":"m","instructions":"be brief","input":[{"role":"user","content":[{"type":"input_text","text":"explain the architecture of this design"}]}]}'
responses_stream='{"model":"m","stream":true,"input":"explain the architecture of this design"}'
response_json='{"id":"resp_1","object":"response","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"It is layered."}]}],"usage":{"input_tokens":12,"output_tokens":4,"total_tokens":16,"input_tokens_details":{"cached_tokens":2}}}'
seed responses_answer 0 "$(request POST /v1/responses "$responses")$UPSTREAM$(answer "200 OK" "$response_json")"
printf -v created 'event: response.created\ndata: {"type":"response.created","response":{"id":"resp_1"}}\n\n'
printf -v completed 'event: response.completed\ndata: {"type":"response.completed","response":%s}\n\n' "$response_json"
chunk "$created" && created=$R
chunk "$completed" && completed=$R
seed responses_stream 0 "$(request POST /v1/responses "$responses_stream")$UPSTREAM$sse_head$created$PAUSE$completed$last"
seed responses_local_model $((LLM_ANSWERS | PREPROCESS)) \
    "$(request POST /v1/responses '{"model":"m","stream":true,"input":"list the files"}')$LLM$(answer "200 OK" "$classified_shell")$NEXT$(answer "200 OK" "$(completion "a.txt")")"
seed responses_malformed 0 "$(request POST /v1/responses '{"model":"m","input":[{"role":7}]}')"

# The models list from the upstream (relay setting), a model entry, and the greeting path.
seed models_upstream $RELAY \
    "$(request GET /v1/models "")$PAUSE$(request GET /v1/models/m "")$UPSTREAM$(answer "200 OK" '{"object":"list","data":[{"id":"m","object":"model"}]}')"
seed hello 0 "$(request HEAD /api/hello "")$(request GET /metrics "")$(request GET /stats "")"

# Late answers: the server watches its client meanwhile, which leaves (half-closes) in the first
# and waits in the second; a streamed one that is late between its events.
WAIT=$'\n#wait\n'
seed late_answer_client_leaves 0 "$(request POST /v1/chat/completions "$remote")$UPSTREAM$WAIT$ok"
seed late_answer_client_waits $AT_REST "$(request POST /v1/chat/completions "$remote")$UPSTREAM$WAIT$ok"
seed late_stream_events $AT_REST \
    "$(request POST /v1/chat/completions "$stream")$UPSTREAM$sse_head$it$WAIT$is$WAIT$done_event$last"

# Fixed local answers, streamed (pre-processed streams), with the usage asked for; refusals of the
# Messages road (no JSON type, not JSON, a malformed member) and its error statuses.
seed local_fixed_stream $PREPROCESS "$(request POST /v1/chat/completions "$(chat "list the files" ',"stream":true,"stream_options":{"include_usage":true}')")"
seed messages_local_fixed_stream $PREPROCESS \
    "$(request POST /v1/messages '{"model":"m","max_tokens":9,"stream":true,"messages":[{"role":"user","content":"list the files"}]}' "${anthropic[@]}")"
seed responses_local_fixed_stream $PREPROCESS "$(request POST /v1/responses '{"model":"m","stream":true,"input":"list the files"}')"
seed messages_refused 0 \
    "$(printf 'POST /v1/messages HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}')$(request POST /v1/messages '{"model":' "${anthropic[@]}")$(request POST /v1/messages '{"model":"m","messages":7}' "${anthropic[@]}")"
seed messages_unauthorized 0 \
    "$(request POST /v1/messages "$messages" "${anthropic[@]}")$UPSTREAM$(answer "401 Unauthorized" '{"type":"error","error":{"type":"authentication_error","message":"no"}}')"

# A JSON answer longer than what the usage watch keeps whole (16 KiB), its usage at the end; and
# an event stream whose lines end in CR, one CRLF split between two pieces.
long_text=$(printf 'x%.0s' $(seq 1 17000))
seed upstream_long_json 0 \
    "$(request POST /v1/chat/completions "$remote")$UPSTREAM$(answer "200 OK" "$(completion "$long_text")" | head -c 9000)$PAUSE$(answer "200 OK" "$(completion "$long_text")" | tail -c +9001)"
printf -v cr_events 'data: {"choices":[{"delta":{"content":"a"}}]}\r\rdata: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}}\r\n'
chunk "$cr_events" && cr_events=$R
chunk $'\r\n' && split_end=$R
seed stream_cr_lines 0 "$(request POST /v1/chat/completions "$stream")$UPSTREAM$sse_head$cr_events$PAUSE$split_end$last"

# Answers of no announced length are relayed piece by piece, their usage read from the tail: a
# chunked one longer than the tail the usage watch keeps (32 KiB before it trims), and a short
# one that ends with the connection.
long_json=$(completion "$long_text$long_text")
json_head="HTTP/1.1 200 OK${CRLF}Content-Type: application/json${CRLF}Transfer-Encoding: chunked${CRLF}${CRLF}"
chunk "${long_json:0:20000}" && first_half=$R
chunk "${long_json:20000}" && second_half=$R
seed upstream_long_json_chunked $AT_REST "$(request POST /v1/chat/completions "$remote")$UPSTREAM$json_head$first_half$PAUSE$second_half$last"
seed messages_until_close 0 \
    "$(request POST /v1/messages "$messages" "${anthropic[@]}")${UPSTREAM}HTTP/1.1 200 OK${CRLF}Content-Type: application/json${CRLF}Connection: close$CRLF$CRLF$message_json"
